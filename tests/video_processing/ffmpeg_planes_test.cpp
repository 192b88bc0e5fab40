// YUY2 to planar 4:2:2 through the chain reproduces, byte for byte, the planes
// of ffmpeg's yuyv422 -> yuv422p repack.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "picture_util.h"
#include "test_support/files.h"
#include "vav/video_processing.h"

using namespace VAV;
using namespace vproc_test;

namespace {

// Source and destination must share one size, and the random bytes take two routes: through ffmpeg
// by way of scratch files, and through the chain in memory. Repacking only moves samples, so both
// outputs have to be identical with no tolerance.
TEST(FfmpegPlanes, Yuy2ToPlanar422MatchesFfmpegRepack) {
  if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg not installed";
  const test_support::TempDir scratch("vproc");
  const std::string& dir = scratch.path();
  ASSERT_FALSE(dir.empty());
  struct Size {
    int w, h;
  };
  // Widths 34 and 350 give odd chroma widths, 17 and 175 samples, so row ends that don't fill a
  // wide block are covered too.
  for (Size size : {Size{720, 576}, Size{34, 10}, Size{350, 6}}) {
    SCOPED_TRACE(::testing::Message() << size.w << "x" << size.h);
    VideoData source, dest;
    MakePicture(source, size.w, size.h, 2);
    MakePicture(dest, size.w, size.h, 6);
    Randomize(source, static_cast<std::uint32_t>(size.w));
    // Rawvideo has no row padding, so the stride gap has to be dropped; 34x10 gives 34 * 2 * 10 =
    // 680 bytes.
    const auto packed = PlaneBytes(source, 0);
    const std::string in = dir + "/in.yuv", out = dir + "/out.yuv";
    {
      // The enclosing block closes the stream, which flushes the file before ffmpeg opens it.
      std::ofstream f(in, std::ios::binary);
      f.write(reinterpret_cast<const char*>(packed.data()), static_cast<std::streamsize>(packed.size()));
    }
    const std::string cmd = "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt yuyv422 -s " + std::to_string(size.w) +
                            "x" + std::to_string(size.h) + " -i " + in +
                            " -f rawvideo -pix_fmt yuv422p -sws_flags +accurate_rnd+full_chroma_int " + out;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream f(out, std::ios::binary);
    const std::vector<std::uint8_t> reference((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());

    VideoProcessing chain;
    ASSERT_EQ(chain.ProcessFrame(&source, &dest), StatusSuccess);
    EXPECT_EQ(AllPlanes(dest), reference);
  }
}

}  // namespace
