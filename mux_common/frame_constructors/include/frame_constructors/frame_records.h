// The records a frame constructor keeps: SplMediaData (a MediaData with the
// unit's byte position in its source and a flags word) and BufferedSample (one unit or frame
// inside the constructor's buffer).
#pragma once

#include <cstdint>

#include "vav/media_data.h"

namespace VAV {

class SplMediaData : public MediaData {
  VAV_IDENTITY(SplMediaData, MediaData)

 public:
  explicit SplMediaData(std::uint32_t size = 0) : MediaData(size) {}
  SplMediaData(const SplMediaData& source) = default;
  SplMediaData& operator=(const SplMediaData& source) = default;
  ~SplMediaData() override = default;

  void SetSourcePosition(std::uint64_t position) { sourcePosition_ = position; }
  std::uint64_t SourcePosition() const { return sourcePosition_; }

  // The flags word: with the typeFromFlagsWord option a constructor takes a
  // unit's type word from here (not its coding type), and every frame it
  // hands out carries its record's type word here.
  bool SetFlagBits(std::uint32_t bits) {  // these return whether all were set before
    const bool was = TestFlagBits(bits);
    flags_ |= bits;
    return was;
  }
  bool ClearFlagBits(std::uint32_t bits) {
    const bool was = TestFlagBits(bits);
    flags_ &= ~bits;
    return was;
  }
  bool TestFlagBits(std::uint32_t bits) const { return (flags_ & bits) == bits; }
  std::uint32_t ReplaceFlags(std::uint32_t flags) {  // returns the old word
    const std::uint32_t old = flags_;
    flags_ = flags;
    return old;
  }
  std::uint32_t Flags() const { return flags_; }

 private:
  std::uint64_t sourcePosition_ = 0;
  std::uint32_t flags_ = 0;
};

// Bits of BufferedSample::type.
enum : std::uint32_t {
  SampleCodingTypeMask = 0x7,
  SampleTimesTaken = 0x10,  // the record's times already went to a frame
};

struct BufferedSample {
  double startTime = -1.0;
  double endTime = -1.0;
  std::uint32_t size = 0;
  std::uint32_t type = 0;
  std::uint64_t sourcePosition = 0;
  std::uint32_t offset = 0;
  std::uint32_t spare = 0;

  void MakeEmpty() { *this = BufferedSample(); }
  std::uint32_t SetCodingType(std::uint32_t codingType);  // returns the old one
  std::uint32_t CodingType() const { return type & SampleCodingTypeMask; }
  bool SetFlags(std::uint32_t bits);    // returns whether they were all set before
  bool ClearFlags(std::uint32_t bits);  // the same
  bool TestFlags(std::uint32_t bits) const { return (type & bits) == bits; }
  bool ContainsOffset(std::uint32_t o) const {
    return offset <= o && static_cast<std::uint64_t>(o) < static_cast<std::uint64_t>(offset) + size;
  }
  std::uint64_t End() const { return static_cast<std::uint64_t>(offset) + size; }
  // With `typeFromFlags` a SplMediaData gives its flags word as the type.
  void FromMediaData(const MediaData& data, std::uint32_t atOffset, bool typeFromFlags = false);
  void FillMediaData(MediaData* data, std::uint8_t* buffer) const;
  static bool IsKeptAtRate(std::uint32_t codingType, double rate);
};

}  // namespace VAV
