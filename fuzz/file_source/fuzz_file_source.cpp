// The host's file source: the fuzzer's bytes as a media file, rendered into
// the null renderers and run unclocked to its end (or for a few seconds at
// most), then stopped. FFmpeg reads the file; what is checked is the source
// around it: stream parameters turned into media types and buffer sizes,
// pictures converted into YUY2 buffers, PCM cut into samples, and the push
// and delivery threads started and joined.
//
// The file lives in memory (memfd); the pins reopen it by its /proc path as
// they would a file on disk.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/host.h"
#include "win32/system.h"

namespace {

// Long enough for the seeds to finish, short of libFuzzer's time-out.
constexpr DWORD kRunMilliseconds = 3000;

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void Run(IGraphBuilder* graph) {
  IEnumFilters* filters = nullptr;
  if (graph->EnumFilters(&filters) == S_OK) {
    IBaseFilter* f = nullptr;
    while (filters->Next(1, &f, nullptr) == S_OK) {
      f->SetSyncSource(nullptr);
      f->Release();
    }
    filters->Release();
  }
  IMediaControl* control = nullptr;
  IMediaEventEx* events = nullptr;
  graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
  graph->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&events));
  if (control && events && SUCCEEDED(control->Run())) {
    LONG code = 0;
    events->WaitForCompletion(kRunMilliseconds, &code);
  }
  if (control) control->Stop();
  if (events) events->Release();
  if (control) control->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = memfd_create("fuzz-media", 0);
  if (fd < 0) abort();
  if (!WriteAll(fd, data, size)) abort();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  IGraphBuilder* graph = nullptr;
  if (vav::host::CreateFilterGraph(&graph) != S_OK || !graph) abort();
  if (SUCCEEDED(graph->RenderFile(vav::win32::Utf8ToUtf16(path).c_str(), nullptr))) Run(graph);
  graph->Release();
  ::close(fd);
  return 0;
}
