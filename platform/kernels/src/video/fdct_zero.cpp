// The zero-block forward transform (fdct8x8_s16_or_zero): its limits, the
// scalar reference and the SSE2 table's form (the transform, then the zero
// test). Most non-intra blocks of a picture at a low rate quantise to all
// zero; the AVX2 form finds many before its second pass (fdct_zero_avx2.cpp).
#include <algorithm>
#include <cstdlib>

#include "video_internal.h"

namespace vk {

namespace {

// The largest magnitude the limits may take a quantiser's zero range to: both
// the DC's floor((sum + 4) / 8) and every other output then stay clear of the
// 16-bit saturation (and of -32768, whose magnitude a quantiser may read as
// 32768).
constexpr std::int32_t kZeroMaxCap = 32766;

// Output (v, u) of the column pass is sat16((S + 2^18) >> 19), S = sum_y
// kBasis14[v][y] t[y][u] = sum_{y<4} kBasis14[v][y] (t[y][u] +- t[7-y][u])
// (even v: +, odd v: -), so |S| <= max_y |kBasis14[v][y]| x the column's even
// or odd sum, and |S| <= Z 2^19 + 2^18 - 1 puts the output within -Z..Z.
void set_limits(const std::int32_t zero_max[64], FdctZeroLimits* out) {
  constexpr int kShift = 14 + video_detail::kFdctFracS16;
  for (int i = 0; i < 64; ++i) out->zero_max[i] = static_cast<std::uint16_t>(std::clamp(zero_max[i], 0, kZeroMaxCap));
  for (int u = 0; u < 8; ++u) {
    std::int64_t limit[2] = {65534, 65534};
    for (int v = 0; v < 8; ++v) {
      if (v == 0 && u == 0) continue;  // the DC is replaced
      int weight = 0;
      for (int y = 0; y < 8; ++y) weight = std::max(weight, std::abs(int{video_detail::kBasis14[v][y]}));
      const std::int64_t z = out->zero_max[8 * v + u];
      const std::int64_t s_max = (z << kShift) + (std::int64_t{1} << (kShift - 1)) - 1;
      limit[v & 1] = std::min(limit[v & 1], s_max / weight);
    }
    out->even[u] = static_cast<std::uint16_t>(limit[0]);
    out->odd[u] = static_cast<std::uint16_t>(limit[1]);
  }
  // -Z <= (sum + 4) >> 3 <= Z.
  const std::int32_t z = out->zero_max[0];
  out->dc_low = -8 * z - 4;
  out->dc_high = 8 * z + 3;
}

}  // namespace

// |F| x m < 65536, m = (65536 + q/2) / q; at q = 1 the level is F.
void fdct_zero_limits_flat(int q, FdctZeroLimits* out) {
  const std::int32_t z = q == 1 ? 0 : 65535 / video_detail::quant_flat_multiplier(q);
  std::int32_t zero_max[64];
  std::fill(zero_max, zero_max + 64, z);
  set_limits(zero_max, out);
}

// trunc(F x (16 / q) x R) in double precision, as the matrix quantisers give
// it: the level grows with |F|, so the zero range ends where it first is not 0.
void fdct_zero_limits_matrix(int q, const float recip[64], FdctZeroLimits* out) {
  const double step = video_detail::quant_step(q);
  std::int32_t zero_max[64];
  for (int i = 0; i < 64; ++i) {
    const double r = static_cast<double>(recip[i]);
    auto zero = [&](std::int32_t f) { return static_cast<std::int64_t>(static_cast<double>(f) * step * r) == 0; };
    const double guess = 1.0 / (step * r);
    std::int32_t f = guess >= kZeroMaxCap ? kZeroMaxCap : static_cast<std::int32_t>(guess);
    while (f > 0 && !zero(f)) --f;
    while (f < kZeroMaxCap && zero(f + 1)) ++f;
    zero_max[i] = f;
  }
  set_limits(zero_max, out);
}

namespace video_detail {
namespace {

template <void (*kFdct)(const std::int16_t*, std::ptrdiff_t, std::int16_t*)>
bool fdct_or_zero(const std::int16_t* src, std::ptrdiff_t stride, const FdctZeroLimits& limits,
                  std::int16_t out[64]) {
  kFdct(src, stride, out);
  for (int i = 0; i < 64; ++i)
    if (std::abs(out[i]) > limits.zero_max[i]) return false;
  return true;
}

void sse2_fdct_s16(const std::int16_t* src, std::ptrdiff_t stride, std::int16_t out[64]) {
  kSse2Table.fdct_s16(src, stride, out);
}

}  // namespace

bool scalar::fdct_s16_or_zero(const std::int16_t* src, std::ptrdiff_t stride, const FdctZeroLimits& limits,
                              std::int16_t out[64]) {
  return fdct_or_zero<scalar::fdct_s16>(src, stride, limits, out);
}

bool sse2::fdct_s16_or_zero(const std::int16_t* src, std::ptrdiff_t stride, const FdctZeroLimits& limits,
                            std::int16_t out[64]) {
  return fdct_or_zero<sse2_fdct_s16>(src, stride, limits, out);
}

}  // namespace video_detail
}  // namespace vk
