/*
 * Runs threads through the Win32 calls and checks their handles, exit codes, suspension,
 * priorities and use in waits. Several tests hold the new thread at a Gate, so its state can be
 * checked while it is certainly still running, and then set the event to let it finish. The Gate
 * lives on the test's stack, so the thread has to be done with it before the test returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "win32/windows.h"

namespace {

// The event is manual reset, so it doesn't matter whether the thread reaches its wait before or
// after the event is set.
struct Gate {
  HANDLE go = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> ran{0};
  ~Gate() { CloseHandle(go); }
};

DWORD WaitForGate(LPVOID p) {
  auto* g = static_cast<Gate*>(p);
  WaitForSingleObject(g->go, INFINITE);
  ++g->ran;
  // A distinctive value, so that the exit code can't be confused with a default of 0 or with
  // STILL_ACTIVE.
  return 42;
}

TEST(Thread, ExitCodeAndWait) {
  Gate gate;
  DWORD id = 0;
  HANDLE t = CreateThread(nullptr, 0, &WaitForGate, &gate, 0, &id);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, GetCurrentThreadId());
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  // The thread is still blocked at the gate, so no real exit code exists yet.
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(t, 20), WAIT_TIMEOUT);
  SetEvent(gate.go);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0) << "an ended thread stays signalled";
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_TRUE(CloseHandle(t));
}

// Closing the handle of a running thread must not pull the object from under it.
TEST(Thread, CloseWhileRunning) {
  Gate gate;
  HANDLE t = CreateThread(nullptr, 64 * 1024, &WaitForGate, &gate, 0, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(CloseHandle(t));
  SetEvent(gate.go);
  // With the handle closed there is nothing left to wait on, so the counter is polled for up to
  // 500 rounds of 2 ms.
  for (int i = 0; i < 500 && gate.ran.load() == 0; ++i) Sleep(2);
  EXPECT_EQ(gate.ran.load(), 1);
  Sleep(20);  // let it finish with its own reference
}

TEST(Thread, SuspendedStartAndExitThread) {
  std::atomic<int> ran{0};
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        ++*static_cast<std::atomic<int>*>(p);
        // Ends the thread here, so the exit code comes from this call and the lambda needs no
        // return statement.
        ExitThread(7);
      },
      &ran, CREATE_SUSPENDED, nullptr);
  ASSERT_NE(t, nullptr);
  Sleep(30);
  EXPECT_EQ(ran.load(), 0) << "a suspended thread has not run";
  // The result is the suspend count before the call; 1 means this resume starts the thread.
  EXPECT_EQ(ResumeThread(t), 1u);
  EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(ran.load(), 1);
  CloseHandle(t);
}

TEST(Thread, BeginThreadEx) {
  unsigned id = 0;
  std::atomic<int> ran{0};
  uintptr_t h = _beginthreadex(
      nullptr, 0,
      [](void* p) -> unsigned {
        ++*static_cast<std::atomic<int>*>(p);
        return 3;
      },
      &ran, 0, &id);
  ASSERT_NE(h, 0u);
  // The C runtime call returns its handle as an integer, with 0 for failure; after the cast it
  // works like one from CreateThread.
  HANDLE t = reinterpret_cast<HANDLE>(h);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, 3u);
  EXPECT_EQ(ran.load(), 1);
  CloseHandle(t);
  // Without a start routine no thread is created and the result is null.
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
}

TEST(Thread, WaitOnThreadsAndEventsTogether) {
  Gate gate;
  HANDLE t = CreateThread(nullptr, 0, &WaitForGate, &gate, 0, nullptr);
  HANDLE never = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  HANDLE both[2] = {never, t};
  SetEvent(gate.go);
  // The first event is never set, so only the thread's end can satisfy the wait, at index 1. It
  // also ensures the thread has left the gate before that is destroyed.
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 5000), WAIT_OBJECT_0 + 1);
  CloseHandle(never);
  CloseHandle(t);
}

TEST(Thread, PrioritiesAreRecorded) {
  Gate gate;
  HANDLE t = CreateThread(nullptr, 0, &WaitForGate, &gate, 0, nullptr);
  EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_NORMAL);
  EXPECT_TRUE(SetThreadPriority(t, THREAD_PRIORITY_BELOW_NORMAL));
  EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_BELOW_NORMAL);
  // A refused level must leave the earlier priority in place, as the next check shows.
  EXPECT_FALSE(SetThreadPriority(t, 5)) << "not a priority level";
  EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_BELOW_NORMAL);
  EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST));
  EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_HIGHEST);
  // The test thread goes on to run other tests, so its normal priority is put back.
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
  SetEvent(gate.go);
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
}

}  // namespace
