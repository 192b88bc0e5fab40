// Memory handed out by BlockId: reserve, pin to get an address, unpin, discard.
#pragma once

#include <cstdint>

#include "vav/status.h"

namespace VAV {

using BlockId = std::uint32_t;  // 0 = none

// Largest reservation an allocator accepts (size plus alignment slack).
inline constexpr std::uint64_t MaxReservation = 0x7FFFFFFFull;
inline constexpr std::uint32_t MaxReserveAlignment = 2097152;

// Heap blocks for pictures, reference frames and other large working
// buffers, aligned to 64 bytes at least. From LargeBlockSize up a block is
// aligned and sized to whole large pages and asks the system to back it with
// them (Linux: transparent huge pages where they are enabled): its first
// touch then costs a page fault per 2 MiB instead of one per 4 KiB. On a
// virtual machine a small-page fault can cost 10-20 us, so a block of a
// quarter large page (128 small pages) is worth the rounding. A null block
// for no memory or a size that cannot be met. Release with FreeBlock.
inline constexpr std::uint64_t LargePageSize = 2097152;
inline constexpr std::uint64_t LargeBlockSize = LargePageSize / 4;
void* AllocateBlock(std::uint64_t size);
void FreeBlock(void* block);
// For std::unique_ptr holding a block from AllocateBlock.
struct BlockDeleter {
  void operator()(void* block) const { FreeBlock(block); }
};

class MemoryAllocator {
  VAV_IDENTITY_ROOT(MemoryAllocator)

 public:
  MemoryAllocator() = default;
  MemoryAllocator(const MemoryAllocator&) = delete;
  MemoryAllocator& operator=(const MemoryAllocator&) = delete;
  virtual ~MemoryAllocator() = default;

  virtual eVAV_Status Setup(const void* params) = 0;
  virtual eVAV_Status Shutdown() = 0;
  virtual eVAV_Status Reserve(BlockId* out, std::uint32_t size, std::uint32_t flags,
                              std::uint32_t alignment) = 0;
  virtual void* Pin(BlockId id) = 0;
  virtual eVAV_Status Unpin(BlockId id) = 0;
  virtual eVAV_Status Discard(BlockId id) = 0;
  // Frees the reservation at once; refused while it is pinned.
  virtual eVAV_Status DiscardNow(BlockId id) = 0;
};

struct BlockEntry {
  std::uint8_t* block;     // heap block, nullptr when none
  std::uint64_t size;      // bytes in the block
  BlockId id;              // reservation living in the block, 0 = slot free
  std::uint32_t alignment;
  std::int32_t pins;
  bool discarded;

  void Clear();                 // no block, no reservation
  void Reclaim();               // the slot becomes free, its block kept
  bool Fits(std::uint64_t size, std::uint32_t alignment) const;
};

class DefaultMemoryAllocator : public MemoryAllocator {
  VAV_IDENTITY(DefaultMemoryAllocator, MemoryAllocator)

 public:
  DefaultMemoryAllocator() = default;
  ~DefaultMemoryAllocator() override;

  eVAV_Status Setup(const void* params) override;
  eVAV_Status Shutdown() override;
  eVAV_Status Reserve(BlockId* out, std::uint32_t size, std::uint32_t flags,
                      std::uint32_t alignment) override;
  void* Pin(BlockId id) override;
  eVAV_Status Unpin(BlockId id) override;
  eVAV_Status Discard(BlockId id) override;
  eVAV_Status DiscardNow(BlockId id) override;

  std::uint32_t TableCapacity() const { return capacity_; }
  std::uint32_t SlotsUsed() const { return used_; }

 private:
  BlockEntry* Find(BlockId id);
  void FreeSlotBlock(BlockEntry& entry);

  BlockEntry* table_ = nullptr;
  std::uint32_t capacity_ = 0;
  std::uint32_t used_ = 0;
  BlockId lastId_ = 0;
};

}  // namespace VAV
