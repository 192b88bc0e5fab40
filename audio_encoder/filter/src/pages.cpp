/*
 * Supplies two property pages for an audio encoder filter, a settings page and an about page,
 * together with the dialog, string and list tables they are built from. The settings page holds
 * one encoder reference between OnConnect and OnDisconnect. WM_INITDIALOG fills the combo boxes
 * and selects the encoder's present values, and OnDeactivate writes the selected values back.
 * Values travel as combo item data, so the visible texts are never parsed. Both pages pass the
 * same resource table to their base class and find their dialog and title in it by id.
 */
#include <iterator>
#include <new>

#include "quorvale_filter/pages.h"

namespace quorvale_filter {

namespace {

using vav::ui::ControlKind;
using vav::ui::ControlTemplate;
using vav::ui::DialogTemplate;

constexpr DWORD kRight = 0x2;          // SS_RIGHT
constexpr DWORD kDropDownList = 0x3;   // CBS_DROPDOWNLIST
constexpr const char* kBrand = "Kestrune";

const ControlTemplate kAboutControls[] = {
    {IDC_ABOUT_TEXT1, ControlKind::Static, "Kestrune MP3 Enc - MPEG audio encoder filter", 6, 6, 186, 18},
    {IDC_ABOUT_TEXT2, ControlKind::Static, "MPEG-1 and MPEG-2 audio, Layers I, II and III", 6, 24, 186, 18},
    {IDC_ABOUT_BRAND, ControlKind::Static, kBrand, 119, 68, 67, 12, kRight},
};

// A combo box's height here covers its dropped list as well as the closed field, which is why
// these boxes are 40 to 100 units high while their rows are only 16 apart.
const ControlTemplate kSettingsControls[] = {
    {IDC_SETTINGS_GROUP, ControlKind::GroupBox, "Quorvale settings", 7, 7, 179, 80},
    {1008, ControlKind::Static, "Bitrate", 14, 21, 84, 8},
    {IDC_BITRATE, ControlKind::ComboBox, nullptr, 102, 19, 78, 80, kDropDownList},
    {1010, ControlKind::Static, "Bit rate mode", 14, 37, 84, 8},
    {IDC_BITRATE_MODE, ControlKind::ComboBox, nullptr, 102, 35, 78, 40, kDropDownList},
    {1009, ControlKind::Static, "Layer", 14, 53, 84, 8},
    {IDC_LAYER, ControlKind::ComboBox, nullptr, 102, 51, 78, 50, kDropDownList},
    {1011, ControlKind::Static, "Threads", 14, 69, 84, 8},
    {IDC_THREADS, ControlKind::ComboBox, nullptr, 102, 67, 78, 100, kDropDownList},
    {IDC_MAKER, ControlKind::Static, kBrand, 119, 90, 67, 12, kRight},
};

const DialogTemplate kAboutDialog = {IDD_ABOUT,      nullptr, 195, 87, "MS Shell Dlg", 8, 0x5000004C,
                                     kAboutControls, std::size(kAboutControls)};
const DialogTemplate kSettingsDialog = {IDD_SETTINGS,      nullptr, 193, 106, "MS Shell Dlg", 8, 0x5000004C,
                                        kSettingsControls, std::size(kSettingsControls)};

const vav::ui::DialogResource kDialogs[] = {{IDD_ABOUT, &kAboutDialog}, {IDD_SETTINGS, &kSettingsDialog}};
const vav::ui::StringResource kStrings[] = {{IDS_ABOUT_TITLE, "About"}, {IDS_SETTINGS_TITLE, "Filter"}};

// The text is only shown; data is the number handed to the encoder, so a text can change without
// affecting the setting.
struct ListItem {
  const char* text;
  LONG data;
};

// Data is in bits per second. The order matters, because the settings page preselects by position:
// index 3 is 192000.
const ListItem kBitRates[] = {
    {"64 kbps  - 8 KB/s", 64000},   {"128 kbps - 16 KB/s", 128000}, {"160 kbps - 20 KB/s", 160000},
    {"192 kbps - 24 KB/s", 192000}, {"224 kbps - 28 KB/s", 224000}, {"256 kbps - 32 KB/s", 256000},
    {"320 kbps - 40 KB/s", 320000},
};
const ListItem kLayers[] = {{"1", 1}, {"2", 2}, {"3", 3}};
const ListItem kModes[] = {{"Constant", 0}, {"Variable", 1}};
const ListItem kThreads[] = {{"Auto", 0}, {"1", 1}, {"2", 2}, {"3", 3}, {"4", 4},
                             {"5", 5},    {"6", 6}, {"7", 7}, {"8", 8}};

// Presets an entry by its position in the array, whereas SelectByData looks one up by value.
// Taking the array by reference lets N follow the table's length.
template <size_t N>
void FillList(HWND dialog, int id, const ListItem (&items)[N], int selected, bool empty_first) {
  if (empty_first) SendDlgItemMessage(dialog, id, CB_RESETCONTENT, 0, 0);
  for (const ListItem& item : items) {
    const LRESULT at = SendDlgItemMessage(dialog, id, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item.text));
    // The value is attached at the index the box returned, not at the loop position, so text and
    // data stay paired even if the box orders its items differently. A negative index means the
    // add failed and there is no item to tag.
    if (at >= 0) SendDlgItemMessage(dialog, id, CB_SETITEMDATA, static_cast<WPARAM>(at), item.data);
  }
  SendDlgItemMessage(dialog, id, CB_SETCURSEL, static_cast<WPARAM>(selected), 0);
}

// Selects the first item whose data is `value`; leaves the selection when none is.
void SelectByData(HWND dialog, int id, LONG value) {
  const LRESULT count = SendDlgItemMessage(dialog, id, CB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < count; ++i) {
    if (SendDlgItemMessage(dialog, id, CB_GETITEMDATA, static_cast<WPARAM>(i), 0) == value) {
      SendDlgItemMessage(dialog, id, CB_SETCURSEL, static_cast<WPARAM>(i), 0);
      return;
    }
  }
}

// The data of the selected item; false when nothing is selected.
bool SelectedData(HWND dialog, int id, LONG* value) {
  const LRESULT selected = SendDlgItemMessage(dialog, id, CB_GETCURSEL, 0, 0);
  // CB_GETCURSEL gives CB_ERR (-1) when nothing is selected; *value is then left untouched.
  if (selected < 0) return false;
  *value = static_cast<LONG>(SendDlgItemMessage(dialog, id, CB_GETITEMDATA, static_cast<WPARAM>(selected), 0));
  return true;
}

}  // namespace

const vav::ui::ResourceTable kResources = {kDialogs, std::size(kDialogs), kStrings, std::size(kStrings)};

// ---------------------------------------------------------------------------
// CEncoderProp

CUnknown* CEncoderProp::CreateInstance(IUnknown* outer, HRESULT* phr) {
  // The nothrow form yields null instead of throwing, so a failed allocation reaches the COM
  // caller as E_OUTOFMEMORY.
  auto* page = new (std::nothrow) CEncoderProp(outer);
  if (!page && phr) *phr = E_OUTOFMEMORY;
  return page;
}

CEncoderProp::CEncoderProp(IUnknown* outer)
    : CBasePropertyPage("CEncoderProp", outer, IDD_SETTINGS, IDS_SETTINGS_TITLE, &kResources) {
  InitCommonControls();
}

// Releases an encoder still held if the page is destroyed while connected; after an earlier
// disconnect this does nothing.
CEncoderProp::~CEncoderProp() { OnDisconnect(); }

HRESULT CEncoderProp::OnConnect(IUnknown* object) {
  if (!object) return E_POINTER;
  // Drops the encoder of an earlier connection first, so reconnecting does not leak its reference.
  // If the query below fails, the page is left unconnected.
  OnDisconnect();
  IMP3Enc* encoder = nullptr;
  if (FAILED(object->QueryInterface(IID_IMP3Enc, reinterpret_cast<void**>(&encoder)))) return E_NOINTERFACE;
  if (!encoder) return E_FAIL;
  // QueryInterface has already added the reference kept here; OnDisconnect gives it back.
  m_pEncoder = encoder;
  return S_OK;
}

HRESULT CEncoderProp::OnDisconnect() {
  if (m_pEncoder) {
    m_pEncoder->Release();
    m_pEncoder = nullptr;
  }
  return S_OK;
}

INT_PTR CEncoderProp::OnReceiveMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg != WM_INITDIALOG) return CBasePropertyPage::OnReceiveMessage(hwnd, msg, wparam, lparam);
  if (!m_pEncoder) return 0;
  // The presets are 192 kbps, layer 2, constant rate and automatic threads. They must come before
  // the lookups below, which replace a preset only if the getter succeeds and its value is in the
  // list; a rate of 96000, for example, matches no entry and leaves 192 kbps selected.
  FillList(hwnd, IDC_BITRATE, kBitRates, 3, true);
  FillList(hwnd, IDC_LAYER, kLayers, 1, true);
  FillList(hwnd, IDC_BITRATE_MODE, kModes, 0, true);
  FillList(hwnd, IDC_THREADS, kThreads, 0, false);
  LONG value = 0;
  if (SUCCEEDED(m_pEncoder->GetBitRate(&value))) SelectByData(hwnd, IDC_BITRATE, value);
  if (SUCCEEDED(m_pEncoder->GetLayer(&value))) SelectByData(hwnd, IDC_LAYER, value);
  if (SUCCEEDED(m_pEncoder->GetBitRateMode(&value))) SelectByData(hwnd, IDC_BITRATE_MODE, value);
  if (SUCCEEDED(m_pEncoder->GetThreadCount(&value))) SelectByData(hwnd, IDC_THREADS, value);
  // The page counts as changed as soon as it is filled, without waiting for an edit.
  m_bDirty = TRUE;
  if (m_pPageSite) m_pPageSite->OnStatusChange(PROPPAGESTATUS_DIRTY);
  return TRUE;
}

// Reads the controls through m_hwnd, so the dialog window must still exist when this runs. The
// encoder receives the item data in the same units its getters returned, such as 192000 for the
// bit rate.
HRESULT CEncoderProp::OnDeactivate() {
  if (!m_pEncoder) return E_POINTER;
  // A list without a selection leaves its setting as it is.
  LONG value = 0;
  if (SelectedData(m_hwnd, IDC_BITRATE, &value)) m_pEncoder->SetBitRate(value);
  if (SelectedData(m_hwnd, IDC_LAYER, &value)) m_pEncoder->SetLayer(value);
  if (SelectedData(m_hwnd, IDC_BITRATE_MODE, &value)) m_pEncoder->SetBitRateMode(value);
  if (SelectedData(m_hwnd, IDC_THREADS, &value)) m_pEncoder->SetThreadCount(value);
  return S_OK;
}

// ---------------------------------------------------------------------------
// CEPropAbout

CUnknown* CEPropAbout::CreateInstance(IUnknown* outer, HRESULT* phr) {
  auto* page = new (std::nothrow) CEPropAbout(outer);
  if (!page && phr) *phr = E_OUTOFMEMORY;
  return page;
}

CEPropAbout::CEPropAbout(IUnknown* outer)
    : CBasePropertyPage("CEPropAbout", outer, IDD_ABOUT, IDS_ABOUT_TITLE, &kResources) {
  InitCommonControls();
}

}  // namespace quorvale_filter
