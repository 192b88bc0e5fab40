// Optional key-frame index: a frame constructor notes, per block of source
// bytes, where its I pictures lie and hands each finished block's notes to a
// LockedBucketIndex that another thread may read.
#pragma once

#include <cstdint>

#include "mux_common/data_writer.h"
#include "vav/status.h"

namespace VAV {

struct FrameIndexNote {
  FrameIndexNote* next = nullptr;
  std::uint32_t block = 0;
  std::uint64_t sourcePosition = 0;
  double startTime = -1.0;
};

// Frees a whole chain.
void FreeNoteChain(FrameIndexNote* chain);

class LockedBucketIndex {
 public:
  LockedBucketIndex() = default;
  ~LockedBucketIndex();
  LockedBucketIndex(const LockedBucketIndex&) = delete;
  LockedBucketIndex& operator=(const LockedBucketIndex&) = delete;

  static constexpr std::uint32_t MaxBuckets = 0x40000000u;

  bool Create(std::uint32_t bucketCount, std::uint32_t value);
  bool IsReady();
  // Takes ownership of the chain in every case: a chain whose first note
  // names no bucket is freed. Returns 1 when kept, else 0.
  std::int32_t AppendChain(FrameIndexNote* chain);
  // Copies the first note of the bucket whose block is the bucket's number.
  std::int32_t FindFirst(std::uint32_t bucket, FrameIndexNote* out);
  void Clear();

 private:
  void ClearLocked();

  FrameIndexNote** buckets_ = nullptr;
  std::uint32_t count_ = 0;
  std::uint32_t value_ = 0;
  KLD::COwnCritSec lock_;
};

// The frame constructor's side of the index.
struct FrameIndexHook {
  std::uint32_t enabled = 0;
  std::uint32_t blockSize = 0;
  LockedBucketIndex* index = nullptr;
  std::uint32_t* bitmap = nullptr;
  std::uint32_t bitmapBlocks = 0;  // blocks the bitmap covers
  std::uint32_t recorded = 1;
  std::int32_t previousBlock = -1;
  std::int32_t currentBlock = -1;
  FrameIndexNote* pending = nullptr;

  // Stores the values when all are non-zero, else disables the hook.
  void Set(std::uint32_t enabledWord, std::uint32_t* bitmapWords, std::uint32_t blocks,
           LockedBucketIndex* bucketIndex, std::uint32_t bytesPerBlock);
  // One accepted picture at a source position.
  eVAV_Status Update(std::uint64_t sourcePosition, double startTime, std::uint32_t codingType);
  // Back to the start of a stream (pending notes freed).
  void Restart();
  // Disabled and emptied.
  void Reset();

 private:
  bool BitSet(std::int32_t block) const;
  void SetBit(std::int32_t block);
};

}  // namespace VAV
