// brackwell: the transcoding dialog run from the command line. The options
// play the user: they choose the files, select list items by their text and
// press Start; progress and messages go to the terminal.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "brackwell_app.h"
#include "brackwell_dlg.h"
#include "host/host.h"
#include "resource.h"
#include "ui/frontend_cli.h"
#ifdef VAV_HAVE_GTK
#include "ui/frontend_gtk.h"
#endif

namespace {

brackwell::CBrackwellApp theApp;

void Usage(FILE* to) {
  std::fprintf(to,
               "usage: brackwell --source FILE --destination FILE [--select LIST=ITEM]... [--trackbar NAME=N]...\n"
               "       brackwell --list\n"
               "       brackwell --gui     (the dialog in a window, when built with GTK)\n"
               "  --select LIST=ITEM   choose ITEM in the list labelled LIST, e.g. --select \"Output Stream=MP4 packets\"\n"
               "                       (\"Group/Label\" when a label is not unique, e.g.\n"
               "                       \"Audio encoder settings/Thread Number=2\")\n"
               "  --trackbar NAME=N    move a trackbar, e.g. --trackbar \"Video encoder settings/Bitrate=8\" (Mbit/s)\n"
               "  --list               print every list with its items and the initial choice\n"
               "  --no-progress        print no progress line\n");
}

// Ctrl-C, Ctrl-\ (SIGQUIT), a closed terminal (SIGHUP) and SIGTERM press
// Stop: the graph stops and the file written so far is finished; the exit
// status tells which signal. Those ignored at start (nohup) are left ignored.
volatile sig_atomic_t g_stop_signal = 0;
void OnStopSignal(int sig) {
  if (!g_stop_signal) g_stop_signal = sig;
  // A source still being opened or read whole (a pipe) gives up at once.
  vav::host::AbortSourceLoads();
  vav::ui::CommandLineFrontEnd::RequestStop();
}

// A descriptor 0, 1 or 2 closed by the caller (`brackwell ... >&-`) would be
// the next file opened, the destination among them, and every message would
// land in it: each one closed is opened on /dev/null before anything else.
void OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // The lowest free number is this one, as the lower ones are open.
    if (opened < 0) _exit(127);
    if (opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

void HandleStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    // A signal ignored when we start stays ignored: that is how `nohup`
    // (SIGHUP) and a non-interactive shell's `&` jobs (SIGINT, SIGQUIT) keep
    // a run going after the terminal or the shell is gone.
    struct sigaction inherited {};
    if (sigaction(sig, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
    sigaction(sig, &action, nullptr);
  }
}

bool Split(const char* arg, std::string* name, std::string* value) {
  const char* eq = std::strchr(arg, '=');
  if (!eq || eq == arg) return false;
  name->assign(arg, eq);
  value->assign(eq + 1);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  OpenStandardDescriptors();
  // Next, so that a stop that comes while the plug-ins are checked is a
  // stop too.
  HandleStopSignals();
  vav::ui::CommandLineFrontEnd cli;
  bool list_only = false;
  bool start = false;
  bool gui = false;
  std::string screenshot;  // for tests: save the window as PNG after a second and close
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    const bool has_value = i + 1 < argc;
    std::string name, value;
    if (opt == "--help" || opt == "-h") {
      Usage(stdout);
      return 0;
    } else if (opt == "--gui") {
      gui = true;
    } else if (opt == "--gui-screenshot" && has_value) {
      gui = true;
      screenshot = argv[++i];
    } else if (opt == "--list") {
      list_only = true;
    } else if (opt == "--no-progress") {
      cli.set_show_progress(false);
    } else if ((opt == "--source" || opt == "--destination") && has_value) {
      cli.AddFileChoice(argv[++i]);
      cli.AddClick(std::to_string(opt == "--source" ? brackwell::IDC_BROWSE_SOURCE : brackwell::IDC_BROWSE_DESTINATION));
      start = true;
    } else if (opt == "--select" && has_value && Split(argv[i + 1], &name, &value)) {
      cli.AddSelect(name, value);
      ++i;
    } else if (opt == "--trackbar" && has_value && Split(argv[i + 1], &name, &value)) {
      char* end = nullptr;
      const long n = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end || n < -100000 || n > 100000) {
        std::fprintf(stderr, "brackwell: %s needs a whole number\n", argv[i + 1]);
        return 2;
      }
      cli.AddTrackbar(name, static_cast<int>(n));
      ++i;
    } else {
      std::fprintf(stderr, "brackwell: unknown or incomplete option %s\n", opt.c_str());
      Usage(stderr);
      return 2;
    }
  }
  if (gui) {
#ifdef VAV_HAVE_GTK
    if (start || list_only) {
      std::fprintf(stderr, "brackwell: --gui takes no other option\n");
      return 2;
    }
    if (!vav::ui::GtkFrontEnd::Available(&argc, &argv)) {
      std::fprintf(stderr, "brackwell: cannot open a display\n");
      return 2;
    }
    vav::ui::GtkFrontEnd window;
    if (!screenshot.empty()) window.ScreenshotAndClose(screenshot, 1000);
    vav::host::RegisterHostClasses();
    return AfxWinMain();
#else
    std::fprintf(stderr, "brackwell: built without GTK; use the options instead\n");
    return 2;
#endif
  }
  if (list_only) {
    cli.set_list_only(true);
  } else if (start) {
    cli.AddClick(std::to_string(brackwell::IDC_START));
  } else {
    Usage(stderr);
    return 2;
  }

  vav::host::RegisterHostClasses();
  // A reader of our messages that goes away (`brackwell ... | head -1`) must
  // not end the transcode: a failed write to the terminal is only lost text,
  // and a failed write to the destination is reported by its own error.
  std::signal(SIGPIPE, SIG_IGN);
  // A file-size limit (`ulimit -f`) reached by the output or the copy of a
  // pipe would end the process by SIGXFSZ with the temporary file left
  // behind; ignored, the write fails (EFBIG) and is reported as a full disk.
  std::signal(SIGXFSZ, SIG_IGN);
  const int code = AfxWinMain();
  if (code != 0) return code;
  if (cli.failed()) return 1;
  if (list_only) return 0;
  bool completed = false, nothing_written = false;
  for (const std::string& m : cli.messages()) {
    completed = completed || m == "Encoding video is completed";
    nothing_written = nothing_written || m == brackwell::kStoppedBeforeEncoding;
  }
  // Stopped with Stop, or by a signal that came before there was a run to
  // stop (while the source was opened or read).
  if (cli.stopped_by_request() || (g_stop_signal && !completed)) {
    if (!cli.stopped_by_request() && !nothing_written)
      std::fprintf(stdout, "Brackwell: %s\n", brackwell::kStoppedBeforeEncoding);
    else if (!nothing_written)
      std::fprintf(stderr, "brackwell: stopped; the destination holds what was encoded until then\n");
    return 128 + (g_stop_signal ? static_cast<int>(g_stop_signal) : SIGINT);
  }
  if (completed) return 0;
  return 1;  // stopped before the host reported completion
}
