// The plug-in registered with the regsvr tool into a private store, created
// by class id through COM, configured and unregistered.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "com/com.h"
#include "com/registry_store.h"
#include "fakes.h"
#include "quorvale_filter/imp3enc.h"

namespace {

class TempRoot {
 public:
  TempRoot() {
    char pattern[] = "/tmp/vav-afilter-reg-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempRoot() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

int Regsvr(const std::string& args, const std::string& root) {
  const std::string command = "VAV_REGISTRY='" + root + "' '" VAV_REGSVR "' " + args + " >/dev/null 2>&1";
  return std::system(command.c_str());
}

TEST(Registration, RegsvrRegistersTheFilterAndItsPagesAndCoCreateInstanceMakesThem) {
  TempRoot root;
  ASSERT_EQ(Regsvr("'" VAV_QUORVALE_PLUGIN "'", root.path()), 0);
  vav::com::RegistryStore store(root.path());
  vav::com::FilterRecord filter;
  ASSERT_EQ(store.ReadFilter(quorvale_filter::CLSID_AudioEncoderFilter, &filter), S_OK);
  EXPECT_EQ(filter.name, "Kestrune MP3 Enc");
  EXPECT_EQ(filter.merit, 0x00200000u);
  ASSERT_EQ(filter.pins.size(), 2u);
  EXPECT_EQ(filter.pins[0].name, "Input");
  EXPECT_FALSE(filter.pins[0].output);
  EXPECT_FALSE(filter.pins[0].rendered);
  EXPECT_EQ(filter.pins[0].connects_to_pin, "Output");
  ASSERT_EQ(filter.pins[0].media_types.size(), 1u);
  EXPECT_EQ(filter.pins[0].media_types[0].major, MEDIATYPE_Audio);
  EXPECT_EQ(filter.pins[0].media_types[0].minor, MEDIASUBTYPE_PCM);
  EXPECT_EQ(filter.pins[1].name, "Output");
  EXPECT_TRUE(filter.pins[1].output);
  EXPECT_EQ(filter.pins[1].connects_to_pin, "Input");
  ASSERT_EQ(filter.pins[1].media_types.size(), 1u);
  EXPECT_EQ(filter.pins[1].media_types[0].minor, MEDIASUBTYPE_MP3);
  vav::com::ClassRecord cls;
  ASSERT_EQ(store.ReadClass(quorvale_filter::CLSID_AudioEncoderSettingsPage, &cls), S_OK);
  EXPECT_EQ(cls.name, "Kestrune MP3 Enc");
  EXPECT_EQ(cls.threading_model, "Both");
  ASSERT_EQ(store.ReadClass(quorvale_filter::CLSID_AudioEncoderAboutPage, &cls), S_OK);
  EXPECT_EQ(cls.name, "Kestrune MP3 Enc About");
  EXPECT_EQ(store.ReadFilter(quorvale_filter::CLSID_AudioEncoderAboutPage, &filter), REGDB_E_CLASSNOTREG);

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
  ASSERT_EQ(f->FindPin(u"Output Pin", &pin), S_OK);
  pin->Release();
  f->Release();
  IPropertyPage* page = nullptr;
  ASSERT_EQ(CoCreateInstance(quorvale_filter::CLSID_AudioEncoderSettingsPage, nullptr, CLSCTX_INPROC_SERVER,
                             IID_IPropertyPage, reinterpret_cast<void**>(&page)),
            S_OK);
  page->Release();
  CoUninitialize();
  unsetenv("VAV_REGISTRY");

  ASSERT_EQ(Regsvr("-u '" VAV_QUORVALE_PLUGIN "'", root.path()), 0);
  EXPECT_EQ(store.ReadFilter(quorvale_filter::CLSID_AudioEncoderFilter, &filter), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(store.ReadClass(quorvale_filter::CLSID_AudioEncoderSettingsPage, &cls), REGDB_E_CLASSNOTREG);
}

}  // namespace
