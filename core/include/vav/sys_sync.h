// System layer, first half: recursive mutex, event and thread records with
// C-style functions, and a scope lock.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "vav/status.h"

namespace VAV {

// A recursive mutex and a ready flag; a zeroed record is not ready.
struct SysMutex {
  pthread_mutex_t mutex;
  std::int32_t ready;
};

SysMutex* SysMutexClear(SysMutex* mutex);
std::int32_t SysMutexIsReady(const SysMutex* mutex);
eVAV_Status SysMutexCreate(SysMutex* mutex);
SysMutex* SysMutexDelete(SysMutex* mutex);
eVAV_Status SysMutexEnter(SysMutex* mutex);
eVAV_Status SysMutexLeave(SysMutex* mutex);
// StatusGeneralError when another thread holds it.
eVAV_Status SysMutexTryEnter(SysMutex* mutex);

// Holds a ready SysMutex for the length of a scope.
class ScopedMutexLock {
 public:
  explicit ScopedMutexLock(SysMutex* mutex);
  ~ScopedMutexLock();
  ScopedMutexLock(const ScopedMutexLock&) = delete;
  ScopedMutexLock& operator=(const ScopedMutexLock&) = delete;

  // Leaves the mutex early when still held.
  void Unlock();
  bool Holds() const { return held_; }

 private:
  SysMutex* mutex_;
  bool held_;
};

struct SysEventObject;
struct SysEvent {
  SysEventObject* handle;  // nullptr = not ready
};

void SysEventClear(SysEvent* event);
std::int32_t SysEventIsReady(const SysEvent* event);
eVAV_Status SysEventCreate(SysEvent* event, std::int32_t manualReset, std::int32_t initiallySet);
eVAV_Status SysEventSet(SysEvent* event);
eVAV_Status SysEventReset(SysEvent* event);
// Releases the threads waiting now (all for a manual-reset event, one for an
// auto-reset event) and leaves the event unsignalled.
eVAV_Status SysEventPulse(SysEvent* event);
eVAV_Status SysEventWait(SysEvent* event);
// StatusTimedOut when the time runs out; 0 ms only polls.
eVAV_Status SysEventWaitFor(SysEvent* event, std::uint32_t milliseconds);
// 1 when a handle was closed, 0 when there was none.
std::int32_t SysEventDelete(SysEvent* event);

using SysThreadRoutine = std::uint32_t (*)(void* argument);

struct SysThreadObject;
struct SysThread {
  SysThreadObject* handle;  // nullptr = no thread
  SysMutex mutex;
  std::int32_t joiners;
};

void SysThreadClear(SysThread* thread);
// Joins a thread still recorded, then starts routine(argument) on a new one.
bool SysThreadStart(SysThread* thread, SysThreadRoutine routine, void* argument);
bool SysThreadIsAlive(SysThread* thread);
eVAV_Status SysThreadJoin(SysThread* thread);
void SysThreadDelete(SysThread* thread);
// Levels 0 highest, 1 above normal, 2 normal, 3 below normal, 4 lowest.
// Non-zero on success; 0 for another level, without a thread, or when the
// system refuses (raising a priority needs privileges on Linux).
std::int32_t SysThreadSetPriority(SysThread* thread, std::int32_t level);
// Priority values: 2 highest .. 0 normal .. -2 lowest.
std::int32_t SysThreadCurrentPriority();
std::int32_t SysThreadSetCurrentPriority(std::int32_t priority);

}  // namespace VAV
