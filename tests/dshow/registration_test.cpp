// Class factories, the template table entry points, registration into a
// private store, and a plug-in module registered and created by class id.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>

#include "com/com.h"
#include "fake_filters.h"
#include "test_support/registration.h"
#include "test_plugin_ids.h"

using namespace dshow_fakes;

namespace {

// The order matters: the registration test expects MP3 at index 1.
const AMOVIESETUP_MEDIATYPE kSinkTypes[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM}, {&MEDIATYPE_Audio, &MEDIASUBTYPE_MP3}};
// The flags read rendered, not output, not zero instances, many instances. The count 2 must match
// kSinkTypes.
const AMOVIESETUP_PIN kSinkPins[] = {{u"Input", TRUE, FALSE, FALSE, TRUE, &CLSID_NULL, u"Output", 2, kSinkTypes}};
// The accented letter makes the name non-ASCII, so registration has to convert UTF-16 to UTF-8
// correctly.
const AMOVIESETUP_FILTER kSinkSetup = {&CLSID_FakeSink, u"Fake Sink \u00e9", MERIT_DO_NOT_USE, 1, kSinkPins};
const CLSID kPageClass = vav::com::MakeGuid("{8C1D3E54-0F3A-4B6E-9E51-1D2C3B4A5F62}");

// A creation function that fails, used to check that the factory passes on the error set through
// phr.
CUnknown* NoObject(IUnknown*, HRESULT* phr) {
  *phr = E_OUTOFMEMORY;
  return nullptr;
}

const CFactoryTemplate kTemplates[] = {
    {u"Fake Sink \u00e9", &CLSID_FakeSink, FakeSink::CreateInstance, nullptr, &kSinkSetup},
    {u"Fake Page", &kPageClass, NoObject, nullptr, nullptr},
};

// The unload checks depend on counts for the whole module. Every reference and server lock taken
// here has to be given back, or the last expectation fails.
TEST(ClassFactory, CreatesFromTheTemplateTable) {
  IClassFactory* factory = nullptr;
  // FakeSource has a class id but no entry in kTemplates, so the lookup finds nothing.
  EXPECT_EQ(GetClassObjectFromTemplates(kTemplates, 2, CLSID_FakeSource, IID_IClassFactory,
                                        reinterpret_cast<void**>(&factory)),
            CLASS_E_CLASSNOTAVAILABLE);
  // The class is in the table this time, but a class factory does not offer IBaseFilter.
  EXPECT_EQ(GetClassObjectFromTemplates(kTemplates, 2, CLSID_FakeSink, IID_IBaseFilter,
                                        reinterpret_cast<void**>(&factory)),
            E_NOINTERFACE);
  ASSERT_EQ(GetClassObjectFromTemplates(kTemplates, 2, CLSID_FakeSink, IID_IClassFactory,
                                        reinterpret_cast<void**>(&factory)),
            S_OK);
  EXPECT_EQ(CanUnloadNowFromCounts(), S_FALSE);  // the factory itself is alive

  IBaseFilter* filter = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter)), S_OK);
  IPin* pin = nullptr;
  EXPECT_EQ(filter->FindPin(u"In", &pin), S_OK);
  pin->Release();
  IUnknown* outer = filter;
  void* unused = nullptr;
  // COM allows an aggregated object to be requested only as IUnknown. The next call does ask for
  // IUnknown, so there the refusal comes from FakeSink::CreateInstance.
  EXPECT_EQ(factory->CreateInstance(outer, IID_IBaseFilter, &unused), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(factory->CreateInstance(outer, IID_IUnknown, &unused), CLASS_E_NOAGGREGATION);  // the class refuses
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IStream, &unused), E_NOINTERFACE);  // and the object dies again
  filter->Release();

  // The lock has to keep the module loaded even after the last object and factory are gone.
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  factory->Release();
  EXPECT_EQ(CanUnloadNowFromCounts(), S_FALSE);  // locked
  IClassFactory* page = nullptr;
  ASSERT_EQ(GetClassObjectFromTemplates(kTemplates, 2, kPageClass, IID_IUnknown, reinterpret_cast<void**>(&page)), S_OK);
  EXPECT_EQ(page->CreateInstance(nullptr, IID_IUnknown, &unused), E_OUTOFMEMORY);
  // Undoes the lock taken through the other factory, which works because the lock count belongs to
  // the module and not to one factory.
  page->LockServer(FALSE);
  page->Release();
  EXPECT_EQ(CanUnloadNowFromCounts(), S_OK);
}

TEST(Registration, WritesClassAndMapperRecordsAndRemovesThem) {
  test_support::TempDir root("dshow-reg");
  // The store lives in a temporary directory, so the test leaves the user's real registrations
  // alone.
  vav::com::RegistryStore store(root.path());
  ASSERT_EQ(RegisterTemplates(kTemplates, 2, TRUE, "/opt/test/fake.so", store), S_OK);

  vav::com::ClassRecord cls;
  ASSERT_EQ(store.ReadClass(CLSID_FakeSink, &cls), S_OK);
  EXPECT_EQ(cls.module_path, "/opt/test/fake.so");
  EXPECT_EQ(cls.threading_model, "Both");
  // The UTF-8 form of the accented letter, U+00E9, is the two bytes C3 A9.
  EXPECT_EQ(cls.name, "Fake Sink \xc3\xa9");
  ASSERT_EQ(store.ReadClass(kPageClass, &cls), S_OK);

  vav::com::FilterRecord filter;
  ASSERT_EQ(store.ReadFilter(CLSID_FakeSink, &filter), S_OK);
  // The value of MERIT_DO_NOT_USE from kSinkSetup.
  EXPECT_EQ(filter.merit, 0x00200000u);
  ASSERT_EQ(filter.pins.size(), 1u);
  EXPECT_EQ(filter.pins[0].name, "Input");
  EXPECT_TRUE(filter.pins[0].rendered);
  EXPECT_TRUE(filter.pins[0].many);
  EXPECT_FALSE(filter.pins[0].output);
  EXPECT_EQ(filter.pins[0].connects_to_pin, "Output");
  ASSERT_EQ(filter.pins[0].media_types.size(), 2u);
  EXPECT_EQ(filter.pins[0].media_types[1].minor, MEDIASUBTYPE_MP3);
  EXPECT_EQ(store.ReadFilter(kPageClass, &filter), REGDB_E_CLASSNOTREG);  // no setup data: no mapper record

  // Removal needs no module path, whereas registering with an empty one is refused at the end of
  // this test.
  ASSERT_EQ(RegisterTemplates(kTemplates, 2, FALSE, "", store), S_OK);
  EXPECT_EQ(store.ReadClass(CLSID_FakeSink, &cls), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(store.ReadFilter(CLSID_FakeSink, &filter), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(RegisterTemplates(kTemplates, 2, TRUE, "", store), E_INVALIDARG);
}

TEST(Registration, PluginRegistersAndIsCreatedByClassId) {
  test_support::TempDir root("dshow-reg");
  // Set before the module registers, so that the plug-in's own code writes to the same directory
  // that the test reads through its store below.
  ASSERT_EQ(setenv("VAV_REGISTRY", root.path().c_str(), 1), 0);
  // RTLD_NOW resolves the symbols at once, so an unresolved function fails here and not in a later
  // call. RTLD_LOCAL keeps the plug-in's symbols from satisfying lookups by other modules.
  void* module = dlopen(VAV_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(module, "DllRegisterServer"));
  auto unreg = reinterpret_cast<HRESULT (*)()>(dlsym(module, "DllUnregisterServer"));
  auto can_unload = reinterpret_cast<HRESULT (*)()>(dlsym(module, "DllCanUnloadNow"));
  ASSERT_TRUE(reg && unreg && can_unload && dlsym(module, "DllGetClassObject"));
  EXPECT_EQ(dlsym(module, "AMovieDllRegisterServer2"), nullptr);  // nothing else is exported
  ASSERT_EQ(reg(), S_OK);

  vav::com::RegistryStore store(root.path());
  vav::com::ClassRecord cls;
  ASSERT_EQ(store.ReadClass(CLSID_TestPluginFilter, &cls), S_OK);
  // Both paths are made canonical because the recorded one may differ in spelling, for instance
  // through a symbolic link.
  EXPECT_EQ(std::filesystem::canonical(cls.module_path), std::filesystem::canonical(VAV_TEST_PLUGIN));
  vav::com::FilterRecord filter;
  ASSERT_EQ(store.ReadFilter(CLSID_TestPluginFilter, &filter), S_OK);
  EXPECT_EQ(filter.name, "Test Pass Filter");
  ASSERT_EQ(filter.pins.size(), 2u);
  EXPECT_TRUE(filter.pins[1].output);

  CoInitialize(nullptr);
  IBaseFilter* f = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_TestPluginFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             reinterpret_cast<void**>(&f)),
            S_OK);
  // The filter that was just created must hold the module in memory.
  EXPECT_EQ(can_unload(), S_FALSE);
  IEnumPins* pins = nullptr;
  ASSERT_EQ(f->EnumPins(&pins), S_OK);
  IPin* got[2] = {};
  ULONG n = 0;
  EXPECT_EQ(pins->Next(2, got, &n), S_OK);
  EXPECT_EQ(n, 2u);
  PIN_DIRECTION dir;
  got[1]->QueryDirection(&dir);
  EXPECT_EQ(dir, PINDIR_OUTPUT);
  // Next returned each pin with a reference. One kept by mistake would keep the filter alive and
  // make the unload check below fail.
  got[0]->Release();
  got[1]->Release();
  pins->Release();
  CLSID clsid{};
  f->GetClassID(&clsid);
  EXPECT_EQ(clsid, CLSID_TestPluginFilter);
  f->Release();
  EXPECT_EQ(can_unload(), S_OK);
  CoUninitialize();

  ASSERT_EQ(unreg(), S_OK);
  EXPECT_EQ(store.ReadClass(CLSID_TestPluginFilter, &cls), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(store.ReadFilter(CLSID_TestPluginFilter, &filter), REGDB_E_CLASSNOTREG);
  // The variable belongs to the whole process, so it is cleared to keep later tests away from the
  // temporary directory.
  unsetenv("VAV_REGISTRY");
}

}  // namespace
