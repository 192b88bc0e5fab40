// FrameConstructor: cuts a byte stream that arrives in pieces into frames.
// A producer writes into the constructor's buffer (AcquireInput, write,
// CommitInput); each commit cuts at most one frame into the queue; a
// consumer takes frames out as views of the buffer (AcquireOutput,
// ReleaseOutput). The base cuts every committed unit as one frame; derived
// classes replace CutNextFrame. Every public operation holds the
// constructor's recursive mutex.
#pragma once

#include <cstdint>

#include "frame_constructors/frame_index.h"
#include "frame_constructors/frame_records.h"
#include "frame_constructors/linked_list.h"
#include "mux_common/track_info.h"
#include "vav/media_buffer.h"
#include "vav/sys_sync.h"

namespace VAV {

class FrameConstructorParams : public MediaReceiverParams {
  VAV_IDENTITY(FrameConstructorParams, MediaReceiverParams)

 public:
  FrameConstructorParams() = default;
  Mpeg2TrackInfo* trackInfo = nullptr;  // copied by Setup; may be null
  std::uint32_t bufferSize = 0;
  std::uint32_t frameCount = 0;          // must be non-zero (unless relaxedSetup)
  MemoryAllocator* allocator = nullptr;  // borrowed; nullptr = an owned default one
  // Options of the family as the MP4 plug-in builds it (all off in the
  // MPEG-2 multiplexers):
  bool severalCutsPerCommit = false;   // a commit queues every frame it completes...
  bool singleCut = false;              // ...unless this says one is enough
  bool positionTracking = false;       // positions follow removed bytes and point at frame starts
  bool captureSequenceHeader = false;  // MPEG-1/2: keep the sequence header as the track's header
  bool relaxedSetup = false;           // frame count 0 taken; a track without info gets its family's kind
  bool lendAllFreeRoom = false;        // AcquireInput lends all the free room, not just the wanted size
  bool typeFromFlagsWord = false;      // a SplMediaData unit's type word comes from its flags word
  bool lenientAspectCodes = false;     // MPEG-2 / MPEG-4 visual aspect codes outside the tables taken as square
  bool keepAudioHeaderWord = false;    // MPEG audio: the first frame header goes into the format block
};

class FrameConstructor : public MediaBuffer {
  VAV_IDENTITY(FrameConstructor, MediaBuffer)

 public:
  // Largest buffer a constructor takes (the block also needs 4 spare bytes
  // and its alignment inside one reservation).
  static constexpr std::uint32_t MaxBufferSize = 0x40000000u;

  FrameConstructor();
  ~FrameConstructor() override;

  eVAV_Status Setup(MediaReceiverParams* params) override;
  eVAV_Status Shutdown() override;
  eVAV_Status AcquireInput(MediaData* data) override;
  eVAV_Status CommitInput(MediaData* data, std::int32_t status) override;
  eVAV_Status Halt() override { return StatusSuccess; }
  eVAV_Status Clear() override;
  eVAV_Status AcquireOutput(MediaData* data) override;
  eVAV_Status ReleaseOutput(MediaData* data) override;
  virtual eVAV_Status DiscardPartialInput();
  virtual eVAV_Status SetPlaybackRate(double rate);
  virtual eVAV_Status AbsorbInput(MediaData* data, std::int32_t status);
  // An unowned view of the most recently cut frame, valid until that frame
  // is released (StatusNeedMoreData once it is).
  virtual eVAV_Status CopyLastFrame(MediaData* data);
  virtual Mpeg2TrackInfo* CurrentTrackInfo();
  virtual eVAV_Status CutNextFrame(MediaData* data);
  virtual eVAV_Status PeekOutputSample(BufferedSample* record);
  // Kind a track without given information gets under relaxedSetup: no
  // kind of its own for the base (and so no format block).
  virtual std::uint32_t DefaultTrackKind() const { return 0; }

  // Key-frame index (disabled unless every value is non-zero). The bitmap
  // holds one bit per block for `bitmapBlocks` blocks.
  void SetFrameIndex(std::uint32_t enabled, std::uint32_t* bitmap, std::uint32_t bitmapBlocks,
                     LockedBucketIndex* index, std::uint32_t blockSize);
  eVAV_Status UpdateFrameIndex();

  // The first valid audio frame header of the track's kind in the unparsed
  // bytes; moves the parse offset as the audio rules say.
  eVAV_Status ParseAudioHeader();

  // Observers without the lock: for a caller that is the only thread
  // (tests, fuzzing, diagnostics).
  std::uint32_t BufferSize() const { return bufferSize_; }
  std::uint32_t ReadyFrames() const { return readyFrames_; }
  std::uint32_t QueuedFrames() const { return queuedFrames_; }
  double PlaybackRate() const { return playbackRate_; }
  bool EndOfStream() const { return endOfStream_; }
  const std::uint8_t* Buffer() const { return buffer_; }

 protected:
  // Removes the bytes [from, to) of the uncut data (the following bytes move
  // down) and adjusts the input records; the write offset drops by the count.
  void RemoveBytes(std::uint32_t from, std::uint32_t to);
  // Source position of the input record holding offset o (previous first).
  void TakePositionFor(std::uint32_t o);
  // Times of the input record holding offset o, once per record; -1 else.
  void TakeTimesFor(std::uint32_t o);
  // Offset where a frame ends at end of stream after 4 zero bytes are put
  // after the data; the write offset grows by 4 (the buffer keeps 4 spare).
  void AppendEndZeros();

  FrameIndexHook frameIndex_;
  SysMutex mutex_{};
  std::uint8_t* buffer_ = nullptr;
  BlockId blockId_ = 0;
  BufferedSample current_;  // offset = frame start
  ReorderQueue queue_;
  std::int32_t reverseIndex_ = 0;
  SplMediaData lastFrame_;
  BufferedSample previousInput_;
  BufferedSample latestInput_;
  bool endOfStream_ = false;
  bool outputLocked_ = false;
  bool headerParsed_ = false;
  std::uint32_t bufferSize_ = 0;
  std::uint32_t writeOffset_ = 0;
  std::uint32_t readOffset_ = 0;
  std::uint32_t parseOffset_ = 0;
  std::uint32_t audioScanOffset_ = 0;
  double playbackRate_ = 1.0;
  std::uint32_t readyFrames_ = 0;
  std::uint32_t queuedFrames_ = 0;
  std::uint32_t bytesHeld_ = 0;
  Mpeg2TrackInfo* trackInfo_ = nullptr;
  std::uint32_t firstInput_ = 1;
  bool severalCutsPerCommit_ = false;
  bool singleCut_ = false;
  bool positionTracking_ = false;
  bool captureSequenceHeader_ = false;
  bool lendAllFreeRoom_ = false;
  bool typeFromFlagsWord_ = false;
  bool lenientAspectCodes_ = false;
  bool keepAudioHeaderWord_ = false;

 private:
  void ClearLocked();
  // Queues a frame CutNextFrame produced.
  eVAV_Status QueueFrame(SplMediaData* frame);
  void ResetState();

  // Room lent by the last AcquireInput, checked at commit.
  std::uint32_t lentSize_ = 0;
  bool lent_ = false;
  // Start time and position of the last frame cut (kept after its release).
  double lastCutStart_ = -1.0;
  std::uint64_t lastCutPosition_ = 0;
  bool haveLastCut_ = false;
};

// Buffer size for a video constructor of a picture size: width x height x 4
// in 64 bits when that exceeds 0x7FFFF, else 0x100000; capped at
// FrameConstructor::MaxBufferSize.
std::uint32_t VideoConstructorBufferSize(std::uint32_t width, std::uint32_t height);

// Feeds the six-byte end-of-stream block 00 00 00 01 B7 00 through `unit`:
// AcquireInput, copy (only when that succeeded), CommitInput(unit, 0).
// Returns the status of the step that failed, else that of the commit.
eVAV_Status FeedEndOfStreamBlock(FrameConstructor* constructor, SplMediaData* unit);

}  // namespace VAV
