#include "destination_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace brackwell {

bool IsSpecialFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

int DestinationFile::Open(const std::string& destination) {
  Discard();
  if (IsSpecialFile(destination)) {
    path_ = destination;
    return 0;
  }
  // A link is followed: the file it names is the one replaced, in its folder.
  target_ = destination;
  struct stat st {};
  if (::lstat(destination.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(destination.c_str(), nullptr)) {
      target_ = real;
      std::free(real);
    }
  }
  if (const int err = lock_.Take(target_, &placeholder_); err) return err;
  // ".NAME.XXXXXX" beside it: the same file system, so it can be renamed in.
  const size_t slash = target_.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : target_.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? target_ : target_.substr(slash + 1);
  if (name.size() > NAME_MAX - 8) name.resize(NAME_MAX - 8);
  std::string pattern = folder + "." + name + ".XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    Discard();
    return err;
  }
  // The file that replaces the destination keeps its permissions (a new
  // one gets those of a file made as usual, which the empty one has).
  if (const mode_t mode = lock_.mode()) ::fchmod(fd, mode);
  ::close(fd);
  temporary_ = buffer.data();
  path_ = temporary_;
  return 0;
}

int DestinationFile::Commit() {
  if (!is_open()) return 0;
  int err = 0;
  if (!temporary_.empty() && ::rename(temporary_.c_str(), target_.c_str()) != 0) {
    err = errno;
    Discard();
    return err;
  }
  temporary_.clear();
  placeholder_ = false;
  path_.clear();
  lock_.Release();
  return err;
}

void DestinationFile::Discard() {
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  // Only the empty file this run made, and only while it is still there.
  struct stat st {};
  if (placeholder_ && lock_.Names(target_) && ::stat(target_.c_str(), &st) == 0 && st.st_size == 0)
    ::unlink(target_.c_str());
  temporary_.clear();
  path_.clear();
  placeholder_ = false;
  lock_.Release();
}

}  // namespace brackwell
