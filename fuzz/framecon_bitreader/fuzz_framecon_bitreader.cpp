// The bit readers driven by a script of reads over the rest of the input:
// nothing is read outside the data, the byte pointer stays inside it, and a
// reader that read past the end says so.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "frame_constructors/bitstream_reader.h"

using namespace VAV;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t scriptSize = std::min<std::size_t>(data[0] % 32, size - 1);
  const std::uint8_t* script = data + 1;
  std::vector<std::uint8_t> bytes(data + 1 + scriptSize, data + size);
  BitstreamReader plain;
  H264BitstreamReader h264;
  BitstreamReader* r = (data[0] & 0x80) ? &h264 : &plain;
  static_cast<void>(r->Attach(bytes.empty() ? nullptr : bytes.data(), bytes.size()));  // takes any range
  std::uint64_t taken = 0;
  for (std::size_t i = 0; i < scriptSize; ++i) {
    const std::uint8_t op = script[i];
    switch (op & 7) {
      case 0: r->TakeBits(op >> 3); taken += op >> 3; break;
      case 1: r->TakeBit(); ++taken; break;
      case 2: r->PeekBit(); break;
      case 3: r->TakeUnsignedExpGolomb(); break;
      case 4: r->TakeSignedExpGolomb(); break;
      case 5: r->SkipAhead(static_cast<std::uint64_t>(op) << (op & 0x18)); break;
      case 6: r->TakeBits(32); taken += 32; break;
      default: r->SkipAhead(op >> 3); taken += op >> 3; break;
    }
    const std::uint8_t* p = r->CurrentBytePointer();
    if (!bytes.empty() && (p < bytes.data() || p > bytes.data() + bytes.size())) abort();
  }
  // Plain reads only (no Exp-Golomb or long skips): past the end means flagged.
  bool simple = true;
  for (std::size_t i = 0; i < scriptSize; ++i) {
    const int k = script[i] & 7;
    if (k == 3 || k == 4 || k == 5) simple = false;
  }
  if (simple && r == &plain && taken > bytes.size() * 8 && !r->Failed()) abort();
  if (simple && r == &plain && taken <= bytes.size() * 8 && r->Failed()) abort();
  return 0;
}
