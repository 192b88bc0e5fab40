// Worked bytes of the box writers and the sizing step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mp4_mux/boxes.h"
#include "mp4_reader.h"

using namespace VAV;

namespace {

// Bytes gives gtest a vector it can compare and print element by element; Str holds the same bytes
// as the string that mp4test's BE32 and ReadMovie take.
std::vector<uint8_t> Bytes(const BoxBuffer& b) { return std::vector<uint8_t>(b.data(), b.data() + b.size()); }
std::string Str(const BoxBuffer& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

TEST(Mp4Boxes, WorkedBytes) {
  struct Case {
    const char* name;
    void (*write)(BoxBuffer&);
    std::vector<uint8_t> bytes;
  };
  // The two mdat rows sit on either side of the limit. A payload of 0xFFFFFFF7 plus the 8-byte
  // header is 0xFFFFFFFF and still fits 32 bits; one byte more does not, so the size field becomes
  // 1 and the 64-bit field holds 0xFFFFFFF8 + 16 = 0x100000008.
  const Case cases[] = {
      {"ftyp", [](BoxBuffer& b) { WriteFtypBox(b); },
       {0, 0, 0, 24, 'f', 't', 'y', 'p', 'm', 'p', '4', '1', 0, 0, 0, 1, 'm', 'p', '4', '1', 'i', 's', 'o', 'm'}},
      {"iods", [](BoxBuffer& b) {
         MovieBoxState m;
         // These are the two zeros between the 0xFF bytes at the end of the expected box. The
         // descriptor length of 7 is the two bytes 0x00 0x4F and five profile bytes.
         m.audioProfileLevel = m.visualProfileLevel = 0;
         WriteIodsBox(b, m);
       },
       {0, 0, 0, 24, 'i', 'o', 'd', 's', 0, 0, 0, 0, 0x10, 0x80, 0x80, 0x80, 7, 0x00, 0x4F, 0xFF, 0xFF, 0, 0, 0xFF}},
      {"dref", [](BoxBuffer& b) { WriteDrefBox(b); },
       {0, 0, 0, 28, 'd', 'r', 'e', 'f', 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 12, 'u', 'r', 'l', ' ', 0, 0, 0, 1}},
      {"mdat, 32-bit size", [](BoxBuffer& b) { WriteMdatHeader(b, 0xFFFFFFF7ull); },
       {0xFF, 0xFF, 0xFF, 0xFF, 'm', 'd', 'a', 't'}},
      // Media data beyond 4 GiB: a 64-bit size that counts the 16-byte header.
      {"mdat, 64-bit size", [](BoxBuffer& b) { WriteMdatHeader(b, 0xFFFFFFF8ull); },
       {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 1, 0, 0, 0, 8}},
      // MPEG-2 video: no empty decoder specific info; visual stream type.
      {"esds mpeg-2", [](BoxBuffer& b) {
         SampleEntryState e;
         e.objectType = 0x61;
         e.streamTypeByte = 0x11;
         // Both rates come out as the same four bytes, maximum first. With no config the decoder
         // descriptor is 13 bytes long and the sync layer descriptor 0x06 follows directly.
         e.maxBitRate = e.avgBitRate = 0x00112233;
         WriteEsdsBox(b, e);
       },
       {0, 0, 0, 41, 'e', 's', 'd', 's', 0, 0, 0, 0, 0x03, 0x80, 0x80, 0x80, 24, 0, 1, 0x10,
        0x04, 0x80, 0x80, 0x80, 13, 0x61, 0x11, 0x00, 0x18, 0x00, 0, 0x11, 0x22, 0x33, 0, 0x11, 0x22, 0x33,
        0x06, 0x01, 0x02}},
      // Stereo AAC LC at 44100 Hz.
      {"esds aac", [](BoxBuffer& b) {
         SampleEntryState e;
         e.objectType = 0x40;
         e.streamTypeByte = 0x15;
         e.maxBitRate = e.avgBitRate = 128000;
         // The two config bytes add a 7-byte descriptor (tag, four length bytes, payload), so each
         // enclosing length grows by 7 against the case above: 13 to 20, 24 to 31 and 41 to 48.
         e.config = {0x12, 0x10};
         WriteEsdsBox(b, e);
       },
       {0, 0, 0, 48, 'e', 's', 'd', 's', 0, 0, 0, 0, 0x03, 0x80, 0x80, 0x80, 31, 0, 1, 0x10,
        0x04, 0x80, 0x80, 0x80, 20, 0x40, 0x15, 0x00, 0x18, 0x00, 0, 0x01, 0xF4, 0x00, 0, 0x01, 0xF4, 0x00,
        0x05, 0x80, 0x80, 0x80, 2, 0x12, 0x10, 0x06, 0x01, 0x02}},
  };
  for (const Case& c : cases) {
    BoxBuffer b;
    c.write(b);
    EXPECT_EQ(Bytes(b), c.bytes) << c.name;
  }
}

TEST(Mp4Boxes, MvexCarriesOneTrexPerTrackWithDescriptionIndexOne) {
  BoxBuffer b;
  WriteMvexBox(b, 2);
  ASSERT_EQ(b.size(), 72u);
  EXPECT_EQ(MvexSize(2), 72u);
  const std::string s = Str(b);
  for (uint32_t i = 0; i < 2; ++i) {
    // An 8-byte mvex header, then 32 bytes for each trex: the second starts at 40 and the box ends
    // at 72.
    const uint64_t trex = 8 + 32 * i;
    EXPECT_EQ(s.substr(trex + 4, 4), "trex");
    EXPECT_EQ(mp4test::BE32(s, trex + 12), i + 1);  // track id
    EXPECT_EQ(mp4test::BE32(s, trex + 16), 1u);     // default sample description index
  }
}

TEST(Mp4Boxes, MoofSizesMatchTheWrittenBox) {
  // traf = 68 + entries; a video entry carries flags, composition offsets add 4.
  struct Case {
    int video, audio;
    bool offsets;
    uint32_t size;
  } cases[] = {{5, 8, false, 24 + (68 + 5 * 12) + (68 + 8 * 8)},
               {5, 8, true, 24 + (68 + 5 * 16) + (68 + 8 * 8)},
               {1, 0, false, 24 + 68 + 12}};
  // The first shape comes to 24 + 128 + 132 = 284 bytes, the second to 304 because five offsets
  // add 20, the third to 104.
  for (const Case& c : cases) {
    FragmentRunSet f;
    f.sequenceNumber = 3;
    FragmentRun v;
    v.trackId = 1;
    v.isVideo = true;
    v.hasCompositionOffsets = c.offsets;
    v.durations.assign(size_t(c.video), 1920);
    v.sizes.assign(size_t(c.video), 1000);
    v.flags.assign(size_t(c.video), kSampleFlagsNonSync);
    // Filled even when hasCompositionOffsets is false: the first case must still cost 12 bytes an
    // entry, so the flag and not the vector decides what is written.
    v.compositionOffsets.assign(size_t(c.video), 3840);
    f.runs.push_back(v);
    // Without audio the run is left out altogether, so the third case has a single traf.
    if (c.audio) {
      FragmentRun a;
      a.trackId = 2;
      a.durations.assign(size_t(c.audio), 1152);
      a.sizes.assign(size_t(c.audio), 400);
      // Audio entries count only 8 bytes, duration and size, although flags and offsets are filled
      // here too.
      a.flags.assign(size_t(c.audio), kSampleFlagsSync);
      a.compositionOffsets.assign(size_t(c.audio), 0);
      f.runs.push_back(a);
    }
    BoxBuffer b;
    WriteMoofBox(b, f);
    EXPECT_EQ(b.size(), c.size);
    EXPECT_EQ(MoofSize(f), c.size);
    mp4test::Movie m;
    std::vector<mp4test::Box> top;
    EXPECT_EQ(mp4test::BE32(Str(b), 0), c.size);
  }
}

// Shape 0 has empty tables, 1 an avc1 entry, 2 signed composition offsets, 3 chunk offsets past 32
// bits, 4 creation times past 32 bits, and 5 a duration past 32 bits together with an mvex box.
TEST(Mp4Boxes, MoovSizeEqualsWrittenBytesForEveryShape) {
  // Sizing must agree with the writer: empty tables, composition offsets,
  // 64-bit chunk offsets, version-1 times, each sample entry kind.
  for (int shape = 0; shape < 6; ++shape) {
    MovieBoxState m;
    // 3'800'000'000 still fits an unsigned 32-bit field; 0x1'0000'0000 is the first value that
    // does not.
    m.creationTime = m.modificationTime = shape == 4 ? 0x1'0000'0000ull : 3'800'000'000ull;
    std::vector<TrackBoxState> tracks(2);
    TrackBoxState& v = tracks[0];
    v.trackId = 1;
    v.isVideo = true;
    v.handler = FourCC("vide");
    v.handlerName = "Varur Video Media Handler";
    v.entry.format = shape == 1 ? FourCC("avc1") : FourCC("mp4v");
    v.hasStss = true;
    TrackBoxState& a = tracks[1];
    a.trackId = 2;
    a.handler = FourCC("soun");
    a.handlerName = "Varur Sound Media Handler";
    a.entry.format = FourCC("mp4a");
    if (shape >= 1) {
      v.entry.config = {1, 0x42, 0xE0, 0x1E, 0xFF, 0xE0, 0};
      a.entry.config = {0x12, 0x10};
      for (uint32_t i = 0; i < 7; ++i) {
        v.sizes.push_back(100 + i);
        v.offsets.push_back(shape == 3 ? 0x1'0000'0000ull + i : i * 200);
        a.sizes.push_back(50);
        a.offsets.push_back(i * 200 + 100);
      }
      v.co64 = shape == 3;
      // The run counts must add up to the seven samples pushed above: 6 + 1 here, 7 for the audio,
      // and 1 + 2 + 4 for the composition offsets.
      v.sttsCounts = {6, 1};
      v.sttsDeltas = {1601, 1602};
      a.sttsCounts = {7};
      a.sttsDeltas = {1152};
      v.syncSamples = {1, 5};
      if (shape == 2) {
        v.cttsCounts = {1, 2, 4};
        v.cttsOffsets = {3202, -1601, 0};
        // The -1601 in the offsets needs the signed form.
        v.cttsSigned = true;
      }
      v.duration = shape == 5 ? 0x1'2345'6789ull : 6 * 1601 + 1602;
    }
    BoxBuffer b;
    WriteMoovBox(b, m, tracks, shape == 5 ? 2 : 0);
    // The writer is given the number of trex entries, but the sizer the finished mvex size in
    // bytes: 2 against MvexSize(2) = 72. Mixing the two up would make the sizes disagree in shape
    // 5.
    EXPECT_EQ(b.size(), MoovSize(m, tracks, shape == 5 ? MvexSize(2) : 0)) << "shape " << shape;
    mp4test::Movie movie;
    std::string error;
    std::string file = Str(b);
    // Equal sizes alone could hide a wrong box length inside, so the reader must also get through
    // the whole tree.
    EXPECT_TRUE(mp4test::ReadMovie(file, &movie, &error)) << "shape " << shape << ": " << error;
  }
}

}  // namespace
