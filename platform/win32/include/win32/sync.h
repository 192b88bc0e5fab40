// Kernel objects behind HANDLE (events, threads and whatever a higher layer
// derives), the waits over them, and recursive critical sections.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "win32/types.h"

constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

namespace vav::win32 {

struct MultiWaiter;

// The base of everything a HANDLE points at. An object is signalled or not;
// waiting on a signalled object may consume the signal (auto-reset events).
// A handle is reference counted: CloseHandle drops the creator's reference, and a
// running thread keeps its own, so closing a running thread's handle is safe.
class KernelObject {
 public:
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;

  // Waits up to `timeout_ms` (INFINITE: no limit, 0: poll). WAIT_OBJECT_0 or
  // WAIT_TIMEOUT.
  virtual DWORD Wait(DWORD timeout_ms);

  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release();

 protected:
  KernelObject() = default;
  virtual ~KernelObject();

  // Called with the object's mutex held: whether the object is signalled; when
  // `consume` is set and it is, the signal is taken (auto-reset).
  virtual bool TestLocked(bool consume) = 0;

  // Changes state under the object's mutex, then wakes its waiters.
  template <typename F>
  void Update(F&& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change();
    NotifyLocked();
  }
  // Waits in progress on this object (call with the object's mutex held, i.e.
  // inside Update or TestLocked).
  int WaitersLocked() const { return waiting_; }

 private:
  friend DWORD WaitForMultiple(DWORD, const HANDLE*, bool, DWORD);
  void NotifyLocked();

  std::atomic<int> refs_{1};
  std::mutex mutex_;
  std::condition_variable cv_;
  int waiting_ = 0;
  std::vector<MultiWaiter*> multi_waiters_;  // WaitForMultipleObjects calls in progress
};

// A Win32 event: manual-reset or auto-reset (one waiter released per set).
class Event : public KernelObject {
 public:
  Event(bool manual_reset, bool initially_set) : manual_(manual_reset), set_(initially_set) {}
  void Set();
  void Reset();
  // Releases the waiters present now and leaves the event reset.
  void Pulse();

 protected:
  bool TestLocked(bool consume) override;

 private:
  const bool manual_;
  bool set_;
  unsigned pulses_ = 0;
};

DWORD WaitForMultiple(DWORD count, const HANDLE* handles, bool wait_all, DWORD timeout_ms);

}  // namespace vav::win32

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// Events are unnamed: a name (meant for sharing between processes) is refused.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL initial_state, LPCSTR name);
inline HANDLE CreateEvent(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL initial_state, LPCSTR name) {
  return CreateEventA(attributes, manual_reset, initial_state, name);
}
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
BOOL PulseEvent(HANDLE event);
BOOL CloseHandle(HANDLE object);
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
// WAIT_OBJECT_0 + index of the object that ended the wait (wait_all: WAIT_OBJECT_0).
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds);

// A recursive lock. The record may be zeroed and is only usable between
// InitializeCriticalSection and DeleteCriticalSection.
struct CRITICAL_SECTION {
  alignas(std::recursive_mutex) unsigned char storage[sizeof(std::recursive_mutex)];
  int initialised;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

void InitializeCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);
void EnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);

// Atomic counters on 32-bit values, as reference counts use them.
LONG InterlockedIncrement(LONG volatile* value);
LONG InterlockedDecrement(LONG volatile* value);
LONG InterlockedExchange(LONG volatile* target, LONG value);
LONG InterlockedExchangeAdd(LONG volatile* target, LONG value);
LONG InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand);
