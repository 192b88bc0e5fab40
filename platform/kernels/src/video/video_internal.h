// Shared inside the video family: the transform constants, the built-in code
// rows, the scalar references (SIMD tables reuse those they do not replace)
// and the variant tables.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vk/video.h"

namespace vk::video_detail {

// 8x8 transforms in fixed point. The 1-D basis c(u, x) = C(u)/2 cos((2x+1)u pi/16)
// is held at two scales; first-pass products use kBasis15, second-pass kBasis14.
// Both passes are plain sums of products (exact integer arithmetic in any order),
// rounded half up once per pass, so every variant that keeps these two rounding
// points gives identical results.
//   forward: rows first (u8 source level-shifted by -128, 6 fraction bits kept;
//            s16 source 5 fraction bits), saturated to int16_t (never reached in
//            the documented input ranges), then columns; the DC is replaced by
//            the exact floor((sum + 4) / 8).
//   inverse: rows first (4 fraction bits kept), then columns. The intermediate
//            fits int16_t whenever every coefficient row's magnitudes sum to at
//            most kIdctRowLimit (4175 x 16069 + 1024 < 32768 << 11); SIMD
//            variants hold it in 16 bits and hand any other block (far outside
//            what quantised pictures produce) to the scalar reference.
// round(2^15 c(u, x)) and round(2^14 c(u, x)), [u][x].
inline constexpr std::int16_t kBasis15[8][8] = {
    {11585, 11585, 11585, 11585, 11585, 11585, 11585, 11585},
    {16069, 13623, 9102, 3196, -3196, -9102, -13623, -16069},
    {15137, 6270, -6270, -15137, -15137, -6270, 6270, 15137},
    {13623, -3196, -16069, -9102, 9102, 16069, 3196, -13623},
    {11585, -11585, -11585, 11585, 11585, -11585, -11585, 11585},
    {9102, -16069, 3196, 13623, -13623, -3196, 16069, -9102},
    {6270, -15137, 15137, -6270, -6270, 15137, -15137, 6270},
    {3196, -9102, 13623, -16069, 16069, -13623, 9102, -3196},
};
inline constexpr std::int16_t kBasis14[8][8] = {
    {5793, 5793, 5793, 5793, 5793, 5793, 5793, 5793},
    {8035, 6811, 4551, 1598, -1598, -4551, -6811, -8035},
    {7568, 3135, -3135, -7568, -7568, -3135, 3135, 7568},
    {6811, -1598, -8035, -4551, 4551, 8035, 1598, -6811},
    {5793, -5793, -5793, 5793, 5793, -5793, -5793, 5793},
    {4551, -8035, 1598, 6811, -6811, -1598, 8035, -4551},
    {3135, -7568, 7568, -3135, -3135, 7568, -7568, 3135},
    {1598, -4551, 6811, -8035, 8035, -6811, 4551, -1598},
};
inline constexpr int kFdctFracU8 = 6;
inline constexpr int kFdctFracS16 = 5;
inline constexpr int kIdctFrac = 4;
inline constexpr int kIdctRowLimit = 4175;

// Per quantiser scale 1..112, so the SIMD quantisers do not start every block
// waiting on a division: 16.0 / q as the division gives it (the quotient is
// correctly rounded at compile time as at run time), and the flat non-intra
// multiplier (65536 + q/2) / q.
struct QuantSteps {
  double step[113];
  std::int32_t flat[113];
};
constexpr QuantSteps make_quant_steps() {
  QuantSteps t{};
  for (int q = 1; q <= 112; ++q) {
    t.step[q] = 16.0 / q;
    t.flat[q] = (65536 + q / 2) / q;
  }
  return t;
}
inline constexpr QuantSteps kQuantSteps = make_quant_steps();
inline double quant_step(int q) { return q >= 1 && q <= 112 ? kQuantSteps.step[q] : 16.0 / q; }
inline std::int32_t quant_flat_multiplier(int q) {
  return q >= 1 && q <= 112 ? kQuantSteps.flat[q] : (65536 + q / 2) / q;
}

extern const RunLevelRow kCoefficientTableZero[111];
extern const RunLevelRow kCoefficientTableOne[111];

extern const VideoTable kScalarTable;
extern const VideoTable kSse2Table;
extern const VideoTable kAvx2Table;

namespace scalar {
void fdct_u8(const std::uint8_t* src, std::ptrdiff_t stride, std::int16_t out[64]);
void fdct_s16(const std::int16_t* src, std::ptrdiff_t stride, std::int16_t out[64]);
void idct_u8(const std::int16_t in[64], std::uint8_t* dst, std::ptrdiff_t stride);
void idct_s16(const std::int16_t in[64], std::int16_t* dst, std::ptrdiff_t stride);
int quant_intra_ac(const std::int16_t coef[64], std::int16_t level[64], int q, const float recip[64]);
int quant_inter_matrix(const std::int16_t coef[64], std::int16_t level[64], int q, const float recip[64]);
int quant_inter_flat(const std::int16_t coef[64], std::int16_t level[64], int q);
void dequant_intra(const std::int16_t level[64], std::int16_t coef[64], const std::uint8_t matrix[64], int q,
                   int intra_dc_precision);
void dequant_inter(const std::int16_t level[64], std::int16_t coef[64], const std::uint8_t matrix[64], int q);
Activity activity_u8(const std::uint8_t* src, std::ptrdiff_t stride);
Activity activity_s16(const std::int16_t* src, std::ptrdiff_t stride);
BlockStats block_stats_u8(const std::uint8_t* src, std::ptrdiff_t stride);
BlockStats block_stats_s16(const std::int16_t* src, std::ptrdiff_t stride);
void mb_block_stats_u8(const std::uint8_t* src, std::ptrdiff_t stride, bool field, BlockStats out[4]);
void mb_block_stats_s16(const std::int16_t* src, std::ptrdiff_t stride, bool field, BlockStats out[4]);
std::uint32_t sad16(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                    std::ptrdiff_t ref_stride, int height);
void sad16_x4(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* const ref[4],
              std::ptrdiff_t ref_stride, int height, std::uint32_t out[4]);
std::uint32_t sad16_half(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                         std::ptrdiff_t ref_stride, int height, int half);
void sad16_cross(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                 std::ptrdiff_t ref_stride, int height, int half, std::uint32_t out[4]);
void sad16_cross_full(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                      std::ptrdiff_t ref_stride, int height, std::uint32_t out[4]);
void sad16_cross_full3(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                       std::ptrdiff_t ref_stride, int height, int skip, std::uint32_t out[4]);
void sad16_cross_hv(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                    std::ptrdiff_t ref_stride, int height, int half, std::uint32_t out[4]);
std::uint32_t sad8x8(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                     std::ptrdiff_t ref_stride);
void pred_stats16(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                  std::ptrdiff_t ref_stride, int height, int half, PredStats out[]);
void pred_error(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                std::ptrdiff_t ref_stride, int half, int width, int height, std::int16_t* out,
                std::ptrdiff_t out_stride);
void pred_error_bi(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref_a,
                   std::ptrdiff_t ref_a_stride, int half_a, const std::uint8_t* ref_b,
                   std::ptrdiff_t ref_b_stride, int half_b, int width, int height, std::int16_t* out,
                   std::ptrdiff_t out_stride);
void reconstruct(const std::uint8_t* ref, std::ptrdiff_t ref_stride, int half, const std::int16_t* residual,
                 std::ptrdiff_t residual_stride, int width, int height, std::uint8_t* dst,
                 std::ptrdiff_t dst_stride);
void reconstruct_bi(const std::uint8_t* ref_a, std::ptrdiff_t ref_a_stride, int half_a,
                    const std::uint8_t* ref_b, std::ptrdiff_t ref_b_stride, int half_b,
                    const std::int16_t* residual, std::ptrdiff_t residual_stride, int width, int height,
                    std::uint8_t* dst, std::ptrdiff_t dst_stride);
void copy_block_u8(const std::uint8_t* src, std::ptrdiff_t src_stride, std::uint8_t* dst,
                   std::ptrdiff_t dst_stride, int width, int height);
void fill_block_u8(std::uint8_t* dst, std::ptrdiff_t stride, int width, int height, std::uint8_t value);
void zero_block_s16(std::int16_t* dst, std::ptrdiff_t stride, int width, int height);
std::uint64_t scan_mask(const std::int16_t level[64], const ScanMask& mask);
bool fdct_s16_or_zero(const std::int16_t* src, std::ptrdiff_t stride, const FdctZeroLimits& limits,
                      std::int16_t out[64]);
}  // namespace scalar

// SSE2 variants that the AVX2 table keeps (same signatures as the references).
namespace sse2 {
decltype(scalar::activity_u8) activity_u8;
decltype(scalar::block_stats_u8) block_stats_u8;
decltype(scalar::block_stats_s16) block_stats_s16;
decltype(scalar::sad8x8) sad8x8;
decltype(scalar::copy_block_u8) copy_block_u8;
decltype(scalar::fill_block_u8) fill_block_u8;
decltype(scalar::zero_block_s16) zero_block_s16;
decltype(scalar::scan_mask) scan_mask;
decltype(scalar::sad16_cross) sad16_cross;
decltype(scalar::sad16_cross_full) sad16_cross_full;
decltype(scalar::sad16_cross_full3) sad16_cross_full3;
decltype(scalar::sad16_cross_hv) sad16_cross_hv;
decltype(scalar::fdct_s16_or_zero) fdct_s16_or_zero;
}  // namespace sse2

namespace avx2 {
decltype(scalar::scan_mask) scan_mask;
decltype(scalar::sad16_cross) sad16_cross;
decltype(scalar::sad16_cross_full) sad16_cross_full;
decltype(scalar::sad16_cross_full3) sad16_cross_full3;
decltype(scalar::sad16_cross_hv) sad16_cross_hv;
decltype(scalar::fdct_s16_or_zero) fdct_s16_or_zero;
}  // namespace avx2

}  // namespace vk::video_detail
