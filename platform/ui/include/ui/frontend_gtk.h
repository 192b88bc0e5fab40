// The GTK 3 front end (library vav_ui_gtk, built when GTK is found): each
// modal dialog becomes a window laid out from its template, message boxes and
// file dialogs are GTK dialogs, timers run on the GTK main loop. The window
// mirrors the model after every message, so a dialog needs no GTK code.
// Dialog units come from the real metrics of the font the window uses (the
// desktop's sans face at the template's point size): four horizontal units are
// one average character, eight vertical units one line.
#pragma once

#include <functional>
#include <string>
#include <vector>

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
  // For tests: where each control was placed on screen (pixels) and the size
  // its content asks for (a label's or button's text, a list's longest item).
  struct Placement {
    int id;
    ControlKind kind;
    std::string text;
    RECT rect;  // the template's rectangle, dialog units
    int x, y, width, height;
    int wanted_width, wanted_height;
  };
  // Called with the placements when the screenshot is taken.
  void set_inspector(std::function<void(const std::vector<Placement>&)> inspect) { inspect_ = std::move(inspect); }

 private:
  static int MessageBoxHook(void* context, HWND owner, const char* text, const char* caption, UINT type);
  FrontEnd* previous_;
  std::string screenshot_;
  unsigned screenshot_delay_ms_ = 0;
  std::function<void(const std::vector<Placement>&)> inspect_;
  void* window_ = nullptr;  // the GtkWindow of the dialog being run
};

}  // namespace vav::ui
