/*
 * Exercises the COM runtime end to end with the two test modules, the registration tool and the
 * private registry from the fixture. The tool runs as a child process and writes class records,
 * which this process then follows to load a module, get its factory and create objects. Other
 * tests cover creation failures, overrides and built-in classes that live in process-wide state,
 * thread-by-thread initialisation and the task allocator. Modules stay loaded between tests, so a
 * test that changes process-wide settings has to undo them before it ends.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "com/com.h"
#include "com/registry_store.h"
#include "store_fixture.h"
#include "test_interface.h"
#include "win32/system.h"

namespace {

using vav::com::ClassRecord;
using vav::com::RegistryStore;

// Turns a path into its absolute form without symbolic links, the form that registered module
// paths are compared in. If the path cannot be resolved it comes back unchanged.
std::string Real(const char* path) {
  char buf[PATH_MAX];
  return realpath(path, buf) ? std::string(buf) : std::string(path);
}

// Runs a command line through the shell; its exit status.
int RunCommand(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  // WEXITSTATUS is meaningful only after a normal exit, so a child ended by a signal yields -1,
  // which matches none of the exit codes expected here.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A shared library that is no plug-in: the C maths library, wherever it lives.
std::string LibmPath() {
  void* h = dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
  // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
  // returns a string. That is why the null handle is dealt with by hand in the lines below.
  EXPECT_NE(h, nullptr);
  const std::string path = h ? vav::win32::ModulePathOf(dlsym(h, "cos")) : std::string();
  if (h) dlclose(h);
  return path;
}

int Regsvr(const std::string& args) { return RunCommand(std::string(VAV_TEST_REGSVR) + " " + args); }

template <typename T>
HRESULT Create(REFCLSID clsid, REFIID iid, T** out) {
  return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, reinterpret_cast<void**>(out));
}

LONG VariantOf(ITestObject* o) {
  // Starts at -1, which neither module reports, so a call that fails to write the value cannot
  // pass for variant 1 or 2.
  LONG v = -1;
  EXPECT_EQ(o->GetVariant(&v), S_OK);
  return v;
}

LONG LiveOf(ITestObject* o) {
  LONG n = -1;
  EXPECT_EQ(o->GetLiveObjects(&n), S_OK);
  return n;
}

HRESULT CanUnloadNow(const char* module_path) {
  // RTLD_NOLOAD gives a handle only if the module is already in the process, so asking the
  // question cannot load a fresh copy whose counts would all be zero.
  void* h = dlopen(Real(module_path).c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(h, nullptr) << "module should be loaded already";
  if (!h) return E_FAIL;
  auto fn = reinterpret_cast<LPFNCANUNLOADNOW>(dlsym(h, "DllCanUnloadNow"));
  dlclose(h);  // drops only the reference RTLD_NOLOAD took
  // The function is called after dlclose, which works because the reference that loaded the module
  // earlier still keeps it mapped.
  return fn ? fn() : E_FAIL;
}

class ComRuntime : public vav::test::PrivateRegistry {};

TEST_F(ComRuntime, UnregisteredClassAndBadArguments) {
  IUnknown* unk = reinterpret_cast<IUnknown*>(0x1);
  EXPECT_EQ(Create(CLSID_TestObjectA, IID_IUnknown, &unk), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(unk, nullptr);
  EXPECT_EQ(CoCreateInstance(CLSID_TestObjectA, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr), E_POINTER);
  // The class is registered before the local-server request, so the refusal below comes from the
  // requested context and not from a missing record.
  ASSERT_EQ(Regsvr(VAV_TEST_MODULE_1), 0);
  EXPECT_EQ(CoCreateInstance(CLSID_TestObjectA, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&unk)),
            REGDB_E_CLASSNOTREG)
      << "only in-process servers exist";
}

TEST_F(ComRuntime, RecordsThatLeadNowhere) {
  RegistryStore store;
  const CLSID unserved = vav::com::MakeGuid("{11111111-2222-3333-4444-555555555555}");
  const std::string libm = LibmPath();
  // All four records are well formed and are accepted by WriteClass; the failures come later, at
  // creation. A missing file and a directory cannot be loaded, the maths library loads but lacks
  // the entry point, and module 1 loads but its DllGetClassObject turns down a CLSID other than
  // its own.
  const struct {
    const char* what;
    std::string module;
    HRESULT expected;
  } cases[] = {
      {"module file missing", dir() + "/nothing-here.so", CO_E_DLLNOTFOUND},
      {"not a module", dir() + "/../", CO_E_DLLNOTFOUND},
      {"no DllGetClassObject", libm, CO_E_ERRORINDLL},
      {"module does not serve the class", Real(VAV_TEST_MODULE_1), CLASS_E_CLASSNOTAVAILABLE},
  };
  for (const auto& c : cases) {
    ClassRecord r;
    r.clsid = unserved;
    r.name = c.what;
    r.module_path = c.module;
    ASSERT_EQ(store.WriteClass(r), S_OK) << c.what;
    IUnknown* unk = nullptr;
    EXPECT_EQ(Create(unserved, IID_IUnknown, &unk), c.expected) << c.what;
    EXPECT_EQ(unk, nullptr) << c.what;
  }
}

// A registered class made from another module, for this process only (the
// program's own plug-ins when the registry names another build's); an empty
// path goes back to the record's module. A class without a record stays
// unregistered whatever module is named for it.
TEST_F(ComRuntime, ClassModuleChosenForThisProcess) {
  ASSERT_EQ(Regsvr(VAV_TEST_MODULE_1), 0);
  // The copy has the same code under another path, so the loader treats it as a separate library
  // and the path tells which of the two made an object.
  const std::filesystem::path copy = std::filesystem::path(dir()) / "elsewhere" / "module.so";
  std::filesystem::create_directories(copy.parent_path());
  std::filesystem::copy_file(VAV_TEST_MODULE_1, copy);
  const auto made_by = [](REFCLSID clsid) {
    ITestObject* o = nullptr;
    if (Create(clsid, IID_ITestObject, &o) != S_OK || !o) return std::string("nothing");
    // The first word of the object points to its vtable, which lies inside the module that created
    // it. It is read before Release, since that call deletes the object.
    const std::string module = vav::win32::ModulePathOf(*reinterpret_cast<void**>(o));  // its vtable's module
    o->Release();
    return module;
  };
  vav::com::SetClassModule(CLSID_TestObjectA, Real(copy.c_str()));
  EXPECT_EQ(made_by(CLSID_TestObjectA), Real(copy.c_str()));
  vav::com::SetClassModule(CLSID_TestObjectA, "");
  EXPECT_EQ(made_by(CLSID_TestObjectA), Real(VAV_TEST_MODULE_1));
  // The named module really does serve this class, so the missing record is the one reason for the
  // failure below.
  vav::com::SetClassModule(CLSID_TestObjectB, Real(VAV_TEST_MODULE_2));
  ITestObject* o = nullptr;
  EXPECT_EQ(Create(CLSID_TestObjectB, IID_ITestObject, &o), REGDB_E_CLASSNOTREG);
  // The choice belongs to the process and not to the private registry, so it would outlive this
  // test if it were not cleared.
  vav::com::SetClassModule(CLSID_TestObjectB, "");
}

// Registration by the tool in a child process, creation here, unregistration.
TEST_F(ComRuntime, RegsvrRegistersCreatesAndUnregisters) {
  // The child inherits VAV_REGISTRY from this process, so the tool writes into the same private
  // root that is read below.
  ASSERT_EQ(Regsvr(std::string(VAV_TEST_MODULE_1) + " " + VAV_TEST_MODULE_2), 0);
  ClassRecord record;
  ASSERT_EQ(RegistryStore().ReadClass(CLSID_TestObjectA, &record), S_OK);
  EXPECT_EQ(record.module_path, Real(VAV_TEST_MODULE_1));
  EXPECT_EQ(record.threading_model, "Both");
  EXPECT_EQ(record.name, "Test Object A");

  ITestObject* a = nullptr;
  ASSERT_EQ(Create(CLSID_TestObjectA, IID_ITestObject, &a), S_OK);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(VariantOf(a), 1);

  // Reference counts keep the module busy until the last object goes.
  EXPECT_EQ(CanUnloadNow(VAV_TEST_MODULE_1), S_FALSE);
  IUnknown* unk = nullptr;
  // The object's count goes 1 to 2 here, back to 1 when a is released and to 0 when unk is. The
  // module reports S_FALSE until that last step.
  ASSERT_EQ(a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
  EXPECT_EQ(a->Release(), 1u);
  EXPECT_EQ(CanUnloadNow(VAV_TEST_MODULE_1), S_FALSE);
  void* none = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(unk->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(unk->Release(), 0u);
  EXPECT_EQ(CanUnloadNow(VAV_TEST_MODULE_1), S_OK);

  // A server lock holds the module too.
  IClassFactory* factory = nullptr;
  ASSERT_EQ(CoGetClassObject(CLSID_TestObjectA, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  // The factory serves as a convenient non-null outer object. It is refused before a TestObject is
  // made, so the live count stays at zero for the lock checks that follow.
  EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(factory), IID_IUnknown,
                                    reinterpret_cast<void**>(&unk)),
            CLASS_E_NOAGGREGATION);
  factory->LockServer(TRUE);
  EXPECT_EQ(CanUnloadNow(VAV_TEST_MODULE_1), S_FALSE);
  factory->LockServer(FALSE);
  EXPECT_EQ(CanUnloadNow(VAV_TEST_MODULE_1), S_OK);
  factory->Release();

  ASSERT_EQ(Regsvr(std::string("-u ") + VAV_TEST_MODULE_1), 0);
  EXPECT_EQ(RegistryStore().ReadClass(CLSID_TestObjectA, &record), REGDB_E_CLASSNOTREG);
  // The library is still mapped in this process from the earlier creation, so this shows that the
  // store is consulted again for a class whose record has been removed.
  EXPECT_EQ(Create(CLSID_TestObjectA, IID_ITestObject, &a), REGDB_E_CLASSNOTREG)
      << "the loaded module does not keep the class registered";
  ITestObject* b = nullptr;
  ASSERT_EQ(Create(CLSID_TestObjectB, IID_ITestObject, &b), S_OK) << "the other module stays registered";
  b->Release();
}

TEST_F(ComRuntime, RegsvrReportsFailures) {
  // Exit status 2 stands for a wrong command line, here no module at all or an unknown option.
  // Status 1 means that at least one module failed.
  EXPECT_EQ(Regsvr(""), 2);
  EXPECT_EQ(Regsvr("-x " + std::string(VAV_TEST_MODULE_1)), 2);
  EXPECT_EQ(Regsvr(dir() + "/missing.so"), 1);
  EXPECT_EQ(Regsvr(LibmPath()), 1) << "no DllRegisterServer";
  EXPECT_EQ(Regsvr(std::string(VAV_TEST_MODULE_1) + " " + dir() + "/missing.so"), 1)
      << "one failure fails the run";
  ClassRecord record;
  // The good module comes first on the command line, and the later failure does not undo its
  // registration.
  EXPECT_EQ(RegistryStore().ReadClass(CLSID_TestObjectA, &record), S_OK) << "the good module still registered";
}

// The two modules are one source: every internal name is the same. Even with
// the first one's symbols made global before the second is loaded, the second
// keeps its own. (The second is loaded from a fresh copy so that this holds
// whatever ran before in this process.)
TEST_F(ComRuntime, ClashingInternalNamesDoNotInterfere) {
  void* first = dlopen(Real(VAV_TEST_MODULE_1).c_str(), RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(first, nullptr);
  const std::string second = dir() + "/second-module.so";
  std::filesystem::copy_file(VAV_TEST_MODULE_2, second);
  // Each module registers the path it was loaded from, so class B now leads to the fresh copy and
  // not to the original file.
  ASSERT_EQ(Regsvr(std::string(VAV_TEST_MODULE_1) + " " + second), 0);

  ITestObject *a1 = nullptr, *a2 = nullptr, *b = nullptr;
  // Creations of A and B alternate, so a count shared between the modules would show up as 3. Kept
  // apart, they read 2 and 1.
  ASSERT_EQ(Create(CLSID_TestObjectA, IID_ITestObject, &a1), S_OK);
  ASSERT_EQ(Create(CLSID_TestObjectB, IID_ITestObject, &b), S_OK);
  ASSERT_EQ(Create(CLSID_TestObjectA, IID_ITestObject, &a2), S_OK);
  EXPECT_EQ(VariantOf(a1), 1);
  EXPECT_EQ(VariantOf(b), 2);
  EXPECT_EQ(LiveOf(a1), 2) << "module 1 counts its own objects";
  EXPECT_EQ(LiveOf(b), 1) << "module 2 counts its own objects";
  a1->Release();
  a2->Release();
  EXPECT_EQ(LiveOf(b), 1);
  EXPECT_EQ(CanUnloadNow(VAV_TEST_MODULE_1), S_OK);
  EXPECT_EQ(CanUnloadNow(second.c_str()), S_FALSE);
  b->Release();
  EXPECT_EQ(CanUnloadNow(second.c_str()), S_OK);
  // Drops only the handle taken at the top of this test.
  dlclose(first);
}

TEST(PluginModule, ExportsOnlyTheFourEntryPoints) {
  for (const char* module : {VAV_TEST_MODULE_1, VAV_TEST_MODULE_2}) {
    // nm -D lists the dynamic symbols, and --defined-only leaves out those the module merely
    // imports.
    FILE* p = popen(("nm -D --defined-only " + std::string(module)).c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> names;
    char line[512];
    while (fgets(line, sizeof line, p)) {
      std::string s(line);
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      // The symbol name is the last field of a line, after the address and type, so everything up
      // to the final space is cut off.
      const size_t space = s.rfind(' ');
      names.insert(space == std::string::npos ? s : s.substr(space + 1));
    }
    ASSERT_EQ(pclose(p), 0) << "nm failed on " << module;
    // The version script's own marker may show up as an absolute symbol.
    names.erase("VERS_1.0");
    const std::set<std::string> expected = {"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                                            "DllUnregisterServer"};
    EXPECT_EQ(names, expected) << module;
  }
}

// A factory that exists once as a global, so its reference counts are fixed numbers and nothing is
// ever freed. CreateInstance hands out the factory's own address and counts the call, which lets a
// test tell that creation went through here and not through a module.
class FixedFactory : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *object = this;
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID, void** object) override {
    ++created;
    *object = reinterpret_cast<void*>(this);  // stands in for an object: tests only compare it
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
  int created = 0;
};

FixedFactory g_builtin_factory;

// Has the shape of DllGetClassObject but ignores the class id, since it is registered for a single
// class.
HRESULT BuiltinGetter(REFCLSID, REFIID riid, void** object) { return g_builtin_factory.QueryInterface(riid, object); }

TEST_F(ComRuntime, BuiltinClassesComeBeforeTheStore) {
  ASSERT_EQ(Regsvr(VAV_TEST_MODULE_1), 0);
  // Class A now has both a store record and a built-in getter. The pointer comparison below shows
  // that the getter wins.
  vav::com::RegisterBuiltinClass(CLSID_TestObjectA, &BuiltinGetter);
  void* object = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_TestObjectA, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object), S_OK);
  EXPECT_EQ(object, &g_builtin_factory);
  EXPECT_EQ(g_builtin_factory.created, 1);
  // A null getter takes the built-in entry away, so the same class is made by module 1 again. It
  // also keeps the process-wide entry from leaking into later tests.
  vav::com::RegisterBuiltinClass(CLSID_TestObjectA, nullptr);
  ITestObject* a = nullptr;
  ASSERT_EQ(Create(CLSID_TestObjectA, IID_ITestObject, &a), S_OK);
  EXPECT_EQ(VariantOf(a), 1);
  a->Release();
}

// Four threads create and release 50 objects each while sharing the loaded modules, so first loads
// and later lookups can overlap. The threads note problems in an atomic counter that is checked
// once all have joined.
TEST_F(ComRuntime, ConcurrentCreation) {
  ASSERT_EQ(Regsvr(std::string(VAV_TEST_MODULE_1) + " " + VAV_TEST_MODULE_2), 0);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      for (int i = 0; i < 50; ++i) {
        ITestObject* o = nullptr;
        // The parity of i + t picks the class, so neighbouring threads ask for different ones in
        // the same round. With i = 0, thread 0 gets B and expects variant 2, while thread 1 gets A
        // and expects 1.
        const CLSID& id = (i + t) % 2 ? CLSID_TestObjectA : CLSID_TestObjectB;
        if (Create(id, IID_ITestObject, &o) != S_OK) {
          ++failures;
          continue;
        }
        LONG v = 0;
        if (o->GetVariant(&v) != S_OK || v != ((i + t) % 2 ? 1 : 2)) ++failures;
        o->Release();
      }
      CoUninitialize();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// The first initialisation on a thread gives S_OK and a nested one S_FALSE, and each needs its own
// CoUninitialize. After two of them the count is back at zero, so the next call gives S_OK again.
// The test relies on earlier tests leaving this thread balanced.
TEST(ComInit, CountsPerThread) {
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
  std::thread([] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK) << "each thread counts for itself";
    CoUninitialize();
  }).join();
  CoUninitialize();
  CoUninitialize();
  EXPECT_EQ(CoInitialize(nullptr), S_OK) << "balanced again";
  CoUninitialize();
}

TEST(ComTaskMemory, AllocReallocFree) {
  auto* p = static_cast<uint8_t*>(CoTaskMemAlloc(16));
  ASSERT_NE(p, nullptr);
  // A distinct value in each byte shows whether the first 16 survive when the block grows to 4096.
  for (int i = 0; i < 16; ++i) p[i] = static_cast<uint8_t>(i);
  p = static_cast<uint8_t*>(CoTaskMemRealloc(p, 4096));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(p[i], i);
  CoTaskMemFree(p);
  CoTaskMemFree(nullptr);
  // A request for zero bytes still yields a real pointer that has to be freed, so callers can
  // treat null as failure.
  void* zero = CoTaskMemAlloc(0);
  EXPECT_NE(zero, nullptr);
  CoTaskMemFree(zero);
}

}  // namespace
