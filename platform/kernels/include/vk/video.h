// Video-coding family: the macroblock-layer arithmetic of the MPEG-2 video
// encoder — 8x8 transforms, quantisation, motion-search metrics, block
// statistics, prediction error and reconstruction, block copy/fill and the
// run-level code tables.
//
// Conventions:
// - "stride" is the row pitch in elements (bytes for u8, int16_t for s16) and
//   may be negative. A field arrangement is the caller's business: start on the
//   field's first line and pass twice the frame stride.
// - Coefficient blocks are 64 int16_t in raster order (index 8*v + u), no
//   alignment required.
// - Half-sample modes: bit 0 (kHalfX) = horizontal half, bit 1 (kHalfY) =
//   vertical half. A reference read in mode m covers (w + (m & 1)) columns and
//   (h + (m >> 1)) rows from the given address, nothing more. Interpolation is
//   the standard's: two neighbours (a + b + 1) >> 1, four neighbours
//   (a + b + c + d + 2) >> 2 computed exactly (not two chained averages).
// - Nothing is read or written outside the blocks a call names.
//
// The public functions are inline calls through video_active(), the variant
// table picked once for this processor (see vk/dispatch.h); video_table() hands
// tests and benchmarks each variant. All variants give results identical to
// the scalar reference (see README.md).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "vk/dispatch.h"

namespace vk {

inline constexpr int kHalfX = 1;  // horizontal half-sample position
inline constexpr int kHalfY = 2;  // vertical half-sample position

// ---------------------------------------------------------------------------
// Transforms
// ---------------------------------------------------------------------------

// Forward 2-D DCT of an 8x8 block: F(u,v) = 1/4 C(u) C(v) sum_x sum_y f(x,y)
// cos((2x+1)u pi/16) cos((2y+1)v pi/16), C(0) = 1/sqrt(2), rounded to the
// nearest integer. Fixed point: within 1 of the exact value everywhere and
// equal to its rounding except where the exact value lies very near a half.
// The DC is exact: floor((sum + 4) / 8), so a flat block gives 8 x its value.
inline void fdct8x8_u8(const std::uint8_t* src, std::ptrdiff_t stride, std::int16_t out[64]);
// The s16 source holds prediction errors: every value in -256..255.
inline void fdct8x8_s16(const std::int16_t* src, std::ptrdiff_t stride, std::int16_t out[64]);

// A non-intra quantiser's zero range for fdct8x8_s16_or_zero: zero_max[i],
// the largest |F| at position i it takes to zero (at most 32766).
struct FdctZeroLimits {
  std::uint16_t zero_max[64];
};
// The limits for the non-intra quantisers at scale q (1..112): flat
// (quant_inter_flat) or with a matrix's reciprocals (quant_inter_matrix).
void fdct_zero_limits_flat(int q, FdctZeroLimits* out);
void fdct_zero_limits_matrix(int q, const float recip[64], FdctZeroLimits* out);

// fdct8x8_s16 and whether every coefficient lies within limits.zero_max (the
// quantiser gives an all-zero block): true leaves out unspecified (the SIMD
// forms test the coefficients before they store them), false leaves the
// transform in out.
inline bool fdct8x8_s16_or_zero(const std::int16_t* src, std::ptrdiff_t stride, const FdctZeroLimits& limits,
                                std::int16_t out[64]);

// Inverse 2-D DCT, fixed point with rounding, meeting IEEE 1180 accuracy for
// coefficients in -2048..2047. The u8 form saturates to 0..255 (intra
// reconstruction); the s16 form writes the rounded values (saturated only to
// the int16_t range, which -2048..2047 inputs never reach).
inline void idct8x8_u8(const std::int16_t in[64], std::uint8_t* dst, std::ptrdiff_t stride);
inline void idct8x8_s16(const std::int16_t in[64], std::int16_t* dst, std::ptrdiff_t stride);

// ---------------------------------------------------------------------------
// Quantisation (levels limited to -2047..2047 so every level can be escaped)
// ---------------------------------------------------------------------------

// Intra DC: shift = 3 - intra_dc_precision, half = (1 << shift) >> 1;
// dc >= 0 -> (dc + half) >> shift, dc < 0 -> -((half - dc) >> shift).
inline int quant_intra_dc(int dc, int intra_dc_precision) {
  const int shift = 3 - intra_dc_precision;
  const int half = (1 << shift) >> 1;
  return dc >= 0 ? (dc + half) >> shift : -((half - dc) >> shift);
}

// Intra AC, coefficients 1..63: level = trunc(F x (16.0 / q) x R[i]) computed
// in double precision ((F * (16.0 / q)) * (double)R[i]), limited to
// -2047..2047. R is the float reciprocal matrix in raster order (the caller's:
// 1/W of a loaded matrix, or the default matrix's six-decimal reciprocals).
// level[0] is not written. coef and level may be the same array. Returns the
// number of non-zero levels among 1..63. q is the quantiser scale, 1..112.
inline int quant_intra_ac(const std::int16_t coef[64], std::int16_t level[64], int q, const float recip[64]);

// Non-intra with a loaded matrix: the same formula over all 64 coefficients.
// Returns the number of non-zero levels.
inline int quant_inter_matrix(const std::int16_t coef[64], std::int16_t level[64], int q, const float recip[64]);

// Non-intra with the default (flat 16) matrix: level = trunc(F x m / 65536),
// m = (65536 + q/2) / q; q == 1 passes the coefficients unchanged (only
// limited to -2047..2047). Returns the number of non-zero levels.
inline int quant_inter_flat(const std::int16_t coef[64], std::int16_t level[64], int q);

// Intra inverse quantisation: F[0] = level[0] << (3 - intra_dc_precision);
// F[i] = trunc(2 x L x W[i] x q / 32) for i >= 1; every F saturated to
// -2048..2047; then mismatch control: when the sum of all 64 is even, F[63]
// is decreased by 1 if odd, increased by 1 if even. Levels -2047..2047 (what
// the quantisers and the escape code carry), W entries 1..255, q 1..112.
// level and coef may be the same array.
inline void dequant_intra(const std::int16_t level[64], std::int16_t coef[64], const std::uint8_t matrix[64], int q,
                          int intra_dc_precision);
// Non-intra inverse quantisation: F[i] = trunc((2L + sign(L)) x W[i] x q / 32)
// for all 64 (0 stays 0), saturated to -2048..2047, then mismatch control.
inline void dequant_inter(const std::int16_t level[64], std::int16_t coef[64], const std::uint8_t matrix[64], int q);

// ---------------------------------------------------------------------------
// Decision statistics
// ---------------------------------------------------------------------------

// Frame and field activity of a 16x16 block: frame = sum of |row(i) - row(i+1)|
// over i = 0..6 and 8..14; field = sum of |row(i) - row(i+2)| over i = 0..13
// (16 columns each).
struct Activity {
  std::uint32_t frame;
  std::uint32_t field;
};
inline Activity activity16x16_u8(const std::uint8_t* src, std::ptrdiff_t stride);
// s16 form for prediction errors (values -256..255).
inline Activity activity16x16_s16(const std::int16_t* src, std::ptrdiff_t stride);

// Sum and variance of an 8x8 block: var = floor(sum_sq / 64 - (sum / 64)^2),
// the exact value of that expression (never negative).
struct BlockStats {
  std::int32_t sum;
  std::int32_t var;
};
inline BlockStats block_stats8x8_u8(const std::uint8_t* src, std::ptrdiff_t stride);
// s16 values must lie in -4095..4095.
inline BlockStats block_stats8x8_s16(const std::int16_t* src, std::ptrdiff_t stride);

// The four 8x8 luminance blocks of a 16x16 macroblock at once, in block order:
// field == false: (0,0), (8,0), (0,8), (8,8) with the given stride;
// field == true: blocks 0 and 1 from the even lines (x 0 and 8), blocks 2 and
// 3 from the odd lines, each with twice the stride.
inline void mb_block_stats_u8(const std::uint8_t* src, std::ptrdiff_t stride, bool field, BlockStats out[4]);
inline void mb_block_stats_s16(const std::int16_t* src, std::ptrdiff_t stride, bool field, BlockStats out[4]);

// ---------------------------------------------------------------------------
// Motion-search metrics
// ---------------------------------------------------------------------------

// Sum of absolute differences between a 16-wide block of `height` rows (8 or
// 16, nothing else) of cur and the reference at a full-sample position.
inline std::uint32_t sad16(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                           std::ptrdiff_t ref_stride, int height);
// sad16 of one block at four full-sample reference positions (a search step's
// neighbours), sharing the reads of the block; out[k] for ref[k].
inline void sad16_x4(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* const ref[4],
                     std::ptrdiff_t ref_stride, int height, std::uint32_t out[4]);
// The same against the reference interpolated in half-sample mode `half`
// (0..3; 0 is the full-sample SAD).
inline std::uint32_t sad16_half(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                                std::ptrdiff_t ref_stride, int height, int half);
// sad16_half at the four neighbours one half sample away from the position
// (ref, half) names (a refinement step): out[0] left, out[1] right, out[2]
// above, out[3] below, in one pass over the block. Reads what those four
// sad16_half calls read: columns -1..16 and rows -1..height of ref at most.
inline void sad16_cross(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                        std::ptrdiff_t ref_stride, int height, int half, std::uint32_t out[4]);
// sad16 at the four neighbours one full sample away from ref (a search step):
// out[0] at ref - 1, out[1] at ref + 1, out[2] at ref - ref_stride, out[3] at
// ref + ref_stride, in one pass over the block. Reads what those four sad16
// calls read: columns -1..16 of rows 0..height-1, columns 0..15 of rows -1
// and height.
inline void sad16_cross_full(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                             std::ptrdiff_t ref_stride, int height, std::uint32_t out[4]);
// sad16_cross_full without the neighbour `skip` (0..3, the centre a search
// step came from): out[skip] is UINT32_MAX and its rows are not read for it.
// Any other `skip` measures all four.
inline void sad16_cross_full3(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                              std::ptrdiff_t ref_stride, int height, int skip, std::uint32_t out[4]);
// sad16_cross at the neighbours that are four-sample positions only: for a
// kHalfX position above and below, for kHalfY left and right (a refinement
// step whose other two neighbours are measured already). The other slots are
// UINT32_MAX (all four for modes 0 and 3). Reads no more than sad16_cross.
inline void sad16_cross_hv(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                           std::ptrdiff_t ref_stride, int height, int half, std::uint32_t out[4]);
// 8x8 at a full-sample position (the chrominance skip test).
inline std::uint32_t sad8x8(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                            std::ptrdiff_t ref_stride);

// Final motion cost inputs: for each 8x8 block of a 16-wide block of `height`
// rows (8 -> 2 blocks: left, right; 16 -> 4 blocks: top-left, top-right,
// bottom-left, bottom-right), with pred the reference interpolated in mode
// `half`: pred_sum = sum of pred, sq_err = sum of (cur - pred)^2.
struct PredStats {
  std::int32_t pred_sum;
  std::int32_t sq_err;
};
inline void pred_stats16(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                         std::ptrdiff_t ref_stride, int height, int half, PredStats out[]);

// ---------------------------------------------------------------------------
// Prediction error and reconstruction. Block sizes: width 8 or 16, height 4, 8
// or 16 (luma 16x16, 16x8; chroma 8x8, 8x16, 16x16 and the half-height parts
// 8x4, 8x8, 16x8 of two-vector prediction).
// ---------------------------------------------------------------------------

// out = cur - pred, pred = reference interpolated in mode `half`.
inline void pred_error(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                       std::ptrdiff_t ref_stride, int half, int width, int height, std::int16_t* out,
                       std::ptrdiff_t out_stride);
// Bidirectional: pred = (pa + pb + 1) >> 1 of the two interpolated predictions.
inline void pred_error_bi(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref_a,
                          std::ptrdiff_t ref_a_stride, int half_a, const std::uint8_t* ref_b,
                          std::ptrdiff_t ref_b_stride, int half_b, int width, int height, std::int16_t* out,
                          std::ptrdiff_t out_stride);

// dst = saturate_0_255(pred + residual); residual == nullptr means zero
// (prediction only, e.g. a skipped macroblock at a half-sample vector). dst
// must not overlap the reference.
inline void reconstruct(const std::uint8_t* ref, std::ptrdiff_t ref_stride, int half, const std::int16_t* residual,
                        std::ptrdiff_t residual_stride, int width, int height, std::uint8_t* dst,
                        std::ptrdiff_t dst_stride);
inline void reconstruct_bi(const std::uint8_t* ref_a, std::ptrdiff_t ref_a_stride, int half_a,
                           const std::uint8_t* ref_b, std::ptrdiff_t ref_b_stride, int half_b,
                           const std::int16_t* residual, std::ptrdiff_t residual_stride, int width, int height,
                           std::uint8_t* dst, std::ptrdiff_t dst_stride);

// ---------------------------------------------------------------------------
// Copy and fill (any width and height >= 0)
// ---------------------------------------------------------------------------

inline void copy_block_u8(const std::uint8_t* src, std::ptrdiff_t src_stride, std::uint8_t* dst,
                          std::ptrdiff_t dst_stride, int width, int height);
inline void fill_block_u8(std::uint8_t* dst, std::ptrdiff_t stride, int width, int height, std::uint8_t value);
inline void zero_block_s16(std::int16_t* dst, std::ptrdiff_t stride, int width, int height);

// ---------------------------------------------------------------------------
// Run-level coding
// ---------------------------------------------------------------------------

// The non-zero levels of a block in scan order for the run-level coder: the
// answer has bit i set exactly when level[scan[i]] is non-zero, so the coder
// walks the answer's bits and reads level[scan[i]] itself instead of testing
// or moving all 64.
// A ScanMask is built once per scan (build_scan_mask).
struct ScanMask {
  std::uint8_t scan[64];      // scan position -> raster index
  std::uint8_t position[64];  // raster index -> scan position
  // Byte shuffles of the AVX2 variant: [scan half][source quarter][byte],
  // 0x80 where the byte comes from another quarter.
  alignas(32) std::uint8_t pick[2][4][32];
};
// False when scan is not a permutation of 0..63 (out left unusable).
bool build_scan_mask(const std::uint8_t scan[64], ScanMask* out);
// Bit i of the answer is set exactly when level[mask.scan[i]] != 0.
inline std::uint64_t scan_mask(const std::int16_t level[64], const ScanMask& mask);

// ---------------------------------------------------------------------------
// Run-level code tables (set-up, not dispatched)
// ---------------------------------------------------------------------------

// One (run, level) row of a DCT coefficient code table: the code word without
// its sign bit, right-justified, and its length without the sign bit.
struct RunLevelRow {
  std::uint8_t run;
  std::uint8_t level;  // magnitude, >= 1
  std::uint16_t code;
  std::uint8_t length;
};

// The built-in rows of the two coefficient tables (111 rows each), without the
// end-of-block, escape and first-coefficient entries, which the writers emit
// directly. table 0 = DCT coefficients table zero, 1 = table one.
const RunLevelRow* dct_coefficient_rows(int table, std::size_t* count);

// Lookup by run and signed level -> (code with the sign bit appended as its
// last bit, length including the sign bit). Plain data, no pointers: may be
// copied or moved freely.
struct RunLevelCode {
  std::uint32_t code;
  std::uint32_t length;
};
struct RunLevelTable {
  static constexpr int kMaxRun = 31;
  static constexpr int kMaxLevel = 40;
  // Largest level magnitude with a code word for each run (0: none).
  std::uint8_t max_level[kMaxRun + 1];
  // (code << 5) | length, indexed [run][level + kMaxLevel]; 0 where no code.
  std::uint32_t entry[kMaxRun + 1][2 * kMaxLevel + 1];

  // True when (run, level) has a code word here; otherwise the writer escapes.
  bool has(int run, int level) const {
    const int mag = level < 0 ? -level : level;
    return run >= 0 && run <= kMaxRun && mag >= 1 && mag <= max_level[run];
  }
  // Only for has(run, level).
  RunLevelCode code(int run, int level) const {
    const std::uint32_t e = entry[run][level + kMaxLevel];
    return {e >> 5, e & 31u};
  }
};

// Builds the lookup from rows. Returns false (table left zeroed) when a row
// has run > 31, level 0 or > 40, length 0 or > 16 (so with the sign at most
// 17), a code wider than its length, or repeats a (run, level); a level
// missing below a run's largest level also fails, since the writer escapes
// only above the largest.
bool build_run_level_table(const RunLevelRow* rows, std::size_t count, RunLevelTable* out);
// From the built-in rows of table 0 or 1.
bool build_run_level_table(int table, RunLevelTable* out);

// 24-bit escape word for a (run, level) without a code word: 000001, run in 6
// bits, level in 12-bit two's complement. level in -2047..2047, run 0..63.
inline std::uint32_t run_level_escape(int run, int level) {
  return (static_cast<std::uint32_t>(run + 64) << 12) | (static_cast<std::uint32_t>(level) & 0xFFFu);
}
inline constexpr int kRunLevelEscapeLength = 24;

// ---------------------------------------------------------------------------
// Dispatch table
// ---------------------------------------------------------------------------

struct VideoTable {
  void (*fdct_u8)(const std::uint8_t* src, std::ptrdiff_t stride, std::int16_t out[64]);
  void (*fdct_s16)(const std::int16_t* src, std::ptrdiff_t stride, std::int16_t out[64]);
  void (*idct_u8)(const std::int16_t in[64], std::uint8_t* dst, std::ptrdiff_t stride);
  void (*idct_s16)(const std::int16_t in[64], std::int16_t* dst, std::ptrdiff_t stride);

  int (*quant_intra_ac)(const std::int16_t coef[64], std::int16_t level[64], int q, const float recip[64]);
  int (*quant_inter_matrix)(const std::int16_t coef[64], std::int16_t level[64], int q, const float recip[64]);
  int (*quant_inter_flat)(const std::int16_t coef[64], std::int16_t level[64], int q);
  void (*dequant_intra)(const std::int16_t level[64], std::int16_t coef[64], const std::uint8_t matrix[64], int q,
                        int intra_dc_precision);
  void (*dequant_inter)(const std::int16_t level[64], std::int16_t coef[64], const std::uint8_t matrix[64],
                        int q);

  Activity (*activity_u8)(const std::uint8_t* src, std::ptrdiff_t stride);
  Activity (*activity_s16)(const std::int16_t* src, std::ptrdiff_t stride);
  BlockStats (*block_stats_u8)(const std::uint8_t* src, std::ptrdiff_t stride);
  BlockStats (*block_stats_s16)(const std::int16_t* src, std::ptrdiff_t stride);
  void (*mb_block_stats_u8)(const std::uint8_t* src, std::ptrdiff_t stride, bool field, BlockStats out[4]);
  void (*mb_block_stats_s16)(const std::int16_t* src, std::ptrdiff_t stride, bool field, BlockStats out[4]);

  std::uint32_t (*sad16)(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                         std::ptrdiff_t ref_stride, int height);
  void (*sad16_x4)(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* const ref[4],
                   std::ptrdiff_t ref_stride, int height, std::uint32_t out[4]);
  std::uint32_t (*sad16_half)(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                              std::ptrdiff_t ref_stride, int height, int half);
  void (*sad16_cross)(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                      std::ptrdiff_t ref_stride, int height, int half, std::uint32_t out[4]);
  void (*sad16_cross_full)(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                           std::ptrdiff_t ref_stride, int height, std::uint32_t out[4]);
  void (*sad16_cross_full3)(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                            std::ptrdiff_t ref_stride, int height, int skip, std::uint32_t out[4]);
  void (*sad16_cross_hv)(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                         std::ptrdiff_t ref_stride, int height, int half, std::uint32_t out[4]);
  std::uint32_t (*sad8x8)(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                          std::ptrdiff_t ref_stride);
  void (*pred_stats16)(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                       std::ptrdiff_t ref_stride, int height, int half, PredStats out[]);

  void (*pred_error)(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                     std::ptrdiff_t ref_stride, int half, int width, int height, std::int16_t* out,
                     std::ptrdiff_t out_stride);
  void (*pred_error_bi)(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref_a,
                        std::ptrdiff_t ref_a_stride, int half_a, const std::uint8_t* ref_b,
                        std::ptrdiff_t ref_b_stride, int half_b, int width, int height, std::int16_t* out,
                        std::ptrdiff_t out_stride);
  void (*reconstruct)(const std::uint8_t* ref, std::ptrdiff_t ref_stride, int half, const std::int16_t* residual,
                      std::ptrdiff_t residual_stride, int width, int height, std::uint8_t* dst,
                      std::ptrdiff_t dst_stride);
  void (*reconstruct_bi)(const std::uint8_t* ref_a, std::ptrdiff_t ref_a_stride, int half_a,
                         const std::uint8_t* ref_b, std::ptrdiff_t ref_b_stride, int half_b,
                         const std::int16_t* residual, std::ptrdiff_t residual_stride, int width, int height,
                         std::uint8_t* dst, std::ptrdiff_t dst_stride);

  void (*copy_block_u8)(const std::uint8_t* src, std::ptrdiff_t src_stride, std::uint8_t* dst,
                        std::ptrdiff_t dst_stride, int width, int height);
  void (*fill_block_u8)(std::uint8_t* dst, std::ptrdiff_t stride, int width, int height, std::uint8_t value);
  void (*zero_block_s16)(std::int16_t* dst, std::ptrdiff_t stride, int width, int height);

  std::uint64_t (*scan_mask)(const std::int16_t level[64], const ScanMask& mask);

  bool (*fdct_s16_or_zero)(const std::int16_t* src, std::ptrdiff_t stride, const FdctZeroLimits& limits,
                           std::int16_t out[64]);

  const char* name;  // of the variant set, for benchmarks and test names
};

// The best table not above `level` (the scalar reference for Level::Scalar).
// Only call it with a level the processor runs (<= detected_level()).
const VideoTable* video_table(Level level);

namespace video_detail {
// The table the public functions call through, set while the library loads or
// by the first call, whichever comes first (constant-initialised, so callers
// in other libraries' static initialisers see null and pick it themselves).
extern std::atomic<const VideoTable*> g_active;
[[gnu::cold, gnu::noinline]] const VideoTable& pick_active();
}  // namespace video_detail

// The table the public functions call through. A loop that calls kernels many
// times may hold it; the public functions are inline calls through it.
inline const VideoTable& video_active() {
  const VideoTable* t = video_detail::g_active.load(std::memory_order_relaxed);
  return t ? *t : video_detail::pick_active();
}

inline void fdct8x8_u8(const std::uint8_t* src, std::ptrdiff_t stride, std::int16_t out[64]) {
  video_active().fdct_u8(src, stride, out);
}
inline void fdct8x8_s16(const std::int16_t* src, std::ptrdiff_t stride, std::int16_t out[64]) {
  video_active().fdct_s16(src, stride, out);
}
inline bool fdct8x8_s16_or_zero(const std::int16_t* src, std::ptrdiff_t stride, const FdctZeroLimits& limits,
                                std::int16_t out[64]) {
  return video_active().fdct_s16_or_zero(src, stride, limits, out);
}
inline void idct8x8_u8(const std::int16_t in[64], std::uint8_t* dst, std::ptrdiff_t stride) {
  video_active().idct_u8(in, dst, stride);
}
inline void idct8x8_s16(const std::int16_t in[64], std::int16_t* dst, std::ptrdiff_t stride) {
  video_active().idct_s16(in, dst, stride);
}
inline int quant_intra_ac(const std::int16_t coef[64], std::int16_t level[64], int q, const float recip[64]) {
  return video_active().quant_intra_ac(coef, level, q, recip);
}
inline int quant_inter_matrix(const std::int16_t coef[64], std::int16_t level[64], int q, const float recip[64]) {
  return video_active().quant_inter_matrix(coef, level, q, recip);
}
inline int quant_inter_flat(const std::int16_t coef[64], std::int16_t level[64], int q) {
  return video_active().quant_inter_flat(coef, level, q);
}
inline void dequant_intra(const std::int16_t level[64], std::int16_t coef[64], const std::uint8_t matrix[64], int q,
                          int intra_dc_precision) {
  video_active().dequant_intra(level, coef, matrix, q, intra_dc_precision);
}
inline void dequant_inter(const std::int16_t level[64], std::int16_t coef[64], const std::uint8_t matrix[64], int q) {
  video_active().dequant_inter(level, coef, matrix, q);
}
inline Activity activity16x16_u8(const std::uint8_t* src, std::ptrdiff_t stride) {
  return video_active().activity_u8(src, stride);
}
inline Activity activity16x16_s16(const std::int16_t* src, std::ptrdiff_t stride) {
  return video_active().activity_s16(src, stride);
}
inline BlockStats block_stats8x8_u8(const std::uint8_t* src, std::ptrdiff_t stride) {
  return video_active().block_stats_u8(src, stride);
}
inline BlockStats block_stats8x8_s16(const std::int16_t* src, std::ptrdiff_t stride) {
  return video_active().block_stats_s16(src, stride);
}
inline void mb_block_stats_u8(const std::uint8_t* src, std::ptrdiff_t stride, bool field, BlockStats out[4]) {
  video_active().mb_block_stats_u8(src, stride, field, out);
}
inline void mb_block_stats_s16(const std::int16_t* src, std::ptrdiff_t stride, bool field, BlockStats out[4]) {
  video_active().mb_block_stats_s16(src, stride, field, out);
}
inline std::uint32_t sad16(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                           std::ptrdiff_t ref_stride, int height) {
  return video_active().sad16(cur, cur_stride, ref, ref_stride, height);
}
inline void sad16_x4(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* const ref[4],
                     std::ptrdiff_t ref_stride, int height, std::uint32_t out[4]) {
  video_active().sad16_x4(cur, cur_stride, ref, ref_stride, height, out);
}
inline std::uint32_t sad16_half(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                                std::ptrdiff_t ref_stride, int height, int half) {
  return video_active().sad16_half(cur, cur_stride, ref, ref_stride, height, half);
}
inline void sad16_cross(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                        std::ptrdiff_t ref_stride, int height, int half, std::uint32_t out[4]) {
  video_active().sad16_cross(cur, cur_stride, ref, ref_stride, height, half, out);
}
inline void sad16_cross_full(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                             std::ptrdiff_t ref_stride, int height, std::uint32_t out[4]) {
  video_active().sad16_cross_full(cur, cur_stride, ref, ref_stride, height, out);
}
inline void sad16_cross_full3(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                              std::ptrdiff_t ref_stride, int height, int skip, std::uint32_t out[4]) {
  video_active().sad16_cross_full3(cur, cur_stride, ref, ref_stride, height, skip, out);
}
inline void sad16_cross_hv(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                           std::ptrdiff_t ref_stride, int height, int half, std::uint32_t out[4]) {
  video_active().sad16_cross_hv(cur, cur_stride, ref, ref_stride, height, half, out);
}
inline std::uint32_t sad8x8(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                            std::ptrdiff_t ref_stride) {
  return video_active().sad8x8(cur, cur_stride, ref, ref_stride);
}
inline void pred_stats16(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                         std::ptrdiff_t ref_stride, int height, int half, PredStats out[]) {
  video_active().pred_stats16(cur, cur_stride, ref, ref_stride, height, half, out);
}
inline void pred_error(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                       std::ptrdiff_t ref_stride, int half, int width, int height, std::int16_t* out,
                       std::ptrdiff_t out_stride) {
  video_active().pred_error(cur, cur_stride, ref, ref_stride, half, width, height, out, out_stride);
}
inline void pred_error_bi(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref_a,
                          std::ptrdiff_t ref_a_stride, int half_a, const std::uint8_t* ref_b,
                          std::ptrdiff_t ref_b_stride, int half_b, int width, int height, std::int16_t* out,
                          std::ptrdiff_t out_stride) {
  video_active().pred_error_bi(cur, cur_stride, ref_a, ref_a_stride, half_a, ref_b, ref_b_stride, half_b, width,
                               height, out, out_stride);
}
inline void reconstruct(const std::uint8_t* ref, std::ptrdiff_t ref_stride, int half, const std::int16_t* residual,
                        std::ptrdiff_t residual_stride, int width, int height, std::uint8_t* dst,
                        std::ptrdiff_t dst_stride) {
  video_active().reconstruct(ref, ref_stride, half, residual, residual_stride, width, height, dst, dst_stride);
}
inline void reconstruct_bi(const std::uint8_t* ref_a, std::ptrdiff_t ref_a_stride, int half_a,
                           const std::uint8_t* ref_b, std::ptrdiff_t ref_b_stride, int half_b,
                           const std::int16_t* residual, std::ptrdiff_t residual_stride, int width, int height,
                           std::uint8_t* dst, std::ptrdiff_t dst_stride) {
  video_active().reconstruct_bi(ref_a, ref_a_stride, half_a, ref_b, ref_b_stride, half_b, residual, residual_stride,
                                width, height, dst, dst_stride);
}
inline void copy_block_u8(const std::uint8_t* src, std::ptrdiff_t src_stride, std::uint8_t* dst,
                          std::ptrdiff_t dst_stride, int width, int height) {
  video_active().copy_block_u8(src, src_stride, dst, dst_stride, width, height);
}
inline void fill_block_u8(std::uint8_t* dst, std::ptrdiff_t stride, int width, int height, std::uint8_t value) {
  video_active().fill_block_u8(dst, stride, width, height, value);
}
inline void zero_block_s16(std::int16_t* dst, std::ptrdiff_t stride, int width, int height) {
  video_active().zero_block_s16(dst, stride, width, height);
}
inline std::uint64_t scan_mask(const std::int16_t level[64], const ScanMask& mask) {
  return video_active().scan_mask(level, mask);
}

}  // namespace vk
