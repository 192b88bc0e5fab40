// System layer, second half: files with a line reader and a token scanner,
// temporary files, directory scans, string wrappers and system information.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "vav/status.h"

namespace VAV {

inline constexpr std::size_t SysMaxPath = 260;
inline constexpr std::size_t SysFileBufferSize = 8192;
inline constexpr std::uint32_t SysFileFlagNormal = 1;
inline constexpr std::uint32_t SysFileFlagDirectory = 2;
inline constexpr std::uint32_t SysFileFlagHidden = 8;

// Share modes: what other opens of the same file may do while it is open.
inline constexpr std::uint8_t SysShareNone = 0;
inline constexpr std::uint8_t SysShareRead = 1;
inline constexpr std::uint8_t SysShareWrite = 2;

// How one deliverable's build of the file layer behaves: a compile-time policy
// of the one core, chosen where a file is opened and kept with the file.
struct SysFileBuild {
  // Share mode each mode letter sets ("r", "w", "a", "+"; the last one wins).
  std::uint8_t shareForRead, shareForWrite, shareForAppend, shareForPlus;
  // Files opened without "b" (or "l") are text files: SysFilePuts writes every
  // LF as CR LF in them.
  bool textLineEnds;
  // SysFilePrintf/SysFileVPrintf format into the file's buffer and write it
  // through SysFilePuts; a non-zero count on success, 0 on failure.
  bool printfThroughPuts;
  // SysFileScan reads one token per field, across lines (see SysFileScan).
  bool tokenPerField;
  // SysFileSeek treats an origin other than 0 and 2 as the current position.
  bool otherOriginsFromCurrent;
};
inline constexpr SysFileBuild StandardFileBuild{SysShareRead, SysShareNone, SysShareNone, SysShareNone,
                                                false, false, false, false};
// The MP4 multiplexer's build.
inline constexpr SysFileBuild Mp4FileBuild{SysShareRead, SysShareRead, SysShareNone, SysShareRead,
                                           true, true, true, true};

struct SysFile;  // opened by SysFileOpen, freed by SysFileClose
// Pseudo handles for the standard streams, accepted where stated.
inline SysFile* const SysStdErr = reinterpret_cast<SysFile*>(1);
inline SysFile* const SysStdOut = reinterpret_cast<SysFile*>(2);
inline SysFile* const SysStdIn = reinterpret_cast<SysFile*>(3);

// Mode letters: "r" read an existing file; "w" create or truncate for writing;
// "a" read and write, created when missing, positioned at the end; "+" adds
// read and write; "b" and "l" mark a binary file, "t" a text file (only builds
// with textLineEnds tell them apart). Each of "r", "w", "a", "+" sets the share
// mode the build gives it: an open that the share modes of the files already
// open through this layer (in this process) forbid, or that would forbid
// their access, fails, as does a file that cannot be opened: nullptr.
SysFile* SysFileOpen(const char* name, const char* mode, const SysFileBuild& build = StandardFileBuild);
// 1 when closed (a tracked temporary file is also removed), 0 otherwise.
std::int32_t SysFileClose(SysFile* file);

// Reads one line into buffer (size >= 2), ending it with a single line feed
// (CR LF becomes LF). A NUL byte in the file ends the line and is consumed; the
// rest of a line longer than the buffer is skipped and *truncated (when given)
// is set. nullptr at the end of the file, on failure or for size < 2.
// SysStdIn reads standard input.
char* SysFileGets(char* buffer, std::int32_t size, SysFile* file, bool* truncated = nullptr);

// A target of SysFileScan: pointers to numbers, or character arrays whose size
// bounds every string conversion.
struct SysScanTarget {
  enum Kind : std::uint8_t {
    None, Char, SChar, UChar, Short, UShort, Int, UInt, Long, ULong, LongLong, ULongLong,
    Float, Double, LongDouble, Chars
  };
  Kind kind;
  void* pointer;
  std::size_t size;  // bytes, for Chars
};
// A caller buffer for a string conversion, with its size.
struct SysScanChars {
  char* buffer;
  std::size_t size;
};
inline SysScanTarget SysScanArg(short* p) { return {SysScanTarget::Short, p, 0}; }
inline SysScanTarget SysScanArg(unsigned short* p) { return {SysScanTarget::UShort, p, 0}; }
inline SysScanTarget SysScanArg(int* p) { return {SysScanTarget::Int, p, 0}; }
inline SysScanTarget SysScanArg(unsigned* p) { return {SysScanTarget::UInt, p, 0}; }
inline SysScanTarget SysScanArg(long* p) { return {SysScanTarget::Long, p, 0}; }
inline SysScanTarget SysScanArg(unsigned long* p) { return {SysScanTarget::ULong, p, 0}; }
inline SysScanTarget SysScanArg(long long* p) { return {SysScanTarget::LongLong, p, 0}; }
inline SysScanTarget SysScanArg(unsigned long long* p) { return {SysScanTarget::ULongLong, p, 0}; }
inline SysScanTarget SysScanArg(float* p) { return {SysScanTarget::Float, p, 0}; }
inline SysScanTarget SysScanArg(double* p) { return {SysScanTarget::Double, p, 0}; }
inline SysScanTarget SysScanArg(long double* p) { return {SysScanTarget::LongDouble, p, 0}; }
inline SysScanTarget SysScanArg(signed char* p) { return {SysScanTarget::SChar, p, 0}; }
inline SysScanTarget SysScanArg(unsigned char* p) { return {SysScanTarget::UChar, p, 0}; }
inline SysScanTarget SysScanArg(SysScanChars c) { return {SysScanTarget::Chars, c.buffer, c.size}; }
template <std::size_t N>
inline SysScanTarget SysScanArg(char (&p)[N]) { return {SysScanTarget::Chars, p, N}; }

std::int32_t SysFileScanTargets(SysFile* file, const char* format, const SysScanTarget* targets,
                                std::size_t count);

// Reads one line and converts its tokens (separated by blanks and commas) one
// "%" conversion of the format after another, storing through the targets in
// order. A conversion whose target has the wrong type stops the scan; string
// conversions never write past their array. Returns the fields converted, 0 at
// the end of the file.
// In a build with tokenPerField, each field reads its own token from where
// the last scan stopped, across lines: a token starts after blanks and tabs
// (lines without one are skipped) and ends at NUL, LF, CR or a comma (which
// are consumed) or before a blank; the bytes after the last token are left
// for the next read. Returns the fields assigned.
template <class... Targets>
std::int32_t SysFileScan(SysFile* file, const char* format, Targets&&... targets) {
  const SysScanTarget list[sizeof...(Targets) + 1] = {SysScanArg(targets)..., {}};
  return SysFileScanTargets(file, format, list, sizeof...(Targets));
}

// Number of "%" conversions in format ("%%" is none).
std::int32_t CountFormatFields(const char* format);

std::size_t SysFileRead(void* buffer, std::size_t itemSize, std::size_t count, SysFile* file);
std::size_t SysFileWrite(const void* buffer, std::size_t itemSize, std::size_t count, SysFile* file);
// 1 when every byte was written, else -1. SysStdErr and SysStdOut accepted.
// A text file of a build with textLineEnds gets every LF written as CR LF.
std::int32_t SysFilePuts(const char* text, SysFile* file);
// Formats (at most 8192 bytes) and writes; the bytes written, -1 on failure
// (builds with printfThroughPuts: through SysFilePuts, the bytes written or 1
// for an empty text, 0 on failure).
std::int32_t SysFilePrintf(SysFile* file, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
std::int32_t SysFileVPrintf(SysFile* file, const char* format, std::va_list arguments)
    __attribute__((format(printf, 2, 0)));
// Standard output and error are flushed; a file is flushed to disk. 0 on success.
std::int32_t SysFileFlush(SysFile* file);
// origin 0 start, 1 current, 2 end (other origins fail, or count from the
// current position in builds with otherOriginsFromCurrent); 0 on success, 1 on failure.
std::int32_t SysFileSeek(SysFile* file, std::int64_t offset, std::int32_t origin);
std::int64_t SysFileTell(SysFile* file);
// True when the position has reached the size recorded at open.
bool SysFileAtEnd(SysFile* file);
// 1 when name exists; size and flags (SysFileFlag*) are optional.
std::int32_t SysFileStat(const char* name, std::int64_t* size, std::uint32_t* flags);
std::int32_t SysFileDelete(const char* name);  // 1 on success
std::int32_t SysPathRemove(const char* path);  // a directory, else a file; 1 on success
std::int32_t SysMakeDirectory(const char* path);  // 1 on success
// Free bytes available to the caller on the current directory's file system.
std::int64_t SysFreeDiskSpace();

// Directory scan over "directory/pattern" (shell wildcards in the last part;
// no wildcard lists the named entry itself).
struct SysDirScan;
bool SysDirScanFirst(SysDirScan** scan, const char* pattern);
// Copies the current name (at most min(size, 260) bytes, NUL included) and
// advances; 0 after the last name (the scan is then closed).
std::int32_t SysDirScanNext(SysDirScan* scan, char* buffer, std::int32_t size);
void SysDirScanClose(SysDirScan* scan);

// The MP4 build's find-file pair. A name not ending in "*" names a folder:
// "/" (unless it ends in one) and "*" are appended. Hidden entries are found
// too; each entry's flags are SysFileFlagNormal or SysFileFlagDirectory, plus
// SysFileFlagHidden. SysFindFirst answers nullptr when nothing was found;
// SysFindNext false after the last entry. Close with SysDirScanClose.
struct SysFindEntry {
  char name[SysMaxPath];
  std::uint32_t flags;
  std::int64_t size;
};
SysDirScan* SysFindFirst(const char* name, SysFindEntry* found);
bool SysFindNext(SysDirScan* scan, SysFindEntry* found);

// Temporary files live in $TMPDIR, else /tmp.
inline constexpr const char* TempFilePrefix = "vmt";
void SysTempInit();
// The temporary directory ($TMPDIR, else /tmp).
const char* SysTempDirectory();
// A unique "vmt" name in the temporary directory (SysMaxPath bytes; allocated
// with new[] when buffer is nullptr). nullptr on failure.
char* SysTempFileName(char* buffer);
char* SysTempFileNameInto(char* buffer);
// A unique name in directory with prefix (a new SysMaxPath-byte buffer; the
// file made to claim the name is removed again), or SysTempFileName(nullptr)
// when either is missing. Sets up the temporary directory itself.
char* SysTempFileNameIn(const char* directory, const char* prefix);
// A new read-write temporary file, private (mode 0600) and already unlinked;
// closed by SysFileClose or at process exit.
SysFile* SysTempFileCreate(const SysFileBuild& build = StandardFileBuild);
// The same in `directory` (the temporary directory when null or empty); on
// failure errno tells why.
SysFile* SysTempFileCreateIn(const char* directory, const SysFileBuild& build = StandardFileBuild);
// Opens name with "w+" as a tracked file: removed at close or at exit.
SysFile* SysFileOpenTracked(const char* name);

struct SysTrackedFile {
  SysTrackedFile* next;
  SysTrackedFile* previous;
  SysFile* file;
  char* name;  // owned copy; nullptr for an unlinked file
};
void SysFileTrack(SysTrackedFile* node);
// Unlinks the node and frees it with its name.
void SysFileForgetTracked(SysTrackedFile* node);
// Removes a tracked file's name and unlinks its node.
void SysFileDeleteTracked(SysFile* file);
// Closes every tracked file (runs at exit).
void SysFileCleanupTracked();

// Thin string wrappers.
char* SysStrFind(const char* text, const char* pattern);
char* SysStrChr(const char* text, int character);
char* SysStrRChr(const char* text, int character);
char* SysStrCopyN(char* destination, const char* source, std::size_t n);
// strtok with a per-thread position.
char* SysStrToken(char* text, const char* delimiters);
int SysStrCompare(const char* a, const char* b);

std::int32_t SysProcessorCount();  // processors this process may run on

// System information; every text function writes at most size bytes
// (NUL included) and returns buffer.
char* SysDateText(char* buffer, std::size_t size, std::int32_t style);
char* SysTimeText(char* buffer, std::size_t size, std::int32_t style);
char* SysOsName(char* buffer, std::size_t size);
char* SysModuleName(char* buffer, std::size_t size);
char* SysModuleDirectory(char* buffer, std::size_t size);
std::int32_t SysPhysicalMemoryMB();
char* SysDisplayAdapterName(char* buffer, std::size_t size);
char* SysProcessorName(char* buffer, std::size_t size);
std::int32_t SysProcessorMHz();
char* SysComputerName(char* buffer, std::size_t size);

}  // namespace VAV
