// Resizing of sample planes (8- and 16-bit, 1 to 4 interleaved channels) and of
// packed 4:2:2 pictures.
#include <algorithm>
#include <cstring>

#include "image_common.h"

namespace vk {

using namespace image_detail;

namespace {

// Where destination sample i of n falls on a source axis of m samples:
// position (i + 0.5) * m / n - 0.5 in 1/256 steps, clamped to the samples.
struct Tap {
  // The weight stays within 0..255; at the ends of the axis both indices are equal and the weight
  // is 0.
  int first, second, weight;  // value = first + (second - first) * weight / 256
};

// Stretching m = 2 samples to n = 4 gives {0,0,0}, {0,1,64}, {0,1,192} and {1,1,0}. The 64-bit
// products leave room for large sizes.
Tap linear_tap(int i, int n, int m) {
  const long long num = (2LL * i + 1) * m * 256 - 256LL * n;
  if (num <= 0) return {0, 0, 0};
  const long long pos = num / (2LL * n);
  const int index = static_cast<int>(pos >> 8);
  // Past the centre of the last sample there is no index + 1 to read, so the last sample is
  // repeated.
  if (index >= m - 1) return {m - 1, m - 1, 0};
  return {index, index + 1, static_cast<int>(pos & 255)};
}

// Takes the source sample under the centre of destination sample i: shrinking 4 samples to 2 picks
// 1 and 3.
int nearest_index(int i, int n, int m) {
  const long long index = (2LL * i + 1) * m / (2LL * n);
  return static_cast<int>(std::min<long long>(index, m - 1));
}

// The index counts samples of T, not bytes. Copying through memcpy means 16-bit rows need no
// alignment here.
template <class T>
T load(const std::uint8_t* row_start, int sample) {
  T v;
  std::memcpy(&v, row_start + sample * static_cast<int>(sizeof(T)), sizeof(T));
  return v;
}

// Narrows without clamping, so the value must already fit T; picked samples and weighted means of
// samples do.
template <class T>
void store(std::uint8_t* row_start, int sample, long long v) {
  const T t = static_cast<T>(v);
  std::memcpy(row_start + sample * static_cast<int>(sizeof(T)), &t, sizeof(T));
}

// One channel: sample x of a row sits at x * step + offset (in samples).
template <class T>
void resize_channel(ConstPlane src, int sw, int sh, int sstep, int soff, Plane dst, int dw, int dh,
                    int dstep, int doff, ResizeFilter filter) {
  for (int y = 0; y < dh; ++y) {
    std::uint8_t* d = row(dst, y);
    if (filter == ResizeFilter::Nearest) {
      const std::uint8_t* s = row(src, nearest_index(y, dh, sh));
      for (int x = 0; x < dw; ++x) {
        store<T>(d, x * dstep + doff, load<T>(s, nearest_index(x, dw, sw) * sstep + soff));
      }
      continue;
    }
    const Tap ty = linear_tap(y, dh, sh);
    const std::uint8_t* s0 = row(src, ty.first);
    const std::uint8_t* s1 = row(src, ty.second);
    for (int x = 0; x < dw; ++x) {
      const Tap tx = linear_tap(x, dw, sw);
      const int i0 = tx.first * sstep + soff, i1 = tx.second * sstep + soff;
      // Horizontal blends keep their factor of 256, so rounding happens just once, after the
      // vertical blend.
      const long long top =
          load<T>(s0, i0) * (256LL - tx.weight) + load<T>(s0, i1) * 1LL * tx.weight;
      const long long bottom =
          load<T>(s1, i0) * (256LL - tx.weight) + load<T>(s1, i1) * 1LL * tx.weight;
      // Both weight pairs add up to 256, hence the shift by 16 with half of 65536 added. 64-bit
      // arithmetic is needed because 65535 * 65536 overflows a 32-bit int.
      store<T>(d, x * dstep + doff, (top * (256 - ty.weight) + bottom * ty.weight + 32768) >> 16);
    }
  }
}

template <class T>
bool resize_plane(ConstPlane src, Plane dst, int channels, ResizeFilter filter) {
  if (channels < 1 || channels > 4) return false;
  if (src.width < 0 || src.height < 0 || dst.width < 0 || dst.height < 0) return false;
  // An empty destination succeeds before the source is looked at; an empty source with a non-empty
  // destination is refused.
  if (dst.width == 0 || dst.height == 0) return true;
  if (src.width == 0 || src.height == 0 || !src.data || !dst.data) return false;
  // Widths count pixels, so channel c of pixel x is sample x * channels + c.
  for (int c = 0; c < channels; ++c) {
    resize_channel<T>(src, src.width, src.height, channels, c, dst, dst.width, dst.height,
                      channels, c, filter);
  }
  return true;
}

}  // namespace

bool resize_plane8(ConstPlane src, Plane dst, int channels, ResizeFilter filter) {
  return resize_plane<std::uint8_t>(src, dst, channels, filter);
}

bool resize_plane16(ConstPlane src, Plane dst, int channels, ResizeFilter filter) {
  return resize_plane<std::uint16_t>(src, dst, channels, filter);
}

bool resize_packed422(ConstPlane src, Packed422 order, Plane dst, ResizeFilter filter) {
  if (src.width < 0 || src.height < 0 || dst.width < 0 || dst.height < 0) return false;
  if (dst.width == 0 || dst.height == 0) return true;
  if (src.width == 0 || src.height == 0 || !src.data || !dst.data) return false;
  const int lo = luma_offset(order);
  const int sw = src.width, sh = src.height, dw = dst.width, dh = dst.height;
  // Luma sits at every second byte, while each chroma component sits once per 4-byte pair and is
  // resized as its own channel of half the width, rounded up.
  resize_channel<std::uint8_t>(src, sw, sh, 2, lo, dst, dw, dh, 2, lo, filter);
  // With lo = 0 the chroma bytes are 1 and 3 of each pair, with lo = 1 they are 0 and 2.
  resize_channel<std::uint8_t>(src, half(sw), sh, 4, 1 - lo, dst, half(dw), dh, 4, 1 - lo, filter);
  resize_channel<std::uint8_t>(src, half(sw), sh, 4, 3 - lo, dst, half(dw), dh, 4, 3 - lo, filter);
  if (dw & 1) {  // the padding luma of the last pair repeats the last sample
    for (int y = 0; y < dh; ++y) {
      // For dw = 5 this points at luma 4 in the third pair, and last[2] is luma 5. Rows therefore
      // need 4 * half(dw) bytes, which the chroma passes also write up to.
      std::uint8_t* last = row(dst, y) + 4 * (half(dw) - 1) + lo;
      last[2] = last[0];
    }
  }
  return true;
}

}  // namespace vk
