// IMPEG2Enc called by slot order, its refusals, the property pages on the
// headless driver, and the filter's pages.
#include <gtest/gtest.h>

#include "com/com.h"
#include "ui/headless.h"
#include "video_encoder_filter/encoder_filter.h"
#include "video_encoder_filter/property_pages.h"

// The interface as a program that knows only its slot order declares it.
// (Outside the unnamed namespace: a class hierarchy the compiler sees as
// closed would let it turn these calls into pure-virtual traps.)
namespace vfilter_slots {
// The order of these declarations is the whole contract: each virtual method takes the next place
// in the vtable, and a call by number lands on whatever the object has there. Slots 0 to 2 are
// those of IUnknown. Inserting, removing or reordering a line shifts every later call to a
// different method.
struct SlotTable {
  virtual HRESULT QueryInterface(REFIID, void**) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
  virtual HRESULT Slot3(LONG) = 0;
  virtual HRESULT Slot4(LONG) = 0;
  virtual HRESULT Slot5(LONG) = 0;
  virtual HRESULT Slot6(LONG) = 0;
  virtual HRESULT Slot7(LONG) = 0;
  virtual HRESULT Slot8(LONG, LONG) = 0;
  virtual HRESULT Slot9(LONG) = 0;
  virtual HRESULT Slot10(LONG) = 0;
  virtual HRESULT Slot11(LONG, LONG) = 0;
  virtual HRESULT Slot12(LONG) = 0;
  virtual HRESULT Slot13(LONG) = 0;
  virtual HRESULT Slot14(LONG) = 0;
  // The getters start here and mirror the setters twelve slots earlier: 3 pairs with 15, 8 with
  // 20, 14 with 26. The methods that take two values, 8 and 11, have two out pointers in 20 and
  // 23.
  virtual HRESULT Slot15(LONG*) = 0;
  virtual HRESULT Slot16(LONG*) = 0;
  virtual HRESULT Slot17(LONG*) = 0;
  virtual HRESULT Slot18(LONG*) = 0;
  virtual HRESULT Slot19(LONG*) = 0;
  virtual HRESULT Slot20(LONG*, LONG*) = 0;
  virtual HRESULT Slot21(LONG*) = 0;
  virtual HRESULT Slot22(LONG*) = 0;
  virtual HRESULT Slot23(LONG*, LONG*) = 0;
  virtual HRESULT Slot24(LONG*) = 0;
  virtual HRESULT Slot25(LONG*) = 0;
  virtual HRESULT Slot26(LONG*) = 0;

 protected:
  // Not virtual, so it adds no slot to the table; protected, so nobody can delete the object
  // through this type instead of releasing it.
  ~SlotTable() = default;
};
}  // namespace vfilter_slots

namespace {

using stravenne::CEncoder;
using vfilter_slots::SlotTable;

// An encoder outside any graph, held by two references: one of its own and one through the
// settings interface. Tests use enc for the settings and filter for everything else.
struct Filter {
  Filter() {
    HRESULT hr = S_OK;
    filter = new CEncoder(nullptr, &hr);
    filter->NonDelegatingAddRef();
    // A constructor cannot use the ASSERT macros, which return from the function, so a failure
    // here is reported and the test goes on.
    EXPECT_EQ(filter->NonDelegatingQueryInterface(IID_IMPEG2Enc, reinterpret_cast<void**>(&enc)), S_OK);
  }
  ~Filter() {
    // enc points into the same object, so it is released while the filter's own reference still
    // keeps that object alive.
    enc->Release();
    filter->NonDelegatingRelease();
  }
  CEncoder* filter;
  IMPEG2Enc* enc = nullptr;
};

// A program calls the object through its own declaration of the slots: the
// object is no SlotTable to the type checker, so its check is off here.
__attribute__((no_sanitize("vptr"))) void CallEverySlot(IMPEG2Enc* enc) {
  // This reads the same vtable pointer under another type. It works because both declarations use
  // the same slot order and the same calling convention.
  auto* slots = reinterpret_cast<SlotTable*>(enc);
  LONG a = 0, b = 0;
  // Defaults through the getters (slots 15 to 26).
  EXPECT_EQ(slots->Slot15(&a), S_OK); EXPECT_EQ(a, 10000000);
  EXPECT_EQ(slots->Slot16(&a), S_OK); EXPECT_EQ(a, 1);
  EXPECT_EQ(slots->Slot17(&a), S_OK); EXPECT_EQ(a, 3);
  EXPECT_EQ(slots->Slot18(&a), S_OK); EXPECT_EQ(a, 3);
  EXPECT_EQ(slots->Slot19(&a), S_OK); EXPECT_EQ(a, 15);
  // The first of the paired getters: profile in a, level in b. If the two were swapped, 8 and 4
  // would show it.
  EXPECT_EQ(slots->Slot20(&a, &b), S_OK); EXPECT_EQ(a, 4); EXPECT_EQ(b, 8);
  EXPECT_EQ(slots->Slot21(&a), S_OK); EXPECT_EQ(a, -1);
  EXPECT_EQ(slots->Slot22(&a), S_OK); EXPECT_EQ(a, 0);
  EXPECT_EQ(slots->Slot23(&a, &b), S_OK); EXPECT_EQ(a, 0); EXPECT_EQ(b, 0);
  EXPECT_EQ(slots->Slot24(&a), S_OK); EXPECT_EQ(a, 2);
  EXPECT_EQ(slots->Slot25(&a), S_OK); EXPECT_EQ(a, 5);
  EXPECT_EQ(slots->Slot26(&a), S_OK); EXPECT_EQ(a, -1);

  // Each setter (slots 3 to 14) lands in its own getter.
  EXPECT_EQ(slots->Slot3(7000000), S_OK);
  // Every value set here differs from the default read above, so a setter that does nothing shows
  // up when the test reads the values back. The calls go by number and the reading by name, which
  // ties the two orders together.
  EXPECT_EQ(slots->Slot4(3), S_OK);
  EXPECT_EQ(slots->Slot5(2), S_OK);
  EXPECT_EQ(slots->Slot6(9), S_OK);
  EXPECT_EQ(slots->Slot7(12), S_OK);
  EXPECT_EQ(slots->Slot8(1, 6), S_OK);
  EXPECT_EQ(slots->Slot9(2), S_OK);
  EXPECT_EQ(slots->Slot10(4), S_OK);
  EXPECT_EQ(slots->Slot11(16, 9), S_OK);
  EXPECT_EQ(slots->Slot12(1), S_OK);
  EXPECT_EQ(slots->Slot13(6), S_OK);
  EXPECT_EQ(slots->Slot14(3), S_OK);
}

TEST(IMPEG2Enc, SlotsInDeclarationOrder) {
  Filter f;
  CallEverySlot(f.enc);
  LONG a = 0, b = 0;
  IMPEG2Enc* e = f.enc;
  // What was set by slot number is read by method name: Slot8(1, 6), for instance, must come back
  // from GetProfileLevel as 1 and 6.
  e->GetBitRate(&a); EXPECT_EQ(a, 7000000);
  e->GetRateControl(&a); EXPECT_EQ(a, 3);
  e->GetKeyDistance(&a); EXPECT_EQ(a, 2);
  e->GetSearchMethod(&a); EXPECT_EQ(a, 9);
  e->GetGopSize(&a); EXPECT_EQ(a, 12);
  e->GetProfileLevel(&a, &b); EXPECT_EQ(a, 1); EXPECT_EQ(b, 6);
  e->GetDcPrecision(&a); EXPECT_EQ(a, 2);
  e->GetThreadCount(&a); EXPECT_EQ(a, 4);
  e->GetAspectRatio(&a, &b); EXPECT_EQ(a, 16); EXPECT_EQ(b, 9);
  e->GetOutputFormat(&a); EXPECT_EQ(a, 1);
  e->GetColorFormat(&a); EXPECT_EQ(a, 6);
  e->GetInterlace(&a); EXPECT_EQ(a, 3);
}

TEST(IMPEG2Enc, RefusedValuesAreNotStored) {
  Filter f;
  IMPEG2Enc* e = f.enc;
  struct Case {
    const char* what;
    std::function<HRESULT()> set;
  };
  // Mostly the first value beyond an accepted range. Pairs are refused as a whole when one half is
  // bad, as with level 0 beside a usable profile. Interlace has a gap: 1 is refused although -1, 2
  // and 3 are taken elsewhere or here as modes.
  const Case refused[] = {
      {"bit rate 0", [&] { return e->SetBitRate(0); }},
      {"rate control -1", [&] { return e->SetRateControl(-1); }},
      {"key distance 0", [&] { return e->SetKeyDistance(0); }},
      {"search 0", [&] { return e->SetSearchMethod(0); }},
      {"gop 0", [&] { return e->SetGopSize(0); }},
      {"level 0", [&] { return e->SetProfileLevel(4, 0); }},
      {"dc 4", [&] { return e->SetDcPrecision(4); }},
      {"dc -2", [&] { return e->SetDcPrecision(-2); }},
      {"threads -1", [&] { return e->SetThreadCount(-1); }},
      {"aspect -1", [&] { return e->SetAspectRatio(4, -1); }},
      {"output -1", [&] { return e->SetOutputFormat(-1); }},
      {"colour -1", [&] { return e->SetColorFormat(-1); }},
      {"interlace 1", [&] { return e->SetInterlace(1); }},
      {"interlace 4", [&] { return e->SetInterlace(4); }},
  };
  // One code, E_NOTIMPL, stands for every refusal, so a caller cannot tell from it which half of a
  // pair was wrong. EXPECT lets the remaining rows run after a failure.
  for (const Case& c : refused) EXPECT_EQ(c.set(), E_NOTIMPL) << c.what;
  LONG a = 0, b = 0;
  // The refused pair was (4, 0), so the level still being 8 is what shows that nothing was stored.
  e->GetProfileLevel(&a, &b); EXPECT_EQ(a, 4); EXPECT_EQ(b, 8);
  e->GetInterlace(&a); EXPECT_EQ(a, -1);
  // The defaults -1 and 0:0 must be accepted by their setters, or a program could not return to
  // them after choosing something else.
  EXPECT_EQ(e->SetInterlace(-1), S_OK);
  EXPECT_EQ(e->SetAspectRatio(0, 0), S_OK);
  EXPECT_EQ(e->SetColorFormat(99), S_OK);  // stored; conformance deals with it at Pause
  // Getters need every out pointer and then write nothing.
  a = 77;
  EXPECT_EQ(e->GetProfileLevel(&a, nullptr), E_POINTER);
  // The first pointer was good, so an unchanged 77 shows that both pointers are checked before
  // either is written.
  EXPECT_EQ(a, 77);
  EXPECT_EQ(e->GetAspectRatio(nullptr, &a), E_POINTER);
  EXPECT_EQ(e->GetBitRate(nullptr), E_POINTER);
}

TEST(FilterObject, PagesAndInterfaces) {
  Filter f;
  ISpecifyPropertyPages* specify = nullptr;
  ASSERT_EQ(f.filter->NonDelegatingQueryInterface(IID_ISpecifyPropertyPages, reinterpret_cast<void**>(&specify)),
            S_OK);
  CAUUID pages{};
  ASSERT_EQ(specify->GetPages(&pages), S_OK);
  // The count is asserted before the array is indexed. The order matters as well: settings page
  // first, About page second.
  ASSERT_EQ(pages.cElems, 2u);
  EXPECT_EQ(pages.pElems[0], CLSID_KestruneMPEG2EncProp);
  EXPECT_EQ(pages.pElems[1], CLSID_KestruneMPEG2EncAbout);
  // The caller owns the array that GetPages allocated and must free it with the COM task
  // allocator.
  CoTaskMemFree(pages.pElems);
  EXPECT_EQ(specify->GetPages(nullptr), E_POINTER);
  specify->Release();
  EXPECT_EQ(f.filter->NonDelegatingQueryInterface(IID_IMPEG2Enc, nullptr), E_POINTER);
  CLSID clsid{};
  f.filter->GetClassID(&clsid);
  EXPECT_EQ(clsid, CLSID_KestruneMPEG2Enc);
  EXPECT_EQ(f.filter->GetSetupData(), nullptr);
  IMediaSeeking* seeking = nullptr;
  ASSERT_EQ(f.filter->OutputPin()->NonDelegatingQueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking)),
            S_OK);
  IMediaPosition* position = nullptr;
  // The position interface is asked for through the seeking one, so both come from the same COM
  // object although no pin is connected yet.
  ASSERT_EQ(seeking->QueryInterface(IID_IMediaPosition, reinterpret_cast<void**>(&position)), S_OK);
  position->Release();
  seeking->Release();
}

// Owns a property page the way Filter owns the encoder: CreateInstance returns an object without a
// reference, so one is taken here and a second comes with pp.
struct Page {
  explicit Page(CUnknown* page) : unknown(page) {
    unknown->NonDelegatingAddRef();
    unknown->NonDelegatingQueryInterface(IID_IPropertyPage, reinterpret_cast<void**>(&pp));
  }
  ~Page() {
    pp->Release();
    unknown->NonDelegatingRelease();
  }
  CUnknown* unknown;
  IPropertyPage* pp = nullptr;
};

TEST(SettingsPage, ShowsTheFilterAndWritesBackAtDeactivation) {
  // Declared first and so destroyed last: the driver outlives the page and the frames whose
  // windows it serves.
  vav::ui::HeadlessDriver driver;
  Filter f;
  HRESULT hr = S_OK;
  Page page(stravenne::CMPEG2EncProp::CreateInstance(nullptr, &hr));
  ASSERT_EQ(f.enc->SetBitRate(7000000), S_OK);  // no item: the list keeps "8.0 Mbps"
  ASSERT_EQ(f.enc->SetGopSize(12), S_OK);
  ASSERT_EQ(f.enc->SetAspectRatio(4, 3), S_OK);
  ASSERT_EQ(f.enc->SetDcPrecision(1), S_OK);
  {
    vav::ui::HeadlessPropertyFrame frame(page.pp);
    // The encoder is both an IBaseFilter and an IMPEG2Enc, so the cast names the base that is
    // handed over. The page must find the settings interface from there.
    ASSERT_EQ(frame.Open(static_cast<IBaseFilter*>(f.filter)), S_OK);
    HWND w = frame.PageWindow();
    ASSERT_TRUE(w);
    // Opening alone marks the page dirty, exactly once, before the user has touched anything.
    EXPECT_EQ(frame.site.status_changes, std::vector<DWORD>{PROPPAGESTATUS_DIRTY});
    EXPECT_EQ(page.pp->IsPageDirty(), S_OK);
    EXPECT_EQ(driver.SelectedText(w, stravenne::IDC_BITRATE), "8.0 Mbps");
    EXPECT_EQ(driver.SelectedText(w, stravenne::IDC_GOP_SIZE), "12");
    EXPECT_EQ(driver.SelectedText(w, stravenne::IDC_ASPECT), "4:3  (1.33)");
    // The list shows bits while the setting stores an offset from 8, so the 1 set above appears as
    // 9.
    EXPECT_EQ(driver.SelectedText(w, stravenne::IDC_DC_PRECISION), "9");
    EXPECT_EQ(driver.SelectedText(w, stravenne::IDC_PROFILE), "Main");
    EXPECT_EQ(driver.ItemTexts(w, stravenne::IDC_THREADS).size(), 11u);
    EXPECT_EQ(driver.Text(w, stravenne::IDC_MAKER), "<Kestrune>");
    // From here the choice lives in the controls alone; the encoder learns of it when the page is
    // deactivated.
    ASSERT_TRUE(driver.SelectItemByText(w, stravenne::IDC_INTERLACE, "Bottom field first"));
    ASSERT_TRUE(driver.SelectItemByText(w, stravenne::IDC_SEARCH, "Full search"));
    EXPECT_EQ(frame.Apply(), S_OK);  // Apply writes nothing
    LONG v = 0;
    f.enc->GetInterlace(&v);
    EXPECT_EQ(v, -1);
    // Apply clears the dirty mark although nothing was written. Closing must therefore write
    // without looking at that mark, or the choices made above would be lost.
    EXPECT_EQ(page.pp->IsPageDirty(), S_FALSE);
    ASSERT_EQ(frame.Close(), S_OK);
  }
  LONG a = 0, b = 0;
  // Closing writes what the lists show, touched or not. The 7000000 set earlier had no item, so it
  // is replaced by the 8000000 of the item on display.
  f.enc->GetBitRate(&a); EXPECT_EQ(a, 8000000);
  f.enc->GetInterlace(&a); EXPECT_EQ(a, 3);
  f.enc->GetSearchMethod(&a); EXPECT_EQ(a, 9);
  f.enc->GetGopSize(&a); EXPECT_EQ(a, 12);
  f.enc->GetAspectRatio(&a, &b); EXPECT_EQ(a, 4); EXPECT_EQ(b, 3);
  f.enc->GetDcPrecision(&a); EXPECT_EQ(a, 1);
  f.enc->GetProfileLevel(&a, &b); EXPECT_EQ(a, 4); EXPECT_EQ(b, 8);

  // Open and close without changes: the values come back as they were; an
  // aspect pair without an item keeps its value.
  ASSERT_EQ(f.enc->SetAspectRatio(5, 4), S_OK);
  {
    // The same page object is opened a second time in a new frame, so it must be able to connect
    // and activate again after a close.
    vav::ui::HeadlessPropertyFrame frame(page.pp);
    ASSERT_EQ(frame.Open(static_cast<IBaseFilter*>(f.filter)), S_OK);
    ASSERT_EQ(frame.Close(), S_OK);
  }
  // Since 5:4 has no item, the list shows its copying entry, and closing writes that entry's 0:0
  // over the pair, just as happened with the bit rate.
  f.enc->GetAspectRatio(&a, &b); EXPECT_EQ(a, 0); EXPECT_EQ(b, 0);  // the list stayed at "Copy from Input"
  f.enc->GetInterlace(&a); EXPECT_EQ(a, 3);
  f.enc->GetThreadCount(&a); EXPECT_EQ(a, 0);
}

TEST(SettingsPage, ConnectsOnlyToAnEncoder) {
  HRESULT hr = S_OK;
  Page page(stravenne::CMPEG2EncProp::CreateInstance(nullptr, &hr));
  // The downcast holds because this object was made by the class's own CreateInstance. It gives
  // access to OnConnect and OnActivate without a frame.
  auto* settings = static_cast<stravenne::CMPEG2EncProp*>(page.unknown);
  EXPECT_EQ(settings->OnConnect(nullptr), E_POINTER);
  Page other(stravenne::CMPEG2EncPropAbout::CreateInstance(nullptr, &hr));
  // The About page is a proper COM object but has no encoder settings, so the refusal comes from
  // the interface query and not from a null check.
  EXPECT_EQ(settings->OnConnect(other.unknown->NonDelegatingUnknown()), E_NOINTERFACE);
  // Neither connection succeeded, so there is no encoder to show. Activation answers S_FALSE in
  // that state and must not reach for one.
  EXPECT_EQ(settings->OnActivate(), S_FALSE);
  PROPPAGEINFO info{};
  ASSERT_EQ(page.pp->GetPageInfo(&info), S_OK);
  EXPECT_EQ(std::u16string(info.pszTitle), u"Video");
  // GetPageInfo allocates the title for its caller, so each test that asks for it frees it. The
  // title can be read without any connection.
  CoTaskMemFree(info.pszTitle);
}

TEST(AboutPage, ShowsTheMaker) {
  vav::ui::HeadlessDriver driver;
  Filter f;
  HRESULT hr = S_OK;
  Page page(stravenne::CMPEG2EncPropAbout::CreateInstance(nullptr, &hr));
  auto* about = static_cast<stravenne::CMPEG2EncPropAbout*>(page.unknown);
  // The About page also refuses a null object, although the text it shows does not depend on the
  // encoder's settings.
  EXPECT_EQ(about->OnConnect(nullptr), E_POINTER);
  PROPPAGEINFO info{};
  ASSERT_EQ(page.pp->GetPageInfo(&info), S_OK);
  EXPECT_EQ(std::u16string(info.pszTitle), u"About");
  CoTaskMemFree(info.pszTitle);
  vav::ui::HeadlessPropertyFrame frame(page.pp);
  ASSERT_EQ(frame.Open(static_cast<IBaseFilter*>(f.filter)), S_OK);
  EXPECT_EQ(driver.Text(frame.PageWindow(), stravenne::IDC_MAKER), "<Kestrune>");
  EXPECT_EQ(frame.Close(), S_OK);
}

}  // namespace
