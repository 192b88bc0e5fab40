// The checker on small program streams made here byte by byte, where what it
// must find is known exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "m2check.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr double kMuxRate = 1000000;  // bytes/s

void Append(Bytes* b, const Bytes& more) { b->insert(b->end(), more.begin(), more.end()); }

// A pack header with its SCR (seconds, 90 kHz base, no extension) and the rate.
Bytes PackHeader(double scr) {
  const uint64_t s = static_cast<uint64_t>(std::llround(scr * 90000));
  const uint32_t rate = static_cast<uint32_t>(kMuxRate / 50);
  return {0x00,
          0x00,
          0x01,
          0xBA,
          static_cast<uint8_t>(0x44 | (s >> 27 & 0x38) | (s >> 28 & 3)),
          static_cast<uint8_t>(s >> 20),
          static_cast<uint8_t>((s >> 12 & 0xF8) | 4 | (s >> 13 & 3)),
          static_cast<uint8_t>(s >> 5),
          static_cast<uint8_t>((s << 3 & 0xF8) | 4),
          0x01,
          static_cast<uint8_t>(rate >> 14),
          static_cast<uint8_t>(rate >> 6),
          static_cast<uint8_t>(rate << 2 | 3),
          0xF8};
}

// A video PES packet, with a PTS when `pts` is not negative.
Bytes Pes(const Bytes& es, double pts) {
  Bytes h = {0x00, 0x00, 0x01, 0xE0, 0, 0, 0x80, 0x00, 0x00};
  if (pts >= 0) {
    const uint64_t t = static_cast<uint64_t>(std::llround(pts * 90000));
    h[7] = 0x80;
    h[8] = 5;
    Append(&h, {static_cast<uint8_t>(0x21 | (t >> 29 & 0x0E)), static_cast<uint8_t>(t >> 22),
                static_cast<uint8_t>(t >> 14 | 1), static_cast<uint8_t>(t >> 7), static_cast<uint8_t>(t << 1 | 1)});
  }
  const size_t length = h.size() - 6 + es.size();
  h[4] = static_cast<uint8_t>(length >> 8);
  h[5] = static_cast<uint8_t>(length);
  Append(&h, es);
  return h;
}

// A picture of `structure` (1 top field, 2 bottom field, 3 frame): header,
// picture coding extension and a slice of filler.
Bytes Picture(int structure) {
  Bytes p = {0x00, 0x00, 0x01, 0x00, 0x00, 0x0F, 0xFF, 0xF8,                                       // picture header
             0x00, 0x00, 0x01, 0xB5, 0x8F, 0xFF, static_cast<uint8_t>(0xF0 | structure), 0x80, 0x80,  // coding extension
             0x00, 0x00, 0x01, 0x01};
  p.insert(p.end(), 100, 0x55);
  return p;
}

// A sequence header at 25 frames/s.
const Bytes kSequenceHeader = {0x00, 0x00, 0x01, 0xB3, 0x16, 0x00, 0xF0, 0x23, 0xFF, 0xFF, 0xE0, 0x18};

// Units without their own time stamp follow the one before by its duration:
// a field picture lasts a field period, half a frame period. A frame's second
// field, stamped nowhere, decodes 20 ms after the stamped first (at 25
// frames/s), and the next frame's first field 20 ms after that; each arrives
// 10 ms after those times, so both are late. Coded as frames the same bytes
// decode 40 ms apart and all arrive in time. (Timed a frame period after its
// first, the second field was never late; a frame period after the second,
// the next frame's first field was not either.)
TEST(M2Check, FieldPicturesDecodeAFieldPeriodApart) {
  struct Case {
    const char* name;
    int first, second;  // picture_structure of each frame's two pictures
    int late;
  } const cases[] = {{"field pictures", 1, 2, 2}, {"frame pictures", 3, 3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double dts = 0.5;
    Bytes ps = PackHeader(0.4);
    Bytes first = kSequenceHeader;
    Append(&first, Picture(c.first));
    Append(&ps, Pes(first, dts));
    // The frame's second picture arrives 30 ms after the first's decoding time,
    Append(&ps, PackHeader(dts + 0.030));
    Append(&ps, Pes(Picture(c.second), -1));
    // and the next frame's two 50 ms after it.
    Append(&ps, PackHeader(dts + 0.050));
    Bytes next = Picture(c.first);
    Append(&next, Picture(c.second));
    Append(&ps, Pes(next, -1));
    Append(&ps, {0x00, 0x00, 0x01, 0xB9});

    m2check::Options o;
    o.requireSystemHeader = false;
    const m2check::Report r = m2check::Check(ps.data(), ps.size(), o);
    const m2check::StreamReport* v = r.Stream("video");
    ASSERT_NE(v, nullptr) << r.Summary();
    EXPECT_EQ(v->units, 4) << r.Summary();
    EXPECT_EQ(v->lateUnits, c.late) << r.Summary();
    if (c.late) {
      // 10 ms, and the few bytes' own time at the multiplex rate.
      EXPECT_NEAR(v->worstLate, 0.010, 0.001) << r.Summary();
    }
  }
}

}  // namespace
