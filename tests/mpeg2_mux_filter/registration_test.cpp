// Each of the three plug-ins registered with regsvr into a private store:
// one filter with three pins and one About page; created by class id;
// unregistered again.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "com/com.h"
#include "com/registry_store.h"
#include "dshow/base.h"
#include "mpeg2_mux_filter/mux_build.h"
#include "test_support/registration.h"

namespace {

// Compares what registration stores for each plug-in with its kMuxBuilds entry, then creates the
// filter and the page from those records and checks that unregistering removes them. The store
// object reads the private registry by its path, while CoCreateInstance is pointed to it through
// an environment variable. Utf8 narrows each UTF-16 unit to one char so that table names can be
// compared with stored ones, which works for ASCII names only.
std::string Utf8(const char16_t* s) {
  std::string out;
  for (; *s; ++s) out.push_back(static_cast<char>(*s));
  return out;
}

TEST(MuxPlugins, RegisterCreateUnregister) {
  // The order must match kMuxBuilds, because b indexes both.
  const char* modules[] = {VAV_CORROWIN, VAV_DUNMARROW, VAV_FENWRATHE};
  for (int b = 0; b < 3; ++b) {
    const MuxBuildInfo& info = kMuxBuilds[b];
    SCOPED_TRACE(modules[b]);
    test_support::PrivateRegistry root("muxfilter");
    ASSERT_EQ(root.Regsvr(modules[b]), 0);
    vav::com::RegistryStore store(root.path());
    vav::com::ClassRecord cls;
    ASSERT_EQ(store.ReadClass(info.filterClsid, &cls), S_OK);
    EXPECT_EQ(cls.name, Utf8(info.filterName));
    EXPECT_EQ(cls.threading_model, "Both");
    ASSERT_EQ(store.ReadClass(info.aboutClsid, &cls), S_OK);
    EXPECT_EQ(cls.name, Utf8(info.aboutName));
    vav::com::FilterRecord filter;
    ASSERT_EQ(store.ReadFilter(info.filterClsid, &filter), S_OK);
    EXPECT_EQ(filter.merit, 0x00200000u);
    ASSERT_EQ(filter.pins.size(), 3u);
    EXPECT_EQ(filter.pins[0].name, "Input");
    EXPECT_EQ(filter.pins[1].name, "Input");
    EXPECT_EQ(filter.pins[2].name, "Output");
    EXPECT_FALSE(filter.pins[0].output);
    EXPECT_TRUE(filter.pins[2].output);
    const bool ts = info.build == MuxBuild::Transport;
    // The transport build takes one more media type on each input: 2 and 6 instead of 1 and 5.
    EXPECT_EQ(filter.pins[0].media_types.size(), ts ? 2u : 1u);
    EXPECT_EQ(filter.pins[1].media_types.size(), ts ? 6u : 5u);
    ASSERT_EQ(filter.pins[2].media_types.size(), 1u);
    EXPECT_EQ(filter.pins[2].media_types[0].major, MEDIATYPE_Stream);
    // The About page is registered as a class but not as a filter.
    EXPECT_EQ(store.ReadFilter(info.aboutClsid, &filter), REGDB_E_CLASSNOTREG);

    // Must precede both CoCreateInstance calls; it is unset again before the next plug-in gets its
    // own root.
    ASSERT_EQ(setenv("VAV_REGISTRY", root.path().c_str(), 1), 0);
    IBaseFilter* f = nullptr;
    ASSERT_EQ(CoCreateInstance(info.filterClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               reinterpret_cast<void**>(&f)),
              S_OK);
    // A fatal failure inside the helper returns only from the helper, so the macro is needed to
    // stop this test as well. The live filter lists its output pin first, unlike the registered
    // record.
    ASSERT_NO_FATAL_FAILURE(
        test_support::ExpectPinsAndOnePage(f, {u"Output Pin", u"Video 01", u"Audio 01"}, info.aboutClsid));
    f->Release();
    IPropertyPage* page = nullptr;
    ASSERT_EQ(CoCreateInstance(info.aboutClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage,
                               reinterpret_cast<void**>(&page)),
              S_OK);
    page->Release();
    unsetenv("VAV_REGISTRY");

    // Passing true unregisters; the class records and the filter record must all be gone
    // afterwards.
    ASSERT_EQ(root.Regsvr(modules[b], true), 0);
    EXPECT_EQ(store.ReadClass(info.filterClsid, &cls), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(store.ReadClass(info.aboutClsid, &cls), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(store.ReadFilter(info.filterClsid, &filter), REGDB_E_CLASSNOTREG);
  }
}

}  // namespace
