#include "ui/frontend_cli.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "win32/system.h"

namespace vav::ui {

namespace {

std::atomic<bool> g_stop_requested{false};

// The progress line on a terminal is left open (no newline) to be rewritten
// in place. Whatever else is written to stderr meanwhile, from any thread (a
// filter's note, the source's damage note), must begin on a line of its own:
// while the line is shown, stderr is a stream that ends it first.
struct ProgressLine {
  std::mutex mutex;
  bool open = false;  // shown and not yet ended
};
ProgressLine g_line;

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Ends the progress line when it is open (g_line.mutex held).
void EndLineLocked() {
  if (!g_line.open) return;
  WriteAll(STDERR_FILENO, "\n", 1);
  g_line.open = false;
}

ssize_t WriteBelowProgress(void*, const char* data, size_t size) {
  std::lock_guard<std::mutex> hold(g_line.mutex);
  EndLineLocked();
  return WriteAll(STDERR_FILENO, data, size) ? static_cast<ssize_t>(size) : -1;
}

// The stream stderr is while a progress line is shown; made once, never
// closed (a thread may still hold it when the line is gone).
FILE* BelowProgressStream() {
  static FILE* const stream = [] {
    cookie_io_functions_t io{};
    io.write = WriteBelowProgress;
    FILE* f = fopencookie(nullptr, "w", io);
    if (f) setvbuf(f, nullptr, _IONBF, 0);
    return f;
  }();
  return stream;
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A label's text as a name: trailing spaces and colons dropped, case ignored.
std::string Normalise(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == ':')) text.pop_back();
  size_t start = 0;
  while (start < text.size() && text[start] == ' ') ++start;
  text.erase(0, start);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool Contains(const RECT& outer, const RECT& inner) {
  return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
         inner.bottom <= outer.bottom;
}

// The group box around a control (the innermost one), or null.
const Window* GroupOf(const Dialog* d, const Window* control) {
  const Window* best = nullptr;
  for (const auto& w : d->controls()) {
    if (w->kind() != ControlKind::GroupBox || !Contains(w->rect(), control->rect())) continue;
    if (!best || Contains(best->rect(), w->rect())) best = w.get();
  }
  return best;
}

std::string TemplateText(const Dialog* d, const Window* w) {
  const DialogTemplate& t = d->dialog_template();
  for (size_t i = 0; i < t.control_count; ++i)
    if (t.controls[i].id == w->id() && t.controls[i].text) return t.controls[i].text;
  return w->text();
}

const char* KindName(ControlKind kind) {
  switch (kind) {
    case ControlKind::ComboBox:
      return "list";
    case ControlKind::Trackbar:
      return "trackbar";
    case ControlKind::Button:
      return "button";
    default:
      return "control";
  }
}

}  // namespace

CommandLineFrontEnd::CommandLineFrontEnd(FILE* out, FILE* err)
    : out_(out), err_(err), previous_(SetFrontEnd(this)), terminal_(isatty(fileno(err)) != 0) {
  vav::win32::SetMessageBoxHook(&CommandLineFrontEnd::MessageBoxHook, this);
}

CommandLineFrontEnd::~CommandLineFrontEnd() {
  vav::win32::SetMessageBoxHook(nullptr, nullptr);
  SetFrontEnd(previous_);
}

int CommandLineFrontEnd::MessageBoxHook(void* context, HWND, const char* text, const char* caption, UINT type) {
  auto* self = static_cast<CommandLineFrontEnd*>(context);
  const std::string message = text ? text : "";
  self->messages_.push_back(message);
  const bool information = (type & 0xF0) == MB_ICONINFORMATION;
  if (!information) self->failed_ = true;
  // The progress as the dialog shows it now (completion sets it to the end).
  if (Dialog* d = self->dialog_ ? DialogFromHandle(self->dialog_) : nullptr; d && !d->timers().empty())
    self->ShowProgress(self->dialog_, true);
  self->EndProgressLine();
  FILE* to = information ? self->out_ : self->err_;
  if (caption && *caption) std::fprintf(to, "%s: ", caption);
  std::fprintf(to, "%s\n", message.c_str());
  std::fflush(to);
  switch (type & 0xF) {
    case MB_YESNO:
    case MB_YESNOCANCEL:
      return IDYES;
    default:
      return IDOK;
  }
}

Window* CommandLineFrontEnd::FindControl(HWND dialog, const std::string& name, ControlKind kind, std::string* why) {
  Dialog* d = DialogFromHandle(dialog);
  if (!d) {
    if (why) *why = "no dialog";
    return nullptr;
  }
  // A control id.
  if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    const long id = name.size() <= 9 ? std::strtol(name.c_str(), nullptr, 10) : -1;
    Window* w = id >= 0 ? d->Control(static_cast<int>(id)) : nullptr;
    if (w && w->kind() == kind) return w;
    if (why) *why = "no " + std::string(KindName(kind)) + " with id " + name;
    return nullptr;
  }
  std::string group, label = name;
  if (const size_t slash = name.find('/'); slash != std::string::npos) {
    group = Normalise(name.substr(0, slash));
    label = name.substr(slash + 1);
  }
  const std::string label_text = label;
  label = Normalise(label);
  std::vector<Window*> found;
  std::vector<const Window*> groups;  // of each found control's name (label or button)
  const auto& controls = d->controls();
  for (size_t i = 0; i < controls.size(); ++i) {
    Window* w = controls[i].get();
    // Buttons are named by their own text, lists and trackbars by the label before them.
    if (kind == ControlKind::Button) {
      if (w->kind() != ControlKind::Button || Normalise(w->text()) != label) continue;
    } else {
      if (w->kind() != ControlKind::Static) continue;
      if (Normalise(TemplateText(d, w)) != label && Normalise(w->text()) != label) continue;
      if (i + 1 >= controls.size() || controls[i + 1]->kind() != kind) continue;
    }
    const Window* g = GroupOf(d, w);
    if (!group.empty() && (!g || Normalise(TemplateText(d, g)) != group)) continue;
    found.push_back(kind == ControlKind::Button ? w : controls[i + 1].get());
    groups.push_back(g);
  }
  if (found.size() == 1) return found.front();
  if (why) {
    if (found.empty()) {
      *why = "no " + std::string(KindName(kind)) + " named \"" + name + "\"";
    } else {
      *why = "\"" + name + "\" names " + std::to_string(found.size()) + " controls; say which group:";
      // Each hint must select its control in turn: by group and name where the
      // name's group has a title, else by the control's id.
      for (size_t k = 0; k < found.size(); ++k) {
        const std::string title = groups[k] ? TemplateText(d, groups[k]) : std::string();
        *why += " \"" + (Normalise(title).empty() ? std::to_string(found[k]->id()) : title + "/" + label_text) + "\"";
      }
    }
  }
  return nullptr;
}

bool CommandLineFrontEnd::Apply(HWND dialog, const Action& action) {
  static constexpr ControlKind kKinds[] = {ControlKind::Button, ControlKind::ComboBox, ControlKind::Trackbar};
  std::string why;
  Window* w = FindControl(dialog, action.target, kKinds[action.kind], &why);
  if (!w) {
    std::fprintf(err_, "%s\n", why.c_str());
    return false;
  }
  if (!w->enabled() || !w->visible()) {
    std::fprintf(err_, "\"%s\" cannot be used now\n", action.target.c_str());
    return false;
  }
  const WORD id = static_cast<WORD>(w->id());
  switch (action.kind) {
    case Action::Click:
      SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(static_cast<HWND>(w)));
      return true;
    case Action::Select: {
      const auto& items = w->items();
      const std::string wanted = Normalise(action.value);
      for (size_t i = 0; i < items.size(); ++i) {
        if (Normalise(items[i].text) != wanted) continue;
        w->Handle(CB_SETCURSEL, i, 0);
        SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), reinterpret_cast<LPARAM>(static_cast<HWND>(w)));
        return true;
      }
      std::fprintf(err_, "\"%s\" has no item \"%s\"; its items:", action.target.c_str(), action.value.c_str());
      for (const auto& item : items) std::fprintf(err_, " \"%s\"", item.text.c_str());
      std::fputc('\n', err_);
      return false;
    }
    case Action::Trackbar: {
      char* end = nullptr;
      const long value = std::strtol(action.value.c_str(), &end, 10);
      if (action.value.empty() || *end || value < w->range_min() || value > w->range_max()) {
        std::fprintf(err_, "\"%s\" takes a whole number from %d to %d\n", action.target.c_str(), w->range_min(),
                     w->range_max());
        return false;
      }
      w->Handle(TBM_SETPOS, TRUE, value);
      SendMessageA(dialog, WM_HSCROLL, MAKEWPARAM(TB_THUMBTRACK, static_cast<WORD>(value)),
                   reinterpret_cast<LPARAM>(static_cast<HWND>(w)));
      SendMessageA(dialog, WM_HSCROLL, MAKEWPARAM(TB_ENDTRACK, 0), reinterpret_cast<LPARAM>(static_cast<HWND>(w)));
      NMHDR hdr{w, id, NM_CUSTOMDRAW};
      SendMessageA(dialog, WM_NOTIFY, id, reinterpret_cast<LPARAM>(&hdr));
      return true;
    }
  }
  return false;
}

void CommandLineFrontEnd::PrintLists(HWND dialog, FILE* out) {
  Dialog* d = DialogFromHandle(dialog);
  if (!d) return;
  const auto& controls = d->controls();
  for (size_t i = 0; i + 1 < controls.size(); ++i) {
    const Window* label = controls[i].get();
    const Window* w = controls[i + 1].get();
    if (label->kind() != ControlKind::Static) continue;
    if (w->kind() != ControlKind::ComboBox && w->kind() != ControlKind::Trackbar) continue;
    const Window* g = GroupOf(d, label);
    std::fprintf(out, "%s%s%s (%d):", g ? TemplateText(d, g).c_str() : "", g ? "/" : "",
                 Normalise(TemplateText(d, label)).empty() ? "" : TemplateText(d, label).c_str(), w->id());
    if (w->kind() == ControlKind::Trackbar) {
      std::fprintf(out, " %d to %d, now %d\n", w->range_min(), w->range_max(), w->position());
      continue;
    }
    for (size_t k = 0; k < w->items().size(); ++k)
      std::fprintf(out, " %s\"%s\"", static_cast<int>(k) == w->selection() ? "*" : "", w->items()[k].text.c_str());
    std::fputc('\n', out);
  }
}

void CommandLineFrontEnd::RequestStop() { g_stop_requested = true; }

// On a terminal the line is rewritten in place whenever it changes; elsewhere
// a line is printed every few seconds, and once more when `final_line` asks
// for the state at a message.
void CommandLineFrontEnd::ShowProgress(HWND dialog, bool final_line) {
  Dialog* d = DialogFromHandle(dialog);
  if (!d || !show_progress_) return;
  for (const auto& w : d->controls()) {
    if (w->kind() != ControlKind::ProgressBar) continue;
    const Window* g = GroupOf(d, w.get());
    std::string line = g ? g->text() : std::string();
    if (line.empty()) {
      const int span = std::max(1, w->range_max() - w->range_min());
      line = std::to_string((w->position() - w->range_min()) * 100 / span) + "%";
    }
    if (terminal_) {
      std::lock_guard<std::mutex> hold(g_line.mutex);
      if (line != last_progress_ || !g_line.open) {
        std::fprintf(err_, "\r%s\033[K", line.c_str());
        std::fflush(err_);
        last_progress_ = line;
        g_line.open = true;
      }
    } else if (line != last_progress_ && (final_line || Now() - last_line_time_ >= progress_interval_)) {
      std::fprintf(err_, "%s\n", line.c_str());
      std::fflush(err_);
      last_progress_ = line;
      last_line_time_ = Now();
    }
    return;
  }
}

void CommandLineFrontEnd::EndProgressLine() {
  {
    std::lock_guard<std::mutex> hold(g_line.mutex);
    if (g_line.open) {
      std::fputc('\n', err_);
      std::fflush(err_);
      g_line.open = false;
    }
  }
  last_progress_.clear();
}

void CommandLineFrontEnd::RunModal(HWND dialog) {
  auto alive = [&] {
    Dialog* d = DialogFromHandle(dialog);
    return d && !d->ended() ? d : nullptr;
  };
  if (list_only_) {
    PrintLists(dialog, out_);
    if (Dialog* d = alive()) d->End(IDCANCEL);
    return;
  }
  dialog_ = dialog;
  struct Forget {
    HWND& h;
    ~Forget() { h = nullptr; }
  } forget{dialog_};
  for (const Action& action : actions_) {
    if (!alive()) return;
    if (!Apply(dialog, action)) {
      failed_ = true;
      if (Dialog* d = alive()) d->End(IDCANCEL);
      return;
    }
  }
  // While progress is shown on the terminal, stderr is the stream that ends
  // its line before anything else is written.
  struct BelowProgress {
    FILE* saved = nullptr;
    explicit BelowProgress(bool active) {
      FILE* below = active ? BelowProgressStream() : nullptr;
      if (!below) return;
      std::fflush(stderr);
      saved = stderr;
      stderr = below;
    }
    ~BelowProgress() {
      if (saved) stderr = saved;
    }
  } below{terminal_ && show_progress_ && err_ == stderr && fileno(err_) == STDERR_FILENO};
  // Timers run in real time while the dialog keeps any; without them nothing
  // more can happen, so the dialog closes.
  while (Dialog* d = alive()) {
    if (d->timers().empty()) break;
    UINT period = UINT_MAX;
    std::vector<UINT_PTR> ids;
    for (const auto& t : d->timers()) {
      period = std::min(period, t.second);
      ids.push_back(t.first);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max<UINT>(1, period)));
    if (g_stop_requested.exchange(false)) {
      Window* stop = FindControl(dialog, "Stop", ControlKind::Button, nullptr);
      if (stop && stop->enabled()) {
        stopped_by_request_ = true;
        const WORD id = static_cast<WORD>(stop->id());
        SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(static_cast<HWND>(stop)));
        continue;
      }
    }
    for (UINT_PTR id : ids) {
      Dialog* now = alive();
      if (!now || !now->timers().count(id)) continue;
      SendMessageA(dialog, WM_TIMER, id, 0);
    }
    // Once the last timer is gone the dialog is idle: no progress to show.
    if (Dialog* now = alive(); now && !now->timers().empty()) ShowProgress(dialog);
  }
  EndProgressLine();
  if (Dialog* d = alive()) d->End(IDOK);
}

bool CommandLineFrontEnd::ChooseFile(const FileDialogRequest&, std::string* path) {
  if (files_.empty()) return false;
  *path = files_.front();
  files_.pop_front();
  return !path->empty();
}

}  // namespace vav::ui
