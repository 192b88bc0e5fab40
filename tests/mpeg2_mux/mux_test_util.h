// Helpers shared by the multiplexer tests: a byte sink that records what is
// written and can fail on demand, and small big-endian readers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mux_common/data_writer.h"

namespace m2test {

// Collects the written bytes; can fail or come up short after a byte budget.
class VectorWriter : public KLD::DataWriter {
 public:
  VAV::eVAV_Status Setup(IStream*) override { return VAV::StatusSuccess; }
  VAV::eVAV_Status Shutdown() override { return VAV::StatusSuccess; }
  VAV::eVAV_Status Rewind() override {
    bytes.clear();
    return VAV::StatusSuccess;
  }
  VAV::eVAV_Status WriteBytes(const void* data, int* size) override {
    ++calls;
    if (*size <= 0) return VAV::StatusSuccess;
    const auto* p = static_cast<const uint8_t*>(data);
    int64_t n = *size;
    if (budget >= 0 && n > budget) {
      n = budget;
      bytes.insert(bytes.end(), p, p + n);
      budget -= n;
      *size = static_cast<int>(n);
      return shortSucceeds ? VAV::StatusSuccess : VAV::StatusGeneralError;
    }
    if (budget >= 0) budget -= n;
    bytes.insert(bytes.end(), p, p + n);
    return VAV::StatusSuccess;
  }

  std::vector<uint8_t> bytes;
  int64_t budget = -1;  // bytes still accepted; -1 = no limit
  bool shortSucceeds = false;
  int calls = 0;
};

inline uint32_t Be16(const uint8_t* p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }
inline uint32_t Be32(const uint8_t* p) { return (Be16(p) << 16) | Be16(p + 2); }

// 33-bit time stamp of a PES header field (5 bytes).
inline uint64_t ReadPesTime(const uint8_t* p) {
  return (static_cast<uint64_t>((p[0] >> 1) & 7u) << 30) | (static_cast<uint64_t>(p[1]) << 22) | (static_cast<uint64_t>(p[2] >> 1) << 15) |
         (static_cast<uint64_t>(p[3]) << 7) | (p[4] >> 1);
}

// SCR of a pack header in 27 MHz ticks.
inline uint64_t ReadScr(const uint8_t* pack) {
  const uint8_t* p = pack + 4;
  const uint64_t base = (static_cast<uint64_t>((p[0] >> 3) & 7u) << 30) | (static_cast<uint64_t>(p[0] & 3u) << 28) | (static_cast<uint64_t>(p[1]) << 20) |
                        (static_cast<uint64_t>(p[2] >> 3) << 15) | (static_cast<uint64_t>(p[2] & 3u) << 13) | (static_cast<uint64_t>(p[3]) << 5) |
                        (p[4] >> 3);
  const uint64_t ext = (static_cast<uint64_t>(p[4] & 3u) << 7) | (p[5] >> 1);
  return base * 300 + ext;
}

// PCR of a transport packet with one, in 27 MHz ticks; -1 when none.
inline int64_t ReadPcr(const uint8_t* pkt) {
  if (!(pkt[3] & 0x20) || pkt[4] < 7 || !(pkt[5] & 0x10)) return -1;
  const uint8_t* p = pkt + 6;
  const uint64_t base = (static_cast<uint64_t>(p[0]) << 25) | (static_cast<uint64_t>(p[1]) << 17) | (static_cast<uint64_t>(p[2]) << 9) |
                        (static_cast<uint64_t>(p[3]) << 1) | (p[4] >> 7);
  const uint64_t ext = (static_cast<uint64_t>(p[4] & 1u) << 8) | p[5];
  return static_cast<int64_t>(base * 300 + ext);
}

inline std::vector<uint8_t> Hex(const std::string& s) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) hi = v;
    else {
      out.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

}  // namespace m2test
