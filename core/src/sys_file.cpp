/*
 * Provides files on top of POSIX descriptors, together with directory scans, temporary files,
 * string helpers and system queries. A named open creates a SysFile record and lists its inode in
 * a share table that later opens are checked against; reads, writes and seeks then lock the
 * record's mutex and use its descriptor. Line and token readers fetch chunks into the record's
 * buffer and seek back over unused bytes, so between calls the descriptor's offset is the logical
 * position. Temporary files also join a tracked list, from which closing or the exit handler
 * removes them. Standard streams are marker pointers routed to stdio.
 */
#include "vav/sys_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "vav/sys_sync.h"

namespace VAV {

// State of one open file. The record owns its mutex but not the descriptor: FreeRecord does not
// close fd, so whoever frees a record deals with the descriptor first.
struct SysFile {
  int fd = -1;
  SysMutex mutex;
  // Shared scratch space: LineSource fills it with read chunks and SysFileVPrintf formats into it,
  // so it may be touched only while mutex is held.
  char buffer[SysFileBufferSize];
  // Writes do not update it; SysFileAtEnd compares the current position with this value.
  std::int64_t size = 0;  // at open
  std::uint32_t flags = 0;
  // Holds TrackedMarker while the file belongs to the tracked list, else 0. SysFileClose tests it
  // to decide whether SysFileDeleteTracked must run.
  std::uint8_t tracked = 0;
  // Entry in the tracked list, pointing back here through its file member. SysFileForgetTracked
  // clears this link when it frees the entry.
  SysTrackedFile* node = nullptr;
  SysFileBuild build = StandardFileBuild;
  bool binary = false;
  bool shared = false;  // listed in the share table
};

namespace {

constexpr std::uint8_t TrackedMarker = 85;

// The standard streams are told apart by pointer value alone, so this test must come before
// anything reads a member through the pointer.
bool IsPseudo(const SysFile* file) {
  return file == SysStdErr || file == SysStdOut || file == SysStdIn;
}

// Guard for the descriptor-based calls. The order matters: fd is read only after null and the
// three stream markers are ruled out.
bool IsRealFile(const SysFile* file) { return file && !IsPseudo(file) && file->fd >= 0; }

// Copies text into buffer (size bytes, NUL included); returns buffer.
char* CopyText(char* buffer, std::size_t size, const char* text) {
  // A null or zero-sized buffer is handed back untouched; otherwise snprintf cuts text that is too
  // long and still ends it with a NUL.
  if (!buffer || size == 0) return buffer;
  std::snprintf(buffer, size, "%s", text);
  return buffer;
}

// On failure the descriptor stays open and still belongs to the caller, which has to close it.
SysFile* NewRecord(int fd) {
  auto* file = new (std::nothrow) SysFile;
  if (!file) return nullptr;
  SysMutexClear(&file->mutex);
  if (SysMutexCreate(&file->mutex) != StatusSuccess) {
    delete file;
    return nullptr;
  }
  file->fd = fd;
  return file;
}

// ---- share modes: every named file open through this layer, by inode ----

constexpr std::uint8_t AccessRead = 1;
constexpr std::uint8_t AccessWrite = 2;

// One entry per open, not per file: two readers of the same inode have two entries, told apart by
// the record pointer.
struct ShareEntry {
  dev_t device;
  ino_t inode;
  std::uint8_t access;
  std::uint8_t share;
  const SysFile* file;
};

// Guards ShareTable. It is a plain, non-recursive mutex, so code that holds it must not reach
// Unshare.
std::mutex& ShareLock() {
  static std::mutex lock;
  return lock;
}
// Never destroyed: the exit clean-up of tracked files still unlists them.
std::vector<ShareEntry>& ShareTable() {
  static auto* table = new std::vector<ShareEntry>;
  return *table;
}

// Whether an open with this access and share mode may join the opens of the
// file already listed: each side's access must be allowed by the other's share.
bool ShareAllows(dev_t device, ino_t inode, std::uint8_t access, std::uint8_t share) {
  // The caller must hold ShareLock. Example: a listed reader shares only reading, and a new open
  // wants to write. The second test finds SysShareWrite missing from the listed share and refuses,
  // whatever the newcomer itself shares.
  for (const ShareEntry& e : ShareTable()) {
    if (e.device != device || e.inode != inode) continue;
    if ((access & AccessRead) && !(e.share & SysShareRead)) return false;
    if ((access & AccessWrite) && !(e.share & SysShareWrite)) return false;
    if ((e.access & AccessRead) && !(share & SysShareRead)) return false;
    if ((e.access & AccessWrite) && !(share & SysShareWrite)) return false;
  }
  return true;
}

// Takes ShareLock itself and drops the single entry of this record; a record without an entry
// changes nothing.
void Unshare(const SysFile* file) {
  std::lock_guard<std::mutex> hold(ShareLock());
  std::vector<ShareEntry>& table = ShareTable();
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].file == file) {
      table.erase(table.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

void FreeRecord(SysFile* file) {
  // Must precede the delete, or the table would keep an entry for a dead record and go on
  // restricting later opens of that inode.
  if (file->shared) Unshare(file);
  SysMutexDelete(&file->mutex);
  delete file;
}

// ---- process-wide temporary directory and tracked files ------------------

std::mutex& TrackedLock() {
  static std::mutex lock;
  return lock;
}
// Head of a doubly linked list, read and changed under TrackedLock.
SysTrackedFile* trackedHead = nullptr;
// Filled once by SysTempInit, so functions that read it call SysTempInit first.
char tempDirectory[SysMaxPath];
std::once_flag tempOnce;

// Repeats after short writes and interrupted calls until every byte is out. On false, part of the
// data may already be in the file. A size of 0 succeeds without a system call.
bool WriteAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too; retrying it could loop without progress.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads up to size bytes; fewer only at the end of the file. -1 on failure.
ssize_t ReadSome(int fd, void* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

}  // namespace

// ---- open and close --------------------------------------------------------

SysFile* SysFileOpen(const char* name, const char* mode, const SysFileBuild& build) {
  if (!name || !mode) return nullptr;
  bool read = false, write = false, append = false, plus = false, binary = false;
  std::uint8_t share = SysShareNone;
  // The last of r, w, a and + decides the share mode, so "r+" ends with shareForPlus. Which open
  // is done is settled separately below, where w wins over a, and a over r.
  for (const char* m = mode; *m; ++m) {
    switch (*m) {
      case 'r': read = true; share = build.shareForRead; break;
      case 'w': write = true; share = build.shareForWrite; break;
      case 'a': append = true; share = build.shareForAppend; break;
      case '+': plus = true; share = build.shareForPlus; break;
      case 'b': case 'l': binary = true; break;
      default: break;  // "t" and others change nothing here
    }
  }
  int flags = O_CLOEXEC;
  std::uint8_t access = 0;
  if (write) {
    flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    access = plus ? AccessRead | AccessWrite : AccessWrite;
  } else if (append) {
    // Opened without O_APPEND: the position is moved to the end once after opening, so a later
    // seek also moves where writes land.
    flags |= O_RDWR | O_CREAT;
    access = AccessRead | AccessWrite;
  } else if (read) {
    flags |= plus ? O_RDWR : O_RDONLY;
    access = plus ? AccessRead | AccessWrite : AccessRead;
  } else {
    return nullptr;
  }
  // The share check, the open (which may truncate) and the listing happen
  // under one lock, so no other open of this layer comes in between.
  std::lock_guard<std::mutex> hold(ShareLock());
  std::int64_t size = 0;
  std::uint32_t attributes = 0;
  struct stat before;
  // Checked before the open because O_TRUNC would already have emptied a file that another open
  // does not share for writing. A name that does not exist yet has nothing to check.
  if (::stat(name, &before) == 0 && !ShareAllows(before.st_dev, before.st_ino, access, share)) return nullptr;
  // Taken before the open; on failure both values keep their zeros.
  SysFileStat(name, &size, &attributes);
  const int fd = ::open(name, flags, 0666);
  if (fd < 0) return nullptr;
  struct stat st;
  // Checks again on the descriptor, since the name may have come to mean another inode after the
  // stat above. Directories are refused here because a read-only open of one succeeds.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || !ShareAllows(st.st_dev, st.st_ino, access, share)) {
    ::close(fd);
    return nullptr;
  }
  SysFile* file = NewRecord(fd);
  if (!file) {
    ::close(fd);
    return nullptr;
  }
  try {
    ShareTable().push_back({st.st_dev, st.st_ino, access, share, file});
  } catch (const std::bad_alloc&) {
    // shared is still false here, so FreeRecord skips Unshare, which would lock the ShareLock this
    // thread already holds. That is why the flag is set only after the entry is in the table.
    FreeRecord(file);
    ::close(fd);
    return nullptr;
  }
  file->shared = true;
  file->build = build;
  file->binary = binary;
  // An open with w has truncated the file, so the size read beforehand no longer holds.
  file->size = write ? 0 : size;
  file->flags = attributes;
  if (append) ::lseek(fd, 0, SEEK_END);
  return file;
}

// Returns 1 after closing, and 0 for null, a standard stream or a record without a descriptor. The
// record is gone afterwards and the pointer must not be used again.
std::int32_t SysFileClose(SysFile* file) {
  if (!IsRealFile(file)) return 0;
  ::close(file->fd);
  file->fd = -1;
  // Has to happen before FreeRecord: the tracked entry points at this record, and the exit handler
  // would otherwise follow that pointer into freed memory.
  if (file->tracked == TrackedMarker) SysFileDeleteTracked(file);
  FreeRecord(file);
  return 1;
}

// ---- line reading ----------------------------------------------------------

namespace {

// Byte source for the line reader: a file read in chunks whose unread rest is
// given back by seeking, or standard input read byte by byte.
class LineSource {
 public:
  // The file's buffer serves as the chunk, so for a real file the mutex must stay locked for this
  // object's whole life, including its destructor.
  explicit LineSource(SysFile* file) : file_(file) {}
  ~LineSource() { GiveBack(); }

  // 1 = byte read, 0 = end of file, -1 = failure.
  int Next(char* byte) {
    if (file_ == SysStdIn) {
      const int c = std::getchar();
      if (c == EOF) return std::ferror(stdin) ? -1 : 0;
      *byte = static_cast<char>(c);
      return 1;
    }
    // pos_ and len_ bound the unread part of the buffer. At the end of the file both become 0, and
    // a read failure leaves them equal, so the destructor then has nothing to seek back.
    if (pos_ == len_) {
      const ssize_t n = ReadSome(file_->fd, file_->buffer, SysFileBufferSize);
      if (n < 0) return -1;
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      if (n == 0) return 0;
    }
    *byte = file_->buffer[pos_++];
    return 1;
  }
  // Gives the last byte of a file back to the next Next.
  void Unread() {
    // Valid right after a successful Next, when pos_ is at least 1. Standard input has no step
    // back here.
    if (file_ != SysStdIn && pos_ > 0) --pos_;
  }

 private:
  void GiveBack() {
    // Example: a chunk of 100 bytes of which 30 were handed out leaves pos_ 30 and len_ 100, and
    // the offset moves back by 70 to the first unread byte.
    if (file_ != SysStdIn && pos_ < len_) {
      ::lseek(file_->fd, -static_cast<off_t>(len_ - pos_), SEEK_CUR);
    }
  }
  SysFile* file_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

}  // namespace

// Reads one line, keeping its LF, into at most size - 1 bytes plus a NUL. Returns nullptr on a
// read failure, at the end of the file before any byte, or for a stream that cannot be read;
// truncated tells a shortened line from a whole one.
char* SysFileGets(char* buffer, std::int32_t size, SysFile* file, bool* truncated) {
  if (truncated) *truncated = false;
  if (!buffer || size < 2) return nullptr;  // no room for a byte and its terminator
  buffer[0] = 0;
  buffer[size - 1] = 0;
  if (!file || (!IsPseudo(file) && file->fd < 0) || file == SysStdErr || file == SysStdOut) {
    return nullptr;
  }
  ScopedMutexLock hold(IsPseudo(file) ? nullptr : &file->mutex);
  // Declared after the lock so that it is destroyed before it: the seek back over unread bytes
  // still happens under the mutex.
  LineSource source(file);
  const std::int32_t limit = size - 1;
  std::int32_t stored = 0;
  bool consumedAny = false;
  bool cut = false;
  char c;
  for (;;) {
    const int r = source.Next(&c);
    if (r < 0) return nullptr;
    if (r == 0) {
      // A last line without LF is still returned; only the call after it reports the end.
      if (!consumedAny) return nullptr;
      break;
    }
    consumedAny = true;
    if (c == '\0') break;  // ends the line; consumed so the next call moves on
    if (c == '\n') {
      // CR LF is folded into LF by overwriting the stored CR, which needs no extra room: "ab\r\n"
      // becomes "ab\n".
      if (stored > 0 && buffer[stored - 1] == '\r') {
        buffer[stored - 1] = '\n';
      } else if (stored < limit) {
        buffer[stored++] = '\n';
      } else {
        // The text fits exactly but its LF does not. With size 4, "abc\n" returns "abc" and
        // reports truncation; the LF is consumed, so the next call starts on the following line.
        cut = true;
      }
      break;
    }
    // Only limit bytes are stored, which leaves the last slot for the NUL written at the end.
    if (stored < limit) {
      buffer[stored++] = c;
      continue;
    }
    // The line is longer than the buffer: skip its rest so the next call
    // starts at the next line, and say so.
    cut = true;
    for (;;) {
      const int s = source.Next(&c);
      if (s < 0) return nullptr;
      if (s == 0 || c == '\n' || c == '\0') break;
    }
    break;
  }
  buffer[stored] = 0;
  if (truncated) *truncated = cut;
  return buffer;
}

// ---- token scanner ---------------------------------------------------------

std::int32_t CountFormatFields(const char* format) {
  // Counts conversions without judging them: "%%" is skipped as a literal, but suppressed ones
  // count, so "5%% %d %*s" gives 2.
  if (!format) return 0;
  std::int32_t count = 0;
  for (const char* p = format; *p; ++p) {
    if (*p != '%') continue;
    if (p[1] == '%') {
      ++p;
      continue;
    }
    ++count;
  }
  return count;
}

namespace {

bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == ',' || c == '\r' || c == '\n'; }

// One conversion: checks its target and rebuilds it with a width that keeps
// string conversions inside their array. Returns false when the conversion
// cannot be applied safely to the target.
bool BoundConversion(const std::string& text, const SysScanTarget& target, bool* suppressed,
                     std::string* out) {
  // For string conversions the width is set from the array: with a 16-byte target "%s" becomes
  // "%15s", "%40s" also becomes "%15s", and "%3s" stays as it is. Whatever follows the conversion
  // in the text is kept, so sscanf still matches it.
  std::size_t i = 1;  // after '%'
  *suppressed = false;
  if (i < text.size() && text[i] == '*') {
    *suppressed = true;
    ++i;
  }
  std::size_t width = 0;
  bool hasWidth = false;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    // Capped at each digit, so a very long number in the format cannot overflow the width.
    width = std::min<std::size_t>(width * 10 + static_cast<std::size_t>(text[i] - '0'), 1u << 20);
    hasWidth = true;
    ++i;
  }
  std::string length;
  while (i < text.size() && std::strchr("hlLjzt", text[i])) length += text[i++];
  if (i >= text.size()) return false;
  const char conv = text[i++];
  std::string set;
  if (conv == '[') {
    // The scan set runs to the first ']' that is not its first member.
    std::size_t j = i;
    if (j < text.size() && text[j] == '^') ++j;
    if (j < text.size() && text[j] == ']') ++j;
    while (j < text.size() && text[j] != ']') ++j;
    if (j >= text.size()) return false;
    set = text.substr(i, j + 1 - i);
    i = j + 1;
  }
  const std::string rest = text.substr(i);
  // A suppressed conversion stores nothing, so no target is needed and the text passes unchanged.
  // %n is refused even in this form.
  if (*suppressed) {
    *out = text;
    return conv != 'n';
  }
  using K = SysScanTarget::Kind;
  const K k = target.kind;
  // Signed and unsigned targets are interchangeable, but the size must match: "%hd" accepts Short
  // or UShort and refuses Int, because sscanf would write the wrong number of bytes.
  auto integer = [&](K s, K u) { return k == s || k == u; };
  bool ok = false;
  switch (conv) {
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
      if (length == "hh") ok = integer(K::SChar, K::UChar);
      else if (length == "h") ok = integer(K::Short, K::UShort);
      else if (length.empty()) ok = integer(K::Int, K::UInt);
      else if (length == "l" || length == "j" || length == "z" || length == "t") ok = integer(K::Long, K::ULong);
      else if (length == "ll") ok = integer(K::LongLong, K::ULongLong);
      break;
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
      if (length.empty()) ok = k == K::Float;
      else if (length == "l") ok = k == K::Double;
      else if (length == "L") ok = k == K::LongDouble;
      break;
    case 's': case '[':
      // Needs room for one character and the NUL. A length modifier is refused because "%ls"
      // stores wide characters, and an explicit width of 0 fails the last test.
      if (k == K::Chars && length.empty() && target.size >= 2) {
        width = hasWidth ? std::min(width, target.size - 1) : target.size - 1;
        hasWidth = true;
        ok = width > 0;
      }
      break;
    case 'c':
      // %c writes no NUL, so the width may equal the array size: "%4c" suits 4 bytes. A wider one
      // is refused rather than reduced, unlike %s.
      if (k == K::Chars && length.empty() && target.size >= 1) {
        if (!hasWidth) width = 1;
        ok = width >= 1 && width <= target.size;
        hasWidth = true;
      }
      break;
    default:
      break;  // %n, %p and unknown conversions are not scanned
  }
  // A null pointer is refused for every conversion that would store something.
  if (!ok || !target.pointer) return false;
  *out = "%";
  if (hasWidth) *out += std::to_string(width);
  *out += length;
  *out += conv;
  *out += set;
  *out += rest;
  return true;
}

}  // namespace

namespace {

// The next conversion of the format from *p: its text (up to a blank, LF, "%"
// or comma) in *text; false at the end of the format. "%%" is passed over.
bool NextConversion(const char** p, std::string* text) {
  // Leaves *p on the character that ended the text, and the next call searches on from there.
  // "%d,%5s" yields "%d" and then "%5s"; "%d:%d" yields "%d:" first, because the colon does not
  // end a conversion.
  const char* at = *p;
  for (;;) {
    while (*at && *at != '%') ++at;
    if (!*at) return false;
    if (at[1] == '%') {
      at += 2;
      continue;
    }
    break;
  }
  const char* end = at + 1;
  while (*end && *end != ' ' && *end != '\n' && *end != '%' && *end != ',') ++end;
  text->assign(at, end);
  *p = end;
  return true;
}

// One token of the per-field scanner (see SysFileScan); false at the end of
// the file before a token starts.
bool NextFieldToken(LineSource* source, std::string* token) {
  // A token ends at a comma, a blank, a line end, a NUL or the end of the file. The comma is
  // consumed and the blank is not, so "1,,2" gives "1", an empty token and "2", while "12 ,7"
  // gives "12", an empty token and "7".
  char c;
  for (;;) {
    if (source->Next(&c) <= 0) return false;
    // Blanks and tabs lead a token; a line without one is skipped.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\0') break;
  }
  token->clear();
  while (c != ',') {
    // Bytes beyond the buffer size are still consumed but dropped, so an overlong token does not
    // spill into the next field.
    if (token->size() < SysFileBufferSize) token->push_back(c);
    if (source->Next(&c) <= 0 || c == '\0' || c == '\n' || c == '\r') break;
    if (c == ' ') {
      source->Unread();  // the blank is left for the next token
      break;
    }
  }
  return true;
}

// Takes one token from the file for each conversion, crossing line ends where needed, and leaves
// everything after the last token for later reads. Returns how many values were stored.
std::int32_t ScanTokenPerField(SysFile* file, const char* format, const SysScanTarget* targets,
                               std::size_t count) {
  ScopedMutexLock hold(&file->mutex);
  LineSource source(file);  // gives the unread bytes back when it goes
  std::int32_t assigned = 0;
  std::size_t used = 0;
  std::string text, token;
  for (const char* p = format; NextConversion(&p, &text);) {
    const bool suppress = text.size() > 1 && text[1] == '*';
    if (!suppress && used >= count) break;
    // Stands in for a target when the conversion is suppressed; used is not a valid index then if
    // all targets are taken.
    static const SysScanTarget none{};
    bool suppressed = false;
    std::string bounded;
    // Checked before a token is read, so a refused conversion consumes no input.
    if (!BoundConversion(text, suppress ? none : targets[used], &suppressed, &bounded)) break;
    if (!NextFieldToken(&source, &token)) break;
    // sscanf gets one pointer argument in any case; a suppressed conversion ignores it.
    int dummy = 0;
    const int n = std::sscanf(token.c_str(), bounded.c_str(),
                              suppressed ? static_cast<void*>(&dummy) : targets[used].pointer);
    if (!suppressed) {
      // The target counts as used even if its token did not match, so the next conversion still
      // meets its own target. An empty token makes sscanf return EOF, which is negative and must
      // not be added.
      ++used;
      if (n > 0) assigned += n;
    }
  }
  return assigned;
}

}  // namespace

// Two scanners share the format rules. The one below takes a single line per call, drops what the
// format leaves over and treats runs of separators as one, so "1,,2" is two tokens here but three
// in ScanTokenPerField. Null formats, failed reads and the end of the file all give 0.
std::int32_t SysFileScanTargets(SysFile* file, const char* format, const SysScanTarget* targets,
                                std::size_t count) {
  if (!format) return 0;
  if (IsRealFile(file) && file->build.tokenPerField) return ScanTokenPerField(file, format, targets, count);
  char line[SysFileBufferSize];
  // Also covers standard input and rejects null or write-only streams, so file needs no further
  // check here.
  if (!SysFileGets(line, sizeof line, file)) return 0;
  char* cursor = line;
  auto nextToken = [&cursor]() -> char* {
    while (*cursor && IsSeparator(*cursor)) ++cursor;
    if (!*cursor) return nullptr;
    char* start = cursor;
    while (*cursor && !IsSeparator(*cursor)) ++cursor;
    // Terminates the token in place and steps past its separator; at the end of the line the
    // cursor stays on the NUL.
    if (*cursor) *cursor++ = 0;
    return start;
  };
  std::int32_t converted = 0;
  std::size_t used = 0;
  std::string text;
  for (const char* p = format; NextConversion(&p, &text);) {
    const bool suppress = text.size() > 1 && text[1] == '*';
    if (!suppress && used >= count) break;
    static const SysScanTarget none{};
    bool suppressed = false;
    std::string bounded;
    if (!BoundConversion(text, suppress ? none : targets[used], &suppressed, &bounded)) break;
    char* token = nextToken();
    if (!token) break;
    int dummy = 0;
    const int n = std::sscanf(token, bounded.c_str(), suppressed ? static_cast<void*>(&dummy)
                                                                 : targets[used].pointer);
    if (!suppressed) ++used;
    if (n > 0) converted += n;
  }
  return converted;
}

// ---- plain reads and writes -------------------------------------------------

namespace {

// Writes text as the file's build and mode want it: LF as CR LF in a text file
// of a build with text line ends, else byte for byte. Holds the file's lock.
bool WriteText(SysFile* file, const char* text, std::size_t size) {
  if (!file->build.textLineEnds || file->binary) return WriteAll(file->fd, text, size);
  char out[1024];
  std::size_t fill = 0;
  for (std::size_t i = 0; i < size; ++i) {
    // One character can add two bytes, CR and LF, so the block is flushed unless two are free: at
    // fill 1022 the pair still fits, at 1023 it does not.
    if (fill + 2 > sizeof out) {
      if (!WriteAll(file->fd, out, fill)) return false;
      fill = 0;
    }
    if (text[i] == '\n') out[fill++] = '\r';
    out[fill++] = text[i];
  }
  return WriteAll(file->fd, out, fill);
}

}  // namespace

// Returns whole items, as fread does. Zero can mean bad arguments, a failure or the end of the
// file.
std::size_t SysFileRead(void* buffer, std::size_t itemSize, std::size_t count, SysFile* file) {
  if (!buffer || itemSize == 0 || count == 0) return 0;
  // The product itemSize * count would wrap around, and the loop would then use a size unrelated
  // to the caller's buffer.
  if (count > SIZE_MAX / itemSize) return 0;
  if (file == SysStdIn) return std::fread(buffer, itemSize, count, stdin);
  if (!IsRealFile(file)) return 0;
  ScopedMutexLock hold(&file->mutex);
  const std::size_t want = itemSize * count;
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ReadSome(file->fd, static_cast<char*>(buffer) + got, want - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A partial item is given back so the next read starts at its first byte.
  const std::size_t partial = got % itemSize;
  if (partial) ::lseek(file->fd, -static_cast<off_t>(partial), SEEK_CUR);
  return got / itemSize;
}

// Writes the bytes as they are, even to a text file; only SysFilePuts, and printf through it,
// expand LF.
std::size_t SysFileWrite(const void* buffer, std::size_t itemSize, std::size_t count, SysFile* file) {
  if (!buffer || itemSize == 0 || count == 0) return 0;
  if (count > SIZE_MAX / itemSize) return 0;
  if (file == SysStdOut || file == SysStdErr) {
    return std::fwrite(buffer, itemSize, count, file == SysStdOut ? stdout : stderr);
  }
  if (!IsRealFile(file)) return 0;
  ScopedMutexLock hold(&file->mutex);
  const char* p = static_cast<const char*>(buffer);
  std::size_t done = 0;
  const std::size_t want = itemSize * count;
  while (done < want) {
    const ssize_t n = ::write(file->fd, p + done, want - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // A partly written item is not counted, although its first bytes stay in the file.
  return done / itemSize;
}

// Returns 1 on success and -1 on failure, and adds no line end of its own.
std::int32_t SysFilePuts(const char* text, SysFile* file) {
  if (!text) return -1;
  if (file == SysStdOut || file == SysStdErr) {
    return std::fputs(text, file == SysStdOut ? stdout : stderr) >= 0 ? 1 : -1;
  }
  if (!IsRealFile(file)) return -1;
  ScopedMutexLock hold(&file->mutex);
  return WriteText(file, text, std::strlen(text)) ? 1 : -1;
}

std::int32_t SysFilePrintf(SysFile* file, const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  const std::int32_t n = SysFileVPrintf(file, format, arguments);
  va_end(arguments);
  return n;
}

// Formats into the file's buffer under its mutex, so output is limited to SysFileBufferSize - 1
// bytes and longer text is cut. On failure a build that prints through SysFilePuts gets 0, others
// -1.
std::int32_t SysFileVPrintf(SysFile* file, const char* format, std::va_list arguments) {
  if (!format) return -1;
  if (file == SysStdOut || file == SysStdErr) {
    return std::vfprintf(file == SysStdOut ? stdout : stderr, format, arguments);
  }
  if (!IsRealFile(file)) return -1;
  ScopedMutexLock hold(&file->mutex);
  const bool throughPuts = file->build.printfThroughPuts;
  const int n = std::vsnprintf(file->buffer, SysFileBufferSize, format, arguments);
  if (n < 0) return throughPuts ? 0 : -1;
  // vsnprintf returns the full length the text would have had, which can exceed what is in the
  // buffer.
  const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(n), SysFileBufferSize - 1);
  if (!throughPuts) {
    return WriteAll(file->fd, file->buffer, length) ? static_cast<std::int32_t>(length) : -1;
  }
  // The formatted text goes the way SysFilePuts writes it (LF as CR LF in
  // text files); the count is what reached the file.
  const std::int64_t at = ::lseek(file->fd, 0, SEEK_CUR);
  // SysFilePuts locks the same mutex again on this thread, so this path depends on SysMutex
  // allowing nested locking by its owner.
  if (SysFilePuts(file->buffer, file) != 1) return 0;
  const std::int64_t end = ::lseek(file->fd, 0, SEEK_CUR);
  // The distance moved includes added CRs: "a\n" in such a text file gives 3. If the position is
  // unavailable or did not advance, success is reported as 1.
  return at >= 0 && end > at ? static_cast<std::int32_t>(end - at) : 1;
}

std::int32_t SysFileFlush(SysFile* file) {
  if (file == SysStdOut || file == SysStdErr) {
    return std::fflush(file == SysStdOut ? stdout : stderr) == 0 ? 0 : -1;
  }
  if (!IsRealFile(file)) return -1;
  ScopedMutexLock hold(&file->mutex);
  // Writes to real files go straight to the descriptor, so there is nothing to drain here; fsync
  // asks the kernel to bring the data to the device.
  return ::fsync(file->fd) == 0 ? 0 : -1;
}

// Returns 0 for success and 1 for failure. Origins 0, 1 and 2 mean start, current position and
// end; others fail unless the build treats them as the current position.
std::int32_t SysFileSeek(SysFile* file, std::int64_t offset, std::int32_t origin) {
  if (!IsRealFile(file)) return 1;
  int whence;
  switch (origin) {
    case 0: whence = SEEK_SET; break;
    case 1: whence = SEEK_CUR; break;
    case 2: whence = SEEK_END; break;
    default:
      if (!file->build.otherOriginsFromCurrent) return 1;
      whence = SEEK_CUR;
      break;
  }
  ScopedMutexLock hold(&file->mutex);
  return ::lseek(file->fd, static_cast<off_t>(offset), whence) < 0 ? 1 : 0;
}

// Gives 0 when the position cannot be read, which looks the same as the start of the file.
std::int64_t SysFileTell(SysFile* file) {
  if (!IsRealFile(file)) return 0;
  ScopedMutexLock hold(&file->mutex);
  const off_t at = ::lseek(file->fd, 0, SEEK_CUR);
  return at < 0 ? 0 : static_cast<std::int64_t>(at);
}

// Example: a file of 100 bytes when opened is at its end from position 100 on. Anything that is
// not an open real file counts as at its end, so read loops stop.
bool SysFileAtEnd(SysFile* file) {
  if (!IsRealFile(file)) return true;
  return SysFileTell(file) >= file->size;
}

// ---- names and directories --------------------------------------------------

std::int32_t SysFileStat(const char* name, std::int64_t* size, std::uint32_t* flags) {
  if (!name) return 0;
  struct stat st;
  if (::stat(name, &st) != 0) return 0;
  if (size) *size = static_cast<std::int64_t>(st.st_size);
  if (flags) {
    std::uint32_t f = S_ISDIR(st.st_mode) ? SysFileFlagDirectory : SysFileFlagNormal;
    const char* base = std::strrchr(name, '/');
    base = base ? base + 1 : name;
    // Only the last path component decides: "dir/.cfg" is hidden, while "." and ".." are not.
    if (base[0] == '.' && std::strcmp(base, ".") != 0 && std::strcmp(base, "..") != 0) {
      f += SysFileFlagHidden;
    }
    *flags = f;
  }
  return 1;
}

std::int32_t SysFileDelete(const char* name) { return name && ::unlink(name) == 0 ? 1 : 0; }

std::int32_t SysPathRemove(const char* path) {
  if (!path) return 0;
  // rmdir refuses anything but an empty directory, and unlink then handles files. A directory with
  // entries fails both and stays.
  if (::rmdir(path) == 0) return 1;
  return ::unlink(path) == 0 ? 1 : 0;
}

std::int32_t SysMakeDirectory(const char* path) {
  // The mode is narrowed by the process umask.
  return path && ::mkdir(path, 0777) == 0 ? 1 : 0;
}

std::int64_t SysFreeDiskSpace() {
  struct statvfs vfs;
  if (::statvfs(".", &vfs) != 0) return 0;
  // Blocks open to unprivileged users times the fragment size, in bytes, for the file system of
  // the current directory: 1000 blocks of 4096 give 4096000.
  return static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
}

// Keeps one match read ahead in current, which is how the scan knows whether more follow. dir
// becomes null once the directory is exhausted, while current may still be waiting to be taken.
struct SysDirScan {
  DIR* dir = nullptr;
  std::string directory;
  std::string pattern;
  bool withHidden = false;  // the find-file pair also lists names starting with "."
  char current[SysMaxPath] = {};
  bool hasCurrent = false;
};

namespace {

// Moves to the next entry matching the pattern; closes the directory after the last.
void AdvanceScan(SysDirScan* scan) {
  scan->hasCurrent = false;
  while (scan->dir) {
    const dirent* entry = ::readdir(scan->dir);
    if (!entry) {
      ::closedir(scan->dir);
      // Cleared so that SysDirScanClose does not close it a second time and further calls simply
      // find nothing.
      scan->dir = nullptr;
      return;
    }
    if (!std::strcmp(entry->d_name, ".") || !std::strcmp(entry->d_name, "..")) continue;
    // With FNM_PERIOD a leading dot must be matched by a dot in the pattern: "*" skips ".cfg", but
    // ".*" finds it.
    if (::fnmatch(scan->pattern.c_str(), entry->d_name, scan->withHidden ? 0 : FNM_PERIOD) != 0) continue;
    // Copied because the entry belongs to the directory stream and may be overwritten by the next
    // readdir.
    CopyText(scan->current, sizeof scan->current, entry->d_name);
    scan->hasCurrent = true;
    return;
  }
}

}  // namespace

namespace {

// Opens a scan over "directory/pattern" at its first match; nullptr when none.
SysDirScan* OpenScan(const std::string& full, bool withHidden) {
  const std::size_t slash = full.rfind('/');
  std::string directory = slash == std::string::npos ? "." : full.substr(0, slash);
  if (directory.empty()) directory = "/";
  auto* scan = new (std::nothrow) SysDirScan;
  if (!scan) return nullptr;
  scan->directory = directory;
  scan->withHidden = withHidden;
  scan->pattern = slash == std::string::npos ? full : full.substr(slash + 1);
  if (scan->pattern.empty()) scan->pattern = "*";
  scan->dir = ::opendir(directory.c_str());
  // Also covers a failed opendir: with dir null it leaves hasCurrent false, and the scan is freed
  // below.
  AdvanceScan(scan);
  if (!scan->hasCurrent) {
    SysDirScanClose(scan);
    return nullptr;
  }
  return scan;
}

// Fills `found` from the scan's current entry and advances.
bool TakeFound(SysDirScan* scan, SysFindEntry* found) {
  if (!scan || !scan->hasCurrent) return false;
  if (found) {
    CopyText(found->name, sizeof found->name, scan->current);
    // Reset first because SysFileStat leaves them alone when it fails, for example on a dangling
    // link.
    found->flags = 0;
    found->size = 0;
    SysFileStat((scan->directory + "/" + scan->current).c_str(), &found->size, &found->flags);
  }
  // Must come last, as it overwrites current, which the lines above still read.
  AdvanceScan(scan);
  return true;
}

}  // namespace

// Only positions the scan; the first name is still waiting and is fetched with SysDirScanNext.
// When true, the caller releases *out with SysDirScanClose.
bool SysDirScanFirst(SysDirScan** out, const char* pattern) {
  if (!out) return false;
  *out = nullptr;
  if (!pattern || !*pattern) return false;
  *out = OpenScan(pattern, false);
  return *out != nullptr;
}

SysDirScan* SysFindFirst(const char* name, SysFindEntry* found) {
  if (!name || !*name) return nullptr;
  std::string full(name);
  if (full.back() != '*') {
    if (full.back() != '/') full += '/';
    full += '*';
  }
  SysDirScan* scan = OpenScan(full, true);
  if (scan) TakeFound(scan, found);
  return scan;
}

bool SysFindNext(SysDirScan* scan, SysFindEntry* found) { return TakeFound(scan, found); }

// Hands out the waiting name and returns whether another one follows. The last match therefore
// comes with a result of 0 and a filled buffer; a further call gives 0 and an empty buffer.
std::int32_t SysDirScanNext(SysDirScan* scan, char* buffer, std::int32_t size) {
  if (buffer && size > 0) buffer[0] = 0;
  if (!scan || !scan->hasCurrent) return 0;
  if (buffer && size > 0) {
    CopyText(buffer, std::min<std::size_t>(static_cast<std::size_t>(size), SysMaxPath), scan->current);
  }
  AdvanceScan(scan);
  return scan->hasCurrent ? 1 : 0;
}

void SysDirScanClose(SysDirScan* scan) {
  if (!scan) return;
  if (scan->dir) ::closedir(scan->dir);
  delete scan;
}

// ---- temporary files ----------------------------------------------------------

void SysTempInit() {
  std::call_once(tempOnce, [] {
    TrackedLock();  // built before the exit handler is registered, so it outlives it
    const char* dir = std::getenv("TMPDIR");
    struct stat st;
    // TMPDIR is used only if it names an existing directory and leaves 16 bytes of the path
    // buffer, NUL included, for a file name.
    if (!dir || !*dir || std::strlen(dir) >= SysMaxPath - 16 || ::stat(dir, &st) != 0 ||
        !S_ISDIR(st.st_mode)) {
      dir = "/tmp";
    }
    CopyText(tempDirectory, sizeof tempDirectory, dir);
    std::atexit(SysFileCleanupTracked);
  });
}

const char* SysTempDirectory() {
  SysTempInit();
  return tempDirectory;
}

namespace {

// A fresh unique name: the file is made exclusively (mode 0600) to claim the
// name, then removed again as the caller only asked for a name.
char* UniqueName(char* buffer, const char* directory, const char* prefix) {
  if (std::strchr(prefix, '/')) return nullptr;  // a prefix must not lead elsewhere
  const int n = std::snprintf(buffer, SysMaxPath, "%s/%sXXXXXX", directory, prefix);
  // A cut path would have lost its X characters, which mkstemp requires at the end.
  if (n < 0 || static_cast<std::size_t>(n) >= SysMaxPath) return nullptr;
  const int fd = ::mkstemp(buffer);
  if (fd < 0) return nullptr;
  ::close(fd);
  ::unlink(buffer);
  return buffer;
}

// The entry owns a copy of the name. A null name marks a file that has no directory entry left to
// remove.
SysTrackedFile* NewNode(SysFile* file, const char* name) {
  auto* node = new (std::nothrow) SysTrackedFile{};
  if (!node) return nullptr;
  node->file = file;
  if (name) {
    node->name = new (std::nothrow) char[std::strlen(name) + 1];
    if (!node->name) {
      delete node;
      return nullptr;
    }
    std::strcpy(node->name, name);
  }
  return node;
}

}  // namespace

// With a null buffer the result is allocated here and the caller frees it with delete[]; otherwise
// the caller's buffer, of at least SysMaxPath bytes, is filled and returned.
char* SysTempFileName(char* buffer) {
  SysTempInit();
  char* own = buffer ? nullptr : new (std::nothrow) char[SysMaxPath];
  char* target = buffer ? buffer : own;
  if (!target) return nullptr;
  if (!UniqueName(target, tempDirectory, TempFilePrefix)) {
    // own is null when the caller supplied the buffer, so that one is never freed here.
    delete[] own;
    return nullptr;
  }
  return target;
}

char* SysTempFileNameInto(char* buffer) { return buffer ? SysTempFileName(buffer) : nullptr; }

// The result is allocated with new[] and belongs to the caller. If either argument is null, both
// are ignored in favour of the default directory and prefix.
char* SysTempFileNameIn(const char* directory, const char* prefix) {
  if (!directory || !prefix) return SysTempFileName(nullptr);
  SysTempInit();
  char* buffer = new (std::nothrow) char[SysMaxPath];
  if (!buffer) return nullptr;
  if (!UniqueName(buffer, directory, prefix)) {
    delete[] buffer;
    return nullptr;
  }
  return buffer;
}

SysFile* SysTempFileCreate(const SysFileBuild& build) { return SysTempFileCreateIn(nullptr, build); }

SysFile* SysTempFileCreateIn(const char* directory, const SysFileBuild& build) {
  SysTempInit();
  if (!directory || !*directory) directory = tempDirectory;
  // Never a name another process could race for: an unnamed file where the
  // file system allows it, else a private name removed at once.
  int fd = ::open(directory, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  // On the fallback path the name is unlinked right after creation; the data lives on until the
  // descriptor is closed.
  if (fd < 0) {
    char name[SysMaxPath];
    const int n = std::snprintf(name, sizeof name, "%s/%sXXXXXX", directory, TempFilePrefix);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof name) {
      errno = ENAMETOOLONG;
      return nullptr;
    }
    fd = ::mkostemp(name, O_CLOEXEC);
    if (fd >= 0) ::unlink(name);
  }
  if (fd < 0) return nullptr;
  SysFile* file = NewRecord(fd);
  SysTrackedFile* node = file ? NewNode(file, nullptr) : nullptr;
  if (!node) {
    // Freeing the record does not close the descriptor, so both steps are needed. NewRecord may
    // have failed as well, hence the test.
    if (file) FreeRecord(file);
    ::close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  file->flags = SysFileFlagNormal;
  file->build = build;
  file->binary = true;  // media bytes, never text
  // Marker and node are set together before the entry is listed. The node has no name, so closing
  // removes it from the list without unlinking anything.
  file->tracked = TrackedMarker;
  file->node = node;
  SysFileTrack(node);
  return file;
}

// Creates or empties the named file, which is then deleted on close or at process exit.
SysFile* SysFileOpenTracked(const char* name) {
  SysTempInit();
  SysFile* file = SysFileOpen(name, "w+");
  if (!file) return nullptr;
  SysTrackedFile* node = NewNode(file, name);
  if (!node) {
    // The record is not marked as tracked yet, so closing leaves the file on disk and it has to be
    // deleted by name.
    SysFileClose(file);
    SysFileDelete(name);
    return nullptr;
  }
  file->tracked = TrackedMarker;
  file->node = node;
  SysFileTrack(node);
  return file;
}

// Inserts at the head. The node must not be in the list already, since its links are overwritten.
void SysFileTrack(SysTrackedFile* node) {
  if (!node) return;
  std::lock_guard<std::mutex> hold(TrackedLock());
  node->previous = nullptr;
  node->next = trackedHead;
  if (trackedHead) trackedHead->previous = node;
  trackedHead = node;
}

// Takes the entry out of the list and frees it with its name. The file itself is neither closed
// nor deleted and merely loses its link to the entry.
void SysFileForgetTracked(SysTrackedFile* node) {
  if (!node) return;
  {
    std::lock_guard<std::mutex> hold(TrackedLock());
    if (node->previous) {
      node->previous->next = node->next;
    } else if (trackedHead == node) {
      trackedHead = node->next;
    }
    if (node->next) node->next->previous = node->previous;
  }
  if (node->file) node->file->node = nullptr;
  delete[] node->name;
  delete node;
}

// Deletes the file on disk if the entry has a name, then drops the entry; the record and its
// descriptor stay with the caller.
void SysFileDeleteTracked(SysFile* file) {
  if (!file || IsPseudo(file) || !file->node) return;
  if (file->node->name) ::unlink(file->node->name);
  SysFileForgetTracked(file->node);
  file->tracked = 0;
}

// Closes, frees and deletes all tracked files. SysFile pointers to them that are still held
// elsewhere are invalid afterwards.
void SysFileCleanupTracked() {
  SysTrackedFile* list;
  {
    std::lock_guard<std::mutex> hold(TrackedLock());
    // The whole list is detached under the lock and worked through without it, so TrackedLock is
    // not held while FreeRecord takes ShareLock.
    list = trackedHead;
    trackedHead = nullptr;
  }
  while (list) {
    SysTrackedFile* node = list;
    // Read before the node is deleted below.
    list = list->next;
    if (node->file) {
      if (node->file->fd >= 0) ::close(node->file->fd);
      FreeRecord(node->file);
    }
    if (node->name) ::unlink(node->name);
    delete[] node->name;
    delete node;
  }
}

// ---- strings -----------------------------------------------------------------

char* SysStrFind(const char* text, const char* pattern) {
  return text && pattern ? const_cast<char*>(std::strstr(text, pattern)) : nullptr;
}
char* SysStrChr(const char* text, int character) {
  return text ? const_cast<char*>(std::strchr(text, character)) : nullptr;
}
char* SysStrRChr(const char* text, int character) {
  return text ? const_cast<char*>(std::strrchr(text, character)) : nullptr;
}
// Follows strncpy: a source of n or more characters leaves the destination without a NUL, and a
// shorter one is padded with NULs up to n.
char* SysStrCopyN(char* destination, const char* source, std::size_t n) {
  return destination && source ? std::strncpy(destination, source, n) : destination;
}
char* SysStrToken(char* text, const char* delimiters) {
  // Kept per thread, so tokenizing in one thread does not disturb another. A null text continues
  // the thread's last string, so two strings cannot be split in alternation on one thread.
  thread_local char* position = nullptr;
  if (!delimiters) return nullptr;
  return ::strtok_r(text, delimiters, &position);
}
int SysStrCompare(const char* a, const char* b) {
  // Null sorts before any string, and two nulls are equal.
  if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
  return std::strcmp(a, b);
}

// ---- system information -------------------------------------------------------

std::int32_t SysProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the processors this process may run on: pinned to 2 of 16, it reports 2. The number
  // online is only the fallback.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::int32_t>(online) : 1;
}

char* SysDateText(char* buffer, std::size_t size, std::int32_t style) {
  if (!buffer || size == 0) return buffer;
  const time_t now = ::time(nullptr);
  struct tm t;
  ::localtime_r(&now, &t);
  // localtime_r counts months from 0 and years from 1900. For day 5 of month 3, style 0 starts
  // "05/03/", style 1 "03/05/", style 2 ends "/03/05", and others start " 3/05/" with a
  // blank-padded month.
  const int day = t.tm_mday, month = t.tm_mon + 1, year = t.tm_year + 1900;
  switch (style) {
    case 0: std::snprintf(buffer, size, "%.2d/%.2d/%d", day, month, year); break;
    case 1: std::snprintf(buffer, size, "%.2d/%.2d/%d", month, day, year); break;
    case 2: std::snprintf(buffer, size, "%d/%.2d/%.2d", year, month, day); break;
    default: std::snprintf(buffer, size, "%2d/%.2d/%d", month, day, year); break;
  }
  return buffer;
}

char* SysTimeText(char* buffer, std::size_t size, std::int32_t style) {
  if (!buffer || size == 0) return buffer;
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm t;
  ::localtime_r(&now.tv_sec, &t);
  // Digits are cut, not rounded: at 789 milliseconds style 2 shows 7, style 3 shows 78 and style 4
  // shows 789.
  const long ms = now.tv_nsec / 1000000;
  switch (style) {
    case 1: std::snprintf(buffer, size, "%.2d:%.2d", t.tm_hour, t.tm_min); break;
    case 2: std::snprintf(buffer, size, "%.2d:%.2d:%.2d.%d", t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(ms / 100)); break;
    case 3: std::snprintf(buffer, size, "%.2d:%.2d:%.2d.%d", t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(ms / 10)); break;
    case 4: std::snprintf(buffer, size, "%.2d:%.2d:%.2d.%d", t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(ms)); break;
    default: std::snprintf(buffer, size, "%.2d:%.2d:%.2d", t.tm_hour, t.tm_min, t.tm_sec); break;
  }
  return buffer;
}

char* SysOsName(char* buffer, std::size_t size) {
  struct utsname u;
  if (::uname(&u) != 0) return CopyText(buffer, size, "Unknown");
  const std::string name = std::string(u.sysname) + " " + u.release;
  return CopyText(buffer, size, name.c_str());
}

namespace {

std::string ModulePath() {
  char path[4096];
  // readlink adds no NUL, so one byte is kept free for the one written below.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return std::string();
  path[n] = 0;
  return path;
}

// The value after "key<blanks>:" on the first matching line of a text file.
std::string ReadKeyedLine(const char* fileName, const char* key) {
  FILE* f = std::fopen(fileName, "r");
  if (!f) return std::string();
  char line[512];
  std::string value;
  const std::size_t keyLength = std::strlen(key);
  while (std::fgets(line, sizeof line, f)) {
    // The key is compared as a prefix: for "cpu MHz", the line "cpu MHz : 2400.000" yields
    // "2400.000". A matching line without a colon is passed over and the search goes on.
    if (std::strncmp(line, key, keyLength) != 0) continue;
    const char* colon = std::strchr(line + keyLength, ':');
    if (!colon) continue;
    const char* v = colon + 1;
    while (*v == ' ' || *v == '\t') ++v;
    value = v;
    while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
    break;
  }
  std::fclose(f);
  return value;
}

std::string ReadFirstLine(const std::string& fileName) {
  FILE* f = std::fopen(fileName.c_str(), "r");
  if (!f) return std::string();
  char line[256] = {};
  const bool ok = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  if (!ok) return std::string();
  std::string value = line;
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
  return value;
}

}  // namespace

// For "/opt/app/run" this gives "run" and SysModuleDirectory gives "/opt/app/" with its slash.
// Both write at most 256 bytes including the NUL, and an empty string if the path cannot be read.
char* SysModuleName(char* buffer, std::size_t size) {
  const std::string path = ModulePath();
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return CopyText(buffer, std::min<std::size_t>(size, 256), name.c_str());
}

char* SysModuleDirectory(char* buffer, std::size_t size) {
  const std::string path = ModulePath();
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  return CopyText(buffer, std::min<std::size_t>(size, 256), dir.c_str());
}

std::int32_t SysPhysicalMemoryMB() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  // Computed in double so that the product cannot overflow a long. 2000000 pages of 4096 bytes are
  // 7812.5 MB, which rounds to 7813.
  const double mb = static_cast<double>(pages) * static_cast<double>(pageSize) / 1048576.0;
  return static_cast<std::int32_t>(mb + 0.5);
}

char* SysDisplayAdapterName(char* buffer, std::size_t size) {
  // The driver of the first graphics card the kernel lists, else the first
  // frame buffer's name.
  for (int card = 0; card < 8; ++card) {
    FILE* f = std::fopen(("/sys/class/drm/card" + std::to_string(card) + "/device/uevent").c_str(), "r");
    // Card numbers may have gaps, so a missing one does not end the search.
    if (!f) continue;
    char line[256];
    std::string name;
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, "DRIVER=", 7) == 0) {
        name = line + 7;
        while (!name.empty() && name.back() == '\n') name.pop_back();
        break;
      }
    }
    std::fclose(f);
    if (!name.empty()) return CopyText(buffer, size, name.c_str());
  }
  const std::string fb = ReadFirstLine("/sys/class/graphics/fb0/name");
  return CopyText(buffer, size, fb.empty() ? "Unknown" : fb.c_str());
}

char* SysProcessorName(char* buffer, std::size_t size) {
  const std::string name = ReadKeyedLine("/proc/cpuinfo", "model name");
  // Not every architecture's cpuinfo has a "model name" line, hence the fallback text.
  return CopyText(buffer, size, name.empty() ? "Unknown" : name.c_str());
}

std::int32_t SysProcessorMHz() {
  const std::string mhz = ReadKeyedLine("/proc/cpuinfo", "cpu MHz");
  // Rounds to the nearest value, so 2399.6 gives 2400. Without that line the maximum frequency in
  // kHz is divided by 1000, 3600000 giving 3600; 0 means neither source was available.
  if (!mhz.empty()) return static_cast<std::int32_t>(std::strtod(mhz.c_str(), nullptr) + 0.5);
  const std::string khz = ReadFirstLine("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
  return khz.empty() ? 0 : static_cast<std::int32_t>(std::strtoll(khz.c_str(), nullptr, 10) / 1000);
}

char* SysComputerName(char* buffer, std::size_t size) {
  char name[256] = {};
  // The last byte stays zero because a name cut by gethostname may come without a NUL.
  if (::gethostname(name, sizeof name - 1) != 0) return CopyText(buffer, size, "Unknown");
  return CopyText(buffer, size, name);
}

}  // namespace VAV
