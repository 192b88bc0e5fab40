// ColorSpaceConversion over the whole format-pair table, the chroma rows each
// conversion keeps, and the refusals of pictures that cannot be read or written.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <utility>

#include "picture_util.h"
#include "vav/video_processing.h"

using namespace VAV;
using namespace vproc_test;

namespace {

// The converted pairs (source, destination), as the converter's table has them.
const std::set<std::pair<int, int>>& DirectPairs() {
  static const std::set<std::pair<int, int>> pairs = {
      {1, 2},  {1, 3},  {1, 5},  {2, 1},  {2, 3},  {2, 5},  {2, 6},  {2, 11}, {2, 12}, {2, 13},
      {2, 14}, {2, 15}, {3, 1},  {3, 2},  {3, 5},  {3, 6},  {3, 11}, {4, 5},  {5, 1},  {5, 2},
      {5, 3},  {5, 4},  {5, 6},  {5, 10}, {5, 11}, {5, 12}, {5, 13}, {5, 14}, {5, 15}, {6, 2},
      {6, 5},  {18, 2}, {18, 5}, {10, 5}, {11, 2}, {11, 3}, {11, 5}, {11, 6}, {11, 12}, {12, 2},
      {12, 5}, {12, 6}, {12, 11}, {13, 2}, {13, 5}, {13, 12}, {14, 2}, {14, 5}, {14, 12}};
  return pairs;
}

// Whether the converter handles the pair: format 0 is 4:2:0 with exchanged
// chroma, planar 4:2:2 is read as 4:2:0 for destinations other than 2 and 5,
// same layouts are copied.
bool Converted(int s, int d) {
  if (s == 0) s = 5;
  if (d == 0) d = 5;
  if (s == d || (d == 5 && (s == 8 || s == 17)) || (s == 21 && d == 16)) return true;
  if (s == 6 && d != 5 && d != 2) s = 5;
  return DirectPairs().count({s, d}) != 0;
}

const int kFormats[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21};

struct Size {
  int w, h;
};

class PairTable : public ::testing::TestWithParam<Size> {};

// Every pair either converts, writing every sample it defines (the output is
// the same whatever the destination held before), or is refused with
// StatusNoImplementation; the source is never changed.
TEST_P(PairTable, EveryPairConvertsCompletelyOrIsRefused) {
  const Size size = GetParam();
  int converted = 0;
  for (int sf : kFormats) {
    VideoData source;
    MakePicture(source, size.w, size.h, sf);
    Randomize(source, 100u + static_cast<unsigned>(sf));
    const auto before = AllPlanes(source);
    for (int df : kFormats) {
      SCOPED_TRACE(::testing::Message() << sf << " -> " << df);
      VideoData a, b;
      MakePicture(a, size.w, size.h, df);
      MakePicture(b, size.w, size.h, df);
      FillImage(a, 0x00);
      FillImage(b, 0xFF);
      ColorSpaceConversion conversion;
      const eVAV_Status sa = conversion.ProcessFrame(&source, &a);
      const eVAV_Status sb = conversion.ProcessFrame(&source, &b);
      ASSERT_EQ(sa, sb);
      if (Converted(sf, df)) {
        ASSERT_EQ(sa, StatusSuccess);
        EXPECT_EQ(AllPlanes(a), AllPlanes(b)) << "samples left unwritten";
        ++converted;
      } else {
        ASSERT_EQ(sa, StatusNoImplementation);
      }
      ASSERT_EQ(AllPlanes(source), before);
    }
  }
  EXPECT_GT(converted, 80);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PairTable,
                         ::testing::Values(Size{16, 8}, Size{13, 7}, Size{18, 6}, Size{1, 1}, Size{9, 10}));

TEST(Conversion, Yuy2ToPlanar422TakesOffsetsZeroOneAndThree) {
  VideoData source, dest;
  MakePicture(source, 14, 5, 2);
  MakePicture(dest, 14, 5, 6);
  Randomize(source, 7);
  ColorSpaceConversion conversion;
  ASSERT_EQ(conversion.ProcessFrame(&source, &dest), StatusSuccess);
  for (int y = 0; y < 5; ++y) {
    const std::uint8_t* row = source.PlaneAddress(0) + y * source.PlaneStride(0);
    for (int x = 0; x < 14; ++x) EXPECT_EQ(dest.PlaneAddress(0)[y * dest.PlaneStride(0) + x], row[2 * x]);
    for (int x = 0; x < 7; ++x) {
      EXPECT_EQ(dest.PlaneAddress(1)[y * dest.PlaneStride(1) + x], row[4 * x + 1]);
      EXPECT_EQ(dest.PlaneAddress(2)[y * dest.PlaneStride(2) + x], row[4 * x + 3]);
    }
  }
}

// YUY2 to 4:2:0 follows the picture's fields. An interlaced picture (any
// field structure but 3) is resampled per field: chroma rows 2k and 2k + 1
// come from picture rows 4k and 4k + 1; with a height of 4k + 2 the last
// chroma row is still written, from picture row 4k. A progressive frame (3)
// takes chroma row k from picture row 2k.
TEST(Conversion, Yuy2To420KeepsTheChromaRowsOfEachField) {
  for (int structure : {3, 2, 7, 11}) {
    for (int h : {8, 6, 10, 7}) {
      SCOPED_TRACE(::testing::Message() << "field structure " << structure << ", height " << h);
      VideoData source, dest;
      MakePicture(source, 8, h, 2);
      MakePicture(dest, 8, h, 5);
      ASSERT_EQ(VAV::StatusSuccess, source.SetFieldStructure(structure));
      FillImage(dest, 0);
      // Each picture row's chroma bytes carry the row number.
      for (int y = 0; y < h; ++y) {
        std::uint8_t* row = source.PlaneAddress(0) + y * source.PlaneStride(0);
        for (int x = 0; x < 16; ++x) row[x] = static_cast<std::uint8_t>(x % 2 ? 100 + y : 0);
      }
      ColorSpaceConversion conversion;
      ASSERT_EQ(conversion.ProcessFrame(&source, &dest), StatusSuccess);
      const int ch = (h + 1) / 2;
      for (int k = 0; k < ch; ++k) {
        int pictureRow = 2 * k;
        if (structure != 3) {
          pictureRow = (k / 2) * 4 + (k % 2);
          if (pictureRow >= h) pictureRow -= 2;
        }
        EXPECT_EQ(dest.PlaneAddress(1)[k * dest.PlaneStride(1)], 100 + pictureRow) << "chroma row " << k;
        EXPECT_EQ(dest.PlaneAddress(2)[k * dest.PlaneStride(2) + 3], 100 + pictureRow) << "chroma row " << k;
      }
    }
  }
}

// 4:2:0 to YUY2 and back returns the chroma unchanged when both directions
// pair the rows alike, for progressive frames and for interlaced pictures.
TEST(Conversion, Planar420ThroughYuy2KeepsItsChroma) {
  for (int structure : {3, 2}) {
    SCOPED_TRACE(structure);
    VideoData source, packed, back;
    MakePicture(source, 12, 10, 5);
    MakePicture(packed, 12, 10, 2);
    MakePicture(back, 12, 10, 5);
    Randomize(source, 11);
    ASSERT_EQ(VAV::StatusSuccess, source.SetFieldStructure(structure));
    ASSERT_EQ(VAV::StatusSuccess, packed.SetFieldStructure(structure));
    ColorSpaceConversion conversion;
    ASSERT_EQ(conversion.ProcessFrame(&source, &packed), StatusSuccess);
    ASSERT_EQ(conversion.ProcessFrame(&packed, &back), StatusSuccess);
    EXPECT_EQ(AllPlanes(back), AllPlanes(source));
  }
}

TEST(Conversion, LosslessRoundTrips) {
  const std::pair<int, int> trips[] = {{2, 6}, {2, 3}, {5, 1}, {5, 0}, {11, 12}};
  for (auto [a, b] : trips) {
    SCOPED_TRACE(::testing::Message() << a << " <-> " << b);
    VideoData source, middle, back;
    MakePicture(source, 22, 9, a);
    MakePicture(middle, 22, 9, b);
    MakePicture(back, 22, 9, a);
    Randomize(source, 3);
    if (a == 11) {  // the fourth byte is not carried by 24-bit RGB
      for (int y = 0; y < 9; ++y) {
        for (int x = 0; x < 22; ++x) source.PlaneAddress(0)[y * source.PlaneStride(0) + 4 * x + 3] = 0;
      }
    }
    ColorSpaceConversion conversion;
    ASSERT_EQ(conversion.ProcessFrame(&source, &middle), StatusSuccess);
    ASSERT_EQ(conversion.ProcessFrame(&middle, &back), StatusSuccess);
    EXPECT_EQ(AllPlanes(back), AllPlanes(source));
  }
}

TEST(Conversion, Format0IsPlanar420WithTheChromaPlanesExchanged) {
  VideoData source, dest;
  MakePicture(source, 10, 6, 5);
  MakePicture(dest, 10, 6, 0);
  Randomize(source, 5);
  ColorSpaceConversion conversion;
  ASSERT_EQ(conversion.ProcessFrame(&source, &dest), StatusSuccess);
  EXPECT_EQ(PlaneBytes(dest, 0), PlaneBytes(source, 0));
  EXPECT_EQ(PlaneBytes(dest, 1), PlaneBytes(source, 2));
  EXPECT_EQ(PlaneBytes(dest, 2), PlaneBytes(source, 1));
}

// Known colours, and 24-bit RGB carries the same colours as 32-bit RGB (the
// chroma planes are not exchanged for one of them).
TEST(Conversion, RgbColoursAgreeAcrossLayouts) {
  VideoData rgb, yuv;
  MakePicture(rgb, 4, 4, 11);
  MakePicture(yuv, 4, 4, 5);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      std::uint8_t* p = rgb.PlaneAddress(0) + y * rgb.PlaneStride(0) + 4 * x;
      p[0] = 0, p[1] = 0, p[2] = 255, p[3] = 0;  // red
    }
  }
  ColorSpaceConversion conversion;
  ASSERT_EQ(conversion.ProcessFrame(&rgb, &yuv), StatusSuccess);
  EXPECT_NEAR(yuv.PlaneAddress(0)[0], 81, 1);
  EXPECT_NEAR(yuv.PlaneAddress(1)[0], 90, 1);
  EXPECT_NEAR(yuv.PlaneAddress(2)[0], 240, 1);

  VideoData source, rgb32, rgb24, rgb24via32;
  MakePicture(source, 12, 8, 5);
  MakePicture(rgb32, 12, 8, 11);
  MakePicture(rgb24, 12, 8, 12);
  MakePicture(rgb24via32, 12, 8, 12);
  Randomize(source, 11);
  ASSERT_EQ(conversion.ProcessFrame(&source, &rgb24), StatusSuccess);
  ASSERT_EQ(conversion.ProcessFrame(&source, &rgb32), StatusSuccess);
  ASSERT_EQ(conversion.ProcessFrame(&rgb32, &rgb24via32), StatusSuccess);
  EXPECT_EQ(AllPlanes(rgb24), AllPlanes(rgb24via32));
  // Red stays red on the way back to 24-bit RGB (bytes B, G, R).
  VideoData back;
  MakePicture(back, 4, 4, 12);
  ASSERT_EQ(conversion.ProcessFrame(&yuv, &back), StatusSuccess);
  EXPECT_NEAR(back.PlaneAddress(0)[0], 0, 2);
  EXPECT_NEAR(back.PlaneAddress(0)[1], 0, 2);
  EXPECT_NEAR(back.PlaneAddress(0)[2], 255, 2);
}

}  // namespace

namespace {

// 16-bit sources: the same-layout copy rounds into 8 bits and saturates; other
// conversions truncate, and neither changes the caller's picture.
TEST(Conversion, SixteenBitSourcesAreNarrowedWithoutTouchingTheSource) {
  VideoData wide, narrow;
  MakePicture(wide, 6, 4, 5, 10);
  MakePicture(narrow, 6, 4, 5);
  const std::uint16_t values[] = {0, 1, 2, 3, 514, 1021, 1022, 1023};
  for (int p = 0; p < 3; ++p) {
    const PlaneLayout* pl = wide.Plane(p);
    for (int y = 0; y < pl->height; ++y) {
      for (int x = 0; x < pl->width; ++x) {
        std::uint16_t v = values[(x + y + p) % 8];
        std::memcpy(pl->address + y * pl->stride + 2 * x, &v, 2);
      }
    }
  }
  const auto before = AllPlanes(wide);
  ColorSpaceConversion conversion;
  ASSERT_EQ(conversion.ProcessFrame(&wide, &narrow), StatusSuccess);
  for (int x = 0; x < 6; ++x) {
    const int v = values[x % 8];
    EXPECT_EQ(narrow.PlaneAddress(0)[x], std::min(255, (v + 2) >> 2)) << v;
  }
  EXPECT_EQ(AllPlanes(wide), before);

  VideoData wide422, yuy2;
  MakePicture(wide422, 6, 4, 6, 10);
  MakePicture(yuy2, 6, 4, 2);
  for (int p = 0; p < 3; ++p) {
    const PlaneLayout* pl = wide422.Plane(p);
    for (int y = 0; y < pl->height; ++y) {
      for (int x = 0; x < pl->width; ++x) {
        std::uint16_t v = static_cast<std::uint16_t>(4 * (10 * p + x) + 3);
        std::memcpy(pl->address + y * pl->stride + 2 * x, &v, 2);
      }
    }
  }
  const auto before422 = AllPlanes(wide422);
  ASSERT_EQ(conversion.ProcessFrame(&wide422, &yuy2), StatusSuccess);
  EXPECT_EQ(AllPlanes(wide422), before422);
  const std::uint8_t* row = yuy2.PlaneAddress(0);
  EXPECT_EQ(row[0], 0);   // Y0 = 3 >> 2
  EXPECT_EQ(row[2], 1);   // Y1 = 7 >> 2
  EXPECT_EQ(row[1], 10);  // U0 = 43 >> 2
  EXPECT_EQ(row[3], 20);  // V0 = 83 >> 2
}

class Refusals : public ::testing::Test {
 protected:
  void SetUp() override {
    MakePicture(source_, 16, 8, 2);
    MakePicture(dest_, 16, 8, 2);
    Randomize(source_, 1);
  }
  VideoData source_, dest_;
  ColorSpaceConversion conversion_;
};

TEST_F(Refusals, PicturesThatAreNotVideoDataOrDifferInSize) {
  MediaData plain(64);
  EXPECT_EQ(conversion_.ProcessFrame(&plain, &dest_), StatusNullArgument);
  EXPECT_EQ(conversion_.ProcessFrame(&source_, nullptr), StatusNullArgument);
  VideoData wider;
  MakePicture(wider, 18, 8, 2);
  EXPECT_EQ(conversion_.ProcessFrame(&source_, &wider), StatusInvalidSettings);
}

TEST_F(Refusals, SourceWithoutImageOrWithAShortBufferIsNotRead) {
  VideoData noImage;
  ASSERT_EQ(VAV::StatusSuccess, noImage.SetupFormat(16, 8, 2, 0, 0));
  EXPECT_EQ(conversion_.ProcessFrame(&noImage, &dest_), StatusNeedMoreData);
  EXPECT_EQ(PrepareInputFrame(&noImage, &dest_), E_FAIL);

  // A sample shorter than the picture: the attach fails and nothing is read.
  std::vector<std::uint8_t> shortSample(16 * 8 * 2 - 1);
  VideoData attached;
  ASSERT_EQ(VAV::StatusSuccess, attached.SetupFormat(16, 8, 2, 0, 0));
  EXPECT_EQ(attached.AttachBuffer(shortSample.data(), static_cast<std::uint32_t>(shortSample.size())), StatusNoRoom);
  EXPECT_EQ(conversion_.ProcessFrame(&attached, &dest_), StatusNeedMoreData);

  // Planes laid out past the end of the buffer they were placed in.
  std::vector<std::uint8_t> sample(16 * 8 * 2);
  VideoData placed;
  ASSERT_EQ(VAV::StatusSuccess, placed.SetupFormat(16, 8, 2, 0, 0));
  ASSERT_EQ(placed.AttachBuffer(sample.data(), static_cast<std::uint32_t>(sample.size())), StatusSuccess);
  EXPECT_EQ(conversion_.ProcessFrame(&placed, &dest_), StatusSuccess);
  ASSERT_EQ(placed.SetPlaneStride(40, 0), StatusSuccess);
  EXPECT_EQ(conversion_.ProcessFrame(&placed, &dest_), StatusNeedMoreData);
  EXPECT_EQ(PrepareInputFrame(&placed, &dest_), E_FAIL);

  // A plane moved out of its picture's buffer.
  VideoData moved;
  MakePicture(moved, 16, 8, 5);
  std::uint8_t elsewhere[64];
  ASSERT_EQ(moved.SetPlaneAddress(elsewhere, 2), StatusSuccess);
  EXPECT_EQ(conversion_.ProcessFrame(&moved, &dest_), StatusNeedMoreData);
}

TEST_F(Refusals, DestinationWithoutRoom) {
  VideoData noImage;
  ASSERT_EQ(VAV::StatusSuccess, noImage.SetupFormat(16, 8, 5, 0, 0));
  EXPECT_EQ(conversion_.ProcessFrame(&source_, &noImage), StatusNoRoom);
  std::vector<std::uint8_t> sample(16 * 8 * 2);
  VideoData placed;
  ASSERT_EQ(VAV::StatusSuccess, placed.SetupFormat(16, 8, 2, 0, 0));
  ASSERT_EQ(placed.AttachBuffer(sample.data(), static_cast<std::uint32_t>(sample.size())), StatusSuccess);
  ASSERT_EQ(placed.SetPlaneStride(33, 0), StatusSuccess);
  EXPECT_EQ(conversion_.ProcessFrame(&source_, &placed), StatusNoRoom);
}

TEST_F(Refusals, PrepareInputFrame) {
  EXPECT_EQ(PrepareInputFrame(nullptr, &dest_), E_POINTER);
  EXPECT_EQ(PrepareInputFrame(&source_, nullptr), E_POINTER);
  VideoData planar422;
  MakePicture(planar422, 16, 8, 6);
  EXPECT_EQ(PrepareInputFrame(&source_, &planar422), E_INVALIDARG);
  ASSERT_EQ(PrepareInputFrame(&source_, &dest_), S_OK);
  EXPECT_EQ(AllPlanes(dest_), AllPlanes(source_));
  VideoData rgb;
  MakePicture(rgb, 16, 8, 11);
  EXPECT_EQ(PrepareInputFrame(&source_, &rgb), S_OK);
  VideoData wrongSize;
  MakePicture(wrongSize, 16, 10, 2);
  EXPECT_EQ(PrepareInputFrame(&source_, &wrongSize), E_FAIL);
}

}  // namespace
