// Video frame constructors: VideoFrameConstructor tracks the headers of the
// frame being cut, drops pictures a fast playback rate does not need and
// hands frames out backwards for a negative rate; Mpeg2FrameConstructor cuts
// MPEG-1/MPEG-2 video elementary streams, one frame from the start code that
// opens a picture's header group to the next such start code.
#pragma once

#include <cstdint>

#include "frame_constructors/frame_constructor.h"

namespace VAV {

class VideoFrameConstructor : public FrameConstructor {
 public:
  eVAV_Status Setup(MediaReceiverParams* params) override;
  eVAV_Status Clear() override;
  eVAV_Status DiscardPartialInput() override;
  eVAV_Status SetPlaybackRate(double rate) override;
  eVAV_Status PeekOutputSample(BufferedSample* record) override;
  virtual bool IsCurrentFrameKept();

 protected:
  bool sequenceHeaderSeen_ = false;
  bool pictureHeaderSeen_ = false;
  bool frameStartSeen_ = false;
  std::uint8_t spare_ = 0;
};

class Mpeg2FrameConstructor : public VideoFrameConstructor {
 public:
  eVAV_Status Setup(MediaReceiverParams* params) override;
  eVAV_Status Clear() override;
  eVAV_Status DiscardPartialInput() override;
  eVAV_Status CutNextFrame(MediaData* output) override;

 private:
  // First 00 00 01 xx at or after `from` with xx in `codes` whose `need`
  // bytes are all buffered; -1 when there is none yet.
  std::int64_t FindStartCode(std::uint32_t from, const std::uint8_t* codes, std::size_t codeCount,
                             std::uint32_t need) const;
  // When the search failed: the first position that could still begin a
  // match once more bytes arrive.
  void ParkParseOffset(std::uint32_t need);
  // Parses the picture coding extension of the picture at p into the track
  // when the track still needs it. StatusNeedMoreData while the extension's
  // range is not complete.
  eVAV_Status ParseExtensionOnce(std::uint32_t p);

  // Where the search for the end of the picture's extensions resumes,
  // relative to the frame start (so moves of the uncut data keep it right).
  std::uint32_t extensionScan_ = 0;
};

}  // namespace VAV
