// The H.264 frame constructor driven by the shared script
// (constructor_harness.h): every access unit handed out lies inside the
// buffer, keeps its bytes until released and opens with a start code.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "constructor_harness.h"
#include "mp4_frame_constructors/h264_frame_constructor.h"

using namespace VAV;

namespace {

// A 64x48 High-profile sequence and picture parameter set, so short inputs
// reach the slice-header steps.
const std::uint8_t kHeaders[] = {
    0x00, 0x00, 0x00, 0x01, 0x67, 0xF4, 0x00, 0x0A, 0x91, 0x9B, 0x28, 0x8F, 0x60, 0x22, 0x00, 0x00,
    0x03, 0x00, 0x02, 0x00, 0x00, 0x03, 0x00, 0x28, 0x1E, 0x24, 0x4B, 0x2C, 0x00, 0x00, 0x00, 0x01,
    0x68, 0xEA, 0xE3, 0xC4, 0x48, 0x44};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  H264FrameConstructor c;
  FrameConstructorParams params;
  params.bufferSize = 64 + (data[1] & 0x3F) * 16u;
  params.frameCount = 1 + (data[0] & 3);
  if (c.Setup(&params) != StatusSuccess) abort();
  fuzzing::Harness h(&c, [](const MediaData& d) {
    const std::uint8_t* p = d.DataStart();
    if (d.DataLength() < 4 || p[0] || p[1] || !(p[2] == 1 || (p[2] == 0 && p[3] == 1))) abort();
  });
  fuzzing::RunScript(h, data, size, 2, kHeaders, sizeof kHeaders);
  return 0;
}
