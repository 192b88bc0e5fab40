// The host with the system's audio encoder filter: the audio renderer of a
// rendered file replaced by the encoder and a renderer, run unclocked to
// EC_COMPLETE; ffmpeg decodes the MPEG audio it delivered, about 1 s of it.
#include <cstdio>

#include "quorvale_filter/filter.h"
#include "test_util.h"

using namespace host_test;

namespace {

TEST(HostWithAudioEncoder, SourceFeedsTheAudioEncoderToCompletion) {
  TempDir dir;
  const std::string clip = dir.Path("clip.mkv");
  ASSERT_TRUE(RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 -ac 2 "
                         "-c:a libmp3lame " + clip));
  HRESULT hr = S_OK;
  const std::string stream = EncodeRenderedStream(clip, IID_IBasicAudio,
                                                  quorvale_filter::CAEncoder::CreateInstance(nullptr, &hr),
                                                  vav::host::NullRenderer::Kind::Audio);
  ASSERT_FALSE(stream.empty());
  const std::string mp2 = dir.Path("out.mp2");
  ASSERT_TRUE(WriteFile(mp2, stream));
  const std::string pcm = dir.Path("out.pcm");
  ASSERT_TRUE(RunCommand("ffmpeg -nostdin -v error -y -f mp3 -i " + mp2 + " -f s16le -c:a pcm_s16le " + pcm));
  const double seconds = ReadFile(pcm).size() / 4.0 / 48000.0;
  // The encoder leaves the last partial frame (up to 24 ms) unencoded.
  EXPECT_NEAR(seconds, 1.0, 0.06);
}

}  // namespace
