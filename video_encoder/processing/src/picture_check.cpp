/*
 * Verifies that a picture's plane table fits its format and its memory, then hands the planes to
 * the kernels as bare views of address, stride, width and height. The views copy nothing and do
 * not test bounds, so the check has to come first. Both sides share PlaneRowBytes, so the row
 * length checked for a pair plane is the one its view reports.
 */
#include "picture_check.h"

namespace VAV::processing {

namespace {

// Rounds up so that odd sizes keep their last chroma sample: 5 over 2 gives 3. The sum is 64-bit,
// so it cannot overflow.
std::int64_t Divided(std::int32_t size, std::int32_t divisor) {
  return divisor > 1 ? (static_cast<std::int64_t>(size) + divisor - 1) / divisor : size;
}

}  // namespace

std::int64_t PlaneRowBytes(const VideoData& picture, std::int32_t plane) {
  const PlaneLayout* p = picture.Plane(plane);
  if (!p) return 0;
  std::int64_t samples = static_cast<std::int64_t>(p->width) * p->samplesPerPixel;
  // The pair plane of two-plane 4:2:0 holds a whole U, V pair for an odd width.
  if (picture.ColorFormat() == 1 && plane == 1) {
    // A picture 5 wide needs 3 pairs, so 6 samples, even if the plane is recorded as 5 wide.
    const std::int64_t pairs = 2 * ((static_cast<std::int64_t>(picture.Width()) + 1) / 2);
    if (pairs > samples) samples = pairs;
  }
  return samples * p->sampleBytes;
}

// The caller picks `missing`, the status for planes that are absent or reach outside their memory.
// Contradictory geometry gives StatusInvalidSettings instead.
eVAV_Status CheckPicture(const VideoData& picture, eVAV_Status missing) {
  const ColorFormatRecord* record = FindColorFormatRecord(picture.ColorFormat());
  if (!record || picture.Width() < 1 || picture.Height() < 1) return StatusInvalidSettings;
  if (picture.PlaneCount() < record->planeCount) return missing;
  const std::uint8_t* bufferStart = picture.BufferStart();
  const std::uint8_t* bufferEnd = bufferStart ? bufferStart + picture.BufferCapacity() : nullptr;
  for (std::int32_t i = 0; i < record->planeCount; ++i) {
    const PlaneLayout& p = *picture.Plane(i);
    if (!p.address) return missing;
    if (p.sampleBytes < 1 || p.samplesPerPixel < 1) return StatusInvalidSettings;
    if (p.width < Divided(picture.Width(), record->planes[i].hDivisor) ||
        p.height < Divided(picture.Height(), record->planes[i].vDivisor)) {
      return StatusInvalidSettings;
    }
    const std::int64_t rowBytes = PlaneRowBytes(picture, i);
    // Row bytes are positive by now, so this also rejects zero and negative strides.
    if (p.stride < rowBytes) return StatusInvalidSettings;
    // The last row needs no padding: stride 768, 576 rows of 720 bytes take 768 * 575 + 720 =
    // 442320 bytes.
    const std::int64_t extent = static_cast<std::int64_t>(p.stride) * (p.height - 1) + rowBytes;
    if (bufferStart) {
      // Comparing with the bytes left avoids forming a pointer beyond the buffer.
      if (p.address < bufferStart || p.address > bufferEnd || extent > bufferEnd - p.address) {
        return missing;
      }
    } else if (extent > p.size) {
      return missing;
    }
  }
  return StatusSuccess;
}

eVAV_Status StagePictures(MediaData* in, MediaData* out, VideoData** source, VideoData** destination) {
  *source = ::VAV::CheckedCast<VideoData>(in);
  *destination = ::VAV::CheckedCast<VideoData>(out);
  if (!*source || !*destination) return StatusNullArgument;
  if ((*source)->ColorFormat() != (*destination)->ColorFormat()) return StatusInvalidSettings;
  const eVAV_Status status = CheckSource(**source);
  return status != StatusSuccess ? status : CheckDestination(**destination);
}

vk::Plane SamplePlane(const VideoData& picture, std::int32_t plane) {
  const PlaneLayout* p = picture.Plane(plane);
  if (!p) return {nullptr, 0, 0, 0};
  return {p->address, p->stride, p->width, p->height};
}

vk::ConstPlane ConstSamplePlane(const VideoData& picture, std::int32_t plane) {
  return AsConst(SamplePlane(picture, plane));
}

vk::Plane PackedPlane(const VideoData& picture) {
  const PlaneLayout* p = picture.Plane(0);
  if (!p) return {nullptr, 0, 0, 0};
  // Width is the picture's, in pixels, not the plane record's.
  return {p->address, p->stride, picture.Width(), p->height};
}

vk::ConstPlane ConstPackedPlane(const VideoData& picture) { return AsConst(PackedPlane(picture)); }

// Planes go by index, so format 0 must have its chroma exchanged beforehand.
vk::Yuv YuvPlanes(const VideoData& picture) {
  return {SamplePlane(picture, 0), SamplePlane(picture, 1), SamplePlane(picture, 2)};
}

vk::ConstYuv ConstYuvPlanes(const VideoData& picture) {
  return {ConstSamplePlane(picture, 0), ConstSamplePlane(picture, 1), ConstSamplePlane(picture, 2)};
}

vk::Plane PairPlane(const VideoData& picture) {
  vk::Plane uv = SamplePlane(picture, 1);
  uv.width = static_cast<int>(PlaneRowBytes(picture, 1));
  return uv;
}

vk::ConstPlane ConstPairPlane(const VideoData& picture) { return AsConst(PairPlane(picture)); }

}  // namespace VAV::processing
