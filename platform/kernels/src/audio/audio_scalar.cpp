// Scalar references of the audio kernels, their constant tables and dispatch.
#include <cmath>
#include <cstring>

#include "audio_internal.h"

namespace vk {
namespace audio_detail {
namespace {

// Runs the audio kernels as plain loops and routes the public calls to one variant of them. A
// public function goes through active(), which settles on a kernel table at first use, and from
// there to the scalar or SIMD form of the same job. The filter bank keeps its history in a
// PolyphaseState that polyphase_init must clear before the first polyphase_analyze. The FFT keeps
// its constants in a block the caller owns: size it with rfft_spec_size, fill it with rfft_init,
// and rfft_forward then only reads it.
const float kWindowC[512] = {
#include "analysis_window.inc"
};

// The 64-byte alignment is part of the contract: the SSE2 filter bank reads both arrays with
// aligned loads, which fault on a misaligned address.
struct PolyTables {
  alignas(64) float window[512];
  alignas(64) float matrix[32 * 64];
  PolyTables() {
    for (int m = 0; m < 512; ++m) window[m] = kWindowC[511 - m] * (1.0f / 32768.0f);
    for (int k = 0; k < 32; ++k) {
      for (int q = 0; q < 64; ++q) {
        // The folded window is in reversed order too, so the column index is turned round here: q
        // = 47 gives i - 16 = 0 and a cosine of 1 in each row.
        const double i = 63 - q;
        matrix[k * 64 + q] = static_cast<float>(std::cos((2 * k + 1) * (i - 16) * M_PI / 64.0));
      }
    }
  }
};

const PolyTables& poly_tables() {
  static const PolyTables t;
  return t;
}

}  // namespace

const float* polyphase_window() { return poly_tables().window; }
const float* polyphase_matrix() { return poly_tables().matrix; }

// Each sample is stored twice, 512 apart, so the last 512 samples can be read as one contiguous
// run without wrapping. pos has to stay a multiple of 32 below 512: at pos 480 the writes land on
// 480..511 and 992..1023, pos wraps to 0 and the window reads ring[0..511].
void polyphase_analyze_scalar(PolyphaseState* s, const float* in, float* out) {
  int p = s->pos;
  for (int i = 0; i < 32; ++i) {
    s->ring[p + i] = in[i];
    s->ring[p + i + 512] = in[i];
  }
  p = (p + 32) & 511;
  s->pos = p;
  // pos has already moved on, so x starts at the oldest sample and the 32 new ones sit at
  // x[480..511].
  const float* x = s->ring + p;
  const float* w = polyphase_window();
  float y[64];
  for (int q = 0; q < 64; ++q) y[q] = x[q] * w[q];
  // Folds the eight windowed blocks of 64 into one, which leaves the matrixing 64 products per
  // band instead of 512.
  for (int j = 1; j < 8; ++j) {
    for (int q = 0; q < 64; ++q) y[q] += x[q + 64 * j] * w[q + 64 * j];
  }
  const float* mr = polyphase_matrix();
  for (int k = 0; k < 32; ++k) {
    float acc = 0.0f;
    for (int q = 0; q < 64; ++q) acc += mr[k * 64 + q] * y[q];
    out[k] = acc;
  }
}

// work receives 2m floats and must not overlap in, because the entries are read out of order while
// work is filled from the front.
void rfft_load(const void* spec, const float* in, float* work) {
  const int m = static_cast<const RfftHeader*>(spec)->m;
  const std::uint16_t* br = rfft_bitrev(spec);
  // The real input read as m complex values, in bit-reversed order.
  for (int i = 0; i < m; ++i) {
    const int j = br[i];
    work[2 * i] = in[2 * j];
    work[2 * i + 1] = in[2 * j + 1];
  }
}

// Works in place and expects the stages for all shorter lengths to have run on work already. len
// is a power of two from 2 to m.
void rfft_stage_scalar(const void* spec, float* work, int len) {
  const int m = static_cast<const RfftHeader*>(spec)->m;
  const float* tw = rfft_tw(spec);
  const int half = len >> 1;
  // One twiddle table made for length m serves each stage by striding: with m = 8 and len = 4 the
  // step is 2, so k = 1 uses pair 2, which is -i.
  const int step = m / len;
  for (int base = 0; base < m; base += len) {
    for (int k = 0; k < half; ++k) {
      const float wr = tw[2 * k * step], wi = tw[2 * k * step + 1];
      float* a = work + 2 * (base + k);
      float* b = work + 2 * (base + k + half);
      const float tr = b[0] * wr - b[1] * wi;
      const float ti = b[0] * wi + b[1] * wr;
      // b is written before a because both results need the old a.
      b[0] = a[0] - tr;
      b[1] = a[1] - ti;
      a[0] += tr;
      a[1] += ti;
    }
  }
}

// Separates the spectra of the even and odd samples that were packed as real and imaginary parts,
// then joins them with the split twiddles. out takes 2m + 2 floats and must not overlap work,
// since bin k also reads the mirrored entry m - k.
void rfft_split_out(const void* spec, const float* work, float* out) {
  const int m = static_cast<const RfftHeader*>(spec)->m;
  const float* sp = rfft_split(spec);
  // Bins 0 and m are purely real and both come from work[0..1], so they are handled outside the
  // loop.
  out[0] = work[0] + work[1];
  out[1] = 0.0f;
  out[2 * m] = work[0] - work[1];
  out[2 * m + 1] = 0.0f;
  for (int k = 1; k < m; ++k) {
    const float zr = work[2 * k], zi = work[2 * k + 1];
    const float cr = work[2 * (m - k)], ci = -work[2 * (m - k) + 1];
    const float er = 0.5f * (zr + cr), ei = 0.5f * (zi + ci);
    // (z - c) / 2i
    const float orr = 0.5f * (zi - ci), oi = -0.5f * (zr - cr);
    const float wr = sp[2 * k], wi = sp[2 * k + 1];
    out[2 * k] = er + orr * wr - oi * wi;
    out[2 * k + 1] = ei + orr * wi + oi * wr;
  }
}

void rfft_forward_scalar(const void* spec, const float* in, float* out, float* work) {
  const int m = static_cast<const RfftHeader*>(spec)->m;
  rfft_load(spec, in, work);
  // With order 1, m is 1 and no stage runs; the split alone yields the sum and difference of the
  // two samples.
  for (int len = 2; len <= m; len <<= 1) rfft_stage_scalar(spec, work, len);
  rfft_split_out(spec, work, out);
}

void deinterleave_s16_scalar(const std::int16_t* in, int channels, int ch, int n, float* out) {
  // Values keep their 16-bit range; no scaling to 1.0 takes place.
  for (int i = 0; i < n; ++i) out[i] = in[i * channels + ch];
}
void vmul_scalar(const float* a, const float* b, float* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = a[i] * b[i];
}
void vscale_scalar(const float* a, float c, float* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = a[i] * c;
}
void power_spectrum_scalar(const float* x, float* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = x[2 * i] * x[2 * i] + x[2 * i + 1] * x[2 * i + 1];
}
void complex_magnitude_scalar(const float* x, float* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = std::sqrt(x[2 * i] * x[2 * i] + x[2 * i + 1] * x[2 * i + 1]);
}
void vmax_const_scalar(const float* a, float c, float* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = a[i] > c ? a[i] : c;
}
float vsum_scalar(const float* a, int n) {
  float s = 0.0f;
  for (int i = 0; i < n; ++i) s += a[i];
  return s;
}
float vdot_scalar(const float* a, const float* b, int n) {
  float s = 0.0f;
  for (int i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}
// Returns 0 for an empty run. A NaN fails the comparison and so does not affect the result.
float vmax_abs_scalar(const float* a, int n) {
  float m = 0.0f;
  for (int i = 0; i < n; ++i) {
    const float v = std::fabs(a[i]);
    if (v > m) m = v;
  }
  return m;
}
// m is row-major with n floats per row and no padding; the row offset is widened to long before
// the multiplication.
void matvec_scalar(const float* m, const float* x, float* y, int rows, int n) {
  for (int r = 0; r < rows; ++r) y[r] = vdot_scalar(m + static_cast<long>(r) * n, x, n);
}

const AudioTable kAudioScalar = {
    polyphase_analyze_scalar, rfft_forward_scalar,    deinterleave_s16_scalar, vmul_scalar,
    vscale_scalar,            power_spectrum_scalar,  complex_magnitude_scalar, vmax_const_scalar,
    vsum_scalar,              vdot_scalar,            vmax_abs_scalar,          matvec_scalar,
};

}  // namespace audio_detail

using namespace audio_detail;

const AudioTable* audio_table(Level level) {
  // The third slot is null since this kernel set defines no table for that level; pick_table
  // decides what stands in for it.
  static const AudioTable* const tables[4] = {&kAudioScalar, &kAudioSse2, nullptr, &kAudioAvx2};
  return pick_table(tables, level);
}

namespace {
const AudioTable& active() {
  static const AudioTable* const t = audio_table(active_level());
  return *t;
}
}  // namespace

// Zeroing sets pos to 0 and makes the history silence. Touching the tables here moves their
// construction out of the first analysis call.
void polyphase_init(PolyphaseState* state) {
  std::memset(static_cast<void*>(state), 0, sizeof(*state));
  (void)poly_tables();
}
void polyphase_analyze(PolyphaseState* s, const float* in32, float* out32) {
  active().polyphase_analyze(s, in32, out32);
}

std::size_t rfft_spec_size(int order) {
  const std::size_t m = std::size_t{1} << (order - 1);
  // Header, 4m bytes of twiddles, 8m of split twiddles and 2m of indices, rounded up to 16: order
  // 2 has m = 2, so 16 + 28 = 44 becomes 48. order must be at least 1.
  return (sizeof(RfftHeader) + 4 * m + 8 * m + 2 * m + 15) & ~std::size_t{15};
}

// The header goes first because rfft_split and rfft_bitrev find their arrays through h->m. The
// 16-bit indices hold m up to 65536, which is order 17.
void rfft_init(void* spec, int order) {
  auto* h = static_cast<RfftHeader*>(spec);
  h->order = order;
  h->n = 1 << order;
  h->m = h->n / 2;
  h->reserved = 0;
  const int m = h->m;
  auto* tw = const_cast<float*>(rfft_tw(spec));
  for (int k = 0; k < m / 2; ++k) {
    tw[2 * k] = static_cast<float>(std::cos(-2.0 * M_PI * k / m));
    tw[2 * k + 1] = static_cast<float>(std::sin(-2.0 * M_PI * k / m));
  }
  auto* sp = const_cast<float*>(rfft_split(spec));
  for (int k = 0; k < m; ++k) {
    sp[2 * k] = static_cast<float>(std::cos(-2.0 * M_PI * k / h->n));
    sp[2 * k + 1] = static_cast<float>(std::sin(-2.0 * M_PI * k / h->n));
  }
  auto* br = const_cast<std::uint16_t*>(rfft_bitrev(spec));
  const int bits = order - 1;
  for (int i = 0; i < m; ++i) {
    int r = 0;
    // Mirrors the low bits of i: with order 4 there are 3 bits, so 1 (001) maps to 4 (100) and 3
    // (011) to 6 (110).
    for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
    br[i] = static_cast<std::uint16_t>(r);
  }
}
void rfft_forward(const void* spec, const float* in, float* out, float* work) {
  active().rfft_forward(spec, in, out, work);
}

void deinterleave_s16(const std::int16_t* in, int channels, int ch, int n, float* out) {
  active().deinterleave_s16(in, channels, ch, n, out);
}
void vmul(const float* a, const float* b, float* out, int n) { active().vmul(a, b, out, n); }
void vscale(const float* a, float c, float* out, int n) { active().vscale(a, c, out, n); }
void power_spectrum(const float* cplx, float* out, int n) { active().power_spectrum(cplx, out, n); }
void complex_magnitude(const float* cplx, float* out, int n) {
  active().complex_magnitude(cplx, out, n);
}
void vmax_const(const float* a, float c, float* out, int n) { active().vmax_const(a, c, out, n); }
float vsum(const float* a, int n) { return active().vsum(a, n); }
float vdot(const float* a, const float* b, int n) { return active().vdot(a, b, n); }
float vmax_abs(const float* a, int n) { return active().vmax_abs(a, n); }
void matvec(const float* m, const float* x, float* y, int rows, int n) {
  active().matvec(m, x, y, rows, n);
}

}  // namespace vk
