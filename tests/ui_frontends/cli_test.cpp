// The command-line front end: naming lists by their labels, selecting items
// by text, refusing what a user could not do, running timers until none is
// left, and printing messages.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "ui/frontend_cli.h"
#include "win32/system.h"

namespace ui_frontends_test {
namespace {

using vav::ui::ControlKind;
using vav::ui::ControlTemplate;

// Drives a small dialog through the command-line front end and checks what the dialog was told and
// what was printed. RunWith puts a front end on in-memory streams, lets the test queue its
// actions, then runs the dialog modally. Proc answers the messages and records them through g_log,
// and the record comes back in an Outcome with the captured text. Name lookup, file choices and
// the error message are tested without RunWith.
constexpr int kGroupA = 10, kGroupB = 11, kLabelA = 20, kListA = 21, kLabelB = 22, kListB = 23, kLabelT = 24,
              kTrack = 25, kStart = 30, kStatus = 40, kProgress = 41, kLabelC = 26, kListC = 27;

// "Threads" labels a list in both groups, so the bare name is ambiguous, while "Layer" exists only
// under Audio and needs no group. Each label comes just before the control it names.
const ControlTemplate kControls[] = {
    {kGroupA, ControlKind::GroupBox, "Video", 0, 0, 100, 100},
    {kLabelT, ControlKind::Static, "Bitrate: ", 4, 10, 40, 8},
    {kTrack, ControlKind::Trackbar, nullptr, 4, 20, 90, 10},
    {kLabelA, ControlKind::Static, "Threads", 4, 40, 40, 8},
    {kListA, ControlKind::ComboBox, nullptr, 50, 40, 40, 50},
    {kGroupB, ControlKind::GroupBox, "Audio", 110, 0, 100, 100},
    {kLabelB, ControlKind::Static, "Threads", 114, 40, 40, 8},
    {kListB, ControlKind::ComboBox, nullptr, 160, 40, 40, 50},
    {kLabelC, ControlKind::Static, "Layer", 114, 60, 40, 8},
    {kListC, ControlKind::ComboBox, nullptr, 160, 60, 40, 50},
    {kStatus, ControlKind::GroupBox, "", 0, 110, 210, 30},
    {kProgress, ControlKind::ProgressBar, nullptr, 4, 120, 200, 8},
    {kStart, ControlKind::Button, "Start", 150, 145, 50, 14},
};
const vav::ui::DialogTemplate kDialog{1, "Test", 220, 165, "MS Shell Dlg", 8, 0, kControls, std::size(kControls)};

// The dialog's side: what it was told, and a timer that counts to 3 then stops.
struct Log {
  std::vector<std::string> events;
  int ticks = 0;
};
// Proc gets no context argument, so it reaches the current run's record through this pointer.
// RunWith sets it before the dialog exists and clears it afterwards; Proc does not check it for
// null.
Log* g_log = nullptr;

INT_PTR Proc(HWND dlg, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_INITDIALOG:
      // Every list gets the same items, so "2" sits at index 2 and an item named "4" does not
      // exist.
      for (int id : {kListA, kListB, kListC})
        for (const char* t : {"Auto", "1", "2"}) SendDlgItemMessage(dlg, id, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(t));
      SendDlgItemMessage(dlg, kTrack, TBM_SETRANGEMIN, 0, 4);
      SendDlgItemMessage(dlg, kTrack, TBM_SETRANGEMAX, 0, 50);
      SendDlgItemMessage(dlg, kProgress, PBM_SETRANGE32, 0, 3);
      return TRUE;
    case WM_COMMAND:
      if (HIWORD(wparam) == CBN_SELCHANGE)
        g_log->events.push_back("select " + std::to_string(LOWORD(wparam)) + " " +
                                std::to_string(SendDlgItemMessage(dlg, LOWORD(wparam), CB_GETCURSEL, 0, 0)));
      if (HIWORD(wparam) == BN_CLICKED && LOWORD(wparam) == kStart) {
        g_log->events.push_back("start");
        SetTimer(dlg, 1, 5, nullptr);
      }
      return TRUE;
    // The trackbar's change is seen through its custom-draw notice, and the position is read back
    // from the control rather than taken from the message.
    case WM_NOTIFY:
      if (reinterpret_cast<NMHDR*>(lparam)->code == NM_CUSTOMDRAW)
        g_log->events.push_back("track " + std::to_string(SendDlgItemMessage(dlg, kTrack, TBM_GETPOS, 0, 0)));
      return TRUE;
    case WM_TIMER:
      ++g_log->ticks;
      SendDlgItemMessage(dlg, kProgress, PBM_SETPOS, static_cast<WPARAM>(g_log->ticks), 0);
      SetDlgItemText(dlg, kStatus, ("Processing " + std::to_string(g_log->ticks)).c_str());
      // Ticks 1 and 2 only update the bar and the status text; the third fills the 0 to 3 range
      // and ends the work. The timer is killed before the message box opens, so it cannot keep
      // ticking while the box is up.
      if (g_log->ticks == 3) {
        KillTimer(dlg, 1);
        MessageBoxA(dlg, "Done", "Test", MB_ICONINFORMATION);
      }
      return TRUE;
    default:
      return FALSE;
  }
}

struct Outcome {
  Log log;
  bool failed;
  std::string out, err;
  INT_PTR result;
};

Outcome RunWith(const std::function<void(vav::ui::CommandLineFrontEnd&)>& setup) {
  Outcome run;
  g_log = &run.log;
  char* out_buf = nullptr;
  char* err_buf = nullptr;
  size_t out_len = 0, err_len = 0;
  // open_memstream allocates the buffer itself and makes pointer and length valid only on flush or
  // close, hence the reads after fclose and the frees at the end.
  FILE* out = open_memstream(&out_buf, &out_len);
  FILE* err = open_memstream(&err_buf, &err_len);
  {
    // The front end has its own scope so that it is gone before the streams it was given are
    // closed.
    vav::ui::CommandLineFrontEnd cli(out, err);
    cli.set_show_progress(true);
    setup(cli);
    run.result = vav::ui::RunDialogModal(kDialog, nullptr, Proc, 0);
    run.failed = cli.failed();
  }
  std::fclose(out);
  std::fclose(err);
  run.out.assign(out_buf, out_len);
  run.err.assign(err_buf, err_len);
  std::free(out_buf);
  std::free(err_buf);
  g_log = nullptr;
  return run;
}

TEST(CommandLine, NamesFindTheirControls) {
  struct Case {
    std::string name;
    ControlKind kind;
    int id;  // 0: not found
    const char* why;
  };
  const Case cases[] = {
      {"Layer", ControlKind::ComboBox, kListC, ""},
      {"layer", ControlKind::ComboBox, kListC, ""},  // case does not matter
      {"Video/Threads", ControlKind::ComboBox, kListA, ""},
      {"audio/threads", ControlKind::ComboBox, kListB, ""},
      {"Threads", ControlKind::ComboBox, 0, "names 2 controls"},
      {"Bitrate", ControlKind::Trackbar, kTrack, ""},  // trailing colon and space ignored
      {"Bitrate", ControlKind::ComboBox, 0, "no list"},
      {"27", ControlKind::ComboBox, kListC, ""},
      {"25", ControlKind::ComboBox, 0, "no list with id 25"},
      {"Start", ControlKind::Button, kStart, ""},
      {"Audio/Layer", ControlKind::ComboBox, kListC, ""},
      {"Video/Layer", ControlKind::ComboBox, 0, "no list"},
  };
  // No dialog procedure is given, so the lists stay empty and the lookup rests on the template's
  // labels and ids alone.
  HWND dlg = vav::ui::CreateDialogFromTemplate(kDialog, nullptr, nullptr, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    vav::ui::Window* w = vav::ui::CommandLineFrontEnd::FindControl(dlg, c.name, c.kind, &why);
    EXPECT_EQ(w ? w->id() : 0, c.id);
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
  DestroyWindow(dlg);
}

TEST(CommandLine, ActionsThenTimersUntilNoneIsLeft) {
  const Outcome run = RunWith([](vav::ui::CommandLineFrontEnd& cli) {
    cli.set_progress_interval(0);  // a line at every change, though not on a terminal
    cli.AddSelect("Audio/Threads", "2");
    cli.AddTrackbar("Bitrate", 8);
    cli.AddClick("Start");
  });
  EXPECT_FALSE(run.failed) << run.err;
  // Proc never ends the dialog itself; IDOK comes from the run finishing once the timer is gone.
  EXPECT_EQ(run.result, IDOK);
  EXPECT_EQ(run.log.events, (std::vector<std::string>{"select 23 2", "track 8", "start"}));
  EXPECT_EQ(run.log.ticks, 3);
  EXPECT_NE(run.out.find("Test: Done"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("Processing 2"), std::string::npos) << run.err;  // progress from the status box
}

TEST(CommandLine, RefusalsStopBeforeAnythingElseHappens) {
  struct Case {
    const char* name;
    std::function<void(vav::ui::CommandLineFrontEnd&)> setup;
    const char* message;
  };
  const Case cases[] = {
      {"unknown item", [](auto& cli) { cli.AddSelect("Layer", "4"); cli.AddClick("Start"); }, "has no item \"4\""},
      {"ambiguous label", [](auto& cli) { cli.AddSelect("Threads", "1"); cli.AddClick("Start"); }, "say which group"},
      {"trackbar out of range", [](auto& cli) { cli.AddTrackbar("Bitrate", 51); cli.AddClick("Start"); },
       "from 4 to 50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = RunWith(c.setup);
    EXPECT_TRUE(run.failed);
    EXPECT_EQ(run.result, IDCANCEL);
    // Each case queues a click on Start after the bad action, so an empty record shows that
    // neither took effect.
    EXPECT_TRUE(run.log.events.empty());
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

TEST(CommandLine, ErrorMessageMarksFailureAndFilesAnswerInOrder) {
  vav::ui::CommandLineFrontEnd cli(stdout, stderr);
  cli.AddFileChoice("/a");
  cli.AddFileChoice("/b");
  std::string p;
  ASSERT_TRUE(cli.ChooseFile({}, &p));
  EXPECT_EQ(p, "/a");
  ASSERT_TRUE(cli.ChooseFile({}, &p));
  EXPECT_EQ(p, "/b");
  // Both queued paths are used up, so a third request is turned down, which alone does not count
  // as a failure.
  EXPECT_FALSE(cli.ChooseFile({}, &p));
  EXPECT_FALSE(cli.failed());
  // A plain MB_OK box marks the run failed, whereas the "Done" box with its information icon left
  // the earlier run successful.
  MessageBoxA(nullptr, "Can't build graph", "Brackwell", MB_OK);
  EXPECT_TRUE(cli.failed());
  EXPECT_EQ(cli.messages(), std::vector<std::string>{"Can't build graph"});
}

}  // namespace
}  // namespace ui_frontends_test
