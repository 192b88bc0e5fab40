// The video encoder's profiles and levels through the real program: a
// 1080p50 source with the default settings gives a stream that carries a
// level it keeps; settings the encoder refuses end the run with a message
// that says what to change, a failure status and no file; what the stream
// cannot keep as asked is said.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "test_env.h"

namespace brackwell_test {
namespace {

class ProgramLevels : public ProgramSuite {
 protected:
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
};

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

// Lines of `out` that begin with "brackwell: " and are not progress.
std::vector<std::string> ProgramLines(const std::string& out) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < out.size();) {
    const size_t end = std::min(out.find('\n', at), out.size());
    const std::string line = out.substr(at, end - at);
    if (line.rfind("brackwell: ", 0) == 0) lines.push_back(line.substr(11));
    at = end + 1;
  }
  return lines;
}

// A setting the stream cannot keep as asked is changed as before and said by
// the program on one line of its own, once; a plug-in prints nothing itself.
// The stream shows the setting it holds.
TEST_F(ProgramLevels, SettingsNotKeptAreSaid) {
  const std::string sd = Clip("sd2.mkv", "720x576", 25, "0.4");
  const std::string small = Clip("small.mkv", "320x240", 25, "0.4");
  // An odd width: 4:4:4 FFV1 keeps it as it is.
  const std::string odd = (reg_->dir() / "odd.mkv").string();
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=720x240:rate=25:duration=0.4 -f lavfi -i "
                         "sine=duration=0.4 -vf format=yuv444p,crop=719:240:0:0 -ac 2 -c:v ffv1 -c:a pcm_s16le " +
                         Quote(odd)).c_str()),
            0);
  // Low frame rates with the default constant 10 Mbit/s: at 5 pictures a
  // second a picture's share is more than Main level's buffer; 7 has no
  // frame-rate code of its own.
  const std::string sd5 = Clip("sd5.mkv", "720x576", 5, "2");
  const std::string small7 = Clip("small7.mkv", "320x240", 7, "1");
  // Grain at 3 pictures a second, restricted to 4 Mbit/s: the stream runs
  // at its peak, and its buffer must fill within what the multiplexer can
  // send ahead of the first picture (else the program warns of late units).
  const std::string grain3 = (reg_->dir() / "grain3.mkv").string();
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=3:duration=3,noise=alls=30:"
                         "allf=t+u -f lavfi -i sine=duration=3 -ac 2 -c:v mpeg4 -q:v 3 -c:a pcm_s16le " +
                         Quote(grain3)).c_str()),
            0);
  ASSERT_FALSE(sd.empty());
  ASSERT_FALSE(small.empty());
  ASSERT_FALSE(sd5.empty());
  ASSERT_FALSE(small7.empty());
  struct Case {
    const char* name;
    std::string source;
    const char* options;
    std::vector<std::string> said;
    const char* level;  // ffprobe's profile and level of the stream
    const char* probe;  // an ffprobe entry and the value the stream holds ("" for none)
    const char* holds;
  } const cases[] = {
      {"low_level_sd", sd, "--select 'Level=Low' --trackbar 'Video encoder settings/Bitrate=4'",
       {"720x576 is larger than the 352x288 of Low level: the stream is Main profile at Main level"}, "Main\n8\n", "",
       ""},
      {"simple_with_b", sd, "--select 'Profile=Simple' --trackbar 'Video encoder settings/Bitrate=6'",
       {"Key distance 3 becomes 1: Simple profile has no B pictures"}, "Simple\n8\n", "frame=pict_type",
       "I\nP\nP\nP\nP\nP\nP\nP\nP\nP\n"},
      {"key_6_gop_4", small, "--select 'Key distance=6' --select 'GOP size=4'",
       {"Key distance 6 becomes 4: it cannot be larger than the GOP size"}, "Main\n8\n", "frame=pict_type",
       "I\nB\nB\nB\nI\nB\nB\nB\nI\nP\n"},
      {"main_422", small, "--select 'Color format=YUV 4:2:2'",
       {"Profile Main becomes High: 4:2:2 chroma is coded in High profile only"}, "High\n8\n", "stream=pix_fmt",
       "yuv422p\n"},
      {"odd_width", odd, "",
       {"The source's pictures are 719x240: YUY2 carries an even width only, so their last column is left out and "
        "718x240 is encoded"},
       "Main\n8\n", "stream=width", "718\n"},
      {"sd_5fps", sd5, "",
       {"a picture's share of 10,000,000 bit/s at 5 frames/s (2,000,000 bits) is more than the 1,835,008-bit "
        "buffer of Main level: the stream is Main profile at High 1440 level"},
       "Main\n6\n", "", ""},
      // 320x240 pictures at 7.052 a second take 6.50 Mbit/s uncompressed,
      // less than the default 10.
      {"small_7fps", small7, "",
       {"Frame rate 7 frames/s becomes 7.052: the nearest an MPEG-2 stream carries (29.97 x 4/17)",
        "Bitrate 10.00 Mbit/s becomes 6.50 Mbit/s: 320x240 pictures at 7.052 frames/s take no more uncompressed"},
       "Main\n8\n",
       "stream=r_frame_rate", "7/1\n"},
      {"restricted_720p_3fps", grain3,
       "--select 'Bitrate control=Bitrate restricted' --trackbar 'Video encoder settings/Bitrate=4'",
       {"1280x720 is larger than the 720x576 of Main level: the stream is Main profile at High 1440 level"},
       "Main\n6\n", "", ""},
      {"kept", small, "--select 'Key distance=4' --select 'GOP size=4'", {}, "Main\n8\n", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dest = (reg_->dir() / (std::string(c.name) + ".mpg")).string();
    const auto [out, status] = Brackwell(c.source, dest, c.options);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> said = ProgramLines(out);
    EXPECT_EQ(said, c.said) << out;
    EXPECT_EQ(out.find("Kestrune MPEG2 Enc"), std::string::npos) << out;
    EXPECT_EQ(VideoLevel(dest), c.level);
    if (c.probe[0]) {
      const auto [value, s] = Capture(std::string("ffprobe -v error -select_streams v -show_entries ") + c.probe +
                                      " -of default=nw=1:nk=1 " + Quote(dest));
      EXPECT_EQ(value, c.holds);
    }
  }
}

}  // namespace
}  // namespace brackwell_test
