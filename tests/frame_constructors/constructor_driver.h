// Drives a frame constructor the way a multiplexer pin does: acquire room,
// write, commit; take every ready frame out.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "frame_constructors/video_frame_constructor.h"

namespace fcon_test {

struct Frame {
  std::vector<std::uint8_t> bytes;
  double start = -1.0;
  std::uint32_t type = 0;
  std::uint64_t position = 0;
  bool operator==(const Frame& o) const { return bytes == o.bytes && type == o.type; }
};

inline VAV::eVAV_Status Want(VAV::SplMediaData* d, std::uint32_t n) {
  static std::uint8_t placeholder[1 << 16];
  if (n > sizeof placeholder) n = sizeof placeholder;
  d->AttachBuffer(placeholder, n);
  return d->SetDataLength(n);
}

// Writes one unit; StatusNoRoom etc. from AcquireInput are passed back.
inline VAV::eVAV_Status Commit(VAV::FrameConstructor* c, const std::uint8_t* bytes, std::uint32_t n, double time,
                               std::uint64_t position, std::int32_t status = 0) {
  VAV::SplMediaData d;
  Want(&d, n);
  const VAV::eVAV_Status st = c->AcquireInput(&d);
  if (st != VAV::StatusSuccess) return st;
  std::copy(bytes, bytes + n, d.DataStart());
  d.SetDataLength(n);
  d.SetTimeRange(time, time >= 0 ? time + 0.04 : -1.0);
  d.SetSourcePosition(position);
  return c->CommitInput(&d, status);
}

inline bool TakeOne(VAV::FrameConstructor* c, std::vector<Frame>* out) {
  VAV::SplMediaData d;
  if (c->AcquireOutput(&d) != VAV::StatusSuccess) return false;
  Frame f;
  f.bytes.assign(d.DataStart(), d.DataStart() + d.DataLength());
  f.start = d.StartTime();
  f.type = d.CodingType();
  f.position = d.SourcePosition();
  out->push_back(f);
  c->ReleaseOutput(&d);
  return true;
}

inline void Drain(VAV::FrameConstructor* c, std::vector<Frame>* out) {
  while (TakeOne(c, out)) {
  }
}

// Cuts what is buffered (null commits), then ends the stream and cuts the rest.
inline void Finish(VAV::FrameConstructor* c, std::vector<Frame>* out) {
  Drain(c, out);
  while (c->CommitInput(nullptr, 0) == VAV::StatusSuccess) Drain(c, out);
  for (int guard = 0; guard < 1000000; ++guard) {
    const VAV::eVAV_Status st = c->CommitInput(nullptr, 1);
    Drain(c, out);
    if (st == VAV::StatusStreamFinished) break;
  }
  Drain(c, out);
}

inline VAV::eVAV_Status SetUpConstructor(VAV::FrameConstructor* c, std::uint32_t bufferSize, VAV::Mpeg2TrackInfo* info = nullptr) {
  VAV::FrameConstructorParams p;
  p.bufferSize = bufferSize;
  p.frameCount = 1;
  p.trackInfo = info;
  return c->Setup(&p);
}

}  // namespace fcon_test
