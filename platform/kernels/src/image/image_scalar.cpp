// Scalar references of the image row primitives.
#include "image_tables.h"

namespace vk::image_detail {

// luma_offset must be 0 or 1: with 0 a pixel pair is stored Y0 U Y1 V, with 1 it is U Y0 V Y1.
void split422_scalar(const std::uint8_t* src, std::size_t width, int luma_offset, std::uint8_t* y,
                     std::uint8_t* u, std::uint8_t* v) {
  const int uo = 1 - luma_offset, vo = 3 - luma_offset;
  for (std::size_t x = 0; x < width; ++x) y[x] = src[2 * x + luma_offset];
  // Rounding up gives an odd last pixel its own chroma pair: width 5 reads three pairs, so src
  // must hold 12 bytes.
  for (std::size_t i = 0; i < (width + 1) / 2; ++i) {
    u[i] = src[4 * i + uo];
    v[i] = src[4 * i + vo];
  }
}

void luma422_scalar(const std::uint8_t* src, std::size_t width, int luma_offset, std::uint8_t* y) {
  for (std::size_t x = 0; x < width; ++x) y[x] = src[2 * x + luma_offset];
}

void join422_scalar(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                    std::size_t width, int luma_offset, std::uint8_t* dst) {
  const int uo = 1 - luma_offset, vo = 3 - luma_offset;
  for (std::size_t i = 0; i < (width + 1) / 2; ++i) {
    std::uint8_t* pair = dst + 4 * i;
    pair[luma_offset] = y[2 * i];
    // With an odd width there is no second luma in the last pair, so the last one is repeated
    // instead of reading y[width].
    pair[luma_offset + 2] = (2 * i + 1 < width) ? y[2 * i + 1] : y[2 * i];
    pair[uo] = u[i];
    pair[vo] = v[i];
  }
}

const ImageTable kScalar = {split422_scalar, luma422_scalar, join422_scalar, "scalar"};

}  // namespace vk::image_detail
