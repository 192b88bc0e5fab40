// Encoder set-up values, rate control, the picture loop's order and the
// faults the encoder guards against.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "conformance.h"
#include "stream_util.h"
#include "video_encoder/mpeg2_encoder.h"

using VAV::MPEG2VideoEncoderBase;
using VAV::StravenneParams;
using venc_test::EncodeFrames;
using venc_test::ParsePictures;

namespace {

StravenneParams Params(int w, int h, double rate = 25.0, int32_t bitRate = 10000000) {
  StravenneParams p;
  p.format.width = w;
  p.format.height = h;
  p.format.frameRate = rate;
  p.format.bitRate = bitRate;
  p.threadCount = 1;
  p.profile = 4;
  p.level = 8;
  return p;
}

StravenneParams IntraOnly(int w, int h) {
  StravenneParams p = Params(w, h);
  p.gopSize = 1;
  p.ipDistance = 1;
  return p;
}

}  // namespace

TEST(EncoderSetup, Geometry) {
  struct Case {
    int w, h, interlace, color;
    int mbW, mbH, lumaW, chromaW, chromaH;
    uint32_t frameSize;
  };
  const Case cases[] = {
      {720, 576, 0, 5, 45, 36, 720, 360, 288, 622080},
      {720, 576, 2, 5, 45, 36, 720, 360, 288, 622080},
      {720, 574, 2, 5, 45, 36, 720, 360, 288, 622080},
      {720, 560, 2, 5, 45, 36, 720, 360, 288, 622080},
      {720, 560, 0, 5, 45, 35, 720, 360, 280, 604800},
      {1920, 1080, 2, 6, 120, 68, 1920, 960, 1088, 4177920},
  };
  for (const auto& c : cases) {
    StravenneParams p = Params(c.w, c.h);
    p.format.interlace = c.interlace;
    p.format.colorFormat = c.color;
    MPEG2VideoEncoderBase e;
    ASSERT_EQ(e.Setup(&p), VAV::StatusSuccess);
    EXPECT_EQ(e.MbWidth, c.mbW) << c.w << "x" << c.h;
    EXPECT_EQ(e.MbHeight, c.mbH) << c.w << "x" << c.h;
    EXPECT_EQ(e.MbCount, c.mbW * c.mbH);
    EXPECT_EQ(e.LumaWidth, c.lumaW);
    EXPECT_EQ(e.ChromaWidth, c.chromaW);
    EXPECT_EQ(e.ChromaHeight, c.chromaH);
    EXPECT_EQ(e.FrameSize, c.frameSize);
    EXPECT_EQ(e.BlocksPerMb, c.color == 5 ? 6 : 8);
    StravenneParams back;
    ASSERT_EQ(e.ReportParams(&back), VAV::StatusSuccess);
    EXPECT_EQ(back.suggestedInputSize, c.frameSize);
    EXPECT_EQ(back.format.streamCode, 18);
  }
}

TEST(EncoderSetup, FrameRateCodes) {
  struct Want {
    double rate;
    bool mpeg1;
    VAV::eVAV_Status status;
    int code, n, d;
  };
  const Want cases[] = {
      {25.0, false, VAV::StatusSuccess, 3, 0, 0},   {29.97, false, VAV::StatusSuccess, 4, 0, 0},
      {12.5, false, VAV::StatusSuccess, 3, 0, 1},   {15.0, false, VAV::StatusSuccess, 3, 2, 4},
      {100.0, false, VAV::StatusSuccess, 3, 3, 0},  {12.5, true, VAV::StatusGeneralError, 0, 0, 0},
      {60.0, false, VAV::StatusSuccess, 8, 0, 0},   {0.4, false, VAV::StatusGeneralError, 0, 0, 0},
  };
  for (const auto& c : cases) {
    int32_t code = 0, n = 0, d = 0;
    const VAV::eVAV_Status s = MPEG2VideoEncoderBase::FindFrameRateCode(c.rate, c.mpeg1, &code, &n, &d);
    ASSERT_EQ(s, c.status) << c.rate;
    if (s != VAV::StatusSuccess) continue;
    EXPECT_EQ(code, c.code) << c.rate;
    EXPECT_EQ(n, c.n) << c.rate;
    EXPECT_EQ(d, c.d) << c.rate;
  }
  // Far outside the table's reach the search stays within its fractions and
  // answers either a code within its tolerance or an error.
  for (double rate : {0.53, 0.6, 0.74, 95.0, 96.0, 120.0, 240.0, 1e6}) {
    int32_t code = 0, n = 0, d = 0;
    if (MPEG2VideoEncoderBase::FindFrameRateCode(rate, false, &code, &n, &d) == VAV::StatusSuccess) {
      ASSERT_GE(code, 1);
      ASSERT_LE(code, 8);
      const double got = VAV::mpeg2::kFrameRateTable[code] * (n + 1) / (d + 1);
      EXPECT_LE(std::max(got, rate) / std::min(got, rate), 1.49) << rate;
    }
  }
  // An MPEG-1 request at 12.5 falls back to 30 pictures per second.
  StravenneParams p = Params(352, 288, 12.5, 1000000);
  p.mpeg1 = 1;
  MPEG2VideoEncoderBase e;
  ASSERT_EQ(e.Setup(&p), VAV::StatusSuccess);
  EXPECT_EQ(e.FrameRateCode, 5);
  EXPECT_DOUBLE_EQ(e.Params().format.frameRate, 30.0);
}

TEST(EncoderSetup, AspectCodes) {
  struct Case {
    int x, y, code;
  };
  const Case cases[] = {{4, 3, 2}, {1, 1, 1}, {37, 20, 3}, {16, 10, 1}, {16, 9, 3}, {221, 100, 4}, {8, 6, 2}};
  for (const auto& c : cases) {
    int32_t x = c.x, y = c.y;
    EXPECT_EQ(MPEG2VideoEncoderBase::FindAspectRatioCode(x, y, 720, 576), c.code) << c.x << ":" << c.y;
  }
}

TEST(EncoderSetup, MotionRangesBandRowsAndBitRate) {
  StravenneParams p = Params(720, 576);
  p.threadCount = 4;
  p.format.interlace = 0;
  MPEG2VideoEncoderBase e;
  ASSERT_EQ(e.Setup(&p), VAV::StatusSuccess);
  ASSERT_EQ(e.MotionRangeTable.size(), 3u);
  EXPECT_EQ(e.MotionRangeTable[0].fcode[0][0], 3);
  EXPECT_EQ(e.MotionRangeTable[0].fcode[0][1], 2);
  EXPECT_EQ(e.MotionRangeTable[0].range[0][0], 32);
  EXPECT_EQ(e.MotionRangeTable[0].range[0][1], 16);
  EXPECT_EQ(e.MotionRangeTable[0].fcode[1][0], 15);
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(e.MotionRangeTable[i].fcode[0][0], 2);
    EXPECT_EQ(e.MotionRangeTable[i].fcode[0][1], 1);
    EXPECT_EQ(e.MotionRangeTable[i].fcode[1][0], 2);
    EXPECT_EQ(e.MotionRangeTable[i].range[1][1], 8);
  }
  ASSERT_EQ(e.ActiveThreads(), 4);
  const int progressive[] = {0, 144, 288, 432};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(e.BandStartRow(i), progressive[i]);

  p.format.interlace = 2;
  ASSERT_EQ(e.Setup(&p), VAV::StatusSuccess);
  const int interlaced[] = {0, 128, 288, 416};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(e.BandStartRow(i), interlaced[i]);

  p.format.bitRate = 1;
  ASSERT_EQ(e.Setup(&p), VAV::StatusSuccess);
  EXPECT_EQ(e.Params().format.bitRate, 249200);  // raw / 500 = 248832, up to 400s
}

TEST(RateControl, ConstantBitRateStart) {
  StravenneParams p = Params(720, 576);
  MPEG2VideoEncoderBase e;
  ASSERT_EQ(e.Setup(&p), VAV::StatusSuccess);
  EXPECT_DOUBLE_EQ(e.BitsPerPicture, 400000.0);
  EXPECT_EQ(e.Params().vbvBufferSize, 112);
  EXPECT_NEAR(e.TargetBits[VAV::PictureI], 1263157.89, 0.01);
  EXPECT_NEAR(e.TargetBits[VAV::PictureP], 526315.79, 0.01);
  EXPECT_NEAR(e.TargetBits[VAV::PictureB], 263157.89, 0.01);
  EXPECT_NEAR(e.VbvFullness, 1822767.16, 0.01);
  EXPECT_EQ(e.VbvDelay, 16404);
  EXPECT_EQ(e.Quant[VAV::PictureI], 1);
  EXPECT_EQ(e.Quant[VAV::PictureP], 2);
  EXPECT_EQ(e.Quant[VAV::PictureB], 3);

  // A small buffer grows to eight pictures' worth where the level allows it.
  p.vbvBufferSize = 50;
  p.level = 4;
  ASSERT_EQ(e.Setup(&p), VAV::StatusSuccess);
  EXPECT_EQ(e.Params().vbvBufferSize, 195);
}

// The buffer the rate control sets up: never beyond the level's limit, never
// fuller than its size at the start, and in constant rate small enough that
// every vbv_delay can be coded (0xFFFF would mark variable rate).
TEST(RateControl, BufferWithinLevelStartAndDelayRange) {
  struct Row {
    int w, h, colorFormat, profile, level;
    double fps;
    int32_t bitRate;
    int rateControl;
  };
  const Row rows[] = {
      {720, 576, 5, 4, 8, 24.0, 10000000, 1},   // the program's default
      {720, 576, 5, 4, 8, 24.0, 11000000, 1},
      {720, 576, 5, 4, 8, 25.0, 15000000, 1},
      {1920, 1080, 5, 4, 4, 25.0, 50000000, 1},
      {1920, 1080, 5, 1, 4, 25.0, 50000000, 1},
      {720, 576, 6, 1, 8, 25.0, 15000000, 1},
      {352, 288, 5, 4, 8, 25.0, 500000, 1},
      {350, 238, 5, 4, 8, 25.0, 1500000, 1},
      {720, 576, 5, 4, 8, 25.0, 15000000, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h) + " " + std::to_string(r.bitRate) + " bit/s");
    StravenneParams p = Params(r.w, r.h, r.fps, r.bitRate);
    p.format.colorFormat = r.colorFormat;
    p.profile = static_cast<uint32_t>(r.profile);
    p.level = static_cast<uint32_t>(r.level);
    p.rateControl = r.rateControl;
    MPEG2VideoEncoderBase e;
    ASSERT_EQ(e.Setup(&p), VAV::StatusSuccess);
    const auto* limit = venc_test::FindLevel(static_cast<int>(e.Params().profile << 4 | e.Params().level));
    ASSERT_NE(limit, nullptr);
    const double V = e.Params().vbvBufferSize * 16384.0;
    EXPECT_LE(V, limit->maxVbvBits) << limit->name;
    EXPECT_LE(e.VbvFullness, V);
    if (r.rateControl == 1) {
      EXPECT_LT(V * 90000 / e.Params().format.bitRate, 65535.0);
      EXPECT_LT(e.VbvDelay, 65535);
    } else {
      EXPECT_EQ(e.VbvDelay, 65535);
    }
  }
}

TEST(RateControl, SetQuantiser) {
  MPEG2VideoEncoderBase e;
  StravenneParams p = Params(352, 288);
  p.profile = 1;
  ASSERT_EQ(e.Setup(&p), VAV::StatusSuccess);
  struct Step {
    int q, value, type, code;
  };
  const Step steps[] = {{63, 64, 1, 25}, {62, 62, 0, 31}, {9, 10, 0, 5}, {11, 12, 0, 6}, {63, 64, 1, 25}};
  for (const auto& s : steps) {
    EXPECT_EQ(e.SetQuantiser(s.q), s.value) << s.q;
    EXPECT_EQ(e.QScaleType, s.type) << s.q;
    EXPECT_EQ(e.QuantiserScaleCode, s.code) << s.q;
  }
  // From 10, asking 11 maps to the next code up.
  e.SetQuantiser(10);
  EXPECT_EQ(e.SetQuantiser(11), 12);
  // From 62 (linear code 31), 63 switches to the non-linear 64.
  e.SetQuantiser(62);
  EXPECT_EQ(e.SetQuantiser(63), 64);

  MPEG2VideoEncoderBase f;
  ASSERT_EQ(f.Setup(&p), VAV::StatusSuccess);
  f.DcPrecision = -1;
  EXPECT_EQ(f.SetQuantiser(1), 1);
  EXPECT_EQ(f.DcPrecision, 3);
  f.SetQuantiser(20);
  EXPECT_EQ(f.DcPrecision, 3);
}

TEST(RateControl, VariableRateCapsTheBuffer) {
  StravenneParams p = Params(720, 576);
  p.rateControl = 3;
  MPEG2VideoEncoderBase e;
  ASSERT_EQ(e.Setup(&p), VAV::StatusSuccess);
  const double V = e.Params().vbvBufferSize * 16384.0;
  e.PictureCodingType = VAV::PictureI;
  for (int i = 0; i < 5; ++i) {
    e.RateControlBeforePicture(100);
    e.RateControlAfterPicture(1000);
    EXPECT_LE(e.VbvFullness, V);
    EXPECT_EQ(e.VbvDelay, 65535);
  }
}

TEST(PictureLoop, GopStructureAndTemporalReferences) {
  // N = 1, M = 1: every picture an I picture with both headers, reference 0.
  {
    auto r = EncodeFrames(IntraOnly(176, 144), 4);
    ASSERT_TRUE(r.ok) << r.status;
    const auto pics = ParsePictures(r.stream);
    ASSERT_EQ(pics.size(), 4u);
    for (const auto& p : pics) {
      EXPECT_EQ(p.type, 1);
      EXPECT_EQ(p.temporalReference, 0);
      EXPECT_TRUE(p.sequenceBefore);
      EXPECT_TRUE(p.gopBefore);
    }
  }
  // N = 6, M = 3: B pictures follow the reference after them; a GOP of six
  // pictures in coding order after the first I; the drain codes the last
  // picture as P.
  {
    StravenneParams p = Params(176, 144);
    p.gopSize = 6;
    p.ipDistance = 3;
    auto r = EncodeFrames(p, 11);
    ASSERT_TRUE(r.ok) << r.status;
    const auto pics = ParsePictures(r.stream);
    ASSERT_EQ(pics.size(), 11u);
    // Display positions in coding order: 0, 3, 1, 2, 6, 4, 5, 9, 7, 8, 10
    // (the ring of four slots wraps below its read index for 7).
    const int types[] = {1, 2, 3, 3, 1, 3, 3, 2, 3, 3, 2};
    const int refs[] = {0, 3, 1, 2, 2, 0, 1, 5, 3, 4, 6};
    for (size_t i = 0; i < pics.size(); ++i) {
      EXPECT_EQ(pics[i].type, types[i]) << i;
      EXPECT_EQ(pics[i].temporalReference, refs[i]) << i;
    }
    EXPECT_EQ(pics[0].closedGop, 1);
    EXPECT_EQ(pics[4].closedGop, 0);
  }
}

// The drain ends the sequence with sequence_end_code: in the output of the
// last picture when one is coded then, else on its own; a picture after it
// opens a new sequence.
TEST(PictureLoop, DrainEndsTheSequence) {
  struct Row {
    int gop, keyDistance, frames;
    bool endWithLastPicture;
  };
  for (const Row& row : {Row{1, 1, 3, false}, Row{6, 3, 5, true}, Row{6, 3, 4, true}}) {
    SCOPED_TRACE("N " + std::to_string(row.gop) + " M " + std::to_string(row.keyDistance));
    StravenneParams p = Params(176, 144);
    p.gopSize = row.gop;
    p.ipDistance = row.keyDistance;
    VAV::MPEG2VideoEncoder enc;
    ASSERT_EQ(enc.SetupWithDcPrecision(&p, -1), VAV::StatusSuccess);
    VAV::VideoData pic;
    ASSERT_EQ(VAV::StatusSuccess, pic.SetupFormat(176, 144, 5, 0, 0));
    ASSERT_EQ(VAV::StatusSuccess, pic.AllocateImage());
    VAV::MediaData out(1 << 20);
    std::vector<uint8_t> stream;
    std::vector<uint32_t> types;
    auto take = [&](VAV::eVAV_Status s) {
      stream.insert(stream.end(), out.DataStart(), out.DataStart() + out.DataLength());
      if (out.DataLength()) types.push_back(out.CodingType());
      EXPECT_EQ(VAV::StatusSuccess, out.Clear());
      return s;
    };
    for (int n = 0; n < row.frames; ++n) {
      venc_test::FillPattern(pic, n);
      pic.SetTimeRange(n / 25.0, -1);
      ASSERT_EQ(take(enc.ProcessFrame(&pic, &out)), VAV::StatusSuccess);
    }
    while (take(enc.ProcessFrame(nullptr, &out)) == VAV::StatusSuccess) {
    }
    EXPECT_EQ(take(enc.ProcessFrame(nullptr, &out)), VAV::StatusNeedMoreData);
    const auto codes = venc_test::FindStartCodes(stream);
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.back().code, 0xB7);
    EXPECT_EQ(codes.back().offset + 4, stream.size());
    EXPECT_EQ(std::count_if(codes.begin(), codes.end(), [](const auto& c) { return c.code == 0xB7; }), 1);
    ASSERT_FALSE(types.empty());
    // The end code rides with the last picture, or comes alone (type 0).
    EXPECT_EQ(types.back() != 0, row.endWithLastPicture);
    EXPECT_EQ(std::count(types.begin(), types.end(), 0u), row.endWithLastPicture ? 0 : 1);

    // A picture after the end opens a new sequence.
    venc_test::FillPattern(pic, 9);
    ASSERT_EQ(take(enc.ProcessFrame(&pic, &out)), VAV::StatusSuccess);
    const size_t next = codes.back().offset + 4;
    ASSERT_GT(stream.size(), next + 4);
    EXPECT_EQ(stream[next + 3], 0xB3);
  }
}

TEST(PictureLoop, ResetStateStartsANewSequence) {
  StravenneParams p = Params(176, 144);
  p.gopSize = 6;
  p.ipDistance = 3;
  VAV::MPEG2VideoEncoder enc;
  ASSERT_EQ(enc.SetupWithDcPrecision(&p, -1), VAV::StatusSuccess);
  VAV::VideoData pic;
  ASSERT_EQ(VAV::StatusSuccess, pic.SetupFormat(176, 144, 5, 0, 0));
  ASSERT_EQ(VAV::StatusSuccess, pic.AllocateImage());
  std::vector<uint8_t> stream;
  for (int n = 0; n < 5; ++n) {
    if (n == 3) {
      ASSERT_EQ(enc.ResetState(), VAV::StatusSuccess);
    }
    venc_test::FillPattern(pic, n);
    VAV::MediaData out(1 << 20);
    ASSERT_EQ(enc.ProcessFrame(&pic, &out), VAV::StatusSuccess);
    stream.insert(stream.end(), out.DataStart(), out.DataStart() + out.DataLength());
  }
  // Pictures 0 and 3 are coded at once as the first of a sequence; 1 and 2
  // were waiting for their reference and are dropped by the restart.
  const auto pics = ParsePictures(stream);
  ASSERT_EQ(pics.size(), 2u);
  for (const auto& pi : pics) {
    EXPECT_EQ(pi.type, 1);
    EXPECT_EQ(pi.temporalReference, 0);
    EXPECT_TRUE(pi.sequenceBefore);
    EXPECT_EQ(pi.closedGop, 1);
  }
  StravenneParams back;
  ASSERT_EQ(enc.ReportParams(&back), VAV::StatusSuccess);
  EXPECT_EQ(back.pictureCount, 2u);
  EXPECT_GE(back.quality, 0);
  EXPECT_LE(back.quality, 100);
}

TEST(PictureLoop, EntryErrors) {
  VAV::MPEG2VideoEncoder enc;
  VAV::MediaData out(1 << 20);
  EXPECT_EQ(enc.ProcessFrame(nullptr, &out), VAV::StatusNotReady);
  StravenneParams p = IntraOnly(176, 144);
  ASSERT_EQ(enc.SetupWithDcPrecision(&p, -1), VAV::StatusSuccess);
  EXPECT_EQ(enc.ProcessFrame(nullptr, nullptr), VAV::StatusNullArgument);
  // A drain before any picture produces nothing.
  EXPECT_EQ(enc.ProcessFrame(nullptr, &out), VAV::StatusNeedMoreData);
  EXPECT_EQ(out.DataLength(), 0u);

  // Coding order without a coding type.
  p.encoderFlags = 0;
  ASSERT_EQ(enc.SetupWithDcPrecision(&p, -1), VAV::StatusSuccess);
  VAV::VideoData pic;
  ASSERT_EQ(VAV::StatusSuccess, pic.SetupFormat(176, 144, 5, 0, 0));
  ASSERT_EQ(VAV::StatusSuccess, pic.AllocateImage());
  venc_test::FillPattern(pic, 0);
  EXPECT_EQ(enc.ProcessFrame(&pic, &out), VAV::StatusInvalidSettings);
  ASSERT_EQ(VAV::StatusSuccess, pic.SetCodingType(1));
  EXPECT_EQ(enc.ProcessFrame(&pic, &out), VAV::StatusSuccess);
  EXPECT_GT(out.DataLength(), 0u);
  EXPECT_EQ(out.CodingType(), 1u);
}

TEST(EncoderFaults, APictureThatCannotBeTakenIsNotBuffered) {
  StravenneParams p = Params(176, 144);
  p.gopSize = 6;
  p.ipDistance = 3;
  VAV::MPEG2VideoEncoder enc;
  ASSERT_EQ(enc.SetupWithDcPrecision(&p, -1), VAV::StatusSuccess);
  VAV::VideoData good, wrong;
  ASSERT_EQ(VAV::StatusSuccess, good.SetupFormat(176, 144, 5, 0, 0));
  ASSERT_EQ(VAV::StatusSuccess, good.AllocateImage());
  ASSERT_EQ(VAV::StatusSuccess, wrong.SetupFormat(176, 144, 7, 0, 0));  // 4:4:4: no conversion into 4:2:0
  ASSERT_EQ(VAV::StatusSuccess, wrong.AllocateImage());
  int coded = 0;
  VAV::MediaData out(1 << 20);
  for (int n = 0; n < 5; ++n) {
    VAV::VideoData& pic = n == 1 ? wrong : good;
    venc_test::FillPattern(pic, n);
    const VAV::eVAV_Status s = enc.ProcessFrame(&pic, &out);
    EXPECT_EQ(s, n == 1 ? VAV::StatusNoImplementation : VAV::StatusSuccess) << n;
    coded += out.DataLength() ? 1 : 0;
    ASSERT_EQ(VAV::StatusSuccess, out.Clear());
  }
  while (enc.ProcessFrame(nullptr, &out) == VAV::StatusSuccess) {
    coded += out.DataLength() ? 1 : 0;
    ASSERT_EQ(VAV::StatusSuccess, out.Clear());
  }
  EXPECT_EQ(coded, 4);
}

TEST(EncoderFaults, RefusedSettings) {
  struct Case {
    const char* name;
    int w, h;
    uint32_t profile;
  };
  const Case cases[] = {
      {"spatial scalable", 720, 576, 2}, {"SNR scalable", 720, 576, 3}, {"too wide", 16384, 64, 4},
      {"too tall", 64, 16400, 4},        {"no width", 0, 576, 4},
  };
  for (const auto& c : cases) {
    StravenneParams p = Params(c.w, c.h);
    p.profile = c.profile;
    MPEG2VideoEncoderBase e;
    EXPECT_EQ(e.Setup(&p), VAV::StatusInvalidSettings) << c.name;
  }
}

// Bit rate 0 asks for unrestricted coding at a rate from the picture size;
// a picture of a few samples still gets a rate (a parameter file once led to
// a division of 0 by 0 here).
TEST(EncoderFaults, UnrestrictedRateOfATinyPicture) {
  for (const int side : {2, 3, 16}) {
    StravenneParams p = Params(side, side, 30.0, 0);
    MPEG2VideoEncoderBase e;
    if (e.Setup(&p) != VAV::StatusSuccess) continue;
    EXPECT_GE(e.BitsPerPicture, 400.0 / 30.0) << side;
    EXPECT_EQ(e.VbvDelay, 65535) << side;
  }
}

TEST(EncoderFaults, ShutdownThenSetupRebuilds) {
  const StravenneParams p = IntraOnly(176, 144);
  const auto fresh = EncodeFrames(p, 3);
  ASSERT_TRUE(fresh.ok);

  VAV::MPEG2VideoEncoder enc;
  StravenneParams q = p;
  ASSERT_EQ(enc.SetupWithDcPrecision(&q, -1), VAV::StatusSuccess);
  ASSERT_EQ(enc.Shutdown(), VAV::StatusSuccess);
  EXPECT_EQ(enc.Shutdown(), VAV::StatusNullArgument);
  ASSERT_EQ(enc.SetupWithDcPrecision(&q, -1), VAV::StatusSuccess);
  VAV::VideoData pic;
  ASSERT_EQ(VAV::StatusSuccess, pic.SetupFormat(176, 144, 5, 0, 0));
  ASSERT_EQ(VAV::StatusSuccess, pic.AllocateImage());
  VAV::MediaData out(1 << 20);
  std::vector<uint8_t> stream;
  for (int n = 0; n < 3; ++n) {
    venc_test::FillPattern(pic, n);
    ASSERT_EQ(enc.ProcessFrame(&pic, &out), VAV::StatusSuccess);
    stream.insert(stream.end(), out.DataStart(), out.DataStart() + out.DataLength());
    ASSERT_EQ(VAV::StatusSuccess, out.Clear());
  }
  while (enc.ProcessFrame(nullptr, &out) == VAV::StatusSuccess) {
    stream.insert(stream.end(), out.DataStart(), out.DataStart() + out.DataLength());
    ASSERT_EQ(VAV::StatusSuccess, out.Clear());
  }
  EXPECT_EQ(stream, fresh.stream);
}

TEST(EncoderFaults, AutomaticDcPrecisionAfterReSetup) {
  StravenneParams p = IntraOnly(176, 144);
  p.rateControl = 2;
  p.fixedQuantiser[0] = 6;
  VAV::MPEG2VideoEncoder enc;
  VAV::VideoData pic;
  ASSERT_EQ(VAV::StatusSuccess, pic.SetupFormat(176, 144, 5, 0, 0));
  ASSERT_EQ(VAV::StatusSuccess, pic.AllocateImage());
  venc_test::FillPattern(pic, 0);
  std::vector<uint8_t> streams[2];
  for (auto& stream : streams) {
    StravenneParams q = p;
    ASSERT_EQ(enc.SetupWithDcPrecision(&q, -1), VAV::StatusSuccess);
    VAV::MediaData out(1 << 20);
    ASSERT_EQ(enc.ProcessFrame(&pic, &out), VAV::StatusSuccess);
    stream.assign(out.DataStart(), out.DataStart() + out.DataLength());
    const auto pics = ParsePictures(stream);
    ASSERT_EQ(pics.size(), 1u);
    EXPECT_EQ(pics[0].dcPrecision, 1);  // quantiser 6: 9 bits
  }
  EXPECT_EQ(streams[0], streams[1]);
}

TEST(EncoderFaults, BottomFieldFirst) {
  struct Case {
    int interlace, fieldPictures, firstStructure, tff;
  };
  const Case cases[] = {{3, 0, 3, 0}, {2, 0, 3, 1}, {3, 1, 2, 0}, {2, 1, 1, 0}};
  for (const auto& c : cases) {
    StravenneParams p = IntraOnly(176, 144);
    p.format.interlace = c.interlace;
    p.fieldPictures = c.fieldPictures;
    auto r = EncodeFrames(p, 1);
    ASSERT_TRUE(r.ok);
    const auto pics = ParsePictures(r.stream);
    ASSERT_EQ(pics.size(), c.fieldPictures ? 2u : 1u);
    EXPECT_EQ(pics[0].structure, c.firstStructure) << c.interlace << "/" << c.fieldPictures;
    EXPECT_EQ(pics[0].topFieldFirst, c.tff) << c.interlace << "/" << c.fieldPictures;
    if (c.fieldPictures) {
      EXPECT_EQ(pics[1].structure, 3 - c.firstStructure);
      EXPECT_EQ(pics[1].type, 2);  // the second field of an I frame
      EXPECT_FALSE(pics[1].gopBefore);
    }
  }
}

TEST(EncoderFaults, ThePicturesOwnFieldOrderWins) {
  struct Case {
    int interlace, fieldStructure, tff;
  };
  const Case cases[] = {{2, 11, 0}, {3, 7, 1}, {2, 3, 1}, {3, 3, 0}, {0, 7, 0}};
  for (const auto& c : cases) {
    StravenneParams p = IntraOnly(176, 144);
    p.format.interlace = c.interlace;
    VAV::MPEG2VideoEncoder enc;
    ASSERT_EQ(enc.SetupWithDcPrecision(&p, -1), VAV::StatusSuccess);
    VAV::VideoData pic;
    ASSERT_EQ(VAV::StatusSuccess, pic.SetupFormat(176, 144, 5, 0, 0));
    ASSERT_EQ(VAV::StatusSuccess, pic.AllocateImage());
    venc_test::FillPattern(pic, 0);
    ASSERT_EQ(pic.SetFieldStructure(c.fieldStructure), VAV::StatusSuccess);
    VAV::MediaData out(1 << 20);
    ASSERT_EQ(enc.ProcessFrame(&pic, &out), VAV::StatusSuccess);
    const auto pics = ParsePictures(std::vector<uint8_t>(out.DataStart(), out.DataStart() + out.DataLength()));
    ASSERT_EQ(pics.size(), 1u);
    EXPECT_EQ(pics[0].topFieldFirst, c.tff) << c.interlace << "/" << c.fieldStructure;
  }
}

TEST(EncoderFaults, UserDataIsCopiedAndUsedOnce) {
  StravenneParams p = IntraOnly(176, 144);
  VAV::MPEG2VideoEncoder enc;
  ASSERT_EQ(enc.SetupWithDcPrecision(&p, -1), VAV::StatusSuccess);
  std::vector<uint8_t> bytes = {'h', 'e', 'l', 'l', 'o', 0, 0, 1, 'x'};
  {
    VAV::MediaData user;
    ASSERT_EQ(VAV::StatusSuccess, user.AttachBuffer(bytes.data(), static_cast<uint32_t>(bytes.size())));
    ASSERT_EQ(VAV::StatusSuccess, user.SetDataLength(static_cast<uint32_t>(bytes.size())));
    ASSERT_EQ(enc.ProcessFrame(&user, nullptr), VAV::StatusNullArgument);
    VAV::MediaData out(1 << 20);
    ASSERT_EQ(enc.ProcessFrame(&user, &out), VAV::StatusSuccess);
  }
  std::fill(bytes.begin(), bytes.end(), 0xAA);  // the caller reuses its buffer
  VAV::VideoData pic;
  ASSERT_EQ(VAV::StatusSuccess, pic.SetupFormat(176, 144, 5, 0, 0));
  ASSERT_EQ(VAV::StatusSuccess, pic.AllocateImage());
  std::vector<uint8_t> stream[2];
  for (auto& s : stream) {
    venc_test::FillPattern(pic, 0);
    VAV::MediaData out(1 << 20);
    ASSERT_EQ(enc.ProcessFrame(&pic, &out), VAV::StatusSuccess);
    s.assign(out.DataStart(), out.DataStart() + out.DataLength());
  }
  auto userData = [](const std::vector<uint8_t>& s) {
    std::vector<std::string> found;
    const auto codes = venc_test::FindStartCodes(s);
    for (size_t i = 0; i < codes.size(); ++i) {
      if (codes[i].code != 0xB2) continue;
      const size_t from = codes[i].offset + 4;
      const size_t to = i + 1 < codes.size() ? codes[i + 1].offset : s.size();
      found.emplace_back(s.begin() + from, s.begin() + to);
    }
    return found;
  };
  const auto first = userData(stream[0]);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], "hello");
  EXPECT_TRUE(userData(stream[1]).empty());
}

TEST(EncoderFaults, NeverEmitsATruncatedPicture) {
  StravenneParams p = IntraOnly(720, 576);
  p.rateControl = 2;
  p.format.bitRate = 1;  // raised to the smallest rate the size allows
  VAV::MPEG2VideoEncoder enc;
  ASSERT_EQ(enc.SetupWithDcPrecision(&p, -1), VAV::StatusSuccess);
  VAV::VideoData pic;
  ASSERT_EQ(VAV::StatusSuccess, pic.SetupFormat(720, 576, 5, 0, 0));
  ASSERT_EQ(VAV::StatusSuccess, pic.AllocateImage());
  venc_test::FillPattern(pic, 0, 0x5A5A5A5A);
  // Room for twice the bits per picture, far less than any quantiser needs.
  VAV::MediaData out(4000);
  EXPECT_EQ(enc.ProcessFrame(&pic, &out), VAV::StatusNoRoom);
  EXPECT_EQ(out.DataLength(), 0u);
}

// Too little room refuses the picture before anything changes: the input
// stays untaken and the caller gives it again with room. Every picture then
// comes out once, in order, whatever calls were short of room.
TEST(EncoderFaults, TooLittleRoomLosesNoPicture) {
  struct Row {
    int frames;
    std::vector<int> tiny;  // pictures first offered a 100-byte output
  };
  for (const Row& row : {Row{7, {3}}, Row{16, {3, 8}}, Row{16, {1, 2, 3, 4, 5, 6}}}) {
    StravenneParams p = Params(176, 144);
    p.gopSize = 6;
    p.ipDistance = 3;
    VAV::MPEG2VideoEncoder enc;
    ASSERT_EQ(enc.SetupWithDcPrecision(&p, -1), VAV::StatusSuccess);
    VAV::VideoData pic;
    ASSERT_EQ(VAV::StatusSuccess, pic.SetupFormat(176, 144, 5, 0, 0));
    ASSERT_EQ(VAV::StatusSuccess, pic.AllocateImage());
    std::vector<uint8_t> stream;
    int refused = 0;
    for (int n = 0; n < row.frames; ++n) {
      venc_test::FillPattern(pic, n);
      pic.SetTimeRange(n / 25.0, -1);
      ASSERT_EQ(VAV::StatusSuccess, pic.SetDataLength(pic.ImageSize()));
      const bool tinyFirst = std::count(row.tiny.begin(), row.tiny.end(), n) > 0;
      for (int attempt = 0;; ++attempt) {
        VAV::MediaData tiny(100), out(1 << 20);
        VAV::MediaData& target = tinyFirst && attempt == 0 ? tiny : out;
        const VAV::eVAV_Status s = enc.ProcessFrame(&pic, &target);
        stream.insert(stream.end(), target.DataStart(), target.DataStart() + target.DataLength());
        if (s == VAV::StatusNoRoom) {
          ASSERT_EQ(attempt, 0) << n;
          EXPECT_EQ(target.DataLength(), 0u);
          EXPECT_EQ(pic.DataLength(), pic.ImageSize()) << n << ": a refused picture is not taken";
          ++refused;
          continue;
        }
        ASSERT_EQ(s, VAV::StatusSuccess) << n;
        EXPECT_EQ(pic.DataLength(), 0u);
        break;
      }
    }
    for (;;) {
      VAV::MediaData out(1 << 20);
      const VAV::eVAV_Status s = enc.ProcessFrame(nullptr, &out);
      stream.insert(stream.end(), out.DataStart(), out.DataStart() + out.DataLength());
      if (s != VAV::StatusSuccess) break;
    }
    EXPECT_GT(refused, 0);
    // The same stream as with room everywhere.
    const auto reference = EncodeFrames(p, row.frames);
    ASSERT_TRUE(reference.ok);
    EXPECT_EQ(stream, reference.stream) << row.frames << " frames";
  }
}

// A picture coded and then refused for want of room leaves nothing changed:
// coded again with room, the stream is the one an encoder with room all along
// writes, so a decoder never predicts from a picture it did not get.
TEST(EncoderFaults, APictureRefusedAfterCodingIsRolledBack) {
  StravenneParams p = Params(176, 144, 25.0, 20000);
  p.gopSize = 30;
  p.ipDistance = 1;
  p.rateControl = 2;
  const int frames = 5;
  std::vector<uint8_t> raw;
  {
    VAV::VideoData pic;
    ASSERT_EQ(VAV::StatusSuccess, pic.SetupFormat(176, 144, 5, 0, 0));
    ASSERT_EQ(VAV::StatusSuccess, pic.AllocateImage());
    for (int n = 0; n < frames; ++n) {
      venc_test::FillPattern(pic, n, 0x12345u);
      for (int plane = 0; plane < 3; ++plane) {
        const VAV::PlaneLayout* pl = pic.Plane(plane);
        for (int y = 0; y < pl->height; ++y) {
          const uint8_t* row = pl->address + static_cast<size_t>(y) * pl->stride;
          for (int x = 0; x < pl->width; ++x) raw.push_back(n == 0 ? 128 : row[x]);  // a gray first picture
        }
      }
    }
  }
  const auto reference = EncodeFrames(p, frames, &raw);
  ASSERT_TRUE(reference.ok);

  VAV::MPEG2VideoEncoder enc;
  ASSERT_EQ(enc.SetupWithDcPrecision(&p, -1), VAV::StatusSuccess);
  VAV::VideoData pic;
  ASSERT_EQ(VAV::StatusSuccess, pic.SetupFormat(176, 144, 5, 0, 0));
  ASSERT_EQ(VAV::StatusSuccess, pic.AllocateImage());
  std::vector<uint8_t> stream;
  const uint8_t* src = raw.data();
  bool refusedAfterCoding = false;
  for (int n = 0; n < frames; ++n) {
    for (int plane = 0; plane < 3; ++plane) {
      const VAV::PlaneLayout* pl = pic.Plane(plane);
      for (int y = 0; y < pl->height; ++y, src += pl->width) {
        std::memcpy(pl->address + static_cast<size_t>(y) * pl->stride, src, static_cast<size_t>(pl->width));
      }
    }
    pic.SetTimeRange(n / 25.0, -1);
    ASSERT_EQ(VAV::StatusSuccess, pic.SetDataLength(pic.ImageSize()));
    if (n == 1) {
      // Room enough to start the textured picture, far too little to hold it.
      VAV::MediaData small(300);
      EXPECT_EQ(enc.ProcessFrame(&pic, &small), VAV::StatusNoRoom);
      EXPECT_EQ(small.DataLength(), 0u);
      refusedAfterCoding = true;
    }
    VAV::MediaData out(1 << 20);
    ASSERT_EQ(enc.ProcessFrame(&pic, &out), VAV::StatusSuccess) << n;
    stream.insert(stream.end(), out.DataStart(), out.DataStart() + out.DataLength());
  }
  for (;;) {
    VAV::MediaData out(1 << 20);
    const VAV::eVAV_Status s = enc.ProcessFrame(nullptr, &out);
    stream.insert(stream.end(), out.DataStart(), out.DataStart() + out.DataLength());
    if (s != VAV::StatusSuccess) break;
  }
  EXPECT_TRUE(refusedAfterCoding);
  EXPECT_EQ(stream, reference.stream);
}

// User data given with a picture that waits in the ring goes out with that
// picture, not with whichever picture the call codes.
TEST(EncoderFaults, UserDataTravelsWithItsPicture) {
  StravenneParams p = Params(176, 144);
  p.gopSize = 100;  // one closed GOP: temporal_reference is the display index
  p.ipDistance = 3;
  VAV::MPEG2VideoEncoder enc;
  ASSERT_EQ(enc.SetupWithDcPrecision(&p, -1), VAV::StatusSuccess);
  VAV::VideoData pic;
  ASSERT_EQ(VAV::StatusSuccess, pic.SetupFormat(176, 144, 5, 0, 0));
  ASSERT_EQ(VAV::StatusSuccess, pic.AllocateImage());
  std::vector<uint8_t> stream;
  VAV::MediaData out(1 << 20);
  auto take = [&](VAV::eVAV_Status s) {
    stream.insert(stream.end(), out.DataStart(), out.DataStart() + out.DataLength());
    EXPECT_EQ(VAV::StatusSuccess, out.Clear());
    return s;
  };
  const int frames = 8;
  for (int n = 0; n < frames; ++n) {
    if (n != 4) {  // picture 4 comes without user data
      std::string text = "u" + std::to_string(n);
      VAV::MediaData user;
      ASSERT_EQ(VAV::StatusSuccess, user.AttachBuffer(reinterpret_cast<uint8_t*>(text.data()), static_cast<uint32_t>(text.size())));
      ASSERT_EQ(VAV::StatusSuccess, user.SetDataLength(static_cast<uint32_t>(text.size())));
      ASSERT_EQ(enc.ProcessFrame(&user, &out), VAV::StatusSuccess);
    }
    venc_test::FillPattern(pic, n);
    ASSERT_EQ(take(enc.ProcessFrame(&pic, &out)), VAV::StatusSuccess);
  }
  while (take(enc.ProcessFrame(nullptr, &out)) == VAV::StatusSuccess) {
  }
  const auto pics = ParsePictures(stream);
  ASSERT_EQ(static_cast<int>(pics.size()), frames);
  const auto codes = venc_test::FindStartCodes(stream);
  for (const auto& pi : pics) {
    std::string found;
    for (size_t i = 0; i + 1 < codes.size(); ++i) {
      if (codes[i].code == 0xB2 && codes[i].offset > pi.offset && codes[i].offset < pi.end) {
        found.assign(stream.begin() + static_cast<long>(codes[i].offset + 4),
                     stream.begin() + static_cast<long>(codes[i + 1].offset));
      }
    }
    EXPECT_EQ(found, pi.temporalReference == 4 ? "" : "u" + std::to_string(pi.temporalReference))
        << "picture " << pi.temporalReference;
  }
}

TEST(EncoderFaults, PaddingRepeatsTheEdges) {
  // A flat picture whose size is not a multiple of 16 codes exactly like a
  // flat picture of the padded size: the padding holds edge samples.
  auto flat = [](int w, int h) {
    StravenneParams p = IntraOnly(w, h);
    p.rateControl = 2;
    p.format.aspectX = 4;
    p.format.aspectY = 3;
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::vector<uint8_t> raw(static_cast<size_t>(w) * h + 2 * static_cast<size_t>(cw) * ch, 100);
    auto r = EncodeFrames(p, 1, &raw);
    EXPECT_TRUE(r.ok);
    const auto codes = venc_test::FindStartCodes(r.stream);
    for (const auto& c : codes) {
      if (c.code == 0x01) return std::vector<uint8_t>(r.stream.begin() + c.offset, r.stream.end());
    }
    return std::vector<uint8_t>();
  };
  const auto padded = flat(712, 570);
  const auto whole = flat(720, 576);
  ASSERT_FALSE(whole.empty());
  EXPECT_EQ(padded, whole);
}

// Memory handed out filled with one byte value, as another user of the
// memory might have left it.
class FilledAllocator : public VAV::DefaultMemoryAllocator {
 public:
  explicit FilledAllocator(uint8_t value) : value_(value) {}
  VAV::eVAV_Status Reserve(VAV::BlockId* out, uint32_t size, uint32_t flags, uint32_t alignment) override {
    const VAV::eVAV_Status s = DefaultMemoryAllocator::Reserve(out, size, flags, alignment);
    if (s == VAV::StatusSuccess) {
      std::memset(Pin(*out), value_, size);
      EXPECT_EQ(VAV::StatusSuccess, Unpin(*out));
    }
    return s;
  }

 private:
  uint8_t value_;
};

TEST(EncoderFaults, TheStreamNeverDependsOnWhatItsMemoryHeld) {
  // Whatever a picture reads (its padded source, references no picture has
  // written yet) holds defined samples: the streams from memory handed out
  // as 0x00 and as 0xFF are the same.
  struct Case {
    const char* name;
    int interlace, fieldPictures, gop, keyDistance;
  } const cases[] = {
      {"frame pictures, I P B", 0, 0, 15, 3},
      {"frame pictures, I P", 0, 0, 12, 1},
      {"interlaced frame pictures", 2, 0, 15, 3},
      {"field pictures", 2, 1, 15, 3},
      {"field pictures, I P", 3, 1, 12, 1},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> streams[2];
    for (int k = 0; k < 2; ++k) {
      FilledAllocator memory(k ? 0xFF : 0x00);
      StravenneParams p = Params(88, 56);  // padded to 96 x 64
      p.format.interlace = c.interlace;
      p.fieldPictures = c.fieldPictures;
      p.gopSize = c.gop;
      p.ipDistance = c.keyDistance;
      p.allocator = &memory;
      const auto r = EncodeFrames(p, 7);
      ASSERT_TRUE(r.ok) << c.name;
      streams[k] = r.stream;
    }
    EXPECT_FALSE(streams[0].empty()) << c.name;
    EXPECT_EQ(streams[0], streams[1]) << c.name;
  }
}

// Pattern pictures handed over in planes of their own, each exactly
// stride x rows (so ASan sees any read beyond one), rows `extra` bytes wider
// than the picture; the planes are overwritten as soon as each call returns,
// as a caller reusing its buffer does.
std::vector<uint8_t> EncodeOwnPlanes(StravenneParams p, int frames, int extra) {
  VAV::MPEG2VideoEncoder enc;
  if (enc.SetupWithDcPrecision(&p, -1) != VAV::StatusSuccess) return {};
  VAV::VideoData pic;
  EXPECT_EQ(VAV::StatusSuccess, pic.SetupFormat(p.format.width, p.format.height, p.format.colorFormat, 0, 0));
  std::vector<uint8_t> planes[3];
  for (int k = 0; k < 3; ++k) {
    const VAV::PlaneLayout* pl = pic.Plane(k);
    const int stride = pl->width + extra;
    planes[k].assign(static_cast<size_t>(stride) * pl->height, 0x55);
    EXPECT_EQ(VAV::StatusSuccess, pic.SetPlaneAddress(planes[k].data(), k));
    EXPECT_EQ(VAV::StatusSuccess, pic.SetPlaneStride(stride, k));
  }
  std::vector<uint8_t> stream;
  VAV::MediaData out(8u << 20);
  auto take = [&](VAV::eVAV_Status s) {
    stream.insert(stream.end(), out.DataStart(), out.DataStart() + out.DataLength());
    EXPECT_EQ(VAV::StatusSuccess, out.Clear());
    return s;
  };
  for (int n = 0; n < frames; ++n) {
    venc_test::FillPattern(pic, n);
    pic.SetTimeRange(n / p.format.frameRate, -1);
    // Planes placed by address lend the picture no buffer, so it has no data
    // length to set; the encoder reads the planes all the same.
    EXPECT_EQ(VAV::StatusNullArgument, pic.SetDataLength(pic.ImageSize()));
    if (take(enc.ProcessFrame(&pic, &out)) != VAV::StatusSuccess) return {};
    for (auto& plane : planes) std::fill(plane.begin(), plane.end(), uint8_t{0xA5});
  }
  while (take(enc.ProcessFrame(nullptr, &out)) == VAV::StatusSuccess) {
  }
  return stream;
}

TEST(PictureLoop, PlanesLaidAsTheEncodersCodeTheSameAsPlanesCopied) {
  // The picture coded in the call that gives it is read where it lies when
  // its rows are the encoder's own (no copy); in wider rows it is copied.
  // Both streams are the same, and nothing is read from the caller's planes
  // once the call returns.
  struct Case {
    const char* name;
    int w, h, interlace, fieldPictures, gop, keyDistance, threads;
  } const cases[] = {
      {"I P B", 96, 64, 0, 0, 15, 3, 1},
      {"I P", 96, 64, 0, 0, 12, 1, 1},
      {"I P B, two threads", 96, 64, 0, 0, 15, 3, 2},
      {"field pictures", 96, 64, 2, 1, 15, 3, 1},
      {"rows to pad", 96, 56, 0, 0, 15, 3, 1},
      {"columns to pad", 88, 64, 0, 0, 15, 3, 1},
  };
  for (const Case& c : cases) {
    StravenneParams p = Params(c.w, c.h);
    p.format.interlace = c.interlace;
    p.fieldPictures = c.fieldPictures;
    p.gopSize = c.gop;
    p.ipDistance = c.keyDistance;
    p.threadCount = static_cast<uint32_t>(c.threads);
    const auto tight = EncodeOwnPlanes(p, 8, 0);
    const auto wide = EncodeOwnPlanes(p, 8, 16);
    EXPECT_FALSE(tight.empty()) << c.name;
    EXPECT_EQ(tight, wide) << c.name;
  }
}

TEST(PictureLoop, APictureMostlyIntraIsCodedAsIAndOpensAGop) {
  // Three pictures of a slowly moving gradient, then three of a moving
  // noise texture: the first noise picture cannot be predicted, so the P
  // picture there is coded again as I and a new GOP starts with it; the
  // next ones predict from it again.
  const int w = 176, h = 144;
  const size_t frameBytes = static_cast<size_t>(w) * h * 3 / 2;
  std::vector<uint8_t> raw(frameBytes * 6, 128);
  std::vector<uint8_t> noise(static_cast<size_t>(w + 8) * h);
  uint32_t seed = 12345;
  for (auto& v : noise) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<uint8_t>(seed >> 24);
  }
  for (int n = 0; n < 6; ++n) {
    uint8_t* f = raw.data() + n * frameBytes;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        f[y * w + x] = n < 3 ? static_cast<uint8_t>(x + y + 2 * n) : noise[y * (w + 8) + x + n];
      }
    }
  }
  // With several bands, the bands stop as soon as their intra count
  // settles the restart, wherever the others are: the same pictures.
  for (int threads : {1, 3}) {
    StravenneParams p = Params(w, h);
    p.gopSize = 15;
    p.ipDistance = 1;
    p.threadCount = static_cast<uint32_t>(threads);
    auto r = EncodeFrames(p, 6, &raw);
    ASSERT_TRUE(r.ok) << r.status;
    const auto pics = ParsePictures(r.stream);
    ASSERT_EQ(pics.size(), 6u);
    const int types[] = {1, 2, 2, 1, 2, 2};
    for (size_t i = 0; i < pics.size(); ++i) EXPECT_EQ(pics[i].type, types[i]) << i << ", " << threads << " threads";
    EXPECT_TRUE(pics[3].gopBefore);
    EXPECT_EQ(pics[3].temporalReference, 0);
    EXPECT_EQ(pics[4].temporalReference, 1);
  }
}

TEST(EncoderFaults, IntraOnlyPictureOverTheBufferStaysIntra) {
  // Intra only at a rate far too low for the pictures: at the largest
  // quantiser an I picture still overfills the buffer. With no reference
  // kept there is nothing to predict from, so it is never coded again as P.
  const int w = 352, h = 288, frames = 3;
  std::vector<uint8_t> raw(static_cast<size_t>(frames) * w * h * 3 / 2);
  for (size_t i = 0; i < raw.size(); ++i) {
    const int x = static_cast<int>(i % w), y = static_cast<int>(i / w % h);
    raw[i] = static_cast<uint8_t>(128 + static_cast<int>(60 * std::sin(x * 0.31 + y * 0.07)) +
                                  static_cast<int>(40 * std::cos(y * 0.23 - x * 0.05)));
  }
  StravenneParams p = Params(w, h, 25.0, 200000);
  p.format.interlace = 0;
  p.gopSize = 1;
  p.ipDistance = 1;
  const auto r = EncodeFrames(p, frames, &raw);
  ASSERT_TRUE(r.ok) << r.status;
  for (const auto& pic : ParsePictures(r.stream)) EXPECT_EQ(pic.type, 1);
}
