// A frame constructor driven by a script: chunk sizes and bytes, end of
// stream, Clear, DiscardPartialInput, playback rate, and a consumer that
// holds a frame while input goes on. Invariants: every frame handed out lies
// inside the buffer, keeps its bytes until released, and (MPEG-2) begins
// with the start code that opens a picture's header group.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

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

const double kRates[] = {1.0, 3.5, 5.0, -1.0, -3.5, 0.0, 2.0, -8.0};

struct Harness {
  Harness(FrameConstructor* constructor, bool isMpeg2) : c(constructor), mpeg2(isMpeg2) {}
  FrameConstructor* c;
  bool mpeg2;
  SplMediaData held;
  bool holding = false;
  std::vector<std::uint8_t> heldCopy;

  void CheckFrame(const MediaData& d) {
    const std::uint8_t* start = c->Buffer();
    const std::uint64_t end = reinterpret_cast<std::uintptr_t>(start) + c->BufferSize() + 4;
    const std::uint64_t a = reinterpret_cast<std::uintptr_t>(d.DataStart());
    if (a < reinterpret_cast<std::uintptr_t>(start) || a + d.DataLength() > end) abort();
    if (d.DataLength() == 0) abort();
    if (mpeg2) {
      const std::uint8_t* p = d.DataStart();
      if (d.DataLength() < 4 || p[0] || p[1] || p[2] != 1) abort();
      if (p[3] != 0xB3 && p[3] != 0xB8 && p[3] != 0x00) abort();
    }
  }
  void Take() {
    if (holding) return;
    if (c->AcquireOutput(&held) == StatusSuccess) {
      CheckFrame(held);
      holding = true;
      heldCopy.assign(held.DataStart(), held.DataStart() + held.DataLength());
    }
  }
  void Release() {
    if (!holding) return;
    if (held.DataLength() != heldCopy.size() || std::memcmp(held.DataStart(), heldCopy.data(), heldCopy.size())) abort();
    c->ReleaseOutput(&held);
    holding = false;
  }
  // A seek or a clear drops every queued frame: the consumer lets go first.
  void Drop() {
    if (holding) Release();
  }
  void Commit(const std::uint8_t* bytes, std::size_t n, std::uint64_t position, std::int32_t status) {
    SplMediaData d;
    static std::uint8_t placeholder[4096];
    d.AttachBuffer(placeholder, sizeof placeholder);
    d.SetDataLength(static_cast<std::uint32_t>(n));
    if (c->AcquireInput(&d) != StatusSuccess) {
      Release();
      return;
    }
    if (d.DataLength() != 0 || d.BufferCapacity() != n) abort();
    if (n) std::memcpy(d.DataStart(), bytes, n);
    d.SetDataLength(static_cast<std::uint32_t>(n));
    d.SetTimeRange(static_cast<double>(position) / 1000.0, -1.0);
    d.SetSourcePosition(position);
    c->CommitInput(&d, status);
  }
};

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
  Harness h(c, mpeg2);
  std::size_t at = 2;
  std::uint64_t position = 1;
  while (at < size) {
    const std::uint8_t op = data[at++];
    switch (op >> 5) {
      case 0:
      case 1:
      case 2: {  // a unit of the following bytes
        const std::size_t n = std::min<std::size_t>((op & 0x3F) + 1, size - at);
        h.Commit(data + at, n, position, 0);
        at += n;
        position += n;
        break;
      }
      case 3:
        h.Commit(kHeaders, sizeof kHeaders, position, 0);
        position += sizeof kHeaders;
        break;
      case 4:
        c->CommitInput(nullptr, (op & 1) ? 1 : 0);
        break;
      case 5:
        h.Drop();
        if (op & 1) c->Clear(); else c->DiscardPartialInput();
        break;
      case 6:
        h.Drop();
        c->SetPlaybackRate(kRates[op & 7]);
        break;
      default:
        if (op & 1) h.Release(); else h.Take();
        break;
    }
    if (c->ReadyFrames() > c->QueuedFrames()) abort();
    h.Take();
    if (op & 0x10) h.Release();
  }
  // End of stream: every frame comes out.
  for (int guard = 0; guard < 100000; ++guard) {
    const eVAV_Status st = c->CommitInput(nullptr, 1);
    h.Take();
    h.Release();
    if (st == StatusStreamFinished) break;
  }
  h.Release();
  return 0;
}
