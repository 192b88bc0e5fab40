/*
 * Implements waitable objects, events, waits on one or several objects, critical sections and
 * interlocked operations on top of the C++ library and atomic built-ins. A handle is a pointer to
 * a reference-counted KernelObject, and CloseHandle gives up one reference. NotifyLocked wakes
 * single waits through the object's own condition variable and multiple waits through the
 * MultiWaiter records registered with it. Both kinds of wait then ask TestLocked under the
 * object's mutex, which is where a signal is taken. An object's mutex comes before a waiter's
 * mutex, never the other way round.
 */
#include "win32/sync.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <vector>

#include "win32/hresult.h"
#include "win32/system.h"

namespace vav::win32 {

// One WaitForMultipleObjects call in progress: the objects it waits on bump the
// generation when they change, so the waiter looks at them again.
struct MultiWaiter {
  std::mutex mutex;
  std::condition_variable cv;
  // A counter lets the waiter compare with the value it saw earlier, so a change made before it
  // goes to sleep is not missed.
  uint64_t generation = 0;
};

namespace {

using Clock = std::chrono::steady_clock;

bool IsValid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

}  // namespace

KernelObject::~KernelObject() = default;

void KernelObject::Release() {
  // The acquire-release order makes the writes of other owners visible to the thread that drops
  // the last reference and deletes the object.
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

// The caller holds mutex_, which also guards the waiter list. The pointers lead into stack frames
// of WaitForMultiple, which removes them under the same mutex before it returns.
void KernelObject::NotifyLocked() {
  cv_.notify_all();
  for (MultiWaiter* w : multi_waiters_) {
    std::lock_guard<std::mutex> lock(w->mutex);
    ++w->generation;
    w->cv.notify_all();
  }
}

DWORD KernelObject::Wait(DWORD timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The test consumes: when it answers true, the signal already belongs to this wait, so it must
  // not be asked again after a success.
  auto ready = [this] { return TestLocked(true); };
  if (ready()) return WAIT_OBJECT_0;
  if (timeout_ms == 0) return WAIT_TIMEOUT;
  ++waiting_;
  bool ok = true;
  if (timeout_ms == INFINITE)
    cv_.wait(lock, ready);
  else
    ok = cv_.wait_until(lock, Clock::now() + std::chrono::milliseconds(timeout_ms), ready);
  --waiting_;
  return ok ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

void Event::Set() {
  Update([this] { set_ = true; });
}

// Pulses not yet claimed are dropped too; otherwise a later wait could still succeed on one.
void Event::Reset() {
  Update([this] {
    set_ = false;
    pulses_ = 0;
  });
}

void Event::Pulse() {
  // Releases the waits in progress (one of them for an auto-reset event); the
  // event itself stays reset.
  Update([this] {
    const int waiters = WaitersLocked();
    // With three waiters a manual-reset event leaves three pulses and an auto-reset event one.
    // With no waiters the pulse leaves nothing behind.
    pulses_ = manual_ ? static_cast<unsigned>(waiters) : (waiters > 0 ? 1u : 0u);
    set_ = false;
  });
}

// With consume false this is a pure look. Otherwise an auto-reset event goes back to reset and a
// pulse is used up, while a set manual-reset event stays set for further waits.
bool Event::TestLocked(bool consume) {
  if (set_) {
    if (consume && !manual_) set_ = false;
    return true;
  }
  if (pulses_ > 0) {
    if (consume) --pulses_;
    return true;
  }
  return false;
}

// A wait for any answers with the index in the caller's array; a satisfied wait for all answers
// index 0.
DWORD WaitForMultiple(DWORD count, const HANDLE* handles, bool wait_all, DWORD timeout_ms) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<KernelObject*> objects(handles, handles + count);
  for (KernelObject* o : objects) {
    if (!IsValid(o)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
  // Locks are taken in address order, each object once.
  std::vector<KernelObject*> sorted = objects;
  // One common order keeps two waits for all, on {A, B} and on {B, A}, from each holding the lock
  // the other needs.
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    if (wait_all) {  // an object twice in a wait-for-all is refused, as on Windows
      SetLastError(ERROR_INVALID_PARAMETER);
      return WAIT_FAILED;
    }
    // In a wait for any a repeated object is registered once, while the attempt still walks the
    // caller's array.
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  }

  // One attempt: the index of the object that ends the wait, or -1.
  auto attempt = [&]() -> int {
    // All objects stay locked while they are first looked at and then consumed. Taking signals one
    // by one could use up an auto-reset event in a wait that does not succeed.
    if (wait_all) {
      for (KernelObject* o : sorted) o->mutex_.lock();
      bool all = true;
      for (KernelObject* o : sorted) all = all && o->TestLocked(false);
      if (all)
        for (KernelObject* o : sorted) o->TestLocked(true);
      for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) (*it)->mutex_.unlock();
      return all ? 0 : -1;
    }
    // The lowest signalled index wins, and the later objects keep their signals.
    for (DWORD i = 0; i < count; ++i) {
      std::lock_guard<std::mutex> lock(objects[i]->mutex_);
      if (objects[i]->TestLocked(true)) return static_cast<int>(i);
    }
    return -1;
  };

  int hit = attempt();
  if (hit >= 0) return WAIT_OBJECT_0 + static_cast<DWORD>(hit);
  if (timeout_ms == 0) return WAIT_TIMEOUT;

  MultiWaiter waiter;
  // Changes from here on reach the waiter. One that fell between the first attempt and this
  // registration is found by the attempt at the top of the loop.
  for (KernelObject* o : sorted) {
    std::lock_guard<std::mutex> lock(o->mutex_);
    o->multi_waiters_.push_back(&waiter);
    ++o->waiting_;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    uint64_t seen;
    {
      // The generation is read before the attempt, so a change during the attempt makes it differ
      // and the wait below returns at once.
      std::lock_guard<std::mutex> lock(waiter.mutex);
      seen = waiter.generation;
    }
    hit = attempt();
    if (hit >= 0) break;
    std::unique_lock<std::mutex> lock(waiter.mutex);
    auto changed = [&] { return waiter.generation != seen; };
    if (timeout_ms == INFINITE) {
      waiter.cv.wait(lock, changed);
    } else if (!waiter.cv.wait_until(lock, deadline, changed)) {
      // The attempt locks objects, and a notifier holds an object's mutex while it asks for the
      // waiter's. Keeping this lock could deadlock the two.
      lock.unlock();
      hit = attempt();  // a last look, so a signal at the deadline is not lost
      break;
    }
  }
  // The waiter lives on this stack, so it must leave the lists before the function returns.
  for (KernelObject* o : sorted) {
    std::lock_guard<std::mutex> lock(o->mutex_);
    auto& list = o->multi_waiters_;
    list.erase(std::find(list.begin(), list.end(), &waiter));
    --o->waiting_;
  }
  return hit >= 0 ? WAIT_OBJECT_0 + static_cast<DWORD>(hit) : WAIT_TIMEOUT;
}

}  // namespace vav::win32

using vav::win32::Event;
using vav::win32::KernelObject;

namespace {

// The cast also turns away handles of other kinds, such as a thread's, so those calls fail with
// ERROR_INVALID_HANDLE.
Event* AsEvent(HANDLE h) {
  if (!h || h == INVALID_HANDLE_VALUE) return nullptr;
  return dynamic_cast<Event*>(h);
}

}  // namespace

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state, LPCSTR name) {
  if (name && *name) {  // named events would be shared between processes: not offered
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  Event* e = new (std::nothrow) Event(manual_reset != FALSE, initial_state != FALSE);
  if (!e) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return e;
}

// Returns from the enclosing function on both paths, so nothing placed after it would run.
#define VAV_EVENT_CALL(handle, call) \
  do {                               \
    Event* e = AsEvent(handle);      \
    if (!e) {                        \
      SetLastError(ERROR_INVALID_HANDLE); \
      return FALSE;                  \
    }                                \
    e->call();                       \
    return TRUE;                     \
  } while (0)

BOOL SetEvent(HANDLE event) { VAV_EVENT_CALL(event, Set); }
BOOL ResetEvent(HANDLE event) { VAV_EVENT_CALL(event, Reset); }
BOOL PulseEvent(HANDLE event) { VAV_EVENT_CALL(event, Pulse); }
#undef VAV_EVENT_CALL

BOOL CloseHandle(HANDLE object) {
  if (!object || object == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The object lives on while others hold references, as a running thread does for itself.
  object->Release();
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) {
  if (!object || object == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return object->Wait(milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds) {
  return vav::win32::WaitForMultiple(count, handles, wait_all != FALSE, milliseconds);
}

// Critical sections.

namespace {

// The mutex is built in place inside the section's storage; launder yields a valid pointer to the
// object living there.
std::recursive_mutex* MutexOf(LPCRITICAL_SECTION section) {
  return std::launder(reinterpret_cast<std::recursive_mutex*>(section->storage));
}

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
  if (!section) return;
  new (section->storage) std::recursive_mutex();
  // Marks the storage as holding a live mutex, so that DeleteCriticalSection destroys it once and
  // ignores a second call.
  section->initialised = 1;
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) {
  if (!section || !section->initialised) return;
  MutexOf(section)->~recursive_mutex();
  section->initialised = 0;
}

// The mutex is recursive: the owning thread may enter again and must leave as many times as it
// entered.
void EnterCriticalSection(LPCRITICAL_SECTION section) { MutexOf(section)->lock(); }

void LeaveCriticalSection(LPCRITICAL_SECTION section) { MutexOf(section)->unlock(); }

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) { return MutexOf(section)->try_lock() ? TRUE : FALSE; }

// Interlocked operations on LONG (the compiler's atomic built-ins).

LONG InterlockedIncrement(LONG volatile* value) { return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST); }
// Increment and decrement return the new value, unlike the exchange functions, which return the
// old one.
LONG InterlockedDecrement(LONG volatile* value) { return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedExchange(LONG volatile* target, LONG value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
// Starting from 5, adding 3 returns 5 and leaves 8.
LONG InterlockedExchangeAdd(LONG volatile* target, LONG value) {
  return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
LONG InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand) {
  // On a mismatch the built-in writes the current value into comparand; on a match comparand
  // already equals the old value. Either way it holds what the target contained before.
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
