// Threads behind HANDLE: start, wait (WaitForSingleObject), exit codes, priority.
// There is deliberately no TerminateThread: a thread that must stop is asked to
// (its waits are interruptible) and then joined.
#pragma once

#include "win32/sync.h"

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);
using PTHREAD_START_ROUTINE = LPTHREAD_START_ROUTINE;

constexpr DWORD CREATE_SUSPENDED = 0x00000004;
constexpr DWORD STILL_ACTIVE = 259;

constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

// The new thread runs `start(parameter)`; its result is the exit code. The
// handle is signalled when the thread has ended. The stack size is a minimum.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack_size, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD flags, LPDWORD thread_id);
// The C runtime's form of the same (the result is the HANDLE as an integer, 0 on failure).
uintptr_t _beginthreadex(void* security, unsigned stack_size, unsigned (*start)(void*), void* argument,
                         unsigned flags, unsigned* thread_id);
DWORD ResumeThread(HANDLE thread);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exit_code);
// Ends the calling thread (only a thread started by CreateThread/_beginthreadex)
// with the exit code, unwinding its stack.
[[noreturn]] void ExitThread(DWORD exit_code);
DWORD GetCurrentThreadId();
// Priorities are recorded per thread and read back; the scheduler is not changed
// (that needs privileges on Linux), so a priority is advice only.
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);
// A pseudo handle for the calling thread, valid in the priority functions only.
HANDLE GetCurrentThread();
