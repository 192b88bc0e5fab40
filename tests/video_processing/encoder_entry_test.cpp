// The video encoder takes pictures of other layouts through the processing
// chain: a YUY2 picture codes exactly as the chain's planar 4:2:0 copy of it.
#include <gtest/gtest.h>

#include "picture_util.h"
#include "vav/video_processing.h"
#include "video_encoder/mpeg2_encoder.h"

using namespace VAV;
using namespace vproc_test;

namespace {

std::vector<std::uint8_t> Encode(VideoData* pictures, int count) {
  StravenneParams p;
  p.format.width = 176;
  p.format.height = 144;
  p.format.frameRate = 25;
  p.format.bitRate = 4000000;
  p.threadCount = 1;
  p.gopSize = 1;
  p.ipDistance = 1;
  MPEG2VideoEncoder encoder;
  EXPECT_EQ(encoder.SetupWithDcPrecision(&p, -1), StatusSuccess);
  std::vector<std::uint8_t> stream;
  for (int i = 0; i < count; ++i) {
    MediaData out(1 << 20);
    EXPECT_EQ(encoder.ProcessFrame(&pictures[i], &out), StatusSuccess) << i;
    stream.insert(stream.end(), out.DataStart(), out.DataStart() + out.DataLength());
  }
  EXPECT_EQ(encoder.Shutdown(), StatusSuccess);
  return stream;
}

TEST(EncoderEntry, Yuy2PicturesCodeAsTheirPlanarCopies) {
  VideoData yuy2[3], planar[3];
  for (int i = 0; i < 3; ++i) {
    MakePicture(yuy2[i], 176, 144, 2);
    MakePicture(planar[i], 176, 144, 5);
    // Smooth content with some detail so that every block codes something.
    for (int y = 0; y < 144; ++y) {
      std::uint8_t* row = yuy2[i].PlaneAddress(0) + y * yuy2[i].PlaneStride(0);
      for (int x = 0; x < 352; ++x) row[x] = static_cast<std::uint8_t>((x * 3 + y * 5 + i * 17 + (x ^ y) % 7) & 0xFF);
    }
    ColorSpaceConversion conversion;
    ASSERT_EQ(conversion.ProcessFrame(&yuy2[i], &planar[i]), StatusSuccess);
  }
  const auto before = AllPlanes(yuy2[0]);
  const std::vector<std::uint8_t> fromPlanar = Encode(planar, 3);
  const std::vector<std::uint8_t> fromYuy2 = Encode(yuy2, 3);
  ASSERT_FALSE(fromPlanar.empty());
  EXPECT_EQ(fromYuy2, fromPlanar);
  EXPECT_EQ(AllPlanes(yuy2[0]), before);
}

}  // namespace
