// Shared by the three builds.
#include "mpeg2_mux_filter/mux_build.h"

void MuxDefaultAspect(int32_t width, int32_t height, int32_t* aspectX, int32_t* aspectY) {
  // (x, y): width * y == height * x means the picture is x:y.
  static const int64_t kRatios[][2] = {{1, 1}, {12, 11}, {11, 10}, {16, 11}, {40, 33}, {4, 3}, {16, 9}, {221, 100}};
  const int64_t w = width, h = height;
  for (const auto& r : kRatios) {
    if (w * r[1] == h * r[0]) {
      *aspectX = static_cast<int32_t>(r[0]);
      *aspectY = static_cast<int32_t>(r[1]);
      return;
    }
  }
  *aspectX = width;
  *aspectY = height;
}
