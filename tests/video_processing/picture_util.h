// Pictures for the processing tests: set up in a colour format, filled with
// random bytes, compared over the samples the picture defines.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "vav/video_data.h"

namespace vproc_test {

// Owns its image.
inline void MakePicture(VAV::VideoData& v, int w, int h, int format, int bits = 0) {
  ASSERT_EQ(VAV::StatusSuccess, v.SetupFormat(w, h, format, bits, 0));
  ASSERT_EQ(VAV::StatusSuccess, v.AllocateImage());
}

inline void FillImage(VAV::VideoData& v, std::uint8_t value) {
  std::memset(v.DataStart(), value, v.ImageSize());
}

inline void Randomize(VAV::VideoData& v, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uint8_t* p = v.DataStart();
  for (std::uint32_t i = 0; i < v.ImageSize(); ++i) p[i] = static_cast<std::uint8_t>(rng());
}

inline int RowBytes(const VAV::VideoData& v, int plane) {
  const VAV::PlaneLayout* p = v.Plane(plane);
  return p->width * p->samplesPerPixel * p->sampleBytes;
}

// The defined samples of plane `plane`, row after row.
inline std::vector<std::uint8_t> PlaneBytes(const VAV::VideoData& v, int plane) {
  const VAV::PlaneLayout* p = v.Plane(plane);
  std::vector<std::uint8_t> out;
  const int row = RowBytes(v, plane);
  for (int y = 0; y < p->height; ++y) {
    const std::uint8_t* r = p->address + static_cast<std::ptrdiff_t>(y) * p->stride;
    out.insert(out.end(), r, r + row);
  }
  return out;
}

inline int FormatPlaneCount(int format) { return VAV::FindColorFormatRecord(format)->planeCount; }

inline std::vector<std::uint8_t> AllPlanes(const VAV::VideoData& v) {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < FormatPlaneCount(v.ColorFormat()); ++i) {
    const auto p = PlaneBytes(v, i);
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

}  // namespace vproc_test
