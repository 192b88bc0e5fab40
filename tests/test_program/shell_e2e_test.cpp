// End to end, through the real program: the user's shell and folders are
// respected. A stop signal ignored at start (nohup, `&` jobs) stays ignored;
// an MP4's media data waits beside a relative destination, not in $TMPDIR;
// the program runs the plug-ins beside it when the per-user registry names
// another build's; a folder is no destination; and two runs never write one
// file at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "brackwell_app.h"
#include "brackwell_dlg.h"
#include "host/host.h"
#include "program_run.h"
#include "test_env.h"
#include "ui/headless.h"

namespace brackwell_test {
namespace {

std::string RealPath(const std::string& path) {
  char buffer[PATH_MAX];
  return realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

// Decodes without a word from ffmpeg, and its pictures last `seconds`.
void ExpectWhole(const std::string& file, double seconds) {
  const auto [errors, status] = Capture("ffmpeg -v error -i " + Quote(file) + " -f null - 2>&1");
  EXPECT_EQ(status, 0) << errors;
  EXPECT_EQ(errors, "");
  EXPECT_NEAR(DecodedSeconds(file, "v"), seconds, 0.1) << file;
}

class ShellAndFolders : public ProgramSuite {
 protected:
  static void SetUpTestSuite() {
    ProgramSuite::SetUpTestSuite();
    // Long enough to be far from its end once a few megabytes are written:
    // the program codes this picture size some 60 times faster than real time.
    long_ = (reg_->dir() / "long.avi").string();
    short_ = (reg_->dir() / "short.avi").string();
    made_ = MakeClip(long_, "-f lavfi -i testsrc=size=176x144:rate=25:duration=30 -f lavfi -i sine=duration=30",
                     "-c:v mpeg4 -q:v 5 -c:a mp2") &&
            MakeClip(short_, "-f lavfi -i testsrc=size=176x144:rate=25:duration=1 -f lavfi -i sine=duration=1",
                     "-c:v mpeg4 -q:v 5 -c:a mp2");
  }
  static std::string long_, short_;
  static bool made_;
};
std::string ShellAndFolders::long_, ShellAndFolders::short_;
bool ShellAndFolders::made_ = false;

// `nohup brackwell ... &` and a closed terminal, or Ctrl-C (Ctrl-\) in the
// shell that started a background job: the signal was ignored when the program started,
// so it goes on and finishes the whole source.
TEST_F(ShellAndFolders, StopSignalsIgnoredAtStartStayIgnored) {
  ASSERT_TRUE(made_);
  struct Case {
    int sig;
    const char* stream;
    const char* file;
  } const cases[] = {
      {SIGHUP, "MP4 packets", "nohup.mp4"},
      {SIGHUP, "MPEG2 Program", "nohup.mpg"},
      {SIGINT, "MPEG2 Transport", "background.mpg"},
      {SIGQUIT, "MPEG2 Program", "background-quit.mpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.sig)) + " " + c.stream);
    const std::string dest = (reg_->dir() / c.file).string();
    SpawnOptions options;
    options.ignored = {c.sig};
    const SignalledRun run =
        RunAndSignal({"--source", long_, "--select", std::string("Output Stream=") + c.stream, "--destination", dest},
                     (reg_->dir() / "ignored.log").string(), c.sig, options);
    EXPECT_TRUE(run.under_way) << "ended before it was under way";
    EXPECT_TRUE(run.signalled);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("Encoding video is completed"), std::string::npos) << run.out;
    ExpectWhole(dest, 30.0);
  }
}

// `--destination out` as in the README, with $TMPDIR a folder where nothing
// can be made: the MP4's media data waits beside the destination (seen among
// the program's open files while it runs), the run completes and leaves
// nothing behind but the file.
TEST_F(ShellAndFolders, RelativeMp4DestinationKeepsItsMediaDataBesideIt) {
  ASSERT_TRUE(made_);
  const fs::path folder = reg_->dir() / "relative";
  fs::create_directories(folder);
  const std::string here = RealPath(folder.string());
  const std::string log = (reg_->dir() / "relative.log").string();
  const int fd = OpenLog(log);
  ASSERT_GE(fd, 0);
  SpawnOptions options;
  options.cwd = folder.string();
  options.env = {"TMPDIR=/proc"};
  const pid_t pid = SpawnBrackwell({"--source", long_, "--select", "Output Stream=MP4 packets", "--trackbar",
                                    "Video encoder settings/Bitrate=8", "--destination", "out"},
                                   fd, options);
  close(fd);
  ASSERT_GT(pid, 0);
  // Files the run has open in the destination's folder other than the destination.
  std::set<std::string> beside;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  int wstatus = 0;
  while (waitpid(pid, &wstatus, WNOHANG) == 0) {
    std::error_code ec;
    for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code gone;
      const std::string target = fs::read_symlink(it->path(), gone).string();
      if (!gone && target.rfind(here + "/", 0) == 0 && target != here + "/out.mp4") beside.insert(target);
    }
    usleep(2000);
  }
  const int status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  const std::string out = ReadFile(log);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("Encoding video is completed"), std::string::npos) << out;
  EXPECT_FALSE(beside.empty()) << "no media data was seen beside the destination";
  ExpectWhole((folder / "out.mp4").string(), 30.0);
  std::vector<std::string> left;
  for (const fs::directory_entry& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"out.mp4"});
}

// The per-user registry names the plug-ins of another build tree (here: copies
// of ours elsewhere, registered by registry.bat from there). The program runs
// the plug-ins beside it and says so on one line; when the registry names its
// own, or another tree's that is gone (then its registry.bat registers ours),
// it says nothing.
TEST_F(ShellAndFolders, PluginsBesideTheProgramAreRunWhateverTheRegistryNames) {
  ASSERT_TRUE(made_);
  PrivateRegistry reg;  // this test's registry, changed below
  const std::string ours = RealPath(VAV_PLUGIN_DIR);
  const auto other_build = [&](const char* name) {
    const fs::path other = reg.dir() / name / "plugins";
    fs::create_directories(other);
    for (const char* module : {"Stravenne", "Quorvale", "Fenwrathe", "Dunmarrow", "Corrowin", "Hollicrest"}) {
      const fs::path so = fs::path(ours) / (std::string(module) + ".so");
      if (fs::exists(so)) fs::copy_file(so, other / so.filename());
    }
    return RealPath(other.string());
  };
  const std::string theirs = other_build("other-build");
  const std::string gone = other_build("removed-build");
  struct Case {
    std::string registered_from;
    bool removed;  // that build is deleted after registering
    bool noted;
  } const cases[] = {{theirs, false, true}, {ours, false, false}, {gone, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("registered from " + c.registered_from);
    reg.RegisterPlugins(c.registered_from.c_str());
    if (c.removed) fs::remove_all(c.registered_from);
    const std::string dest = (reg.dir() / "beside.mpg").string();
    // The loader names every module it loads.
    const auto [out, status] =
        Capture("LD_DEBUG=files " + Quote(VAV_BRACKWELL) + " --no-progress --source " + Quote(short_) +
                " --select 'Output Stream=MPEG2 Program' --destination " + Quote(dest) + " 2>&1");
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Encoding video is completed"), std::string::npos) << out;
    if (c.registered_from != ours && !c.removed) {
      EXPECT_EQ(out.find("file=" + c.registered_from + "/"), std::string::npos) << "another build's plug-in was loaded";
    }
    EXPECT_NE(out.find("file=" + ours + "/Dunmarrow.so"), std::string::npos) << out;
    const std::string note = "brackwell: the plug-in registry names the plug-ins in " + c.registered_from +
                             "; running the ones in " + ours + " instead\n";
    EXPECT_EQ(out.find(note) != std::string::npos, c.noted) << out;
    EXPECT_EQ(out.find("plug-in registry names"), c.noted ? out.rfind("plug-in registry names") : std::string::npos)
        << out;
  }
}

// A destination that is or ends as a folder names no file: refused with the
// cause, and nothing is written anywhere (no hidden "dir/.mpg").
TEST_F(ShellAndFolders, FolderDestinationIsRefusedWithNothingWritten) {
  ASSERT_TRUE(made_);
  const fs::path area = reg_->dir() / "folders";
  fs::create_directories(area / "dir");
  const auto listing = [&] {
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(area)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = listing();
  const std::string dir = (area / "dir").string();
  for (const std::string& dest : {dir + "/", dir + "/.", dir + "/..", (area / "missing").string() + "/"}) {
    for (const char* stream : {"MPEG2 Program", "MP4 packets"}) {
      SCOPED_TRACE(dest + " " + stream);
      const auto [out, status] = Capture(Quote(VAV_BRACKWELL) + " --no-progress --source " + Quote(short_) +
                                         " --select " + Quote(std::string("Output Stream=") + stream) +
                                         " --destination " + Quote(dest) + " 2>&1");
      EXPECT_EQ(status, 1) << out;
      EXPECT_NE(out.find("Can't open file\nIs a directory: " + dest + "\n"), std::string::npos) << out;
      EXPECT_EQ(out.find("completed"), std::string::npos) << out;
      EXPECT_EQ(listing(), before);
    }
  }
}

// Two runs started on one destination: the second is refused while the first
// writes the file, and the first one's file is whole.
TEST_F(ShellAndFolders, SecondRunOnTheSameDestinationIsRefused) {
  ASSERT_TRUE(made_);
  for (const auto& [stream, file] : {std::pair{"MPEG2 Program", "shared.mpg"}, std::pair{"MP4 packets", "shared.mp4"}}) {
    SCOPED_TRACE(stream);
    const std::string dest = (reg_->dir() / file).string();
    const std::string log = (reg_->dir() / "first.log").string();
    const int fd = OpenLog(log);
    ASSERT_GE(fd, 0);
    const pid_t first = SpawnBrackwell(
        {"--no-progress", "--source", long_, "--select", std::string("Output Stream=") + stream, "--destination", dest},
        fd);
    close(fd);
    ASSERT_GT(first, 0);
    EXPECT_TRUE(WaitUntilWritten(first, 2 << 20)) << "ended before it was under way";
    // Held still, so it is surely writing while the second one starts.
    ASSERT_EQ(kill(first, SIGSTOP), 0);
    const auto [out, status] = Capture(Quote(VAV_BRACKWELL) + " --no-progress --source " + Quote(short_) +
                                       " --select " + Quote(std::string("Output Stream=") + stream) +
                                       " --destination " + Quote(dest) + " 2>&1");
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("Can't open file\nAnother run is writing this file: " + dest + "\n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("completed"), std::string::npos) << out;
    ASSERT_EQ(kill(first, SIGCONT), 0);
    const auto [first_status, first_out] = Finish(first, log);
    EXPECT_EQ(first_status, 0) << first_out;
    ExpectWhole(dest, 30.0);
  }
}

// In one process (the dialog on the headless driver) the destination is held
// while the graph runs and let go when the run ends, whether it completed or
// was stopped, so the next run on it starts.
TEST_F(ShellAndFolders, DestinationIsHeldOnlyWhileARunWritesIt) {
  ASSERT_TRUE(made_);
  vav::host::RegisterHostClasses();
  const std::string dest = (reg_->dir() / "held.mpg").string();
  // Whether another holder could take the destination now (a run stopped
  // before anything was encoded removes it: nobody holds it then).
  const auto free_to_take = [&] {
    const int fd = open(dest.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    const bool taken = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return taken;
  };
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped" : "completed");
    vav::ui::HeadlessDriver driver;
    bool held_while_running = false, free_after = false;
    driver.modal_script = [&](HWND dlg) {
      driver.QueueFileChoice(long_);
      ASSERT_TRUE(driver.Click(dlg, 1002));
      driver.QueueFileChoice(dest);
      ASSERT_TRUE(driver.Click(dlg, 1003));
      ASSERT_TRUE(driver.SelectItemByText(dlg, 1022, "MPEG2 Program"));
      ASSERT_TRUE(driver.Click(dlg, 1000));
      ASSERT_TRUE(driver.message_boxes.empty()) << driver.message_boxes[0].text;
      held_while_running = !free_to_take();
      if (stop) {
        ASSERT_TRUE(driver.Click(dlg, 1001));
      }
      for (int tick = 0; tick < 3000 && !vav::ui::DialogFromHandle(dlg)->timers().empty(); ++tick)
        driver.RunTimers(dlg);
      free_after = free_to_take();
    };
    brackwell::CBrackwellDlg dlg;
    dlg.DoModal();
    EXPECT_TRUE(held_while_running);
    EXPECT_TRUE(free_after);
  }
}

}  // namespace
}  // namespace brackwell_test
