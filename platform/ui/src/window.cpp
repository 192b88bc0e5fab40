/*
 * Emulates the part of the Win32 window API that dialogs need, keeping windows as plain objects in
 * memory. An HWND is a pointer to a Window, and a shared, mutex-guarded set of live windows
 * decides whether a handle may be used. The global functions look a handle up there, then touch
 * the object or send it a message, which a control answers from its own state and a dialog hands
 * to its DLGPROC. Dialogs own their controls. A modal run also needs a front end, which must be
 * installed before RunDialogModal can return a real result.
 */
#include "ui/window.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <strings.h>

#include "ui/front_end.h"

namespace vav::ui {

namespace {

// Handles are checked against the windows alive, so a stale handle is harmless.
std::mutex g_windows_mutex;
// Holds dialogs and their controls alike, without owning them.
std::set<const HWND__*> g_windows;
std::atomic<FrontEnd*> g_front_end{nullptr};

void Track(const Window* w) {
  std::lock_guard<std::mutex> lock(g_windows_mutex);
  g_windows.insert(w);
}

void Untrack(const Window* w) {
  std::lock_guard<std::mutex> lock(g_windows_mutex);
  g_windows.erase(w);
}

// Copies text into a caller's buffer of `size` bytes, always terminated.
int CopyOut(const std::string& text, char* buffer, size_t size) {
  // Size 0 must leave here, since size - 1 below would wrap around. With size 4, "Volume" is
  // copied as "Vol" and 3 is returned.
  if (!buffer || size == 0) return 0;
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = 0;
  return static_cast<int>(n);
}

RECT Rect(int x, int y, int cx, int cy) { return RECT{x, y, x + cx, y + cy}; }

// WPARAM is unsigned, so an index of -1 arrives as a huge value and fails this one comparison.
bool ValidIndex(WPARAM index, size_t count) { return index < count; }

}  // namespace

const DialogTemplate* ResourceTable::FindDialog(int id) const {
  for (size_t i = 0; i < dialog_count; ++i)
    if (dialogs[i].id == id) return dialogs[i].dialog;
  return nullptr;
}

const char* ResourceTable::FindString(int id) const {
  for (size_t i = 0; i < string_count; ++i)
    if (strings[i].id == id) return strings[i].text;
  return nullptr;
}

LONG_PTR Window::user_data(int index) const {
  // Uses find rather than operator[], so reading an index that was never set gives 0 without
  // adding an entry.
  auto it = user_data_.find(index);
  return it == user_data_.end() ? 0 : it->second;
}

LONG_PTR Window::set_user_data(int index, LONG_PTR value) {
  const LONG_PTR old = user_data(index);
  user_data_[index] = value;
  return old;
}

// Text messages are answered first and alike for every kind of control; the rest depend on the
// kind, and a kind without a handler answers 0.
LRESULT Window::Handle(UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_SETTEXT:
      text_ = lparam ? reinterpret_cast<const char*>(lparam) : "";
      return TRUE;
    case WM_GETTEXT:
      return CopyOut(text_, reinterpret_cast<char*>(lparam), wparam);
    case WM_GETTEXTLENGTH:
      return static_cast<LRESULT>(text_.size());
    default:
      break;
  }
  switch (kind_) {
    case ControlKind::ComboBox:
      return HandleComboBox(msg, wparam, lparam);
    case ControlKind::Trackbar:
      return HandleTrackbar(msg, wparam, lparam);
    case ControlKind::ProgressBar:
      return HandleProgress(msg, wparam, lparam);
    default:
      return 0;
  }
}

LRESULT Window::HandleComboBox(UINT msg, WPARAM wparam, LPARAM lparam) {
  const auto text_of = [](LPARAM p) { return std::string(p ? reinterpret_cast<const char*>(p) : ""); };
  // Searches from after `start` (or from the first item), wrapping once, ignoring case.
  const auto find = [&](WPARAM start, const std::string& wanted, bool exact) -> LRESULT {
    const size_t n = items_.size();
    // A start of -1 is huge as a WPARAM and so begins at item 0. With 3 items and start 1 the
    // order is 2, 0, 1, so the start item itself is tried last.
    const size_t first = start < n ? start + 1 : 0;
    for (size_t k = 0; k < n; ++k) {
      const size_t i = (first + k) % n;
      const std::string& t = items_[i].text;
      // The length check keeps an item shorter than the wanted prefix from matching. An empty
      // prefix matches the first item tried.
      if (exact ? strcasecmp(t.c_str(), wanted.c_str()) == 0
                : t.size() >= wanted.size() && strncasecmp(t.c_str(), wanted.c_str(), wanted.size()) == 0)
        return static_cast<LRESULT>(i);
    }
    return CB_ERR;
  };
  switch (msg) {
    case CB_ADDSTRING:
      items_.push_back({text_of(lparam), 0});
      return static_cast<LRESULT>(items_.size() - 1);
    case CB_INSERTSTRING: {
      // An index of -1 appends. An index equal to the item count is also valid and does the same.
      size_t index = wparam == static_cast<WPARAM>(-1) ? items_.size() : wparam;
      if (index > items_.size()) return CB_ERR;
      items_.insert(items_.begin() + static_cast<ptrdiff_t>(index), {text_of(lparam), 0});
      // Keeps the same item selected: with item 2 selected, an insert at 1 moves the selection to
      // 3. No selection (-1) is below every index and stays as it is.
      if (selection_ >= static_cast<int>(index)) ++selection_;
      return static_cast<LRESULT>(index);
    }
    case CB_DELETESTRING:
      if (!ValidIndex(wparam, items_.size())) return CB_ERR;
      items_.erase(items_.begin() + static_cast<ptrdiff_t>(wparam));
      // Deleting the selected item clears the selection; deleting an earlier one shifts it down,
      // so selection 3 becomes 2 when item 1 goes.
      if (selection_ == static_cast<int>(wparam)) selection_ = -1;
      else if (selection_ > static_cast<int>(wparam)) --selection_;
      return static_cast<LRESULT>(items_.size());
    case CB_RESETCONTENT:
      items_.clear();
      selection_ = -1;
      return CB_OKAY;
    case CB_GETCOUNT:
      return static_cast<LRESULT>(items_.size());
    case CB_GETCURSEL:
      return selection_;
    case CB_SETCURSEL:
      // Passing -1 is the way to clear the selection, and it returns CB_ERR although the clearing
      // worked.
      if (!ValidIndex(wparam, items_.size())) {
        selection_ = -1;
        return CB_ERR;
      }
      selection_ = static_cast<int>(wparam);
      return selection_;
    case CB_GETITEMDATA:
      return ValidIndex(wparam, items_.size()) ? items_[wparam].data : CB_ERR;
    case CB_SETITEMDATA:
      if (!ValidIndex(wparam, items_.size())) return CB_ERR;
      items_[wparam].data = lparam;
      return CB_OKAY;
    case CB_GETLBTEXT:
      // The caller sizes the buffer with CB_GETLBTEXTLEN first.
      if (!ValidIndex(wparam, items_.size()) || !lparam) return CB_ERR;
      // The terminator is copied too, so the buffer needs one byte more than CB_GETLBTEXTLEN
      // reports.
      std::memcpy(reinterpret_cast<char*>(lparam), items_[wparam].text.c_str(), items_[wparam].text.size() + 1);
      return static_cast<LRESULT>(items_[wparam].text.size());
    case CB_GETLBTEXTLEN:
      return ValidIndex(wparam, items_.size()) ? static_cast<LRESULT>(items_[wparam].text.size()) : CB_ERR;
    case CB_FINDSTRINGEXACT:
      return find(wparam, text_of(lparam), true);
    case CB_FINDSTRING:
      return find(wparam, text_of(lparam), false);
    case CB_SELECTSTRING: {
      const LRESULT i = find(wparam, text_of(lparam), false);
      // A failed search leaves the current selection alone.
      if (i != CB_ERR) selection_ = static_cast<int>(i);
      return i;
    }
    default:
      return 0;
  }
}

LRESULT Window::HandleTrackbar(UINT msg, WPARAM, LPARAM lparam) {
  // std::clamp requires low <= high, which may not hold between separate minimum and maximum
  // messages. The max covers that: with minimum 50 and maximum still 0, the position becomes 50.
  const auto clamp = [&] { position_ = std::clamp(position_, range_min_, std::max(range_min_, range_max_)); };
  switch (msg) {
    case TBM_GETPOS:
      return position_;
    case TBM_GETRANGEMIN:
      return range_min_;
    case TBM_GETRANGEMAX:
      return range_max_;
    case TBM_SETPOS:
      position_ = static_cast<int>(lparam);
      clamp();
      return 0;
    case TBM_SETRANGE:
      // Each half is read as signed 16 bits, so 0xFFF6 means -10 and negative limits work.
      range_min_ = static_cast<int16_t>(LOWORD(static_cast<DWORD_PTR>(lparam)));
      range_max_ = static_cast<int16_t>(HIWORD(static_cast<DWORD_PTR>(lparam)));
      clamp();
      return 0;
    case TBM_SETRANGEMIN:
      range_min_ = static_cast<int>(lparam);
      clamp();
      return 0;
    case TBM_SETRANGEMAX:
      range_max_ = static_cast<int>(lparam);
      clamp();
      return 0;
    default:
      return 0;
  }
}

LRESULT Window::HandleProgress(UINT msg, WPARAM wparam, LPARAM lparam) {
  const auto clamp = [&] { position_ = std::clamp(position_, range_min_, std::max(range_min_, range_max_)); };
  // Taken before any change, because PBM_SETPOS and PBM_DELTAPOS return the previous position.
  const int old = position_;
  switch (msg) {
    case PBM_SETRANGE:
    case PBM_SETRANGE32: {
      // Must be packed before the limits are overwritten. Only the low 16 bits of each survive: a
      // limit of 100000 is reported as 34464.
      const LRESULT previous = MAKELPARAM(static_cast<WORD>(range_min_), static_cast<WORD>(range_max_));
      if (msg == PBM_SETRANGE) {
        // Unlike the trackbar's, these halves are unsigned: 0xFFF6 means 65526. Negative or larger
        // limits need PBM_SETRANGE32.
        range_min_ = LOWORD(static_cast<DWORD_PTR>(lparam));
        range_max_ = HIWORD(static_cast<DWORD_PTR>(lparam));
      } else {
        range_min_ = static_cast<int>(wparam);
        range_max_ = static_cast<int>(lparam);
      }
      clamp();
      return previous;
    }
    case PBM_SETPOS:
      position_ = static_cast<int>(wparam);
      clamp();
      return old;
    case PBM_DELTAPOS:
      // The cast to int restores the sign, so a negative step moves the bar back.
      position_ += static_cast<int>(wparam);
      clamp();
      return old;
    case PBM_GETPOS:
      return position_;
    case PBM_GETRANGE:
      return wparam ? range_min_ : range_max_;
    default:
      return 0;
  }
}

// Builds every control from the template with this dialog as parent, and registers the dialog
// itself last, once its controls exist.
Dialog::Dialog(const DialogTemplate& tmpl, Window* parent, DLGPROC proc)
    : Window(ControlKind::Static, tmpl.id, parent), tmpl_(tmpl), proc_(proc) {
  set_text(tmpl.caption ? tmpl.caption : "");
  set_rect(Rect(0, 0, tmpl.cx, tmpl.cy));
  set_style(tmpl.style);
  for (size_t i = 0; i < tmpl.control_count; ++i) {
    const ControlTemplate& c = tmpl.controls[i];
    auto w = std::make_unique<Window>(c.kind, c.id, this);
    w->set_text(c.text ? c.text : "");
    w->set_rect(Rect(c.x, c.y, c.cx, c.cy));
    w->set_style(c.style);
    // Either the template's flag or the WS_DISABLED style is enough to start the control disabled.
    w->set_enabled(c.enabled && !(c.style & WS_DISABLED));
    w->set_visible(c.visible);
    // The handle is the heap object's address, so it stays valid when the unique_ptr moves into
    // controls_.
    Track(w.get());
    controls_.push_back(std::move(w));
  }
  Track(this);
}

Dialog::~Dialog() {
  // This body runs before the members are destroyed, so no handle is still registered when its
  // control is freed.
  Untrack(this);
  for (auto& c : controls_) Untrack(c.get());
}

LRESULT Dialog::Handle(UINT msg, WPARAM wparam, LPARAM lparam) {
  // Text messages bypass the dialog procedure, so it cannot intercept them. Its result for other
  // messages is returned unchanged.
  if (msg == WM_SETTEXT || msg == WM_GETTEXT || msg == WM_GETTEXTLENGTH) return Window::Handle(msg, wparam, lparam);
  return proc_ ? proc_(this, msg, wparam, lparam) : 0;
}

// Searches this dialog's own controls, not those of child dialogs; with duplicate ids the first in
// template order wins.
Window* Dialog::Control(int id) const {
  for (auto& c : controls_)
    if (c->id() == id) return c.get();
  return nullptr;
}

Window* FromHandle(HWND hwnd) {
  if (!hwnd) return nullptr;
  std::lock_guard<std::mutex> lock(g_windows_mutex);
  // The set compares addresses only, so a stale pointer is never dereferenced. The lock ends with
  // this call, so the caller must see to it that the window is not destroyed while the result is
  // in use.
  return g_windows.count(hwnd) ? static_cast<Window*>(hwnd) : nullptr;
}

Dialog* DialogFromHandle(HWND hwnd) {
  Window* w = FromHandle(hwnd);
  // The IsDialog check must come before the downcast, as controls are registered in the same set.
  return w && w->IsDialog() ? static_cast<Dialog*>(w) : nullptr;
}

HWND CreateDialogFromTemplate(const DialogTemplate& tmpl, HWND parent, DLGPROC proc, LPARAM init_param) {
  Dialog* owner = DialogFromHandle(parent);
  auto* d = new Dialog(tmpl, owner, proc);
  // Linked before WM_INITDIALOG, so the owner already knows the child if the procedure destroys
  // either of them.
  if (owner) owner->children().push_back(d);
  HWND first = d->controls().empty() ? nullptr : d->controls().front().get();
  // The procedure's answer is ignored. It may end or even destroy the dialog here, so callers
  // should look the returned handle up again.
  d->Handle(WM_INITDIALOG, reinterpret_cast<WPARAM>(first), init_param);
  return d;
}

// Creates the dialog, lets the front end run it, then collects the result and destroys it. The
// answer is -1 without a front end, or if the dialog vanished or was never ended.
INT_PTR RunDialogModal(const DialogTemplate& tmpl, HWND parent, DLGPROC proc, LPARAM init_param) {
  HWND hwnd = CreateDialogFromTemplate(tmpl, parent, proc, init_param);
  FrontEnd* front = CurrentFrontEnd();
  // A dialog already ended during WM_INITDIALOG skips the loop and still delivers its result.
  if (front && DialogFromHandle(hwnd) && !DialogFromHandle(hwnd)->ended()) front->RunModal(hwnd);
  // Looked up afresh, because handlers may have destroyed the dialog while it ran.
  Dialog* d = DialogFromHandle(hwnd);
  INT_PTR result = -1;
  if (d) {
    if (d->ended()) result = d->result();
    DestroyWindow(hwnd);
  }
  return front ? result : -1;
}

// Returns the previous front end so that the caller can restore it. The pointer is not owned here
// and must outlive its installation.
FrontEnd* SetFrontEnd(FrontEnd* front_end) { return g_front_end.exchange(front_end); }
FrontEnd* CurrentFrontEnd() { return g_front_end.load(); }

}  // namespace vav::ui

using vav::ui::Dialog;
using vav::ui::DialogFromHandle;
using vav::ui::FromHandle;
using vav::ui::Window;

LRESULT SendMessageA(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  Window* w = FromHandle(hwnd);
  // Runs the handler directly on the calling thread. A stale handle gives 0, which can look like a
  // valid answer such as item index 0.
  return w ? w->Handle(msg, wparam, lparam) : 0;
}

LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT msg, WPARAM wparam, LPARAM lparam) {
  return SendMessageA(GetDlgItem(dialog, id), msg, wparam, lparam);
}

HWND GetDlgItem(HWND dialog, int id) {
  Dialog* d = DialogFromHandle(dialog);
  return d ? d->Control(id) : nullptr;
}

int GetDlgCtrlID(HWND control) {
  Window* w = FromHandle(control);
  return w ? w->id() : 0;
}

BOOL IsWindow(HWND hwnd) { return FromHandle(hwnd) ? TRUE : FALSE; }

BOOL SetWindowTextA(HWND hwnd, LPCSTR text) {
  return SendMessageA(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) ? TRUE : FALSE;
}

int GetWindowTextA(HWND hwnd, LPSTR buffer, int size) {
  // A negative size would turn into a huge WPARAM and defeat the limit in CopyOut.
  if (size <= 0) return 0;
  return static_cast<int>(SendMessageA(hwnd, WM_GETTEXT, static_cast<WPARAM>(size), reinterpret_cast<LPARAM>(buffer)));
}

int GetWindowTextLengthA(HWND hwnd) { return static_cast<int>(SendMessageA(hwnd, WM_GETTEXTLENGTH, 0, 0)); }

BOOL SetDlgItemTextA(HWND dialog, int id, LPCSTR text) { return SetWindowTextA(GetDlgItem(dialog, id), text); }

UINT GetDlgItemTextA(HWND dialog, int id, LPSTR buffer, int size) {
  // Terminated up front, because a missing control leaves the buffer untouched.
  if (buffer && size > 0) buffer[0] = 0;
  return static_cast<UINT>(GetWindowTextA(GetDlgItem(dialog, id), buffer, size));
}

BOOL EnableWindow(HWND hwnd, BOOL enable) {
  Window* w = FromHandle(hwnd);
  if (!w) return FALSE;
  // The result tells whether the window was disabled before, not whether the call succeeded.
  const BOOL was_disabled = w->enabled() ? FALSE : TRUE;
  w->set_enabled(enable != FALSE);
  return was_disabled;
}

BOOL IsWindowEnabled(HWND hwnd) {
  Window* w = FromHandle(hwnd);
  return w && w->enabled() ? TRUE : FALSE;
}

BOOL ShowWindow(HWND hwnd, int cmd) {
  Window* w = FromHandle(hwnd);
  if (!w) return FALSE;
  const BOOL was_visible = w->visible() ? TRUE : FALSE;
  // Every command other than SW_HIDE simply shows the window.
  w->set_visible(cmd != SW_HIDE);
  return was_visible;
}

BOOL IsWindowVisible(HWND hwnd) {
  Window* w = FromHandle(hwnd);
  return w && w->visible() ? TRUE : FALSE;
}

BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL) {
  Window* w = FromHandle(hwnd);
  if (!w) return FALSE;
  w->set_rect(RECT{x, y, x + width, y + height});
  return TRUE;
}

// Nothing is redrawn here; the call only checks the handle, and null is accepted.
BOOL InvalidateRect(HWND hwnd, const RECT*, BOOL) { return IsWindow(hwnd) || !hwnd ? TRUE : FALSE; }

// Destroys dialogs only; a control's handle is refused, since its dialog owns it.
BOOL DestroyWindow(HWND hwnd) {
  Dialog* d = DialogFromHandle(hwnd);
  if (!d) return FALSE;
  // A copy is needed, because each child removes itself from the parent's list while this loop
  // runs. A child already destroyed by a sibling's handler fails the lookup and is skipped.
  std::vector<Dialog*> children = d->children();
  for (Dialog* child : children) DestroyWindow(child);
  // Sent while the dialog and its controls are still registered, so the procedure can read them
  // one last time.
  d->Handle(WM_DESTROY, 0, 0);
  // Comes after WM_DESTROY, so timers set by that handler are dropped as well.
  d->mutable_timers().clear();
  if (Dialog* parent = d->parent() ? DialogFromHandle(d->parent()) : nullptr) {
    auto& siblings = parent->children();
    // Unlinked before the delete, or the parent would keep a dangling pointer and pass it to
    // DestroyWindow later.
    siblings.erase(std::remove(siblings.begin(), siblings.end(), d), siblings.end());
  }
  delete d;
  return TRUE;
}

BOOL EndDialog(HWND dialog, INT_PTR result) {
  Dialog* d = DialogFromHandle(dialog);
  if (!d) return FALSE;
  // The dialog stays alive; RunDialogModal reads the result and destroys it.
  d->End(result);
  return TRUE;
}

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse_ms, TIMERPROC proc) {
  Dialog* d = DialogFromHandle(hwnd);
  // Callback timers are refused, and so is id 0, which doubles as the failure result. Setting an
  // existing id replaces its interval.
  if (!d || proc || id == 0) return 0;
  d->mutable_timers()[id] = elapse_ms;
  return id;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
  Dialog* d = DialogFromHandle(hwnd);
  return d && d->mutable_timers().erase(id) ? TRUE : FALSE;
}

LONG_PTR SetWindowLongPtrA(HWND hwnd, int index, LONG_PTR value) {
  Window* w = FromHandle(hwnd);
  // The index is just a key, with no fixed set of slots. A result of 0 can mean a bad handle or a
  // first write.
  return w ? w->set_user_data(index, value) : 0;
}

LONG_PTR GetWindowLongPtrA(HWND hwnd, int index) {
  Window* w = FromHandle(hwnd);
  return w ? w->user_data(index) : 0;
}

// Nothing needs registering, since Window::Handle implements the controls itself.
void InitCommonControls() {}
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* init) { return init ? TRUE : FALSE; }
