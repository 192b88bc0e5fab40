/*
 * Checks the system side of the Win32 layer against what the host itself reports: processors, page
 * size, clocks, last error, loaded modules, message boxes and type widths. Expected values come
 * from Linux calls or the C++ clock where they depend on the machine. Processor affinity and the
 * last error belong to a thread, so those tests use short-lived threads to keep their changes away
 * from the test thread. The message box hook is shared state and is cleared again by the test that
 * installs it.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>

#include "win32/windows.h"

namespace {

// Exists for its address, which lies inside the test program and must map back to its path.
void LocalFunction() {}

TEST(SystemInfo, ProcessorCountFollowsAffinity) {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  // The count follows the processors this thread may run on, not those installed, so it holds in a
  // restricted container too.
  EXPECT_EQ(info.dwNumberOfProcessors, static_cast<DWORD>(CPU_COUNT(&set)));
  EXPECT_GE(info.dwNumberOfProcessors, 1u);
  EXPECT_EQ(info.dwPageSize, static_cast<DWORD>(sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(info.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);

  // A thread pinned to one processor sees one.
  int first = -1;
  // Processor 0 may be outside the allowed set, so the first one that is in it gets chosen.
  for (int i = 0; i < CPU_SETSIZE && first < 0; ++i)
    if (CPU_ISSET(i, &set)) first = i;
  std::thread([first] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    // Process id 0 means the calling thread, so the pinning ends with this thread.
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    SYSTEM_INFO pinned;
    GetSystemInfo(&pinned);
    EXPECT_EQ(pinned.dwNumberOfProcessors, 1u);
    EXPECT_EQ(vav::win32::ProcessorCount(), 1u);
  }).join();
}

TEST(Time, SleepCountersAndClock) {
  const ULONGLONG t0 = GetTickCount64();
  LARGE_INTEGER c0, c1, freq;
  ASSERT_TRUE(QueryPerformanceFrequency(&freq));
  // Ten million ticks a second makes one tick 100 ns and one millisecond 10000 ticks.
  EXPECT_EQ(freq.QuadPart, 10000000);
  QueryPerformanceCounter(&c0);
  Sleep(0);  // yields and returns
  Sleep(25);
  QueryPerformanceCounter(&c1);
  EXPECT_GE(GetTickCount64() - t0, 24u);
  // Sleep(25) should advance the counter by about 250000 ticks; the bound of 240000 allows one
  // millisecond of slack.
  EXPECT_GE(c1.QuadPart - c0.QuadPart, 24 * 10000);

  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  const uint64_t ticks = (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
  // FILETIME counts 100 ns units from 1601; dividing by 1e7 gives seconds, and the subtraction
  // moves the start to 1970.
  const double unix_seconds = static_cast<double>(ticks) / 1e7 - 11644473600.0;
  const double now = static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  EXPECT_LT(std::fabs(unix_seconds - now), 5.0);
}

TEST(LastError, PerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  std::thread([] {
    // A new thread starts with no error, whatever its creator has set.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    SetLastError(ERROR_FILE_NOT_FOUND);
  }).join();
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(Modules, ProgramAndLibraryPaths) {
  const std::string program = vav::win32::ProgramPath();
  ASSERT_FALSE(program.empty());
  EXPECT_EQ(program[0], '/');
  EXPECT_EQ(vav::win32::ModulePathOf(reinterpret_cast<const void*>(&LocalFunction)), program);

  char buf[4096];
  EXPECT_EQ(GetModuleFileNameA(nullptr, buf, sizeof buf), program.size());
  EXPECT_EQ(program, buf);
  char tiny[8];
  // With a buffer of 8 the result is 8, yet only 7 characters and the terminator are stored, so a
  // return equal to the size means the path was cut.
  EXPECT_EQ(GetModuleFileNameA(nullptr, tiny, sizeof tiny), sizeof tiny) << "cut to the buffer";
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::strlen(tiny), sizeof tiny - 1);

  HMODULE libm = LoadLibraryA("libm.so.6");
  ASSERT_NE(libm, nullptr);
  ASSERT_GT(GetModuleFileNameA(libm, buf, sizeof buf), 0u);
  const std::string libm_path = buf;
  EXPECT_EQ(libm_path[0], '/');
  EXPECT_NE(libm_path.find("libm"), std::string::npos);
  FARPROC cos_fn = GetProcAddress(libm, "cos");
  ASSERT_NE(cos_fn, nullptr);
  // The symbol's address has to lead back to the same library file that the module handle
  // reported.
  EXPECT_EQ(vav::win32::ModulePathOf(reinterpret_cast<const void*>(cos_fn)), libm_path);
  EXPECT_EQ(GetProcAddress(libm, "no_such_symbol_here"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_TRUE(FreeLibrary(libm));

  EXPECT_EQ(LoadLibraryA("/nonexistent/module.so"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_NE(vav::win32::LastLoaderError().find("/nonexistent/module.so"), std::string::npos);
}

TEST(MessageBox, HookReceivesTheTextAndAnswers) {
  struct Seen {
    std::string text, caption;
    UINT type = 0;
  } seen;
  // The lambda captures nothing so that it can convert to a plain function pointer; its state
  // arrives through the context pointer.
  vav::win32::SetMessageBoxHook(
      [](void* ctx, HWND, const char* text, const char* caption, UINT type) {
        auto* s = static_cast<Seen*>(ctx);
        s->text = text;
        s->caption = caption;
        s->type = type;
        return IDNO;
      },
      &seen);
  EXPECT_EQ(MessageBoxA(nullptr, "Error of codecs initialization.", "brackwell", MB_YESNO | MB_ICONERROR), IDNO);
  EXPECT_EQ(seen.text, "Error of codecs initialization.");
  EXPECT_EQ(seen.caption, "brackwell");
  EXPECT_EQ(seen.type, MB_YESNO | MB_ICONERROR);
  // The hook holds a pointer to the local variable seen, so it must be removed before the test
  // returns. Without a hook the text goes to stderr and the answer is IDOK, even with a null
  // caption.
  vav::win32::SetMessageBoxHook(nullptr, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(MessageBoxA(nullptr, "text", nullptr, MB_OK), IDOK);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("text"), std::string::npos);
}

TEST(Types, WindowsWidths) {
  static_assert(sizeof(LONG) == 4 && sizeof(ULONG) == 4 && sizeof(DWORD) == 4 && sizeof(HRESULT) == 4);
  static_assert(sizeof(LONGLONG) == 8 && sizeof(REFERENCE_TIME) == 8 && sizeof(WCHAR) == 2);
  static_assert(sizeof(BOOL) == 4 && sizeof(BYTE) == 1 && sizeof(WORD) == 2);
  // S_FALSE counts as success although it is not zero, so results should be tested with these
  // macros and not compared with S_OK.
  static_assert(FAILED(E_FAIL) && FAILED(E_OUTOFMEMORY) && SUCCEEDED(S_FALSE) && SUCCEEDED(S_OK));
  static_assert(static_cast<uint32_t>(E_POINTER) == 0x80004003u);
  static_assert(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) == E_ACCESSDENIED);
  LARGE_INTEGER li;
  li.QuadPart = 0x123456789LL;
  // The union splits 0x123456789 into the low 32 bits, 0x23456789, and a high part of 1.
  EXPECT_EQ(li.LowPart, 0x23456789u);
  EXPECT_EQ(li.HighPart, 1);
  // The first character lands in the lowest byte: 59 55 59 32 in memory order on a little-endian
  // machine.
  EXPECT_EQ(MAKEFOURCC('Y', 'U', 'Y', '2'), 0x32595559u);
}

}  // namespace
