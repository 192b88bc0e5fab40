// Video frame constructors: VideoFrameConstructor tracks the headers of the
// frame being cut, drops pictures a fast playback rate does not need and
// hands frames out backwards for a negative rate; Mpeg2FrameConstructor cuts
// MPEG-1/MPEG-2 video elementary streams, one frame from the start code that
// opens a picture's header group to the next such start code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame_constructors/frame_constructor.h"
#include "vk/memory.h"

namespace VAV {

class VideoFrameConstructor : public FrameConstructor {
 public:
  eVAV_Status Setup(MediaReceiverParams* params) override;
  eVAV_Status Clear() override;
  eVAV_Status DiscardPartialInput() override;
  eVAV_Status SetPlaybackRate(double rate) override;
  eVAV_Status PeekOutputSample(BufferedSample* record) override;
  virtual bool IsCurrentFrameKept();
  std::uint32_t DefaultTrackKind() const override { return TrackKindAnyVideo; }

  // Profile and level of the stream as its headers give them (0 when the
  // cutter reads none).
  std::uint32_t Profile() const { return profile_; }
  std::uint32_t Level() const { return level_; }

 protected:
  // First position p >= from in buffer[0, write) where `prefix` starts, the
  // byte after it satisfies `accept` and `need` bytes from p are all
  // buffered; -1 when there is none yet.
  template <class Accept>
  static std::int64_t FindCodeIf(const std::uint8_t* buffer, std::uint32_t from, std::uint32_t write,
                                 const std::uint8_t* prefix, std::size_t prefixLength, std::uint32_t need,
                                 Accept accept) {
    while (from < write) {
      const std::ptrdiff_t at = vk::find_pattern(buffer + from, write - from, prefix, prefixLength);
      if (at < 0) return -1;
      const std::uint64_t p = static_cast<std::uint64_t>(from) + static_cast<std::uint64_t>(at);
      if (p + need > write) return -1;
      if (accept(buffer[p + prefixLength])) return static_cast<std::int64_t>(p);
      from = static_cast<std::uint32_t>(p + 1);
    }
    return -1;
  }
  // After a failed search for a code of `need` bytes: the parse offset
  // moves to the first position that could still begin one.
  void ParkParseOffset(std::uint32_t need);
  // Ends the frame being cut at the parse offset: gives it out when `kept`,
  // else takes its bytes out of the buffer. The next frame starts at the
  // parse offset. True when a frame was given out.
  bool EndFrameAtParseOffset(bool kept, MediaData* output);

  std::uint32_t profile_ = 0;
  std::uint32_t level_ = 0;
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
  // Parses the picture coding extension of the picture at p into the track
  // when the track still needs it. StatusNeedMoreData while the extension's
  // range is not complete.
  eVAV_Status ParseExtensionOnce(std::uint32_t p);
  // The bytes [from, to) become the track's header unless it has one.
  eVAV_Status KeepTrackHeader(std::uint32_t from, std::uint32_t to);
  // After Clear, once a stream was started: the first sequence header
  // (parse offset moved to it) or I picture (frame started there).
  eVAV_Status ResyncAtSequenceOrIntra();

  // Where the search for the end of the picture's extensions resumes,
  // relative to the frame start (so moves of the uncut data keep it right).
  std::uint32_t extensionScan_ = 0;
};

}  // namespace VAV
