// AVX2 variants of the video family, bit-exact with the scalar references.
// Kernels where 256 bits do not pay keep their SSE2 variants.
#include <immintrin.h>

#include <algorithm>

#include "video_simd.h"

namespace vk::video_detail {
namespace avx2 {
namespace {

inline __m256i two_rows(const void* r0, const void* r1) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(load16(r0)), load16(r1), 1);
}

inline std::uint32_t hsum_sad256(__m256i v) {
  const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return hsum_sad(s);
}

inline std::uint32_t hsum_epi32_256(__m256i v) {
  return hsum_epi32(_mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
}

// The transform passes of the SSE2 file with both column halves in one
// register: lane 0 holds columns 0..3, lane 1 columns 4..7.
struct Passes {
  static __m256i interleave(__m128i a, __m128i b) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi16(a, b)), _mm_unpackhi_epi16(a, b), 1);
  }
  static __m256i madd2(__m256i a, __m256i b, std::int32_t ka, std::int32_t kb) {
    return _mm256_add_epi32(_mm256_madd_epi16(a, _mm256_set1_epi32(ka)), _mm256_madd_epi16(b, _mm256_set1_epi32(kb)));
  }
  // Two outputs from their 32-bit sums; packs works per lane, giving
  // [first 0..3, second 0..3 | first 4..7, second 4..7], so reorder quadwords.
  static void finish(__m256i first, __m256i second, __m256i round, __m128i count, __m128i& out_first,
                     __m128i& out_second) {
    const __m256i p = _mm256_permute4x64_epi64(
        _mm256_packs_epi32(_mm256_sra_epi32(_mm256_add_epi32(first, round), count),
                           _mm256_sra_epi32(_mm256_add_epi32(second, round), count)),
        _MM_SHUFFLE(3, 1, 2, 0));
    out_first = _mm256_castsi256_si128(p);
    out_second = _mm256_extracti128_si256(p, 1);
  }

  static void plain(const __m128i in[8], const PassConstants& k, int shift, __m128i out[8]) {
    __m256i x[4];
    for (int j = 0; j < 4; ++j) x[j] = interleave(in[2 * j], in[2 * j + 1]);
    const __m256i round = _mm256_set1_epi32(1 << (shift - 1));
    const __m128i count = _mm_cvtsi32_si128(shift);
    for (int o = 0; o < 8; o += 2) {
      const __m256i s0 = _mm256_add_epi32(madd2(x[0], x[1], k.pairs[o][0], k.pairs[o][1]),
                                          madd2(x[2], x[3], k.pairs[o][2], k.pairs[o][3]));
      const __m256i s1 = _mm256_add_epi32(madd2(x[0], x[1], k.pairs[o + 1][0], k.pairs[o + 1][1]),
                                          madd2(x[2], x[3], k.pairs[o + 1][2], k.pairs[o + 1][3]));
      finish(s0, s1, round, count, out[o], out[o + 1]);
    }
  }

  static void in_sym(const __m128i in[8], const SymConstants& k, int shift, __m128i out[8]) {
    __m128i s[4], d[4];
    for (int x = 0; x < 4; ++x) {
      s[x] = _mm_add_epi16(in[x], in[7 - x]);
      d[x] = _mm_sub_epi16(in[x], in[7 - x]);
    }
    const __m256i s01 = interleave(s[0], s[1]), s23 = interleave(s[2], s[3]);
    const __m256i d01 = interleave(d[0], d[1]), d23 = interleave(d[2], d[3]);
    const __m256i round = _mm256_set1_epi32(1 << (shift - 1));
    const __m128i count = _mm_cvtsi32_si128(shift);
    for (int j = 0; j < 4; ++j)
      finish(madd2(s01, s23, k.a[j][0], k.a[j][1]), madd2(d01, d23, k.b[j][0], k.b[j][1]), round, count, out[2 * j],
             out[2 * j + 1]);
  }

  static void out_sym(const __m128i in[8], const SymConstants& k, int shift, __m128i out[8]) {
    const __m256i e0 = interleave(in[0], in[2]), e1 = interleave(in[4], in[6]);
    const __m256i o0 = interleave(in[1], in[3]), o1 = interleave(in[5], in[7]);
    const __m256i round = _mm256_set1_epi32(1 << (shift - 1));
    const __m128i count = _mm_cvtsi32_si128(shift);
    for (int x = 0; x < 4; ++x) {
      const __m256i e = madd2(e0, e1, k.a[x][0], k.a[x][1]), o = madd2(o0, o1, k.b[x][0], k.b[x][1]);
      finish(_mm256_add_epi32(e, o), _mm256_sub_epi32(e, o), round, count, out[x], out[7 - x]);
    }
  }
};

}  // namespace

namespace {

// level = clamp(trunc((F * step) * R), -2047, 2047) for all 64; returns the
// non-zero count. src must not alias dst (callers copy first when they do).
int quant_matrix(const std::int16_t* src, std::int16_t* dst, int q, const float recip[64]) {
  const __m256d step = _mm256_set1_pd(16.0 / q);
  const __m256i lim = _mm256_set1_epi16(2047), nlim = _mm256_set1_epi16(-2047);
  int zeros = 0;
  for (int i = 0; i < 64; i += 16) {
    __m128i q32[4];
    for (int h = 0; h < 4; ++h) {
      const __m128i c32 = _mm_cvtepi16_epi32(load8(reinterpret_cast<const std::uint8_t*>(src + i + 4 * h)));
      const __m256d v = _mm256_mul_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(c32), step),
                                      _mm256_cvtps_pd(_mm_loadu_ps(recip + i + 4 * h)));
      q32[h] = _mm256_cvttpd_epi32(v);
    }
    const __m256i l32a = _mm256_inserti128_si256(_mm256_castsi128_si256(q32[0]), q32[2], 1);
    const __m256i l32b = _mm256_inserti128_si256(_mm256_castsi128_si256(q32[1]), q32[3], 1);
    // packs per lane: [0..3, 4..7 | 8..11, 12..15] is already in order.
    const __m256i l = _mm256_max_epi16(_mm256_min_epi16(_mm256_packs_epi32(l32a, l32b), lim), nlim);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), l);
    zeros += __builtin_popcount(
                 static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(l, _mm256_setzero_si256())))) /
             2;
  }
  return 64 - zeros;
}

}  // namespace

int quant_intra_ac(const std::int16_t coef[64], std::int16_t level[64], int q, const float recip[64]) {
  alignas(32) std::int16_t tmp[64];
  const int count = quant_matrix(coef, tmp, q, recip);
  std::copy(tmp + 1, tmp + 64, level + 1);
  return count - (tmp[0] != 0);
}

int quant_inter_matrix(const std::int16_t coef[64], std::int16_t level[64], int q, const float recip[64]) {
  alignas(32) std::int16_t tmp[64];
  const int count = quant_matrix(coef, tmp, q, recip);
  std::copy(tmp, tmp + 64, level);
  return count;
}

int quant_inter_flat(const std::int16_t coef[64], std::int16_t level[64], int q) {
  const __m256i lim = _mm256_set1_epi16(2047), nlim = _mm256_set1_epi16(-2047);
  const __m256i m = _mm256_set1_epi16(static_cast<std::int16_t>((65536 + q / 2) / q));
  int zeros = 0;
  for (int i = 0; i < 64; i += 16) {
    __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coef + i));
    if (q != 1) {
      const __m256i s = _mm256_srai_epi16(c, 15);
      const __m256i a = _mm256_sub_epi16(_mm256_xor_si256(c, s), s);
      c = _mm256_sub_epi16(_mm256_xor_si256(_mm256_mulhi_epu16(a, m), s), s);
    }
    c = _mm256_max_epi16(_mm256_min_epi16(c, lim), nlim);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(level + i), c);
    zeros += __builtin_popcount(
                 static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(c, _mm256_setzero_si256())))) /
             2;
  }
  return 64 - zeros;
}

namespace {

template <bool kIntra>
void dequant_rows(const std::int16_t level[64], std::int16_t coef[64], const std::uint8_t matrix[64], int q) {
  const __m256i zero = _mm256_setzero_si256(), qv = _mm256_set1_epi16(static_cast<std::int16_t>(q));
  const __m256i lim = _mm256_set1_epi16(2047), nlim = _mm256_set1_epi16(-2048), bias = _mm256_set1_epi32(31);
  for (int i = 0; i < 64; i += 16) {
    const __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(level + i));
    __m256i t = _mm256_add_epi16(l, l);
    if (!kIntra) t = _mm256_add_epi16(_mm256_sub_epi16(t, _mm256_cmpgt_epi16(l, zero)), _mm256_cmpgt_epi16(zero, l));
    const __m256i wq = _mm256_mullo_epi16(_mm256_cvtepu8_epi16(load16(matrix + i)), qv);
    const __m256i plo = _mm256_mullo_epi16(t, wq), phi = _mm256_mulhi_epi16(t, wq);
    __m256i p0 = _mm256_unpacklo_epi16(plo, phi), p1 = _mm256_unpackhi_epi16(plo, phi);
    p0 = _mm256_srai_epi32(_mm256_add_epi32(p0, _mm256_and_si256(_mm256_srai_epi32(p0, 31), bias)), 5);
    p1 = _mm256_srai_epi32(_mm256_add_epi32(p1, _mm256_and_si256(_mm256_srai_epi32(p1, 31), bias)), 5);
    // unpack and packs both work per lane, so the order comes back unchanged.
    const __m256i r = _mm256_max_epi16(_mm256_min_epi16(_mm256_packs_epi32(p0, p1), lim), nlim);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(coef + i), r);
  }
}

}  // namespace

Activity activity_s16(const std::int16_t* src, std::ptrdiff_t stride) {
  __m256i r[16];
  for (int y = 0; y < 16; ++y) r[y] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + y * stride));
  const __m256i ones = _mm256_set1_epi16(1);
  auto absdiff = [&](__m256i a, __m256i b) { return _mm256_madd_epi16(_mm256_abs_epi16(_mm256_sub_epi16(a, b)), ones); };
  __m256i frame = _mm256_setzero_si256(), field = frame;
  for (int i = 0; i < 15; ++i) {
    if (i != 7) frame = _mm256_add_epi32(frame, absdiff(r[i], r[i + 1]));
    if (i < 14) field = _mm256_add_epi32(field, absdiff(r[i], r[i + 2]));
  }
  return {hsum_epi32_256(frame), hsum_epi32_256(field)};
}

void mb_block_stats_s16(const std::int16_t* src, std::ptrdiff_t stride, bool field, BlockStats out[4]) {
  const std::ptrdiff_t s = field ? 2 * stride : stride;
  const std::int16_t* lower = field ? src + stride : src + 8 * stride;
  const __m256i ones = _mm256_set1_epi16(1);
  for (int half = 0; half < 2; ++half) {
    const std::int16_t* p = half ? lower : src;
    __m256i sum = _mm256_setzero_si256(), sq = sum;
    for (int y = 0; y < 8; ++y) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + y * s));
      sum = _mm256_add_epi32(sum, _mm256_madd_epi16(v, ones));
      sq = _mm256_add_epi32(sq, _mm256_madd_epi16(v, v));
    }
    // Lane 0: the left block, lane 1: the right block.
    for (int b = 0; b < 2; ++b) {
      const __m128i sb = b ? _mm256_extracti128_si256(sum, 1) : _mm256_castsi256_si128(sum);
      const __m128i qb = b ? _mm256_extracti128_si256(sq, 1) : _mm256_castsi256_si128(sq);
      const std::int64_t ts = static_cast<std::int32_t>(hsum_epi32(sb)), tq = hsum_epi32(qb);
      out[2 * half + b] = {static_cast<std::int32_t>(ts), static_cast<std::int32_t>((64 * tq - ts * ts) / 4096)};
    }
  }
}

std::uint32_t sad16(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                    std::ptrdiff_t ref_stride, int height) {
  __m256i s = _mm256_setzero_si256();
  for (int y = 0; y < height; y += 2) {
    const __m256i c = two_rows(cur + y * cur_stride, cur + (y + 1) * cur_stride);
    const __m256i r = two_rows(ref + y * ref_stride, ref + (y + 1) * ref_stride);
    s = _mm256_add_epi64(s, _mm256_sad_epu8(c, r));
  }
  return hsum_sad256(s);
}

void sad16_x4(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* const ref[4],
              std::ptrdiff_t ref_stride, int height, std::uint32_t out[4]) {
  __m256i s[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
  for (int y = 0; y < height; y += 2) {
    const __m256i c = two_rows(cur + y * cur_stride, cur + (y + 1) * cur_stride);
    for (int k = 0; k < 4; ++k) {
      const std::uint8_t* r = ref[k] + y * ref_stride;
      s[k] = _mm256_add_epi64(s[k], _mm256_sad_epu8(c, two_rows(r, r + ref_stride)));
    }
  }
  for (int k = 0; k < 4; ++k) out[k] = hsum_sad256(s[k]);
}

std::uint32_t sad16_half(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                         std::ptrdiff_t ref_stride, int height, int half) {
  __m256i s = _mm256_setzero_si256();
  switch (half & 3) {
    case 0: return sad16(cur, cur_stride, ref, ref_stride, height);
    case kHalfX:
      for (int y = 0; y < height; y += 2) {
        const std::uint8_t* r = ref + y * ref_stride;
        const __m256i p = _mm256_avg_epu8(two_rows(r, r + ref_stride), two_rows(r + 1, r + ref_stride + 1));
        s = _mm256_add_epi64(s, _mm256_sad_epu8(two_rows(cur + y * cur_stride, cur + (y + 1) * cur_stride), p));
      }
      break;
    case kHalfY:
      for (int y = 0; y < height; y += 2) {
        const std::uint8_t* r = ref + y * ref_stride;
        const __m256i p = _mm256_avg_epu8(two_rows(r, r + ref_stride), two_rows(r + ref_stride, r + 2 * ref_stride));
        s = _mm256_add_epi64(s, _mm256_sad_epu8(two_rows(cur + y * cur_stride, cur + (y + 1) * cur_stride), p));
      }
      break;
    default: {
      const __m256i one = _mm256_set1_epi8(1);
      for (int y = 0; y < height; y += 2) {
        const std::uint8_t* r = ref + y * ref_stride;
        const __m256i a = two_rows(r, r + ref_stride), b = two_rows(r + 1, r + ref_stride + 1);
        const __m256i c = two_rows(r + ref_stride, r + 2 * ref_stride);
        const __m256i d = two_rows(r + ref_stride + 1, r + 2 * ref_stride + 1);
        const __m256i ab = _mm256_avg_epu8(a, b), cd = _mm256_avg_epu8(c, d);
        const __m256i odd = _mm256_and_si256(_mm256_or_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d)),
                                             _mm256_and_si256(_mm256_xor_si256(ab, cd), one));
        const __m256i p = _mm256_sub_epi8(_mm256_avg_epu8(ab, cd), odd);
        s = _mm256_add_epi64(s, _mm256_sad_epu8(two_rows(cur + y * cur_stride, cur + (y + 1) * cur_stride), p));
      }
      break;
    }
  }
  return hsum_sad256(s);
}

void pred_stats16(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                  std::ptrdiff_t ref_stride, int height, int half, PredStats out[]) {
  const __m128i zero = _mm_setzero_si128();
  for (int b = 0; b < height / 8; ++b) {
    __m128i ps = zero;
    __m256i se = _mm256_setzero_si256();
    for (int y = 8 * b; y < 8 * b + 8; ++y) {
      const __m128i p = predict_row<true>(ref + y * ref_stride, ref_stride, half);
      ps = _mm_add_epi64(ps, _mm_sad_epu8(p, zero));
      const __m256i d = _mm256_sub_epi16(_mm256_cvtepu8_epi16(load16(cur + y * cur_stride)), _mm256_cvtepu8_epi16(p));
      se = _mm256_add_epi32(se, _mm256_madd_epi16(d, d));
    }
    // Lane 0 holds columns 0..7 (left block), lane 1 columns 8..15.
    out[2 * b] = {_mm_cvtsi128_si32(ps), static_cast<std::int32_t>(hsum_epi32(_mm256_castsi256_si128(se)))};
    out[2 * b + 1] = {_mm_cvtsi128_si32(_mm_srli_si128(ps, 8)),
                      static_cast<std::int32_t>(hsum_epi32(_mm256_extracti128_si256(se, 1)))};
  }
}

namespace {

template <bool kBi>
void pred_error16(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref_a,
                  std::ptrdiff_t ref_a_stride, int half_a, const std::uint8_t* ref_b, std::ptrdiff_t ref_b_stride,
                  int half_b, int height, std::int16_t* out, std::ptrdiff_t out_stride) {
  for (int y = 0; y < height; ++y) {
    __m128i p = predict_row<true>(ref_a + y * ref_a_stride, ref_a_stride, half_a);
    if (kBi) p = _mm_avg_epu8(p, predict_row<true>(ref_b + y * ref_b_stride, ref_b_stride, half_b));
    const __m256i e = _mm256_sub_epi16(_mm256_cvtepu8_epi16(load16(cur + y * cur_stride)), _mm256_cvtepu8_epi16(p));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + y * out_stride), e);
  }
}

template <bool kBi>
void reconstruct16(const std::uint8_t* ref_a, std::ptrdiff_t ref_a_stride, int half_a, const std::uint8_t* ref_b,
                   std::ptrdiff_t ref_b_stride, int half_b, const std::int16_t* residual,
                   std::ptrdiff_t residual_stride, int height, std::uint8_t* dst, std::ptrdiff_t dst_stride) {
  for (int y = 0; y < height; ++y) {
    __m128i p = predict_row<true>(ref_a + y * ref_a_stride, ref_a_stride, half_a);
    if (kBi) p = _mm_avg_epu8(p, predict_row<true>(ref_b + y * ref_b_stride, ref_b_stride, half_b));
    if (residual) {
      const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(residual + y * residual_stride));
      const __m256i v = _mm256_adds_epi16(_mm256_cvtepu8_epi16(p), r);
      p = _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    }
    store16(dst + y * dst_stride, p);
  }
}

}  // namespace

void pred_error(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                std::ptrdiff_t ref_stride, int half, int width, int height, std::int16_t* out,
                std::ptrdiff_t out_stride) {
  if (width == 16)
    return pred_error16<false>(cur, cur_stride, ref, ref_stride, half, nullptr, 0, 0, height, out, out_stride);
  if (width == 8)
    return pred_error_rows<false>(cur, cur_stride, ref, ref_stride, half, nullptr, 0, 0, 8, height, out, out_stride);
  scalar::pred_error(cur, cur_stride, ref, ref_stride, half, width, height, out, out_stride);
}

void pred_error_bi(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref_a,
                   std::ptrdiff_t ref_a_stride, int half_a, const std::uint8_t* ref_b,
                   std::ptrdiff_t ref_b_stride, int half_b, int width, int height, std::int16_t* out,
                   std::ptrdiff_t out_stride) {
  if (width == 16)
    return pred_error16<true>(cur, cur_stride, ref_a, ref_a_stride, half_a, ref_b, ref_b_stride, half_b, height, out,
                              out_stride);
  if (width == 8)
    return pred_error_rows<true>(cur, cur_stride, ref_a, ref_a_stride, half_a, ref_b, ref_b_stride, half_b, 8, height,
                                 out, out_stride);
  scalar::pred_error_bi(cur, cur_stride, ref_a, ref_a_stride, half_a, ref_b, ref_b_stride, half_b, width, height, out,
                        out_stride);
}

void reconstruct(const std::uint8_t* ref, std::ptrdiff_t ref_stride, int half, const std::int16_t* residual,
                 std::ptrdiff_t residual_stride, int width, int height, std::uint8_t* dst,
                 std::ptrdiff_t dst_stride) {
  if (width == 16)
    return reconstruct16<false>(ref, ref_stride, half, nullptr, 0, 0, residual, residual_stride, height, dst,
                                dst_stride);
  if (width == 8)
    return reconstruct_rows<false>(ref, ref_stride, half, nullptr, 0, 0, residual, residual_stride, 8, height, dst,
                                   dst_stride);
  scalar::reconstruct(ref, ref_stride, half, residual, residual_stride, width, height, dst, dst_stride);
}

void reconstruct_bi(const std::uint8_t* ref_a, std::ptrdiff_t ref_a_stride, int half_a,
                    const std::uint8_t* ref_b, std::ptrdiff_t ref_b_stride, int half_b,
                    const std::int16_t* residual, std::ptrdiff_t residual_stride, int width, int height,
                    std::uint8_t* dst, std::ptrdiff_t dst_stride) {
  if (width == 16)
    return reconstruct16<true>(ref_a, ref_a_stride, half_a, ref_b, ref_b_stride, half_b, residual, residual_stride,
                               height, dst, dst_stride);
  if (width == 8)
    return reconstruct_rows<true>(ref_a, ref_a_stride, half_a, ref_b, ref_b_stride, half_b, residual, residual_stride,
                                  8, height, dst, dst_stride);
  scalar::reconstruct_bi(ref_a, ref_a_stride, half_a, ref_b, ref_b_stride, half_b, residual, residual_stride, width,
                         height, dst, dst_stride);
}

std::uint64_t scan_levels(const std::int16_t level[64], const std::uint8_t scan[64], std::int16_t out[64]) {
  for (int i = 0; i < 64; ++i) out[i] = level[scan[i]];
  const __m256i zero = _mm256_setzero_si256();
  std::uint64_t mask = 0;
  for (int i = 0; i < 64; i += 32) {
    const __m256i a = _mm256_cmpeq_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(out + i)), zero);
    const __m256i b = _mm256_cmpeq_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(out + i + 16)), zero);
    // packs interleaves the 128-bit lanes; the permute puts the bytes back in order.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi16(a, b), 0xD8);
    const auto zeros = static_cast<std::uint32_t>(_mm256_movemask_epi8(packed));
    mask |= static_cast<std::uint64_t>(~zeros) << i;
  }
  return mask;
}

}  // namespace avx2

const VideoTable kAvx2Table = {
    fdct_u8_with<avx2::Passes>,
    fdct_s16_with<avx2::Passes>,
    idct_u8_with<avx2::Passes>,
    idct_s16_with<avx2::Passes>,
    avx2::quant_intra_ac,
    avx2::quant_inter_matrix,
    avx2::quant_inter_flat,
    dequant_intra_with<avx2::dequant_rows<true>>,
    dequant_inter_with<avx2::dequant_rows<false>>,
    sse2::activity_u8,
    avx2::activity_s16,
    sse2::block_stats_u8,
    sse2::block_stats_s16,
    sse2::mb_block_stats_u8,
    avx2::mb_block_stats_s16,
    avx2::sad16,
    avx2::sad16_x4,
    avx2::sad16_half,
    sse2::sad8x8,
    avx2::pred_stats16,
    avx2::pred_error,
    avx2::pred_error_bi,
    avx2::reconstruct,
    avx2::reconstruct_bi,
    sse2::copy_block_u8,
    sse2::fill_block_u8,
    sse2::zero_block_s16,
    avx2::scan_levels,
    avx2::scan_mask,
    "avx2",
};

}  // namespace vk::video_detail
