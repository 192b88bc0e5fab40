// The GTK 3 front end (library vav_ui_gtk, built when GTK is found): each
// modal dialog becomes a window laid out from its template, message boxes and
// file dialogs are GTK dialogs, timers run on the GTK main loop. The window
// mirrors the model after every message, so a dialog needs no GTK code.
#pragma once

#include <string>

#include "ui/front_end.h"
#include "ui/window.h"

namespace vav::ui {

class GtkFrontEnd : public FrontEnd {
 public:
  // False when no display can be opened.
  static bool Available(int* argc, char*** argv);
  // Installs itself as the front end and the message-box handler.
  GtkFrontEnd();
  ~GtkFrontEnd() override;
  GtkFrontEnd(const GtkFrontEnd&) = delete;
  GtkFrontEnd& operator=(const GtkFrontEnd&) = delete;

  void RunModal(HWND dialog) override;
  bool ChooseFile(const FileDialogRequest& request, std::string* path) override;

  // For tests: after `delay_ms` in the modal loop the window is saved as a PNG
  // at `png_path` and the dialog is closed with IDCANCEL.
  void ScreenshotAndClose(std::string png_path, unsigned delay_ms) {
    screenshot_ = std::move(png_path);
    screenshot_delay_ms_ = delay_ms;
  }

 private:
  static int MessageBoxHook(void* context, HWND owner, const char* text, const char* caption, UINT type);
  FrontEnd* previous_;
  std::string screenshot_;
  unsigned screenshot_delay_ms_ = 0;
  void* window_ = nullptr;  // the GtkWindow of the dialog being run
};

}  // namespace vav::ui
