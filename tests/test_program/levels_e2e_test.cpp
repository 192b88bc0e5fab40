// The video encoder's profiles and levels through the real program: a
// 1080p50 source with the default settings gives a stream that carries a
// level it keeps; settings the encoder refuses end the run with a message
// that says what to change, a failure status and no file; what the stream
// cannot keep as asked is said.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <tuple>

#include "test_env.h"

namespace brackwell_test {
namespace {

class ProgramLevels : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    reg_ = new PrivateRegistry;
    reg_->RegisterPlugins(VAV_PLUGIN_DIR);
  }
  static void TearDownTestSuite() {
    delete reg_;
    reg_ = nullptr;
  }
  // A clip of `seconds` at the size and rate given, with sound.
  static std::string Clip(const char* name, const char* size, int rate, const char* seconds) {
    const std::string path = (reg_->dir() / name).string();
    const std::string make = std::string("ffmpeg -v error -y -f lavfi -i testsrc2=size=") + size +
                             ":rate=" + std::to_string(rate) + ":duration=" + seconds +
                             " -f lavfi -i sine=duration=" + seconds + " -ac 2 -c:v mpeg4 -q:v 4 -c:a pcm_s16le " +
                             Quote(path);
    return std::system(make.c_str()) == 0 ? path : std::string();
  }
  static std::pair<std::string, int> Brackwell(const std::string& source, const std::string& destination,
                                               const std::string& options) {
    return Capture(Quote(VAV_BRACKWELL) + " --no-progress --source " + Quote(source) + " --destination " +
               Quote(destination) + " --select 'Output Stream=MPEG2 Program' " + options + " 2>&1");
  }
  static PrivateRegistry* reg_;
};
PrivateRegistry* ProgramLevels::reg_ = nullptr;

std::string VideoLevel(const std::string& file) {
  return Capture("ffprobe -v error -select_streams v -show_entries stream=profile,level -of default=nw=1:nk=1 " + Quote(file) +
             " 2>&1")
      .first;
}

// 1080p50 with every setting at its default: Main profile at High-P level
// (profile_and_level_indication 0x42), every picture decoded, and the level
// the stream has moved to is said.
TEST_F(ProgramLevels, Source1080p50WithDefaultSettings) {
  const std::string source = Clip("p50.mkv", "1920x1080", 50, "0.3");
  ASSERT_FALSE(source.empty());
  const std::string dest = (reg_->dir() / "p50.mpg").string();
  const auto [out, status] = Brackwell(source, dest, "");
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("Encoding video is completed"), std::string::npos) << out;
  EXPECT_NE(out.find("the stream is Main profile at High-P level"), std::string::npos) << out;
  // profile_and_level_indication 0x42: Main profile (4), High-P level (2).
  EXPECT_EQ(VideoLevel(dest), "Main\n2\n");
  const auto [frames, s] = Capture("ffprobe -v error -select_streams v -count_frames -show_entries "
                               "stream=nb_read_frames -of csv=p=0 " + Quote(dest));
  EXPECT_EQ(std::atoi(frames.c_str()), 15) << frames;
  const auto [errors, decode_status] = Capture("ffmpeg -v error -i " + Quote(dest) + " -f null - 2>&1");
  EXPECT_EQ(decode_status, 0);
  EXPECT_EQ(errors, "");
}

// Settings the encoder refuses: the message names what to change and the
// source on its second line; exit status 1; no file.
TEST_F(ProgramLevels, RefusedSettingsSayWhatToChange) {
  const std::string sd = Clip("sd.mkv", "320x240", 25, "0.2");
  const std::string hd = Clip("hd50.mkv", "1920x1080", 50, "0.1");
  ASSERT_FALSE(sd.empty());
  ASSERT_FALSE(hd.empty());
  struct Case {
    std::string source;
    const char* options;
    const char* message;  // the program's two lines, the source following
    const char* printed;  // the encoder's reason with its figures
  } const cases[] = {
      {sd, "--select 'Profile=SNR Scalable'",
       "Error: The video encoder refused its settings\nThe video encoder does not code the SNR Scalable profile: "
       "choose Profile Main, High or Simple: ",
       "the SNR Scalable profile is not coded"},
      {sd, "--select 'Profile=Spatially Scalable'",
       "Error: The video encoder refused its settings\nThe video encoder does not code the Spatially Scalable "
       "profile: choose Profile Main, High or Simple: ",
       "the Spatially Scalable profile is not coded"},
      {hd, "--select 'Profile=High'",
       "Error: The video encoder refused its settings\nThe picture size at this frame rate is beyond every level "
       "of the profile: choose Profile Main and Color format YUV 4:2:0",
       "1920x1080 at 50 frames/s is 103,680,000 luminance samples/s, above the 83,558,400, the most High profile "
       "allows (High level)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string dest = (reg_->dir() / "refused.mpg").string();
    const auto [out, status] = Brackwell(c.source, dest, c.options);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_NE(out.find(": " + c.source), std::string::npos) << out;
    EXPECT_NE(out.find(c.printed), std::string::npos) << out;
    EXPECT_EQ(out.find("completed"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(dest)) << out;
  }
}

// Kept otherwise than asked, and said: Low level with a larger picture gives
// Main level; Simple codes no B pictures and is labelled Simple.
TEST_F(ProgramLevels, SettingsNotKeptAreSaid) {
  const std::string sd = Clip("sd2.mkv", "720x576", 25, "0.4");
  ASSERT_FALSE(sd.empty());
  const std::string low = (reg_->dir() / "low.mpg").string();
  auto [out, status] = Brackwell(sd, low, "--select 'Level=Low' --trackbar 'Video encoder settings/Bitrate=4'");
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("720x576 is larger than the 352x288 of Low level: the stream is Main profile at Main level"),
            std::string::npos)
      << out;
  EXPECT_EQ(VideoLevel(low), "Main\n8\n");

  const std::string simple = (reg_->dir() / "simple.mpg").string();
  std::tie(out, status) =
      Brackwell(sd, simple, "--select 'Profile=Simple' --trackbar 'Video encoder settings/Bitrate=6'");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.find("Kestrune MPEG2 Enc"), std::string::npos) << out;
  EXPECT_EQ(VideoLevel(simple), "Simple\n8\n");
  const auto [types, s] = Capture("ffprobe -v error -select_streams v -show_entries frame=pict_type -of csv=p=0 " +
                              Quote(simple));
  EXPECT_EQ(types.find('B'), std::string::npos) << types;
  EXPECT_NE(types.find('P'), std::string::npos) << types;
}

}  // namespace
}  // namespace brackwell_test
