// The MFC subset a dialog application uses, on the dialog model: an
// application object (CWinApp) whose InitInstance runs once, modal dialogs
// (CDialog) whose messages reach virtual handlers, thin control wrappers bound
// to the dialog's controls (DDX_Control), the file dialog (CFileDialog, answered
// by the front end) and AfxMessageBox. Message maps are replaced by the
// virtual handlers of CDialog; text is UTF-8.
#pragma once

#include <string>

#include "ui/dialog_template.h"
#include "ui/front_end.h"
#include "ui/window.h"
#include "win32/system.h"

struct HICON__;
using HICON = HICON__*;
using HCURSOR = HICON;

// File dialog flags (the values Windows uses).
constexpr DWORD OFN_READONLY = 0x00000001;
constexpr DWORD OFN_OVERWRITEPROMPT = 0x00000002;
constexpr DWORD OFN_HIDEREADONLY = 0x00000004;
constexpr DWORD OFN_PATHMUSTEXIST = 0x00000800;
constexpr DWORD OFN_FILEMUSTEXIST = 0x00001000;

struct OPENFILENAMEA {
  DWORD Flags = 0;
  LPSTR lpstrFile = nullptr;  // the caller's buffer: initial name in, chosen path out
  DWORD nMaxFile = 0;         // its size in bytes
  LPCSTR lpstrInitialDir = nullptr;
  LPCSTR lpstrDefExt = nullptr;
};

class CWnd;
class CDialog;

// The window behind a handle, as a temporary wrapper.
class CWnd {
 public:
  CWnd() = default;
  virtual ~CWnd() = default;
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;

  HWND m_hWnd = nullptr;

  BOOL Attach(HWND hwnd);
  BOOL EnableWindow(BOOL enable = TRUE) { return ::EnableWindow(m_hWnd, enable); }
  BOOL IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
  void SetWindowText(LPCSTR text) { ::SetWindowTextA(m_hWnd, text); }
  void Invalidate(BOOL erase = TRUE) { ::InvalidateRect(m_hWnd, nullptr, erase); }
  LRESULT SendMessage(UINT msg, WPARAM wparam = 0, LPARAM lparam = 0) { return ::SendMessageA(m_hWnd, msg, wparam, lparam); }
  UINT_PTR SetTimer(UINT_PTR id, UINT elapse_ms, TIMERPROC proc) { return ::SetTimer(m_hWnd, id, elapse_ms, proc); }
  BOOL KillTimer(UINT_PTR id) { return ::KillTimer(m_hWnd, id); }
  void SetDlgItemText(int id, LPCSTR text) { ::SetDlgItemTextA(m_hWnd, id, text); }
  // Icons are not drawn by the model; the call is kept for the code that makes it.
  HICON SetIcon(HICON icon, BOOL) { return icon; }
};

// The controls the dialogs bind to.
class CStatic : public CWnd {};
class CEdit : public CWnd {};
class CButton : public CWnd {};

class CComboBox : public CWnd {
 public:
  void ResetContent() { SendMessage(CB_RESETCONTENT); }
  int AddString(LPCSTR text) { return static_cast<int>(SendMessage(CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text))); }
  int SetItemData(int index, DWORD_PTR data) {
    return static_cast<int>(SendMessage(CB_SETITEMDATA, static_cast<WPARAM>(index), static_cast<LPARAM>(data)));
  }
  // CB_ERR for an index outside the list.
  DWORD_PTR GetItemData(int index) const {
    return static_cast<DWORD_PTR>(::SendMessageA(m_hWnd, CB_GETITEMDATA, static_cast<WPARAM>(index), 0));
  }
  int SetCurSel(int index) { return static_cast<int>(SendMessage(CB_SETCURSEL, static_cast<WPARAM>(index))); }
  int GetCurSel() const { return static_cast<int>(::SendMessageA(m_hWnd, CB_GETCURSEL, 0, 0)); }
  int GetCount() const { return static_cast<int>(::SendMessageA(m_hWnd, CB_GETCOUNT, 0, 0)); }
};

class CSliderCtrl : public CWnd {
 public:
  void SetRange(int min, int max, BOOL redraw = FALSE) {
    SendMessage(TBM_SETRANGEMIN, FALSE, min);
    SendMessage(TBM_SETRANGEMAX, redraw, max);
  }
  void SetPos(int pos) { SendMessage(TBM_SETPOS, TRUE, pos); }
  int GetPos() const { return static_cast<int>(::SendMessageA(m_hWnd, TBM_GETPOS, 0, 0)); }
};

class CProgressCtrl : public CWnd {
 public:
  void SetRange(short lower, short upper) { SendMessage(PBM_SETRANGE, 0, MAKELPARAM(static_cast<WORD>(lower), static_cast<WORD>(upper))); }
  int SetPos(int pos) { return static_cast<int>(SendMessage(PBM_SETPOS, static_cast<WPARAM>(pos))); }
  int GetPos() const { return static_cast<int>(::SendMessageA(m_hWnd, PBM_GETPOS, 0, 0)); }
};

// Binds control objects to the dialog's controls when the dialog starts.
class CDataExchange {
 public:
  CDataExchange(CWnd* dialog, BOOL save) : m_pDlgWnd(dialog), m_bSaveAndValidate(save) {}
  CWnd* m_pDlgWnd;
  BOOL m_bSaveAndValidate;
};
void DDX_Control(CDataExchange* dx, int id, CWnd& control);

// A modal dialog over a template. The model's messages reach the virtual
// handlers below (what a message map routes in an MFC program).
class CDialog : public CWnd {
 public:
  CDialog(const vav::ui::DialogTemplate& tmpl, CWnd* parent = nullptr) : tmpl_(tmpl), parent_(parent) {}
  ~CDialog() override;

  // Runs the dialog through the installed front end; the EndDialog result
  // (IDOK, IDCANCEL…), or -1 when no front end can show it.
  virtual INT_PTR DoModal();
  void EndDialog(int result) { ::EndDialog(m_hWnd, result); }

 protected:
  virtual void DoDataExchange(CDataExchange*) {}
  BOOL UpdateData(BOOL save = TRUE);
  // Message handlers (the defaults are the base handling).
  virtual BOOL OnInitDialog();
  virtual BOOL OnCommand(WPARAM wparam, LPARAM lparam);
  virtual BOOL OnNotify(WPARAM wparam, LPARAM lparam, LRESULT* result);
  virtual void OnTimer(UINT_PTR) {}
  virtual void OnPaint() {}
  virtual HCURSOR OnQueryDragIcon() { return nullptr; }
  virtual void OnHScroll(UINT, UINT, HWND) {}
  virtual void OnDestroy() {}
  virtual void OnOK() { EndDialog(IDOK); }
  virtual void OnCancel() { EndDialog(IDCANCEL); }

 private:
  static INT_PTR DialogProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
  const vav::ui::DialogTemplate& tmpl_;
  CWnd* parent_;
};

// The open and save file dialogs, answered by the front end. The chosen path
// is copied into m_ofn.lpstrFile (the caller may supply its own buffer); a
// path that does not fit the buffer cancels the dialog, as Windows does.
class CFileDialog : public CDialog {
 public:
  CFileDialog(BOOL open, LPCSTR default_ext = nullptr, LPCSTR file_name = nullptr,
              DWORD flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, LPCSTR filter = nullptr, CWnd* parent = nullptr);
  INT_PTR DoModal() override;
  std::string GetPathName() const;

  OPENFILENAMEA m_ofn;

 private:
  BOOL open_;
  std::string default_ext_, filter_;
  char own_buffer_[1024] = {};
};

// The application object: one per program. AfxWinMain calls InitInstance and,
// when it returns FALSE, ends with ExitInstance's result.
class CWinApp {
 public:
  explicit CWinApp(LPCSTR app_name = nullptr);
  virtual ~CWinApp();
  CWinApp(const CWinApp&) = delete;
  CWinApp& operator=(const CWinApp&) = delete;

  virtual BOOL InitInstance() { return TRUE; }
  virtual int Run() { return ExitInstance(); }
  virtual int ExitInstance() { return exit_code_; }
  void SetRegistryKey(LPCSTR key) { registry_key_ = key ? key : ""; }
  // The program's name (message box captions).
  const std::string& AppName() const { return app_name_; }

  CWnd* m_pMainWnd = nullptr;

 protected:
  int exit_code_ = 0;

 private:
  std::string app_name_;
  std::string registry_key_;
};

CWinApp* AfxGetApp();
inline void AfxEnableControlContainer() {}
// A message box owned by the application's main window, captioned with its name.
int AfxMessageBox(LPCSTR text, UINT type = MB_OK);
// Runs the application object; the program's exit code.
int AfxWinMain();
