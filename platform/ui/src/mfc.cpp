/*
 * Lets code written against MFC run on the vav::ui dialogs. CDialog passes its own address through
 * the dialog's creation parameter into DWLP_USER, and the static DialogProc finds the object there
 * and turns messages into calls of the matching On methods. CFileDialog skips that path and asks
 * the current front end for a name. The application object registers itself in g_app when
 * constructed, which must happen before AfxWinMain runs.
 */
#include "ui/mfc.h"

#include <sys/stat.h>

#include <cstring>

namespace {

CWinApp* g_app = nullptr;

}  // namespace

BOOL CWnd::Attach(HWND hwnd) {
  if (!hwnd) return FALSE;
  m_hWnd = hwnd;
  return TRUE;
}

// Runs the same for saving and loading. When the dialog has no such control, Attach refuses the
// null handle and the member keeps the one it had.
void DDX_Control(CDataExchange* dx, int id, CWnd& control) {
  if (!dx || !dx->m_pDlgWnd) return;
  control.Attach(::GetDlgItem(dx->m_pDlgWnd->m_hWnd, id));
}

// ---------------------------------------------------------------------------

CDialog::~CDialog() {
  // A window may outlive its object; with the pointer cleared, DialogProc ignores later messages
  // instead of calling into freed memory.
  if (m_hWnd && ::IsWindow(m_hWnd)) ::SetWindowLongPtrA(m_hWnd, DWLP_USER, 0);
}

INT_PTR CDialog::DoModal() {
  const INT_PTR result = vav::ui::RunDialogModal(tmpl_, parent_ ? parent_->m_hWnd : nullptr, &CDialog::DialogProc,
                                                 reinterpret_cast<LPARAM>(this));
  m_hWnd = nullptr;
  return result;
}

BOOL CDialog::UpdateData(BOOL save) {
  CDataExchange dx(this, save);
  DoDataExchange(&dx);
  return TRUE;
}

BOOL CDialog::OnInitDialog() { return UpdateData(FALSE); }

BOOL CDialog::OnCommand(WPARAM wparam, LPARAM) {
  if (HIWORD(static_cast<DWORD>(wparam)) != BN_CLICKED) return FALSE;
  switch (LOWORD(static_cast<DWORD>(wparam))) {
    case IDOK:
      OnOK();
      return TRUE;
    case IDCANCEL:
      OnCancel();
      return TRUE;
    default:
      return FALSE;
  }
}

BOOL CDialog::OnNotify(WPARAM, LPARAM, LRESULT*) { return FALSE; }

INT_PTR CDialog::DialogProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  CDialog* self = nullptr;
  if (msg == WM_INITDIALOG) {
    self = reinterpret_cast<CDialog*>(lparam);
    ::SetWindowLongPtrA(hwnd, DWLP_USER, lparam);
    if (!self) return FALSE;
    self->m_hWnd = hwnd;
    return self->OnInitDialog();
  }
  self = reinterpret_cast<CDialog*>(::GetWindowLongPtrA(hwnd, DWLP_USER));
  // Messages sent before WM_INITDIALOG or after WM_DESTROY find no object and go unhandled.
  if (!self) return FALSE;
  switch (msg) {
    case WM_COMMAND:
      return self->OnCommand(wparam, lparam);
    case WM_NOTIFY: {
      LRESULT result = 0;
      return self->OnNotify(wparam, lparam, &result);
    }
    case WM_TIMER:
      self->OnTimer(static_cast<UINT_PTR>(wparam));
      return TRUE;
    case WM_PAINT:
      self->OnPaint();
      return TRUE;
    case WM_QUERYDRAGICON:
      // For this message a dialog procedure returns the result itself, so the icon handle is the
      // return value.
      return reinterpret_cast<INT_PTR>(self->OnQueryDragIcon());
    case WM_HSCROLL:
      self->OnHScroll(LOWORD(static_cast<DWORD>(wparam)), HIWORD(static_cast<DWORD>(wparam)),
                      reinterpret_cast<HWND>(lparam));
      return TRUE;
    case WM_DESTROY:
      self->OnDestroy();
      // The object outlives its window; it must not be reached through it again.
      ::SetWindowLongPtrA(hwnd, DWLP_USER, 0);
      return TRUE;
    default:
      return FALSE;
  }
}

// ---------------------------------------------------------------------------

namespace {
// A file dialog is the front end's own window; the model holds no template for it.
const vav::ui::DialogTemplate kFileDialogTemplate{0, "", 0, 0, "", 8, 0, nullptr, 0};
}  // namespace

CFileDialog::CFileDialog(BOOL open, LPCSTR default_ext, LPCSTR file_name, DWORD flags, LPCSTR filter, CWnd* parent)
    : CDialog(kFileDialogTemplate, parent),
      open_(open),
      default_ext_(default_ext ? default_ext : ""),
      filter_(filter ? filter : "") {
  m_ofn.Flags = flags;
  // m_ofn points into this object until the caller puts in a buffer of its own, so a plain copy of
  // the object would still point into the original.
  m_ofn.lpstrFile = own_buffer_;
  m_ofn.nMaxFile = sizeof(own_buffer_);
  m_ofn.lpstrDefExt = default_ext_.empty() ? nullptr : default_ext_.c_str();
  if (file_name) {
    std::strncpy(own_buffer_, file_name, sizeof(own_buffer_) - 1);
  }
}

INT_PTR CFileDialog::DoModal() {
  vav::ui::FrontEnd* front = vav::ui::CurrentFrontEnd();
  if (!front || !m_ofn.lpstrFile || m_ofn.nMaxFile == 0) return IDCANCEL;
  vav::ui::FileDialogRequest request;
  request.save = !open_;
  request.filter = filter_;
  request.default_ext = m_ofn.lpstrDefExt ? m_ofn.lpstrDefExt : "";
  // Bounded by the buffer size, so a name without a terminating null is not read past its end.
  request.initial_name.assign(m_ofn.lpstrFile, strnlen(m_ofn.lpstrFile, m_ofn.nMaxFile));
  request.initial_dir = m_ofn.lpstrInitialDir ? m_ofn.lpstrInitialDir : "";
  request.flags = m_ofn.Flags;
  std::string path;
  if (!front->ChooseFile(request, &path) || path.empty()) return IDCANCEL;
  // The default extension is added to a typed name that has none when no
  // file has the name as typed.
  struct stat st;
  if (!request.default_ext.empty() && !front->NamesFilesExactly() && ::stat(path.c_str(), &st) != 0) {
    // Only a dot after the last slash counts as an extension. With default "avi", "/a.b/clip" has
    // its last dot at 2 and its last slash at 4 and becomes "/a.b/clip.avi"; "/a/clip.txt" stays
    // as typed.
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) path += "." + request.default_ext;
  }
  if (path.size() + 1 > m_ofn.nMaxFile) return IDCANCEL;  // does not fit the caller's buffer
  std::memcpy(m_ofn.lpstrFile, path.c_str(), path.size() + 1);
  return IDOK;
}

std::string CFileDialog::GetPathName() const {
  if (!m_ofn.lpstrFile || m_ofn.nMaxFile == 0) return std::string();
  return std::string(m_ofn.lpstrFile, strnlen(m_ofn.lpstrFile, m_ofn.nMaxFile));
}

// ---------------------------------------------------------------------------

CWinApp::CWinApp(LPCSTR app_name) : app_name_(app_name ? app_name : "") {
  // The first object becomes the application; one made while it is registered does not replace it.
  if (!g_app) g_app = this;
}

CWinApp::~CWinApp() {
  if (g_app == this) g_app = nullptr;
}

CWinApp* AfxGetApp() { return g_app; }

int AfxMessageBox(LPCSTR text, UINT type) {
  CWinApp* app = AfxGetApp();
  HWND owner = app && app->m_pMainWnd ? app->m_pMainWnd->m_hWnd : nullptr;
  return ::MessageBoxA(owner, text, app ? app->AppName().c_str() : "", type);
}

// A false InitInstance skips Run, and ExitInstance then gives the exit code; without an
// application object the result is 1.
int AfxWinMain() {
  CWinApp* app = AfxGetApp();
  if (!app) return 1;
  if (!app->InitInstance()) return app->ExitInstance();
  return app->Run();
}
