#include "mp4_frame_constructors/h264_frame_constructor.h"

#include <algorithm>
#include <cstring>

namespace VAV {

namespace {
// Bytes of a slice unit that hold its header in any stream worth cutting.
constexpr uint32_t kSliceHeaderBytes = 30;
}  // namespace

void H264FrameConstructor::ResetAccessUnit() {
  inPicture_ = false;
  openType_ = 0;
  firstSliceFromStart_ = 0;
  first_ = H264SliceHeader{};
}

eVAV_Status H264FrameConstructor::Setup(MediaReceiverParams* params) {
  sets_.Reset();
  ResetAccessUnit();
  return VideoFrameConstructor::Setup(params);
}

eVAV_Status H264FrameConstructor::Clear() {
  ScopedMutexLock hold(&mutex_);
  sets_.Reset();
  ResetAccessUnit();
  return VideoFrameConstructor::Clear();
}

eVAV_Status H264FrameConstructor::DiscardPartialInput() {
  ScopedMutexLock hold(&mutex_);
  ResetAccessUnit();
  return VideoFrameConstructor::DiscardPartialInput();
}

eVAV_Status H264FrameConstructor::WaitFrom(uint32_t boundary) {
  parseOffset_ = boundary;
  // Before any frame start, what lies in front of the unit is given up: kept,
  // it could leave no room for the rest of the unit.
  if (!frameStartSeen_) {
    current_.offset = boundary;
    if (queuedFrames_ == 0) readOffset_ = boundary;
  }
  return StatusNeedMoreData;
}

int64_t H264FrameConstructor::NextStart(uint32_t from) const {
  for (uint64_t i = from; i + 3 <= writeOffset_; ++i)
    if (buffer_[i] == 0 && buffer_[i + 1] == 0 && buffer_[i + 2] == 1) return int64_t(i);
  return -1;
}

bool H264FrameConstructor::TakeHeader(uint32_t from, uint32_t to) {
  if (!trackInfo_ || trackInfo_->header) return false;
  uint32_t spsAt = 0, spsEnd = 0, ppsAt = 0, ppsEnd = 0;
  for (int64_t s = NextStart(from); s >= 0 && uint32_t(s) < to;) {
    const int64_t next = NextStart(uint32_t(s) + 3);
    if (next < 0 || uint32_t(s) + 3 >= writeOffset_) break;
    const uint8_t type = buffer_[s + 3] & 0x1F;
    if (type == 7 && !spsEnd) spsAt = uint32_t(s), spsEnd = uint32_t(next);
    if (type == 8 && !ppsEnd) ppsAt = uint32_t(s), ppsEnd = uint32_t(next);
    s = next;
  }
  if (!spsEnd || !ppsEnd) return false;
  auto* header = new (std::nothrow) MediaData(spsEnd - spsAt + ppsEnd - ppsAt);
  if (!header || !header->DataStart()) {
    delete header;
    return false;
  }
  std::memcpy(header->DataStart(), buffer_ + spsAt, spsEnd - spsAt);
  std::memcpy(header->DataStart() + (spsEnd - spsAt), buffer_ + ppsAt, ppsEnd - ppsAt);
  static_cast<void>(header->SetDataLength(spsEnd - spsAt + ppsEnd - ppsAt));  // its own capacity: cannot fail
  trackInfo_->header = header;
  return true;
}

bool H264FrameConstructor::EndPicture(uint32_t end, MediaData* output) {
  const uint32_t start = current_.offset;
  const int type = openType_;
  const uint32_t firstSlice = start + firstSliceFromStart_;
  ResetAccessUnit();
  if (type == 1 || (playbackRate_ >= 0.0 && playbackRate_ <= 1.0)) {
    current_.size = end - start;
    current_.SetCodingType(uint32_t(type));
    current_.FillMediaData(output, buffer_);
    current_.offset = end;
    current_.startTime = current_.endTime = -1.0;
    parseOffset_ = end;
    // The unit that ended the picture (a delimiter, parameter set, SEI or
    // the next slice) opens the next frame: no byte falls between frames.
    frameStartSeen_ = true;
    return true;
  }
  // Units before the first slice (parameter sets) begin the next frame.
  RemoveBytes(firstSlice, end);
  parseOffset_ = firstSlice;
  frameStartSeen_ = start < firstSlice;
  current_.startTime = current_.endTime = -1.0;
  return false;
}

eVAV_Status H264FrameConstructor::CutNextFrame(MediaData* output) {
  ScopedMutexLock hold(&mutex_);
  if (!buffer_) return StatusNotReady;
  for (;;) {
    const int64_t found = NextStart(parseOffset_);
    if (found < 0 || uint32_t(found) + 3 >= writeOffset_) {
      if (inPicture_) {
        if (!endOfStream_) return StatusNeedMoreData;
        AppendEndZeros();
        if (EndPicture(writeOffset_, output)) return StatusSuccess;
        continue;  // dropped for the playback rate: nothing more to give out
      }
      if (writeOffset_ > 3) parseOffset_ = std::max(parseOffset_, writeOffset_ - 3);
      if (endOfStream_) return StatusStreamFinished;
      return frameStartSeen_ ? StatusNeedMoreData : StatusSyncNotFound;
    }
    const uint32_t s = uint32_t(found);
    // A leading zero byte of 00 00 00 01 belongs to the unit.
    const uint32_t boundary = (s > parseOffset_ && buffer_[s - 1] == 0) ? s - 1 : s;
    const uint8_t type = buffer_[s + 3] & 0x1F;
    const int64_t next = NextStart(s + 3);
    const bool complete = next >= 0 || endOfStream_;
    const uint32_t unitEnd = next >= 0 ? uint32_t(next) : writeOffset_;
    const uint8_t* unit = buffer_ + s + 3;
    const size_t unitSize = unitEnd - (s + 3);

    if (type == 1 || type == 5) {
      if (!complete && writeOffset_ - s < kSliceHeaderBytes + 3) {
        return WaitFrom(boundary);
      }
      H264SliceHeader slice;
      const eVAV_Status st = sets_.ParseSliceHeader(unit, unitSize, &slice);
      if (st == StatusNeedMoreData && !complete) {
        return WaitFrom(boundary);
      }
      if (st != StatusSuccess) {
        // A slice we cannot read ends the open picture; before one it is passed.
        if (inPicture_ && EndPicture(boundary, output)) return StatusSuccess;
        parseOffset_ = s + 3;
        continue;
      }
      if (inPicture_) {
        if (sets_.StartsNewPicture(first_, slice)) {
          if (EndPicture(boundary, output)) return StatusSuccess;
          continue;
        }
        openType_ = std::max(openType_, slice.codingType);
        parseOffset_ = s + 3;
        continue;
      }
      inPicture_ = true;
      first_ = slice;
      openType_ = slice.codingType;
      if (!frameStartSeen_) {
        current_.offset = boundary;
        frameStartSeen_ = true;
      }
      firstSliceFromStart_ = boundary - current_.offset;
      TakePositionFor(current_.offset);
      TakeTimesFor(s);
      if (!headerParsed_) {
        VideoStreamFormat* format = trackInfo_ ? trackInfo_->Video() : nullptr;
        VideoStreamFormat scratch{};  // a track without a video block still learns profile and level
        int32_t profile = 0, level = 0;
        if (sets_.FillFormat(slice, format ? format : &scratch, &profile, &level) == StatusSuccess) {
          profile_ = uint32_t(profile);
          level_ = uint32_t(level);
        }
        TakeHeader(current_.offset, boundary);
        headerParsed_ = true;
      }
      parseOffset_ = s + 3;
      continue;
    }
    if (inPicture_ && (type == 6 || type == 7 || type == 8 || type == 9)) {
      if (EndPicture(boundary, output)) return StatusSuccess;
      continue;
    }
    if (type == 7 || type == 8) {
      if (!complete) {
        return WaitFrom(boundary);
      }
      const eVAV_Status st =
          type == 7 ? sets_.ParseSequenceSet(unit, unitSize) : sets_.ParsePictureSet(unit, unitSize);
      if (st == StatusSuccess && !frameStartSeen_) {
        current_.offset = boundary;
        frameStartSeen_ = true;
      }
    }
    parseOffset_ = s + 3;  // anything else is stepped over
  }
}

}  // namespace VAV
