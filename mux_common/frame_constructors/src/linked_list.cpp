/*
 * Keeps a doubly linked list of elements whose removed nodes go to a free list and are reused
 * before new ones are allocated. The Copy calls also move a cursor, from which CopyNext and
 * CopyPrevious step on. ReorderQueue threads a second chain through the elements, in order of
 * insertion, so a sample can sit at any list position while its arrival order stays known. Its
 * removals therefore have to take a node out of both chains.
 */
#include "frame_constructors/linked_list.h"

#include <new>

namespace VAV {

LinkedList::~LinkedList() {
  // A node is either in the list or in the free list, not in both, so walking the two chains
  // deletes each node once.
  for (ListNode* lists[2] = {head_, free_}; ListNode* n : lists) {
    while (n) {
      ListNode* next = n->next;
      delete n;
      n = next;
    }
  }
}

std::int32_t LinkedList::FreeCount() const {
  std::int32_t n = 0;
  for (ListNode* f = free_; f; f = f->next) ++n;
  return n;
}

// Walks from the nearer end and leaves the cursor alone. With 7 nodes, index 2 is below 7 / 2 = 3
// and takes two steps from the head, while index 5 takes one step back from the tail. An index out
// of range, which includes any index on an empty list, gives null.
ListNode* LinkedList::NodeAt(std::int32_t index) const {
  if (index < 0 || index >= count_) return nullptr;
  if (index < count_ / 2) {
    ListNode* n = head_;
    while (index-- > 0) n = n->next;
    return n;
  }
  ListNode* n = tail_;
  for (std::int32_t i = count_ - 1; i > index; --i) n = n->previous;
  return n;
}

// A reused node is reset to a fresh ListNode, so no old links or element show through. Null means
// that the free list was empty and the allocation failed; callers turn it into StatusOutOfMemory.
ListNode* LinkedList::TakeNode() {
  if (free_) {
    ListNode* n = free_;
    free_ = n->next;
    *n = ListNode();
    return n;
  }
  return new (std::nothrow) ListNode();
}

// A null before means the end of the list. The node must not be linked yet, since its old links
// are overwritten without being followed.
void LinkedList::LinkBefore(ListNode* node, ListNode* before) {
  if (!before) {
    node->previous = tail_;
    node->next = nullptr;
    if (tail_) tail_->next = node; else head_ = node;
    tail_ = node;
  } else {
    node->next = before;
    node->previous = before->previous;
    if (before->previous) before->previous->next = node; else head_ = node;
    before->previous = node;
  }
  ++count_;
  lastInserted_ = node;
}

void LinkedList::Unlink(ListNode* node) {
  if (node->previous) node->previous->next = node->next; else head_ = node->next;
  if (node->next) node->next->previous = node->previous; else tail_ = node->previous;
  // A cursor left on a recycled node would step into the free list. After this, CopyNext and
  // CopyPrevious fail until a call such as CopyFirst sets the cursor again.
  if (cursor_ == node) cursor_ = nullptr;
  --count_;
}

void LinkedList::Recycle(ListNode* node) {
  node->previous = nullptr;
  node->next = free_;
  free_ = node;
}

eVAV_Status LinkedList::CopyFirst(InnerListElement* out) {
  if (!head_) return StatusNeedMoreData;
  cursor_ = head_;
  if (out) *out = head_->element;
  return StatusSuccess;
}

eVAV_Status LinkedList::CopyLast(InnerListElement* out) {
  if (!tail_) return StatusNeedMoreData;
  cursor_ = tail_;
  if (out) *out = tail_->element;
  return StatusSuccess;
}

eVAV_Status LinkedList::CopyNext(InnerListElement* out) {
  if (!cursor_) return StatusGeneralError;
  // The cursor stays on the last node, so the same call succeeds once something has been appended.
  if (!cursor_->next) return StatusNeedMoreData;
  cursor_ = cursor_->next;
  if (out) *out = cursor_->element;
  return StatusSuccess;
}

eVAV_Status LinkedList::CopyPrevious(InnerListElement* out) {
  if (!cursor_) return StatusGeneralError;
  if (!cursor_->previous) return StatusNeedMoreData;
  cursor_ = cursor_->previous;
  if (out) *out = cursor_->element;
  return StatusSuccess;
}

eVAV_Status LinkedList::CopyAt(InnerListElement* out, std::int32_t index) {
  ListNode* n = NodeAt(index);
  if (!n) return StatusGeneralError;
  cursor_ = n;
  if (out) *out = n->element;
  return StatusSuccess;
}

eVAV_Status LinkedList::Append(const InnerListElement& element) {
  ListNode* n = TakeNode();
  if (!n) return StatusOutOfMemory;
  n->element = element;
  LinkBefore(n, nullptr);
  return StatusSuccess;
}

eVAV_Status LinkedList::InsertAt(const InnerListElement& element, std::int32_t index) {
  if (index < 0 || index > count_) return StatusGeneralError;
  if (index == count_) return Append(element);
  ListNode* before = NodeAt(index);
  ListNode* n = TakeNode();
  // The list has not been touched yet, so a failed allocation leaves it as it was.
  if (!n) return StatusOutOfMemory;
  n->element = element;
  LinkBefore(n, before);
  return StatusSuccess;
}

eVAV_Status LinkedList::RemoveAt(std::int32_t index) {
  ListNode* n = NodeAt(index);
  if (!n) return StatusGeneralError;
  Unlink(n);
  Recycle(n);
  return StatusSuccess;
}

eVAV_Status LinkedList::RemoveLast() {
  if (!tail_) return StatusGeneralError;
  ListNode* n = tail_;
  Unlink(n);
  Recycle(n);
  return StatusSuccess;
}

eVAV_Status LinkedList::OverwriteAt(const InnerListElement& element, std::int32_t index) {
  ListNode* n = NodeAt(index);
  if (!n) return StatusGeneralError;
  // Replaces the whole element, arrival links included; only the node's place in the list stays.
  n->element = element;
  return StatusSuccess;
}

// Takes the node out of the arrival chain only. It reads the links stored in the element, so the
// element must still be intact when this runs.
void ReorderQueue::UnlinkArrival(ListNode* node) {
  ListNode* prev = node->element.previousArrival;
  ListNode* next = node->element.nextArrival;
  if (prev) prev->element.nextArrival = next; else firstArrival_ = next;
  if (next) next->element.previousArrival = prev; else lastArrival_ = prev;
  node->element.previousArrival = node->element.nextArrival = nullptr;
}

eVAV_Status ReorderQueue::RemoveAt(std::int32_t index) {
  ListNode* n = NodeAt(index);
  if (!n) return StatusGeneralError;
  static_cast<void>(LinkedList::RemoveAt(index));  // the node exists: checked above
  UnlinkArrival(n);  // the element is untouched by the free list
  return StatusSuccess;
}

eVAV_Status ReorderQueue::RemoveLast() {
  ListNode* n = tail_;
  if (!n) return StatusGeneralError;
  static_cast<void>(LinkedList::RemoveLast());  // there is a last node: checked above
  UnlinkArrival(n);
  return StatusSuccess;
}

void ReorderQueue::RemoveAll() {
  while (tail_) static_cast<void>(RemoveLast());  // fails only on an empty list
}

eVAV_Status ReorderQueue::InsertArrival(const BufferedSample& record, std::int32_t index) {
  InnerListElement e;
  e.sample = record;
  e.previousArrival = lastArrival_;
  e.nextArrival = nullptr;
  // An index outside the list appends instead of failing, unlike InsertAt. AppendArrival relies on
  // this by passing count_.
  const eVAV_Status st = index >= 0 && index < count_ ? InsertAt(e, index) : Append(e);
  if (st != StatusSuccess) return st;
  // The arrival chain is changed only after the insertion has succeeded, and lastInserted_ gives
  // the new node without a second walk.
  ListNode* n = lastInserted_;
  if (lastArrival_) lastArrival_->element.nextArrival = n;
  lastArrival_ = n;
  if (!firstArrival_) firstArrival_ = n;
  return StatusSuccess;
}

eVAV_Status ReorderQueue::AppendArrival(const BufferedSample& record) { return InsertArrival(record, count_); }

eVAV_Status ReorderQueue::PeekFirst(BufferedSample* out) const {
  if (!head_) return StatusNeedMoreData;
  if (out) *out = head_->element.sample;
  return StatusSuccess;
}

eVAV_Status ReorderQueue::PeekLast(BufferedSample* out) const {
  if (!tail_) return StatusNeedMoreData;
  if (out) *out = tail_->element.sample;
  return StatusSuccess;
}

// Clamps the index instead of rejecting it: with 3 samples, index 9 reads sample 2 and index -1
// reads sample 0. The cursor does not move.
eVAV_Status ReorderQueue::PeekAt(BufferedSample* out, std::int32_t index) const {
  if (!head_) return StatusNeedMoreData;
  if (index < 0) index = 0;
  if (index >= count_) index = count_ - 1;
  if (out) *out = NodeAt(index)->element.sample;
  return StatusSuccess;
}

eVAV_Status ReorderQueue::PeekNext(BufferedSample* out) {
  if (!cursor_) return StatusGeneralError;
  if (!cursor_->next) return StatusNeedMoreData;
  cursor_ = cursor_->next;
  if (out) *out = cursor_->element.sample;
  return StatusSuccess;
}

eVAV_Status ReorderQueue::PeekPrevious(BufferedSample* out) {
  if (!cursor_) return StatusGeneralError;
  if (!cursor_->previous) return StatusNeedMoreData;
  cursor_ = cursor_->previous;
  if (out) *out = cursor_->element.sample;
  return StatusSuccess;
}

}  // namespace VAV
