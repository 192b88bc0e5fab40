// The zero-block forward transform (fdct8x8_s16_or_zero): its limits, the
// scalar reference and the SSE2 table's form (the transform, then the zero
// test). Most non-intra blocks of a picture at a low rate quantise to all
// zero: the encoder then needs neither the quantiser nor the stored transform.
#include <algorithm>
#include <cstdlib>

#include "video_internal.h"

namespace vk {

namespace {

// The largest magnitude a zero range is taken to: above it the transform's
// 16-bit saturation (and -32768, whose magnitude a quantiser may read as
// 32768) would come into play.
constexpr std::int32_t kZeroMaxCap = 32766;

void set_limits(const std::int32_t zero_max[64], FdctZeroLimits* out) {
  for (int i = 0; i < 64; ++i) out->zero_max[i] = static_cast<std::uint16_t>(std::clamp(zero_max[i], 0, kZeroMaxCap));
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
