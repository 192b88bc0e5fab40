// Picture conversions among packed 4:2:2, planar 4:2:2 / 4:2:0, two-plane 4:2:0
// and 4:1:1, run row by row through the row primitives picked once.
#include <algorithm>
#include <cstring>

#include "image_common.h"
#include "image_tables.h"
#include "vk/memory.h"

namespace vk {

namespace image_detail {

// Converts pictures between chroma layouts and narrows or rescales samples, one row at a time.
// Each conversion first computes its plane sizes and passes them through start(): an empty picture
// returns true with nothing written, and a refused one returns false. Past that check the loops
// rely on the planes being large enough and test nothing more. Row work goes to the table chosen
// here on first use or to small scalar loops. Chroma is halved by dropping rows and doubled by
// repeating them; only the 4:1:1 paths average neighbouring columns.
const ImageTable& active() {
  static const ImageTable* const table = image_table(active_level());
  return *table;
}

}  // namespace image_detail

using namespace image_detail;

const ImageTable* image_table(Level level) {
  // A level's table is touched only on a processor that runs that level.
  static const ImageTable* const tables[4] = {
      &kScalar, sse2_table(), nullptr,
      detected_level() >= Level::AVX2 ? avx2_table() : nullptr};
  // The AVX2 slot depends on the processor, not on the level asked for, so a request for AVX2 on a
  // lesser machine hands pick_table a null entry.
  return pick_table(tables, level);
}

// The order of the checks matters: a negative row count fails, an empty copy succeeds even with
// null pointers, and only then are the pointers tested. Strides are signed, so a negative one
// walks the rows upwards in memory.
bool copy_rows(const void* src, std::ptrdiff_t src_stride, void* dst, std::ptrdiff_t dst_stride,
               std::size_t row_bytes, int rows) {
  if (rows < 0) return false;
  if (rows == 0 || row_bytes == 0) return true;
  if (!src || !dst) return false;
  const auto* s = static_cast<const std::uint8_t*>(src);
  auto* d = static_cast<std::uint8_t*>(dst);
  for (int r = 0; r < rows; ++r) copy_bytes(d + r * dst_stride, s + r * src_stride, row_bytes);
  return true;
}

namespace {

void copy_plane(ConstPlane src, const Plane& dst, int w, int h) {
  // The result is dropped because the callers have already checked sizes and pointers. One byte
  // per sample is assumed.
  copy_rows(src.data, src.stride, dst.data, dst.stride, static_cast<std::size_t>(w), h);
}

}  // namespace

// --- packed 4:2:2 -------------------------------------------------------------------

bool packed422_to_planar422(ConstPlane src, Packed422 order, const Yuv& dst) {
  const int w = src.width, h = src.height;
  const Start begin = start(w, h, !src.data || !fits(dst, w, h, half(w), h));
  // Anything but Go ends the call, and only Empty counts as success.
  if (begin != Start::Go) return begin == Start::Empty;
  const ImageTable& t = active();
  // lo is the place of luma within each byte pair, 0 or 1; chroma then sits at 1 - lo.
  const int lo = luma_offset(order);
  for (int y = 0; y < h; ++y) {
    t.split422(row(src, y), static_cast<std::size_t>(w), lo, row(dst.y, y), row(dst.u, y),
               row(dst.v, y));
  }
  return true;
}

bool packed422_to_planar420(ConstPlane src, Packed422 order, ChromaRows rows, const Yuv& dst) {
  const int w = src.width, h = src.height;
  const int ch = half(h);
  const Start begin = start(w, h, !src.data || !fits(dst, w, h, half(w), ch));
  if (begin != Start::Go) return begin == Start::Empty;
  const ImageTable& t = active();
  const int lo = luma_offset(order);
  for (int y = 0; y < h; ++y) {
    // A negative r means the chroma of this row is not wanted, so only its luma is gathered.
    // Otherwise r is the chroma row to fill, and rows decides which source lines are chosen.
    const int r = chroma_taken_from(y, rows, ch);
    if (r >= 0) {
      t.split422(row(src, y), static_cast<std::size_t>(w), lo, row(dst.y, y), row(dst.u, r),
                 row(dst.v, r));
    } else {
      t.luma422(row(src, y), static_cast<std::size_t>(w), lo, row(dst.y, y));
    }
  }
  return true;
}

bool packed422_to_two_plane420(ConstPlane src, Packed422 order, ChromaRows rows, Plane y_plane,
                               Plane uv) {
  const int w = src.width, h = src.height;
  const int ch = half(h);
  // The interleaved plane needs two bytes for each chroma column, hence the width of 2 * half(w).
  const Start begin = start(w, h, !src.data || !fits(y_plane, w, h) || !fits(uv, 2 * half(w), ch));
  if (begin != Start::Go) return begin == Start::Empty;
  const ImageTable& t = active();
  const int lo = luma_offset(order);
  for (int y = 0; y < h; ++y) {
    t.luma422(row(src, y), static_cast<std::size_t>(w), lo, row(y_plane, y));
    const int r = chroma_taken_from(y, rows, ch);
    // The chroma bytes of a packed row are already in U, V order.
    if (r >= 0) t.luma422(row(src, y), static_cast<std::size_t>(2 * half(w)), 1 - lo, row(uv, r));
  }
  return true;
}

bool packed422_reorder(ConstPlane src, Plane dst) {
  const int w = src.width, h = src.height;
  const Start begin = start(w, h, !src.data || !fits(dst, w, h));
  if (begin != Start::Go) return begin == Start::Empty;
  for (int y = 0; y < h; ++y) {
    // Swapping the bytes of each pair exchanges luma and chroma, so the same call converts in
    // either direction. The count covers whole two-pixel groups.
    swap_bytes16(row(dst, y), row(src, y), 2 * static_cast<std::size_t>(half(w)));
  }
  return true;
}

// --- planar 4:2:2 / 4:2:0 --------------------------------------------------------------

bool planar422_to_packed422(const ConstYuv& src, Plane dst, Packed422 order) {
  const int w = src.y.width, h = src.y.height;
  const Start begin = start(w, h, !fits(src, w, h, half(w), h) || !fits(dst, w, h));
  if (begin != Start::Go) return begin == Start::Empty;
  const ImageTable& t = active();
  const int lo = luma_offset(order);
  for (int y = 0; y < h; ++y) {
    // Here each picture row has its own chroma row, so y indexes all three planes.
    t.join422(row(src.y, y), row(src.u, y), row(src.v, y), static_cast<std::size_t>(w), lo,
              row(dst, y));
  }
  return true;
}

bool planar422_to_planar420(const ConstYuv& src, ChromaRows rows, const Yuv& dst) {
  const int w = src.y.width, h = src.y.height;
  const int cw = half(w), ch = half(h);
  const Start begin = start(w, h, !fits(src, w, h, cw, h) || !fits(dst, w, h, cw, ch));
  if (begin != Start::Go) return begin == Start::Empty;
  copy_plane(src.y, dst.y, w, h);
  for (int r = 0; r < ch; ++r) {
    // Each output row copies one source row chosen by rows; vertical neighbours are not blended.
    const int s = source_row_of_chroma(r, rows);
    copy_bytes(row(dst.u, r), row(src.u, s), static_cast<std::size_t>(cw));
    copy_bytes(row(dst.v, r), row(src.v, s), static_cast<std::size_t>(cw));
  }
  return true;
}

bool planar420_to_planar422(const ConstYuv& src, ChromaRows rows, const Yuv& dst) {
  const int w = src.y.width, h = src.y.height;
  const int cw = half(w), ch = half(h);
  const Start begin = start(w, h, !fits(src, w, h, cw, ch) || !fits(dst, w, h, cw, h));
  if (begin != Start::Go) return begin == Start::Empty;
  copy_plane(src.y, dst.y, w, h);
  for (int y = 0; y < h; ++y) {
    // Picks the chroma row to repeat for this picture line. rows should match the way the chroma
    // was reduced, or colour lands on the wrong lines.
    const int c = chroma_row_for(y, rows, ch);
    copy_bytes(row(dst.u, y), row(src.u, c), static_cast<std::size_t>(cw));
    copy_bytes(row(dst.v, y), row(src.v, c), static_cast<std::size_t>(cw));
  }
  return true;
}

bool planar420_to_packed422(const ConstYuv& src, ChromaRows rows, Plane dst, Packed422 order) {
  const int w = src.y.width, h = src.y.height;
  const int ch = half(h);
  const Start begin = start(w, h, !fits(src, w, h, half(w), ch) || !fits(dst, w, h));
  if (begin != Start::Go) return begin == Start::Empty;
  const ImageTable& t = active();
  const int lo = luma_offset(order);
  for (int y = 0; y < h; ++y) {
    // The chroma row is looked up afresh for each line, so no intermediate 4:2:2 picture is
    // needed.
    const int c = chroma_row_for(y, rows, ch);
    t.join422(row(src.y, y), row(src.u, c), row(src.v, c), static_cast<std::size_t>(w), lo,
              row(dst, y));
  }
  return true;
}

bool planar420_to_two_plane420(const ConstYuv& src, Plane y_plane, Plane uv) {
  const int w = src.y.width, h = src.y.height;
  const int cw = half(w), ch = half(h);
  const Start begin = start(w, h, !fits(src, w, h, cw, ch) || !fits(y_plane, w, h)
                            || !fits(uv, 2 * cw, ch));
  if (begin != Start::Go) return begin == Start::Empty;
  copy_plane(src.y, y_plane, w, h);
  for (int r = 0; r < ch; ++r) {
    const std::uint8_t* u = row(src.u, r);
    const std::uint8_t* v = row(src.v, r);
    std::uint8_t* d = row(uv, r);
    // U goes to the even byte and V to the odd one, the order that two_plane420_to_planar420 reads
    // back.
    for (int i = 0; i < cw; ++i) {
      d[2 * i] = u[i];
      d[2 * i + 1] = v[i];
    }
  }
  return true;
}

bool two_plane420_to_planar420(ConstPlane y_plane, ConstPlane uv, const Yuv& dst) {
  const int w = y_plane.width, h = y_plane.height;
  const int cw = half(w), ch = half(h);
  const Start begin = start(w, h, !fits(y_plane, w, h) || !fits(uv, 2 * cw, ch)
                            || !fits(dst, w, h, cw, ch));
  if (begin != Start::Go) return begin == Start::Empty;
  copy_plane(y_plane, dst.y, w, h);
  const ImageTable& t = active();
  for (int r = 0; r < ch; ++r) {
    // Even bytes are U, odd bytes V: the luma gather of a packed row does it.
    t.luma422(row(uv, r), static_cast<std::size_t>(cw), 0, row(dst.u, r));
    // The width passed is cw, the number of chroma samples to gather, not the number of bytes in
    // the row.
    t.luma422(row(uv, r), static_cast<std::size_t>(cw), 1, row(dst.v, r));
  }
  return true;
}

bool two_plane420_to_packed422(ConstPlane y_plane, ConstPlane uv, Plane dst, Packed422 order) {
  const int w = y_plane.width, h = y_plane.height;
  const int cw = half(w);
  const Start begin = start(w, h, !fits(y_plane, w, h) || !fits(uv, 2 * cw, half(h))
                            || !fits(dst, w, h));
  if (begin != Start::Go) return begin == Start::Empty;
  const int lo = luma_offset(order);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* luma = row(y_plane, y);
    const std::uint8_t* c = row(uv, y / 2);
    std::uint8_t* d = row(dst, y);
    for (int i = 0; i < cw; ++i) {
      // A four-byte group carries two pixels. With lo = 0 it is Y U Y V, with lo = 1 it is U Y V
      // Y.
      d[4 * i + lo] = luma[2 * i];
      // A last pair with a single luma column repeats that sample instead of reading past the row.
      d[4 * i + lo + 2] = 2 * i + 1 < w ? luma[2 * i + 1] : luma[2 * i];
      d[4 * i + 1 - lo] = c[2 * i];
      d[4 * i + 3 - lo] = c[2 * i + 1];
    }
  }
  return true;
}

// --- 4:1:1 ------------------------------------------------------------------------------

bool planar420_to_planar411(const ConstYuv& src, const Yuv& dst) {
  const int w = src.y.width, h = src.y.height;
  const int cw = half(w), qw = quarter(w);
  const Start begin = start(w, h, !fits(src, w, h, cw, half(h)) || !fits(dst, w, h, qw, h));
  if (begin != Start::Go) return begin == Start::Empty;
  copy_plane(src.y, dst.y, w, h);
  for (int y = 0; y < h; ++y) {
    for (int plane = 0; plane < 2; ++plane) {
      // Each chroma row serves two picture lines, as 4:1:1 keeps the full height.
      const std::uint8_t* s = row(plane ? src.v : src.u, y / 2);
      std::uint8_t* d = row(plane ? dst.v : dst.u, y);
      for (int i = 0; i < qw; ++i) {
        const int a = s[2 * i];
        // The last output may have one source sample only; it is then averaged with itself and
        // stays unchanged.
        const int b = 2 * i + 1 < cw ? s[2 * i + 1] : a;
        // Halves round up: 10 and 13 give (10 + 13 + 1) >> 1 = 12.
        d[i] = static_cast<std::uint8_t>((a + b + 1) >> 1);
      }
    }
  }
  return true;
}

bool planar411_to_planar420(const ConstYuv& src, const Yuv& dst) {
  const int w = src.y.width, h = src.y.height;
  const int cw = half(w), qw = quarter(w), ch = half(h);
  const Start begin = start(w, h, !fits(src, w, h, qw, h) || !fits(dst, w, h, cw, ch));
  if (begin != Start::Go) return begin == Start::Empty;
  copy_plane(src.y, dst.y, w, h);
  for (int r = 0; r < ch; ++r) {
    for (int plane = 0; plane < 2; ++plane) {
      // Chroma comes from the even picture lines; that of the odd lines is dropped.
      const std::uint8_t* s = row(plane ? src.v : src.u, 2 * r);
      std::uint8_t* d = row(plane ? dst.v : dst.u, r);
      for (int j = 0; j < cw; ++j) {
        const int i = j / 2;
        // Even columns copy a source sample and odd ones take the midpoint to the next, rounded
        // down: 10 and 13 give 10, 11, 13. After the last sample there is no neighbour, so it is
        // repeated.
        if ((j & 1) == 0) {
          d[j] = s[i];
        } else {
          const int next = i + 1 < qw ? s[i + 1] : s[i];
          d[j] = static_cast<std::uint8_t>((s[i] + next) >> 1);
        }
      }
    }
  }
  return true;
}

bool planar420_to_packed411(const ConstYuv& src, Plane dst) {
  const int w = src.y.width, h = src.y.height;
  // Eight pixels share a 12-byte group and a partial group is written in full: w = 10 makes 2
  // groups, so 24 bytes per row.
  const int cw = half(w), groups = (w + 7) / 8;
  // dst.width counts pixels; a row holds `groups` whole 12-byte groups.
  const Start begin = start(w, h, !fits(src, w, h, cw, half(h)) || !fits(dst, w, h));
  if (begin != Start::Go) return begin == Start::Empty;
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* luma = row(src.y, y);
    const std::uint8_t* u = row(src.u, y / 2);
    const std::uint8_t* v = row(src.v, y / 2);
    std::uint8_t* d = row(dst, y);
    // Columns beyond the right edge repeat the last sample, which fills the final group without
    // reading outside the source row.
    auto Y = [&](int x) { return luma[std::min(x, w - 1)]; };
    auto C = [&](const std::uint8_t* c, int i) { return c[std::min(i, cw - 1)]; };
    for (int g = 0; g < groups; ++g, d += 12) {
      const int x = 8 * g, c = 4 * g;
      // The first eight bytes alternate chroma and luma, the last four are luma alone. A group
      // holds two U and two V samples, each covering four pixels, so of every two source chroma
      // columns the first is taken and the second skipped.
      const std::uint8_t group[12] = {C(u, c),     Y(x),     C(v, c),     Y(x + 1),
                                      C(u, c + 2), Y(x + 2), C(v, c + 2), Y(x + 3),
                                      Y(x + 4),    Y(x + 5), Y(x + 6),    Y(x + 7)};
      std::memcpy(d, group, 12);
    }
  }
  return true;
}

bool packed411_to_planar420(ConstPlane src, const Yuv& dst) {
  const int w = src.width, h = src.height;
  const int cw = half(w), groups = (w + 7) / 8;
  const Start begin = start(w, h, !src.data || !fits(dst, w, h, cw, half(h)));
  if (begin != Start::Go) return begin == Start::Empty;
  // Byte position of each of the eight pixels inside a group. Pixel 10 is number 2 of group 1, so
  // it is read from byte 12 + 5 = 17. The table has to match the layout planar420_to_packed411
  // writes.
  static constexpr int kLuma[8] = {1, 3, 5, 7, 8, 9, 10, 11};
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* s = row(src, y);
    std::uint8_t* luma = row(dst.y, y);
    for (int x = 0; x < w; ++x) luma[x] = s[12 * (x / 8) + kLuma[x % 8]];
    // Chroma is taken from even lines only, which halves its height.
    if (y & 1) continue;
    std::uint8_t* u = row(dst.u, y / 2);
    std::uint8_t* v = row(dst.v, y / 2);
    for (int g = 0; g < groups; ++g) {
      const std::uint8_t* group = s + 12 * g;
      // Each packed chroma sample fills two output columns; the test against cw cuts the last
      // group short when the width is no multiple of 8.
      for (int k = 0; k < 4 && 4 * g + k < cw; ++k) {
        u[4 * g + k] = group[k < 2 ? 0 : 4];
        v[4 * g + k] = group[k < 2 ? 2 : 6];
      }
    }
  }
  return true;
}

// --- narrowing ------------------------------------------------------------------------

bool narrow_to_8bit(ConstPlane src, int bits, bool round, Plane dst) {
  const int w = src.width, h = src.height;
  // bits must be 9 to 16. The lower bound also keeps shift at 1 or more, which the rounding bias
  // relies on.
  const Start begin = start(w, h, bits < 9 || bits > 16 || !src.data || !fits(dst, w, h));
  if (begin != Start::Go) return begin == Start::Empty;
  const int shift = bits - 8;
  // Half of one output step: for 10 bits the bias is 2, so 514 gives 129 with rounding and 128
  // without.
  const std::uint32_t bias = round ? (1u << (shift - 1)) : 0u;
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* s = row(src, y);
    std::uint8_t* d = row(dst, y);
    for (int x = 0; x < w; ++x) {
      std::uint16_t v;
      // Copying the two bytes avoids an aligned 16-bit read, as nothing here requires rows to
      // start on an even address.
      std::memcpy(&v, s + 2 * x, 2);
      // Rounding can overshoot: 1023 at 10 bits becomes 1025 >> 2 = 256. The cap keeps it at 255
      // instead of wrapping to 0.
      d[x] = static_cast<std::uint8_t>(std::min<std::uint32_t>((v + bias) >> shift, 255u));
    }
  }
  return true;
}

bool range_map_copy(ConstPlane src, int range, Plane dst) {
  const int w = src.width, h = src.height;
  const Start begin = start(w, h, range < 0 || range > 7 || !src.data || !fits(dst, w, h));
  if (begin != Start::Go) return begin == Start::Empty;
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* s = row(src, y);
    std::uint8_t* d = row(dst, y);
    for (int x = 0; x < w; ++x) {
      // Stretches the distance from 128 by (range + 9) / 8, from 9/8 at range 0 to 2 at range 7,
      // while 128 itself stays put. Sample 100 at range 0 gives (-252 + 4) >> 3 = -31, so 97;
      // sample 200 at range 7 reaches 272 and is clamped to 255.
      const int v = ((((s[x] - 128) * (range + 9) + 4) >> 3) + 128);
      d[x] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
    }
  }
  return true;
}

}  // namespace vk
