/*
 * Cuts a buffered video stream into frames where each new picture code ends the frame before it.
 * CutNextFrame runs the shared steps: find the stream start, the frame start, the picture header
 * and then the next picture code. The subclasses supply the code search and the stream start.
 * Progress is held in the seen flags, parseOffset_ and current_, so a call that runs out of input
 * can be repeated after more has arrived and goes on from there.
 */
#include "frame_constructors/picture_code_frame_constructors.h"

#include "frame_constructors/header_parsers.h"
#include "vav/mpeg_codes.h"

namespace VAV {

namespace {

constexpr std::uint8_t kStartCodePrefix[3] = {0, 0, 1};
// H.261: 0000 0000 0000 0001 0000 (20 bits, byte aligned as encoders write it).
constexpr std::uint8_t kH261Prefix[2] = {0, 1};
// H.263: 0000 0000 0000 0000 1000 00 (22 bits, always byte aligned).
constexpr std::uint8_t kH263Prefix[2] = {0, 0};

// The upper four bits must be zero, which completes the 20-bit code after the two prefix bytes.
bool IsH261Picture(std::uint8_t third) { return third <= 0x0F; }
// The mask drops the two low bits, which lie beyond the 22-bit code: 0x83 is accepted and 0x84 is
// not.
bool IsH263Picture(std::uint8_t third) { return (third & 0xFC) == 0x80; }

}  // namespace

// Leaves parseOffset_ alone; callers set it themselves, because the next search may have to begin
// somewhere else.
void PictureCodeFrameConstructor::StartFrameAt(std::uint32_t p) {
  current_.offset = p;
  frameStartSeen_ = true;
  TakePositionFor(p);
}

eVAV_Status PictureCodeFrameConstructor::ParseOnce(HeaderParser parse, std::uint32_t p) {
  // After the first success the parser gets null in place of trackInfo_, so later headers are
  // parsed without a track description to fill.
  const eVAV_Status st = parse(buffer_ + p, writeOffset_ - p, headerParsed_ ? nullptr : trackInfo_);
  if (st == StatusSuccess) headerParsed_ = true;
  return st;
}

eVAV_Status PictureCodeFrameConstructor::StartAtParsedPicture(HeaderParser parse) {
  for (;;) {
    const std::int64_t found = FindPictureCode(parseOffset_);
    if (found < 0) {
      ParkParseOffset(PictureCodeBytes());
      return StatusSyncNotFound;
    }
    const std::uint32_t p = static_cast<std::uint32_t>(found);
    const eVAV_Status st = ParseOnce(parse, p);
    // At the end of the stream the rest of a cut-off header will not come, so the picture is
    // accepted as it is.
    if (st == StatusSuccess || (st == StatusNeedMoreData && endOfStream_)) {
      parseOffset_ = p;
      StartFrameAt(p);
      return StatusSuccess;
    }
    if (st == StatusNeedMoreData) {
      // Wait for the rest of the header without keeping what lies before it.
      parseOffset_ = p;
      current_.offset = p;
      if (queuedFrames_ == 0) readOffset_ = p;
      return StatusNeedMoreData;
    }
    parseOffset_ = p + 1;  // a rejected header: look on
  }
}

eVAV_Status PictureCodeFrameConstructor::CutNextFrame(MediaData* output) {
  ScopedMutexLock hold(&mutex_);
  if (!buffer_) return StatusNotReady;
  const std::uint32_t need = PictureCodeBytes();
  for (;;) {
    if (!sequenceHeaderSeen_) {
      const eVAV_Status st = FindStreamStart();
      // Once the stream has ended, a missing start or a half-received header can no longer be
      // completed, so either one is reported as finished.
      if (st != StatusSuccess) return endOfStream_ ? StatusStreamFinished : st;
      sequenceHeaderSeen_ = true;
    }
    if (!frameStartSeen_) {
      // Between frames (after a seek: anywhere) a frame starts only at a
      // picture code; what lies before it is given up.
      const std::int64_t found = FindPictureCode(parseOffset_);
      if (found < 0) {
        ParkParseOffset(need);
        current_.offset = parseOffset_;
        if (queuedFrames_ == 0) readOffset_ = parseOffset_;
        return endOfStream_ ? StatusStreamFinished : StatusNeedMoreData;
      }
      parseOffset_ = static_cast<std::uint32_t>(found);
      StartFrameAt(parseOffset_);
    }
    // The search begins at parseOffset_, which may lie beyond current_.offset. Headers passed over
    // in between, such as those before the first MPEG-4 VOP, stay part of this frame.
    if (!pictureHeaderSeen_) {
      const std::int64_t found = FindPictureCode(parseOffset_);
      if (found < 0) {
        // At the end a frame may still hold headers without a picture.
        if (endOfStream_ && writeOffset_ > current_.offset) {
          current_.size = writeOffset_ - current_.offset;
          current_.SetCodingType(0);
          current_.FillMediaData(output, buffer_);
          // With both offsets at the end, the next call finds no picture code and reports the
          // stream as finished.
          parseOffset_ = current_.offset = writeOffset_;
          frameStartSeen_ = false;
          return StatusSuccess;
        }
        ParkParseOffset(need);
        return endOfStream_ ? StatusStreamFinished : StatusNeedMoreData;
      }
      const std::uint32_t p = static_cast<std::uint32_t>(found);
      TakeTimesFor(p);
      current_.SetCodingType(CodingTypeAt(p));
      // One byte past the code is enough to keep the next search from finding this same picture
      // again.
      parseOffset_ = p + 1;
      pictureHeaderSeen_ = true;
    }
    // Only a picture code ends a frame, so headers standing between two pictures go out with the
    // earlier one.
    const std::int64_t found = FindPictureCode(parseOffset_);
    if (found < 0) {
      if (!endOfStream_) {
        ParkParseOffset(need);
        return StatusNeedMoreData;
      }
      // The last frame has no following code and takes everything up to the end of the input.
      parseOffset_ = writeOffset_;
    } else {
      parseOffset_ = static_cast<std::uint32_t>(found);
    }
    const bool kept = !DropsForRate() || BufferedSample::IsKeptAtRate(current_.CodingType(), playbackRate_);
    // False means the frame was dropped and its bytes removed, so the loop goes on to the next
    // one.
    if (EndFrameAtParseOffset(kept, output)) return StatusSuccess;
    if (parseOffset_ >= writeOffset_) return endOfStream_ ? StatusStreamFinished : StatusNeedMoreData;
  }
}

std::int64_t Mpeg4VisualFrameConstructor::FindPictureCode(std::uint32_t from) const {
  // Five bytes are asked for, the four of the start code and the one after it, because
  // CodingTypeAt reads buffer_[p + 4].
  return FindCodeIf(buffer_, from, writeOffset_, kStartCodePrefix, 3, 5,
                    [](std::uint8_t c) { return c == kVopStartCode; });
}

std::uint32_t Mpeg4VisualFrameConstructor::CodingTypeAt(std::uint32_t p) const {
  // The type is in the top two bits: 0x40 >> 6 is 1, and adding 1 gives 2, a P picture.
  return static_cast<std::uint32_t>(buffer_[p + 4] >> 6) + 1;  // I 1, P 2, B 3, S(GMC) 4
}

eVAV_Status Mpeg4VisualFrameConstructor::FindStreamStart() {
  // A call repeated after StatusNeedMoreData skips this search, so the frame keeps its start at
  // the first header while parseOffset_ moves on.
  if (!frameStartSeen_) {
    // Visual object sequence, visual object or video object layer.
    const std::int64_t found = FindCodeIf(buffer_, parseOffset_, writeOffset_, kStartCodePrefix, 3, 4,
                                          [](std::uint8_t c) { return c < 0x30 || c == 0xB0; });
    if (found < 0) {
      ParkParseOffset(4);
      return StatusSyncNotFound;
    }
    StartFrameAt(static_cast<std::uint32_t>(found));
    parseOffset_ = static_cast<std::uint32_t>(found);
  }
  // The video object layer header, when one comes before the first VOP.
  for (;;) {
    const std::int64_t found = FindCodeIf(buffer_, parseOffset_, writeOffset_, kStartCodePrefix, 3, 4,
                                          [](std::uint8_t c) {
                                            return (c >= 0x20 && c <= 0x2F) || c == kVopStartCode;
                                          });
    if (found < 0) {
      // Success without a layer header lets CutNextFrame hand out what is left as a frame without
      // a picture.
      if (endOfStream_) return StatusSuccess;
      ParkParseOffset(4);
      return StatusNeedMoreData;
    }
    const std::uint32_t p = static_cast<std::uint32_t>(found);
    if (buffer_[p + 3] == kVopStartCode) {
      // parseOffset_ stays on the VOP code so that CutNextFrame finds it as the first picture.
      parseOffset_ = p;
      return StatusSuccess;
    }
    const eVAV_Status st = ParseOnce(lenientAspectCodes_ ? ParseVideoObjectLayerAnyAspect : ParseVideoObjectLayer, p);
    if (st == StatusNeedMoreData) {
      parseOffset_ = p;
      if (endOfStream_) return StatusSuccess;
      return StatusNeedMoreData;
    }
    parseOffset_ = p + 1;  // parsed, or not a layer header we can read: look on
    if (st == StatusSuccess) return StatusSuccess;
  }
}

ItuPictureFrameConstructor::ItuPictureFrameConstructor(const PictureSyntax& syntax) : syntax_(syntax) {}

std::int64_t ItuPictureFrameConstructor::FindPictureCode(std::uint32_t from) const {
  // Two prefix bytes and the third byte that isPicture tests make up the three bytes needed.
  return FindCodeIf(buffer_, from, writeOffset_, syntax_.prefix, 2, 3, syntax_.isPicture);
}

// The first picture whose header parses starts the stream, as these formats are searched for no
// separate sequence header.
eVAV_Status ItuPictureFrameConstructor::FindStreamStart() { return StartAtParsedPicture(syntax_.parse); }

H261FrameConstructor::H261FrameConstructor()
    : ItuPictureFrameConstructor({kH261Prefix, IsH261Picture, ParseH261PictureHeader}) {}

H263FrameConstructor::H263FrameConstructor()
    : ItuPictureFrameConstructor({kH263Prefix, IsH263Picture, ParseH263PictureHeader}) {}

}  // namespace VAV
