// The dialog model, the headless driver and a property page's
// activate/deactivate cycle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "com/com.h"
#include "ui/headless.h"
#include "ui/property_page.h"
#include "win32/system.h"

namespace ui_test_pages {

using vav::ui::ControlKind;
using vav::ui::ControlTemplate;
using vav::ui::DialogTemplate;

// The expected logs spell these ids out as numbers, for example "command 1006 768 ctl" for kEdit,
// so renumbering a control means changing those strings too.
constexpr int kList = 1000, kLabel = 1001, kStart = 1002, kStop = 1003, kTrack = 1004, kProgress = 1005,
              kEdit = 1006, kGroup = 1007;

// kStop is created disabled by its last field, which the tests use to show that a click on it is
// refused until kStart has been handled. The combo box has no CBS_SORT style, so its items keep
// the order in which they are added; SettingPage relies on that when it selects by position.
const ControlTemplate kControls[] = {
    {kGroup, ControlKind::GroupBox, "Settings", 4, 3, 200, 100},
    {kList, ControlKind::ComboBox, nullptr, 73, 18, 84, 150, CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP},
    {kLabel, ControlKind::Static, "Bitrate:", 6, 18, 55, 12, SS_RIGHT},
    {kStart, ControlKind::Button, "Start", 120, 80, 50, 14},
    {kStop, ControlKind::Button, "Stop", 60, 80, 50, 14, 0, false},
    {kTrack, ControlKind::Trackbar, nullptr, 12, 40, 150, 11},
    {kProgress, ControlKind::ProgressBar, nullptr, 12, 60, 150, 9},
    {kEdit, ControlKind::Edit, "", 12, 100, 150, 12, ES_AUTOHSCROLL},
};
const DialogTemplate kDialog = {102, "Test", 210, 120, "MS Shell Dlg", 8, 0, kControls, std::size(kControls)};
const vav::ui::DialogResource kDialogs[] = {{102, &kDialog}};
const vav::ui::StringResource kStrings[] = {{133, "Video"}};
// Each 1 is the length of the table before it and has to grow when an entry is added.
const vav::ui::ResourceTable kResources = {kDialogs, 1, kStrings, 1};

// Records what reaches the dialog procedure.
struct Recorder {
  // Proc is a static callback with no object of its own, so it reaches the running test's log
  // through this pointer. It is used unchecked: a dialog on Proc may only receive messages while
  // the Model fixture has it set.
  static std::vector<std::string>* log;
  static INT_PTR Proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
      case WM_INITDIALOG:
        log->push_back("init " + std::to_string(lparam));
        // Filling the list and placing the trackbar from code raises no notification: the log
        // holds only "init 7" once creation returns.
        SendDlgItemMessage(hwnd, kList, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("4.0 Mbps"));
        SendDlgItemMessage(hwnd, kList, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("8.0 Mbps"));
        SendDlgItemMessage(hwnd, kTrack, TBM_SETRANGE, TRUE, MAKELPARAM(4, 50));
        SendDlgItemMessage(hwnd, kTrack, TBM_SETPOS, TRUE, 10);
        SendDlgItemMessage(hwnd, kProgress, PBM_SETRANGE, 0, MAKELPARAM(0, 1000));
        SetTimer(hwnd, 1, 100, nullptr);
        return TRUE;
      case WM_COMMAND:
        // An entry reads id, notification code, then "ctl" if lparam is the handle of the control
        // with that id. Code 1 is a changed combo selection, 0 a button click and 768 (0x300) an
        // edit change.
        log->push_back("command " + std::to_string(LOWORD(wparam)) + " " + std::to_string(HIWORD(wparam)) +
                       (GetDlgCtrlID(reinterpret_cast<HWND>(lparam)) == LOWORD(wparam) ? " ctl" : " ?"));
        if (LOWORD(wparam) == kStart) {
          // The two buttons swap state before the message box is raised. The headless driver
          // records the box in message_boxes, so the handler runs on without anyone pressing OK.
          EnableWindow(GetDlgItem(hwnd, kStop), TRUE);
          EnableWindow(GetDlgItem(hwnd, kStart), FALSE);
          MessageBoxA(hwnd, "Error: No source file", "Test", MB_OK);
        }
        // 42 is an arbitrary result that RunDialogModal must hand back, distinct from IDCANCEL.
        if (LOWORD(wparam) == kStop) EndDialog(hwnd, 42);
        return TRUE;
      case WM_HSCROLL:
        log->push_back("hscroll " + std::to_string(LOWORD(wparam)));
        return TRUE;
      case WM_NOTIFY: {
        const auto* hdr = reinterpret_cast<const NMHDR*>(lparam);
        // The label follows the trackbar through its custom-draw notice, not through WM_HSCROLL.
        // This branch logs nothing, so a trackbar move shows up in the log only as its scroll
        // codes.
        if (hdr->code == NM_CUSTOMDRAW) {
          const LRESULT pos = SendMessage(hdr->hwndFrom, TBM_GETPOS, 0, 0);
          SetDlgItemText(hwnd, kLabel, ("Bitrate is: " + std::to_string(pos) + " Mbps").c_str());
        }
        return TRUE;
      }
      case WM_TIMER:
        log->push_back("timer " + std::to_string(wparam));
        SendDlgItemMessage(hwnd, kProgress, PBM_DELTAPOS, 250, 0);
        // PBM_DELTAPOS returns the position before the step, so the new one is read separately.
        // From 0 the steps give 250, 500, 750 and 1000, and the fourth tick kills the timer.
        if (SendDlgItemMessage(hwnd, kProgress, PBM_GETPOS, 0, 0) >= 1000) KillTimer(hwnd, 1);
        return TRUE;
      case WM_DESTROY:
        log->push_back("destroy");
        return TRUE;
      default:
        return FALSE;
    }
  }
};
std::vector<std::string>* Recorder::log = nullptr;

// Lends each test's own log to Recorder and keeps a headless driver alive for the whole test, so
// that message boxes, modal dialogs and file choices are answered without a screen.
class Model : public ::testing::Test {
 protected:
  void SetUp() override { Recorder::log = &log; }
  void TearDown() override { Recorder::log = nullptr; }
  std::vector<std::string> log;
  vav::ui::HeadlessDriver driver;
};

TEST_F(Model, ComboBoxMessagesBehaveLikeTheListTheyModel) {
  HWND dlg = vav::ui::CreateDialogFromTemplate(kDialog, nullptr, nullptr, 0);
  HWND list = GetDlgItem(dlg, kList);
  // The steps share one list, so their order matters. Inserting SECAM at 0 gives SECAM, PAL, NTSC;
  // the insert at 9 is refused and the count stays 3. Selecting 2 picks NTSC, and deleting item 0
  // returns the 2 items left and moves the selection to 1. A wparam of -1 starts a search at the
  // top; "pal" finds PAL whatever its case, while "NTS" matches only as a prefix and so fails the
  // exact search.
  struct Step {
    UINT msg;
    WPARAM wparam;
    const char* text;
    LRESULT expected;
  } steps[] = {
      {CB_GETCURSEL, 0, nullptr, CB_ERR},
      {CB_ADDSTRING, 0, "PAL", 0},
      {CB_ADDSTRING, 0, "NTSC", 1},
      {CB_INSERTSTRING, 0, "SECAM", 0},
      {CB_INSERTSTRING, 9, "x", CB_ERR},
      {CB_GETCOUNT, 0, nullptr, 3},
      {CB_SETCURSEL, 2, nullptr, 2},
      {CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), "pal", 1},
      {CB_FINDSTRING, static_cast<WPARAM>(-1), "NT", 2},
      {CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), "NTS", CB_ERR},
      {CB_DELETESTRING, 0, nullptr, 2},
      {CB_GETCURSEL, 0, nullptr, 1},  // the selection follows its item
      {CB_GETLBTEXTLEN, 1, nullptr, 4},
      {CB_GETLBTEXTLEN, 5, nullptr, CB_ERR},
      {CB_SETCURSEL, 7, nullptr, CB_ERR},
      {CB_GETCURSEL, 0, nullptr, CB_ERR},  // an invalid index clears the selection
      {CB_GETITEMDATA, 4, nullptr, CB_ERR},
      {CB_RESETCONTENT, 0, nullptr, CB_OKAY},
      {CB_GETCOUNT, 0, nullptr, 0},
  };
  for (const Step& s : steps)
    EXPECT_EQ(SendMessage(list, s.msg, s.wparam, reinterpret_cast<LPARAM>(s.text)), s.expected)
        << std::hex << s.msg << " " << (s.text ? s.text : "");
  SendMessage(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("Auto"));
  // -1 is also the value of CB_ERR, so the CB_OKAY here is what shows that the -1 read back next
  // is stored data and not a failure.
  EXPECT_EQ(SendMessage(list, CB_SETITEMDATA, 0, -1), CB_OKAY);
  EXPECT_EQ(SendMessage(list, CB_GETITEMDATA, 0, 0), -1);
  // CB_GETLBTEXT is given no buffer size, so the buffer must already hold the text and its
  // terminator: 5 bytes for "Auto", although the call returns 4.
  char text[8] = {};
  EXPECT_EQ(SendMessage(list, CB_GETLBTEXT, 0, reinterpret_cast<LPARAM>(text)), 4);
  EXPECT_STREQ(text, "Auto");

  char small[4];
  SetDlgItemText(dlg, kLabel, "Bitrate is: 10 Mbps");
  EXPECT_EQ(GetDlgItemText(dlg, kLabel, small, sizeof(small)), 3u);  // cut, still terminated
  EXPECT_STREQ(small, "Bit");
  EXPECT_EQ(GetWindowTextLengthA(GetDlgItem(dlg, kLabel)), 19);

  HWND track = GetDlgItem(dlg, kTrack);
  SendMessage(track, TBM_SETRANGE, TRUE, MAKELPARAM(4, 50));
  // A position beyond the range is clamped: 80 in a range of 4 to 50 becomes 50.
  SendMessage(track, TBM_SETPOS, TRUE, 80);
  EXPECT_EQ(SendMessage(track, TBM_GETPOS, 0, 0), 50);
  HWND progress = GetDlgItem(dlg, kProgress);
  SendMessage(progress, PBM_SETRANGE, 0, MAKELPARAM(0, 1000));
  // PBM_SETPOS returns the previous position, hence 0 and then 500. The 2000 is clamped to the
  // upper limit and only shows in the PBM_GETPOS that follows.
  EXPECT_EQ(SendMessage(progress, PBM_SETPOS, 500, 0), 0);
  EXPECT_EQ(SendMessage(progress, PBM_SETPOS, 2000, 0), 500);
  EXPECT_EQ(SendMessage(progress, PBM_GETPOS, 0, 0), 1000);

  EXPECT_TRUE(DestroyWindow(dlg));
  // A stale handle is harmless.
  EXPECT_FALSE(IsWindow(dlg));
  // The combo box went with its parent dialog, so this 0 is the answer for a dead window, not the
  // count of the one item it held.
  EXPECT_EQ(SendMessage(list, CB_GETCOUNT, 0, 0), 0);
  EXPECT_FALSE(DestroyWindow(dlg));
}

TEST_F(Model, DriverActsLikeAUserAndRecordsWhatTheDialogShows) {
  // The 7 arrives as the lparam of WM_INITDIALOG, which is handled before the create call returns.
  HWND dlg = vav::ui::CreateDialogFromTemplate(kDialog, nullptr, &Recorder::Proc, 7);
  ASSERT_EQ(log, std::vector<std::string>{"init 7"});
  EXPECT_EQ(driver.ItemTexts(dlg, kList), (std::vector<std::string>{"4.0 Mbps", "8.0 Mbps"}));
  EXPECT_EQ(driver.SelectedText(dlg, kList), "");

  EXPECT_TRUE(driver.SelectItemByText(dlg, kList, "8.0 Mbps"));
  EXPECT_EQ(driver.SelectedText(dlg, kList), "8.0 Mbps");
  // An action a user could not perform returns false and sends nothing: neither this choice nor
  // the click on the disabled button appears in the expected log.
  EXPECT_FALSE(driver.SelectItemByText(dlg, kList, "9.0 Mbps"));
  EXPECT_FALSE(driver.Click(dlg, kStop));  // disabled in the template: a user cannot press it
  EXPECT_TRUE(driver.Click(dlg, kStart));
  EXPECT_FALSE(driver.IsEnabled(dlg, kStart));
  EXPECT_TRUE(driver.IsEnabled(dlg, kStop));
  ASSERT_EQ(driver.message_boxes.size(), 1u);
  EXPECT_EQ(driver.message_boxes[0].text, "Error: No source file");

  // One move sends two scroll messages, 5 while tracking and 8 at its end, as a dragged thumb
  // does.
  EXPECT_TRUE(driver.SetTrackbar(dlg, kTrack, 4));
  EXPECT_EQ(driver.Text(dlg, kLabel), "Bitrate is: 4 Mbps");
  // The whole text counts as one edit, giving a single 768 notification rather than one for each
  // character.
  EXPECT_TRUE(driver.TypeText(dlg, kEdit, "clip.mpg"));
  EXPECT_EQ(driver.Text(dlg, kEdit), "clip.mpg");

  // Five rounds are asked for but only four ticks are logged, since a killed timer no longer
  // fires.
  driver.RunTimers(dlg, 5);  // the handler kills its timer at 1000
  EXPECT_EQ(driver.Position(dlg, kProgress), 1000);
  EXPECT_TRUE(DestroyWindow(dlg));

  const std::vector<std::string> expected = {
      "init 7",         "command 1000 1 ctl", "command 1002 0 ctl", "hscroll 5",
      "hscroll 8",      "command 1006 768 ctl", "timer 1", "timer 1", "timer 1", "timer 1", "destroy"};
  EXPECT_EQ(log, expected);
}

TEST_F(Model, ModalDialogRunsTheScriptUntilEndDialog) {
  // The script plays the user while RunDialogModal is running. Start has to be clicked first,
  // because its handler is what enables Stop, and Stop ends the dialog.
  driver.modal_script = [&](HWND dlg) {
    driver.Click(dlg, kStart);
    driver.Click(dlg, kStop);
  };
  EXPECT_EQ(vav::ui::RunDialogModal(kDialog, nullptr, &Recorder::Proc, 0), 42);
  EXPECT_EQ(log.back(), "destroy");
  driver.modal_script = nullptr;
  // With no script nobody calls EndDialog, and the driver cancels the dialog instead of waiting
  // forever.
  EXPECT_EQ(vav::ui::RunDialogModal(kDialog, nullptr, &Recorder::Proc, 0), IDCANCEL);

  vav::ui::FileDialogRequest request;
  request.save = true;
  std::string path;
  // Choices are used up in order. An empty path stands for a cancelled dialog, and a request that
  // finds the queue empty is refused in the same way, yet all three are recorded.
  driver.QueueFileChoice("/tmp/out.mpg");
  driver.QueueFileChoice("");
  EXPECT_TRUE(vav::ui::CurrentFrontEnd()->ChooseFile(request, &path));
  EXPECT_EQ(path, "/tmp/out.mpg");
  EXPECT_FALSE(vav::ui::CurrentFrontEnd()->ChooseFile(request, &path));
  EXPECT_FALSE(vav::ui::CurrentFrontEnd()->ChooseFile(request, &path));
  EXPECT_EQ(driver.file_requests.size(), 3u);
}

// --- a property page over an object with one setting ------------------------

// {6E1B5A0C-2D3F-4A5B-8C7D-9E0F1A2B3C4D}
inline constexpr IID IID_ITestSetting = vav::com::MakeGuid("{6E1B5A0C-2D3F-4A5B-8C7D-9E0F1A2B3C4D}");
struct ITestSetting : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetValue(LONG value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetValue(LONG* value) = 0;
};

// The object a page edits. It counts SetValue calls so that the tests can tell when the page
// writes, not just what it writes.
class SettingObject : public CUnknown, public ITestSetting {
 public:
  SettingObject() : CUnknown("setting", nullptr) {}
  DECLARE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_ITestSetting) return GetInterface(static_cast<ITestSetting*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE SetValue(LONG v) override {
    value = v;
    ++sets;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetValue(LONG* v) override {
    *v = value;
    return S_OK;
  }
  // Matches the page's "8.0 Mbps" entry, so the first activation has an item to select.
  LONG value = 8000000;
  int sets = 0;
};

// Holds one reference to the connected object, from OnConnect to OnDisconnect. The dialog is
// filled from the object in WM_INITDIALOG and written back in OnDeactivate; in between, changes
// live only in the controls. 102 and 133 pick the dialog and the title string out of kResources.
class SettingPage : public CBasePropertyPage {
 public:
  SettingPage() : CBasePropertyPage("page", nullptr, 102, 133, &kResources) {}
  HRESULT OnConnect(IUnknown* object) override {
    // Dropping the earlier reference first keeps a second connect from leaking it.
    if (setting_) setting_->Release();
    setting_ = nullptr;
    return object->QueryInterface(IID_ITestSetting, reinterpret_cast<void**>(&setting_));
  }
  HRESULT OnDisconnect() override {
    if (setting_) setting_->Release();
    setting_ = nullptr;
    return S_OK;
  }
  INT_PTR OnReceiveMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) override {
    if (msg == WM_INITDIALOG) {
      ++inits;
      const LONG rates[] = {4000000, 8000000, 10000000};
      const char* names[] = {"4.0 Mbps", "8.0 Mbps", "10.0 Mbps"};
      for (int i = 0; i < 3; ++i) {
        // The item data carries the rate itself, so OnDeactivate need not parse the text. It is
        // attached at the index the list returned.
        const LRESULT at = SendDlgItemMessage(hwnd, kList, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(names[i]));
        SendDlgItemMessage(hwnd, kList, CB_SETITEMDATA, static_cast<WPARAM>(at), rates[i]);
      }
      LONG value = 0;
      // setting_ is used unchecked because Activate refuses with E_UNEXPECTED until an object has
      // been set, so no dialog is created before OnConnect.
      setting_->GetValue(&value);
      for (int i = 0; i < 3; ++i)
        if (rates[i] == value) SendDlgItemMessage(hwnd, kList, CB_SETCURSEL, static_cast<WPARAM>(i), 0);
      // Marking the page dirty on opening lets the first Apply reach OnApplyChanges. The site is
      // optional here, hence the test.
      m_bDirty = TRUE;
      if (m_pPageSite) m_pPageSite->OnStatusChange(PROPPAGESTATUS_DIRTY);
      return TRUE;
    }
    return CBasePropertyPage::OnReceiveMessage(hwnd, msg, wparam, lparam);
  }
  // Reads the controls, so it must run while m_hwnd still exists. With "10.0 Mbps" selected, the
  // index is 2, its item data 10000000, and that goes to SetValue. Without an object it fails
  // before touching the dialog.
  HRESULT OnDeactivate() override {
    if (!setting_) return E_POINTER;
    const LRESULT sel = SendDlgItemMessage(m_hwnd, kList, CB_GETCURSEL, 0, 0);
    setting_->SetValue(static_cast<LONG>(SendDlgItemMessage(m_hwnd, kList, CB_GETITEMDATA, static_cast<WPARAM>(sel), 0)));
    return S_OK;
  }
  HRESULT OnApplyChanges() override {
    ++applies;
    return S_OK;
  }
  int inits = 0;
  int applies = 0;

 private:
  ITestSetting* setting_ = nullptr;
};

TEST(PropertyPage, ActivateDeactivateCycleOnTheHeadlessDriver) {
  vav::ui::HeadlessDriver driver;
  vav::ui::HeadlessPageSite site;
  auto* object = new SettingObject;
  // The test holds its own reference to the object and to the page, so both outlive every connect
  // and disconnect until the releases at the end.
  object->NonDelegatingAddRef();
  auto* page = new SettingPage;
  page->NonDelegatingAddRef();
  IPropertyPage* pp = page;
  const RECT rect{0, 0, 300, 200};

  EXPECT_EQ(pp->Activate(nullptr, &rect, FALSE), E_UNEXPECTED);  // no object yet
  ASSERT_EQ(pp->SetPageSite(&site), S_OK);
  IUnknown* objects[] = {object->NonDelegatingUnknown()};
  ASSERT_EQ(pp->SetObjects(1, objects), S_OK);

  PROPPAGEINFO info{};
  ASSERT_EQ(pp->GetPageInfo(&info), S_OK);
  EXPECT_EQ(std::u16string(info.pszTitle), u"Video");
  // The size is reported in pixels: the template's 210 horizontal dialog units at 1.5 pixels each
  // make 315.
  EXPECT_EQ(info.size.cx, 315);
  // The title was allocated for the caller, who has to free it.
  CoTaskMemFree(info.pszTitle);

  ASSERT_EQ(pp->Activate(nullptr, &rect, FALSE), S_OK);
  HWND first = page->PageWindow();
  ASSERT_TRUE(IsWindow(first));
  EXPECT_EQ(page->inits, 1);
  EXPECT_EQ(driver.SelectedText(first, kList), "8.0 Mbps");
  EXPECT_EQ(site.status_changes, std::vector<DWORD>{PROPPAGESTATUS_DIRTY});
  EXPECT_EQ(pp->IsPageDirty(), S_OK);
  EXPECT_EQ(pp->Activate(nullptr, &rect, FALSE), E_UNEXPECTED);  // already active

  // Apply runs the page's handler and clears the mark; the value moves only at Deactivate.
  EXPECT_EQ(pp->Apply(), S_OK);
  EXPECT_EQ(page->applies, 1);
  EXPECT_EQ(pp->IsPageDirty(), S_FALSE);
  // The page is no longer dirty, so this succeeds without calling OnApplyChanges and the count
  // stays at 1.
  EXPECT_EQ(pp->Apply(), S_OK);
  EXPECT_EQ(page->applies, 1);

  ASSERT_TRUE(driver.SelectItemByText(first, kList, "10.0 Mbps"));
  // Choosing an item changes the combo box alone; the object hears of it at Deactivate.
  EXPECT_EQ(object->sets, 0);
  ASSERT_EQ(pp->Deactivate(), S_OK);
  EXPECT_EQ(object->value, 10000000);
  EXPECT_FALSE(IsWindow(first));
  EXPECT_EQ(pp->Deactivate(), E_UNEXPECTED);

  // A fresh dialog each time, filled from the object as it is now.
  ASSERT_EQ(pp->Activate(nullptr, &rect, FALSE), S_OK);
  EXPECT_EQ(page->inits, 2);
  EXPECT_EQ(driver.SelectedText(page->PageWindow(), kList), "10.0 Mbps");
  ASSERT_EQ(pp->Show(SW_HIDE), S_OK);
  EXPECT_FALSE(IsWindowVisible(page->PageWindow()));
  EXPECT_EQ(pp->Show(99), E_INVALIDARG);

  // A page whose handler fails still loses its dialog, so it can come back.
  ASSERT_EQ(pp->SetObjects(0, nullptr), S_OK);
  HWND second = page->PageWindow();
  EXPECT_EQ(pp->Deactivate(), E_POINTER);
  EXPECT_FALSE(IsWindow(second));
  ASSERT_EQ(pp->SetObjects(1, objects), S_OK);
  EXPECT_EQ(pp->Activate(nullptr, &rect, FALSE), S_OK);
  EXPECT_EQ(pp->Deactivate(), S_OK);

  // The page must let go of the object and the site before the end: the site lives on the stack,
  // so a reference kept by the page would dangle.
  ASSERT_EQ(pp->SetObjects(0, nullptr), S_OK);
  ASSERT_EQ(pp->SetPageSite(nullptr), S_OK);
  EXPECT_EQ(site.refs(), 0u);
  page->NonDelegatingRelease();
  object->NonDelegatingRelease();
}

TEST(PropertyPage, FrameOpensAndClosesAPageLikeAPropertySheet) {
  vav::ui::HeadlessDriver driver;
  auto* object = new SettingObject;
  object->NonDelegatingAddRef();
  auto* page = new SettingPage;
  page->NonDelegatingAddRef();
  {
    // The inner block destroys the frame while the test still holds its page reference, so the
    // counters can be read afterwards.
    vav::ui::HeadlessPropertyFrame frame(page);
    ASSERT_EQ(frame.Open(object->NonDelegatingUnknown()), S_OK);
    HWND w = frame.PageWindow();
    ASSERT_EQ(w, page->PageWindow());
    EXPECT_EQ(driver.SelectedText(w, kList), "8.0 Mbps");
    ASSERT_TRUE(driver.SelectItemByText(w, kList, "4.0 Mbps"));
    EXPECT_EQ(frame.Apply(), S_OK);
    EXPECT_EQ(object->value, 8000000);  // applied values reach the object at deactivation
    EXPECT_EQ(frame.Close(), S_OK);
    EXPECT_EQ(object->value, 4000000);
    EXPECT_FALSE(IsWindow(w));
    EXPECT_EQ(frame.site.refs(), 0u);
    ASSERT_EQ(frame.Open(object->NonDelegatingUnknown()), S_OK);  // and again; the destructor closes
  }
  // Two openings, each with a fresh dialog, and two closings, each writing once: the explicit
  // Close and the one in the frame's destructor.
  EXPECT_EQ(page->inits, 2);
  EXPECT_EQ(object->sets, 2);
  page->NonDelegatingRelease();
  object->NonDelegatingRelease();
}

}  // namespace ui_test_pages
