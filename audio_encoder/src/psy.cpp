#include "vav/mpa/psy.h"

#include <cmath>
#include <cstring>

#include "layer3_tables.h"
#include "mpa_tables.h"
#include "vav/mpa/mpaenc.h"
#include "vk/audio.h"

namespace VAV {

// Returns the share of a masker's energy that reaches the maskee, as a linear factor. At equal
// positions x is 0, u is clamped to 0 and y comes to about 0 dB, so the result is about 1. Far
// away, y falls by about 10 dB per unit of x above the masker and 25 dB below it.
float SpreadingFunction(float masker, float maskee, int layer) {
  const float d = maskee - masker;
  float x;
  if (layer == 3) {
    // The Layer III slopes differ by side: a distance of 1 becomes x = 3, a distance of -1 becomes
    // x = -1.5.
    x = d >= 0.0f ? 3.0f * d : 1.5f * d;
  } else {
    x = 1.05f * d;
  }
  const float t = x - 0.5f;
  float u = t * t - 2.0f * t;
  // The parabola is negative only for x between 0.5 and 2.5; its lowest value, -1 at x = 1.5,
  // takes 8 dB off the result.
  if (!(u < 0.0f)) u = 0.0f;
  const float y = 15.811389f + 7.5f * (x + 0.474f) - 17.5f * std::sqrt(1.0f + (x + 0.474f) * (x + 0.474f));
  if (y < -100.0f) return 0.0f;
  return std::pow(10.0f, (y + 8.0f * u) / 10.0f);
}

// Works in two steps: a call with a null area reports the bytes needed through size, and a later
// call with that memory builds the FFT specs in it. The state keeps pointers into the area, so the
// memory must outlive the state's use. With a null s only the size and the area are handled.
std::int32_t PsyModelInit(MpaEncState* s, std::uint8_t* area, std::size_t* size) {
  const std::size_t longBytes = vk::rfft_spec_size(10);
  const std::size_t shortBytes = vk::rfft_spec_size(8);
  const std::size_t total = longBytes + shortBytes + 1024 * sizeof(float);
  if (size) *size = total;
  if (area) {
    vk::rfft_init(area, 10);
    vk::rfft_init(area + longBytes, 8);
  }
  if (!s) return 0;
  PsyState& p = s->psy;
  if (area) {
    p.fftLong = area;
    p.fftShort = area + longBytes;
    p.fftWork = reinterpret_cast<float*>(area + longBytes + shortBytes);
  }
  p.longHalf = 512;
  p.shortHalf = 128;
  p.layer = s->layer;
  // Hann window sampled at half steps, so it is symmetric: entry i equals entry 1023 - i.
  for (int i = 0; i < 1024; ++i) p.longWindow[i] = static_cast<float>(0.5 * (1.0 - std::cos(M_PI * (i + 0.5) / 512.0)));
  if (s->layer == 3) {
    for (int i = 0; i < 256; ++i) p.shortWindow[i] = static_cast<float>(0.5 * (1.0 - std::cos(M_PI * (i + 0.5) / 128.0)));
  }
  if (s->layer == 3) {
    const mpa::L3PsyTables& t = mpa::kL3PsyTables[s->samplingIndex];
    p.partitionCount = t.longCount;
    p.shortPartitionCount = t.shortCount;
    for (int b = 0; b < t.longCount; ++b) {
      p.numlines[b] = t.longNumlines[b];
      p.bval[b] = t.longBval[b];
    }
    for (int b = 0; b < t.longCount; ++b) {
      float sum = 0.0f;
      for (int k = 0; k < t.longCount; ++k) {
        // Rows are maskees and columns are maskers, so a dot product of row b with the partition
        // energies gives the energy spread into b.
        p.spread[b][k] = SpreadingFunction(p.bval[k], p.bval[b], 3);
        sum += p.spread[b][k];
      }
      // The reciprocal of the row sum undoes the gain of the spreading: equal energy in all
      // partitions comes out unchanged.
      p.spreadNorm[b] = 1.0f / sum;
    }
    for (int b = 0; b < t.shortCount; ++b) {
      for (int k = 0; k < t.shortCount; ++k) p.shortSpread[b][k] = SpreadingFunction(t.shortBval[k], t.shortBval[b], 3);
    }
  } else {
    const mpa::PsyPartitionTable& t = mpa::kL12PartitionTables[s->samplingIndex];
    p.partitionCount = t.size;
    for (int b = 0; b < t.size; ++b) {
      p.numlines[b] = t.rows[b].numlines;
      p.minval[b] = t.rows[b].minval;
      p.tmn[b] = t.rows[b].tmn;
      p.bval[b] = t.rows[b].bval;
    }
    for (int b = 0; b < t.size; ++b) {
      float sum = 0.0f;
      for (int k = 0; k < t.size; ++k) {
        p.spread[b][k] = SpreadingFunction(p.bval[k], p.bval[b], s->layer);
        sum += p.spread[b][k];
      }
      p.spreadNorm[b] = 1.0f / (static_cast<float>(p.numlines[b]) * sum);
    }
  }
  // The threshold in quiet is tabled in dB with a full-scale sine at 96 dB; a
  // full-scale sine puts (32767 x 512 / 2)^2 on its line of the windowed
  // spectrum, so a level L dB is that energy times 10^((L - 96) / 10).
  const mpa::QuietTable& q = mpa::kQuietTables[s->samplingIndex];
  const double fullScale = 32767.0 * 256.0 * 32767.0 * 256.0;
  auto energy = [fullScale](float level) { return static_cast<float>(fullScale * std::pow(10.0, (level - 96.0) / 10.0)); };
  int line = 0;
  for (int i = 0; i < q.size && line < 512; ++i) {
    for (int n = 0; n < q.entries[i].count && line < 512; ++n) p.quietThreshold[line++] = energy(q.entries[i].level);
  }
  for (; line < 512; ++line) p.quietThreshold[line] = energy(q.entries[q.size - 1].level);
  for (int ch = 0; ch < kPsyChannels; ++ch) {
    PsyChannel& c = p.ch[ch];
    c.historySlot = 2;
    for (int h = 0; h < 3; ++h) {
      // History starts as unit vectors of phase zero. PsyModel divides by these magnitudes, so
      // zeros here would break its first two predictions.
      for (int k = 0; k < 512; ++k) c.magnitude[h][k] = 1.0f;
      for (int k = 0; k < 128; ++k) {
        c.real[h][k] = 1.0f;
        c.imag[h][k] = 0.0f;
      }
    }
    for (int h = 0; h < 2; ++h) {
      // A huge earlier threshold keeps the pre-echo limit of twice the previous value from holding
      // down the first analysis.
      for (int b = 0; b < kPsyMaxPartitions; ++b) c.thrHistory[h][b] = 1e30f;
    }
    // The two indexes must stay opposite; PsyAnalyseGranule flips both after each analysis.
    c.thrCurrent = 1;
    c.thrOther = 0;
  }
  return 0;
}

namespace {

// Allowed noise over energy of one scalefactor band from its partitions (the
// two edge partitions count with their shares); 0 for a band without energy.
float BandRatio(const mpa::L3BandMap& m, const float* eb, const float* thr) {
  // The loop below adds the inner partitions whole: with bu = 3 and bo = 6, partitions 4 and 5
  // count fully while 3 and 6 are weighted by w1 and w2.
  float en = m.w1 * eb[m.bu] + m.w2 * eb[m.bo];
  float thm = m.w1 * thr[m.bu] + m.w2 * thr[m.bo];
  for (int b = m.bu + 1; b < m.bo; ++b) {
    en += eb[b];
    thm += thr[b];
  }
  return en > 0.0f ? thm / en : 0.0f;
}

// Layer III: masking threshold with pre-echo control, perceptual entropy and
// the long scalefactor-band ratios of one analysis.
void PsyLayer3Thresholds(MpaEncState* s, PsyChannel& c, const float* eb, const float* ecb, const float* ctb) {
  PsyState& p = s->psy;
  const int np = p.partitionCount;
  // Writes go straight into the history, so this analysis becomes the limit for the next one once
  // the indexes flip.
  float* thr = c.thrHistory[c.thrCurrent];
  const float* before = c.thrHistory[c.thrOther];
  float pe = 0.0f;
  for (int b = 0; b < np; ++b) {
    // Allowed noise rises with the spread unpredictability and is then held between 0.0158489 and
    // 0.251189 of the spread energy, that is 18 dB and 6 dB below it. An unpredictability of 0.4
    // gives a factor of about 0.219, inside both limits.
    float nb = 0.00964116f * ecb[b] + 0.52281f * ctb[b];
    nb = nb > 0.0158489f * ecb[b] ? nb : 0.0158489f * ecb[b];
    nb = nb < 0.251189f * ecb[b] ? nb : 0.251189f * ecb[b];
    nb *= p.spreadNorm[b];
    // Pre-echo control: a threshold may at most double from one analysis to the next. After 100, a
    // computed 250 is stored as 200.
    const float t = nb < 2.0f * before[b] ? nb : 2.0f * before[b];
    thr[b] = t;
    // Partitions below their threshold cost nothing. The logarithm is negative here, so pe grows:
    // 4 lines with energy 100 times the threshold add 4 x ln 100, about 18.4.
    if (eb[b] > t) pe -= static_cast<float>(p.numlines[b]) * std::log(t / eb[b]);
  }
  c.pe = pe;
  if (s->sfbRatioFlag) {
    const mpa::L3PsyTables& t = mpa::kL3PsyTables[s->samplingIndex];
    for (int sfb = 0; sfb < 21; ++sfb) c.ratioLongNow[sfb] = BandRatio(t.longMap[sfb], eb, thr);
  }
}

}  // namespace

void PsyModel(int ch, MpaEncState* s, const float* x, float* e) {
  PsyState& p = s->psy;
  PsyChannel& c = p.ch[ch];
  // Channels share two spectrum buffers by parity, so the spectrum of channel 2 replaces that of
  // channel 0.
  float* X = p.spectrum[ch & 1];
  const bool prepared = s->layer == 3 && ch >= 2;  // mid/side spectra made by PsyModelLayer3
  if (!prepared) {
    float windowed[1024];
    vk::vmul(x, p.longWindow, windowed, 1024);
    vk::rfft_forward(p.fftLong, windowed, X, p.fftWork);
    if (s->rateShift > 0) {
      // Above the input's own band there is nothing of the input.
      for (int k = 512 >> s->rateShift; k <= 512; ++k) X[2 * k] = X[2 * k + 1] = 0.0f;
    }
  }
  X[0] = X[1] = X[2] = X[3] = 0.0f;
  X[1020] = X[1021] = X[1022] = X[1023] = 0.0f;
  const int slot = c.historySlot;
  float* r = c.magnitude[slot];
  vk::complex_magnitude(X, r, 512);
  // Must be summed before the floor of 1 below, so that a silent spectrum still sums to 0, which
  // PsyModelLayer3 tests for.
  if (prepared) p.magnitudeSum[ch] = vk::vsum(r, 512);
  // The floor keeps later divisions and logarithms away from zero.
  vk::vmax_const(r, 1.0f, r, 512);
  for (int k = 0; k < 128; ++k) {
    c.real[slot][k] = X[2 * k];
    c.imag[slot][k] = X[2 * k + 1];
  }
  // Unpredictability: distance of each line from its prediction out of the two
  // previous spectra (magnitude extrapolated, phase advanced).
  const int s1 = (slot + 2) % 3, s2 = (slot + 1) % 3;
  float cw[512];
  for (int k = 0; k < 128; ++k) {
    const float r1 = c.magnitude[s1][k], r2 = c.magnitude[s2][k];
    const float re1 = c.real[s1][k], im1 = c.imag[s1][k];
    const float re2 = c.real[s2][k], im2 = c.imag[s2][k];
    const float pm = 2.0f * r1 - r2;
    // Squaring the previous line and multiplying by the conjugate of the older one gives the phase
    // 2 x phase1 - phase2 without trigonometry. Dividing by r1 x r1 x r2 leaves a unit vector,
    // which pm scales.
    const float ar = re1 * re1 - im1 * im1, ai = 2.0f * re1 * im1;
    const float f = pm / (r1 * r1 * r2);
    const float pr = f * (ar * re2 + ai * im2);
    const float pi = f * (ai * re2 - ar * im2);
    const float dr = X[2 * k] - pr, di = X[2 * k + 1] - pi;
    // The result lies between 0 for a perfectly predicted line and 1. pm can be negative, hence
    // the fabs.
    cw[k] = std::sqrt(dr * dr + di * di) / (r[k] + std::fabs(pm));
  }
  const float farC = s->layer == 3 ? 0.4f : 0.3f;
  // Phase history is kept for the first 128 lines only, so the lines above get a fixed
  // unpredictability.
  for (int k = 128; k < 512; ++k) cw[k] = farC;
  vk::vmul(r, r, e, 512);
  float ec[512];
  vk::vmul(e, cw, ec, 512);
  float eb[kPsyMaxPartitions], cb[kPsyMaxPartitions], ecb[kPsyMaxPartitions], ctb[kPsyMaxPartitions];
  const int np = p.partitionCount;
  int k0 = 0;
  for (int b = 0; b < np; ++b) {
    eb[b] = vk::vsum(e + k0, p.numlines[b]);
    cb[b] = vk::vsum(ec + k0, p.numlines[b]);
    k0 += p.numlines[b];
  }
  for (int b = 0; b < np; ++b) {
    ecb[b] = vk::vdot(p.spread[b], eb, np);
    ctb[b] = vk::vdot(p.spread[b], cb, np);
  }
  if (s->layer == 3) {
    PsyLayer3Thresholds(s, c, eb, ecb, ctb);
    return;
  }
  // Layers I/II: tonality from the spread unpredictability, required SNR, threshold per line.
  float thr[512];
  k0 = 0;
  for (int b = 0; b < np; ++b) {
    const float cbb = ecb[b] > 0.0f ? ctb[b] / ecb[b] : 0.0f;
    // Maps unpredictability to tonality: 0 gives 1.1002, clamped to 1, and 0.3 gives about 0.21.
    // Tonality then mixes the partition's tmn with 5.5 dB.
    float tb = 4.3097f * cbb * cbb - 4.274f * cbb + 1.1002f;
    tb = tb < 0.0f ? 0.0f : (tb > 1.0f ? 1.0f : tb);
    float snr = tb * p.tmn[b] + 5.5f * (1.0f - tb);
    if (snr < p.minval[b]) snr = p.minval[b];
    // 0.23025851 is ln(10) / 10, so an snr of 10 dB scales the spread energy by 0.1.
    const float nb = ecb[b] * p.spreadNorm[b] * std::exp(-0.23025851f * snr);
    for (int n = 0; n < p.numlines[b]; ++n, ++k0) thr[k0] = nb;
  }
  for (int k = 0; k < 512; ++k) {
    if (thr[k] < p.quietThreshold[k]) thr[k] = p.quietThreshold[k];
  }
  float* out = p.smr[kPsyChannels];  // linear ratios; the layer entry turns them into dB
  for (int sb = 0; sb < s->subbandLimit; ++sb) {
    // A subband spans 16 lines, and its lowest line threshold decides, so the ratio meets the
    // strictest demand within it.
    float mn = thr[16 * sb];
    for (int i = 1; i < 16; ++i) mn = thr[16 * sb + i] < mn ? thr[16 * sb + i] : mn;
    out[sb] = vk::vsum(e + 16 * sb, 16) / mn;
  }
}

void PsyModelLayer1(MpaEncState* s, const float* const* windows) {
  PsyState& p = s->psy;
  float e[512];
  for (int ch = 0; ch < s->baseChannels; ++ch) {
    PsyModel(ch, s, windows[ch], e);
    for (int sb = 0; sb < 32; ++sb) {
      // 4.3429446 is 10 / ln(10): a ratio of 100 becomes 20 dB. Subbands above the limit get a
      // value so low that they rank last.
      p.smr[ch][sb] = sb < s->subbandLimit ? 4.3429446f * std::log(p.smr[kPsyChannels][sb]) : -1e37f;
    }
    p.ch[ch].historySlot = (p.ch[ch].historySlot + 1) % 3;
  }
}

// Runs two analyses 576 samples apart and keeps the higher ratio of each subband. Each channel's
// window must therefore hold 576 + 1024 = 1600 samples.
void PsyModelLayer2(MpaEncState* s, const float* const* windows) {
  PsyState& p = s->psy;
  float e[512];
  float first[32];
  const int channels = s->baseChannels + s->mcChannels;
  for (int ch = 0; ch < channels; ++ch) {
    PsyModel(ch, s, windows[ch], e);
    p.ch[ch].historySlot = (p.ch[ch].historySlot + 1) % 3;
    // The second PsyModel call reuses this row, so the first result has to be copied out.
    std::memcpy(first, p.smr[kPsyChannels], sizeof first);
    PsyModel(ch, s, windows[ch] + 576, e);
    p.ch[ch].historySlot = (p.ch[ch].historySlot + 1) % 3;
    for (int sb = 0; sb < 32; ++sb) {
      if (sb < s->subbandLimit) {
        const float v = first[sb] > p.smr[kPsyChannels][sb] ? first[sb] : p.smr[kPsyChannels][sb];
        p.smr[ch][sb] = 4.3429446f * std::log(v);
      } else {
        p.smr[ch][sb] = -1e37f;
      }
    }
  }
}

// Analyses three 256-sample windows starting at samples 192, 384 and 576 and returns their
// energies in E. It writes to the current history slot, so it must run before the slot advances.
// Channels 2 and 3 use the short spectra already made by PsyModelLayer3 and never touch x.
void PsyModelShort(MpaEncState* s, const float* x, float* E, int ch) {
  PsyState& p = s->psy;
  PsyChannel& c = p.ch[ch];
  const mpa::L3PsyTables& t = mpa::kL3PsyTables[s->samplingIndex];
  for (int w = 0; w < 3; ++w) {
    float* X = p.shortSpectrum[ch & 1][w];
    if (ch < 2) {
      float windowed[256];
      vk::vmul(x + 192 * (w + 1), p.shortWindow, windowed, 256);
      vk::rfft_forward(p.fftShort, windowed, X, p.fftWork);
      if (s->rateShift > 0) {
        for (int k = 128 >> s->rateShift; k <= 128; ++k) X[2 * k] = X[2 * k + 1] = 0.0f;
      }
    }
    float* r = c.shortMagnitude[c.historySlot][w];
    vk::complex_magnitude(X, r, 128);
    vk::vmax_const(r, 1.0f, r, 128);
    float e2[128];
    vk::vmul(r, r, e2, 128);
    E[w] = vk::vsum(e2 + 32, 96);
    if (!s->sfbRatioFlag) continue;
    float eb[kPsyMaxShortPartitions], ecb[kPsyMaxShortPartitions], thr[kPsyMaxShortPartitions];
    int k0 = 0;
    for (int b = 0; b < t.shortCount; ++b) {
      eb[b] = vk::vsum(e2 + k0, t.shortNumlines[b]);
      k0 += t.shortNumlines[b];
    }
    for (int b = 0; b < t.shortCount; ++b) {
      ecb[b] = vk::vdot(p.shortSpread[b], eb, t.shortCount);
      const float v = t.shortSnr[b] * ecb[b];
      thr[b] = v > t.shortQthr[b] ? v : t.shortQthr[b];
    }
    for (int sfb = 0; sfb < 12; ++sfb) c.ratioShortNow[w][sfb] = BandRatio(t.shortMap[sfb], eb, thr);
  }
}

// Copies the stored entropy and ratios out before the new analysis overwrites them, so the output
// for granule g describes the previous analysis. PsyModelLayer3 delays the block type by the same
// step.
void PsyAnalyseGranule(MpaEncState* s, int ch, const float* x, int g) {
  PsyState& p = s->psy;
  PsyChannel& c = p.ch[ch];
  p.peOut[g][ch] = c.pe;
  std::memcpy(p.ratioLong[g][ch], c.ratioLongNow, sizeof c.ratioLongNow);
  std::memcpy(p.ratioShort[g][ch], c.ratioShortNow, sizeof c.ratioShortNow);
  float e[512], E[3];
  PsyModel(ch, s, x, e);
  PsyModelShort(s, x, E, ch);
  float mx = E[0], mn = E[0];
  for (int w = 1; w < 3; ++w) {
    mx = E[w] > mx ? E[w] : mx;
    mn = E[w] < mn ? E[w] : mn;
  }
  // A strong jump in energy between the short windows is enough alone; a jump of 12 times also
  // needs an entropy above 1500.
  const bool shortWanted = c.pe > 2900.0f || mx > 20.0f * mn || (mx > 10.0f * mn && c.pe > 1500.0f);
  c.blockFlag[g] = shortWanted ? 2 : 0;
  c.historySlot = (c.historySlot + 1) % 3;
  c.thrCurrent ^= 1;
  c.thrOther ^= 1;
}

void PsyModelLayer3(MpaEncState* s, const float* const* windows) {
  PsyState& p = s->psy;
  const int G = s->mpegId == 1 ? 2 : 1;
  const int C = s->baseChannels;
  const bool ms = C == 2 && (s->stereoModeConfigured == 2 || s->stereoModeConfigured == 3);
  for (int g = 0; g < G; ++g) {
    for (int ch = 0; ch < C; ++ch) PsyAnalyseGranule(s, ch, windows[ch] + 576 * g, g);
    if (ms) {
      const float k = 0.70710677f;
      // Overwrites left/right with mid/side in place, so both channels must be analysed first. The
      // factor 1/sqrt(2) keeps the total energy of each pair.
      for (int i = 0; i < 1024; ++i) {
        const float l = p.spectrum[0][i], r = p.spectrum[1][i];
        p.spectrum[0][i] = (l + r) * k;
        p.spectrum[1][i] = (l - r) * k;
      }
      for (int w = 0; w < 3; ++w) {
        for (int i = 0; i < 256; ++i) {
          const float l = p.shortSpectrum[0][w][i], r = p.shortSpectrum[1][w][i];
          p.shortSpectrum[0][w][i] = (l + r) * k;
          p.shortSpectrum[1][w][i] = (l - r) * k;
        }
      }
      PsyAnalyseGranule(s, 2, nullptr, g);
      PsyAnalyseGranule(s, 3, nullptr, g);
      // Published before it is updated, to match the one-analysis delay of the entropies.
      p.msRatioOut[g] = p.msRatio;
      const float sum = p.magnitudeSum[2] + p.magnitudeSum[3];
      p.msRatio = sum > 0.0f ? p.magnitudeSum[2] / sum : 0.0f;
    }
  }
  s->stereoModeFrame = s->stereoModeConfigured;
  if (C == 2 && s->stereoModeConfigured == 3) {
    float sLR = 0.0f, sMS = 0.0f;
    bool allHigh = true;
    for (int g = 0; g < G; ++g) {
      sLR += p.peOut[g][0] + p.peOut[g][1];
      sMS += p.peOut[g][2] + p.peOut[g][3];
      allHigh = allHigh && p.msRatioOut[g] > 0.75f;
    }
    // Mid/side wins if its entropy is below 70 percent of left/right, for example under 1400
    // against 2000, or if mid holds over three quarters of the magnitude in each granule.
    s->stereoModeFrame = (0.7f * sLR > sMS || allHigh) ? 2 : 1;
    // The first two frames share their channel mode: readers of raw streams
    // take a first frame whose mode differs from the next for junk.
    if (s->frameCounter < 2) s->stereoModeFrame = 1;
  }
  if (ms) {
    for (int g = 0; g < G; ++g) {
      for (int a = 0; a < 4; a += 2) {
        // Both channels of a pair must use the same block length under mid/side coding, so one
        // short request makes both short.
        if (p.ch[a].blockFlag[g] != p.ch[a + 1].blockFlag[g]) p.ch[a].blockFlag[g] = p.ch[a + 1].blockFlag[g] = 2;
      }
    }
  }
  // Forced long blocks depend on the configured rate, so a variable-rate stream
  // cannot toggle them mid-sequence.
  const int kbps = mpa::kBitRates[s->mpegId][2][s->l3.configuredBitRateIndex] >> (C - 1);
  const int o = s->stereoModeFrame == 2 ? 2 : 0;
  for (int g = 0; g < G; ++g) {
    for (int ch = 0; ch < C; ++ch) {
      // The type output now is the one stored last time, corrected by the new flag. From a long
      // state, flags 0, 2, 0, 0 yield types 0, 1, 2, 3: long, start, short, stop. A short request
      // that arrives when a stop block is due turns that block into another short one.
      int f = p.ch[ch + o].blockFlag[g];
      int& prev = p.ch[ch].previousBlockType;
      int st = prev;
      if (f == 0) {
        if (st == 2) f = 3;
      } else {
        if (st == 0) st = 1;
        if (st == 3) st = 2;
      }
      prev = f;
      if (kbps <= 40) {
        p.blockType[g][ch] = 0;
        p.windowSwitching[g][ch] = 0;
      } else {
        p.blockType[g][ch] = st;
        p.windowSwitching[g][ch] = st != 0;
      }
      p.mixedBlock[g][ch] = 0;
    }
  }
}

}  // namespace VAV
