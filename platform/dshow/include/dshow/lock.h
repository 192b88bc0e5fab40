// CCritSec: a recursive lock. CAutoLock: holds one for a scope.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "win32/types.h"

class CCritSec {
 public:
  CCritSec() = default;
  CCritSec(const CCritSec&) = delete;
  CCritSec& operator=(const CCritSec&) = delete;

  void Lock() {
    m_mutex.lock();
    m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    ++m_depth;
  }
  void Unlock() {
    if (--m_depth == 0) m_owner.store(std::thread::id(), std::memory_order_relaxed);
    m_mutex.unlock();
  }
  bool TryLock() {
    if (!m_mutex.try_lock()) return false;
    m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    ++m_depth;
    return true;
  }
  // True when the calling thread holds the lock (for checks).
  bool IsHeldByCurrentThread() const {
    return m_owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  std::recursive_mutex m_mutex;
  std::atomic<std::thread::id> m_owner{};
  int m_depth = 0;  // only touched by the holder
};

inline BOOL CritCheckIn(const CCritSec* cs) { return cs->IsHeldByCurrentThread() ? TRUE : FALSE; }
inline BOOL CritCheckOut(const CCritSec* cs) { return cs->IsHeldByCurrentThread() ? FALSE : TRUE; }

class CAutoLock {
 public:
  explicit CAutoLock(CCritSec* lock) : m_pLock(lock) { m_pLock->Lock(); }
  ~CAutoLock() { m_pLock->Unlock(); }
  CAutoLock(const CAutoLock&) = delete;
  CAutoLock& operator=(const CAutoLock&) = delete;

 private:
  CCritSec* m_pLock;
};
