// What every stage checks before it touches a picture, and how a picture's
// planes are handed to the image kernels.
#pragma once

#include <cstdint>

#include "vav/video_data.h"
#include "vk/image.h"

namespace VAV::processing {

// Bytes of one row of a plane as the kernels touch it.
std::int64_t PlaneRowBytes(const VideoData& picture, std::int32_t plane);

// Checks the planes that the picture's format defines: StatusInvalidSettings
// when the format is unknown or a plane is smaller than the picture needs;
// `missing` when a plane has no address or reaches outside the picture's
// memory (its buffer when it has one, else the plane's reserved size).
eVAV_Status CheckPicture(const VideoData& picture, eVAV_Status missing);

// Sources are refused as "no data", destinations as "no room".
inline eVAV_Status CheckSource(const VideoData& picture) {
  return CheckPicture(picture, StatusNeedMoreData);
}
inline eVAV_Status CheckDestination(const VideoData& picture) {
  return CheckPicture(picture, StatusNoRoom);
}

// The two pictures of a stage that keeps the format: both VideoData
// (StatusNullArgument), of one format (StatusInvalidSettings), readable and
// writable (CheckSource, CheckDestination).
eVAV_Status StagePictures(MediaData* in, MediaData* out, VideoData** source, VideoData** destination);

// A sample plane with its own width and height.
vk::Plane SamplePlane(const VideoData& picture, std::int32_t plane);
vk::ConstPlane ConstSamplePlane(const VideoData& picture, std::int32_t plane);
// A packed picture: its one plane, `width` and `height` in pixels.
vk::Plane PackedPlane(const VideoData& picture);
vk::ConstPlane ConstPackedPlane(const VideoData& picture);
// Planes 0, 1, 2 of a planar YUV picture.
vk::Yuv YuvPlanes(const VideoData& picture);
vk::ConstYuv ConstYuvPlanes(const VideoData& picture);
// Plane 1 of a two-plane 4:2:0 picture, its width in bytes (two per pair).
vk::Plane PairPlane(const VideoData& picture);
vk::ConstPlane ConstPairPlane(const VideoData& picture);

inline vk::ConstPlane AsConst(const vk::Plane& p) { return {p.data, p.stride, p.width, p.height}; }

}  // namespace VAV::processing
