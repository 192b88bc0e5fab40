// Progressive frames from interlaced ones, plane by plane.
#include "picture_check.h"
#include "vav/video_processing.h"

namespace VAV {

using namespace processing;

eVAV_Status Deinterlacing::ProcessFrame(MediaData* in, MediaData* out) {
  VideoData* source = nullptr;
  VideoData* destination = nullptr;
  const eVAV_Status status = StagePictures(in, out, &source, &destination);
  if (status != StatusSuccess) return status;
  if (source->Width() != destination->Width() || source->Height() != destination->Height()) {
    return StatusInvalidSettings;
  }
  // SetMethod stores whatever it is given, so an unknown method is first turned away here, before
  // a row is written.
  if (method_ < 1 || method_ > 3) return StatusInvalidSettings;

  const std::int32_t planes = FindColorFormatRecord(source->ColorFormat())->planeCount;
  for (std::int32_t i = 0; i < planes; ++i) {
    const PlaneLayout& sp = *source->Plane(i);
    const PlaneLayout& dp = *destination->Plane(i);
    // StagePictures compares format codes only, while two pictures of one format may still differ
    // in sample size. Planes before the mismatch have been written by then.
    if (sp.sampleBytes != dp.sampleBytes || sp.samplesPerPixel != dp.samplesPerPixel) return StatusInvalidSettings;
    // The plane as rows of bytes (the filters that work on bytes) and as
    // rows of samples (the 16-bit filter).
    const int bytes = static_cast<int>(PlaneRowBytes(*source, i));
    const int height = sp.height < dp.height ? sp.height : dp.height;
    const vk::ConstPlane s{sp.address, sp.stride, bytes, height};
    const vk::Plane d{dp.address, dp.stride, bytes, height};
    bool ok = false;
    if (method_ == 1) {
      if (sp.sampleBytes == 1) {
        ok = vk::deinterlace_blend8(s, d);
      } else if (sp.sampleBytes == 2) {
        // The width is halved to count samples, 1440 bytes giving 720, while the strides stay in
        // bytes.
        ok = vk::deinterlace_blend16({s.data, s.stride, bytes / 2, height}, {d.data, d.stride, bytes / 2, height});
      }
    } else if (method_ == 3 && i == 0 && sp.sampleBytes == 1 && sp.samplesPerPixel == 1) {
      ok = vk::deinterlace_edge_average(s, d);
    } else {
      ok = vk::deinterlace_double_lines(s, d);
    }
    // Method 1 on samples of neither 1 nor 2 bytes runs no filter and also ends here.
    if (!ok) return StatusInvalidSettings;
  }
  return StatusSuccess;
}

}  // namespace VAV
