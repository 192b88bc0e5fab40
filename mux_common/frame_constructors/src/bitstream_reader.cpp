#include "frame_constructors/bitstream_reader.h"

#include <algorithm>

namespace VAV {

eVAV_Status BitstreamReader::Attach(const std::uint8_t* data, std::size_t size) {
  data_ = data;
  size_ = data ? size : 0;
  next_ = 0;
  cache_ = 0;
  count_ = 0;
  phantom_ = 0;
  failed_ = false;
  for (std::size_t& i : loaded_) i = 0;
  return StatusSuccess;
}

void BitstreamReader::LoadByte(std::size_t sourceIndex) {
  std::uint32_t byte = 0;
  if (sourceIndex < size_) {
    byte = data_[sourceIndex];
  } else {
    ++phantom_;
    sourceIndex = size_;
  }
  cache_ = (cache_ << 8) | byte;
  count_ += 8;
  loaded_[3] = loaded_[2];
  loaded_[2] = loaded_[1];
  loaded_[1] = loaded_[0];
  loaded_[0] = sourceIndex;
}

void BitstreamReader::RefillCache() {
  while (count_ < 24) {
    LoadByte(next_);
    if (next_ < size_) ++next_;
  }
}

void BitstreamReader::Consume(std::uint32_t n) {
  count_ -= n;
  if (phantom_ * 8 > count_) {
    // Bits from beyond the end were handed out.
    failed_ = true;
    phantom_ = (count_ + 7) / 8;
  }
}

std::uint32_t BitstreamReader::PeekBit() {
  if (count_ == 0) RefillCache();
  return (cache_ >> (count_ - 1)) & 1u;
}

std::uint32_t BitstreamReader::TakeBit() {
  if (count_ == 0) RefillCache();
  const std::uint32_t bit = (cache_ >> (count_ - 1)) & 1u;
  Consume(1);
  return bit;
}

std::uint32_t BitstreamReader::TakeBits(std::uint32_t n) {
  if (n == 0) return 0;
  if (n > 32) {
    failed_ = true;
    return 0;
  }
  if (n > 24) {
    const std::uint32_t high = TakeBits(n - 16);
    return (high << 16) | TakeBits(16);
  }
  if (count_ < n) RefillCache();
  const std::uint32_t bits = (cache_ >> (count_ - n)) & ((1u << n) - 1u);
  Consume(n);
  return bits;
}

std::uint64_t BitstreamReader::BitsLeft() const {
  if (failed_) return 0;
  return static_cast<std::uint64_t>(size_ - next_) * 8 + count_ - phantom_ * 8u;
}

void BitstreamReader::SkipAhead(std::uint64_t n) {
  if (n > BitsLeft()) {
    // Nothing useful lies beyond the end: stop there and report it.
    failed_ = true;
    next_ = size_;
    cache_ = 0;
    count_ = 0;
    phantom_ = 0;
    return;
  }
  // Bit by bit through RefillCache, so a derived reader's byte rules hold.
  while (n > 0) {
    const std::uint32_t k = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 24));
    TakeBits(k);
    n -= k;
  }
}

const std::uint8_t* BitstreamReader::CurrentBytePointer() {
  if (!data_) return nullptr;
  // Loading the next byte lets a derived reader step over bytes it drops.
  if (count_ == 0) RefillCache();
  const std::uint32_t k = (count_ + 7) / 8;  // 1..4 cached bytes hold unread bits
  return data_ + loaded_[k - 1];
}

std::uint32_t BitstreamReader::TakeUnsignedExpGolomb() {
  std::uint32_t zeros = 0;
  while (TakeBit() == 0) {
    if (++zeros > 31 || failed_) {
      failed_ = true;
      return 0;
    }
  }
  if (zeros == 0) return 0;
  // The 1 already taken counts as the top bit of the (zeros + 1)-bit value.
  const std::uint64_t value = (std::uint64_t{1} << zeros) | TakeBits(zeros);
  return static_cast<std::uint32_t>(value - 1);
}

std::int32_t BitstreamReader::TakeSignedExpGolomb() {
  const std::uint32_t code = TakeUnsignedExpGolomb();
  // code k maps to (-1)^(k+1) * ceil(k / 2).
  const std::int64_t magnitude = (static_cast<std::int64_t>(code) + 1) / 2;
  return static_cast<std::int32_t>((code & 1u) ? magnitude : -magnitude);
}

eVAV_Status H264BitstreamReader::Attach(const std::uint8_t* data, std::size_t size) {
  zeroRun_ = 0;
  return BitstreamReader::Attach(data, size);
}

void H264BitstreamReader::RefillCache() {
  while (count_ < 24) {
    if (zeroRun_ > 1 && next_ + 1 < size_ && data_[next_] == 0x03 && data_[next_ + 1] < 4) {
      ++next_;  // emulation-prevention byte
      zeroRun_ = 0;
    }
    const bool inside = next_ < size_;
    const std::uint8_t byte = inside ? data_[next_] : 0;
    LoadByte(next_);
    if (inside) ++next_;
    zeroRun_ = byte == 0 ? zeroRun_ + 1 : 0;
  }
}

}  // namespace VAV
