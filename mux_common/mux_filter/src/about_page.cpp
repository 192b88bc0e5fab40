// The About page of a multiplexer plug-in and its dialog resources.
#include <iterator>

#include "mux_filter/mux_filter.h"

namespace muxfilter {

namespace {
// The resource table files its entries under these two ids and the page constructor passes the
// same ids on, so both places must keep using them.
constexpr int IDS_ABOUT_TITLE = 134;
constexpr int IDD_ABOUT = 135;
}  // namespace

// The dialog entry points at dialog_, and the table is built from this object's own arrays, so the
// object must outlive every user of Table(). The second text line starts at 24, just below the
// first (6 + 18).
AboutResources::AboutResources(const char* line1, const char* line2)
    : controls_{{1000, vav::ui::ControlKind::Static, line1, 6, 6, 186, 18, SS_LEFT},
                {1001, vav::ui::ControlKind::Static, line2, 6, 24, 186, 18, SS_LEFT},
                {1002, vav::ui::ControlKind::Static, "<Kestrune>", 119, 68, 67, 12, SS_RIGHT}},
      dialog_{IDD_ABOUT, nullptr, 195, 87, "MS Shell Dlg", 8, 0x5000004C, controls_, std::size(controls_)},
      dialogs_{{IDD_ABOUT, &dialog_}},
      strings_{{IDS_ABOUT_TITLE, "About"}},
      table_{dialogs_, std::size(dialogs_), strings_, std::size(strings_)} {}

CMuxAboutPage::CMuxAboutPage(IUnknown* outer, HRESULT*, const vav::ui::ResourceTable* resources)
    : CBasePropertyPage("CPropAbout", outer, IDD_ABOUT, IDS_ABOUT_TITLE, resources) {
  InitCommonControls();
}

}  // namespace muxfilter
