// Every video header parser over outside bytes, with and without a track.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "frame_constructors/header_parsers.h"

using namespace VAV;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The remainder by 5 picks the parser, bit 3 withholds the track and the high four bits pick the
  // kind: 0x1C (28) gives ParseH261PictureHeader, a null track and kind 0.
  const std::uint8_t which = data[0];
  // An exact-size copy so ASan sees any read past the end.
  std::vector<std::uint8_t> bytes(data + 1, data + size);
  // Empty input is passed as a null pointer with length zero.
  const std::uint8_t* b = bytes.empty() ? nullptr : bytes.data();
  static const std::uint32_t kinds[] = {TrackKindAnyVideo, 0, TrackKindBit30, TrackKindMpegAudio, TrackKindMpeg2Video};
  Mpeg2TrackInfo info;
  info.kind = kinds[(which >> 4) % 5];
  if (CreateStreamFormat(&info) != StatusSuccess) return 0;
  Mpeg2TrackInfo* track = (which & 8) ? nullptr : &info;
  eVAV_Status st = StatusSuccess;
  switch (which % 5) {
    case 0: st = ParseSequenceHeader(b, bytes.size(), track); break;
    case 1: st = ParsePictureCodingExtension(b, bytes.size(), track); break;
    case 2: st = ParseVideoObjectLayer(b, bytes.size(), track); break;
    case 3: st = ParseH261PictureHeader(b, bytes.size(), track); break;
    default: st = ParseH263PictureHeader(b, bytes.size(), track); break;
  }
  // Refusing the bytes is fine, but only with one of these three failure statuses; any other
  // aborts.
  if (st != StatusSuccess && st != StatusNeedMoreData && st != StatusBadValue && st != StatusGeneralError) abort();
  // Checked whatever the parser returned, so a refused header must not leave bad values behind
  // either. Zero width or height passes, a negative one aborts.
  if (const VideoStreamFormat* f = info.Video()) {
    if (f->interlace != 0 && f->interlace != 2 && f->interlace != 3) abort();
    if (f->width < 0 || f->height < 0) abort();
  }
  return 0;
}
