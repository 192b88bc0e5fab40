// Encoder core: parameter validation, the state block, and the order in which a
// frame runs through analysis, the psychoacoustic model, coding and formatting.
#include "vav/mpa/mpaenc.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "layer3_tables.h"
#include "mpa_tables.h"
#include "vk/audio.h"

namespace VAV {
namespace {

constexpr std::size_t Align64(std::size_t n) { return (n + 63) & ~std::size_t{63}; }

std::size_t PolyphaseBytes() { return Align64(sizeof(vk::PolyphaseState)); }

struct Config {
  int mpegId, samplingIndex, rateShift;
  int baseChannels, mcChannels, centre, surround, lfe, mcConfig;
  std::uint32_t flags;
  int bitRateIndex;
  int stereoMode;
  int variableRate;
};

// Validates the parameters; 0 and the derived configuration, or a refusal
// code and why.
std::int32_t Derive(std::int32_t rate, std::int32_t channels, std::uint32_t flags, std::int32_t layer,
                    std::int32_t kbps, std::int32_t vbr, std::int32_t stereoMode, std::int32_t ratio,
                    std::int32_t mpeg1Syntax, std::int32_t matrix, std::int32_t lfeDirect, Config* c,
                    const char** why) {
  *c = Config{};
  auto refuse = [why](std::int32_t code, const char* reason) {
    *why = reason;
    return code;
  };
  switch (rate) {
    case 44100: c->samplingIndex = 0; c->mpegId = 1; break;
    case 48000: c->samplingIndex = 1; c->mpegId = 1; break;
    case 32000: c->samplingIndex = 2; c->mpegId = 1; break;
    case 22050: c->samplingIndex = 0; break;
    case 24000: c->samplingIndex = 1; break;
    case 16000: c->samplingIndex = 2; break;
    case 11025: c->samplingIndex = 0; c->rateShift = 1; break;
    case 12000: c->samplingIndex = 1; c->rateShift = 1; break;
    case 8000: c->samplingIndex = 2; c->rateShift = 1; break;
    default: return refuse(MpaRefused, "sampling rate not one of 8, 11.025, 12, 16, 22.05, 24, 32, 44.1, 48 kHz");
  }
  if (layer < 1 || layer > 3) return refuse(MpaRefused, "layer not 1, 2 or 3");
  if ((ratio != 0 && ratio != 1) || (lfeDirect != 0 && lfeDirect != 1) || (vbr != 0 && vbr != 1) ||
      (mpeg1Syntax != 0 && mpeg1Syntax != 1) || matrix < 0 || matrix > 3 || stereoMode < 0 || stereoMode > 3) {
    return refuse(MpaRefused, "option out of range");
  }
  if (channels < 1) return refuse(MpaCannotHandle, "no channels");
  c->stereoMode = stereoMode;
  c->variableRate = vbr;
  if (layer == 2) {
    if (flags == 0) {
      static const std::uint32_t kDefaults[7] = {0, 0x04, 0x02, 0x06, 0x46, 0x16, 0x56};
      if (channels > 6) return refuse(MpaRefused, "Layer II codes at most 5.1 channels");
      flags = kDefaults[channels];
    }
    int front = 0;
    if ((flags & MpaChFront) && (flags & MpaChCentre)) {
      front = 3;
      c->baseChannels = 2;
      c->centre = 1;
    } else if (flags & MpaChFront) {
      front = 2;
      c->baseChannels = 2;
    } else if (flags & MpaChCentre) {
      front = 1;
      c->baseChannels = 1;
    }
    if ((flags & MpaChTwoSurrounds) && (flags & MpaChSurround)) {
      return refuse(MpaRefused, "one surround and a surround pair together: Layer II codes at most 5.1 channels");
    }
    int rear = 0;
    if (flags & MpaChTwoSurrounds) {
      c->surround = 2;
      rear = 2;
    } else if (flags & MpaChSurround) {
      c->surround = 1;
      rear = 1;
    } else if (flags & MpaChSecondStereo) {
      c->surround = 3;
      rear = 2;
    }
    // The LFE rides in the extension, which exists only with a centre or a surround.
    if (flags & MpaChLfe) {
      if (!c->centre && !c->surround) return refuse(MpaRefused, "an LFE channel needs a centre or a surround");
      c->lfe = 1;
    }
    c->mcConfig = front * 100 + (c->surround == 3 ? 2 : c->surround * 10);
    switch (c->mcConfig) {
      case 100: case 200: case 202: case 210: case 220: case 300: case 302: case 310: case 320: break;
      default: return refuse(MpaRefused, "channel layout without a Layer II configuration");
    }
    c->mcChannels = front + rear - c->baseChannels;
    // The input carries exactly the configured channels; anything else would be misread.
    if (front + rear + c->lfe != channels) return refuse(MpaRefused, "channel count does not match the layout");
    c->flags = flags;
  } else {
    c->baseChannels = channels;
  }
  if ((c->mcChannels != 0 || mpeg1Syntax) && c->mpegId == 0) {
    c->mpegId = 1;
    c->rateShift += 1;
  }
  if (c->baseChannels != 1 && c->baseChannels != 2) {
    return refuse(MpaCannotHandle, "Layers I and III code one or two channels; more need Layer II (up to 5.1)");
  }
  // Free format and Layer I at 32 kbit/s are legal streams this encoder does
  // not make; the reason says the limit is its own.
  if (kbps == 0) return refuse(MpaRefused, "free format (bit rate 0) is not coded by this encoder");
  if (layer == 1 && kbps == 32) return refuse(MpaRefused, "this encoder does not code Layer I at 32 kbit/s");
  std::int32_t index = 0;
  if (!MpaBitRateIndex(c->mpegId, layer, c->baseChannels + c->mcChannels, kbps, &index)) {
    return refuse(MpaRefused, "bit rate not allowed for this layer, sampling rate and channel mode");
  }
  c->bitRateIndex = index;
  if (c->baseChannels == 1) c->stereoMode = 0;
  if ((layer == 1 || c->mcChannels != 0) && (c->stereoMode == 2 || c->stereoMode == 3)) c->stereoMode = 1;
  if (index == 1) c->variableRate = 0;
  if (layer == 2) {
    std::int32_t table = 0, sblimit = 0;
    const int* nbal = nullptr;
    if (!L2SelectAllocTable(c->mpegId, layer, index, c->samplingIndex, c->baseChannels, &table, &nbal, &sblimit)) {
      return refuse(MpaRefused, "bit rate per channel above 192 kbit/s");
    }
  }
  *why = nullptr;
  return MpaOk;
}

std::size_t BlockSize(std::size_t* psyBytes) {
  std::size_t fft = 0;
  PsyModelInit(nullptr, nullptr, &fft);
  if (psyBytes) *psyBytes = fft;
  return Align64(sizeof(MpaEncState)) + kMpaCodedChannels * PolyphaseBytes() + Align64(fft);
}

// Interpolation by 2 or 4: zero-stuffing alone mirrors the input's band about
// its Nyquist frequency, so a low-pass at that frequency with gain 2^shift
// follows. The prototype is a Kaiser-windowed sinc of 2^shift x kMpaUpTaps - 1
// taps (odd, so its delay is a whole number of coded samples), cut off at
// 0.474 of the input rate, about 80 dB down from 0.5 on; it runs in polyphase
// form, one set of kMpaUpTaps reversed taps per output phase.
struct Interpolator {
  float phase[2][4][kMpaUpTaps];  // [shift - 1][phase][tap, oldest input first]
  Interpolator() {
    const double beta = 7.86;
    auto i0 = [](double x) {
      double sum = 1.0, term = 1.0;
      for (int k = 1; k < 40; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
      }
      return sum;
    };
    for (int shift = 1; shift <= 2; ++shift) {
      const int L = 1 << shift;
      const int n = L * kMpaUpTaps - 1;
      const double centre = (n - 1) / 2.0;
      const double fc = 0.474 / L;  // cycles per coded sample
      for (int p = 0; p < L; ++p) {
        for (int j = 0; j < kMpaUpTaps; ++j) {
          const int k = j * L + p;  // prototype tap of this phase's j-th input back
          double h = 0.0;
          if (k < n) {
            const double m = k - centre;
            const double sinc = m == 0.0 ? 2.0 * fc : std::sin(2.0 * M_PI * fc * m) / (M_PI * m);
            const double r = m / centre;
            h = L * sinc * i0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0(beta);
          }
          phase[shift - 1][p][kMpaUpTaps - 1 - j] = static_cast<float>(h);
        }
      }
    }
  }
};

const Interpolator& Interpolation() {
  static const Interpolator f;
  return f;
}

// Coded samples of the interpolation filter's delay.
int InterpolationDelay(int shift) { return shift == 0 ? 0 : ((kMpaUpTaps << shift) - 2) / 2; }

// Places the n new input samples of channel ch at `dst`: as they are, or
// interpolated by 2^shift with the channel's history.
void FillChannel(MpaEncState* s, const std::int16_t* pcm, int channels, int ch, int n, int shift, float* dst) {
  if (shift == 0) {
    vk::deinterleave_s16(pcm, channels, ch, n, dst);
    return;
  }
  float x[kMpaUpHistory + 1152];
  float* history = s->upHistory[ch];
  std::memcpy(x, history, sizeof(float) * kMpaUpHistory);
  vk::deinterleave_s16(pcm, channels, ch, n, x + kMpaUpHistory);
  const int L = 1 << shift;
  const auto& phases = Interpolation().phase[shift - 1];
  for (int i = 0; i < n; ++i) {
    for (int p = 0; p < L; ++p) dst[i * L + p] = vk::vdot(x + i, phases[p], kMpaUpTaps);
  }
  std::memcpy(history, x + n, sizeof(float) * kMpaUpHistory);
}

// Whether this frame carries the padding slot: the fractional-slot
// accumulator of the reference encoder in whole numbers, so the stream never
// strays a slot from the header's rate. It is decided before coding, as the
// allocation and the reservoir spend the slot.
void NextPadding(MpaEncState* s) {
  s->padding = 0;
  if (s->slotRemainder == 0) return;
  const int nominal = mpa::kSampleRates[s->mpegId][s->samplingIndex];
  if (s->slotLag > s->slotRemainder - nominal) {
    s->slotLag -= s->slotRemainder;
  } else {
    s->padding = 1;
    s->slotLag += nominal - s->slotRemainder;
  }
}

void InitLayer3(MpaEncState* s) {
  L3State& l = s->l3;
  L3FilterbankInit(s, nullptr, nullptr);
  L3HuffmanInit(s, nullptr, nullptr);
  const mpa::L3Bands& bands = mpa::kL3Bands[s->mpegId][s->samplingIndex];
  const int top = 18 * s->bandwidthSubbands;
  l.longBandLimit = 0;
  for (int j = 0; j <= 20; ++j) {
    if (bands.longStart[j] < top) l.longBandLimit = j + 1;
  }
  l.shortBandLimit = 0;
  for (int j = 0; j <= 11; ++j) {
    if (3 * bands.shortStart[j] < top) l.shortBandLimit = j + 1;
  }
  l.granules = s->mpegId == 1 ? 2 : 1;
  for (int ch = 0; ch < 2; ++ch) {
    l.lastGain[ch] = 210;
    l.searchStep[ch] = 2;
  }
  l.configuredBitRateIndex = s->bitRateIndex;
  const int C = s->baseChannels;
  const int sideBytes = 6 + (s->mpegId == 1 ? (C == 2 ? 32 : 17) : (C == 2 ? 17 : 9));
  int maxResv = s->mpegId == 1 ? 511 : 255;
  // At constant rate each frame's header waits in a ring until the stream
  // reaches its place. The waiting headers and the free bytes m between the
  // stream and the end of the frames begun satisfy pending x (F - S) <= m, so
  // a reservoir of at most six frames' free space keeps them (plus the new
  // one) within the ring's ten slots at every rate, 8 kbit/s included.
  if (!s->variableRate) {
    const int ringLimit = 6 * (s->configuredFrameBytes - sideBytes);
    if (ringLimit < maxResv) maxResv = ringLimit;
  }
  l.maxReservoirBytes = maxResv;
  l.sideInfoBytes = sideBytes;
}

}  // namespace

std::int32_t MpaBitRateIndex(std::int32_t mpegId, std::int32_t layer, std::int32_t channels, std::int32_t kbps,
                             std::int32_t* index) {
  if (!index || mpegId < 0 || mpegId > 1 || layer < 1 || layer > 3) return 0;
  if (kbps <= 0) return 0;
  if (layer == 1 && kbps == 32) return 0;
  // ISO/IEC 11172-3 allows Layer II at 32, 48, 56 and 80 kbit/s only for a
  // single channel, and from 224 kbit/s on only for two; the lower sampling
  // frequencies have no such pairs.
  if (mpegId == 1 && layer == 2) {
    const bool single = kbps == 32 || kbps == 48 || kbps == 56 || kbps == 80;
    if (channels == 1 ? kbps > 192 : single) return 0;
  }
  for (int i = 1; i < 15; ++i) {
    if (mpa::kBitRates[mpegId][layer - 1][i] == kbps) {
      *index = i;
      return 1;
    }
  }
  return 0;
}

const char* MpaRefusalReason(std::int32_t sampleRate, std::int32_t channels, std::uint32_t channelFlags,
                             std::int32_t layer, std::int32_t kbps, std::int32_t mpeg1Syntax) {
  Config c;
  const char* why = nullptr;
  Derive(sampleRate, channels, channelFlags, layer, kbps, 0, channels > 1 ? 1 : 0, 0, mpeg1Syntax, 0, 0, &c, &why);
  return why;
}

std::int32_t MpaNearestLegalKbps(std::int32_t sampleRate, std::int32_t channels, std::uint32_t channelFlags,
                                 std::int32_t layer, std::int32_t kbps, std::int32_t mpeg1Syntax) {
  if (layer < 1 || layer > 3) return 0;
  std::int32_t best = 0;
  for (int id = 0; id < 2; ++id) {
    for (int i = 1; i < 15; ++i) {
      const std::int32_t r = mpa::kBitRates[id][layer - 1][i];
      if (MpaRefusalReason(sampleRate, channels, channelFlags, layer, r, mpeg1Syntax)) continue;
      const std::int64_t d = std::abs(std::int64_t{r} - kbps), bd = std::abs(std::int64_t{best} - kbps);
      if (best == 0 || d < bd || (d == bd && r < best)) best = r;
    }
  }
  return best;
}

std::int32_t MpaFrameSamples(std::int32_t* out, std::int32_t mpegId, std::int32_t layer, std::int32_t shift) {
  if (!out) return MpaNullArgument;
  static const int kSamples[2][3] = {{384, 1152, 576}, {384, 1152, 1152}};
  if (mpegId < 0 || mpegId > 1 || layer < 1 || layer > 3 || shift < 0 || shift > 2) return MpaRefused;
  *out = kSamples[mpegId][layer - 1] >> shift;
  return MpaOk;
}

std::int32_t L2SelectAllocTable(std::int32_t mpegId, std::int32_t layer, std::int32_t bitRateIndex,
                                std::int32_t samplingIndex, std::int32_t channels, std::int32_t* table,
                                const int** nbal, std::int32_t* sblimit) {
  int id;
  if (mpegId == 0) {
    id = mpa::kLsf;
  } else {
    const int r = mpa::kBitRates[1][layer - 1][bitRateIndex] >> (channels - 1);
    if (r > 192) return 0;
    if (r > 80 && samplingIndex != 1) {
      id = mpa::kB2b;
    } else if (r > 48) {
      id = mpa::kB2a;
    } else {
      id = samplingIndex == 2 ? mpa::kB2d : mpa::kB2c;
    }
  }
  if (table) *table = id;
  if (nbal) *nbal = mpa::kL2AllocTables[id].nbal;
  if (sblimit) *sblimit = mpa::kL2AllocTables[id].sblimit;
  return 1;
}

std::int32_t MpaEncInit(MpaEncState* s, std::int32_t sampleRate, std::int32_t channels, std::uint32_t channelFlags,
                        std::int32_t layer, std::int32_t kbps, std::int32_t variableRate, std::int32_t stereoMode,
                        std::int32_t sfbRatioFlag, std::int32_t mpeg1Syntax, std::int32_t matrixProcedure,
                        std::int32_t lfeDirect, std::size_t* size) {
  Config c;
  const char* why = nullptr;
  const std::int32_t r = Derive(sampleRate, channels, channelFlags, layer, kbps, variableRate, stereoMode,
                                sfbRatioFlag, mpeg1Syntax, matrixProcedure, lfeDirect, &c, &why);
  if (r != MpaOk) return r;
  std::size_t psyBytes = 0;
  const std::size_t total = BlockSize(&psyBytes);
  if (size) *size = total;
  if (!s) return MpaOk;

  std::memset(static_cast<void*>(s), 0, sizeof(*s));
  s->mpegId = c.mpegId;
  s->layer = layer;
  s->protection = 1;
  s->bitRateIndex = c.bitRateIndex;
  s->samplingIndex = c.samplingIndex;
  s->baseChannels = c.baseChannels;
  s->variableRate = c.variableRate;
  s->mcFlags = static_cast<std::int32_t>(c.flags);
  s->mcConfig = c.mcConfig;
  s->centre = c.centre;
  s->surround = c.surround;
  s->lfe = c.lfe;
  s->matrixProcedure = matrixProcedure;
  s->lfeDirect = lfeDirect;
  s->mcChannels = c.mcChannels;
  s->stereoModeConfigured = s->stereoModeFrame = c.stereoMode;
  s->sfbRatioFlag = sfbRatioFlag;
  s->rateShift = c.rateShift;
  // The identifier, layer and shift were checked above.
  static_cast<void>(MpaFrameSamples(&s->samplesPerFrame, s->mpegId, layer, s->rateShift));

  const int nominal = mpa::kSampleRates[s->mpegId][s->samplingIndex];
  const int v = kbps * 1000 / s->baseChannels;
  const float v75 = std::pow(static_cast<float>(v), 0.75f);
  const float eight = 8.0f * v75;
  int bw = static_cast<int>(32.0f * eight / static_cast<float>(nominal));
  s->bandwidthSubbands = bw > 32 ? 32 : bw;

  for (int i = 1; i < 15; ++i) {
    const int rate = mpa::kBitRates[s->mpegId][layer - 1][i];
    if (layer == 1) {
      s->frameBytes[i] = rate * 12000 / nominal * 4;
    } else if (layer == 2) {
      s->frameBytes[i] = rate * 144000 / nominal;
    } else {
      s->frameBytes[i] = rate * 72000 * (s->mpegId + 1) / nominal;
    }
  }
  s->configuredFrameBytes = s->frameBytes[s->bitRateIndex];
  s->padding = 0;
  // The slot remainder of the rate's frame length; variable-rate Layer III
  // frames change their rate per frame and are not padded.
  const int slotsNumerator = kbps * (layer == 1 ? 12000 : layer == 2 ? 144000 : 72000 * (s->mpegId + 1));
  s->slotBytes = layer == 1 ? 4 : 1;
  s->slotRemainder = layer == 3 && s->variableRate ? 0 : slotsNumerator % nominal;
  s->slotLag = -s->slotRemainder;

  auto* base = reinterpret_cast<std::uint8_t*>(s);
  s->area = base + Align64(sizeof(MpaEncState));
  for (int i = 0; i < kMpaCodedChannels; ++i) {
    s->analysis[i] = reinterpret_cast<vk::PolyphaseState*>(s->area + i * PolyphaseBytes());
    vk::polyphase_init(s->analysis[i]);
  }

  int rr = kbps >> (s->baseChannels - 1);
  if (s->mpegId == 0) rr *= 2;
  if (layer == 1) {
    s->codedSubbands = 32;
    s->subbandLimit = rr < 56 ? 16 : rr < 96 ? 22 : rr < 128 ? 23 : 28;
  } else if (layer == 3) {
    s->codedSubbands = 32;
    s->subbandLimit = 32;
  } else {
    std::int32_t table = 0, sblimit = 0;
    // A rate with no table was refused above.
    static_cast<void>(L2SelectAllocTable(s->mpegId, layer, s->bitRateIndex, s->samplingIndex, s->baseChannels,
                                         &table, nullptr, &sblimit));
    s->allocTable = table;
    s->codedSubbands = sblimit;
    if (s->stereoModeConfigured == 3 && rr > 48) s->stereoModeConfigured = s->stereoModeFrame = 1;
    int limit = sblimit;
    if (rr >= 56 && rr < 96 && limit > 22) limit = 22;
    if (rr >= 96 && rr < 128 && limit > 23) limit = 23;
    if (rr >= 128 && limit > 28) limit = 28;
    s->subbandLimit = limit;
  }
  s->bound = s->codedSubbands;
  if (layer == 3) InitLayer3(s);
  PsyModelInit(s, s->area + kMpaCodedChannels * PolyphaseBytes(), nullptr);
  s->totalSize = static_cast<std::int32_t>(total);
  return MpaOk;
}

std::int32_t MpaEncGetFrame(const std::int16_t* pcm, std::int32_t* frameLength, std::uint8_t* out,
                            MpaEncState* s) {
  if (!pcm || !frameLength || !out || !s) return MpaNullArgument;
  const std::int32_t slotLag = s->slotLag;
  NextPadding(s);
  const int inChannels = s->baseChannels + s->mcChannels + s->lfe;
  const int n = s->samplesPerFrame;
  const int shift = s->rateShift;
  if (s->layer == 1) {
    const float* windows[kMpaCodedChannels];
    for (int ch = 0; ch < s->baseChannels; ++ch) {
      float* w = s->window[ch];
      // Keep the last 640 samples so the model's block is the last 1024 inputs.
      std::memmove(w, w + 384, 640 * sizeof(float));
      FillChannel(s, pcm, inChannels, ch, n, shift, w + 640);
      windows[ch] = w;
    }
    PsyModelLayer1(s, windows);
    for (int ch = 0; ch < s->baseChannels; ++ch) {
      for (int b = 0; b < 12; ++b) vk::polyphase_analyze(s->analysis[ch], s->window[ch] + 576 + 32 * b, s->subband[ch][b]);
    }
    L1Encode(s);
  } else if (s->layer == 2) {
    s->bound = s->codedSubbands;
    const float* windows[kMpaCodedChannels];
    const int coded = s->baseChannels + s->mcChannels;
    for (int ch = 0; ch < inChannels; ++ch) {
      float* w = s->window[ch];
      std::memmove(w, w + 1152, 480 * sizeof(float));
      FillChannel(s, pcm, inChannels, ch, n, shift, w + 480);
      if (ch < coded) windows[ch] = w;
    }
    if (s->lfe) {
      const float* w = s->window[inChannels - 1];
      const float* lp = MpaLfeFilter();
      for (int k = 0; k < 12; ++k) {
        const float v = s->lfeDirect ? w[480 + 96 * k] : vk::vdot(w + 96 * k, lp, 480);
        s->lfeSamples[k] = v * (1.0f / 32768.0f);
      }
    }
    for (int ch = 0; ch < coded; ++ch) {
      for (int b = 0; b < 36; ++b) vk::polyphase_analyze(s->analysis[ch], s->window[ch] + 480 + 32 * b, s->subband[ch][b]);
    }
    if (s->mcChannels) {
      McWeight(s);
      McMatrix(s);
    }
    if (s->mcChannels && s->matrixProcedure != 3) {
      // The basic channels carry the downmix, so the model measures the downmix.
      float mixed[kMpaCodedChannels][kMpaWindowFloats];
      float* planes[kMpaCodedChannels];
      for (int ch = 0; ch < coded; ++ch) {
        std::memcpy(mixed[ch], s->window[ch], sizeof mixed[ch]);
        planes[ch] = mixed[ch];
      }
      McWeightPlanes(s, planes, kMpaWindowFloats);
      McMatrixPlanes(s, planes, kMpaWindowFloats);
      windows[0] = mixed[0];
      windows[1] = mixed[1];
      PsyModelLayer2(s, windows);
    } else {
      PsyModelLayer2(s, windows);
    }
    L2Encode(s);
  } else if (s->layer == 3) {
    const int N = n << shift;
    const float* windows[2];
    for (int ch = 0; ch < s->baseChannels; ++ch) {
      float* w = s->window[ch];
      std::memmove(w, w + N, 448 * sizeof(float));
      FillChannel(s, pcm, inChannels, ch, n, shift, w + 448);
      windows[ch] = w;
    }
    PsyModelLayer3(s, windows);
    L3State& l = s->l3;
    for (int g = 0; g < l.granules; ++g) {
      float(*buf)[576] = l.subbandRing[(l.ringIndex + g + 1) % 3];
      for (int ch = 0; ch < s->baseChannels; ++ch) {
        for (int t = 0; t < 18; ++t) {
          vk::polyphase_analyze(s->analysis[ch], s->window[ch] + 129 + 576 * g + 32 * t, buf[ch] + 32 * t);
        }
      }
    }
    L3Filterbank(s);
    L3Quantize(s);
    const std::int32_t length = L3FormatFrame(s, out);
    if (length < 0) {
      // Main data that the frames cannot hold: a reported failure, never a
      // frame that lost bytes; the padding count takes no frame that is not there.
      s->slotLag = slotLag;
      *frameLength = 0;
      return MpaCannotHandle;
    }
    *frameLength = length;
    ++s->frameCounter;
    return MpaOk;
  } else {
    return MpaCannotHandle;
  }
  *frameLength = L12FormatFrame(s, out);
  ++s->frameCounter;
  return MpaOk;
}

std::int32_t MpaEncClose(MpaEncState*) { return MpaOk; }

std::int32_t MpaEncFlush(std::uint8_t* out, std::int32_t* length, MpaEncState* s) {
  if (!out || !length || !s) return MpaNullArgument;
  *length = s->layer == 3 ? L3Flush(s, out) : 0;
  return MpaOk;
}

std::int32_t MpaCodedDelay(const MpaEncState* s) {
  // Analysis (window placement and filter bank) and synthesis, by layer; the
  // hybrid filter bank of Layer III adds its overlap.
  static const int kFilterBankDelay[3] = {545, 481, 1376};
  if (!s || s->layer < 1 || s->layer > 3) return 0;
  return kFilterBankDelay[s->layer - 1] + InterpolationDelay(s->rateShift);
}

std::int64_t MpaFramesToCover(const MpaEncState* s, std::int64_t inputSamples) {
  if (!s || s->samplesPerFrame < 1 || inputSamples <= 0) return 0;
  const std::int64_t coded = std::int64_t{s->samplesPerFrame} << s->rateShift;
  const std::int64_t needed = (std::max<std::int64_t>(inputSamples, 0) << s->rateShift) + MpaCodedDelay(s);
  return (needed + coded - 1) / coded;
}

std::int32_t MpaGetMaxOutputBytes(const MpaEncState* s, std::int32_t* out) {
  if (!s || !out) return MpaNullArgument;
  const int slot = s->slotRemainder ? s->slotBytes : 0;
  *out = s->layer == 3 ? s->frameBytes[14] + slot + 512 : s->configuredFrameBytes + slot;
  return MpaOk;
}

std::int32_t MpaEncRelocate(MpaEncState* s, std::ptrdiff_t d) {
  if (!s) return MpaNullArgument;
  auto move = [d](auto*& p) {
    if (p) p = reinterpret_cast<std::remove_reference_t<decltype(p)>>(reinterpret_cast<std::uint8_t*>(p) + d);
  };
  for (auto*& a : s->analysis) move(a);
  move(s->area);
  move(s->psy.fftLong);
  move(s->psy.fftShort);
  move(s->psy.fftWork);
  return MpaOk;
}

std::int32_t MpaGetMpegId(const MpaEncState* s, std::int32_t* out) {
  if (!s || !out) return MpaNullArgument;
  *out = s->mpegId;
  return MpaOk;
}
std::int32_t MpaGetRateShift(const MpaEncState* s, std::int32_t* out) {
  if (!s || !out) return MpaNullArgument;
  *out = s->rateShift;
  return MpaOk;
}
std::int32_t MpaGetFrameBytes(const MpaEncState* s, std::int32_t* out) {
  if (!s || !out) return MpaNullArgument;
  *out = s->configuredFrameBytes;
  return MpaOk;
}

std::int32_t MpaIndexBelowBytes(const MpaEncState* s, std::int32_t bytes) {
  if (bytes < s->frameBytes[2]) return 1;
  int k = 1;
  for (int i = 1; i < 15; ++i) {
    if (s->frameBytes[i] <= bytes) k = i;
  }
  return k;
}

std::int32_t MpaIndexForBytes(const MpaEncState* s, std::int32_t bytes) {
  for (int i = 1; i < 15; ++i) {
    if (s->frameBytes[i] >= bytes) return i;
  }
  return 14;
}

}  // namespace VAV
