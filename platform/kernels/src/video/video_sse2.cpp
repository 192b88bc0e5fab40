// SSE2 variants of the video family, bit-exact with the scalar references.
#include <emmintrin.h>

#include <algorithm>

#include "video_simd.h"

namespace vk::video_detail {
namespace sse2 {
namespace {

// The transform passes (see video_simd.h): each column half (lo: columns 0..3,
// hi: 4..7) is a 32-bit sum of madd products of interleaved row pairs.
struct Passes {
  // Adds the rounding term, shifts, and packs columns 0..3 and 4..7 back into one row. The pack
  // saturates to int16_t, which matches sat16 in the scalar transform.
  static __m128i finish(__m128i lo, __m128i hi, __m128i round, __m128i count) {
    return _mm_packs_epi32(_mm_sra_epi32(_mm_add_epi32(lo, round), count),
                           _mm_sra_epi32(_mm_add_epi32(hi, round), count));
  }
  // Each constant carries two basis factors, so one madd forms row0 * m0 + row1 * m1 for four
  // columns. Adding the a and b results covers four input rows.
  static void madd2(__m128i al, __m128i ah, __m128i bl, __m128i bh, std::int32_t ka, std::int32_t kb, __m128i& lo,
                    __m128i& hi) {
    const __m128i ma = _mm_set1_epi32(ka), mb = _mm_set1_epi32(kb);
    lo = _mm_add_epi32(_mm_madd_epi16(al, ma), _mm_madd_epi16(bl, mb));
    hi = _mm_add_epi32(_mm_madd_epi16(ah, ma), _mm_madd_epi16(bh, mb));
  }

  // The unfolded form: every output takes all eight input rows as four pairs. The second forward
  // pass uses it.
  static void plain(const __m128i in[8], const PassConstants& k, int shift, __m128i out[8]) {
    __m128i lo[4], hi[4];
    // Interleaving neighbouring rows puts the two factors of each column side by side, as madd
    // needs. It is done once here because all eight outputs reuse the same pairs.
    for (int j = 0; j < 4; ++j) {
      lo[j] = _mm_unpacklo_epi16(in[2 * j], in[2 * j + 1]);
      hi[j] = _mm_unpackhi_epi16(in[2 * j], in[2 * j + 1]);
    }
    const __m128i round = _mm_set1_epi32(1 << (shift - 1));
    const __m128i count = _mm_cvtsi32_si128(shift);
    for (int o = 0; o < 8; ++o) {
      __m128i l0, h0, l1, h1;
      madd2(lo[0], hi[0], lo[1], hi[1], k.pairs[o][0], k.pairs[o][1], l0, h0);
      madd2(lo[2], hi[2], lo[3], hi[3], k.pairs[o][2], k.pairs[o][3], l1, h1);
      out[o] = finish(_mm_add_epi32(l0, l1), _mm_add_epi32(h0, h1), round, count);
    }
  }

  // Folds the inputs about the middle, so each output needs four products per column instead of
  // eight.
  static void in_sym(const __m128i in[8], const SymConstants& k, int shift, __m128i out[8]) {
    __m128i s[4], d[4];
    for (int x = 0; x < 4; ++x) {
      // These are wrapping 16-bit operations, so the sum and difference of a mirrored pair must
      // fit in int16_t. Pixels less 128 stay within -256..254 for the sum and -255..255 for the
      // difference.
      s[x] = _mm_add_epi16(in[x], in[7 - x]);
      d[x] = _mm_sub_epi16(in[x], in[7 - x]);
    }
    const __m128i s01l = _mm_unpacklo_epi16(s[0], s[1]), s01h = _mm_unpackhi_epi16(s[0], s[1]);
    const __m128i s23l = _mm_unpacklo_epi16(s[2], s[3]), s23h = _mm_unpackhi_epi16(s[2], s[3]);
    const __m128i d01l = _mm_unpacklo_epi16(d[0], d[1]), d01h = _mm_unpackhi_epi16(d[0], d[1]);
    const __m128i d23l = _mm_unpacklo_epi16(d[2], d[3]), d23h = _mm_unpackhi_epi16(d[2], d[3]);
    const __m128i round = _mm_set1_epi32(1 << (shift - 1));
    const __m128i count = _mm_cvtsi32_si128(shift);
    // Even basis rows are symmetric and need only the sums; odd rows are antisymmetric and need
    // only the differences. One round therefore yields outputs 2j and 2j + 1.
    for (int j = 0; j < 4; ++j) {
      __m128i lo, hi;
      madd2(s01l, s01h, s23l, s23h, k.a[j][0], k.a[j][1], lo, hi);
      out[2 * j] = finish(lo, hi, round, count);
      madd2(d01l, d01h, d23l, d23h, k.b[j][0], k.b[j][1], lo, hi);
      out[2 * j + 1] = finish(lo, hi, round, count);
    }
  }

  // Folds the outputs: the even and odd input rows are summed separately, and each pair of sums
  // gives two mirrored outputs.
  static void out_sym(const __m128i in[8], const SymConstants& k, int shift, __m128i out[8]) {
    const __m128i e0l = _mm_unpacklo_epi16(in[0], in[2]), e0h = _mm_unpackhi_epi16(in[0], in[2]);
    const __m128i e1l = _mm_unpacklo_epi16(in[4], in[6]), e1h = _mm_unpackhi_epi16(in[4], in[6]);
    const __m128i o0l = _mm_unpacklo_epi16(in[1], in[3]), o0h = _mm_unpackhi_epi16(in[1], in[3]);
    const __m128i o1l = _mm_unpacklo_epi16(in[5], in[7]), o1h = _mm_unpackhi_epi16(in[5], in[7]);
    const __m128i round = _mm_set1_epi32(1 << (shift - 1));
    const __m128i count = _mm_cvtsi32_si128(shift);
    for (int x = 0; x < 4; ++x) {
      __m128i el, eh, ol, oh;
      madd2(e0l, e0h, e1l, e1h, k.a[x][0], k.a[x][1], el, eh);
      madd2(o0l, o0h, o1l, o1h, k.b[x][0], k.b[x][1], ol, oh);
      out[x] = finish(_mm_add_epi32(el, ol), _mm_add_epi32(eh, oh), round, count);
      // E and O are combined at full 32-bit precision and rounded afterwards. Rounding them
      // separately could change the last bit and break equality with the scalar pass.
      out[7 - x] = finish(_mm_sub_epi32(el, ol), _mm_sub_epi32(eh, oh), round, count);
    }
  }
};

// Rows of int16_t: (x + 32-bit lane sums) for statistics.
inline __m128i ones16() { return _mm_set1_epi16(1); }

// Two's complement addition gives the same bits for signed and unsigned lanes, so the unsigned sum
// can be reinterpreted.
inline std::int32_t hsum_s32(__m128i v) { return static_cast<std::int32_t>(hsum_epi32(v)); }

// Sum of eight non-negative 16-bit counters.
inline std::uint32_t count_lanes(__m128i v) { return hsum_epi32(_mm_madd_epi16(v, ones16())); }

}  // namespace

namespace {

// level = clamp(trunc((F * step) * R), -2047, 2047) over coefficients [first, 64).
int quant_matrix(const std::int16_t coef[64], std::int16_t level[64], int q, const float recip[64], int first) {
  // Works in double precision and multiplies in the same order as the scalar quantiser, since the
  // truncation below would expose any difference in rounding. first is 0 to quantise everything or
  // 1 to leave DC out.
  const __m128d step = _mm_set1_pd(quant_step(q));
  const __m128i lim = _mm_set1_epi16(2047), nlim = _mm_set1_epi16(-2047);
  __m128i zeros = _mm_setzero_si128();
  // The first store covers lanes 0..7 including DC, so the caller's value is kept here and put
  // back at the end when first is 1.
  std::int16_t first_saved = level[0];
  const std::int16_t* src = coef;
  for (int i = 0; i < 64; i += 8) {
    const __m128i c = load16(src + i);
    // Pairing each value with itself places it in the upper half of a 32-bit lane, and the
    // arithmetic shift brings it down with its sign: -5 becomes 0xFFFBFFFB, then -5.
    const __m128i c32lo = _mm_srai_epi32(_mm_unpacklo_epi16(c, c), 16);
    const __m128i c32hi = _mm_srai_epi32(_mm_unpackhi_epi16(c, c), 16);
    __m128i q32[2];
    for (int h = 0; h < 2; ++h) {
      const __m128i c32 = h ? c32hi : c32lo;
      const __m128 rf = _mm_loadu_ps(recip + i + 4 * h);
      // The conversions to double read only the two low lanes, so v0 takes elements 0 and 1, and
      // v1 gets elements 2 and 3 moved down.
      const __m128d v0 = _mm_mul_pd(_mm_mul_pd(_mm_cvtepi32_pd(c32), step), _mm_cvtps_pd(rf));
      const __m128d v1 = _mm_mul_pd(_mm_mul_pd(_mm_cvtepi32_pd(_mm_srli_si128(c32, 8)), step),
                                    _mm_cvtps_pd(_mm_movehl_ps(rf, rf)));
      // The conversion truncates toward zero like the scalar cast and leaves two integers in the
      // low half, so joining the low halves restores the order of four.
      q32[h] = _mm_unpacklo_epi64(_mm_cvttpd_epi32(v0), _mm_cvttpd_epi32(v1));
    }
    // The pack first limits values to int16_t, which cannot disturb the tighter clamp to
    // -2047..2047 that follows.
    const __m128i l = _mm_max_epi16(_mm_min_epi16(_mm_packs_epi32(q32[0], q32[1]), lim), nlim);
    store16(level + i, l);
    // A comparison hit is -1, so subtracting it counts one zero level. Each lane sees eight rows
    // and cannot exceed 8.
    zeros = _mm_sub_epi16(zeros, _mm_cmpeq_epi16(l, _mm_setzero_si128()));
  }
  int count = 64 - static_cast<int>(count_lanes(zeros));
  if (first == 1) {
    // DC went through the loop with the others, so take it out of the count if it was nonzero.
    // This has to happen before level[0] is overwritten with the saved value.
    count -= level[0] != 0;
    level[0] = first_saved;
  }
  return count;
}

}  // namespace

int quant_intra_ac(const std::int16_t coef[64], std::int16_t level[64], int q, const float recip[64]) {
  // coef may alias level: read the DC slot before it is written.
  if (coef == level) {
    std::int16_t tmp[64];
    std::copy(coef, coef + 64, tmp);
    return quant_matrix(tmp, level, q, recip, 1);
  }
  return quant_matrix(coef, level, q, recip, 1);
}

// Passing 0 keeps the computed DC level and includes it in the count.
int quant_inter_matrix(const std::int16_t coef[64], std::int16_t level[64], int q, const float recip[64]) {
  return quant_matrix(coef, level, q, recip, 0);
}

int quant_inter_flat(const std::int16_t coef[64], std::int16_t level[64], int q) {
  const __m128i lim = _mm_set1_epi16(2047), nlim = _mm_set1_epi16(-2047), zero = _mm_setzero_si128();
  // By the scalar formula q = 1 would need the multiplier 65536, which does not fit in 16 bits, so
  // the loop skips the multiply in that case. For q = 2 it is 32768, which fits only as an
  // unsigned value.
  const __m128i m = _mm_set1_epi16(static_cast<std::int16_t>(quant_flat_multiplier(q)));
  __m128i zeros = zero;
  for (int i = 0; i < 64; i += 8) {
    __m128i c = load16(coef + i);
    if (q != 1) {
      const __m128i s = _mm_srai_epi16(c, 15);
      // s is -1 for negative lanes and 0 otherwise, so the XOR and subtraction give the magnitude.
      // -32768 keeps its bit pattern, which the unsigned multiply reads as 32768.
      const __m128i a = _mm_sub_epi16(_mm_xor_si128(c, s), s);
      // The high half of the product is the magnitude divided by 65536 and rounded down; restoring
      // the sign makes this truncation toward zero. At q = 5, -12 becomes 12 * 13107 >> 16 = 2,
      // then -2.
      c = _mm_sub_epi16(_mm_xor_si128(_mm_mulhi_epu16(a, m), s), s);
    }
    c = _mm_max_epi16(_mm_min_epi16(c, lim), nlim);
    store16(level + i, c);
    zeros = _mm_sub_epi16(zeros, _mm_cmpeq_epi16(c, zero));
  }
  return 64 - static_cast<int>(count_lanes(zeros));
}

namespace {

// coef[i] = clamp(trunc(t[i] x W[i] x q / 32), -2048, 2047) with t = 2L (intra)
// or 2L + sign(L) (non-intra); levels in -2047..2047.
template <bool kIntra>
void dequant_rows(const std::int16_t level[64], std::int16_t coef[64], const std::uint8_t matrix[64], int q) {
  // Fills all 64 coefficients, DC included. The intra driver replaces coef[0] afterwards, and both
  // drivers then apply mismatch control.
  const __m128i zero = _mm_setzero_si128(), qv = _mm_set1_epi16(static_cast<std::int16_t>(q));
  const __m128i lim = _mm_set1_epi16(2047), nlim = _mm_set1_epi16(-2048), bias = _mm_set1_epi32(31);
  for (int i = 0; i < 64; i += 8) {
    const __m128i l = load16(level + i);
    __m128i t = _mm_add_epi16(l, l);
    // Comparison masks are -1 where true, so subtracting the first adds 1 to positive levels and
    // adding the second takes 1 from negative ones. With levels in -2047..2047, t stays within
    // -4095..4095.
    if (!kIntra) t = _mm_add_epi16(_mm_sub_epi16(t, _mm_cmpgt_epi16(l, zero)), _mm_cmpgt_epi16(zero, l));
    // The product of matrix entry and q must stay within 32767, because the next multiply treats
    // it as signed. With an entry of 255 that allows q up to 128, which gives 32640.
    const __m128i wq = _mm_mullo_epi16(_mm_unpacklo_epi8(load8(matrix + i), zero), qv);
    // The low and high product halves are interleaved next to rebuild the full 32-bit products.
    const __m128i plo = _mm_mullo_epi16(t, wq), phi = _mm_mulhi_epi16(t, wq);
    __m128i p0 = _mm_unpacklo_epi16(plo, phi), p1 = _mm_unpackhi_epi16(plo, phi);
    // An arithmetic shift rounds down, while the scalar division drops the fraction. Adding 31 to
    // negative products corrects this: -153 + 31 = -122, and -122 >> 5 = -4, the same as -153 /
    // 32.
    p0 = _mm_srai_epi32(_mm_add_epi32(p0, _mm_and_si128(_mm_srai_epi32(p0, 31), bias)), 5);
    p1 = _mm_srai_epi32(_mm_add_epi32(p1, _mm_and_si128(_mm_srai_epi32(p1, 31), bias)), 5);
    store16(coef + i, _mm_max_epi16(_mm_min_epi16(_mm_packs_epi32(p0, p1), lim), nlim));
  }
}

}  // namespace

// All 16 rows are loaded up front because most of them take part in several differences.
Activity activity_u8(const std::uint8_t* src, std::ptrdiff_t stride) {
  __m128i r[16];
  for (int y = 0; y < 16; ++y) r[y] = load16(src + y * stride);
  __m128i frame = _mm_setzero_si128(), field = _mm_setzero_si128();
  for (int i = 0; i < 15; ++i) {
    // Skipping the pair 7 and 8 follows the scalar rule that frame activity does not cross the 8x8
    // block edge.
    if (i != 7) frame = _mm_add_epi64(frame, _mm_sad_epu8(r[i], r[i + 1]));
    if (i < 14) field = _mm_add_epi64(field, _mm_sad_epu8(r[i], r[i + 2]));
  }
  return {hsum_sad(frame), hsum_sad(field)};
}

Activity activity_s16(const std::int16_t* src, std::ptrdiff_t stride) {
  __m128i r[16][2];
  for (int y = 0; y < 16; ++y) {
    r[y][0] = load16(src + y * stride);
    r[y][1] = load16(src + y * stride + 8);
  }
  // The larger of d and -d is the absolute difference, and madd with ones adds neighbours into
  // 32-bit lanes. The subtraction wraps, so differences must fit in int16_t; samples in -255..255
  // give at most 510.
  auto absdiff = [](__m128i a, __m128i b) {
    const __m128i d = _mm_sub_epi16(a, b);
    return _mm_madd_epi16(_mm_max_epi16(d, _mm_sub_epi16(_mm_setzero_si128(), d)), ones16());
  };
  __m128i frame = _mm_setzero_si128(), field = _mm_setzero_si128();
  for (int i = 0; i < 15; ++i) {
    if (i != 7)
      frame = _mm_add_epi32(frame, _mm_add_epi32(absdiff(r[i][0], r[i + 1][0]), absdiff(r[i][1], r[i + 1][1])));
    if (i < 14)
      field = _mm_add_epi32(field, _mm_add_epi32(absdiff(r[i][0], r[i + 2][0]), absdiff(r[i][1], r[i + 2][1])));
  }
  return {hsum_epi32(frame), hsum_epi32(field)};
}

// Only eight bytes are loaded and the upper half is zero, so the whole byte sum sits in the low
// lane and one scalar read is enough.
BlockStats block_stats_u8(const std::uint8_t* src, std::ptrdiff_t stride) {
  const __m128i zero = _mm_setzero_si128();
  __m128i s = zero, ss = zero;
  for (int y = 0; y < 8; ++y) {
    const __m128i p = load8(src + y * stride);
    s = _mm_add_epi64(s, _mm_sad_epu8(p, zero));
    const __m128i w = _mm_unpacklo_epi8(p, zero);
    ss = _mm_add_epi32(ss, _mm_madd_epi16(w, w));
  }
  return finish_stats(_mm_cvtsi128_si32(s), hsum_epi32(ss));
}

// madd with ones gives the signed sum and madd of the row with itself the squares, both in four
// 32-bit lanes. Samples in -255..255 give at most 64 * 65025 = 4161600 for the squares.
BlockStats block_stats_s16(const std::int16_t* src, std::ptrdiff_t stride) {
  __m128i s = _mm_setzero_si128(), ss = _mm_setzero_si128();
  for (int y = 0; y < 8; ++y) {
    const __m128i v = load16(src + y * stride);
    s = _mm_add_epi32(s, _mm_madd_epi16(v, ones16()));
    ss = _mm_add_epi32(ss, _mm_madd_epi16(v, v));
  }
  return finish_stats(hsum_s32(s), hsum_epi32(ss));
}

// Handles the left and right blocks together by reading 16 samples per row, so two sweeps of eight
// rows give all four results in the same order as the scalar version.
void mb_block_stats_u8(const std::uint8_t* src, std::ptrdiff_t stride, bool field, BlockStats out[4]) {
  const __m128i zero = _mm_setzero_si128();
  const std::ptrdiff_t s = field ? 2 * stride : stride;
  const std::uint8_t* lower = field ? src + stride : src + 8 * stride;
  // half selects the upper or lower pair of blocks here (even or odd lines in field mode); it is
  // not a half-sample mode.
  for (int half = 0; half < 2; ++half) {
    const std::uint8_t* p = half ? lower : src;
    __m128i sum = zero, sl = zero, sr = zero;
    for (int y = 0; y < 8; ++y) {
      const __m128i v = load16(p + y * s);
      // The SAD against zero sums bytes 0..7 and 8..15 separately, which are exactly the left and
      // right blocks.
      sum = _mm_add_epi64(sum, _mm_sad_epu8(v, zero));
      const __m128i l = _mm_unpacklo_epi8(v, zero), h = _mm_unpackhi_epi8(v, zero);
      sl = _mm_add_epi32(sl, _mm_madd_epi16(l, l));
      sr = _mm_add_epi32(sr, _mm_madd_epi16(h, h));
    }
    out[2 * half] = finish_stats(_mm_cvtsi128_si32(sum), hsum_epi32(sl));
    out[2 * half + 1] = finish_stats(_mm_cvtsi128_si32(_mm_srli_si128(sum, 8)), hsum_epi32(sr));
  }
}

void mb_block_stats_s16(const std::int16_t* src, std::ptrdiff_t stride, bool field, BlockStats out[4]) {
  const std::ptrdiff_t s = field ? 2 * stride : stride;
  const std::int16_t* lower = field ? src + stride : src + 8 * stride;
  for (int half = 0; half < 2; ++half) {
    const std::int16_t* p = half ? lower : src;
    __m128i suml = _mm_setzero_si128(), sumr = suml, sql = suml, sqr = suml;
    for (int y = 0; y < 8; ++y) {
      // A row of 16 int16_t samples fills two registers, one for each block, so every block has
      // its own sum and square accumulators.
      const __m128i l = load16(p + y * s), h = load16(p + y * s + 8);
      suml = _mm_add_epi32(suml, _mm_madd_epi16(l, ones16()));
      sumr = _mm_add_epi32(sumr, _mm_madd_epi16(h, ones16()));
      sql = _mm_add_epi32(sql, _mm_madd_epi16(l, l));
      sqr = _mm_add_epi32(sqr, _mm_madd_epi16(h, h));
    }
    out[2 * half] = finish_stats(hsum_s32(suml), hsum_epi32(sql));
    out[2 * half + 1] = finish_stats(hsum_s32(sumr), hsum_epi32(sqr));
  }
}

// Each SAD leaves two partial sums, one for each eight bytes, and they are added together only
// after the last row.
std::uint32_t sad16(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                    std::ptrdiff_t ref_stride, int height) {
  __m128i s = _mm_setzero_si128();
  for (int y = 0; y < height; ++y)
    s = _mm_add_epi64(s, _mm_sad_epu8(load16(cur + y * cur_stride), load16(ref + y * ref_stride)));
  return hsum_sad(s);
}

// Compares one current block with four candidates and loads each current row once for all of them.
// The candidates share a single stride.
void sad16_x4(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* const ref[4],
              std::ptrdiff_t ref_stride, int height, std::uint32_t out[4]) {
  __m128i s[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  for (int y = 0; y < height; ++y) {
    const __m128i c = load16(cur + y * cur_stride);
    for (int k = 0; k < 4; ++k) s[k] = _mm_add_epi64(s[k], _mm_sad_epu8(c, load16(ref[k] + y * ref_stride)));
  }
  for (int k = 0; k < 4; ++k) out[k] = hsum_sad(s[k]);
}

std::uint32_t sad16_half(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                         std::ptrdiff_t ref_stride, int height, int half) {
  __m128i s = _mm_setzero_si128();
  switch (half & 3) {
    case 0: return sad16(cur, cur_stride, ref, ref_stride, height);
    case kHalfX:
      for (int y = 0; y < height; ++y, cur += cur_stride, ref += ref_stride)
        s = _mm_add_epi64(s, _mm_sad_epu8(load16(cur), _mm_avg_epu8(load16(ref), load16(ref + 1))));
      break;
    // The lower row of one line is the upper row of the next, so it is carried over and each
    // reference row is loaded once. The loop reads height + 1 reference rows.
    case kHalfY: {
      __m128i above = load16(ref);
      for (int y = 0; y < height; ++y, cur += cur_stride) {
        ref += ref_stride;
        const __m128i below = load16(ref);
        s = _mm_add_epi64(s, _mm_sad_epu8(load16(cur), _mm_avg_epu8(above, below)));
        above = below;
      }
      break;
    }
    default: {
      // Both the raw rows and their rounded pair mean are carried, because avg4 needs the raw bits
      // to correct the double rounding of averaged averages.
      __m128i a = load16(ref), b = load16(ref + 1), ab = _mm_avg_epu8(a, b);
      for (int y = 0; y < height; ++y, cur += cur_stride) {
        ref += ref_stride;
        const __m128i c = load16(ref), d = load16(ref + 1), cd = _mm_avg_epu8(c, d);
        s = _mm_add_epi64(s, _mm_sad_epu8(load16(cur), avg4(a, b, c, d, ab, cd)));
        a = c;
        b = d;
        ab = cd;
      }
      break;
    }
  }
  return hsum_sad(s);
}

// load8 clears the upper eight bytes, so the upper partial sum is zero and only the low lane has
// to be read.
std::uint32_t sad8x8(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                     std::ptrdiff_t ref_stride) {
  __m128i s = _mm_setzero_si128();
  for (int y = 0; y < 8; ++y)
    s = _mm_add_epi64(s, _mm_sad_epu8(load8(cur + y * cur_stride), load8(ref + y * ref_stride)));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(s));
}

void pred_stats16(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                  std::ptrdiff_t ref_stride, int height, int half, PredStats out[]) {
  const __m128i zero = _mm_setzero_si128();
  // Each pass covers eight lines across the full width and writes a left and a right entry, so
  // height 16 gives four results.
  for (int b = 0; b < height / 8; ++b) {
    __m128i ps = zero, sl = zero, sr = zero;
    for (int y = 8 * b; y < 8 * b + 8; ++y) {
      const __m128i p = predict_row<true>(ref + y * ref_stride, ref_stride, half);
      const __m128i c = load16(cur + y * cur_stride);
      ps = _mm_add_epi64(ps, _mm_sad_epu8(p, zero));
      // Widening to 16 bits before subtracting keeps the sign of the error, which madd then
      // squares and adds in pairs.
      const __m128i dl = _mm_sub_epi16(_mm_unpacklo_epi8(c, zero), _mm_unpacklo_epi8(p, zero));
      const __m128i dh = _mm_sub_epi16(_mm_unpackhi_epi8(c, zero), _mm_unpackhi_epi8(p, zero));
      sl = _mm_add_epi32(sl, _mm_madd_epi16(dl, dl));
      sr = _mm_add_epi32(sr, _mm_madd_epi16(dh, dh));
    }
    out[2 * b] = {_mm_cvtsi128_si32(ps), hsum_s32(sl)};
    out[2 * b + 1] = {_mm_cvtsi128_si32(_mm_srli_si128(ps, 8)), hsum_s32(sr)};
  }
}


// Widths other than 8 and 16 are not part of the macroblock layer; they take
// the scalar path.
void pred_error(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                std::ptrdiff_t ref_stride, int half, int width, int height, std::int16_t* out,
                std::ptrdiff_t out_stride) {
  if (width != 8 && width != 16) return scalar::pred_error(cur, cur_stride, ref, ref_stride, half, width, height, out, out_stride);
  // With the one-reference form the second reference is not read, so null and zeros are passed in
  // its place.
  pred_error_rows<false>(cur, cur_stride, ref, ref_stride, half, nullptr, 0, 0, width, height, out, out_stride);
}

void pred_error_bi(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref_a,
                   std::ptrdiff_t ref_a_stride, int half_a, const std::uint8_t* ref_b,
                   std::ptrdiff_t ref_b_stride, int half_b, int width, int height, std::int16_t* out,
                   std::ptrdiff_t out_stride) {
  if (width != 8 && width != 16)
    return scalar::pred_error_bi(cur, cur_stride, ref_a, ref_a_stride, half_a, ref_b, ref_b_stride, half_b, width,
                                 height, out, out_stride);
  pred_error_rows<true>(cur, cur_stride, ref_a, ref_a_stride, half_a, ref_b, ref_b_stride, half_b, width, height, out,
                        out_stride);
}

void reconstruct(const std::uint8_t* ref, std::ptrdiff_t ref_stride, int half, const std::int16_t* residual,
                 std::ptrdiff_t residual_stride, int width, int height, std::uint8_t* dst,
                 std::ptrdiff_t dst_stride) {
  if (width != 8 && width != 16)
    return scalar::reconstruct(ref, ref_stride, half, residual, residual_stride, width, height, dst, dst_stride);
  // residual may be null here too; the row kernel then stores the prediction unchanged.
  reconstruct_rows<false>(ref, ref_stride, half, nullptr, 0, 0, residual, residual_stride, width, height, dst,
                          dst_stride);
}

void reconstruct_bi(const std::uint8_t* ref_a, std::ptrdiff_t ref_a_stride, int half_a,
                    const std::uint8_t* ref_b, std::ptrdiff_t ref_b_stride, int half_b,
                    const std::int16_t* residual, std::ptrdiff_t residual_stride, int width, int height,
                    std::uint8_t* dst, std::ptrdiff_t dst_stride) {
  if (width != 8 && width != 16)
    return scalar::reconstruct_bi(ref_a, ref_a_stride, half_a, ref_b, ref_b_stride, half_b, residual,
                                  residual_stride, width, height, dst, dst_stride);
  reconstruct_rows<true>(ref_a, ref_a_stride, half_a, ref_b, ref_b_stride, half_b, residual, residual_stride, width,
                         height, dst, dst_stride);
}

// Macroblock-sized blocks (8 or 16 wide) in registers; other widths take the
// scalar loops, whose per-row library calls cost more than the rows here.
void copy_block_u8(const std::uint8_t* src, std::ptrdiff_t src_stride, std::uint8_t* dst,
                   std::ptrdiff_t dst_stride, int width, int height) {
  if (width == 16) {
    for (int y = 0; y < height; ++y) store16(dst + y * dst_stride, load16(src + y * src_stride));
  } else if (width == 8) {
    // Loads and stores exactly eight bytes, so samples to the right of the block are not touched.
    for (int y = 0; y < height; ++y) store8(dst + y * dst_stride, load8(src + y * src_stride));
  } else {
    scalar::copy_block_u8(src, src_stride, dst, dst_stride, width, height);
  }
}

void fill_block_u8(std::uint8_t* dst, std::ptrdiff_t stride, int width, int height, std::uint8_t value) {
  const __m128i v = _mm_set1_epi8(static_cast<char>(value));
  if (width == 16) {
    for (int y = 0; y < height; ++y) store16(dst + y * stride, v);
  } else if (width == 8) {
    for (int y = 0; y < height; ++y) store8(dst + y * stride, v);
  } else {
    scalar::fill_block_u8(dst, stride, width, height, value);
  }
}

// The stride counts int16_t elements. One register holds eight of them, so a 16-wide row takes two
// stores.
void zero_block_s16(std::int16_t* dst, std::ptrdiff_t stride, int width, int height) {
  const __m128i zero = _mm_setzero_si128();
  if (width == 16) {
    for (int y = 0; y < height; ++y) store16(dst + y * stride, zero), store16(dst + y * stride + 8, zero);
  } else if (width == 8) {
    for (int y = 0; y < height; ++y) store16(dst + y * stride, zero);
  } else {
    scalar::zero_block_s16(dst, stride, width, height);
  }
}

}  // namespace sse2

// Listed in the same order as the scalar table, since the entries are positional. The transform
// entries are the shared drivers built on Passes; the two inverse ones fall back to the scalar
// transform when a coefficient row is too large for the 16-bit intermediate.
const VideoTable kSse2Table = {
    fdct_u8_with<sse2::Passes>,
    fdct_s16_with<sse2::Passes>,
    idct_u8_with<sse2::Passes>,
    idct_s16_with<sse2::Passes>,
    sse2::quant_intra_ac,
    sse2::quant_inter_matrix,
    sse2::quant_inter_flat,
    dequant_intra_with<sse2::dequant_rows<true>>,
    dequant_inter_with<sse2::dequant_rows<false>>,
    sse2::activity_u8,
    sse2::activity_s16,
    sse2::block_stats_u8,
    sse2::block_stats_s16,
    sse2::mb_block_stats_u8,
    sse2::mb_block_stats_s16,
    sse2::sad16,
    sse2::sad16_x4,
    sse2::sad16_half,
    sse2::sad16_cross,
    sse2::sad16_cross_full,
    sse2::sad16_cross_full3,
    sse2::sad16_cross_hv,
    sse2::sad8x8,
    sse2::pred_stats16,
    sse2::pred_error,
    sse2::pred_error_bi,
    sse2::reconstruct,
    sse2::reconstruct_bi,
    sse2::copy_block_u8,
    sse2::fill_block_u8,
    sse2::zero_block_s16,
    sse2::scan_mask,
    sse2::fdct_s16_or_zero,
    "sse2",
};

}  // namespace vk::video_detail
