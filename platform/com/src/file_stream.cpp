// The file-backed IStream: 64-bit offsets, a write buffer flushed before any
// other operation, errors that stick so none of them is ever lost.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "com/com.h"
#include "com/streams.h"
#include "stream_base.h"
#include "win32/system.h"

namespace vav::com {
namespace {

// A write that would take the buffer past this many bytes flushes it first; a single write of this
// size or more bypasses it.
constexpr size_t kBufferSize = 1 << 18;


// CreateFileStream opens with O_CREAT, which makes a missing file, so ENOENT here points at the
// path leading to it. Codes without a case, such as EISDIR, come back as STG_E_FILENOTFOUND.
HRESULT OpenErrorFromErrno(int err) {
  switch (err) {
    case ENOENT: return STG_E_PATHNOTFOUND;
    case ENOTDIR: return STG_E_PATHNOTFOUND;
    case EACCES:
    case EPERM:
    case EROFS: return STG_E_ACCESSDENIED;
    case ENOMEM: return STG_E_INSUFFICIENTMEMORY;
    default: return STG_E_FILENOTFOUND;
  }
}

// FILETIME counts 100 ns ticks from 1601, so the seconds between 1601 and 1970 are added before
// scaling. For tv_sec 0 and tv_nsec 250 the result is 116444736000000000 + 2 ticks, the odd 50 ns
// being dropped.
FILETIME ToFileTime(const timespec& ts) {
  const uint64_t t = (static_cast<uint64_t>(ts.tv_sec) + 11644473600ull) * 10000000ull +
                     static_cast<uint64_t>(ts.tv_nsec) / 100;
  return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

// Keeps its own position and passes explicit offsets to pread and pwrite, so the descriptor's
// kernel offset plays no part. Pending writes form one contiguous run; operations that move the
// position elsewhere or look at the file flush that run first.
class FileStream final : public detail::StreamBase {
 public:
  FileStream(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  ~FileStream() override {
    // Bytes still buffered must go out before close gives up the descriptor.
    const HRESULT hr = FlushLocked();
    if (FAILED(hr) && !error_reported_)
      std::fprintf(stderr, "IStream: data for %s lost at close (0x%08X)\n", path_.c_str(), static_cast<unsigned>(hr));
    if (close(fd_) != 0 && SUCCEEDED(sticky_))
      std::fprintf(stderr, "IStream: closing %s failed: %s\n", path_.c_str(), std::strerror(errno));
  }

  HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG size, ULONG* read) override {
    if (read) *read = 0;
    if (!buffer && size) return STG_E_INVALIDPOINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    // pread sees only what is in the file, so buffered bytes have to land there first. This also
    // makes an earlier write failure end the read.
    if (HRESULT hr = FlushLocked(); FAILED(hr)) return hr;
    size_t done = 0;
    while (done < size) {
      const ssize_t n = pread(fd_, static_cast<char*>(buffer) + done, size - done,
                              static_cast<off_t>(position_ + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return STG_E_READFAULT;
      if (n == 0) break;  // end of the file
      done += static_cast<size_t>(n);
    }
    // Moves only after the whole loop succeeds: a read fault halfway leaves the position where it
    // was and the count at 0.
    position_ += done;
    if (read) *read = static_cast<ULONG>(done);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Write(const void* data, ULONG size, ULONG* written) override {
    if (written) *written = 0;
    if (!data && size) return STG_E_INVALIDPOINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    // Tested before the zero-size case, so even an empty write answers an earlier failure.
    if (FAILED(sticky_)) return Sticky();
    if (size == 0) return S_OK;
    // File offsets are signed 64-bit, so a write may not end beyond INT64_MAX.
    if (position_ + size > static_cast<uint64_t>(INT64_MAX)) return STG_E_MEDIUMFULL;
    const auto* bytes = static_cast<const uint8_t*>(data);
    // With 262,000 bytes pending, a 200-byte write exceeds 262,144 and flushes first, while a
    // 144-byte one still fits.
    if (buffer_.size() + size > kBufferSize) {
      if (HRESULT hr = FlushLocked(); FAILED(hr)) return hr;
    }
    // The buffer is empty by now: any pending byte plus this size exceeded the limit above. Older
    // data therefore reaches the file before this block.
    if (size >= kBufferSize) {
      // Large writes go straight to the file.
      size_t done = 0;
      const HRESULT hr = WriteAt(bytes, size, position_, &done);
      position_ += done;
      if (written) *written = static_cast<ULONG>(done);
      if (FAILED(hr)) {
        sticky_ = hr;
        error_reported_ = true;
      }
      return hr;
    }
    // The start is fixed by the first buffered write. Writes of 10 and 20 bytes at position 100
    // give buffer_start_ 100, 30 pending bytes and position_ 130.
    if (buffer_.empty()) buffer_start_ = position_;
    buffer_.insert(buffer_.end(), bytes, bytes + size);
    position_ += size;
    if (written) *written = size;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* new_position) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Flushing keeps the buffer contiguous once the position jumps, and lets fstat below count the
    // pending bytes in the size.
    if (HRESULT hr = FlushLocked(); FAILED(hr)) return hr;
    uint64_t size = 0;
    if (origin == STREAM_SEEK_END) {
      struct stat st;
      if (fstat(fd_, &st) != 0) return STG_E_SEEKERROR;
      size = static_cast<uint64_t>(st.st_size);
    }
    uint64_t target;
    // A rejected target returns before position_ changes. An accepted one only updates the field;
    // the file is not touched.
    if (HRESULT hr = detail::SeekTarget(move.QuadPart, origin, position_, size, &target); FAILED(hr)) return hr;
    position_ = target;
    if (new_position) new_position->QuadPart = position_;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER new_size) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Pending bytes must land before the resize; flushed later, they could extend the file again
    // after a truncation.
    if (HRESULT hr = FlushLocked(); FAILED(hr)) return hr;
    if (new_size.QuadPart > static_cast<uint64_t>(INT64_MAX)) return STG_E_INVALIDFUNCTION;
    if (ftruncate(fd_, static_cast<off_t>(new_size.QuadPart)) != 0) {
      // Saved at once because the fstat below may overwrite errno.
      const int err = errno;
      // A device has no size of its own to set (/dev/null): what was
      // written stands.
      struct stat st;
      if (err == EINVAL && fstat(fd_, &st) == 0 && !S_ISREG(st.st_mode)) return S_OK;
      return WriteErrorFromErrno(err);
    }
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Commit(DWORD) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Hands the buffer to the kernel without an fsync, so success does not mean the data is on the
    // disk.
    return FlushLocked();
  }

  HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat_out, DWORD flags) override {
    if (!stat_out) return STG_E_INVALIDPOINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    if (HRESULT hr = FlushLocked(); FAILED(hr)) return hr;
    struct stat st;
    if (fstat(fd_, &st) != 0) return STG_E_ACCESSDENIED;
    // Zeroing leaves pwcsName null under STATFLAG_NONAME and gives the fields not set below a
    // defined value.
    std::memset(stat_out, 0, sizeof *stat_out);
    if (!(flags & STATFLAG_NONAME)) {
      const std::u16string name = win32::Utf8ToUtf16(path_);
      auto* text = static_cast<LPOLESTR>(CoTaskMemAlloc((name.size() + 1) * sizeof(OLECHAR)));
      if (!text) return STG_E_INSUFFICIENTMEMORY;
      std::memcpy(text, name.c_str(), (name.size() + 1) * sizeof(OLECHAR));
      stat_out->pwcsName = text;
    }
    stat_out->type = STGTY_STREAM;
    stat_out->cbSize.QuadPart = static_cast<uint64_t>(st.st_size);
    stat_out->mtime = ToFileTime(st.st_mtim);
    stat_out->ctime = ToFileTime(st.st_ctim);
    stat_out->atime = ToFileTime(st.st_atim);
    stat_out->grfMode = STGM_READWRITE;
    return S_OK;
  }

  // Two positions over one write buffer would need a shared buffer; nothing in
  // the system clones a file stream.
  HRESULT STDMETHODCALLTYPE Clone(IStream** clone) override {
    if (clone) *clone = nullptr;
    return E_NOTIMPL;
  }

 private:
  // Repeats pwrite until everything is out, since one call may take only part. `done` is valid on
  // failure too, which lets Write report and step over the bytes that got through.
  HRESULT WriteAt(const uint8_t* data, size_t size, uint64_t offset, size_t* done) {
    *done = 0;
    while (*done < size) {
      const ssize_t n = pwrite(fd_, data + *done, size - *done, static_cast<off_t>(offset + *done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return WriteErrorFromErrno(errno);
      // Without this exit, a pwrite that accepts nothing would loop forever.
      if (n == 0) return STG_E_MEDIUMFULL;
      *done += static_cast<size_t>(n);
    }
    return S_OK;
  }

  // Writes out the buffer. A failure sticks: every later call that needs the
  // buffered data written answers it too, so it cannot go unnoticed.
  HRESULT FlushLocked() {
    if (FAILED(sticky_)) return Sticky();
    if (buffer_.empty()) return S_OK;
    size_t done = 0;
    const HRESULT hr = WriteAt(buffer_.data(), buffer_.size(), buffer_start_, &done);
    if (FAILED(hr)) {
      // Set before the buffer is dropped: later calls stop at the sticky check, so nothing is
      // written after the lost bytes.
      sticky_ = hr;
      buffer_.clear();
      return Sticky();
    }
    buffer_.clear();
    return S_OK;
  }

  HRESULT Sticky() {
    error_reported_ = true;
    return sticky_;
  }

  std::mutex mutex_;
  const int fd_;
  const std::string path_;
  // The caller's logical position, buffered bytes included; while the buffer is not empty it
  // equals buffer_start_ + buffer_.size().
  uint64_t position_ = 0;
  std::vector<uint8_t> buffer_;  // bytes for [buffer_start_, buffer_start_ + size) not yet written
  uint64_t buffer_start_ = 0;
  // The first write failure; once set, it is not reset for the life of the stream.
  HRESULT sticky_ = S_OK;
  bool error_reported_ = false;
};

}  // namespace

HRESULT WriteErrorFromErrno(int err) {
  switch (err) {
    case ENOSPC:
    case EFBIG:
    case EDQUOT:
      return STG_E_MEDIUMFULL;
    case EACCES:
    case EPERM:
    case EROFS:
      return STG_E_ACCESSDENIED;
    default:
      return STG_E_WRITEFAULT;
  }
}

HRESULT CreateFileStream(const std::string& path, bool truncate, IStream** stream) {
  if (!stream) return STG_E_INVALIDPOINTER;
  *stream = nullptr;
  if (path.empty()) return STG_E_INVALIDPARAMETER;
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0666);
  if (fd < 0) return OpenErrorFromErrno(errno);
  // The stream takes over fd and closes it in its destructor; if the allocation fails, fd has to
  // be closed here.
  auto* s = new (std::nothrow) FileStream(fd, path);
  if (!s) {
    close(fd);
    return STG_E_INSUFFICIENTMEMORY;
  }
  *stream = s;
  return S_OK;
}

}  // namespace vav::com
