// Layer III end to end: every sampling rate and stereo mode, constant and
// variable rate, decoded by ffmpeg (CRC checks, errors explode) and mpg123:
// no complaint, the exact sample count, a sane SNR; every stream also walks
// through the test's own side-information and reservoir parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "mpa_l3_parser.h"
#include "mpa_test_util.h"

using namespace mpatest;

namespace {

struct Case {
  int rate, channels, kbps, stereoMode, vbr, ratio;
  double minSnr;
};

class Layer3RatesModes : public testing::TestWithParam<Case> {};

TEST_P(Layer3RatesModes, DecodeCleanWithExactLength) {
  const Case& c = GetParam();
  SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " ch, " << c.kbps << " kbit/s, mode "
                                  << c.stereoMode << ", vbr " << c.vbr << ", ratio " << c.ratio);
  EncodeParams p;
  p.rate = c.rate;
  p.channels = c.channels;
  p.layer = 3;
  p.kbps = c.kbps;
  p.stereoMode = c.stereoMode;
  p.vbr = c.vbr;
  p.ratio = c.ratio;
  Encoder enc(p);
  ASSERT_EQ(enc.init_result, 0);
  const int shift = enc.st->rateShift;
  const int codedPerFrame = enc.st->samplesPerFrame << shift;
  const auto pcm = MakeSignal(c.channels, c.rate, std::max(c.rate / 4, 6000), 7u + c.rate);
  int frames = 0;
  const auto stream = enc.encode(pcm, &frames);
  ASSERT_FALSE(stream.empty());
  const L3Stream parsed = ParseL3Stream(stream);
  ASSERT_TRUE(parsed.ok) << parsed.error;
  ASSERT_EQ(parsed.frames.size(), static_cast<std::size_t>(frames));
  if (!c.vbr) {
    std::vector<int> lengths;
    for (const auto& f : parsed.frames) lengths.push_back(f.length);
    EXPECT_TRUE(KeepsHeaderRate(lengths, 3, enc.st->mpegId, c.kbps, c.rate << shift));
  }
  for (const auto& f : parsed.frames) {
    ASSERT_EQ(f.sampleRate, c.rate << shift);
    ASSERT_EQ(f.channels, c.channels);
    if (!c.vbr) {
      ASSERT_EQ(f.kbps, c.kbps);
    }
  }
  const auto ref = shift ? Stuff(pcm, c.channels, shift) : pcm;
  for (int d = 0; d < 2; ++d) {
    const Decoded out = d == 0 ? DecodeFfmpeg(stream, c.channels) : DecodeMpg123(stream, c.channels);
    SCOPED_TRACE(d == 0 ? "ffmpeg" : "mpg123");
    EXPECT_TRUE(out.ok) << out.log;
    EXPECT_EQ(out.pcm.size(), static_cast<std::size_t>(frames) * codedPerFrame * c.channels);
    int lag = 0;
    double snr = 1e9;
    if (shift == 0) {
      snr = Snr(ref, out.pcm, c.channels, &lag, 1500, 1600, 0);
    } else {
      const double cutoff = 0.45 / (2 << shift);
      for (int ch = 0; ch < c.channels; ++ch) {
        snr = std::min(snr, SnrF(LowPass(ref, c.channels, ch, cutoff, 1 << shift), LowPass(out.pcm, c.channels, ch, cutoff), &lag,
                                 1500, 1600));
      }
    }
    std::printf("  %5d Hz %d ch %3d kbit/s mode %d vbr %d ratio %d: %s SNR %.1f dB (delay %d, %zu bytes)\n", c.rate,
                c.channels, c.kbps, c.stereoMode, c.vbr, c.ratio, d == 0 ? "ffmpeg" : "mpg123", snr, lag,
                stream.size());
    EXPECT_GE(snr, c.minSnr);
  }
}

// Every rate with stereo (1), mid/side (2), per-frame choice (3) and mono, at
// constant and variable rate, half of them with scalefactors from the model.
std::vector<Case> Cases() {
  struct R {
    int rate, stereoKbps, monoKbps;
  };
  const R rates[] = {{48000, 128, 64}, {44100, 128, 64}, {32000, 96, 48}, {24000, 64, 32}, {22050, 64, 32},
                     {16000, 48, 24}, {12000, 48, 24}, {11025, 40, 16}, {8000, 32, 16}};
  std::vector<Case> out;
  int k = 0;
  for (const R& r : rates) {
    for (int vbr = 0; vbr < 2; ++vbr) {
      for (int mode = 0; mode < 4; ++mode) {
        Case c{r.rate, mode == 0 ? 1 : 2, mode == 0 ? r.monoKbps : r.stereoKbps, mode == 0 ? 0 : mode, vbr, (k++ & 1), 0};
        // Measured 26.1 .. 29.3 dB on this tones-plus-noise signal (the model
        // leaves the -29 dB noise floor largely uncoded); the floor is 3 dB below.
        c.minSnr = 23;
        out.push_back(c);
      }
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(All, Layer3RatesModes, testing::ValuesIn(Cases()));

}  // namespace
