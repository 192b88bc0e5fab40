/*
 * Shows model dialogs as GTK windows and runs them modally. RunModal builds one widget per
 * control, then turns the GTK main loop until the dialog has ended. A user's action reaches a
 * signal handler, which updates the model where needed, sends the matching Win32-style message to
 * the dialog, and lets Sync copy the model back into the widgets. Handlers find the current dialog
 * through one global pointer, which RunModal saves and restores so that dialogs can nest. Message
 * boxes and file choosers take the current window as their parent.
 */
#include "ui/frontend_gtk.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "win32/system.h"

namespace vav::ui {

namespace {

// One dialog on screen: its widgets by control, kept in step with the model.
struct Shown {
  // Kept as a handle and looked up again by Alive, because handling a message can end the dialog.
  HWND dialog = nullptr;
  GtkWidget* window = nullptr;
  // Keys are borrowed from the dialog's controls and values belong to the window's widget tree, so
  // neither is freed through this map.
  std::map<Window*, GtkWidget*> widgets;
  std::map<UINT_PTR, guint> timers;  // model timer id -> GLib source
  bool syncing = false;              // model -> widgets in progress: ignore signals
  // Set by Sync once the dialog has ended; RunModal's loop stops on it.
  bool closed = false;
};

// The innermost running dialog, or null when none runs. It points into RunModal's stack frame, so
// that function must put the outer value back before it returns.
Shown* g_shown = nullptr;

// Gives null both for a handle that no longer resolves and for a dialog that has ended but still
// exists. Call it again after sending a message rather than keeping the pointer.
Dialog* Alive(Shown* s) {
  Dialog* d = DialogFromHandle(s->dialog);
  return d && !d->ended() ? d : nullptr;
}

void Sync(Shown* s);

// The handler may change controls, end the dialog or open a nested one, so the widgets are
// refreshed after it returns. `s` is passed in rather than read again from g_shown, which keeps
// the refresh on the dialog that got the message.
void Send(Shown* s, UINT msg, WPARAM wparam, LPARAM lparam) {
  SendMessageA(s->dialog, msg, wparam, lparam);
  Sync(s);
}

gboolean OnTimer(gpointer data) {
  auto* s = g_shown;
  const auto id = static_cast<UINT_PTR>(reinterpret_cast<uintptr_t>(data));
  Dialog* d = s ? Alive(s) : nullptr;
  // Sources are removed through SyncTimers, never by the return value. Returning G_SOURCE_REMOVE
  // would leave a dead source id in the map, to be removed a second time later.
  if (!d || !d->timers().count(id)) return G_SOURCE_CONTINUE;  // Sync removes stale sources
  Send(s, WM_TIMER, id, 0);
  return G_SOURCE_CONTINUE;
}

// Makes the GLib sources match the model's timers: stale ones go first, then missing ones are
// started. A null `d` removes them all, which is how RunModal cleans up.
void SyncTimers(Shown* s, Dialog* d) {
  for (auto it = s->timers.begin(); it != s->timers.end();) {
    if (!d || !d->timers().count(it->first)) {
      g_source_remove(it->second);
      it = s->timers.erase(it);
    } else {
      ++it;
    }
  }
  if (!d) return;
  // A period of 0 becomes 1 ms, since a zero interval would be ready on every turn of the loop.
  // The id travels inside the data pointer, so nothing has to be allocated or freed.
  for (const auto& [id, period] : d->timers())
    if (!s->timers.count(id))
      s->timers[id] = g_timeout_add(period ? period : 1, OnTimer, reinterpret_cast<gpointer>(static_cast<uintptr_t>(id)));
}

// Copies the whole model into the widgets, and is called after every message as well as before and
// after the window is first shown.
void Sync(Shown* s) {
  Dialog* d = Alive(s);
  SyncTimers(s, d);
  // The widgets are left alone here, as their control pointers may already be gone.
  if (!d) {
    s->closed = true;
    return;
  }
  // The setters below emit the same signals as the user does. Without this flag a refresh would
  // send messages to the dialog, which would start another refresh.
  s->syncing = true;
  for (auto& [w, widget] : s->widgets) {
    gtk_widget_set_sensitive(widget, w->enabled());
    gtk_widget_set_visible(widget, w->visible());
    switch (w->kind()) {
      case ControlKind::Static:
        gtk_label_set_text(GTK_LABEL(widget), w->text().c_str());
        break;
      case ControlKind::GroupBox:
        gtk_frame_set_label(GTK_FRAME(widget), w->text().empty() ? nullptr : w->text().c_str());
        break;
      case ControlKind::Button:
        gtk_button_set_label(GTK_BUTTON(widget), w->text().c_str());
        break;
      case ControlKind::Edit:
        // Rewriting the text moves the cursor, so an entry that already matches, as it does right
        // after typing, is left as it is.
        if (w->text() != gtk_entry_get_text(GTK_ENTRY(widget))) gtk_entry_set_text(GTK_ENTRY(widget), w->text().c_str());
        break;
      case ControlKind::ComboBox: {
        auto* combo = GTK_COMBO_BOX_TEXT(widget);
        // The list is rebuilt each time, and the selection comes last because it indexes the rows
        // just added. A selection of -1 leaves no row active.
        gtk_combo_box_text_remove_all(combo);
        for (const auto& item : w->items()) gtk_combo_box_text_append_text(combo, item.text.c_str());
        gtk_combo_box_set_active(GTK_COMBO_BOX(widget), w->selection());
        break;
      }
      case ControlKind::Trackbar:
        // The upper end stays at least one above the lower, so a model range of 0 to 0 becomes 0
        // to 1.
        gtk_range_set_range(GTK_RANGE(widget), w->range_min(), std::max(w->range_min() + 1, w->range_max()));
        gtk_range_set_value(GTK_RANGE(widget), w->position());
        break;
      case ControlKind::ProgressBar: {
        // A span of at least 1 avoids dividing by zero on an empty range. With a range of 100 to
        // 300 and position 150, the fraction is 50 / 200 = 0.25.
        const int span = std::max(1, w->range_max() - w->range_min());
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(widget), double(w->position() - w->range_min()) / span);
        break;
      }
    }
  }
  s->syncing = false;
}

Window* ControlOf(GtkWidget* widget) { return static_cast<Window*>(g_object_get_data(G_OBJECT(widget), "vav-control")); }

void OnClicked(GtkWidget* widget, gpointer) {
  Shown* s = g_shown;
  Window* w = ControlOf(widget);
  if (!s || s->syncing || !Alive(s) || !w->enabled()) return;
  // The low word carries the control id and the high word the notification code, with the
  // control's handle in lparam, as WM_COMMAND expects.
  Send(s, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(w->id()), BN_CLICKED), reinterpret_cast<LPARAM>(static_cast<HWND>(w)));
}

void OnComboChanged(GtkComboBox* combo, gpointer) {
  Shown* s = g_shown;
  Window* w = ControlOf(GTK_WIDGET(combo));
  if (!s || s->syncing || !Alive(s)) return;
  const int index = gtk_combo_box_get_active(combo);
  // A negative index means no row is active, so there is no selection to report.
  if (index < 0) return;
  // The model takes the new row before the message goes out. Otherwise the dialog would read the
  // old selection, and the Sync that follows would put it back on screen.
  w->Handle(CB_SETCURSEL, static_cast<WPARAM>(index), 0);
  Send(s, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(w->id()), CBN_SELCHANGE), reinterpret_cast<LPARAM>(static_cast<HWND>(w)));
}

void OnScaleChanged(GtkRange* range, gpointer) {
  Shown* s = g_shown;
  Window* w = ControlOf(GTK_WIDGET(range));
  if (!s || s->syncing || !Alive(s)) return;
  // Adding 0.5 before the cut rounds to the nearest step: 41.6 becomes 42 and 41.3 becomes 41.
  const int pos = static_cast<int>(gtk_range_get_value(range) + 0.5);
  w->Handle(TBM_SETPOS, TRUE, pos);
  // Sent directly, so the widgets are refreshed once, after the WM_NOTIFY below.
  SendMessageA(s->dialog, WM_HSCROLL, MAKEWPARAM(TB_THUMBTRACK, static_cast<WORD>(pos)), reinterpret_cast<LPARAM>(static_cast<HWND>(w)));
  // `hdr` can live on the stack because the message is handled before Send returns.
  NMHDR hdr{w, static_cast<UINT_PTR>(w->id()), NM_CUSTOMDRAW};
  Send(s, WM_NOTIFY, static_cast<WPARAM>(w->id()), reinterpret_cast<LPARAM>(&hdr));
}

void OnEntryChanged(GtkEditable* editable, gpointer) {
  Shown* s = g_shown;
  Window* w = ControlOf(GTK_WIDGET(editable));
  if (!s || s->syncing || !Alive(s)) return;
  // Stored first so that the EN_CHANGE handler sees the new text and Sync finds model and entry
  // already equal.
  w->set_text(gtk_entry_get_text(GTK_ENTRY(editable)));
  Send(s, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(w->id()), EN_CHANGE), reinterpret_cast<LPARAM>(static_cast<HWND>(w)));
}

// Closing the window counts as Cancel. Sync then sees the ended dialog and sets `closed`;
// returning TRUE stops GTK from destroying the window itself.
gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer) {
  if (Shown* s = g_shown) {
    if (Dialog* d = Alive(s)) d->End(IDCANCEL);
    Sync(s);
  }
  return TRUE;  // the loop destroys the window
}

// Pixels per four horizontal and eight vertical dialog units: the average
// width of the letters and the height of a line in `widget`'s font.
struct DialogMetrics {
  // These values stay in use when the font measures as empty.
  int base_x = 6, base_y = 13;
  // Adding half the divisor rounds to the nearest pixel: 50 units at base_x 7 give (350 + 2) / 4 =
  // 88.
  int X(int units) const { return (units * base_x + 2) / 4; }
  int Y(int units) const { return (units * base_y + 4) / 8; }
};

// `widget` must already sit inside the styled window, or the layout would use the theme's font
// instead of the dialog's.
DialogMetrics MeasureFont(GtkWidget* widget) {
  DialogMetrics m;
  PangoLayout* layout = gtk_widget_create_pango_layout(widget, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  int width = 0, height = 0;
  pango_layout_get_pixel_size(layout, &width, &height);
  g_object_unref(layout);
  // The text has 52 letters, so this is the width divided by 52, rounded: 338 pixels give 338 / 26
  // = 13, then (13 + 1) / 2 = 7.
  if (width > 0) m.base_x = (width / 26 + 1) / 2;
  if (height > 0) m.base_y = height;
  return m;
}

// The template's font size for everything in the window, and controls as
// compact as the classic ones: the theme's padding would not fit rows that
// are one line and a few pixels apart.
void StyleDialog(GtkWidget* window, int points) {
  // The provider below applies to the whole screen; this class limits its rules to dialog windows.
  gtk_style_context_add_class(gtk_widget_get_style_context(window), "vav-dialog");
  const std::string css =
      ".vav-dialog * { font-family: Sans; font-size: " + std::to_string(points > 0 ? points : 8) +
      "pt; }\n"
      ".vav-dialog entry, .vav-dialog button { min-height: 0; padding: 0 4px; }\n"
      ".vav-dialog combobox button { min-height: 0; padding: 0 2px 0 4px; }\n"
      ".vav-dialog combobox arrow { min-height: 0; min-width: 10px; }\n"
      ".vav-dialog scale { min-height: 0; padding: 0; }\n"
      ".vav-dialog scale slider { min-height: 10px; min-width: 10px; margin: -4px; }\n"
      ".vav-dialog progressbar trough, .vav-dialog progressbar progress { min-height: 4px; }\n"
      ".vav-dialog frame > label { padding: 0 2px; }\n";
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window), GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The screen keeps its own reference to the provider.
  g_object_unref(provider);
}

// Creates the widget and connects its signals. Ranges, list items and the enabled state are filled
// in by the first Sync.
GtkWidget* MakeWidget(Window* w) {
  GtkWidget* widget = nullptr;
  switch (w->kind()) {
    case ControlKind::Static:
      widget = gtk_label_new(w->text().c_str());
      gtk_label_set_xalign(GTK_LABEL(widget), (w->style() & SS_RIGHT) ? 1.0f : 0.0f);
      break;
    case ControlKind::GroupBox:
      widget = gtk_frame_new(w->text().empty() ? nullptr : w->text().c_str());
      break;
    case ControlKind::Button:
      widget = gtk_button_new_with_label(w->text().c_str());
      g_signal_connect(widget, "clicked", G_CALLBACK(OnClicked), nullptr);
      break;
    case ControlKind::Edit:
      widget = gtk_entry_new();
      gtk_editable_set_editable(GTK_EDITABLE(widget), !(w->style() & ES_READONLY));
      g_signal_connect(widget, "changed", G_CALLBACK(OnEntryChanged), nullptr);
      break;
    case ControlKind::ComboBox: {
      widget = gtk_combo_box_text_new();
      // The list keeps the template's width; a longer item is shortened.
      GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(widget));
      for (GList* c = cells; c; c = c->next) g_object_set(c->data, "ellipsize", PANGO_ELLIPSIZE_END, nullptr);
      // Frees the list nodes alone; the renderers belong to the combo box.
      g_list_free(cells);
      g_signal_connect(widget, "changed", G_CALLBACK(OnComboChanged), nullptr);
      break;
    }
    case ControlKind::Trackbar:
      // The limits are placeholders until Sync sets the model's range.
      widget = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0, 100, 1);
      gtk_scale_set_draw_value(GTK_SCALE(widget), FALSE);
      g_signal_connect(widget, "value-changed", G_CALLBACK(OnScaleChanged), nullptr);
      break;
    case ControlKind::ProgressBar:
      widget = gtk_progress_bar_new();
      break;
  }
  // ControlOf reads this back in the handlers, so it must be set before the widget can emit a
  // signal.
  g_object_set_data(G_OBJECT(widget), "vav-control", w);
  return widget;
}

struct ScreenshotRequest {
  std::string path;
  std::function<void(const std::vector<GtkFrontEnd::Placement>&)>* inspect;
};

// Runs once from a timer: reports the layout to `inspect` if one is set, saves the window as a
// PNG, then ends the dialog with IDCANCEL so that RunModal returns.
gboolean TakeScreenshot(gpointer data) {
  auto* self = static_cast<ScreenshotRequest*>(data);
  Shown* s = g_shown;
  if (s && s->window && *self->inspect) {
    std::vector<GtkFrontEnd::Placement> placed;
    for (const auto& [w, widget] : s->widgets) {
      GtkAllocation a;
      gtk_widget_get_allocation(widget, &a);
      int min_w = 0, nat_w = 0, min_h = 0, nat_h = 0;
      gtk_widget_get_preferred_width(widget, &min_w, &nat_w);
      // The natural height is asked for at the width really given, as it can depend on that width.
      gtk_widget_get_preferred_height_for_width(widget, a.width, &min_h, &nat_h);
      placed.push_back({w->id(), w->kind(), w->text(), w->rect(), a.x, a.y, a.width, a.height, nat_w, nat_h});
    }
    (*self->inspect)(placed);
  }
  if (s && s->window) {
    GdkWindow* gw = gtk_widget_get_window(s->window);
    const int width = gdk_window_get_width(gw), height = gdk_window_get_height(gw);
    if (GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gw, 0, 0, width, height)) {
      gdk_pixbuf_save(pixbuf, self->path.c_str(), "png", nullptr, nullptr);
      g_object_unref(pixbuf);
    }
    if (Dialog* d = Alive(s)) d->End(IDCANCEL);
    Sync(s);
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

// Initializes GTK and returns false when that fails, for instance without a display. It has to
// succeed before any window is made.
bool GtkFrontEnd::Available(int* argc, char*** argv) { return gtk_init_check(argc, argv) != FALSE; }

// The hook keeps this object's address, so the object must stay in place until its destructor
// runs.
GtkFrontEnd::GtkFrontEnd() : previous_(SetFrontEnd(this)) {
  vav::win32::SetMessageBoxHook(&GtkFrontEnd::MessageBoxHook, this);
}

GtkFrontEnd::~GtkFrontEnd() {
  vav::win32::SetMessageBoxHook(nullptr, nullptr);
  SetFrontEnd(previous_);
}

int GtkFrontEnd::MessageBoxHook(void* context, HWND, const char* text, const char* caption, UINT type) {
  auto* self = static_cast<GtkFrontEnd*>(context);
  GtkMessageType kind = GTK_MESSAGE_OTHER;
  // The icon sits in bits 4 to 7 and the button set in bits 0 to 3: 0x24 is MB_ICONQUESTION (0x20)
  // with MB_YESNO (0x4).
  switch (type & 0xF0) {
    case MB_ICONERROR:
      kind = GTK_MESSAGE_ERROR;
      break;
    case MB_ICONWARNING:
      kind = GTK_MESSAGE_WARNING;
      break;
    case MB_ICONINFORMATION:
      kind = GTK_MESSAGE_INFO;
      break;
    case MB_ICONQUESTION:
      kind = GTK_MESSAGE_QUESTION;
      break;
    default:
      break;
  }
  const bool yes_no = (type & 0xF) == MB_YESNO || (type & 0xF) == MB_YESNOCANCEL;
  GtkWidget* box = gtk_message_dialog_new(self->window_ ? GTK_WINDOW(self->window_) : nullptr, GTK_DIALOG_MODAL, kind,
                                          yes_no ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s", text ? text : "");
  if (caption) gtk_window_set_title(GTK_WINDOW(box), caption);
  // Runs a nested main loop, so the current dialog's timers go on firing while the box is open.
  const int answer = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  if (yes_no) return answer == GTK_RESPONSE_YES ? IDYES : IDNO;
  return IDOK;
}

// Blocks until the dialog ends; an unknown handle returns at once. Calls may nest, since a message
// handler can open another dialog from inside the loop below.
void GtkFrontEnd::RunModal(HWND dialog) {
  Dialog* d = DialogFromHandle(dialog);
  if (!d) return;
  Shown shown;
  shown.dialog = dialog;
  Shown* outer = g_shown;
  g_shown = &shown;
  const DialogTemplate& t = d->dialog_template();
  shown.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(shown.window), d->text().c_str());
  gtk_window_set_resizable(GTK_WINDOW(shown.window), FALSE);
  // The style has to be in place before MeasureFont, because every position and size below comes
  // from the measured font.
  StyleDialog(shown.window, t.font_size);
  GtkWidget* fixed = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(shown.window), fixed);
  const DialogMetrics m = MeasureFont(fixed);
  gtk_widget_set_size_request(fixed, m.X(t.cx), m.Y(t.cy));
  for (const auto& c : d->controls()) {
    GtkWidget* widget = MakeWidget(c.get());
    // The model keeps dialog units; only the window works in pixels.
    const RECT r = c->rect();
    int height = r.bottom - r.top;
    // A drop-down list's rectangle includes its open list; closed it is
    // one line high, as an edit field.
    if (c->kind() == ControlKind::ComboBox) height = std::min(height, 12);
    gtk_widget_set_size_request(widget, m.X(r.right - r.left), m.Y(height));
    gtk_fixed_put(GTK_FIXED(fixed), widget, m.X(r.left), m.Y(r.top));
    shown.widgets[c.get()] = widget;
  }
  g_signal_connect(shown.window, "delete-event", G_CALLBACK(OnDelete), nullptr);
  // Fills the widgets and starts the timers before the window appears. If the dialog has already
  // ended, this sets `closed` and the loop below never runs.
  Sync(&shown);
  gtk_widget_show_all(shown.window);
  Sync(&shown);  // show_all made hidden controls visible
  // Boxes and choosers opened from now on get this window as parent; the outer one is put back at
  // the end.
  void* outer_window = window_;
  window_ = shown.window;
  ScreenshotRequest shot{screenshot_, &inspect_};
  if (!screenshot_.empty()) g_timeout_add(screenshot_delay_ms_, TakeScreenshot, &shot);
  while (!shown.closed && Alive(&shown)) gtk_main_iteration_do(TRUE);
  // A source left running would fire after `shown` is gone and reach the outer dialog through
  // g_shown.
  SyncTimers(&shown, nullptr);
  gtk_widget_destroy(shown.window);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  // Restored after the pending events are drained, so late events of this window do not reach the
  // outer dialog.
  window_ = outer_window;
  g_shown = outer;
  // Keeps the next dialog from being captured and closed as well.
  screenshot_.clear();
}

// Returns true with a non-empty `*path` when the user accepts a file. On cancel `*path` is not
// touched.
bool GtkFrontEnd::ChooseFile(const FileDialogRequest& request, std::string* path) {
  GtkWidget* chooser = gtk_file_chooser_dialog_new(
      request.save ? "Save" : "Open", window_ ? GTK_WINDOW(window_) : nullptr,
      request.save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
      request.save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  // "Name|pattern;pattern|Name|pattern||"
  std::vector<std::string> parts;
  std::string part;
  // A part is stored when its closing bar is read, so text after the last bar is dropped.
  // "Images|*.png;*.jpg||" gives "Images", "*.png;*.jpg" and an empty part.
  for (char c : request.filter) {
    if (c == '|') parts.push_back(part), part.clear();
    else part += c;
  }
  // Takes the parts in pairs of name and patterns. An empty name ends the list, and a last part
  // without a partner is ignored.
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    if (parts[i].empty()) break;
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, parts[i].c_str());
    std::string pattern;
    // The added semicolon flushes the last pattern through the same branch: "*.png;*.jpg" yields
    // both, and empty patterns are skipped.
    for (char c : parts[i + 1] + ";") {
      if (c != ';') {
        pattern += c;
        continue;
      }
      if (!pattern.empty()) gtk_file_filter_add_pattern(f, pattern.c_str());
      pattern.clear();
    }
    // The chooser takes ownership of the filter.
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), f);
  }
  if (request.save && !request.initial_name.empty()) {
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), request.initial_name.c_str());
  }
  if (!request.initial_dir.empty()) {
    gchar* dir = g_path_get_dirname(request.initial_dir.c_str());
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), dir);
    g_free(dir);
  }
  bool ok = false;
  if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    // The name can be null even after accepting, when the choice has no local path; `ok` then
    // stays false.
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
      *path = name;
      g_free(name);
      ok = !path->empty();
    }
  }
  gtk_widget_destroy(chooser);
  return ok;
}

}  // namespace vav::ui
