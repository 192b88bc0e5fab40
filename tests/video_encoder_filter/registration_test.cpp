// Stravenne.so registered with regsvr into a private store, its classes
// created by class id, and unregistered again.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "com/com.h"
#include "com/registry_store.h"
#include "dshow/base.h"
#include "test_support/registration.h"
#include "video_encoder_filter/impeg2enc.h"

namespace {

// Takes the plugin through one life cycle in a fixed order: regsvr writes the records, a
// RegistryStore on the same path reads them back, the classes are created through COM, and a
// second regsvr call removes the records. The store is opened once and reused at the end, so its
// last reads must see what the later regsvr run changed. VAV_REGISTRY points COM at the private
// store only while objects are being created.
TEST(Plugin, RegistersCreatesAndUnregisters) {
  test_support::PrivateRegistry root("stravenne");
  ASSERT_EQ(root.Regsvr(VAV_STRAVENNE_PLUGIN), 0);
  vav::com::RegistryStore store(root.path());
  vav::com::ClassRecord cls;
  ASSERT_EQ(store.ReadClass(CLSID_KestruneMPEG2Enc, &cls), S_OK);
  EXPECT_EQ(cls.name, "Kestrune MPEG2 Enc");
  EXPECT_EQ(cls.threading_model, "Both");
  // Both paths are made canonical, so a symlink or a relative part in one spelling does not fail
  // the comparison.
  EXPECT_EQ(std::filesystem::canonical(cls.module_path), std::filesystem::canonical(VAV_STRAVENNE_PLUGIN));
  ASSERT_EQ(store.ReadClass(CLSID_KestruneMPEG2EncProp, &cls), S_OK);
  EXPECT_EQ(cls.name, "Kestrune MPEG2 Enc");
  ASSERT_EQ(store.ReadClass(CLSID_KestruneMPEG2EncAbout, &cls), S_OK);
  EXPECT_EQ(cls.name, "Kestrune MPEG2 Enc About");

  vav::com::FilterRecord filter;
  ASSERT_EQ(store.ReadFilter(CLSID_KestruneMPEG2Enc, &filter), S_OK);
  ASSERT_NO_FATAL_FAILURE(test_support::ExpectOneInOneOutRecord(filter, "Kestrune MPEG2 Enc", MEDIATYPE_Video,
                                                                  MEDIASUBTYPE_YUY2, MEDIASUBTYPE_MPEG2_VIDEO));
  // The property page is registered as a class but not as a filter.
  EXPECT_EQ(store.ReadFilter(CLSID_KestruneMPEG2EncProp, &filter), REGDB_E_CLASSNOTREG);

  ASSERT_EQ(setenv("VAV_REGISTRY", root.path().c_str(), 1), 0);
  IBaseFilter* f = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_KestruneMPEG2Enc, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             reinterpret_cast<void**>(&f)),
            S_OK);
  IMPEG2Enc* enc = nullptr;
  ASSERT_EQ(f->QueryInterface(IID_IMPEG2Enc, reinterpret_cast<void**>(&enc)), S_OK);
  // Starts at 0 so that a getter that returns S_OK without writing the value is noticed.
  LONG rate = 0;
  EXPECT_EQ(enc->SetBitRate(6000000), S_OK);
  EXPECT_EQ(enc->GetBitRate(&rate), S_OK);
  EXPECT_EQ(rate, 6000000);
  enc->Release();
  IPin* pin = nullptr;
  ASSERT_EQ(f->FindPin(u"Output Pin", &pin), S_OK);
  pin->Release();
  f->Release();
  for (const CLSID& page : {CLSID_KestruneMPEG2EncProp, CLSID_KestruneMPEG2EncAbout}) {
    IPropertyPage* pp = nullptr;
    ASSERT_EQ(CoCreateInstance(page, nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage, reinterpret_cast<void**>(&pp)),
              S_OK);
    pp->Release();
  }
  unsetenv("VAV_REGISTRY");

  ASSERT_EQ(root.Regsvr(VAV_STRAVENNE_PLUGIN, true), 0);
  EXPECT_EQ(store.ReadClass(CLSID_KestruneMPEG2Enc, &cls), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(store.ReadFilter(CLSID_KestruneMPEG2Enc, &filter), REGDB_E_CLASSNOTREG);
}

}  // namespace
