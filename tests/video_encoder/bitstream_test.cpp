// The bit writer, the header writers and the slice/macroblock writers,
// checked bit for bit against values worked out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "conformance.h"
#include "stream_util.h"
#include "video_encoder/bit_writer.h"
#include "video_encoder/mpeg2_encoder.h"
#include "video_encoder/mpeg2_tables.h"
#include "vk/video.h"

using venc_test::BitReader;
using venc_test::BitString;
using VAV::EncoderBitWriter;

namespace {

struct Buffer {
  uint8_t bytes[4096] = {};
  EncoderBitWriter w;
  Buffer() { w.Start(bytes, sizeof bytes); }
  std::string Bits() {
    const uint64_t n = w.BitsWritten();
    w.FlushBits();
    return BitString(bytes, n);
  }
};

std::unique_ptr<VAV::MPEG2VideoEncoderBase> SetUpEncoder(VAV::StravenneParams p) {
  auto e = std::make_unique<VAV::MPEG2VideoEncoderBase>();
  EXPECT_EQ(e->Setup(&p), VAV::StatusSuccess);
  return e;
}

VAV::StravenneParams Params(int w, int h, double rate, int32_t bitRate) {
  VAV::StravenneParams p;
  p.format.width = w;
  p.format.height = h;
  p.format.frameRate = rate;
  p.format.bitRate = bitRate;
  p.threadCount = 1;
  return p;
}

}  // namespace

TEST(EncoderBitWriter, StartCodeAfterThirteenBits) {
  Buffer b;
  b.w.WriteBits(0x1ABC, 13);
  b.w.WriteStartCode(0xB3);
  b.w.WriteBits(0x5, 3);
  const uint32_t n = b.w.FlushBits();
  ASSERT_EQ(n, 7u);
  // 13 bits, 3 zero bits, then 00 00 01 B3 and the three bits.
  EXPECT_EQ(b.bytes[0], 0xD5);
  EXPECT_EQ(b.bytes[1], 0xE0);
  EXPECT_EQ(b.bytes[2], 0x00);
  EXPECT_EQ(b.bytes[3], 0x00);
  EXPECT_EQ(b.bytes[4], 0x01);
  EXPECT_EQ(b.bytes[5], 0xB3);
  EXPECT_EQ(b.bytes[6], 0xA0);
}

TEST(EncoderBitWriter, LongRunsMatchABitByBitWriter) {
  uint8_t buf[2048] = {};
  EncoderBitWriter w;
  w.Start(buf, sizeof buf);
  std::string want;
  uint64_t x = 12345;
  for (int i = 0; i < 300; ++i) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    const int n = 1 + static_cast<int>((x >> 8) % 56);  // what one write takes
    const uint64_t v = x & ((uint64_t{1} << n) - 1);
    w.WriteBits(v, n);
    for (int k = n - 1; k >= 0; --k) want += ((v >> k) & 1) ? '1' : '0';
  }
  const uint64_t bits = w.BitsWritten();
  ASSERT_EQ(bits, want.size());
  w.FlushBits();
  EXPECT_FALSE(w.Overflowed());
  EXPECT_EQ(BitString(buf, bits), want);
}

TEST(EncoderBitWriter, StopsAtItsCapacityAndFlagsOverflow) {
  uint8_t buf[40];
  std::memset(buf, 0xEE, sizeof buf);
  EncoderBitWriter w;
  w.Start(buf, 12);
  for (int i = 0; i < 10; ++i) w.WriteBits(0xFFFFFFFFu, 32);
  EXPECT_TRUE(w.Overflowed());
  EXPECT_EQ(w.FlushBits(), 40u);  // what the data needed
  for (int i = 12; i < 40; ++i) EXPECT_EQ(buf[i], 0xEE) << i;

  // Exactly full is not an overflow.
  w.Start(buf, 12);
  for (int i = 0; i < 3; ++i) w.WriteBits(0x01020304u, 32);
  EXPECT_EQ(w.FlushBits(), 12u);
  EXPECT_FALSE(w.Overflowed());
}

TEST(HeaderWriters, SequenceHeaderAndExtensionsForHd) {
  VAV::StravenneParams p = Params(1920, 1080, 25.0, 80000000);
  p.profile = 4;
  p.level = 4;
  p.format.interlace = 2;
  auto e = SetUpEncoder(p);
  Buffer b;
  e->PutSequenceHeader(b.w);
  e->PutSequenceExtension(b.w);
  e->PutSequenceDisplayExtension(b.w);
  const uint32_t n = b.w.FlushBits();
  BitReader r(b.bytes, n);
  EXPECT_EQ(r.Read(32), 0x1B3u);
  EXPECT_EQ(r.Read(12), 1920u);
  EXPECT_EQ(r.Read(12), 1080u);
  EXPECT_EQ(r.Read(4), 2u);        // 4:3 (the default aspect)
  EXPECT_EQ(r.Read(4), 3u);        // 25 Hz
  EXPECT_EQ(r.Read(18), 200000u);  // 80 Mbit/s in 400 bit/s units
  EXPECT_EQ(r.Read(1), 1u);
  const uint32_t vbv = static_cast<uint32_t>(e->Params().vbvBufferSize);
  EXPECT_LE(vbv * 16384.0, 9781248.0);  // Main profile at High level allows no more
  EXPECT_EQ(r.Read(10), vbv & 0x3FF);
  EXPECT_EQ(r.Read(3), 0u);  // constrained, no matrices
  EXPECT_EQ(r.Read(32), 0x1B5u);
  EXPECT_EQ(r.Read(4), 1u);
  EXPECT_EQ(r.Read(8), 0x44u);  // Main profile, High level
  EXPECT_EQ(r.Read(1), 0u);     // interlaced
  EXPECT_EQ(r.Read(2), 1u);     // 4:2:0
  EXPECT_EQ(r.Read(4), 0u);     // size extensions
  EXPECT_EQ(r.Read(12), 0u);    // bit_rate_extension
  EXPECT_EQ(r.Read(1), 1u);
  EXPECT_EQ(r.Read(8), vbv >> 10);
  EXPECT_EQ(r.Read(1), 0u);
  EXPECT_EQ(r.Read(7), 0u);
  EXPECT_EQ(r.Read(32), 0x1B5u);
  EXPECT_EQ(r.Read(4), 2u);
  EXPECT_EQ(r.Read(3), 1u);  // PAL
  EXPECT_EQ(r.Read(1), 1u);
  EXPECT_EQ(r.Read(24), 0x010101u);  // BT.709 for HD
  EXPECT_EQ(r.Read(14), 1920u);
  EXPECT_EQ(r.Read(1), 1u);
  EXPECT_EQ(r.Read(14), 1080u);
}

// The colour description fits the picture unless the parameters carry one.
TEST(HeaderWriters, ColourDescriptionFitsThePicture) {
  struct Row {
    int w, h;
    double fps;
    uint32_t expected;
  };
  const Row rows[] = {{1920, 1080, 25.0, 0x010101u}, {1280, 720, 60.0, 0x010101u}, {720, 576, 25.0, 0x050505u},
                      {352, 288, 25.0, 0x050505u},   {720, 480, 29.97, 0x060606u}, {352, 240, 30000.0 / 1001, 0x060606u}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.w) + "x" + std::to_string(row.h));
    VAV::StravenneParams p = Params(row.w, row.h, row.fps, 4000000);
    p.profile = 4;
    p.level = 4;
    auto e = SetUpEncoder(p);
    Buffer b;
    e->PutSequenceDisplayExtension(b.w);
    BitReader r(b.bytes, b.w.FlushBits());
    r.Read(32 + 4 + 3);
    EXPECT_EQ(r.Read(1), 1u);
    EXPECT_EQ(r.Read(24), row.expected);
  }
  VAV::StravenneParams p = Params(720, 576, 25.0, 4000000);
  p.colourPrimaries = 1, p.transferCharacteristics = 6, p.matrixCoefficients = 5;
  auto e = SetUpEncoder(p);
  Buffer b;
  e->PutSequenceDisplayExtension(b.w);
  BitReader r(b.bytes, b.w.FlushBits());
  r.Read(32 + 4 + 3 + 1);
  EXPECT_EQ(r.Read(24), 0x010605u);
}

// Sides of 4096 and more ride in the size extensions; a multiple of 4096
// cannot be carried at all and is refused, as a picture size beyond every
// level (which it also is), so the caller can say so. (No level holds such
// a picture, so the writers are shown one on an encoder set up for a
// smaller one.)
TEST(HeaderWriters, LargeSizesUseTheExtensionOrAreRefused) {
  VAV::StravenneParams p = Params(1920, 1080, 25.0, 40000000);
  p.profile = 4;
  p.level = 4;
  auto e = SetUpEncoder(p);
  e->MutableParams().format.width = 4000;
  e->MutableParams().format.height = 2160;
  Buffer b;
  e->PutSequenceHeader(b.w);
  e->PutSequenceExtension(b.w);
  const uint32_t n = b.w.FlushBits();
  const auto facts = venc_test::ParseStream(std::vector<uint8_t>(b.bytes, b.bytes + n));
  EXPECT_EQ(facts.seq.width, 4000);
  EXPECT_EQ(facts.seq.height, 2160);
  for (const auto& size :
       {std::pair{4096, 2160}, std::pair{1920, 4096}, std::pair{8192, 1080}, std::pair{16384, 64}}) {
    VAV::StravenneParams q = Params(size.first, size.second, 25.0, 40000000);
    VAV::MPEG2VideoEncoderBase f;
    EXPECT_EQ(f.Setup(&q), VAV::StatusInvalidSettings) << size.first << "x" << size.second;
    EXPECT_EQ(f.SetupReport().refusal, VAV::ConformanceRefusal::PictureSize) << size.first << "x" << size.second;
    EXPECT_NE(std::string(f.SetupReport().reason).find(std::to_string(size.first) + "x" + std::to_string(size.second)),
              std::string::npos)
        << f.SetupReport().reason;
  }
}

TEST(HeaderWriters, TimeCodeGopAndUserData) {
  auto e = SetUpEncoder(Params(720, 576, 25.0, 10000000));
  const uint32_t tc = e->TimeCode(90061);
  EXPECT_EQ(tc >> 24, 0u);           // drop frame
  EXPECT_EQ((tc >> 19) & 31, 1u);    // hours
  EXPECT_EQ((tc >> 13) & 63, 0u);    // minutes
  EXPECT_EQ((tc >> 12) & 1, 1u);     // marker
  EXPECT_EQ((tc >> 6) & 63, 2u);     // seconds
  EXPECT_EQ(tc & 63, 11u);           // pictures

  // Above 64 pictures per second (no level's rate) the pictures field stays within 6 bits.
  auto fast = SetUpEncoder(Params(352, 288, 50.0, 4000000));
  fast->MutableParams().format.frameRate = 100.0;
  for (uint32_t c = 0; c < 200; ++c) {
    const uint32_t t = fast->TimeCode(c);
    EXPECT_LT(t & 63, 64u);
    EXPECT_EQ((t >> 6) & 63, c / 100) << c;
    EXPECT_EQ((t >> 12) & 1, 1u);
  }

  Buffer b;
  e->PutGopHeader(b.w, 90061);
  const uint32_t n = b.w.FlushBits();
  BitReader r(b.bytes, n);
  EXPECT_EQ(r.Read(32), 0x1B8u);
  EXPECT_EQ(r.Read(25), tc);
  EXPECT_EQ(r.Read(1), 1u);  // closed after set-up
  EXPECT_EQ(r.Read(1), 0u);
}

TEST(HeaderWriters, UserDataStopsBeforeAStartCodePrefix) {
  struct Case {
    std::string title;
    std::string want;  // bytes after 00 00 01 B2, empty for nothing written
  };
  const Case cases[] = {
      {std::string("ab\0\0\1cd", 7), "ab"},
      {std::string("\0\0\1cd", 5), ""},
      {"title", "title"},
      {"", ""},
  };
  for (const auto& c : cases) {
    VAV::StravenneParams p = Params(352, 288, 25.0, 4000000);
    std::memcpy(p.title, c.title.data(), c.title.size());
    auto e = SetUpEncoder(p);
    Buffer b;
    e->PutUserData(b.w, 0);
    const uint32_t n = b.w.FlushBits();
    // The title is a zero-terminated string: it ends at its first zero byte.
    const std::string expect = c.title.substr(0, c.title.find('\0'));
    if (expect.empty() || c.want.empty()) {
      EXPECT_EQ(n, 0u);
      continue;
    }
    ASSERT_EQ(n, 4 + expect.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.bytes) + 4, n - 4), expect);
  }
}

TEST(HeaderWriters, PictureHeaderAndCodingExtension) {
  auto e = SetUpEncoder(Params(720, 576, 25.0, 10000000));
  e->PictureCodingType = VAV::PictureI;
  e->TemporalReference = 3;
  e->VbvDelay = 0x1234;
  e->DcPrecision = 1;
  e->PictureStructure = VAV::StructureFrame;
  e->TopFieldFirst = 1;
  e->HeaderFramePredFrameDct = 0;
  e->QScaleType = 1;
  e->IntraVlcFormat = 1;
  e->AlternateScan = 0;
  Buffer b;
  e->PutPictureHeader(b.w);
  e->PutPictureCodingExtension(b.w);
  uint32_t n = b.w.FlushBits();
  BitReader r(b.bytes, n);
  EXPECT_EQ(r.Read(32), 0x100u);
  EXPECT_EQ(r.Read(10), 3u);
  EXPECT_EQ(r.Read(3), 1u);
  EXPECT_EQ(r.Read(16), 0x1234u);
  EXPECT_EQ(r.Read(1), 0u);  // extra_bit_picture: an I picture has no f_code
  r.Read(2);
  EXPECT_EQ(r.Read(32), 0x1B5u);
  EXPECT_EQ(r.Read(4), 8u);
  EXPECT_EQ(r.Read(16), 0xFFFFu);
  EXPECT_EQ(r.Read(2), 1u);  // intra_dc_precision
  EXPECT_EQ(r.Read(2), 3u);  // frame
  EXPECT_EQ(r.Read(1), 1u);  // top_field_first
  EXPECT_EQ(r.Read(1), 0u);  // frame_pred_frame_dct
  EXPECT_EQ(r.Read(1), 0u);  // concealment
  EXPECT_EQ(r.Read(1), 1u);  // q_scale_type
  EXPECT_EQ(r.Read(1), 1u);  // intra_vlc_format
  EXPECT_EQ(r.Read(1), 0u);  // alternate_scan
  EXPECT_EQ(r.Read(1), 0u);  // repeat_first_field
  EXPECT_EQ(r.Read(1), 0u);  // chroma_420_type (interlaced sequence)
  EXPECT_EQ(r.Read(1), 0u);  // progressive_frame
  EXPECT_EQ(r.Read(1), 0u);

  // A B picture's temporal reference is written modulo 1024, with both f_codes.
  e->PictureCodingType = VAV::PictureB;
  e->TemporalReference = 1029;
  Buffer c;
  e->PutPictureHeader(c.w);
  n = c.w.FlushBits();
  BitReader s(c.bytes, n);
  s.Read(32);
  EXPECT_EQ(s.Read(10), 5u);
  EXPECT_EQ(s.Read(3), 3u);
  s.Read(16);
  EXPECT_EQ(s.Read(4), 7u);
  EXPECT_EQ(s.Read(4), 7u);
  EXPECT_EQ(s.Read(1), 0u);
}

TEST(SliceWriters, AddressIncrements) {
  struct Case {
    int increment;
    std::string bits;
  };
  const std::string esc = "00000001000";
  const Case cases[] = {
      {1, "1"}, {32, "00000011001"}, {33, "00000011000"}, {34, esc + "1"},
      {66, esc + "00000011000"}, {67, esc + esc + "1"},
  };
  for (const auto& c : cases) {
    VAV::BandContext band{};
    uint8_t buf[64] = {};
    band.writer.Start(buf, sizeof buf);
    VAV::MPEG2VideoEncoderBase::PutAddressIncrement(c.increment, band);
    const uint64_t n = band.writer.BitsWritten();
    band.writer.FlushBits();
    EXPECT_EQ(BitString(buf, n), c.bits) << c.increment;
  }
}

TEST(SliceWriters, MotionComponents) {
  struct Case {
    int delta, fcode;
    std::string bits;
  };
  const Case cases[] = {
      {-16, 1, "00000011001"},  // motion_code -16
      {16, 1, "00000011001"},   // wraps to -16
      {0, 3, "1"},
      {-5, 3, "0011" "00"},     // motion_code -2, residual 0
      {7, 3, "0010" "10"},      // motion_code 2, residual 2
  };
  for (const auto& c : cases) {
    VAV::BandContext band{};
    uint8_t buf[64] = {};
    band.writer.Start(buf, sizeof buf);
    VAV::MPEG2VideoEncoderBase::PutMotionComponent(c.delta, c.fcode, band);
    const uint64_t n = band.writer.BitsWritten();
    band.writer.FlushBits();
    EXPECT_EQ(BitString(buf, n), c.bits) << c.delta << " f_code " << c.fcode;
  }
}

TEST(SliceWriters, EveryMotionDifferenceDecodesBack) {
  // Every difference two vectors of one f_code can have (wrapped once into
  // the f_code's range) is written as a motion code and residual that a
  // decoder turns back into the same difference modulo 32 f.
  for (int fcode = 1; fcode <= 9; ++fcode) {
    const int f = 1 << (fcode - 1), rSize = fcode - 1;
    for (int delta = -32 * f + 1; delta < 32 * f; ++delta) {
      VAV::BandContext band{};
      uint8_t buf[16] = {};
      band.writer.Start(buf, sizeof buf);
      VAV::MPEG2VideoEncoderBase::PutMotionComponent(delta, fcode, band);
      const uint64_t n = band.writer.BitsWritten();
      band.writer.FlushBits();
      const std::string bits = BitString(buf, n);
      int code = 99;
      size_t used = 0;
      for (int m = -16; m <= 16; ++m) {
        const VAV::mpeg2::VlcCode& c = VAV::mpeg2::kMotionCode[m + 16];
        std::string word;
        for (int b = static_cast<int>(c.length) - 1; b >= 0; --b) word += (c.code >> b) & 1 ? '1' : '0';
        if (bits.compare(0, word.size(), word) == 0) code = m, used = word.size();
      }
      ASSERT_NE(code, 99) << delta << " f_code " << fcode << ": " << bits;
      int decoded = code;
      if (f != 1 && code != 0) {
        ASSERT_EQ(bits.size(), used + static_cast<size_t>(rSize)) << delta << " f_code " << fcode;
        const int residual = std::stoi(bits.substr(used), nullptr, 2);
        decoded = ((std::abs(code) - 1) * f + residual + 1) * (code < 0 ? -1 : 1);
      } else {
        ASSERT_EQ(bits.size(), used) << delta << " f_code " << fcode;
      }
      EXPECT_TRUE(decoded >= -16 * f && decoded < 16 * f && (decoded - delta) % (32 * f) == 0)
          << delta << " f_code " << fcode << ": " << decoded;
    }
  }
}

TEST(SliceWriters, SliceHeaderOfTallPictures) {
  // Taller than any level allows: shown on an encoder set up for a smaller picture.
  VAV::StravenneParams p = Params(720, 576, 25.0, 4000000);
  auto e = SetUpEncoder(p);
  e->MutableParams().format.height = 2816;
  e->SetQuantiser(10);
  VAV::BandContext band{};
  uint8_t buf[64] = {};
  band.writer.Start(buf, sizeof buf);
  e->PutSliceHeader(130, band);
  const uint64_t n = band.writer.BitsWritten();
  band.writer.FlushBits();
  EXPECT_EQ(BitString(buf, n), "00000000000000000000000100000011" "001" "00101" "0");
}

TEST(SliceWriters, Blocks) {
  auto e = SetUpEncoder(Params(352, 288, 25.0, 4000000));
  e->AlternateScan = 0;
  auto bits = [](VAV::BandContext& band, uint8_t* buf) {
    const uint64_t n = band.writer.BitsWritten();
    band.writer.FlushBits();
    return BitString(buf, n);
  };
  {
    // Non-intra: -1 at scan index 0 only.
    VAV::BandContext band{};
    uint8_t buf[64] = {};
    band.writer.Start(buf, sizeof buf);
    int16_t coef[64] = {};
    coef[0] = -1;
    e->PutInterBlock(coef, band);
    EXPECT_EQ(bits(band, buf), "11" "10");
  }
  {
    // Levels without a code word escape: 2047 and -2047 at run 0.
    VAV::BandContext band{};
    uint8_t buf[64] = {};
    band.writer.Start(buf, sizeof buf);
    int16_t coef[64] = {};
    coef[0] = 2047;
    coef[1] = -2047;
    e->PutInterBlock(coef, band);
    EXPECT_EQ(bits(band, buf), "000001" "000000" "011111111111" "000001" "000000" "100000000001" "10");
  }
  {
    // Intra: DC equal to its predictor and no AC: size-0 code and end of block.
    for (int vlc : {0, 1}) {
      e->IntraVlcFormat = vlc;
      VAV::BandContext band{};
      uint8_t buf[64] = {};
      band.writer.Start(buf, sizeof buf);
      int16_t coef[64] = {};
      coef[0] = 128;
      int32_t predictor = 128;
      e->PutIntraBlock(coef, coef[0], predictor, VAV::mpeg2::kDcSizeLuma, band);
      EXPECT_EQ(bits(band, buf), vlc ? "100" "0110" : "100" "10");
      EXPECT_EQ(predictor, 128);
    }
  }
  {
    // Intra DC differences: -3 (size 2, 00) and chroma +5 (size 3, 101).
    e->IntraVlcFormat = 0;
    VAV::BandContext band{};
    uint8_t buf[64] = {};
    band.writer.Start(buf, sizeof buf);
    int16_t coef[64] = {};
    coef[0] = 125;
    int32_t predictor = 128;
    e->PutIntraBlock(coef, coef[0], predictor, VAV::mpeg2::kDcSizeLuma, band);
    coef[0] = 133;
    predictor = 128;
    e->PutIntraBlock(coef, coef[0], predictor, VAV::mpeg2::kDcSizeChroma, band);
    EXPECT_EQ(bits(band, buf), "01" "00" "10" "110" "101" "10");
    EXPECT_EQ(predictor, 133);
  }
}

namespace {

std::string Binary(uint32_t v, int n) {
  std::string s;
  for (int i = n - 1; i >= 0; --i) s += ((v >> i) & 1) ? '1' : '0';
  return s;
}

// A plain coder straight from the code-table rows: the bits a block must
// give. Intra blocks start with the DC difference and skip coefficient 0.
std::string ReferenceBlock(const int16_t coef[64], bool alternate, bool intra, int table, int dcDifference,
                           const VAV::mpeg2::VlcCode* dcTable = VAV::mpeg2::kDcSizeLuma) {
  size_t count = 0;
  const vk::RunLevelRow* rows = vk::dct_coefficient_rows(table, &count);
  std::string out;
  if (intra) {
    const int mag = std::abs(dcDifference);
    int size = 0;
    while ((mag >> size) != 0) ++size;
    const VAV::mpeg2::VlcCode& c = dcTable[size];
    out += Binary(c.code, static_cast<int>(c.length));
    if (size) out += Binary(static_cast<uint32_t>(dcDifference > 0 ? dcDifference : dcDifference + (1 << size) - 1), size);
  }
  int run = 0;
  for (int i = intra ? 1 : 0; i < 64; ++i) {
    const int level = coef[VAV::mpeg2::kScan[alternate ? 1 : 0][i]];
    if (level == 0) {
      ++run;
      continue;
    }
    const vk::RunLevelRow* hit = nullptr;
    for (size_t k = 0; k < count; ++k) {
      if (rows[k].run == run && rows[k].level == std::abs(level)) hit = &rows[k];
    }
    if (!intra && i == 0 && std::abs(level) == 1) {
      out += level > 0 ? "10" : "11";
    } else if (hit) {
      out += Binary(hit->code, hit->length) + (level < 0 ? "1" : "0");
    } else {
      out += "000001" + Binary(static_cast<uint32_t>(run), 6) + Binary(static_cast<uint32_t>(level) & 0xFFF, 12);
    }
    run = 0;
  }
  return out + (table ? "0110" : "10");
}

}  // namespace

// Blocks of every kind of (run, level) - table words, escapes inside and
// beyond the writers' word table, runs up to 63, a block of 63 escapes - in
// both scans and both intra tables, written with room to spare and into a
// buffer that holds exactly the block (the writer's careful path near the
// end), each after a 3-bit prefix; one byte less must report the overflow.
// Intra levels also go through as a whole macroblock.
TEST(SliceWriters, BlocksMatchTheCodeTables) {
  struct Case {
    const char* name;
    double density;  // chance of a non-zero AC level
    int low, high;   // level magnitudes drawn from low..high
  };
  const Case cases[] = {
      {"sparse small", 0.2, 1, 3},   {"dense table range", 0.9, 1, 40}, {"escapes in the words", 0.5, 41, 63},
      {"escapes beyond", 0.5, 64, 2047}, {"long runs", 0.03, 1, 6},     {"every escape", 1.0, 2047, 2047},
  };
  auto e = SetUpEncoder(Params(352, 288, 25.0, 4000000));
  // Writes with room to spare, into exactly the room the bits need and into
  // one byte less, each after the 3-bit prefix "101".
  auto check = [](const std::string& want, const std::string& where, auto&& write) {
    const uint32_t exact = static_cast<uint32_t>((want.size() + 7) / 8);
    for (uint32_t capacity : {8192u, exact, exact - 1}) {
      std::vector<uint8_t> bytes(capacity + 8, 0xEE);
      VAV::BandContext band{};
      band.writer.Start(bytes.data(), capacity);
      band.writer.WriteBits(0x5, 3);
      write(band);
      const uint64_t n = band.writer.BitsWritten();
      band.writer.FlushBits();
      const std::string at = where + " capacity " + std::to_string(capacity);
      ASSERT_EQ(n, want.size()) << at;
      EXPECT_EQ(band.writer.Overflowed(), capacity < exact) << at;
      // Nothing is stored past the capacity.
      for (uint32_t k = capacity; k < capacity + 8; ++k) ASSERT_EQ(bytes[k], 0xEE) << at;
      if (capacity >= exact) {
        EXPECT_EQ(BitString(bytes.data(), n), want) << at;
      }
    }
  };
  std::mt19937 rng(20);
  for (const Case& c : cases) {
    for (int trial = 0; trial < 8; ++trial) {
      int16_t coef[64] = {};
      std::uniform_real_distribution<double> chance(0.0, 1.0);
      std::uniform_int_distribution<int> mag(c.low, c.high);
      for (int i = 0; i < 64; ++i) {
        if (chance(rng) < c.density) coef[i] = static_cast<int16_t>(rng() & 1 ? mag(rng) : -mag(rng));
      }
      if (trial == 0 && c.density < 0.1) {
        // A lone level at the last scan position: run 62 (intra) or 63.
        std::fill(coef, coef + 64, 0);
        coef[63] = -2;
      }
      for (int form = 0; form < 3; ++form) {  // intra table zero, intra table one, non-intra
        const bool intra = form < 2;
        for (int alternate = 0; alternate < 2; ++alternate) {
          e->AlternateScan = alternate;
          e->IntraVlcFormat = form == 1 ? 1 : 0;
          const int dc = 100 + trial, predictor = 128;
          const std::string where = std::string(c.name) + " trial " + std::to_string(trial) + " form " +
                                    std::to_string(form) + " alternate " + std::to_string(alternate);
          check("101" + ReferenceBlock(coef, alternate != 0, intra, form == 1 ? 1 : 0, dc - predictor), where,
                [&](VAV::BandContext& band) {
                  int32_t dcPredictor = predictor;
                  if (intra) {
                    e->PutIntraBlock(coef, dc, dcPredictor, VAV::mpeg2::kDcSizeLuma, band);
                  } else {
                    e->PutInterBlock(coef, band);
                  }
                });
          if (!intra) {
            // The same levels as the coded blocks of a 4:2:0 macroblock
            // (blocks 1 and 4 not coded), in one pass of the writer.
            std::vector<int16_t> blocks(6 * 64);
            const int32_t counts[12] = {1, 0, 1, 1, 0, 1};
            std::string mb = "101";
            for (int b = 0; b < 6; ++b) {
              std::copy(coef, coef + 64, blocks.begin() + 64 * b);
              if (counts[b]) mb += ReferenceBlock(coef, alternate != 0, false, 0, 0);
            }
            check(mb, where + " macroblock",
                  [&](VAV::BandContext& band) { e->PutInterBlocks(blocks.data(), counts, band); });
            continue;
          }
          // The same levels as the six blocks of a 4:2:0 macroblock, each
          // DC against its plane's predictor.
          std::vector<int16_t> levels(6 * 64);
          int32_t dcs[6], acCounts[6];
          std::string mb = "101";
          int32_t expected[3] = {predictor, predictor, predictor};
          for (int b = 0; b < 6; ++b) {
            std::copy(coef, coef + 64, levels.begin() + 64 * b);
            const int p = VAV::mpeg2::kBlockPlane[b];
            dcs[b] = dc + 3 * b;
            acCounts[b] = static_cast<int32_t>(std::count_if(coef + 1, coef + 64, [](int16_t v) { return v != 0; }));
            mb += ReferenceBlock(coef, alternate != 0, true, form, dcs[b] - expected[p],
                                 p ? VAV::mpeg2::kDcSizeChroma : VAV::mpeg2::kDcSizeLuma);
            expected[p] = dcs[b];
          }
          check(mb, where + " macroblock", [&](VAV::BandContext& band) {
            int32_t predictors[3] = {predictor, predictor, predictor};
            e->PutIntraBlocks(levels.data(), dcs, acCounts, 6, predictors, band);
            EXPECT_EQ(predictors[0], dcs[3]) << where;
            EXPECT_EQ(predictors[2], dcs[5]) << where;
          });
        }
      }
    }
  }
}
