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
  const VAV::eVAV_Status st = d->AttachBuffer(placeholder, n);
  if (st != VAV::StatusSuccess) return st;
  return d->SetDataLength(n);
}

// A commit's answer to bytes it took: a frame was cut, or the frame is not
// complete yet (StatusNeedMoreData, StatusSyncNotFound). Anything else is a
// refusal. For EXPECT_PRED1, which prints the status.
inline bool Taken(VAV::eVAV_Status st) {
  return st == VAV::StatusSuccess || st == VAV::StatusNeedMoreData || st == VAV::StatusSyncNotFound;
}

// Writes one unit; StatusNoRoom etc. from AcquireInput are passed back.
inline VAV::eVAV_Status Commit(VAV::FrameConstructor* c, const std::uint8_t* bytes, std::uint32_t n, double time,
                               std::uint64_t position, std::int32_t status = 0) {
  VAV::SplMediaData d;
  EXPECT_EQ(VAV::StatusSuccess, Want(&d, n));
  const VAV::eVAV_Status st = c->AcquireInput(&d);
  if (st != VAV::StatusSuccess) return st;
  std::copy(bytes, bytes + n, d.DataStart());
  EXPECT_EQ(VAV::StatusSuccess, d.SetDataLength(n));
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
  EXPECT_EQ(VAV::StatusSuccess, c->ReleaseOutput(&d));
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
