// Multichannel Layer II: the basic part decodes clean in ffmpeg and mpg123 and
// equals the expected downmix; an independent parse of the extension checks
// its header, CRC, allocation, scalefactors and padding and finds each input
// channel's tone (a loud LFE included) where it belongs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "mpa_test_util.h"

using namespace mpatest;

namespace {

struct McCase {
  unsigned flags;
  int channels;
  int config;
  int matrix;
  int kbps;
  double minSnr;
  int rate = 48000;
};

// Channel roles of the interleaved input, in the encoder's channel order.
enum Role { kL, kR, kC, kS, kLS, kRS, kL2, kR2, kLfe };

std::vector<Role> RolesOf(unsigned flags) {
  std::vector<Role> r = {kL, kR};
  if (flags & 0x04) r.push_back(kC);
  if (flags & 0x10) {
    r.push_back(kLS);
    r.push_back(kRS);
  } else if (flags & 0x08) {
    r.push_back(kS);
  } else if (flags & 0x20) {
    r.push_back(kL2);
    r.push_back(kR2);
  }
  if (flags & 0x40) r.push_back(kLfe);
  return r;
}

// The compatible stereo pair of the standard's matrix equations.
void Downmix(int config, int proc, const std::vector<double>& in, const std::vector<Role>& roles, double* lo, double* ro) {
  double w = 1, cf = 1, sf = 1;
  if (proc == 0 || proc == 2) {
    w = 1 / (1 + std::sqrt(2.0));
    cf = sf = 1 / std::sqrt(2.0);
  } else if (proc == 1) {
    w = 1 / (1.5 + 0.5 * std::sqrt(2.0));
    cf = 1 / std::sqrt(2.0);
    sf = 0.5;
  }
  double L = 0, R = 0, C = 0, S = 0, LS = 0, RS = 0;
  for (std::size_t i = 0; i < roles.size(); ++i) {
    switch (roles[i]) {
      case kL: L = in[i]; break;
      case kR: R = in[i]; break;
      case kC: C = in[i]; break;
      case kS: S = in[i]; break;
      case kLS: LS = in[i]; break;
      case kRS: RS = in[i]; break;
      default: break;
    }
  }
  *lo = w * L;
  *ro = w * R;
  if (proc == 3) {
    *lo = L;
    *ro = R;
    return;
  }
  const bool matrixed = proc != 2 || config == 320 || config == 310;
  if (!matrixed) return;
  const double c = w * cf * C;
  switch (config) {
    case 320:
      if (proc == 2) {
        *lo += c - w * sf * (LS + RS) / 2;
        *ro += c + w * sf * (LS + RS) / 2;
      } else {
        *lo += c + w * sf * LS;
        *ro += c + w * sf * RS;
      }
      break;
    case 310:
      *lo += c + (proc == 2 ? -1 : 1) * w * sf * S;
      *ro += c + w * sf * S;
      break;
    case 300:
    case 302:
      *lo += c;
      *ro += c;
      break;
    case 220:
      *lo += w * sf * LS;
      *ro += w * sf * RS;
      break;
    case 210:
      *lo += w * sf * S;
      *ro += w * sf * S;
      break;
    default: break;
  }
}

double Freq(Role r) {
  // One tone per channel, each in a subband of its own at 48 kHz (750 Hz wide).
  static const double kF[] = {375, 1125, 1875, 2625, 3375, 4125, 4875, 5625, 50};
  return kF[r];
}

class Multichannel : public testing::TestWithParam<McCase> {};

TEST_P(Multichannel, BasePartIsTheDownmixAndTheExtensionCarriesEachChannel) {
  const McCase& c = GetParam();
  SCOPED_TRACE(testing::Message() << "config " << c.config << " flags " << std::hex << c.flags << std::dec << " procedure "
                                  << c.matrix);
  const auto roles = RolesOf(c.flags);
  ASSERT_EQ(static_cast<int>(roles.size()), c.channels);
  const int rate = c.rate, samples = rate * 3 / 10;
  // Below 32 kHz the frames use the MPEG-1 syntax at the interpolated rate,
  // where only the syntax is checked.
  const bool native = rate == 48000;
  std::vector<double> freq, amp;
  for (Role r : roles) {
    freq.push_back(Freq(r));
    amp.push_back(r == kLfe ? 0.9 : 0.25);
  }
  const auto pcm = Tone(c.channels, rate, samples, freq, amp);
  EncodeParams p;
  p.rate = rate;
  p.channels = c.channels;
  p.flags = c.flags;
  p.layer = 2;
  p.kbps = c.kbps;
  p.matrix = c.matrix;
  Encoder enc(p);
  ASSERT_EQ(enc.init_result, 0);
  EXPECT_EQ(enc.st->mcConfig, c.config);
  int frames = 0;
  const auto stream = enc.encode(pcm, &frames);
  ASSERT_FALSE(stream.empty());
  const ParsedStream parsed = ParseStream(stream, true);
  ASSERT_TRUE(parsed.ok) << parsed.error;
  ASSERT_EQ(parsed.frames.size(), static_cast<std::size_t>(frames));
  EXPECT_TRUE(KeepsHeaderRate(parsed));
  const int extChannels = enc.st->mcChannels;
  const bool lfe = (c.flags & 0x40) != 0;

  // Extension: header fields, CRC, zero tail, the tones where they belong.
  std::vector<double> extEnergy(extChannels * 32, 0.0);
  double lfePeak = 0;
  int lfeSignChanges = 0;
  float lastLfe = 0;
  for (int f = 0; f < frames; ++f) {
    const ParsedFrame& pf = parsed.frames[static_cast<std::size_t>(f)];
    ASSERT_EQ(pf.crcStored, pf.crcComputed);
    ASSERT_EQ(pf.mcCrcStored, pf.mcCrcComputed) << "frame " << f;
    ASSERT_TRUE(pf.tailZero);
    ASSERT_FALSE(pf.allOnesSample);
    EXPECT_EQ(pf.mcCentre, (c.flags & 0x04) ? 1 : 0);
    EXPECT_EQ(pf.mcSurround, (c.flags & 0x10) ? 2 : (c.flags & 0x08) ? 1 : (c.flags & 0x20) ? 3 : 0);
    EXPECT_EQ(pf.mcLfe, lfe ? 1 : 0);
    EXPECT_EQ(pf.mcDematrix, c.matrix);
    ASSERT_EQ(pf.mcChannels, extChannels);
    if (f < 2) continue;  // the filter bank fills first
    for (int ch = 0; ch < extChannels; ++ch) {
      for (int i = 0; i < 36 * 32; ++i) extEnergy[ch * 32 + i % 32] += pf.mcSamples[ch][i] * pf.mcSamples[ch][i];
    }
    for (float v : pf.lfe) {
      lfePeak = std::max(lfePeak, static_cast<double>(std::fabs(v)));
      if ((v < 0) != (lastLfe < 0)) ++lfeSignChanges;
      lastLfe = v;
    }
  }
  for (int ch = 0; ch < extChannels && native; ++ch) {
    const Role r = roles[2 + ch];
    const int expectSb = static_cast<int>(Freq(r) / 750.0);
    double total = 0;
    int top = 0;
    for (int sb = 0; sb < 32; ++sb) {
      total += extEnergy[ch * 32 + sb];
      if (extEnergy[ch * 32 + sb] > extEnergy[ch * 32 + top]) top = sb;
    }
    EXPECT_EQ(top, expectSb) << "extension channel " << ch;
    EXPECT_GT(extEnergy[ch * 32 + top], 0.95 * total) << "extension channel " << ch;
  }
  if (lfe && native) {
    // A 50 Hz tone at 0.9 of full scale comes out at its level (a hot low-pass
    // would clip it), sampled 500 times a second: about 100 sign changes a second.
    EXPECT_GT(lfePeak, 0.8);
    EXPECT_LT(lfePeak, 1.0);
    const double seconds = (frames - 2) * 1152.0 / rate;
    EXPECT_NEAR(lfeSignChanges / seconds, 100.0, 15.0);
  }

  // Basic part: both decoders read it as plain stereo, equal to the downmix.
  std::vector<std::int16_t> downmix(static_cast<std::size_t>(samples) * 2);
  std::vector<double> in(c.channels);
  for (int i = 0; i < samples; ++i) {
    for (int ch = 0; ch < c.channels; ++ch) in[ch] = pcm[static_cast<std::size_t>(i) * c.channels + ch];
    double lo, ro;
    Downmix(c.config, c.matrix, in, roles, &lo, &ro);
    downmix[2 * i] = static_cast<std::int16_t>(std::lround(lo));
    downmix[2 * i + 1] = static_cast<std::int16_t>(std::lround(ro));
  }
  for (int d = 0; d < 2; ++d) {
    const Decoded out = d == 0 ? DecodeFfmpeg(stream, 2) : DecodeMpg123(stream, 2);
    SCOPED_TRACE(d == 0 ? "ffmpeg" : "mpg123");
    EXPECT_TRUE(out.ok) << out.log;
    EXPECT_EQ(out.pcm.size(), static_cast<std::size_t>(frames) * 1152 * 2);
    if (!native) continue;
    int lag = 0;
    // Tones are periodic, so the delay is not searched: the filter banks' 481 samples.
    const double snr = Snr(downmix, out.pcm, 2, &lag, 481, 1200, 481);
    std::printf("  config %d procedure %d%s: %s downmix SNR %.1f dB\n", c.config, c.matrix, lfe ? " +LFE" : "",
                d == 0 ? "ffmpeg" : "mpg123", snr);
    EXPECT_GE(snr, c.minSnr);
  }
}

// Downmix SNR floors: measured less 5 dB. Pure tones in separate subbands code
// cleanly (about 75 dB at 192 to 384 kbit/s, the model measuring the downmix it
// codes); a 96 kbit/s frame for six channels leaves far less for each.
const McCase kMcCases[] = {
    // flags, channels, configuration, procedure, kbit/s, downmix SNR floor (dB)
    {0x56, 6, 320, 0, 384, 70}, {0x56, 6, 320, 1, 384, 70}, {0x56, 6, 320, 2, 384, 70}, {0x16, 5, 320, 3, 384, 70},
    {0x4E, 5, 310, 0, 320, 68}, {0x0E, 4, 310, 2, 256, 68}, {0x46, 4, 300, 0, 256, 68}, {0x06, 3, 300, 2, 192, 68},
    {0x26, 5, 302, 0, 320, 68}, {0x12, 4, 220, 0, 256, 68}, {0x52, 5, 220, 2, 256, 68}, {0x0A, 3, 210, 1, 192, 68},
    {0x22, 4, 202, 0, 256, 68}, {0x56, 6, 320, 0, 96, 28},  {0x56, 6, 320, 0, 384, 0, 24000},
    {0x4E, 5, 310, 1, 256, 0, 11025},
};

INSTANTIATE_TEST_SUITE_P(All, Multichannel, testing::ValuesIn(kMcCases));

}  // namespace
