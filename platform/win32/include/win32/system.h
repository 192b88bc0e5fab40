// Sleep, time, processor information, last error, module paths, UTF-8/UTF-16
// conversion and the message-box hook.
#pragma once

#include <string>
#include <string_view>

#include "win32/types.h"

// 0 yields the processor to another ready thread; otherwise sleeps that long.
void Sleep(DWORD milliseconds);

DWORD GetLastError();
void SetLastError(DWORD error);

ULONGLONG GetTickCount64();
// A monotonic counter and its frequency (10,000,000 per second).
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
void GetSystemTimeAsFileTime(FILETIME* time);

constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;
constexpr WORD PROCESSOR_ARCHITECTURE_UNKNOWN = 0xFFFF;

struct SYSTEM_INFO {
  union {
    DWORD dwOemId;
    struct {
      WORD wProcessorArchitecture;
      WORD wReserved;
    };
  };
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;  // processors this process may run on (affinity)
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};
using LPSYSTEM_INFO = SYSTEM_INFO*;
void GetSystemInfo(LPSYSTEM_INFO info);

// Modules. LoadLibrary loads with dlopen (symbols local to the module);
// GetModuleFileName with a null module gives the program's path.
HMODULE LoadLibraryA(LPCSTR path);
BOOL FreeLibrary(HMODULE module);
using FARPROC = void (*)();
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
// Copies the module's absolute path; the length copied, or `size` (with the path
// cut and terminated, ERROR_INSUFFICIENT_BUFFER) when it does not fit; 0 on failure.
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);

// Code pages of the conversions: UTF-8 is the only multibyte encoding here; the
// "ANSI" page means UTF-8 too.
constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;
constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
// Counts include the terminator when the source length is -1. With a zero
// destination size the needed size is returned. 0 on failure (GetLastError).
int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR source, int source_length, LPWSTR destination,
                        int destination_size);
int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR source, int source_length, LPSTR destination,
                        int destination_size, LPCSTR default_char, LPBOOL used_default_char);
int lstrlenW(LPCWSTR text);

// Message boxes are shown by whichever front end installed the hook; without one
// the text goes to standard error and the default button is answered.
constexpr UINT MB_OK = 0x0;
constexpr UINT MB_OKCANCEL = 0x1;
constexpr UINT MB_YESNOCANCEL = 0x3;
constexpr UINT MB_YESNO = 0x4;
constexpr UINT MB_ICONERROR = 0x10;
constexpr UINT MB_ICONQUESTION = 0x20;
constexpr UINT MB_ICONWARNING = 0x30;
constexpr UINT MB_ICONINFORMATION = 0x40;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);

namespace vav::win32 {

// Processors this process may run on (its affinity mask), at least 1.
unsigned ProcessorCount();

// Absolute path of the loaded module that contains `address` (a function or
// object of that module); empty when it cannot be found.
std::string ModulePathOf(const void* address);
// Absolute path of the running program.
std::string ProgramPath();
// Why the last LoadLibraryA on this thread failed (the loader's message).
std::string LastLoaderError();
namespace detail {
void SetLoaderError(std::string text);
}

// UTF-8 <-> UTF-16. Invalid input (bad sequences, lone surrogates) becomes
// U+FFFD, so text is never lost silently in between.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);
// Same, but failing (false) on invalid input instead.
bool Utf8ToUtf16Strict(std::string_view text, std::u16string* out);
bool Utf16ToUtf8Strict(std::u16string_view text, std::string* out);

using MessageBoxHook = int (*)(void* context, HWND owner, const char* text, const char* caption, UINT type);
// Installs the front end's message box (nullptr restores the default); returns
// the previous hook.
void SetMessageBoxHook(MessageBoxHook hook, void* context);

}  // namespace vav::win32
