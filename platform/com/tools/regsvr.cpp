// regsvr [-u] MODULE.so...
// Loads each plug-in module and calls its DllRegisterServer (or, with -u,
// DllUnregisterServer). The records go to the registry store the environment
// selects (VAV_REGISTRY, else the per-user default). Exit status 0 when every
// module succeeded, 1 when one failed, 2 for a usage error.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "com/com.h"
#include "com/registry_store.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: regsvr [-u] MODULE.so...\n"
                       "  registers (or with -u unregisters) the COM classes of each plug-in module\n");
  return 2;
}

bool Run(const char* module_arg, bool unregister) {
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  // The module records its own path, so it is loaded by its absolute path.
  char resolved[PATH_MAX];
  if (!realpath(module_arg, resolved)) {
    std::fprintf(stderr, "regsvr: %s: %s\n", module_arg, std::strerror(errno));
    return false;
  }
  void* module = dlopen(resolved, RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* why = dlerror();
    std::fprintf(stderr, "regsvr: cannot load %s: %s\n", resolved, why ? why : "unknown error");
    return false;
  }
  auto call = reinterpret_cast<HRESULT (*)()>(dlsym(module, entry));
  if (!call) {
    std::fprintf(stderr, "regsvr: %s has no %s entry point\n", resolved, entry);
    dlclose(module);
    return false;
  }
  const HRESULT hr = call();
  if (FAILED(hr)) {
    std::fprintf(stderr, "regsvr: %s in %s failed: 0x%08X\n", entry, resolved, static_cast<unsigned>(hr));
    return false;
  }
  std::printf("%s in %s succeeded.\n", entry, resolved);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool unregister = false;
  std::vector<const char*> modules;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (!options_done && std::strcmp(a, "--") == 0) {
      options_done = true;
    } else if (!options_done && std::strcmp(a, "-u") == 0) {
      unregister = true;
    } else if (!options_done && a[0] == '-') {
      std::fprintf(stderr, "regsvr: unknown option %s\n", a);
      return Usage();
    } else {
      modules.push_back(a);
    }
  }
  if (modules.empty()) return Usage();
  if (vav::com::RegistryStore::DefaultRoot().empty()) {
    std::fprintf(stderr, "regsvr: no registry root: set VAV_REGISTRY or HOME\n");
    return 1;
  }
  CoInitialize(nullptr);
  bool ok = true;
  for (const char* m : modules) ok = Run(m, unregister) && ok;
  CoUninitialize();
  return ok ? 0 : 1;
}
