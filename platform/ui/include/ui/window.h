// The window model under the dialogs and the Win32-style calls that the
// system's pages and dialogs make on it. Every window (a dialog or a control)
// is an HWND; a call on a window that no longer exists does nothing and
// answers 0 / FALSE. Text is UTF-8. Windows belong to one (the dialog) thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ui/dialog_template.h"
#include "win32/types.h"

// ---------------------------------------------------------------------------
// Messages and notification codes (the values Windows uses).
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_MOVE = 0x0003;
constexpr UINT WM_SIZE = 0x0005;
constexpr UINT WM_ENABLE = 0x000A;
constexpr UINT WM_SETTEXT = 0x000C;
constexpr UINT WM_GETTEXT = 0x000D;
constexpr UINT WM_GETTEXTLENGTH = 0x000E;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_SHOWWINDOW = 0x0018;
constexpr UINT WM_QUERYDRAGICON = 0x0037;
constexpr UINT WM_NOTIFY = 0x004E;
constexpr UINT WM_SETICON = 0x0080;
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_SYSCOMMAND = 0x0112;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_HSCROLL = 0x0114;
constexpr UINT WM_VSCROLL = 0x0115;
constexpr UINT WM_USER = 0x0400;

constexpr WORD BN_CLICKED = 0;
constexpr WORD CBN_SELCHANGE = 1;
constexpr WORD EN_CHANGE = 0x0300;

constexpr UINT CB_GETEDITSEL = 0x0140;
constexpr UINT CB_ADDSTRING = 0x0143;
constexpr UINT CB_DELETESTRING = 0x0144;
constexpr UINT CB_GETCOUNT = 0x0146;
constexpr UINT CB_GETCURSEL = 0x0147;
constexpr UINT CB_GETLBTEXT = 0x0148;
constexpr UINT CB_GETLBTEXTLEN = 0x0149;
constexpr UINT CB_INSERTSTRING = 0x014A;
constexpr UINT CB_RESETCONTENT = 0x014B;
constexpr UINT CB_FINDSTRING = 0x014C;
constexpr UINT CB_SELECTSTRING = 0x014D;
constexpr UINT CB_SETCURSEL = 0x014E;
constexpr UINT CB_GETITEMDATA = 0x0150;
constexpr UINT CB_SETITEMDATA = 0x0151;
constexpr UINT CB_FINDSTRINGEXACT = 0x0158;
constexpr LRESULT CB_OKAY = 0;
constexpr LRESULT CB_ERR = -1;
constexpr LRESULT CB_ERRSPACE = -2;

constexpr UINT TBM_GETPOS = WM_USER;
constexpr UINT TBM_GETRANGEMIN = WM_USER + 1;
constexpr UINT TBM_GETRANGEMAX = WM_USER + 2;
constexpr UINT TBM_SETPOS = WM_USER + 5;
constexpr UINT TBM_SETRANGE = WM_USER + 6;
constexpr UINT TBM_SETRANGEMIN = WM_USER + 7;
constexpr UINT TBM_SETRANGEMAX = WM_USER + 8;
constexpr WORD TB_THUMBTRACK = 5;
constexpr WORD TB_ENDTRACK = 8;

constexpr UINT PBM_SETRANGE = WM_USER + 1;
constexpr UINT PBM_SETPOS = WM_USER + 2;
constexpr UINT PBM_DELTAPOS = WM_USER + 3;
constexpr UINT PBM_SETSTEP = WM_USER + 4;
constexpr UINT PBM_STEPIT = WM_USER + 5;
constexpr UINT PBM_SETRANGE32 = WM_USER + 6;
constexpr UINT PBM_GETRANGE = WM_USER + 7;
constexpr UINT PBM_GETPOS = WM_USER + 8;

constexpr UINT NM_CUSTOMDRAW = static_cast<UINT>(-12);

// Window and control styles the templates use.
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_DISABLED = 0x08000000;
constexpr DWORD WS_TABSTOP = 0x00010000;
constexpr DWORD WS_VSCROLL = 0x00200000;
constexpr DWORD SS_LEFT = 0x0;
constexpr DWORD SS_RIGHT = 0x2;
constexpr DWORD CBS_DROPDOWNLIST = 0x3;
constexpr DWORD ES_AUTOHSCROLL = 0x80;
constexpr DWORD ES_READONLY = 0x800;
constexpr DWORD TBS_HORZ = 0x0;
constexpr DWORD TBS_AUTOTICKS = 0x1;
constexpr DWORD BS_PUSHBUTTON = 0x0;
constexpr DWORD BS_DEFPUSHBUTTON = 0x1;
constexpr DWORD BS_GROUPBOX = 0x7;

constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOW = 5;

constexpr int GWLP_USERDATA = -21;
constexpr int DWLP_MSGRESULT = 0;
constexpr int DWLP_USER = 16;

constexpr WPARAM MAKEWPARAM(WORD low, WORD high) { return static_cast<WPARAM>(static_cast<DWORD>(MAKELONG(low, high))); }
constexpr LPARAM MAKELPARAM(WORD low, WORD high) { return static_cast<LPARAM>(static_cast<DWORD>(MAKELONG(low, high))); }

struct NMHDR {
  HWND hwndFrom;
  UINT_PTR idFrom;
  UINT code;
};

struct INITCOMMONCONTROLSEX {
  DWORD dwSize;
  DWORD dwICC;
};
constexpr DWORD ICC_WIN95_CLASSES = 0xFF;
constexpr DWORD ICC_BAR_CLASSES = 0x4;
constexpr DWORD ICC_PROGRESS_CLASS = 0x20;

using DLGPROC = INT_PTR (*)(HWND, UINT, WPARAM, LPARAM);
using TIMERPROC = void (*)(HWND, UINT, UINT_PTR, DWORD);

// The model's window: a dialog or one of its controls.
struct HWND__ {
  virtual ~HWND__() = default;
};

namespace vav::ui {

class Dialog;

class Window : public HWND__ {
 public:
  Window(ControlKind kind, int id, Window* parent) : kind_(kind), id_(id), parent_(parent) {}
  virtual LRESULT Handle(UINT msg, WPARAM wparam, LPARAM lparam);
  virtual bool IsDialog() const { return false; }

  ControlKind kind() const { return kind_; }
  int id() const { return id_; }
  Window* parent() const { return parent_; }
  const std::string& text() const { return text_; }
  void set_text(std::string text) { text_ = std::move(text); }
  bool enabled() const { return enabled_; }
  void set_enabled(bool e) { enabled_ = e; }
  bool visible() const { return visible_; }
  void set_visible(bool v) { visible_ = v; }
  RECT rect() const { return rect_; }
  void set_rect(RECT r) { rect_ = r; }
  DWORD style() const { return style_; }
  void set_style(DWORD s) { style_ = s; }
  LONG_PTR user_data(int index) const;
  LONG_PTR set_user_data(int index, LONG_PTR value);

  // Control state (what a combo box, trackbar or progress bar holds).
  struct Item {
    std::string text;
    LPARAM data = 0;
  };
  const std::vector<Item>& items() const { return items_; }
  int selection() const { return selection_; }
  int position() const { return position_; }
  int range_min() const { return range_min_; }
  int range_max() const { return range_max_; }

 private:
  LRESULT HandleComboBox(UINT msg, WPARAM wparam, LPARAM lparam);
  LRESULT HandleTrackbar(UINT msg, WPARAM wparam, LPARAM lparam);
  LRESULT HandleProgress(UINT msg, WPARAM wparam, LPARAM lparam);

  ControlKind kind_;
  int id_;
  Window* parent_;
  std::string text_;
  bool enabled_ = true;
  bool visible_ = true;
  RECT rect_{};
  DWORD style_ = 0;
  std::map<int, LONG_PTR> user_data_;
  std::vector<Item> items_;
  int selection_ = -1;
  int position_ = 0;
  int range_min_ = 0;
  int range_max_ = 100;
};

class Dialog : public Window {
 public:
  Dialog(const DialogTemplate& tmpl, Window* parent, DLGPROC proc);
  ~Dialog() override;
  LRESULT Handle(UINT msg, WPARAM wparam, LPARAM lparam) override;
  bool IsDialog() const override { return true; }

  const DialogTemplate& dialog_template() const { return tmpl_; }
  Window* Control(int id) const;
  const std::vector<std::unique_ptr<Window>>& controls() const { return controls_; }
  // Timers set with SetTimer: id -> period in ms.
  const std::map<UINT_PTR, UINT>& timers() const { return timers_; }
  std::map<UINT_PTR, UINT>& mutable_timers() { return timers_; }
  bool ended() const { return ended_; }
  INT_PTR result() const { return result_; }
  void End(INT_PTR result) {
    ended_ = true;
    result_ = result;
  }
  // Child dialogs (property pages inside a frame) die before their parent.
  std::vector<Dialog*>& children() { return children_; }

 private:

  const DialogTemplate& tmpl_;
  DLGPROC proc_;
  std::vector<std::unique_ptr<Window>> controls_;
  std::map<UINT_PTR, UINT> timers_;
  bool ended_ = false;
  INT_PTR result_ = 0;
  std::vector<Dialog*> children_;
};

// The live window behind a handle, or null once it is destroyed.
Window* FromHandle(HWND hwnd);
Dialog* DialogFromHandle(HWND hwnd);

// Builds the dialog (a child of `parent` when given) and sends it
// WM_INITDIALOG with `init_param`. The dialog lives until DestroyWindow.
HWND CreateDialogFromTemplate(const DialogTemplate& tmpl, HWND parent, DLGPROC proc, LPARAM init_param);
// A modal dialog: created, run by the installed front end until EndDialog,
// destroyed; returns the EndDialog result (-1 when no front end can run it).
INT_PTR RunDialogModal(const DialogTemplate& tmpl, HWND parent, DLGPROC proc, LPARAM init_param);

}  // namespace vav::ui

// ---------------------------------------------------------------------------
// Win32-style calls over the model.
LRESULT SendMessageA(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
inline LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  return SendMessageA(hwnd, msg, wparam, lparam);
}
LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT msg, WPARAM wparam, LPARAM lparam);
inline LRESULT SendDlgItemMessage(HWND dialog, int id, UINT msg, WPARAM wparam, LPARAM lparam) {
  return SendDlgItemMessageA(dialog, id, msg, wparam, lparam);
}
HWND GetDlgItem(HWND dialog, int id);
int GetDlgCtrlID(HWND control);
BOOL IsWindow(HWND hwnd);
BOOL SetWindowTextA(HWND hwnd, LPCSTR text);
inline BOOL SetWindowText(HWND hwnd, LPCSTR text) { return SetWindowTextA(hwnd, text); }
int GetWindowTextA(HWND hwnd, LPSTR buffer, int size);
int GetWindowTextLengthA(HWND hwnd);
BOOL SetDlgItemTextA(HWND dialog, int id, LPCSTR text);
inline BOOL SetDlgItemText(HWND dialog, int id, LPCSTR text) { return SetDlgItemTextA(dialog, id, text); }
UINT GetDlgItemTextA(HWND dialog, int id, LPSTR buffer, int size);
inline UINT GetDlgItemText(HWND dialog, int id, LPSTR buffer, int size) {
  return GetDlgItemTextA(dialog, id, buffer, size);
}
BOOL EnableWindow(HWND hwnd, BOOL enable);
BOOL IsWindowEnabled(HWND hwnd);
BOOL ShowWindow(HWND hwnd, int cmd);
BOOL IsWindowVisible(HWND hwnd);
BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint);
BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase);
// Sends WM_DESTROY to a dialog (its child dialogs first), then frees it.
BOOL DestroyWindow(HWND hwnd);
BOOL EndDialog(HWND dialog, INT_PTR result);
// Timers fire when the front end runs them (WM_TIMER to the dialog); the
// procedure argument is not supported and must be null.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse_ms, TIMERPROC proc);
BOOL KillTimer(HWND hwnd, UINT_PTR id);
LONG_PTR SetWindowLongPtrA(HWND hwnd, int index, LONG_PTR value);
LONG_PTR GetWindowLongPtrA(HWND hwnd, int index);
inline LONG_PTR SetWindowLongPtr(HWND hwnd, int index, LONG_PTR value) { return SetWindowLongPtrA(hwnd, index, value); }
inline LONG_PTR GetWindowLongPtr(HWND hwnd, int index) { return GetWindowLongPtrA(hwnd, index); }
void InitCommonControls();
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* init);
