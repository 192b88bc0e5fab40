// The encoder over layer x sampling rate (8 to 48 kHz) x channel mode x bit
// rate, through the codec class as the filter drives it:
// - every row rate is taken exactly when ISO/IEC 11172-3 / 13818-3 allow the
//   pair (a checker of this test's own; Layer I's 32 kbit/s is refused by
//   design), over the full cross product;
// - for a subset (see DecodedCases), a tone is encoded, every frame header is
//   walked and checked by the same checker, the frames just cover every input
//   sample after the delay, ffmpeg (CRC checks, every error fatal) and mpg123
//   decode them to frames x samples per frame, and (from 16 kbit/s per
//   channel on) the tone comes back at its frequency, level and phase, with
//   no mirror image of it for the interpolated input rates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mpa_test_util.h"
#include "vav/audio_codec.h"

using namespace VAV;

namespace {

const auto& kKbps = mpatest::kStdKbps;
const auto& kRates = mpatest::kStdRates;

// ISO/IEC 11172-3, Layer II: 32, 48, 56 and 80 kbit/s only for a single
// channel, 224 kbit/s and up only for the two-channel modes. Nothing else
// ties the rate to the mode, and the lower sampling frequencies have no pairs.
bool LegalPair(int mpeg1, int layer, int kbps, bool single) {
  if (!mpeg1 || layer != 2) return true;
  if (kbps == 32 || kbps == 48 || kbps == 56 || kbps == 80) return single;
  if (kbps >= 224) return !single;
  return true;
}

// The frames' syntax: MPEG-1 for 32..48 kHz, MPEG-2 lower sampling
// frequencies below (the input rates under 16 kHz coded at twice theirs).
int Mpeg1For(int rate) { return rate >= 32000 ? 1 : 0; }

struct Walk {
  std::string error;
  int frames = 0;
};

// Walks the stream header by header; every frame must be a legal, protected
// frame of the expected layer, rate and channel mode.
Walk WalkFrames(const std::vector<std::uint8_t>& s, int layer, int codedRate, int channels) {
  Walk w;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::string at = "frame " + std::to_string(w.frames) + ": ";
    if (s.size() - pos < 4 || s[pos] != 0xFF || (s[pos + 1] & 0xF0) != 0xF0) {
      w.error = at + "no sync";
      return w;
    }
    const int id = (s[pos + 1] >> 3) & 1, lay = 4 - ((s[pos + 1] >> 1) & 3), protectionBit = s[pos + 1] & 1;
    const int bri = s[pos + 2] >> 4, sri = (s[pos + 2] >> 2) & 3, pad = (s[pos + 2] >> 1) & 1, mode = s[pos + 3] >> 6;
    if (lay != layer) w.error = at + "layer " + std::to_string(lay);
    if (protectionBit != 0) w.error = at + "no CRC";
    if (bri == 0 || bri == 15 || sri == 3) w.error = at + "free format or reserved index";
    if (!w.error.empty()) return w;
    if (kRates[id][sri] != codedRate) w.error = at + "sampling rate " + std::to_string(kRates[id][sri]);
    if ((mode == 3) != (channels == 1)) w.error = at + "channel mode " + std::to_string(mode);
    const int kbps = kKbps[id][layer - 1][bri];
    if (!LegalPair(id, layer, kbps, mode == 3)) w.error = at + std::to_string(kbps) + " kbit/s with mode " + std::to_string(mode);
    if (!w.error.empty()) return w;
    const int rate = kRates[id][sri];
    const long bytes = layer == 1 ? (12L * kbps * 1000 / rate + pad) * 4
                                  : (layer == 3 && !id ? 72L : 144L) * kbps * 1000 / rate + pad;
    pos += static_cast<std::size_t>(bytes);
    ++w.frames;
  }
  if (pos != s.size()) w.error = "the last frame runs past the stream";
  return w;
}

// Amplitude (full scale = 1) of the sinusoid at `freq` in one channel over
// [from, to), and the delay of its phase against sin(2 pi freq t), in radians.
double ToneAmplitude(const std::vector<std::int16_t>& pcm, int channels, int ch, double freq, int rate, long from,
                     long to, double* phase) {
  double c = 0, s = 0;
  for (long i = from; i < to; ++i) {
    const double x = pcm[static_cast<std::size_t>(i) * channels + ch] / 32768.0, ph = 2 * M_PI * freq * i / rate;
    c += x * std::cos(ph);
    s += x * std::sin(ph);
  }
  if (phase) *phase = std::atan2(-c, s);
  return 2 * std::hypot(c, s) / static_cast<double>(to - from);
}

double Rms(const std::vector<std::int16_t>& pcm, int channels, int ch, long from, long to) {
  double e = 0;
  for (long i = from; i < to; ++i) {
    const double x = pcm[static_cast<std::size_t>(i) * channels + ch] / 32768.0;
    e += x * x;
  }
  return std::sqrt(e / static_cast<double>(std::max(to - from, 1L)));
}

double Db(double ratio) { return 20 * std::log10(std::max(ratio, 1e-12)); }

struct Case {
  int layer, rate, channels, stereoMode, kbps;
};

std::string Name(const Case& c) {
  static const char* kModes[] = {"mono", "stereo", "ms", "joint"};
  return "L" + std::to_string(c.layer) + "_" + std::to_string(c.rate) + "_" + kModes[c.stereoMode] + "_" +
         std::to_string(c.kbps);
}

QuorvaleParams ParamsOf(const Case& c) {
  QuorvaleParams p;
  p.inputFormat.channels = c.channels;
  p.inputFormat.sampleRate = c.rate;
  p.outputFormat.bitRate = c.kbps * 1000;
  p.layer = c.layer;
  p.stereoMode = c.stereoMode;
  return p;
}

bool Accepts(const Case& c) {
  Quorvale q;
  QuorvaleParams p = ParamsOf(c);
  return q.Setup(&p) == StatusSuccess;
}

const int kInputRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
struct Mode {
  int channels, stereoMode;
};
const Mode kModes[] = {{1, 0}, {2, 1}, {2, 3}};

TEST(QuorvaleTable, EveryRowRateIsTakenExactlyWhenTheStandardAllowsTheModePair) {
  int checked = 0;
  for (int layer = 1; layer <= 3; ++layer) {
    for (int rate : kInputRates) {
      const int mpeg1 = Mpeg1For(rate);
      for (const Mode& m : kModes) {
        for (int i = 1; i < 15; ++i) {
          const Case c{layer, rate, m.channels, m.stereoMode, kKbps[mpeg1][layer - 1][i]};
          // Layer I at 32 kbit/s is refused by design (its allocation alone fills
          // a stereo frame at 48 kHz).
          const bool legal = LegalPair(mpeg1, layer, c.kbps, m.channels == 1) && !(layer == 1 && c.kbps == 32);
          EXPECT_EQ(Accepts(c), legal) << Name(c);
          ++checked;
        }
      }
    }
  }
  EXPECT_EQ(checked, 3 * 9 * 3 * 14);
  // The nearest rate the stream's mode allows, as the filter snaps to it.
  EXPECT_EQ(Quorvale::NearestAllowedBitRate(48000, 1, 0, 2, 320000), 192000);
  EXPECT_EQ(Quorvale::NearestAllowedBitRate(44100, 2, 0, 2, 48000), 64000);
  EXPECT_EQ(Quorvale::NearestAllowedBitRate(48000, 2, 0, 2, 32000), 64000);
  EXPECT_EQ(Quorvale::NearestAllowedBitRate(22050, 1, 0, 2, 320000), 160000);
  EXPECT_EQ(Quorvale::NearestAllowedBitRate(48000, 2, 0, 2, 128000), 128000);
}

// A subset of the cross product that keeps the decoders' runs few: every
// layer and input rate mono at its lowest allowed rate and stereo at its
// highest; joint stereo (Layer II intensity, Layer III mid/side) at its
// lowest rate at 8, 22.05 and 48 kHz; and the Layer II edges of the mode
// pairs at 32 to 48 kHz (stereo at its lowest, mono at its highest).
std::vector<Case> DecodedCases() {
  std::vector<Case> cases;
  auto add = [&](int layer, int rate, int channels, int stereoMode, bool highest) {
    std::vector<int> allowed;
    for (int i = 1; i < 15; ++i) {
      const int kbps = kKbps[Mpeg1For(rate)][layer - 1][i];
      if (Quorvale::IsBitRateAllowed(rate, channels, 0, layer, kbps * 1000)) allowed.push_back(kbps);
    }
    if (!allowed.empty()) cases.push_back({layer, rate, channels, stereoMode, highest ? allowed.back() : allowed.front()});
  };
  for (int layer = 1; layer <= 3; ++layer) {
    for (int rate : kInputRates) {
      add(layer, rate, 1, 0, false);
      add(layer, rate, 2, 1, true);
    }
  }
  for (int layer = 2; layer <= 3; ++layer) {
    for (int rate : {8000, 22050, 48000}) add(layer, rate, 2, 3, false);
  }
  for (int rate : {32000, 44100, 48000}) {
    add(2, rate, 2, 1, false);
    add(2, rate, 1, 0, true);
  }
  return cases;
}

class QuorvaleTableE2E : public testing::TestWithParam<Case> {};

TEST_P(QuorvaleTableE2E, DecodesToEveryInputSampleWithTheToneAtItsFrequencyAndLevel) {
  const Case c = GetParam();
  if (std::system("ffmpeg -version >/dev/null 2>&1") != 0 || std::system("mpg123 --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "ffmpeg or mpg123 not installed";
  }
  // 0.3 s of a tone per channel, at 0.2 of the input rate for the
  // interpolated rates (its image would fall at 0.8, where the lowest rates
  // still code) and at 1 kHz elsewhere, the second channel's at 0.8 of the
  // first's, 12 dB below full scale.
  const int n = c.rate * 3 / 10 + 7;
  const double amplitude = 0.25;
  const double f0 = c.rate <= 12000 ? 0.2 * c.rate : 1000.0;
  std::vector<double> freqs = {f0, 0.8 * f0}, amps = {amplitude, amplitude};
  freqs.resize(c.channels);
  amps.resize(c.channels);
  std::vector<std::int16_t> pcm = mpatest::Tone(c.channels, c.rate, n, freqs, amps);

  Quorvale q;
  QuorvaleParams params = ParamsOf(c);
  ASSERT_EQ(q.Setup(&params), StatusSuccess);
  ASSERT_EQ(q.ReportParams(&params), StatusSuccess);
  const int codedRate = params.outputFormat.sampleRate;
  const int L = codedRate / c.rate;
  ASSERT_EQ(codedRate, c.rate < 16000 ? 2 * c.rate : c.rate);

  // Whole frames as they come, then the end of the stream, as the filter does:
  // the last partial frame and what the delay still owes.
  MediaData in;
  ASSERT_EQ(VAV::StatusSuccess, in.AttachBuffer(pcm.data(), static_cast<std::uint32_t>(pcm.size() * 2)));
  ASSERT_EQ(VAV::StatusSuccess, in.SetDataLength(static_cast<std::uint32_t>(pcm.size() * 2)));
  MediaData frame(params.suggestedOutputSize);
  std::vector<std::uint8_t> stream;
  auto take = [&] { stream.insert(stream.end(), frame.DataStart(), frame.DataStart() + frame.DataLength()); };
  for (;;) {
    ASSERT_EQ(VAV::StatusSuccess, frame.SetDataLength(0));
    const eVAV_Status s = q.ProcessFrame(&in, &frame);
    if (s == StatusNeedMoreData) break;
    ASSERT_EQ(s, StatusSuccess);
    take();
  }
  int calls = 0;
  for (eVAV_Status s = StatusSuccess; s == StatusSuccess; ++calls) {
    ASSERT_LT(calls, 16) << "the end of the stream does not end";
    ASSERT_EQ(VAV::StatusSuccess, frame.SetDataLength(0));
    s = q.Finish(calls == 0 ? &in : nullptr, &frame);
    ASSERT_TRUE(s == StatusSuccess || s == StatusNeedMoreData) << s;
    take();
  }

  const Walk walk = WalkFrames(stream, c.layer, codedRate, c.channels);
  ASSERT_TRUE(walk.error.empty()) << walk.error;
  ASSERT_EQ(static_cast<std::uint32_t>(walk.frames), q.FramesEncoded());
  const long perFrame = static_cast<long>(q.SamplesPerFrame()) * L;
  // Coded samples from input to decoder output: the filter banks' (as the
  // chirp test in quorvale_e2e measures them), and the interpolation
  // filter's for the lowest rates; the tone's phase below confirms it.
  static const long kFilterBankDelay[3] = {545, 481, 1376};
  const long delay = kFilterBankDelay[c.layer - 1] + (L == 2 ? 95 : 0);
  // Every input sample is inside the stream, with no frame to spare.
  EXPECT_EQ(walk.frames, (static_cast<long>(n) * L + delay + perFrame - 1) / perFrame)
      << "frames for " << n << " input samples";

  for (int d = 0; d < 2; ++d) {
    SCOPED_TRACE(d == 0 ? "ffmpeg" : "mpg123");
    const mpatest::Decoded out = d == 0 ? mpatest::DecodeFfmpeg(stream, c.channels) : mpatest::DecodeMpg123(stream, c.channels);
    ASSERT_TRUE(out.ok) << out.log;
    const long decoded = static_cast<long>(out.pcm.size()) / c.channels;
    ASSERT_EQ(decoded, walk.frames * perFrame) << "decoded length";
    for (int ch = 0; ch < c.channels; ++ch) {
      SCOPED_TRACE(testing::Message() << "channel " << ch);
      // Frequency, level and phase (the delay) in the steady middle of the tone.
      const long from = delay + perFrame, to = static_cast<long>(n) * L + delay - perFrame;
      ASSERT_GT(to - from, codedRate / 20);
      double phase = 0;
      const double a = ToneAmplitude(out.pcm, c.channels, ch, freqs[ch], codedRate, from, to, &phase);
      const double rms = Rms(out.pcm, c.channels, ch, from, to);
      const double expectedPhase = 2 * M_PI * freqs[ch] * delay / codedRate;
      const double phaseError = std::remainder(phase - expectedPhase, 2 * M_PI);
      std::printf("%s ch %d (%s): level %+.2f dB, tone share %.3f, phase error %.3f rad", Name(c).c_str(), ch,
                  d == 0 ? "ffmpeg" : "mpg123", Db(a / amplitude), (a * a / 2) / (rms * rms), phaseError);
      if (c.kbps / c.channels >= 16) {
        EXPECT_NEAR(Db(a / amplitude), 0.0, 1.5) << "level";
        EXPECT_GT((a * a / 2) / (rms * rms), 0.9) << "the decoded sound is not the tone";
        EXPECT_LT(std::abs(phaseError), 0.25) << "the tone is not where the delay puts it";
        if (L > 1) {
          const double image = ToneAmplitude(out.pcm, c.channels, ch, c.rate - freqs[ch], codedRate, from, to, nullptr);
          std::printf(", image %.1f dB", Db(image / a));
          EXPECT_LT(Db(image / a), -50.0) << "mirror image of the tone";
        }
      }
      std::printf("\n");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(LayersRatesModes, QuorvaleTableE2E, testing::ValuesIn(DecodedCases()),
                         [](const testing::TestParamInfo<Case>& p) { return Name(p.param); });

}  // namespace
