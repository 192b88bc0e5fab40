/*
 * Runs Windows-style threads on pthreads. CreateThread builds a Thread and launches it; Entry
 * publishes the id, parks while the thread is suspended, runs the start routine and records the
 * exit code, after which waits on the handle succeed. The creator and the running thread each hold
 * a reference, so either may finish with the object first. ExitThread travels as an exception that
 * Entry catches, and per-thread variables let the priority functions recognise the calling thread.
 */
#include "win32/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <new>
#include <thread>

#include "win32/hresult.h"
#include "win32/system.h"

namespace vav::win32 {
namespace {

// Thrown by ExitThread to unwind the calling thread back to its start.
struct ThreadExit {
  DWORD code;
};

class Thread;
// Set by Entry while one of our threads runs; null on a thread started in another way.
thread_local Thread* tls_current = nullptr;
thread_local int tls_priority = THREAD_PRIORITY_NORMAL;  // for threads we did not start

class Thread final : public KernelObject {
 public:
  Thread(LPTHREAD_START_ROUTINE start, LPVOID parameter, bool suspended)
      : start_(start), parameter_(parameter), suspended_(suspended) {}

  // Starts the system thread; false when it cannot be created.
  bool Launch(SIZE_T stack_size) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    if (stack_size > 0) {
      // pthread_attr_setstacksize refuses sizes under the minimum, so smaller requests are raised
      // to it.
      const size_t minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
      const size_t size = stack_size < minimum ? minimum : stack_size;
      pthread_attr_setstacksize(&attr, size);
    }
    // Taken before the thread exists, because it may finish and release itself before
    // pthread_create returns. A failed start takes it back.
    AddRef();  // the running thread's own reference
    const int rc = pthread_create(&thread_, &attr, &Thread::Entry, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      Release();
      return false;
    }
    // Nobody joins the thread; its end is observed through the object's state instead.
    pthread_detach(thread_);
    return true;
  }

  // Answers 1 if the thread was still suspended and 0 otherwise. There is no nesting count, so one
  // call is enough to let it run.
  DWORD Resume() {
    DWORD previous = 0;
    {
      std::lock_guard<std::mutex> lock(resume_mutex_);
      previous = suspended_ ? 1 : 0;
      suspended_ = false;
    }
    resume_cv_.notify_all();
    return previous;
  }

  // The code and the end flag are written under this same lock, so a finished thread is never seen
  // without its code.
  bool ExitCode(DWORD* code) {
    // Read under the object's lock through a zero-time look at the state.
    std::lock_guard<std::mutex> lock(state_mutex_);
    *code = done_ ? exit_code_ : STILL_ACTIVE;
    return true;
  }

  DWORD id() const { return id_.load(); }
  std::atomic<int> priority{THREAD_PRIORITY_NORMAL};

 protected:
  // The consume argument is ignored: a finished thread stays signalled and satisfies all later
  // waits. The state lock is taken inside the object's lock, the order Entry relies on too.
  bool TestLocked(bool) override {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return done_;
  }

 private:
  static void* Entry(void* self_ptr) {
    Thread* self = static_cast<Thread*>(self_ptr);
    // Stored before the thread can park, since CreateThread spins until the id is nonzero, even
    // for a suspended thread.
    self->id_.store(static_cast<DWORD>(syscall(SYS_gettid)));
    tls_current = self;
    {
      std::unique_lock<std::mutex> lock(self->resume_mutex_);
      self->resume_cv_.wait(lock, [self] { return !self->suspended_; });
    }
    DWORD code = 0;
    try {
      code = self->start_(self->parameter_);
    } catch (const ThreadExit& e) {
      code = e.code;
    }
    self->Update([self, code] {
      std::lock_guard<std::mutex> lock(self->state_mutex_);
      self->exit_code_ = code;
      self->done_ = true;
    });
    // Cleared before the reference is dropped, as that may delete the object. Nothing may touch
    // self afterwards.
    tls_current = nullptr;
    self->Release();
    return nullptr;
  }

  LPTHREAD_START_ROUTINE start_;
  LPVOID parameter_;
  pthread_t thread_{};
  std::atomic<DWORD> id_{0};
  std::mutex resume_mutex_;
  std::condition_variable resume_cv_;
  bool suspended_;
  std::mutex state_mutex_;  // exit code and end flag, also read outside Wait
  bool done_ = false;
  DWORD exit_code_ = STILL_ACTIVE;
};

// The value GetCurrentThread answers: not an object, only understood by the
// priority functions.
HANDLE const kCurrentThread = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

// The current-thread value is not an address, so it must be sorted out before dynamic_cast, which
// would read through it.
Thread* AsThread(HANDLE h) {
  if (!h || h == INVALID_HANDLE_VALUE || h == kCurrentThread) return nullptr;
  return dynamic_cast<Thread*>(h);
}

// Carries the start function and its argument on the heap, because _beginthreadex may return
// before the new thread reads them.
struct BeginThreadArgs {
  unsigned (*start)(void*);
  void* argument;
};

DWORD BeginThreadTrampoline(LPVOID p) {
  // Copied and freed before the call, since a start function that ends through ExitThread does not
  // come back here.
  BeginThreadArgs args = *static_cast<BeginThreadArgs*>(p);
  delete static_cast<BeginThreadArgs*>(p);
  return args.start(args.argument);
}

}  // namespace
}  // namespace vav::win32

using vav::win32::Thread;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stack_size, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD flags, LPDWORD thread_id) {
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Thread* t = new (std::nothrow) Thread(start, parameter, (flags & CREATE_SUSPENDED) != 0);
  if (!t) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (!t->Launch(stack_size)) {
    // Launch has already taken back the thread's own reference; this drops the creator's.
    t->Release();
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (thread_id) {
    // The id is set by the new thread first thing (before a suspended one parks).
    while (t->id() == 0) std::this_thread::yield();
    *thread_id = t->id();
  }
  // The creator's reference passes to the caller, and closing the handle does not stop the thread.
  return t;
}

uintptr_t _beginthreadex(void*, unsigned stack_size, unsigned (*start)(void*), void* argument, unsigned flags,
                         unsigned* thread_id) {
  if (!start) return 0;
  auto* args = new (std::nothrow) vav::win32::BeginThreadArgs{start, argument};
  if (!args) return 0;
  DWORD id = 0;
  HANDLE h = CreateThread(nullptr, stack_size, &vav::win32::BeginThreadTrampoline, args, flags, &id);
  if (!h) {
    // The trampoline frees the arguments once a thread runs; with no thread that falls to this
    // function.
    delete args;
    return 0;
  }
  if (thread_id) *thread_id = id;
  return reinterpret_cast<uintptr_t>(h);
}

DWORD ResumeThread(HANDLE thread) {
  Thread* t = vav::win32::AsThread(thread);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return static_cast<DWORD>(-1);
  }
  return t->Resume();
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exit_code) {
  Thread* t = vav::win32::AsThread(thread);
  if (!t || !exit_code) {
    // A bad handle is reported ahead of a null result pointer.
    SetLastError(t ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return t->ExitCode(exit_code) ? TRUE : FALSE;
}

void ExitThread(DWORD exit_code) { throw vav::win32::ThreadExit{exit_code}; }

// The same kernel thread id that Entry stores, so it matches the id CreateThread hands out.
DWORD GetCurrentThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }

HANDLE GetCurrentThread() { return vav::win32::kCurrentThread; }

BOOL SetThreadPriority(HANDLE thread, int priority) {
  // The idle and time-critical levels lie outside the contiguous range and are tested on their
  // own.
  const bool known = priority == THREAD_PRIORITY_IDLE || priority == THREAD_PRIORITY_TIME_CRITICAL ||
                     (priority >= THREAD_PRIORITY_LOWEST && priority <= THREAD_PRIORITY_HIGHEST);
  if (!known) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (thread == vav::win32::kCurrentThread) {
    if (vav::win32::tls_current)
      vav::win32::tls_current->priority = priority;
    else
      vav::win32::tls_priority = priority;
    return TRUE;
  }
  Thread* t = vav::win32::AsThread(thread);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The level is recorded for GetThreadPriority to return; no scheduling call is made.
  t->priority = priority;
  return TRUE;
}

int GetThreadPriority(HANDLE thread) {
  if (thread == vav::win32::kCurrentThread)
    return vav::win32::tls_current ? vav::win32::tls_current->priority.load() : vav::win32::tls_priority;
  Thread* t = vav::win32::AsThread(thread);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return THREAD_PRIORITY_ERROR_RETURN;
  }
  return t->priority;
}
