/*
 * Wraps POSIX mutexes, condition variables and threads in plain records whose functions report a
 * status or a flag. A record has to be cleared before its first create or start, because those
 * calls read the ready flag or handle to decide whether something old must be torn down. Events
 * keep their state in a heap object under its own lock, and waiters recheck that state after each
 * wake-up. A thread record adds a recursive mutex and a joiner count, which together decide who
 * reaps an ended thread and frees its object. Where both locks are held, the record's mutex is
 * taken before the object's.
 */
#include "vav/sys_sync.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

namespace VAV {

// ---- mutex -----------------------------------------------------------------

SysMutex* SysMutexClear(SysMutex* mutex) {
  // Zeroing destroys nothing, so this is for storage that holds no live mutex.
  if (mutex) std::memset(static_cast<void*>(mutex), 0, sizeof *mutex);
  return mutex;
}

std::int32_t SysMutexIsReady(const SysMutex* mutex) { return mutex ? mutex->ready : 0; }

eVAV_Status SysMutexCreate(SysMutex* mutex) {
  if (!mutex) return StatusNullArgument;
  // Reads the flag before anything is set up, so the record must have been cleared or created
  // earlier. An existing mutex is replaced, and no thread may hold it then.
  if (mutex->ready) {
    pthread_mutex_destroy(&mutex->mutex);
    mutex->ready = 0;
  }
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return StatusGeneralError;
  // Recursive: a thread that holds the mutex may enter again, and others get in only after as many
  // leaves as enters.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  const int rc = pthread_mutex_init(&mutex->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) return StatusGeneralError;
  mutex->ready = 1;
  return StatusSuccess;
}

SysMutex* SysMutexDelete(SysMutex* mutex) {
  if (mutex && mutex->ready) {
    // With the flag down, a later enter returns StatusNotReady instead of locking a destroyed
    // mutex.
    mutex->ready = 0;
    pthread_mutex_destroy(&mutex->mutex);
  }
  return mutex;
}

eVAV_Status SysMutexEnter(SysMutex* mutex) {
  if (!mutex) return StatusNullArgument;
  if (!mutex->ready) return StatusNotReady;
  return pthread_mutex_lock(&mutex->mutex) == 0 ? StatusSuccess : StatusGeneralError;
}

eVAV_Status SysMutexLeave(SysMutex* mutex) {
  if (!mutex) return StatusNullArgument;
  if (!mutex->ready) return StatusNotReady;
  return pthread_mutex_unlock(&mutex->mutex) == 0 ? StatusSuccess : StatusGeneralError;
}

// Does not block. A mutex held by another thread gives StatusGeneralError, while the holder itself
// gets in once more and owes one more leave.
eVAV_Status SysMutexTryEnter(SysMutex* mutex) {
  if (!mutex) return StatusNullArgument;
  if (!mutex->ready) return StatusNotReady;
  return pthread_mutex_trylock(&mutex->mutex) == 0 ? StatusSuccess : StatusGeneralError;
}

// A null or unready mutex leaves held_ false: the scope then runs without a lock and the
// destructor has nothing to release.
ScopedMutexLock::ScopedMutexLock(SysMutex* mutex) : mutex_(nullptr), held_(false) {
  if (SysMutexIsReady(mutex)) {
    mutex_ = mutex;
    held_ = SysMutexEnter(mutex) == StatusSuccess;
  }
}

ScopedMutexLock::~ScopedMutexLock() { Unlock(); }

void ScopedMutexLock::Unlock() {
  if (held_) {
    // Held means entered on a ready mutex: leaving it cannot fail.
    static_cast<void>(SysMutexLeave(mutex_));
    // Lets the destructor run after an explicit Unlock, as in SysThreadJoin, without leaving the
    // mutex twice.
    held_ = false;
  }
}

// ---- event -----------------------------------------------------------------

struct SysEventObject {
  std::mutex lock;
  std::condition_variable changed;
  bool manualReset = false;
  bool signalled = false;
  std::uint64_t pulses = 0;      // a manual-reset pulse releases every waiter of its time
  // Threads now inside WaitEvent; it caps the pulse tokens that may be handed out.
  std::uint32_t waiters = 0;
  std::uint32_t pulseTokens = 0;  // an auto-reset pulse releases one waiter
};

void SysEventClear(SysEvent* event) {
  if (event) event->handle = nullptr;
}

std::int32_t SysEventIsReady(const SysEvent* event) { return event && event->handle ? 1 : 0; }

eVAV_Status SysEventCreate(SysEvent* event, std::int32_t manualReset, std::int32_t initiallySet) {
  if (!event) return StatusNullArgument;
  // Frees the object of an earlier create, so the handle must be null or valid here; SysEventClear
  // provides the null.
  SysEventDelete(event);
  auto* object = new (std::nothrow) SysEventObject;
  if (!object) return StatusGeneralError;
  object->manualReset = manualReset != 0;
  object->signalled = initiallySet != 0;
  event->handle = object;
  return StatusSuccess;
}

eVAV_Status SysEventSet(SysEvent* event) {
  if (!event) return StatusNullArgument;
  if (!event->handle) return StatusNotReady;
  SysEventObject* e = event->handle;
  {
    std::lock_guard<std::mutex> hold(e->lock);
    // A flag, not a count: two sets with no wait between them release one waiter of an auto-reset
    // event.
    e->signalled = true;
  }
  if (e->manualReset) {
    e->changed.notify_all();
  } else {
    e->changed.notify_one();
  }
  return StatusSuccess;
}

eVAV_Status SysEventReset(SysEvent* event) {
  if (!event) return StatusNullArgument;
  if (!event->handle) return StatusNotReady;
  std::lock_guard<std::mutex> hold(event->handle->lock);
  event->handle->signalled = false;
  return StatusSuccess;
}

eVAV_Status SysEventPulse(SysEvent* event) {
  if (!event) return StatusNullArgument;
  if (!event->handle) return StatusNotReady;
  SysEventObject* e = event->handle;
  {
    std::lock_guard<std::mutex> hold(e->lock);
    // A pulse leaves the event unsignalled, so a thread that starts waiting after a manual-reset
    // pulse is not released by it.
    e->signalled = false;
    if (e->manualReset) {
      ++e->pulses;
    } else if (e->pulseTokens < e->waiters) {
      ++e->pulseTokens;
    }
  }
  // Wakes everyone even for an auto-reset event; those that find no token left fail the predicate
  // and sleep again.
  e->changed.notify_all();
  return StatusSuccess;
}

namespace {

// Waits until signalled (consuming the signal of an auto-reset event) or
// released by a pulse; false when the deadline passes first.
template <class Deadline>
bool WaitEvent(SysEventObject* e, const Deadline* deadline) {
  std::unique_lock<std::mutex> hold(e->lock);
  // Taken under the lock before sleeping: a manual-reset pulse moves the counter away from this
  // value, which releases each thread that sampled it earlier, even if it wakes late.
  const std::uint64_t pulses = e->pulses;
  ++e->waiters;
  auto ready = [&] { return e->signalled || e->pulses != pulses || e->pulseTokens > 0; };
  bool ok = true;
  if (deadline) {
    // The predicate is tested before sleeping and again at the deadline, so a release that arrives
    // just in time still counts.
    ok = e->changed.wait_until(hold, *deadline, ready);
  } else {
    e->changed.wait(hold, ready);
  }
  --e->waiters;
  if (!ok) return false;
  // A standing signal is used before a token, and a manual-reset pulse consumes neither.
  if (e->signalled) {
    if (!e->manualReset) e->signalled = false;
  } else if (e->pulses == pulses && e->pulseTokens > 0) {
    --e->pulseTokens;
  }
  return true;
}

}  // namespace

eVAV_Status SysEventWait(SysEvent* event) {
  if (!event) return StatusNullArgument;
  if (!event->handle) return StatusNotReady;
  using Deadline = std::chrono::steady_clock::time_point;
  // Without a deadline WaitEvent returns only once released, so the wait ends in success.
  return WaitEvent<Deadline>(event->handle, nullptr) ? StatusSuccess : StatusGeneralError;
}

eVAV_Status SysEventWaitFor(SysEvent* event, std::uint32_t milliseconds) {
  if (!event) return StatusNullArgument;
  if (!event->handle) return StatusNotReady;
  // Fixed once on the steady clock, so early wake-ups do not lengthen the wait and wall clock
  // changes do not affect it. Zero milliseconds just tests the current state.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  return WaitEvent(event->handle, &deadline) ? StatusSuccess : StatusTimedOut;
}

std::int32_t SysEventDelete(SysEvent* event) {
  if (!event || !event->handle) return 0;
  // The object holds the lock and condition that waiters sleep on, so no thread may still be
  // waiting.
  delete event->handle;
  event->handle = nullptr;
  return 1;
}

// ---- thread ----------------------------------------------------------------

struct SysThreadObject {
  pthread_t thread{};
  SysThreadRoutine routine = nullptr;
  void* argument = nullptr;
  std::mutex lock;
  std::condition_variable changed;
  bool started = false;
  bool done = false;
  pid_t kernelId = 0;
};

namespace {

pid_t CurrentKernelThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void* ThreadMain(void* p) {
  auto* t = static_cast<SysThreadObject*>(p);
  {
    std::lock_guard<std::mutex> hold(t->lock);
    // Recorded by the new thread itself, since it is the one that can ask for its own kernel id.
    t->kernelId = CurrentKernelThreadId();
    t->started = true;
  }
  t->changed.notify_all();
  t->routine(t->argument);
  {
    std::lock_guard<std::mutex> hold(t->lock);
    // Set under the lock so that a joiner cannot miss it between testing the flag and going to
    // sleep.
    t->done = true;
  }
  t->changed.notify_all();
  return nullptr;
}

// The thread has ended: reap it and free the object.
void CloseThread(SysThreadObject* t) {
  // The thread sets done before its last notify, so it may still be using the object; joining
  // first makes the delete wait for that.
  pthread_join(t->thread, nullptr);
  delete t;
}

// Indexed by the level of SysThreadSetPriority: level 0 is the most favoured and level 4 the
// least.
constexpr int NiceForLevel[5] = {-10, -5, 0, 5, 10};

// Here larger means more favoured, the reverse of the level scale, and out-of-range values are
// clamped: 1 gives -5, and 7 gives -10.
int NiceForPriority(std::int32_t priority) {
  if (priority >= 2) return -10;
  if (priority <= -2) return 10;
  return -5 * priority;
}

// Rounds a nice value to the nearest step, so -7 reads as 1. The five values NiceForPriority
// produces map back to their own priorities.
std::int32_t PriorityForNice(int nice) {
  if (nice <= -8) return 2;
  if (nice <= -3) return 1;
  if (nice < 3) return 0;
  if (nice < 8) return -1;
  return -2;
}

}  // namespace

void SysThreadClear(SysThread* thread) {
  if (!thread) return;
  thread->handle = nullptr;
  thread->joiners = 0;
  SysMutexClear(&thread->mutex);
}

bool SysThreadStart(SysThread* thread, SysThreadRoutine routine, void* argument) {
  if (!thread || !routine) return false;
  if (!SysMutexIsReady(&thread->mutex) && SysMutexCreate(&thread->mutex) != StatusSuccess) {
    return false;
  }
  // Waits for the previous routine to return, so a start on a busy record blocks until then.
  static_cast<void>(SysThreadJoin(thread));  // fails only for a null record
  ScopedMutexLock hold(&thread->mutex);
  auto* t = new (std::nothrow) SysThreadObject;
  if (!t) return false;
  t->routine = routine;
  t->argument = argument;
  // Not waited for: a caller starting several threads would pay a wake-up
  // for each in turn. A priority change waits for the kernel id instead.
  if (pthread_create(&t->thread, nullptr, ThreadMain, t) != 0) {
    delete t;
    return false;
  }
  thread->handle = t;
  return true;
}

bool SysThreadIsAlive(SysThread* thread) {
  if (!thread) return false;
  ScopedMutexLock hold(&thread->mutex);
  SysThreadObject* t = thread->handle;
  if (!t) return false;
  {
    std::lock_guard<std::mutex> state(t->lock);
    if (!t->done) return true;
  }
  // While joiners are counted they still use the object, so the last of them frees it instead.
  if (thread->joiners == 0) {
    CloseThread(t);
    thread->handle = nullptr;
  }
  return false;
}

eVAV_Status SysThreadJoin(SysThread* thread) {
  if (!thread) return StatusNullArgument;
  ScopedMutexLock hold(&thread->mutex);
  SysThreadObject* t = thread->handle;
  if (!t) return StatusSuccess;
  // Counted before the mutex is released, which keeps the object alive during the wait. With two
  // joiners the first to return drops the count to 1 and leaves, and the second reaches 0 and
  // closes the thread.
  ++thread->joiners;
  hold.Unlock();
  {
    std::unique_lock<std::mutex> state(t->lock);
    // Waits for the routine to return, so a thread that joins itself never gets past this.
    t->changed.wait(state, [t] { return t->done; });
  }
  ScopedMutexLock again(&thread->mutex);
  if (--thread->joiners == 0 && thread->handle == t) {
    CloseThread(t);
    thread->handle = nullptr;
  }
  return StatusSuccess;
}

void SysThreadDelete(SysThread* thread) {
  if (!thread) return;
  // Does not stop the routine but waits for it, and only then may the mutex go.
  static_cast<void>(SysThreadJoin(thread));  // fails only for a null record
  SysMutexDelete(&thread->mutex);
}

std::int32_t SysThreadSetPriority(SysThread* thread, std::int32_t level) {
  if (!thread || level < 0 || level > 4) return 0;
  ScopedMutexLock hold(&thread->mutex);
  SysThreadObject* t = thread->handle;
  if (!t) return 0;
  pid_t id = 0;
  {
    std::unique_lock<std::mutex> wait(t->lock);
    // Before the start the id is still 0, which setpriority takes as the caller, so the wrong
    // thread would be changed.
    t->changed.wait(wait, [t] { return t->started; });
    id = t->kernelId;
  }
  return setpriority(PRIO_PROCESS, static_cast<id_t>(id), NiceForLevel[level]) == 0 ? 1 : 0;
}

std::int32_t SysThreadCurrentPriority() {
  // A nice value of -1 is legal, so errno alone tells a failure, and it must be cleared first.
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(CurrentKernelThreadId()));
  return PriorityForNice(errno ? 0 : nice);
}

std::int32_t SysThreadSetCurrentPriority(std::int32_t priority) {
  return setpriority(PRIO_PROCESS, static_cast<id_t>(CurrentKernelThreadId()),
                     NiceForPriority(priority)) == 0
             ? 1
             : 0;
}

}  // namespace VAV
