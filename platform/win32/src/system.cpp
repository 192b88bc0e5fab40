/*
 * Supplies sleeping, the last error, clocks, system information, module loading, paths and message
 * boxes on Linux calls. The last error and the loader's message are kept per thread, so a failure
 * in one thread does not disturb another. The tick count and the performance counter share one
 * monotonic clock. Module paths are resolved to real paths, with the program's own path as the
 * fallback. A message box goes to the installed hook, or to standard error when there is none.
 */
#include "win32/system.h"

#include <dlfcn.h>
#include <link.h>
#include <limits.h>
#include <sched.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "win32/hresult.h"

namespace {

thread_local DWORD tls_last_error = 0;

// The monotonic clock is not moved by changes to the system date, so differences between readings
// stay meaningful.
uint64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// A path that cannot be resolved is returned as given; null or empty gives an empty string.
std::string RealPath(const char* path) {
  if (!path || !*path) return {};
  char resolved[PATH_MAX];
  if (realpath(path, resolved)) return resolved;
  return path;
}

}  // namespace

void Sleep(DWORD milliseconds) {
  // Zero gives up the processor without asking for a delay.
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

DWORD GetLastError() { return tls_last_error; }
void SetLastError(DWORD error) { tls_last_error = error; }

ULONGLONG GetTickCount64() { return MonotonicNs() / 1000000ull; }

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (!count) return FALSE;
  // Counts are 100 ns long to match the fixed frequency of 10,000,000 per second: 2.5 s is
  // 25,000,000 counts. The two functions must change together.
  count->QuadPart = static_cast<LONGLONG>(MonotonicNs() / 100);
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (!frequency) return FALSE;
  frequency->QuadPart = 10000000;
  return TRUE;
}

void GetSystemTimeAsFileTime(FILETIME* time) {
  if (!time) return;
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // 1601-01-01 to 1970-01-01 is 11644473600 seconds.
  const uint64_t t = (static_cast<uint64_t>(ts.tv_sec) + 11644473600ull) * 10000000ull +
                     static_cast<uint64_t>(ts.tv_nsec) / 100;
  // The 64-bit count of 100 ns units is split into halves; the first cast keeps the low 32 bits.
  time->dwLowDateTime = static_cast<DWORD>(t);
  time->dwHighDateTime = static_cast<DWORD>(t >> 32);
}

void GetSystemInfo(LPSYSTEM_INFO info) {
  if (!info) return;
  std::memset(info, 0, sizeof *info);
#if defined(__x86_64__)
  info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
  info->dwProcessorType = 8664;
#elif defined(__i386__)
  info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_INTEL;
  info->dwProcessorType = 586;
#else
  info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_UNKNOWN;
#endif
  const long page = sysconf(_SC_PAGESIZE);
  info->dwPageSize = page > 0 ? static_cast<DWORD>(page) : 4096;
  info->dwAllocationGranularity = 65536;
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(static_cast<uintptr_t>(info->dwPageSize));
  info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(static_cast<uintptr_t>(0x7FFFFFFEFFFFull));
  cpu_set_t set;
  CPU_ZERO(&set);
  DWORD_PTR mask = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    // The mask has one bit per processor this process may run on, up to the width of DWORD_PTR. If
    // the affinity cannot be read it stays 0.
    for (int i = 0; i < static_cast<int>(sizeof(DWORD_PTR) * 8); ++i)
      if (CPU_ISSET(i, &set)) mask |= DWORD_PTR{1} << i;
  }
  info->dwActiveProcessorMask = mask;
  info->dwNumberOfProcessors = vav::win32::ProcessorCount();
}

HMODULE LoadLibraryA(LPCSTR path) {
  if (!path || !*path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // RTLD_NOW resolves the undefined symbols during the load, so a missing one fails here and not
  // at a first call. RTLD_LOCAL keeps the module's symbols from serving modules loaded later.
  void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    // Reading the message also clears it in the loader, so it is stored for LastLoaderError.
    const char* why = dlerror();
    vav::win32::detail::SetLoaderError(why ? why : "cannot load module");
  }
  return static_cast<HMODULE>(h);
}

BOOL FreeLibrary(HMODULE module) {
  if (!module) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return dlclose(module) == 0 ? TRUE : FALSE;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  if (!module || !name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  dlerror();
  void* sym = dlsym(module, name);
  // A symbol whose address is null is treated as not found.
  if (!sym) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(sym);
}

// A null module means the program itself. Success returns the length without the terminator and
// sets the last error to ERROR_SUCCESS.
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size) {
  if (!buffer || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::string path;
  if (!module) {
    path = vav::win32::ProgramPath();
  } else {
    link_map* map = nullptr;
    // The loader records an empty name for the main program, which leaves the path empty and leads
    // to the fallback.
    if (dlinfo(module, RTLD_DI_LINKMAP, &map) == 0 && map) path = RealPath(map->l_name);
    if (path.empty()) path = vav::win32::ProgramPath();  // the handle of dlopen(nullptr)
  }
  if (path.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  // The text is cut to fit and still terminated: "/opt/app" needs 9, so a size of 8 stores
  // "/opt/ap" and returns 8.
  if (path.size() + 1 > size) {
    std::memcpy(buffer, path.data(), size - 1);
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(path.size());
}

int lstrlenW(LPCWSTR text) {
  if (!text) return 0;
  return static_cast<int>(std::char_traits<char16_t>::length(text));
}

namespace vav::win32 {

namespace detail {
namespace {
thread_local std::string tls_loader_error;
}
void SetLoaderError(std::string text) { tls_loader_error = std::move(text); }
}  // namespace detail

std::string LastLoaderError() { return detail::tls_loader_error; }

// Counts the processors this process may use, which can be fewer than the machine has. If that
// fails, the number online is taken, and the answer is at least 1.
unsigned ProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

// Finds the module whose mapping contains the address; an address in no loaded module gives an
// empty string.
std::string ModulePathOf(const void* address) {
  Dl_info info;
  if (!address || dladdr(address, &info) == 0 || !info.dli_fname) return {};
  std::string path = RealPath(info.dli_fname);
  // The program's own symbols may report its bare name.
  if (path.empty() || path[0] != '/') return ProgramPath();
  return path;
}

std::string ProgramPath() {
  char buf[PATH_MAX];
  // readlink does not terminate its result, so one byte is held back for the zero written below.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = 0;
  return buf;
}

namespace {

std::atomic<MessageBoxHook> g_box_hook{nullptr};
std::atomic<void*> g_box_context{nullptr};

}  // namespace

void SetMessageBoxHook(MessageBoxHook hook, void* context) {
  // The context is stored before the hook, because MessageBoxA loads them in the opposite order: a
  // thread that sees a newly installed hook finds its context in place.
  g_box_context.store(context);
  g_box_hook.store(hook);
}

}  // namespace vav::win32

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  vav::win32::MessageBoxHook hook = vav::win32::g_box_hook.load();
  // The hook gets empty strings in place of null ones, and its result is the answer.
  if (hook) return hook(vav::win32::g_box_context.load(), owner, text ? text : "", caption ? caption : "", type);
  std::fprintf(stderr, "%s: %s\n", caption ? caption : "Message", text ? text : "");
  // The low four bits select the buttons. With nobody to ask, the yes-or-no forms are answered
  // with yes and the rest with OK.
  switch (type & 0xF) {
    case MB_YESNO:
    case MB_YESNOCANCEL:
      return IDYES;
    default:
      return IDOK;
  }
}
