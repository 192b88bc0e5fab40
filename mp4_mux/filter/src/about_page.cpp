// The About page and the module's dialog resources.
#include <iterator>
#include <new>

#include "hollicrest_filter/filter.h"

namespace hollicrest_filter {

namespace {

constexpr int IDS_ABOUT_TITLE = 134;
constexpr int IDD_ABOUT = 135;

using vav::ui::ControlKind;
using vav::ui::ControlTemplate;

// The three rows are counted with std::size where kAboutDialog uses them, so a row can be added or
// removed here without changing a count elsewhere.
const ControlTemplate kAboutControls[] = {
    {1000, ControlKind::Static, "Kestrune MP4 multiplexer", 6, 6, 186, 18, SS_LEFT},
    {1001, ControlKind::Static, "MPEG-2 video, H.264, MPEG audio and AAC into MP4 files", 6, 24, 186, 18, SS_LEFT},
    {1002, ControlKind::Static, "<Kestrune>", 119, 68, 67, 12, SS_RIGHT},
};
const vav::ui::DialogTemplate kAboutDialog = {
    IDD_ABOUT, nullptr, 195, 87, "MS Shell Dlg", 8, 0x5000004C, kAboutControls, std::size(kAboutControls)};
const vav::ui::DialogResource kDialogs[] = {{IDD_ABOUT, &kAboutDialog}};
const vav::ui::StringResource kStrings[] = {{IDS_ABOUT_TITLE, "About"}};
// Holds pointers into the arrays above. They have static storage, so the reference
// ModuleResources() returns and the pointer given to the page stay valid while the module is
// loaded.
const vav::ui::ResourceTable kResources = {kDialogs, std::size(kDialogs), kStrings, std::size(kStrings)};

}  // namespace

const vav::ui::ResourceTable& ModuleResources() { return kResources; }

// A null return means the allocation failed; *phr is written just in that case, and phr itself may
// be null.
CUnknown* CPropAbout::CreateInstance(IUnknown* outer, HRESULT* phr) {
  auto* page = new (std::nothrow) CPropAbout(outer);
  if (!page && phr) *phr = E_OUTOFMEMORY;
  return page;
}

CPropAbout::CPropAbout(IUnknown* outer)
    : CBasePropertyPage("CPropAbout", outer, IDD_ABOUT, IDS_ABOUT_TITLE, &kResources) {
  InitCommonControls();
}

}  // namespace hollicrest_filter
