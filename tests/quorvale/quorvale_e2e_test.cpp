// End to end: a WAV made by ffmpeg is encoded through the codec class; ffmpeg
// (checking every frame's CRC, failing on any error) and mpg123 decode the
// stream to the right number of samples, and the decoded sound lines up with
// the input at the filter banks' delay.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "test_support/files.h"
#include "vav/audio_codec.h"

using namespace VAV;

namespace {

using test_support::ReadBytes;

std::uint32_t Le32(const std::uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24); }

// The PCM of a 16-bit WAV file (its "data" chunk), read within the file's bytes.
struct Wav {
  int channels = 0, rate = 0;
  std::vector<std::int16_t> samples;
};
bool ParseWav(const std::vector<std::uint8_t>& file, Wav* wav) {
  if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) || std::memcmp(file.data() + 8, "WAVE", 4)) return false;
  std::size_t pos = 12;
  while (file.size() - pos >= 8) {
    const std::uint32_t size = Le32(&file[pos + 4]);
    const std::size_t body = pos + 8;
    if (size > file.size() - body) return false;
    if (!std::memcmp(&file[pos], "fmt ", 4) && size >= 16) {
      wav->channels = file[body + 2] | (file[body + 3] << 8);
      wav->rate = static_cast<int>(Le32(&file[body + 4]));
      if ((file[body + 14] | (file[body + 15] << 8)) != 16) return false;
    } else if (!std::memcmp(&file[pos], "data", 4)) {
      wav->samples.resize(size / 2);
      std::memcpy(wav->samples.data(), &file[body], wav->samples.size() * 2);
      return wav->channels > 0;
    }
    pos = body + size + (size & 1);
  }
  return false;
}

int Shell(const std::string& command) { return std::system(command.c_str()); }

struct Case {
  const char* name;
  int rate, channels, kbps, layer;
  int codedRate;     // rate of the frames (input rates below 16 kHz are coded at twice theirs)
  int frameSamples;  // decoded samples per channel per frame
  int delay;         // samples from input to decoded output (both decoders)
  // Channels the decoders give: the two base channels of a multichannel
  // stream, which carry a downmix (so only the delay is compared there).
  int decodedChannels;
};

class QuorvaleE2E : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    temp_ = std::make_unique<test_support::TempDir>("quorvale");
    dir_ = temp_->path();
  }
  static void TearDownTestSuite() { temp_.reset(); }
  static std::unique_ptr<test_support::TempDir> temp_;
  static std::string dir_;
};
std::unique_ptr<test_support::TempDir> QuorvaleE2E::temp_;
std::string QuorvaleE2E::dir_;

// Lag (0..maxLag) at which the decoded channel best matches the input, and
// the signal-to-error ratio there in dB.
void BestLag(const std::vector<std::int16_t>& in, int inChannels, const std::vector<std::int16_t>& out,
             int outChannels, int channel, int maxLag, int* lag, double* snr) {
  const std::size_t frames = std::min(in.size() / inChannels, out.size() / outChannels);
  double best = -1;
  *lag = -1;
  const std::size_t from = 2048;
  const std::size_t to = std::min(frames > from + maxLag ? frames - maxLag : from, from + 12000);
  for (int l = 0; l <= maxLag; ++l) {
    double dot = 0;
    for (std::size_t i = from; i < to; ++i) {
      dot += static_cast<double>(in[i * inChannels + channel]) * out[(i + l) * outChannels + channel];
    }
    if (dot > best) best = dot, *lag = l;
  }
  double signal = 0, error = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double a = in[i * inChannels + channel], b = out[(i + *lag) * outChannels + channel];
    signal += a * a;
    error += (a - b) * (a - b);
  }
  *snr = 10 * std::log10(signal / std::max(error, 1.0));
}

TEST_P(QuorvaleE2E, DecodersReadTheStreamWithTheRightDurationAndDelay) {
  const Case c = GetParam();
  if (Shell("ffmpeg -version >/dev/null 2>&1") != 0 || Shell("mpg123 --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "ffmpeg or mpg123 not installed";
  }
  ASSERT_FALSE(dir_.empty());
  const std::string base = dir_ + "/" + c.name;
  // One second of a chirp in each channel, each its own.
  std::string expr;
  for (int ch = 0; ch < c.channels; ++ch) {
    if (ch) expr += "|";
    // From 200 Hz up to an eighth of the rate, well inside the coded band.
    expr += "0.3*sin(2*PI*(" + std::to_string(200 + 100 * ch) + "+" + std::to_string(c.rate / 16) + "*t)*t)";
  }
  const std::string wavPath = base + ".wav";
  ASSERT_EQ(Shell("ffmpeg -nostdin -v error -y -f lavfi -i 'aevalsrc=" + expr + ":s=" + std::to_string(c.rate) +
                ":d=1' -c:a pcm_s16le " + wavPath),
            0);
  Wav wav;
  ASSERT_TRUE(ParseWav(ReadBytes(wavPath), &wav));
  ASSERT_EQ(wav.channels, c.channels);
  ASSERT_EQ(wav.rate, c.rate);

  Quorvale q;
  QuorvaleParams params;
  params.inputFormat.channels = c.channels;
  params.inputFormat.sampleRate = c.rate;
  params.outputFormat.bitRate = c.kbps * 1000;
  params.layer = c.layer;
  params.stereoMode = c.channels > 1 ? 1 : 0;
  const eVAV_Status setup = q.Setup(&params);
  if (setup == StatusCannotHandle && c.layer == 3) GTEST_SKIP() << "the encoder core does not code Layer III yet";
  ASSERT_EQ(setup, StatusSuccess);
  ASSERT_EQ(q.ReportParams(&params), StatusSuccess);
  ASSERT_EQ(params.outputFormat.sampleRate, c.codedRate);

  MediaData pcm;
  ASSERT_EQ(VAV::StatusSuccess, pcm.AttachBuffer(wav.samples.data(), static_cast<std::uint32_t>(wav.samples.size() * 2)));
  ASSERT_EQ(VAV::StatusSuccess, pcm.SetDataLength(static_cast<std::uint32_t>(wav.samples.size() * 2)));
  MediaData frame(params.suggestedOutputSize);
  std::vector<std::uint8_t> stream;
  double lastEnd = 0;
  for (;;) {
    ASSERT_EQ(VAV::StatusSuccess, frame.SetDataLength(0));
    const eVAV_Status s = q.ProcessFrame(&pcm, &frame);
    if (s == StatusNeedMoreData) break;
    ASSERT_EQ(s, StatusSuccess);
    double start = 0, end = 0;
    frame.GetTimeRange(&start, &end);
    EXPECT_NEAR(start, lastEnd, 1e-9);
    lastEnd = end;
    stream.insert(stream.end(), frame.DataStart(), frame.DataStart() + frame.DataLength());
  }
  // The end of the stream: the frames the delay still owes, then what Layer
  // III holds, one output per call.
  // The first call takes the last partial frame of input.
  for (int calls = 0;; ++calls) {
    ASSERT_LT(calls, 16);
    ASSERT_EQ(VAV::StatusSuccess, frame.SetDataLength(0));
    const eVAV_Status flushed = q.Finish(calls == 0 ? &pcm : nullptr, &frame);
    if (flushed == StatusNeedMoreData) break;
    ASSERT_EQ(flushed, StatusSuccess);
    double start = 0, end = 0;
    frame.GetTimeRange(&start, &end);
    if (end > start) {
      EXPECT_NEAR(start, lastEnd, 1e-9);
      lastEnd = end;
    }
    stream.insert(stream.end(), frame.DataStart(), frame.DataStart() + frame.DataLength());
  }
  const int frames = static_cast<int>(q.FramesEncoded());
  // Every input sample comes out of the decoders after the delay.
  const long coded = static_cast<long>(wav.samples.size() / c.channels) * (c.codedRate / c.rate);
  EXPECT_GE(static_cast<long>(frames) * c.frameSamples, coded + c.delay);
  ASSERT_GT(frames, 10);
  float duration = 0;
  ASSERT_EQ(q.GetDuration(&duration), StatusSuccess);
  EXPECT_NEAR(duration, static_cast<double>(frames) * q.SamplesPerFrame() / c.rate, 1e-4);
  EXPECT_NEAR(lastEnd, duration, 1e-4);

  const std::string mp = base + ".mp" + std::to_string(c.layer);
  {
    std::ofstream f(mp, std::ios::binary);
    f.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
  }
  const int out = c.decodedChannels;
  const std::string ffOut = base + ".ff.raw", mpgOut = base + ".mpg.raw";
  ASSERT_EQ(Shell("ffmpeg -nostdin -v error -xerror -err_detect crccheck+explode -y -i " + mp + " -f s16le -ac " +
                std::to_string(out) + " " + ffOut + " 2>" + base + ".fferr"),
            0);
  EXPECT_TRUE(ReadBytes(base + ".fferr").empty()) << "ffmpeg complained";
  ASSERT_EQ(Shell("mpg123 -q -s " + mp + " >" + mpgOut + " 2>" + base + ".mpgerr"), 0);

  const std::size_t expected = static_cast<std::size_t>(frames) * c.frameSamples * out;
  for (const std::string& path : {ffOut, mpgOut}) {
    SCOPED_TRACE(path);
    const std::vector<std::uint8_t> bytes = ReadBytes(path);
    ASSERT_EQ(bytes.size(), expected * 2) << "decoded duration";
    if (c.codedRate != c.rate) continue;  // interpolated input: compared in the table test
    std::vector<std::int16_t> decoded(bytes.size() / 2);
    std::memcpy(decoded.data(), bytes.data(), bytes.size());
    for (int ch = 0; ch < out; ++ch) {
      int lag = 0;
      double snr = 0;
      BestLag(wav.samples, c.channels, decoded, out, ch, 1600, &lag, &snr);
      std::printf("%s %s channel %d: delay %d samples, SNR %.1f dB\n", c.name, path.c_str() + base.size(), ch, lag, snr);
      EXPECT_EQ(lag, c.delay) << "channel " << ch;
      if (out == c.channels) {
        EXPECT_GT(snr, c.layer == 3 ? 15.0 : 30.0) << "channel " << ch;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, QuorvaleE2E,
                         ::testing::Values(Case{"l2_stereo_44k", 44100, 2, 192, 2, 44100, 1152, 481, 2},
                                           Case{"l1_mono_32k", 32000, 1, 128, 1, 32000, 384, 545, 1},
                                           Case{"l2_lsf_22k", 22050, 2, 96, 2, 22050, 1152, 481, 2},
                                           Case{"l2_8k_interpolated", 8000, 1, 32, 2, 16000, 1152, 576, 1},
                                           Case{"l2_surround_48k", 48000, 6, 384, 2, 48000, 1152, 481, 2},
                                           Case{"l3_stereo_48k", 48000, 2, 160, 3, 48000, 1152, 1376, 2}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
