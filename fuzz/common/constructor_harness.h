// The script that drives a frame constructor in the constructor fuzz targets:
// units of the fuzzer's bytes, end of stream, Clear, DiscardPartialInput,
// playback rate, and a consumer that holds a frame while input goes on.
// Invariants: every frame handed out lies inside the buffer, keeps its bytes
// until released, and (where `check` says so) begins as its format requires.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "frame_constructors/video_frame_constructor.h"

namespace fuzzing {

using namespace VAV;

inline const double kRates[] = {1.0, 3.5, 5.0, -1.0, -3.5, 0.0, 2.0, -8.0};

struct Harness {
  // `check` sees every frame handed out; it aborts on a frame its format forbids.
  Harness(FrameConstructor* constructor, std::function<void(const MediaData&)> check)
      : c(constructor), checkFormat(std::move(check)) {}
  FrameConstructor* c;
  std::function<void(const MediaData&)> checkFormat;
  SplMediaData held;
  bool holding = false;
  std::vector<std::uint8_t> heldCopy;

  void CheckFrame(const MediaData& d) {
    const std::uint8_t* start = c->Buffer();
    const std::uint64_t end = reinterpret_cast<std::uintptr_t>(start) + c->BufferSize() + 4;
    const std::uint64_t a = reinterpret_cast<std::uintptr_t>(d.DataStart());
    if (a < reinterpret_cast<std::uintptr_t>(start) || a + d.DataLength() > end) abort();
    if (d.DataLength() == 0) abort();
    if (checkFormat) checkFormat(d);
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
    // The frame handed out is still the oldest: its release cannot be refused.
    if (c->ReleaseOutput(&held) != StatusSuccess) abort();
    holding = false;
  }
  // A seek or a clear drops every queued frame: the consumer lets go first.
  void Drop() {
    if (holding) Release();
  }
  void Commit(const std::uint8_t* bytes, std::size_t n, std::uint64_t position, std::int32_t status) {
    SplMediaData d;
    static std::uint8_t placeholder[4096];
    // The wanted size travels as the data length of a placeholder view.
    if (d.AttachBuffer(placeholder, sizeof placeholder) != StatusSuccess ||
        d.SetDataLength(static_cast<std::uint32_t>(n)) != StatusSuccess) {
      abort();
    }
    if (c->AcquireInput(&d) != StatusSuccess) {
      Release();
      return;
    }
    // The room lent is at least what was asked (the MP4 build lends all free room).
    if (d.DataLength() != 0 || d.BufferCapacity() < n) abort();
    if (n) std::memcpy(d.DataStart(), bytes, n);
    if (d.SetDataLength(static_cast<std::uint32_t>(n)) != StatusSuccess) abort();
    d.SetTimeRange(static_cast<double>(position) / 1000.0, -1.0);
    d.SetSourcePosition(position);
    // Fuzzed bytes may hold no frame or be refused: only crashes and the
    // invariants checked here count.
    static_cast<void>(c->CommitInput(&d, status));
  }
};


// Runs the script in data[at..size) against `c`, then ends the stream and
// takes every frame out.
inline void RunScript(Harness& h, const std::uint8_t* data, std::size_t size, std::size_t at,
                      const std::uint8_t* headers, std::size_t headerSize) {
  FrameConstructor* c = h.c;
  std::uint64_t position = 1;
  // After end of stream a pin refuses samples until a seek or the next run
  // starts the constructor again, so no data follows it here either.
  bool ended = false;
  while (at < size) {
    const std::uint8_t op = data[at++];
    switch (op >> 5) {
      case 0:
      case 1:
      case 2: {  // a unit of the following bytes
        const std::size_t n = std::min<std::size_t>((op & 0x3F) + 1, size - at);
        if (!ended) h.Commit(data + at, n, position, 0);
        at += n;
        position += n;
        break;
      }
      case 3:
        if (!ended) h.Commit(headers, headerSize, position, 0);
        position += headerSize;
        break;
      case 4:
        // As for data: what the constructor answers to the script is not checked.
        static_cast<void>(c->CommitInput(nullptr, (op & 1) ? 1 : 0));
        ended = ended || (op & 1);
        break;
      case 5:
        h.Drop();
        // Neither can be refused by a constructor that is set up.
        if ((op & 1 ? c->Clear() : c->DiscardPartialInput()) != StatusSuccess) abort();
        ended = false;
        break;
      case 6:
        h.Drop();
        if (c->SetPlaybackRate(kRates[op & 7]) != StatusSuccess) abort();  // every rate listed is valid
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
}

}  // namespace fuzzing
