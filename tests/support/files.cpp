/*
 * Gives tests scratch folders, whole-file access and shell output; a failure to open or start
 * shows in the result, as an empty path or string, false or -1.
 */
#include "test_support/files.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace test_support {

TempDir::TempDir(const std::string& tag) {
  std::error_code error;
  // Fails when TMPDIR names no existing folder; /tmp is used then.
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  std::string pattern = ((error ? std::filesystem::path("/tmp") : base) / ("vav-" + tag + "-XXXXXX")).string();
  // mkdtemp overwrites the six X's in place, so the pattern holds the real name only after it
  // succeeds.
  if (mkdtemp(pattern.data())) path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::uint8_t> ReadBytes(const std::string& path) {
  const std::string bytes = ReadFile(path);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// Replaces what the file held; the folder must already exist.
bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::string Shell(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  // This is the wait status: on Linux an exit code of 3 arrives as 768.
  if (status) *status = rc;
  return out;
}

}  // namespace test_support
