// The settings page, the About page and the module's dialog resources.
#include "video_encoder_filter/property_pages.h"

#include <cstdio>
#include <iterator>
#include <new>
#include <string>
#include <vector>

namespace stravenne {

namespace {

using vav::ui::ControlKind;
using vav::ui::ControlTemplate;

// Drop-down lists without free text entry, so a choice is an entry FillList added and carries that
// entry's data value.
constexpr DWORD kList = CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP;

// Each row gives id, kind, text, position, size and style. The combo boxes have no text here
// because FillControls fills them at run time, addressing them by the IDC_ ids. Their height of
// 150 covers the opened list as well, which is why it far exceeds the row spacing of about 16.
const ControlTemplate kSettingsControls[] = {
    {-1, ControlKind::GroupBox, "MPEG video encoder settings", 7, 3, 323, 145},
    {1004, ControlKind::Static, "Bitrate:", 14, 18, 55, 12, SS_RIGHT},
    {IDC_BITRATE, ControlKind::ComboBox, nullptr, 73, 18, 84, 150, kList},
    {1006, ControlKind::Static, "Bitrate control", 14, 34, 55, 12, SS_RIGHT},
    {IDC_RATE_CONTROL, ControlKind::ComboBox, nullptr, 73, 34, 84, 150, kList},
    {1008, ControlKind::Static, "Key distance", 14, 50, 55, 12, SS_RIGHT},
    {IDC_KEY_DISTANCE, ControlKind::ComboBox, nullptr, 73, 50, 84, 150, kList},
    {1010, ControlKind::Static, "GOP size", 14, 65, 55, 12, SS_RIGHT},
    {IDC_GOP_SIZE, ControlKind::ComboBox, nullptr, 73, 65, 84, 150, kList},
    {1029, ControlKind::Static, "DC precision", 14, 96, 55, 12, SS_RIGHT},
    {IDC_DC_PRECISION, ControlKind::ComboBox, nullptr, 73, 96, 84, 150, kList},
    {1014, ControlKind::Static, "Profile", 14, 112, 55, 12, SS_RIGHT},
    {IDC_PROFILE, ControlKind::ComboBox, nullptr, 73, 112, 84, 150, kList},
    {1016, ControlKind::Static, "Level", 14, 128, 55, 12, SS_RIGHT},
    {IDC_LEVEL, ControlKind::ComboBox, nullptr, 73, 128, 84, 150, kList},
    {1018, ControlKind::Static, "Aspect ratio", 182, 18, 52, 12, SS_RIGHT},
    {IDC_ASPECT, ControlKind::ComboBox, nullptr, 238, 18, 84, 150, kList},
    {1022, ControlKind::Static, "Output format", 182, 34, 52, 12, SS_RIGHT},
    {IDC_OUTPUT_FORMAT, ControlKind::ComboBox, nullptr, 238, 34, 84, 150, kList},
    {1024, ControlKind::Static, "Color format", 182, 50, 52, 12, SS_RIGHT},
    {IDC_COLOR_FORMAT, ControlKind::ComboBox, nullptr, 238, 50, 84, 150, kList},
    {1027, ControlKind::Static, "Interlace", 182, 66, 52, 12, SS_RIGHT},
    {IDC_INTERLACE, ControlKind::ComboBox, nullptr, 238, 66, 84, 150, kList},
    {1012, ControlKind::Static, "Search algorithm", 182, 96, 52, 12, SS_RIGHT},
    {IDC_SEARCH, ControlKind::ComboBox, nullptr, 238, 96, 84, 150, kList},
    {1017, ControlKind::Static, "Thread Number", 182, 112, 52, 12, SS_RIGHT},
    {IDC_THREADS, ControlKind::ComboBox, nullptr, 238, 112, 84, 150, kList},
    {IDC_MAKER, ControlKind::Static, "<Kestrune>", 264, 149, 67, 12, SS_RIGHT},
};
// The first field is the id that the CMPEG2EncProp constructor passes to its base class, so the
// two must agree. The control count comes from the array, so a new row needs no second edit.
const vav::ui::DialogTemplate kSettingsDialog = {
    IDD_MPEG2ENC_SETTINGS, nullptr, 338, 168, "MS Shell Dlg", 8, 0, kSettingsControls, std::size(kSettingsControls)};

// The texts that no code addresses share the id -1. IDC_MAKER also appears in the settings dialog,
// which is fine because a control id needs to be unique only within its own dialog.
const ControlTemplate kAboutControls[] = {
    {-1, ControlKind::Static, "Kestrune MPEG2 Enc", 10, 12, 176, 12},
    {-1, ControlKind::Static, "MPEG-2 video encoder filter by Kestrune", 10, 28, 176, 12},
    {IDC_MAKER, ControlKind::Static, "<Kestrune>", 119, 68, 67, 12, SS_RIGHT},
};
const vav::ui::DialogTemplate kAboutDialog = {
    IDD_MPEG2ENC_ABOUT, nullptr, 196, 87, "MS Shell Dlg", 8, 0, kAboutControls, std::size(kAboutControls)};

// Both pages hand this one table to their base class and differ only in the dialog id and title id
// they pass with it.
const vav::ui::DialogResource kDialogs[] = {{IDD_MPEG2ENC_SETTINGS, &kSettingsDialog},
                                            {IDD_MPEG2ENC_ABOUT, &kAboutDialog}};
const vav::ui::StringResource kStrings[] = {{IDS_VIDEO_TITLE, "Video"}, {IDS_ABOUT_TITLE, "About"}};
const vav::ui::ResourceTable kResources = {kDialogs, std::size(kDialogs), kStrings, std::size(kStrings)};

// One list entry: the text shown and the number exchanged with the encoder. The two are kept apart
// because a list's order need not follow the encoder's numbering.
struct Item {
  std::string text;
  LONG data;
};

// Entries for first to last, both included, each with its own number as data. Position p holds
// first + p, so Numbers(1, 30) has 15 at position 14. The result is empty when last is below
// first.
std::vector<Item> Numbers(int first, int last) {
  std::vector<Item> items;
  for (int i = first; i <= last; ++i) {
    // Room for the longest 32-bit value, -2147483648, which takes 11 characters and the
    // terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%d", i);
    items.push_back({text, i});
  }
  return items;
}

// Fills a list and selects the item at `initial`.
void FillList(HWND hwnd, int id, const std::vector<Item>& items, int initial) {
  for (const Item& item : items) {
    // The data is attached at the index the list reports for the new string, not at a counter kept
    // here, so text and data stay paired wherever the list places the entry.
    const LRESULT at = SendDlgItemMessage(hwnd, id, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item.text.c_str()));
    SendDlgItemMessage(hwnd, id, CB_SETITEMDATA, static_cast<WPARAM>(at), item.data);
  }
  // `initial` is a position counted from 0, not a data value.
  SendDlgItemMessage(hwnd, id, CB_SETCURSEL, static_cast<WPARAM>(initial), 0);
}

// Selects the first item whose data equals value; no match leaves the list.
void SelectComboByData(HWND hwnd, int id, LONG value) {
  const LRESULT count = SendDlgItemMessage(hwnd, id, CB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < count; ++i) {
    // Item data was widened from LONG with its sign, and `value` is widened the same way here, so
    // entries with data -1, such as "AUTO", still compare equal.
    if (SendDlgItemMessage(hwnd, id, CB_GETITEMDATA, static_cast<WPARAM>(i), 0) == value) {
      SendDlgItemMessage(hwnd, id, CB_SETCURSEL, static_cast<WPARAM>(i), 0);
      return;
    }
  }
}

// Shared body of both pages' CreateInstance. The non-throwing new turns a failed allocation into a
// null result with E_OUTOFMEMORY in phr; on success phr is left as the caller set it.
template <class Page>
CUnknown* CreatePage(IUnknown* outer, HRESULT* phr) {
  auto* page = new (std::nothrow) Page(outer);
  if (!page && phr) *phr = E_OUTOFMEMORY;
  return page;
}

// Answers the data of the selected entry, not its position. It counts on a selection being there,
// which FillList makes for the lists that FillControls sets up.
LONG SelectedData(HWND hwnd, int id) {
  const LRESULT at = SendDlgItemMessage(hwnd, id, CB_GETCURSEL, 0, 0);
  return static_cast<LONG>(SendDlgItemMessage(hwnd, id, CB_GETITEMDATA, static_cast<WPARAM>(at), 0));
}

}  // namespace

// --- settings page ------------------------------------------------------------

CUnknown* CMPEG2EncProp::CreateInstance(IUnknown* outer, HRESULT* phr) { return CreatePage<CMPEG2EncProp>(outer, phr); }

CMPEG2EncProp::CMPEG2EncProp(IUnknown* outer)
    : CBasePropertyPage("CMPEG2EncProp", outer, IDD_MPEG2ENC_SETTINGS, IDS_VIDEO_TITLE, &kResources) {
  InitCommonControls();
}

// Covers a page destroyed while still connected. After OnDisconnect the pointer is null and
// nothing is released twice.
CMPEG2EncProp::~CMPEG2EncProp() {
  if (encoder_) encoder_->Release();
}

// Takes a reference through QueryInterface and holds it until OnDisconnect, the next OnConnect or
// the destructor. An earlier encoder is released first, so connecting again does not leak it.
HRESULT CMPEG2EncProp::OnConnect(IUnknown* object) {
  if (!object) return E_POINTER;
  if (encoder_) encoder_->Release();
  encoder_ = nullptr;
  if (FAILED(object->QueryInterface(IID_IMPEG2Enc, reinterpret_cast<void**>(&encoder_)))) {
    // Null is what the other methods test for "no encoder", and it keeps the destructor from
    // releasing a pointer that was never obtained.
    encoder_ = nullptr;
    return E_NOINTERFACE;
  }
  return encoder_ ? S_OK : E_FAIL;
}

// The pointer must be cleared along with the release, since FillControls, OnDeactivate and the
// destructor all decide by it.
HRESULT CMPEG2EncProp::OnDisconnect() {
  if (encoder_) encoder_->Release();
  encoder_ = nullptr;
  return S_OK;
}

// The lists are filled on WM_INITDIALOG, so nothing is loaded here. S_FALSE still passes a
// SUCCEEDED test.
HRESULT CMPEG2EncProp::OnActivate() { return encoder_ ? S_OK : S_FALSE; }

HRESULT CMPEG2EncProp::IsPageDirty() { return m_bDirty ? S_OK : S_FALSE; }

HRESULT CMPEG2EncProp::OnApplyChanges() { return S_OK; }

// The choices reach the encoder from here, the one caller of WriteControls. They are read out of
// the live controls, so the dialog window must still exist, and WriteControls itself relies on
// this test for a connected encoder.
HRESULT CMPEG2EncProp::OnDeactivate() {
  if (encoder_ && m_hwnd) WriteControls(m_hwnd);
  return S_OK;
}

INT_PTR CMPEG2EncProp::OnReceiveMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  // The lists are filled before the base class sees the message. The page then counts as changed
  // from the start, without waiting for an edit.
  if (msg == WM_INITDIALOG) {
    FillControls(hwnd);
    m_bDirty = TRUE;
    if (m_pPageSite) m_pPageSite->OnStatusChange(PROPPAGESTATUS_DIRTY);
  }
  return CBasePropertyPage::OnReceiveMessage(hwnd, msg, wparam, lparam);
}

// Works in two passes: every list is first filled and given a default, then, if an encoder is
// connected, each selection moves to the encoder's current value.
void CMPEG2EncProp::FillControls(HWND hwnd) {
  std::vector<Item> rates;
  const LONG mbps[] = {4, 6, 8, 10, 12, 15, 20, 25, 30, 35, 40, 45, 50};
  // The data is in bits per second: "8.0 Mbps" carries 8000000 and, at position 2, is the default.
  // The largest, 50000000, fits a LONG easily.
  for (LONG m : mbps) rates.push_back({std::to_string(m) + ".0 Mbps", m * 1000000});
  FillList(hwnd, IDC_BITRATE, rates, 2);
  // Position and data differ here: "Variable bitrate" is at position 1 but carries 3.
  FillList(hwnd, IDC_RATE_CONTROL,
           {{"Constant bitrate", 1}, {"Variable bitrate", 3}, {"Unrestricted bitrate", 2}}, 0);
  // Position 2 is a key distance of 3, and position 14 in the next list is a GOP size of 15.
  FillList(hwnd, IDC_KEY_DISTANCE, Numbers(1, 10), 2);
  FillList(hwnd, IDC_GOP_SIZE, Numbers(1, 30), 14);
  // The data is the number of bits less 8, as MPEG-2 codes the precision, so "10" carries 2; -1
  // stands for automatic.
  FillList(hwnd, IDC_DC_PRECISION, {{"AUTO", -1}, {"8", 0}, {"9", 1}, {"10", 2}, {"11", 3}}, 0);
  // Profile and level carry MPEG-2's own identification numbers, which fall as the capability
  // rises. The defaults are Main profile (4) and, below, Main level (8).
  FillList(hwnd, IDC_PROFILE,
           {{"Simple", 5}, {"Main", 4}, {"SNR Scalable", 3}, {"Spatially Scalable", 2}, {"High", 1}}, 1);
  FillList(hwnd, IDC_LEVEL, {{"Low", 10}, {"Main", 8}, {"High 1440", 6}, {"High", 4}}, 1);
  // The data runs the ratio's digits together, 16:9 becoming 169. The mapping after GetAspectRatio
  // and the switch in WriteControls must know every value listed here.
  FillList(hwnd, IDC_ASPECT,
           {{"Copy from Input", 0}, {"1:1  (1.00)", 11}, {"4:3  (1.33)", 43}, {"16:9 (1.77)", 169}}, 0);
  FillList(hwnd, IDC_OUTPUT_FORMAT, {{"PAL", 1}, {"NTSC", 2}}, 0);
  FillList(hwnd, IDC_COLOR_FORMAT, {{"YUV 4:2:0", 5}, {"YUV 4:2:2", 6}}, 0);
  FillList(hwnd, IDC_INTERLACE,
           {{"Copy from input", -1}, {"Progressive", 0}, {"Top field first", 2}, {"Bottom field first", 3}}, 0);
  FillList(hwnd, IDC_SEARCH,
           {{"Fast method", 1}, {"Logarithm method", 2}, {"Logarithm & Local", 3}, {"Full search", 9}}, 2);
  // With "Auto" as 0 in front of 1 to 10, position and data coincide in this list.
  std::vector<Item> threads{{"Auto", 0}};
  for (const Item& item : Numbers(1, 10)) threads.push_back(item);
  FillList(hwnd, IDC_THREADS, threads, 0);
  // Without an encoder the defaults chosen above stay selected.
  if (!encoder_) return;

  // A reference, so the getters below write straight into cached_.
  Cached& c = cached_;
  encoder_->GetBitRate(&c.bitRate);
  SelectComboByData(hwnd, IDC_BITRATE, c.bitRate);
  encoder_->GetRateControl(&c.rateControl);
  SelectComboByData(hwnd, IDC_RATE_CONTROL, c.rateControl);
  encoder_->GetKeyDistance(&c.keyDistance);
  SelectComboByData(hwnd, IDC_KEY_DISTANCE, c.keyDistance);
  encoder_->GetSearchMethod(&c.searchMethod);
  SelectComboByData(hwnd, IDC_SEARCH, c.searchMethod);
  encoder_->GetGopSize(&c.gopSize);
  SelectComboByData(hwnd, IDC_GOP_SIZE, c.gopSize);
  encoder_->GetProfileLevel(&c.profile, &c.level);
  SelectComboByData(hwnd, IDC_PROFILE, c.profile);
  SelectComboByData(hwnd, IDC_LEVEL, c.level);
  encoder_->GetThreadCount(&c.threads);
  SelectComboByData(hwnd, IDC_THREADS, c.threads);
  encoder_->GetOutputFormat(&c.outputFormat);
  SelectComboByData(hwnd, IDC_OUTPUT_FORMAT, c.outputFormat);
  encoder_->GetColorFormat(&c.colorFormat);
  SelectComboByData(hwnd, IDC_COLOR_FORMAT, c.colorFormat);
  encoder_->GetInterlace(&c.interlace);
  SelectComboByData(hwnd, IDC_INTERLACE, c.interlace);
  encoder_->GetDcPrecision(&c.dcPrecision);
  SelectComboByData(hwnd, IDC_DC_PRECISION, c.dcPrecision);
  LONG x = 0, y = 0;
  encoder_->GetAspectRatio(&x, &y);
  // Packs the pair into the list's data form: 4 and 3 give 43. A ratio the list does not offer,
  // such as 5:4, gives -1, and then neither the cached value nor the selection is touched.
  const LONG aspect = x == 0 && y == 0   ? 0
                      : x == 1 && y == 1 ? 11
                      : x == 4 && y == 3 ? 43
                      : x == 16 && y == 9 ? 169
                                          : -1;
  if (aspect >= 0) {
    c.aspect = aspect;
    SelectComboByData(hwnd, IDC_ASPECT, aspect);
  }
}

// Reads every list into cached_ before the first setter runs. The caller must have checked that
// encoder_ is not null.
void CMPEG2EncProp::WriteControls(HWND hwnd) {
  Cached& c = cached_;
  c.bitRate = SelectedData(hwnd, IDC_BITRATE);
  c.rateControl = SelectedData(hwnd, IDC_RATE_CONTROL);
  c.keyDistance = SelectedData(hwnd, IDC_KEY_DISTANCE);
  c.searchMethod = SelectedData(hwnd, IDC_SEARCH);
  c.gopSize = SelectedData(hwnd, IDC_GOP_SIZE);
  c.profile = SelectedData(hwnd, IDC_PROFILE);
  c.level = SelectedData(hwnd, IDC_LEVEL);
  c.threads = SelectedData(hwnd, IDC_THREADS);
  c.outputFormat = SelectedData(hwnd, IDC_OUTPUT_FORMAT);
  c.colorFormat = SelectedData(hwnd, IDC_COLOR_FORMAT);
  c.interlace = SelectedData(hwnd, IDC_INTERLACE);
  c.dcPrecision = SelectedData(hwnd, IDC_DC_PRECISION);
  c.aspect = SelectedData(hwnd, IDC_ASPECT);
  encoder_->SetBitRate(c.bitRate);
  encoder_->SetRateControl(c.rateControl);
  encoder_->SetKeyDistance(c.keyDistance);
  encoder_->SetSearchMethod(c.searchMethod);
  encoder_->SetGopSize(c.gopSize);
  // Profile and level come from two lists but go to the encoder in one call, just as FillControls
  // reads them.
  encoder_->SetProfileLevel(c.profile, c.level);
  encoder_->SetThreadCount(c.threads);
  encoder_->SetOutputFormat(c.outputFormat);
  encoder_->SetColorFormat(c.colorFormat);
  encoder_->SetInterlace(c.interlace);
  encoder_->SetDcPrecision(c.dcPrecision);
  // Unpacks the list's data into the two terms, 169 into 16 and 9. "Copy from Input" is sent as 0,
  // 0, the pair FillControls maps back to that entry.
  switch (c.aspect) {
    case 0: encoder_->SetAspectRatio(0, 0); break;
    case 11: encoder_->SetAspectRatio(1, 1); break;
    case 43: encoder_->SetAspectRatio(4, 3); break;
    case 169: encoder_->SetAspectRatio(16, 9); break;
    default: break;
  }
}

// --- About page ------------------------------------------------------------------

CUnknown* CMPEG2EncPropAbout::CreateInstance(IUnknown* outer, HRESULT* phr) {
  return CreatePage<CMPEG2EncPropAbout>(outer, phr);
}

CMPEG2EncPropAbout::CMPEG2EncPropAbout(IUnknown* outer)
    : CBasePropertyPage("CMPEG2EncPropAbout", outer, IDD_MPEG2ENC_ABOUT, IDS_ABOUT_TITLE, &kResources) {
  InitCommonControls();
}

// The page shows only fixed text, so it checks the object but keeps no reference to it.
HRESULT CMPEG2EncPropAbout::OnConnect(IUnknown* object) { return object ? S_OK : E_POINTER; }

}  // namespace stravenne
