// The command-line front end: it plays the user of a modal dialog from a list
// of actions (answer file dialogs, click buttons, select list items by their
// text, move trackbars), prints message boxes, and then runs the dialog's
// timers in real time, showing its progress on the terminal until no timer is
// left. A list or trackbar is named by its label's text ("Layer"), by
// "Group/Label" when the label is not unique ("Audio encoder settings/Thread
// Number"), or by its control id. On a terminal progress is one line kept
// up to date; elsewhere a progress line is printed every few seconds.
// RequestStop (safe from a signal handler) clicks the dialog's "Stop" button
// at the next timer tick, as a user would.
#pragma once

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "ui/front_end.h"
#include "ui/window.h"

namespace vav::ui {

class CommandLineFrontEnd : public FrontEnd {
 public:
  // Installs itself as the front end and the message-box handler.
  CommandLineFrontEnd(FILE* out = stdout, FILE* err = stderr);
  ~CommandLineFrontEnd() override;
  CommandLineFrontEnd(const CommandLineFrontEnd&) = delete;
  CommandLineFrontEnd& operator=(const CommandLineFrontEnd&) = delete;

  // Answers the next file dialog (in order of asking).
  void AddFileChoice(std::string path) { files_.push_back(std::move(path)); }
  // Actions done in order once the dialog is shown.
  void AddClick(std::string button) { actions_.push_back({Action::Click, std::move(button), {}}); }
  void AddSelect(std::string list, std::string item) { actions_.push_back({Action::Select, std::move(list), std::move(item)}); }
  void AddTrackbar(std::string trackbar, int position) {
    actions_.push_back({Action::Trackbar, std::move(trackbar), std::to_string(position)});
  }
  // Shows progress (default: yes).
  void set_show_progress(bool show) { show_progress_ = show; }
  // Seconds between progress lines when standard error is not a terminal.
  void set_progress_interval(double seconds) { progress_interval_ = seconds; }
  // Asks for the dialog to be stopped; async-signal-safe.
  static void RequestStop();
  // True when a stop was requested while the dialog ran.
  bool stopped_by_request() const { return stopped_by_request_; }
  // With `list_only`, the dialog's lists and their items are printed and the
  // dialog is closed without any action.
  void set_list_only(bool list_only) { list_only_ = list_only; }

  // True when an action could not be done or a message box that is not an
  // information box was shown.
  bool failed() const { return failed_; }
  const std::vector<std::string>& messages() const { return messages_; }

  void RunModal(HWND dialog) override;
  bool ChooseFile(const FileDialogRequest& request, std::string* path) override;
  // A name on the command line is the file.
  bool NamesFilesExactly() const override { return true; }

  // The control a name refers to (see above), or null with the reason.
  static Window* FindControl(HWND dialog, const std::string& name, ControlKind kind, std::string* why);
  // Prints every list with its label, its items and the one selected.
  static void PrintLists(HWND dialog, FILE* out);

 private:
  struct Action {
    enum Kind { Click, Select, Trackbar } kind;
    std::string target, value;
  };
  static int MessageBoxHook(void* context, HWND owner, const char* text, const char* caption, UINT type);
  bool Apply(HWND dialog, const Action& action);
  void ShowProgress(HWND dialog, bool final_line = false);
  // Ends the progress line on the terminal, when one is shown.
  void EndProgressLine();

  FILE* out_;
  FILE* err_;
  FrontEnd* previous_;
  std::deque<std::string> files_;
  std::vector<Action> actions_;
  std::vector<std::string> messages_;
  bool show_progress_ = true;
  bool terminal_;
  double progress_interval_ = 5.0;
  double last_line_time_ = -1e9;
  HWND dialog_ = nullptr;
  bool list_only_ = false;
  bool failed_ = false;
  bool stopped_by_request_ = false;
  std::string last_progress_;
};

}  // namespace vav::ui
