// End to end: PCM pushed through the filter between a fake source and a
// recording sink at several rates, channel counts and layers; the stream is
// decoded by ffmpeg (checking every CRC, failing on any error) and by mpg123,
// and must cover the whole input without complaint.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "fakes.h"
#include "test_support/files.h"

using namespace afilter_test;

namespace {

using test_support::ReadFile;

// Returns the raw result of std::system. Zero means the shell ran the command and it exited with
// 0, so callers only compare against 0. Redirections are written into the command itself.
int Shell(const std::string& command) { return std::system(command.c_str()); }

// The fields up to `variable` set up the input and the filter; the last line holds what the
// decoders must find. The two can differ: six channels come back as 2, and 8000 Hz input is coded
// at 16000 Hz.
struct Case {
  const char* name;
  int rate, channels, layer, kbps, variable;
  int coded_rate, decoded_channels, samples_per_frame;  // of the coded stream
};

class EndToEnd : public ::testing::TestWithParam<Case> {};

TEST_P(EndToEnd, DecodersReadTheWholeInputWithoutComplaint) {
  // Both decoders are external programs, so a machine that lacks either one skips the case instead
  // of failing it.
  if (Shell("ffmpeg -version >/dev/null 2>&1") != 0 || Shell("mpg123 --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "ffmpeg or mpg123 not installed";
  const Case c = GetParam();
  // At 44100 Hz this gives 30870 + 123 = 30993 sample frames, which is 26 coded frames of 1152 and
  // 1041 left over.
  const int input_frames = c.rate * 7 / 10 + 123;  // 0.7 s and a partial frame
  Chain chain(PcmType(c.rate, c.channels));
  // The layer goes first because SetBitRate snaps the rate to the row of the layer in force at
  // that moment.
  ASSERT_EQ(chain.settings->SetLayer(c.layer), S_OK);
  ASSERT_EQ(chain.settings->SetBitRate(c.kbps * 1000), S_OK);
  ASSERT_EQ(chain.settings->SetBitRateMode(c.variable), S_OK);
  ASSERT_EQ(chain.Connect(), S_OK);
  ASSERT_EQ(chain.Run(), S_OK);
  chain.source->pin()->DeliverNewSegment(0, INT64_MAX, 1.0);
  const auto pcm = Tones(c.rate, c.channels, input_frames);
  // A tenth of a second plus 6 bytes. For 44100 Hz stereo that is 17646 bytes, or 4411.5 sample
  // frames, so the filter has to join a sample frame split across two buffers. The largest piece,
  // 57606 bytes for six channels, still fits the source's 65536-byte buffers.
  ASSERT_EQ(chain.PushPcm(pcm, static_cast<size_t>(c.rate / 10) * 2 * c.channels + 6), S_OK);
  ASSERT_EQ(chain.source->pin()->DeliverEndOfStream(), S_OK);
  // A count of -1 waits for end of stream, so the frames read below are the complete set.
  ASSERT_TRUE(chain.sink->pin()->WaitFor(-1, 60000));
  EXPECT_EQ(chain.sink->pin()->EndOfStreamCount(), 1);

  // Every frame is stamped where the previous one ended.
  const auto frames = chain.sink->pin()->Frames();
  ASSERT_FALSE(frames.empty());
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i].start, frames[i - 1].stop) << i;
  FrameHeader h{};
  // A set protection flag means the frame carries a CRC; without one ffmpeg's crccheck would have
  // nothing to verify.
  ASSERT_TRUE(ParseHeader(frames[0].bytes, 0, &h));
  EXPECT_EQ(h.layer, c.layer);
  EXPECT_TRUE(h.protection);

  const test_support::TempDir temp("afilter-e2e");
  ASSERT_FALSE(temp.path().empty());
  const std::string& dir = temp.path();
  const std::string mp = dir + "/out.mpa";
  test_support::WriteFile(mp, chain.sink->pin()->Stream());
  // -xerror and explode turn a decoding error into a non-zero exit. Messages go to a file that
  // must also stay empty, which catches complaints that don't change the exit code.
  ASSERT_EQ(Shell("ffmpeg -nostdin -v error -xerror -err_detect crccheck+explode -y -i " + mp +
                  " -f s16le " + dir + "/ff.pcm 2>" + dir + "/ff.err"),
            0)
      << ReadFile(dir + "/ff.err");
  EXPECT_TRUE(ReadFile(dir + "/ff.err").empty()) << "ffmpeg: " << ReadFile(dir + "/ff.err");
  ASSERT_EQ(Shell("mpg123 -q -s " + mp + " >" + dir + "/mpg.pcm 2>" + dir + "/mpg.err"), 0);
  EXPECT_TRUE(ReadFile(dir + "/mpg.err").empty()) << "mpg123: " << ReadFile(dir + "/mpg.err");
  const std::string ff = ReadFile(dir + "/ff.pcm");
  const std::string mpg = ReadFile(dir + "/mpg.pcm");

  // The output is raw 16-bit PCM: two bytes per sample, divided by the channels the decoder wrote.
  const size_t ff_samples = ff.size() / 2 / static_cast<size_t>(c.decoded_channels);
  const size_t mpg_samples = mpg.size() / 2 / static_cast<size_t>(c.decoded_channels);
  EXPECT_EQ(ff_samples % static_cast<size_t>(c.samples_per_frame), 0u);
  EXPECT_EQ(mpg_samples, ff_samples);
  const double decoded_seconds = static_cast<double>(ff_samples) / c.coded_rate;
  const double input_seconds = static_cast<double>(input_frames) / c.rate;
  const double frame_seconds = static_cast<double>(c.samples_per_frame) / c.coded_rate;
  EXPECT_GE(decoded_seconds, input_seconds) << "the end of the input is missing";
  // Coding in whole frames makes the output longer than the input, but by less than three frames,
  // about 78 ms for 1152 samples at 44100 Hz.
  EXPECT_LT(decoded_seconds, input_seconds + 3 * frame_seconds);

  // The frames' times add up to what was coded.
  const double stamped_seconds = static_cast<double>(frames.back().stop - frames.front().start) / 1e7;
  // Reference times count 100 ns units, hence the 1e7. Only variable-rate cases compare them with
  // the decoded length, to within one frame.
  if (c.variable) {
    EXPECT_NEAR(stamped_seconds, decoded_seconds, frame_seconds);
  }

  // Not silence: the tones came through.
  double energy = 0;
  const auto* s = reinterpret_cast<const std::int16_t*>(ff.data());
  for (size_t i = 0; i < ff.size() / 2; ++i) energy += static_cast<double>(s[i]) * s[i];
  // A tone of amplitude 8000 has an RMS near 5657, well above the limit. The + 1 keeps the divisor
  // from being zero.
  EXPECT_GT(std::sqrt(energy / static_cast<double>(ff.size() / 2 + 1)), 1000.0);
}

// The case name becomes the test's suffix, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Streams, EndToEnd,
    ::testing::Values(Case{"LayerII_44k_stereo", 44100, 2, 2, 192, 0, 44100, 2, 1152},
                      Case{"LayerII_48k_six_channels", 48000, 6, 2, 384, 0, 48000, 2, 1152},
                      Case{"LayerI_32k_stereo", 32000, 2, 1, 256, 0, 32000, 2, 384},
                      Case{"LayerII_8k_mono_coded_at_16k", 8000, 1, 2, 64, 0, 16000, 1, 1152},
                      Case{"LayerIII_22k_mono", 22050, 1, 3, 64, 0, 22050, 1, 576},
                      Case{"LayerIII_48k_stereo_variable", 48000, 2, 3, 128, 1, 48000, 2, 1152}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
