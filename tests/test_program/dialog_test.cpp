// The transcoding dialog on the headless driver: its lists, choices,
// file names, refusals before any graph is built, and the messages of a Start
// that cannot go on.
#include <gtest/gtest.h>

#include <functional>

#include "brackwell_dlg.h"
#include "host/host.h"
#include "resource.h"
#include "test_env.h"
#include "ui/frontend_cli.h"
#include "ui/headless.h"
#include "win32/system.h"

namespace brackwell_test {
namespace {

using Driver = vav::ui::HeadlessDriver;

// Opens the dialog, runs `script` on it as the user, closes it.
void WithDialog(Driver& driver, const std::function<void(HWND)>& script) {
  // The script must be set before DoModal, which runs the dialog to its end. The window handle is
  // good only inside the script, but the driver outlives the dialog, so its recorded message boxes
  // and file requests can be read afterwards.
  driver.modal_script = script;
  brackwell::CBrackwellDlg dlg;
  dlg.DoModal();
}

std::vector<LPARAM> ItemData(HWND dlg, int id) {
  std::vector<LPARAM> out;
  // A count of 0 or CB_ERR (-1) gives an empty vector, so a wrong control id shows up as a
  // mismatch in the caller's comparison.
  const LRESULT n = SendDlgItemMessage(dlg, id, CB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < n; ++i) out.push_back(SendDlgItemMessage(dlg, id, CB_GETITEMDATA, static_cast<WPARAM>(i), 0));
  return out;
}

// Checks each list against one table row. The data values are compared in list order because they
// are not the positions: in list 1024 the second item carries 3 and the third 2.
TEST(Dialog, ListsHoldTheirItemsDataAndInitialChoice) {
  struct List {
    int id;
    std::vector<std::string> texts;  // empty: not checked
    std::vector<LPARAM> data;
    std::string initial;
  };
  // The thread lists depend on the machine: with 4 processors they hold Auto and 1 to 4, with data
  // 0 to 4.
  const int n = static_cast<int>(vav::win32::ProcessorCount());
  std::vector<std::string> threads{"Auto"};
  std::vector<LPARAM> thread_data{0};
  for (int i = 1; i <= n; ++i) threads.push_back(std::to_string(i)), thread_data.push_back(i);
  std::vector<LPARAM> gop;
  for (int i = 1; i <= 30; ++i) gop.push_back(i);
  const List lists[] = {
      {1022, {"MPEG2 Transport", "MPEG2 Program", "MPEG2 PE packets", "MP4 packets"}, {0, 1, 2, 3}, "MPEG2 Transport"},
      {1024, {"Const bitrate", "Bitrate restricted", "Bitrate unrestricted"}, {1, 3, 2}, "Const bitrate"},
      {1026, {}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, "3"},
      {1028, {}, gop, "15"},
      {1030, {"Local method", "Logarithm method", "Local & Logarithm", "Full search"}, {1, 2, 3, 9}, "Local & Logarithm"},
      {1032, {"Simple", "Main", "SNR Scalable", "Spatially Scalable", "High"}, {5, 4, 3, 2, 1}, "Main"},
      {1034, {"Low", "Main", "High 1440", "High"}, {10, 8, 6, 4}, "Main"},
      {1036, threads, thread_data, "Auto"},
      {1046, threads, thread_data, "Auto"},
      {1038, {"Copy from Input", "1:1  (1.00)", "4:3  (1.33)", "16:9 (1.77)"}, {0, 11, 43, 169}, "Copy from Input"},
      {1049, {"PAL", "NTSC"}, {1, 2}, "PAL"},
      {1051, {"YUV 4:2:0", "YUV 4:2:2"}, {5, 6}, "YUV 4:2:0"},
      {1053, {"AUTO", "8", "9", "10", "11"}, {-1, 0, 1, 2, 3}, "AUTO"},
      {1055, {"Copy from input", "Progressive", "Top field first", "Bottom field first"}, {-1, 0, 2, 3}, "Copy from input"},
      {1041,
       {"64  kbps - 8 KB/s", "128 kbps - 16 KB/s", "160 kbps - 20 KB/s", "192 kbps - 24 KB/s", "224 kbps - 28 KB/s",
        "256 kbps - 32 KB/s", "320 kbps - 40 KB/s"},
       {64000, 128000, 160000, 192000, 224000, 256000, 320000},
       "320 kbps - 40 KB/s"},
      {1043, {"1", "2", "3"}, {1, 2, 3}, "2"},
      {1045, {"Constant", "Variable"}, {0, 1}, "Constant"},
  };
  Driver driver;
  WithDialog(driver, [&](HWND dlg) {
    for (const List& l : lists) {
      SCOPED_TRACE(l.id);
      if (!l.texts.empty()) {
        EXPECT_EQ(driver.ItemTexts(dlg, l.id), l.texts);
      }
      EXPECT_EQ(ItemData(dlg, l.id), l.data);
      EXPECT_EQ(driver.SelectedText(dlg, l.id), l.initial);
    }
    EXPECT_EQ(driver.Position(dlg, 1012), 10);
    EXPECT_EQ(SendDlgItemMessage(dlg, 1012, TBM_GETRANGEMIN, 0, 0), 4);
    EXPECT_EQ(SendDlgItemMessage(dlg, 1012, TBM_GETRANGEMAX, 0, 0), 50);
    EXPECT_EQ(driver.Text(dlg, 1013), "Bitrate is: 10 Mbps");
    EXPECT_EQ(driver.Position(dlg, 1009), 0);
    // With FALSE, PBM_GETRANGE returns the upper limit.
    EXPECT_EQ(SendDlgItemMessage(dlg, 1009, PBM_GETRANGE, FALSE, 0), 1000);
    EXPECT_TRUE(driver.IsEnabled(dlg, 1000));
    EXPECT_FALSE(driver.IsEnabled(dlg, 1001));
    // The trackbar's label follows it; the ends of its range hold.
    ASSERT_TRUE(driver.SetTrackbar(dlg, 1012, 4));
    EXPECT_EQ(driver.Text(dlg, 1013), "Bitrate is: 4 Mbps");
    // 60 lies above the range, so the position stops at 50; the call still succeeds.
    ASSERT_TRUE(driver.SetTrackbar(dlg, 1012, 60));
    EXPECT_EQ(driver.Text(dlg, 1013), "Bitrate is: 50 Mbps");
  });
  // Opening the dialog and moving its trackbar must not raise a message.
  EXPECT_TRUE(driver.message_boxes.empty());
}

// The ending is set when a name is chosen and again when the stream changes: item 3 gives .mp4,
// items 0 to 2 give .mpg. A lower-case .mpg or .mp4 is swapped, anything else is added to. So
// /tmp/clip.ts becomes /tmp/clip.ts.mpg under item 0, and then /tmp/clip.ts.mp4 under item 3, not
// /tmp/clip.ts.mpg.mp4.
TEST(Dialog, DestinationEndingFollowsTheOutputStream) {
  struct Case {
    const char* chosen;
    int stream_before;  // selected when the name is chosen
    const char* shown;
    int stream_after;   // then selected
    const char* after;
  };
  const Case cases[] = {
      {"/tmp/out", 3, "/tmp/out.mp4", 0, "/tmp/out.mpg"},
      {"/tmp/out", 1, "/tmp/out.mpg", 3, "/tmp/out.mp4"},
      {"/tmp/out.mpg", 2, "/tmp/out.mpg", 3, "/tmp/out.mp4"},
      {"/tmp/out.mpg", 3, "/tmp/out.mp4", 3, "/tmp/out.mp4"},  // chosen .mpg with MP4 selected
      {"/tmp/out.mp4", 0, "/tmp/out.mpg", 3, "/tmp/out.mp4"},
      {"/tmp/OUT.MPG", 0, "/tmp/OUT.MPG", 3, "/tmp/OUT.MPG"},  // upper case keeps its ending
      {"/tmp/clip.ts", 0, "/tmp/clip.ts.mpg", 3, "/tmp/clip.ts.mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen);
    Driver driver;
    // An ASSERT inside the lambda leaves only the script; the checks after WithDialog still run.
    WithDialog(driver, [&](HWND dlg) {
      ASSERT_TRUE(driver.SelectItem(dlg, 1022, c.stream_before));
      // The answer must be queued before the click, because the file dialog opens and closes
      // within Click.
      driver.QueueFileChoice(c.chosen);
      ASSERT_TRUE(driver.Click(dlg, 1003));
      EXPECT_EQ(driver.Text(dlg, 1017), c.shown);
      // Where both selections are 3, this checks that choosing the same stream again leaves the
      // name alone.
      ASSERT_TRUE(driver.SelectItem(dlg, 1022, c.stream_after));
      EXPECT_EQ(driver.Text(dlg, 1017), c.after);
    });
    // One request for the whole script: changing the stream rewrites the name without asking for a
    // file again.
    ASSERT_EQ(driver.file_requests.size(), 1u);
    EXPECT_TRUE(driver.file_requests[0].save);
    EXPECT_EQ(driver.file_requests[0].filter, "Video File (mpg, mp4)|*.mpg;*.mp4|All files (*.*)|*.*|");
    // Compared as a whole, so an extra flag such as OFN_OVERWRITEPROMPT would fail.
    EXPECT_EQ(driver.file_requests[0].flags, OFN_HIDEREADONLY | OFN_PATHMUSTEXIST);
  }
}

TEST(Dialog, SourceChoiceAndCancel) {
  Driver driver;
  WithDialog(driver, [&](HWND dlg) {
    driver.QueueFileChoice("/media/clip.mkv");
    ASSERT_TRUE(driver.Click(dlg, 1002));
    EXPECT_EQ(driver.Text(dlg, 1016), "/media/clip.mkv");
    driver.QueueFileChoice("");  // cancelled: the name stays
    ASSERT_TRUE(driver.Click(dlg, 1002));
    EXPECT_EQ(driver.Text(dlg, 1016), "/media/clip.mkv");
  });
  ASSERT_EQ(driver.file_requests.size(), 2u);
  // The second request is the one that opens with a name already chosen. That whole name is passed
  // as the initial folder, while the initial name stays *.avi.
  const auto& r = driver.file_requests[1];
  EXPECT_FALSE(r.save);
  EXPECT_EQ(r.default_ext, "avi");
  EXPECT_EQ(r.initial_name, "*.avi");
  EXPECT_EQ(r.initial_dir, "/media/clip.mkv");
  EXPECT_EQ(r.flags, OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST);
  // rfind with position 0 tests for a prefix, so the rest of the filter's extension list may
  // change freely.
  EXPECT_EQ(r.filter.rfind("Video Files (avi,mp4,", 0), 0u);
}

// The open dialog adds its default extension to a typed name only when no
// file has the name as typed (on the command line a name is always the file:
// ShellAndFolders.SourceIsTheFileAsNamed).
TEST(Dialog, DefaultExtensionOnlyForATypedNameNoFileHas) {
  TempDir dir;
  const std::string both = (dir.path() / "both").string(), fresh = (dir.path() / "fresh").string();
  ASSERT_TRUE(WriteFile(both, "x"));
  ASSERT_TRUE(WriteFile(both + ".avi", "x"));
  // The four rows: `both` exists, so it wins although both.avi exists too; `fresh` does not, so it
  // gains .avi; fresh.mkv does not exist either but has an ending of its own; the last is a
  // folder, which also counts as existing.
  const std::pair<std::string, std::string> typed[] = {
      {both, both},
      {fresh, fresh + ".avi"},
      {fresh + ".mkv", fresh + ".mkv"},
      {dir.path().string(), dir.path().string()},
  };
  for (const auto& [name, chosen] : typed) {
    SCOPED_TRACE(name);
    Driver driver;
    WithDialog(driver, [&](HWND dlg) {
      driver.QueueFileChoice(name);
      ASSERT_TRUE(driver.Click(dlg, 1002));
      EXPECT_EQ(driver.Text(dlg, 1016), chosen);
    });
  }
}

// Start refuses without names, and every failure on the way returns the
// dialog to idle with one message.
TEST(Dialog, StartRefusalsAndFailuresReturnToIdle) {
  // Comes before the first Start, since the cases below get past the name checks and on to the
  // host's classes.
  vav::host::RegisterHostClasses();
  PrivateRegistry reg;  // empty: no plug-in is registered
  TempDir dir;
  const std::string source = (dir.path() / "in.avi").string();
  // Makes a real clip of 10 video frames (25 a second for 0.4 s) with a tone. The later cases need
  // a source that opens, so the test stops if ffmpeg fails.
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=25:duration=0.4 -f lavfi -i "
                         "sine=duration=0.4 -c:v mpeg4 -c:a mp2 " + Quote(source)).c_str()),
            0);
  struct Case {
    const char* name;
    std::string source, destination;
    std::function<void()> prepare;
    std::string message;
  };
  // The order matters. Each case gets further into Start than the one before, and the last
  // registers fakes in `reg`, which stay there; placed earlier, it would spoil the case that needs
  // an empty registry.
  const Case cases[] = {
      {"no source", "", "/tmp/x.mpg", nullptr, "Error: No source file"},
      {"no destination", source, "", nullptr, "Error: No destination file"},
      {"unreadable source", (dir.path() / "missing.avi").string(), "/tmp/x.mpg", nullptr,
       "Error: " + (dir.path() / "missing.avi").string() + " invalid\nNo such file or directory: " +
           (dir.path() / "missing.avi").string()},
      {"plug-ins not registered", source, (dir.path() / "out.mpg").string(), nullptr, "Error: Dll is not registred"},
      {"plug-ins without their interfaces", source, (dir.path() / "out.mpg").string(), [&] { reg.RegisterFakes(); },
       "Error: m_pVideoEncoder->QueryInterface, IID_KESTRUNESTRAVENNE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null std::function converts to false, so cases without preparation skip this.
    if (c.prepare) c.prepare();
    Driver driver;
    WithDialog(driver, [&](HWND dlg) {
      // An empty name means the button is not clicked at all; queueing "" would stand for a
      // cancelled file dialog instead.
      if (!c.source.empty()) {
        driver.QueueFileChoice(c.source);
        ASSERT_TRUE(driver.Click(dlg, 1002));
      }
      if (!c.destination.empty()) {
        driver.QueueFileChoice(c.destination);
        ASSERT_TRUE(driver.Click(dlg, 1003));
      }
      // Click returns once Start has failed and cleaned up, so the state can be checked right
      // away. It reports that the button could be clicked, not that Start worked.
      ASSERT_TRUE(driver.Click(dlg, 1000));
      // Idle again: settings enabled, Stop disabled, no timer, progress 0.
      EXPECT_TRUE(driver.IsEnabled(dlg, 1000));
      EXPECT_TRUE(driver.IsEnabled(dlg, 1022));
      EXPECT_TRUE(driver.IsEnabled(dlg, 1002));
      EXPECT_FALSE(driver.IsEnabled(dlg, 1001));
      EXPECT_TRUE(vav::ui::DialogFromHandle(dlg)->timers().empty());
      EXPECT_EQ(driver.Text(dlg, 1047), "");
      // The source name stays as chosen.
      EXPECT_EQ(driver.Text(dlg, 1016), c.source);
    });
    // Exactly one box: a failure must not be reported again by the steps that unwind it.
    ASSERT_EQ(driver.message_boxes.size(), 1u);
    EXPECT_EQ(driver.message_boxes[0].text, c.message);
  }
}

// A name that fits several controls is refused with one hint per control,
// and each hint, given back, names just that control (the lists reach below
// their group boxes, the labels do not).
TEST(Dialog, AmbiguousNamesSuggestWorkingNames) {
  Driver driver;
  WithDialog(driver, [&](HWND dlg) {
    // Both spellings must give the same result, so matching ignores case.
    for (const char* name : {"Thread Number", "thread number"}) {
      SCOPED_TRACE(name);
      std::string why;
      EXPECT_EQ(vav::ui::CommandLineFrontEnd::FindControl(dlg, name, vav::ui::ControlKind::ComboBox, &why), nullptr);
      // The hints follow the colon. Searching from there skips any quoted name in front of it.
      const size_t colon = why.find(':');
      ASSERT_NE(colon, std::string::npos) << why;
      std::vector<int> ids;
      // Each round takes one quoted hint and goes on behind its closing quote. In "a", "b" the
      // first round finds quotes at 0 and 2 and resumes at 3, so the next opening quote is the one
      // at 5.
      for (size_t at = why.find('"', colon); at != std::string::npos; at = why.find('"', at)) {
        const size_t end = why.find('"', at + 1);
        ASSERT_NE(end, std::string::npos) << why;
        const std::string hint = why.substr(at + 1, end - at - 1);
        std::string again;
        vav::ui::Window* w = vav::ui::CommandLineFrontEnd::FindControl(dlg, hint, vav::ui::ControlKind::ComboBox, &again);
        EXPECT_NE(w, nullptr) << hint << ": " << again;
        // A hint that finds nothing is skipped, so the remaining hints are still tried.
        if (w) ids.push_back(w->id());
        at = end + 1;
      }
      // Comparing the whole list catches a missing, extra or repeated hint as well as a changed
      // order.
      EXPECT_EQ(ids, (std::vector<int>{1036, 1046})) << why;
    }
  });
}

}  // namespace
}  // namespace brackwell_test
