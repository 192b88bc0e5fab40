// The codec contract (Setup, ProcessFrame, ReportParams, Shutdown, ResetState,
// ChangeParams), the video-encoder specialisation and their parameter classes.
#pragma once

#include <cstdint>

#include "vav/media_data.h"
#include "vav/memory_allocator.h"
#include "vav/status.h"
#include "vav/stream_format.h"

namespace VAV {

class BaseCodecParams {
  VAV_IDENTITY_ROOT(BaseCodecParams)

 public:
  BaseCodecParams() = default;
  BaseCodecParams(const BaseCodecParams&) = default;
  BaseCodecParams& operator=(const BaseCodecParams&) = default;
  virtual ~BaseCodecParams() = default;

  std::uint32_t userWord = 0;
  MemoryAllocator* allocator = nullptr;  // borrowed; nullptr = the codec makes one
  std::uint32_t suggestedInputSize = 0;
  std::uint32_t suggestedOutputSize = 0;
  std::uint32_t threadCount = 0;  // 0 = automatic
  std::uint32_t profile = 0;
  std::uint32_t level = 0;
};

class VideoEncoderParams : public BaseCodecParams {
  VAV_IDENTITY(VideoEncoderParams, BaseCodecParams)

 public:
  VideoEncoderParams();
  VideoEncoderParams(const VideoEncoderParams&) = default;
  VideoEncoderParams& operator=(const VideoEncoderParams&) = default;
  ~VideoEncoderParams() override = default;

  virtual eVAV_Status LoadSettingsFile(const char* fileName);

  VideoStreamFormat format;
  std::uint32_t pictureCount = 0;  // pictures taken in so far
  std::int32_t quality = 51;
};

// Settings of the video processing chain.
class VideoProcessingParams : public BaseCodecParams {
  VAV_IDENTITY(VideoProcessingParams, BaseCodecParams)

 public:
  VideoProcessingParams() = default;
  VideoProcessingParams(const VideoProcessingParams&) = default;
  VideoProcessingParams& operator=(const VideoProcessingParams&) = default;
  ~VideoProcessingParams() override = default;

  std::uint32_t resizeInterpolation = 0;
  std::uint32_t deinterlaceMethod = 0;  // 0 = none
  std::uint32_t cropOrigin = 0;         // left in the low 16 bits, top in the high 16
  std::uint32_t cropEnd = 0;            // right / bottom; 0 = the frame's edge
};

class BaseCodec {
  VAV_IDENTITY_ROOT(BaseCodec)

 public:
  BaseCodec() = default;
  BaseCodec(const BaseCodec&) = delete;
  BaseCodec& operator=(const BaseCodec&) = delete;
  virtual ~BaseCodec();

  // Installs the codec's allocator: adopts the caller's when the codec has
  // none, keeps its own, or creates a default one.
  virtual eVAV_Status Setup(BaseCodecParams* params);
  // One input unit in, at most one output unit appended; a null input drains.
  virtual eVAV_Status ProcessFrame(MediaData* in, MediaData* out) = 0;
  virtual eVAV_Status ReportParams(BaseCodecParams* params) = 0;
  virtual eVAV_Status Shutdown();
  virtual eVAV_Status ResetState() = 0;
  virtual eVAV_Status ChangeParams(BaseCodecParams* params);

  MemoryAllocator* Allocator() const { return allocator_; }
  bool OwnsAllocator() const { return ownsAllocator_; }

 protected:
  void DropAllocator();

  MemoryAllocator* allocator_ = nullptr;
  bool ownsAllocator_ = false;
};

class VideoEncoder : public BaseCodec {
  VAV_IDENTITY(VideoEncoder, BaseCodec)

 public:
  VideoEncoder() = default;
  ~VideoEncoder() override = default;
};

}  // namespace VAV
