// LinkedList: a doubly linked list of InnerListElement that recycles its
// nodes; ReorderQueue: the same list in output order that also remembers the
// order in which its elements arrived. Neither has a lock: the owner's covers
// them.
#pragma once

#include <cstdint>

#include "frame_constructors/frame_records.h"
#include "vav/status.h"

namespace VAV {

struct ListNode;

struct InnerListElement {
  BufferedSample sample;
  ListNode* nextArrival = nullptr;
  ListNode* previousArrival = nullptr;
};

struct ListNode {
  InnerListElement element;
  ListNode* next = nullptr;
  ListNode* previous = nullptr;
};

class LinkedList {
 public:
  LinkedList() = default;
  LinkedList(const LinkedList&) = delete;
  LinkedList& operator=(const LinkedList&) = delete;
  virtual ~LinkedList();

  virtual std::int32_t Count() const { return count_; }
  virtual eVAV_Status CopyFirst(InnerListElement* out);
  virtual eVAV_Status CopyLast(InnerListElement* out);
  virtual eVAV_Status CopyNext(InnerListElement* out);
  virtual eVAV_Status CopyPrevious(InnerListElement* out);
  virtual eVAV_Status CopyAt(InnerListElement* out, std::int32_t index);
  virtual eVAV_Status InsertAt(const InnerListElement& element, std::int32_t index);
  virtual eVAV_Status Append(const InnerListElement& element);
  virtual eVAV_Status RemoveAt(std::int32_t index);
  virtual eVAV_Status RemoveLast();
  virtual eVAV_Status OverwriteAt(const InnerListElement& element, std::int32_t index);

  ListNode* NodeAt(std::int32_t index) const;
  ListNode* Head() const { return head_; }
  // Nodes waiting on the free list (for tests of reuse).
  std::int32_t FreeCount() const;

 protected:
  ListNode* TakeNode();  // from the free list or new; nullptr without memory
  void Unlink(ListNode* node);
  void Recycle(ListNode* node);
  // Links a fresh node before `before` (at the tail for nullptr).
  void LinkBefore(ListNode* node, ListNode* before);

  ListNode* head_ = nullptr;
  ListNode* tail_ = nullptr;
  ListNode* cursor_ = nullptr;
  ListNode* free_ = nullptr;
  std::int32_t count_ = 0;
  ListNode* lastInserted_ = nullptr;
};

class ReorderQueue : public LinkedList {
 public:
  eVAV_Status RemoveAt(std::int32_t index) override;
  eVAV_Status RemoveLast() override;

  eVAV_Status InsertArrival(const BufferedSample& record, std::int32_t index);
  eVAV_Status AppendArrival(const BufferedSample& record);
  eVAV_Status PeekFirst(BufferedSample* out) const;
  eVAV_Status PeekLast(BufferedSample* out) const;
  // The index is clamped to the list.
  eVAV_Status PeekAt(BufferedSample* out, std::int32_t index) const;
  eVAV_Status PeekNext(BufferedSample* out);
  eVAV_Status PeekPrevious(BufferedSample* out);
  ListNode* FirstArrival() const { return firstArrival_; }
  ListNode* LastArrival() const { return lastArrival_; }
  // Empties the list (nodes go to the free list).
  void RemoveAll();

 private:
  void UnlinkArrival(ListNode* node);

  ListNode* firstArrival_ = nullptr;
  ListNode* lastArrival_ = nullptr;
};

}  // namespace VAV
