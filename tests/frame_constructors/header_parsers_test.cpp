/*
 * Feeds hand-packed MPEG-1/2, MPEG-4, H.263, H.261 and audio headers to the parsers and checks the
 * returned status and the fields left in the track. A test packs its bytes, gives the parser a
 * VideoTrack or AudioTrack whose format block is already created, and compares that block
 * afterwards. Shortened copies of the same bytes pin down how much data a parser asks for; calls
 * that pass a null track check the status alone. Tracks are local to a test, so no result carries
 * over from one test to another.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "frame_constructors/header_parsers.h"
#include "stream_builder.h"

namespace VAV {
namespace {

using namespace fcon_test;

// The format block has to exist before parsing, since f() hands out the block that the parser
// fills. The constructor uses EXPECT because a googletest ASSERT returns from the function, which
// does not compile in a constructor.
struct VideoTrack {
  Mpeg2TrackInfo info;
  VideoTrack() {
    info.kind = TrackKindAnyVideo;
    EXPECT_EQ(StatusSuccess, CreateStreamFormat(&info));
  }
  VideoStreamFormat* f() { return info.Video(); }
};

// The kind is a parameter here because the audio tests start from the kind of their own codec,
// while the video tests start from TrackKindAnyVideo.
struct AudioTrack {
  Mpeg2TrackInfo info;
  explicit AudioTrack(std::uint32_t kind) {
    info.kind = kind;
    EXPECT_EQ(StatusSuccess, CreateStreamFormat(&info));
  }
  AudioStreamFormat* f() { return info.Audio(); }
};

// The appended extension is what makes the parser report MPEG-2 (stream code 18); a sequence
// header without it is reported as MPEG-1 (17).
Bytes Mpeg2Sequence(const SequenceFields& f, bool progressive) {
  Bytes b = SequenceHeader(f);
  Append(&b, SequenceExtension(progressive));
  return b;
}

// Runs one code past each end of the table. Codes 0 and 9 must fail, and the range check also
// keeps rates[9] from being read, as the array ends at index 8.
TEST(SequenceHeader, FrameRateCodes) {
  const double rates[] = {0, 23.976023976023978, 24, 25, 29.97002997002997, 30, 50, 59.94005994005994, 60};
  for (std::uint32_t code = 0; code <= 9; ++code) {
    SequenceFields f;
    f.rateCode = code;
    const Bytes b = Mpeg2Sequence(f, true);
    VideoTrack t;
    const eVAV_Status st = ParseSequenceHeader(b.data(), b.size(), &t.info);
    if (code >= 1 && code <= 8) {
      ASSERT_EQ(st, StatusSuccess) << code;
      EXPECT_DOUBLE_EQ(t.f()->frameRate, rates[code]) << code;
    } else {
      EXPECT_EQ(st, StatusBadValue) << code;
      // A successful parse would have changed the kind to TrackKindMpeg2Video, so the untouched
      // kind shows that the failure came before any write.
      EXPECT_EQ(t.info.kind, TrackKindAnyVideo) << "a rejected header writes nothing";
    }
  }
}

// For MPEG-2, code 1 gives the picture size itself and codes 2 to 4 fixed ratios. For MPEG-1 the
// height is scaled by the code's factor and cut to a whole number: 144 x 0.7031 = 101.2 gives 101.
// The lenient flag rescues unknown MPEG-2 codes only; MPEG-1 codes 0 and 15 fail either way.
TEST(SequenceHeader, AspectCodesAndForms) {
  struct Case {
    bool mpeg2;
    std::uint32_t aspect;
    bool lenient;  // codes outside the MPEG-2 table taken as width:height
    eVAV_Status status;
    std::int32_t x, y;
  };
  const Case cases[] = {
      {true, 1, false, StatusSuccess, 176, 144},   {true, 2, false, StatusSuccess, 4, 3},
      {true, 3, false, StatusSuccess, 16, 9},      {true, 4, false, StatusSuccess, 221, 100},
      {true, 0, false, StatusGeneralError, 0, 0},  {true, 5, false, StatusGeneralError, 0, 0},
      {true, 0, true, StatusSuccess, 176, 144},    {true, 1, true, StatusSuccess, 176, 144},
      {true, 3, true, StatusSuccess, 16, 9},       {true, 5, true, StatusSuccess, 176, 144},
      {true, 15, true, StatusSuccess, 176, 144},
      {false, 1, false, StatusSuccess, 176, 144},  {false, 3, false, StatusSuccess, 176, 101},  // 144 x 0.7031
      {false, 7, false, StatusSuccess, 176, 121},  {false, 14, false, StatusSuccess, 176, 173},
      {false, 0, false, StatusGeneralError, 0, 0}, {false, 15, false, StatusGeneralError, 0, 0},
      {false, 0, true, StatusGeneralError, 0, 0},  {false, 15, true, StatusGeneralError, 0, 0},
  };
  for (const Case& c : cases) {
    SequenceFields f;
    f.aspect = c.aspect;
    Bytes b = c.mpeg2 ? Mpeg2Sequence(f, true) : SequenceHeader(f);
    // An MPEG-1 header without matrices is 12 bytes, less than the 18 the parser wants, so another
    // unit has to follow it. That unit also shows the parser that no sequence extension comes
    // next.
    if (!c.mpeg2) Append(&b, GopHeader());
    VideoTrack t;
    ASSERT_EQ(ParseSequenceHeader(b.data(), b.size(), &t.info, nullptr, c.lenient), c.status)
        << c.mpeg2 << " " << c.aspect << " " << c.lenient;
    if (c.status != StatusSuccess) continue;
    EXPECT_EQ(t.f()->aspectX, c.x);
    EXPECT_EQ(t.f()->aspectY, c.y);
    EXPECT_EQ(t.f()->streamCode, c.mpeg2 ? 18u : 17u);
    EXPECT_EQ(t.info.kind, c.mpeg2 ? TrackKindMpeg2Video : TrackKindMpeg1Video);
    EXPECT_EQ(t.f()->width, 176);
    EXPECT_EQ(t.f()->height, 144);
    // The header stores the bit rate in units of 400 bit/s, so 2500 units are 1,000,000 bit/s.
    EXPECT_EQ(t.f()->bitRate, 2500 * 400);
  }
}

TEST(SequenceHeader, InterlaceFromProgressiveSequence) {
  for (bool progressive : {false, true}) {
    const Bytes b = Mpeg2Sequence({}, progressive);
    VideoTrack t;
    ASSERT_EQ(ParseSequenceHeader(b.data(), b.size(), &t.info), StatusSuccess);
    EXPECT_EQ(t.f()->interlace, progressive ? 0 : 2);
  }
}

// The 18 bytes are the 12-byte header plus the first 6 bytes of the extension: its start code and
// two more. Each matrix present adds 64 bytes, giving 82 for one and 146 for both.
TEST(SequenceHeader, LengthNeeded) {
  struct Case {
    bool intra, nonIntra;
    std::size_t needed;
  };
  for (const Case& c : {Case{false, false, 18}, Case{true, false, 82}, Case{false, true, 82}, Case{true, true, 146}}) {
    SequenceFields f;
    f.intraMatrix = c.intra;
    f.nonIntraMatrix = c.nonIntra;
    const Bytes b = Mpeg2Sequence(f, false);
    ASSERT_GE(b.size(), c.needed);
    // Tries each shorter length, so a parser that read too early or settled for less would be
    // caught at the exact byte count.
    for (std::size_t n = 0; n < c.needed; ++n) {
      ASSERT_EQ(ParseSequenceHeader(b.data(), n, nullptr), StatusNeedMoreData) << n;
    }
    VideoTrack t;
    EXPECT_EQ(ParseSequenceHeader(b.data(), c.needed, &t.info), StatusSuccess);
    EXPECT_EQ(t.f()->streamCode, 18u) << "the extension is seen within the needed bytes";
  }
  // A whole MPEG-1 header in 16 bytes still asks for more.
  Bytes m1 = SequenceHeader();
  Append(&m1, GopHeader());
  EXPECT_EQ(ParseSequenceHeader(m1.data(), 16, nullptr), StatusNeedMoreData);
  // Zero sizes are rejected.
  SequenceFields zero;
  zero.width = 0;
  const Bytes z = Mpeg2Sequence(zero, true);
  EXPECT_EQ(ParseSequenceHeader(z.data(), z.size(), nullptr), StatusBadValue);
}

// For a frame picture (structure 3) top_field_first decides: 2 with it, 3 without. For a single
// field the structure decides and the flag is ignored: a top field gives 2, a bottom field 3.
// Structure 0 and progressive frames give 0.
TEST(PictureCodingExtension, InterlaceCodes) {
  struct Case {
    std::uint32_t structure;
    bool tff, progressive;
    std::int32_t code;
  };
  const Case cases[] = {{3, false, false, 3}, {3, true, false, 2}, {1, false, false, 2}, {2, true, false, 3},
                        {0, true, false, 0},  {3, true, true, 0},  {2, false, true, 0}};
  for (const Case& c : cases) {
    Bytes b = PictureHeader(1);
    Append(&b, PictureCodingExtension(c.structure, c.tff, c.progressive));
    Append(&b, Slice(4));
    VideoTrack t;
    // A value the parser does not produce in these cases, so that an expected 0 proves the field
    // was written.
    t.f()->interlace = 9;
    ASSERT_EQ(ParsePictureCodingExtension(b.data(), b.size(), &t.info), StatusSuccess);
    EXPECT_EQ(t.f()->interlace, c.code) << c.structure << c.tff << c.progressive;
  }
}

// Here the data starts at the extension itself, while the test above puts a picture header in
// front; the parser has to cope with both.
TEST(PictureCodingExtension, ReadsProgressiveFrameAfterExactlySevenFlags) {
  // All seven flags after top_field_first set, progressive_frame 0 and
  // composite_display_flag 1: reading one bit too far would see "progressive".
  BitPacker p;
  p.Put(0x1B5, 32);
  p.Put(8, 4);
  p.Put(0xFFFF, 16);
  p.Put(0, 2);
  p.Put(3, 2);
  p.Put(1, 1);
  p.Put(0x7F, 7);
  p.Put(0, 1);
  p.Put(1, 1);
  p.Put(0, 22);
  const Bytes b = p.Take();
  VideoTrack t;
  ASSERT_EQ(ParsePictureCodingExtension(b.data(), b.size(), &t.info), StatusSuccess);
  EXPECT_EQ(t.f()->interlace, 2);
  // The fields before progressive_frame fill 32+4+16+2+2+1+7 = 64 bits, so that flag is the first
  // bit of the ninth byte and 8 bytes are just too few.
  EXPECT_EQ(ParsePictureCodingExtension(b.data(), 8, &t.info), StatusNeedMoreData);
}

// Packs a video object layer header of 352x288. The caller passes the increment's width because
// the parser must derive it from the resolution; if the two disagree, the size fields behind it
// are read from the wrong bits.
Bytes Vol(std::uint32_t resolution, bool fixed, std::uint32_t increment, std::uint32_t incrementBits,
          std::uint32_t aspect = 1, bool interlaced = false) {
  BitPacker p;
  p.Put(0x120, 32);
  p.Put(0, 1);
  p.Put(1, 8);
  p.Put(0, 1);
  p.Put(aspect, 4);
  // Code 15 announces an explicit pixel aspect, one byte each: 0x0A0B is 10:11.
  if (aspect == 15) p.Put(0x0A0B, 16);
  p.Put(0, 1);
  p.Put(0, 2);
  p.Put(1, 1);
  p.Put(resolution, 16);
  p.Put(1, 1);
  p.Put(fixed, 1);
  if (fixed) p.Put(increment, incrementBits);
  p.Put(1, 1);
  p.Put(352, 13);
  p.Put(1, 1);
  p.Put(288, 13);
  p.Put(1, 1);
  p.Put(interlaced, 1);
  p.Put(0, 16);
  return p.Take();
}

// Resolution 16 needs 4 bits (for 15) and 17 needs 5 (for 16), which catches an off-by-one in the
// width. The correct 352x288 afterwards confirms that the increment took the right number of bits.
TEST(VideoObjectLayer, FrameRateAndIncrementWidth) {
  struct Case {
    std::uint32_t resolution, increment, bits;
    double rate;
  };
  // Width = bits needed for resolution - 1, at least one.
  const Case cases[] = {{30000, 1001, 15, 29}, {25, 1, 5, 25}, {1, 1, 1, 1}, {2, 1, 1, 2}, {16, 2, 4, 8}, {17, 1, 5, 17}};
  for (const Case& c : cases) {
    const Bytes b = Vol(c.resolution, true, c.increment, c.bits);
    VideoTrack t;
    ASSERT_EQ(ParseVideoObjectLayer(b.data(), b.size(), &t.info), StatusSuccess) << c.resolution;
    // The rate is a whole-number division: 30000 / 1001 is reported as 29, not 29.97.
    EXPECT_EQ(t.f()->frameRate, c.rate) << c.resolution;
    EXPECT_EQ(t.f()->width, 352);
    EXPECT_EQ(t.f()->height, 288);
    EXPECT_EQ(t.f()->streamCode, 20u);
  }
  const Bytes noFixed = Vol(25, false, 0, 0, 15, true);
  VideoTrack t;
  ASSERT_EQ(ParseVideoObjectLayer(noFixed.data(), noFixed.size(), &t.info), StatusSuccess);
  EXPECT_EQ(t.f()->frameRate, 0.0);
  EXPECT_EQ(t.f()->aspectX, 10);
  EXPECT_EQ(t.f()->aspectY, 11);
  EXPECT_EQ(t.f()->interlace, 2);
  // With the explicit aspect the width field covers bits 85 to 97, so 12 bytes (96 bits) end
  // inside it.
  EXPECT_EQ(ParseVideoObjectLayer(noFixed.data(), 12, nullptr), StatusNeedMoreData);
  const Bytes badAspect = Vol(25, false, 0, 0, 6);
  EXPECT_EQ(ParseVideoObjectLayer(badAspect.data(), badAspect.size(), nullptr), StatusBadValue);
}

// Reserved aspect_ratio_info codes give square pixels with the lenient
// parser; the defined ones keep their pixel aspect.
TEST(VideoObjectLayer, AnyAspectTakesReservedCodesAsSquare) {
  struct Case {
    std::uint32_t aspect;
    std::int32_t x, y;
  };
  const Case cases[] = {{0, 1, 1}, {6, 1, 1}, {14, 1, 1}, {1, 1, 1}, {2, 12, 11}, {5, 40, 33}, {15, 10, 11}};
  for (const Case& c : cases) {
    const Bytes b = Vol(25, true, 1, 5, c.aspect);
    VideoTrack t;
    ASSERT_EQ(ParseVideoObjectLayerAnyAspect(b.data(), b.size(), &t.info), StatusSuccess) << c.aspect;
    EXPECT_EQ(t.f()->aspectX, c.x) << c.aspect;
    EXPECT_EQ(t.f()->aspectY, c.y) << c.aspect;
    EXPECT_EQ(t.f()->width, 352);
    const bool defined = c.aspect >= 1 && c.aspect <= 5;
    // The strict parser accepts just the defined codes 1 to 5 and the explicit form 15; the
    // reserved ones in the table succeed only with the lenient parser.
    EXPECT_EQ(ParseVideoObjectLayer(b.data(), b.size(), nullptr) == StatusSuccess, defined || c.aspect == 15) << c.aspect;
  }
}

// The defaults describe 176x144 both ways: format 2 is that size directly, and in the extended
// form pwi 43 and phi 36 give (43 + 1) x 4 = 176 and 36 x 4 = 144. The extended fields are packed
// only when extended is set.
struct H263Spec {
  std::uint32_t format = 2;
  bool extended = false;
  std::uint32_t extFormat = 6;
  std::uint32_t par = 2, pwi = 43, phi = 36;
  bool customClock = false;
  std::uint32_t conversion = 1, divisor = 1;
};

Bytes H263(const H263Spec& s) {
  BitPacker p;
  p.Put(0x20, 22);
  p.Put(0, 8);
  p.Put(2, 2);
  p.Put(0, 3);
  // Format 7 is the escape to the extended header, so it replaces the plain format code.
  p.Put(s.extended ? 7 : s.format, 3);
  if (s.extended) {
    p.Put(1, 3);
    p.Put(s.extFormat, 3);
    p.Put(s.customClock, 1);
    p.Put(0, 10);
    p.Put(8, 4);
    p.Put(0, 3);
    p.Put(0, 3);
    p.Put(1, 3);
    p.Put(0, 1);
    if (s.extFormat == 6) {
      p.Put(s.par, 4);
      p.Put(s.pwi, 9);
      p.Put(1, 1);
      p.Put(s.phi, 9);
      if (s.par == 15) p.Put(0x0102, 16);
    }
    if (s.customClock) {
      p.Put(s.conversion, 1);
      p.Put(s.divisor, 7);
    }
  }
  p.Align();
  // Filler that puts the end of the data well beyond the header, so a full-size call cannot fail
  // for lack of bytes.
  for (int i = 0; i < 16; ++i) p.Put(0xA5, 8);
  return p.Take();
}

TEST(H263PictureHeader, FormatsAndCustomValues) {
  VideoTrack t;
  Bytes b = H263({});
  ASSERT_EQ(ParseH263PictureHeader(b.data(), b.size(), &t.info), StatusSuccess);
  EXPECT_EQ(t.f()->width, 176);
  EXPECT_EQ(t.f()->height, 144);
  EXPECT_EQ(t.f()->aspectX, 12);
  EXPECT_DOUBLE_EQ(t.f()->frameRate, 30000.0 / 1001.0);
  EXPECT_EQ(t.info.kind, TrackKindH263);
  EXPECT_EQ(t.f()->streamCode, 320u);

  H263Spec clock;
  clock.extended = true;
  clock.extFormat = 3;
  clock.customClock = true;
  b = H263(clock);
  ASSERT_EQ(ParseH263PictureHeader(b.data(), b.size(), &t.info), StatusSuccess);
  // The custom clock divides 1.8 MHz by the divisor (1) times 1001, the factor chosen by
  // conversion bit 1.
  EXPECT_DOUBLE_EQ(t.f()->frameRate, 1800000.0 / 1001.0);
  EXPECT_EQ(t.f()->width, 352);

  // Custom picture heights: PHI 1..288 (4..1152 lines).
  for (std::uint32_t phi : {0u, 1u, 288u, 289u}) {
    H263Spec custom;
    custom.extended = true;
    custom.phi = phi;
    b = H263(custom);
    const eVAV_Status st = ParseH263PictureHeader(b.data(), b.size(), &t.info);
    if (phi >= 1 && phi <= 288) {
      ASSERT_EQ(st, StatusSuccess) << phi;
      EXPECT_EQ(t.f()->height, static_cast<std::int32_t>(phi * 4));
      EXPECT_EQ(t.f()->width, 44 * 4);
      EXPECT_EQ(t.f()->aspectX, 12);
    } else {
      EXPECT_EQ(st, StatusGeneralError) << phi;
    }
  }
  // The longest extended header needs 15 bytes.
  H263Spec longest;
  longest.extended = true;
  longest.par = 15;
  longest.customClock = true;
  b = H263(longest);
  // Up to the clock byte this header takes 116 bits: 69 before the custom size, 23 for it, 16 for
  // the explicit aspect and 8 for the clock. 14 bytes hold only 112.
  EXPECT_EQ(ParseH263PictureHeader(b.data(), 14, nullptr), StatusNeedMoreData);
  ASSERT_EQ(ParseH263PictureHeader(b.data(), 15, &t.info), StatusSuccess);
  EXPECT_EQ(t.f()->aspectX, 1);
  EXPECT_EQ(t.f()->aspectY, 2);

  // An unusable plain format is StatusBadValue, unlike a custom height out of range, which is
  // StatusGeneralError.
  for (std::uint32_t bad : {0u, 6u}) {
    H263Spec s;
    s.format = bad;
    b = H263(s);
    EXPECT_EQ(ParseH263PictureHeader(b.data(), b.size(), nullptr), StatusBadValue) << bad;
  }
}

TEST(H261PictureHeader, SourceFormat) {
  for (bool cif : {false, true}) {
    BitPacker p;
    p.Put(0x10, 20);
    p.Put(3, 5);
    p.Put(0, 3);
    p.Put(cif, 1);
    p.Put(0, 11);
    const Bytes b = p.Take();
    VideoTrack t;
    ASSERT_EQ(ParseH261PictureHeader(b.data(), b.size(), &t.info), StatusSuccess);
    EXPECT_EQ(t.f()->width, cif ? 352 : 176);
    EXPECT_EQ(t.f()->height, cif ? 288 : 144);
    EXPECT_EQ(t.f()->streamCode, 288u);
    // The format bit follows 20 + 5 + 3 = 28 bits and so lies in the fourth byte.
    EXPECT_EQ(ParseH261PictureHeader(b.data(), 3, nullptr), StatusNeedMoreData);
  }
}

// MPEG-1 Layer II, 128 kbit/s, 48 kHz: 384-byte frames.
Bytes MpaFrames(int count, std::uint8_t bitrateIndex = 8) {
  Bytes out;
  for (int i = 0; i < count; ++i) {
    const Bytes h = {0xFF, 0xFD, static_cast<std::uint8_t>(bitrateIndex << 4 | 1 << 2), 0xC0};
    Append(&out, h);
    // Layer II frames are 144 x 128000 / 48000 = 384 bytes, so 380 follow the 4-byte header. The
    // next header must start exactly there for the two to agree.
    out.resize(out.size() + 380, 0x11);
  }
  return out;
}

TEST(MpegAudioHeader, FindsTwoAgreeingHeaders) {
  Bytes b = {0x12, 0xFF, 0xE0};  // junk, a false sync
  Append(&b, MpaFrames(2));
  AudioTrack t(TrackKindMpegAudio);
  std::size_t pos = 99;
  ASSERT_EQ(ParseMpegAudioHeader(b.data(), b.size(), &pos, &t.info), StatusSuccess);
  EXPECT_EQ(pos, 3u);
  EXPECT_EQ(t.f()->channels, 1);
  EXPECT_EQ(t.f()->sampleRate, 48000);
  EXPECT_EQ(t.f()->bitRate, 128000);
  EXPECT_EQ(t.f()->streamCode, 288u);
  EXPECT_EQ(t.f()->crcFlag, 0);
  EXPECT_EQ(t.f()->bitsPerSample, 16);
  EXPECT_EQ(t.info.kind, TrackKindMpegAudio);
  // The successor cut off: more data wanted, position untouched.
  pos = 0;
  // Leaves two of the four bytes of the second header, too few to confirm the first.
  EXPECT_EQ(ParseMpegAudioHeader(b.data(), 3 + 384 + 2, &pos, nullptr), StatusNeedMoreData);
  EXPECT_EQ(pos, 0u);
  // Free format has no length to check: never a sync.
  const Bytes free = MpaFrames(3, 0);
  EXPECT_EQ(ParseMpegAudioHeader(free.data(), free.size(), &pos, nullptr), StatusSyncNotFound);
  // The last three bytes could still begin a four-byte header, so the position stops in front of
  // them.
  EXPECT_EQ(pos, free.size() - 3);
}

// Builds one frame whose 13-bit length is split 2/8/3 over three bytes: 300 is stored as 0, 37 and
// 4, and 37 x 8 + 4 = 300. A length below 7 is written as given, but the data still holds the
// whole 7-byte header.
Bytes Adts(std::uint32_t config, std::uint32_t length, std::uint32_t rateIndex = 3) {
  Bytes h = {0xFF, 0xF1, static_cast<std::uint8_t>(0x40 | rateIndex << 2 | (config >> 2)),
             static_cast<std::uint8_t>((config & 3) << 6 | (length >> 11)), static_cast<std::uint8_t>(length >> 3),
             static_cast<std::uint8_t>((length & 7) << 5 | 0x1F), 0xFC};
  h.resize(std::max<std::size_t>(length, 7), 0x21);
  return h;
}

// Configuration 7 means eight channels and 0 leaves the count at 0. Lengths 7 and 3 leave no
// payload. AAC allows 6144 bits (768 bytes) a channel, so 800 bytes are too many for one channel
// while 3000 suit eight.
TEST(AdtsHeader, ConfigurationsAndLengths) {
  struct Case {
    std::uint32_t config, length;
    eVAV_Status status;
    std::int32_t channels;
  };
  const Case cases[] = {{2, 300, StatusSuccess, 2}, {0, 300, StatusSuccess, 0},  {7, 3000, StatusSuccess, 8},
                        {1, 7, StatusSyncNotFound, 0}, {1, 3, StatusSyncNotFound, 0}, {1, 800, StatusSyncNotFound, 0}};
  for (const Case& c : cases) {
    Bytes b = Adts(c.config, c.length);
    Append(&b, Adts(c.config, c.length));
    Append(&b, Adts(c.config, c.length));
    AudioTrack t(TrackKindAac);
    std::size_t pos = 0;
    ASSERT_EQ(ParseAdtsHeader(b.data(), b.size(), &pos, &t.info), c.status) << c.config << " " << c.length;
    if (c.status != StatusSuccess) continue;
    EXPECT_EQ(pos, 0u);
    EXPECT_EQ(t.f()->channels, c.channels);
    EXPECT_EQ(t.f()->sampleRate, 48000);
    EXPECT_EQ(t.f()->streamCode, 2048u);
  }
}

// The fields are 5 bits object type, 4 bits rate index and 4 bits channels: 0x11 0x90 reads as 2,
// 3, 2. Rate index 15 is followed by a 24-bit rate, and object type 31 by 6 more bits that are
// added to 32.
TEST(AudioSpecificConfig, RatesChannelsAndEscapes) {
  struct Case {
    Bytes asc;
    eVAV_Status status;
    std::int32_t rate, channels;
  };
  const Case cases[] = {
      {{0x11, 0x90}, StatusSuccess, 48000, 2},                    // AAC LC, 48 kHz, stereo
      {{0x12, 0x10}, StatusSuccess, 44100, 2},
      {{0x16, 0x88}, StatusBadValue, 0, 0},                       // index 13 reserved
      {{0x17, 0x08}, StatusBadValue, 0, 0},                       // index 14 reserved
      {{0x11, 0xC0}, StatusBadValue, 0, 0},                       // channel configuration 8
      {{0x17, 0x80, 0x2E, 0xE0, 0x10}, StatusSuccess, 24000, 2},  // explicit rate
      {{0x17, 0x80, 0x2E}, StatusNeedMoreData, 0, 0},
      {{0xF8, 0x26, 0x40}, StatusSuccess, 48000, 2},              // escaped object type 32 + 1
      {{0x11}, StatusNeedMoreData, 0, 0},
  };
  for (const Case& c : cases) {
    AudioTrack t(TrackKindAac);
    ASSERT_EQ(ParseAudioSpecificConfig(c.asc.data(), c.asc.size(), &t.info), c.status);
    // Compared for rejected input too: rate and channels must then still be 0.
    EXPECT_EQ(t.f()->sampleRate, c.rate);
    EXPECT_EQ(t.f()->channels, c.channels);
  }
}

TEST(Ac3AndDts, HeaderFields) {
  const Bytes ac3 = {0x00, 0x0B, 0x77, 0x12, 0x34, 0x4C, 0x00};  // fscod 1, frmsizecod 12
  AudioTrack a(TrackKindAc3);
  std::size_t pos = 0;
  ASSERT_EQ(ParseAc3Header(ac3.data(), ac3.size(), &pos, &a.info), StatusSuccess);
  EXPECT_EQ(pos, 1u);
  EXPECT_EQ(a.f()->sampleRate, 44100);
  EXPECT_EQ(a.f()->bitRate, 96000);
  // The coded channel mode lies behind these seven bytes, so the 2 is not read from the stream.
  EXPECT_EQ(a.f()->channels, 2);
  // The byte that holds fscod must be inside the data.
  EXPECT_EQ(ParseAc3Header(ac3.data(), 5, &pos, nullptr), StatusSyncNotFound);

  struct Case {
    Bytes bytes;
    eVAV_Status status;
    std::int32_t channels, rate, bitRate;
  };
  // The first entry has its sync word byte-swapped, and its zero fields still succeed, with rate
  // 0. The last is the second without its final byte, which cuts RATE after two of its five bits.
  const Case cases[] = {
      {{0xFE, 0x7F, 0x01, 0x80, 0, 0, 0, 0, 0, 0}, StatusSuccess, 1, 0, 32000},
      // AMODE 2, SFREQ 13 (48 kHz), RATE 15 (768 kbit/s)
      {{0x7F, 0xFE, 0x80, 0x01, 0, 0, 0, 0x00, 0xB5, 0xE0}, StatusSuccess, 2, 48000, 768000},
      {{0x7F, 0xFE, 0x80, 0x01, 0, 0, 0, 0x00, 0xB5}, StatusNeedMoreData, 0, 0, 0},
  };
  for (const Case& c : cases) {
    AudioTrack t(TrackKindDts);
    ASSERT_EQ(ParseDtsHeader(c.bytes.data(), c.bytes.size(), &t.info), c.status);
    EXPECT_EQ(t.f()->channels, c.channels);
    EXPECT_EQ(t.f()->sampleRate, c.rate);
    EXPECT_EQ(t.f()->bitRate, c.bitRate);
  }
}

// The parsers must still succeed, as the data is good, but leave the track as it was: a full video
// or audio block written over 7 bytes would run past the allocation.
TEST(Parsers, FormatBlocksOfAnotherShapeAreLeftAlone) {
  // A 7-byte block (kind bit 30) is never written as a format block.
  Mpeg2TrackInfo info;
  info.kind = TrackKindBit30;
  ASSERT_EQ(StatusSuccess, CreateStreamFormat(&info));
  const Bytes seq = Mpeg2Sequence({}, true);
  EXPECT_EQ(ParseSequenceHeader(seq.data(), seq.size(), &info), StatusSuccess);
  const Bytes mpa = MpaFrames(2);
  std::size_t pos = 0;
  EXPECT_EQ(ParseMpegAudioHeader(mpa.data(), mpa.size(), &pos, &info), StatusSuccess);
  EXPECT_EQ(info.kind, TrackKindBit30);
}

}  // namespace
}  // namespace VAV
