// Layer III units: the rate loop's bit count against the bits written, the
// filter bank's properties, digital silence as a golden stream built from the
// frame syntax, the reservoir walker over hard signals, and the mended faults
// (variable-rate budget, forced long blocks at variable rate, the flush).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "mpa_l3_parser.h"
#include "mpa_test_util.h"
#include "vk/audio_l3.h"

using namespace mpatest;
using namespace VAV;

namespace {

EncodeParams L3(int rate, int channels, int kbps, int mode = 1, int vbr = 0, int ratio = 0) {
  EncodeParams p;
  p.rate = rate;
  p.channels = channels;
  p.layer = 3;
  p.kbps = kbps;
  p.stereoMode = mode;
  p.vbr = vbr;
  p.ratio = ratio;
  return p;
}

// Random spectra of several shapes: dense and sparse, loud enough for the
// escape tables, tiny enough for the count1 region, silent.
void RandomSpectrum(std::mt19937& rng, float* xr) {
  std::uniform_int_distribution<int> kind(0, 5);
  std::normal_distribution<float> n(0.0f, 1.0f);
  const int k = kind(rng);
  const float scale = std::pow(10.0f, std::uniform_real_distribution<float>(-6.0f, 0.5f)(rng));
  const int top = std::uniform_int_distribution<int>(0, 576)(rng);
  for (int i = 0; i < 576; ++i) {
    float v = 0.0f;
    switch (k) {
      case 0: v = n(rng) * scale; break;                                        // white
      case 1: v = n(rng) * scale / (1.0f + i * 0.05f); break;                   // falling
      case 2: v = (rng() % 17 == 0) ? n(rng) * scale * 8.0f : 0.0f; break;     // sparse peaks
      case 3: v = i < top ? n(rng) * scale : 0.0f; break;                       // band-limited
      case 4: v = (rng() % 3 == 0) ? (rng() & 1 ? 1e-5f : -1e-5f) : 0.0f; break;  // near silence
      default: v = 0.0f;
    }
    xr[i] = v;
  }
}

// The property the rate loop relies on: what L3CountBits reports for a
// granule is exactly what the writer emits (Huffman part + scalefactors).
TEST(Layer3Bits, CountedEqualsWrittenOnRandomSpectra) {
  for (const auto& p : {L3(44100, 2, 128, 1, 0, 1), L3(22050, 1, 32, 0, 0, 1), L3(48000, 2, 320), L3(16000, 2, 8)}) {
    Encoder enc(p);
    ASSERT_EQ(enc.init_result, 0);
    MpaEncState* s = enc.st;
    std::mt19937 rng(42u + p.rate);
    for (int trial = 0; trial < 150; ++trial) {
      const int G = s->l3.granules;
      for (int g = 0; g < G; ++g) {
        for (int ch = 0; ch < s->baseChannels; ++ch) {
          RandomSpectrum(rng, s->l3.xr[g][ch]);
          const int bt = static_cast<int>(rng() % 4);
          s->psy.blockType[g][ch] = bt;
          s->psy.windowSwitching[g][ch] = bt != 0;
          s->psy.peOut[g][ch] = std::uniform_real_distribution<float>(0.0f, 5000.0f)(rng);
          for (int b = 0; b < 21; ++b) s->psy.ratioLong[g][ch][b] = std::uniform_real_distribution<float>(0.0f, 0.1f)(rng);
          for (int w = 0; w < 3; ++w) {
            for (int b = 0; b < 12; ++b) s->psy.ratioShort[g][ch][w][b] = 0.01f;
          }
        }
      }
      L3Quantize(s);
      for (int g = 0; g < G; ++g) {
        for (int ch = 0; ch < s->baseChannels; ++ch) {
          const L3GranuleInfo& gi = s->l3.gr[g][ch];
          ASSERT_LE(gi.part2_3_length, 4095);
          // Huffman part: write with signs applied.
          for (int n = 0; n < 576; ++n) {
            if (std::signbit(s->l3.xr[g][ch][n])) s->l3.ix[g][ch][n] = static_cast<std::int16_t>(-s->l3.ix[g][ch][n]);
          }
          std::vector<std::uint8_t> buf(1024, 0);
          vk::L3BitSink sink{buf.data(), buf.data() + buf.size(), 0, 0};
          L3WriteHuffman(ch, s, g, &sink);
          ASSERT_EQ(sink.overrun, 0);
          ASSERT_EQ(sink.bitPos + gi.part2Length, gi.part2_3_length) << "trial " << trial << " g " << g << " ch " << ch;
          for (int b = 0; b < 22; ++b) ASSERT_LE(s->l3.scalefac_l[g][ch][b], 3);
        }
      }
    }
  }
}

// Random magnitudes straight into the counter: every table, escapes up to 8206.
TEST(Layer3Bits, CountedEqualsWrittenForEveryMagnitudeRange) {
  Encoder enc(L3(44100, 1, 64, 0));
  ASSERT_EQ(enc.init_result, 0);
  MpaEncState* s = enc.st;
  std::mt19937 rng(7);
  const int tops[] = {1, 2, 3, 5, 7, 14, 15, 16, 30, 100, 1038, 8206};
  for (int trial = 0; trial < 400; ++trial) {
    const int top = tops[trial % 12];
    const int bt = trial % 4;
    L3GranuleInfo& gi = s->l3.gr[0][0];
    gi = L3GranuleInfo{};
    gi.block_type = bt;
    gi.window_switching_flag = bt != 0;
    const int end = static_cast<int>(rng() % 577);
    for (int i = 0; i < 576; ++i) {
      int v = i < end ? static_cast<int>(rng() % (top + 1)) : 0;
      if (i < end && rng() % 5 == 0) v = top;
      if (i > end - 40 && v > 1) v = 1;  // a count1 tail
      s->l3.ix[0][0][i] = static_cast<std::int16_t>(v);
    }
    int mx = 0;
    for (int i = 0; i < 576; ++i) mx = std::max<int>(mx, s->l3.ix[0][0][i]);
    const int bits = L3CountBits(s, 0, 0);
    for (int i = 0; i < 576; ++i) {
      if (rng() & 1) s->l3.ix[0][0][i] = static_cast<std::int16_t>(-s->l3.ix[0][0][i]);
    }
    std::vector<std::uint8_t> buf(4096, 0);
    vk::L3BitSink sink{buf.data(), buf.data() + buf.size(), 0, 0};
    L3WriteHuffman(0, s, 0, &sink);
    ASSERT_EQ(sink.bitPos, bits - gi.part2Length) << "trial " << trial << " top " << top;
    if (bt == 2) {
      ASSERT_EQ(gi.big_values, 288);
      ASSERT_EQ(gi.count1, 0);
    }
    if (mx == 8206) {
      bool escape = false;
      for (int t : gi.table_select) escape |= t == 23 || t == 31;
      ASSERT_TRUE(escape);
    }
  }
}

TEST(Layer3Bits, EmptyAndCount1OnlyGranules) {
  Encoder enc(L3(44100, 1, 64, 0));
  ASSERT_EQ(enc.init_result, 0);
  MpaEncState* s = enc.st;
  L3GranuleInfo& gi = s->l3.gr[0][0];
  gi = L3GranuleInfo{};
  std::memset(s->l3.ix[0][0], 0, sizeof s->l3.ix[0][0]);
  EXPECT_EQ(L3CountBits(s, 0, 0), 0);
  EXPECT_EQ(gi.big_values, 0);
  EXPECT_EQ(gi.count1, 0);
  // Only 0/1 values: everything in the count1 region; table B on a tie.
  for (int i = 0; i < 40; ++i) s->l3.ix[0][0][i] = static_cast<std::int16_t>(i % 3 == 0);
  L3CountBits(s, 0, 0);
  EXPECT_EQ(gi.big_values, 0);
  EXPECT_EQ(gi.count1, 10);
  EXPECT_EQ(L3HuffmanInit(s, nullptr, nullptr), 0);  // success is 0, not "more input"
}

TEST(Layer3Filterbank, MidSideOfEqualChannelsHasSilentSide) {
  Encoder enc(L3(44100, 2, 128, 2));
  ASSERT_EQ(enc.init_result, 0);
  std::vector<std::int16_t> pcm(1152 * 2 * 3);
  for (std::size_t i = 0; i < pcm.size() / 2; ++i) {
    const auto v = static_cast<std::int16_t>(8000 * std::sin(0.05 * i) + 3000 * std::sin(0.9 * i));
    pcm[2 * i] = pcm[2 * i + 1] = v;
  }
  std::vector<std::uint8_t> out(4096);
  std::int32_t len = 0;
  for (int f = 0; f < 3; ++f) {
    ASSERT_EQ(MpaEncGetFrame(&pcm[f * 2304], &len, out.data(), enc.st), 0);
    ASSERT_EQ(enc.st->stereoModeFrame, 2);
    float side = 0.0f, mid = 0.0f;
    for (int g = 0; g < 2; ++g) {
      for (int n = 0; n < 576; ++n) {
        side += std::fabs(enc.st->l3.xr[g][1][n]);
        mid += std::fabs(enc.st->l3.xr[g][0][n]);
      }
    }
    EXPECT_EQ(side, 0.0f);
    if (f > 0) {
      EXPECT_GT(mid, 0.0f);
    }
  }
}

TEST(Layer3Filterbank, ConstantInputGivesTheSameLinesAfterTheFirstGranules) {
  Encoder enc(L3(48000, 1, 64, 0));
  ASSERT_EQ(enc.init_result, 0);
  std::vector<std::int16_t> pcm(1152, 4000);
  std::vector<std::uint8_t> out(4096);
  std::int32_t len = 0;
  std::vector<float> last;
  for (int f = 0; f < 4; ++f) {
    ASSERT_EQ(MpaEncGetFrame(pcm.data(), &len, out.data(), enc.st), 0);
    std::vector<float> now(enc.st->l3.xr[1][0], enc.st->l3.xr[1][0] + 576);
    if (f >= 2) {
      for (int n = 0; n < 576; ++n) ASSERT_NEAR(now[n], last[n], 1e-6f) << n;
    }
    last = now;
  }
  // The transform's lines above the coded bandwidth are 0 (64 kbit/s: fewer than 32 subbands).
  const int bw = enc.st->bandwidthSubbands;
  ASSERT_LT(bw, 32);
  for (int n = 18 * bw + 8; n < 576; ++n) EXPECT_EQ(last[n], 0.0f);
}

// Digital silence at constant rate, built bit by bit from the frame syntax:
// every frame is header, CRC, side information whose only non-zero field is
// main_data_begin (the free space of the frames before, up to 511 bytes) and
// count1table_select, and zero main data; the flushed stream is exactly frames x frame length.
// 128 kbit/s at 44.1 kHz is 417.96 bytes a frame: the first frames all carry
// the padding byte (the stream stays within a byte of the header's rate).
TEST(Layer3Golden, DigitalSilenceAtConstantRate) {
  Encoder enc(L3(44100, 2, 128, 1));
  ASSERT_EQ(enc.init_result, 0);
  const int frames = 6;
  std::vector<std::int16_t> pcm(static_cast<std::size_t>(1152) * 2 * frames, 0);
  int n = 0;
  const auto stream = enc.encode(pcm, &n);
  ASSERT_EQ(n, frames);
  const int F = 418, S = 4 + 2 + 32;
  std::vector<std::uint8_t> expect(static_cast<std::size_t>(F) * frames, 0);
  for (int f = 0; f < frames; ++f) {
    std::uint8_t* p = &expect[static_cast<std::size_t>(f) * F];
    p[0] = 0xFF;
    p[1] = 0xFA;              // MPEG-1, Layer III, CRC present
    p[2] = (9 << 4) | (0 << 2) | (1 << 1);  // 128 kbit/s, 44.1 kHz, padded
    p[3] = 0x00;              // stereo, no extension, no copyright, copy, no emphasis
    const int mdb = std::min(f * (F - S), 511);
    p[6] = static_cast<std::uint8_t>(mdb >> 1);
    p[7] = static_cast<std::uint8_t>((mdb & 1) << 7);
    // Each granule's last field, count1table_select, is 1: with no quadruples
    // both tables cost 0 bits and a tie selects table B.
    for (int k = 0; k < 4; ++k) {
      const int bit = 48 + 20 + 59 * k + 58;
      p[bit / 8] = static_cast<std::uint8_t>(p[bit / 8] | (0x80 >> (bit % 8)));
    }
    const unsigned crc = CrcBits(p, 48, 256, CrcBits(p, 16, 16));
    p[4] = static_cast<std::uint8_t>(crc >> 8);
    p[5] = static_cast<std::uint8_t>(crc);
  }
  ASSERT_EQ(stream.size(), expect.size());
  for (std::size_t i = 0; i < expect.size(); ++i) ASSERT_EQ(stream[i], expect[i]) << "byte " << i;
}

std::vector<std::int16_t> Signal(int kind, int channels, int rate, int samples) {
  std::vector<std::int16_t> x(static_cast<std::size_t>(samples) * channels, 0);
  std::mt19937 rng(kind * 31 + rate);
  std::normal_distribution<double> nd(0.0, 1.0);
  for (int i = 0; i < samples; ++i) {
    for (int c = 0; c < channels; ++c) {
      double v = 0.0;
      switch (kind) {
        case 0: break;  // silence
        case 1: v = 0.6 * std::sin(2 * M_PI * (440.0 + 200 * c) * i / rate) + 0.2 * std::sin(2 * M_PI * 5000.0 * i / rate); break;
        case 2: v = (i % (rate / 7) < 8) ? ((i & 1) ? 0.95 : -0.95) : 0.0; break;  // clicks
        case 3: v = 0.5 * nd(rng); break;                                          // loud noise
        case 4: v = (i / (rate / 5)) % 2 ? 0.7 * nd(rng) : 0.001 * nd(rng); break;  // loud/quiet bursts
        default: v = (i / 23) % 2 ? 1.0 : -1.0;                                   // full-scale square
      }
      x[static_cast<std::size_t>(i) * channels + c] = static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32767.0));
    }
  }
  return x;
}

// The walker over silence, tones, clicks, noise, bursts and a full-scale
// square wave at constant and
// variable rate, MPEG-1 and the lower rates, the lowest frame sizes included.
TEST(Layer3Reservoir, SideInformationAndReservoirHoldOverHardSignals) {
  const EncodeParams configs[] = {
      L3(44100, 2, 128, 1), L3(48000, 2, 64, 3, 0, 1), L3(32000, 1, 32, 0), L3(44100, 2, 320, 2),
      L3(22050, 2, 32, 3, 0, 1), L3(16000, 1, 8, 0), L3(8000, 1, 8, 0), L3(24000, 2, 160, 1),
      L3(24000, 2, 8, 1),  // one free byte per frame: the header ring's worst case
      L3(44100, 2, 128, 3, 1, 1), L3(48000, 1, 40, 0, 1), L3(22050, 2, 64, 2, 1), L3(16000, 1, 8, 0, 1),
      L3(48000, 2, 320, 2, 1), L3(24000, 2, 160, 3, 1, 1),
  };
  for (const auto& p : configs) {
    for (int kind = 0; kind < 6; ++kind) {
      SCOPED_TRACE(testing::Message() << p.rate << " Hz " << p.channels << " ch " << p.kbps << " kbit/s mode "
                                      << p.stereoMode << " vbr " << p.vbr << " signal " << kind);
      Encoder enc(p);
      ASSERT_EQ(enc.init_result, 0);
      int frames = 0;
      const auto stream = enc.encode(Signal(kind, p.channels, p.rate, p.rate * 6 / 10), &frames);
      const L3Stream parsed = ParseL3Stream(stream);
      ASSERT_TRUE(parsed.ok) << parsed.error;
      ASSERT_EQ(parsed.frames.size(), static_cast<std::size_t>(frames));
      if (!p.vbr) {
        std::vector<int> lengths;
        for (const auto& f : parsed.frames) lengths.push_back(f.length);
        EXPECT_TRUE(KeepsHeaderRate(lengths, 3, enc.st->mpegId, p.kbps, parsed.frames[0].sampleRate));
      }
      bool shortSeen = false;
      for (const auto& f : parsed.frames) {
        for (int g = 0; g < f.granules; ++g) {
          for (int c = 0; c < f.channels; ++c) shortSeen |= f.gr[g][c].wsf != 0;
        }
      }
      // Forced long blocks follow the configured rate (40 kbit/s per channel or less).
      const int perChannel = p.kbps / p.channels;
      if (perChannel <= 40) {
        EXPECT_FALSE(shortSeen);
      }
      if (kind == 2 && perChannel > 40) {
        EXPECT_TRUE(shortSeen);
      }
      if (kind == 0 && !p.vbr) {
        EXPECT_GT(parsed.maxMainDataBegin, 0);
      }
    }
  }
}

// After loud passages the saved count is negative: no budget may go negative,
// nothing divides by zero; a huge saved count does not overflow.
TEST(Layer3Budget, VariableRateBudgetsStayNonNegative) {
  Encoder enc(L3(44100, 2, 128, 2, 1));
  ASSERT_EQ(enc.init_result, 0);
  MpaEncState* s = enc.st;
  s->stereoModeFrame = 2;
  const std::int64_t saved[] = {-100000000000LL, -5000, -1, 0, 3000, 100000000000LL};
  for (std::int64_t v : saved) {
    for (int resv : {0, 200, 511}) {
      for (float pe : {0.0f, 1500.0f, 40000.0f}) {
        s->l3.savedBytes = v;
        s->l3.reservoirBytes = resv;
        for (int g = 0; g < 2; ++g) {
          s->psy.msRatioOut[g] = 0.9f;
          for (int c = 0; c < 4; ++c) s->psy.peOut[g][c] = pe;
          for (int c = 0; c < 2; ++c) s->l3.gr[g][c].block_type = c;
        }
        L3AllocateBits(s);
        for (int g = 0; g < 2; ++g) {
          for (int c = 0; c < 2; ++c) {
            EXPECT_GE(s->l3.maxBits[g][c], 0) << v << " " << resv << " " << pe;
            EXPECT_LE(s->l3.maxBits[g][c], 4095);
          }
        }
      }
    }
  }
}

// Without the flush the stream would end before the last frames' headers.
TEST(Layer3Flush, CompletesTheStream) {
  for (int vbr = 0; vbr < 2; ++vbr) {
    Encoder enc(L3(44100, 2, 128, 1, vbr));
    ASSERT_EQ(enc.init_result, 0);
    const auto pcm = MakeSignal(2, 44100, 1152 * 5, 3);
    std::int32_t room = 0;
    ASSERT_EQ(MpaGetMaxOutputBytes(enc.st, &room), 0);
    std::vector<std::uint8_t> buf(room), stream;
    for (int f = 0; f < 5; ++f) {
      std::int32_t len = 0;
      ASSERT_EQ(MpaEncGetFrame(&pcm[static_cast<std::size_t>(f) * 2304], &len, buf.data(), enc.st), 0);
      stream.insert(stream.end(), buf.begin(), buf.begin() + len);
    }
    EXPECT_FALSE(ParseL3Stream(stream).ok);
    std::int32_t tail = -1;
    ASSERT_EQ(MpaEncFlush(buf.data(), &tail, enc.st), 0);
    stream.insert(stream.end(), buf.begin(), buf.begin() + tail);
    const L3Stream parsed = ParseL3Stream(stream);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.frames.size(), 5u);
    if (!vbr) {
      EXPECT_EQ(stream.size(), 5u * 418u);  // 417.96 bytes a frame: all five padded
    }
  }
}

}  // namespace

namespace {

// The model's block-type machine: a click on a long history gives start,
// short ..., stop, long, one granule after the analysis that asked; with
// mid/side throughout both channels share their block types.
// Main data that the frames begun cannot hold (the bit budget keeps it from
// happening; the packer must never settle it by dropping bytes): a reported
// failure that places nothing and leaves the reservoir as it was.
TEST(Layer3Packer, MainDataBeyondTheFramesIsRefusedNotCut) {
  for (const int vbr : {0, 1}) {
    SCOPED_TRACE(vbr ? "variable rate" : "constant rate");
    Encoder enc(L3(48000, 2, 320, 1, vbr));
    ASSERT_EQ(enc.init_result, 0);
    // Loud noise: large main data.
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> u(-20000, 20000);
    std::vector<std::int16_t> pcm(1152 * 2);
    for (auto& v : pcm) v = static_cast<std::int16_t>(u(rng));
    std::vector<std::uint8_t> out(16384);
    std::int32_t length = 0;
    ASSERT_EQ(MpaEncGetFrame(pcm.data(), &length, out.data(), enc.st), 0);
    ASSERT_EQ(MpaEncGetFrame(pcm.data(), &length, out.data(), enc.st), 0);
    // Format the same granules again into frames of 32 kbit/s (96 bytes).
    L3State& l = enc.st->l3;
    if (vbr) {
      enc.st->bitRateIndex = 1;
    } else {
      enc.st->configuredFrameBytes = enc.st->frameBytes[1];
    }
    const L3State before = l;
    EXPECT_EQ(L3FormatFrame(enc.st, out.data()), -1);
    EXPECT_EQ(l.pendingHeaders, before.pendingHeaders);
    EXPECT_EQ(l.bytesAvailable, before.bytesAvailable);
    EXPECT_EQ(l.reservoirBytes, before.reservoirBytes);
  }
}

TEST(Layer3Model, BlockTypeSequenceAndPairedChannels) {
  Encoder enc(L3(44100, 2, 128, 2));
  ASSERT_EQ(enc.init_result, 0);
  std::vector<std::int16_t> pcm(static_cast<std::size_t>(1152) * 2 * 8, 0);
  for (std::size_t i = 0; i < pcm.size() / 2; ++i) {
    const auto v = static_cast<std::int16_t>(1500 * std::sin(0.03 * static_cast<double>(i)));
    pcm[2 * i] = v;
    pcm[2 * i + 1] = static_cast<std::int16_t>(v / 2);
  }
  for (int k = 0; k < 6; ++k) pcm[2 * (1152 * 4 + 300 + k)] = static_cast<std::int16_t>(k & 1 ? -30000 : 30000);
  std::vector<std::uint8_t> out(4096);
  std::vector<int> types;
  for (int f = 0; f < 8; ++f) {
    std::int32_t len = 0;
    ASSERT_EQ(MpaEncGetFrame(&pcm[static_cast<std::size_t>(f) * 2304], &len, out.data(), enc.st), 0);
    ASSERT_EQ(enc.st->stereoModeFrame, 2);
    for (int g = 0; g < 2; ++g) {
      ASSERT_EQ(enc.st->psy.blockType[g][0], enc.st->psy.blockType[g][1]);
      ASSERT_EQ(enc.st->psy.windowSwitching[g][0], enc.st->psy.blockType[g][0] != 0);
      types.push_back(enc.st->psy.blockType[g][0]);
    }
  }
  // The sine's abrupt start is itself a transient (start, short, stop); after
  // it, long until the click in frame 4, then 1, 2 (one or more), 3, back to 0.
  EXPECT_EQ(types[0], 1);
  std::size_t i = 4;
  while (i < types.size() && types[i] == 0) ++i;
  ASSERT_LT(i, types.size());
  EXPECT_GE(i, 7u);
  EXPECT_EQ(types[i], 1);
  std::size_t j = i + 1;
  while (j < types.size() && types[j] == 2) ++j;
  EXPECT_GT(j, i + 1);
  ASSERT_LT(j, types.size());
  EXPECT_EQ(types[j], 3);
  for (std::size_t k = j + 1; k < types.size(); ++k) EXPECT_EQ(types[k], 0);
}

// 40 kbit/s per channel or less: every granule long, window switching off.
TEST(Layer3Model, LowRatesKeepLongBlocks) {
  Encoder enc(L3(32000, 1, 40, 0));
  ASSERT_EQ(enc.init_result, 0);
  std::vector<std::int16_t> pcm(1152 * 6, 0);
  for (std::size_t i = 0; i < pcm.size(); i += 700) pcm[i] = 30000;
  std::vector<std::uint8_t> out(4096);
  for (int f = 0; f < 6; ++f) {
    std::int32_t len = 0;
    ASSERT_EQ(MpaEncGetFrame(&pcm[static_cast<std::size_t>(f) * 1152], &len, out.data(), enc.st), 0);
    for (int g = 0; g < 2; ++g) {
      EXPECT_EQ(enc.st->psy.blockType[g][0], 0);
      EXPECT_EQ(enc.st->psy.windowSwitching[g][0], 0);
    }
  }
}

}  // namespace
