// An advisory lock (flock) on the destination for as long as a run writes it,
// so that a second run started on the same file is refused instead of
// truncating the first one's output.
#pragma once

#include <sys/types.h>

#include <string>

namespace brackwell {

class DestinationLock {
 public:
  DestinationLock() = default;
  ~DestinationLock() { Release(); }
  DestinationLock(DestinationLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DestinationLock& operator=(DestinationLock&& other) noexcept;
  DestinationLock(const DestinationLock&) = delete;
  DestinationLock& operator=(const DestinationLock&) = delete;

  // Locks the regular file at `path`, creating it (empty) when it does not
  // exist; `created` (when given) tells whether it did. 0 when locked, or
  // when the file cannot be locked by its nature (a device, a pipe, a file
  // system without locks): nothing is shared there to protect. EWOULDBLOCK
  // when another holder has it; another errno when the file cannot be opened.
  int Take(const std::string& path, bool* created = nullptr);
  void Release();
  bool held() const { return fd_ >= 0; }
  // The permission bits of the locked file (0 when none is held).
  mode_t mode() const;
  // Whether `path` still names the locked file.
  bool Names(const std::string& path) const;

 private:
  int fd_ = -1;
};

}  // namespace brackwell
