// A short clip through source → encoder filter → sink, the delivered bytes
// decoded by ffmpeg and mpeg2dec and compared with what went in.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "graph_fakes.h"
#include "test_support/files.h"

using namespace vfilter_fakes;

namespace {

struct Clip {
  const char* what;
  int width, height, frames;
  bool info2;
  DWORD flags;
  LONG keyDistance, colorFormat;
};

class EncoderFilterE2E : public ::testing::TestWithParam<Clip> {};

TEST_P(EncoderFilterE2E, DecodersReadWhatTheFilterDelivers) {
  const Clip c = GetParam();
  Graph g(Yuy2Type(c.width, c.height, 400000, c.info2, c.flags));
  ASSERT_EQ(g.encoder->SetKeyDistance(c.keyDistance), S_OK);
  ASSERT_EQ(g.encoder->SetColorFormat(c.colorFormat), S_OK);
  ASSERT_EQ(g.encoder->SetBitRate(4000000), S_OK);
  ASSERT_EQ(g.Connect(), S_OK);
  ASSERT_EQ(g.Run(), S_OK);
  for (int i = 0; i < c.frames; ++i) {
    const REFERENCE_TIME t = static_cast<REFERENCE_TIME>(i) * 400000;
    ASSERT_EQ(g.source->pin()->Push(Yuy2Frame(c.width, c.height, i), t, t + 400000), S_OK) << i;
  }
  ASSERT_EQ(g.encoder->InputPin()->EndOfStream(), S_OK);
  const std::vector<Received> got = g.sink->pin()->Samples();
  std::vector<uint8_t> stream = Concatenate(got);
  // One sample a picture; the sequence end code ends the last one, or comes
  // on its own when that picture went out before the end of stream.
  const size_t pictures = got.size() - (!got.empty() && got.back().bytes.size() == 4 ? 1 : 0);
  ASSERT_EQ(pictures, static_cast<size_t>(c.frames));
  ASSERT_GE(stream.size(), 4u);
  EXPECT_EQ(std::vector<uint8_t>(stream.end() - 4, stream.end()), (std::vector<uint8_t>{0, 0, 1, 0xB7}));

  const test_support::TempDir temp("vfilter-e2e");
  ASSERT_FALSE(temp.path().empty());
  const std::string& dir = temp.path();
  const std::string es = dir + "/clip.m2v", yuv = dir + "/clip.yuv", err = dir + "/err.txt";
  test_support::WriteFile(es, std::string(stream.begin(), stream.end()));
  const std::string ff = "ffmpeg -v error -xerror -f mpegvideo -i '" + es + "' -f rawvideo -pix_fmt gray '" + yuv +
                         "' 2>'" + err + "'";
  ASSERT_EQ(std::system(ff.c_str()), 0) << ff;
  EXPECT_EQ(std::filesystem::file_size(err), 0u);
  // mpeg2dec shows the last pictures only after a sequence end code: it must
  // show every picture of the stream as delivered.
  const std::string pgm = dir + "/clip.pgm";
  const std::string m2d = "mpeg2dec -o pgmpipe '" + es + "' >'" + pgm + "' 2>/dev/null";
  EXPECT_EQ(std::system(m2d.c_str()), 0);
  {
    const std::vector<uint8_t> frames = test_support::ReadBytes(pgm);
    size_t pos = 0;
    int shown = 0;
    while (pos < frames.size()) {
      int pw = 0, ph = 0, maxval = 0, used = 0;
      const std::string head(reinterpret_cast<const char*>(frames.data() + pos),
                             std::min<size_t>(32, frames.size() - pos));
      ASSERT_EQ(std::sscanf(head.c_str(), "P5 %d %d %d%n", &pw, &ph, &maxval, &used), 3);
      pos += static_cast<size_t>(used) + 1 + static_cast<size_t>(pw) * ph;
      ++shown;
    }
    EXPECT_EQ(shown, c.frames) << "pictures mpeg2dec shows";
  }

  const std::vector<uint8_t> luma = test_support::ReadBytes(yuv);
  const size_t plane = static_cast<size_t>(c.width) * c.height;
  ASSERT_EQ(luma.size(), plane * c.frames);
  double worst = 1e9;
  for (int i = 0; i < c.frames; ++i) {
    const std::vector<uint8_t> src = Yuy2Frame(c.width, c.height, i);
    double se = 0;
    for (size_t k = 0; k < plane; ++k) {
      const double d = static_cast<double>(src[k * 2]) - luma[static_cast<size_t>(i) * plane + k];
      se += d * d;
    }
    const double psnr = se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * plane / se);
    worst = std::min(worst, psnr);
  }
  std::printf("[ %s ] %zu bytes, worst luma PSNR %.2f dB\n", c.what, stream.size(), worst);
  EXPECT_GT(worst, 30.0);  // a swapped or misplaced picture gives far less
}

INSTANTIATE_TEST_SUITE_P(Clips, EncoderFilterE2E,
                         ::testing::Values(Clip{"cif_interlaced_ipb", 352, 288, 18, false, 0, 3, 5},
                                           Clip{"qcif_progressive_422", 176, 144, 10, true, 0, 1, 6}),
                         [](const auto& p) { return std::string(p.param.what); });

}  // namespace
