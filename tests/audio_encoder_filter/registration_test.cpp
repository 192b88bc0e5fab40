// The plug-in registered with the regsvr tool into a private store, created
// by class id through COM, configured and unregistered.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "com/com.h"
#include "com/registry_store.h"
#include "fakes.h"
#include "quorvale_filter/imp3enc.h"
#include "test_support/registration.h"

namespace {

using test_support::ExpectOneInOneOutRecord;
using test_support::PrivateRegistry;

// Follows one full cycle: register, read the records back, create the objects through COM,
// unregister, and check that the records are gone.
TEST(Registration, RegsvrRegistersTheFilterAndItsPagesAndCoCreateInstanceMakesThem) {
  PrivateRegistry root("afilter");
  ASSERT_EQ(root.Regsvr(VAV_QUORVALE_PLUGIN), 0);
  vav::com::RegistryStore store(root.path());
  vav::com::FilterRecord filter;
  ASSERT_EQ(store.ReadFilter(quorvale_filter::CLSID_AudioEncoderFilter, &filter), S_OK);
  // A fatal assertion inside a helper only leaves the helper; this wrapper makes it end the test
  // as well.
  ASSERT_NO_FATAL_FAILURE(
      ExpectOneInOneOutRecord(filter, "Kestrune MP3 Enc", MEDIATYPE_Audio, MEDIASUBTYPE_PCM, MEDIASUBTYPE_MP3));
  vav::com::ClassRecord cls;
  ASSERT_EQ(store.ReadClass(quorvale_filter::CLSID_AudioEncoderSettingsPage, &cls), S_OK);
  EXPECT_EQ(cls.name, "Kestrune MP3 Enc");
  EXPECT_EQ(cls.threading_model, "Both");
  ASSERT_EQ(store.ReadClass(quorvale_filter::CLSID_AudioEncoderAboutPage, &cls), S_OK);
  EXPECT_EQ(cls.name, "Kestrune MP3 Enc About");
  // The page is registered as a class but not as a filter, so looking it up as a filter must fail.
  EXPECT_EQ(store.ReadFilter(quorvale_filter::CLSID_AudioEncoderAboutPage, &filter), REGDB_E_CLASSNOTREG);

  // Points COM in this process at the private store. It has to be set before the first
  // CoCreateInstance and is removed again at the end, so that later tests don't inherit it.
  ASSERT_EQ(setenv("VAV_REGISTRY", root.path().c_str(), 1), 0);
  CoInitialize(nullptr);
  IBaseFilter* f = nullptr;
  ASSERT_EQ(CoCreateInstance(quorvale_filter::CLSID_AudioEncoderFilter, nullptr, CLSCTX_INPROC_SERVER,
                             IID_IBaseFilter, reinterpret_cast<void**>(&f)),
            S_OK);
  IMP3Enc* enc = nullptr;
  ASSERT_EQ(f->QueryInterface(IID_IMP3Enc, reinterpret_cast<void**>(&enc)), S_OK);
  EXPECT_EQ(enc->SetBitRate(128000), S_OK);
  LONG rate = 0;
  EXPECT_EQ(enc->GetBitRate(&rate), S_OK);
  EXPECT_EQ(rate, 128000);
  enc->Release();
  IPin* pin = nullptr;
  // FindPin returns a pin with a reference added, which is dropped at once because only the pin's
  // name matters here.
  ASSERT_EQ(f->FindPin(u"Output Pin", &pin), S_OK);
  pin->Release();
  f->Release();
  IPropertyPage* page = nullptr;
  ASSERT_EQ(CoCreateInstance(quorvale_filter::CLSID_AudioEncoderSettingsPage, nullptr, CLSCTX_INPROC_SERVER,
                             IID_IPropertyPage, reinterpret_cast<void**>(&page)),
            S_OK);
  page->Release();
  // Each object created above has been released by now; none may be used after this call.
  CoUninitialize();
  unsetenv("VAV_REGISTRY");

  // Passing true unregisters. The same store object is then read again and must no longer find the
  // filter or its settings page.
  ASSERT_EQ(root.Regsvr(VAV_QUORVALE_PLUGIN, true), 0);
  EXPECT_EQ(store.ReadFilter(quorvale_filter::CLSID_AudioEncoderFilter, &filter), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(store.ReadClass(quorvale_filter::CLSID_AudioEncoderSettingsPage, &cls), REGDB_E_CLASSNOTREG);
}

}  // namespace
