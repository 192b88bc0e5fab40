// SampleBuffer: a bounded FIFO of variable-size samples in one byte ring,
// shared by one producer thread and one consumer thread.
#pragma once

#include <cstdint>

#include "vav/media_buffer.h"
#include "vav/sys_sync.h"

namespace VAV {

// Stored in the ring at the first 128-aligned address after a sample's data.
// Positions are offsets from the ring start, so the header has the same size
// whatever the pointer width and always fits the margin a sample reserves.
struct QueuedSampleHeader {
  double startTime;
  double endTime;
  std::int32_t codingType;
  std::uint32_t dataSize;
  std::uint32_t span;       // data start to the end of the header slot (+ any tail)
  std::uint32_t dataStart;  // ring offset
  std::uint32_t next;       // ring offset of the next header, NoNextHeader for the newest
};
inline constexpr std::uint32_t NoNextHeader = 0xFFFFFFFFu;

// Follows the header in layouts that carry the auxiliary time range.
struct QueuedSampleAuxTimes {
  double auxStartTime;
  double auxEndTime;
};

// How a queue lays out its samples. Every plug-in uses the standard layout but
// the MP4 multiplexer, whose samples also carry their auxiliary time range.
struct SampleBufferLayout {
  std::uint32_t margin;            // bytes a sample needs past its data: alignment gap + header slot
  std::uint32_t restartThreshold;  // an empty queue restarts at the ring start at most this many bytes queued
  std::uint32_t minimumSamples;    // the ring holds at least this many of the largest samples
  bool roundRing;                  // the ring size is rounded up to a multiple of 128
  bool auxTimes;                   // headers keep the auxiliary time range
  bool emptySamples;               // a lent window committed with no data is queued as an empty sample
};
inline constexpr SampleBufferLayout StandardSampleLayout{168, 296, 3, false, false, false};
inline constexpr SampleBufferLayout Mp4SampleLayout{184, 312, 1, true, true, true};

class SampleBuffer : public MediaBuffer {
  VAV_IDENTITY(SampleBuffer, MediaBuffer)

 public:
  static constexpr std::uint32_t Alignment = 128;  // sample starts and headers
  // Largest ring a queue builds; larger requests are refused.
  static constexpr std::uint64_t MaxRingSize = 0x40000000ull;

  static SampleBuffer* Create(const SampleBufferLayout& layout = StandardSampleLayout);

  explicit SampleBuffer(const SampleBufferLayout& layout = StandardSampleLayout);
  ~SampleBuffer() override;

  eVAV_Status Setup(MediaReceiverParams* params) override;
  eVAV_Status Shutdown() override;
  eVAV_Status AcquireInput(MediaData* data) override;
  eVAV_Status CommitInput(MediaData* data, std::int32_t status) override;
  eVAV_Status Halt() override;
  eVAV_Status Clear() override;
  eVAV_Status AcquireOutput(MediaData* data) override;
  eVAV_Status ReleaseOutput(MediaData* data) override;
  virtual eVAV_Status ScanQueue();
  // True when the ring exists and holds at least one sample.
  virtual bool HasQueuedSample();
  // Free bytes (0 while a sample's header slot overhangs them) and the
  // largest input sample; either output may be null. StatusNotReady without a ring.
  eVAV_Status QuerySpace(std::uint32_t* freeBytes, std::uint32_t* largestInput);

  // True when the layout's header (with its alignment gap) fits its margin.
  static constexpr bool LayoutFits(const SampleBufferLayout& layout) {
    return sizeof(QueuedSampleHeader) + (layout.auxTimes ? sizeof(QueuedSampleAuxTimes) : 0) +
               Alignment - 1 <= layout.margin;
  }

  std::uint32_t RingSize() const { return ringSize_; }
  std::uint32_t ReservedSize() const { return reservedSize_; }

 private:
  eVAV_Status AcquireInputLocked(MediaData* data);
  QueuedSampleHeader* HeaderAt(std::uint32_t offset) const;
  QueuedSampleHeader* Head() const { return head_ == NoNextHeader ? nullptr : HeaderAt(head_); }
  bool IsSetUp() const { return ringStart_ != nullptr; }
  void ResetPositions();

  const SampleBufferLayout layout_;
  SysMutex mutex_;
  std::uint8_t* ringAddress_ = nullptr;
  BlockId ringBlock_ = 0;
  std::uint32_t reservedSize_ = 0;
  std::uint8_t* ringStart_ = nullptr;
  std::uint32_t ringSize_ = 0;
  std::uint32_t writePos_ = 0;  // ring offsets
  std::int64_t freeBytes_ = 0;
  std::uint32_t largestInput_ = 0;
  std::uint32_t readPos_ = 0;
  std::uint64_t queuedBytes_ = 0;
  std::uint32_t head_ = NoNextHeader;
  std::uint32_t tail_ = NoNextHeader;
  bool endOfStream_ = false;
  bool endHandout_ = false;
  // The window lent by the last AcquireInput; CommitInput takes only data in it.
  bool lent_ = false;
  std::uint32_t lentCapacity_ = 0;
  MediaBufferParams params_;
};

static_assert(SampleBuffer::LayoutFits(StandardSampleLayout) &&
                  SampleBuffer::LayoutFits(Mp4SampleLayout),
              "a sample's header must fit the margin it reserves");

}  // namespace VAV
