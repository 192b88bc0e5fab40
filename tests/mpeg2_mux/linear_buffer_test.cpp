// The per-track ring: time stamps on commit, chunk building, partial release,
// and a randomised round trip through a tiny ring.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "mpeg2_mux/chunk_writer.h"
#include "mux_test_util.h"

using namespace VAV;
using m2test::VectorWriter;

namespace {

struct Writer {
  VectorWriter sink;
  MPEG2ChunkWriter w;
  Writer(int32_t streamType, uint32_t ring, uint32_t largest, uint8_t mask = 0, double frameRate = 25,
         int32_t bitRate = 128000) {
    MPEG2ChunkWriterParams p;
    p.ringSize = ring;
    p.largestSample = largest;
    p.descriptorCount = 2;
    p.chunkMask = mask;
    p.dataWriter = &sink;
    p.streamType = streamType;
    p.frameRate = frameRate;
    p.bitRate = bitRate;
    EXPECT_EQ(w.Setup(&p), StatusSuccess);
  }
  eVAV_Status Push(const std::vector<uint8_t>& au, double start, double end) {
    MediaData d;
    eVAV_Status st = w.AcquireInput(&d);
    if (st != StatusSuccess) return st;
    if (au.size() > d.BufferCapacity()) return StatusNoRoom;
    if (!au.empty()) std::memcpy(d.DataStart(), au.data(), au.size());
    EXPECT_EQ(StatusSuccess, d.SetDataLength(static_cast<uint32_t>(au.size())));
    d.SetTimeRange(start, end);
    return w.CommitInput(&d, 0);
  }
};

TEST(LinearBuffer, SetupRefusals) {
  VectorWriter sink;
  MPEG2ChunkWriter w;
  MPEG2ChunkWriterParams p;
  p.dataWriter = &sink;
  p.ringSize = 1000;
  p.largestSample = 100;
  EXPECT_EQ(w.Setup(&p), StatusInvalidSettings);  // no descriptors
  p.descriptorCount = 1;
  p.largestSample = 2000;
  EXPECT_EQ(w.Setup(&p), StatusInvalidSettings);  // a unit larger than the ring
  p.largestSample = 100;
  p.dataWriter = nullptr;
  EXPECT_EQ(w.Setup(&p), StatusNullArgument);
  MediaBufferParams wrong;
  EXPECT_EQ(w.Setup(&wrong), StatusNullArgument);
  EXPECT_EQ(w.Halt(), StatusNoImplementation);
  MediaData d;
  EXPECT_EQ(w.AcquireOutput(&d), StatusNoImplementation);
}

TEST(LinearBuffer, CommitTimes) {
  Writer v(2, 1 << 16, 4096);
  // The first unit needs a time.
  EXPECT_EQ(v.Push(std::vector<uint8_t>(10), -1, -1), StatusInvalidSettings);
  ASSERT_EQ(v.Push(std::vector<uint8_t>(10), 2.0, 1.96), StatusSuccess);
  double t = 0;
  ASSERT_EQ(v.w.PeekChunkTime(&t), StatusSuccess);
  EXPECT_DOUBLE_EQ(t, 1.96);
  ChunkDescriptor c;
  c.size = 10;
  ASSERT_EQ(v.w.GetChunk(&c), StatusSuccess);
  EXPECT_DOUBLE_EQ(c.dts, 1.96);
  EXPECT_DOUBLE_EQ(c.duration, 0.04);
  ASSERT_EQ(v.w.ReleaseChunk(&c), StatusSuccess);
  ASSERT_EQ(v.Push(std::vector<uint8_t>(10), 2.0, 2.04), StatusSuccess);
  c.size = 10;
  ASSERT_EQ(v.w.GetChunk(&c), StatusSuccess);
  EXPECT_DOUBLE_EQ(c.dts, -1);
  EXPECT_DOUBLE_EQ(c.time, 2.0);

  Writer a(3, 1 << 16, 4096);
  ASSERT_EQ(a.Push(std::vector<uint8_t>(418), 1.0, 1.5), StatusSuccess);
  c.size = 418;
  ASSERT_EQ(a.w.GetChunk(&c), StatusSuccess);
  EXPECT_DOUBLE_EQ(c.duration, 0.026125);
  EXPECT_DOUBLE_EQ(c.dts, -1);

  // No bit rate or frame rate: duration 0, never a division by zero.
  Writer z(3, 1 << 16, 4096, 0, 0, 0);
  ASSERT_EQ(z.Push(std::vector<uint8_t>(418), 1.0, 1.5), StatusSuccess);
  c.size = 418;
  ASSERT_EQ(z.w.GetChunk(&c), StatusSuccess);
  EXPECT_EQ(c.duration, 0.0);
  Writer zv(2, 1 << 16, 4096, 0, 0, 0);
  ASSERT_EQ(zv.Push(std::vector<uint8_t>(10), 1.0, 0.9), StatusSuccess);
  c.size = 10;
  ASSERT_EQ(zv.w.GetChunk(&c), StatusSuccess);
  EXPECT_EQ(c.duration, 0.0);
}

TEST(LinearBuffer, PictureTypeScan) {
  struct Row {
    int32_t streamType;
    std::vector<uint8_t> bytes;
    uint32_t flags;
    int32_t offset;
  };
  const std::vector<Row> rows = {
      // sequence header, then a B picture
      {2, {0, 0, 1, 0xB3, 1, 2, 3, 4, 0, 0, 1, 0, 0x00, 0x1C, 0, 0}, ChunkFlagB, 8},
      {2, {0, 0, 1, 0, 0x00, 0x08, 0}, ChunkFlagI, 0},
      {2, {0, 0, 1, 0, 0x00}, ChunkFlagOther, 0},  // too short after the code
      {16, {9, 0, 0, 1, 0xB6, 0x40, 0}, ChunkFlagP, 1},
      {27, {0, 0, 0, 1, 0x65, 0x88}, ChunkFlagI, 0},
      {27, {0, 0, 1, 0x65, 0x88, 0, 0}, ChunkFlagOther, 0},  // 3-byte start code not looked at
      {27, {0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x41, 0}, ChunkFlagOther, 5},
  };
  for (const Row& r : rows) {
    ChunkDescriptor d;
    std::vector<uint8_t> b = r.bytes;
    d.data = b.data();
    d.size = static_cast<int32_t>(b.size());
    MPEG2ChunkWriter::ScanPictureType(r.streamType, &d);
    EXPECT_EQ(d.flags, r.flags) << r.streamType;
    EXPECT_EQ(d.pictureOffset, r.offset) << r.streamType;
  }
}

TEST(LinearBuffer, ChunksAndPartialRelease) {
  Writer v(2, 1 << 16, 4096);
  std::vector<uint8_t> au(1000, 0x11);
  const uint8_t pic[] = {0, 0, 1, 0, 0, 0x10};
  std::memcpy(au.data() + 600, pic, sizeof pic);
  ASSERT_EQ(v.Push(au, 1.0, 0.96), StatusSuccess);
  ChunkDescriptor c;
  c.size = 2000;
  EXPECT_EQ(v.w.GetChunk(&c), StatusNeedMoreData);
  c.size = 500;
  ASSERT_EQ(v.w.GetChunk(&c), StatusSuccess);
  ASSERT_EQ(v.w.ReleaseChunk(&c), StatusSuccess);
  c.size = 500;
  ASSERT_EQ(v.w.GetChunk(&c), StatusSuccess);
  EXPECT_EQ(c.pictureOffset, 100);
  EXPECT_DOUBLE_EQ(c.pts, 1.0);
  EXPECT_NEAR(c.time, 0.98, 1e-12);  // half the duration consumed
  ASSERT_EQ(v.w.CommitInput(nullptr, StatusStreamFinished), StatusSuccess);
  c.size = 2000;
  ASSERT_EQ(v.w.GetChunk(&c), StatusSuccess);
  EXPECT_EQ(c.size, 500);

  Writer w(2, 1 << 16, 4096);
  ASSERT_EQ(w.Push(std::vector<uint8_t>(1000, 1), 1.0, 0.96), StatusSuccess);
  c.size = 500;
  ASSERT_EQ(w.w.ReleaseChunk(&c), StatusSuccess);
  c.size = 500;
  ASSERT_EQ(w.w.CommitInput(nullptr, 1), StatusSuccess);
  ASSERT_EQ(w.w.GetChunk(&c), StatusSuccess);
  EXPECT_LT(c.pts, 0);
  EXPECT_LT(c.dts, 0);
}

TEST(LinearBuffer, ChunkMaskEndsChunks) {
  Writer v(2, 1 << 16, 4096, ChunkFlagI);
  const std::vector<uint8_t> p = {0, 0, 1, 0, 0, 0x10, 9, 9};  // P
  const std::vector<uint8_t> i = {0, 0, 1, 0, 0, 0x08, 9, 9};  // I
  ASSERT_EQ(v.Push(p, 1.0, 0.9), StatusSuccess);
  ASSERT_EQ(v.Push(p, 1.1, 1.0), StatusSuccess);
  ASSERT_EQ(v.Push(i, 1.2, 1.1), StatusSuccess);
  ChunkDescriptor c;
  c.size = 2000;
  ASSERT_EQ(v.w.GetChunk(&c), StatusSuccess);
  EXPECT_EQ(c.size, 16);
}

TEST(LinearBuffer, ClearAndEmptyResetOffsets) {
  // A ring of exactly one largest unit: it can always be lent once empty.
  Writer v(3, 1000, 1000);
  for (int round = 0; round < 5; ++round) {
    ASSERT_EQ(v.Push(std::vector<uint8_t>(1000, static_cast<uint8_t>(round)), 1.0 + round, 9), StatusSuccess) << round;
    MediaData d;
    EXPECT_EQ(v.w.AcquireInput(&d), StatusNoRoom);
    ASSERT_EQ(v.w.WriteChunk(), StatusSuccess);
  }
  ASSERT_EQ(v.Push(std::vector<uint8_t>(700, 1), 9.0, 9.5), StatusSuccess);
  ASSERT_EQ(v.w.Clear(), StatusSuccess);
  EXPECT_EQ(v.w.QueuedBytes(), 0);
  MediaData d;
  ASSERT_EQ(v.w.AcquireInput(&d), StatusSuccess);
  EXPECT_EQ(d.BufferCapacity(), 1000u);
}

// A track that always keeps units queued (a program stream's video, sent
// ahead of its decoding times) goes back to the ring start once that takes
// the largest unit with room to spare, instead of walking the whole ring:
// a ring sized for twenty largest units keeps only the first few resident.
// Every byte still comes out in order.
TEST(LinearBuffer, AlwaysQueuedTrackStaysNearRingStart) {
  constexpr uint32_t kLargest = 1000;
  Writer v(2, 20 * kLargest, kLargest);
  MediaData probe;
  ASSERT_EQ(v.w.AcquireInput(&probe), StatusSuccess);
  const uint8_t* ringStart = probe.DataStart();
  std::vector<uint8_t> in, out;
  uint8_t next = 0;
  int64_t furthest = 0;
  for (int unit = 0; unit < 2000; ++unit) {
    MediaData d;
    ASSERT_EQ(v.w.AcquireInput(&d), StatusSuccess) << unit;
    const uint32_t n = 100 + (unit * 37) % 200;
    for (uint32_t k = 0; k < n; ++k) d.DataStart()[k] = next++;
    in.insert(in.end(), d.DataStart(), d.DataStart() + n);
    furthest = std::max<int64_t>(furthest, d.DataStart() + n - ringStart);
    EXPECT_EQ(StatusSuccess, d.SetDataLength(n));
    d.SetTimeRange(1.0 + unit * 0.04, -1);
    ASSERT_EQ(v.w.CommitInput(&d, 0), StatusSuccess);
    // Sent in packets while about one and a half largest units stay queued.
    while (v.w.QueuedBytes() > 1500) {
      ChunkDescriptor c;
      c.size = 184;
      ASSERT_EQ(v.w.GetChunk(&c), StatusSuccess);
      out.insert(out.end(), c.data, c.data + c.size);
      ASSERT_EQ(v.w.ReleaseChunk(&c), StatusSuccess);
    }
  }
  EXPECT_LE(furthest, 5 * kLargest);
  ASSERT_EQ(v.w.CommitInput(nullptr, StatusStreamFinished), StatusSuccess);
  while (v.w.QueuedBytes() > 0) {
    ChunkDescriptor c;
    c.size = static_cast<int32_t>(std::min<int64_t>(184, v.w.QueuedBytes()));
    ASSERT_EQ(v.w.GetChunk(&c), StatusSuccess);
    out.insert(out.end(), c.data, c.data + c.size);
    ASSERT_EQ(v.w.ReleaseChunk(&c), StatusSuccess);
  }
  EXPECT_EQ(out, in);
}

// Random unit sizes through a ring barely larger than the largest unit, read
// back as random-sized chunks; exact-fit units land right at the ring end.
TEST(LinearBuffer, RandomRoundTrip) {
  std::mt19937 rng(12345);
  for (int trial = 0; trial < 40; ++trial) {
    const uint32_t largest = 64 + rng() % 512;
    const uint32_t ring = largest + rng() % (3 * largest);
    VectorWriter sink;
    MPEG2ChunkWriter w;
    MPEG2ChunkWriterParams p;
    p.ringSize = ring;
    p.largestSample = largest;
    p.descriptorCount = 1;
    p.dataWriter = &sink;
    p.streamType = 3;
    p.bitRate = 128000;
    ASSERT_EQ(w.Setup(&p), StatusSuccess);
    std::vector<uint8_t> in, out;
    uint8_t next = 0;
    int units = 0;
    const int total = 300;
    bool ended = false;
    while (true) {
      const int action = static_cast<int>(rng() % 3);
      if (action < 2 && units < total) {
        MediaData d;
        if (w.AcquireInput(&d) == StatusSuccess) {
          ASSERT_GE(d.BufferCapacity(), largest);
          // Often exactly what is lent, else a random size up to the largest.
          uint32_t n = (rng() % 4 == 0) ? std::min<uint32_t>(d.BufferCapacity(), largest) : 1 + rng() % largest;
          for (uint32_t k = 0; k < n; ++k) d.DataStart()[k] = next++;
          in.insert(in.end(), d.DataStart(), d.DataStart() + n);
          EXPECT_EQ(StatusSuccess, d.SetDataLength(n));
          d.SetTimeRange(1.0 + units, 2.0 + units);
          ASSERT_EQ(w.CommitInput(&d, 0), StatusSuccess);
          ++units;
          continue;
        }
      }
      if (units == total && !ended) {
        ASSERT_EQ(w.CommitInput(nullptr, StatusStreamFinished), StatusSuccess);
        ended = true;
      }
      if (ended && w.QueuedBytes() == 0) break;
      ChunkDescriptor c;
      c.size = 1 + static_cast<int32_t>(rng() % (2 * largest));
      const eVAV_Status st = w.GetChunk(&c);
      if (st == StatusNeedMoreData) {
        ASSERT_FALSE(ended);
        continue;
      }
      ASSERT_EQ(st, StatusSuccess);
      // Fail a "write" now and then: getting the same chunk again must give
      // the same bytes.
      if (rng() % 5 == 0) {
        ChunkDescriptor again;
        std::vector<uint8_t> first(c.data, c.data + c.size);
        again.size = static_cast<int32_t>(first.size());
        ASSERT_EQ(w.GetChunk(&again), StatusSuccess);
        ASSERT_EQ(std::vector<uint8_t>(again.data, again.data + again.size), first);
      }
      out.insert(out.end(), c.data, c.data + c.size);
      ASSERT_EQ(w.ReleaseChunk(&c), StatusSuccess);
    }
    ASSERT_EQ(out.size(), in.size()) << trial;
    ASSERT_EQ(out, in) << trial;
  }
}

}  // namespace
