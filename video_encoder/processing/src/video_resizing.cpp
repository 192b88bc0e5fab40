// Scaling of every plane to the destination's size.
#include "picture_check.h"
#include "vav/video_processing.h"

namespace VAV {

using namespace processing;

// StagePictures has made sure that both pictures share one known format and that their planes are
// usable, so the format record and the planes below are used without further checks.
eVAV_Status VideoResizing::ProcessFrame(MediaData* in, MediaData* out) {
  VideoData* source = nullptr;
  VideoData* destination = nullptr;
  const eVAV_Status status = StagePictures(in, out, &source, &destination);
  if (status != StatusSuccess) return status;

  const vk::ResizeFilter filter = interpolation_ == 1 ? vk::ResizeFilter::Nearest : vk::ResizeFilter::Linear;
  const std::int32_t format = source->ColorFormat();
  if (format == 2 || format == 3) {
    // Luma and each chroma component on their own grids: scaling the 4-byte
    // pairs as pixels would mix the two luma samples of a pair.
    const vk::Packed422 order = format == 3 ? vk::Packed422::UYVY : vk::Packed422::YUY2;
    // Packed 4:2:2 is scaled with one-byte samples only.
    if (source->Plane(0)->sampleBytes != 1 || destination->Plane(0)->sampleBytes != 1) return StatusCannotHandle;
    return vk::resize_packed422(ConstPackedPlane(*source), order, PackedPlane(*destination), filter)
               ? StatusSuccess
               : StatusInvalidSettings;
  }
  const std::int32_t planes = FindColorFormatRecord(format)->planeCount;
  // Each plane is scaled between its own sizes: for 4:2:0 from 720x576 to 352x288, chroma goes
  // from 360x288 to 176x144. A refusal at a later plane leaves the earlier ones already written.
  for (std::int32_t i = 0; i < planes; ++i) {
    const PlaneLayout& sp = *source->Plane(i);
    const PlaneLayout& dp = *destination->Plane(i);
    if (sp.sampleBytes != dp.sampleBytes || sp.samplesPerPixel != dp.samplesPerPixel) return StatusInvalidSettings;
    const int channels = sp.samplesPerPixel;
    // Two interleaved samples per pixel are refused, as are samples wider than two bytes.
    if ((channels != 1 && channels != 3 && channels != 4) || sp.sampleBytes > 2) return StatusCannotHandle;
    const vk::ConstPlane s = ConstSamplePlane(*source, i);
    const vk::Plane d = SamplePlane(*destination, i);
    const bool ok = sp.sampleBytes == 1 ? vk::resize_plane8(s, d, channels, filter)
                                        : vk::resize_plane16(s, d, channels, filter);
    if (!ok) return StatusInvalidSettings;
  }
  return StatusSuccess;
}

}  // namespace VAV
