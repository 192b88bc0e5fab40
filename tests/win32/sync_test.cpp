/*
 * Exercises events, waits on one or several handles, critical sections and interlocked operations,
 * with std::thread supplying the competing threads. Most checks probe an event with a zero
 * timeout, and on an auto-reset event a successful probe also consumes the signal, so the order of
 * the checks matters. Waits that depend on another thread have a time limit, so a lost wake-up
 * shows as a failed expectation and not as a hang.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "win32/windows.h"

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, rounded down, on a clock that never goes backwards.
long MsSince(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

TEST(Event, PollTimeoutAndState) {
  HANDLE e = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT) << "0 only polls";
  const auto start = Clock::now();
  EXPECT_EQ(WaitForSingleObject(e, 30), WAIT_TIMEOUT);
  // One millisecond below the timeout leaves room for the rounding down in MsSince.
  EXPECT_GE(MsSince(start), 29);
  ASSERT_TRUE(SetEvent(e));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, INFINITE), WAIT_OBJECT_0) << "manual reset stays set";
  ASSERT_TRUE(ResetEvent(e));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(e));

  HANDLE initially = CreateEvent(nullptr, FALSE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(initially, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(initially, 0), WAIT_TIMEOUT) << "auto reset consumed by the wait";
  CloseHandle(initially);
}

TEST(Event, BadHandlesAndNamesAreRefused) {
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetEvent(nullptr));
  EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
  EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "Global\\shared"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  // A thread handle is not an event.
  HANDLE t = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr);
  // The handle is valid but of the wrong kind, so SetEvent has to check the object's type and not
  // just for null.
  EXPECT_FALSE(SetEvent(t));
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
}

// An auto-reset event releases one waiter per set; a manual one all of them.
TEST(Event, WakesOneOrAllWaiters) {
  for (BOOL manual : {FALSE, TRUE}) {
    HANDLE e = CreateEvent(nullptr, manual, FALSE, nullptr);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
      waiters.emplace_back([&] {
        // The limit lets join return even if a wake-up goes missing; the waiter then simply isn't
        // counted.
        if (WaitForSingleObject(e, 2000) == WAIT_OBJECT_0) ++woken;
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SetEvent(e);
    if (!manual) {
      // Gives a wrongly released second waiter time to show up in the count.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(woken.load(), 1);
      // The count must reach the expected value before the next SetEvent, because two sets with no
      // wait between them would merge into one and leave a waiter behind.
      for (int expected = 2; expected <= 3; ++expected) {
        SetEvent(e);  // one more waiter each time (setting a set event adds nothing)
        for (int i = 0; i < 1000 && woken.load() < expected; ++i) Sleep(2);
        EXPECT_EQ(woken.load(), expected);
      }
    }
    for (auto& w : waiters) w.join();
    EXPECT_EQ(woken.load(), 3) << (manual ? "manual" : "auto");
    CloseHandle(e);
  }
}

// Runs for both reset modes, since a pulse must leave either kind of event reset whether or not a
// waiter was there.
TEST(Event, PulseReleasesWaitersAndLeavesTheEventReset) {
  for (BOOL manual : {TRUE, FALSE}) {
    HANDLE e = CreateEvent(nullptr, manual, FALSE, nullptr);
    EXPECT_TRUE(PulseEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT) << "a pulse with no waiter is lost";
    std::atomic<bool> woken{false};
    std::thread waiter([&] { woken = WaitForSingleObject(e, 10000) == WAIT_OBJECT_0; });
    // The waiter is released by a pulse that finds it waiting.
    for (int i = 0; i < 1000 && !woken.load(); ++i) {
      // A pulse sent before the thread is waiting has no effect, so it is repeated for up to 1000
      // rounds of 5 ms, well inside the waiter's 10 seconds.
      PulseEvent(e);
      Sleep(5);
    }
    waiter.join();
    EXPECT_TRUE(woken.load());
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    CloseHandle(e);
  }
}

TEST(WaitMultiple, AnyReportsTheIndexAndAllNeedsEvery) {
  HANDLE e[3];
  for (auto& h : e) h = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_TIMEOUT);
  SetEvent(e[2]);
  // The result carries the array index of the signalled object, here 2.
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForSingleObject(e[2], 0), WAIT_TIMEOUT) << "the auto-reset signal was taken";

  SetEvent(e[0]);
  SetEvent(e[1]);
  // Only two of the three events are set, so the wait has to time out without consuming either.
  EXPECT_EQ(WaitForMultipleObjects(3, e, TRUE, 20), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(e[0], 0), WAIT_OBJECT_0) << "a failed wait-all takes nothing";
  // The probe above consumed this signal; without setting it again the next wait-all could not
  // complete.
  SetEvent(e[0]);

  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    SetEvent(e[2]);
  });
  EXPECT_EQ(WaitForMultipleObjects(3, e, TRUE, 5000), WAIT_OBJECT_0);
  setter.join();
  // The successful wait-all took the three auto-reset signals together, so none is left.
  for (auto& h : e) EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);

  // Wakes on an object set while the wait is in progress.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    SetEvent(e[1]);
  });
  // The other two events are reset at this point, so only index 1 can end the wait.
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 5000), WAIT_OBJECT_0 + 1);
  later.join();

  HANDLE twice[2] = {e[0], e[0]};
  // A wait for all objects refuses the same handle listed twice, even with a zero timeout.
  EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForMultipleObjects(0, e, FALSE, 0), WAIT_FAILED);
  for (auto& h : e) CloseHandle(h);
}

TEST(CriticalSection, RecursiveAndExclusive) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);
  // This is the third entry by the same thread, and it has to be matched by three leaves before
  // another thread can get in.
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  bool other_got_it = true;
  // The attempt has to come from another thread, because the owner would just enter once more.
  std::thread([&] { other_got_it = TryEnterCriticalSection(&cs) != FALSE; }).join();
  EXPECT_FALSE(other_got_it);
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  std::thread([&] {
    other_got_it = TryEnterCriticalSection(&cs) != FALSE;
    // The thread that entered must also leave; otherwise the counting threads below would block
    // for good.
    if (other_got_it) LeaveCriticalSection(&cs);
  }).join();
  EXPECT_TRUE(other_got_it);

  // Counting under the lock from several threads.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        EnterCriticalSection(&cs);
        // A plain long, so overlapping increments could lose counts; 4 threads of 10000 rounds
        // must give exactly 40000.
        ++counter;
        LeaveCriticalSection(&cs);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000);
  DeleteCriticalSection(&cs);
  DeleteCriticalSection(&cs);  // a second delete is harmless
}

// Increment and decrement return the new value, while the exchange calls return the one they
// found. The value runs 5, 6, 5, 9, 11 and ends at 1.
TEST(Interlocked, ReturnValues) {
  LONG v = 5;
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);
  EXPECT_EQ(InterlockedExchangeAdd(&v, 2), 9);
  // The new value comes before the comparand: 11 is not 3, so 1 is not stored.
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 3), 11) << "no exchange when different";
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 11), 11);
  EXPECT_EQ(v, 1);
}

}  // namespace
