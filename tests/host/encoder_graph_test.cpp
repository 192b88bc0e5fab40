// The host with the system's video encoder filter, as the test program builds
// it: RenderFile, the video renderer taken out, the encoder put between the
// source pin and a renderer, the graph run unclocked to EC_COMPLETE; ffmpeg
// decodes every frame of what the encoder delivered.
#include <cstdio>
#include <cstdlib>

#include "test_util.h"
#include "video_encoder_filter/encoder_filter.h"

using namespace host_test;

namespace {

TEST(HostWithEncoder, SourceFeedsTheVideoEncoderToCompletion) {
  TempDir dir;
  const std::string clip = dir.Path("clip.avi");
  ASSERT_TRUE(RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=352x288:rate=25 -f lavfi "
                         "-i sine=frequency=440:sample_rate=48000 -t 1 -ac 2 -c:v mpeg4 -q:v 3 -c:a libmp3lame " +
                         clip));
  HRESULT hr = S_OK;
  const std::string stream = EncodeRenderedStream(clip, IID_IVideoWindow, stravenne::CEncoder::CreateInstance(nullptr, &hr),
                                                  vav::host::NullRenderer::Kind::Video);
  ASSERT_FALSE(stream.empty());
  const std::string m2v = dir.Path("out.m2v");
  ASSERT_TRUE(WriteFile(m2v, stream));
  const std::string count = dir.Path("count.txt");
  ASSERT_TRUE(RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                         "stream=width,nb_read_frames -of csv=p=0 -f mpegvideo " + m2v + " > " + count));
  int width = 0, frames = 0;
  ASSERT_EQ(std::sscanf(ReadFile(count).c_str(), "%d,%d", &width, &frames), 2);
  EXPECT_EQ(width, 352);
  // The source delivers a constant-rate sequence as ffmpeg's constant-rate
  // output does (this AVI ends with an empty packet: the last picture shows twice).
  const std::string cfr = dir.Path("cfr.txt");
  ASSERT_TRUE(RunCommand("ffmpeg -nostdin -v error -i " + clip + " -map 0:v -fps_mode cfr -f framecrc - | grep -c '^0,' > " +
                         cfr));
  EXPECT_EQ(frames, std::atoi(ReadFile(cfr).c_str()));
  EXPECT_GE(frames, 25);
}

}  // namespace
