#include "brackwell_app.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "brackwell_dlg.h"
#include "com/com.h"
#include "dshow/guids.h"
#include "ids.h"
#include "win32/system.h"

extern char** environ;

namespace brackwell {

bool CheckFiltersRegistered() {
  for (const CLSID* clsid : kRequiredFilters) {
    IBaseFilter* filter = nullptr;
    const HRESULT hr =
        CoCreateInstance(*clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(&filter));
    if (FAILED(hr) || !filter) return false;
    filter->Release();
  }
  return true;
}

int RunScript(const std::string& script) {
  // The path is an argument of the shell, never part of a command line.
  char sh[] = "sh";
  std::string path = script;
  char* argv[] = {sh, path.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

CBrackwellApp::CBrackwellApp() : CWinApp("Brackwell") {
  std::string program = vav::win32::ProgramPath();
  const size_t slash = program.find_last_of('/');
  script_path = (slash == std::string::npos ? std::string(".") : program.substr(0, slash)) + "/registry.bat";
}

BOOL CBrackwellApp::InitInstance() {
  INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_WIN95_CLASSES};
  InitCommonControlsEx(&controls);
  CWinApp::InitInstance();
  AfxEnableControlContainer();
  SetRegistryKey("Local AppWizard-Generated Applications");

  CoInitialize(nullptr);
  if (!CheckFiltersRegistered()) {
    // A missing or failing script is not reported by itself: the second check decides.
    ++script_runs;
    RunScript(script_path);
    if (!CheckFiltersRegistered()) {
      AfxMessageBox(
          "Error of codecs initialization.\nPlease run registry.bat from application Instal Directory before launch "
          "aplication");
      exit_code_ = 1;
      CoUninitialize();
      return FALSE;
    }
  }
  {
    CBrackwellDlg dlg;
    m_pMainWnd = &dlg;
    dialog_shown = true;
    dlg.DoModal();
    m_pMainWnd = nullptr;
  }
  CoUninitialize();
  return FALSE;
}

}  // namespace brackwell
