/*
 * Builds an index from source blocks to the start times and positions of coding type 1 frames.
 * FrameIndexHook gathers notes for the block being read in a private pending chain and, on
 * stepping into the following block, passes the chain to a LockedBucketIndex and marks the
 * finished block in a bitmap. The bucket index locks itself for each public call; the hook has no
 * lock and relies on FrameConstructor calling it under its own mutex.
 */
#include "frame_constructors/frame_index.h"

#include <new>

namespace VAV {

void FreeNoteChain(FrameIndexNote* chain) {
  while (chain) {
    FrameIndexNote* next = chain->next;
    delete chain;
    chain = next;
  }
}

LockedBucketIndex::~LockedBucketIndex() { ClearLocked(); }

void LockedBucketIndex::ClearLocked() {
  if (buckets_) {
    for (std::uint32_t i = 0; i < count_; ++i) FreeNoteChain(buckets_[i]);
    delete[] buckets_;
  }
  buckets_ = nullptr;
  count_ = 0;
  value_ = 0;
}

void LockedBucketIndex::Clear() {
  KLD::COwnAutoLock hold(&lock_);
  ClearLocked();
}

// Old contents are dropped even when creation fails. A zero value, a zero count or a count of
// MaxBuckets or more leaves the index empty.
bool LockedBucketIndex::Create(std::uint32_t bucketCount, std::uint32_t value) {
  KLD::COwnAutoLock hold(&lock_);
  ClearLocked();
  if (bucketCount > 0 && bucketCount < MaxBuckets) {
    buckets_ = new (std::nothrow) FrameIndexNote*[bucketCount]();
    if (buckets_) count_ = bucketCount;
  }
  value_ = value;
  if (!buckets_ || !count_ || !value_) ClearLocked();
  return buckets_ != nullptr;
}

bool LockedBucketIndex::IsReady() {
  KLD::COwnAutoLock hold(&lock_);
  return buckets_ && count_ && value_;
}

// Takes ownership in every case: a chain that cannot be stored is freed, so the caller must forget
// its pointer. The first note's block picks the bucket for the whole chain.
std::int32_t LockedBucketIndex::AppendChain(FrameIndexNote* chain) {
  if (!chain) return 0;
  KLD::COwnAutoLock hold(&lock_);
  if (!buckets_ || chain->block >= count_) {
    FreeNoteChain(chain);
    return 0;
  }
  FrameIndexNote** link = &buckets_[chain->block];
  while (*link) link = &(*link)->next;
  *link = chain;
  return 1;
}

std::int32_t LockedBucketIndex::FindFirst(std::uint32_t bucket, FrameIndexNote* out) {
  KLD::COwnAutoLock hold(&lock_);
  if (!buckets_ || bucket >= count_) return 0;
  for (FrameIndexNote* n = buckets_[bucket]; n; n = n->next) {
    if (n->block == bucket) {
      if (out) {
        *out = *n;
        // The copy must not carry a link into the list, which is only valid under the lock.
        out->next = nullptr;
      }
      return 1;
    }
  }
  return 0;
}

// All or nothing: one missing argument switches the hook off. Notes already pending are left
// alone.
void FrameIndexHook::Set(std::uint32_t enabledWord, std::uint32_t* bitmapWords, std::uint32_t blocks,
                         LockedBucketIndex* bucketIndex, std::uint32_t bytesPerBlock) {
  if (enabledWord && bitmapWords && blocks && bucketIndex && bytesPerBlock) {
    enabled = enabledWord;
    bitmap = bitmapWords;
    bitmapBlocks = blocks;
    index = bucketIndex;
    blockSize = bytesPerBlock;
  } else {
    enabled = blockSize = bitmapBlocks = 0;
    bitmap = nullptr;
    index = nullptr;
  }
}

void FrameIndexHook::Restart() {
  // Counts the starting block as recorded, since reading may begin in its middle; notes start only
  // after a step into the next block.
  recorded = 1;
  previousBlock = currentBlock = -1;
  FreeNoteChain(pending);
  pending = nullptr;
}

void FrameIndexHook::Reset() {
  Restart();
  Set(0, nullptr, 0, nullptr, 0);
}

bool FrameIndexHook::BitSet(std::int32_t block) const {
  // Blocks outside the bitmap count as recorded: nothing can be noted there.
  const std::uint32_t b = static_cast<std::uint32_t>(block);
  if (block < 0 || b >= bitmapBlocks) return true;
  // Block 37, for example, is bit 5 of word 1.
  return (bitmap[b >> 5] >> (b & 31)) & 1u;
}

void FrameIndexHook::SetBit(std::int32_t block) {
  const std::uint32_t b = static_cast<std::uint32_t>(block);
  if (block < 0 || b >= bitmapBlocks) return;
  bitmap[b >> 5] |= 1u << (b & 31);
}

eVAV_Status FrameIndexHook::Update(std::uint64_t sourcePosition, double startTime,
                                   std::uint32_t codingType) {
  if (!enabled) return StatusNotReady;
  previousBlock = currentBlock;
  currentBlock = static_cast<std::int32_t>(static_cast<std::uint32_t>(sourcePosition / blockSize));
  // The first frame after Restart only sets the current block.
  if (previousBlock == -1) return StatusSuccess;
  if (static_cast<std::int64_t>(currentBlock) == static_cast<std::int64_t>(previousBlock) + 1) {
    if (!recorded && pending && !BitSet(previousBlock)) {
      index->AppendChain(pending);  // the index owns (or frees) the chain now
      pending = nullptr;
      SetBit(previousBlock);
    }
    recorded = BitSet(currentBlock) ? 1 : 0;
  }
  if (recorded || codingType != 1) return StatusSuccess;
  FrameIndexNote* last = pending;
  while (last && last->next) last = last->next;
  // Consecutive frames sharing one source position get a single note.
  if (last && last->sourcePosition == sourcePosition) return StatusSuccess;
  FrameIndexNote* note = new (std::nothrow) FrameIndexNote;
  if (!note) return StatusOutOfMemory;
  note->block = static_cast<std::uint32_t>(currentBlock);
  note->sourcePosition = sourcePosition;
  note->startTime = startTime;
  if (last) last->next = note; else pending = note;
  return StatusSuccess;
}

}  // namespace VAV
