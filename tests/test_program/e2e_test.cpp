// End to end: the real program, the real plug-ins (registered in a private
// registry by the shipped registry.bat) and a short clip made by ffmpeg,
// transcoded into each container; ffprobe and ffmpeg judge the files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "brackwell_app.h"
#include "brackwell_dlg.h"
#include "host/host.h"
#include "test_env.h"
#include "ui/headless.h"

namespace brackwell_test {
namespace {

// Runs a command line built only from our own paths; its standard output and exit status.
std::pair<std::string, int> Capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return {out, -1};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  const int status = pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

class Transcode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    reg_ = new PrivateRegistry;
    // The plug-ins that are not built yet are stood in for by the fake module, so
    // that the start-up check passes; their containers are skipped.
    reg_->RegisterFakes();
    setenv("VAV_PLUGIN_DIR", VAV_PLUGIN_DIR, 1);
    brackwell::RunScript(VAV_REGISTRY_BAT);
    unsetenv("VAV_PLUGIN_DIR");
    source_ = (reg_->dir() / "in.avi").string();
    const std::string make = "ffmpeg -v error -y -f lavfi -i testsrc=size=176x144:rate=25:duration=1 -f lavfi -i "
                             "sine=frequency=440:sample_rate=44100:duration=1 -ac 2 -c:v mpeg4 -q:v 3 -c:a pcm_s16le " +
                             Quote(source_);
    made_ = std::system(make.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    delete reg_;
    reg_ = nullptr;
  }
  static PrivateRegistry* reg_;
  static std::string source_;
  static bool made_;
};
PrivateRegistry* Transcode::reg_ = nullptr;
std::string Transcode::source_;
bool Transcode::made_ = false;

TEST_F(Transcode, EachContainerHoldsBothStreamsThatDecode) {
  ASSERT_TRUE(made_);
  struct Case {
    const char* stream;
    const char* module;  // the plug-in that writes it
    const char* ending;
  };
  const Case cases[] = {
      {"MPEG2 Transport", "Fenwrathe", ".mpg"},
      {"MPEG2 Program", "Dunmarrow", ".mpg"},
      {"MPEG2 PE packets", "Corrowin", ".mpg"},
      {"MP4 packets", "Hollicrest", ".mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    if (!fs::exists(fs::path(VAV_PLUGIN_DIR) / (std::string(c.module) + ".so"))) {
      std::printf("skipped %s: %s.so is not built\n", c.stream, c.module);
      continue;
    }
    const std::string stem = (reg_->dir() / c.module).string();
    // The destination is chosen without an ending: the program adds it.
    const auto [out, status] =
        Capture(Quote(VAV_BRACKWELL) + " --no-progress --source " + Quote(source_) + " --select " +
                Quote(std::string("Output Stream=") + c.stream) + " --destination " + Quote(stem) +
                " --select 'Layer=2' --trackbar 'Video encoder settings/Bitrate=5' 2>&1");
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Encoding video is completed"), std::string::npos) << out;
    const std::string file = stem + c.ending;
    ASSERT_TRUE(fs::exists(file)) << out;

    const auto [probe, probe_status] =
        Capture("ffprobe -v error -show_entries stream=codec_name,width,height,bit_rate -of compact " + Quote(file) + " 2>&1");
    EXPECT_EQ(probe_status, 0);
    EXPECT_NE(probe.find("codec_name=mpeg2video|width=176|height=144"), std::string::npos) << probe;
    // The trackbar's 5 reaches the encoder as 5,000,000 bit/s (the sequence header says so).
    if (c.ending == std::string(".mpg")) {
      EXPECT_NE(probe.find("height=144|bit_rate=5000000"), std::string::npos) << probe;
    }
    // In MP4 one object type stands for every MPEG-1 audio layer; ffprobe calls it mp3.
    EXPECT_TRUE(probe.find("codec_name=mp2") != std::string::npos ||
                (c.ending == std::string(".mp4") && probe.find("codec_name=mp3") != std::string::npos))
        << probe;
    // Decoding reports nothing, and every frame and about a second of sound come back.
    const auto [errors, decode_status] = Capture("ffmpeg -v error -i " + Quote(file) + " -f null - 2>&1");
    EXPECT_EQ(decode_status, 0);
    EXPECT_EQ(errors, "");
    const auto [frames, s1] = Capture("ffprobe -v error -select_streams v -count_frames -show_entries "
                                      "stream=nb_read_frames -of csv=p=0 " + Quote(file));
    EXPECT_EQ(std::atoi(frames.c_str()), 25) << frames;
    const auto [duration, s2] = Capture("ffprobe -v error -select_streams a -show_entries stream=duration "
                                        "-of csv=p=0 " + Quote(file));
    if (duration.find("N/A") == std::string::npos) {
      EXPECT_NEAR(std::atof(duration.c_str()), 1.0, 0.1) << duration;
    }
  }
}

// The dialog in this process on the headless driver: while the graph runs the
// timer shows progress, and completion returns the dialog to idle.
TEST_F(Transcode, ProgressWhileRunningAndIdleAfterCompletion) {
  ASSERT_TRUE(made_);
  vav::host::RegisterHostClasses();
  vav::ui::HeadlessDriver driver;
  const std::string dest = (reg_->dir() / "progress.mpg").string();
  std::vector<std::string> statuses;
  std::vector<int> positions;
  bool completed_idle = false;
  driver.modal_script = [&](HWND dlg) {
    driver.QueueFileChoice(source_);
    ASSERT_TRUE(driver.Click(dlg, 1002));
    driver.QueueFileChoice(dest);
    ASSERT_TRUE(driver.Click(dlg, 1003));
    ASSERT_TRUE(driver.SelectItemByText(dlg, 1022, "MPEG2 Program"));
    ASSERT_TRUE(driver.Click(dlg, 1000));
    ASSERT_TRUE(driver.message_boxes.empty()) << driver.message_boxes[0].text;
    // Running: settings locked, Stop usable.
    EXPECT_TRUE(driver.IsEnabled(dlg, 1001));
    EXPECT_FALSE(driver.IsEnabled(dlg, 1000));
    EXPECT_FALSE(driver.IsEnabled(dlg, 1041));
    for (int tick = 0; tick < 600 && !vav::ui::DialogFromHandle(dlg)->timers().empty(); ++tick) {
      driver.RunTimers(dlg);
      statuses.push_back(driver.Text(dlg, 1047));
      positions.push_back(driver.Position(dlg, 1009));
    }
    completed_idle = vav::ui::DialogFromHandle(dlg)->timers().empty() && driver.IsEnabled(dlg, 1000) &&
                     !driver.IsEnabled(dlg, 1001) && driver.Position(dlg, 1009) == 0 && driver.Text(dlg, 1047).empty();
  };
  {
    brackwell::CBrackwellDlg dlg;
    dlg.DoModal();
  }
  ASSERT_EQ(driver.message_boxes.size(), 1u);
  EXPECT_EQ(driver.message_boxes[0].text, "Encoding video is completed");
  EXPECT_EQ(driver.message_boxes[0].type & 0xF0, MB_ICONINFORMATION);
  EXPECT_TRUE(completed_idle);
  ASSERT_FALSE(statuses.empty());
  const std::string prefix = "Processing - \"" + dest + "\" - ";
  int shown = 0;
  for (size_t i = 0; i < statuses.size(); ++i) {
    EXPECT_GE(positions[i], 0);
    EXPECT_LE(positions[i], 1000);
    if (statuses[i].empty()) continue;  // the completing tick clears it
    ++shown;
    EXPECT_EQ(statuses[i].rfind(prefix, 0), 0u) << statuses[i];
    EXPECT_EQ(statuses[i].back(), '%') << statuses[i];
  }
  EXPECT_GT(shown, 0);
  const auto [probe, status] = Capture("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + Quote(dest));
  EXPECT_NE(probe.find("mpeg2video"), std::string::npos) << probe;
  EXPECT_NE(probe.find("mp2"), std::string::npos) << probe;
}

// A source that cannot be read: one message, a failure status, no file.
TEST_F(Transcode, UnreadableSourceIsReported) {
  const std::string bogus = (reg_->dir() / "bogus.avi").string();
  std::ofstream(bogus) << "not a media file";
  const std::string dest = (reg_->dir() / "never.mpg").string();
  const auto [out, status] = Capture(Quote(VAV_BRACKWELL) + " --no-progress --source " + Quote(bogus) +
                                     " --destination " + Quote(dest) + " 2>&1");
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find("Error: " + bogus + " invalid"), std::string::npos) << out;
}

}  // namespace
}  // namespace brackwell_test
