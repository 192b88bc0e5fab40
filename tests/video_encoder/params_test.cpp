// StravenneParams: defaults, conformance rules and matrix files.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "video_encoder/mpeg2_tables.h"
#include "video_encoder/stravenne_params.h"

using VAV::StravenneParams;

namespace {

// Each test sets fields on a parameter object, calls one of its rule methods and compares the
// fields afterwards. The builder here sets size, rates, profile, level and colour format, so GOP
// size, picture distance, buffer size and search ranges keep their defaults unless a test
// overrides them. The rule methods edit the object in place, so a test that calls one twice on the
// same object starts the second call from the first one's results. The last test looks at constant
// tables instead.
StravenneParams Sd(int32_t width, int32_t height, double rate, int32_t bitRate, uint32_t profile, uint32_t level,
                   int32_t color = 5) {
  StravenneParams p;
  p.format.width = width;
  p.format.height = height;
  p.format.frameRate = rate;
  p.format.bitRate = bitRate;
  p.profile = profile;
  p.level = level;
  p.format.colorFormat = color;
  return p;
}

}  // namespace

TEST(StravenneParams, Defaults) {
  StravenneParams p;
  EXPECT_EQ(p.profile, 1u);
  EXPECT_EQ(p.level, 4u);
  EXPECT_EQ(p.format.colorFormat, 5);
  EXPECT_EQ(p.format.bitRate, 25000000);
  EXPECT_EQ(p.format.aspectX, 4);
  EXPECT_EQ(p.format.aspectY, 3);
  EXPECT_DOUBLE_EQ(p.format.frameRate, 25.0);
  EXPECT_EQ(p.format.interlace, 2);
  EXPECT_EQ(p.quality, -1);
  EXPECT_EQ(p.encoderFlags, 4);
  EXPECT_EQ(p.ipDistance, 3);
  EXPECT_EQ(p.gopSize, 15);
  EXPECT_EQ(p.vbvBufferSize, 112);
  EXPECT_EQ(p.intraMatrix[0], 8);
  // Entries 7 and 56 pin row order: in zigzag order entry 7 of the standard intra matrix would be
  // 22, not 34.
  EXPECT_EQ(p.intraMatrix[7], 34);
  EXPECT_EQ(p.intraMatrix[56], 27);
  EXPECT_EQ(p.intraMatrix[63], 83);
  EXPECT_EQ(p.nonIntraMatrix[5], 16);
  EXPECT_EQ(p.userData, reinterpret_cast<const uint8_t*>(p.title));
  // The std::string operand makes this compare text rather than addresses.
  EXPECT_TRUE(StravenneParams::TypeTag() == std::string("StravenneParams"));
  EXPECT_TRUE(p.IsOfTag(&VAV::VideoEncoderParams::TypeTag));
  EXPECT_TRUE(p.IsOfTag(&VAV::BaseCodecParams::TypeTag));
}

// userData points into the object's own title, so construction and assignment must each aim it at
// the new object. The source is deleted before the checks because a pointer merely copied over
// would by then dangle.
TEST(StravenneParams, CopiesNeverPointIntoTheSource) {
  auto* source = new StravenneParams;
  std::snprintf(source->title, sizeof source->title, "clip");
  StravenneParams copy(*source);
  StravenneParams assigned;
  assigned = *source;
  delete source;
  EXPECT_EQ(copy.userData, reinterpret_cast<const uint8_t*>(copy.title));
  EXPECT_EQ(assigned.userData, reinterpret_cast<const uint8_t*>(assigned.title));
  EXPECT_STREQ(copy.title, "clip");
}

struct LevelCase {
  const char* name;
  int32_t width, height;
  double rate;
  int32_t bitRate;
  uint32_t profile, level;
  int32_t color;
  int32_t ipDistance;
  uint32_t wantProfile, wantLevel;
};

TEST(StravenneParams, CheckProfileLevelTable) {
  // Smaller level numbers hold more. One bit per second over 15000000 moves level 8 to 6, as does
  // 59.94 pictures per second at 720x576, and 1920x1080 asked at 10 lands on 4. Colour format 6
  // turns profile 4 into 1, whose level goes no lower than 8 here even for a small picture.
  // Unknown level 7 becomes 10 and unknown profile 9 becomes 4.
  const LevelCase cases[] = {
      {"SD main", 720, 576, 25, 10000000, 4, 8, 5, 3, 4, 8},
      {"SD above main bit rate", 720, 576, 25, 15000001, 4, 8, 5, 3, 4, 6},
      {"HD asked low", 1920, 1080, 30, 10000000, 4, 10, 5, 3, 4, 4},
      {"422 main low", 352, 288, 25, 1000000, 4, 10, 6, 3, 1, 8},
      {"simple asked with B", 352, 288, 25, 1000000, 5, 8, 5, 3, 5, 8},
      {"simple kept", 720, 576, 25, 1000000, 5, 8, 5, 1, 5, 8},
      {"59.94 at main", 720, 576, 59.94, 10000000, 4, 8, 5, 3, 4, 6},
      {"unknown level", 352, 288, 25, 1000000, 4, 7, 5, 3, 4, 10},
      {"unknown profile", 352, 288, 25, 1000000, 9, 10, 5, 3, 4, 10},
  };
  for (const auto& c : cases) {
    // A fresh object for each row, since the check writes the profile and level it settles on back
    // into it.
    StravenneParams p = Sd(c.width, c.height, c.rate, c.bitRate, c.profile, c.level, c.color);
    p.ipDistance = c.ipDistance;
    ASSERT_EQ(p.CheckProfileLevel(), VAV::StatusSuccess) << c.name;
    EXPECT_EQ(p.profile, c.wantProfile) << c.name;
    EXPECT_EQ(p.level, c.wantLevel) << c.name;
  }
}

TEST(StravenneParams, CheckProfileLevelRanges) {
  StravenneParams p = Sd(720, 576, 25, 10000000, 4, 8);
  ASSERT_EQ(p.CheckProfileLevel(), VAV::StatusSuccess);
  EXPECT_EQ(p.searchRangeP[0], 32);
  EXPECT_EQ(p.searchRangeP[1], 16);
  EXPECT_EQ(p.searchRangeB[0], 12);
  EXPECT_EQ(p.searchRangeB[1], 6);

  // f_code 5 fits horizontally; a vertical 200 needs 6 > 5 and becomes 128.
  p = Sd(720, 576, 25, 10000000, 4, 8);
  // An f_code of n reaches 8 << (n - 1) pixels: 64 for 4, 128 for 5, 256 for 6. So 100 needs 5 and
  // stays as it is.
  p.searchRangeB[0] = 100;
  p.searchRangeB[3] = 200;
  ASSERT_EQ(p.CheckProfileLevel(), VAV::StatusSuccess);
  EXPECT_EQ(p.searchRangeB[0], 100);
  EXPECT_EQ(p.searchRangeB[3], 128);

  p = Sd(720, 576, 25, 10000000, 4, 8);
  // The buffer counts units of 16384 bits, so the cap of 112 is 1835008 bits.
  p.vbvBufferSize = 500;
  ASSERT_EQ(p.CheckProfileLevel(), VAV::StatusSuccess);
  EXPECT_EQ(p.vbvBufferSize, 112);

  // No level holds it: refused, nothing changed.
  p = Sd(8192, 4320, 25, 10000000, 4, 8);
  // Both values are far out of range, so a clamp applied before the refusal would show up below.
  p.vbvBufferSize = 5000;
  p.searchRangeP[0] = 1000;
  ASSERT_EQ(p.CheckProfileLevel(), VAV::StatusGeneralError);
  EXPECT_EQ(p.vbvBufferSize, 5000);
  EXPECT_EQ(p.searchRangeP[0], 1000);
  EXPECT_EQ(p.level, 8u);

  p = Sd(720, 576, 25, 10000000, 4, 8);
  p.gopSize = 200;
  p.ipDistance = 0;
  ASSERT_EQ(p.CheckProfileLevel(), VAV::StatusSuccess);
  EXPECT_EQ(p.gopSize, 132);
  EXPECT_EQ(p.ipDistance, 1);
  // The distance gives way to the GOP: 3 in a GOP of 2 becomes 2, and the GOP length stays.
  p.gopSize = 2;
  p.ipDistance = 3;
  ASSERT_EQ(p.CheckProfileLevel(), VAV::StatusSuccess);
  EXPECT_EQ(p.gopSize, 2);
  EXPECT_EQ(p.ipDistance, 2);
}

TEST(StravenneParams, ScalableProfilesAreRefusedUnchanged) {
  for (uint32_t profile : {2u, 3u}) {
    StravenneParams p = Sd(720, 576, 25, 10000000, profile, 8);
    // 500 is above the 132 that an accepted set is cut to, so it survives only if the refusal
    // comes before any clamping.
    p.gopSize = 500;
    EXPECT_EQ(p.CheckProfileLevel(), VAV::StatusGeneralError);
    EXPECT_EQ(p.gopSize, 500);
    EXPECT_EQ(p.profile, profile);
  }
}

TEST(StravenneParams, NormaliseCodingFlags) {
  StravenneParams p;
  p.mpeg1 = 1;
  p.format.interlace = 2;
  p.fieldPictures = 1;
  p.framePredFrameDct[1] = 7;
  p.format.colorFormat = 9;
  ASSERT_EQ(p.NormaliseCodingFlags(), VAV::StatusSuccess);
  EXPECT_EQ(p.format.interlace, 0);
  EXPECT_EQ(p.mpeg1, 0);
  EXPECT_EQ(p.fieldPictures, 0);
  for (int f : p.framePredFrameDct) EXPECT_EQ(f, 1);
  EXPECT_EQ(p.format.colorFormat, 5);

  // Without mpeg1 the default interlace of 2 stands, so field pictures are kept. The
  // framePredFrameDct entries are only reduced to 0 or 1, here 5 to 1.
  StravenneParams q;
  q.framePredFrameDct[2] = 5;
  q.fieldPictures = 1;
  ASSERT_EQ(q.NormaliseCodingFlags(), VAV::StatusSuccess);
  EXPECT_EQ(q.framePredFrameDct[0], 0);
  EXPECT_EQ(q.framePredFrameDct[2], 1);
  EXPECT_EQ(q.fieldPictures, 1);
}

TEST(StravenneParams, LoadQuantMatrices) {
  const std::string dir = ::testing::TempDir();
  const std::string good = dir + "/venc_matrix_good.txt";
  const std::string bad = dir + "/venc_matrix_bad.txt";
  {
    FILE* f = std::fopen(good.c_str(), "w");
    // The text after each number must be skipped by the reader. Entry i holds 10 + i, so entry 63
    // is 73.
    for (int i = 0; i < 64; ++i) std::fprintf(f, "%d, comment\n", 10 + i);
    std::fclose(f);
    f = std::fopen(bad.c_str(), "w");
    // Ten values instead of 64, the sixth of them zero.
    for (int i = 0; i < 10; ++i) std::fprintf(f, "%d\n", i == 5 ? 0 : 16);
    std::fclose(f);
  }
  StravenneParams p;
  ASSERT_EQ(p.LoadQuantMatrices(good.c_str(), good.c_str()), VAV::StatusSuccess);
  EXPECT_EQ(p.customIntraMatrix, 1);
  EXPECT_EQ(p.customNonIntraMatrix, 1);
  EXPECT_EQ(p.intraMatrix[0], 10);
  EXPECT_EQ(p.nonIntraMatrix[63], 73);

  // Each of these names selects the built-in matrix. The custom matrices loaded above are still in
  // place on the first pass, so the reset is visible. The cast gives nullptr the literals' type,
  // without which the list has no single element type.
  for (const char* name : {"-", "", static_cast<const char*>(nullptr)}) {
    ASSERT_EQ(p.LoadQuantMatrices(name, name), VAV::StatusSuccess);
    EXPECT_EQ(p.customIntraMatrix, 0);
    EXPECT_EQ(p.intraMatrix[0], 8);
    EXPECT_EQ(p.intraMatrix[63], 83);
    EXPECT_EQ(p.nonIntraMatrix[0], 16);
  }
  EXPECT_EQ(p.LoadQuantMatrices((dir + "/no_such_matrix").c_str(), nullptr), VAV::StatusCannotOpen);
  EXPECT_EQ(p.LoadQuantMatrices(nullptr, bad.c_str()), VAV::StatusGeneralError);
  // The flag reads 1 although the load was refused, so the returned status, not the flag, tells
  // whether a matrix was read.
  EXPECT_EQ(p.customNonIntraMatrix, 1);
  std::remove(good.c_str());
  std::remove(bad.c_str());
}

TEST(Mpeg2Tables, AgreeWithTheirDefinitions) {
  using namespace VAV::mpeg2;
  // Scans are permutations of 0..63.
  for (const auto& scan : kScan) {
    // With 64 entries a repeated position would leave another one unseen, so checking for gaps
    // also catches duplicates.
    bool seen[64] = {};
    for (uint8_t r : scan) seen[r] = true;
    for (bool s : seen) EXPECT_TRUE(s);
  }
  EXPECT_EQ(kQuantiserScale[0][31], 62);
  EXPECT_EQ(kQuantiserScale[1][31], 112);
  EXPECT_EQ(kQuantiserScale[1][25], 64);
  EXPECT_EQ(kAddressIncrement[1].code, 1u);
  // Increments run from 1 to 33; slot 34 is the macroblock escape.
  EXPECT_EQ(kAddressIncrement[34].length, 11);
  EXPECT_EQ(kMacroblockType[0][MbIntra].length, 1);
  EXPECT_EQ(kMacroblockType[1][MbIntra].code, 3u);
  EXPECT_EQ(kMacroblockType[1][MbIntra].length, 5);
  // The exact ratio is needed, as a rounded 29.97 would fail this comparison.
  EXPECT_DOUBLE_EQ(kFrameRateTable[4], 30000.0 / 1001.0);
}
