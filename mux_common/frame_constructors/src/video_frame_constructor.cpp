/*
 * Holds the state shared by the video frame constructors, picks the queued sample to output for
 * the playback direction, and cuts MPEG-2 video into frames. Mpeg2FrameConstructor::CutNextFrame
 * moves through three flags: sequence header seen, frame start seen and picture header seen. The
 * next frame-ending start code then closes the frame through EndFrameAtParseOffset, which clears
 * the last two flags. When input runs out, parseOffset_ and the flags keep the progress for the
 * next call. Clear also forgets the sequence header, while DiscardPartialInput keeps it.
 */
#include "frame_constructors/video_frame_constructor.h"

#include <algorithm>
#include <new>

#include "frame_constructors/header_parsers.h"
#include "vav/mpeg_codes.h"
#include "vk/memory.h"

namespace VAV {

eVAV_Status VideoFrameConstructor::Setup(MediaReceiverParams* params) {
  const eVAV_Status st = FrameConstructor::Setup(params);
  ScopedMutexLock hold(&mutex_);
  // The state is reset even when the base setup fails; its status is returned afterwards.
  sequenceHeaderSeen_ = pictureHeaderSeen_ = frameStartSeen_ = false;
  spare_ = 0;
  reverseIndex_ = 0;
  return st;
}

eVAV_Status VideoFrameConstructor::Clear() {
  ScopedMutexLock hold(&mutex_);
  // The base method is called with mutex_ held, and Mpeg2FrameConstructor adds one more level that
  // locks it too, so the mutex must allow its owner to lock it again.
  static_cast<void>(FrameConstructor::Clear());  // only resets, cannot fail
  sequenceHeaderSeen_ = pictureHeaderSeen_ = frameStartSeen_ = false;
  spare_ = 0;
  reverseIndex_ = playbackRate_ < 0 ? -1 : 0;
  return StatusSuccess;
}

eVAV_Status VideoFrameConstructor::DiscardPartialInput() {
  ScopedMutexLock hold(&mutex_);
  static_cast<void>(FrameConstructor::DiscardPartialInput());  // only resets, cannot fail
  // sequenceHeaderSeen_ stays set, so cutting goes on at the next frame start instead of waiting
  // for another sequence header.
  pictureHeaderSeen_ = frameStartSeen_ = false;
  return StatusSuccess;
}

eVAV_Status VideoFrameConstructor::SetPlaybackRate(double rate) {
  ScopedMutexLock hold(&mutex_);
  const eVAV_Status st = FrameConstructor::SetPlaybackRate(rate);
  // -1 means that the picture to start backward play from has not been chosen yet. A rejected rate
  // leaves the index as it was.
  if (st == StatusSuccess) reverseIndex_ = rate < 0 ? -1 : 0;
  return st;
}

// Forward play looks at the head of the queue. Backward play looks at reverseIndex_, which is
// chosen here on the first call after it was set to -1 and then stays put, so repeated peeks give
// the same sample.
eVAV_Status VideoFrameConstructor::PeekOutputSample(BufferedSample* record) {
  ScopedMutexLock hold(&mutex_);
  if (playbackRate_ >= 0) {
    if (queue_.PeekFirst(record) == StatusSuccess) return StatusSuccess;
  } else {
    if (readyFrames_ == 0) return StatusNeedMoreData;
    if (reverseIndex_ >= 0) return queue_.PeekAt(record, reverseIndex_);
    // Backward play starts at an I picture.
    const std::int32_t ready = static_cast<std::int32_t>(std::min<std::uint32_t>(readyFrames_, 0x7FFFFFFF));
    for (std::int32_t i = 0; i < ready && i < queue_.Count(); ++i) {
      BufferedSample r;
      if (queue_.PeekAt(&r, i) == StatusSuccess && r.CodingType() == 1) {
        reverseIndex_ = i;
        if (record) *record = r;
        return StatusSuccess;
      }
    }
  }
  return endOfStream_ ? StatusStreamFinished : StatusNeedMoreData;
}

// The coding type is known only after the picture header, so the answer is false before that. Type
// 4 is refused at every rate.
bool VideoFrameConstructor::IsCurrentFrameKept() {
  if (!frameStartSeen_ || !pictureHeaderSeen_) return false;
  const std::uint32_t type = current_.CodingType();
  return type != 4 && BufferedSample::IsKeptAtRate(type, playbackRate_);
}

eVAV_Status Mpeg2FrameConstructor::Setup(MediaReceiverParams* params) {
  // extensionScan_ counts from the start of the current frame, so it must go back to zero whenever
  // that frame is given up.
  extensionScan_ = 0;
  return VideoFrameConstructor::Setup(params);
}

eVAV_Status Mpeg2FrameConstructor::Clear() {
  ScopedMutexLock hold(&mutex_);
  extensionScan_ = 0;
  return VideoFrameConstructor::Clear();
}

eVAV_Status Mpeg2FrameConstructor::DiscardPartialInput() {
  ScopedMutexLock hold(&mutex_);
  extensionScan_ = 0;
  return VideoFrameConstructor::DiscardPartialInput();
}

namespace {

constexpr std::uint8_t kStartCodePrefix[3] = {0, 0, 1};
constexpr std::uint8_t kSequence[1] = {kSequenceHeaderCode};
constexpr std::uint8_t kFrameStart[3] = {kSequenceHeaderCode, kGroupStartCode, kPictureStartCode};
constexpr std::uint8_t kPicture[1] = {kPictureStartCode};
// Unlike kFrameStart this includes the sequence end code, which can close a frame but not open
// one.
constexpr std::uint8_t kFrameEnd[4] = {kSequenceHeaderCode, kSequenceEndCode, kGroupStartCode, kPictureStartCode};
constexpr std::uint8_t kSequenceOrPicture[2] = {kSequenceHeaderCode, kPictureStartCode};

}  // namespace

// The need argument is the number of bytes that must be present from the start of the code. A
// caller that reads buffer_[p + 5] passes 6.
std::int64_t Mpeg2FrameConstructor::FindStartCode(std::uint32_t from, const std::uint8_t* codes,
                                                  std::size_t codeCount, std::uint32_t need) const {
  return FindCodeIf(buffer_, from, writeOffset_, kStartCodePrefix, 3, need, [&](std::uint8_t code) {
    return std::find(codes, codes + codeCount, code) != codes + codeCount;
  });
}

// The frame runs from current_.offset up to, but not including, parseOffset_. Returns whether
// output was filled; on false the caller has to go on cutting.
bool VideoFrameConstructor::EndFrameAtParseOffset(bool kept, MediaData* output) {
  const std::uint32_t frameStart = current_.offset;
  if (kept) {
    current_.size = parseOffset_ - frameStart;
    current_.FillMediaData(output, buffer_);
  } else {
    RemoveBytes(frameStart, parseOffset_);
    // The following data has moved down to the old frame start. For a dropped frame from 100 to
    // 400, parsing goes on at 100.
    parseOffset_ = frameStart;
  }
  current_.offset = parseOffset_;
  // The next frame must not inherit these times; -1.0 marks them as unset.
  current_.startTime = current_.endTime = -1.0;
  frameStartSeen_ = pictureHeaderSeen_ = false;
  return kept;
}

// Moves the search position past everything already searched, but keeps the bytes that could begin
// an unfinished code. With need 4 and writeOffset_ 1000 it moves to 997, as a code at 996 would
// have been complete and found. It does not move backwards, and with need - 1 bytes or fewer in
// the buffer it does nothing, which also avoids an unsigned underflow.
void VideoFrameConstructor::ParkParseOffset(std::uint32_t need) {
  const std::uint32_t back = need - 1;
  if (writeOffset_ > back) parseOffset_ = std::max(parseOffset_, writeOffset_ - back);
}

// Reads the picture coding extension once per track, and only for MPEG-2 tracks whose interlace
// code is not 0. StatusNeedMoreData means that the end of the picture's headers has not arrived;
// the caller then finds the same picture again on its next call.
eVAV_Status Mpeg2FrameConstructor::ParseExtensionOnce(std::uint32_t p) {
  if (headerParsed_) return StatusSuccess;
  const VideoStreamFormat* f = trackInfo_ ? trackInfo_->Video() : nullptr;
  if (!f || f->streamCode != StreamCodeMpeg2Video || f->interlace == 0) return StatusSuccess;
  // The picture's extensions lie between its header and the next start code
  // that is neither an extension nor user data (its first slice): parse only
  // there, so a missing extension is noticed instead of waited for.
  const std::uint32_t frameStart = current_.offset;
  // The resume point is stored relative to the frame start, so it still holds if the frame has
  // moved within the buffer.
  const std::uint32_t from = std::max<std::uint32_t>(p + 4, frameStart + extensionScan_);
  const std::int64_t slice = FindCodeIf(buffer_, from, writeOffset_, kStartCodePrefix, 3, 4,
                                        [](std::uint8_t code) {
                                          return code != kExtensionStartCode && code != kUserDataStartCode;
                                        });
  const bool complete = slice >= 0 || endOfStream_;
  const std::uint32_t end = slice >= 0 ? static_cast<std::uint32_t>(slice) : writeOffset_;
  if (!complete) {
    // The last three bytes are searched again, since a start code may be split there. With
    // writeOffset_ 5000 and the frame at 2000, 2997 is stored, provided the picture header ends
    // before 4997.
    extensionScan_ = std::max(p + 4, writeOffset_ > 3 ? writeOffset_ - 3 : 0) - frameStart;
    return StatusNeedMoreData;
  }
  extensionScan_ = 0;
  // A picture without the extension keeps the interlace code it had.
  static_cast<void>(ParsePictureCodingExtension(buffer_ + p, end - p, trackInfo_));
  // Parsed, or absent from a complete picture header: either way this
  // track asks no more.
  headerParsed_ = true;
  return StatusSuccess;
}

eVAV_Status Mpeg2FrameConstructor::KeepTrackHeader(std::uint32_t from, std::uint32_t to) {
  // Only the first header is kept; later ones leave the stored copy alone.
  if (!trackInfo_ || trackInfo_->header) return StatusSuccess;
  MediaData* header = new (std::nothrow) MediaData(to - from);
  // The object can exist without its data block, so both are checked, and delete accepts either
  // case.
  if (!header || !header->DataStart()) {
    delete header;
    return StatusOutOfMemory;
  }
  vk::copy_bytes(header->DataStart(), buffer_ + from, to - from);
  static_cast<void>(header->SetDataLength(to - from));  // its own capacity: cannot fail
  // From here on the track info holds the only pointer to the copy.
  trackInfo_->header = header;
  return StatusSuccess;
}

eVAV_Status Mpeg2FrameConstructor::ResyncAtSequenceOrIntra() {
  for (std::uint32_t from = parseOffset_;;) {
    const std::int64_t found = FindStartCode(from, kSequenceOrPicture, 2, 6);
    if (found < 0) {
      ParkParseOffset(6);
      return endOfStream_ ? StatusStreamFinished : StatusSyncNotFound;
    }
    const std::uint32_t p = static_cast<std::uint32_t>(found);
    if (buffer_[p + 3] == kSequenceHeaderCode) {
      parseOffset_ = p;  // the sequence header path takes it from here
      return StatusSuccess;
    }
    if (((buffer_[p + 5] >> 3) & 7) == 1) {
      current_.offset = parseOffset_ = p;
      sequenceHeaderSeen_ = frameStartSeen_ = true;
      TakePositionFor(p);
      return StatusSuccess;
    }
    from = p + 1;
  }
}

eVAV_Status Mpeg2FrameConstructor::CutNextFrame(MediaData* output) {
  ScopedMutexLock hold(&mutex_);
  if (!buffer_) return StatusNotReady;

  for (;;) {
    if (!sequenceHeaderSeen_ && captureSequenceHeader_ && headerParsed_) {
      // A new start after Clear: a sequence header or an I picture will do.
      const eVAV_Status st = ResyncAtSequenceOrIntra();
      if (st != StatusSuccess) return st;
      if (sequenceHeaderSeen_) continue;
    }
    if (!sequenceHeaderSeen_) {
      const std::int64_t found = FindStartCode(parseOffset_, kSequence, 1, 4);
      if (found < 0) {
        ParkParseOffset(4);
        return endOfStream_ ? StatusStreamFinished : StatusSyncNotFound;
      }
      const std::uint32_t p = static_cast<std::uint32_t>(found);
      std::int64_t headerEnd = -1;
      if (captureSequenceHeader_) {
        // Take the header (with its extensions) only once all of it is here.
        headerEnd = FindStartCode(p + 4, kFrameEnd, 4, 4);
        if (headerEnd < 0) {
          // Staying on the header makes the next call find it again and look once more for its
          // end.
          parseOffset_ = p;
          return endOfStream_ ? StatusStreamFinished : StatusSyncNotFound;
        }
      }
      ProfileAndLevel profileAndLevel;
      const eVAV_Status st = ParseSequenceHeader(buffer_ + p, writeOffset_ - p,
                                                 headerParsed_ ? nullptr : trackInfo_, &profileAndLevel,
                                                 lenientAspectCodes_);
      if (st == StatusNeedMoreData) {
        // Wait for the rest of the header, but give up the junk before it:
        // kept, it could leave no room for the header's remaining bytes.
        parseOffset_ = p;
        current_.offset = p;
        if (queuedFrames_ == 0) readOffset_ = p;
        return endOfStream_ ? StatusStreamFinished : StatusNeedMoreData;
      }
      if (st != StatusSuccess) {
        parseOffset_ = p + 1;  // not a header we can use: look further
        continue;
      }
      if (headerEnd >= 0) {
        profile_ = profileAndLevel.profile;
        level_ = profileAndLevel.level;
        const eVAV_Status hs = KeepTrackHeader(p, static_cast<std::uint32_t>(headerEnd));
        if (hs != StatusSuccess) return hs;
      }
      // The frame begins at the sequence header, so the header goes out together with the first
      // picture.
      current_.offset = p;
      parseOffset_ = p + 4;
      sequenceHeaderSeen_ = frameStartSeen_ = true;
      TakePositionFor(p);
    }
    if (!frameStartSeen_) {
      // Whichever comes first of a sequence header, group or picture code opens the frame, so
      // headers travel with the picture that follows them.
      const std::int64_t found = FindStartCode(parseOffset_, kFrameStart, 3, 4);
      if (found < 0) {
        if (endOfStream_) return StatusStreamFinished;
        // Nothing here can start a frame: drop it, keeping what could still
        // begin a start code.
        if (writeOffset_ > 3 && parseOffset_ < writeOffset_ - 3) RemoveBytes(parseOffset_, writeOffset_ - 3);
        return StatusNeedMoreData;
      }
      const std::uint32_t p = static_cast<std::uint32_t>(found);
      current_.offset = p;
      parseOffset_ = p;
      frameStartSeen_ = true;
      extensionScan_ = 0;
      TakePositionFor(p);
    }
    if (!pictureHeaderSeen_) {
      // Six bytes are needed because the coding type is read from buffer_[p + 5].
      const std::int64_t found = FindStartCode(parseOffset_, kPicture, 1, 6);
      if (found < 0) {
        ParkParseOffset(6);
        return endOfStream_ ? StatusStreamFinished : StatusNeedMoreData;
      }
      const std::uint32_t p = static_cast<std::uint32_t>(found);
      const eVAV_Status ext = ParseExtensionOnce(p);
      if (ext != StatusSuccess) return ext;
      // In capture mode the track counts as parsed from its first picture on, which opens the
      // restart path at the top of the loop after a Clear.
      if (captureSequenceHeader_) headerParsed_ = true;
      TakeTimesFor(p);
      current_.SetCodingType((buffer_[p + 5] >> 3) & 7);
      if (frameIndex_.enabled) {
        const eVAV_Status ix = UpdateFrameIndex();
        // parseOffset_ and pictureHeaderSeen_ are still unchanged, so the next call handles this
        // same picture again.
        if (ix != StatusSuccess) return ix;
      }
      parseOffset_ = p + 6;
      pictureHeaderSeen_ = true;
    }
    const std::int64_t found = FindStartCode(parseOffset_, kFrameEnd, 4, 4);
    if (found < 0) {
      if (!endOfStream_) {
        ParkParseOffset(4);
        return StatusNeedMoreData;
      }
      AppendEndZeros();
      // writeOffset_ is read after AppendEndZeros, so whatever that call adds belongs to the last
      // frame.
      parseOffset_ = writeOffset_;
    } else {
      parseOffset_ = static_cast<std::uint32_t>(found);
      // A sequence end code closes the picture before it and travels with it,
      // so a container copied back to an elementary stream still ends with it.
      if (buffer_[parseOffset_ + 3] == kSequenceEndCode) parseOffset_ += 4;
    }
    // A frame dropped for the rate sends the loop on to the next one; at the end of the stream the
    // frame start search then finds nothing and returns StatusStreamFinished.
    if (EndFrameAtParseOffset(BufferedSample::IsKeptAtRate(current_.CodingType(), playbackRate_), output)) {
      return StatusSuccess;
    }
  }
}

}  // namespace VAV
