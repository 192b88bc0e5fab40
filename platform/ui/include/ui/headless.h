// The headless front end that tests drive: it acts as a user would (choose
// files, select list items, click, move a trackbar, type, run timers) by
// changing the model and sending the dialog the messages the change causes,
// and it records message boxes. A user cannot touch a disabled or hidden
// control: such actions return false and send nothing.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "dshow/interfaces.h"
#include "dshow/unknown.h"
#include "ui/front_end.h"
#include "ui/window.h"

namespace vav::ui {

class HeadlessDriver : public FrontEnd {
 public:
  // Installs itself as the front end and the message-box handler.
  HeadlessDriver();
  ~HeadlessDriver() override;
  HeadlessDriver(const HeadlessDriver&) = delete;
  HeadlessDriver& operator=(const HeadlessDriver&) = delete;

  struct MessageBoxRecord {
    std::string text;
    std::string caption;
    UINT type;
  };

  // User actions on a dialog's controls.
  bool SelectItem(HWND dialog, int id, int index);
  bool SelectItemByText(HWND dialog, int id, const std::string& text);
  bool Click(HWND dialog, int id);
  bool SetTrackbar(HWND dialog, int id, int position);
  bool TypeText(HWND dialog, int id, const std::string& text);
  // Sends WM_TIMER for every timer the dialog has set, `rounds` times.
  void RunTimers(HWND dialog, int rounds = 1);

  // Control state as a user sees it.
  std::string Text(HWND dialog, int id) const;
  std::string SelectedText(HWND dialog, int id) const;
  std::vector<std::string> ItemTexts(HWND dialog, int id) const;
  bool IsEnabled(HWND dialog, int id) const;
  int Position(HWND dialog, int id) const;  // trackbar or progress bar

  // Answers to file dialogs, taken in order; an empty answer cancels. With
  // none queued the dialog is cancelled.
  void QueueFileChoice(std::string path) { files_.push_back(std::move(path)); }
  std::vector<FileDialogRequest> file_requests;

  // Message boxes shown so far, and the button the next ones answer with.
  std::vector<MessageBoxRecord> message_boxes;
  int message_box_answer = 1;  // IDOK

  // What RunModal does with a modal dialog: the script runs once with the
  // dialog's handle; a dialog still open afterwards ends with IDCANCEL.
  std::function<void(HWND)> modal_script;

  void RunModal(HWND dialog) override;
  bool ChooseFile(const FileDialogRequest& request, std::string* path) override;

 private:
  static int MessageBoxHook(void* context, HWND owner, const char* text, const char* caption, UINT type);
  Window* UsableControl(HWND dialog, int id, ControlKind kind) const;

  FrontEnd* previous_;
  std::deque<std::string> files_;
};

// A page site that records the status changes a property page reports.
class HeadlessPageSite : public IPropertyPageSite {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }  // lives on the test's stack
  HRESULT STDMETHODCALLTYPE OnStatusChange(DWORD flags) override;
  HRESULT STDMETHODCALLTYPE GetLocaleID(LCID* locale) override;
  HRESULT STDMETHODCALLTYPE GetPageContainer(IUnknown** container) override;
  HRESULT STDMETHODCALLTYPE TranslateAccelerator(LPMSG msg) override;

  std::vector<DWORD> status_changes;
  ULONG refs() const { return refs_; }

 private:
  ULONG refs_ = 0;
};

// Shows one property page the way a property frame does: Open gives the page a
// site and the object and activates it inside a frame dialog; Close
// deactivates it (the page writes its values), disconnects it and drops the site.
class HeadlessPropertyFrame {
 public:
  explicit HeadlessPropertyFrame(IPropertyPage* page);  // AddRef'ed
  ~HeadlessPropertyFrame();                             // closes, releases the page
  HeadlessPropertyFrame(const HeadlessPropertyFrame&) = delete;
  HeadlessPropertyFrame& operator=(const HeadlessPropertyFrame&) = delete;

  HRESULT Open(IUnknown* object);
  // The page's dialog while open (null otherwise).
  HWND PageWindow() const;
  HRESULT Apply() { return page_->Apply(); }
  HRESULT Close();

  HeadlessPageSite site;

 private:
  IPropertyPage* page_;
  HWND frame_ = nullptr;
  bool open_ = false;
};

}  // namespace vav::ui
