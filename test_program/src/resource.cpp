/*
 * Holds the whole layout of the main dialog as constant data and hands it out by reference. Each
 * table row gives a control's id, kind, text, position, size and style; the template wraps the
 * rows with the dialog's id, title, size and font. Row order matters, since a list is found
 * through the label in front of it. Two labels read "Thread Number", one in each settings group,
 * so the group box rows are needed to tell them apart. Nothing here is changed at run time.
 */
#include "resource.h"

#include "ui/window.h"

namespace brackwell {

namespace {

using vav::ui::ControlKind;
using vav::ui::ControlTemplate;
// Short names for the two kinds used in most rows, which keep each row of the table on one line.
constexpr ControlKind kLabel = ControlKind::Static;
constexpr ControlKind kList = ControlKind::ComboBox;
// CBS_DROPDOWNLIST lets the user pick an existing item but not type one, so a list's value is one
// of the items the program put there.
constexpr DWORD kListStyle = CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP;

// Labels come right before the control they name (the command line finds a
// list by the text of the label in front of it).
const ControlTemplate kControls[] = {
    {1018, ControlKind::GroupBox, "Writer encoder settings", 4, 3, 476, 63, BS_GROUPBOX},
    {1019, kLabel, "Source file", 6, 15, 66, 12},
    {IDC_SOURCE, ControlKind::Edit, "", 78, 13, 341, 12, ES_AUTOHSCROLL, false},
    {IDC_BROWSE_SOURCE, ControlKind::Button, "Browse", 423, 12, 50, 14, BS_PUSHBUTTON},
    {1020, kLabel, "Destination file", 6, 33, 66, 12},
    {IDC_DESTINATION, ControlKind::Edit, "", 78, 31, 341, 12, ES_AUTOHSCROLL, false},
    {IDC_BROWSE_DESTINATION, ControlKind::Button, "Browse", 423, 30, 50, 14, BS_PUSHBUTTON},
    {1021, kLabel, "Output Stream", 231, 49, 70, 8},
    {IDC_OUTPUT_STREAM, kList, nullptr, 304, 48, 115, 198, kListStyle},
    {1014, ControlKind::GroupBox, "Video encoder settings", 4, 66, 318, 150, BS_GROUPBOX},
    {IDC_BITRATE_LABEL, kLabel, "Bitrate: ", 16, 81, 299, 8},
    {IDC_BITRATE, ControlKind::Trackbar, nullptr, 12, 90, 306, 11, TBS_HORZ | TBS_AUTOTICKS},
    {1023, kLabel, "Bitrate control", 12, 119, 60, 8},
    {IDC_RATE_CONTROL, kList, nullptr, 75, 117, 84, 60, kListStyle},
    {1025, kLabel, "Key distance", 12, 135, 60, 8},
    {IDC_KEY_DISTANCE, kList, nullptr, 75, 133, 84, 60, kListStyle},
    {1027, kLabel, "GOP size", 12, 151, 60, 8},
    {IDC_GOP_SIZE, kList, nullptr, 75, 149, 84, 60, kListStyle},
    {1052, kLabel, "DC Precision", 13, 165, 60, 8},
    {IDC_DC_PRECISION, kList, nullptr, 76, 165, 84, 60, kListStyle},
    {1031, kLabel, "Profile", 12, 183, 60, 8},
    {IDC_PROFILE, kList, nullptr, 75, 181, 84, 60, kListStyle},
    {1033, kLabel, "Level", 12, 199, 60, 8},
    {IDC_LEVEL, kList, nullptr, 75, 197, 84, 60, kListStyle},
    {1037, kLabel, "Aspect ratio", 168, 117, 60, 8},
    {IDC_ASPECT, kList, nullptr, 231, 117, 84, 60, kListStyle},
    {1048, kLabel, "Output format", 168, 133, 60, 8},
    {IDC_OUTPUT_FORMAT, kList, nullptr, 231, 133, 84, 60, kListStyle},
    {1050, kLabel, "Color format", 168, 149, 60, 8},
    {IDC_COLOR_FORMAT, kList, nullptr, 231, 149, 84, 60, kListStyle},
    {1054, kLabel, "Interlace", 167, 166, 60, 8},
    {IDC_INTERLACE, kList, nullptr, 231, 165, 84, 60, kListStyle},
    {1029, kLabel, "Search algorithm", 168, 182, 60, 8},
    {IDC_SEARCH, kList, nullptr, 231, 180, 84, 60, kListStyle},
    {1035, kLabel, "Thread Number", 169, 200, 60, 8},
    {IDC_VIDEO_THREADS, kList, nullptr, 231, 197, 84, 60, kListStyle},
    {1015, ControlKind::GroupBox, "Audio encoder settings", 327, 66, 153, 150, BS_GROUPBOX},
    {1040, kLabel, "Bitrate", 332, 84, 55, 8},
    {IDC_AUDIO_BITRATE, kList, nullptr, 390, 83, 84, 60, kListStyle},
    {1044, kLabel, "Bit rate mode", 332, 100, 55, 8},
    {IDC_BITRATE_MODE, kList, nullptr, 390, 99, 84, 60, kListStyle},
    {1042, kLabel, "Layer", 332, 116, 55, 8},
    {IDC_LAYER, kList, nullptr, 390, 115, 84, 60, kListStyle},
    {1039, kLabel, "Thread Number", 331, 132, 55, 8},
    {IDC_AUDIO_THREADS, kList, nullptr, 390, 131, 84, 60, kListStyle},
    {IDC_STATUS, ControlKind::GroupBox, "", 4, 218, 476, 42, BS_GROUPBOX},
    {IDC_PROGRESS, ControlKind::ProgressBar, nullptr, 10, 228, 464, 9},
    {IDC_STOP, ControlKind::Button, "Stop", 351, 241, 50, 14, BS_PUSHBUTTON, false},
    {IDC_START, ControlKind::Button, "Start", 423, 241, 50, 14, BS_DEFPUSHBUTTON},
};

// The control count is worked out from the array, so a row can be added or removed without
// touching this line. That holds while kControls is an array and not a pointer. The size of 484 by
// 263 has to enclose the rows: the status group ends at 4 + 476 = 480 across and 218 + 42 = 260
// down.
const vav::ui::DialogTemplate kDialog{IDD_BRACKWELL_DIALOG, "Brackwell", 484, 263, "MS Shell Dlg", 8, 0,
                                      kControls, sizeof(kControls) / sizeof(kControls[0])};

}  // namespace

// The reference is to an object with static storage, as is the table it points to, so a caller may
// keep it and must not free it.
const vav::ui::DialogTemplate& BrackwellDialogTemplate() { return kDialog; }

}  // namespace brackwell
