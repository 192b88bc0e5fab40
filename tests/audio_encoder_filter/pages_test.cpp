// The settings and About pages on the headless driver, as a property sheet
// shows them.
#include <gtest/gtest.h>

#include "com/com.h"
#include "fakes.h"
#include "quorvale_filter/pages.h"
#include "ui/headless.h"

using namespace afilter_test;
using namespace quorvale_filter;

namespace {

// Holds one filter and one settings page, not yet connected to each other. The driver is a member,
// so it exists before the constructor body creates them and outlives their release in the
// destructor.
struct Objects {
  Objects() {
    HRESULT hr = S_OK;
    filter = static_cast<CAEncoder*>(CAEncoder::CreateInstance(nullptr, &hr));
    filter->NonDelegatingAddRef();
    // This reference is separate from the one taken on the filter, so the destructor releases
    // both.
    filter->NonDelegatingQueryInterface(IID_IMP3Enc, reinterpret_cast<void**>(&enc));
    page = static_cast<CEncoderProp*>(CEncoderProp::CreateInstance(nullptr, &hr));
    page->NonDelegatingAddRef();
  }
  ~Objects() {
    page->NonDelegatingRelease();
    enc->Release();
    filter->NonDelegatingRelease();
  }
  // Hands out the filter's own IUnknown without adding a reference; it is valid only as long as
  // this object.
  IUnknown* object() { return filter->NonDelegatingUnknown(); }

  vav::ui::HeadlessDriver driver;
  CAEncoder* filter;
  IMP3Enc* enc = nullptr;
  CEncoderProp* page;
};

TEST(SettingsPage, OpensWithTheFilterValuesAndTheStatedLists) {
  Objects o;
  vav::ui::HeadlessPropertyFrame frame(o.page);
  ASSERT_EQ(frame.Open(o.object()), S_OK);
  HWND w = frame.PageWindow();
  // The second figure is the first divided by 8: 224 kbps is 28 KB/s. These selections are the
  // defaults of a newly created filter.
  EXPECT_EQ(o.driver.SelectedText(w, IDC_BITRATE), "224 kbps - 28 KB/s");
  EXPECT_EQ(o.driver.SelectedText(w, IDC_LAYER), "2");
  EXPECT_EQ(o.driver.SelectedText(w, IDC_BITRATE_MODE), "Constant");
  EXPECT_EQ(o.driver.SelectedText(w, IDC_THREADS), "Auto");
  EXPECT_EQ(o.driver.ItemTexts(w, IDC_BITRATE),
            (std::vector<std::string>{"64 kbps  - 8 KB/s", "128 kbps - 16 KB/s", "160 kbps - 20 KB/s",
                                      "192 kbps - 24 KB/s", "224 kbps - 28 KB/s", "256 kbps - 32 KB/s",
                                      "320 kbps - 40 KB/s"}));
  EXPECT_EQ(o.driver.ItemTexts(w, IDC_LAYER), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(o.driver.ItemTexts(w, IDC_BITRATE_MODE), (std::vector<std::string>{"Constant", "Variable"}));
  // Nine entries match the thread counts 0 to 8 that the filter can hold, 0 being the default
  // shown as Auto.
  EXPECT_EQ(o.driver.ItemTexts(w, IDC_THREADS).size(), 9u);
  EXPECT_EQ(o.driver.Text(w, IDC_SETTINGS_GROUP), "Quorvale settings");
  // Opening the page is enough to make it report itself dirty, exactly once, before the user has
  // touched a control.
  EXPECT_EQ(frame.site.status_changes, std::vector<DWORD>{PROPPAGESTATUS_DIRTY});

  PROPPAGEINFO info{};
  ASSERT_EQ(o.page->GetPageInfo(&info), S_OK);
  EXPECT_EQ(std::u16string(info.pszTitle), u"Filter");
  // GetPageInfo allocates the title, and the caller has to free it.
  CoTaskMemFree(info.pszTitle);
  EXPECT_EQ(frame.Close(), S_OK);
}

// Changes all four lists and reads the filter after Apply and again after Close, to pin down which
// of the two steps writes the values.
TEST(SettingsPage, ValuesReachTheFilterWhenThePageIsDeactivatedNotOnApply) {
  Objects o;
  vav::ui::HeadlessPropertyFrame frame(o.page);
  ASSERT_EQ(frame.Open(o.object()), S_OK);
  HWND w = frame.PageWindow();
  ASSERT_TRUE(o.driver.SelectItemByText(w, IDC_BITRATE, "128 kbps - 16 KB/s"));
  ASSERT_TRUE(o.driver.SelectItemByText(w, IDC_LAYER, "3"));
  ASSERT_TRUE(o.driver.SelectItemByText(w, IDC_BITRATE_MODE, "Variable"));
  ASSERT_TRUE(o.driver.SelectItemByText(w, IDC_THREADS, "4"));
  EXPECT_EQ(frame.Apply(), S_OK);
  LONG v = 0;
  o.enc->GetBitRate(&v);
  // Still the default: Apply succeeds without passing the selections on.
  EXPECT_EQ(v, 224000);
  // Closing the frame deactivates the page, and that is the step that writes the selections to the
  // filter.
  ASSERT_EQ(frame.Close(), S_OK);
  o.enc->GetBitRate(&v);
  EXPECT_EQ(v, 128000);
  o.enc->GetLayer(&v);
  EXPECT_EQ(v, 3);
  o.enc->GetBitRateMode(&v);
  EXPECT_EQ(v, 1);
  o.enc->GetThreadCount(&v);
  EXPECT_EQ(v, 4);

  // Opened again it shows what the filter holds; a rate no item carries
  // leaves the preset item.
  ASSERT_EQ(o.enc->SetLayer(2), S_OK);
  // 384000 is a valid Layer II rate, but the list ends at 320 kbps, so no item matches and the
  // page shows its preset of 192 kbps.
  ASSERT_EQ(o.enc->SetBitRate(384000), S_OK);
  ASSERT_EQ(frame.Open(o.object()), S_OK);
  EXPECT_EQ(o.driver.SelectedText(frame.PageWindow(), IDC_BITRATE), "192 kbps - 24 KB/s");
  EXPECT_EQ(o.driver.SelectedText(frame.PageWindow(), IDC_THREADS), "4");

  // A list left without a selection does not write a value.
  SendDlgItemMessage(frame.PageWindow(), IDC_BITRATE, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
  ASSERT_EQ(frame.Close(), S_OK);
  o.enc->GetBitRate(&v);
  // The filter keeps 384000. Had the page written its preset on closing, this would read 192000.
  EXPECT_EQ(v, 384000);
}

// Calls the page directly, without a frame, to see what each step answers when no usable filter is
// connected.
TEST(SettingsPage, ConnectionRules) {
  Objects o;
  EXPECT_EQ(o.page->OnConnect(nullptr), E_POINTER);
  RecordingSink* other = new RecordingSink;  // no IMP3Enc
  other->NonDelegatingAddRef();
  EXPECT_EQ(o.page->OnConnect(other->NonDelegatingUnknown()), E_NOINTERFACE);
  other->NonDelegatingRelease();
  // Neither connection attempt above succeeded, so the page has no filter to write to and says so.
  // Applying still succeeds, because it writes nothing to the filter.
  EXPECT_EQ(o.page->OnDeactivate(), E_POINTER);
  EXPECT_EQ(o.page->OnApplyChanges(), S_OK);
}

// The page needs an object to connect to even though it shows only fixed text; a null one is
// refused.
TEST(AboutPage, ShowsStaticTextOnly) {
  vav::ui::HeadlessDriver driver;
  HRESULT hr = S_OK;
  auto* about = static_cast<CEPropAbout*>(CEPropAbout::CreateInstance(nullptr, &hr));
  about->NonDelegatingAddRef();
  EXPECT_EQ(about->OnConnect(nullptr), E_POINTER);
  auto* filter = CAEncoder::CreateInstance(nullptr, &hr);
  filter->NonDelegatingAddRef();
  {
    // The inner scope destroys the frame before the filter and the page it refers to are released.
    vav::ui::HeadlessPropertyFrame frame(about);
    ASSERT_EQ(frame.Open(filter->NonDelegatingUnknown()), S_OK);
    // Only checks that some text is there, so the wording can change without breaking the test.
    EXPECT_FALSE(driver.Text(frame.PageWindow(), IDC_ABOUT_BRAND).empty());
    PROPPAGEINFO info{};
    ASSERT_EQ(about->GetPageInfo(&info), S_OK);
    EXPECT_EQ(std::u16string(info.pszTitle), u"About");
    CoTaskMemFree(info.pszTitle);
    EXPECT_EQ(frame.Close(), S_OK);
  }
  filter->NonDelegatingRelease();
  about->NonDelegatingRelease();
}

}  // namespace
