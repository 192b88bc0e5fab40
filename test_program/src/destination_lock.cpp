#include "destination_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace brackwell {

DestinationLock& DestinationLock::operator=(DestinationLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

int DestinationLock::Take(const std::string& path, bool* created) {
  Release();
  if (created) *created = false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return 0;
  // A file put in the path's place meanwhile (the previous run's output
  // renamed in) is opened again, so the lock is on the file the path names.
  for (int attempt = 0; attempt < 16; ++attempt) {
    // Non-blocking: a pipe put in the file's place must not hang us.
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    bool made = false;
    int fd = ::open(path.c_str(), kFlags);
    // A file the user may write but not read is locked all the same.
    if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), kFlags | O_WRONLY);
    if (fd < 0 && errno == ENOENT) {
      fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
      if (fd < 0 && errno == EEXIST) continue;
      made = fd >= 0;
    }
    if (fd < 0) return errno;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return 0;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      ::close(fd);
      return EWOULDBLOCK;
    }
    // Held also where the file system has no locks: what it made is known.
    fd_ = fd;
    if (!Names(path)) {
      Release();
      continue;
    }
    if (created) *created = made;
    return 0;
  }
  return EWOULDBLOCK;
}

mode_t DestinationLock::mode() const {
  struct stat st {};
  return fd_ >= 0 && ::fstat(fd_, &st) == 0 ? st.st_mode & 0777 : 0;
}

bool DestinationLock::Names(const std::string& path) const {
  struct stat held {}, named {};
  return fd_ >= 0 && ::fstat(fd_, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

void DestinationLock::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace brackwell
