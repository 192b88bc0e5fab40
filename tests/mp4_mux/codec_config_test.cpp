// AAC configuration coder, ADTS parsing and the H.264 conversion.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mp4_mux/aac_config.h"
#include "mp4_mux/codec_config.h"

using namespace VAV;

namespace {

using Bytes = std::vector<uint8_t>;

// The reader returns 0 for a header, 1 when the sync word is missing and -1 when the bytes run
// out. In the first row 0x50 0x80 splits into profile 01, index 0100, a private bit and channels
// 010; the object type is the profile plus one, so 2. The second row's profile 3 with id 1 has no
// object type and gives 0.
TEST(AacConfig, AdtsHeaders) {
  struct Case {
    Bytes bytes;
    int32_t result, id, protectionAbsent, profile, index, channels, objectType;
  } cases[] = {
      {{0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC}, 0, 0, 1, 1, 4, 2, 2},
      {{0xFF, 0xF9, 0xCC, 0x40, 0x02, 0x1F, 0xFC}, 0, 1, 1, 3, 3, 1, 0},  // MPEG-2, profile 3
      {{0xFF, 0xE1, 0x50, 0x80, 0x02, 0x1F, 0xFC}, 1, 0, 0, 0, 0, 0, 0},  // no sync word
  };
  for (const Case& c : cases) {
    BitState r;
    StartBitReader(&r, c.bytes.data(), c.bytes.data() + c.bytes.size());
    AdtsFixedHeader h{};
    ASSERT_EQ(ReadAdtsFixedHeader(&h, &r), c.result);
    // After a failed read the header's fields mean nothing, so they are not compared.
    if (c.result) continue;
    EXPECT_EQ(h.id, c.id);
    EXPECT_EQ(h.layer, 0);
    EXPECT_EQ(h.protectionAbsent, c.protectionAbsent);
    EXPECT_EQ(h.profile, c.profile);
    EXPECT_EQ(h.samplingFrequencyIndex, c.index);
    EXPECT_EQ(h.channelConfiguration, c.channels);
    EXPECT_EQ(AacObjectTypeFromAdts(h), c.objectType);
  }
  // A header cut short is an error, not zeros.
  const Bytes cut = {0xFF, 0xF1, 0x50, 0x80};
  BitState r;
  StartBitReader(&r, cut.data(), cut.data() + cut.size());
  AdtsFixedHeader h{};
  AdtsVariableHeader v{};
  EXPECT_EQ(ReadAdtsFixedHeader(&h, &r), 0);
  // The fixed header takes 28 of the 32 bits given; the four left cannot hold the 28-bit variable
  // header.
  EXPECT_EQ(ReadAdtsVariableHeader(&v, &r), -1);
}

TEST(AacConfig, WriterAndReaderAgree) {
  // Five bits of object type, four of index, four of channels and three zero flags: 00010 0100
  // 0010 000 is 0x12 0x10.
  EXPECT_EQ(MakeAudioSpecificConfig(2, 4, 2), (Bytes{0x12, 0x10}));
  EXPECT_EQ(MakeAudioSpecificConfig(2, 3, 1), (Bytes{0x11, 0x88}));
  EXPECT_EQ(MakeAudioSpecificConfig(2, 0, 2), (Bytes{0x10, 0x10}));  // 96 kHz
  EXPECT_TRUE(MakeAudioSpecificConfig(0, 4, 2).empty());  // object type 0 cannot be described
  // An empty vector is the only sign of refusal, so callers have to test for it.
  EXPECT_TRUE(MakeAudioSpecificConfig(5, 4, 2).empty());
  for (int32_t type : {1, 2, 3, 4}) {
    for (int32_t index : {0, 3, 4, 11}) {
      const Bytes asc = MakeAudioSpecificConfig(type, index, 2);
      ASSERT_EQ(asc.size(), 2u);
      BitState r;
      StartBitReader(&r, asc.data(), asc.data() + asc.size());
      AudioSpecificConfigRecord c;
      ASSERT_EQ(ReadAudioSpecificConfig(&c, &r), 0);
      EXPECT_EQ(c.objectType, type);
      EXPECT_EQ(AacSamplingFrequencyIndex(c), index);
      EXPECT_EQ(AacChannelCount(c), 2);
      // The index is stored in the configuration, so the frequency read back must be the table's
      // entry for it.
      EXPECT_EQ(AacSamplingFrequency(c, false), AacFrequencyOfIndex(index));
    }
  }
}

TEST(AacConfig, ReaderCases) {
  // Object type escape 31 + 000101 = 37: unsupported.
  {
    const Bytes b = {0xF8, 0xA0, 0x00, 0x00};
    BitState r;
    StartBitReader(&r, b.data(), b.data() + b.size());
    AudioSpecificConfigRecord c;
    EXPECT_EQ(ReadAudioSpecificConfig(&c, &r), -1);
    // The six bits after the escape are added to 32, so 000101 gives 37. This reader leaves the
    // unsupported type in the record; the byte-cursor reader, given the same bytes, leaves 31.
    EXPECT_EQ(c.objectType, 37);
  }
  // Channel configuration 0 with a PCE of one front pair, one back single and one LFE.
  {
    // type 2 (00010), index 4 (0100), channels 0 (0000), GA flags 000,
    // PCE: tag 0000, object 01, index 0100, front 0001, side 0000, back 0001,
    // lfe 01, assoc 000, cc 0000, mixdowns 000, front cpe 1 tag 0000,
    // back cpe 0 tag 0001, lfe tag 0010, align, comment length 0.
    const char* bits =
        "00010" "0100" "0000" "000"
        "0000" "01" "0100" "0001" "0000" "0001" "01" "000" "0000" "000"
        "1" "0000" "0" "0001" "0010";
    Bytes b(16, 0);
    int n = 0;
    for (const char* p = bits; *p; ++p, ++n) {
      // Bits are laid down from the most significant end, as the syntax is read: n = 0 sets 0x80
      // of the first byte, n = 9 sets 0x40 of the second.
      if (*p == '1') b[size_t(n / 8)] |= uint8_t(0x80 >> (n % 8));
    }
    // The string is 64 bits long and so already ends on a byte boundary: 8 bytes plus the zero
    // comment length make 9.
    b.resize(size_t((n + 7) / 8) + 1);  // + the comment length byte
    BitState r;
    StartBitReader(&r, b.data(), b.data() + b.size());
    AudioSpecificConfigRecord c;
    ASSERT_EQ(ReadAudioSpecificConfig(&c, &r), 0);
    // The front pair counts two channels, the back single one and the LFE one.
    EXPECT_EQ(AacChannelCount(c), 4);
    // The same bytes cut short: the reader stops with -1 instead of reading on.
    BitState s;
    // Four bytes end inside the element list, two bits into its side element count.
    StartBitReader(&s, b.data(), b.data() + 4);
    EXPECT_EQ(ReadAudioSpecificConfig(&c, &s), -1);
  }
  // Explicit frequencies map onto the nearest index range.
  struct F {
    uint32_t hz;
    int32_t index;
  } freqs[] = {{44100, 4}, {8000, 11}, {96000, 0}, {22050, 7}};
  for (const F& f : freqs) {
    AudioSpecificConfigRecord c{};
    // Index 15 says that the frequency is given explicitly, so the index has to be found from
    // samplingFrequency.
    c.samplingFrequencyIndex = 15;
    c.samplingFrequency = f.hz;
    c.channelConfiguration = 2;
    EXPECT_EQ(AacSamplingFrequencyIndex(c), f.index) << f.hz;
  }
  // An ALS configuration declaring a header longer than the bytes: -1.
  {
    Bytes b(40, 0);
    b[0] = 0xF8;  // escape, 31 + 4 = 36 (ALS)
    b[1] = 0x80;  // index 0
    b[2] = 0x40;  // channel configuration 2, then the ALS identifier
    // As the top byte of a 32-bit length this declares 0x7F000000 bytes, over two billion, in a
    // buffer of 40.
    b[25] = 0x7F;  // header_size high byte
    BitState r;
    StartBitReader(&r, b.data(), b.data() + b.size());
    AudioSpecificConfigRecord c;
    EXPECT_EQ(ReadAudioSpecificConfig(&c, &r), -1);
  }
}

// Packs a string of 0s and 1s into bytes, most significant bit first. A new zero byte starts at
// every eighth bit, so a last partial byte is padded with zeros; an empty string gives no bytes.
// Characters other than '1' count as 0, so the strings must not contain spaces.
Bytes FromBits(const char* bits) {
  Bytes b;
  int n = 0;
  for (const char* p = bits; *p; ++p, ++n) {
    if (n % 8 == 0) b.push_back(0);
    if (*p == '1') b.back() |= uint8_t(0x80 >> (n % 8));
  }
  return b;
}

// The byte-cursor readers give what the bit reader gives, stop at the end of
// their bytes with -1, and leave the cursor where the syntax ends.
TEST(AacConfig, ByteCursorReaders) {
  const Bytes adts = {0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC};
  // Every length from 0 to 7 is tried. The fixed header ends in the middle of the fourth byte, so
  // it succeeds from 4 on; the variable header needs all seven.
  for (size_t cut = 0; cut <= adts.size(); ++cut) {
    // A copy of just this length, instead of a shorter end pointer into the whole header, so that
    // a read past the end leaves the allocation and a memory checker can see it.
    const Bytes bytes(adts.begin(), adts.begin() + long(cut));  // exactly the bytes given
    AacByteCursor cursor{bytes.data(), 0, bytes.data() + bytes.size()};
    BitState r;
    StartBitReader(&r, bytes.data(), bytes.data() + bytes.size());
    AdtsFixedHeader h{}, g{};
    AdtsVariableHeader v{}, w{};
    const int32_t fixed = ReadAdtsFixedHeader(&h, &cursor);
    EXPECT_EQ(fixed, ReadAdtsFixedHeader(&g, &r)) << cut;
    EXPECT_EQ(fixed, cut >= 4 ? 0 : -1) << cut;
    // With no fixed header read there is no position from which to read the variable one.
    if (fixed) continue;
    EXPECT_EQ(std::memcmp(&h, &g, sizeof h), 0);
    const int32_t variable = ReadAdtsVariableHeader(&v, &cursor);
    EXPECT_EQ(variable, ReadAdtsVariableHeader(&w, &r)) << cut;
    EXPECT_EQ(variable, cut == 7 ? 0 : -1) << cut;
    if (!variable) {
      // The 13-bit length takes the last two bits of the fourth byte, all of 0x02 and the top
      // three bits of 0x1F: 2 << 3 = 16. The fullness is the eleven one bits that follow.
      EXPECT_EQ(v.frameLength, 16);
      EXPECT_EQ(v.bufferFullness, 0x7FF);
      EXPECT_EQ(cursor.cursor, bytes.data() + 7);
    }
  }

  // A row's bytes must end exactly where its configuration does, because the loop below expects -1
  // for every shorter prefix. The explicit rate, for instance, uses 5 + 4 + 24 + 4 + 3 = 40 bits,
  // five full bytes. In the rows that fail, channels and rate are not looked at.
  struct Case {
    const char* name;
    Bytes bytes;
    int32_t result, objectType, channels;
    uint32_t rate;
  } cases[] = {
      {"LC stereo 44.1 kHz", {0x12, 0x10}, 0, 2, 2, 44100},
      {"explicit 50 kHz", FromBits("00010" "1111" "000000001100001101010000" "0001" "000"), 0, 2, 1, 50000},
      {"element list: front pair, back single, LFE",
       FromBits("00010" "0100" "0000" "000"
                "0000" "01" "0100" "0001" "0000" "0001" "01" "000" "0000" "000"
                "1" "0000" "0" "0001" "0010" "00000000"),
       0, 2, 4, 44100},
      {"SBR (no extensions in this form)", {0x2B, 0x92, 0x08, 0x00}, -1, 5, 2, 0},
      {"escaped object type", {0xF8, 0xA0, 0x00, 0x00}, -1, 31, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      const Bytes bytes(c.bytes.begin(), c.bytes.begin() + long(cut));
      AacByteCursor cursor{bytes.data(), 0, bytes.data() + bytes.size()};
      AudioSpecificConfigRecord config;
      const int32_t result = ReadAudioSpecificConfig(&config, &cursor);
      if (cut < c.bytes.size()) {
        EXPECT_EQ(result, -1) << cut;  // cut short
        continue;
      }
      ASSERT_EQ(result, c.result);
      // Checked before the result, since the object type is reported even when the configuration
      // is refused.
      EXPECT_EQ(config.objectType, c.objectType);
      if (result) continue;
      EXPECT_EQ(AacChannelCount(config), c.channels);
      EXPECT_EQ(AacSamplingFrequency(config, false), c.rate);
      // The bit reader reads the same configuration.
      BitState r;
      StartBitReader(&r, bytes.data(), bytes.data() + bytes.size());
      AudioSpecificConfigRecord same;
      ASSERT_EQ(ReadAudioSpecificConfig(&same, &r), 0);
      // Both readers must fill the general audio part alike, byte for byte, the element list's
      // fields included.
      EXPECT_EQ(std::memcmp(&config.ga, &same.ga, sizeof config.ga), 0);
    }
  }

  // The element list alone, after a 3-bit element id.
  const Bytes pce = FromBits("101" "0011" "01" "0100" "0001" "0000" "0000" "00" "000" "0000" "000" "1" "0101"
                             "000000" "00000010" "01000001" "01000010");
  // The middle member is the bit position within the current byte: 3 skips the element id.
  AacByteCursor cursor{pce.data(), 3, pce.data() + pce.size()};
  ProgramConfigElementRecord p;
  // On success the return value is the element's instance tag, here 0011, and not a plain 0.
  EXPECT_EQ(ReadProgramConfigElement(&p, &cursor), 3);
  // One front element, but flagged as a pair, so two channels.
  EXPECT_EQ(p.frontChannels, 2);
  EXPECT_EQ(p.commentLength, 2);
  EXPECT_EQ(std::string(p.comment, p.comment + 2), "AB");
  EXPECT_EQ(cursor.cursor, pce.data() + pce.size());
  GaSpecificConfigRecord ga;
  const Bytes gaBytes = FromBits("100");  // frame length flag set, no core coder, no extension
  AacByteCursor gaCursor{gaBytes.data(), 0, gaBytes.data() + gaBytes.size()};
  EXPECT_EQ(ReadGaSpecificConfig(&ga, &gaCursor, 2), 0);
  EXPECT_EQ(ga.frameLengthFlag, 1);
  EXPECT_EQ(ga.dependsOnCoreCoder, 0);
  // The second bit announces a core coder, whose delay takes 14 bits; one byte leaves only six.
  const Bytes delay = FromBits("01");  // a core coder delay that the bytes do not hold
  AacByteCursor delayCursor{delay.data(), 0, delay.data() + delay.size()};
  EXPECT_EQ(ReadGaSpecificConfig(&ga, &delayCursor, 2), -1);
}

// The header length is 7 bytes, or 9 when the protection bit is 0 and a CRC follows; the frame
// length counts the header as well. In the first row 0x01 0x3F gives 1 << 3 | 1 = 9, all the bytes
// there are. The last two rows are both three bytes long: with a sync word that is an error,
// without one it is 1, "not ADTS".
TEST(AacConfig, AdtsStripChecksLengths) {
  struct Case {
    Bytes bytes;
    int result;
    uint32_t header, frame;
  } cases[] = {
      {{0xFF, 0xF1, 0x50, 0x80, 0x01, 0x3F, 0xFC, 1, 2}, 0, 7, 9},        // protection absent
      {{0xFF, 0xF0, 0x50, 0x80, 0x01, 0x7F, 0xFC, 0, 0, 1, 2}, 0, 9, 11},  // with CRC: 9 bytes go
      {{0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC, 1, 2}, -1, 0, 0},       // declares 16 bytes, has 9
      {{0xFF, 0xF1, 0x50, 0x80, 0x00, 0xBF, 0xFC, 1, 2}, -1, 0, 0},       // declares 5 < header
      {{0xFF, 0xF1, 0x50}, -1, 0, 0},
      {{0x21, 0x10, 0x05}, 1, 0, 0},
  };
  for (const Case& c : cases) {
    AdtsFixedHeader h{};
    uint32_t header = 0, frame = 0;
    EXPECT_EQ(ParseAdtsHeader(c.bytes.data(), c.bytes.size(), &h, &header, &frame), c.result);
    // The two lengths are only meaningful after a 0 result.
    if (c.result == 0) {
      EXPECT_EQ(header, c.header);
      EXPECT_EQ(frame, c.frame);
    }
  }
}

// The low five bits of each unit's first byte are its type: 7 sequence set, 8 picture set, 5 IDR
// slice, 6 SEI, 9 access unit delimiter.
const Bytes kSps = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40};  // High, level 3.1, id 0
const Bytes kPps = {0x68, 0xEB, 0xE3, 0xCB};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33};
const Bytes kSei = {0x06, 0x05, 0x01, 0x80};
const Bytes kAud = {0x09, 0x10};

// Builds an Annex B stream. The number beside each unit is the length of its start code: 3 gives 0
// 0 1, and 4 puts one more zero in front.
Bytes Join(std::initializer_list<std::pair<Bytes, int>> units) {
  Bytes out;
  for (const auto& [nal, codeLength] : units) {
    for (int i = 0; i < codeLength - 1; ++i) out.push_back(0);
    out.push_back(1);
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

// The expected form of one unit, behind a four-byte big-endian length. Only the last length byte
// is filled, so a unit must stay below 256 bytes.
Bytes Prefixed(const Bytes& nal) {
  Bytes out = {0, 0, 0, uint8_t(nal.size())};
  out.insert(out.end(), nal.begin(), nal.end());
  return out;
}

// Parameter sets move into the store and delimiters are dropped; slices and SEI stay in their
// order, each behind its own length.
TEST(H264Conversion, AccessUnitCases) {
  struct Case {
    const char* name;
    Bytes input;
    Bytes output;
  } cases[] = {
      {"sps pps idr", Join({{kSps, 4}, {kPps, 4}, {kIdr, 4}}), Prefixed(kIdr)},
      {"sei between pps and idr: kept", Join({{kSps, 4}, {kPps, 4}, {kSei, 4}, {kIdr, 4}}), [] {
         Bytes b = Prefixed(kSei);
         Bytes c = Prefixed(kIdr);
         b.insert(b.end(), c.begin(), c.end());
         return b;
       }()},
      {"three-byte codes", Join({{kAud, 3}, {kSps, 3}, {kPps, 3}, {kIdr, 3}}), Prefixed(kIdr)},
      {"two slices", Join({{kAud, 4}, {kIdr, 4}, {kIdr, 3}}), [] {
         Bytes b = Prefixed(kIdr);
         Bytes c = Prefixed(kIdr);
         b.insert(b.end(), c.begin(), c.end());
         return b;
       }()},
  };
  for (const Case& c : cases) {
    // A new store for each case, so that sets found in one cannot satisfy the checks of the next.
    ParameterSetStore store;
    Bytes out;
    Bytes input = c.input;
    input.push_back(0);  // trailing zero byte
    ConvertAnnexBToLengthPrefixed(input.data(), input.size(), &out, &store);
    EXPECT_EQ(out, c.output) << c.name;
    // "two slices" is 23 bytes long and would pass the size test, but it carries no parameter
    // sets, so it is excluded by name.
    if (c.input.size() > 20 && std::string(c.name) != "two slices") {
      EXPECT_EQ(store.sequence[0], kSps) << c.name;  // no trailing zero byte
      EXPECT_EQ(store.picture[0], kPps) << c.name;   // not swallowing the SEI
    }
  }
}

TEST(H264Conversion, ParameterSetsAloneGiveNoSliceAndRepeatsReplace) {
  ParameterSetStore store;
  Bytes out;
  const Bytes sets = Join({{kSps, 4}, {kPps, 4}});
  EXPECT_EQ(ConvertAnnexBToLengthPrefixed(sets.data(), sets.size(), &out, &store), 0);
  EXPECT_TRUE(out.empty());
  // Sets are stored by their id, so a thousand repeats still fill one slot.
  for (int i = 0; i < 1000; ++i) ConvertAnnexBToLengthPrefixed(sets.data(), sets.size(), &out, &store);
  int stored = 0;
  for (const auto& p : store.picture) stored += !p.empty();
  EXPECT_EQ(stored, 1);
  const Bytes avcc = BuildAvcDecoderConfig(store);
  const Bytes expected = [] {
    // Version 1, three bytes copied from the SPS after its type byte, then 0xFF for four-byte
    // lengths and 0xE1 for one SPS. Each set follows a 16-bit length, the PPS after a count of its
    // own.
    Bytes b = {1, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0, uint8_t(kSps.size())};
    b.insert(b.end(), kSps.begin(), kSps.end());
    b.push_back(1);
    b.push_back(0);
    b.push_back(uint8_t(kPps.size()));
    b.insert(b.end(), kPps.begin(), kPps.end());
    return b;
  }();
  EXPECT_EQ(avcc, expected);  // profile, compatibility and level from the SPS
}

TEST(FrameKinds, FromCodedBytes) {
  const Bytes withAud = Join({{kAud, 4}, {kSps, 4}, {kPps, 4}, {kIdr, 4}});
  // 1 marks a key picture: the search has to pass the delimiter and both parameter sets to reach
  // the IDR slice. The plain slice 0x41 below gives 0.
  EXPECT_EQ(FrameKindAnnexB(withAud.data(), withAud.size()), 1);
  const Bytes p = Join({{kAud, 4}, {{0x41, 0x9A, 0x02}, 4}});
  EXPECT_EQ(FrameKindAnnexB(p.data(), p.size()), 0);
  const Bytes lp = Prefixed(kIdr);
  EXPECT_EQ(FrameKindLengthPrefixed(lp.data(), lp.size()), 1);
  // MPEG-2 picture headers: picture_coding_type I, P, B.
  for (int type = 1; type <= 3; ++type) {
    // The type sits in bits 3 to 5 of the second byte after the picture start code, behind the
    // ten-bit temporal reference, which is 1 here. The sequence header code in front must be
    // skipped.
    const Bytes pic = {0, 0, 1, 0xB3, 0x14, 0, 0, 1, 0, 0x00, uint8_t(0x40 | (type << 3)), 0xFF, 0xF8};
    EXPECT_EQ(FrameKindMpeg2Video(pic.data(), pic.size()), type);
  }
  const Bytes vop = {0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB6, 0x50};
  // 0x50 starts with the two bits 01, a P picture. MPEG-4 counts its types from 0, so the result
  // is one higher and matches the MPEG-2 numbering.
  EXPECT_EQ(FrameKindMpeg4Visual(vop.data(), vop.size()), 2);
  // The five bytes before the picture's start code are header, so the payload begins at offset 5.
  EXPECT_EQ(FindMpeg4VisualPayload(vop.data(), vop.size()), 5);
}

}  // namespace

// bufferSizeDB of an MPEG video esds: vbv_buffer_size of the first sequence
// header (units of 16 kbit), with the sequence extension's high bits.
TEST(EsdsFields, VbvBufferOfMpegVideo) {
  // The ten bits of vbv_buffer_size lie across the last two bytes: 00011 from 0x23 and 10000 from
  // 0x80 make 112, and 112 * 2048 = 229376 bytes.
  const Bytes header = {0, 0, 1, 0xB3, 0x2D, 0x02, 0x40, 0x23, 0x0E, 0xA6, 0x23, 0x80};  // 720x576, vbv 112
  // vbvHigh supplies the bits above those ten, so a 1 adds 1024 units.
  auto extension = [](uint8_t vbvHigh) { return Bytes{0, 0, 1, 0xB5, 0x14, 0x8A, 0x00, 0x01, vbvHigh, 0x80}; };
  const Bytes gop = {0, 0, 1, 0xB8, 0, 0, 0, 0};
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // The extension counts only directly behind the sequence header; after a group header its bits
  // are ignored and the plain 229376 stays. Cutting the header to 10 bytes removes the two that
  // hold the size, which gives 0 and not a partial value.
  struct Case {
    const char* name;
    Bytes bytes;
    uint32_t expected;
  } cases[] = {
      {"MPEG-2, main level", cat({header, extension(0), gop}), 229376},
      {"MPEG-2, extension bits", cat({header, extension(1), gop}), (112 + 1024) * 2048},
      {"MPEG-1", cat({header, gop}), 229376},
      {"extension after a later start code", cat({header, gop, extension(1)}), 229376},
      {"no sequence header", cat({gop, extension(1)}), 0},
      {"header cut short", Bytes(header.begin(), header.begin() + 10), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(VbvBufferBytesOfMpegVideo(c.bytes.data(), c.bytes.size()), c.expected) << c.name;
}

// MPEG audio of the 13818-3 form (lower sampling frequency, multichannel) is
// object type 0x69; MPEG-1 audio 0x6B.
TEST(EsdsFields, ObjectTypesOfMpegAudio) {
  // For code 256 the rate and the channels decide: 24000 Hz, or more than two channels, gives
  // 0x69. At the same 48000 Hz stereo, 0x120 and 0x220 differ, so there the code itself decides.
  struct Case {
    uint32_t code;
    int32_t rate, channels;
    uint8_t expected;
  } cases[] = {
      {256, 48000, 2, 0x6B}, {256, 44100, 1, 0x6B}, {256, 24000, 2, 0x69}, {256, 48000, 6, 0x69},
      {256, 48000, 5, 0x69}, {0x120, 48000, 2, 0x6B}, {0x220, 48000, 2, 0x69}, {2048, 48000, 6, 0x40},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ObjectTypeOfAudio(c.code, c.rate, c.channels), c.expected)
        << c.code << " " << c.rate << " Hz " << c.channels << " channels";
  }
}
