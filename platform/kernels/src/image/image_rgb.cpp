// Conversions between YCbCr (BT.601 limited range) and packed RGB layouts.
#include <algorithm>
#include <cmath>

#include "image_common.h"

namespace vk {

using namespace image_detail;

namespace {

// 16-bit fixed point: round(c * 65536).
constexpr int fixed(double c) { return static_cast<int>(c * 65536.0 + (c < 0 ? -0.5 : 0.5)); }

// YCbCr -> RGB: luma scale 255/219, chroma scale 255/224 with Kr 0.299, Kb 0.114.
constexpr int kY = fixed(255.0 / 219.0);
// 1.402 is 2 * (1 - Kr) and 1.772 is 2 * (1 - Kb). The green factors divide by Kg = 1 - Kr - Kb =
// 0.587 and are stored positive, so to_rgb subtracts them.
constexpr int kRV = fixed(255.0 / 224.0 * 1.402);
constexpr int kGU = fixed(255.0 / 224.0 * 1.772 * 0.114 / 0.587);
constexpr int kGV = fixed(255.0 / 224.0 * 1.402 * 0.299 / 0.587);
constexpr int kBU = fixed(255.0 / 224.0 * 1.772);

// RGB -> YCbCr.
constexpr int kYR = fixed(219.0 / 255.0 * 0.299);
// The three luma weights add up to 219/255, which takes white to 219 above the offset of 16, that
// is 235.
constexpr int kYG = fixed(219.0 / 255.0 * 0.587);
constexpr int kYB = fixed(219.0 / 255.0 * 0.114);
// The red and green shares are divided by their sum, 0.299 + 0.587 = 0.886, so the three weights
// cancel for a grey and leave 128. The Cr weights do the same with 0.701.
constexpr int kUR = fixed(-224.0 / 255.0 * 0.5 * 0.299 / 0.886);
constexpr int kUG = fixed(-224.0 / 255.0 * 0.5 * 0.587 / 0.886);
constexpr int kUB = fixed(224.0 / 255.0 * 0.5);
constexpr int kVR = fixed(224.0 / 255.0 * 0.5);
constexpr int kVG = fixed(-224.0 / 255.0 * 0.5 * 0.587 / 0.701);
constexpr int kVB = fixed(-224.0 / 255.0 * 0.5 * 0.114 / 0.701);

// Input beyond the nominal range overshoots: luma 255 with neutral chroma comes to 278 before the
// clamp.
inline std::uint8_t clamp8(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// Plain ints, so that pixels can be added and multiplied without wrapping. Brace initialisers must
// list blue first.
struct Bgr {
  int b, g, r;
};

// Luma 16 maps to 0 and 235 to 255 when both chroma values are 128.
inline Bgr to_rgb(int y, int u, int v) {
  const int ly = kY * (y - 16) + 32768;  // + half: round half up (>> floors)
  u -= 128;
  v -= 128;
  return {clamp8((ly + kBU * u) >> 16), clamp8((ly - kGU * u - kGV * v) >> 16),
          clamp8((ly + kRV * v) >> 16)};
}

inline std::uint8_t luma_of(const Bgr& p) {
  return clamp8((kYR * p.r + kYG * p.g + kYB * p.b + (16 << 16) + 32768) >> 16);
}

// Cb and Cr of the sum of two pixels.
inline void chroma_of_pair(const Bgr& a, const Bgr& b, std::uint8_t* u, std::uint8_t* v) {
  // The halving of the sum is folded into the shift by 17, so offset and rounding term are doubled
  // as well and the mean is rounded only once. Two pure blue pixels give a Cb of 240.
  const int r = a.r + b.r, g = a.g + b.g, bl = a.b + b.b;
  *u = clamp8((kUR * r + kUG * g + kUB * bl + (128 << 17) + 65536) >> 17);
  *v = clamp8((kVR * r + kVG * g + kVB * bl + (128 << 17) + 65536) >> 17);
}

// Low byte first whatever the host byte order, and with no alignment needed.
inline int load16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }
inline void store16(std::uint8_t* p, int v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

// Narrow fields are moved to the top of the byte and the low bits stay zero, so full white in
// Rgb565 reads as 248, 252, 248 rather than 255. The fourth byte of Rgb32 is ignored.
Bgr read_pixel(const std::uint8_t* row_start, int x, Rgb format) {
  switch (format) {
    case Rgb::Rgb32: {
      const std::uint8_t* p = row_start + 4 * x;
      return {p[0], p[1], p[2]};
    }
    case Rgb::Rgb24: {
      const std::uint8_t* p = row_start + 3 * x;
      return {p[0], p[1], p[2]};
    }
    case Rgb::Rgb565: {
      const int v = load16(row_start + 2 * x);
      return {(v << 3) & 0xF8, (v >> 3) & 0xFC, (v >> 8) & 0xF8};
    }
    case Rgb::Rgb555: {
      const int v = load16(row_start + 2 * x);
      // Bit 15 is unused and masked away.
      return {(v << 3) & 0xF8, (v >> 2) & 0xF8, (v >> 7) & 0xF8};
    }
    case Rgb::Rgb444: {
      const int v = load16(row_start + 2 * x);
      return {(v << 4) & 0xF0, v & 0xF0, (v >> 4) & 0xF0};
    }
  }
  return {0, 0, 0};
}

// Channels must be within 0..255, as a larger value would spill into the next field. Narrow
// formats drop the low bits without rounding, so writing back a pixel read in the same format
// restores its colour bits.
void write_pixel(std::uint8_t* row_start, int x, Rgb format, const Bgr& c) {
  switch (format) {
    case Rgb::Rgb32: {
      std::uint8_t* p = row_start + 4 * x;
      p[0] = static_cast<std::uint8_t>(c.b);
      p[1] = static_cast<std::uint8_t>(c.g);
      p[2] = static_cast<std::uint8_t>(c.r);
      p[3] = 0;
      return;
    }
    case Rgb::Rgb24: {
      std::uint8_t* p = row_start + 3 * x;
      p[0] = static_cast<std::uint8_t>(c.b);
      p[1] = static_cast<std::uint8_t>(c.g);
      p[2] = static_cast<std::uint8_t>(c.r);
      return;
    }
    case Rgb::Rgb565:
      // For example r = 255, g = 128, b = 8 packs to 31, 32 and 1, which is 0xFC01.
      store16(row_start + 2 * x, ((c.r >> 3) << 11) | ((c.g >> 2) << 5) | (c.b >> 3));
      return;
    case Rgb::Rgb555:
      store16(row_start + 2 * x, ((c.r >> 3) << 10) | ((c.g >> 3) << 5) | (c.b >> 3));
      return;
    case Rgb::Rgb444:
      store16(row_start + 2 * x, ((c.r >> 4) << 8) | ((c.g >> 4) << 4) | (c.b >> 4));
      return;
  }
}

// Checked before a conversion starts, because write_pixel stores nothing for another value and the
// conversion would still report success.
bool known(Rgb format) {
  return format == Rgb::Rgb32 || format == Rgb::Rgb24 || format == Rgb::Rgb565 ||
         format == Rgb::Rgb555 || format == Rgb::Rgb444;
}

// One RGB row to luma and, when u/v are given, the chroma of each pixel pair
// (an odd last pixel pairs with itself).
void rgb_row_to_yuv(const std::uint8_t* s, int w, Rgb format, std::uint8_t* y, std::uint8_t* u,
                    std::uint8_t* v) {
  // Runs once per pair, rounded up: w = 5 gives three chroma samples, the last from pixel 4 alone.
  for (int i = 0; 2 * i < w; ++i) {
    const Bgr a = read_pixel(s, 2 * i, format);
    const Bgr b = 2 * i + 1 < w ? read_pixel(s, 2 * i + 1, format) : a;
    y[2 * i] = luma_of(a);
    // The luma plane may be just w samples wide, so an odd row gets no padding sample.
    if (2 * i + 1 < w) y[2 * i + 1] = luma_of(b);
    // Only u is tested; v must be given whenever u is.
    if (u) chroma_of_pair(a, b, u + i, v + i);
  }
}

}  // namespace

// Must agree with the pixel steps in read_pixel and write_pixel. An unknown format gives 0.
int rgb_pixel_bytes(Rgb format) {
  switch (format) {
    case Rgb::Rgb32: return 4;
    case Rgb::Rgb24: return 3;
    case Rgb::Rgb565:
    case Rgb::Rgb555:
    case Rgb::Rgb444: return 2;
  }
  return 0;
}

bool packed422_to_rgb(ConstPlane src, Packed422 order, Plane dst, Rgb format) {
  const int w = src.width, h = src.height;
  // The pointer and plane tests count even for an empty picture, so a null source is refused there
  // too.
  const Start begin = start(w, h, !known(format) || !src.data || !fits(dst, w, h));
  if (begin != Start::Go) return begin == Start::Empty;
  const int lo = luma_offset(order);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* s = row(src, y);
    std::uint8_t* d = row(dst, y);
    for (int x = 0; x < w; ++x) {
      // Both pixels of a pair use the same chroma, without interpolation. At odd widths the last
      // pair is still read in full: w = 5 needs 12 source bytes per row.
      const std::uint8_t* pair = s + 4 * (x / 2);
      write_pixel(d, x, format, to_rgb(s[2 * x + lo], pair[1 - lo], pair[3 - lo]));
    }
  }
  return true;
}

bool planar420_to_rgb(const ConstYuv& src, ChromaRows rows, Plane dst, Rgb format) {
  const int w = src.y.width, h = src.y.height;
  const int ch = half(h);
  const Start begin = start(w, h, !known(format) || !fits(src, w, h, half(w), ch)
                            || !fits(dst, w, h));
  if (begin != Start::Go) return begin == Start::Empty;
  for (int y = 0; y < h; ++y) {
    // In the interlaced layout picture rows 0 to 3 use chroma rows 0, 1, 0, 1, which keeps the
    // fields apart.
    const int c = chroma_row_for(y, rows, ch);
    const std::uint8_t* luma = row(src.y, y);
    const std::uint8_t* u = row(src.u, c);
    const std::uint8_t* v = row(src.v, c);
    std::uint8_t* d = row(dst, y);
    for (int x = 0; x < w; ++x) write_pixel(d, x, format, to_rgb(luma[x], u[x / 2], v[x / 2]));
  }
  return true;
}

bool rgb_to_packed422(ConstPlane src, Rgb format, Plane dst, Packed422 order) {
  const int w = src.width, h = src.height;
  const Start begin = start(w, h, !known(format) || !src.data || !fits(dst, w, h));
  if (begin != Start::Go) return begin == Start::Empty;
  const int lo = luma_offset(order);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* s = row(src, y);
    std::uint8_t* d = row(dst, y);
    for (int i = 0; 2 * i < w; ++i) {
      const Bgr a = read_pixel(s, 2 * i, format);
      const Bgr b = 2 * i + 1 < w ? read_pixel(s, 2 * i + 1, format) : a;
      std::uint8_t* pair = d + 4 * i;
      pair[lo] = luma_of(a);
      // Written for an odd last pixel as well, repeating its luma, so each destination row needs 4
      // * half(w) bytes.
      pair[lo + 2] = luma_of(b);
      chroma_of_pair(a, b, pair + 1 - lo, pair + 3 - lo);
    }
  }
  return true;
}

bool rgb_to_planar422(ConstPlane src, Rgb format, const Yuv& dst) {
  const int w = src.width, h = src.height;
  const Start begin = start(w, h, !known(format) || !src.data || !fits(dst, w, h, half(w), h));
  if (begin != Start::Go) return begin == Start::Empty;
  for (int y = 0; y < h; ++y) {
    // Chroma keeps full height here, so every picture row supplies its own.
    rgb_row_to_yuv(row(src, y), w, format, row(dst.y, y), row(dst.u, y), row(dst.v, y));
  }
  return true;
}

bool rgb_to_planar420(ConstPlane src, Rgb format, ChromaRows rows, const Yuv& dst) {
  const int w = src.width, h = src.height;
  const int ch = half(h);
  const Start begin = start(w, h, !known(format) || !src.data || !fits(dst, w, h, half(w), ch));
  if (begin != Start::Go) return begin == Start::Empty;
  for (int y = 0; y < h; ++y) {
    // Chroma comes from a single picture row, not a vertical mean. Progressive uses the even rows;
    // otherwise the first two rows of each four are used. The rest pass null pointers and write
    // luma only.
    const int r = chroma_taken_from(y, rows, ch);
    rgb_row_to_yuv(row(src, y), w, format, row(dst.y, y), r >= 0 ? row(dst.u, r) : nullptr,
                   r >= 0 ? row(dst.v, r) : nullptr);
  }
  return true;
}

bool rgb_to_rgb(ConstPlane src, Rgb src_format, Plane dst, Rgb dst_format) {
  const int w = src.width, h = src.height;
  const Start begin = start(w, h, !known(src_format) || !known(dst_format) || !src.data
                            || !fits(dst, w, h));
  if (begin != Start::Go) return begin == Start::Empty;
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* s = row(src, y);
    std::uint8_t* d = row(dst, y);
    // Each pixel passes through 8-bit channels, so even a conversion to the same format clears the
    // unused bits.
    for (int x = 0; x < w; ++x) write_pixel(d, x, dst_format, read_pixel(s, x, src_format));
  }
  return true;
}

}  // namespace vk
