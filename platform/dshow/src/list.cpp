/*
 * Keeps a doubly linked list of untyped object pointers, where a POSITION is simply the address of
 * a node. Insertion at either end is built on AddBeforeI and AddAfterI, and removal goes through
 * RemoveI, so those three keep m_head, m_tail and m_count in step. The list owns its nodes but not
 * the objects, which are never deleted here.
 */
#include "dshow/list.h"

struct CBaseList::Node {
  Node* prev;
  Node* next;
  void* obj;
};


CBaseList::CBaseList(const TCHAR*) {}
CBaseList::~CBaseList() { RemoveAll(); }

POSITION CBaseList::GetHeadPosition() const { return reinterpret_cast<POSITION>(m_head); }
POSITION CBaseList::GetTailPosition() const { return reinterpret_cast<POSITION>(m_tail); }

// The position moves on before the object is returned, so the caller may remove that object's node
// and still continue; after the tail it becomes null.
void* CBaseList::GetNextI(POSITION& pos) const {
  Node* n = reinterpret_cast<Node*>(pos);
  if (!n) return nullptr;
  pos = reinterpret_cast<POSITION>(n->next);
  return n->obj;
}

void* CBaseList::GetI(POSITION pos) const {
  Node* n = reinterpret_cast<Node*>(pos);
  return n ? n->obj : nullptr;
}

POSITION CBaseList::FindI(const void* obj) const {
  for (Node* n = m_head; n; n = n->next)
    if (n->obj == obj) return reinterpret_cast<POSITION>(n);
  return nullptr;
}

POSITION CBaseList::AddHeadI(void* obj) { return AddBeforeI(GetHeadPosition(), obj); }
POSITION CBaseList::AddTailI(void* obj) { return AddAfterI(GetTailPosition(), obj); }

// A null position means before the head. On a list holding A, adding B this way makes B the head
// with A behind it.
POSITION CBaseList::AddBeforeI(POSITION pos, void* obj) {
  Node* at = reinterpret_cast<Node*>(pos);
  Node* n = new Node{nullptr, nullptr, obj};
  if (!at) at = m_head;
  if (!at) {
    m_head = m_tail = n;
  } else {
    n->next = at;
    n->prev = at->prev;
    if (at->prev) at->prev->next = n; else m_head = n;
    at->prev = n;
  }
  ++m_count;
  return reinterpret_cast<POSITION>(n);
}

POSITION CBaseList::AddAfterI(POSITION pos, void* obj) {
  Node* at = reinterpret_cast<Node*>(pos);
  Node* n = new Node{nullptr, nullptr, obj};
  if (!at) at = m_tail;
  if (!at) {
    m_head = m_tail = n;
  } else {
    n->prev = at;
    n->next = at->next;
    if (at->next) at->next->prev = n; else m_tail = n;
    at->next = n;
  }
  ++m_count;
  return reinterpret_cast<POSITION>(n);
}

// The position is dead afterwards, as its node is deleted.
void* CBaseList::RemoveI(POSITION pos) {
  Node* n = reinterpret_cast<Node*>(pos);
  if (!n) return nullptr;
  if (n->prev) n->prev->next = n->next; else m_head = n->next;
  if (n->next) n->next->prev = n->prev; else m_tail = n->prev;
  void* obj = n->obj;
  delete n;
  --m_count;
  return obj;
}

void* CBaseList::RemoveTailI() { return RemoveI(GetTailPosition()); }

void CBaseList::RemoveAll() {
  while (m_head) RemoveI(GetHeadPosition());
}
