// The GTK front end under a display (Xvfb in CI): a dialog is laid out from
// its template, mirrors the model, and is saved as a screenshot.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "brackwell_dlg.h"
#include "resource.h"
#include "ui/frontend_gtk.h"
#include "win32/system.h"

namespace ui_frontends_gtk_test {
namespace {

using vav::ui::ControlKind;
using vav::ui::ControlTemplate;

// Shows dialogs in a GTK window and checks the result in two ways. The first test runs the small
// dialog below, which Proc fills in, and examines the pixels of the saved screenshot. The second
// runs the program's own dialog and compares the placements handed to an inspector, using the
// rectangle helpers between the tests. Both skip without a display, and both request the
// screenshot before the modal run, since that request also closes the window.
const ControlTemplate kControls[] = {
    {1, ControlKind::GroupBox, "Settings", 4, 3, 200, 70},
    {2, ControlKind::Static, "Layer", 10, 18, 40, 8},
    {3, ControlKind::ComboBox, nullptr, 60, 16, 84, 60, CBS_DROPDOWNLIST},
    {4, ControlKind::Static, "Bitrate: ", 10, 36, 120, 8},
    {5, ControlKind::Trackbar, nullptr, 10, 46, 180, 11},
    {6, ControlKind::ProgressBar, nullptr, 10, 80, 190, 9},
    {7, ControlKind::Button, "Start", 150, 95, 50, 14},
};
const vav::ui::DialogTemplate kDialog{1, "Front end", 210, 115, "MS Shell Dlg", 8, 0, kControls, std::size(kControls)};

int g_inits = 0;

// Handles nothing but set-up; the FALSE for other messages leaves closing to the default, which
// gives the IDCANCEL expected below.
INT_PTR Proc(HWND dlg, UINT msg, WPARAM, LPARAM) {
  if (msg != WM_INITDIALOG) return FALSE;
  ++g_inits;
  for (const char* t : {"1", "2", "3"}) SendDlgItemMessage(dlg, 3, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(t));
  SendDlgItemMessage(dlg, 3, CB_SETCURSEL, 1, 0);
  SendDlgItemMessage(dlg, 5, TBM_SETRANGEMIN, 0, 4);
  SendDlgItemMessage(dlg, 5, TBM_SETRANGEMAX, 0, 50);
  SendDlgItemMessage(dlg, 5, TBM_SETPOS, TRUE, 10);
  SetDlgItemText(dlg, 4, "Bitrate is: 10 Mbps");
  SendDlgItemMessage(dlg, 6, PBM_SETPOS, 40, 0);
  EnableWindow(GetDlgItem(dlg, 7), FALSE);
  return TRUE;
}

TEST(GtkFrontEnd, ShowsTheDialogAndSavesAScreenshot) {
  int argc = 0;
  char** argv = nullptr;
  if (!vav::ui::GtkFrontEnd::Available(&argc, &argv)) GTEST_SKIP() << "no display";
  const std::string png =
      (std::filesystem::temp_directory_path() / ("vav-gtk-" + std::to_string(getpid()) + ".png")).string();
  vav::ui::GtkFrontEnd gtk;
  gtk.ScreenshotAndClose(png, 400);
  const INT_PTR result = vav::ui::RunDialogModal(kDialog, nullptr, Proc, 0);
  EXPECT_EQ(result, IDCANCEL);
  EXPECT_EQ(g_inits, 1);
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), &error);
  ASSERT_NE(pixbuf, nullptr) << (error ? error->message : "");
  // The window has the template's size (dialog units to pixels), and something is drawn.
  EXPECT_GE(gdk_pixbuf_get_width(pixbuf), vav::ui::DialogUnitsToPixelsX(kDialog.cx));
  EXPECT_GE(gdk_pixbuf_get_height(pixbuf), vav::ui::DialogUnitsToPixelsY(kDialog.cy));
  const guchar* px = gdk_pixbuf_get_pixels(pixbuf);
  // Rows may be padded, so a pixel is reached through the row stride rather than width times
  // channels.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
  // Counts pixels whose first channel differs from the top-left pixel's; a window of one flat
  // colour would give 0.
  int differing = 0;
  for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); ++y)
    for (int x = 0; x < gdk_pixbuf_get_width(pixbuf); ++x)
      if (px[y * stride + x * channels] != px[0]) ++differing;
  EXPECT_GT(differing, 500);
  g_object_unref(pixbuf);
  if (!std::getenv("VAV_KEEP_SCREENSHOT")) std::filesystem::remove(png);
}

// Shared edges count as inside: with an outer box from 0 to 100, x 60 with width 40 passes and
// width 41 does not.
bool Inside(const vav::ui::GtkFrontEnd::Placement& outer, const vav::ui::GtkFrontEnd::Placement& inner) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

// Strict comparisons let neighbours touch: a box at x 0 with width 10 does not overlap one at x
// 10.
bool Overlap(const vav::ui::GtkFrontEnd::Placement& a, const vav::ui::GtkFrontEnd::Placement& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// Tells from the template's rectangles, not the placed ones, whether a control belongs to a group.
// A list from 16 to 76 counts as ending at 30, so it still belongs to a group ending at 73.
bool TemplateInside(const vav::ui::GtkFrontEnd::Placement& outer, const vav::ui::GtkFrontEnd::Placement& inner) {
  const RECT o = outer.rect;
  RECT i = inner.rect;
  // A drop-down list's rectangle includes its open list.
  if (inner.kind == vav::ui::ControlKind::ComboBox) i.bottom = std::min(i.bottom, i.top + 14);
  return i.left >= o.left && i.top >= o.top && i.right <= o.right && i.bottom <= o.bottom;
}

std::string Name(const vav::ui::GtkFrontEnd::Placement& p) { return std::to_string(p.id) + " \"" + p.text + "\""; }

// The program's own dialog as the window shows it: no two controls overlap,
// each stays inside its group box, and every text (labels, buttons, list
// items) fits the space the control was given.
TEST(GtkFrontEnd, TranscodingDialogControlsNeitherOverlapNorClip) {
  int argc = 0;
  char** argv = nullptr;
  if (!vav::ui::GtkFrontEnd::Available(&argc, &argv)) GTEST_SKIP() << "no display";
  const std::string png =
      (std::filesystem::temp_directory_path() / ("vav-gtk-dlg-" + std::to_string(getpid()) + ".png")).string();
  vav::ui::GtkFrontEnd gtk;
  gtk.ScreenshotAndClose(png, 600);
  std::vector<vav::ui::GtkFrontEnd::Placement> placed;
  // The placements are copied out because they are examined after the dialog has closed.
  gtk.set_inspector([&](const std::vector<vav::ui::GtkFrontEnd::Placement>& p) { placed = p; });
  {
    brackwell::CBrackwellDlg dlg;
    dlg.DoModal();
  }
  std::filesystem::remove(png);
  // An empty vector would otherwise pass, since the loops below would check nothing.
  ASSERT_EQ(placed.size(), brackwell::BrackwellDialogTemplate().control_count);
  using vav::ui::ControlKind;
  for (size_t i = 0; i < placed.size(); ++i) {
    const auto& a = placed[i];
    SCOPED_TRACE(Name(a));
    EXPECT_GT(a.width, 0);
    EXPECT_GT(a.height, 0);
    const ControlKind kind = a.kind;
    if (kind == ControlKind::Static || kind == ControlKind::Button || kind == ControlKind::ComboBox) {
      EXPECT_LE(a.wanted_width, a.width) << "text clipped";
      EXPECT_LE(a.wanted_height, a.height) << "text clipped";
    }
    // A group box is checked only from the other controls' side, as the b of a pair; two group
    // boxes are never compared.
    if (kind == ControlKind::GroupBox) continue;
    for (size_t j = 0; j < placed.size(); ++j) {
      const auto& b = placed[j];
      if (j == i) continue;
      // A group box may stand before or after the control in the list, so it is checked at any
      // index, while ordinary pairs need only one look, hence j > i below.
      if (b.kind == ControlKind::GroupBox) {
        // The template decides membership and the pixels are held to it: wholly inside or wholly
        // apart, so a control straddling the border fails either way.
        if (TemplateInside(b, a)) {
          EXPECT_TRUE(Inside(b, a)) << "crosses the border of " << Name(b);
        } else {
          EXPECT_FALSE(Overlap(a, b)) << "overlaps " << Name(b);
        }
      } else if (j > i) {
        EXPECT_FALSE(Overlap(a, b)) << "overlaps " << Name(b) << " at " << a.x << "," << a.y << " "
                                    << a.width << "x" << a.height << " / " << b.x << "," << b.y << " " << b.width
                                    << "x" << b.height;
      }
    }
  }
}

}  // namespace
}  // namespace ui_frontends_gtk_test
