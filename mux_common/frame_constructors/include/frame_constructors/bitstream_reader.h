// Bit readers over a bounded byte range, most significant bit first.
// Past the end they read zeros and raise a sticky flag; parsers test Failed()
// after reading a header and treat it as "too few bytes".
#pragma once

#include <cstddef>
#include <cstdint>

#include "vav/status.h"

namespace VAV {

class BitstreamReader {
 public:
  BitstreamReader() = default;
  // Attach takes any range (a null one reads as empty) and cannot fail.
  BitstreamReader(const std::uint8_t* data, std::size_t size) {
    static_cast<void>(Attach(data, size));
  }
  virtual ~BitstreamReader() = default;

  virtual eVAV_Status Attach(const std::uint8_t* data, std::size_t size);

  std::uint32_t PeekBit();
  std::uint32_t TakeBit();
  // n up to 32; more is an error (flag raised, 0 returned).
  std::uint32_t TakeBits(std::uint32_t n);
  void SkipAhead(std::uint64_t n);
  // The byte holding the next unread bit (the end when everything is read).
  const std::uint8_t* CurrentBytePointer();
  // ue(v) and se(v); more than 31 leading zeros is an error (0 returned).
  std::uint32_t TakeUnsignedExpGolomb();
  std::int32_t TakeSignedExpGolomb();

  // Some read went past the end, or a code was malformed.
  bool Failed() const { return failed_; }
  // Bits left before the end (counting the cache).
  std::uint64_t BitsLeft() const;

 protected:
  virtual void RefillCache();
  // Loads one byte of source (or a zero past the end) into the cache.
  void LoadByte(std::size_t sourceIndex);
  void Consume(std::uint32_t n);

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t next_ = 0;   // index of the next byte to load
  std::uint32_t cache_ = 0;
  std::uint32_t count_ = 0;
  std::uint32_t phantom_ = 0;  // zero bytes in the cache that lie past the end
  bool failed_ = false;
  // Source indices of the last four bytes loaded ([0] = latest).
  std::size_t loaded_[4] = {0, 0, 0, 0};
};

// Also drops the emulation-prevention byte of 00 00 03 0x (x <= 3).
class H264BitstreamReader : public BitstreamReader {
 public:
  H264BitstreamReader() = default;
  H264BitstreamReader(const std::uint8_t* data, std::size_t size) {
    static_cast<void>(Attach(data, size));  // cannot fail, as above
  }

  eVAV_Status Attach(const std::uint8_t* data, std::size_t size) override;

 protected:
  void RefillCache() override;

  std::uint32_t zeroRun_ = 0;
};

}  // namespace VAV
