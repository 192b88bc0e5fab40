// Conformance of whole streams: rates x frame rates x profiles and levels,
// the program's default and every level's maximum rate, held to the
// buffering verifier and the level limits by the checker in conformance.h.
#include <gtest/gtest.h>

#include <cstdio>

#include "conformance.h"
#include "stream_util.h"
#include "video_encoder/mpeg2_encoder.h"

using VAV::StravenneParams;

namespace {

struct Case {
  const char* name;
  int width, height;
  int colorFormat;  // 5 4:2:0, 6 4:2:2
  int profile, level;
  double frameRate;
  int32_t bitRate;
  int rateControl;
  int gop, keyDistance;
  int frames;
  int interlace = 0;
  int fieldPictures = 0;
};

StravenneParams ParamsFor(const Case& c) {
  StravenneParams p;
  p.format.width = c.width;
  p.format.height = c.height;
  p.format.colorFormat = c.colorFormat;
  p.format.frameRate = c.frameRate;
  p.format.bitRate = c.bitRate;
  p.format.interlace = c.interlace;
  p.fieldPictures = c.fieldPictures;
  p.profile = static_cast<uint32_t>(c.profile);
  p.level = static_cast<uint32_t>(c.level);
  p.rateControl = c.rateControl;
  p.gopSize = c.gop;
  p.ipDistance = c.keyDistance;
  p.threadCount = 2;
  return p;
}

// Small pictures where the rate allows; a level's maximum rate needs pictures
// large enough to carry it (the encoder caps the rate at the raw rate).
const Case kCases[] = {
    // The program's default: 10 Mbit/s at 24 frames/s, Main profile at Main level.
    {"default_10M_24fps", 720, 576, 5, 4, 8, 24.0, 10000000, 1, 15, 3, 32},
    {"mpml_11M_24fps", 720, 576, 5, 4, 8, 24.0, 11000000, 1, 15, 3, 20},
    {"mpml_10M_23.976fps", 704, 480, 5, 4, 8, 24000.0 / 1001, 10000000, 1, 15, 3, 20},
    {"mpml_6M_29.97fps", 704, 480, 5, 4, 8, 30000.0 / 1001, 6000000, 1, 15, 3, 20},
    {"mpml_4M_25fps", 720, 576, 5, 4, 8, 25.0, 4000000, 1, 12, 3, 20},
    {"cif_1.5M_25fps", 352, 288, 5, 4, 8, 25.0, 1500000, 1, 15, 3, 60},
    {"odd_1.5M_25fps", 350, 238, 5, 4, 8, 25.0, 1500000, 1, 15, 3, 60},
    {"cif_500k_25fps", 352, 288, 5, 4, 8, 25.0, 500000, 1, 15, 3, 40},
    {"cif_intra_2M_30fps", 352, 288, 5, 4, 8, 30.0, 2000000, 1, 1, 1, 20},
    // Every level's maximum rate.
    {"mpll_max_4M", 352, 288, 5, 4, 10, 25.0, 4000000, 1, 15, 3, 20},
    {"mpml_max_15M", 720, 576, 5, 4, 8, 25.0, 15000000, 1, 15, 3, 20},
    {"mph14_max_60M_50fps", 720, 576, 5, 4, 6, 50.0, 60000000, 1, 15, 3, 20},
    {"mphl_max_80M_60fps", 720, 576, 5, 4, 4, 60.0, 80000000, 1, 15, 3, 20},
    {"mphl_50M_25fps", 720, 576, 5, 4, 4, 25.0, 50000000, 1, 15, 3, 12},
    {"hphl_50M_25fps", 720, 576, 5, 1, 4, 25.0, 50000000, 1, 15, 3, 12},
    {"hpml_422_15M", 720, 576, 6, 1, 8, 25.0, 15000000, 1, 12, 3, 12, 2, 0},
    {"hpml_422_fields_12M", 720, 576, 6, 1, 8, 25.0, 12000000, 1, 12, 3, 12, 2, 1},
    // Variable and unrestricted rates: every vbv_delay 0xFFFF, the buffer holding.
    {"mpml_vbr_8M", 720, 576, 5, 4, 8, 25.0, 8000000, 3, 15, 3, 24},
    {"mpml_vbr_3M", 720, 576, 5, 4, 8, 25.0, 3000000, 3, 15, 3, 24},
    {"mpml_unrestricted_3M", 720, 576, 5, 4, 8, 25.0, 3000000, 2, 15, 3, 24},
    {"cif_unrestricted_1M_30fps", 352, 288, 5, 4, 8, 30.0, 1000000, 2, 12, 2, 30},
};

}  // namespace

TEST(StreamConformance, RatesFrameRatesAndLevels) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto r = venc_test::EncodeFrames(ParamsFor(c), c.frames);
    ASSERT_TRUE(r.ok) << r.status;
    const auto facts = venc_test::ParseStream(r.stream);
    EXPECT_EQ(static_cast<int>(facts.pictures.size()), c.frames * (c.fieldPictures ? 2 : 1));
    EXPECT_TRUE(facts.endsWithSequenceEnd);

    const auto level = venc_test::CheckLevel(r.stream);
    EXPECT_TRUE(level.empty()) << venc_test::Join(level);

    const auto vbv = venc_test::CheckVbv(r.stream);
    EXPECT_TRUE(vbv.faults.empty()) << venc_test::Join(vbv.faults);
    EXPECT_EQ(vbv.constantRate, c.rateControl == VAV::RateConstant);
    const double kbps = r.stream.size() * 8.0 * facts.seq.frameRate / c.frames / 1000.0;
    std::printf("%-26s %-8s %5.0f kbit/s of %5.0f, vbv %7.0f bits, fullest %7.0f, least margin %.4f s\n", c.name,
                venc_test::FindLevel(facts.seq.profileLevel) ? venc_test::FindLevel(facts.seq.profileLevel)->name
                                                             : "?",
                kbps, facts.seq.bitRate / 1000.0, facts.seq.vbvBits, vbv.fullest, vbv.leastMargin);
  }
}
