// Deinterlacing of single planes: vertical 1-2-1 blend, line doubling and
// edge-based line averaging.
#include <cstdlib>
#include <cstring>

#include "image_common.h"
#include "vk/memory.h"

namespace vk {

using namespace image_detail;

namespace {

// The destination may be larger than the source; samples outside the source size are left alone.
// An empty source passes without a look at either data pointer or at the destination.
bool same_size_planes(ConstPlane src, const Plane& dst) {
  return valid_size(src.width, src.height) && (src.width == 0 || src.height == 0 ||
                                               (src.data && fits(dst, src.width, src.height)));
}

// Row y + 1 reads source row y again after destination row y is written, so the two planes must
// not share memory.
template <class T>
void blend(ConstPlane src, const Plane& dst) {
  const int w = src.width, h = src.height;
  for (int y = 0; y < h; ++y) {
    // A lone row has no neighbour to mirror: up would be 1 and down -1, both outside the plane.
    if (h == 1) {
      std::memcpy(row(dst, 0), row(src, 0), static_cast<std::size_t>(w) * sizeof(T));
      return;
    }
    // Mirrored neighbours at the first and last rows.
    const int up = y > 0 ? y - 1 : 1;
    // With h = 4, row 3 takes row 2 on both sides, giving (2 * row2 + 2 * row3 + 2) >> 2.
    const int down = y + 1 < h ? y + 1 : h - 2;
    const auto* a = reinterpret_cast<const T*>(row(src, up));
    const auto* c = reinterpret_cast<const T*>(row(src, y));
    const auto* b = reinterpret_cast<const T*>(row(src, down));
    auto* d = reinterpret_cast<T*>(row(dst, y));
    for (int x = 0; x < w; ++x) {
      // The weights add up to 4 and the extra 2 rounds to nearest: 10, 20, 31 give 83 >> 2 = 20.
      d[x] = static_cast<T>((static_cast<std::uint32_t>(a[x]) + 2u * c[x] + b[x] + 2u) >> 2);
    }
  }
}

}  // namespace

bool deinterlace_blend8(ConstPlane src, Plane dst) {
  if (!same_size_planes(src, dst)) return false;
  blend<std::uint8_t>(src, dst);
  return true;
}

bool deinterlace_blend16(ConstPlane src, Plane dst) {
  if (!same_size_planes(src, dst)) return false;
  // Samples are read as 16-bit values: rows must start on 2-byte boundaries.
  if (src.height > 0 && src.width > 0 &&
      ((reinterpret_cast<std::uintptr_t>(src.data) | reinterpret_cast<std::uintptr_t>(dst.data) |
        static_cast<std::uintptr_t>(src.stride) | static_cast<std::uintptr_t>(dst.stride)) & 1)) {
    // An odd stride is refused even for a plane of one row.
    return false;
  }
  blend<std::uint16_t>(src, dst);
  return true;
}

bool deinterlace_double_lines(ConstPlane src, Plane dst) {
  if (!same_size_planes(src, dst)) return false;
  const int h = src.height;
  for (int y = 0; y < h; ++y) {
    int s = y | 1;
    // With h = 5, rows 0 and 1 show row 1, rows 2 and 3 show row 3, and row 4 falls back to row 3.
    if (s >= h) s = h >= 2 ? h - 2 : 0;  // an odd-high plane has no row h
    copy_bytes(row(dst, y), row(src, s), static_cast<std::size_t>(src.width));
  }
  return true;
}

bool deinterlace_edge_average(ConstPlane src, Plane dst) {
  if (!same_size_planes(src, dst)) return false;
  const int w = src.width, h = src.height;
  for (int y = 0; y < h; ++y) {
    std::uint8_t* d = row(dst, y);
    // Row 1 is copied too, so interpolation starts at row 3.
    if ((y & 1) == 0 || y == 1) {
      copy_bytes(d, row(src, y), static_cast<std::size_t>(w));
      continue;
    }
    if (y == h - 1) {
      copy_bytes(d, row(src, y - 1), static_cast<std::size_t>(w));
      continue;
    }
    const std::uint8_t* a = row(src, y - 1);
    const std::uint8_t* b = row(src, y + 1);
    const std::uint8_t* s = row(src, y);
    for (int x = 0; x < w; ++x) {
      // The diagonals need x - 1 and x + 1, so the border columns keep their own sample.
      if (x == 0 || x == w - 1) {
        d[x] = s[x];
        continue;
      }
      int best_a = a[x], best_b = b[x];
      int best = std::abs(best_a - best_b);
      const int diag1 = std::abs(a[x - 1] - b[x + 1]);
      const int diag2 = std::abs(a[x + 1] - b[x - 1]);
      // Strict comparisons let the vertical pair win ties. With a = 50, 50, 60 and b = 200, 200,
      // 52 the differences are 150 vertical, 2 and 140 diagonal, so the result is (50 + 52) >> 1 =
      // 51.
      if (diag1 < best) {
        best = diag1;
        best_a = a[x - 1];
        best_b = b[x + 1];
      }
      if (diag2 < best) {
        best_a = a[x + 1];
        best_b = b[x - 1];
      }
      d[x] = static_cast<std::uint8_t>((best_a + best_b) >> 1);
    }
  }
  return true;
}

}  // namespace vk
