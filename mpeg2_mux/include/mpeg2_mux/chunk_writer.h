// Per-track storage of the MPEG-2 multiplexer: access units in a byte ring
// with one descriptor each, handed out as chunks (packets) of the output
// format, and the elementary-stream writer on top of it.
#pragma once

#include <cstdint>

#include "mux_common/data_writer.h"
#include "vav/media_buffer.h"
#include "vav/mpeg_codes.h"
#include "vav/sys_sync.h"

namespace VAV {

// Picture-type flags of a queued access unit.
enum : uint32_t {
  ChunkFlagI = 1,
  ChunkFlagP = 2,
  ChunkFlagB = 4,
  ChunkFlagOther = 8,
};

// Bytes before the ring where a chunk that straddles the ring end is made
// contiguous; a chunk asked for is always shorter.
inline constexpr int64_t kLinearRoom = 0xFFFF;
// Largest ring a track may ask for.
inline constexpr int64_t kMaxRingSize = int64_t{1} << 30;

struct ChunkDescriptor {
  double pts = -1.0;
  double dts = -1.0;
  double duration = 0.0;
  double time = 0.0;      // sort key
  int32_t size = 0;       // bytes still queued
  int32_t pictureOffset = 0;  // where the time stamps apply, from `data`
  uint8_t* data = nullptr;
  uint32_t flags = ChunkFlagOther;
  ChunkDescriptor* next = nullptr;
  ChunkDescriptor* previous = nullptr;

  void Reset() {
    pts = dts = -1.0;
    duration = time = 0.0;
    size = pictureOffset = 0;
    data = nullptr;
    flags = ChunkFlagOther;
  }
};

class MPEG2MuxerLinearBufferParams : public MediaReceiverParams {
  VAV_IDENTITY(MPEG2MuxerLinearBufferParams, MediaReceiverParams)

 public:
  uint32_t ringSize = 0;
  uint32_t largestSample = 0;
  uint32_t descriptorCount = 0;
  uint8_t chunkMask = 0;
};

class MPEG2ChunkWriterParams : public MPEG2MuxerLinearBufferParams {
  VAV_IDENTITY(MPEG2ChunkWriterParams, MPEG2MuxerLinearBufferParams)

 public:
  KLD::DataWriter* dataWriter = nullptr;
  int32_t streamType = 255;
  double frameRate = 0.0;
  int32_t bitRate = 0;
};

class MPEG2MuxerLinearBuffer : public MediaBuffer {
  VAV_IDENTITY(MPEG2MuxerLinearBuffer, MediaBuffer)

 public:
  MPEG2MuxerLinearBuffer();
  ~MPEG2MuxerLinearBuffer() override;

  eVAV_Status Setup(MediaReceiverParams* params) override;
  eVAV_Status Shutdown() override;
  eVAV_Status Halt() override { return StatusNoImplementation; }
  eVAV_Status Clear() override;
  eVAV_Status AcquireOutput(MediaData*) override { return StatusNoImplementation; }
  eVAV_Status ReleaseOutput(MediaData*) override { return StatusNoImplementation; }
  virtual eVAV_Status ReleaseChunk(ChunkDescriptor* used);
  virtual void Reserved(int) {}

  // Lends the contiguous free space for the next access unit.
  eVAV_Status LendSpace(uint8_t** space, int64_t* size);
  // Queues `d` (its data must be the lent space or is copied there); with
  // `last` set only marks the end of the stream.
  eVAV_Status CommitChunkData(const ChunkDescriptor& d, bool last);
  // Builds the next chunk of out->size bytes from the head without consuming it.
  eVAV_Status GetChunk(ChunkDescriptor* out);
  eVAV_Status PeekChunkTime(double* time);

  int64_t QueuedBytes() const { return queuedBytes_; }
  bool EndOfStream() const { return endOfStream_ != 0; }
  int64_t RingSize() const { return ringSize_; }
  // The oldest queued access unit's bytes (false when nothing is queued).
  bool PeekHead(const uint8_t** data, int32_t* size);
  // Sort key (decoding time) of the last access unit queued.
  double LastCommitTime() const { return lastCommitTime_; }
  int64_t LargestSample() const { return largestSample_; }

 protected:
  void FreeChain();
  void DropHead();
  const ChunkDescriptor* Head() const { return queuedDescriptors_ > 0 ? head_ : nullptr; }
  void ResetOffsets();

  ChunkDescriptor* head_ = nullptr;
  ChunkDescriptor* fill_ = nullptr;
  ChunkDescriptor* cursor_ = nullptr;
  ChunkDescriptor* tail_ = nullptr;
  uint8_t chunkMask_ = 0;
  uint8_t* allocation_ = nullptr;
  uint8_t* ringStart_ = nullptr;
  int64_t largestSample_ = 0;
  int64_t ringSize_ = 0;
  int64_t writeOffset_ = 0;
  int64_t readOffset_ = 0;
  double lastEnd_ = -1.0;
  double lastCommitTime_ = -1.0;
  int64_t wrapGap_ = 0;
  int64_t queuedBytes_ = 0;
  int32_t queuedDescriptors_ = 0;
  int32_t descriptorTotal_ = 0;
  uint8_t endOfStream_ = 0;
  SysMutex mutex_;
};

class MPEG2ChunkWriter : public MPEG2MuxerLinearBuffer {
  VAV_IDENTITY(MPEG2ChunkWriter, MPEG2MuxerLinearBuffer)

 public:
  MPEG2ChunkWriter() = default;
  ~MPEG2ChunkWriter() override;

  eVAV_Status Setup(MediaReceiverParams* params) override;
  eVAV_Status Shutdown() override;
  eVAV_Status AcquireInput(MediaData* data) override;
  eVAV_Status CommitInput(MediaData* data, int32_t status) override;
  virtual void SetSCR(double seconds) { scr_ = seconds; }
  // Writes the next chunk. The elementary writer writes the head access unit whole.
  virtual eVAV_Status WriteChunk();

  void SetMuxRate(int32_t bytesPerSecond) { muxRate_ = bytesPerSecond; }
  // Added to every PTS and DTS written, so the clock can start before the
  // first decoding time without going below zero.
  void SetTimeOffset(double seconds) { timeOffset_ = seconds; }
  double TimeOffset() const { return timeOffset_; }
  // Payload bytes the next chunk would carry, 0 when none can be written yet.
  virtual int32_t ReadyPayload();
  int32_t StreamType() const { return streamType_; }
  int32_t BitRate() const { return bitRate_; }
  double FrameRate() const { return frameRate_; }
  double SCR() const { return scr_; }

  static bool IsVideoStreamType(int32_t streamType) {
    return streamType == kStreamTypeMpeg1Video || streamType == kStreamTypeMpeg2Video ||
           streamType == kStreamTypeMpeg4Visual || streamType == kStreamTypeH264;
  }
  // Sets the picture-type flags and the picture offset of a video access unit.
  static void ScanPictureType(int32_t streamType, ChunkDescriptor* d);

 protected:
  // Writes every byte or fails.
  eVAV_Status WriteAll(const void* data, int64_t size);

  int32_t streamType_ = 255;
  KLD::DataWriter* dataWriter_ = nullptr;
  double scr_ = 0.0;
  int32_t muxRate_ = 0;
  double timeOffset_ = 0.0;
  double frameRate_ = 0.0;
  int32_t bitRate_ = 0;
};

// Splits a clock in 27 MHz ticks into its 90 kHz base (modulo 2^33) and its
// 27 MHz extension; times before 0 wrap like the clock itself.
void SplitClock27(int64_t ticks27, uint64_t* base, uint32_t* extension);
// Seconds to 27 MHz ticks, truncated toward zero (round adds half a tick first).
int64_t SecondsTo27MHz(double seconds, bool round);
// Seconds to 90 kHz ticks modulo 2^33, trunc(seconds * 90000 + 0.5).
uint64_t SecondsTo90kHz(double seconds);

}  // namespace VAV
