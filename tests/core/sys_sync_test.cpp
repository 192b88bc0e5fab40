/*
 * Checks the mutex, event and thread calls through their status codes, on one thread and across
 * several. Objects are first cleared, then created or started, used and deleted; calls on a
 * cleared object must be refused rather than block. Helper threads probe from outside, because a
 * recursive mutex never turns away the thread that owns it. Thread order is proved by tickets from
 * a shared counter, and events hold threads back until the test lets them go.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "vav/sys_sync.h"

namespace VAV {
namespace {

TEST(SysMutex, ReadinessAndRecursion) {
  SysMutex m;
  SysMutexClear(&m);
  EXPECT_EQ(SysMutexIsReady(&m), 0);
  EXPECT_EQ(SysMutexEnter(&m), StatusNotReady);
  EXPECT_EQ(SysMutexLeave(&m), StatusNotReady);
  EXPECT_EQ(SysMutexTryEnter(&m), StatusNotReady);
  EXPECT_EQ(SysMutexEnter(nullptr), StatusNullArgument);
  EXPECT_EQ(SysMutexCreate(nullptr), StatusNullArgument);
  EXPECT_EQ(SysMutexIsReady(nullptr), 0);
  ASSERT_EQ(SysMutexCreate(&m), StatusSuccess);
  ASSERT_EQ(SysMutexEnter(&m), StatusSuccess);
  ASSERT_EQ(SysMutexEnter(&m), StatusSuccess);  // recursive
  eVAV_Status other = StatusSuccess;
  // The probe runs on a second thread because the owner could enter again. Two levels are held
  // here, so the try fails with StatusGeneralError instead of waiting.
  std::thread([&] { other = SysMutexTryEnter(&m); }).join();
  EXPECT_EQ(other, StatusGeneralError);
  EXPECT_EQ(SysMutexLeave(&m), StatusSuccess);
  EXPECT_EQ(SysMutexLeave(&m), StatusSuccess);
  std::thread([&] {
    // Entering twice took two leaves; with both done, another thread gets in. It must leave on its
    // own thread too, as the lock belongs to whoever entered.
    other = SysMutexTryEnter(&m);
    if (other == StatusSuccess) {
      EXPECT_EQ(SysMutexLeave(&m), StatusSuccess);
    }
  }).join();
  EXPECT_EQ(other, StatusSuccess);
  SysMutexDelete(&m);
  EXPECT_EQ(SysMutexIsReady(&m), 0);
}

TEST(ScopedMutexLock, HoldsOnlyWhatItTook) {
  SysMutex cleared;
  SysMutexClear(&cleared);
  {
    ScopedMutexLock lock(&cleared);
    EXPECT_FALSE(lock.Holds());
    lock.Unlock();  // nothing to leave
  }
  {
    ScopedMutexLock lock(nullptr);
    EXPECT_FALSE(lock.Holds());
  }
  SysMutex m;
  SysMutexClear(&m);
  ASSERT_EQ(SysMutexCreate(&m), StatusSuccess);
  {
    ScopedMutexLock lock(&m);
    EXPECT_TRUE(lock.Holds());
    lock.Unlock();
    EXPECT_FALSE(lock.Holds());
    eVAV_Status other = StatusGeneralError;
    std::thread([&] {
      other = SysMutexTryEnter(&m);
      if (other == StatusSuccess) {
        EXPECT_EQ(SysMutexLeave(&m), StatusSuccess);
      }
    }).join();
    EXPECT_EQ(other, StatusSuccess);
  }  // the destructor leaves nothing a second time
  std::thread([&] {
    EXPECT_EQ(SysMutexTryEnter(&m), StatusSuccess);
    EXPECT_EQ(SysMutexLeave(&m), StatusSuccess);
  }).join();
  SysMutexDelete(&m);
}

TEST(SysEvent, WaitsResetsAndPulses) {
  SysEvent e;
  SysEventClear(&e);
  EXPECT_EQ(SysEventIsReady(&e), 0);
  EXPECT_EQ(SysEventSet(&e), StatusNotReady);
  EXPECT_EQ(SysEventWaitFor(&e, 0), StatusNotReady);
  EXPECT_EQ(SysEventSet(nullptr), StatusNullArgument);
  EXPECT_EQ(SysEventDelete(&e), 0);

  // The second argument selects manual reset, the third the initial state: 0, 0 gives an unset
  // event that one successful wait clears again.
  ASSERT_EQ(SysEventCreate(&e, 0, 0), StatusSuccess);  // auto reset
  EXPECT_EQ(SysEventWaitFor(&e, 0), StatusTimedOut);
  EXPECT_EQ(SysEventSet(&e), StatusSuccess);
  EXPECT_EQ(SysEventWaitFor(&e, 0), StatusSuccess);
  EXPECT_EQ(SysEventWaitFor(&e, 0), StatusTimedOut);  // the wait consumed it
  EXPECT_EQ(SysEventPulse(&e), StatusSuccess);        // nobody waits: stays unset
  EXPECT_EQ(SysEventWaitFor(&e, 0), StatusTimedOut);
  EXPECT_EQ(SysEventDelete(&e), 1);

  ASSERT_EQ(SysEventCreate(&e, 1, 1), StatusSuccess);  // manual reset, set
  EXPECT_EQ(SysEventWait(&e), StatusSuccess);
  EXPECT_EQ(SysEventWaitFor(&e, 0), StatusSuccess);
  EXPECT_EQ(SysEventReset(&e), StatusSuccess);
  EXPECT_EQ(SysEventWaitFor(&e, 5), StatusTimedOut);

  // Both threads depend on a single Set. A manual-reset event stays set, so a thread that starts
  // waiting only after the Set still gets through and the sleep doesn't decide the result.
  std::atomic<int> released{0};
  std::thread a([&] {
    if (SysEventWait(&e) == StatusSuccess) ++released;
  });
  std::thread b([&] {
    if (SysEventWait(&e) == StatusSuccess) ++released;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(SysEventSet(&e), StatusSuccess);
  a.join();
  b.join();
  EXPECT_EQ(released.load(), 2);
  SysEventDelete(&e);
}

TEST(SysEvent, PulseReleasesAWaiter) {
  SysEvent e;
  SysEventClear(&e);
  ASSERT_EQ(SysEventCreate(&e, 0, 0), StatusSuccess);
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    EXPECT_EQ(SysEventWait(&e), StatusSuccess);
    done = true;
  });
  // Pulse until the waiter has been released (it may not be waiting yet).
  while (!done) {
    EXPECT_EQ(SysEventPulse(&e), StatusSuccess);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  waiter.join();
  // A pulse doesn't leave the event set, so even the last one, which may find no waiter, must not
  // let this wait succeed.
  EXPECT_EQ(SysEventWaitFor(&e, 0), StatusTimedOut);
  SysEventDelete(&e);
}

int ProcessNice() {
  // -1 is a legal nice value as well as the error result of getpriority, so errno is cleared first
  // and decides which it was. A failed query counts as 0.
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, 0);
  return errno ? 0 : nice;
}

// Tickets: Slow takes 0 when it ends and Quick takes 1 when it starts, if the second start waits.
// A start without waiting would let Quick take 0 during Slow's sleep. -1 means that the function
// has not run.
std::atomic<int> order{0};
std::atomic<int> firstEnded{-1};
std::atomic<int> secondStarted{-1};

std::uint32_t Slow(void*) {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  firstEnded = order++;
  return 0;
}
std::uint32_t Quick(void*) {
  secondStarted = order++;
  return 0;
}

TEST(SysThread, StartWaitsForThePreviousThread) {
  SysThread t;
  SysThreadClear(&t);
  EXPECT_FALSE(SysThreadStart(&t, nullptr, nullptr));
  EXPECT_FALSE(SysThreadStart(nullptr, Quick, nullptr));
  ASSERT_TRUE(SysThreadStart(&t, Slow, nullptr));
  EXPECT_TRUE(SysThreadIsAlive(&t));
  ASSERT_TRUE(SysThreadStart(&t, Quick, nullptr));
  EXPECT_EQ(SysThreadJoin(&t), StatusSuccess);
  EXPECT_LT(firstEnded.load(), secondStarted.load());
  EXPECT_FALSE(SysThreadIsAlive(&t));
  EXPECT_EQ(t.handle, nullptr);
  EXPECT_EQ(SysThreadSetPriority(&t, 2), 0);  // no thread
  SysThreadDelete(&t);
}

TEST(SysThread, AnEndedThreadIsReapedByIsAlive) {
  SysThread t;
  SysThreadClear(&t);
  ASSERT_TRUE(SysThreadStart(&t, Quick, nullptr));
  while (SysThreadIsAlive(&t)) std::this_thread::yield();
  EXPECT_EQ(t.handle, nullptr);  // closed without a join
  // Joining when no thread is left succeeds, so a caller may poll first and join afterwards.
  EXPECT_EQ(SysThreadJoin(&t), StatusSuccess);
  SysThreadDelete(&t);
}

std::uint32_t WaitForEvent(void* p) {
  EXPECT_EQ(SysEventWait(static_cast<SysEvent*>(p)), StatusSuccess);
  return 0;
}

TEST(SysThread, TwoJoinersBothReturnAndTheHandleClosesOnce) {
  SysEvent go;
  SysEventClear(&go);
  ASSERT_EQ(SysEventCreate(&go, 1, 0), StatusSuccess);
  SysThread t;
  SysThreadClear(&t);
  ASSERT_TRUE(SysThreadStart(&t, WaitForEvent, &go));
  EXPECT_EQ(SysThreadSetPriority(&t, 5), 0);
  if (ProcessNice() <= 10) {
    EXPECT_NE(SysThreadSetPriority(&t, 4), 0);  // lowering needs no privilege
  }
  std::atomic<int> joined{0};
  std::thread j1([&] {
    if (SysThreadJoin(&t) == StatusSuccess) ++joined;
  });
  std::thread j2([&] {
    if (SysThreadJoin(&t) == StatusSuccess) ++joined;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(SysThreadIsAlive(&t));
  EXPECT_EQ(joined.load(), 0);
  ASSERT_EQ(SysEventSet(&go), StatusSuccess);  // else the joiners would wait for ever
  j1.join();
  j2.join();
  EXPECT_EQ(joined.load(), 2);
  EXPECT_EQ(t.handle, nullptr);
  // Both joiners have withdrawn from the count. The event is deleted only after the thread that
  // waits on it has ended.
  EXPECT_EQ(t.joiners, 0);
  SysThreadDelete(&t);
  SysEventDelete(&go);
}

TEST(SysThread, CurrentPriority) {
  if (ProcessNice() > 10) GTEST_SKIP() << "already below the lowest level";
  const std::int32_t before = SysThreadCurrentPriority();
  // The change is made on a throwaway thread, since an unprivileged thread may not be able to
  // raise its priority again. The last check shows that it stays with that thread.
  std::thread([] {
    EXPECT_NE(SysThreadSetCurrentPriority(-2), 0);
    EXPECT_EQ(SysThreadCurrentPriority(), -2);
  }).join();
  EXPECT_EQ(SysThreadCurrentPriority(), before);
}

}  // namespace
}  // namespace VAV
