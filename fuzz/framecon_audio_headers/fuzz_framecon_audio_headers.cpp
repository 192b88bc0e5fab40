// Every audio header parser over outside bytes; the reported position must
// lie inside the data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "frame_constructors/header_parsers.h"

using namespace VAV;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // One byte makes three choices, and they overlap: the remainder by 6 picks the parser, bit 3
  // withholds the track, and the high four bits pick the kind. 0x1A (26) gives ParseAdtsHeader, a
  // null track and TrackKindAc3.
  const std::uint8_t which = data[0];
  std::vector<std::uint8_t> bytes(data + 1, data + size);
  const std::uint8_t* b = bytes.empty() ? nullptr : bytes.data();
  static const std::uint32_t kinds[] = {TrackKindMpegAudio, TrackKindAc3, TrackKindAac, TrackKindDts, TrackKindBit30, 0};
  Mpeg2TrackInfo info;
  info.kind = kinds[(which >> 4) % 6];
  if (CreateStreamFormat(&info) != StatusSuccess) return 0;
  Mpeg2TrackInfo* track = (which & 8) ? nullptr : &info;
  std::size_t position = 0;
  eVAV_Status st = StatusSuccess;
  switch (which % 6) {
    case 0: st = ParseMpegAudioHeader(b, bytes.size(), &position, track); break;
    case 1: st = ParseAc3Header(b, bytes.size(), &position, track); break;
    case 2: st = ParseAdtsHeader(b, bytes.size(), &position, track); break;
    case 3: st = ParseDtsHeader(b, bytes.size(), track); break;
    case 4: st = ParseAudioSpecificConfig(b, bytes.size(), track); break;
    default:
      // The channel count is made from the input length: 3 bytes give 0x03030303, while 128 give
      // 0x80808080, a negative count.
      if (AudioStreamFormat* f = info.Audio()) f->channels = static_cast<std::int32_t>(bytes.size() * 0x01010101u);
      st = ApplyLpcmFormat(track);
      break;
  }
  if (position > bytes.size()) abort();
  // Success on non-empty data must leave the position on a byte inside it; the end itself is
  // accepted only with another status.
  if (st == StatusSuccess && bytes.size() && position >= bytes.size()) abort();
  return 0;
}
