// CoInitialize, task memory and object creation.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "com/com.h"
#include "com/registry_store.h"
#include "win32/system.h"

namespace {

// Counted per thread: the first CoInitializeEx on a thread returns S_OK and nested ones S_FALSE.
// Both kinds add to the count, so each needs its own CoUninitialize.
thread_local int tls_init_count = 0;

// One mutex guards all three maps; reach them only with it held.
struct Runtime {
  std::mutex mutex;
  std::unordered_map<GUID, LPFNGETCLASSOBJECT> builtins;
  // Modules the process runs in place of the registered ones.
  std::unordered_map<GUID, std::string> module_overrides;
  // Modules stay loaded for the life of the process: objects they made may be
  // alive anywhere, and unloading code under them is never safe.
  std::map<std::string, void*> modules;
};

Runtime& TheRuntime() {
  static Runtime* runtime = new Runtime;  // never destroyed: modules outlive static destruction
  return *runtime;
}

// Returns the function pointer by value, so the lock is released before the caller runs it and the
// function may itself come back into this runtime.
LPFNGETCLASSOBJECT FindBuiltin(REFCLSID clsid) {
  Runtime& rt = TheRuntime();
  std::lock_guard<std::mutex> lock(rt.mutex);
  auto it = rt.builtins.find(clsid);
  return it == rt.builtins.end() ? nullptr : it->second;
}

// The loaded module at `path` (loading it once); null with `error` set.
void* ModuleAt(const std::string& path, std::string* error) {
  Runtime& rt = TheRuntime();
  std::lock_guard<std::mutex> lock(rt.mutex);
  auto it = rt.modules.find(path);
  if (it != rt.modules.end()) return it->second;
  // RTLD_NOW makes an unresolved function fail here instead of at its first call, and RTLD_LOCAL
  // keeps one module's symbols from satisfying another's. Failures are not cached, so a later
  // request tries again.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    const char* why = dlerror();
    *error = why ? why : "cannot load " + path;
    return nullptr;
  }
  rt.modules.emplace(path, handle);
  return handle;
}

void Report(const std::string& text) { std::fprintf(stderr, "COM: %s\n", text.c_str()); }

}  // namespace

HRESULT CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

HRESULT CoInitializeEx(LPVOID, DWORD) { return tls_init_count++ == 0 ? S_OK : S_FALSE; }

void CoUninitialize() {
  if (tls_init_count > 0) --tls_init_count;
}

// A request for zero bytes still allocates one, so null means only that memory ran out.
LPVOID CoTaskMemAlloc(SIZE_T size) { return std::malloc(size == 0 ? 1 : size); }

// Resizing to zero keeps a one-byte block that the caller must still free.
LPVOID CoTaskMemRealloc(LPVOID memory, SIZE_T size) { return std::realloc(memory, size == 0 ? 1 : size); }

void CoTaskMemFree(LPVOID memory) { std::free(memory); }

namespace vav::com {

void RegisterBuiltinClass(REFCLSID clsid, LPFNGETCLASSOBJECT get_class_object) {
  Runtime& rt = TheRuntime();
  std::lock_guard<std::mutex> lock(rt.mutex);
  if (get_class_object)
    rt.builtins[clsid] = get_class_object;
  else
    rt.builtins.erase(clsid);
}

// An override replaces only the module path: CoGetClassObject consults it after reading the class
// record, so a class without a valid record stays unregistered. An empty path removes the
// override.
void SetClassModule(REFCLSID clsid, const std::string& path) {
  Runtime& rt = TheRuntime();
  std::lock_guard<std::mutex> lock(rt.mutex);
  if (path.empty())
    rt.module_overrides.erase(clsid);
  else
    rt.module_overrides[clsid] = path;
}

}  // namespace vav::com

namespace {

// Returns a copy because a reference into the map could be invalidated by SetClassModule once the
// lock is released.
std::string ModuleOverride(REFCLSID clsid) {
  Runtime& rt = TheRuntime();
  std::lock_guard<std::mutex> lock(rt.mutex);
  auto it = rt.module_overrides.find(clsid);
  return it == rt.module_overrides.end() ? std::string() : it->second;
}

}  // namespace

// Looks for a builtin first, then for a registry record, whose module path an override may
// replace. The module is then loaded and its DllGetClassObject supplies the class object.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID, REFIID riid, LPVOID* object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (!(context & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER))) return REGDB_E_CLASSNOTREG;

  if (LPFNGETCLASSOBJECT builtin = FindBuiltin(clsid)) return builtin(clsid, riid, object);

  vav::com::ClassRecord record;
  std::string error;
  // The store is constructed for each call, so the root follows the environment as it is at that
  // moment.
  HRESULT hr = vav::com::RegistryStore().ReadClass(clsid, &record, &error);
  if (hr == REGDB_E_INVALIDVALUE) {
    // A damaged record is reported and treated as no registration.
    Report(error);
    return REGDB_E_CLASSNOTREG;
  }
  if (FAILED(hr)) return REGDB_E_CLASSNOTREG;
  const std::string chosen = ModuleOverride(clsid);
  const std::string& path = chosen.empty() ? record.module_path : chosen;
  void* module = ModuleAt(path, &error);
  if (!module) {
    Report("cannot load " + path + " for class " + vav::com::GuidToString(clsid) + ": " + error);
    return CO_E_DLLNOTFOUND;
  }
  auto get = reinterpret_cast<LPFNGETCLASSOBJECT>(dlsym(module, "DllGetClassObject"));
  if (!get) {
    Report(path + " has no DllGetClassObject");
    return CO_E_ERRORINDLL;
  }
  hr = get(clsid, riid, object);
  // A failing module may have left something in the out pointer; callers get null with any error
  // from it.
  if (FAILED(hr)) *object = nullptr;
  return hr;
}

HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID riid, LPVOID* object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  if (!factory) return CLASS_E_CLASSNOTAVAILABLE;
  hr = factory->CreateInstance(outer, riid, object);
  // The factory is needed only for this one creation, so its reference is dropped whether or not
  // that succeeded.
  factory->Release();
  if (FAILED(hr)) *object = nullptr;
  return hr;
}
