// Profiles and levels at their edges: the stream carries the lowest level
// from the one asked for up that holds its picture, rate and bit rate, with
// its buffer within that level; settings no level holds are refused with the
// limit named; a Simple stream has no B pictures; what cannot be kept as
// asked is said. Streams are held to the checker in conformance.h and read
// by ffmpeg and mpeg2dec.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "conformance.h"
#include "decoders.h"
#include "stream_util.h"
#include "test_support/files.h"
#include "video_encoder/mpeg2_encoder.h"

using VAV::ConformanceRefusal;
using VAV::StravenneParams;

namespace {

struct LevelCase {
  const char* name;
  int width, height;
  int colorFormat;  // 5 4:2:0, 6 4:2:2
  int profile, level;
  double frameRate;
  int32_t bitRate;
  int keyDistance;
  int frames;
  int wantProfileLevel;  // profile_and_level_indication of the stream
  int32_t wantBitRate;   // 0: the one asked for
};

StravenneParams ParamsFor(const LevelCase& c) {
  StravenneParams p;
  p.format.width = c.width;
  p.format.height = c.height;
  p.format.colorFormat = c.colorFormat;
  p.format.frameRate = c.frameRate;
  p.format.bitRate = c.bitRate;
  p.format.interlace = 0;
  p.profile = static_cast<uint32_t>(c.profile);
  p.level = static_cast<uint32_t>(c.level);
  p.rateControl = VAV::RateConstant;
  p.gopSize = 12;
  p.ipDistance = c.keyDistance;
  p.threadCount = 4;
  return p;
}

// The report's notes, one a line.
std::string JoinedNotes(const VAV::ConformanceReport& report) {
  std::string notes;
  for (const std::string& note : report.notes) notes += (notes.empty() ? "" : "\n") + note;
  return notes;
}

}  // namespace

// Streams that some level holds: each carries the lowest one from the level
// asked for up, its bit rate and buffer within it.
TEST(ProfilesAndLevels, StreamsCarryALevelTheyKeep) {
  const LevelCase cases[] = {
      // 1080 lines at 50 and 59.94 progressive pictures: Main profile's High-P level.
      {"1080p59.94_default_level", 1920, 1080, 5, 4, 8, 60000.0 / 1001, 10000000, 3, 6, 0x42, 0},
      {"1080p50_program_defaults", 1920, 1080, 5, 4, 8, 50.0, 10000000, 3, 6, 0x42, 0},
      {"1080p25_default_level", 1920, 1080, 5, 4, 8, 25.0, 10000000, 3, 6, 0x44, 0},
      // High profile at High level carries up to 100 Mbit/s in a buffer of 12,222,464 bits.
      {"hphl_90M_1080p25", 1920, 1080, 5, 1, 4, 25.0, 90000000, 3, 6, 0x14, 0},
      {"hphl_100M_1080p25", 1920, 1080, 5, 1, 4, 25.0, 100000000, 3, 6, 0x14, 0},
      // 70 Mbit/s is beyond High 1440: the level rises to High.
      {"mph14_70M_1440x1080", 1440, 1080, 5, 4, 6, 25.0, 70000000, 3, 6, 0x44, 0},
      // Low level asked for with a larger picture: Main level.
      {"low_asked_720x576", 720, 576, 5, 4, 10, 25.0, 4000000, 3, 6, 0x48, 0},
      // Simple profile: Main level, no B pictures.
      {"simple_sd", 720, 576, 5, 5, 8, 25.0, 6000000, 3, 8, 0x58, 0},
      {"simple_asked_low_cif", 352, 288, 5, 5, 10, 25.0, 1500000, 3, 8, 0x58, 0},
      // Simple with a picture beyond Main level: Main profile, still no B pictures.
      {"simple_720p", 1280, 720, 5, 5, 8, 25.0, 8000000, 3, 6, 0x46, 0},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.name);
    const StravenneParams p = ParamsFor(c);
    const auto r = venc_test::EncodeFrames(p, c.frames);
    ASSERT_TRUE(r.ok) << r.status;
    const auto facts = venc_test::ParseStream(r.stream);
    ASSERT_EQ(static_cast<int>(facts.pictures.size()), c.frames);
    EXPECT_EQ(facts.seq.profileLevel, c.wantProfileLevel);
    EXPECT_EQ(facts.seq.bitRate, c.wantBitRate ? c.wantBitRate : c.bitRate);
    const auto level = venc_test::CheckLevel(r.stream);
    EXPECT_TRUE(level.empty()) << venc_test::Join(level);
    const auto vbv = venc_test::CheckVbv(r.stream);
    EXPECT_TRUE(vbv.faults.empty()) << venc_test::Join(vbv.faults);
    if (c.profile == VAV::ProfileSimple) {
      for (const auto& pic : facts.pictures) EXPECT_NE(pic.type, 3);
    }
    const double luma = static_cast<double>(c.width) * c.height * facts.seq.frameRate;
    std::printf("%-26s profile_and_level 0x%02X, %.0f luma samples/s, %.0f bit/s, vbv %.0f bits\n", c.name,
                facts.seq.profileLevel, luma, facts.seq.bitRate, facts.seq.vbvBits);
    if (c.wantProfileLevel == 0x42 || c.wantProfileLevel == 0x14 || c.wantProfileLevel == 0x58) {
      venc_test::ExpectDecodersShowEveryPicture(r.stream, c.frames, c.name);
    }
  }
}

// A rate the encoder derives itself (none asked for) stays within the level.
TEST(ProfilesAndLevels, DerivedRateStaysWithinTheLevel) {
  LevelCase c{"unrestricted_no_rate_1080p25", 1920, 1080, 5, 4, 4, 25.0, 0, 3, 3, 0x44, 0};
  StravenneParams p = ParamsFor(c);
  p.rateControl = VAV::RateUnrestricted;
  const auto r = venc_test::EncodeFrames(p, c.frames);
  ASSERT_TRUE(r.ok) << r.status;
  const auto facts = venc_test::ParseStream(r.stream);
  EXPECT_EQ(facts.seq.profileLevel, 0x44);
  EXPECT_LE(facts.seq.bitRate, 80e6);
  const auto level = venc_test::CheckLevel(r.stream);
  EXPECT_TRUE(level.empty()) << venc_test::Join(level);
}

// Settings no level of the profile holds are refused, the limit named;
// nothing is coded and the parameters keep what was asked.
TEST(ProfilesAndLevels, SettingsNoLevelHoldsAreRefused) {
  struct Refusal {
    const char* name;
    LevelCase settings;
    ConformanceRefusal refusal;
    const char* reason;
  } const cases[] = {
      {"main_high_100M", {"", 1920, 1080, 5, 4, 4, 25.0, 100000000, 3, 0, 0, 0}, ConformanceRefusal::BitRate,
       "100,000,000 bit/s is above the 80,000,000, the most Main profile allows (High-P level)"},
      {"main_h14_85M", {"", 1440, 1080, 5, 4, 6, 25.0, 85000000, 3, 0, 0, 0}, ConformanceRefusal::BitRate,
       "85,000,000 bit/s is above the 80,000,000, the most Main profile allows"},
      {"high_110M", {"", 1920, 1080, 5, 1, 4, 25.0, 110000000, 3, 0, 0, 0}, ConformanceRefusal::BitRate,
       "110,000,000 bit/s is above the 100,000,000, the most High profile allows (High level)"},
      {"high_1080p50", {"", 1920, 1080, 5, 1, 8, 50.0, 10000000, 3, 0, 0, 0}, ConformanceRefusal::SampleRate,
       "1920x1080 at 50 frames/s is 103,680,000 luminance samples/s, above the 83,558,400, the most High profile "
       "allows (High level)"},
      {"422_1080p50", {"", 1920, 1080, 6, 4, 8, 50.0, 10000000, 3, 0, 0, 0}, ConformanceRefusal::SampleRate,
       "above the 62,668,800 with 4:2:2 chroma, the most High profile allows"},
      {"360p_at_100fps", {"", 640, 360, 5, 4, 8, 100.0, 10000000, 3, 0, 0, 0}, ConformanceRefusal::FrameRate,
       "100 frames/s is above the 60"},
      {"2160p25", {"", 3840, 2160, 5, 4, 8, 25.0, 10000000, 3, 0, 0, 0}, ConformanceRefusal::PictureSize,
       "3840x2160 is larger than the 1920x1152"},
      {"1080p_1152_60", {"", 1920, 1152, 5, 4, 4, 60.0, 10000000, 3, 0, 0, 0}, ConformanceRefusal::SampleRate,
       "above the 125,337,600, the most Main profile allows (High-P level)"},
      {"snr_scalable", {"", 720, 576, 5, 3, 8, 25.0, 6000000, 3, 0, 0, 0}, ConformanceRefusal::SnrScalable,
       "the SNR Scalable profile is not coded"},
      {"spatially_scalable", {"", 720, 576, 5, 2, 8, 25.0, 6000000, 3, 0, 0, 0},
       ConformanceRefusal::SpatialScalable, "the Spatially Scalable profile is not coded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StravenneParams p = ParamsFor(c.settings);
    VAV::ConformanceReport report;
    EXPECT_EQ(p.CheckProfileLevel(&report), VAV::StatusGeneralError);
    EXPECT_EQ(report.refusal, c.refusal);
    EXPECT_NE(std::string(report.reason).find(c.reason), std::string::npos) << report.reason;
    EXPECT_EQ(p.profile, static_cast<uint32_t>(c.settings.profile));
    EXPECT_EQ(p.level, static_cast<uint32_t>(c.settings.level));
    EXPECT_EQ(p.ipDistance, c.settings.keyDistance);

    // The encoder's own set-up refuses them the same way and says why.
    VAV::MPEG2VideoEncoder enc;
    StravenneParams q = ParamsFor(c.settings);
    EXPECT_EQ(enc.SetupWithDcPrecision(&q, -1), VAV::StatusInvalidSettings);
    EXPECT_EQ(enc.Encoder()->SetupReport().refusal, c.refusal);
    std::printf("%-20s refused: %s\n", c.name, enc.Encoder()->SetupReport().reason);
  }
}

// What the stream cannot keep as asked is said, one line per setting; what it
// keeps says nothing.
TEST(ProfilesAndLevels, SettingsNotKeptAreSaid) {
  struct Note {
    LevelCase settings;
    int gopSize;
    const char* notes;  // the lines joined by '\n'; empty: none
    int wantProfile, wantLevel, wantKeyDistance, wantGopSize;
  } const cases[] = {
      {{"low_asked_sd", 720, 576, 5, 4, 10, 25.0, 4000000, 3, 0, 0, 0}, 12,
       "720x576 is larger than the 352x288 of Low level: the stream is Main profile at Main level", 4, 8, 3, 12},
      {{"low_asked_422_cif", 352, 288, 6, 4, 10, 25.0, 4000000, 3, 0, 0, 0}, 12,
       "Profile Main becomes High: 4:2:2 chroma is coded in High profile only\n"
       "High profile has no Low level: the stream is High profile at Main level",
       1, 8, 3, 12},
      {{"main_422_sd", 720, 576, 6, 4, 8, 25.0, 8000000, 3, 0, 0, 0}, 12,
       "Profile Main becomes High: 4:2:2 chroma is coded in High profile only", 1, 8, 3, 12},
      {{"main_asked_1080p50", 1920, 1080, 5, 4, 8, 50.0, 10000000, 3, 0, 0, 0}, 12,
       "1920x1080 is larger than the 720x576 of Main level: the stream is Main profile at High-P level", 4, 2, 3, 12},
      {{"simple_720p", 1280, 720, 5, 5, 8, 25.0, 8000000, 3, 0, 0, 0}, 12,
       "Simple profile has Main level only, and 1280x720 is larger than the 720x576 of Main level: the stream is "
       "Main profile at High 1440 level, without B pictures\n"
       "Key distance 3 becomes 1: Simple profile has no B pictures",
       4, 6, 1, 12},
      {{"simple_sd", 720, 576, 5, 5, 8, 25.0, 6000000, 3, 0, 0, 0}, 12,
       "Key distance 3 becomes 1: Simple profile has no B pictures", 5, 8, 1, 12},
      {{"simple_sd_no_b", 720, 576, 5, 5, 8, 25.0, 6000000, 1, 0, 0, 0}, 12, "", 5, 8, 1, 12},
      {{"gop_300", 720, 576, 5, 4, 8, 25.0, 6000000, 3, 0, 0, 0}, 300,
       "GOP size 300 becomes 132: a GOP holds 1 to 132 pictures", 4, 8, 3, 132},
      {{"gop_132", 720, 576, 5, 4, 8, 25.0, 6000000, 3, 0, 0, 0}, 132, "", 4, 8, 3, 132},
      {{"key_6_gop_4", 720, 576, 5, 4, 8, 25.0, 6000000, 6, 0, 0, 0}, 4,
       "Key distance 6 becomes 4: it cannot be larger than the GOP size", 4, 8, 4, 4},
      {{"key_4_gop_4", 720, 576, 5, 4, 8, 25.0, 6000000, 4, 0, 0, 0}, 4, "", 4, 8, 4, 4},
      {{"key_0", 720, 576, 5, 4, 8, 25.0, 6000000, 0, 0, 0, 0}, 12,
       "Key distance 0 becomes 1: the distance between reference pictures is at least 1", 4, 8, 1, 12},
      {{"main_sd", 720, 576, 5, 4, 8, 25.0, 6000000, 3, 0, 0, 0}, 12, "", 4, 8, 3, 12},
      {{"high_asked_sd", 720, 576, 5, 4, 4, 25.0, 6000000, 3, 0, 0, 0}, 12, "", 4, 4, 3, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.name);
    StravenneParams p = ParamsFor(c.settings);
    p.gopSize = c.gopSize;
    VAV::ConformanceReport report;
    ASSERT_EQ(p.CheckProfileLevel(&report), VAV::StatusSuccess);
    EXPECT_EQ(report.refusal, ConformanceRefusal::None);
    EXPECT_EQ(JoinedNotes(report), c.notes);
    EXPECT_EQ(p.profile, static_cast<uint32_t>(c.wantProfile));
    EXPECT_EQ(p.level, static_cast<uint32_t>(c.wantLevel));
    EXPECT_EQ(p.ipDistance, c.wantKeyDistance);
    EXPECT_EQ(p.gopSize, c.wantGopSize);
  }
  // Unrestricted coding takes the level's rate: the rate asked for is said to
  // give way, unless it is that rate already.
  for (const int32_t asked : {4000000, 15000000}) {
    SCOPED_TRACE(asked);
    StravenneParams p = ParamsFor({"unrestricted", 720, 576, 5, 4, 8, 25.0, asked, 3, 0, 0, 0});
    p.rateControl = VAV::RateUnrestricted;
    VAV::ConformanceReport report;
    ASSERT_EQ(p.CheckProfileLevel(&report), VAV::StatusSuccess);
    EXPECT_EQ(JoinedNotes(report), asked == 15000000 ? ""
                                       : "Bitrate 4.00 Mbit/s becomes 15 Mbit/s: unrestricted bitrate is bounded only "
                                         "by the level");
  }
}

// The encoder's set-up says every setting it cannot keep, one line each
// however many change at once: a frame rate no code carries (coded at the
// nearest that does), and a constant rate's picture share beyond the buffer
// (the level rises; where no level's buffer holds it the rate gives way to
// the largest; below some 1.4 pictures a second the rate becomes variable).
TEST(ProfilesAndLevels, SetUpSaysEverySettingItChanges) {
  struct Change {
    LevelCase settings;
    int gopSize, rateControl;
    const char* notes;  // the lines joined by '\n'; empty: none
    int wantProfile, wantLevel;
    int32_t wantBitRate;
    int wantRateControl;
  } const cases[] = {
      {{"five_changes_422", 720, 576, 6, 4, 10, 25.0, 3000000, 201, 0, 0, 0}, 200, VAV::RateUnrestricted,
       "Profile Main becomes High: 4:2:2 chroma is coded in High profile only\n"
       "High profile has no Low level: the stream is High profile at Main level\n"
       "GOP size 200 becomes 132: a GOP holds 1 to 132 pictures\n"
       "Key distance 201 becomes 132: it cannot be larger than the GOP size\n"
       "Bitrate 3.00 Mbit/s becomes 20 Mbit/s: unrestricted bitrate is bounded only by the level",
       1, 8, 20000000, VAV::RateUnrestricted},
      {{"cif_7fps", 352, 288, 5, 4, 8, 7.0, 4000000, 3, 0, 0, 0}, 12, VAV::RateConstant,
       "Frame rate 7 frames/s becomes 7.052: the nearest an MPEG-2 stream carries (29.97 x 4/17)", 4, 8, 4000000,
       VAV::RateConstant},
      {{"cif_7fps_low_4M", 352, 288, 5, 4, 10, 7.0, 4000000, 3, 0, 0, 0}, 12, VAV::RateConstant,
       "Frame rate 7 frames/s becomes 7.052: the nearest an MPEG-2 stream carries (29.97 x 4/17)\n"
       "a picture's share of 4,000,000 bit/s at 7.052 frames/s (567,233 bits) is more than the 475,136-bit "
       "buffer of Low level: the stream is Main profile at Main level",
       4, 8, 4000000, VAV::RateConstant},
      {{"sd_5fps_10M", 720, 576, 5, 4, 8, 5.0, 10000000, 3, 0, 0, 0}, 12, VAV::RateConstant,
       "a picture's share of 10,000,000 bit/s at 5 frames/s (2,000,000 bits) is more than the 1,835,008-bit "
       "buffer of Main level: the stream is Main profile at High 1440 level",
       4, 6, 10000000, VAV::RateConstant},
      // The edge of Main level's buffer at 10 Mbit/s lies at 5.45 pictures a
      // second: 6 (a rate a code carries) keeps the level.
      {{"sd_6fps_10M", 720, 576, 5, 4, 8, 6.0, 10000000, 3, 0, 0, 0}, 12, VAV::RateConstant, "", 4, 8, 10000000,
       VAV::RateConstant},
      {{"hd_2fps_40M", 1920, 1080, 5, 4, 4, 2.0, 40000000, 3, 0, 0, 0}, 12, VAV::RateConstant,
       "Bitrate 40.00 Mbit/s becomes 19.56 Mbit/s: at 2 frames/s a picture's share of a constant bitrate must fit "
       "the buffer, and the largest Main profile allows holds 9,781,248 bits (High level)",
       4, 4, 19561200, VAV::RateConstant},
      // Uncompressed 720x576 pictures take 4.98 Mbit/s at 1 a second: the
      // rate is coded so, and said; the level and rate control follow from it.
      {{"sd_1fps_10M", 720, 576, 5, 4, 8, 1.0, 10000000, 3, 0, 0, 0}, 12, VAV::RateConstant,
       "Bitrate 10.00 Mbit/s becomes 4.98 Mbit/s: 720x576 pictures at 1 frames/s take no more uncompressed\n"
       "Constant bitrate becomes variable, the bitrate its peak: at 1 frames/s a picture's share of a constant "
       "bitrate would stay in the buffer longer than the 0.728 s a vbv_delay can state",
       4, 8, 4976800, VAV::RateVariable},
      {{"sd_2fps_10M", 720, 576, 5, 4, 8, 2.0, 10000000, 3, 0, 0, 0}, 12, VAV::RateConstant,
       "Bitrate 10.00 Mbit/s becomes 9.95 Mbit/s: 720x576 pictures at 2 frames/s take no more uncompressed\n"
       "a picture's share of 9,953,600 bit/s at 2 frames/s (4,976,800 bits) is more than the 1,835,008-bit "
       "buffer of Main level: the stream is Main profile at High 1440 level",
       4, 6, 9953600, VAV::RateConstant},
      // Held first to the uncompressed 22.12 Mbit/s, then to what the largest
      // buffer holds: one line, from the rate asked to the rate coded.
      {{"720p_2fps_30M", 1280, 720, 5, 4, 4, 2.0, 30000000, 3, 0, 0, 0}, 12, VAV::RateConstant,
       "Bitrate 30.00 Mbit/s becomes 19.56 Mbit/s: at 2 frames/s a picture's share of a constant bitrate must fit "
       "the buffer, and the largest Main profile allows holds 9,781,248 bits (High level)",
       4, 4, 19561200, VAV::RateConstant},
      // A variable rate's peak is held to the uncompressed rate as well.
      {{"sd_2fps_10M_variable", 720, 576, 5, 4, 8, 2.0, 10000000, 3, 0, 0, 0}, 12, VAV::RateVariable,
       "Bitrate 10.00 Mbit/s becomes 9.95 Mbit/s: 720x576 pictures at 2 frames/s take no more uncompressed", 4, 8,
       9953600, VAV::RateVariable},
      // Tiny pictures: the level and the buffer are chosen for the rate coded
      // (24,800 bit/s at 2 a second holds Main level and a one-unit buffer;
      // asked 10 Mbit/s once took High 1440 level for it), and where not even
      // one unit drains within a vbv_delay the rate becomes variable.
      {{"32x32_2fps_10M", 32, 32, 5, 4, 8, 2.0, 10000000, 3, 0, 0, 0}, 12, VAV::RateConstant,
       "Bitrate 10.00 Mbit/s becomes 24,800 bit/s: 32x32 pictures at 2 frames/s take no more uncompressed", 4, 8,
       24800, VAV::RateConstant},
      {{"32x32_1.5fps_10M", 32, 32, 5, 4, 8, 1.5, 10000000, 3, 0, 0, 0}, 12, VAV::RateConstant,
       "Bitrate 10.00 Mbit/s becomes 18,800 bit/s: 32x32 pictures at 1.5 frames/s take no more uncompressed\n"
       "Constant bitrate becomes variable, the bitrate its peak: at 18,800 bit/s the smallest buffer (16,384 bits) "
       "would stay in it longer than the 0.728 s a vbv_delay can state",
       4, 8, 18800, VAV::RateVariable},
      {{"48x48_1.5fps_10M", 48, 48, 5, 4, 8, 1.5, 10000000, 3, 0, 0, 0}, 12, VAV::RateConstant,
       "Bitrate 10.00 Mbit/s becomes 41,600 bit/s: 48x48 pictures at 1.5 frames/s take no more uncompressed\n"
       "Constant bitrate becomes variable, the bitrate its peak: at 1.5 frames/s a picture's share of a constant "
       "bitrate would stay in the buffer longer than the 0.728 s a vbv_delay can state",
       4, 8, 41600, VAV::RateVariable},
      // A rate below 1/500 of the uncompressed one is raised to it.
      {{"sd_25fps_1bit", 720, 576, 5, 4, 8, 25.0, 1, 3, 0, 0, 0}, 12, VAV::RateVariable,
       "Bitrate 1 bit/s becomes 0.25 Mbit/s: the least 720x576 pictures at 25 frames/s are coded at (1/500 of "
       "their uncompressed rate)",
       4, 8, 249200, VAV::RateVariable},
      {{"sd_25fps_10M", 720, 576, 5, 4, 8, 25.0, 10000000, 3, 0, 0, 0}, 12, VAV::RateConstant, "", 4, 8, 10000000,
       VAV::RateConstant},
      // Unrestricted at 1 picture a second: the level's 80 Mbit/s brings a
      // picture 80 Mbit, and the output room the encoder suggests holds the
      // twice that it asks for before it codes one.
      {{"1080_1fps_unrestricted", 1920, 1080, 5, 4, 4, 1.0, 10000000, 3, 0, 0, 0}, 12, VAV::RateUnrestricted,
       "Bitrate 10.00 Mbit/s becomes 80 Mbit/s: unrestricted bitrate is bounded only by the level", 4, 4, 80000000,
       VAV::RateUnrestricted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.name);
    StravenneParams p = ParamsFor(c.settings);
    p.gopSize = c.gopSize;
    p.rateControl = c.rateControl;
    VAV::MPEG2VideoEncoder enc;
    ASSERT_EQ(enc.SetupWithDcPrecision(&p, -1), VAV::StatusSuccess);
    EXPECT_EQ(JoinedNotes(enc.Encoder()->SetupReport()), c.notes);
    const StravenneParams& used = enc.Encoder()->Params();
    EXPECT_EQ(used.profile, static_cast<uint32_t>(c.wantProfile));
    EXPECT_EQ(used.level, static_cast<uint32_t>(c.wantLevel));
    EXPECT_EQ(used.format.bitRate, c.wantBitRate);
    EXPECT_EQ(used.rateControl, c.wantRateControl);
    // A constant rate's buffer holds a picture's share.
    if (used.rateControl == VAV::RateConstant) {
      EXPECT_GE(used.vbvBufferSize * 16384.0, used.format.bitRate / used.format.frameRate);
    }
    // The stream carries what the set-up decided, within its buffer and level.
    StravenneParams q = ParamsFor(c.settings);
    q.gopSize = c.gopSize;
    q.rateControl = c.rateControl;
    const auto s = venc_test::EncodeFrames(q, 6);
    ASSERT_TRUE(s.ok) << s.status;
    const auto facts = venc_test::ParseStream(s.stream);
    EXPECT_EQ(facts.seq.bitRate, c.wantBitRate);
    const auto vbv = venc_test::CheckVbv(s.stream);
    EXPECT_TRUE(vbv.faults.empty()) << venc_test::Join(vbv.faults);
    const auto level = venc_test::CheckLevel(s.stream);
    EXPECT_TRUE(level.empty()) << venc_test::Join(level);
  }
}
