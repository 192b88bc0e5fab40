// End to end: streams of every sampling rate, layer, mode and a range of bit
// rates, decoded by ffmpeg (with CRC checks) and mpg123, compared with the input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "mpa_test_util.h"

using namespace mpatest;

namespace {

struct Case {
  int rate, channels, layer, kbps, stereoMode, mpeg1Syntax;
  double minSnr;
};

void RunCase(const Case& c) {
  SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " ch, layer " << c.layer << ", " << c.kbps
                                  << " kbit/s, mode " << c.stereoMode << ", mpeg1 " << c.mpeg1Syntax);
  EncodeParams p;
  p.rate = c.rate;
  p.channels = c.channels;
  p.layer = c.layer;
  p.kbps = c.kbps;
  p.stereoMode = c.stereoMode;
  p.mpeg1Syntax = c.mpeg1Syntax;
  Encoder enc(p);
  ASSERT_EQ(enc.init_result, 0);
  const int shift = enc.st->rateShift;
  const int codedPerFrame = enc.st->samplesPerFrame << shift;
  const int inputSamples = c.rate * 3 / 10;  // 0.3 s
  const auto pcm = MakeSignal(c.channels, c.rate, inputSamples, 11u + c.rate);
  int frames = 0;
  const auto stream = enc.encode(pcm, &frames);
  ASSERT_FALSE(stream.empty());
  // Every frame parses by the standard's syntax with a matching CRC and a
  // zero tail, and the frames (padded where the rate asks) keep the header's rate.
  const ParsedStream parsed = ParseStream(stream, false);
  ASSERT_TRUE(parsed.ok) << parsed.error;
  ASSERT_EQ(parsed.frames.size(), static_cast<std::size_t>(frames));
  EXPECT_TRUE(KeepsHeaderRate(parsed));
  int jointFrames = 0;
  for (int f = 0; f < frames; ++f) {
    const ParsedFrame& pf = parsed.frames[static_cast<std::size_t>(f)];
    ASSERT_EQ(pf.crcStored, pf.crcComputed) << "frame " << f;
    ASSERT_TRUE(pf.tailZero) << "frame " << f;
    ASSERT_EQ(pf.sampleRate, c.rate << shift);
    ASSERT_EQ(pf.channels, c.channels);
    jointFrames += pf.mode == 1;
  }
  // Intensity coding is tried only in Layer II and only where the bits run short.
  if (c.layer == 1 || c.stereoMode != 3) {
    EXPECT_EQ(jointFrames, 0);
  } else {
    EXPECT_GT(jointFrames, 0);
  }
  const auto ref = shift ? Stuff(pcm, c.channels, shift) : pcm;
  for (int d = 0; d < 2; ++d) {
    const Decoded out = d == 0 ? DecodeFfmpeg(stream, c.channels) : DecodeMpg123(stream, c.channels);
    SCOPED_TRACE(d == 0 ? "ffmpeg" : "mpg123");
    EXPECT_TRUE(out.ok) << out.log;
    EXPECT_EQ(out.pcm.size(), static_cast<std::size_t>(frames) * codedPerFrame * c.channels);
    int lag = 0;
    double snr;
    if (shift == 0) {
      snr = Snr(ref, out.pcm, c.channels, &lag);
    } else {
      // The input is interpolated to the coded rate: the reference is the
      // zero-stuffed input low-passed in the input's own band, times 2^shift.
      const double cutoff = 0.45 / (2 << shift);
      snr = 1e9;
      for (int ch = 0; ch < c.channels; ++ch) {
        const double s = SnrF(LowPass(ref, c.channels, ch, cutoff, 1 << shift), LowPass(out.pcm, c.channels, ch, cutoff), &lag,
                              900, 1200);
        snr = std::min(snr, s);
      }
    }
    std::printf("  %5d Hz %d ch L%d %3d kbit/s mode %d mpeg1 %d: %s SNR %.1f dB (delay %d)\n", c.rate, c.channels,
                c.layer, c.kbps, c.stereoMode, c.mpeg1Syntax, d == 0 ? "ffmpeg" : "mpg123", snr, lag);
    EXPECT_GE(snr, c.minSnr);
  }
}

class RatesLayersModes : public testing::TestWithParam<Case> {};

TEST_P(RatesLayersModes, DecodeCleanWithExpectedLengthAndSnr) { RunCase(GetParam()); }

// SNR floors: what each case measures on this tones-plus-noise signal, less
// 3 dB. The perceptual model spends bits where the ear needs them, not on
// waveform fidelity, so the SNR grows slowly with the rate: about 15 dB at one
// bit per sample and channel (32 kHz, 64 kbit/s stereo), the mid 20s from
// two bits on, around 30 dB at four. Intensity stereo (mode 3) replaces the upper subbands of both
// channels by their mean, which caps the SNR near 15 dB. Interpolated rates
// (12, 11.025, 8 kHz) are compared in the input's band, where the coded rate
// leaves more bits per input sample.
const Case kCases[] = {
    // rate, channels, layer, kbit/s, stereo mode, MPEG-1 syntax, SNR floor (dB)
    {48000, 2, 2, 192, 1, 0, 22},
    {48000, 2, 2, 384, 1, 0, 27},
    {48000, 1, 2, 64, 0, 0, 21},
    {48000, 2, 2, 96, 3, 0, 12},
    {44100, 2, 2, 128, 1, 0, 21},
    {44100, 2, 2, 256, 1, 0, 26},
    {44100, 1, 2, 192, 0, 0, 27},
    {44100, 2, 2, 64, 3, 0, 12},
    {32000, 2, 2, 64, 1, 0, 12},
    {32000, 2, 2, 192, 1, 0, 26},
    {32000, 1, 2, 48, 0, 0, 12},
    {32000, 2, 2, 96, 3, 0, 12},
    {24000, 2, 2, 96, 1, 0, 23},
    {24000, 1, 2, 32, 0, 0, 21},
    {22050, 2, 2, 64, 1, 0, 22},
    {22050, 2, 2, 160, 1, 0, 26},
    {16000, 2, 2, 48, 1, 0, 14},
    {16000, 1, 2, 16, 0, 0, 12},
    {12000, 2, 2, 64, 1, 0, 27},
    {11025, 1, 2, 32, 0, 0, 26},
    {8000, 2, 2, 48, 1, 0, 16},
    {11025, 2, 2, 128, 1, 1, 31},
    {48000, 2, 1, 384, 1, 0, 27},
    {48000, 1, 1, 192, 0, 0, 27},
    {44100, 2, 1, 448, 1, 0, 28},
    {44100, 2, 1, 256, 1, 0, 23},
    {32000, 2, 1, 320, 1, 0, 31},
    {32000, 1, 1, 96, 0, 0, 22},
    {24000, 2, 1, 256, 1, 0, 27},
    {22050, 1, 1, 96, 0, 0, 27},
    {16000, 2, 1, 128, 1, 0, 24},
    {12000, 1, 1, 64, 0, 0, 34},
    {8000, 2, 1, 128, 1, 0, 42},
    {44100, 2, 1, 128, 3, 0, 17},
};

INSTANTIATE_TEST_SUITE_P(All, RatesLayersModes, testing::ValuesIn(kCases));

}  // namespace
