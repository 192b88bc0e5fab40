// CBaseList: a doubly linked list of pointers walked by POSITION cursors;
// CGenericList<T>: the same, typed. Positions stay valid until their node is removed.
#pragma once

#include "win32/types.h"

struct __POSITION;
using POSITION = __POSITION*;

class CBaseList {
 public:
  explicit CBaseList(const TCHAR* name = nullptr);
  CBaseList(const CBaseList&) = delete;
  CBaseList& operator=(const CBaseList&) = delete;
  ~CBaseList();

  int GetCount() const { return m_count; }
  POSITION GetHeadPosition() const;
  POSITION GetTailPosition() const;

 protected:
  void* GetNextI(POSITION& pos) const;  // the object at pos; pos moves on (null at the end)
  void* GetI(POSITION pos) const;
  POSITION FindI(const void* obj) const;
  POSITION AddHeadI(void* obj);
  POSITION AddTailI(void* obj);
  POSITION AddBeforeI(POSITION pos, void* obj);
  POSITION AddAfterI(POSITION pos, void* obj);
  void* RemoveI(POSITION pos);
  void* RemoveTailI();

 public:
  void RemoveAll();

 private:
  struct Node;
  Node* m_head = nullptr;
  Node* m_tail = nullptr;
  int m_count = 0;
};

template <class T>
class CGenericList : public CBaseList {
 public:
  explicit CGenericList(const TCHAR* name = nullptr) : CBaseList(name) {}

  T* GetNext(POSITION& pos) const { return static_cast<T*>(GetNextI(pos)); }
  T* Get(POSITION pos) const { return static_cast<T*>(GetI(pos)); }
  T* GetTail() const { return Get(GetTailPosition()); }
  POSITION Find(const T* obj) const { return FindI(obj); }
  POSITION AddHead(T* obj) { return AddHeadI(obj); }
  POSITION AddTail(T* obj) { return AddTailI(obj); }
  POSITION AddBefore(POSITION pos, T* obj) { return AddBeforeI(pos, obj); }
  T* Remove(POSITION pos) { return static_cast<T*>(RemoveI(pos)); }
  T* RemoveTail() { return static_cast<T*>(RemoveTailI()); }
};
