/*
 * Hands out memory blocks by id and keeps discarded ones for reuse. Reserve finds or makes a table
 * entry and returns its id, Pin turns the id into an aligned address, and Unpin gives that up.
 * Discard ends the id at once when nothing is pinned, otherwise on the last Unpin; the memory
 * stays in the entry for a later Reserve. Blocks go back to the system when Shutdown runs or a
 * full table has to replace a block that is too small.
 */
#include "vav/memory_allocator.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace VAV {

void* AllocateBlock(std::uint64_t size) {
  if (size == 0) size = 1;
  const bool large = size >= LargeBlockSize;
  const std::uint64_t alignment = large ? LargePageSize : 64;
  if (size > static_cast<std::uint64_t>(PTRDIFF_MAX) - alignment) return nullptr;
  // Rounds up to whole alignment units: 100 bytes at 64 give 163 with the low six bits cleared,
  // which is 128.
  const std::uint64_t rounded = (size + alignment - 1) & ~(alignment - 1);
  void* block = nullptr;
  if (posix_memalign(&block, static_cast<std::size_t>(alignment), static_cast<std::size_t>(rounded)) != 0) {
    return nullptr;
  }
#if defined(MADV_HUGEPAGE)
  // Only advice: where large pages are off the block works the same.
  if (large) madvise(block, static_cast<std::size_t>(rounded), MADV_HUGEPAGE);
#endif
  return block;
}

void FreeBlock(void* block) { std::free(block); }

void BlockEntry::Clear() {
  block = nullptr;
  size = 0;
  id = 0;
}

// Keeps the block and its size; the zero id is what marks the entry as free to Reserve and hides
// it from Find.
void BlockEntry::Reclaim() {
  if (!block) return;
  discarded = true;
  pins = 0;
  id = 0;
}

bool BlockEntry::Fits(std::uint64_t wanted, std::uint32_t align) const {
  if (id != 0 || !block) return false;
  const std::uintptr_t raw = reinterpret_cast<std::uintptr_t>(block);
  // Bytes lost before the first aligned address: a block at 64 with alignment 256 loses 192, so
  // 1000 wanted bytes need a size of 1192.
  const std::uint64_t gap = ((raw + align - 1) & ~static_cast<std::uintptr_t>(align - 1)) - raw;
  return size >= wanted + gap;
}

DefaultMemoryAllocator::~DefaultMemoryAllocator() {
  static_cast<void>(Shutdown());  // frees every block; it cannot fail
}

eVAV_Status DefaultMemoryAllocator::Setup(const void*) { return Shutdown(); }

eVAV_Status DefaultMemoryAllocator::Shutdown() {
  for (std::uint32_t i = 0; i < used_; ++i) FreeSlotBlock(table_[i]);
  delete[] table_;
  table_ = nullptr;
  capacity_ = used_ = 0;
  return StatusSuccess;
}

void DefaultMemoryAllocator::FreeSlotBlock(BlockEntry& entry) {
  if (entry.block) FreeBlock(entry.block);
  entry.Clear();
  entry.pins = 0;
  entry.discarded = false;
}

// The pointer is good only until Reserve grows the table or Shutdown deletes it, so ids are what
// callers hold.
BlockEntry* DefaultMemoryAllocator::Find(BlockId id) {
  if (id == 0) return nullptr;
  for (std::uint32_t i = 0; i < used_; ++i) {
    if (table_[i].id == id) return &table_[i];
  }
  return nullptr;
}

eVAV_Status DefaultMemoryAllocator::Reserve(BlockId* out, std::uint32_t size, std::uint32_t,
                                            std::uint32_t alignment) {
  if (!out) return StatusNullArgument;
  *out = 0;
  if (size == 0 || alignment == 0 || (alignment & (alignment - 1)) ||
      alignment > MaxReserveAlignment) {
    return StatusInvalidSettings;
  }
  // In 64 bits: size + alignment must not wrap into a small block.
  const std::uint64_t blockSize = static_cast<std::uint64_t>(size) + alignment;
  if (blockSize > MaxReservation) return StatusOutOfMemory;

  BlockEntry* taken = nullptr;
  BlockEntry* tooSmall = nullptr;
  for (std::uint32_t i = 0; i < used_ && !taken; ++i) {
    BlockEntry& e = table_[i];
    if (!e.block) {
      // A failed allocation leaves an entry without a block, which is taken up again here.
      taken = &e;
    } else if (e.id == 0) {
      if (e.Fits(size, alignment)) {
        taken = &e;
      } else {
        tooSmall = &e;
      }
    }
  }
  if (!taken) {
    if (used_ < capacity_) {
      taken = &table_[used_++];
      taken->Clear();
    } else if (tooSmall) {
      // Only a full table gives up a block that is too small; while spare entries remain it is
      // kept for smaller requests.
      FreeSlotBlock(*tooSmall);
      taken = tooSmall;
    } else {
      // Grows from nothing to 8 entries, then doubles: 16, 32 and so on.
      const std::uint32_t grown = std::max<std::uint32_t>(8, capacity_ * 2);
      auto* table = new (std::nothrow) BlockEntry[grown];
      if (!table) return StatusOutOfMemory;
      std::copy(table_, table_ + used_, table);
      for (std::uint32_t i = used_; i < grown; ++i) {
        table[i] = BlockEntry{};
      }
      delete[] table_;
      table_ = table;
      capacity_ = grown;
      taken = &table_[used_++];
    }
  }
  if (!taken->block) {
    // The extra alignment bytes let Pin round up to any alignment.
    taken->block = static_cast<std::uint8_t*>(AllocateBlock(blockSize));
    if (!taken->block) {
      taken->Clear();
      return StatusOutOfMemory;
    }
    taken->size = blockSize;
  }
  taken->alignment = alignment;
  taken->pins = 0;
  taken->discarded = false;
  taken->id = ++lastId_;
  *out = taken->id;
  return StatusSuccess;
}

void* DefaultMemoryAllocator::Pin(BlockId id) {
  BlockEntry* e = Find(id);
  if (!e || !e->block || e->discarded) return nullptr;
  // Pins nest: each success needs its own Unpin before a discarded block can be reused.
  ++e->pins;
  const std::uintptr_t raw = reinterpret_cast<std::uintptr_t>(e->block);
  const std::uintptr_t mask = static_cast<std::uintptr_t>(e->alignment) - 1;
  return reinterpret_cast<void*>((raw + mask) & ~mask);
}

eVAV_Status DefaultMemoryAllocator::Unpin(BlockId id) {
  BlockEntry* e = Find(id);
  if (!e || !e->block || e->pins <= 0) return StatusGeneralError;
  if (--e->pins == 0 && e->discarded) e->Reclaim();
  return StatusSuccess;
}

eVAV_Status DefaultMemoryAllocator::Discard(BlockId id) {
  BlockEntry* e = Find(id);
  if (!e || !e->block || e->discarded) return StatusGeneralError;
  e->discarded = true;
  // With pins outstanding the id stays findable so that Unpin still works; the last one reclaims
  // the block.
  if (e->pins == 0) e->Reclaim();
  return StatusSuccess;
}

eVAV_Status DefaultMemoryAllocator::DiscardNow(BlockId id) {
  if (id == 0) return StatusGeneralError;
  BlockEntry* e = Find(id);
  if (!e) return StatusSuccess;  // nothing lives under that id
  if (!e->block) return StatusGeneralError;
  // Someone still uses the memory: freeing it now would leave them a dangling address.
  if (e->pins > 0) return StatusGeneralError;
  e->discarded = true;
  e->Reclaim();
  return StatusSuccess;
}

}  // namespace VAV
