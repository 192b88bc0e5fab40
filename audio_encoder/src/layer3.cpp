// Layer III: hybrid filter bank, quantisation and rate loops, Huffman coding,
// side information, main data and the bit reservoir. One module: the rate loop
// counts with the Huffman coder, and the coder counts the scalefactor bits of
// the frame writer.
#include "vav/mpa/layer3.h"

#include <cmath>
#include <cstring>

#include "layer3_tables.h"
#include "mpa_tables.h"
#include "vav/mpa/mpaenc.h"
#include "vk/audio_l3.h"

namespace VAV {
namespace {

// Ceiling handed to the quantiser and the last index of pow43, so the tables and escape codes
// agree on the range: table 31 carries 13 extra bits, and 8191 + 15 is 8206.
constexpr int kMaxIx = 8206;  // 15 + 8191: the largest magnitude an escape carries

const mpa::L3Bands& Bands(const MpaEncState* s) { return mpa::kL3Bands[s->mpegId][s->samplingIndex]; }

// 24 kHz long band 18: the published boundary (332) and the one common decoders
// use (330) differ, so the region split never rests on it.
bool AvoidBand(const MpaEncState* s, int band) { return s->mpegId == 0 && s->samplingIndex == 1 && band == 18; }

// Lookup tables for both directions of quantisation. The step entry scales magnitudes already
// raised to the 3/4 power, which is why its exponent is -3q/16 and not -q/4: q = 0 gives 1 and q =
// 16 gives 1/8. pow43 holds i^(4/3), the decoder's expansion, and serves the noise measurement.
struct Steps {
  float step[256];  // 2^(-3q/16) for q = -210..45
  float pow43[kMaxIx + 1];
  Steps() {
    for (int i = 0; i < 256; ++i) step[i] = static_cast<float>(std::pow(2.0, -3.0 * (i - 210) / 16.0));
    for (int i = 0; i <= kMaxIx; ++i) pow43[i] = static_cast<float>(std::pow(static_cast<double>(i), 4.0 / 3.0));
  }
};
const Steps& StepTables() {
  static const Steps t;
  return t;
}

// Bits needed for a scalefactor: 3 takes 2 bits, 4 takes 3. Anything from 8 up yields 4, so the
// result is right only up to 15; L3AmplifyBands stops at 3.
int BitWidth(int v) { return v == 0 ? 0 : v == 1 ? 1 : v < 4 ? 2 : v < 8 ? 3 : 4; }

// Scalefactor widths for MPEG-1, both indexed by scalefac_compress: the first array serves the
// lower bands, the second the upper ones. Index 9, for example, means 2 bits for each.
const int kSlen1[16] = {0, 0, 0, 0, 3, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4};
const int kSlen2[16] = {0, 1, 2, 3, 0, 1, 2, 3, 1, 2, 3, 1, 2, 3, 2, 3};

// Extra bits sent after an escaped value, by table number. Tables below 16 have no escape, hence
// the zeros.
int Linbits(int table) {
  static const int kLin[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                               1, 2, 3, 4, 6, 8, 10, 13, 4, 5, 6, 7, 8, 9, 11, 13};
  return kLin[table];
}
// An escape adds up to 2^linbits - 1 to 15, which gives 2^linbits + 14: table 24 with 4 bits
// reaches 30. Tables below 15 return 0 here, so BuildPrefix takes their limit from the code's own
// size instead.
int MaxValue(int table) { return table == 15 ? 15 : table >= 16 ? (1 << Linbits(table)) + 14 : 0; }
// Tables 16 to 23 share one code book and 24 to 31 another; inside each group only the number of
// extra bits differs.
const mpa::L3PairCode& CodeOf(int table) {
  return mpa::kL3PairCodes[table >= 24 ? 24 : table >= 16 ? 16 : table];
}

// Candidate tables by largest magnitude, in the order tried; returns their count.
int Candidates(int h, const int** out) {
  // The list is ordered by the largest value a table holds, so each test below takes a tail of it:
  // h = 3 starts at table 5 and leaves 10 tables. Tables 4 and 14 are absent because the format
  // does not define them.
  static const int k1[] = {1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15};
  if (h <= 1) return *out = k1, 13;
  if (h == 2) return *out = k1 + 1, 12;
  if (h == 3) return *out = k1 + 3, 10;
  if (h <= 5) return *out = k1 + 5, 8;
  if (h <= 7) return *out = k1 + 8, 5;
  if (h <= 14) return *out = k1 + 11, 2;
  // The first of tables 15..23 and the first of 24..31 whose largest value
  // holds h, by the largest h of each pair.
  static const struct {
    int upTo;
    int pair[2];
  } kEscapes[] = {{15, {15, 24}},   {16, {16, 24}},   {18, {17, 24}},   {22, {18, 24}},    {30, {19, 24}},
                  {46, {20, 25}},   {78, {20, 26}},   {142, {21, 27}},  {270, {21, 28}},   {526, {22, 29}},
                  {1038, {22, 30}}, {2062, {23, 30}}, {8206, {23, 31}}};
  // The rows ascend, so the first match has the fewest sufficient extra bits. With h = 20 the row
  // for 22 matches: table 18 reaches 22 with 3 extra bits, table 24 reaches 30 with 4.
  for (const auto& e : kEscapes) {
    if (h <= e.upTo) return *out = e.pair, 2;
  }
  // A magnitude above 8206 has no table; the count of 0 makes the callers' search loops end with
  // -1 as the bit count.
  return *out = k1, 0;
}

int TableBits(int table, const std::int16_t* v, int n) {
  if (table == 0 || n <= 0) return 0;
  const mpa::L3PairCode& c = CodeOf(table);
  return table >= 16 ? vk::l3_count_pairs_esc(v, n, c.len, Linbits(table)) : vk::l3_count_pairs(v, n, c.len);
}

// Starts from 0 and compares signed values, so it finds the largest magnitude only while the
// values are non-negative. That holds during counting, since L3FormatFrame puts the signs in
// afterwards.
int MaxOf(const std::int16_t* v, int n) {
  int m = 0;
  for (int i = 0; i < n; ++i) m = v[i] > m ? v[i] : m;
  return m;
}

// Bits of n values with the cheapest candidate; the table out.
int RegionBits(const std::int16_t* v, int n, int* table) {
  *table = 0;
  if (n <= 0) return 0;
  const int h = MaxOf(v, n);
  // A region of zeros keeps table 0, which costs nothing and makes L3WriteHuffman skip the region.
  if (h == 0) return 0;
  const int* cand = nullptr;
  const int nc = Candidates(h, &cand);
  int best = -1;
  for (int i = 0; i < nc; ++i) {
    const int b = TableBits(cand[i], v, n);
    // The strict comparison keeps the earlier candidate on a tie.
    if (best < 0 || b < best) {
      best = b;
      *table = cand[i];
    }
  }
  return best;
}

// Per-count caches of the exhaustive region search: band maxima and, per
// table, running sums of the bands' bits (built on first use), so the bits of
// any run of bands cost one subtraction.
struct BandCache {
  const std::int16_t* v;
  const int* start;
  int end;  // line where the big values end
  int u;    // bands that start below end
  int maxima[22];
  // prefix[t][b] is the cost of bands 0 to b-1 with table t, so 22 bands need 23 entries. The bits
  // of bands 3 to 6 are prefix[t][7] - prefix[t][3].
  int prefix[32][23];
  bool built[32];
};

void BuildPrefix(BandCache* c, int t) {
  const int top = t < 16 ? CodeOf(t).xlen - 1 : MaxValue(t);
  c->prefix[t][0] = 0;
  for (int b = 0; b < c->u; ++b) {
    // The last band is cut where the big values end, since the lines above it are coded as quads
    // or not at all.
    const int e = c->start[b + 1] < c->end ? c->start[b + 1] : c->end;
    // A band the table cannot code never lies inside a run it is tried on.
    const int bits = c->maxima[b] <= top ? TableBits(t, c->v + c->start[b], e - c->start[b]) : 0;
    c->prefix[t][b + 1] = c->prefix[t][b] + bits;
  }
  c->built[t] = true;
}

// Counterpart of RegionBits for whole bands, working from the cache instead of the samples. The
// run is clipped to the bands in use, so one that begins at u is empty and costs 0 bits with table
// 0. Candidates come from the maximum over the run, which guarantees that every band summed was
// codable with the table and that its prefix holds real counts.
int BandRangeBits(BandCache* c, int first, int count, int* table) {
  *table = 0;
  const int last = first + count < c->u ? first + count : c->u;
  int h = 0;
  for (int b = first; b < last; ++b) h = c->maxima[b] > h ? c->maxima[b] : h;
  if (h == 0) return 0;
  const int* cand = nullptr;
  const int nc = Candidates(h, &cand);
  int best = -1;
  for (int i = 0; i < nc; ++i) {
    const int t = cand[i];
    if (!c->built[t]) BuildPrefix(c, t);
    const int sum = c->prefix[t][last] - c->prefix[t][first];
    if (best < 0 || sum < best) {
      best = sum;
      *table = t;
    }
  }
  return best;
}

}  // namespace

// ---------------------------------------------------------------------------
// Hybrid filter bank

std::int32_t L3FilterbankInit(MpaEncState* s, std::uint8_t*, std::size_t* size) {
  if (size) *size = 0;
  if (!s) return 0;
  L3State& l = s->l3;
  for (int n = 0; n < 36; ++n) {
    const float longW = static_cast<float>(std::sin(M_PI / 36.0 * (n + 0.5)));
    l.windowShape[0][n] = longW;
    l.windowShape[1][n] = n < 18 ? longW : n < 24 ? 1.0f : n < 30 ? static_cast<float>(std::sin(M_PI / 12.0 * (n - 18 + 0.5))) : 0.0f;
    l.windowShape[2][n] = n < 12 ? static_cast<float>(std::sin(M_PI / 12.0 * (n + 0.5))) : 0.0f;
    l.windowShape[3][n] = n < 6 ? 0.0f : n < 12 ? static_cast<float>(std::sin(M_PI / 12.0 * (n - 6 + 0.5))) : n < 18 ? 1.0f : longW;
  }
  static const double kC[8] = {-0.6, -0.535, -0.33, -0.185, -0.095, -0.041, -0.0142, -0.0037};
  for (int i = 0; i < 8; ++i) {
    // Normalising by r makes cs² + ca² equal 1, so each butterfly in L3Filterbank is a rotation
    // that keeps the energy of the two lines it mixes.
    const double r = std::sqrt(1.0 + kC[i] * kC[i]);
    l.aliasCs[i] = static_cast<float>(1.0 / r);
    l.aliasCa[i] = static_cast<float>(kC[i] / r);
  }
  // The first granule overlaps with a cleared slot, as if silence had come before it.
  std::memset(l.subbandRing, 0, sizeof l.subbandRing);
  l.ringIndex = 0;
  return 0;
}

// Turns 36 time samples per subband, the previous granule's 18 followed by the current 18, into 18
// frequency lines. Subbands from bandwidthSubbands up are not transformed but set to zero, so the
// output is defined over all 576 lines.
void L3MdctChannel(MpaEncState* s, const float* in, float* out, int blockType) {
  const L3State& l = s->l3;
  const int sbs = s->bandwidthSubbands;
  for (int sb = 0; sb < sbs; ++sb) {
    const float* z = in + 36 * sb;
    float* o = out + 18 * sb;
    if (blockType != 2) {
      float w[36];
      for (int n = 0; n < 36; ++n) w[n] = z[n] * l.windowShape[blockType][n] * (1.0f / 9.0f);
      vk::mdct36(w, o);
    } else {
      for (int win = 0; win < 3; ++win) {
        float w[12], c[6];
        // The three short windows start at samples 6, 12 and 18 and overlap by half. The first and
        // last six samples of the block are not used.
        for (int n = 0; n < 12; ++n) w[n] = z[6 + 6 * win + n] * l.windowShape[2][n] * (1.0f / 3.0f);
        vk::mdct12(w, c);
        // The windows are interleaved, so line k of window w lands at 3k + w even across subband
        // borders, because 18 is a multiple of 3. The reordering step in L3Filterbank reads them
        // by that formula.
        for (int j = 0; j < 6; ++j) o[3 * j + win] = c[j];
      }
    }
  }
  if (sbs < 32) std::memset(out + 18 * sbs, 0, sizeof(float) * (576 - 18 * sbs));
}

// The ring has three granule slots. ringIndex names the one already transformed as the current
// half last time, and the next G slots must hold fresh subband samples before this is called. Each
// granule is transformed together with the slot before it.
void L3Filterbank(MpaEncState* s) {
  L3State& l = s->l3;
  const int G = l.granules, C = s->baseChannels;
  for (int g = 0; g < G; ++g) {
    // Only the new slots get their odd samples in odd subbands negated, which undoes the frequency
    // inversion of the polyphase bank. The previous slot was treated in the last call, and a
    // second pass would restore the inversion. This runs over all granules before any transform,
    // because granule 1 uses granule 0 as its past.
    float(*buf)[576] = l.subbandRing[(l.ringIndex + g + 1) % 3];
    for (int ch = 0; ch < C; ++ch) {
      for (int t = 1; t < 18; t += 2) {
        for (int sb = 1; sb < 32; sb += 2) buf[ch][32 * t + sb] = -buf[ch][32 * t + sb];
      }
    }
  }
  const mpa::L3Bands& bands = Bands(s);
  for (int g = 0; g < G; ++g) {
    const float(*prev)[576] = l.subbandRing[(l.ringIndex + g) % 3];
    const float(*cur)[576] = l.subbandRing[(l.ringIndex + g + 1) % 3];
    for (int ch = 0; ch < C; ++ch) {
      float in[32 * 36];
      for (int sb = 0; sb < 32; ++sb) {
        for (int t = 0; t < 18; ++t) {
          in[36 * sb + t] = prev[ch][32 * t + sb];
          in[36 * sb + 18 + t] = cur[ch][32 * t + sb];
        }
      }
      const int bt = s->psy.blockType[g][ch];
      float* xr = l.xr[g][ch];
      L3MdctChannel(s, in, xr, bt);
      if (bt != 2) {
        for (int sb = 0; sb < 31; ++sb) {
          for (int i = 0; i < 8; ++i) {
            const float a = xr[18 * sb + 17 - i], b = xr[18 * (sb + 1) + i];
            xr[18 * sb + 17 - i] = a * l.aliasCs[i] + b * l.aliasCa[i];
            xr[18 * (sb + 1) + i] = b * l.aliasCs[i] - a * l.aliasCa[i];
          }
        }
      } else {
        // Short blocks skip alias reduction and are regrouped by band, then window, then
        // frequency. Window w of a band starting at w0 thereafter begins at 3 * w0 + w * width,
        // the address the quantiser loops use. The scratch array is needed because source and
        // target positions overlap.
        float tmp[576];
        int pos = 0;
        for (int sf = 0; sf < 13; ++sf) {
          for (int w = 0; w < 3; ++w) {
            for (int k = bands.shortStart[sf]; k < bands.shortStart[sf + 1]; ++k) tmp[pos++] = xr[3 * k + w];
          }
        }
        std::memcpy(xr, tmp, sizeof tmp);
      }
    }
    if (s->stereoModeFrame == 2 && C == 2) {
      float* a = l.xr[g][0];
      float* b = l.xr[g][1];
      for (int n = 0; n < 576; ++n) {
        // Sum and difference scaled by 1/√2, which keeps the energy: a = b = 1 becomes 1.414 and
        // 0. From here on channel 0 holds mid and channel 1 side.
        const float m = (a[n] + b[n]) * 0.70710677f, d = (a[n] - b[n]) * 0.70710677f;
        a[n] = m;
        b[n] = d;
      }
    }
  }
  // The last granule transformed becomes the past of the next call. With two granules an index of
  // 0 moves to 2, with one granule to 1.
  l.ringIndex = (l.ringIndex + G) % 3;
}

// ---------------------------------------------------------------------------
// Quantisation and rate loops

void L3ResetGranule(MpaEncState* s, int g, int ch) {
  L3State& l = s->l3;
  L3GranuleInfo& gi = l.gr[g][ch];
  const int wsf = gi.window_switching_flag, bt = gi.block_type, mixed = gi.mixed_block_flag, gain = gi.global_gain;
  // Everything but these four fields returns to its default, so no table choice or length of an
  // earlier frame leaks into the count.
  gi = L3GranuleInfo{};
  gi.window_switching_flag = wsf;
  gi.block_type = bt;
  gi.mixed_block_flag = mixed;
  gi.global_gain = gain;
  std::memset(l.scalefac_l[g][ch], 0, sizeof l.scalefac_l[g][ch]);
  std::memset(l.scalefac_s[g][ch], 0, sizeof l.scalefac_s[g][ch]);
  // With the sharing flags at zero, the second granule sends all four of its scalefactor groups
  // itself.
  for (int i = 0; i < 4; ++i) l.scfsi[ch][i] = 0;
}

void L3AllocateBits(MpaEncState* s) {
  L3State& l = s->l3;
  const int G = l.granules, C = s->baseChannels;
  // Side information is 32 or 17 bytes for MPEG-1 and 17 or 9 otherwise, stereo first. The header
  // adds 32 bits and the CRC 16, so an MPEG-1 stereo frame spends 304 bits before any main data.
  int side = s->mpegId == 1 ? (C == 2 ? 256 : 136) : (C == 2 ? 136 : 72);
  l.sideInfoBits = 32 + side + 16;
  const int frameBits = MpaPaddedFrameBytes(s) * 8;
  int meanBits = frameBits - l.sideInfoBits;
  const int reservoirBits = l.reservoirBytes * 8;
  const int maxReservoir = l.maxReservoirBytes * 8;
  // G and C are 1 or 2, so G * C equals 2^(G + C - 2) and the shift divides by the number of
  // granule channels: 2 and 2 give a shift of 2, a quarter each.
  const int shift = G + C - 2;
  const int topIndex = 14;
  if (l.configuredBitRateIndex == topIndex) {
    // At the highest rate index the frame and the whole reservoir are split evenly, without regard
    // to perceptual demand. The cap of 4095 is the most the 12-bit part2_3_length can express.
    const int each = (reservoirBits + meanBits) >> shift;
    for (int g = 0; g < G; ++g) {
      for (int ch = 0; ch < C; ++ch) l.maxBits[g][ch] = each > 4095 ? 4095 : each;
    }
    return;
  }
  std::int64_t usable;
  if (!s->variableRate) {
    // A reservoir more than 95 % full has its excess moved into the mean so that it is spent and
    // not stuffed. With a maximum of 4088 bits the limit is 3883.6, so a full reservoir adds 204.
    // The excess must be added before the 0.85 factor, which then holds some bits back to refill
    // the reservoir.
    const double limit = 0.95 * maxReservoir;
    if (reservoirBits > limit) {
      usable = static_cast<std::int64_t>(limit);
      meanBits += static_cast<int>(reservoirBits - limit);
    } else {
      usable = reservoirBits;
    }
    meanBits = static_cast<int>(0.85 * meanBits);
  } else {
    const std::int64_t saved = l.savedBytes * 8;
    if (saved < 2 * static_cast<std::int64_t>(frameBits)) meanBits = static_cast<int>(0.85 * meanBits);
    std::int64_t budgetBytes = (saved + frameBits) / 8;
    // The budget is brought into range before the narrowing cast, as the running balance can be
    // negative or grow large over a long stream.
    if (budgetBytes < 0) budgetBytes = 0;
    if (budgetBytes > 1 << 20) budgetBytes = 1 << 20;
    const int k = MpaIndexBelowBytes(s, static_cast<std::int32_t>(budgetBytes));
    usable = (static_cast<std::int64_t>(s->frameBytes[k]) - s->configuredFrameBytes + l.reservoirBytes) * 8;
    // After loud passages the saved count goes negative: nothing is usable then.
    if (usable < 0) usable = 0;
  }
  if (meanBits < 0) meanBits = 0;
  const int base = meanBits >> shift;
  std::int64_t extra[2][2] = {};
  std::int64_t sum = 0;
  for (int g = 0; g < G; ++g) {
    for (int ch = 0; ch < C; ++ch) {
      const int o = s->stereoModeFrame == 2 ? 2 : 0;
      const float p = s->psy.peOut[g][ch + o];
      // Demand above 1000 turns into extra bits at 0.6 each, so 1500 asks for 300. The offset of 2
      // selects the mid and side results when the frame is coded that way.
      std::int64_t e = static_cast<std::int64_t>((p - 1000.0f) * 0.6f);
      if (e < 0) e = 0;
      if (l.gr[g][ch].block_type != 0) {
        const std::int64_t lo = static_cast<std::int64_t>(0.5 * base), hi = static_cast<std::int64_t>(1.2 * base);
        e = e < lo ? lo : (e > hi ? hi : e);
      } else {
        const std::int64_t hi = static_cast<std::int64_t>((s->variableRate ? 0.5 : 0.2) * base);
        e = e > hi ? hi : e;
      }
      extra[g][ch] = e;
      sum += e;
    }
  }
  for (int g = 0; g < G; ++g) {
    for (int ch = 0; ch < C; ++ch) {
      std::int64_t e = extra[g][ch];
      // Requests that together exceed the usable bits shrink in proportion: with 500 usable and
      // 1000 requested, a request of 300 receives 150. The conversion rounds down.
      if (sum > usable && sum > 0) e = static_cast<std::int64_t>(static_cast<double>(usable) / static_cast<double>(sum) * e);
      std::int64_t m = base + e;
      l.maxBits[g][ch] = static_cast<std::int32_t>(m > 4095 ? 4095 : m);
    }
  }
  if (s->stereoModeFrame == 2 && C == 2) {
    for (int g = 0; g < G; ++g) {
      // Shifts bits from side to mid as the ratio rises above one half. A ratio of 0.75 with 1000
      // side bits moves 375; at 0.5 or below nothing moves, and the side channel can never go
      // below zero.
      int moved = static_cast<int>((s->psy.msRatioOut[g] - 0.5f) * l.maxBits[g][1] * 1.5f);
      if (moved < 0) moved = 0;
      if (moved > l.maxBits[g][1]) moved = l.maxBits[g][1];
      l.maxBits[g][0] += moved;
      l.maxBits[g][1] -= moved;
      if (l.maxBits[g][0] > 4095) l.maxBits[g][0] = 4095;
    }
  }
}

// Works from xr34, which includes the band amplification so far. The offset of 210 maps q =
// -210..45 onto table indices 0..255.
void L3QuantizeGranule(MpaEncState* s, int g, int ch, int q) {
  vk::l3_quantize(s->l3.xr34, StepTables().step[q + 210], s->l3.ix[g][ch], 576, kMaxIx);
}

// Looks for the finest gain whose bits fit maxBits, starting at the channel's last gain. A larger
// q is coarser and costs fewer bits. Too many bits turn the step positive, too few turn it
// negative, and each turn roughly halves it down to 1. Suppose the target is 1000, q = -41 needs
// 950 and q = -42 needs 1010: the step becomes +1, q returns to -41, and "fits with step 1" ends
// the search.
void L3RateLoop(MpaEncState* s, int g, int ch) {
  L3State& l = s->l3;
  auto clamp = [&l](int q) { return q < l.gainLow ? l.gainLow : (q > l.gainHigh ? l.gainHigh : q); };
  int q = clamp(l.lastGain[ch]);
  L3QuantizeGranule(s, g, ch, q);
  int bits = L3CountBits(s, g, ch);
  const int target = l.maxBits[g][ch];
  int& step = l.searchStep[ch];
  while (bits != target) {
    if (bits < target) {
      // A step of exactly +1 means the next finer gain has just proved too large. A step of -1
      // halves to -1 again, so the downward walk continues one gain at a time until it overshoots.
      if (q == l.gainLow || step == 1) break;
      if (step > 0) step = -step;
      step >>= 1;
    } else {
      if (q == l.gainHigh) break;
      if (step < 0) step = -step;
      step = (step + 1) / 2;
    }
    q = clamp(q + step);
    L3QuantizeGranule(s, g, ch, q);
    bits = L3CountBits(s, g, ch);
  }
  l.lastGain[ch] = q;
  // With q limited to -210..45 this is 0..255 and fits the 8-bit field. The length stored next
  // already contains the scalefactor bits, because L3CountBits adds them.
  l.gr[g][ch].global_gain = q + 210;
  l.gr[g][ch].part2_3_length = bits;
}

// Measures each band's quantisation noise against its allowance and raises the scalefactors of the
// worst ones. A return of 1 means xr34 has changed and the rate loop must run again; 0 means the
// present quantisation stands. It needs the ix and global_gain left by L3RateLoop.
std::int32_t L3AmplifyBands(MpaEncState* s, float* xmin, float* noiseRatio, std::int32_t* cache, int g, int ch) {
  L3State& l = s->l3;
  L3GranuleInfo& gi = l.gr[g][ch];
  const mpa::L3Bands& bands = Bands(s);
  const Steps& t = StepTables();
  const std::int16_t* ix = l.ix[g][ch];
  const int q = gi.global_gain - 210;
  const bool shortBlock = gi.block_type == 2;
  std::uint8_t oldL[22], oldS[13][3];
  std::memcpy(oldL, l.scalefac_l[g][ch], sizeof oldL);
  std::memcpy(oldS, l.scalefac_s[g][ch], sizeof oldS);
  auto noiseOf = [&](int from, int to, int e) {
    const float f = static_cast<float>(std::pow(2.0, e / 4.0));
    float n = 0.0f;
    for (int i = from; i < to; ++i) {
      // The error is taken on magnitudes against the untouched xrAbs, with the value a decoder
      // would rebuild: ix^(4/3) * 2^(e/4).
      const float d = l.xrAbs[i] - t.pow43[ix[i]] * f;
      n += d * d;
    }
    return n;
  };
  float worst = 0.0f;
  int count = 0;
  if (!shortBlock) {
    count = l.longBandLimit;
    for (int b = 0; b < count; ++b) {
      // One scalefactor step lowers the band's effective gain by two quarter-octave units, a
      // factor of √2 in amplitude. The noise is recomputed only when this exponent differs from
      // the cached one; otherwise the stored ratio still holds.
      const int e = q - 2 * l.scalefac_l[g][ch][b];
      if (e != cache[b]) {
        cache[b] = e;
        const float n = noiseOf(bands.longStart[b], bands.longStart[b + 1], e);
        // A band without an allowance gets ratio 0 and is therefore never amplified.
        noiseRatio[b] = xmin[b] > 0.0f ? n / xmin[b] : 0.0f;
      }
      worst = noiseRatio[b] > worst ? noiseRatio[b] : worst;
    }
  } else {
    count = l.shortBandLimit * 3;
    for (int b = 0; b < l.shortBandLimit; ++b) {
      const int w0 = bands.shortStart[b], width = bands.shortStart[b + 1] - w0;
      for (int w = 0; w < 3; ++w) {
        const int i = 3 * b + w;
        const int e = q - 2 * l.scalefac_s[g][ch][b][w];
        if (e != cache[i]) {
          cache[i] = e;
          const int from = 3 * w0 + w * width;
          const float n = noiseOf(from, from + width, e);
          noiseRatio[i] = xmin[i] > 0.0f ? n / xmin[i] : 0.0f;
        }
        worst = noiseRatio[i] > worst ? noiseRatio[i] : worst;
      }
    }
  }
  // The threshold is the root of the worst ratio: if that is 9, only bands above 3 are raised in
  // this round. When the worst ratio is below 1, all bands meet their allowance and nothing is
  // raised.
  const float m = std::sqrt(worst);
  int amplified = 0;
  if (m >= 1.0f) {
    for (int i = 0; i < count; ++i) {
      if (!(noiseRatio[i] > m)) continue;
      std::uint8_t* sf;
      int from, to;
      if (!shortBlock) {
        sf = &l.scalefac_l[g][ch][i];
        from = bands.longStart[i];
        to = bands.longStart[i + 1];
      } else {
        const int b = i / 3, w = i % 3;
        sf = &l.scalefac_s[g][ch][b][w];
        const int w0 = bands.shortStart[b], width = bands.shortStart[b + 1] - w0;
        from = 3 * w0 + w * width;
        to = from + width;
      }
      // The limit of 3 keeps scalefactors within 2 bits, so L3ScalefacCompress always finds an
      // index for them.
      if (*sf >= 3) continue;
      // Bands 17 and 18 of 24 kHz meet at the disputed boundary: amplified
      // apart, two lines would take the other band's gain in common decoders.
      if (!shortBlock && (i == 17 || i == 18) && AvoidBand(s, 18)) continue;
      ++*sf;
      // 2^(3/8), which is √2 raised to the 3/4 power, since xr34 lives in that domain. The
      // decoder's scalefactor takes exactly this gain out again.
      for (int k = from; k < to; ++k) l.xr34[k] *= 1.2968395f;
      ++amplified;
    }
  }
  L3ScalefacBits(s, g, ch);
  if (gi.part2_3_length + gi.part2Length > l.maxBits[g][ch]) {
    // The new scalefactors do not fit: back to the old ones (xr34 stays
    // amplified but the granule keeps the quantisation of its last rate loop).
    std::memcpy(l.scalefac_l[g][ch], oldL, sizeof oldL);
    std::memcpy(l.scalefac_s[g][ch], oldS, sizeof oldS);
    // Run again so that the lengths and scalefac_compress describe the restored values and not the
    // rejected ones.
    L3ScalefacBits(s, g, ch);
    return 0;
  }
  return amplified ? 1 : 0;
}

// Sets the bit limits, then for each granule and channel alternates between the rate loop, which
// finds a gain for the bit limit, and L3AmplifyBands, which reshapes the noise. lastGain and
// searchStep carry over per channel, so each granule begins near where the previous one ended.
void L3Quantize(MpaEncState* s) {
  L3State& l = s->l3;
  L3AllocateBits(s);
  const int G = l.granules, C = s->baseChannels;
  const mpa::L3Bands& bands = Bands(s);
  if (s->variableRate) l.frameBitsUsed = l.sideInfoBits;
  for (int g = 0; g < G; ++g) {
    for (int ch = 0; ch < C; ++ch) {
      L3ResetGranule(s, g, ch);
      L3GranuleInfo& gi = l.gr[g][ch];
      gi.block_type = s->psy.blockType[g][ch];
      gi.window_switching_flag = s->psy.windowSwitching[g][ch];
      gi.mixed_block_flag = 0;
      const int startGain = l.lastGain[ch];
      vk::l3_abs_pow34(l.xr[g][ch], l.xrAbs, l.xr34, 576);
      // 39 entries cover 13 short bands times 3 windows; long blocks use the first 22 at most.
      float xmin[39] = {}, noiseRatio[39] = {};
      std::int32_t cache[39];
      const bool shortBlock = gi.block_type == 2;
      if (s->sfbRatioFlag) {
        const int o = s->stereoModeFrame == 2 ? 2 : 0;
        if (!shortBlock) {
          for (int b = 0; b < l.longBandLimit; ++b) {
            float e = 0.0f;
            for (int k = bands.longStart[b]; k < bands.longStart[b + 1]; ++k) e += l.xrAbs[k] * l.xrAbs[k];
            xmin[b] = s->psy.ratioLong[g][ch + o][b] * e;
            // No exponent can reach 10000, as q stops at 45, so the first pass always computes the
            // noise of every band.
            cache[b] = 10000;
          }
        } else {
          for (int b = 0; b < l.shortBandLimit; ++b) {
            const int w0 = bands.shortStart[b], width = bands.shortStart[b + 1] - w0;
            for (int w = 0; w < 3; ++w) {
              float e = 0.0f;
              const int from = 3 * w0 + w * width;
              for (int k = from; k < from + width; ++k) e += l.xrAbs[k] * l.xrAbs[k];
              xmin[3 * b + w] = s->psy.ratioShort[g][ch + o][w][b] * e;
              cache[3 * b + w] = 10000;
            }
          }
        }
      }
      for (int round = 0;; ++round) {
        float m = 0.0f;
        for (int k = 0; k < 576; ++k) m = l.xr34[k] > m ? l.xr34[k] : m;
        if (m > 0.0f) {
          // Solves m * 2^(-3q/16) = 8206 for q, giving the finest gain at which the largest line
          // stays codable: m = 8 * 8206 gives 16. The upper limit does the same for 0.5946, or
          // 0.5^(3/4), the level below which a line is quantised to zero. Both are recomputed each
          // round because amplification raises m.
          const float lo = (16.0f / 3.0f) * (std::log(m / 8206.0f) / 0.6931472f);
          const float hi = (16.0f / 3.0f) * (std::log(m / 0.5946f) / 0.6931472f);
          auto ceilf = [](float v) {
            const float f = std::floor(v);
            return static_cast<int>(f) + (f != v ? 1 : 0);
          };
          l.gainLow = ceilf(lo);
          l.gainHigh = ceilf(hi) + 1;
          l.gainLow = l.gainLow < -210 ? -210 : (l.gainLow > 45 ? 45 : l.gainLow);
          l.gainHigh = l.gainHigh < -210 ? -210 : (l.gainHigh > 45 ? 45 : l.gainHigh);
        } else {
          // A silent granule has only one possible gain, so the rate loop stops at once.
          l.gainLow = l.gainHigh = -210;
        }
        L3RateLoop(s, g, ch);
        // Later rounds start close to the answer, so a small step replaces the one inherited from
        // the previous granule.
        l.searchStep[ch] = 2;
        // At most nine rate loops and eight amplifications. Leaving here, before another
        // amplification, keeps ix in step with the scalefactors.
        if (!s->sfbRatioFlag || round >= 8) break;
        if (!L3AmplifyBands(s, xmin, noiseRatio, cache, g, ch)) break;
      }
      // The distance the gain moved becomes the first step for the channel's next granule. It is
      // held at a magnitude of at least 2, because a step of +1 would end the next search as soon
      // as the bits fit, without trying a finer gain.
      int step = (gi.global_gain - 210) - startGain;
      if (step >= 0 && step < 2) step = 2;
      if (step < 0 && step > -2) step = -2;
      l.searchStep[ch] = step;
      if (s->variableRate) l.frameBitsUsed += gi.part2_3_length + gi.part2Length;
    }
  }
  if (s->variableRate) s->bitRateIndex = MpaIndexForBytes(s, (l.frameBitsUsed + 7) / 8 - l.reservoirBytes);
}

// ---------------------------------------------------------------------------
// Huffman coding

std::int32_t L3HuffmanInit(MpaEncState*, std::uint8_t*, std::size_t* size) {
  if (size) *size = 0;
  return 0;
}

// Counts three regions with given borders, choosing a table for each. The borders are first forced
// into rising order, so short spectra simply leave later regions empty: if end is 20 and the first
// border 36, region 0 covers all 20 values.
std::int32_t L3FixedRegionBits(MpaEncState* s, const std::int16_t* v, int g, int ch) {
  L3GranuleInfo& gi = s->l3.gr[g][ch];
  const int end = 2 * gi.big_values;
  for (int& t : gi.table_select) t = 0;
  if (gi.regionEnd[0] > end) gi.regionEnd[0] = end;
  if (gi.regionEnd[1] < gi.regionEnd[0]) gi.regionEnd[1] = gi.regionEnd[0];
  if (gi.regionEnd[2] < gi.regionEnd[1]) gi.regionEnd[2] = gi.regionEnd[1];
  int bits = RegionBits(v, gi.regionEnd[0], &gi.table_select[0]);
  bits += RegionBits(v + gi.regionEnd[0], gi.regionEnd[1] - gi.regionEnd[0], &gi.table_select[1]);
  bits += RegionBits(v + gi.regionEnd[1], end - gi.regionEnd[1], &gi.table_select[2]);
  return bits;
}

// Splits the quantised spectrum into big values, quads of at most 1 and an unsent zero tail,
// chooses tables and borders, and returns all bits including scalefactors. The choices stay in the
// granule info, where L3WriteHuffman reads them, so the last call must match the final ix.
std::int32_t L3CountBits(MpaEncState* s, int g, int ch) {
  L3GranuleInfo& gi = s->l3.gr[g][ch];
  const std::int16_t* ix = s->l3.ix[g][ch];
  const mpa::L3Bands& bands = Bands(s);
  const int* start = bands.longStart;
  const bool shortBlock = gi.window_switching_flag && gi.block_type == 2;
  int n = 576;
  if (!shortBlock) {
    while (n > 0 && ix[n - 2] == 0 && ix[n - 1] == 0) n -= 2;
  }
  // Both scans move by even amounts, so off stays even and converts exactly into pairs. Short
  // blocks skip the scans: all 576 lines go out as 288 pairs with no quads.
  int off = n, c1bits = 0;
  gi.count1table_select = 0;
  if (!shortBlock) {
    while (off >= 4 && ix[off - 4] <= 1 && ix[off - 3] <= 1 && ix[off - 2] <= 1 && ix[off - 1] <= 1) off -= 4;
    int a = 0, b = 0;
    vk::l3_count_quads(ix + off, n - off, mpa::kL3QuadA.len, mpa::kL3QuadB.len, &a, &b);
    gi.count1table_select = a < b ? 0 : 1;
    c1bits = a < b ? a : b;
  }
  gi.count1 = (n - off) / 4;
  gi.big_values = off / 2;
  int bits = c1bits;
  for (int& t : gi.table_select) t = 0;
  gi.region0_count = gi.region1_count = 0;
  gi.regionEnd[0] = gi.regionEnd[1] = gi.regionEnd[2] = 0;
  if (gi.big_values == 0) return bits + L3ScalefacBits(s, g, ch);
  // Window-switched granules have only two regions, with borders the decoder knows by itself.
  // Setting the second border to off leaves the third region empty, which matters because the side
  // information has room for just two table numbers.
  if (gi.window_switching_flag) {
    if (gi.block_type == 2) {
      gi.region0_count = 8;
      gi.region1_count = 36;
      gi.regionEnd[0] = 36;
    } else {
      gi.region0_count = 7;
      gi.region1_count = 13;
      gi.regionEnd[0] = start[8];
    }
    gi.regionEnd[1] = off;
    gi.regionEnd[2] = 0;
    bits += L3FixedRegionBits(s, ix, g, ch);
    return bits + L3ScalefacBits(s, g, ch);
  }
  // Otherwise every permitted split on band borders is tried. The cache makes this affordable
  // inside the rate loop, which calls this function for each gain it tests.
  BandCache cache;
  cache.v = ix;
  cache.start = start;
  cache.end = off;
  int u = 0;
  for (int b = 0; b < 22; ++b) {
    if (start[b] < off) {
      u = b + 1;
      const int e = start[b + 1] < off ? start[b + 1] : off;
      cache.maxima[b] = MaxOf(ix + start[b], e - start[b]);
    } else {
      cache.maxima[b] = 0;
    }
  }
  cache.u = u;
  std::memset(cache.built, 0, sizeof cache.built);
  int region2[23], region2Table[23];
  for (int& r : region2) r = -1;
  int best = -1, bestR0 = 0, bestR1 = 0, bestT[3] = {0, 0, 0};
  // The ranges 0..15 and 0..7 are those of the 4-bit and 3-bit header fields, which store the band
  // count minus one. r0 = 3 and r1 = 2 give region 0 bands 0 to 3, region 1 bands 4 to 6, and
  // region 2 the rest from band 7.
  for (int r0 = 0; r0 <= 15 && r0 + 1 <= u; ++r0) {
    if (AvoidBand(s, r0 + 1)) continue;
    int t0 = 0;
    const int b0 = BandRangeBits(&cache, 0, r0 + 1, &t0);
    for (int r1 = 0; r1 <= 7 && r0 + r1 + 2 <= u; ++r1) {
      const int first2 = r0 + r1 + 2;
      if (AvoidBand(s, first2)) continue;
      int t1 = 0;
      const int b1 = BandRangeBits(&cache, r0 + 1, r1 + 1, &t1);
      // The cost of region 2 depends only on where it starts, so it is computed once per start and
      // shared by all pairs with the same sum.
      if (region2[first2] < 0) region2[first2] = BandRangeBits(&cache, first2, 22 - first2, &region2Table[first2]);
      const int sum = b0 + b1 + region2[first2];
      if (best < 0 || sum < best) {
        best = sum;
        bestR0 = r0;
        bestR1 = r1;
        bestT[0] = t0;
        bestT[1] = t1;
        bestT[2] = region2Table[first2];
      }
    }
  }
  if (best >= 0) {
    gi.region0_count = bestR0;
    gi.region1_count = bestR1;
    for (int i = 0; i < 3; ++i) gi.table_select[i] = bestT[i];
    gi.regionEnd[0] = start[bestR0 + 1] < off ? start[bestR0 + 1] : off;
    gi.regionEnd[1] = start[bestR0 + bestR1 + 2] < off ? start[bestR0 + bestR1 + 2] : off;
    gi.regionEnd[2] = off;
    bits += best;
  } else {
    // Reached when no split qualified, for instance when the big values lie within band 0 and two
    // bands are not available. The borders are clipped to off, so the counts of 0 remain valid.
    gi.region0_count = gi.region1_count = 0;
    gi.regionEnd[0] = start[1] < off ? start[1] : off;
    gi.regionEnd[1] = start[2] < off ? start[2] : off;
    gi.regionEnd[2] = off;
    bits += L3FixedRegionBits(s, ix, g, ch);
  }
  return bits + L3ScalefacBits(s, g, ch);
}

// Writes what L3CountBits counted, using the tables and borders it stored. The values must carry
// their signs by now. Regions with table 0 contain only zeros and produce no bits, and lines after
// the last quad are left to the decoder to fill with zeros.
void L3WriteHuffman(int ch, MpaEncState* s, int g, void* sinkPtr) {
  auto* sink = static_cast<vk::L3BitSink*>(sinkPtr);
  const L3GranuleInfo& gi = s->l3.gr[g][ch];
  const std::int16_t* ix = s->l3.ix[g][ch];
  const int end = 2 * gi.big_values;
  if (end) {
    const int bounds[4] = {0, gi.regionEnd[0], gi.regionEnd[1], end};
    for (int r = 0; r < 3; ++r) {
      const int from = bounds[r], to = r == 2 ? end : (bounds[r + 1] < end ? bounds[r + 1] : end);
      const int t = gi.table_select[r];
      if (to <= from || t == 0) continue;
      const mpa::L3PairCode& c = CodeOf(t);
      vk::l3_write_pairs(sink, ix + from, to - from, vk::L3PairTable{c.len, c.code}, Linbits(t));
    }
  }
  const mpa::L3QuadCode& q = gi.count1table_select ? mpa::kL3QuadB : mpa::kL3QuadA;
  vk::l3_write_quads(sink, ix + end, 4 * gi.count1, q.code, q.len);
}

// ---------------------------------------------------------------------------
// Scalefactors, side information, main data and the reservoir

std::int32_t L3ScalefacCompress(MpaEncState* s, int g, int ch) {
  L3State& l = s->l3;
  L3GranuleInfo& gi = l.gr[g][ch];
  int c = 0, b = 0;
  if (gi.window_switching_flag && gi.block_type == 2) {
    for (int sf = 0; sf < 12; ++sf) {
      for (int w = 0; w < 3; ++w) {
        // The reference picks which maximum to update: short bands 0 to 5 share the first width
        // and 6 to 11 the second. For long blocks the border lies after band 10.
        int& m = sf < 6 ? c : b;
        m = l.scalefac_s[g][ch][sf][w] > m ? l.scalefac_s[g][ch][sf][w] : m;
      }
    }
  } else {
    for (int sf = 0; sf < 21; ++sf) {
      int& m = sf < 11 ? c : b;
      m = l.scalefac_l[g][ch][sf] > m ? l.scalefac_l[g][ch][sf] : m;
    }
  }
  for (int i = 0; i < 16; ++i) {
    // Takes the first index whose two widths hold both maxima: 1 and 1 give index 5. If none fits,
    // scalefac_compress is left unchanged and 1 is returned.
    if (c < (1 << kSlen1[i]) && b < (1 << kSlen2[i])) {
      gi.scalefac_compress = i;
      return 0;
    }
  }
  return 1;
}

// Stores and returns the length of the scalefactor part. The grouping must mirror WriteMainData
// bit for bit; otherwise part2_3_length would misplace everything that follows in the main data.
std::int32_t L3ScalefacBits(MpaEncState* s, int g, int ch) {
  L3State& l = s->l3;
  L3GranuleInfo& gi = l.gr[g][ch];
  const bool shortBlock = gi.window_switching_flag && gi.block_type == 2;
  if (s->mpegId == 1) {
    L3ScalefacCompress(s, g, ch);
    const int s1 = kSlen1[gi.scalefac_compress], s2 = kSlen2[gi.scalefac_compress];
    if (shortBlock) {
      gi.part2Length = 18 * s1 + 18 * s2;
    } else {
      const int groups[4] = {6 * s1, 5 * s1, 5 * s2, 5 * s2};
      gi.part2Length = 0;
      for (int i = 0; i < 4; ++i) {
        if (g == 0 || !l.scfsi[ch][i]) gi.part2Length += groups[i];
      }
    }
    return gi.part2Length;
  }
  const int* nr = mpa::kL3NrOfSfb[0][shortBlock ? 1 : 0];
  int idx = 0;
  gi.part2Length = 0;
  for (int p = 0; p < 4; ++p) {
    int m = 0;
    for (int i = 0; i < nr[p]; ++i, ++idx) {
      // For short blocks the index runs through the three windows of a band before moving to the
      // next band, so idx = 7 is band 2, window 1.
      const int v = shortBlock ? l.scalefac_s[g][ch][idx / 3][idx % 3] : l.scalefac_l[g][ch][idx];
      m = v > m ? v : m;
    }
    gi.slen[p] = BitWidth(m);
    gi.part2Length += nr[p] * gi.slen[p];
  }
  // Packs the four widths into the 9-bit field: 2, 1, 0, 1 become 160 + 16 + 0 + 1 = 177. With
  // scalefactors of at most 3 the result stays at or below 202.
  gi.scalefac_compress = 80 * gi.slen[0] + 16 * gi.slen[1] + 4 * gi.slen[2] + gi.slen[3];
  return gi.part2Length;
}

namespace {

// Writes one granule's side information. Both branches on window switching take 22 bits, so the
// size is fixed at 59 bits for MPEG-1 and 63 otherwise. MPEG-1 stereo thus totals 9 + 3 + 8 + 4 *
// 59 = 256, the figure L3AllocateBits reserves.
void PutGranuleFields(BitState* b, const MpaEncState* s, const L3GranuleInfo& gi) {
  PutCachedBits(b, static_cast<std::uint32_t>(gi.part2_3_length), 12);
  PutCachedBits(b, static_cast<std::uint32_t>(gi.big_values), 9);
  PutCachedBits(b, static_cast<std::uint32_t>(gi.global_gain), 8);
  PutCachedBits(b, static_cast<std::uint32_t>(gi.scalefac_compress), s->mpegId == 1 ? 4 : 9);
  PutCachedBits(b, static_cast<std::uint32_t>(gi.window_switching_flag), 1);
  if (gi.window_switching_flag) {
    PutCachedBits(b, static_cast<std::uint32_t>(gi.block_type), 2);
    PutCachedBits(b, static_cast<std::uint32_t>(gi.mixed_block_flag), 1);
    PutCachedBits(b, static_cast<std::uint32_t>(gi.table_select[0]), 5);
    PutCachedBits(b, static_cast<std::uint32_t>(gi.table_select[1]), 5);
    for (int i = 0; i < 3; ++i) PutCachedBits(b, static_cast<std::uint32_t>(gi.subblock_gain[i]), 3);
  } else {
    for (int i = 0; i < 3; ++i) PutCachedBits(b, static_cast<std::uint32_t>(gi.table_select[i]), 5);
    PutCachedBits(b, static_cast<std::uint32_t>(gi.region0_count), 4);
    PutCachedBits(b, static_cast<std::uint32_t>(gi.region1_count), 3);
  }
  if (s->mpegId == 1) PutCachedBits(b, static_cast<std::uint32_t>(gi.preflag), 1);
  PutCachedBits(b, static_cast<std::uint32_t>(gi.scalefac_scale), 1);
  PutCachedBits(b, static_cast<std::uint32_t>(gi.count1table_select), 1);
}

// Header and side information into sideInfoBuffer; returns the bits.
std::int64_t WriteSideInfo(MpaEncState* s) {
  L3State& l = s->l3;
  std::memset(l.sideInfoBuffer, 0, sizeof l.sideInfoBuffer);
  BitState* b = &s->bits;
  StartBitWriter(b, l.sideInfoBuffer, l.sideInfoBuffer + sizeof l.sideInfoBuffer);
  MpaPutHeader(s);
  const int C = s->baseChannels;
  if (s->mpegId == 1) {
    // How many bytes back this frame's main data begins. The value must still be the one left by
    // the previous frame, so this runs before PackReservoir updates it. The field limits it to 511
    // here and to 255 in the 8-bit form below.
    PutCachedBits(b, static_cast<std::uint32_t>(l.reservoirBytes), 9);
    PutCachedBits(b, 0, C == 1 ? 5 : 3);
    for (int ch = 0; ch < C; ++ch) {
      for (int i = 0; i < 4; ++i) PutCachedBits(b, static_cast<std::uint32_t>(l.scfsi[ch][i]), 1);
    }
    for (int g = 0; g < 2; ++g) {
      for (int ch = 0; ch < C; ++ch) PutGranuleFields(b, s, l.gr[g][ch]);
    }
  } else {
    PutCachedBits(b, static_cast<std::uint32_t>(l.reservoirBytes), 8);
    PutCachedBits(b, 0, C == 1 ? 1 : 2);
    for (int ch = 0; ch < C; ++ch) PutGranuleFields(b, s, l.gr[0][ch]);
  }
  FlushBitWriter(b);
  return BitPosition(b);
}

// Builds the frame's main data in its own buffer, scalefactors first and Huffman bits second for
// each granule and channel, and returns the length in bits. PackReservoir decides later where the
// bytes go.
std::int64_t WriteMainData(MpaEncState* s) {
  L3State& l = s->l3;
  vk::L3BitSink sink{l.mainDataBuffer, l.mainDataBuffer + kL3MainDataBytes, 0, 0};
  std::memset(l.mainDataBuffer, 0, sizeof l.mainDataBuffer);
  for (int g = 0; g < l.granules; ++g) {
    for (int ch = 0; ch < s->baseChannels; ++ch) {
      const L3GranuleInfo& gi = l.gr[g][ch];
      const bool shortBlock = gi.window_switching_flag && gi.block_type == 2;
      if (s->mpegId == 1) {
        const int s1 = kSlen1[gi.scalefac_compress], s2 = kSlen2[gi.scalefac_compress];
        if (shortBlock) {
          for (int sf = 0; sf < 12; ++sf) {
            for (int w = 0; w < 3; ++w) vk::l3_put_bits(&sink, l.scalefac_s[g][ch][sf][w], sf < 6 ? s1 : s2);
          }
        } else {
          static const int kGroup[5] = {0, 6, 11, 16, 21};
          for (int i = 0; i < 4; ++i) {
            if (g != 0 && l.scfsi[ch][i]) continue;
            // Groups 0 and 1 cover bands 0 to 10 and use the first width, the other two use the
            // second, as in the count.
            for (int sf = kGroup[i]; sf < kGroup[i + 1]; ++sf) vk::l3_put_bits(&sink, l.scalefac_l[g][ch][sf], i < 2 ? s1 : s2);
          }
        }
      } else {
        const int* nr = mpa::kL3NrOfSfb[0][shortBlock ? 1 : 0];
        int idx = 0;
        for (int p = 0; p < 4; ++p) {
          for (int i = 0; i < nr[p]; ++i, ++idx) {
            const int v = shortBlock ? l.scalefac_s[g][ch][idx / 3][idx % 3] : l.scalefac_l[g][ch][idx];
            vk::l3_put_bits(&sink, static_cast<std::uint32_t>(v), gi.slen[p]);
          }
        }
      }
      L3WriteHuffman(ch, s, g, &sink);
    }
  }
  return sink.bitPos;
}

// Constant-rate output: writes n bytes (zeros when src is null), emitting the
// waiting headers when the stream reaches their places.
void EmitBytes(MpaEncState* s, const std::uint8_t* src, int n, std::uint8_t* out, int* written) {
  L3State& l = s->l3;
  // The second condition emits a header that falls due exactly when the last data byte has been
  // written.
  while (n > 0 || (l.bytesToNextHeader == 0 && l.pendingHeaders > 0)) {
    if (l.bytesToNextHeader == 0) {
      if (l.pendingHeaders == 0) break;  // no frame begun: nothing may be written here
      std::memcpy(out + *written, l.headerRing[l.ringRead], l.sideInfoBytes);
      *written += l.sideInfoBytes;
      // What remains of the frame after its header is the distance to the next one: 417 bytes with
      // 38 of side information leave 379.
      l.bytesToNextHeader = l.ringFrameBytes[l.ringRead] - l.sideInfoBytes;
      l.ringRead = (l.ringRead + 1) % kL3HeaderRing;
      --l.pendingHeaders;
      l.bytesAvailable -= l.sideInfoBytes;
      continue;
    }
    const int L = n < l.bytesToNextHeader ? n : l.bytesToNextHeader;
    if (src) {
      std::memcpy(out + *written, src, L);
      src += L;
    } else {
      std::memset(out + *written, 0, L);
    }
    *written += L;
    n -= L;
    l.bytesAvailable -= L;
    l.bytesToNextHeader -= L;
  }
}

// Merges header and main data into the output and updates the reservoir. t and v are the bit
// lengths of side information and main data. It returns the bytes written, or -1 if the main data
// does not fit, in which case the state is unchanged.
std::int32_t PackReservoir(std::int64_t t, MpaEncState* s, std::int64_t v, std::uint8_t* out) {
  L3State& l = s->l3;
  const int S = static_cast<int>(t / 8);
  const int M = static_cast<int>((v + 7) / 8);
  const int R = l.reservoirBytes;
  const int maxResv = l.maxReservoirBytes;
  if (s->variableRate) {
    const int frame = s->frameBytes[s->bitRateIndex];
    // With a variable rate, the R bytes still owed to earlier frames are written first. For M =
    // 500, R = 200, S = 38 and a frame of 417, 200 bytes go before the header and 300 after it.
    // The remaining 79 are not written but become the next reservoir.
    const int first = M < R ? M : R;
    if (M - first + S > frame) return -1;
    l.sideInfoBytes = S;
    int w = 0;
    std::memcpy(out, l.mainDataBuffer, first);
    w += first;
    // Main data shorter than the reservoir leaves a gap before the header, which must be filled to
    // keep the header at its place.
    if (M < R) {
      std::memset(out + w, 0, R - M);
      w += R - M;
    }
    std::memcpy(out + w, l.sideInfoBuffer, S);
    w += S;
    std::memcpy(out + w, l.mainDataBuffer + first, M - first);
    w += M - first;
    int h = frame - (M - first) - S;
    if (h > maxResv) {
      std::memset(out + w, 0, h - maxResv);
      w += h - maxResv;
      h = maxResv;
    }
    // Running balance against the configured frame size, read by L3AllocateBits: small frames add
    // credit, large ones use it up.
    l.savedBytes += s->configuredFrameBytes - frame;
    l.reservoirBytes = h < 0 ? 0 : h;
    return w;
  }
  // Frames differ by the padding slot: each header keeps its frame's length
  // for the place of the next.
  const int F = MpaPaddedFrameBytes(s);
  // The main data must fit the frames begun with this one; what would not is
  // refused before anything changes.
  if (M > l.bytesAvailable + F - S * (l.pendingHeaders + 1) || l.pendingHeaders >= kL3HeaderRing) return -1;
  // With a constant rate, headers wait in a ring, since main data may still have to fill the space
  // before them. bytesAvailable counts everything up to the end of the frames begun, waiting
  // headers included, so their S bytes are subtracted wherever free space is meant.
  l.sideInfoBytes = S;
  std::memcpy(l.headerRing[l.ringWrite], l.sideInfoBuffer, S);
  l.ringFrameBytes[l.ringWrite] = F;
  l.ringWrite = (l.ringWrite + 1) % kL3HeaderRing;
  ++l.pendingHeaders;
  l.bytesAvailable += F;
  int written = 0;
  EmitBytes(s, l.mainDataBuffer, M, out, &written);
  // Free space beyond what main_data_begin may reach is stuffed with zeros
  // (emitting a header keeps the free count: both sides lose S bytes).
  const int m = l.bytesAvailable - S * l.pendingHeaders;
  if (m > maxResv) EmitBytes(s, nullptr, m - maxResv, out, &written);
  l.reservoirBytes = l.bytesAvailable - S * l.pendingHeaders;
  return written;
}

}  // namespace

// Completes a quantised frame and writes it out. It must run once per quantisation, because it
// changes ix in place and a second pass would flip the signs back.
std::int32_t L3FormatFrame(MpaEncState* s, std::uint8_t* out) {
  L3State& l = s->l3;
  for (int g = 0; g < l.granules; ++g) {
    for (int ch = 0; ch < s->baseChannels; ++ch) {
      std::int16_t* ix = l.ix[g][ch];
      const float* xr = l.xr[g][ch];
      for (int n = 0; n < 576; ++n) {
        if (std::signbit(xr[n])) ix[n] = static_cast<std::int16_t>(-ix[n]);
      }
    }
  }
  const std::int64_t t = WriteSideInfo(s);
  // The 32 header bits and 16 CRC bits come before the side information proper.
  const int sideBits = static_cast<int>(t) - 48;
  std::uint32_t crc;
  Crc16Init(&crc);
  // The CRC covers the last two header bytes and the side information, stepping over its own field
  // in bytes 4 and 5. It is stored before PackReservoir copies the buffer.
  Crc16Update(l.sideInfoBuffer + 2, 0, 16, &crc);
  Crc16Update(l.sideInfoBuffer + 6, 0, sideBits, &crc);
  l.sideInfoBuffer[4] = static_cast<std::uint8_t>(crc >> 8);
  l.sideInfoBuffer[5] = static_cast<std::uint8_t>(crc);
  const std::int64_t v = WriteMainData(s);
  return PackReservoir(t, s, v, out);
}

// Ends the stream by filling the space still open in frames already begun with zeros, so the last
// frame has its full length. With a constant rate, EmitBytes also places the waiting headers,
// which is why their bytes are left out of the count.
std::int32_t L3Flush(MpaEncState* s, std::uint8_t* out) {
  L3State& l = s->l3;
  int written = 0;
  if (s->variableRate) {
    written = l.reservoirBytes;
    std::memset(out, 0, written);
  } else {
    EmitBytes(s, nullptr, l.bytesAvailable - l.sideInfoBytes * l.pendingHeaders, out, &written);
  }
  l.reservoirBytes = 0;
  return written;
}

}  // namespace VAV
