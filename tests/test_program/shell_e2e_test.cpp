// End to end, through the real program: the user's shell and folders are
// respected. A stop signal ignored at start (nohup, `&` jobs) stays ignored;
// an MP4's media data waits beside a relative destination, not in $TMPDIR;
// the program runs the plug-ins beside it when the per-user registry names
// another build's; a folder is no destination; and two runs never write one
// file at once. Closed standard streams change nothing in the output; an
// existing destination is replaced only by a run that leaves an output; a
// source is the file as named.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <tuple>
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
  // Files the run has open in the destination's folder and removed from it
  // (the media data; the output itself is written under a name of its own
  // and renamed in at the end).
  std::set<std::string> beside;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  int wstatus = 0;
  while (waitpid(pid, &wstatus, WNOHANG) == 0) {
    std::error_code ec;
    for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code gone;
      const std::string target = fs::read_symlink(it->path(), gone).string();
      if (!gone && target.rfind(here + "/", 0) == 0 && target.size() > 10 &&
          target.compare(target.size() - 10, 10, " (deleted)") == 0)
        beside.insert(target);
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
// cause (a folder that is not there is missing), and nothing is written
// anywhere (no hidden "dir/.mpg").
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
  const std::string missing = (area / "missing").string() + "/";
  for (const std::string& dest : {dir + "/", dir + "/.", dir + "/..", missing}) {
    const char* cause = dest == missing ? "No such file or directory" : "Is a directory";
    for (const char* stream : {"MPEG2 Program", "MP4 packets"}) {
      SCOPED_TRACE(dest + " " + stream);
      const auto [out, status] = Capture(Quote(VAV_BRACKWELL) + " --no-progress --source " + Quote(short_) +
                                         " --select " + Quote(std::string("Output Stream=") + stream) +
                                         " --destination " + Quote(dest) + " 2>&1");
      EXPECT_EQ(status, 1) << out;
      EXPECT_NE(out.find("Can't open file\n" + std::string(cause) + ": " + dest + "\n"), std::string::npos) << out;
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

// `brackwell ... >&-`, `2>&-` and all three closed: the messages and the
// progress go nowhere, and the output holds the packets a normal run writes
// and no text.
TEST_F(ShellAndFolders, ClosedStandardStreamsLeaveTheOutputAsItIs) {
  ASSERT_TRUE(made_);
  // Every packet of every stream with its times and checksum.
  const auto packets = [](const std::string& file) {
    return Capture("ffmpeg -v error -i " + Quote(file) + " -map 0 -c copy -f framemd5 - 2>&1").first;
  };
  for (const Container& c : {kMp4, kProgram}) {
    SCOPED_TRACE(c.stream);
    if (!Built(c)) continue;
    const std::string normal = Path(std::string("normal") + c.ending);
    const auto [normal_out, normal_status] = RunProgram(short_, c.stream, normal);
    ASSERT_EQ(normal_status, 0) << normal_out;
    const std::string expected = packets(normal);
    ASSERT_GT(std::count(expected.begin(), expected.end(), '\n'), 40) << expected;
    const std::pair<const char*, std::vector<int>> cases[] = {
        {"stdout closed", {1}}, {"stderr closed", {2}}, {"stdin, stdout and stderr closed", {0, 1, 2}}};
    for (const auto& [name, closed] : cases) {
      SCOPED_TRACE(name);
      const std::string dest = Path(std::string("closed") + c.ending), log = Path("closed.log");
      fs::remove(dest);
      const int fd = OpenLog(log);
      ASSERT_GE(fd, 0);
      SpawnOptions options;
      options.closed = closed;
      const pid_t pid = SpawnBrackwell(
          {"--source", short_, "--select", std::string("Output Stream=") + c.stream, "--destination", dest}, fd,
          options);
      close(fd);
      ASSERT_GT(pid, 0);
      const auto [status, out] = Finish(pid, log);
      EXPECT_EQ(status, 0) << out;
      const std::string got = packets(dest);
      EXPECT_TRUE(got == expected) << "the packets differ from a normal run's:\n" << got.substr(0, 400);
      const std::string bytes = ReadFile(dest);
      EXPECT_EQ(bytes.find("Brackwell"), std::string::npos);
      EXPECT_EQ(bytes.find("Processing"), std::string::npos);
    }
  }
}

// A destination that holds the user's file: a run that fails (the source
// gives nothing, the file system fills) or is stopped before anything was
// encoded leaves it as it was; a finished run leaves its output, with the old
// file's permissions. Nothing else is left in the folder. (A run stopped
// once under way leaves what it encoded: Transcode.StopSignalsFinishAPlayableFile.)
TEST_F(ShellAndFolders, ExistingDestinationIsReplacedOnlyByARunThatLeavesAnOutput) {
  ASSERT_TRUE(made_);
  const std::string empty_wav = Path("no-samples.wav"), slow = Path("slow.mkv");
  ASSERT_TRUE(MakeSource("-f lavfi -i sine=d=1 -t 0 -c:a pcm_s16le", empty_wav));
  // Large JPEG 2000 pictures take the decoder a good part of a second each.
  ASSERT_TRUE(MakeSource("-f lavfi -i testsrc2=size=1920x1080:rate=25:d=0.12 -c:v jpeg2000", slow));
  const std::string old_bytes(100000, 'u');
  enum class Ending { Fails, FullDisk, SizeLimit, StopAtOnce, Finishes };
  struct Case {
    const char* name;
    Ending ending;
    std::string source;
    int status;
    std::string said;
  } const cases[] = {
      {"a source that gives no sound", Ending::Fails, empty_wav, 1, "No sound could be decoded from " + empty_wav},
      {"a full file system", Ending::FullDisk, long_, 1, "No space left on device"},
      // SIGXFSZ at its default would end the run with its file left beside.
      {"a file-size limit", Ending::SizeLimit, long_, 1, "No space left on device"},
      {"SIGTERM before the first picture", Ending::StopAtOnce, slow, 128 + SIGTERM, brackwell::kStoppedBeforeEncoding},
      {"a finished run", Ending::Finishes, short_, 0, "Encoding video is completed"},
  };
  for (const Container& c : {kMp4, kProgram}) {
    if (!Built(c)) continue;
    const fs::path folder = reg_->dir() / (std::string("replace-") + c.module);
    fs::create_directories(folder);
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(c.stream) + ", " + k.name);
      const std::string name = std::string("keep") + c.ending, dest = (folder / name).string();
      ASSERT_TRUE(WriteFile(dest, old_bytes));
      fs::permissions(dest, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
      const std::string stream = std::string("Output Stream=") + c.stream;
      const std::vector<std::string> args = {"--no-progress", "--source", k.source, "--select", "Level=High",
                                             "--select",      stream,     "--destination", dest};
      const std::string log = Path("replace.log");
      int status = -1;
      std::string out;
      if (k.ending == Ending::FullDisk || k.ending == Ending::SizeLimit) {
        // At most a megabyte or two a file; a write beyond fails (EFBIG),
        // here without SIGXFSZ, as on a disk that is full.
        std::string command = std::string("ulimit -f 2048; ") + (k.ending == Ending::FullDisk ? "trap '' XFSZ; " : "") +
                              "exec " + Quote(VAV_BRACKWELL);
        for (const std::string& a : args) command += " " + Quote(a);
        std::tie(out, status) = Capture(command + " 2>&1");
      } else if (k.ending == Ending::StopAtOnce) {
        const int fd = OpenLog(log);
        ASSERT_GE(fd, 0);
        const pid_t pid = SpawnBrackwell(args, fd);
        close(fd);
        ASSERT_GT(pid, 0);
        // Stopped once it writes: its file appears beside the destination.
        const auto writing = [&] {
          for (const fs::directory_entry& e : fs::directory_iterator(folder))
            if (e.path().filename().string().rfind("." + name, 0) == 0) return true;
          return false;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!writing() && std::chrono::steady_clock::now() < deadline) usleep(2000);
        EXPECT_TRUE(writing()) << "no file was written beside the destination";
        kill(pid, SIGTERM);
        std::tie(status, out) = Finish(pid, log);
      } else {
        std::tie(out, status) = RunProgram(k.source, c.stream, dest, "--select Level=High");
      }
      EXPECT_EQ(status, k.status) << out;
      EXPECT_NE(out.find(k.said), std::string::npos) << out;
      std::vector<std::string> left;
      for (const fs::directory_entry& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
      EXPECT_EQ(left, std::vector<std::string>{name});
      const bool replaced = k.ending == Ending::Finishes;
      EXPECT_EQ(ReadFile(dest) == old_bytes, !replaced);
      if (!replaced) continue;
      ExpectWhole(dest, 1.0);
      EXPECT_EQ(fs::status(dest).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }
  }
}

// A destination that is a link writes the file it names, which a finished
// run replaces or makes (a link to no file yet names the file to make, as
// with a shell's `>`); the link stays. /dev/stdout sent to a file is that
// file, given no ending: nothing is made in /dev.
TEST_F(ShellAndFolders, LinkedDestinationIsWrittenAtItsTarget) {
  ASSERT_TRUE(made_);
  const fs::path folder = reg_->dir() / "links";
  fs::create_directories(folder / "real");
  struct Case {
    const char* name;
    std::string destination;
    std::vector<std::pair<std::string, std::string>> links;  // name, text, in `folder`
    bool target_exists;
    std::string written;  // the file that holds the output, in `folder`
  } const cases[] = {
      {"a link to a file", "link.mpg", {{"link.mpg", "real/old.mpg"}}, true, "real/old.mpg"},
      {"a link to no file yet", "new.mpg", {{"new.mpg", "real/new.mpg"}}, false, "real/new.mpg"},
      {"a link to a link to no file yet",
       "chain.mpg",
       {{"chain.mpg", "hop.mpg"}, {"hop.mpg", "real/chained.mpg"}},
       false,
       "real/chained.mpg"},
      {"/dev/stdout sent to a file", "/dev/stdout", {}, true, "stdout-file"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (const auto& [name, text] : k.links) fs::create_symlink(text, folder / name);
    const std::string written = (folder / k.written).string();
    if (k.target_exists) {
      ASSERT_TRUE(WriteFile(written, "old"));
    }
    const bool to_stdout = k.links.empty();
    const auto [out, status] =
        Capture("cd " + Quote(folder.string()) + " && " + Quote(VAV_BRACKWELL) + " --no-progress --source " +
                Quote(short_) + " --destination " + Quote(k.destination) +
                (to_stdout ? " 2>&1 >" + Quote(k.written) : " 2>&1"));
    EXPECT_EQ(status, 0) << out;
    for (const auto& [name, text] : k.links) {
      EXPECT_EQ(fs::read_symlink(folder / name), fs::path(text));
    }
    EXPECT_FALSE(fs::exists(k.destination + ".mpg"));
    ExpectWhole(written, 1.0);
    std::vector<std::string> hidden;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(folder)) {
      if (e.path().filename().string()[0] == '.') hidden.push_back(e.path().string());
    }
    EXPECT_EQ(hidden, std::vector<std::string>{});
  }
  // What a run as root would have made in /dev, had it given the name an ending.
  if (fs::is_regular_file("/dev/stdout.mpg")) fs::remove("/dev/stdout.mpg");
}

// In a folder with the sticky bit (as /tmp) only the owner of a file may put
// another in its place: a file of another user that the user may write is
// refused at once, with the reason, and left as it was, rather than lost
// work at the end of the run; the user's own file there is replaced. Run as
// another user, so only where the tests run as root.
TEST_F(ShellAndFolders, AnotherUsersFileInAStickyFolderIsRefusedAtOnce) {
  ASSERT_TRUE(made_);
  const uid_t nobody = 65534;
  const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups env ";
  if (geteuid() != 0 || Capture(as_nobody + Quote(VAV_BRACKWELL) + " --help >/dev/null 2>&1").second != 0)
    GTEST_SKIP() << "needs root and setpriv, and a program other users may run";
  // Our own folders are ours alone: this one every user reaches.
  test_support::TempDir shared("brackwell-sticky");
  const fs::path top = shared.path(), sticky = top / "sticky", home = top / "home";
  fs::permissions(top, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::create_directories(sticky);
  fs::create_directories(home / "tmp");
  fs::permissions(sticky, fs::perms::all | fs::perms::sticky_bit);
  ASSERT_EQ(chown(home.c_str(), nobody, nobody), 0);
  ASSERT_EQ(chown((home / "tmp").c_str(), nobody, nobody), 0);
  fs::copy_file(short_, top / "short.avi");
  struct Case {
    const char* name;
    uid_t owner;
    int status;
    std::string said;
  } const cases[] = {
      {"another user's file", 0, 1,
       "Can't open file\nOperation not permitted: " + (sticky / "theirs.mpg").string() +
           "\nThe output is written beside the file and then put in its place, which a folder with the sticky bit "
           "allows only the file's owner\n"},
      {"the user's own file", nobody, 0, "Encoding video is completed"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const fs::path dest = sticky / (k.owner == nobody ? "mine.mpg" : "theirs.mpg");
    ASSERT_TRUE(WriteFile(dest.string(), "old"));
    fs::permissions(dest, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
    ASSERT_EQ(chown(dest.c_str(), k.owner, k.owner), 0);
    const auto [out, status] =
        Capture(as_nobody + "VAV_REGISTRY=" + Quote((home / "registry").string()) + " TMPDIR=" +
                Quote((home / "tmp").string()) + " " + Quote(VAV_BRACKWELL) + " --no-progress --source " +
                Quote((top / "short.avi").string()) + " --destination " + Quote(dest.string()) + " 2>&1");
    EXPECT_EQ(status, k.status) << out;
    EXPECT_NE(out.find(k.said), std::string::npos) << out;
    if (k.status != 0) {
      EXPECT_EQ(ReadFile(dest.string()), "old");
    } else {
      ExpectWhole(dest.string(), 1.0);
    }
  }
  std::set<std::string> left;
  for (const fs::directory_entry& e : fs::directory_iterator(sticky)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"mine.mpg", "theirs.mpg"}));
}

// A source named on the command line is the file as named, whatever files
// with an added ".avi" lie beside it; a folder is refused as one.
TEST_F(ShellAndFolders, SourceIsTheFileAsNamed) {
  ASSERT_TRUE(made_);
  const fs::path folder = reg_->dir() / "names";
  fs::create_directories(folder / "src");
  // "both" lasts a second; "both.avi" is another film of 30.
  ASSERT_TRUE(MakeClip((folder / "both").string(),
                       "-f lavfi -i testsrc=size=96x64:rate=25:duration=1 -f lavfi -i sine=duration=1",
                       "-c:v mpeg4 -q:v 5 -c:a mp2 -f avi"));
  fs::copy_file(long_, folder / "both.avi");
  fs::copy_file(short_, folder / "noext");
  struct Case {
    std::string source;
    std::string stdin_from;  // the file standard input reads, when given
    int status;
    std::string said;
    double seconds;  // of the output's pictures
  } const cases[] = {
      {"both", "", 0, "completed", 1.0},
      {"noext", "", 0, "completed", 1.0},
      {"/dev/stdin", short_, 0, "completed", 1.0},
      {"src", "", 1, "Error: src invalid\nIs a directory: src\n", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.source);
    const std::string dest = (reg_->dir() / "named.mpg").string();
    fs::remove(dest);
    const auto [out, status] =
        Capture("cd " + Quote(folder.string()) + " && " + Quote(VAV_BRACKWELL) + " --no-progress --source " +
                Quote(k.source) + " --destination " + Quote(dest) + " 2>&1" +
                (k.stdin_from.empty() ? "" : " < " + Quote(k.stdin_from)));
    EXPECT_EQ(status, k.status) << out;
    EXPECT_NE(out.find(k.said), std::string::npos) << out;
    EXPECT_EQ(out.find(".avi"), std::string::npos) << out;
    if (k.status == 0) {
      EXPECT_NEAR(DecodedSeconds(dest, "v"), k.seconds, 0.1) << out;
    }
  }
}

}  // namespace
}  // namespace brackwell_test
