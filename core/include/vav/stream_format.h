// Description of a coded video stream: what the video encoder reports and the
// multiplexers read from their track records.
#pragma once

#include <cstdint>

namespace VAV {

struct VideoStreamFormat {
  std::int32_t width;
  std::int32_t height;
  std::int32_t colorFormat;
  std::int32_t bitRate;  // bit/s
  std::int32_t aspectX;
  std::int32_t aspectY;
  double frameRate;      // pictures per second
  double duration;       // seconds
  std::int32_t interlace;    // 0 progressive, 2 top field first, 3 bottom field first
  std::uint32_t streamCode;  // 18 = MPEG-2 video
  std::int32_t word11;
  std::int32_t streamId;
};

inline constexpr std::uint32_t StreamCodeMpeg2Video = 18;

}  // namespace VAV
