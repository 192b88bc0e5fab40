// What a front end (headless driver, command line, GTK) supplies to the
// dialog model: running modal dialogs and choosing files. Message boxes go
// through the win32 message-box hook, which the front end installs too.
#pragma once

#include <string>

#include "win32/types.h"

namespace vav::ui {

struct FileDialogRequest {
  bool save = false;          // save dialog, else open dialog
  std::string filter;         // "Name|*.a;*.b|All|*.*||"
  std::string default_ext;    // without the dot; may be empty
  std::string initial_name;   // file name shown at first
  std::string initial_dir;
  DWORD flags = 0;
};

class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  // Runs the dialog until EndDialog (or until the front end gives up, with
  // EndDialog(IDCANCEL)).
  virtual void RunModal(HWND dialog) = 0;
  // True with the chosen path, false when the user cancels.
  virtual bool ChooseFile(const FileDialogRequest& request, std::string* path) = 0;
  // True when the names it answers are the files as named (a command line):
  // an open dialog's default extension is then never added.
  virtual bool NamesFilesExactly() const { return false; }
};

// Installs the front end (null: none); returns the previous one.
FrontEnd* SetFrontEnd(FrontEnd* front_end);
FrontEnd* CurrentFrontEnd();

}  // namespace vav::ui
