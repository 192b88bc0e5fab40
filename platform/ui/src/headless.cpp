/*
 * Plays the user and the host window, so that code can drive and inspect dialogs and property
 * pages with nobody at the screen. A HeadlessDriver makes itself the current front end; its input
 * methods change a control first and then send the dialog the notification a user's action would
 * cause, while message boxes and file choices are recorded and answered from prepared values.
 * HeadlessPropertyFrame takes a page through site, object and activation in that order, and Close
 * undoes them in reverse.
 */
#include "ui/headless.h"

#include "win32/system.h"

namespace vav::ui {

// The front end found here is put back by the destructor, so nested drivers must be destroyed in
// reverse order of creation.
HeadlessDriver::HeadlessDriver() : previous_(SetFrontEnd(this)) {
  vav::win32::SetMessageBoxHook(&HeadlessDriver::MessageBoxHook, this);
}

HeadlessDriver::~HeadlessDriver() {
  vav::win32::SetMessageBoxHook(nullptr, nullptr);
  SetFrontEnd(previous_);
}

int HeadlessDriver::MessageBoxHook(void* context, HWND, const char* text, const char* caption, UINT type) {
  auto* self = static_cast<HeadlessDriver*>(context);
  self->message_boxes.push_back({text ? text : "", caption ? caption : "", type});
  // The same answer is given whichever buttons the type asks for.
  return self->message_box_answer;
}

// Refuses what a user could not operate: a missing, disabled or hidden control, or one of another
// kind. The input methods then return false without sending anything.
Window* HeadlessDriver::UsableControl(HWND dialog, int id, ControlKind kind) const {
  Window* w = FromHandle(GetDlgItem(dialog, id));
  if (!w || w->kind() != kind || !w->enabled() || !w->visible()) return nullptr;
  return w;
}

bool HeadlessDriver::SelectItem(HWND dialog, int id, int index) {
  Window* w = UsableControl(dialog, id, ControlKind::ComboBox);
  if (!w || index < 0 || index >= static_cast<int>(w->items().size())) return false;
  // On Win32 CB_SETCURSEL raises no CBN_SELCHANGE, so the notification is sent by hand, after the
  // change so that its handler reads the new selection.
  w->Handle(CB_SETCURSEL, static_cast<WPARAM>(index), 0);
  SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), CBN_SELCHANGE), reinterpret_cast<LPARAM>(w));
  return true;
}

bool HeadlessDriver::SelectItemByText(HWND dialog, int id, const std::string& text) {
  Window* w = UsableControl(dialog, id, ControlKind::ComboBox);
  if (!w) return false;
  const auto& items = w->items();
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i].text == text) return SelectItem(dialog, id, static_cast<int>(i));
  return false;
}

bool HeadlessDriver::Click(HWND dialog, int id) {
  Window* w = UsableControl(dialog, id, ControlKind::Button);
  if (!w) return false;
  SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED), reinterpret_cast<LPARAM>(w));
  return true;
}

bool HeadlessDriver::SetTrackbar(HWND dialog, int id, int position) {
  Window* w = UsableControl(dialog, id, ControlKind::Trackbar);
  if (!w) return false;
  w->Handle(TBM_SETPOS, TRUE, position);
  const WORD pos = static_cast<WORD>(w->position());
  SendMessageA(dialog, WM_HSCROLL, MAKEWPARAM(TB_THUMBTRACK, pos), reinterpret_cast<LPARAM>(w));
  // The drag ends with 0 in the position word; a handler must ask the control for the real value
  // here.
  SendMessageA(dialog, WM_HSCROLL, MAKEWPARAM(TB_ENDTRACK, 0), reinterpret_cast<LPARAM>(w));
  NMHDR hdr{w, static_cast<UINT_PTR>(id), NM_CUSTOMDRAW};
  SendMessageA(dialog, WM_NOTIFY, static_cast<WPARAM>(id), reinterpret_cast<LPARAM>(&hdr));
  return true;
}

bool HeadlessDriver::TypeText(HWND dialog, int id, const std::string& text) {
  Window* w = UsableControl(dialog, id, ControlKind::Edit);
  if (!w || (w->style() & ES_READONLY)) return false;
  w->set_text(text);
  SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), EN_CHANGE), reinterpret_cast<LPARAM>(w));
  return true;
}

// Fires each running timer once per round without waiting; periods are ignored. The ids are copied
// first because a handler may change the timer list, so a timer started during a round first fires
// in the next.
void HeadlessDriver::RunTimers(HWND dialog, int rounds) {
  for (int r = 0; r < rounds; ++r) {
    Dialog* d = DialogFromHandle(dialog);
    if (!d) return;
    std::vector<UINT_PTR> ids;
    for (const auto& t : d->timers()) ids.push_back(t.first);
    for (UINT_PTR timer : ids) {
      // A handler may kill timers or destroy the dialog.
      d = DialogFromHandle(dialog);
      if (!d || !d->timers().count(timer)) continue;
      SendMessageA(dialog, WM_TIMER, timer, 0);
    }
  }
}

std::string HeadlessDriver::Text(HWND dialog, int id) const {
  Window* w = FromHandle(id ? GetDlgItem(dialog, id) : dialog);
  return w ? w->text() : std::string();
}

std::string HeadlessDriver::SelectedText(HWND dialog, int id) const {
  Window* w = FromHandle(GetDlgItem(dialog, id));
  if (!w || w->selection() < 0) return std::string();
  return w->items()[static_cast<size_t>(w->selection())].text;
}

std::vector<std::string> HeadlessDriver::ItemTexts(HWND dialog, int id) const {
  std::vector<std::string> out;
  if (Window* w = FromHandle(GetDlgItem(dialog, id)))
    for (const auto& item : w->items()) out.push_back(item.text);
  return out;
}

bool HeadlessDriver::IsEnabled(HWND dialog, int id) const { return IsWindowEnabled(GetDlgItem(dialog, id)) != FALSE; }

int HeadlessDriver::Position(HWND dialog, int id) const {
  Window* w = FromHandle(GetDlgItem(dialog, id));
  return w ? w->position() : 0;
}

// The script plays the user's whole session and may end or destroy the dialog, so the handle is
// looked up again afterwards. A dialog left open is cancelled.
void HeadlessDriver::RunModal(HWND dialog) {
  if (modal_script) modal_script(dialog);
  if (Dialog* d = DialogFromHandle(dialog); d && !d->ended()) d->End(IDCANCEL);
}

bool HeadlessDriver::ChooseFile(const FileDialogRequest& request, std::string* path) {
  file_requests.push_back(request);
  if (files_.empty()) return false;
  std::string answer = std::move(files_.front());
  files_.pop_front();
  // An empty queued answer stands for a cancelled choice; it uses up its turn and leaves path
  // untouched.
  if (answer.empty()) return false;
  *path = std::move(answer);
  return true;
}

HRESULT HeadlessPageSite::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IPropertyPageSite) {
    *ppv = static_cast<IPropertyPageSite*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

HRESULT HeadlessPageSite::OnStatusChange(DWORD flags) {
  status_changes.push_back(flags);
  return S_OK;
}

HRESULT HeadlessPageSite::GetLocaleID(LCID* locale) {
  if (!locale) return E_POINTER;
  *locale = 0x0409;
  return S_OK;
}

HRESULT HeadlessPageSite::GetPageContainer(IUnknown** container) {
  if (container) *container = nullptr;
  return E_NOTIMPL;
}

HRESULT HeadlessPageSite::TranslateAccelerator(LPMSG) { return E_NOTIMPL; }

namespace {
const DialogTemplate kFrame = {0, "Properties", 400, 300, "MS Shell Dlg", 8, 0, nullptr, 0};
}

HeadlessPropertyFrame::HeadlessPropertyFrame(IPropertyPage* page) : page_(page) { page_->AddRef(); }

HeadlessPropertyFrame::~HeadlessPropertyFrame() {
  Close();
  page_->Release();
}

// A failed step takes back the ones before it: when Activate fails, the frame, the object and the
// site all go, and Open can be tried again.
HRESULT HeadlessPropertyFrame::Open(IUnknown* object) {
  if (open_) return E_UNEXPECTED;
  HRESULT hr = page_->SetPageSite(&site);
  if (FAILED(hr)) return hr;
  hr = page_->SetObjects(1, &object);
  if (SUCCEEDED(hr)) {
    frame_ = CreateDialogFromTemplate(kFrame, nullptr, nullptr, 0);
    const RECT rect{0, 0, DialogUnitsToPixelsX(kFrame.cx), DialogUnitsToPixelsY(kFrame.cy)};
    hr = page_->Activate(frame_, &rect, TRUE);
    if (SUCCEEDED(hr)) {
      open_ = true;
      return hr;
    }
    DestroyWindow(frame_);
    frame_ = nullptr;
    page_->SetObjects(0, nullptr);
  }
  page_->SetPageSite(nullptr);
  return hr;
}

// The page is expected to create its dialog as a child of the frame, so the first child is the
// page's window.
HWND HeadlessPropertyFrame::PageWindow() const {
  Dialog* frame = DialogFromHandle(frame_);
  return frame && !frame->children().empty() ? frame->children().front() : nullptr;
}

HRESULT HeadlessPropertyFrame::Close() {
  if (!open_) return S_FALSE;
  open_ = false;
  // The page gives up its window before the frame, its parent, is destroyed. The later steps run
  // even when Deactivate fails, and its result is returned.
  const HRESULT hr = page_->Deactivate();
  page_->SetObjects(0, nullptr);
  page_->SetPageSite(nullptr);
  DestroyWindow(frame_);
  frame_ = nullptr;
  return hr;
}

}  // namespace vav::ui
