#include "brackwell_app.h"

#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>

#include "brackwell_dlg.h"
#include "com/com.h"
#include "com/registry_store.h"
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

int RunScript(const std::string& script, int error_fd) {
  // The path is an argument of the shell, never part of a command line.
  char sh[] = "sh";
  std::string path = script;
  char* argv[] = {sh, path.data(), nullptr};
  // The script gets the usual signal dispositions, not the ones we ignore.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  if (error_fd >= 0) posix_spawn_file_actions_adddup2(&files, error_fd, 2);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, "/bin/sh", &files, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string RegistryWriteProblem() {
  const std::string root = vav::com::RegistryStore::DefaultRoot();
  const char* remedy = ": set VAV_REGISTRY to a folder you can write, then start brackwell again";
  if (root.empty()) return std::string("No folder for the plug-in registry (no home folder)") + remedy;
  // The registration writes below the root, creating what is missing: the
  // deepest folder that exists must take a new file.
  std::string folder = root + "/classes";
  struct stat st {};
  while (::stat(folder.c_str(), &st) != 0) {
    const size_t slash = folder.find_last_of('/');
    if (slash == std::string::npos || slash == 0) {
      folder = "/";
      break;
    }
    folder.resize(slash);
  }
  int error = 0;
  if (::stat(folder.c_str(), &st) != 0) {
    error = errno;
  } else if (!S_ISDIR(st.st_mode)) {
    error = ENOTDIR;
  } else {
    std::string probe = folder + "/.brackwell-XXXXXX";
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) {
      error = errno;
    } else {
      ::close(fd);
      ::unlink(probe.c_str());
    }
  }
  if (error == 0) return {};
  return "Cannot write the plug-in registry in " + root + " (" + std::strerror(error) + ": " + folder + ")" + remedy;
}

std::vector<std::string> PreferPluginsIn(const std::string& folder) {
  std::vector<std::string> others;
  const vav::com::RegistryStore store;
  for (const CLSID* clsid : kRequiredFilters) {
    vav::com::SetClassModule(*clsid, {});
    vav::com::ClassRecord record;
    if (folder.empty() || store.ReadClass(*clsid, &record) != S_OK) continue;
    const std::string& registered = record.module_path;
    const size_t slash = registered.find_last_of('/');
    const std::string ours = folder + "/" + registered.substr(slash == std::string::npos ? 0 : slash + 1);
    struct stat mine {}, theirs {};
    if (::stat(ours.c_str(), &mine) != 0 || !S_ISREG(mine.st_mode)) continue;
    // A registered module that is gone is left to the check, which runs the
    // script and so registers ours.
    if (::stat(registered.c_str(), &theirs) != 0 || (theirs.st_dev == mine.st_dev && theirs.st_ino == mine.st_ino))
      continue;
    char* absolute = realpath(ours.c_str(), nullptr);
    if (!absolute) continue;
    vav::com::SetClassModule(*clsid, absolute);
    std::free(absolute);
    const std::string other = slash == std::string::npos ? registered : registered.substr(0, slash);
    if (std::find(others.begin(), others.end(), other) == others.end()) others.push_back(other);
  }
  return others;
}

CBrackwellApp::CBrackwellApp() : CWinApp("Brackwell") {
  std::string program = vav::win32::ProgramPath();
  const size_t slash = program.find_last_of('/');
  const std::string here = slash == std::string::npos ? std::string(".") : program.substr(0, slash);
  script_path = here + "/registry.bat";
  // The same folder as registry.bat's.
  const char* chosen = std::getenv("VAV_PLUGIN_DIR");
  plugin_folder = chosen && *chosen ? chosen : here + "/../plugins";
}

BOOL CBrackwellApp::InitInstance() {
  INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_WIN95_CLASSES};
  InitCommonControlsEx(&controls);
  CWinApp::InitInstance();
  AfxEnableControlContainer();
  SetRegistryKey("Local AppWizard-Generated Applications");

  CoInitialize(nullptr);
  // The registry is per user, so another build may have registered its own
  // plug-ins there: this program runs the ones beside it, which it was built
  // with, and says so.
  std::vector<std::string> others = PreferPluginsIn(plugin_folder);
  if (!CheckFiltersRegistered()) {
    // A missing or failing script is not reported by itself: the second check
    // decides. What the script says on its standard error is held until then.
    ++script_runs;
    std::fflush(stderr);
    const int held = memfd_create("brackwell-registration", MFD_CLOEXEC);
    RunScript(script_path, held);
    others = PreferPluginsIn(plugin_folder);
    const bool registered = CheckFiltersRegistered();
    const std::string problem = registered ? std::string() : RegistryWriteProblem();
    // A registry that cannot be written makes every registration fail alike;
    // the message names that cause once instead of a line per plug-in.
    if (held >= 0) {
      if (problem.empty() && lseek(held, 0, SEEK_SET) == 0) {
        char block[4096];
        ssize_t n;
        while ((n = read(held, block, sizeof block)) > 0) std::fwrite(block, 1, static_cast<size_t>(n), stderr);
        std::fflush(stderr);
      }
      close(held);
    }
    if (!registered) {
      // When the registration could not even be stored, say where and what to do.
      std::string message =
          "Error of codecs initialization.\nPlease run registry.bat from application Instal Directory before launch "
          "aplication";
      if (!problem.empty()) message += "\n" + problem;
      AfxMessageBox(message.c_str());
      exit_code_ = 1;
      CoUninitialize();
      return FALSE;
    }
  }
  if (!others.empty()) {
    std::string named;
    for (const std::string& o : others) named += (named.empty() ? "" : ", ") + o;
    char* ours = realpath(plugin_folder.c_str(), nullptr);
    std::fprintf(stderr, "brackwell: the plug-in registry names the plug-ins in %s; running the ones in %s instead\n",
                 named.c_str(), ours ? ours : plugin_folder.c_str());
    std::free(ours);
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
