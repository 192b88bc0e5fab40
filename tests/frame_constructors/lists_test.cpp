#include <gtest/gtest.h>

#include <vector>

#include "frame_constructors/frame_index.h"
#include "frame_constructors/linked_list.h"

namespace VAV {
namespace {

InnerListElement Element(std::uint32_t offset) {
  InnerListElement e;
  e.sample.offset = offset;
  e.sample.size = 10;
  e.sample.sourcePosition = 0x100000000ull + offset;  // beyond the first 48 bytes' reach
  return e;
}

std::vector<std::uint32_t> Offsets(LinkedList& list) {
  std::vector<std::uint32_t> out;
  InnerListElement e;
  for (eVAV_Status st = list.CopyFirst(&e); st == StatusSuccess; st = list.CopyNext(&e)) out.push_back(e.sample.offset);
  return out;
}

TEST(LinkedList, InsertRemoveAndBounds) {
  LinkedList list;
  InnerListElement e;
  EXPECT_EQ(list.CopyFirst(&e), StatusNeedMoreData);
  EXPECT_EQ(list.CopyNext(&e), StatusGeneralError);  // no cursor
  ASSERT_EQ(list.Append(Element(1)), StatusSuccess);
  EXPECT_EQ(list.CopyNext(&e), StatusGeneralError);  // Append sets no cursor
  EXPECT_EQ(list.InsertAt(Element(3), 1), StatusSuccess);  // at count: appends
  EXPECT_EQ(list.InsertAt(Element(9), 3), StatusGeneralError);
  EXPECT_EQ(list.InsertAt(Element(0), 0), StatusSuccess);
  EXPECT_EQ(list.InsertAt(Element(2), 2), StatusSuccess);
  EXPECT_EQ(Offsets(list), (std::vector<std::uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(list.CopyAt(&e, 3), StatusSuccess);
  EXPECT_EQ(e.sample.sourcePosition, 0x100000003ull);  // the whole element is copied
  EXPECT_EQ(list.CopyNext(&e), StatusNeedMoreData);
  EXPECT_EQ(list.CopyPrevious(&e), StatusSuccess);
  EXPECT_EQ(e.sample.offset, 2u);
  EXPECT_EQ(list.CopyAt(&e, 4), StatusGeneralError);
  EXPECT_EQ(list.CopyAt(&e, -1), StatusGeneralError);
  EXPECT_EQ(list.OverwriteAt(Element(7), 1), StatusSuccess);
  EXPECT_EQ(list.RemoveAt(2), StatusSuccess);  // the cursor's node: cursor cleared
  EXPECT_EQ(list.CopyNext(&e), StatusGeneralError);
  EXPECT_EQ(list.RemoveLast(), StatusSuccess);
  EXPECT_EQ(Offsets(list), (std::vector<std::uint32_t>{0, 7}));
  EXPECT_EQ(list.RemoveAt(2), StatusGeneralError);
  // Removed nodes are reused before anything new is allocated.
  EXPECT_EQ(list.FreeCount(), 2);
  ASSERT_EQ(StatusSuccess, list.Append(Element(8)));
  EXPECT_EQ(list.FreeCount(), 1);
  EXPECT_EQ(list.Count(), 3);
}

TEST(ReorderQueue, ArrivalChainFollowsInsertionsAndRemovals) {
  ReorderQueue q;
  BufferedSample r;
  EXPECT_EQ(q.PeekAt(&r, 0), StatusNeedMoreData);
  for (std::uint32_t i = 0; i < 4; ++i) {
    r.offset = i * 100;
    ASSERT_EQ(q.InsertArrival(r, 0), StatusSuccess);  // output order reversed
  }
  EXPECT_EQ(Offsets(q), (std::vector<std::uint32_t>{300, 200, 100, 0}));
  EXPECT_EQ(q.FirstArrival()->element.sample.offset, 0u);
  EXPECT_EQ(q.LastArrival()->element.sample.offset, 300u);
  EXPECT_EQ(q.PeekAt(&r, 4), StatusSuccess);
  EXPECT_EQ(r.offset, 0u);  // clamped to the last
  EXPECT_EQ(q.PeekAt(&r, -3), StatusSuccess);
  EXPECT_EQ(r.offset, 300u);
  // Removing the first-arrived makes the next-arrived the first.
  EXPECT_EQ(q.RemoveAt(3), StatusSuccess);
  EXPECT_EQ(q.FirstArrival()->element.sample.offset, 100u);
  EXPECT_EQ(q.RemoveAt(0), StatusSuccess);  // the last arrival
  EXPECT_EQ(q.LastArrival()->element.sample.offset, 200u);
  // A reused node joins the chain correctly.
  r.offset = 500;
  ASSERT_EQ(StatusSuccess, q.AppendArrival(r));
  std::vector<std::uint32_t> arrivals;
  for (ListNode* n = q.FirstArrival(); n; n = n->element.nextArrival) arrivals.push_back(n->element.sample.offset);
  EXPECT_EQ(arrivals, (std::vector<std::uint32_t>{100, 200, 500}));
  q.RemoveAll();
  EXPECT_EQ(q.FirstArrival(), nullptr);
  EXPECT_EQ(q.LastArrival(), nullptr);
}

TEST(LockedBucketIndex, CreateAppendFindAndBounds) {
  LockedBucketIndex index;
  EXPECT_FALSE(index.IsReady());
  EXPECT_FALSE(index.Create(0x40000000u, 1));
  EXPECT_FALSE(index.Create(4, 0));  // the value word is required
  ASSERT_TRUE(index.Create(4, 7));
  auto* note = new FrameIndexNote;
  note->block = 4;  // equal to the bucket count: refused and freed (no leak under ASan)
  EXPECT_EQ(index.AppendChain(note), 0);
  note = new FrameIndexNote;
  note->block = 2;
  note->sourcePosition = 1234;
  EXPECT_EQ(index.AppendChain(note), 1);
  FrameIndexNote found;
  EXPECT_EQ(index.FindFirst(2, &found), 1);
  EXPECT_EQ(found.sourcePosition, 1234u);
  EXPECT_EQ(index.FindFirst(1, &found), 0);
  EXPECT_EQ(index.FindFirst(0xFFFFFFFFu, &found), 0);  // outside the table
}

TEST(FrameIndexHook, NotesPerBlock) {
  LockedBucketIndex index;
  ASSERT_TRUE(index.Create(8, 1));
  std::uint32_t bitmap[1] = {0};
  FrameIndexHook hook;
  EXPECT_EQ(hook.Update(0, 0.0, 1), StatusNotReady);
  hook.Set(1, bitmap, 8, &index, 1000);
  // Block 0 (first picture), then block 1: recorded = bit of block 1 (clear).
  EXPECT_EQ(hook.Update(10, 0.0, 1), StatusSuccess);
  EXPECT_EQ(hook.Update(1010, 1.0, 1), StatusSuccess);
  EXPECT_EQ(hook.Update(1500, 1.5, 2), StatusSuccess);  // not an I picture
  EXPECT_EQ(hook.Update(1600, 1.6, 1), StatusSuccess);
  ASSERT_NE(hook.pending, nullptr);
  // Block 2: block 1's notes go to the index.
  EXPECT_EQ(hook.Update(2000, 2.0, 1), StatusSuccess);
  FrameIndexNote found;
  ASSERT_EQ(index.FindFirst(1, &found), 1);
  EXPECT_EQ(found.sourcePosition, 1010u);
  EXPECT_EQ(bitmap[0], 1u << 1);
  // A jump of two blocks leaves the pending notes pending.
  FrameIndexNote* before = hook.pending;
  EXPECT_EQ(hook.Update(4500, 4.5, 1), StatusSuccess);
  EXPECT_EQ(hook.pending, before);
  // Blocks beyond the bitmap are never marked nor written.
  EXPECT_EQ(hook.Update(1000000, 9.0, 1), StatusSuccess);
  EXPECT_EQ(hook.Update(1001000, 9.1, 1), StatusSuccess);
  EXPECT_EQ(bitmap[0], 1u << 1);
  hook.Reset();
  EXPECT_EQ(hook.pending, nullptr);
}

}  // namespace
}  // namespace VAV
