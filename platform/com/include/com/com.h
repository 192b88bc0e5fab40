// The COM runtime: initialisation, task memory and object creation.
//
// CoCreateInstance/CoGetClassObject look in the process's built-in class table
// first (the host's own classes), then in the registry store (com/registry_store.h):
// the class record names the module, which is loaded once with dlopen (never
// unloaded) and asked through its DllGetClassObject.
#pragma once

#include <string>

#include "com/guid.h"
#include "com/objidl.h"
#include "com/unknown.h"

enum CLSCTX : DWORD {
  CLSCTX_INPROC_SERVER = 0x1,
  CLSCTX_INPROC_HANDLER = 0x2,
  CLSCTX_LOCAL_SERVER = 0x4,
  CLSCTX_REMOTE_SERVER = 0x10,
  CLSCTX_INPROC = 0x3,
  CLSCTX_ALL = 0x17,
  CLSCTX_SERVER = 0x15,
};

enum COINIT : DWORD {
  COINIT_MULTITHREADED = 0x0,
  COINIT_APARTMENTTHREADED = 0x2,
  COINIT_DISABLE_OLE1DDE = 0x4,
  COINIT_SPEED_OVER_MEMORY = 0x8,
};

// There are no apartments: every object is free-threaded. The calls count, per
// thread, so CoUninitialize balances CoInitialize: S_OK for the first call on a
// thread, S_FALSE for the next ones.
HRESULT CoInitialize(LPVOID reserved);
HRESULT CoInitializeEx(LPVOID reserved, DWORD flags);
void CoUninitialize();

// The process-wide malloc/free (so memory crosses module boundaries freely).
LPVOID CoTaskMemAlloc(SIZE_T size);
LPVOID CoTaskMemRealloc(LPVOID memory, SIZE_T size);
void CoTaskMemFree(LPVOID memory);

// In-process creation only (CLSCTX_INPROC_SERVER must be in `context`, else
// REGDB_E_CLASSNOTREG). Errors: E_POINTER, E_INVALIDARG, REGDB_E_CLASSNOTREG (no
// record, or an unreadable one), CO_E_DLLNOTFOUND (the module does not load),
// CO_E_ERRORINDLL (no DllGetClassObject), CLASS_E_CLASSNOTAVAILABLE (the module
// does not serve the class), and whatever the factory answers.
HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID riid, LPVOID* object);
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID server_info, REFIID riid, LPVOID* object);

namespace vav::com {

// The built-in class table: a class the process itself serves, with a getter of
// DllGetClassObject's form. Adding a class id again replaces the getter; a null
// getter removes it.
void RegisterBuiltinClass(REFCLSID clsid, LPFNGETCLASSOBJECT get_class_object);

// For this process only: a registered class is created from the module at
// `path` (absolute) instead of the one its record names. The class must still
// be registered; an empty path goes back to the record's module.
void SetClassModule(REFCLSID clsid, const std::string& path);

}  // namespace vav::com
