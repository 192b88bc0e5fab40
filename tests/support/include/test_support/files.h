// Files and processes for the tests: a temporary folder, whole-file reads and
// writes, and a shell command's output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// A fresh folder vav-<tag>-XXXXXX in the temporary directory ($TMPDIR or
// /tmp), removed with everything in it; path() is empty if it could not be made.
class TempDir {
 public:
  explicit TempDir(const std::string& tag);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
std::vector<std::uint8_t> ReadBytes(const std::string& path);
// False when the file cannot be written.
bool WriteFile(const std::string& path, const std::string& bytes);
// Runs a shell command; its standard output, and its wait status in *status
// (-1 when it could not start).
std::string Shell(const std::string& command, int* status = nullptr);

}  // namespace test_support
