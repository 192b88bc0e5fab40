// A fuzz target's scratch folder: made once where $TMPDIR says (else /tmp)
// and removed with everything in it when the process exits.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace vav_fuzz {

inline std::string& ScratchRoot() {
  static std::string root;
  return root;
}

// Makes the folder vav-fuzz-<tag>-XXXXXX; aborts when it cannot.
inline const std::string& MakeScratchDir(const char* tag) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vav-fuzz-" + tag + "-XXXXXX";
  if (!mkdtemp(pattern.data())) std::abort();
  ScratchRoot() = pattern;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(ScratchRoot(), ignored);
  });
  return ScratchRoot();
}

}  // namespace vav_fuzz
