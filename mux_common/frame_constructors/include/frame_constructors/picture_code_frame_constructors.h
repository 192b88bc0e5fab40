// Video cutters for streams whose every picture opens with its own start
// code: MPEG-4 visual (a frame from one VOP start code to the next, the
// first frame with the headers before it), H.261 and H.263 (a frame from one
// picture start code to the next). At end of stream the remaining bytes are
// the last frame. Nothing in the multiplexers creates them; a caller that
// cuts such a stream installs one. LastReadyFrameOutput<Cutter> changes only
// the output side: it always hands out the newest ready frame.
#pragma once

#include <cstdint>

#include "frame_constructors/video_frame_constructor.h"

namespace VAV {

// The cutting loop the three share: find where the stream starts, then cut
// at each picture code after the frame's own.
class PictureCodeFrameConstructor : public VideoFrameConstructor {
 public:
  eVAV_Status CutNextFrame(MediaData* output) override;

 protected:
  using HeaderParser = eVAV_Status (*)(const std::uint8_t*, std::size_t, Mpeg2TrackInfo*);

  // Bytes a picture code needs before it can be judged.
  virtual std::uint32_t PictureCodeBytes() const = 0;
  // First picture code at or after `from` with all its bytes buffered; -1 none yet.
  virtual std::int64_t FindPictureCode(std::uint32_t from) const = 0;
  // Finds the stream's start from the parse offset and parses its header:
  // on success the frame start is set and the parse offset lies before the
  // first picture code. StatusSyncNotFound / StatusNeedMoreData otherwise.
  virtual eVAV_Status FindStreamStart() = 0;
  // The picture coding type a frame opened by the code at p gets.
  virtual std::uint32_t CodingTypeAt(std::uint32_t p) const = 0;
  // Whether such frames go through the playback-rate test.
  virtual bool DropsForRate() const = 0;

  // Frame start = p, the source position from the input holding it.
  void StartFrameAt(std::uint32_t p);
  // Parses the stream's header at p, into the track only the first time.
  eVAV_Status ParseOnce(HeaderParser parse, std::uint32_t p);
  // The stream starts at the first picture code whose header parses; a
  // rejected header is passed by one byte.
  eVAV_Status StartAtParsedPicture(HeaderParser parse);
};

class Mpeg4VisualFrameConstructor : public PictureCodeFrameConstructor {
 protected:
  std::uint32_t PictureCodeBytes() const override { return 5; }
  std::int64_t FindPictureCode(std::uint32_t from) const override;
  eVAV_Status FindStreamStart() override;
  std::uint32_t CodingTypeAt(std::uint32_t p) const override;
  bool DropsForRate() const override { return true; }
};

// H.261 and H.263: a two-byte prefix and a third byte mark a picture start
// code; the stream starts at the first one whose picture header parses.
class ItuPictureFrameConstructor : public PictureCodeFrameConstructor {
 protected:
  struct PictureSyntax {
    const std::uint8_t* prefix;  // two bytes
    bool (*isPicture)(std::uint8_t third);
    HeaderParser parse;
  };
  explicit ItuPictureFrameConstructor(const PictureSyntax& syntax);

  std::uint32_t PictureCodeBytes() const override { return 3; }
  std::int64_t FindPictureCode(std::uint32_t from) const override;
  eVAV_Status FindStreamStart() override;
  std::uint32_t CodingTypeAt(std::uint32_t) const override { return 0; }
  bool DropsForRate() const override { return false; }

 private:
  PictureSyntax syntax_;
};

class H261FrameConstructor : public ItuPictureFrameConstructor {
 public:
  H261FrameConstructor();
};

class H263FrameConstructor : public ItuPictureFrameConstructor {
 public:
  H263FrameConstructor();
};

// Output rule for a consumer that only wants the newest picture: every
// AcquireOutput hands out the last ready frame (StatusNeedMoreData when none
// is ready), and ReleaseOutput removes that one.
template <class Cutter>
class LastReadyFrameOutput : public Cutter {
 public:
  eVAV_Status PeekOutputSample(BufferedSample* record) override {
    ScopedMutexLock hold(&this->mutex_);
    if (this->readyFrames_ == 0) return StatusNeedMoreData;
    // While a frame is handed out it stays the one to release, even when
    // newer frames became ready meanwhile (they queue behind it).
    if (this->outputLocked_ && this->reverseIndex_ >= 0) return this->queue_.PeekAt(record, this->reverseIndex_);
    const std::uint32_t last = this->readyFrames_ - 1;
    this->reverseIndex_ = static_cast<std::int32_t>(last > 0x7FFFFFFEu ? 0x7FFFFFFEu : last);
    return this->queue_.PeekAt(record, this->reverseIndex_);
  }
};

}  // namespace VAV
