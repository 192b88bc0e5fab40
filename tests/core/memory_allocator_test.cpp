/*
 * Tests the block allocator, which hands out ids instead of addresses: Reserve gives an id, Pin
 * turns it into an address, Unpin ends that use, and Discard or DiscardNow gives the block back.
 * The rules in question are when memory may be reused, what a stale id reaches and how the slot
 * table grows. One test goes below the ids, to AllocateBlock and FreeBlock.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "vav/memory_allocator.h"

namespace VAV {
namespace {

TEST(DefaultMemoryAllocator, ReserveArguments) {
  DefaultMemoryAllocator a;
  BlockId id = 99;
  // The two wrapping sizes show why the sum needs more than 32 bits: 0xFFFFFFF0 + 64 would become
  // 48, and the caller would get a tiny block for a request of almost 4 GiB.
  struct Case {
    std::uint32_t size, alignment;
    eVAV_Status expected;
  } cases[] = {
      {100, 48, StatusInvalidSettings},  // not a power of two
      {100, 0, StatusInvalidSettings},
      {0, 16, StatusInvalidSettings},
      {100, 4194304, StatusInvalidSettings},  // beyond 2 MiB
      {100, 1, StatusSuccess},
      {0xFFFFFFF0u, 64, StatusOutOfMemory},  // size + alignment would wrap 32 bits
      {0xFFFFFFFFu, 1, StatusOutOfMemory},
  };
  for (const Case& c : cases) {
    // Set to a non-zero value again each time, so that the 0 checked below proves that a refused
    // Reserve cleared it.
    id = 99;
    EXPECT_EQ(a.Reserve(&id, c.size, 0, c.alignment), c.expected) << c.size << "/" << c.alignment;
    if (c.expected != StatusSuccess) {
      EXPECT_EQ(id, 0u);
    }
  }
  EXPECT_EQ(a.Reserve(nullptr, 100, 0, 16), StatusNullArgument);
}

TEST(DefaultMemoryAllocator, PinnedAddressesAreAlignedAndWritable) {
  DefaultMemoryAllocator a;
  // 2097152 is 2 MiB, the largest alignment accepted.
  for (std::uint32_t alignment : {1u, 16u, 128u, 4096u, 2097152u}) {
    BlockId id = 0;
    ASSERT_EQ(a.Reserve(&id, 1000, 1, alignment), StatusSuccess);
    auto* p = static_cast<std::uint8_t*>(a.Pin(id));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignment, 0u);
    std::memset(p, 0xAB, 1000);  // ASan: the whole reservation lies in the block
    EXPECT_EQ(a.Unpin(id), StatusSuccess);
  }
}

TEST(AllocateBlock, AlignmentAndSize) {
  // Large blocks start on a large page; every block holds its whole size
  // (ASan sees the writes) and a size no block can have is refused.
  for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{100}, LargeBlockSize - 1, LargeBlockSize,
                             LargePageSize - 1, LargePageSize, 5 * LargePageSize + 3}) {
    auto* p = static_cast<std::uint8_t*>(AllocateBlock(size));
    ASSERT_NE(p, nullptr) << size;
    // From LargeBlockSize up the block must start on a large page; below that, 64 bytes is what
    // callers can count on.
    const std::uint64_t alignment = size >= LargeBlockSize ? LargePageSize : 64;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignment, 0u) << size;
    // A size of 0 still yields a pointer that must be freed, but no byte of it may be written.
    if (size) std::memset(p, 0x5A, size);
    FreeBlock(p);
  }
  // This size is 2^64 - 9. Rounding it up to a multiple of 64, or adding bookkeeping bytes, would
  // wrap to a small number and appear to succeed.
  EXPECT_EQ(AllocateBlock(~std::uint64_t{0} - 8), nullptr);
  FreeBlock(nullptr);
}

TEST(DefaultMemoryAllocator, DiscardedBlockIsReusedWithANewId) {
  DefaultMemoryAllocator a;
  BlockId first = 0, second = 0;
  ASSERT_EQ(a.Reserve(&first, 100, 0, 16), StatusSuccess);
  void* p1 = a.Pin(first);
  ASSERT_EQ(a.Unpin(first), StatusSuccess);
  ASSERT_EQ(a.Discard(first), StatusSuccess);
  // 90 bytes fit the discarded 100-byte block, so its memory comes back under id 2. Ids are not
  // recycled with the memory, which is why the stale id 1 finds nothing.
  ASSERT_EQ(a.Reserve(&second, 90, 0, 16), StatusSuccess);
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(a.Pin(second), p1);
  EXPECT_EQ(a.Pin(first), nullptr);
}

TEST(DefaultMemoryAllocator, PinnedDiscardFreesAtLastUnpin) {
  DefaultMemoryAllocator a;
  BlockId id = 0, other = 0;
  ASSERT_EQ(a.Reserve(&id, 64, 0, 16), StatusSuccess);
  void* p = a.Pin(id);
  ASSERT_NE(a.Pin(id), nullptr);  // two pins
  // With two pins outstanding the discard is only noted: the address stays usable for those who
  // hold it, while new pins and a second discard are refused. The memory becomes free at the
  // second Unpin.
  ASSERT_EQ(a.Discard(id), StatusSuccess);
  EXPECT_EQ(a.Pin(id), nullptr);
  EXPECT_EQ(a.Discard(id), StatusGeneralError);
  // Still pinned: a new reservation must not get that memory.
  ASSERT_EQ(a.Reserve(&other, 64, 0, 16), StatusSuccess);
  EXPECT_NE(a.Pin(other), p);
  ASSERT_EQ(a.Unpin(id), StatusSuccess);
  ASSERT_EQ(a.Unpin(id), StatusSuccess);
  EXPECT_EQ(a.Unpin(id), StatusGeneralError);  // the slot is free now
  BlockId again = 0;
  ASSERT_EQ(a.Reserve(&again, 64, 0, 16), StatusSuccess);
  EXPECT_EQ(a.Pin(again), p);
}

TEST(DefaultMemoryAllocator, DiscardNowRefusesPinnedBlocks) {
  DefaultMemoryAllocator a;
  BlockId id = 0;
  ASSERT_EQ(a.Reserve(&id, 256, 0, 16), StatusSuccess);
  auto* p = static_cast<std::uint8_t*>(a.Pin(id));
  ASSERT_NE(p, nullptr);
  // Unlike Discard, a refused DiscardNow leaves no mark on the block, so it can still be pinned.
  // That Pin is the second one, hence the two Unpin calls.
  EXPECT_EQ(a.DiscardNow(id), StatusGeneralError);
  std::memset(p, 1, 256);  // still ours
  EXPECT_EQ(a.Pin(id), p);
  ASSERT_EQ(a.Unpin(id), StatusSuccess);
  ASSERT_EQ(a.Unpin(id), StatusSuccess);
  EXPECT_EQ(a.DiscardNow(id), StatusSuccess);
  EXPECT_EQ(a.Pin(id), nullptr);

  // An unknown id counts as already gone for DiscardNow but is an error for Discard. Id 0 is an
  // error for both, as a failed Reserve hands it out.
  EXPECT_EQ(a.DiscardNow(12345), StatusSuccess);  // never issued
  EXPECT_EQ(a.Discard(12345), StatusGeneralError);
  EXPECT_EQ(a.DiscardNow(0), StatusGeneralError);
  EXPECT_EQ(a.Unpin(0), StatusGeneralError);
  EXPECT_EQ(a.Pin(0), nullptr);
}

TEST(DefaultMemoryAllocator, TableGrowsFromEightToSixteen) {
  DefaultMemoryAllocator a;
  BlockId id = 0;
  // Eight live reservations fill the table exactly, so the ninth forces it to double.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(a.Reserve(&id, 32, 0, 8), StatusSuccess);
  EXPECT_EQ(a.TableCapacity(), 8u);
  ASSERT_EQ(a.Reserve(&id, 32, 0, 8), StatusSuccess);
  EXPECT_EQ(a.TableCapacity(), 16u);
  EXPECT_EQ(id, 9u);
  // Earlier reservations survive the growth.
  for (BlockId i = 1; i <= 9; ++i) {
    EXPECT_NE(a.Pin(i), nullptr) << i;
  }
  // Succeeds although the loop above left all nine blocks pinned; their addresses are dead from
  // here on.
  EXPECT_EQ(a.Shutdown(), StatusSuccess);
  EXPECT_EQ(a.TableCapacity(), 0u);
  EXPECT_EQ(a.Pin(1), nullptr);
}

TEST(DefaultMemoryAllocator, TooSmallFreeBlockIsReplaced) {
  DefaultMemoryAllocator a;
  BlockId ids[8];
  // Fills the table, so that without reuse of a slot the next Reserve would have to grow it.
  for (BlockId& id : ids) ASSERT_EQ(a.Reserve(&id, 16, 0, 16), StatusSuccess);
  ASSERT_EQ(a.Discard(ids[3]), StatusSuccess);
  BlockId big = 0;
  // The only free slot holds a 16-byte block, far too small for 5000. The slot is kept and its
  // block replaced.
  ASSERT_EQ(a.Reserve(&big, 5000, 0, 16), StatusSuccess);
  EXPECT_EQ(a.TableCapacity(), 8u);  // took the freed slot with a new block
  auto* p = static_cast<std::uint8_t*>(a.Pin(big));
  ASSERT_NE(p, nullptr);
  std::memset(p, 2, 5000);
}

}  // namespace
}  // namespace VAV
