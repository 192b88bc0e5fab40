// Public entry points of the video family: each calls the variant picked once
// for this processor.
#include "video_internal.h"

namespace vk {
namespace {

const VideoTable* const kTables[4] = {&video_detail::kScalarTable, &video_detail::kSse2Table, nullptr,
                                      &video_detail::kAvx2Table};

const VideoTable& active() {
  static const VideoTable* const table = video_table(active_level());
  return *table;
}

// Pick while the library loads, so no call pays for the first-use check's race.
[[maybe_unused]] const VideoTable& g_picked_at_load = active();

}  // namespace

const VideoTable* video_table(Level level) { return pick_table(kTables, level); }

void fdct8x8_u8(const std::uint8_t* src, std::ptrdiff_t stride, std::int16_t out[64]) {
  active().fdct_u8(src, stride, out);
}
void fdct8x8_s16(const std::int16_t* src, std::ptrdiff_t stride, std::int16_t out[64]) {
  active().fdct_s16(src, stride, out);
}
void idct8x8_u8(const std::int16_t in[64], std::uint8_t* dst, std::ptrdiff_t stride) {
  active().idct_u8(in, dst, stride);
}
void idct8x8_s16(const std::int16_t in[64], std::int16_t* dst, std::ptrdiff_t stride) {
  active().idct_s16(in, dst, stride);
}
int quant_intra_ac(const std::int16_t coef[64], std::int16_t level[64], int q, const float recip[64]) {
  return active().quant_intra_ac(coef, level, q, recip);
}
int quant_inter_matrix(const std::int16_t coef[64], std::int16_t level[64], int q, const float recip[64]) {
  return active().quant_inter_matrix(coef, level, q, recip);
}
int quant_inter_flat(const std::int16_t coef[64], std::int16_t level[64], int q) {
  return active().quant_inter_flat(coef, level, q);
}
void dequant_intra(const std::int16_t level[64], std::int16_t coef[64], const std::uint8_t matrix[64], int q,
                   int intra_dc_precision) {
  active().dequant_intra(level, coef, matrix, q, intra_dc_precision);
}
void dequant_inter(const std::int16_t level[64], std::int16_t coef[64], const std::uint8_t matrix[64], int q) {
  active().dequant_inter(level, coef, matrix, q);
}
Activity activity16x16_u8(const std::uint8_t* src, std::ptrdiff_t stride) { return active().activity_u8(src, stride); }
Activity activity16x16_s16(const std::int16_t* src, std::ptrdiff_t stride) {
  return active().activity_s16(src, stride);
}
BlockStats block_stats8x8_u8(const std::uint8_t* src, std::ptrdiff_t stride) {
  return active().block_stats_u8(src, stride);
}
BlockStats block_stats8x8_s16(const std::int16_t* src, std::ptrdiff_t stride) {
  return active().block_stats_s16(src, stride);
}
void mb_block_stats_u8(const std::uint8_t* src, std::ptrdiff_t stride, bool field, BlockStats out[4]) {
  active().mb_block_stats_u8(src, stride, field, out);
}
void mb_block_stats_s16(const std::int16_t* src, std::ptrdiff_t stride, bool field, BlockStats out[4]) {
  active().mb_block_stats_s16(src, stride, field, out);
}
std::uint32_t sad16(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                    std::ptrdiff_t ref_stride, int height) {
  return active().sad16(cur, cur_stride, ref, ref_stride, height);
}
void sad16_x4(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* const ref[4],
              std::ptrdiff_t ref_stride, int height, std::uint32_t out[4]) {
  active().sad16_x4(cur, cur_stride, ref, ref_stride, height, out);
}
std::uint32_t sad16_half(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                         std::ptrdiff_t ref_stride, int height, int half) {
  return active().sad16_half(cur, cur_stride, ref, ref_stride, height, half);
}
void sad16_cross(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                 std::ptrdiff_t ref_stride, int height, int half, std::uint32_t out[4]) {
  active().sad16_cross(cur, cur_stride, ref, ref_stride, height, half, out);
}
std::uint32_t sad8x8(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                     std::ptrdiff_t ref_stride) {
  return active().sad8x8(cur, cur_stride, ref, ref_stride);
}
void pred_stats16(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                  std::ptrdiff_t ref_stride, int height, int half, PredStats out[]) {
  active().pred_stats16(cur, cur_stride, ref, ref_stride, height, half, out);
}
void pred_error(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                std::ptrdiff_t ref_stride, int half, int width, int height, std::int16_t* out,
                std::ptrdiff_t out_stride) {
  active().pred_error(cur, cur_stride, ref, ref_stride, half, width, height, out, out_stride);
}
void pred_error_bi(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref_a,
                   std::ptrdiff_t ref_a_stride, int half_a, const std::uint8_t* ref_b,
                   std::ptrdiff_t ref_b_stride, int half_b, int width, int height, std::int16_t* out,
                   std::ptrdiff_t out_stride) {
  active().pred_error_bi(cur, cur_stride, ref_a, ref_a_stride, half_a, ref_b, ref_b_stride, half_b, width, height,
                         out, out_stride);
}
void reconstruct(const std::uint8_t* ref, std::ptrdiff_t ref_stride, int half, const std::int16_t* residual,
                 std::ptrdiff_t residual_stride, int width, int height, std::uint8_t* dst,
                 std::ptrdiff_t dst_stride) {
  active().reconstruct(ref, ref_stride, half, residual, residual_stride, width, height, dst, dst_stride);
}
void reconstruct_bi(const std::uint8_t* ref_a, std::ptrdiff_t ref_a_stride, int half_a,
                    const std::uint8_t* ref_b, std::ptrdiff_t ref_b_stride, int half_b,
                    const std::int16_t* residual, std::ptrdiff_t residual_stride, int width, int height,
                    std::uint8_t* dst, std::ptrdiff_t dst_stride) {
  active().reconstruct_bi(ref_a, ref_a_stride, half_a, ref_b, ref_b_stride, half_b, residual, residual_stride, width,
                          height, dst, dst_stride);
}
void copy_block_u8(const std::uint8_t* src, std::ptrdiff_t src_stride, std::uint8_t* dst,
                   std::ptrdiff_t dst_stride, int width, int height) {
  active().copy_block_u8(src, src_stride, dst, dst_stride, width, height);
}
void fill_block_u8(std::uint8_t* dst, std::ptrdiff_t stride, int width, int height, std::uint8_t value) {
  active().fill_block_u8(dst, stride, width, height, value);
}
void zero_block_s16(std::int16_t* dst, std::ptrdiff_t stride, int width, int height) {
  active().zero_block_s16(dst, stride, width, height);
}
std::uint64_t scan_mask(const std::int16_t level[64], const ScanMask& mask) { return active().scan_mask(level, mask); }

}  // namespace vk
