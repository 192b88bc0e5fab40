// The H.264 parameter-set and slice-header parsers over outside NAL units:
// units split at 00 00 01, each parsed by its type; slices are compared
// against the first one and described from the active sets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "frame_constructors/h264_parser.h"

using namespace VAV;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  H264ParameterSets sets;
  H264SliceHeader first{};
  bool haveFirst = false;
  std::size_t at = 0;
  while (at < size) {
    // The unit runs to the next 00 00 01 or the end.
    std::size_t end = at;
    while (end + 2 < size && !(data[end] == 0 && data[end + 1] == 0 && data[end + 2] == 1)) ++end;
    if (end + 2 >= size) end = size;
    const std::uint8_t* unit = data + at;
    const std::size_t n = end - at;
    at = end + 3;
    if (n == 0) continue;
    switch (unit[0] & 0x1F) {
      case 7: (void)sets.ParseSequenceSet(unit, n); break;
      case 8: (void)sets.ParsePictureSet(unit, n); break;
      case 1:
      case 5: {
        H264SliceHeader slice{};
        if (sets.ParseSliceHeader(unit, n, &slice) != StatusSuccess) break;
        if (slice.codingType < 1 || slice.codingType > 3) abort();
        if (haveFirst) {
          (void)sets.StartsNewPicture(first, slice);
        } else {
          first = slice;
          haveFirst = true;
        }
        VideoStreamFormat format{};
        std::int32_t profile = 0, level = 0;
        if (sets.FillFormat(slice, &format, &profile, &level) == StatusSuccess &&
            (format.width <= 0 || format.height <= 0))
          abort();
        break;
      }
      default: break;
    }
  }
  return 0;
}
