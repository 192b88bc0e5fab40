// Encoder core: the worked values of set-up, refusals, frame formatting,
// scalefactors and scfsi, relocation, and the mended faults.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mpa_l3_parser.h"
#include "mpa_test_util.h"
#include "vav/mpa/mpaenc.h"

using namespace VAV;
using mpatest::EncodeParams;
using mpatest::Encoder;

namespace {

// One row of the set-up table: the inputs, the expected result code, then the expected state. Rows
// for refusals stop at the result; the remaining members are zero and are not looked at.
struct InitCase {
  int rate, channels;
  unsigned flags;
  int layer, kbps, stereoMode, mpeg1Syntax;
  int result;
  int mpegId, samplingIndex, bitRateIndex, samplesPerFrame, frameBytes, rateShift, stereoModeAfter;
};

// A refusal's reason tells this encoder's own limits (legal streams it does
// not make) from rates the standard does not allow.
TEST(MpaEncInit, RefusalReasonsSayWhoseRuleTheyAre) {
  struct Case {
    int rate, channels, layer, kbps;
    const char* words;
  } const cases[] = {
      {44100, 2, 1, 32, "this encoder does not code Layer I at 32 kbit/s"},
      {22050, 1, 1, 32, "this encoder does not code Layer I at 32 kbit/s"},
      {48000, 2, 2, 0, "not coded by this encoder"},
      {44100, 1, 2, 224, "bit rate not allowed for this layer, sampling rate and channel mode"},
      {48000, 2, 2, 80, "bit rate not allowed for this layer, sampling rate and channel mode"},
      {44100, 2, 1, 100, "bit rate not allowed for this layer, sampling rate and channel mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz " << c.channels << " ch layer " << c.layer << " " << c.kbps);
    const char* why = MpaRefusalReason(c.rate, c.channels, 0, c.layer, c.kbps, 0);
    ASSERT_NE(why, nullptr);
    // The reason is searched for the words instead of compared whole, so text around them can
    // change without breaking the test.
    EXPECT_NE(std::string(why).find(c.words), std::string::npos) << why;
  }
  // Layer I's next rate is taken.
  EXPECT_EQ(MpaRefusalReason(44100, 2, 0, 1, 64, 0), nullptr);
}

TEST(MpaEncInit, WorkedValuesAndRefusals) {
  const InitCase cases[] = {
      // rate, ch, flags, layer, kbit/s, mode, mpeg1 -> result, mpegId, sampling, index, samples, bytes, shift, mode
      {44100, 2, 0, 2, 128, 1, 0, 0, 1, 0, 8, 1152, 417, 0, 1},
      {48000, 2, 0, 2, 128, 1, 0, 0, 1, 1, 8, 1152, 384, 0, 1},
      {44100, 2, 0, 1, 384, 1, 0, 0, 1, 0, 12, 384, 416, 0, 1},
      {48000, 1, 0, 2, 64, 0, 0, 0, 1, 1, 4, 1152, 192, 0, 0},
      {22050, 2, 0, 2, 64, 1, 0, 0, 0, 0, 8, 1152, 417, 0, 1},
      {8000, 1, 0, 2, 32, 0, 0, 0, 0, 2, 4, 576, 288, 1, 0},
      {11025, 2, 0, 2, 128, 1, 1, 0, 1, 0, 8, 288, 417, 2, 1},
      {22050, 2, 0, 1, 64, 1, 1, 0, 1, 0, 2, 192, 0, 1, 1},
      {44100, 1, 0, 2, 32, 0, 0, 0, 1, 0, 1, 1152, 104, 0, 0},   // single channel at 32 kbit/s
      {44100, 2, 0, 1, 128, 3, 0, 0, 1, 0, 4, 384, 0, 0, 1},     // Layer I has no intensity
      {44100, 2, 0, 2, 128, 3, 0, 0, 1, 0, 8, 1152, 417, 0, 1},  // 64 per channel: intensity off
      {44100, 2, 0, 2, 96, 3, 0, 0, 1, 0, 6, 1152, 313, 0, 3},   // 48 per channel: stays
      {48000, 6, 0, 2, 384, 3, 0, 0, 1, 1, 14, 1152, 1152, 0, 1},
      {24000, 6, 0, 2, 384, 1, 0, 0, 1, 1, 14, 576, 1152, 1, 1},  // an extension needs the MPEG-1 syntax
      {8000, 4, 0, 2, 256, 1, 0, 0, 1, 2, 12, 288, 1152, 2, 1},
      {44100, 2, 0, 3, 128, 3, 0, 0, 1, 0, 9, 1152, 417, 0, 3},  // Layer III keeps the per-frame mid/side choice
      {22050, 2, 0, 3, 64, 1, 0, 0, 0, 0, 8, 576, 208, 0, 1},
      {8000, 1, 0, 3, 32, 0, 0, 0, 0, 2, 4, 288, 144, 1, 0},
      {11025, 2, 0, 3, 128, 1, 1, 0, 1, 0, 9, 288, 417, 2, 1},
      {44100, 2, 0, 1, 32, 1, 0, 8},   // Layer I at 32 kbit/s
      {44100, 2, 0, 2, 0, 1, 0, 8},    // free format
      {44100, 1, 0, 2, 224, 0, 0, 8},  // Layer II mono above 192
      {44100, 2, 0, 2, 32, 1, 0, 8},   // Layer II two channels at 32, 48, 56 or 80: single channel only
      {48000, 2, 0, 2, 80, 3, 0, 8},
      {44100, 2, 0, 2, 100, 1, 0, 8},  // not a table rate
      {44000, 2, 0, 2, 128, 1, 0, 8},
      {44100, 2, 0, 4, 128, 1, 0, 8},
      {44100, 3, 0, 1, 128, 1, 0, 9},   // three base channels
      {48000, 5, 0x18, 2, 384, 1, 0, 8},
      {48000, 1, 0x40, 2, 64, 0, 0, 8},
      {48000, 3, 0x42, 2, 192, 1, 0, 8},  // 2/0 with LFE: no extension to carry it
      {48000, 2, 0x44, 2, 192, 1, 0, 8},  // 1/0 with LFE
      {48000, 2, 0x56, 2, 384, 1, 0, 8},  // flags for six channels, two given
      {48000, 7, 0, 2, 384, 1, 0, 8},
  };
  for (const InitCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz " << c.channels << " ch flags " << c.flags << " layer " << c.layer
                                    << " " << c.kbps << " kbit/s");
    std::size_t size = 0;
    // With a null state the call checks the configuration and reports the size to allocate; the
    // second call, with memory, must report the same size.
    const int r = MpaEncInit(nullptr, c.rate, c.channels, c.flags, c.layer, c.kbps, 0, c.stereoMode, 0, c.mpeg1Syntax, 0,
                             0, &size);
    ASSERT_EQ(r, c.result);
    if (r) continue;
    std::vector<unsigned char> block(size + 64);
    // Rounds the address up to a multiple of 64, which is why 64 spare bytes are allocated. An
    // address ending in 0x11 becomes one ending in 0x40.
    auto* st = reinterpret_cast<MpaEncState*>((reinterpret_cast<uintptr_t>(block.data()) + 63) & ~uintptr_t{63});
    std::size_t size2 = 0;
    ASSERT_EQ(MpaEncInit(st, c.rate, c.channels, c.flags, c.layer, c.kbps, 0, c.stereoMode, 0, c.mpeg1Syntax, 0, 0, &size2),
              0);
    EXPECT_EQ(size, size2);
    EXPECT_EQ(st->mpegId, c.mpegId);
    EXPECT_EQ(st->samplingIndex, c.samplingIndex);
    EXPECT_EQ(st->bitRateIndex, c.bitRateIndex);
    EXPECT_EQ(st->samplesPerFrame, c.samplesPerFrame);
    // Zero in the table means the row makes no statement about the frame length.
    if (c.frameBytes) {
      EXPECT_EQ(st->configuredFrameBytes, c.frameBytes);
    }
    EXPECT_EQ(st->rateShift, c.rateShift);
    EXPECT_EQ(st->stereoModeConfigured, c.stereoModeAfter);
    // The getters must return 0 and agree with the fields; starting from -1 shows that the first
    // one really wrote its output.
    std::int32_t v = -1;
    EXPECT_EQ(MpaGetMpegId(st, &v), 0);
    EXPECT_EQ(v, c.mpegId);
    EXPECT_EQ(MpaGetRateShift(st, &v), 0);
    EXPECT_EQ(v, c.rateShift);
    EXPECT_EQ(MpaGetFrameBytes(st, &v), 0);
    EXPECT_EQ(v, st->configuredFrameBytes);
  }
}

// In every row base + mc + lfe equals the channel count, as in 2 + 3 + 1 = 6. Flags of 0 leave the
// layout to be chosen from the count, so six channels come out the same with 0 and with 0x56.
// Surround 1, 2 and 3 go with the flags 0x08, 0x10 and 0x20.
TEST(MpaEncInit, ChannelConfigurations) {
  struct C {
    int channels;
    unsigned flags;
    int config, base, mc, centre, surround, lfe;
  };
  const C cases[] = {
      {1, 0, 100, 1, 0, 0, 0, 0},       {2, 0, 200, 2, 0, 0, 0, 0},       {3, 0, 300, 2, 1, 1, 0, 0},
      {4, 0, 300, 2, 1, 1, 0, 1},       {5, 0, 320, 2, 3, 1, 2, 0},       {6, 0x56, 320, 2, 3, 1, 2, 1},
      {6, 0, 320, 2, 3, 1, 2, 1},       {3, 0x0A, 210, 2, 1, 0, 1, 0},    {4, 0x22, 202, 2, 2, 0, 3, 0},
      {5, 0x26, 302, 2, 3, 1, 3, 0},    {4, 0x0E, 310, 2, 2, 1, 1, 0},    {4, 0x4A, 210, 2, 1, 0, 1, 1},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " ch flags " << c.flags);
    EncodeParams p;
    p.channels = c.channels;
    p.flags = c.flags;
    // Layer II refuses a single channel at 384 kbit/s, so the mono row uses 192.
    p.kbps = c.channels == 1 ? 192 : 384;
    Encoder e(p);
    ASSERT_EQ(e.init_result, 0);
    EXPECT_EQ(e.st->mcConfig, c.config);
    EXPECT_EQ(e.st->baseChannels, c.base);
    EXPECT_EQ(e.st->mcChannels, c.mc);
    EXPECT_EQ(e.st->centre, c.centre);
    EXPECT_EQ(e.st->surround, c.surround);
    EXPECT_EQ(e.st->lfe, c.lfe);
  }
}

TEST(MpaEncInit, SmallHelpers) {
  std::int32_t n = 0;
  // The two helpers report differently: MpaFrameSamples returns 0 for success and 5 for a null
  // pointer, while MpaBitRateIndex returns 1 when the rate is allowed and 0 when it is not.
  EXPECT_EQ(MpaFrameSamples(nullptr, 1, 2, 0), 5);
  EXPECT_EQ(MpaFrameSamples(&n, 0, 3, 1), 0);
  // Layer III in the low-rate syntax has 576 samples per frame, and a rate shift of 1 halves that
  // to 288.
  EXPECT_EQ(n, 288);
  EXPECT_EQ(MpaFrameSamples(&n, 1, 1, 0), 0);
  EXPECT_EQ(n, 384);
  std::int32_t idx = 0;
  EXPECT_EQ(MpaBitRateIndex(1, 2, 2, 192, &idx), 1);
  EXPECT_EQ(idx, 10);
  EXPECT_EQ(MpaBitRateIndex(0, 2, 2, 8, &idx), 1);
  EXPECT_EQ(idx, 1);
  // Refused for Layer II because a single channel stops at 192 kbit/s; the next call is refused
  // because 56 is for a single channel only.
  EXPECT_EQ(MpaBitRateIndex(1, 2, 1, 256, &idx), 0);
  EXPECT_EQ(MpaBitRateIndex(1, 2, 2, 56, &idx), 0);
  EXPECT_EQ(MpaBitRateIndex(1, 2, 1, 56, &idx), 1);
  EXPECT_EQ(MpaBitRateIndex(0, 2, 2, 56, &idx), 1);  // the lower sampling frequencies have no such pairs
  EncodeParams p;  // 48 kHz Layer II: 144 x kbit/s / 48 bytes per frame
  Encoder e(p);
  ASSERT_EQ(e.init_result, 0);
  // Even index 1, 32 kbit/s, needs 96 bytes, so 10 bytes shows the result being held at 1 instead
  // of falling to 0, the free format.
  EXPECT_EQ(MpaIndexBelowBytes(e.st, 10), 1);
  EXPECT_EQ(MpaIndexBelowBytes(e.st, 400), 8);  // 128 kbit/s: 384 bytes
  // 385 bytes do not fit the 384 of index 8, so the next one up is taken, 160 kbit/s with 480
  // bytes. 5000 is beyond the largest frame, 1152 bytes, and is held at index 14.
  EXPECT_EQ(MpaIndexForBytes(e.st, 385), 9);
  EXPECT_EQ(MpaIndexForBytes(e.st, 5000), 14);
}

TEST(MpaEncGetFrame, NullArgumentsWriteNothing) {
  EncodeParams p;
  Encoder e(p);
  ASSERT_EQ(e.init_result, 0);
  std::vector<std::int16_t> pcm(1152 * 2, 0);
  std::vector<std::uint8_t> out(2000, 0x5A);
  // The -7 here and the 0x5A fill are marks: if either changes, a refused call has written
  // something. The frame counter shows that the encoder's state did not advance either.
  std::int32_t len = -7;
  EXPECT_EQ(MpaEncGetFrame(nullptr, &len, out.data(), e.st), 5);
  EXPECT_EQ(MpaEncGetFrame(pcm.data(), nullptr, out.data(), e.st), 5);
  EXPECT_EQ(MpaEncGetFrame(pcm.data(), &len, nullptr, e.st), 5);
  EXPECT_EQ(MpaEncGetFrame(pcm.data(), &len, out.data(), nullptr), 5);
  EXPECT_EQ(len, -7);
  for (auto b : out) ASSERT_EQ(b, 0x5A);
  EXPECT_EQ(e.st->frameCounter, 0);
}

TEST(MpaEncGetFrame, HeaderBytesLengthAndNothingOutsideTheFrame) {
  EncodeParams p;
  p.channels = 1;
  p.kbps = 64;
  p.stereoMode = 0;
  Encoder e(p);
  ASSERT_EQ(e.init_result, 0);
  const auto pcm = mpatest::MakeSignal(1, 48000, 1152, 1);
  // The frame is 144 x 64 / 48 = 192 bytes and sits between two guards of 16 bytes.
  std::vector<std::uint8_t> buf(192 + 32, 0xEE);
  std::int32_t len = 0;
  ASSERT_EQ(MpaEncGetFrame(pcm.data(), &len, buf.data() + 16, e.st), 0);
  EXPECT_EQ(len, 192);
  EXPECT_EQ(buf[16], 0xFF);
  // 0xFC after 0xFF is the rest of the sync word, MPEG-1, Layer II and a protection bit of 0,
  // meaning a CRC follows. In 0x44 the first 4 is the bit rate index for 64 kbit/s and the second
  // selects 48 kHz without padding; the top bits of 0xC0 say single channel.
  EXPECT_EQ(buf[17], 0xFC);
  EXPECT_EQ(buf[18], 0x44);
  EXPECT_EQ(buf[19], 0xC0);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(buf[i], 0xEE);
  for (int i = 16 + 192; i < 16 + 192 + 16; ++i) EXPECT_EQ(buf[i], 0xEE);
  const auto f = mpatest::ParseFrame(buf.data() + 16, 192, false);
  ASSERT_TRUE(f.ok) << f.error;
  EXPECT_EQ(f.crcStored, f.crcComputed);
  EXPECT_TRUE(f.tailZero);
}

// The model's Layer I block is the last 1024 input samples, in order.
TEST(Layer1Window, ModelBlockIsTheLastInputSamples) {
  EncodeParams p;
  p.layer = 1;
  p.kbps = 256;
  Encoder e(p);
  ASSERT_EQ(e.init_result, 0);
  std::vector<std::int16_t> pcm(384 * 2 * 4);
  // A ramp that names its own position: sample k is k on the left and -k on the right, so a
  // shifted, reversed or swapped window shows at once. The -1 turns unsigned in the product, and
  // the narrowing to 16 bits brings back -k.
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>(i / 2 * (i % 2 ? -1 : 1));
  std::vector<std::uint8_t> out(2000);
  for (int f = 0; f < 4; ++f) {
    std::int32_t len = 0;
    // 768 is one frame of 384 samples for two interleaved channels.
    ASSERT_EQ(MpaEncGetFrame(&pcm[static_cast<std::size_t>(f) * 768], &len, out.data(), e.st), 0);
  }
  // Four frames end at sample 1535, so the window must run from 512 to 1535. The block is longer
  // than two frames, so it can be right only if older input is carried over between calls.
  const int last = 384 * 4 - 1;
  for (int i = 0; i < 1024; ++i) {
    ASSERT_EQ(e.st->window[0][i], static_cast<float>(last - 1023 + i)) << i;
    ASSERT_EQ(e.st->window[1][i], -static_cast<float>(last - 1023 + i)) << i;
  }
}

// A block moved between frames and relocated encodes exactly like one that stayed.
TEST(MpaEncRelocate, MovedBlockEncodesLikeTheOriginal) {
  for (int layer : {1, 2, 3}) {
    EncodeParams p;
    p.layer = layer;
    p.kbps = layer == 1 ? 256 : 192;
    p.stereoMode = layer == 3 ? 3 : 1;
    Encoder a(p), b(p);
    ASSERT_EQ(a.init_result, 0);
    const auto pcm = mpatest::MakeSignal(2, 48000, 1152 * 6, 4);
    const int per = a.st->samplesPerFrame * 2;
    std::vector<unsigned char> other(a.size + 64);
    // The new place is aligned to 64 bytes like the first one.
    auto* moved = reinterpret_cast<MpaEncState*>((reinterpret_cast<uintptr_t>(other.data()) + 63) & ~uintptr_t{63});
    MpaEncState* cur = b.st;
    std::vector<std::uint8_t> fa(2000), fb(2000);
    for (int f = 0; f < 6; ++f) {
      if (f == 3) {
        std::memcpy(static_cast<void*>(moved), cur, b.size);
        // Overwriting the old block makes a pointer that still leads there read rubbish, so a
        // field missed by the relocation is likely to change the output.
        std::memset(static_cast<void*>(cur), 0xCC, b.size);  // the old place is gone
        // The distance is new address minus old, in bytes, and the call is made on the copy, after
        // the copying and before the next frame.
        ASSERT_EQ(MpaEncRelocate(moved, reinterpret_cast<std::uint8_t*>(moved) - reinterpret_cast<std::uint8_t*>(cur)), 0);
        cur = moved;
      }
      std::int32_t la = 0, lb = 0;
      ASSERT_EQ(MpaEncGetFrame(&pcm[static_cast<std::size_t>(f) * per], &la, fa.data(), a.st), 0);
      ASSERT_EQ(MpaEncGetFrame(&pcm[static_cast<std::size_t>(f) * per], &lb, fb.data(), cur), 0);
      ASSERT_EQ(la, lb);
      ASSERT_EQ(0, std::memcmp(fa.data(), fb.data(), la)) << "layer " << layer << " frame " << f;
    }
  }
}

// Fills every part of subband 0 of channel 0 with peaks just under given
// scalefactors and runs the Layer II coding stage on them.
struct ScfProbe {
  Encoder e;
  ScfProbe() : e(EncodeParams{}) {}
  // Needs a successful init. Each of the three parts covers 12 samples, and clearing the subbands
  // first keeps one run's peaks out of the next.
  void run(const float peaks[3]) {
    MpaEncState* s = e.st;
    std::memset(s->subband, 0, sizeof s->subband);
    for (int part = 0; part < 3; ++part) {
      // Sample 5 alone reaches the peak, with a negative sign as 5 is odd; the others reach half
      // of it. The scalefactor must therefore come from the largest magnitude, not the largest
      // value or the first sample.
      for (int i = 0; i < 12; ++i) s->subband[0][12 * part + i][0] = (i % 2 ? -1.0f : 1.0f) * peaks[part] * (i == 5 ? 1.0f : 0.5f);
    }
    // A fixed ratio for every subband, so that the result does not depend on what the
    // psychoacoustic model would find.
    for (auto& row : s->psy.smr) {
      for (float& v : row) v = 10.0f;
    }
    L2Encode(s);
  }
};

TEST(Layer2Scalefactors, IndexAndTransmissionPatterns) {
  ScfProbe probe;
  ASSERT_EQ(probe.e.init_result, 0);
  MpaEncState* s = probe.e.st;
  // The scalefactor of index j: 0 gives 2, 1 gives 1.5874 and 3 gives 1. A larger index is a
  // smaller scalefactor.
  auto sf = [](int j) { return static_cast<float>(2.0 * std::pow(2.0, -j / 3.0)); };
  {
    const float peaks[3] = {1.5f, 2.5f, 0.0f};
    probe.run(peaks);
    // 1.5 -> index 1 (1.5874 is the smallest value above); 2.5 -> index 0; silence -> 62.
    // The pattern (d1 = 1, d2 = -62) keeps the larger scalefactor: part 1 takes index 0.
    EXPECT_EQ(s->scfsi[0][0], 2);
    EXPECT_EQ(s->scf[0][0][0], 0);
  }
  {
    const float peaks[3] = {1.5f, 1.5f, 1.5f};
    probe.run(peaks);
    EXPECT_EQ(s->scf[0][0][0], 1);
    // Silence takes index 62, the smallest scalefactor, even straight after a loud run on the same
    // encoder.
    const float zero[3] = {0.0f, 0.0f, 0.0f};
    probe.run(zero);
    EXPECT_EQ(s->scf[0][0][0], 62);
  }
  struct P {
    int a, b, c, scfsi, s0, s1, s2;
  };
  // The scfsi code says which parts share: 0 sends all three, 1 shares the first two, 2 shares all
  // and 3 shares the last two. Parts that share take the lowest index among them, the largest
  // scalefactor, so no sample exceeds it: 30, 20, 19 becomes 30, 19, 19.
  const P patterns[] = {
      {10, 10, 10, 2, 10, 10, 10}, {10, 20, 30, 0, 10, 20, 30}, {10, 11, 11, 2, 10, 10, 10},
      {10, 12, 30, 1, 10, 10, 30}, {30, 20, 21, 3, 30, 20, 20}, {30, 20, 19, 3, 30, 19, 19},
      {12, 11, 10, 2, 10, 10, 10}, {10, 9, 12, 2, 9, 9, 9},
  };
  for (const P& p : patterns) {
    // Neighbouring scalefactors differ by a factor of 0.794, so 0.99 of one lies above the next
    // smaller and selects exactly the index named in the row.
    const float peaks[3] = {0.99f * sf(p.a), 0.99f * sf(p.b), 0.99f * sf(p.c)};
    probe.run(peaks);
    SCOPED_TRACE(testing::Message() << p.a << "," << p.b << "," << p.c);
    EXPECT_EQ(s->scfsi[0][0], p.scfsi);
    EXPECT_EQ(s->scf[0][0][0], p.s0);
    EXPECT_EQ(s->scf[0][1][0], p.s1);
    EXPECT_EQ(s->scf[0][2][0], p.s2);
  }
}

// Intensity trials skip bounds at or above the table's coded subbands: with the
// 8-subband table a joint frame can only have bound 4.
TEST(Layer2Intensity, BoundsStayBelowTheCodedSubbands) {
  EncodeParams p;
  p.rate = 44100;
  p.kbps = 64;
  p.stereoMode = 3;
  Encoder e(p);
  ASSERT_EQ(e.init_result, 0);
  // 64 kbit/s for two channels is 32 for each, which selects the short table. The rest of the test
  // relies on it.
  ASSERT_EQ(e.st->codedSubbands, 8);
  auto pcm = mpatest::MakeSignal(2, 44100, 1152 * 6, 8, 0.8);
  int frames = 0;
  const auto stream = e.encode(pcm, &frames);
  const mpatest::ParsedStream parsed = mpatest::ParseStream(stream, false);
  ASSERT_TRUE(parsed.ok) << parsed.error;
  ASSERT_EQ(parsed.frames.size(), static_cast<std::size_t>(frames));
  int joint = 0;
  for (const auto& pf : parsed.frames) {
    if (pf.mode == 1) {
      ++joint;
      // The intensity bound is 4 x (modeExt + 1), so 0 means 4; the next choice, 8, would leave no
      // coded subband to join.
      EXPECT_EQ(pf.modeExt, 0);
    }
  }
  // Without at least one joint frame the check in the loop would have tested nothing.
  EXPECT_GT(joint, 0);
}

// Full-scale input in every channel, the LFE included: no sample code is the
// forbidden all-ones value and every frame parses.
TEST(Quantisers, FullScaleNeverYieldsAllOnes) {
  for (int layer : {1, 2}) {
    EncodeParams p;
    p.layer = layer;
    p.channels = layer == 1 ? 2 : 6;
    p.kbps = 384;
    Encoder e(p);
    ASSERT_EQ(e.init_result, 0);
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(1152) * 6 * p.channels);
    // A square wave in phase on all channels: i / p.channels is the time index, so samples 0 to 6
    // are -32768, 7 to 13 are 32767, and so on. Both extremes of the 16-bit range are reached.
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = ((i / p.channels) / 7) % 2 ? 32767 : -32768;
    int frames = 0;
    const auto stream = e.encode(pcm, &frames);
    const mpatest::ParsedStream parsed = mpatest::ParseStream(stream, layer == 2);
    ASSERT_TRUE(parsed.ok) << "layer " << layer << ": " << parsed.error;
    ASSERT_EQ(parsed.frames.size(), static_cast<std::size_t>(frames));
    for (const auto& pf : parsed.frames) EXPECT_FALSE(pf.allOnesSample) << "layer " << layer;
  }
}

// Random configurations and hard signals (full-scale noise, clicks, silence):
// every frame fits its length and parses by the standard's syntax with its
// CRCs, and the frames keep the header's rate.
TEST(Frames, RandomConfigurationsAlwaysParse) {
  std::mt19937 rng(77);
  const int rates[] = {48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
  const unsigned mcFlags[] = {0x56, 0x16, 0x4E, 0x0E, 0x46, 0x06, 0x26, 0x12, 0x52, 0x0A, 0x22};
  int tried = 0;
  // Counts accepted configurations only. Many random draws name a rate the layer or channel mode
  // does not allow; they are skipped and drawn again.
  while (tried < 60) {
    EncodeParams p;
    p.rate = rates[rng() % 9];
    p.layer = 1 + static_cast<int>(rng() % 2);
    const int kind = static_cast<int>(rng() % 3);
    if (kind == 2 && p.layer == 2) {
      p.flags = mcFlags[rng() % 11];
      const unsigned fl = p.flags;
      // The channel count must match the flags or init refuses: 0x56 gives 2 + 1 + 2 + 1 = 6, and
      // 0x4E gives 2 + 1 + 1 + 1 = 5.
      p.channels = ((fl & 0x02) ? 2 : 0) + ((fl & 0x04) ? 1 : 0) + ((fl & 0x10) ? 2 : (fl & 0x08) ? 1 : (fl & 0x20) ? 2 : 0) +
                   ((fl & 0x40) ? 1 : 0);
      p.matrix = static_cast<int>(rng() % 4);
      p.lfeDirect = static_cast<int>(rng() % 2);
    } else {
      p.channels = kind == 0 ? 1 : 2;
    }
    p.stereoMode = p.channels == 1 ? 0 : (rng() % 2 ? 3 : 1);
    p.mpeg1Syntax = static_cast<int>(rng() % 2);
    // Multiples of 8 from 8 to 448 kbit/s.
    p.kbps = 8 * (1 + static_cast<int>(rng() % 56));
    Encoder e(p);
    if (e.init_result != 0) continue;
    ++tried;
    SCOPED_TRACE(testing::Message() << p.rate << " Hz " << p.channels << " ch flags " << p.flags << " layer " << p.layer
                                    << " " << p.kbps << " kbit/s mode " << p.stereoMode);
    const int per = e.st->samplesPerFrame * p.channels;
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(per) * 5);
    for (std::size_t i = 0; i < pcm.size(); ++i) {
      const std::size_t f = i / per;
      // Frame 0 is noise, frame 1 silence, frame 2 clicks at every 97th value. The later frames
      // set bits 12 to 14, so their values lie in 28672 to 32767 or, with the sign bit set, in
      // -4096 to -1, which makes large jumps.
      pcm[i] = f == 0 ? static_cast<std::int16_t>(rng()) : f == 1 ? 0 : f == 2 ? (i % 97 == 0 ? 32767 : 0)
                                                                             : static_cast<std::int16_t>(rng() | 0x7000);
    }
    int frames = 0;
    const auto stream = e.encode(pcm, &frames);
    const mpatest::ParsedStream parsed = mpatest::ParseStream(stream, e.st->mcChannels > 0);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    ASSERT_EQ(parsed.frames.size(), static_cast<std::size_t>(frames));
    EXPECT_TRUE(mpatest::KeepsHeaderRate(parsed));
    for (const auto& pf : parsed.frames) {
      ASSERT_EQ(pf.crcStored, pf.crcComputed);
      ASSERT_EQ(pf.mcCrcStored, pf.mcCrcComputed);
      ASSERT_TRUE(pf.tailZero);
    }
  }
}

// Frames at 44.1 kHz and its halves hold a fraction of a slot more than their
// whole slots: padded frames keep the stream within one slot of the header's
// rate after every frame, in every layer, syntax and the multichannel form;
// the rates with whole frames are never padded. Layer III walks its reservoir
// (main_data_begin against the padded lengths) as well.
TEST(Padding, FramesKeepTheHeaderRate) {
  struct C {
    int rate, channels, layer, kbps, mpeg1Syntax;
    bool padded;
  };
  // Layer II at 44100 Hz and 192 kbit/s needs 626.9 slots a frame, so most frames are padded to
  // 627; at 48000 Hz it needs exactly 576 and none are.
  const C cases[] = {
      {44100, 2, 1, 384, 0, true},  {44100, 2, 1, 448, 0, true},  {44100, 1, 2, 32, 0, true},
      {44100, 2, 2, 192, 0, true},  {44100, 6, 2, 384, 0, true},  {22050, 2, 1, 64, 0, true},
      {22050, 2, 2, 64, 0, true},   {22050, 1, 2, 8, 0, true},    {11025, 1, 2, 32, 0, true},
      {11025, 2, 2, 128, 1, true},  {11025, 5, 2, 256, 0, true},  {44100, 2, 3, 128, 0, true},
      {44100, 1, 3, 320, 0, true},  {22050, 2, 3, 64, 0, true},   {11025, 1, 3, 8, 0, true},
      {11025, 2, 3, 96, 1, true},   {48000, 2, 2, 192, 0, false}, {32000, 2, 1, 384, 0, false},
      {24000, 2, 3, 64, 0, false},  {8000, 1, 1, 48, 0, false},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz " << c.channels << " ch layer " << c.layer << " " << c.kbps
                                    << " kbit/s mpeg1 " << c.mpeg1Syntax);
    EncodeParams p;
    p.rate = c.rate;
    p.channels = c.channels;
    p.layer = c.layer;
    p.kbps = c.kbps;
    p.stereoMode = c.channels == 1 ? 0 : 1;
    p.mpeg1Syntax = c.mpeg1Syntax;
    Encoder e(p);
    ASSERT_EQ(e.init_result, 0);
    int frames = 0;
    // One second of signal, as the sample count equals the rate: enough frames for the fractions
    // to add up to a padded slot.
    const auto stream = e.encode(mpatest::MakeSignal(c.channels, c.rate, c.rate, 5u), &frames);
    std::vector<int> lengths;
    int padded = 0, sampleRate = 0;
    // Layer III has a parser of its own because a frame's main data may begin in earlier frames.
    if (c.layer == 3) {
      const mpatest::L3Stream parsed = mpatest::ParseL3Stream(stream);
      ASSERT_TRUE(parsed.ok) << parsed.error;
      for (const auto& f : parsed.frames) {
        lengths.push_back(f.length);
        padded += f.padding;
      }
      sampleRate = parsed.frames[0].sampleRate;
    } else {
      const mpatest::ParsedStream parsed = mpatest::ParseStream(stream, e.st->mcChannels > 0);
      ASSERT_TRUE(parsed.ok) << parsed.error;
      for (const auto& f : parsed.frames) {
        lengths.push_back(f.length);
        padded += f.padding;
        ASSERT_EQ(f.crcStored, f.crcComputed);
        ASSERT_EQ(f.mcCrcStored, f.mcCrcComputed);
        ASSERT_TRUE(f.tailZero);
      }
      sampleRate = parsed.frames[0].sampleRate;
    }
    ASSERT_EQ(lengths.size(), static_cast<std::size_t>(frames));
    // The rate comes from the parsed frames and not from c.rate, because low input rates are coded
    // at a higher one: 11025 Hz in the MPEG-1 syntax is sent as 44100 Hz.
    EXPECT_TRUE(mpatest::KeepsHeaderRate(lengths, c.layer, e.st->mpegId, c.kbps, sampleRate));
    if (c.padded) {
      EXPECT_GT(padded, 0);
    } else {
      EXPECT_EQ(padded, 0);
    }
  }
}

// The gain at zero frequency is the sum of the 480 taps, so a sum of 1 keeps the level of the LFE
// channel. The mirror symmetry gives every frequency the same delay.
TEST(LfeFilter, UnitGainAtDcAndItsBands) {
  const float* h = MpaLfeFilter();
  double sum = 0;
  for (int i = 0; i < 480; ++i) {
    sum += h[i];
    EXPECT_FLOAT_EQ(h[i], h[479 - i]);
  }
  EXPECT_NEAR(sum, 1.0, 1e-5);
  // The size of the filter's response at f cycles per sample, where 0.5 is half the sampling rate.
  // At 48 kHz, 0.002 is 96 Hz and 0.01 is 480 Hz.
  auto gain = [h](double f) {
    double re = 0, im = 0;
    for (int i = 0; i < 480; ++i) {
      re += h[i] * std::cos(2 * M_PI * f * i);
      im += h[i] * std::sin(2 * M_PI * f * i);
    }
    return std::hypot(re, im);
  };
  EXPECT_GT(gain(0.002), 0.98);
  EXPECT_GT(gain(0.004), 0.85);
  // From 0.01 up the gain must stay under 0.01, or 40 dB down. The step is finer than 1/480, about
  // 0.0021, so narrow ripples are not stepped over.
  for (double f = 0.01; f < 0.5; f += 0.0013) EXPECT_LT(gain(f), 0.01) << f;
}

}  // namespace
