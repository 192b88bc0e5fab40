// The video processing chain: colour conversion, resizing and deinterlacing of
// VideoData pictures, each a BaseCodec, and VideoProcessing, which runs the
// stages a picture needs in a fixed order through frames of its own.
#pragma once

#include <cstdint>

#include "vav/base_codec.h"
#include "vav/video_data.h"
#include "win32/hresult.h"

namespace VAV {

// A VideoData whose plane table is written directly: the chain's views of
// other pictures (a crop region, exchanged chroma planes, every second chroma
// row). A view never owns an image; it only points into another picture's.
class PictureView : public VideoData {
 public:
  PictureView() = default;
  PictureView(const PictureView&) = delete;
  PictureView& operator=(const PictureView&) = delete;
  ~PictureView() override = default;

  // Becomes a view of the whole of `source`, reusing its own plane table.
  eVAV_Status ViewOf(const VideoData& source);
  PlaneLayout* MutablePlane(std::int32_t plane) {
    return plane >= 0 && plane < planeCount_ ? &planes_[plane] : nullptr;
  }
  void SetGeometry(std::int32_t width, std::int32_t height) {
    width_ = width;
    height_ = height;
  }
  void SetFormatCode(std::int32_t format) { colorFormat_ = format; }
  // Exchanges the records of planes 1 and 2.
  void SwapChromaPlanes();
};

// A stage of the chain: no settings to take or report, no state to reset.
class ProcessingStage : public BaseCodec {
 public:
  eVAV_Status Setup(BaseCodecParams*) override { return StatusSuccess; }
  eVAV_Status ReportParams(BaseCodecParams*) override { return StatusSuccess; }
  eVAV_Status Shutdown() override { return StatusSuccess; }
  eVAV_Status ResetState() override { return StatusSuccess; }
};

// Converts between colour formats at equal size. Pairs without a conversion
// give StatusNoImplementation.
class ColorSpaceConversion : public ProcessingStage {
  VAV_IDENTITY(ColorSpaceConversion, ProcessingStage)

 public:
  ColorSpaceConversion() = default;
  ~ColorSpaceConversion() override = default;

  // Both must be VideoData of one size.
  eVAV_Status ProcessFrame(MediaData* in, MediaData* out) override;

 private:
  PictureView sourceView_;
  PictureView destinationView_;
  VideoData narrowed_;  // 8-bit copy of a 16-bit source, kept between pictures
};

// Scales every plane to the destination's size (same format on both sides).
class VideoResizing : public ProcessingStage {
  VAV_IDENTITY(VideoResizing, ProcessingStage)

 public:
  VideoResizing() = default;
  ~VideoResizing() override = default;

  eVAV_Status ProcessFrame(MediaData* in, MediaData* out) override;

  // 1 = nearest sample; any other code = bilinear.
  void SetInterpolation(std::uint32_t code) { interpolation_ = code; }
  std::uint32_t Interpolation() const { return interpolation_; }

 private:
  std::uint32_t interpolation_ = 1;
};

// Builds a progressive frame from an interlaced one (same format and size).
class Deinterlacing : public ProcessingStage {
  VAV_IDENTITY(Deinterlacing, ProcessingStage)

 public:
  Deinterlacing() = default;
  ~Deinterlacing() override = default;

  eVAV_Status ProcessFrame(MediaData* in, MediaData* out) override;

  // 1 vertical 1-2-1 filter, 2 line doubling of the second field, 3 edge-based
  // line averaging of the luma plane (line doubling for the others).
  void SetMethod(std::uint32_t method) { method_ = method; }

 private:
  std::uint32_t method_ = 2;
};

// The format a two-step conversion goes through when there is no direct one.
std::int32_t IntermediateFormatFor(std::int32_t format);

class VideoProcessing : public BaseCodec {
  VAV_IDENTITY(VideoProcessing, BaseCodec)

 public:
  static constexpr int MaxStages = 8;

  VideoProcessing();
  ~VideoProcessing() override;

  eVAV_Status Setup(BaseCodecParams* params) override;
  // Runs the chain from one VideoData into another.
  eVAV_Status ProcessFrame(MediaData* in, MediaData* out) override;
  eVAV_Status ReportParams(BaseCodecParams* params) override;
  // Deletes the three stage objects.
  eVAV_Status Shutdown() override;
  eVAV_Status ResetState() override { return StatusSuccess; }
  eVAV_Status ChangeParams(BaseCodecParams* params) override;

  // Appends a stage (atEnd non-zero) or inserts it at the front. The stage is
  // borrowed. StatusNoRoom when the list already holds MaxStages.
  eVAV_Status AddStage(BaseCodec* stage, std::int32_t atEnd);

  std::int32_t StageCount() const { return count_; }
  BaseCodec* Stage(std::int32_t position) const {
    return position >= 0 && position < count_ ? stages_[position] : nullptr;
  }
  // Whether the stage at `position` ran (or was meant to) for the last picture.
  bool StageEnabled(std::int32_t position) const {
    return position >= 0 && position < count_ && enabled_[position] != 0;
  }
  std::int32_t DeinterlacePosition() const { return deinterlacePos_; }
  std::int32_t PreConversionPosition() const { return preConversionPos_; }
  std::int32_t ConversionPosition() const { return conversionPos_; }
  std::int32_t ResizePosition() const { return resizePos_; }
  // The intermediate frame of a list position (for tests and diagnostics).
  const VideoData* IntermediateFrame(std::int32_t position) const {
    return position >= 0 && position < MaxStages ? &frames_[position] : nullptr;
  }

 private:
  eVAV_Status RunStages(VideoData* source, VideoData* destination, bool* deinterlaced);

  VideoProcessingParams params_;
  BaseCodec* stages_[MaxStages] = {};
  std::uint8_t enabled_[MaxStages] = {};
  std::int32_t count_ = 0;
  std::int32_t deinterlacePos_ = 0;
  std::int32_t preConversionPos_ = 1;
  std::int32_t conversionPos_ = 2;
  std::int32_t resizePos_ = 3;
  Deinterlacing* deinterlacer_ = nullptr;
  ColorSpaceConversion* converter_ = nullptr;
  VideoResizing* resizer_ = nullptr;
  VideoData frames_[MaxStages];
  PictureView cropView_;
  PictureView swapView_;
  bool crop_ = false;
};

// Copies the host's picture into the filter's working frame with a colour
// conversion. E_POINTER for a null picture, E_INVALIDARG unless the working
// frame is in format 0, 2, 11 or 12, E_FAIL when the conversion fails
// (including a source whose planes are missing or lie outside its buffer).
HRESULT PrepareInputFrame(VideoData* source, VideoData* destination);

}  // namespace VAV
