// Layer I and II: scalefactors, bit allocation, quantisation and the frame.
#include <cmath>
#include <cstring>

#include "mpa_tables.h"
#include "vav/mpa/mpaenc.h"
#include "vk/audio.h"

namespace VAV {
namespace {

using mpa::kL2AllocTables;
using mpa::kQuantClasses;
using mpa::kScalefactors;

// Index of the smallest scalefactor above the largest magnitude of n samples
// spaced `stride` apart.
int ScalefactorIndex(const float* x, int n, int stride) {
  // Stays zero for silence, which the second test below turns into index 62 before log2 could see
  // it.
  float m = 0.0f;
  for (int i = 0; i < n; ++i) {
    const float v = x[i * stride] < 0 ? -x[i * stride] : x[i * stride];
    if (v > m) m = v;
  }
  // No scalefactor lies above such a peak, so index 0 is used and Normalise clips the samples.
  if (!(m < kScalefactors[0])) return 0;
  if (m < kScalefactors[62]) return 62;
  // sf[j] = 2^(1 - j/3): start near 3 (1 - log2 m) and settle on the table.
  int j = static_cast<int>(3.0f * (1.0f - std::log2(m)));
  // The estimate can be off by one at a table value. For m = 0.5 it gives 6, whose scalefactor 0.5
  // is not above m, so the last loop steps back to 5, about 0.63.
  j = j < 1 ? 1 : (j > 62 ? 62 : j);
  while (j < 62 && m < kScalefactors[j + 1]) ++j;
  while (j > 0 && !(m < kScalefactors[j])) --j;
  return j;
}

// One sample code: q = x * factor + b, with h = 2^(bits - 1). The normalised
// sample is held below full scale and the code below the top level, so neither
// an over-range sample nor rounding can yield the forbidden all-ones code.
inline unsigned Quantise(float x, float factor, float b, int h, int maxCode) {
  // The result is offset binary: h is the top bit, set for q >= 0, and negative q fills the codes
  // from 0 to h - 1. q = -1 gives code 0.
  float q = x * factor + b;
  if (q < -1.0f) q = -1.0f;
  int code;
  if (q >= 0.0f) {
    code = h | static_cast<int>(static_cast<float>(h) * q);
  } else {
    code = static_cast<int>(static_cast<float>(h) * (q + 1.0f));
  }
  if (code > maxCode) code = maxCode;
  if (code < 0) code = 0;
  return static_cast<unsigned>(code);
}

// The negative side may reach -sf exactly, because that maps to the valid code 0; only the
// positive side has to stay short of full scale.
inline float Normalise(float x, float sf) {
  // Scalefactor index 0 does not bound samples of 2.0 and more.
  const float limit = 0.99999f * sf;
  return x > limit ? limit : (x < -sf ? -sf : x);
}

// Number of 6-bit scalefactors sent for each scfsi value. It must agree with the cases of
// PutScalefactors, or the bit budget no longer matches what is written.
int ScfCount(int scfsi) {
  static const int kCount[4] = {3, 2, 1, 2};
  return kCount[scfsi];
}

// Bits for the 36 samples of one subband in a frame. A grouped code carries three samples, so only
// 12 are sent: 5-bit codes cost 60 bits grouped and 180 ungrouped.
int SampleBits(int cls) {
  const mpa::QuantClass& q = kQuantClasses[cls];
  return q.grouped ? q.codeBits * 12 : q.codeBits * 36;
}

// Width of the field that WriteMcPart fills with zeros after its three flags; AllocationBits
// charges the same width to the budget.
int TcAllocationBits(int config) {
  switch (config) {
    case 210: case 220: case 300: case 302: return 2;
    case 310: case 320: return 3;
    default: return 0;
  }
}

// Below the bound each base channel has its own allocation field, from the bound up they share
// one. With a 4-bit field, stereo pays 8 bits below and 4 above. Multichannel fields are never
// shared.
int AllocationBits(const MpaEncState* s, int bound) {
  const mpa::L2AllocTable& t = kL2AllocTables[s->allocTable];
  int bits = 0;
  for (int sb = 0; sb < s->codedSubbands; ++sb) {
    bits += t.nbal[sb] * (sb < bound ? s->baseChannels : 1);
    bits += t.nbal[sb] * s->mcChannels;
  }
  if (s->mcChannels) bits += TcAllocationBits(s->mcConfig);
  return bits;
}

// scfsi and scalefactor substitution of one channel and subband.
void SelectScfsi(std::uint8_t* sf0, std::uint8_t* sf1, std::uint8_t* sf2, std::uint8_t* scfsi) {
  // The classes of the two steps between neighbouring parts choose a pattern. Its digits name the
  // part whose scalefactor each part takes over: 133 keeps the first and gives the third one to
  // the second part. The digit 4 stands for the smaller index of the outer two.
  const int c1 = mpa::ScfsiClass(*sf0 - *sf1), c2 = mpa::ScfsiClass(*sf1 - *sf2);
  static const int kPattern[5][5] = {{123, 122, 122, 133, 123}, {113, 111, 111, 444, 113}, {111, 111, 111, 333, 113},
                                     {222, 222, 222, 333, 123}, {123, 122, 122, 133, 123}};
  switch (kPattern[c1][c2]) {
    case 123: *scfsi = 0; break;
    case 122: *scfsi = 3; *sf2 = *sf1; break;
    case 133: *scfsi = 3; *sf1 = *sf2; break;
    case 113: *scfsi = 1; *sf1 = *sf0; break;
    case 111: *scfsi = 2; *sf1 = *sf2 = *sf0; break;
    case 222: *scfsi = 2; *sf0 = *sf2 = *sf1; break;
    case 333: *scfsi = 2; *sf0 = *sf1 = *sf2; break;
    default: {  // 444
      // A smaller index is a larger scalefactor, so the louder of the outer parts decides.
      const std::uint8_t m = *sf0 < *sf2 ? *sf0 : *sf2;
      *scfsi = 2;
      *sf0 = *sf1 = *sf2 = m;
    }
  }
}

// Runs after SelectScfsi, because samples must be scaled by the substituted scalefactors that are
// really sent. Each of the three scalefactors covers 12 blocks. Subbands without allocation keep
// stale codes, which the writers skip.
void QuantiseChannelL2(MpaEncState* s, int ch, int sbEnd) {
  const mpa::L2AllocTable& t = kL2AllocTables[s->allocTable];
  for (int sb = 0; sb < sbEnd; ++sb) {
    const int a = s->alloc[ch][sb];
    if (!a) continue;
    const mpa::QuantClass& q = kQuantClasses[t.cls[sb][a]];
    // nb sizes the code of a single sample; codeBits, used when writing, is the width of what is
    // sent and covers three samples in a grouped class.
    const int h = 1 << (q.nb - 1);
    for (int part = 0; part < 3; ++part) {
      const float sf = kScalefactors[s->scf[ch][part][sb]];
      const float factor = q.a / sf;
      for (int i = 0; i < 12; ++i) {
        const int blk = 12 * part + i;
        const float x = Normalise(s->subband[ch][blk][sb], sf);
        s->codes[ch][blk][sb] = static_cast<std::uint16_t>(Quantise(x, factor, q.b, h, q.steps - 1));
      }
    }
  }
}

}  // namespace

// Spends bits greedily: each pass gives one more bit per sample to the open subband with the
// lowest mask-to-noise ratio. Scalefactors and codes are computed only once the allocation is
// settled. The subband samples and psy.smr of the frame must be in place beforehand.
void L1Encode(MpaEncState* s) {
  const int nch = s->baseChannels;
  const float* smr[2] = {s->psy.smr[0], s->psy.smr[1]};
  float mnr[2][32];
  std::memset(s->alloc, 0, sizeof s->alloc);
  std::memset(s->allocState, 0, sizeof s->allocState);
  for (int ch = 0; ch < nch; ++ch) {
    // Without bits the signal-to-noise ratio is 0 dB, so the mask-to-noise ratio starts at minus
    // the signal-to-mask ratio.
    for (int sb = 0; sb < 32; ++sb) mnr[ch][sb] = -smr[ch][sb];
  }
  // 16 bytes per channel are the 32 allocation fields of 4 bits. The 48 bits are the header and
  // the CRC word, set aside even when protection is off.
  const int budget = (MpaPaddedFrameBytes(s) - 16 * nch) * 8 - 48;
  int used = 0;
  for (;;) {
    // The loop ends when no open subband lies below this limit. On equal ratios the lower channel,
    // then the lower subband, wins.
    const float threshold = mnr[0][0] + 1.0f;
    int bc = -1, bs = -1;
    float best = threshold;
    for (int ch = 0; ch < nch; ++ch) {
      for (int sb = 0; sb < s->subbandLimit; ++sb) {
        if (s->allocState[ch][sb] != 2 && mnr[ch][sb] < best) {
          best = mnr[ch][sb];
          bc = ch;
          bs = sb;
        }
      }
    }
    if (bc < 0) break;
    // The first step opens the subband with 2 bits for each of 12 samples plus a 6-bit
    // scalefactor, 30 in all; later steps add one bit per sample.
    const int cost = s->alloc[bc][bs] == 0 ? 30 : 12;
    if (used + cost > budget) {
      // State 2 closes this subband for good, but the search goes on, since a 12-bit step
      // elsewhere may fit where a 30-bit one did not.
      s->allocState[bc][bs] = 2;
      continue;
    }
    const int a = ++s->alloc[bc][bs];
    used += cost;
    s->allocState[bc][bs] = 1;
    mnr[bc][bs] = mpa::kL1Snr[a] - smr[bc][bs];
    // Allocation 14 means 15 bits per sample and is the highest step used.
    if (a == 14) s->allocState[bc][bs] = 2;
  }
  for (int ch = 0; ch < nch; ++ch) {
    for (int sb = 0; sb < 32; ++sb) {
      const int a = s->alloc[ch][sb];
      if (!a) {
        // Lies outside the 0 to 62 that ScalefactorIndex returns and is never written, as the
        // writer skips subbands without allocation.
        s->scf[ch][0][sb] = 63;
        continue;
      }
      const int idx = ScalefactorIndex(&s->subband[ch][0][sb], 12, 32);
      s->scf[ch][0][sb] = static_cast<std::uint8_t>(idx);
      // For a = 1 this gives nb = 2, h = 2, A = 0.75 and B = -0.25: a zero sample yields q = -0.25
      // and code 1, the middle of the codes 0 to 2.
      const int nb = a + 1;
      const float A = 1.0f - 1.0f / static_cast<float>(1 << nb);
      const float B = -1.0f / static_cast<float>(1 << nb);
      const float sf = kScalefactors[idx];
      const float factor = A / sf;
      const int h = 1 << (nb - 1);
      for (int b = 0; b < 12; ++b) {
        const float x = Normalise(s->subband[ch][b][sb], sf);
        s->codes[ch][b][sb] = static_cast<std::uint16_t>(Quantise(x, factor, B, h, (1 << nb) - 2));
      }
    }
  }
  s->stereoModeFrame = s->baseChannels == 2 ? 1 : 0;
  // Equal to the subband count, so no subband is shared between the channels.
  s->bound = 32;
}

// Estimates the frame bits if every subband got the first quantiser whose signal-to-noise ratio
// reaches its signal-to-mask ratio. The result depends on s->bound, which lets L2Encode try bounds
// by setting the field and calling again. scfsi must already be chosen.
std::int32_t L2BitsNeeded(const MpaEncState* s) {
  const mpa::L2AllocTable& t = kL2AllocTables[s->allocTable];
  const int channels = s->baseChannels + s->mcChannels;
  int bits = 48 + AllocationBits(s, s->bound);
  const bool joint = s->baseChannels == 2 && s->bound < s->codedSubbands;
  for (int sb = 0; sb < s->subbandLimit; ++sb) {
    for (int ch = 0; ch < channels; ++ch) {
      const bool above = joint && sb >= s->bound && ch < 2;
      // A shared subband is counted once, under channel 0, with the more demanding of the two
      // ratios.
      if (above && ch == 1) continue;
      float need = s->psy.smr[ch][sb];
      if (above && s->psy.smr[1][sb] > need) need = s->psy.smr[1][sb];
      const int top = (1 << t.nbal[sb]) - 2;
      // kL2Snr[0] stands for no allocation, so class c is found at c + 1.
      int m = 0;
      while (m < top && (m == 0 ? mpa::kL2Snr[0] : mpa::kL2Snr[t.cls[sb][m] + 1]) < need) ++m;
      if (m == 0) continue;
      bits += SampleBits(t.cls[sb][m]);
      bits += 6 * ScfCount(s->scfsi[ch][sb]) + 2;
      // Shared subbands still send the scfsi and scalefactors of both channels; only the sample
      // codes are common.
      if (above) bits += 6 * ScfCount(s->scfsi[1][sb]) + 2;
    }
  }
  return bits;
}

// The order matters: scalefactors and scfsi come first because the cost of opening a subband
// depends on them, then the bound, then the greedy allocation, and quantisation last. The subband
// samples and psy.smr must be ready before the call.
void L2Encode(MpaEncState* s) {
  const mpa::L2AllocTable& t = kL2AllocTables[s->allocTable];
  const int channels = s->baseChannels + s->mcChannels;
  // Needs a frame without multichannel data, because the shared signal is kept in channel slot 2,
  // which would otherwise hold the first multichannel channel.
  const bool intensity = s->stereoModeConfigured == 3 && s->baseChannels == 2 && s->mcChannels == 0;
  if (intensity) {
    for (int b = 0; b < 36; ++b) {
      for (int sb = 0; sb < 32; ++sb) {
        s->subband[2][b][sb] = sb < s->subbandLimit ? 0.5f * (s->subband[0][b][sb] + s->subband[1][b][sb]) : 0.0f;
      }
    }
  }
  if (s->lfe) {
    // The LFE codes are 31-level, 5-bit; its allocation field is read with the
    // subband-0 row of the table in force, so pick the index of that class there.
    s->lfeAlloc = 4;
    for (int a = 1; a < 16; ++a) {
      if (t.cls[0][a] == 5) {
        s->lfeAlloc = a;
        break;
      }
    }
    s->lfeScf = ScalefactorIndex(s->lfeSamples, 12, 1);
  }
  // The third slot gets scalefactors for the shared signal, ready to be copied into channel 0.
  const int sfChannels = intensity ? 3 : channels;
  for (int ch = 0; ch < sfChannels; ++ch) {
    for (int sb = 0; sb < 32; ++sb) {
      for (int part = 0; part < 3; ++part) {
        s->scf[ch][part][sb] =
            sb < s->subbandLimit ? static_cast<std::uint8_t>(ScalefactorIndex(&s->subband[ch][12 * part][sb], 12, 32)) : 63;
      }
      if (sb < s->codedSubbands) SelectScfsi(&s->scf[ch][0][sb], &s->scf[ch][1][sb], &s->scf[ch][2][sb], &s->scfsi[ch][sb]);
    }
  }

  // Starts with nothing shared; the bit estimate below relies on this value.
  s->bound = s->codedSubbands;
  s->stereoModeFrame = s->baseChannels == 2 ? 1 : 0;
  s->modeExtension = 0;
  // The first two frames share their channel mode: readers of raw streams
  // take a first frame whose mode differs from the next for junk.
  if (intensity && s->frameCounter >= 2 && L2BitsNeeded(s) > MpaPaddedFrameBytes(s) * 8) {
    // Bounds at or above the coded subbands would change nothing.
    for (int b = 16; b >= 4; b -= 4) {
      // Bounds are tried from the highest down, so the shared range is the smallest that fits; if
      // none does, the lowest one tried stays. With 8 coded subbands 16, 12 and 8 are skipped and
      // only 4 is tried.
      if (b >= s->codedSubbands) continue;
      s->bound = b;
      // The header codes bounds 4, 8, 12 and 16 as 0 to 3.
      s->modeExtension = b / 4 - 1;
      if (L2BitsNeeded(s) <= MpaPaddedFrameBytes(s) * 8) break;
    }
    // False if every bound was skipped; the frame then stays plain stereo.
    if (s->bound < s->codedSubbands) {
      s->stereoModeFrame = 3;
      // Above the bound the first channel carries the shared signal and its scalefactors.
      for (int sb = s->bound; sb < s->codedSubbands; ++sb) {
        // Channel 1 keeps its own scalefactors in these subbands, and they are still written.
        for (int part = 0; part < 3; ++part) s->scf[0][part][sb] = s->scf[2][part][sb];
        s->scfsi[0][sb] = s->scfsi[2][sb];
      }
      // Row by row: gcc 12 at -O3 vectorised the column-wise form of this copy
      // with aligned loads on unaligned addresses.
      const std::size_t shared = sizeof(float) * static_cast<std::size_t>(s->codedSubbands - s->bound);
      for (int b = 0; b < 36; ++b) std::memcpy(&s->subband[0][b][s->bound], &s->subband[2][b][s->bound], shared);
    }
  }
  const bool joint = s->bound < s->codedSubbands;

  // The 35 bits between 99 and 64 are the fixed fields of WriteMcPart: 16 header bits, a 16-bit
  // CRC word and 3 flags.
  int budget = MpaPaddedFrameBytes(s) * 8 - AllocationBits(s, s->bound) - (s->mcChannels ? 99 : 64);
  // 4 bits of allocation, 6 of scalefactor and 12 codes of 5 bits.
  if (s->lfe) budget -= 70;
  float mnr[kMpaCodedChannels][32];
  const float(*smr)[32] = s->psy.smr;
  for (int ch = 0; ch < channels; ++ch) {
    for (int sb = 0; sb < 32; ++sb) mnr[ch][sb] = -smr[ch][sb];
  }
  std::memset(s->alloc, 0, sizeof s->alloc);
  std::memset(s->allocState, 0, sizeof s->allocState);
  int used = 0;
  for (;;) {
    const float threshold = mnr[0][0] + 1.0f;
    int bc = -1, bs = -1;
    float best = threshold;
    for (int ch = 0; ch < channels; ++ch) {
      for (int sb = 0; sb < s->subbandLimit; ++sb) {
        if (joint && ch == 1 && sb >= s->bound) continue;
        if (s->allocState[ch][sb] != 2 && mnr[ch][sb] < best) {
          best = mnr[ch][sb];
          bc = ch;
          bs = sb;
        }
      }
    }
    if (bc < 0) break;
    const int a = s->alloc[bc][bs];
    // Only the difference between two classes is charged: going from a 5-bit to a 7-bit grouped
    // code costs 84 - 60 = 24 bits. Opening a subband adds 2 bits of scfsi and its scalefactors.
    int cost = SampleBits(t.cls[bs][a + 1]) - (a ? SampleBits(t.cls[bs][a]) : 0);
    const bool shared = joint && bs >= s->bound;
    if (a == 0) {
      cost += 6 * ScfCount(s->scfsi[bc][bs]) + 2;
      if (shared) cost += 6 * ScfCount(s->scfsi[1][bs]) + 2;
    }
    if (used + cost > budget) {
      s->allocState[bc][bs] = 2;
    } else {
      s->alloc[bc][bs] = static_cast<std::uint8_t>(a + 1);
      used += cost;
      s->allocState[bc][bs] = 1;
      mnr[bc][bs] = mpa::kL2Snr[t.cls[bs][a + 1] + 1] - smr[bc][bs];
      // The allocation field can hold no larger value; a 4-bit field stops at 15.
      if (a + 1 == (1 << t.nbal[bs]) - 1) s->allocState[bc][bs] = 2;
    }
    // The search skips channel 1 here, so its entries mirror channel 0. The copied allocation must
    // be non-zero where channel 0 has bits, or the writer would drop channel 1's scfsi and
    // scalefactors.
    if (shared) {
      s->alloc[1][bs] = s->alloc[0][bs];
      s->allocState[1][bs] = s->allocState[0][bs];
      mnr[1][bs] = s->alloc[1][bs] ? mpa::kL2Snr[t.cls[bs][s->alloc[1][bs]] + 1] - smr[1][bs] : -smr[1][bs];
    }
  }
  if (s->lfe) {
    const float sf = kScalefactors[s->lfeScf];
    for (int k = 0; k < 12; ++k) {
      const float x = Normalise(s->lfeSamples[k], sf);
      // A zero sample gives q = -0.03125 and code 15, the middle of the 31 levels 0 to 30.
      s->lfeCodes[k] = static_cast<std::uint16_t>(Quantise(x, 0.96875f / sf, -0.03125f, 16, 30));
    }
  }
  // Shared subbands need codes only in channel 0, whose samples were replaced by the shared
  // signal.
  for (int ch = 0; ch < channels; ++ch) QuantiseChannelL2(s, ch, (joint && ch == 1) ? s->bound : s->codedSubbands);
}

// Writes 32 header bits and, with protection, a zero CRC word that L12FormatFrame fills in later.
// Mode and extension follow from the stereo decision of the frame, so the encoding step must come
// first.
void MpaPutHeader(MpaEncState* s) {
  BitState* b = &s->bits;
  if (s->baseChannels == 1) {
    s->mode = 3;
    s->modeExtension = 0;
  } else if (s->layer == 3) {
    // Layer III joint stereo carries mid/side only (no intensity).
    s->mode = s->stereoModeFrame == 2 ? 1 : 0;
    s->modeExtension = s->stereoModeFrame == 2 ? 2 : 0;
  } else if (s->stereoModeFrame == 3 && s->layer != 1) {
    // modeExtension is left as L2Encode set it, since it carries the bound.
    s->mode = 1;
  } else {
    s->mode = 0;
    s->modeExtension = 0;
  }
  PutCachedBits(b, 0xFFF, 12);
  PutCachedBits(b, s->mpegId, 1);
  // Layers I, II and III are coded as 3, 2 and 1.
  PutCachedBits(b, 4 - s->layer, 2);
  // The bit is 0 when a CRC word follows.
  PutCachedBits(b, s->protection ? 0 : 1, 1);
  PutCachedBits(b, s->bitRateIndex, 4);
  PutCachedBits(b, s->samplingIndex, 2);
  PutCachedBits(b, s->padding, 1);
  PutCachedBits(b, s->privateBit, 1);
  PutCachedBits(b, s->mode, 2);
  PutCachedBits(b, s->modeExtension, 2);
  PutCachedBits(b, s->copyright, 1);
  PutCachedBits(b, s->original, 1);
  PutCachedBits(b, s->emphasis, 2);
  if (s->protection) PutCachedBits(b, 0, 16);
}

namespace {

// Sends just the scalefactors that differ after SelectScfsi: value 1 omits the second, equal to
// the first, and value 3 omits the third, equal to the second.
void PutScalefactors(BitState* b, const MpaEncState* s, int ch, int sb) {
  switch (s->scfsi[ch][sb]) {
    case 0:
      PutCachedBits(b, s->scf[ch][0][sb], 6);
      PutCachedBits(b, s->scf[ch][1][sb], 6);
      PutCachedBits(b, s->scf[ch][2][sb], 6);
      break;
    case 1:
      PutCachedBits(b, s->scf[ch][0][sb], 6);
      PutCachedBits(b, s->scf[ch][2][sb], 6);
      break;
    case 2:
      PutCachedBits(b, s->scf[ch][0][sb], 6);
      break;
    default:
      PutCachedBits(b, s->scf[ch][0][sb], 6);
      PutCachedBits(b, s->scf[ch][1][sb], 6);
      break;
  }
}

// Writes three consecutive blocks of one subband; the next block lies 32 codes further on. A
// grouped class packs them as digits in base steps: with 3 steps, codes 2, 1, 0 give 2 + 3 * 1 =
// 5, and the largest value, 26, fits in 5 bits.
void PutGranule(BitState* b, const MpaEncState* s, int ch, int sb, int gr) {
  const mpa::L2AllocTable& t = kL2AllocTables[s->allocTable];
  const mpa::QuantClass& q = kQuantClasses[t.cls[sb][s->alloc[ch][sb]]];
  const std::uint16_t* c0 = &s->codes[ch][3 * gr][sb];
  const unsigned s0 = c0[0], s1 = c0[32], s2 = c0[64];
  if (q.grouped) {
    PutCachedBits(b, s0 + q.steps * (s1 + q.steps * s2), q.codeBits);
  } else {
    PutCachedBits(b, s0, q.codeBits);
    PutCachedBits(b, s1, q.codeBits);
    PutCachedBits(b, s2, q.codeBits);
  }
}

// Returns the position after the allocation fields, where the part covered by the frame's CRC ends
// in Layer I.
std::int64_t WriteLayer1Data(MpaEncState* s) {
  BitState* b = &s->bits;
  const int nch = s->baseChannels;
  for (int sb = 0; sb < 32; ++sb) {
    for (int ch = 0; ch < nch; ++ch) PutCachedBits(b, s->alloc[ch][sb], 4);
  }
  const std::int64_t afterAlloc = BitPosition(b);
  for (int sb = 0; sb < 32; ++sb) {
    for (int ch = 0; ch < nch; ++ch) {
      if (s->alloc[ch][sb]) PutCachedBits(b, s->scf[ch][0][sb], 6);
    }
  }
  for (int blk = 0; blk < 12; ++blk) {
    for (int sb = 0; sb < 32; ++sb) {
      for (int ch = 0; ch < nch; ++ch) {
        // Allocation a stands for a + 1 bits per sample, the same nb that L1Encode quantised with.
        if (s->alloc[ch][sb]) PutCachedBits(b, s->codes[ch][blk][sb], s->alloc[ch][sb] + 1);
      }
    }
  }
  return afterAlloc;
}

std::int64_t WriteLayer2Data(MpaEncState* s) {
  BitState* b = &s->bits;
  const mpa::L2AllocTable& t = kL2AllocTables[s->allocTable];
  const int nch = s->baseChannels;
  for (int sb = 0; sb < s->codedSubbands; ++sb) {
    if (sb < s->bound) {
      for (int ch = 0; ch < nch; ++ch) PutCachedBits(b, s->alloc[ch][sb], t.nbal[sb]);
    } else {
      PutCachedBits(b, s->alloc[0][sb], t.nbal[sb]);
    }
  }
  for (int sb = 0; sb < s->codedSubbands; ++sb) {
    for (int ch = 0; ch < nch; ++ch) {
      if (s->alloc[ch][sb]) PutCachedBits(b, s->scfsi[ch][sb], 2);
    }
  }
  // In Layer II the CRC covers allocation and scfsi but not the scalefactors, so the position is
  // taken here.
  const std::int64_t afterScfsi = BitPosition(b);
  for (int sb = 0; sb < s->codedSubbands; ++sb) {
    for (int ch = 0; ch < nch; ++ch) {
      if (s->alloc[ch][sb]) PutScalefactors(b, s, ch, sb);
    }
  }
  for (int gr = 0; gr < 12; ++gr) {
    for (int sb = 0; sb < s->codedSubbands; ++sb) {
      // From the bound up only channel 0 has codes to send.
      const int n = sb < s->bound ? nch : 1;
      for (int ch = 0; ch < n; ++ch) {
        if (s->alloc[ch][sb]) PutGranule(b, s, ch, sb, gr);
      }
    }
  }
  return afterScfsi;
}

// The multichannel part behind the basic part; returns the bit position of the
// mc CRC word and leaves the CRC register's final value in *crc.
std::int64_t WriteMcPart(MpaEncState* s, std::uint8_t* out, std::uint32_t* crc) {
  BitState* b = &s->bits;
  const mpa::L2AllocTable& t = kL2AllocTables[s->allocTable];
  const int first = s->baseChannels, last = s->baseChannels + s->mcChannels;
  const std::int64_t headerPos = BitPosition(b);
  PutCachedBits(b, 0, 1);  // ext_bit_stream_present
  PutCachedBits(b, s->centre, 2);
  PutCachedBits(b, s->surround, 2);
  PutCachedBits(b, s->lfe, 1);
  PutCachedBits(b, 0, 1);  // audio_mix
  PutCachedBits(b, s->matrixProcedure, 2);
  PutCachedBits(b, 0, 3);  // no_of_multi_lingual_ch
  PutCachedBits(b, 0, 1);  // multi_lingual_fs
  PutCachedBits(b, 0, 1);  // multi_lingual_layer
  PutCachedBits(b, 0, 2);  // copyright identification bit and start
  Crc16Init(crc);
  // Crc16Update reads the buffer, so the waiting bits must be stored first; the flush leaves the
  // writer able to continue in mid-byte.
  FlushBitWriter(b);
  Crc16Update(out + headerPos / 8, static_cast<int>(headerPos % 8), BitPosition(b) - headerPos, crc);
  const std::int64_t crcPos = BitPosition(b);
  // Holds the place only. The register still has to run over the fields that follow, and
  // L12FormatFrame overwrites this word with the final value.
  PutCachedBits(b, *crc, 16);
  const std::int64_t statusPos = BitPosition(b);
  PutCachedBits(b, 1, 1);  // tc_sbgr_select
  PutCachedBits(b, 0, 1);  // dyn_cross_on
  PutCachedBits(b, 0, 1);  // mc_prediction_on
  const int tcBits = TcAllocationBits(s->mcConfig);
  if (tcBits) PutCachedBits(b, 0, tcBits);
  if (s->lfe) PutCachedBits(b, s->lfeAlloc, 4);
  for (int sb = 0; sb < s->codedSubbands; ++sb) {
    for (int ch = first; ch < last; ++ch) PutCachedBits(b, s->alloc[ch][sb], t.nbal[sb]);
  }
  for (int sb = 0; sb < s->codedSubbands; ++sb) {
    for (int ch = first; ch < last; ++ch) {
      if (s->alloc[ch][sb]) PutCachedBits(b, s->scfsi[ch][sb], 2);
    }
  }
  // Stores the last side bits before the CRC goes on from statusPos, which leaves out the CRC word
  // itself.
  FlushBitWriter(b);
  Crc16Update(out + statusPos / 8, static_cast<int>(statusPos % 8), BitPosition(b) - statusPos, crc);
  if (s->lfe && s->lfeAlloc) PutCachedBits(b, s->lfeScf, 6);
  for (int sb = 0; sb < s->codedSubbands; ++sb) {
    for (int ch = first; ch < last; ++ch) {
      if (s->alloc[ch][sb]) PutScalefactors(b, s, ch, sb);
    }
  }
  for (int gr = 0; gr < 12; ++gr) {
    // One LFE code goes out per granule, so its 12 codes span the frame.
    if (s->lfe && s->lfeAlloc) PutCachedBits(b, s->lfeCodes[gr], 5);
    for (int sb = 0; sb < s->codedSubbands; ++sb) {
      for (int ch = first; ch < last; ++ch) {
        if (s->alloc[ch][sb]) PutGranule(b, s, ch, sb, gr);
      }
    }
  }
  return crcPos;
}

}  // namespace

// Needs the results of L1Encode or L2Encode and room for the padded frame length at out. The CRC
// words are patched in last, because they depend on fields written after them.
std::int32_t L12FormatFrame(MpaEncState* s, std::uint8_t* out) {
  const int length = MpaPaddedFrameBytes(s);
  std::uint8_t* end = out + length;
  // The frame's padding and its unwritten bits are zero whatever the buffer held.
  std::memset(out, 0, length);
  StartBitWriter(&s->bits, out, end);
  MpaPutHeader(s);
  const std::int64_t afterSide = s->layer == 1 ? WriteLayer1Data(s) : WriteLayer2Data(s);
  // Takes off the 32 header bits and the 16-bit CRC word, leaving the length of the side
  // information from byte 6. It is used only with protection on, when that word exists.
  const std::int64_t crcBits = afterSide - 48;
  std::uint32_t mcCrc = 0;
  std::int64_t mcCrcPos = -1;
  if (s->layer == 2 && s->mcChannels) mcCrcPos = WriteMcPart(s, out, &mcCrc);
  FlushBitWriter(&s->bits);
  if (mcCrcPos >= 0) {
    BitState patch;
    // The position may fall inside a byte. Starting at bit 3, two whole bytes are stored and the
    // last 3 bits merged into a third, with the neighbouring fields preserved.
    StartBitWriterAt(&patch, out, end, mcCrcPos);
    PutCachedBits(&patch, mcCrc, 16);
    FlushBitWriter(&patch);
  }
  if (s->protection) {
    std::uint32_t crc;
    Crc16Init(&crc);
    // Covers the second half of the header, skips the CRC word in bytes 4 and 5, then continues
    // with the side information.
    Crc16Update(out + 2, 0, 16, &crc);
    Crc16Update(out + 6, 0, crcBits, &crc);
    BitState patch;
    StartBitWriter(&patch, out + 4, end);
    PutCachedBits(&patch, crc, 16);
    FlushBitWriter(&patch);
  }
  return length;
}

}  // namespace VAV
