// The file a run writes. A regular destination, new or existing, is written
// under a temporary name beside it and put in its place only once the run
// leaves an output, so a run that fails or is stopped before anything was
// encoded leaves an existing file as it was. A device is written as it is.
#pragma once

#include <string>

#include "destination_lock.h"

namespace brackwell {

class DestinationFile {
 public:
  DestinationFile() = default;
  ~DestinationFile() { Discard(); }
  DestinationFile(const DestinationFile&) = delete;
  DestinationFile& operator=(const DestinationFile&) = delete;

  // Locks the destination (EWOULDBLOCK while another run has it) and makes
  // the temporary file beside it, with the destination's permissions. 0, or
  // the errno of what failed, with nothing left behind.
  int Open(const std::string& destination);
  // Where the run writes: the temporary file, or the device itself.
  const std::string& path() const { return path_; }
  bool is_open() const { return !path_.empty(); }
  bool is_device() const { return is_open() && temporary_.empty(); }
  // Puts the written file in the destination's place and lets it go. 0, or
  // the errno of the failure, after which only the old file is left.
  int Commit();
  // Removes what the run wrote (the temporary file, and the empty file that
  // held the place of a destination that did not exist) and lets it go.
  void Discard();

 private:
  std::string target_;     // the file replaced (a link's target)
  std::string temporary_;  // empty for a device
  std::string path_;
  DestinationLock lock_;
  bool placeholder_ = false;  // the lock made the destination
};

// Whether `path` names a file that exists and is no regular file or folder
// (a device, a pipe, a socket): such a destination is written as it is.
bool IsSpecialFile(const std::string& path);

// Whether `path` is a link under /dev or /proc (/dev/stdout, /dev/fd/3,
// /proc/self/fd/1): a name for a file the caller opened, taken as it is.
bool NamesOpenDescriptor(const std::string& path);

}  // namespace brackwell
