// The wire format: pack, system and PES headers, pack arithmetic, LPCM and
// AC-3 private headers, transport packetisation, the time prefix, PAT and PMT.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "mpeg2_mux/psi_writer.h"
#include "mpeg2_mux/ts_writer.h"
#include "mux_test_util.h"
#include "vk/memory.h"

using namespace VAV;
using m2test::Be16;
using m2test::Hex;
using m2test::VectorWriter;

namespace {

// Queues one access unit through the writer's AcquireInput/CommitInput pair and returns the first
// failing status. For the video units, `end` carries the decode time: (1.0, 0.96) comes out as PTS
// 1.0 and DTS 0.96. A unit larger than the acquired buffer gives StatusNoRoom before anything is
// copied or committed.
eVAV_Status Push(MPEG2ChunkWriter& w, const std::vector<uint8_t>& au, double start, double end) {
  MediaData d;
  eVAV_Status st = w.AcquireInput(&d);
  if (st != StatusSuccess) return st;
  if (au.size() > d.BufferCapacity()) return StatusNoRoom;
  std::memcpy(d.DataStart(), au.data(), au.size());
  EXPECT_EQ(StatusSuccess, d.SetDataLength(static_cast<uint32_t>(au.size())));
  d.SetTimeRange(start, end);
  return w.CommitInput(&d, 0);
}

// The bytes depend only on n and seed, so a test can rebuild a unit with a second call and compare
// it with the output. The i >> 8 term shifts each block of 256, otherwise the pattern would repeat
// exactly and a payload misplaced by 256 bytes would still match.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  // keep start codes out of the way
  for (size_t i = 0; i + 2 < n; ++i)
    if (v[i] == 0 && v[i + 1] == 0) v[i + 1] = 0x55;
  return v;
}

// One program stream writer with its output captured in memory. The sink is declared before the
// writer that is given its address, so it is destroyed after it.
struct PsFixture {
  VectorWriter sink;
  MPEG2PSChunkWriter w;
  explicit PsFixture(int32_t streamType, int32_t streamId = 0xE0, uint16_t alignment = 2048, int32_t sub = 0) {
    MPEG2PSChunkWriterParams p;
    p.ringSize = 1 << 20;
    p.largestSample = 1 << 18;
    p.descriptorCount = 4;
    p.dataWriter = &sink;
    p.streamType = streamType;
    p.frameRate = 25;
    // For type 131 this is 1536000 / 8 = 192000 bytes per second, the divisor the Lpcm test uses
    // for its time stamps.
    p.bitRate = streamType == 131 ? 1536000 : 4000000;
    p.alignment = alignment;
    p.packHeader = 1;
    p.streamId = streamId;
    p.subStreamId = sub;
    // EXPECT rather than ASSERT, because the fatal macros return from the function and cannot be
    // used in a constructor. A failed Setup is therefore recorded and the test body still runs.
    EXPECT_EQ(w.Setup(&p), StatusSuccess);
    // program_mux_rate counts units of 50 bytes per second: 516000 / 50 = 10320 = 0x2850. Shifted
    // left over two marker bits it gives the 00 A1 43 in the pack header expected by WorkedBytes.
    w.SetMuxRate(516000);
  }
};

TEST(PackHeader, WorkedBytes) {
  PsFixture f(2);
  ASSERT_EQ(Push(f.w, Pattern(5000), 1.0, 0.96), StatusSuccess);
  f.w.SetSCR(1.0);
  ASSERT_EQ(f.w.WriteChunk(), StatusSuccess);
  ASSERT_EQ(f.sink.bytes.size(), 2048u);
  // SCR 1.0 is base 90000 and extension 0, spread over six bytes with marker bits between the
  // parts. The last byte, F8, has a stuffing length of 0, so the PES packet starts at offset 14.
  const auto pack = Hex("00 00 01 BA 44 00 16 FC 84 01 00 A1 43 F8");
  EXPECT_EQ(std::vector<uint8_t>(f.sink.bytes.begin(), f.sink.bytes.begin() + 14), pack);
  EXPECT_EQ(m2test::ReadScr(f.sink.bytes.data()), 27000000u);
  // PES header with PTS 1.0 and DTS 0.96.
  const auto pes = Hex("00 00 01 E0 07 EC 80 C0 0A 31 00 05 BF 21 11 00 05 A3 01");
  EXPECT_EQ(std::vector<uint8_t>(f.sink.bytes.begin() + 14, f.sink.bytes.begin() + 14 + 19), pes);
  // PES_packet_length does not count its own 6-byte prefix: 2048 - 14 - 6 = 2028. Taking off 3
  // flag and length bytes and 10 bytes of PTS and DTS leaves 2015 for payload, which starts at 14
  // + 19 = 33.
  EXPECT_EQ(f.w.PesPacketLength(), 2028);
  EXPECT_EQ(f.w.PayloadCapacity(), 2015);
  const auto au = Pattern(5000);
  EXPECT_EQ(std::memcmp(f.sink.bytes.data() + 33, au.data(), 2015), 0);
}

TEST(PackHeader, TimesAndRatesStayInTheirFields) {
  PsFixture f(2);
  // 2^33 ticks of 90 kHz plus one second wraps to one second.
  const double wrap = 8589934592.0 / 90000.0;
  // Both times lie beyond the 33-bit range, so PTS, DTS and SCR all have to be reduced modulo 2^33
  // ticks before they are packed into their fields.
  ASSERT_EQ(Push(f.w, Pattern(5000), wrap + 1.0, wrap + 0.96), StatusSuccess);
  f.w.SetSCR(wrap + 1.0);
  f.w.SetMuxRate(0x7FFFFFFF);  // far beyond 22 bits: clamped, markers intact
  ASSERT_EQ(f.w.WriteChunk(), StatusSuccess);
  const uint8_t* b = f.sink.bytes.data();
  // The tolerance is one 90 kHz tick, which is 300 units of 27 MHz; the double arithmetic on a
  // large time may land on the neighbouring tick.
  EXPECT_NEAR(static_cast<double>(m2test::ReadScr(b)), 27000000.0, 300.0);
  EXPECT_EQ(b[12] & 3, 3);  // marker bits after program_mux_rate
  // The 32 bits from byte 10 hold the 22-bit rate, two marker bits and the stuffing byte, so a
  // shift by 10 isolates the rate. 0x7FFFFFFF / 50 is about 42.9 million, while the field ends at
  // 4194303.
  EXPECT_EQ((m2test::Be32(b + 10) >> 10) & 0x3FFFFF, 0x3FFFFFu);
  EXPECT_NEAR(static_cast<double>(m2test::ReadPesTime(b + 14 + 9)), 90000.0, 1.0);
  // The prefix 0011 marks a PTS that is followed by a DTS; an overflowing time would spill into
  // these bits.
  EXPECT_EQ(b[14 + 9] >> 4, 3);
}

TEST(PackArithmetic, ShortFinalChunks) {
  struct Row {
    size_t size;
    int pesLength, headerDataLength, padding;
  };
  // With PTS and DTS a pack has room for 2015 bytes. 2011 bytes leave 4 over, too few for the
  // 6-byte prefix of a padding packet, so they become header stuffing: 10 + 4 = 14. 1500 bytes
  // give a PES length of 3 + 10 + 1500 = 1513, and the other 2028 - 1513 = 515 bytes form a
  // padding packet. 2015 bytes fit exactly.
  const Row rows[] = {{2011, 2028, 14, 0}, {1500, 1513, 10, 515}, {2015, 2028, 10, 0}};
  for (const Row& r : rows) {
    PsFixture f(2);
    ASSERT_EQ(Push(f.w, Pattern(r.size), 1.0, 0.96), StatusSuccess);
    // This holds even for the row of 2015 bytes, which would fill the payload exactly. The pack
    // only goes out after the null commit with StatusStreamFinished says that no more input
    // follows.
    ASSERT_EQ(f.w.WriteChunk(), StatusNeedMoreData) << "a pack waits for a full chunk";
    ASSERT_EQ(f.w.CommitInput(nullptr, StatusStreamFinished), StatusSuccess);
    f.w.SetSCR(0.7);
    ASSERT_EQ(f.w.WriteChunk(), StatusSuccess);
    ASSERT_EQ(f.sink.bytes.size(), 2048u) << r.size;
    const uint8_t* b = f.sink.bytes.data() + 14;
    EXPECT_EQ(static_cast<int>(Be16(b + 4)), r.pesLength) << r.size;
    EXPECT_EQ(b[8], r.headerDataLength) << r.size;
    EXPECT_EQ(f.w.PaddingLength(), r.padding);
    if (r.padding) {
      // The padding packet follows directly on the PES packet, whose length excludes its 6-byte
      // prefix. The padding's own length field excludes its prefix too, so 515 bytes in total are
      // stored as 509.
      const uint8_t* pad = b + 6 + r.pesLength;
      EXPECT_EQ(m2test::Be32(pad), 0x000001BEu);
      EXPECT_EQ(static_cast<int>(Be16(pad + 4)), r.padding - 6);
      EXPECT_EQ(pad[6], 0xFF);
      EXPECT_EQ(pad[r.padding - 1], 0xFF);
    }
    EXPECT_EQ(f.w.WriteChunk(), StatusStreamFinished);
  }
}

// Time stamps belong to the pack in which the picture starts, which need not be the pack in which
// the unit starts.
TEST(PackArithmetic, TimeStampsMoveWithThePictureStart) {
  {  // PTS 0.0 counts as absent in a program stream
    PsFixture f(2);
    ASSERT_EQ(Push(f.w, Pattern(5000), 0.0, -1), StatusSuccess);
    ASSERT_EQ(f.w.WriteChunk(), StatusSuccess);
    EXPECT_EQ(f.w.PtsDtsFlags(), 0);
    EXPECT_EQ(f.sink.bytes[14 + 8], 0);
  }
  {  // a picture start beyond the first pack's payload: time stamps become stuffing
    PsFixture f(2);
    auto au = Pattern(5000);
    const uint8_t pic[] = {0, 0, 1, 0, 0x00, 0x18};  // P picture
    // Offset 3000 lies past the 2015 payload bytes of the first pack, so the picture start code
    // falls in the second. A plain Pattern unit has no picture start code, and WorkedBytes expects
    // the stamps of such a unit in its first pack.
    std::memcpy(au.data() + 3000, pic, sizeof pic);
    ASSERT_EQ(Push(f.w, au, 1.0, 0.96), StatusSuccess);
    ASSERT_EQ(f.w.WriteChunk(), StatusSuccess);
    const uint8_t* b = f.sink.bytes.data() + 14;
    EXPECT_EQ(b[7] >> 6, 0);
    // The header keeps its 10 bytes, now all 0xFF with the PTS/DTS flags cleared, so the payload
    // begins at the same offset as it would with time stamps.
    EXPECT_EQ(b[8], 10);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(b[9 + i], 0xFF);
    ASSERT_EQ(f.w.WriteChunk(), StatusSuccess);  // second pack carries the picture start
    b = f.sink.bytes.data() + 2048 + 14;
    EXPECT_EQ(b[7] >> 6, 3);
    EXPECT_EQ(m2test::ReadPesTime(b + 9), 90000u);
  }
}

TEST(SystemHeader, BoundsAndRequest) {
  PsFixture f(2);
  const int32_t ids[] = {0xE0, 0xC0};
  const int32_t rates[] = {1000000, 16000};
  SystemHeaderInfo info;
  info.rateBound = 1016000;
  info.audioBound = 1;
  info.videoBound = 1;
  info.entryCount = 2;
  info.streamIds = ids;
  info.byteRates = rates;
  ASSERT_EQ(f.w.SetupSystemHeader(&info), StatusSuccess);
  // Scale 1 counts in units of 1024 bytes and scale 0 in units of 128. 1000000 / 1024 is 976.56,
  // rounded down to 976; 16000 / 128 is exactly 125.
  EXPECT_EQ(f.w.SystemHeaderBound(0), 976);
  EXPECT_EQ(f.w.SystemHeaderScale(0), 1);
  EXPECT_EQ(f.w.SystemHeaderBound(1), 125);
  EXPECT_EQ(f.w.SystemHeaderScale(1), 0);
  ASSERT_EQ(Push(f.w, Pattern(9000), 1.0, 0.96), StatusSuccess);
  f.w.RequestSystemHeader();
  ASSERT_EQ(f.w.WriteChunk(), StatusSuccess);
  ASSERT_EQ(f.w.WriteChunk(), StatusSuccess);
  ASSERT_EQ(f.sink.bytes.size(), 4096u);
  // The length 0x0C is 6 fixed bytes plus 3 for each of the two streams. The rate bound is 1016000
  // / 50 = 20320, stored between two marker bits as 80 9E C1. E3 D0 holds scale 1 with 976
  // (0x3D0), and C0 7D scale 0 with 125.
  const auto sys = Hex("00 00 01 BB 00 0C 80 9E C1 04 21 7F E0 E3 D0 C0 C0 7D");
  EXPECT_EQ(std::vector<uint8_t>(f.sink.bytes.begin() + 14, f.sink.bytes.begin() + 32), sys);
  // The 18 bytes of system header come out of the PES packet, so the pack still has exactly 2048
  // bytes.
  EXPECT_EQ(Be16(f.sink.bytes.data() + 32 + 4), 2048u - 14 - 18 - 6);
  // Only once per request.
  EXPECT_EQ(m2test::Be32(f.sink.bytes.data() + 2048 + 14), 0x000001E0u);
  info.streamIds = nullptr;
  EXPECT_EQ(f.w.SetupSystemHeader(&info), StatusNullArgument);
}

// Feeds twelve units of 3840 bytes, 20 ms each, and rebuilds the samples from the packs, checking
// the 7-byte private header on the way.
TEST(Lpcm, OddPayloadSwapAndFrameNumbers) {
  PsFixture f(131, 0xBD, 2048, 0xA0);
  // 16-bit little-endian samples: 0x0102, 0x0304, ...
  std::vector<uint8_t> pcm(3840 * 12);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>(i * 13 + 1);
  for (size_t off = 0; off < pcm.size(); off += 3840) {
    std::vector<uint8_t> au(pcm.begin() + off, pcm.begin() + off + 3840);
    ASSERT_EQ(Push(f.w, au, 1.0 + off / 192000.0, 1.0 + (off + 3840) / 192000.0), StatusSuccess);
  }
  ASSERT_EQ(f.w.CommitInput(nullptr, StatusStreamFinished), StatusSuccess);
  std::vector<uint8_t> out;
  int expectedFrame = 0;
  bool wrapped = false;
  for (int pack = 0;; ++pack) {
    const size_t before = f.sink.bytes.size();
    // Read before WriteChunk, since it is compared with the number stored in the pack about to be
    // written; a successful write moves it on.
    const int frameNumber = f.w.AudioFrameNumber();
    const eVAV_Status st = f.w.WriteChunk();
    if (st == StatusStreamFinished) break;
    ASSERT_EQ(st, StatusSuccess) << pack << " queued " << f.w.QueuedBytes() << " out " << out.size();
    ASSERT_EQ(f.sink.bytes.size() - before, 2048u);
    const uint8_t* b = f.sink.bytes.data() + before + 14;
    const int hdr = b[8];
    // The private header follows the 9 fixed PES bytes and the variable header data, stuffing
    // included, so its position depends on b[8].
    const uint8_t* priv = b + 9 + hdr;
    EXPECT_EQ(priv[0], 0xA0);
    EXPECT_EQ(priv[4] & 0x1F, expectedFrame);
    EXPECT_EQ(frameNumber, expectedFrame);
    EXPECT_EQ(priv[5], 0x09);
    EXPECT_EQ(priv[6], 0x80);
    if (pack == 0) {
      // capacity 2048 - 14 - 6 - 7 - 3 - 5 = 2013: written as 2012, one more stuffing byte
      EXPECT_EQ(hdr, 6);
      // An odd payload would split a 16-bit sample between two packs. The spare byte goes into the
      // PES header instead, making its data 5 bytes of PTS plus 1 of stuffing.
      EXPECT_EQ(f.w.PayloadCapacity(), 2012);
    }
    const int payload = static_cast<int>(Be16(b + 4)) - 3 - hdr - 7;
    EXPECT_EQ(payload % 2, 0);
    // The writer sends each sample high byte first, so every pair is swapped back before the
    // comparison with the little-endian input.
    for (int i = 0; i < payload; i += 2) {
      out.push_back(priv[7 + i + 1]);
      out.push_back(priv[7 + i]);
    }
    if (expectedFrame + priv[1] >= 20) wrapped = true;
    // priv[1] is the number of frames counted in this pack, and frame numbers run from 0 to 19.
    // From 18, a pack with 6 frames makes the next number 4.
    expectedFrame = (expectedFrame + priv[1]) % 20;
  }
  // Makes sure that the input was long enough to pass 19 at least once; otherwise the modulo would
  // go untested.
  EXPECT_TRUE(wrapped);
  ASSERT_EQ(out.size(), pcm.size());
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], pcm[i]) << i;
}

TEST(Ac3, FrameCountsAndPointers) {
  PsFixture f(129, 0xBD, 2048, 0x80);
  // 48 kHz, frmsizecod 8: 256-byte frames.
  std::vector<uint8_t> stream;
  for (int i = 0; i < 24; ++i) {
    std::vector<uint8_t> fr = Pattern(256, static_cast<uint8_t>(i));
    // Overwrites the pattern with a sync word and size code. Neighbouring pattern bytes differ by
    // 7 or 8, so no false 0B 77 arises inside a frame.
    fr[0] = 0x0B;
    fr[1] = 0x77;
    fr[4] = 0x08;
    stream.insert(stream.end(), fr.begin(), fr.end());
    ASSERT_EQ(Push(f.w, fr, 1.0 + i * 0.032, 1.032 + i * 0.032), StatusSuccess);
  }
  ASSERT_EQ(f.w.CommitInput(nullptr, StatusStreamFinished), StatusSuccess);
  size_t pos = 0;  // byte position of this pack's payload in the stream
  std::vector<uint8_t> out;
  while (f.w.WriteChunk() == StatusSuccess) {
    // Each successful call appends one pack, so the newest pack is the last 2048 bytes of the
    // sink.
    const uint8_t* b = f.sink.bytes.data() + f.sink.bytes.size() - 2048 + 14;
    const uint8_t* priv = b + 9 + b[8];
    const int payload = static_cast<int>(Be16(b + 4)) - 3 - b[8] - 4;
    EXPECT_EQ(priv[0], 0x80);
    // frames that start in this payload
    int starts = 0;
    size_t first = SIZE_MAX;
    for (size_t k = 0; k < stream.size(); k += 256) {
      // For a payload starting at stream byte 2016, the next frame starts at 2048. That is offset
      // 32, so the pointer field must hold 33.
      if (k >= pos && k < pos + payload) {
        ++starts;
        if (first == SIZE_MAX) first = k - pos;
      }
    }
    EXPECT_EQ(priv[1], starts);
    // Counted from 1 (the byte after the pointer field); 0 without a frame start.
    EXPECT_EQ(Be16(priv + 2), starts ? first + 1 : 0u);
    out.insert(out.end(), priv + 4, priv + 4 + payload);
    pos += payload;
  }
  // The loop above ends on any status but success, so this comparison also catches a writer that
  // stops early.
  EXPECT_EQ(out, stream);
  EXPECT_EQ(Ac3FrameBytes(0xC0), 0);  // reserved fscod
  EXPECT_EQ(Ac3FrameBytes(0x26), 0);  // frmsizecod 38
  // The top two bits select the sample rate and the low six the frame size. Sizes are in 16-bit
  // words, so 1394 words are 2788 bytes.
  EXPECT_EQ(Ac3FrameBytes(0x40 | 37), 2 * 1394);
}

// A frame scan that advances by the decoded size would stand still on a size of zero. The test
// requires that writing ends and that all the input is still packed.
TEST(Ac3, GarbageNeverLoopsOrReadsOutside) {
  PsFixture f(129, 0xBD, 2048, 0x80);
  // Sync words with reserved codes and zero sizes everywhere.
  std::vector<uint8_t> junk(6000);
  for (size_t i = 0; i + 4 < junk.size(); i += 5) {
    junk[i] = 0x0B;
    junk[i + 1] = 0x77;
    junk[i + 4] = static_cast<uint8_t>(0xFF - i);
  }
  // The unit ends on a bare sync word, with no size code behind it to read.
  junk[junk.size() - 2] = 0x0B;
  junk[junk.size() - 1] = 0x77;
  ASSERT_EQ(Push(f.w, junk, 1.0, 1.1), StatusSuccess);
  ASSERT_EQ(f.w.CommitInput(nullptr, StatusStreamFinished), StatusSuccess);
  int packs = 0;
  while (f.w.WriteChunk() == StatusSuccess) ++packs;
  // A pack holds at most 2048 - 14 - 9 - 4 = 2021 bytes after the 4-byte private header, so 6000
  // bytes need three.
  EXPECT_EQ(packs, 3);
}

// A write that fails part-way and is tried again must give, once the caller
// drops the partial bytes, exactly the stream of a run without the failure:
// no counter, pointer, frame number or byte order advanced twice.
TEST(Retry, FailedWritesChangeNothing) {
  struct Row {
    const char* name;
    bool ts;
    int32_t streamType, streamId, sub;
  };
  const Row rows[] = {{"ps lpcm", false, 131, 0xBD, 0xA0},
                      {"ps ac3", false, 129, 0xBD, 0x80},
                      {"ps video", false, 2, 0xE0, 0},
                      {"ts lpcm", true, 131, 0xBD, 0},
                      {"ts video", true, 2, 0xE0, 0}};
  for (const Row& r : rows) {
    // Each run builds its own sink, writer and input, so the two results can differ only through
    // the injected failures.
    auto run = [&](bool fail) {
      VectorWriter sink;
      // The transport writer is held through the program stream type, and the transport parameter
      // struct is passed to both, so one loop drives every row.
      std::unique_ptr<MPEG2PSChunkWriter> w(r.ts ? new MPEG2TSChunkWriter() : new MPEG2PSChunkWriter());
      MPEG2TSChunkWriterParams p;
      p.ringSize = 1 << 20;
      p.largestSample = 1 << 16;
      p.descriptorCount = 4;
      p.dataWriter = &sink;
      p.streamType = r.streamType;
      p.frameRate = 25;
      p.bitRate = 1536000;
      p.alignment = 2048;
      p.packHeader = 1;
      p.streamId = r.streamId;
      p.subStreamId = r.sub;
      p.pid = 112;
      p.pcrFlag = 1;
      EXPECT_EQ(w->Setup(&p), StatusSuccess);
      for (int i = 0; i < 12; ++i) {
        auto au = Pattern(r.streamType == 129 ? 768 : 3001, static_cast<uint8_t>(i));
        if (r.streamType == 129) {
          au[0] = 0x0B;
          au[1] = 0x77;
          au[4] = 0x0C;  // 48 kHz, 384 bytes per frame: two frames per unit
          au[384] = 0x0B;
          au[385] = 0x77;
          au[388] = 0x0C;
        }
        // Cuts 3001 bytes to 3000 for 16-bit samples; the video rows keep the odd size.
        if (r.streamType == 131) au.pop_back();  // whole samples
        EXPECT_EQ(Push(*w, au, 1.0 + i * 0.04, 0.96 + i * 0.04), StatusSuccess);
      }
      EXPECT_EQ(StatusSuccess, w->CommitInput(nullptr, StatusStreamFinished));
      int calls = 0;
      for (;;) {
        ++calls;
        const size_t before = sink.bytes.size();
        // 100 bytes is less than a 188-byte packet or a 2048-byte pack, so the write cannot
        // complete. The retry below is not counted in `calls`.
        if (fail && calls % 3 == 0) sink.budget = 100;  // dies in the middle of the chunk
        eVAV_Status st = w->WriteChunk();
        if (fail && calls % 3 == 0) {
          // If the third call falls on the end of the stream it returns StatusStreamFinished,
          // which passes here as well, and the repeated call then ends the loop.
          EXPECT_NE(st, StatusSuccess);
          sink.bytes.resize(before);  // the caller drops what went out
          sink.budget = -1;
          st = w->WriteChunk();
        }
        if (st == StatusStreamFinished) break;
        EXPECT_EQ(st, StatusSuccess);
        // Without this exit a writer that keeps failing would loop forever, as EXPECT does not
        // stop the run.
        if (st != StatusSuccess) break;
      }
      return sink.bytes;
    };
    const auto clean = run(false);
    const auto retried = run(true);
    // Two empty or truncated runs would also compare equal, hence the minimum. The smallest input,
    // AC-3 with 12 * 768 = 9216 bytes, still takes five packs, or 10240 bytes.
    EXPECT_GT(clean.size(), 10000u) << r.name;
    EXPECT_TRUE(clean == retried) << r.name;
  }
}

struct TsFixture {
  VectorWriter sink;
  MPEG2TSChunkWriter w;
  explicit TsFixture(int32_t streamType, bool pcr, int32_t pid = 113) {
    MPEG2TSChunkWriterParams p;
    p.ringSize = 1 << 20;
    p.largestSample = 1 << 18;
    p.descriptorCount = 4;
    p.dataWriter = &sink;
    p.streamType = streamType;
    p.frameRate = 25;
    p.bitRate = 4000000;
    p.alignment = 2048;
    p.packHeader = 1;
    p.streamId = streamType == 2 ? 0xE0 : 0xC0;
    p.pid = pid;
    p.pcrFlag = pcr ? 1 : 0;
    EXPECT_EQ(w.Setup(&p), StatusSuccess);
  }
  // The pointers refer to the sink's own buffer and may dangle after the next write, so call this
  // again once more packets have been produced. An incomplete packet at the end is left out.
  std::vector<const uint8_t*> Packets() const {
    std::vector<const uint8_t*> v;
    for (size_t i = 0; i + 188 <= sink.bytes.size(); i += 188) v.push_back(sink.bytes.data() + i);
    return v;
  }
  // Writes until the first status other than success and returns the number of chunks. No end of
  // stream is needed beforehand: unlike a pack, the last packet of a unit is filled up with
  // stuffing instead of waiting for more input.
  int Drain() {
    int n = 0;
    while (w.WriteChunk() == StatusSuccess) ++n;
    return n;
  }
};

TEST(TransportPackets, ThousandByteUnitOnThePcrTrack) {
  TsFixture f(2, true);
  const auto au = Pattern(1000);
  ASSERT_EQ(Push(f.w, au, 1.0, 0.96), StatusSuccess);
  f.w.SetNextPcr(0.66);
  // The first packet holds 188 - 4 - 8 - 19 = 157 bytes after packet header, adaptation field and
  // PES header. Four full packets take 4 * 184 = 736, and the remaining 107 go into the sixth.
  EXPECT_EQ(f.Drain(), 6);
  auto pk = f.Packets();
  ASSERT_EQ(pk.size(), 6u);
  const uint8_t* p = pk[0];
  EXPECT_EQ(p[0], 0x47);
  EXPECT_EQ(Be16(p + 1), 0x4000u | 113u);
  EXPECT_EQ(p[3], 0x30);  // adaptation field and payload, counter 0
  EXPECT_EQ(p[4], 7);
  // One flags byte plus six bytes of PCR; the length byte does not count itself, so the PES packet
  // starts at 4 + 8 = 12.
  EXPECT_EQ(p[5], 0x10);
  EXPECT_EQ(m2test::ReadPcr(p), static_cast<int64_t>(0.66 * 27000000 + 0.5));
  const uint8_t* pes = p + 12;
  EXPECT_EQ(m2test::Be32(pes), 0x000001E0u);
  // 3 fixed bytes, 10 of time stamps and the 1000 of the unit.
  EXPECT_EQ(Be16(pes + 4), 1013u);
  EXPECT_EQ(pes[8], 10);
  EXPECT_EQ(std::memcmp(pes + 19, au.data(), 157), 0);
  size_t off = 157;
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(pk[i][3], 0x10 | i);
    EXPECT_EQ(Be16(pk[i] + 1), 113u);
    EXPECT_EQ(std::memcmp(pk[i] + 4, au.data() + off, 184), 0);
    off += 184;
  }
  EXPECT_EQ(off, 1000u - 107);
  const uint8_t* last = pk[5];
  EXPECT_EQ(last[3], 0x35);
  // 107 payload bytes leave 184 - 107 = 77 to fill: the length byte and the 76 it counts, namely a
  // flags byte and 75 of stuffing. The payload then starts at 4 + 77 = 81.
  EXPECT_EQ(last[4], 76);
  EXPECT_EQ(last[5], 0x00);
  for (int i = 6; i < 6 + 75; ++i) EXPECT_EQ(last[i], 0xFF);
  EXPECT_EQ(std::memcmp(last + 81, au.data() + 1000 - 107, 107), 0);
}

TEST(TransportPackets, RemainderStuffing) {
  struct Row {
    size_t size;
    int afLength;
  };
  // audio, PTS only, no PCR: the first packet carries 184 - 5 - 9 = 170 bytes
  for (const Row& r : {Row{170 + 183, 0}, Row{170 + 182, 1}, Row{170 + 170, 13}}) {
    TsFixture f(3, false, 112);
    ASSERT_EQ(Push(f.w, Pattern(r.size), 1.0, 1.1), StatusSuccess);
    EXPECT_EQ(f.Drain(), 2);
    const uint8_t* last = f.Packets()[1];
    EXPECT_EQ(last[3] & 0x30, 0x30);
    // The filler includes the length byte itself. 183 bytes leave a gap of 1, which is a length
    // byte of 0; 182 leave 2, a length byte and a flags byte; 170 leave 14, so the length is 13.
    EXPECT_EQ(last[4], r.afLength) << r.size;
    // With length 0 there is no flags byte, and last[5] is already payload.
    if (r.afLength > 0) {
      EXPECT_EQ(last[5], 0x00);
    }
  }
}

TEST(TransportPackets, LongUnitsClocksAndCounters) {
  TsFixture f(2, true);
  ASSERT_EQ(Push(f.w, Pattern(70000), 1.0, 0.96), StatusSuccess);
  ASSERT_EQ(f.w.WriteChunk(), StatusSuccess);
  // The 16-bit field cannot hold 70000 + 13, and 0 stands for an unbounded video PES packet. The
  // 12 skips the packet header and the PCR adaptation field.
  EXPECT_EQ(Be16(f.sink.bytes.data() + 12 + 4), 0u);  // longer than 65535
  f.Drain();
  // Each unit start on the PCR track carries the PCR it was given.
  ASSERT_EQ(Push(f.w, Pattern(100), 2.0, 1.96), StatusSuccess);
  // Two units of 100 bytes, each below the 157 that fit beside a PCR, so every WriteChunk below
  // sends one whole unit and starts the next.
  ASSERT_EQ(Push(f.w, Pattern(100), 2.0, 1.96), StatusSuccess);
  const size_t mark = f.sink.bytes.size();
  f.w.SetNextPcr(1.5);
  ASSERT_EQ(f.w.WriteChunk(), StatusSuccess);
  EXPECT_TRUE(f.w.PcrInLastPacket());
  // One cycle of 27 MHz later, which shows that the PCR extension is carried and not rounded to 90
  // kHz.
  f.w.SetNextPcr(1.5 + 1.0 / 27000000);
  ASSERT_EQ(f.w.WriteChunk(), StatusSuccess);
  const int64_t a = m2test::ReadPcr(f.sink.bytes.data() + mark);
  const int64_t b = m2test::ReadPcr(f.sink.bytes.data() + mark + 188);
  EXPECT_EQ(a, 40500000);
  EXPECT_EQ(b - a, 1);
  // Continuity counters run 0..15, 0.
  auto pk = f.Packets();
  for (size_t i = 0; i < pk.size(); ++i) EXPECT_EQ(pk[i][3] & 0x0F, static_cast<int>(i % 16));
}

TEST(TransportPackets, TimestampedPrefix) {
  VectorWriter sink;
  MPEG2TTSChunkWriter w;
  MPEG2TSChunkWriterParams p;
  p.ringSize = 1 << 16;
  p.largestSample = 1 << 14;
  p.descriptorCount = 2;
  p.dataWriter = &sink;
  p.streamType = 3;
  p.bitRate = 128000;
  p.streamId = 0xC0;
  p.pid = 112;
  ASSERT_EQ(w.Setup(&p), StatusSuccess);
  ASSERT_EQ(Push(w, Pattern(300), 2.3, 2.4), StatusSuccess);
  w.SetSCR(2.0);
  ASSERT_EQ(w.WriteChunk(), StatusSuccess);
  ASSERT_EQ(sink.bytes.size(), 192u);
  // The prefix is the time in 27 MHz units, big-endian: 2.0 * 27000000 = 54000000 = 0x0337F980.
  // The ordinary packet follows with its sync byte 47.
  EXPECT_EQ(std::vector<uint8_t>(sink.bytes.begin(), sink.bytes.begin() + 5), Hex("03 37 F9 80 47"));
}

TEST(TransportPackets, OddLpcmUnitHasExactPesLength) {
  TsFixture f(131, false, 112);
  for (size_t n : {size_t{101}, size_t{1001}}) {
    // Kept as an offset, not a pointer, because the sink may reallocate while the next unit is
    // written.
    const size_t mark = f.sink.bytes.size();
    auto au = Pattern(n);
    ASSERT_EQ(Push(f.w, au, 1.0 + n, 1.5 + n), StatusSuccess);
    f.Drain();
    // Sum the PES bytes that follow PES_packet_length and compare.
    const uint8_t* p = f.sink.bytes.data() + mark;
    const size_t packets = (f.sink.bytes.size() - mark) / 188;
    size_t pesBytes = 0;
    uint32_t declared = 0;
    std::vector<uint8_t> payload;
    for (size_t i = 0; i < packets; ++i, p += 188) {
      size_t start = 4;
      if (p[3] & 0x20) start += 1 + p[4];
      if (p[1] & 0x40) {
        declared = Be16(p + start + 4);
        // Counts everything after the length field, PES header included, since that is what
        // PES_packet_length declares. Stuffing in adaptation fields was skipped through `start`.
        pesBytes += 188 - start - 6;
        // Here the private header in front of the samples is 6 bytes long, against 7 in the
        // program stream.
        const size_t data = start + 9 + p[start + 8] + 6;
        payload.insert(payload.end(), p + data, p + 188);
      } else {
        pesBytes += 188 - start;
        payload.insert(payload.end(), p + start, p + 188);
      }
    }
    EXPECT_EQ(pesBytes, declared) << n;
    // The odd last byte is half a sample and is dropped: 101 gives 100 and 1001 gives 1000. The
    // declared length must reflect the shortened payload.
    ASSERT_EQ(payload.size(), n & ~size_t{1});
    for (size_t i = 0; i + 1 < payload.size(); i += 2) {
      EXPECT_EQ(payload[i], au[i + 1]);
      EXPECT_EQ(payload[i + 1], au[i]);
    }
  }
}

TEST(ProgramTables, PatWorkedBytes) {
  VectorWriter sink;
  PATTableWriter pat;
  const uint16_t pids[] = {110};
  PATTableWriterParams p;
  p.dataWriter = &sink;
  p.programCount = 1;
  p.pmtPids = pids;
  ASSERT_EQ(pat.Setup(&p), StatusSuccess);
  for (int i = 0; i < 17; ++i) ASSERT_EQ(pat.WriteChunk(), StatusSuccess);
  ASSERT_EQ(sink.bytes.size(), 17u * 188);
  // The section length 0x0D is 5 header bytes, 4 for the one program and 4 of CRC. E0 6E is PID
  // 110 below three reserved bits. The seventeenth packet is there to see the counter return to 0.
  const auto head = Hex("47 40 00 10 00 00 B0 0D 00 00 C1 00 00 00 01 E0 6E F1 6A 25 F6");
  EXPECT_EQ(std::vector<uint8_t>(sink.bytes.begin(), sink.bytes.begin() + 21), head);
  for (int i = 21; i < 188; ++i) EXPECT_EQ(sink.bytes[i], 0xFF);
  for (int i = 0; i < 17; ++i) EXPECT_EQ(sink.bytes[i * 188 + 3], 0x10 | (i % 16));

  // A section must fit in the 183 bytes after the packet header and pointer field. It takes 12 + 4
  // per program: 42 programs need 180, 43 would need 184.
  std::vector<uint16_t> many(43, 200);
  p.pmtPids = many.data();
  p.programCount = 43;
  EXPECT_EQ(pat.Setup(&p), StatusInvalidSettings);
  p.programCount = 42;
  EXPECT_EQ(pat.Setup(&p), StatusSuccess);
  p.programCount = 0;
  EXPECT_EQ(pat.Setup(&p), StatusInvalidSettings);
}

TEST(ProgramTables, PmtWorkedBytesAndLimits) {
  VectorWriter sink;
  PMTTableWriter pmt;
  const int32_t types[] = {3, 2};
  const int32_t pids[] = {112, 113};
  PMTTableWriterParams p;
  p.dataWriter = &sink;
  p.pmtPid = 110;
  p.programNumber = 1;
  p.streamCount = 2;
  p.streamTypes = types;
  p.elementaryPids = pids;
  p.pcrPid = 113;
  ASSERT_EQ(pmt.Setup(&p), StatusSuccess);
  ASSERT_EQ(pmt.WriteChunk(), StatusSuccess);
  // The section length 0x17 is 9 + 2 * 5 + 4 = 23. E0 71 first names the PCR PID 113, then each
  // stream lists its type, its PID and an empty descriptor loop.
  const auto head = Hex("47 40 6E 10 00 02 B0 17 00 01 C1 00 00 E0 71 F0 00 03 E0 70 F0 00 02 E0 71 F0 00 AF 25 23 0D");
  EXPECT_EQ(std::vector<uint8_t>(sink.bytes.begin(), sink.bytes.begin() + head.size()), head);
  for (size_t i = head.size(); i < 188; ++i) EXPECT_EQ(sink.bytes[i], 0xFF);

  p.streamCount = 0;
  EXPECT_EQ(pmt.Setup(&p), StatusInvalidSettings);
  // A section takes 16 + 5 bytes per stream, so 33 streams need 181 of the 183 bytes available and
  // 34 would need 186.
  std::vector<int32_t> t34(34, 4), p34(34, 300);
  p.streamTypes = t34.data();
  p.elementaryPids = p34.data();
  p.streamCount = 34;
  EXPECT_EQ(pmt.Setup(&p), StatusInvalidSettings);
  p.streamCount = 33;
  // Setup alone already builds the packet, as Packet() is examined below without a WriteChunk.
  // Offset 5 skips the packet header and the pointer field.
  ASSERT_EQ(pmt.Setup(&p), StatusSuccess);
  // The whole section with its CRC fits: the CRC over it leaves no residue.
  EXPECT_EQ(vk::crc32_mpeg2(pmt.Packet() + 5, 5 * 33 + 12 + 4), 0u);
}

TEST(ProgramTables, FailedWriteKeepsTheCounter) {
  VectorWriter sink;
  PATTableWriter pat;
  const uint16_t pids[] = {110};
  PATTableWriterParams p;
  p.dataWriter = &sink;
  p.programCount = 1;
  p.pmtPids = pids;
  ASSERT_EQ(pat.Setup(&p), StatusSuccess);
  ASSERT_EQ(pat.WriteChunk(), StatusSuccess);
  sink.budget = 100;
  EXPECT_NE(pat.WriteChunk(), StatusSuccess);
  // The first write moved the counter to 1 and the failed one must leave it there, or receivers
  // would see a gap and take it for a lost packet.
  EXPECT_EQ(pat.ContinuityCounter(), 1);
  sink.budget = -1;
  // Drops the partial bytes of the failed write, so the repeated packet starts at 188 and its
  // fourth byte carries counter 1.
  sink.bytes.resize(188);
  ASSERT_EQ(pat.WriteChunk(), StatusSuccess);
  EXPECT_EQ(sink.bytes[188 + 3], 0x11);
}

}  // namespace
