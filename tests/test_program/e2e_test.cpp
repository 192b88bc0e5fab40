// End to end: the real program, the real plug-ins (registered in a private
// registry by the shipped registry.bat) and a short clip made by ffmpeg,
// transcoded into each container; ffprobe and ffmpeg judge the files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "brackwell_app.h"
#include "brackwell_dlg.h"
#include "host/host.h"
#include "m2check.h"
#include "program_run.h"
#include "test_env.h"
#include "ui/headless.h"

namespace brackwell_test {
namespace {

// The program with `args` (already quoted), both output streams merged.
std::pair<std::string, int> Brackwell(const std::string& args) {
  return Capture(Quote(VAV_BRACKWELL) + " " + args + " 2>&1");
}

class Transcode : public ProgramSuite {
 protected:
  static void SetUpTestSuite() {
    ProgramSuite::SetUpTestSuite();
    source_ = (reg_->dir() / "in.avi").string();
    const std::string make = "ffmpeg -v error -y -f lavfi -i testsrc=size=176x144:rate=25:duration=1 -f lavfi -i "
                             "sine=frequency=440:sample_rate=44100:duration=1 -ac 2 -c:v mpeg4 -q:v 3 -c:a pcm_s16le " +
                             Quote(source_);
    made_ = std::system(make.c_str()) == 0;
  }
  static std::string source_;
  static bool made_;
};
std::string Transcode::source_;
bool Transcode::made_ = false;

TEST_F(Transcode, EachContainerHoldsBothStreamsThatDecode) {
  ASSERT_TRUE(made_);
  for (const Container& c : kContainers) {
    SCOPED_TRACE(c.stream);
    if (!Built(c)) {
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
    // The systems checker: decoder buffers, timing and the one-second rule.
    if (c.ending == std::string(".mpg")) {
      m2check::Options o;
      if (std::string(c.module) == "Fenwrathe") o.container = m2check::Container::Transport;
      o.requireSystemHeader = std::string(c.module) == "Dunmarrow";
      const m2check::Report r = m2check::CheckFile(file, o);
      EXPECT_TRUE(r.ok()) << r.Summary();
    }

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
  // Long enough to be running at the first progress tick (the one-second
  // clip can be done within it).
  const std::string source = (reg_->dir() / "progress.mkv").string();
  ASSERT_TRUE(MakeClip(source, "-f lavfi -i testsrc=size=176x144:rate=25:duration=20 -f lavfi -i sine=duration=20",
                       "-c:v mpeg4 -q:v 3 -c:a pcm_s16le"));
  vav::host::RegisterHostClasses();
  vav::ui::HeadlessDriver driver;
  const std::string dest = (reg_->dir() / "progress.mpg").string();
  std::vector<std::string> statuses;
  std::vector<int> positions;
  bool completed_idle = false;
  driver.modal_script = [&](HWND dlg) {
    driver.QueueFileChoice(source);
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

// A destination that names the source, directly, once the program appends
// its ending, or through a link, is refused before anything is written: the
// source keeps every byte and no file appears.
TEST_F(Transcode, DestinationThatIsTheSourceIsRefused) {
  const fs::path dir = reg_->dir() / "same";
  fs::create_directories(dir);
  const std::string mpg = (dir / "clip.mpg").string(), mp4 = (dir / "clip.mp4").string();
  const std::string inputs = "-f lavfi -i testsrc=size=64x48:rate=25:duration=0.4 -f lavfi -i sine=duration=0.4";
  ASSERT_TRUE(MakeClip(mpg, inputs, "-c:v mpeg2video -c:a mp2 -f vob"));
  ASSERT_TRUE(MakeClip(mp4, inputs, "-c:v mpeg4 -c:a aac"));
  fs::create_symlink(mpg, dir / "link.mpg");
  fs::create_hard_link(mp4, dir / "hard.mp4");
  struct Case {
    std::string source, destination, stream;
  } const cases[] = {
      {mpg, mpg, "MPEG2 Program"},
      {mpg, (dir / "clip").string(), "MPEG2 Transport"},  // .mpg is appended
      {mp4, (dir / "clip").string(), "MP4 packets"},      // .mp4 is appended
      {mpg, (dir / "link.mpg").string(), "MPEG2 Program"},
      {(dir / "link.mpg").string(), mpg, "MPEG2 Program"},
      {mp4, (dir / "hard.mp4").string(), "MP4 packets"},
  };
  const std::string mpg_bytes = ReadFile(mpg), mp4_bytes = ReadFile(mp4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.destination);
    const auto [out, status] = Brackwell("--no-progress --source " + Quote(c.source) + " --select " +
                                         Quote("Output Stream=" + c.stream) + " --destination " + Quote(c.destination));
    EXPECT_NE(status, 0) << out;
    EXPECT_NE(out.find("Error: The destination file is the source file\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("completed"), std::string::npos) << out;
    EXPECT_EQ(ReadFile(mpg), mpg_bytes);
    EXPECT_EQ(ReadFile(mp4), mp4_bytes);
  }
  EXPECT_TRUE(fs::is_symlink(dir / "link.mpg"));
  EXPECT_EQ(ReadFile((dir / "hard.mp4").string()), mp4_bytes);
}

// Writing fails part way (the file-size limit stands in for a full disk):
// the run ends with a message naming the cause and the file, a failure
// status, never "completed", and no partial file is left.
TEST_F(Transcode, WriteFailureEndsTheRunAndLeavesNoFile) {
  ASSERT_TRUE(made_);
  // Full at the end of a short clip, and part way through a long one (the
  // multiplexer then aborts the run on its failed write).
  const std::string long_clip = (reg_->dir() / "long.avi").string();
  ASSERT_TRUE(MakeClip(long_clip, "-f lavfi -i testsrc=size=176x144:rate=25:duration=10 -f lavfi -i sine=duration=10",
                       "-c:v mpeg4 -q:v 5 -c:a mp2"));
  for (const auto& [source, stream] : {std::pair{source_, "MPEG2 Program"}, std::pair{source_, "MP4 packets"},
                                       std::pair{long_clip, "MPEG2 Program"}, std::pair{long_clip, "MPEG2 Transport"},
                                       std::pair{long_clip, "MP4 packets"}}) {
    SCOPED_TRACE(source + " into " + stream);
    const std::string dest = (reg_->dir() / "full").string();
    const std::string file = dest + (std::string(stream) == "MP4 packets" ? ".mp4" : ".mpg");
    // 64 KiB fit; the 1 s clip at 5 Mbit/s needs about ten times that.
    const auto [out, status] =
        Capture("ulimit -f 128; trap '' XFSZ; " + Quote(VAV_BRACKWELL) + " --no-progress --source " + Quote(source) +
                " --select " + Quote(std::string("Output Stream=") + stream) + " --destination " + Quote(dest) +
                " --trackbar 'Video encoder settings/Bitrate=5' 2>&1");
    EXPECT_NE(status, 0) << out;
    EXPECT_EQ(out.find("completed"), std::string::npos) << out;
    // One cause, one wording, whichever multiplexer met it.
    EXPECT_NE(out.find("Error: Can't write file\nNo space left on device: " + file), std::string::npos) << out;
    EXPECT_EQ(out.find("aborted"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(file)) << out;
  }
}

// A destination whose file system fills up is noticed while the clip is being
// coded, in every container (the MP4's media data waits beside the output,
// not in another folder), and named with the cause; no file is left.
TEST_F(Transcode, FullDestinationIsNoticedEarly) {
  const fs::path mount = reg_->dir() / "small";
  fs::create_directories(mount);
  if (std::system(("mount -t tmpfs -o size=2m tmpfs " + Quote(mount.string()) + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "cannot mount a small file system here";
  struct Unmount {
    std::string path;
    ~Unmount() { std::system(("umount " + Quote(path)).c_str()); }
  } unmount{mount.string()};
  // 60 s at 8 Mbit/s (60 MB) into 2 MB: the run must end long before the source does.
  const std::string source = (reg_->dir() / "full.avi").string();
  ASSERT_TRUE(MakeClip(source, "-f lavfi -i testsrc=size=176x144:rate=25:duration=60 -f lavfi -i sine=duration=60",
                       "-c:v mpeg4 -q:v 5 -c:a mp2"));
  for (const auto& [stream, file] : {std::pair{"MPEG2 Program", "out.mpg"}, std::pair{"MP4 packets", "out.mp4"}}) {
    SCOPED_TRACE(stream);
    const std::string dest = (mount / file).string();
    const std::string log = (reg_->dir() / "full.log").string();
    const int fd = OpenLog(log);
    ASSERT_GE(fd, 0);
    const pid_t pid = SpawnBrackwell({"--source", source, "--select", std::string("Output Stream=") + stream,
                                      "--trackbar", "Video encoder settings/Bitrate=8", "--destination", dest}, fd);
    close(fd);
    ASSERT_GT(pid, 0);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    const std::string out = ReadFile(log);
    ASSERT_TRUE(WIFEXITED(wstatus)) << out;
    EXPECT_NE(WEXITSTATUS(wstatus), 0) << out;
    EXPECT_EQ(out.find("completed"), std::string::npos) << out;
    EXPECT_NE(out.find("Error: Can't write file\nNo space left on device: " + dest), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(dest)) << out;
    // Noticed when the disk filled (some 3 s of the clip), not after the whole
    // clip was coded: the progress line printed with the message says where.
    const std::string progress = "Processing - \"" + dest + "\" - ";
    const size_t at = out.rfind(progress);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_LT(std::atof(out.c_str() + at + progress.size()), 25.0) << out;
    // An MP4 needs its size twice over while it is written: the message says so.
    const bool room_noted = out.find("An MP4 file needs free room for about twice its size on the destination's "
                                     "file system while it is written") != std::string::npos;
    EXPECT_EQ(room_noted, std::string(stream) == "MP4 packets") << out;
    if (std::string(stream) == "MP4 packets") {  // which folder its media data could not be kept in
      EXPECT_NE(out.find("in " + mount.string() + ": No space left on device"), std::string::npos) << out;
    }
    EXPECT_TRUE(fs::is_empty(mount)) << "temporary data left behind";
  }
}

// Registration that fails at start-up: with a registry that cannot be
// written, the start-up message comes first and one line after it names the
// folder, the cause and what to do, instead of a failure line per plug-in;
// with plug-ins that cannot be found, the script's own lines name them.
TEST_F(Transcode, FailedRegistrationNamesItsCause) {
  const fs::path plain = reg_->dir() / "plain-file";
  std::ofstream(plain) << "not a folder\n";
  const std::string root = (plain / "registry").string();
  const fs::path no_plugins = reg_->dir() / "no-plugins";
  fs::create_directories(no_plugins);
  const std::string start_up =
      "Brackwell: Error of codecs initialization.\n"
      "Please run registry.bat from application Instal Directory before launch aplication\n";
  struct Case {
    const char* name;
    std::string environment;
    std::string starts;       // what the output begins with
    std::string cause;        // the line after the start-up message; empty: none
    const char* script_says;  // the script's lines are there (or not)
  } const cases[] = {
      {"registry cannot be written", "VAV_REGISTRY=" + Quote(root), start_up,
       "Cannot write the plug-in registry in " + root + " (Not a directory: " + plain.string() +
           "): set VAV_REGISTRY to a folder you can write, then start brackwell again\n",
       nullptr},
      {"no plug-ins", "VAV_REGISTRY=" + Quote((reg_->dir() / "fresh").string()) +
           " VAV_PLUGIN_DIR=" + Quote(no_plugins.string()),
       "regsvr: ", "", "registry.bat: could not register"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [out, status] = Capture(c.environment + " " + Quote(VAV_BRACKWELL) + " --no-progress --source " +
                                       Quote(source_) + " --destination " +
                                       Quote((reg_->dir() / "never.mpg").string()) + " 2>&1");
    EXPECT_NE(status, 0) << out;
    EXPECT_EQ(out.rfind(c.starts, 0), 0u) << out;
    EXPECT_EQ(out.substr(out.size() - std::min(out.size(), start_up.size() + c.cause.size())), start_up + c.cause)
        << out;
    if (c.script_says) EXPECT_NE(out.find(c.script_says), std::string::npos) << out;
    else EXPECT_EQ(out.find("registry.bat:"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(reg_->dir() / "never.mpg"));
  }
}

// Files that cannot be used are named with the cause; nothing is created.
TEST_F(Transcode, UnusableFilesAreReportedWithCauseAndPath) {
  ASSERT_TRUE(made_);
  const std::string missing = (reg_->dir() / "no-such-clip.avi").string();
  const std::string no_folder = (reg_->dir() / "no-such-folder" / "out.mpg").string();
  const std::string a_folder = (reg_->dir() / "a-folder.mpg").string();
  fs::create_directories(a_folder);
  struct Case {
    std::string source, destination, expected;
  } const cases[] = {
      {missing, (reg_->dir() / "x.mpg").string(), "Error: " + missing + " invalid\nNo such file or directory: " + missing},
      {source_, no_folder, "Can't open file\nNo such file or directory: " + no_folder},
      {source_, a_folder, "Can't open file\nIs a directory: " + a_folder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const auto [out, status] =
        Brackwell("--no-progress --source " + Quote(c.source) + " --destination " + Quote(c.destination));
    EXPECT_NE(status, 0) << out;
    EXPECT_NE(out.find(c.expected), std::string::npos) << out;
  }
  EXPECT_FALSE(fs::exists(reg_->dir() / "x.mpg"));
  EXPECT_TRUE(fs::is_directory(a_folder));
}

// Not on a terminal: progress comes as whole lines and reaches 100%; after
// completion no stray progress line follows.
TEST_F(Transcode, ProgressLinesReachTheEnd) {
  ASSERT_TRUE(made_);
  const std::string dest = (reg_->dir() / "lines.mpg").string();
  const auto [out, status] = Brackwell("--source " + Quote(source_) + " --destination " + Quote(dest) +
                                       " --select 'Output Stream=MPEG2 Program'");
  EXPECT_EQ(status, 0) << out;
  const std::string last = "Processing - \"" + dest + "\" - 100.00%\nBrackwell: Encoding video is completed\n";
  ASSERT_GE(out.size(), last.size()) << out;
  EXPECT_EQ(out.substr(out.size() - last.size()), last) << out;
  EXPECT_EQ(out.find("\n0%"), std::string::npos) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;
}

// Ctrl-C, Ctrl-\ (SIGQUIT), SIGTERM and a closed terminal (SIGHUP) stop the
// graph and the multiplexer finishes the file: a program stream or an MP4 cut
// short still plays, and the exit status names the signal.
TEST_F(Transcode, StopSignalsFinishAPlayableFile) {
#if defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer on a busy machine, finishing the MP4 can outlast
  // the multiplexer's 5000 ms join at Stop; the ordinary build checks the file.
  GTEST_SKIP() << "not under ThreadSanitizer";
#endif
  // Long enough to be far from its end when interrupted: the program codes
  // this picture size some 60 times faster than real time.
  const std::string source = (reg_->dir() / "long.avi").string();
  ASSERT_TRUE(MakeClip(source, "-f lavfi -i testsrc=size=176x144:rate=25:duration=240 -f lavfi -i sine=duration=240",
                       "-c:v mpeg4 -q:v 5 -c:a mp2"));
  struct Case {
    int sig;
    const char* stream;
    const char* file;
  } const cases[] = {
      {SIGINT, "MP4 packets", "cut.mp4"},
      {SIGHUP, "MP4 packets", "hup.mp4"},
      {SIGHUP, "MPEG2 Program", "hup.mpg"},
      {SIGTERM, "MPEG2 Transport", "term.mpg"},
      {SIGQUIT, "MPEG2 Program", "quit.mpg"},
      {SIGQUIT, "MP4 packets", "quit.mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.sig)) + " " + c.stream);
    const std::string dest = (reg_->dir() / c.file).string();
    // Stopped once a few megabytes of output are written (into the file, or
    // into the MP4's media data beside it), however busy the machine is.
    const SignalledRun run = RunAndSignal(
        {"--source", source, "--select", std::string("Output Stream=") + c.stream, "--destination", dest},
        (reg_->dir() / "cut.log").string(), c.sig);
    ASSERT_NE(run.status, -1) << run.out;
    EXPECT_EQ(run.status, 128 + c.sig) << run.out;
    const auto [errors, decode_status] = Capture("ffmpeg -v error -i " + Quote(dest) + " -f null - 2>&1");
    EXPECT_EQ(decode_status, 0) << errors;
    EXPECT_EQ(errors, "");
    const auto [frames, s1] = Capture("ffprobe -v error -select_streams v -count_frames -show_entries "
                                      "stream=nb_read_frames -of csv=p=0 " + Quote(dest));
    EXPECT_GT(std::atoi(frames.c_str()), 10) << frames;
    EXPECT_LT(std::atoi(frames.c_str()), 6000) << frames;
  }
}

// A reader of the messages that goes away (`brackwell ... 2>&1 | head -1`)
// does not end the transcode: the run completes and the file is whole.
TEST_F(Transcode, ClosedMessagePipeDoesNotEndTheRun) {
  const std::string source = (reg_->dir() / "pipe.avi").string();
  ASSERT_TRUE(MakeClip(source, "-f lavfi -i testsrc=size=176x144:rate=25:duration=20 -f lavfi -i sine=duration=20",
                       "-c:v mpeg4 -q:v 5 -c:a mp2"));
  for (const auto& [stream, file] : {std::pair{"MPEG2 Program", "pipe.mpg"}, std::pair{"MP4 packets", "pipe.mp4"}}) {
    SCOPED_TRACE(stream);
    const std::string dest = (reg_->dir() / file).string();
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);  // the program holds only the writing end
    const pid_t pid = SpawnBrackwell({"--source", source, "--select", std::string("Output Stream=") + stream,
                                      "--destination", dest}, fds[1]);
    close(fds[1]);
    ASSERT_GT(pid, 0);
    // Read up to the first line end, like `head -1`, then close the pipe.
    char ch = 0;
    while (read(fds[0], &ch, 1) == 1 && ch != '\n') {
    }
    close(fds[0]);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(wstatus)) << "ended by signal " << (WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0);
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
    EXPECT_NEAR(DecodedSeconds(dest, "v"), 20.0, 0.1);
    const auto [errors, decode_status] = Capture("ffmpeg -v error -i " + Quote(dest) + " -f null - 2>&1");
    EXPECT_EQ(decode_status, 0) << errors;
    EXPECT_EQ(errors, "");
  }
}

// Sources a user has at hand go through with the default settings: the
// sound is converted where the encoder cannot take it as it is, variable
// frame rates become a constant one that keeps the pictures' times, and a
// source with only sound or only pictures gives a file with just that.
TEST_F(Transcode, OrdinarySourcesTranscodeWithDefaultSettings) {
  struct Case {
    const char* name;
    const char* inputs;
    const char* options;
    bool video, audio;
  } const cases[] = {
      {"mono 44.1 kHz", "-f lavfi -i testsrc=size=96x64:rate=25:duration=1 -f lavfi -i sine=r=44100:d=1", "-ac 1", true, true},
      {"96 kHz", "-f lavfi -i testsrc=size=96x64:rate=25:duration=1 -f lavfi -i sine=r=96000:d=1", "-ac 2", true, true},
      {"7.1", "-f lavfi -i testsrc=size=96x64:rate=25:duration=1 -f lavfi -i sine=r=48000:d=1", "-af 'pan=7.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0|c6=c0|c7=c0'", true, true},
      {"5.1 with side surrounds", "-f lavfi -i testsrc=size=96x64:rate=25:duration=1 -f lavfi -i sine=r=48000:d=1",
       "-af 'pan=5.1(side)|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0'", true, true},
      {"variable frame rate",
       "-f lavfi -i testsrc=size=96x64:rate=30:duration=2 -f lavfi -i sine=r=48000:d=2",
       "-vf select='lt(n\\,10)+gt(n\\,40)*not(mod(n\\,4))+eq(n\\,59)' -vsync vfr -ac 2", true, true},
      {"sound only", "-f lavfi -i sine=r=48000:d=1", "-ac 2", false, true},
      {"pictures only", "-f lavfi -i testsrc=size=96x64:rate=25:duration=1", "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = (reg_->dir() / "ordinary.mkv").string();
    ASSERT_TRUE(MakeClip(source, c.inputs, std::string(c.options) + " -c:v mpeg4 -q:v 3 -c:a pcm_s16le"));
    const std::string dest = (reg_->dir() / "ordinary.mpg").string();
    fs::remove(dest);
    const auto [out, status] = Brackwell("--no-progress --source " + Quote(source) + " --destination " + Quote(dest));
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Encoding video is completed"), std::string::npos) << out;
    // A format the encoder refused before it took a converted one is no news.
    EXPECT_EQ(out.find("cannot encode"), std::string::npos) << out;
    const auto [errors, decode_status] = Capture("ffmpeg -v error -i " + Quote(dest) + " -f null - 2>&1");
    EXPECT_EQ(decode_status, 0);
    EXPECT_EQ(errors, "");
    const std::string source_length = Probe(source, c.video ? "v" : "a", "duration");
    const double seconds = c.video ? DecodedSeconds(source, "v") : DecodedSeconds(source, "a");
    EXPECT_EQ(!Probe(dest, "v", "codec_name").empty(), c.video);
    EXPECT_EQ(!Probe(dest, "a", "codec_name").empty(), c.audio);
    double video = 0, audio = 0;
    if (c.video) {
      video = DecodedSeconds(dest, "v");
      EXPECT_NEAR(video, seconds, 0.1) << source_length;
    }
    if (c.audio) {
      audio = DecodedSeconds(dest, "a");
      EXPECT_NEAR(audio, seconds, 0.1);
      const int rate = std::atoi(Probe(dest, "a", "sample_rate").c_str());
      EXPECT_TRUE(rate == 48000 || rate == 44100) << rate;
      EXPECT_LE(std::atoi(Probe(dest, "a", "channels").c_str()), 6);
    }
    // In sync: both streams start together and last as long.
    if (c.video && c.audio) {
      EXPECT_NEAR(video, audio, 0.1);
      EXPECT_NEAR(std::atof(Probe(dest, "v", "start_time").c_str()), std::atof(Probe(dest, "a", "start_time").c_str()),
                  0.1);
    }
  }
}

// Interlaced sources keep the field shown first: the flag the output carries
// agrees with what ffmpeg's idet sees in the pictures.
// The bytes of the MP4 file `path` with the display matrix of its (first)
// track header set to a, b, c, d (the rest of the matrix plain); empty when
// it has none. After the header's version and flags come the times, track
// id and duration (32 bytes in version 1, else 20), 8 reserved bytes, layer,
// group, volume and 2 reserved bytes; then a, b, u, c, d, v, x, y, w, with
// a, b, c, d in 16.16.
std::string WithDisplayMatrix(const std::string& path, int a, int b, int c, int d) {
  std::string bytes = ReadFile(path);
  const size_t tkhd = bytes.find("tkhd");
  if (tkhd == std::string::npos) return "";
  const size_t matrix = tkhd + 8 + (bytes[tkhd + 4] == 1 ? 32 : 20) + 16;
  const int32_t values[9] = {a * 65536, b * 65536, 0, c * 65536, d * 65536, 0, 0, 0, 1 << 30};
  for (int i = 0; i < 9; ++i)
    for (int j = 0; j < 4; ++j) bytes[matrix + 4 * i + j] = static_cast<char>(static_cast<uint32_t>(values[i]) >> (24 - 8 * j));
  return bytes;
}

// The field order flag agrees with the pictures also when the source is
// shown upside down: the flip puts each field on the other's rows.
TEST_F(Transcode, FieldOrderFollowsTheSource) {
  for (const std::string order : {"tb", "bt", "tt", "bb", "tt turned 180°"}) {
    SCOPED_TRACE(order);
    const bool turned = order.size() > 2;
    const bool top = (order[0] == 't') != turned;
    std::string source = (reg_->dir() / (turned ? "fields-stored.mp4" : "fields.mkv")).string();
    ASSERT_TRUE(MakeClip(source,
                         std::string("-f lavfi -i testsrc2=size=176x144:rate=50,scroll=h=0.013,tinterlace=interleave_") +
                             (order[0] == 't' ? "top" : "bottom"),
                         (turned ? std::string("-t 0.6 -c:v libx264 -x264opts tff=1 -flags +ilme+ildct -field_order ")
                                 : std::string("-t 0.6 -c:v mpeg4 -q:v 2 -flags +ilme+ildct -field_order ")) +
                             order.substr(0, 2)));
    if (turned) {
      const std::string upside_down = WithDisplayMatrix(source, -1, 0, 0, -1);
      ASSERT_FALSE(upside_down.empty());
      source = (reg_->dir() / "fields.mp4").string();
      ASSERT_TRUE(WriteFile(source, upside_down));
    }
    const std::string dest = (reg_->dir() / "fields.mpg").string();
    const auto [out, status] = Brackwell("--no-progress --source " + Quote(source) + " --destination " + Quote(dest) +
                                         " --select 'Output Stream=MPEG2 Program'");
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(Probe(dest, "v", "field_order"), top ? "tt" : "bb");
    const std::string idet = Capture("ffmpeg -i " + Quote(dest) + " -vf idet -f null - 2>&1").first;
    const size_t at = idet.find("Multi frame detection:");
    ASSERT_NE(at, std::string::npos) << idet;
    int tff = 0, bff = 0;
    std::sscanf(idet.c_str() + at, "Multi frame detection: TFF: %d BFF: %d", &tff, &bff);
    EXPECT_GT(top ? tff : bff, 5 * (top ? bff : tff) + 3) << idet.substr(at, 100);
  }
}

// The pictures come back with their colours where they were: 4:2:0 chroma
// goes to the encoder and back to 4:2:0 on the rows the decoder puts it on,
// neighbouring rows of progressive pictures, rows of one field in interlaced
// ones. Chroma that is moved between rows loses some 25 dB on this picture.
TEST_F(Transcode, ChromaComesBackOnItsOwnRows) {
  struct Case {
    const char* name;
    const char* inputs;
    const char* options;
  } const cases[] = {
      {"progressive", "-f lavfi -i testsrc2=size=176x144:rate=25,rotate=0.3", "-c:v ffv1 -pix_fmt yuv420p"},
      {"interlaced", "-f lavfi -i testsrc2=size=176x144:rate=50,rotate=0.3,tinterlace=interleave_top",
       "-c:v mpeg4 -q:v 2 -flags +ilme+ildct -field_order tt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = (reg_->dir() / "chroma.mkv").string();
    ASSERT_TRUE(MakeClip(source, c.inputs, std::string("-t 0.6 ") + c.options));
    const std::string dest = (reg_->dir() / "chroma.mpg").string();
    const auto [out, status] = Brackwell("--no-progress --source " + Quote(source) + " --destination " + Quote(dest) +
                                         " --select 'Output Stream=MPEG2 Program'");
    ASSERT_EQ(status, 0) << out;
    const std::string psnr =
        Capture("ffmpeg -i " + Quote(dest) + " -i " + Quote(source) + " -lavfi psnr -f null - 2>&1").first;
    const size_t at = psnr.find("PSNR y:");
    ASSERT_NE(at, std::string::npos) << psnr;
    double y = 0, u = 0, v = 0;
    ASSERT_EQ(std::sscanf(psnr.c_str() + at, "PSNR y:%lf u:%lf v:%lf", &y, &u, &v), 3) << psnr.substr(at, 80);
    std::printf("[ %s ] PSNR y %.2f u %.2f v %.2f dB\n", c.name, y, u, v);
    EXPECT_GT(y, 45.0);
    EXPECT_GT(u, y - 5.0);
    EXPECT_GT(v, y - 5.0);
  }
}

// Footage whose MP4 display matrix turns or mirrors it (as a phone stores a
// portrait clip lying on its side) is encoded as it is shown: upright, width
// and height swapped by a quarter turn, the pictures those of ffmpeg's own
// decode (which applies the matrix), and a note says so. The output carries
// no matrix: its pictures need none. A clip taller upright than any MPEG-2
// picture (as portrait HD is) is scaled to fit rather than refused.
TEST_F(Transcode, TurnedPicturesAreEncodedUpright) {
  struct Source {
    const char* size;
    std::string path;
  } sources[] = {{"320x176", (reg_->dir() / "plain.mp4").string()}, {"1200x176", (reg_->dir() / "strip.mp4").string()}};
  for (const Source& src : sources) {
    ASSERT_TRUE(MakeClip(src.path, std::string("-f lavfi -i testsrc2=size=") + src.size + ":rate=25:d=0.6",
                         "-c:v libx264 -pix_fmt yuv420p"));
  }
  struct Case {
    const char* name;
    const Source& source;
    int a, b, c, d;
    const char* size;  // encoded
    const char* words;
    double psnr;  // at least, against ffmpeg's decode at the encoded size
  } const cases[] = {
      {"90 degrees", sources[0], 0, 1, -1, 0, "176x320", "turned 90° clockwise", 45},
      {"180 degrees", sources[0], -1, 0, 0, -1, "320x176", "turned 180°", 45},
      {"270 degrees", sources[0], 0, -1, 1, 0, "176x320", "turned 90° counter-clockwise", 45},
      {"mirrored", sources[0], -1, 0, 0, 1, "320x176", "mirrored left to right", 45},
      {"mirrored and turned", sources[0], 0, 1, 1, 0, "176x320", "mirrored left to right and turned 90° counter-clockwise",
       45},
      {"taller upright than MPEG-2 allows", sources[1], 0, 1, -1, 0, "168x1152",
       "turned 90° clockwise (its display matrix says so): they are turned upright, 168x1152, scaled to fit the largest "
       "MPEG-2 picture (1920x1152)",
       38},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string turned = WithDisplayMatrix(k.source.path, k.a, k.b, k.c, k.d);
    ASSERT_FALSE(turned.empty());
    const std::string source = (reg_->dir() / "turned-source.mp4").string();
    ASSERT_TRUE(WriteFile(source, turned));
    for (const Container& c : {kProgram, kMp4}) {
      SCOPED_TRACE(c.stream);
      if (!Built(c)) continue;
      const std::string dest = (reg_->dir() / (std::string("turned") + c.ending)).string();
      fs::remove(dest);
      const auto [out, status] = Brackwell("--no-progress --source " + Quote(source) + " --destination " + Quote(dest) +
                                           " --select " + Quote(std::string("Output Stream=") + c.stream));
      ASSERT_EQ(status, 0) << out;
      EXPECT_NE(out.find(std::string("brackwell: The source's pictures are shown ") + k.words), std::string::npos)
          << out;
      EXPECT_NE(out.find(std::string(", ") + k.size), std::string::npos) << out;
      EXPECT_EQ(Probe(dest, "v", "width") + "x" + Probe(dest, "v", "height"), k.size);
      EXPECT_EQ(Capture("ffprobe -v error -show_streams " + Quote(dest) + " | grep -c rotation").first, "0\n");
      // Against ffmpeg's decode of the source, which turns it by default.
      std::string size = k.size;
      size[size.find('x')] = ':';
      const std::string psnr = Capture("ffmpeg -i " + Quote(dest) + " -i " + Quote(source) + " -lavfi '[1:v]scale=" +
                                       size + ":flags=bicubic,format=yuv420p[s];[0:v][s]psnr' -f null - 2>&1")
                                   .first;
      const size_t at = psnr.find("average:");
      ASSERT_NE(at, std::string::npos) << psnr;
      const double average = std::atof(psnr.c_str() + at + 8);
      std::printf("[ %s, %s ] PSNR %.2f dB\n", k.name, c.stream, average);
      EXPECT_GT(average, k.psnr);
    }
  }
}

}  // namespace
}  // namespace brackwell_test
