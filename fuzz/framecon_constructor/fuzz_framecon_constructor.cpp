// Every frame constructor a caller can install (MPEG-2 video with and without
// the MP4 build's options, MPEG-4 visual, H.261, H.263, the last-ready output,
// the audio rules and the plain base) driven by the shared script
// (constructor_harness.h); MPEG-2 frames must begin with the start code that
// opens a picture's header group.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "constructor_harness.h"
#include "frame_constructors/picture_code_frame_constructors.h"
#include "frame_constructors/video_frame_constructor.h"
#include "mp4_frame_constructors/audio_frame_constructor.h"
#include "mp4_frame_constructors/mp4_build.h"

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

// Even first byte: MPEG-2 video (bit 1: with the MP4 build's options).
// Odd: (first byte >> 1) picks one of the further cutters.
std::unique_ptr<FrameConstructor> MakeOther(std::uint8_t pick, Mpeg2TrackInfo* track) {
  switch (pick % 9) {
    case 1: return std::make_unique<Mpeg4VisualFrameConstructor>();
    case 2: return std::make_unique<H261FrameConstructor>();
    case 3: return std::make_unique<H263FrameConstructor>();
    case 4: return std::make_unique<LastReadyFrameOutput<Mpeg4VisualFrameConstructor>>();
    case 5: track->kind = TrackKindMpegAudio; return std::make_unique<UnitPerFrameAudioFrameConstructor>();
    case 6: track->kind = TrackKindAc3; return std::make_unique<AllBufferedAudioFrameConstructor>();
    case 7: track->kind = TrackKindAac; return std::make_unique<RecordPerFrameAudioFrameConstructor>();
    case 8: track->kind = TrackKindMpegAudio; return std::make_unique<BufferedAudioFrameConstructor>(0.1);
    default: return std::make_unique<FrameConstructor>();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool mpeg2 = (data[0] & 1) == 0;
  Mpeg2TrackInfo track;
  std::unique_ptr<FrameConstructor> c =
      mpeg2 ? std::make_unique<Mpeg2FrameConstructor>() : MakeOther(data[0] >> 1, &track);
  FrameConstructorParams params;
  params.bufferSize = 64 + (data[1] & 0x3F) * 16u;
  params.frameCount = 1;
  if (mpeg2 && (data[0] & 2)) UseMp4BuildOptions(&params);
  if (track.kind) {
    if (CreateStreamFormat(&track) != StatusSuccess) abort();
    params.trackInfo = &track;
  }
  if (c->Setup(&params) != StatusSuccess) abort();
  fuzzing::Harness h(c.get(), [mpeg2](const MediaData& d) {
    if (!mpeg2) return;
    // A picture's access unit opens with its header group.
    const std::uint8_t* p = d.DataStart();
    if (d.DataLength() < 4 || p[0] || p[1] || p[2] != 1) abort();
    if (p[3] != 0xB3 && p[3] != 0xB8 && p[3] != 0x00) abort();
  });
  fuzzing::RunScript(h, data, size, 2, kHeaders, sizeof kHeaders);
  return 0;
}
