// Conformance of whole streams: rates x frame rates x profiles and levels,
// the program's default and every level's maximum rate, and the rates too low
// for the picture, held to the buffering verifier, the level limits and the
// GOP asked for by the checker in conformance.h; the streams at the edges are
// also decoded by ffmpeg and mpeg2dec, picture for picture.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "conformance.h"
#include "decoders.h"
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
  bool decode = false;  // also through ffmpeg and mpeg2dec
  int noise = 0;        // pictures of independent noise over this many levels (0: the moving pattern)
  int threads = 2;      // the encoder's band threads (CI has 2 cores, developers 8)
  // What the set-up changed to hold the buffer, in a note of its own ("" for
  // nothing), and the rate control the stream then has (0: the one asked for).
  const char* note = "";
  int codedRateControl = 0;
};

// Named in test output by its name, not its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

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
  p.threadCount = static_cast<uint32_t>(c.threads);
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
    // Rates far below what the pictures (detailed, changing noise) need at
    // the fixed or the largest quantiser: the peak rate still bounds the
    // buffer and every GOP still starts with an I picture.
    {"sd_vbr_1.5M_25fps", 720, 576, 5, 4, 8, 25.0, 1500000, 3, 15, 3, 60, 0, 0, true},
    {"sd_vbr_3M_25fps", 720, 576, 5, 4, 8, 25.0, 3000000, 3, 15, 3, 60, 0, 0, true},
    {"sd_vbr_1.5M_59.94fps", 720, 480, 5, 4, 6, 60000.0 / 1001, 1500000, 3, 15, 3, 60, 0, 0, true},
    {"sd_vbr_3M_59.94fps", 720, 480, 5, 4, 6, 60000.0 / 1001, 3000000, 3, 15, 3, 60, 0, 0, true},
    {"sd_unrestricted_1.5M_25fps", 720, 576, 5, 4, 8, 25.0, 1500000, 2, 15, 3, 60, 0, 0, true},
    {"hd1080p_vbr_8M_25fps", 1920, 1080, 5, 4, 4, 25.0, 8000000, 3, 15, 3, 18, 0, 0, true},
    {"hd1080i_fields_vbr_8M_25fps", 1920, 1080, 5, 4, 4, 25.0, 8000000, 3, 15, 3, 18, 2, 1, true},
    {"hd1080p_cbr_1.5M_23.976fps", 1920, 1080, 5, 4, 4, 24000.0 / 1001, 1500000, 1, 15, 3, 18, 0, 0, true},
    {"hd720p_cbr_1.5M_59.94fps", 1280, 720, 5, 4, 4, 60000.0 / 1001, 1500000, 1, 15, 3, 18, 0, 0, true},
    // Noise over the whole band at Main level: nothing predicts it, P
    // pictures are mostly intra, and the buffer holds only once every
    // picture type codes less to the end of the ladder (DC terms only in I
    // pictures, every macroblock skipped in P and B) and room is kept for
    // each I picture. Full-range noise in GOPs of 15; in intra-only streams
    // noise of 33 levels, whose DC terms alone fit the rate, and full-range
    // noise whose DC terms take a little more than the rate brings: pictures
    // at their largest quantiser still far over their target code less at
    // once, so the buffer lasts the run rather than emptying in a few
    // pictures (restricted: the first noise picture, planned from nothing,
    // is planned again from its own cost). Thread counts that do not divide
    // the 36 macroblock rows change the stream but not whether the buffer
    // holds.
    {"noise_cbr_2M_gop15", 720, 576, 5, 4, 8, 25.0, 2000000, 1, 15, 3, 24, 0, 0, true, 256},
    {"noise_cbr_1.5M_gop15", 720, 576, 5, 4, 8, 25.0, 1500000, 1, 15, 3, 24, 0, 0, true, 256},
    {"noise_cbr_2M_fields", 720, 576, 5, 4, 8, 25.0, 2000000, 1, 15, 3, 24, 2, 1, true, 256},
    {"noise_cbr_1.5M_fields", 720, 576, 5, 4, 8, 25.0, 1500000, 1, 15, 3, 24, 2, 1, true, 256},
    {"noise_vbr_2M_gop15", 720, 576, 5, 4, 8, 25.0, 2000000, 3, 15, 3, 24, 0, 0, true, 256},
    {"noise_vbr_1.5M_gop15", 720, 576, 5, 4, 8, 25.0, 1500000, 3, 15, 3, 24, 0, 0, true, 256},
    {"noise_vbr_2M_fields", 720, 576, 5, 4, 8, 25.0, 2000000, 3, 15, 3, 24, 2, 1, true, 256},
    {"noise_cbr_2M_gop1", 720, 576, 5, 4, 8, 25.0, 2000000, 1, 1, 1, 24, 0, 0, true, 33},
    {"noise_cbr_1.5M_gop1", 720, 576, 5, 4, 8, 25.0, 1500000, 1, 1, 1, 24, 0, 0, true, 33},
    {"noise_vbr_2M_gop1", 720, 576, 5, 4, 8, 25.0, 2000000, 3, 1, 1, 24, 0, 0, true, 33},
    {"noise_vbr_1.5M_gop1", 720, 576, 5, 4, 8, 25.0, 1500000, 3, 1, 1, 24, 0, 0, true, 33},
    {"noise_cbr_2M_gop1_full", 720, 576, 5, 4, 8, 25.0, 2000000, 1, 1, 1, 24, 0, 0, true, 256},
    {"noise_vbr_2M_gop1_full", 720, 576, 5, 4, 8, 25.0, 2000000, 3, 1, 1, 24, 0, 0, true, 256},
    {"noise_vbr_1.5M_gop1_full_3threads", 720, 576, 5, 4, 8, 25.0, 1500000, 3, 1, 1, 24, 0, 0, false, 256, 3},
    {"noise_cbr_2M_gop15_5threads", 720, 576, 5, 4, 8, 25.0, 2000000, 1, 15, 3, 24, 0, 0, false, 256, 5},
    {"noise_cbr_1.5M_fields_3threads", 720, 576, 5, 4, 8, 25.0, 1500000, 1, 15, 3, 24, 2, 1, false, 256, 3},
    {"noise_vbr_2M_gop15_7threads", 720, 576, 5, 4, 8, 25.0, 2000000, 3, 15, 3, 24, 0, 0, false, 256, 7},
    // Low frame rates with the program's defaults (constant 10 Mbit/s at
    // Main level) and at Low level's most: a constant rate brings each
    // picture its share, which the buffer must hold. The level rises to one
    // whose buffer does; where none does, the rate gives way to the largest
    // buffer; below some 1.4 pictures a second no buffer both holds a share
    // and drains within a vbv_delay, and the rate becomes variable. Each is
    // said.
    {.name = "default_10M_5fps", .width = 720, .height = 576, .colorFormat = 5, .profile = 4, .level = 8,
     .frameRate = 5.0, .bitRate = 10000000, .rateControl = 1, .gop = 15, .keyDistance = 3, .frames = 20,
     .decode = true, .note = "the stream is Main profile at High 1440 level"},
    {.name = "cif_low_4M_7fps", .width = 352, .height = 288, .colorFormat = 5, .profile = 4, .level = 10,
     .frameRate = 7.0, .bitRate = 4000000, .rateControl = 1, .gop = 15, .keyDistance = 3, .frames = 30,
     .decode = true, .note = "of Low level: the stream is Main profile at Main level"},
    {.name = "default_10M_2fps", .width = 720, .height = 576, .colorFormat = 5, .profile = 4, .level = 8,
     .frameRate = 2.0, .bitRate = 10000000, .rateControl = 1, .gop = 15, .keyDistance = 3, .frames = 12,
     .decode = true, .note = "the stream is Main profile at High 1440 level"},
    {.name = "hd_40M_2fps", .width = 1920, .height = 1080, .colorFormat = 5, .profile = 4, .level = 4,
     .frameRate = 2.0, .bitRate = 40000000, .rateControl = 1, .gop = 15, .keyDistance = 3, .frames = 6,
     .decode = true, .note = "Bitrate 40.00 Mbit/s becomes 19.56 Mbit/s"},
    {.name = "default_10M_1fps", .width = 720, .height = 576, .colorFormat = 5, .profile = 4, .level = 8,
     .frameRate = 1.0, .bitRate = 10000000, .rateControl = 1, .gop = 15, .keyDistance = 3, .frames = 8,
     .decode = true, .note = "Constant bitrate becomes variable", .codedRateControl = 3},
};

// `frames` 4:2:0 pictures of independent noise over `levels` levels around
// mid-grey, the same for every run.
std::vector<uint8_t> NoiseFrames(int width, int height, int frames, int levels) {
  std::vector<uint8_t> raw(static_cast<size_t>(frames) * width * height * 3 / 2);
  uint32_t x = 0x9E3779B9u;
  for (auto& v : raw) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    v = static_cast<uint8_t>(128 - levels / 2 + static_cast<int>((x >> 8) % static_cast<uint32_t>(levels)));
  }
  return raw;
}

class StreamConformance : public ::testing::TestWithParam<Case> {};

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name = info.param.name;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

}  // namespace

TEST_P(StreamConformance, RateBufferLevelAndGop) {
  const Case& c = GetParam();
  const std::vector<uint8_t> noise = c.noise ? NoiseFrames(c.width, c.height, c.frames, c.noise) : std::vector<uint8_t>{};
  std::string warning, notes;
  const auto r = venc_test::EncodeFrames(
      ParamsFor(c), c.frames, c.noise ? &noise : nullptr, -1,
      [&](VAV::MPEG2VideoEncoderBase& e) {
        for (const std::string& n : e.SetupReport().notes) notes += n + "\n";
      },
      [&](VAV::MPEG2VideoEncoderBase& e) { warning = e.TakeBufferWarning(); });
  ASSERT_TRUE(r.ok) << r.status;
  // A stream that holds its buffer has nothing to warn of.
  EXPECT_EQ(warning, "");
  if (c.note[0]) {
    EXPECT_NE(notes.find(c.note), std::string::npos) << notes;
  }
  const auto facts = venc_test::ParseStream(r.stream);
  EXPECT_EQ(static_cast<int>(facts.pictures.size()), c.frames * (c.fieldPictures ? 2 : 1));
  EXPECT_TRUE(facts.endsWithSequenceEnd);

  const auto level = venc_test::CheckLevel(r.stream);
  EXPECT_TRUE(level.empty()) << venc_test::Join(level);

  const auto vbv = venc_test::CheckVbv(r.stream);
  EXPECT_TRUE(vbv.faults.empty()) << venc_test::Join(vbv.faults);
  EXPECT_EQ(vbv.constantRate, (c.codedRateControl ? c.codedRateControl : c.rateControl) == VAV::RateConstant);

  const auto gop = venc_test::CheckGop(facts, c.gop);
  EXPECT_TRUE(gop.faults.empty()) << venc_test::Join(gop.faults);

  // Short streams carry their start-up fill on top of the rate: the second
  // figure leaves it out.
  const double seconds = c.frames / facts.seq.frameRate;
  const double kbps = r.stream.size() * 8.0 / seconds / 1000.0;
  const double steady = (r.stream.size() * 8.0 - vbv.startBits) / seconds / 1000.0;
  std::printf("%-28s %-8s %5.0f kbit/s (%5.0f after the start-up fill) of %5.0f (%.2fx), vbv %7.0f bits, fullest "
              "%7.0f, least %8.0f bits (%.4f s), I pictures at %s\n",
              c.name,
              venc_test::FindLevel(facts.seq.profileLevel) ? venc_test::FindLevel(facts.seq.profileLevel)->name : "?",
              kbps, steady, facts.seq.bitRate / 1000.0, steady * 1000.0 / facts.seq.bitRate, facts.seq.vbvBits,
              vbv.fullest, vbv.leastMargin * facts.seq.bitRate, vbv.leastMargin, gop.positions.c_str());
  if (c.decode) venc_test::ExpectDecodersShowEveryPicture(r.stream, c.frames, c.name);
}

INSTANTIATE_TEST_SUITE_P(Table, StreamConformance, ::testing::ValuesIn(kCases), CaseName);

TEST(StreamConformanceLimits, APictureNoLadderStepFitsIsSaidOnce) {
  // Intra only at 1.5 Mbit/s, full-range noise: DC terms alone take some
  // 92 kbit a picture against 60 kbit coming in, so within 20 pictures the
  // buffer cannot hold the stream whatever the encoder does. It says so
  // once, naming the first picture that breaks the buffer and the rate, and
  // at the end how many pictures broke it and the rate the stream carries
  // for it; the stream still decodes picture for picture. In field pictures
  // (an I and a P field a frame, at 0.8 Mbit/s) the pictures named and
  // counted are the fields.
  const Case cases[] = {
      {"noise_cbr_1.5M_gop1_full", 720, 576, 5, 4, 8, 25.0, 1500000, 1, 1, 1, 20},
      {"noise_cbr_0.8M_gop1_fields", 720, 576, 5, 4, 8, 25.0, 800000, 1, 1, 1, 12, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int pictures = c.frames * (c.fieldPictures ? 2 : 1);
    const std::vector<uint8_t> noise = NoiseFrames(c.width, c.height, c.frames, 256);
    std::string first, again, summary;
    const auto r =
        venc_test::EncodeFrames(ParamsFor(c), c.frames, &noise, -1, {}, [&](VAV::MPEG2VideoEncoderBase& e) {
          first = e.TakeBufferWarning();
          again = e.TakeBufferWarning();
          summary = e.BufferSummary();
        });
    ASSERT_TRUE(r.ok) << r.status;
    const auto vbv = venc_test::CheckVbv(r.stream);
    ASSERT_FALSE(vbv.faults.empty());
    size_t firstBreak = SIZE_MAX;
    for (const auto& f : vbv.faults) {
      if (f.find("underflows") == std::string::npos) continue;
      firstBreak = std::strtoul(f.c_str() + std::string("picture ").size(), nullptr, 10);
      break;
    }
    ASSERT_NE(firstBreak, SIZE_MAX) << venc_test::Join(vbv.faults);
    EXPECT_EQ(first.rfind("picture " + std::to_string(firstBreak) + " (I)", 0), 0u) << first;
    EXPECT_NE(first.find("at " + std::to_string(c.bitRate) + " bit/s"), std::string::npos) << first;
    EXPECT_EQ(again, "");
    const std::string count = std::to_string(vbv.underflows) + " of " + std::to_string(pictures) +
                              " pictures broke the buffer: the stream carries ";
    ASSERT_EQ(summary.rfind(count, 0), 0u) << summary;
    const double carried = r.stream.size() * 8.0 / (c.frames / c.frameRate) / 1e6;
    EXPECT_NEAR(std::atof(summary.c_str() + count.size()), carried, 0.006) << summary;
    char header[48];
    std::snprintf(header, sizeof header, "Mbit/s, its header %.2f Mbit/s", c.bitRate / 1e6);
    EXPECT_NE(summary.find(header), std::string::npos) << summary;
    venc_test::ExpectDecodersShowEveryPicture(r.stream, c.frames, c.name);
  }
}

TEST(StreamConformanceLimits, AStreamThatHoldsItsBufferSaysNothingAtItsEnd) {
  const Case c = {"default_10M_24fps", 720, 576, 5, 4, 8, 24.0, 10000000, 1, 15, 3, 6};
  std::string summary = "unset";
  const auto r = venc_test::EncodeFrames(ParamsFor(c), c.frames, nullptr, -1, {},
                                         [&](VAV::MPEG2VideoEncoderBase& e) { summary = e.BufferSummary(); });
  ASSERT_TRUE(r.ok) << r.status;
  EXPECT_EQ(summary, "");
}
