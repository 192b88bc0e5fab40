// A dialog is data: a table of controls (id, kind, text, rectangle in dialog
// units, style, initial state) kept beside the code that uses it, and a
// module's resource table that finds dialogs and strings by their ids.
#pragma once

#include <cstddef>

#include "win32/types.h"

namespace vav::ui {

enum class ControlKind { Static, GroupBox, Button, Edit, ComboBox, Trackbar, ProgressBar };

struct ControlTemplate {
  int id;
  ControlKind kind;
  const char* text;  // UTF-8; null for none
  int x, y, cx, cy;  // dialog units
  DWORD style = 0;
  bool enabled = true;  // initial state
  bool visible = true;
};

struct DialogTemplate {
  int id;
  const char* caption;
  int cx, cy;  // dialog units
  const char* font;
  int font_size;
  DWORD style;
  const ControlTemplate* controls;
  size_t control_count;
};

struct DialogResource {
  int id;
  const DialogTemplate* dialog;
};
struct StringResource {
  int id;
  const char* text;
};

// The resources of one module (plug-in or program): looked up by id, as
// dialog and string resources are.
struct ResourceTable {
  const DialogResource* dialogs;
  size_t dialog_count;
  const StringResource* strings;
  size_t string_count;

  const DialogTemplate* FindDialog(int id) const;
  const char* FindString(int id) const;  // null when missing
};

// Dialog units to pixels for the dialogs' 8-point font (4 horizontal units are
// one average character of 6 pixels, 8 vertical units one line of 13 pixels).
constexpr LONG DialogUnitsToPixelsX(int units) { return units * 6 / 4; }
constexpr LONG DialogUnitsToPixelsY(int units) { return units * 13 / 8; }

}  // namespace vav::ui
