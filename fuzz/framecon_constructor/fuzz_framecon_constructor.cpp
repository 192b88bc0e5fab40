// The MPEG-2 video frame constructor (and the plain base) driven by the
// shared script (constructor_harness.h); MPEG-2 frames must begin with the
// start code that opens a picture's header group.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "constructor_harness.h"
#include "frame_constructors/video_frame_constructor.h"

using namespace VAV;

namespace {

// A sequence header with extension, a GOP, an I picture header with its
// coding extension: lets short inputs reach the cutting steps.
const std::uint8_t kHeaders[] = {
    0x00, 0x00, 0x01, 0xB3, 0x0B, 0x00, 0x90, 0x23, 0x02, 0x71, 0x10, 0x00,  // sequence header
    0x00, 0x00, 0x01, 0xB5, 0x14, 0x82, 0x00, 0x01, 0x00, 0x00,              // sequence extension
    0x00, 0x00, 0x01, 0xB8, 0x00, 0x08, 0x00, 0x00,                          // GOP
    0x00, 0x00, 0x01, 0x00, 0x00, 0x0F, 0xFF, 0xF8,                          // I picture
    0x00, 0x00, 0x01, 0xB5, 0x8F, 0xFF, 0xF3, 0x80, 0x00,                    // coding extension
    0x00, 0x00, 0x01, 0x01, 0x55, 0x56};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool mpeg2 = (data[0] & 1) == 0;
  Mpeg2FrameConstructor video;
  FrameConstructor base;
  FrameConstructor* c = mpeg2 ? static_cast<FrameConstructor*>(&video) : &base;
  FrameConstructorParams params;
  params.bufferSize = 64 + (data[1] & 0x3F) * 16u;
  params.frameCount = 1;
  if (c->Setup(&params) != StatusSuccess) abort();
  fuzzing::Harness h(c, [mpeg2](const MediaData& d) {
    if (!mpeg2) return;
    // A picture's access unit opens with its header group.
    const std::uint8_t* p = d.DataStart();
    if (d.DataLength() < 4 || p[0] || p[1] || p[2] != 1) abort();
    if (p[3] != 0xB3 && p[3] != 0xB8 && p[3] != 0x00) abort();
  });
  fuzzing::RunScript(h, data, size, 2, kHeaders, sizeof kHeaders);
  return 0;
}
