#include "frame_constructors/frame_constructor.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "frame_constructors/header_parsers.h"
#include "vav/mpeg_codes.h"
#include "vk/memory.h"

namespace VAV {

namespace {

// Offset o after the bytes [from, to) were taken out.
std::uint64_t AfterRemoval(std::uint64_t o, std::uint64_t from, std::uint64_t to) {
  if (o <= from) return o;
  if (o < to) return from;
  return o - (to - from);
}

// With `tracking`, the record's source position grows by the number of its
// own bytes taken out, so offset + distance still names a source byte.
void RemoveFromRecord(BufferedSample* r, std::uint32_t from, std::uint32_t to, bool tracking) {
  if (tracking) {
    const std::uint64_t lo = std::max<std::uint64_t>(r->offset, from);
    const std::uint64_t hi = std::min<std::uint64_t>(r->End(), to);
    if (hi > lo) r->sourcePosition += hi - lo;
  }
  const std::uint64_t a = AfterRemoval(r->offset, from, to);
  const std::uint64_t b = AfterRemoval(r->End(), from, to);
  r->offset = static_cast<std::uint32_t>(a);
  r->size = static_cast<std::uint32_t>(b - a);
}

// A record after the bytes from `by` on moved to the buffer start: both
// ends are clamped, so a record that began before `by` keeps only its part
// that moved.
void ShiftRecord(BufferedSample* r, std::uint32_t by, bool tracking) {
  if (tracking && r->offset < by) r->sourcePosition += std::min<std::uint64_t>(by, r->End()) - r->offset;
  const std::uint64_t a = std::max<std::uint64_t>(r->offset, by) - by;
  const std::uint64_t b = std::max<std::uint64_t>(r->End(), by) - by;
  r->offset = static_cast<std::uint32_t>(a);
  r->size = static_cast<std::uint32_t>(b - a);
}

}  // namespace

FrameConstructor::FrameConstructor() { SysMutexClear(&mutex_); }

FrameConstructor::~FrameConstructor() {
  static_cast<void>(FrameConstructor::Shutdown());  // only frees, cannot fail
  SysMutexDelete(&mutex_);
}

void FrameConstructor::ResetState() {
  queue_.RemoveAll();
  endOfStream_ = false;
  outputLocked_ = false;
  writeOffset_ = readOffset_ = parseOffset_ = audioScanOffset_ = 0;
  readyFrames_ = queuedFrames_ = bytesHeld_ = 0;
  current_.MakeEmpty();
  static_cast<void>(lastFrame_.AttachBuffer(nullptr, 0));  // an empty view is always taken
  lastFrame_.SetSourcePosition(0);
  lastFrame_.SetTimeRange(-1.0, -1.0);
  frameIndex_.Restart();
  firstInput_ = 1;
  lent_ = false;
  lentSize_ = 0;
  haveLastCut_ = false;
  lastCutStart_ = -1.0;
  lastCutPosition_ = 0;
}

void FrameConstructor::ClearLocked() {
  ResetState();
  // The records are kept but describe nothing any more: their offsets would
  // otherwise match the new data's.
  previousInput_.size = 0;
  latestInput_.size = 0;
}

eVAV_Status FrameConstructor::Clear() {
  ScopedMutexLock hold(&mutex_);
  ClearLocked();
  return StatusSuccess;
}

eVAV_Status FrameConstructor::Shutdown() {
  ScopedMutexLock hold(&mutex_);
  ClearLocked();
  if (buffer_ && allocator_) {
    // Giving the block back: nothing is left to do should the allocator object.
    static_cast<void>(allocator_->Unpin(blockId_));
    static_cast<void>(allocator_->Discard(blockId_));
  }
  buffer_ = nullptr;
  blockId_ = 0;
  DropAllocator();
  if (trackInfo_) {
    trackInfo_->word6 = 0;
    trackInfo_->readyFrames = 0;
    delete trackInfo_;  // frees the header and the format block
    trackInfo_ = nullptr;
  }
  bufferSize_ = 0;
  headerParsed_ = false;
  frameIndex_.Reset();
  previousInput_.MakeEmpty();
  latestInput_.MakeEmpty();
  return StatusSuccess;
}

eVAV_Status FrameConstructor::Setup(MediaReceiverParams* params) {
  FrameConstructorParams* p = FrameConstructorParams::CheckedCast(params);
  if (!p) return StatusNullArgument;
  if ((p->frameCount == 0 && !p->relaxedSetup) || p->bufferSize == 0 || p->bufferSize > MaxBufferSize) {
    return StatusSetupRefused;
  }
  static_cast<void>(Shutdown());  // clears a previous set-up; cannot fail
  if (!SysMutexIsReady(&mutex_) && SysMutexCreate(&mutex_) != StatusSuccess) return StatusSetupRefused;
  ScopedMutexLock hold(&mutex_);

  bufferSize_ = p->bufferSize;
  severalCutsPerCommit_ = p->severalCutsPerCommit;
  singleCut_ = p->singleCut;
  positionTracking_ = p->positionTracking;
  captureSequenceHeader_ = p->captureSequenceHeader;
  lendAllFreeRoom_ = p->lendAllFreeRoom;
  typeFromFlagsWord_ = p->typeFromFlagsWord;
  lenientAspectCodes_ = p->lenientAspectCodes;
  keepAudioHeaderWord_ = p->keepAudioHeaderWord;
  if (p->allocator) {
    allocator_ = p->allocator;
  } else {
    ownedAllocator_ = new (std::nothrow) DefaultMemoryAllocator;
    if (!ownedAllocator_) {
      static_cast<void>(Shutdown());  // undoing the failed set-up; cannot fail
      return StatusOutOfMemory;
    }
    allocator_ = ownedAllocator_;
  }
  eVAV_Status st = allocator_->Reserve(&blockId_, bufferSize_ + 4, 0, 16);
  if (st == StatusSuccess) {
    buffer_ = static_cast<std::uint8_t*>(allocator_->Pin(blockId_));
    if (!buffer_) {
      static_cast<void>(allocator_->Discard(blockId_));  // best effort: set-up fails anyway
      blockId_ = 0;
      st = StatusOutOfMemory;
    } else {
      vk::zero_bytes(buffer_, static_cast<std::size_t>(bufferSize_) + 4);
    }
  } else {
    blockId_ = 0;
    st = StatusOutOfMemory;
  }
  bytesHeld_ = 0;
  if (st == StatusSuccess) {
    trackInfo_ = new (std::nothrow) Mpeg2TrackInfo;
    if (!trackInfo_) {
      st = StatusOutOfMemory;
    } else if (p->trackInfo) {
      st = CopyTrackInfo(trackInfo_, p->trackInfo);
    } else if (!p->relaxedSetup) {
      st = CreateStreamFormat(trackInfo_);
    } else {
      // Any stream of the constructor's family; a kind of none has no block.
      trackInfo_->kind = DefaultTrackKind();
      if (trackInfo_->kind) st = CreateStreamFormat(trackInfo_);
    }
  }
  if (st != StatusSuccess) {
    static_cast<void>(Shutdown());  // undoing the failed set-up; cannot fail
    return st;
  }
  firstInput_ = 1;
  playbackRate_ = 1.0;
  return StatusSuccess;
}

eVAV_Status FrameConstructor::AcquireInput(MediaData* data) {
  if (!data) return StatusNullArgument;
  ScopedMutexLock hold(&mutex_);
  if (!buffer_) return StatusNotReady;
  const std::uint64_t n = data->DataLength();
  const std::uint64_t write = writeOffset_;
  const std::uint64_t read = readOffset_;
  lent_ = false;
  // With frames queued, write == read means the new data has caught up
  // with the oldest frame (the end-of-stream zeros can fill the last 4
  // bytes): the buffer is full, not empty.
  const bool freeAtEnd = write > read || (write == read && queuedFrames_ == 0);
  if (freeAtEnd) {
    if (write + n > bufferSize_) {
      // Move the uncut tail to the buffer start. Queued frames stay where
      // they are, so the tail, the new unit and the 4 end-of-stream bytes
      // must fit in front of the oldest one.
      const std::uint32_t start = current_.offset;
      const std::uint64_t tail = write - start;
      if (queuedFrames_ == 0) {
        if (tail + n > bufferSize_) return StatusNoRoom;
      } else if (tail + n + 4 > read) {
        return StatusNoRoom;
      }
      if (tail) vk::move_bytes(buffer_, buffer_ + start, static_cast<std::size_t>(tail));
      writeOffset_ -= start;
      parseOffset_ = std::max(parseOffset_, start) - start;
      audioScanOffset_ = std::max(audioScanOffset_, start) - start;
      ShiftRecord(&previousInput_, start, positionTracking_);
      ShiftRecord(&latestInput_, start, positionTracking_);
      current_.offset = 0;
      if (queuedFrames_ == 0) readOffset_ = 0;
    }
  } else if (write + n + 4 > read) {
    return StatusNoRoom;
  }
  std::uint32_t lend = static_cast<std::uint32_t>(n);
  if (lendAllFreeRoom_) {
    // Up to the buffer end, or up to 4 bytes before the oldest queued frame
    // (checked above to hold at least the wanted size).
    const bool atEnd = writeOffset_ > readOffset_ || (writeOffset_ == readOffset_ && queuedFrames_ == 0);
    lend = atEnd ? bufferSize_ - writeOffset_ : readOffset_ - 4 - writeOffset_;
  }
  static_cast<void>(data->AttachBuffer(buffer_ + writeOffset_, lend));  // buffer_ is set: cannot fail
  lent_ = true;
  lentSize_ = lend;
  return StatusSuccess;
}

eVAV_Status FrameConstructor::CommitInput(MediaData* data, std::int32_t status) {
  ScopedMutexLock hold(&mutex_);
  const eVAV_Status st = AbsorbInput(data, status);
  if (st == StatusSuccess) readyFrames_ = queuedFrames_;
  return st;
}

eVAV_Status FrameConstructor::AbsorbInput(MediaData* data, std::int32_t status) {
  ScopedMutexLock hold(&mutex_);
  if (!buffer_) return StatusNotReady;
  const bool wasLent = lent_;
  lent_ = false;
  if (data && data->DataLength() > 0) {
    const std::uint32_t length = data->DataLength();
    // Only bytes written into the room just lent can be taken.
    if (!wasLent || data->DataStart() != buffer_ + writeOffset_ || length > lentSize_) {
      if (status != 0) {
        readyFrames_ = queuedFrames_;
        endOfStream_ = true;
      }
      return StatusBadValue;
    }
    const SplMediaData* spl = SplMediaData::CheckedCast(data);
    // Pieces of one source unit share its (non-zero) position and follow
    // each other; units without a position never merge.
    const bool samePiece = !firstInput_ && spl && spl->SourcePosition() != 0 &&
                           spl->SourcePosition() == latestInput_.sourcePosition &&
                           latestInput_.size > 0 && latestInput_.End() == writeOffset_;
    if (samePiece) {
      latestInput_.size += length;
    } else {
      previousInput_ = latestInput_;
      latestInput_.FromMediaData(*data, writeOffset_, typeFromFlagsWord_);
    }
    firstInput_ = 0;
    writeOffset_ += length;
  }
  if (status != 0) {
    readyFrames_ = queuedFrames_;
    endOfStream_ = true;
  }

  SplMediaData frame;
  const eVAV_Status st = CutNextFrame(&frame);
  if (st == StatusSuccess) {
    const eVAV_Status qs = QueueFrame(&frame);
    if (qs != StatusSuccess) return qs;
    // Every further frame this commit completed, when the build asks so.
    if (severalCutsPerCommit_ && !singleCut_) {
      for (SplMediaData more; CutNextFrame(&more) == StatusSuccess;) {
        readyFrames_ = queuedFrames_;  // after the ones cut before it, in cutting order
        if (QueueFrame(&more) != StatusSuccess) break;
      }
    }
  } else if (st == StatusSyncNotFound && queuedFrames_ == 0) {
    current_.offset = parseOffset_;
    readOffset_ = parseOffset_;
  }
  return st;
}

eVAV_Status FrameConstructor::QueueFrame(SplMediaData* frame) {
  // A cutter's frame must be a view of committed bytes of this buffer.
  const std::uint8_t* at = frame->DataStart();
  if (!at || at < buffer_ || frame->DataLength() > writeOffset_ ||
      static_cast<std::uint64_t>(at - buffer_) > writeOffset_ - frame->DataLength()) {
    return StatusGeneralError;
  }
  double start = -1.0, end = -1.0;
  frame->GetTimeRange(&start, &end);
  // Only the first frame cut from one input unit keeps its time.
  if (haveLastCut_ && std::fabs((start - lastCutStart_) * 90000.0) < 1.0) {
    start = end = -1.0;
    frame->SetTimeRange(start, end);
  }
  BufferedSample record;
  record.FromMediaData(*frame, static_cast<std::uint32_t>(frame->DataStart() - buffer_), typeFromFlagsWord_);
  if (haveLastCut_ && lastCutPosition_ > frame->SourcePosition()) readyFrames_ = queuedFrames_;
  const eVAV_Status qs = queue_.InsertArrival(record, static_cast<std::int32_t>(readyFrames_));
  if (qs != StatusSuccess) return qs;
  bytesHeld_ += record.size;
  lastFrame_ = *frame;
  lastFrame_.SetSourcePosition(frame->SourcePosition());
  haveLastCut_ = true;
  lastCutStart_ = start;
  lastCutPosition_ = frame->SourcePosition();
  ++queuedFrames_;
  return StatusSuccess;
}

eVAV_Status FrameConstructor::AcquireOutput(MediaData* data) {
  if (!data) return StatusNullArgument;
  ScopedMutexLock hold(&mutex_);
  if (readyFrames_ > 0) {
    BufferedSample record;
    const eVAV_Status st = PeekOutputSample(&record);
    if (st != StatusSuccess) return st;
    record.FillMediaData(data, buffer_);
    outputLocked_ = true;
    return StatusSuccess;
  }
  return endOfStream_ ? StatusStreamFinished : StatusNeedMoreData;
}

eVAV_Status FrameConstructor::ReleaseOutput(MediaData* data) {
  if (!data) return StatusNullArgument;
  ScopedMutexLock hold(&mutex_);
  BufferedSample record;
  if (buffer_ && PeekOutputSample(&record) == StatusSuccess && data->BufferStart() == buffer_ + record.offset) {
    const std::int32_t count = queue_.Count();
    const std::int32_t index = std::clamp(reverseIndex_, 0, count - 1);
    static_cast<void>(queue_.RemoveAt(index));  // index lies inside the queue, just peeked
    if (readyFrames_ > 0) --readyFrames_;
    if (queuedFrames_ > 0) --queuedFrames_;
    if (playbackRate_ < 0) --reverseIndex_;
    readOffset_ = queue_.FirstArrival() ? queue_.FirstArrival()->element.sample.offset : current_.offset;
    outputLocked_ = false;
    std::int64_t held = static_cast<std::int64_t>(writeOffset_) - readOffset_;
    if (held < 0) held += bufferSize_;
    bytesHeld_ = static_cast<std::uint32_t>(held);
    // Its bytes may be overwritten from now on: no more views of it.
    if (lastFrame_.BufferStart() == buffer_ + record.offset) {
      static_cast<void>(lastFrame_.AttachBuffer(nullptr, 0));  // an empty view is always taken
      lastFrame_.SetSourcePosition(0);
      lastFrame_.SetTimeRange(-1.0, -1.0);
    }
  }
  return StatusSuccess;
}

eVAV_Status FrameConstructor::DiscardPartialInput() {
  ScopedMutexLock hold(&mutex_);
  endOfStream_ = false;
  lent_ = false;
  if (queuedFrames_ > 0 && queue_.LastArrival()) {
    const BufferedSample& last = queue_.LastArrival()->element.sample;
    const std::uint32_t end = static_cast<std::uint32_t>(last.End());
    writeOffset_ = parseOffset_ = audioScanOffset_ = current_.offset = end;
    current_.startTime = current_.endTime = -1.0;
  } else {
    writeOffset_ = parseOffset_ = audioScanOffset_ = 0;
    // Nothing is queued, so nothing in the buffer is in use.
    readOffset_ = 0;
    current_.MakeEmpty();
    frameIndex_.Restart();
  }
  firstInput_ = 1;
  previousInput_.size = 0;
  latestInput_.size = 0;
  return StatusSuccess;
}

eVAV_Status FrameConstructor::SetPlaybackRate(double rate) {
  if (std::isnan(rate)) return StatusBadValue;
  ScopedMutexLock hold(&mutex_);
  playbackRate_ = rate;
  return StatusSuccess;
}

eVAV_Status FrameConstructor::CopyLastFrame(MediaData* data) {
  if (!data) return StatusNullArgument;
  ScopedMutexLock hold(&mutex_);
  if (!lastFrame_.BufferStart()) return StatusNeedMoreData;
  *data = lastFrame_;
  if (SplMediaData* spl = SplMediaData::CheckedCast(data)) {
    spl->SetSourcePosition(lastFrame_.SourcePosition());
    spl->ReplaceFlags(lastFrame_.Flags());
  }
  return StatusSuccess;
}

Mpeg2TrackInfo* FrameConstructor::CurrentTrackInfo() {
  ScopedMutexLock hold(&mutex_);
  if (trackInfo_) {
    trackInfo_->readyFrames = static_cast<std::int32_t>(outputLocked_ && readyFrames_ > 0 ? readyFrames_ - 1 : readyFrames_);
  }
  return trackInfo_;
}

eVAV_Status FrameConstructor::CutNextFrame(MediaData* data) {
  if (parseOffset_ >= writeOffset_) return endOfStream_ ? StatusStreamFinished : StatusNeedMoreData;
  current_ = latestInput_;
  current_.offset = parseOffset_;
  current_.size = writeOffset_ - parseOffset_;
  current_.FillMediaData(data, buffer_);
  parseOffset_ = writeOffset_;
  current_.offset = parseOffset_;
  return StatusSuccess;
}

eVAV_Status FrameConstructor::PeekOutputSample(BufferedSample* record) {
  ScopedMutexLock hold(&mutex_);
  if (queue_.PeekFirst(record) == StatusSuccess) return StatusSuccess;
  return endOfStream_ ? StatusStreamFinished : StatusNeedMoreData;
}

void FrameConstructor::SetFrameIndex(std::uint32_t enabled, std::uint32_t* bitmap, std::uint32_t bitmapBlocks,
                                     LockedBucketIndex* index, std::uint32_t blockSize) {
  ScopedMutexLock hold(&mutex_);
  frameIndex_.Set(enabled, bitmap, bitmapBlocks, index, blockSize);
}

eVAV_Status FrameConstructor::UpdateFrameIndex() {
  ScopedMutexLock hold(&mutex_);
  return frameIndex_.Update(current_.sourcePosition, current_.startTime, current_.CodingType());
}

void FrameConstructor::RemoveBytes(std::uint32_t from, std::uint32_t to) {
  to = std::min(to, writeOffset_);
  if (from >= to) return;
  vk::move_bytes(buffer_ + from, buffer_ + to, writeOffset_ - to);
  writeOffset_ -= to - from;
  RemoveFromRecord(&previousInput_, from, to, positionTracking_);
  RemoveFromRecord(&latestInput_, from, to, positionTracking_);
  audioScanOffset_ = static_cast<std::uint32_t>(AfterRemoval(audioScanOffset_, from, to));
}

void FrameConstructor::TakePositionFor(std::uint32_t o) {
  const BufferedSample* r = previousInput_.ContainsOffset(o) ? &previousInput_
                            : latestInput_.ContainsOffset(o) ? &latestInput_
                                                             : nullptr;
  if (!r) return;
  current_.sourcePosition = r->sourcePosition + (positionTracking_ ? o - r->offset : 0);
}

void FrameConstructor::TakeTimesFor(std::uint32_t o) {
  BufferedSample* r = previousInput_.ContainsOffset(o) ? &previousInput_
                      : latestInput_.ContainsOffset(o) ? &latestInput_
                                                       : nullptr;
  if (r && !r->TestFlags(SampleTimesTaken)) {
    current_.startTime = r->startTime;
    current_.endTime = r->endTime;
    r->SetFlags(SampleTimesTaken);
  } else {
    current_.startTime = current_.endTime = -1.0;
  }
}

void FrameConstructor::AppendEndZeros() {
  const std::uint64_t end = static_cast<std::uint64_t>(writeOffset_) + 4;
  // The block has 4 spare bytes after bufferSize_; in front of queued
  // frames AcquireInput kept 4 bytes free.
  const bool fits = writeOffset_ >= readOffset_ || queuedFrames_ == 0 ? end <= static_cast<std::uint64_t>(bufferSize_) + 4
                                                                      : end <= readOffset_;
  if (!fits) return;
  vk::zero_bytes(buffer_ + writeOffset_, 4);
  writeOffset_ += 4;
}

eVAV_Status FrameConstructor::ParseAudioHeader() {
  ScopedMutexLock hold(&mutex_);
  if (!buffer_ || !trackInfo_) return StatusNotReady;
  const std::uint8_t* bytes = buffer_ + parseOffset_;
  const std::size_t length = writeOffset_ > parseOffset_ ? writeOffset_ - parseOffset_ : 0;
  std::size_t position = 0;
  eVAV_Status st = StatusSuccess;
  switch (trackInfo_->kind) {
    case TrackKindMpegAudio:
      st = ParseMpegAudioHeader(bytes, length, &position, trackInfo_);
      if (st == StatusSuccess && keepAudioHeaderWord_) {
        // The first header found stays (no valid header word is 0).
        AudioStreamFormat* f = trackInfo_->Audio();
        if (f && f->word11 == 0) {
          const std::uint8_t* h = bytes + position;
          f->word11 = static_cast<std::int32_t>((static_cast<std::uint32_t>(h[0]) << 24) | (h[1] << 16) | (h[2] << 8) | h[3]);
        }
      }
      break;
    case TrackKindAc3:
      st = ParseAc3Header(bytes, length, &position, trackInfo_);
      break;
    case TrackKindLpcm:
      return ApplyLpcmFormat(trackInfo_);
    case TrackKindAac: {
      const AudioStreamFormat* f = trackInfo_->Audio();
      if (f && f->streamCode == StreamCodeAacConfig) {
        const MediaData* h = trackInfo_->header;
        return h ? ParseAudioSpecificConfig(h->DataStart(), h->DataLength(), trackInfo_) : StatusNeedMoreData;
      }
      st = ParseAdtsHeader(bytes, length, &position, trackInfo_);
      break;
    }
    case TrackKindDts:
      return ParseDtsHeader(bytes, length, trackInfo_);
    default:
      return StatusSuccess;
  }
  if (st == StatusSuccess || st == StatusSyncNotFound) parseOffset_ += static_cast<std::uint32_t>(position);
  return st;
}

std::uint32_t VideoConstructorBufferSize(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t bytes = static_cast<std::uint64_t>(width) * height * 4;
  if (bytes <= 0x7FFFF) return 0x100000;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, FrameConstructor::MaxBufferSize));
}

eVAV_Status FeedEndOfStreamBlock(FrameConstructor* constructor, SplMediaData* unit) {
  static constexpr std::uint8_t kEndBlock[6] = {0x00, 0x00, 0x00, 0x01, kSequenceEndCode, 0x00};
  if (!constructor || !unit) return StatusNullArgument;
  // A placeholder view of the wanted size; AcquireInput replaces it.
  // Attaching a non-null buffer or nothing, and a length within what was
  // attached or lent, cannot be refused.
  std::uint8_t placeholder[6];
  static_cast<void>(unit->AttachBuffer(placeholder, sizeof placeholder));
  static_cast<void>(unit->SetDataLength(sizeof kEndBlock));
  const eVAV_Status st = constructor->AcquireInput(unit);
  if (st != StatusSuccess) {
    static_cast<void>(unit->AttachBuffer(nullptr, 0));
    return st;
  }
  vk::copy_bytes(unit->DataStart(), kEndBlock, sizeof kEndBlock);
  static_cast<void>(unit->SetDataLength(sizeof kEndBlock));
  return constructor->CommitInput(unit, 0);
}

}  // namespace VAV
