// Kept apart from registration.cpp: only a plug-in that defines g_Templates
// links this file in (through AMovieDllRegisterServer2 or DllEntryPoint).
#include "dshow/dll_entry.h"

#include "win32/system.h"

namespace {
HINSTANCE g_instance = nullptr;
}

HRESULT AMovieDllRegisterServer2(BOOL do_register) {
  const std::string path = vav::win32::ModulePathOf(static_cast<const void*>(g_Templates));
  if (do_register && path.empty()) return E_FAIL;
  return RegisterTemplates(g_Templates, g_cTemplates, do_register, path, vav::com::RegistryStore());
}

BOOL DllEntryPoint(HINSTANCE instance, ULONG, LPVOID) {
  g_instance = instance;
  return TRUE;
}
