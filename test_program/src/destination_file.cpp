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

bool NamesOpenDescriptor(const std::string& path) {
  struct stat st {};
  return (path.rfind("/dev/", 0) == 0 || path.rfind("/proc/", 0) == 0) && ::lstat(path.c_str(), &st) == 0 &&
         S_ISLNK(st.st_mode);
}

namespace {

// The file a link names, through every link on the way; a link to a file
// that does not exist yet names that file (in the folder the link is in when
// its text is relative), as a shell's `>` would make it.
std::string FollowLinks(std::string path) {
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      path = real;
      std::free(real);
      return path;
    }
    std::vector<char> text(PATH_MAX + 1);
    const ssize_t n = ::readlink(path.c_str(), text.data(), PATH_MAX);
    if (n <= 0) return path;
    const std::string to(text.data(), static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    path = to[0] == '/' || slash == std::string::npos ? to : path.substr(0, slash + 1) + to;
  }
  return path;
}

}  // namespace

int DestinationFile::Open(const std::string& destination) {
  Discard();
  if (IsSpecialFile(destination)) {
    path_ = destination;
    return 0;
  }
  // A link is followed: the file it names is the one replaced (or made), in
  // its folder.
  target_ = FollowLinks(destination);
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
