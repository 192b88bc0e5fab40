// Test-side MP4 reader: walks the box tree checking that every declared size
// matches the bytes its parent holds, and gathers every sample (offset, size,
// decoding and composition time, sync flag) from the sample tables and the
// movie fragments, so a file can be compared with what went in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mp4test {

struct Box {
  std::string type;
  uint64_t offset = 0;  // of the header
  uint64_t size = 0;
  uint32_t header = 8;
  std::vector<Box> children;
  const Box* Find(const std::string& t) const;
  std::vector<const Box*> FindAll(const std::string& t) const;
};

struct Sample {
  uint64_t offset = 0;
  uint32_t size = 0;
  int64_t dts = 0, cts = 0;
  bool sync = false;
};

struct Movie {
  std::vector<Box> top;
  std::vector<std::vector<Sample>> tracks;  // by track id - 1
  std::vector<std::pair<uint64_t, uint64_t>> mdats;  // payload ranges
  uint32_t fragments = 0;
};

// False with a message when a box overruns its parent or the tables do not
// agree with each other.
bool ReadMovie(const std::string& bytes, Movie* movie, std::string* error);

uint32_t BE32(const std::string& b, uint64_t at);
uint64_t BE64(const std::string& b, uint64_t at);

}  // namespace mp4test
