// CBrackwellApp: starts COM, makes sure the six filters can be created
// (running the registration script once when they cannot), then runs the
// transcoding dialog.
#pragma once

#include <string>
#include <vector>

#include "ui/mfc.h"

namespace brackwell {

// True when each of the six filters can be created in process; every filter
// created is released again. Stops at the first failure.
bool CheckFiltersRegistered();

// Empty when the plug-in registry's folder (VAV_REGISTRY or the per-user
// default) can take new records; else one line naming the folder, the cause
// and what to do.
std::string RegistryWriteProblem();

// Points each of the six classes whose registry record names an existing
// module other than its namesake in `folder` at that namesake, for this
// process; the folders the registry named instead (empty when it named ours,
// or when `folder` has no such module).
std::vector<std::string> PreferPluginsIn(const std::string& folder);

class CBrackwellApp : public CWinApp {
 public:
  CBrackwellApp();
  BOOL InitInstance() override;

  // The registration script: registry.bat beside the program (tests point it elsewhere).
  std::string script_path;
  // The plug-ins the program runs, the ones the script registers:
  // $VAV_PLUGIN_DIR, else the build's plugins folder beside the program's.
  std::string plugin_folder;
  // How often the script ran and whether the dialog was shown (for tests).
  int script_runs = 0;
  bool dialog_shown = false;
};

// Runs `script` with the POSIX shell and waits for it; the shell's exit status
// (-1 when it could not be started). With `error_fd` not negative, the
// script's standard error goes to that descriptor.
int RunScript(const std::string& script, int error_fd = -1);

}  // namespace brackwell
