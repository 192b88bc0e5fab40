// A trivial plug-in module: one COM class, its factory and the four entry points.
// Built twice (TEST_MODULE_VARIANT 1 and 2) from this one source, so the two
// modules define the same internal names with different behaviour.
#include <atomic>
#include <new>

#include "com/registry_store.h"
#include "test_interface.h"
#include "win32/hresult.h"
#include "win32/system.h"

#ifndef TEST_MODULE_VARIANT
#error "TEST_MODULE_VARIANT must be 1 or 2"
#endif

// Deliberately not static and not in an anonymous namespace: the same names in
// both modules.
std::atomic<LONG> g_live_objects{0};
// LockServer moves this count up and down. DllCanUnloadNow reads it beside the object count, so a
// lock keeps the module busy even when no object is alive.
std::atomic<LONG> g_server_locks{0};

#if TEST_MODULE_VARIANT == 1
const CLSID& ModuleClass() { return CLSID_TestObjectA; }
#else
const CLSID& ModuleClass() { return CLSID_TestObjectB; }
#endif

class TestObject : public ITestObject {
 public:
  TestObject() { ++g_live_objects; }
  virtual ~TestObject() { --g_live_objects; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ITestObject) {
      *object = static_cast<ITestObject*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The decremented value is kept in a local because refs_ is gone once delete this has run.
    // Reading the member again for the return value would touch freed memory.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE GetVariant(LONG* variant) override;
  HRESULT STDMETHODCALLTYPE GetLiveObjects(LONG* count) override {
    if (!count) return E_POINTER;
    *count = g_live_objects.load();
    return S_OK;
  }

 private:
  // Starts at one, the creator's own reference, which CreateInstance gives up after its
  // QueryInterface.
  std::atomic<ULONG> refs_{1};
};

HRESULT TestObject::GetVariant(LONG* variant) {
  if (!variant) return E_POINTER;
  *variant = TEST_MODULE_VARIANT;
  return S_OK;
}

class TestFactory : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *object = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // The factory is a static object; its count does not keep the module.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* o = new (std::nothrow) TestObject;
    if (!o) return E_OUTOFMEMORY;
    // On success the count goes 1 to 2 here and back to 1 at the Release, so the caller holds the
    // one reference. With an unsupported riid it goes 1 to 0, the object deletes itself and
    // E_NOINTERFACE is returned with a null pointer.
    const HRESULT hr = o->QueryInterface(riid, object);
    o->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    if (lock)
      ++g_server_locks;
    else
      --g_server_locks;
    return S_OK;
  }
};

TestFactory g_factory;

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (clsid != ModuleClass()) return CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(riid, object);
}

STDAPI DllCanUnloadNow() {
  return g_live_objects.load() == 0 && g_server_locks.load() == 0 ? S_OK : S_FALSE;
}

STDAPI DllRegisterServer() {
  vav::com::ClassRecord record;
  record.clsid = ModuleClass();
  record.name = TEST_MODULE_VARIANT == 1 ? "Test Object A" : "Test Object B";
  // The address of a function inside this module leads to the file it was loaded from, so a copy
  // of the module registers the copy's own path.
  record.module_path = vav::win32::ModulePathOf(reinterpret_cast<const void*>(&DllRegisterServer));
  record.threading_model = "Both";
  return vav::com::RegistryStore().WriteClass(record) == S_OK ? S_OK : SELFREG_E_CLASS;
}

STDAPI DllUnregisterServer() {
  // SUCCEEDED also accepts S_FALSE, which RemoveClass returns when there is no record, so
  // unregistering twice still reports S_OK. Registration above is stricter and takes S_OK alone.
  return SUCCEEDED(vav::com::RegistryStore().RemoveClass(ModuleClass())) ? S_OK : SELFREG_E_CLASS;
}
