// Stream writer, locks, header bit writer and track information.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "com/streams.h"
#include "mux_common/data_writer.h"
#include "mpeg2_mux/header_bit_writer.h"
#include "mux_common/track_info.h"
#include "win32/hresult.h"

using namespace VAV;
using vav::com::CreateMemoryStream;
using vav::com::MemoryStream;
using vav::com::MemoryStreamFaults;

namespace {

// Checks the low-level parts of the MPEG-2 multiplexer against exact bytes, positions and status
// codes. In the writer tests the writer works through a MemStream's stream, while control reads
// back the contents or injects faults. MemStream is declared before the writer there, so the
// stream outlives it; its destructor releases stream alone. The other tests need no stream and
// work on plain buffers, a second thread or track structures.
struct MemStream {
  IStream* stream = nullptr;
  MemoryStream* control = nullptr;
  MemStream() { EXPECT_EQ(CreateMemoryStream(&stream, &control), S_OK); }
  ~MemStream() {
    if (stream) stream->Release();
  }
};

TEST(HeaderBitWriter, FieldsAcrossBytesAndMasking) {
  uint8_t buf[8];
  std::memset(buf, 0xAA, sizeof buf);
  HeaderBitWriter bw;
  bw.Init(buf, 8, true);
  bw.PutBits(0x1, 2);
  bw.PutBits(0x1FF, 9);  // crosses a byte
  bw.PutBits(0x5, 5);
  EXPECT_EQ(bw.Length(), 2);
  // The three fields join, highest bit first, as 01111111 11100101, which is 0x7F and 0xE5.
  EXPECT_EQ(buf[0], 0x7F);
  EXPECT_EQ(buf[1], 0xE5);
  // A value wider than its field never spills into the neighbours.
  bw.PutBits(0xFFFFFFF0u, 4);
  bw.PutBits(0xF, 4);
  EXPECT_EQ(buf[2], 0x0F);
  bw.PutBits(0xDEADBEEF, 32);
  EXPECT_EQ(buf[3], 0xDE);
  EXPECT_EQ(buf[6], 0xEF);
  // Writing stops at the end of the buffer.
  bw.PutBits(0xFFFF, 16);
  // Seven bytes are in use here, so only 8 of the 16 bits have room and Length stops at 8 instead
  // of reaching 9.
  EXPECT_EQ(bw.Length(), 8);
  bw.PutBits(0xFF, 8);
  EXPECT_EQ(bw.Length(), 8);
}

TEST(HeaderBitWriter, ReadModifyWriteKeepsOtherBits) {
  uint8_t buf[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  HeaderBitWriter bw;
  bw.Init(buf, 4, false);
  // Right after Init the first byte counts as 0.
  bw.PutBits(0x1, 1);
  EXPECT_EQ(buf[0], 0x80);
  // A loaded byte keeps its unwritten bits.
  bw.Init(buf, 4, false);
  // Moving on to byte 1 loads its 0xFF, so clearing the top bit leaves 0x7F.
  bw.SkipBits(8);
  bw.PutBits(0x0, 1);
  EXPECT_EQ(buf[1], 0x7F);
  // The table writers' continuity patch: skip 28 bits, write 4.
  uint8_t pkt[4] = {0x47, 0x40, 0x00, 0x1F};
  bw.Init(pkt, 4, false);
  bw.SkipBits(28);
  bw.PutBits(0x3, 4);
  // 28 bits are three bytes and a nibble: in 0x1F the high nibble 1 stays and F becomes 3. Bytes
  // that are merely skipped, such as pkt[1], keep their value.
  EXPECT_EQ(pkt[3], 0x13);
  EXPECT_EQ(pkt[1], 0x40);
}

TEST(StreamWriter, SetupProbesAndShutdownTruncates) {
  MemStream m;
  KLD::CIStreamWriter w;
  ASSERT_EQ(w.Setup(m.stream), StatusSuccess);
  // The five probe bytes stay in the stream but the position returns to 0, so the next write
  // overwrites them.
  EXPECT_EQ(m.control->Contents(), std::string("\x01\x02\x03\x04\x05", 5));
  const char ten[] = "0123456789";
  int n = 10;
  ASSERT_EQ(w.WriteBytes(ten, &n), StatusSuccess);
  EXPECT_EQ(n, 10);
  // With a null high part the 4 counts from the start, although STREAM_SEEK_END is passed: Tell
  // gives 4, not 14.
  ASSERT_EQ(w.SeekTo(4, nullptr, STREAM_SEEK_END), StatusSuccess);
  // hi starts at 7 so that the 0 below proves Tell stores the high half too.
  uint32_t lo = 0, hi = 7;
  ASSERT_EQ(StatusSuccess, w.Tell(&lo, &hi));
  EXPECT_EQ(lo, 4u);
  EXPECT_EQ(hi, 0u);
  ASSERT_EQ(w.Shutdown(), StatusSuccess);
  // Shutdown cuts the stream at the current position, so a caller that has seeked back loses
  // everything after it, here "456789".
  EXPECT_EQ(m.control->Contents(), "0123");
  // Without a stream.
  n = 1;
  EXPECT_EQ(w.WriteBytes(ten, &n), StatusNotReady);
  EXPECT_EQ(w.Shutdown(), StatusSuccess);
}

TEST(StreamWriter, SizeZeroOrNegativeWritesNothing) {
  MemStream m;
  KLD::CIStreamWriter w;
  ASSERT_EQ(w.Setup(m.stream), StatusSuccess);
  for (int size : {0, -3}) {
    int n = size;
    EXPECT_EQ(w.WriteBytes("x", &n), StatusSuccess);
    // The size comes back unchanged, even -3, rather than as a count of 0.
    EXPECT_EQ(n, size);
  }
  EXPECT_EQ(w.Position(), 0u);
}

TEST(StreamWriter, FaultsReachTheCaller) {
  {  // a stream that takes only 4 of the 5 probe bytes
    MemStream m;
    MemoryStreamFaults f;
    f.write_limit = 4;
    m.control->SetFaults(f);
    KLD::CIStreamWriter w;
    EXPECT_EQ(w.Setup(m.stream), StatusGeneralError);
  }
  {  // a short write, even one the stream calls a success, is an error
    for (bool succeeds : {false, true}) {
      MemStream m;
      KLD::CIStreamWriter w;
      // Setup comes before the faults so that its own probe write is not limited.
      ASSERT_EQ(w.Setup(m.stream), StatusSuccess);
      MemoryStreamFaults f;
      f.write_limit = 6;
      f.short_write_succeeds = succeeds;
      m.control->SetFaults(f);
      int n = 10;
      EXPECT_EQ(w.WriteBytes("0123456789", &n), StatusGeneralError) << succeeds;
      // n goes in as the size and comes back as the bytes taken. Even on an error the position
      // advances by that count.
      EXPECT_EQ(n, 6);
      EXPECT_EQ(w.Position(), 6u);
    }
  }
  {  // seek failure leaves the position
    MemStream m;
    KLD::CIStreamWriter w;
    ASSERT_EQ(w.Setup(m.stream), StatusSuccess);
    int n = 3;
    ASSERT_EQ(w.WriteBytes("abc", &n), StatusSuccess);
    MemoryStreamFaults f;
    f.fail_seek = true;
    f.fail_set_size = true;
    m.control->SetFaults(f);
    const int32_t high = 0;
    EXPECT_EQ(w.SeekTo(1, &high, STREAM_SEEK_SET), StatusGeneralError);
    EXPECT_EQ(w.Position(), 3u);
    // Shutdown has to resize the stream, so with seeking and resizing both failing it reports the
    // error.
    EXPECT_EQ(w.Shutdown(), StatusGeneralError);
  }
}

TEST(Locks, AutoLockOverNullAndRecursion) {
  { KLD::COwnAutoLock none(nullptr); }
  KLD::COwnCritSec cs;
  // Whether another thread gets the lock right now (it leaves at once).
  auto otherThreadGetsIn = [&cs] {
    bool got = false;
    // The attempt needs its own thread: the lock is recursive, so TryEnter on the owning thread
    // would succeed and prove nothing.
    std::thread t([&] {
      got = cs.TryEnter() != 0;
      if (got) cs.Leave();
    });
    t.join();
    return got;
  };
  {
    KLD::COwnAutoLock a(&cs);
    EXPECT_FALSE(otherThreadGetsIn());
    {
      KLD::COwnAutoLock b(&cs);  // recursive: the owner gets in again
      EXPECT_TRUE(cs.TryEnter());
      // Pairs with the TryEnter above; without it one level would outlive both auto locks and the
      // last check would fail.
      cs.Leave();
    }
    // One level left: still held.
    EXPECT_FALSE(otherThreadGetsIn());
  }
  EXPECT_TRUE(otherThreadGetsIn());
}

TEST(TrackInfo, StreamCodes) {
  struct Row {
    uint32_t kind, code;
  };
  // Masks with several bits, such as 0x3 and 0xFFFF, give 0, and so does the single bit 0x400.
  const Row rows[] = {{0x2, 18}, {0x20, 384}, {0x400, 0}, {0x20000, 2}, {0x40000, 4}, {0x100000, 768},
                      {0x80000, 2048}, {0xFFFF, 0}, {0x3, 0}, {0x400000, 22}};
  for (const Row& r : rows) EXPECT_EQ(TrackKindToStreamCode(r.kind), r.code) << std::hex << r.kind;
  // The two directions are not inverses: kind 0x100000 gives 768, yet 768 gives 0 and it is 544
  // that leads back to 0x100000.
  EXPECT_EQ(StreamCodeToTrackKind(768), 0u);
  EXPECT_EQ(StreamCodeToTrackKind(2065), 0u);
  EXPECT_EQ(StreamCodeToTrackKind(544), 0x100000u);
  EXPECT_EQ(StreamCodeToTrackKind(4), 0x40000u);
  EXPECT_EQ(VideoCodeToTrackKind(18), 0x2u);
  EXPECT_EQ(VideoCodeToTrackKind(2), 0u);
}

TEST(TrackInfo, CreateAndDeepCopy) {
  Mpeg2TrackInfo any;
  any.kind = TrackKindAnyVideo;
  ASSERT_EQ(CreateStreamFormat(&any), StatusSuccess);
  ASSERT_NE(any.Video(), nullptr);
  EXPECT_EQ(any.Video()->streamCode, 0u);

  Mpeg2TrackInfo both;
  both.kind = 0x20002;
  both.streamId = 7;
  ASSERT_EQ(CreateStreamFormat(&both), StatusSuccess);
  // The kind holds both a video bit (0x2) and an audio bit (0x20000); the audio format wins and
  // takes over the track's streamId.
  ASSERT_NE(both.Audio(), nullptr);
  EXPECT_EQ(both.Audio()->streamId, 7);

  Mpeg2TrackInfo src;
  src.kind = TrackKindMpeg2Video;
  ASSERT_EQ(CreateStreamFormat(&src), StatusSuccess);
  src.Video()->width = 720;
  src.header = new MediaData(4);
  std::memcpy(src.header->DataStart(), "abcd", 4);
  ASSERT_EQ(StatusSuccess, src.header->SetDataLength(4));
  Mpeg2TrackInfo dst;
  ASSERT_EQ(CopyTrackInfo(&dst, &src), StatusSuccess);
  // Changing the source after the copy would show up in dst if the two shared a format or a header
  // buffer.
  src.Video()->width = 1;
  src.header->DataStart()[0] = 'z';
  ASSERT_NE(dst.Video(), nullptr);
  EXPECT_EQ(dst.Video()->width, 720);
  ASSERT_NE(dst.header, nullptr);
  EXPECT_EQ(std::memcmp(dst.header->DataStart(), "abcd", 4), 0);
  EXPECT_EQ(dst.selected, 1);

  // A kind-0 destination gets a zeroed block.
  Mpeg2TrackInfo zero;
  src.kind = 0;
  ASSERT_EQ(CopyTrackInfo(&zero, &src), StatusSuccess);
  ASSERT_NE(zero.format, nullptr);
  // src still has a format with width 1, so the 0 shows that none of it was copied.
  EXPECT_EQ(static_cast<VideoStreamFormat*>(zero.format)->width, 0);
  // With kind 0 the duration is not stored, while the video track below takes it into its format.
  zero.SetDuration(3.0);
  EXPECT_EQ(static_cast<VideoStreamFormat*>(zero.format)->duration, 0.0);
  dst.SetDuration(2.5);
  EXPECT_EQ(dst.Video()->duration, 2.5);
}

}  // namespace
