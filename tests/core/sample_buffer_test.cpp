/*
 * Tests the sample queue, a ring of bytes that lends its own memory instead of copying. A producer
 * calls AcquireInput, writes into the lent window and passes it back with CommitInput; a consumer
 * calls AcquireOutput, advances past what it read and calls ReleaseOutput. The tests check the
 * space arithmetic at the ring's end, the end-of-stream mark and the refusal of descriptors that
 * do not match what was lent. ScanQueue is called at awkward points to check that the queue is
 * still consistent. The last tests repeat the essentials with the Mp4 layout.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "vav/sample_buffer.h"
#include "vav/video_data.h"

namespace VAV {
namespace {

// Sets up one small queue whose numbers can be followed by hand, with helpers that do a complete
// exchange: Put acquires and commits, Take acquires and releases.
class SampleBufferTest : public testing::Test {
 protected:
  // Input size 64, output size 100, 3 samples: a ring of 804 bytes.
  void SetUp() override {
    params.preferredInputSize = 64;
    params.preferredOutputSize = 100;
    params.sampleCount = 3;
    ASSERT_EQ(queue.Setup(&params), StatusSuccess);
    // Borrowed only to learn the address, then committed empty so that the loan is over before a
    // test starts.
    MediaData probe;
    ASSERT_EQ(queue.AcquireInput(&probe), StatusSuccess);
    ringStart = probe.BufferStart();
    ASSERT_EQ(queue.CommitInput(&probe, 0), StatusSuccess);  // empty: nothing queued
  }

  // Queues one sample of n bytes filled with value.
  eVAV_Status Put(std::uint32_t n, std::uint8_t value, double start = 0) {
    MediaData in;
    const eVAV_Status s = queue.AcquireInput(&in);
    // Passed on unchanged, so a test can tell a full ring from other results.
    if (s != StatusSuccess) return s;
    // n must not exceed the lent capacity, since the bytes are written before SetDataLength has a
    // chance to refuse the length.
    std::memset(in.DataStart(), value, n);
    if (const eVAV_Status length = in.SetDataLength(n); length != StatusSuccess) return length;
    in.SetTimeRange(start, start + 1);
    return queue.CommitInput(&in, 0);
  }

  // Takes the head sample whole; returns its first byte or -1.
  int Take() {
    MediaData out;
    if (queue.AcquireOutput(&out) != StatusSuccess) return -1;
    const int first = out.DataStart()[0];
    // Advancing over the whole length marks the sample as consumed. Releasing it without this
    // would leave it at the head of the queue.
    EXPECT_EQ(out.AdvanceData(static_cast<std::int32_t>(out.DataLength())), StatusSuccess);
    return queue.ReleaseOutput(&out) == StatusSuccess ? first : -1;
  }

  // Measures the room by borrowing it and committing it empty, which queues nothing. The answer 0
  // stands for a refused AcquireInput.
  std::uint32_t LentCapacity() {
    MediaData in;
    if (queue.AcquireInput(&in) != StatusSuccess) return 0;
    const std::uint32_t capacity = in.BufferCapacity();
    EXPECT_EQ(queue.CommitInput(&in, 0), StatusSuccess);
    return capacity;
  }

  MediaBufferParams params;
  SampleBuffer queue;
  // Where a window lent from the empty ring begins. Later windows are compared with it to see
  // whether the writer went back to the start.
  std::uint8_t* ringStart = nullptr;
};

TEST(SampleBufferSetup, RingSizeAndRefusals) {
  // The ring has 3 * (100 + 168) = 804 bytes: the larger of the two sizes plus a margin of 168 for
  // each sample. Counts 1 and 2 give the same result, so three samples is the minimum here. The
  // reservation is 128 bytes larger than the ring.
  for (std::uint32_t count : {1u, 2u, 3u}) {
    SampleBuffer q;
    MediaBufferParams p;
    p.preferredInputSize = 64;
    p.preferredOutputSize = 100;
    p.sampleCount = count;
    ASSERT_EQ(q.Setup(&p), StatusSuccess);
    EXPECT_EQ(q.RingSize(), 804u) << count;
    EXPECT_EQ(q.ReservedSize(), 932u) << count;
  }
  // In the wrapping case the sizes alone, 0x40000000 * 8, make 2^33, which is 0 in 32 bits and
  // would leave a ring far too small. In the last case 0xFFFFFF00 + 168 still fits 32 bits, but
  // three times that does not.
  struct Case {
    const char* what;
    std::uint32_t input, output, count;
    eVAV_Status expected;
  } cases[] = {
      {"zero count", 64, 0, 0, StatusSetupRefused},
      {"zero input size", 0, 100, 3, StatusSetupRefused},
      {"ring size wraps 32 bits", 0x40000000u, 0, 8, StatusSetupRefused},
      {"ring size beyond 32 bits", 0xFFFFFF00u, 0, 3, StatusSetupRefused},
  };
  for (const Case& c : cases) {
    SampleBuffer q;
    MediaBufferParams p;
    p.preferredInputSize = c.input;
    p.preferredOutputSize = c.output;
    p.sampleCount = c.count;
    EXPECT_EQ(q.Setup(&p), c.expected) << c.what;
    MediaData d;
    // A refused Setup must leave the queue as if it had not been called, not half set up.
    EXPECT_EQ(q.AcquireInput(&d), StatusNotReady) << c.what;
  }
  SampleBuffer q;
  // A parameter object of another class is answered in the same way as a null pointer.
  MediaReceiverParams wrongClass;
  EXPECT_EQ(q.Setup(&wrongClass), StatusNullArgument);
  EXPECT_EQ(q.Setup(nullptr), StatusNullArgument);
  MediaData d;
  // Without a ring the exchange calls answer that the queue is not ready, but a null descriptor is
  // reported first. Clear and Shutdown have nothing to do and succeed.
  EXPECT_EQ(q.AcquireOutput(&d), StatusNotReady);
  EXPECT_EQ(q.ReleaseOutput(&d), StatusNotReady);
  EXPECT_EQ(q.CommitInput(&d, 0), StatusNotReady);
  EXPECT_EQ(q.AcquireInput(nullptr), StatusNullArgument);
  EXPECT_EQ(q.Clear(), StatusSuccess);
  EXPECT_EQ(q.Shutdown(), StatusSuccess);
}

TEST(SampleBufferSetup, UsesTheCallersAllocator) {
  // Declared before the queue and so destroyed after it, because the queue's ring lives in this
  // allocator's memory.
  DefaultMemoryAllocator allocator;
  SampleBuffer q;
  MediaBufferParams p;
  p.preferredInputSize = 64;
  p.sampleCount = 3;
  p.allocator = &allocator;
  ASSERT_EQ(q.Setup(&p), StatusSuccess);
  // The whole ring is a single reservation, the first one made, so its id is the 1 that is tried
  // after Shutdown.
  EXPECT_EQ(allocator.SlotsUsed(), 1u);
  ASSERT_EQ(q.Shutdown(), StatusSuccess);
  EXPECT_EQ(allocator.Pin(1), nullptr);  // the ring was given back
}

TEST_F(SampleBufferTest, LendsRoomOnlyWhileAWholeSampleFits) {
  // The lent capacity is the free stretch less the margin of 168, here 636.
  EXPECT_EQ(LentCapacity(), 804u - 168u);
  ASSERT_EQ(Put(64, 1), StatusSuccess);  // span 256
  ASSERT_EQ(Put(64, 2), StatusSuccess);  // span 256, write position 512
  // After two spans of 256, 804 - 512 = 292 bytes remain, which leaves 124 to lend, still enough
  // for an input of 64.
  EXPECT_EQ(LentCapacity(), 292u - 168u);
  ASSERT_EQ(Put(64, 3), StatusSuccess);  // write position 768: 36 bytes of tail
  MediaData in;
  // Another sample would need 168 + 64 = 232 bytes. The tail has 36, and nothing has been released
  // at the start of the ring, so there is no place to go.
  EXPECT_EQ(queue.AcquireInput(&in), StatusNoRoom);
  EXPECT_EQ(queue.ScanQueue(), StatusSuccess);
}

TEST_F(SampleBufferTest, EmptyQueueInMidRingRestartsAtRingStart) {
  ASSERT_EQ(Put(64, 1), StatusSuccess);
  // The queue is now empty with the write position at 256. Carrying on from there would lend only
  // 804 - 256 - 168 = 380 bytes; starting over gives the full 636.
  ASSERT_EQ(Take(), 1);
  MediaData in;
  ASSERT_EQ(queue.AcquireInput(&in), StatusSuccess);
  EXPECT_EQ(in.BufferStart(), ringStart);
  EXPECT_EQ(in.BufferCapacity(), 804u - 168u);
}

TEST_F(SampleBufferTest, ShortTailGoesToTheNewestSample) {
  ASSERT_EQ(Put(64, 1), StatusSuccess);
  ASSERT_EQ(Put(64, 2), StatusSuccess);
  ASSERT_EQ(Put(64, 3), StatusSuccess);  // write position 768
  ASSERT_EQ(Take(), 1);                  // 256 bytes free at the start
  MediaData in;
  // The 36 bytes of tail are too short, so the writer goes back to the start, where the first
  // sample left 256 bytes. That leaves 256 - 168 = 88 to lend. The tail is added to the third
  // sample's span, which grows from 256 to 292 and ends exactly at 804.
  ASSERT_EQ(queue.AcquireInput(&in), StatusSuccess);
  EXPECT_EQ(in.BufferStart(), ringStart);
  EXPECT_EQ(in.BufferCapacity(), 256u - 168u);
  EXPECT_EQ(queue.ScanQueue(), StatusSuccess);
  ASSERT_EQ(queue.CommitInput(&in, 0), StatusSuccess);  // nothing written
  ASSERT_EQ(Take(), 2);
  ASSERT_EQ(Take(), 3);  // its span took the tail; releasing it frees the tail
  EXPECT_EQ(queue.ScanQueue(), StatusSuccess);
  // The full room is back, which shows that the tail was not lost when the third sample was
  // released.
  EXPECT_EQ(LentCapacity(), 804u - 168u);
}

TEST_F(SampleBufferTest, EndOfStreamWithAnEmptyDescriptor) {
  MediaData empty;
  // A descriptor without a buffer queues nothing, yet the mark is still taken.
  EXPECT_EQ(queue.CommitInput(&empty, StatusStreamFinished), StatusSuccess);
  MediaData out;
  EXPECT_EQ(queue.AcquireOutput(&out), StatusStreamFinished);
  // The end is reported on every further call until Clear removes the mark, after which the queue
  // is merely empty.
  EXPECT_EQ(queue.AcquireOutput(&out), StatusStreamFinished);
  EXPECT_EQ(queue.Clear(), StatusSuccess);
  EXPECT_EQ(queue.AcquireOutput(&out), StatusNeedMoreData);
}

TEST_F(SampleBufferTest, EndOfStreamDrainsInOrderWhenReleased) {
  ASSERT_EQ(Put(10, 1), StatusSuccess);
  ASSERT_EQ(Put(10, 2), StatusSuccess);
  EXPECT_EQ(queue.CommitInput(nullptr, 1), StatusNullArgument);  // still marks the end
  // The end mark does not overtake queued data: as Take releases each sample, both come out before
  // the end is reported.
  EXPECT_EQ(Take(), 1);
  EXPECT_EQ(Take(), 2);
  MediaData out;
  EXPECT_EQ(queue.AcquireOutput(&out), StatusStreamFinished);
}

TEST_F(SampleBufferTest, EndOfStreamSecondAcquireWithoutReleaseDrops) {
  ASSERT_EQ(Put(10, 1), StatusSuccess);
  ASSERT_EQ(Put(10, 2), StatusSuccess);
  MediaData empty;
  ASSERT_EQ(queue.CommitInput(&empty, 1), StatusSuccess);
  MediaData out;
  ASSERT_EQ(queue.AcquireOutput(&out), StatusSuccess);
  // After the end mark, a second acquire without a release in between gives up the samples still
  // queued, the second one included. Before the mark, the same call would hand out the head again.
  EXPECT_EQ(queue.AcquireOutput(&out), StatusStreamFinished);
  EXPECT_EQ(queue.AcquireOutput(&out), StatusStreamFinished);
  EXPECT_EQ(queue.ScanQueue(), StatusSuccess);
}

TEST_F(SampleBufferTest, PartialReleaseKeepsTheRestAtTheHead) {
  MediaData in;
  ASSERT_EQ(queue.AcquireInput(&in), StatusSuccess);
  for (int i = 0; i < 50; ++i) in.DataStart()[i] = static_cast<std::uint8_t>(i);
  ASSERT_EQ(in.SetDataLength(50), StatusSuccess);
  in.SetTimeRange(1.0, 2.0);
  ASSERT_EQ(in.SetCodingType(1), StatusSuccess);
  ASSERT_EQ(queue.CommitInput(&in, 0), StatusSuccess);

  MediaData out;
  ASSERT_EQ(queue.AcquireOutput(&out), StatusSuccess);
  EXPECT_EQ(out.DataLength(), 50u);
  EXPECT_EQ(out.CodingType(), 1u);
  // Nothing was advanced, so the sample stays at the head and can be acquired again with its full
  // 50 bytes.
  ASSERT_EQ(queue.ReleaseOutput(&out), StatusSuccess);  // untouched: nothing changes
  ASSERT_EQ(queue.AcquireOutput(&out), StatusSuccess);
  EXPECT_EQ(out.DataLength(), 50u);
  ASSERT_EQ(out.AdvanceData(20), StatusSuccess);
  // The consumer moves the start time along with the data: 20 of 50 bytes is 0.4 of the range from
  // 1.0 to 2.0. The release stores the new time with the remaining bytes, and the next acquire
  // returns it.
  out.SetTimeRange(1.4, 2.0);
  ASSERT_EQ(queue.ReleaseOutput(&out), StatusSuccess);

  ASSERT_EQ(queue.AcquireOutput(&out), StatusSuccess);
  EXPECT_EQ(out.DataLength(), 30u);
  EXPECT_EQ(out.DataStart()[0], 20);
  EXPECT_EQ(out.StartTime(), 1.4);
  EXPECT_EQ(queue.ScanQueue(), StatusSuccess);
  // Consuming the last 30 bytes is what finally takes the sample off the queue.
  ASSERT_EQ(out.AdvanceData(30), StatusSuccess);
  ASSERT_EQ(queue.ReleaseOutput(&out), StatusSuccess);
  EXPECT_EQ(queue.AcquireOutput(&out), StatusNeedMoreData);
}

TEST_F(SampleBufferTest, ReleaseTakesOnlyTheHeadSample) {
  ASSERT_EQ(Put(40, 7), StatusSuccess);
  ASSERT_EQ(Put(40, 8), StatusSuccess);
  MediaData head;
  ASSERT_EQ(queue.AcquireOutput(&head), StatusSuccess);

  std::vector<std::uint8_t> elsewhere(64);
  MediaData foreign;
  // Has the head's size of 40 and, with a data length of 0, looks like a sample read to its end.
  // Only the address gives it away.
  ASSERT_EQ(foreign.AttachBuffer(elsewhere.data(), 40), StatusSuccess);  // consumed 40 of "something"
  MediaData wrongCapacity;
  // The right address with 30 bytes instead of 40, so checking the address alone is not enough.
  ASSERT_EQ(wrongCapacity.AttachBuffer(head.BufferStart(), 30), StatusSuccess);
  MediaData nothing;
  for (MediaData* bad : {&foreign, &wrongCapacity, &nothing}) {
    EXPECT_EQ(queue.ReleaseOutput(bad), StatusGeneralError);
  }
  EXPECT_EQ(queue.ScanQueue(), StatusSuccess);
  // The head is still there, whole.
  MediaData again;
  ASSERT_EQ(queue.AcquireOutput(&again), StatusSuccess);
  EXPECT_EQ(again.BufferStart(), head.BufferStart());
  EXPECT_EQ(again.DataLength(), 40u);
  EXPECT_EQ(Take(), 7);
  EXPECT_EQ(Take(), 8);
  // The descriptor still points into the ring, but its sample has gone, so it must not release
  // anything.
  EXPECT_EQ(queue.ReleaseOutput(&head), StatusGeneralError);  // nothing queued now
}

TEST_F(SampleBufferTest, CommitTakesOnlyTheLentWindow) {
  std::vector<std::uint8_t> elsewhere(64, 1);
  MediaData foreign;
  ASSERT_EQ(foreign.AttachBuffer(elsewhere.data(), 64), StatusSuccess);
  ASSERT_EQ(foreign.SetDataLength(10), StatusSuccess);
  // SetUp returned its probe window, so at this point no loan is open and no descriptor can be
  // right.
  EXPECT_EQ(queue.CommitInput(&foreign, 0), StatusGeneralError);  // nothing lent

  MediaData in;
  ASSERT_EQ(queue.AcquireInput(&in), StatusSuccess);
  EXPECT_EQ(queue.CommitInput(&foreign, 0), StatusGeneralError);  // not the lent memory

  MediaData grown;
  // Starts where the lent window starts but claims 100 bytes more, so that its own length check
  // accepts one byte past the 636 that were lent. The queue has to compare with its own record of
  // the loan.
  ASSERT_EQ(grown.AttachBuffer(in.BufferStart(), in.BufferCapacity() + 100), StatusSuccess);
  ASSERT_EQ(grown.SetDataLength(in.BufferCapacity() + 1), StatusSuccess);
  EXPECT_EQ(queue.CommitInput(&grown, 0), StatusGeneralError);  // past the window

  // A view of the lent window whose data begins 4 bytes in. The queue expects the data at the
  // start of the window, so it refuses this rather than store the wrong bytes.
  MediaData shifted = in;
  ASSERT_EQ(shifted.SetDataLength(20), StatusSuccess);
  ASSERT_EQ(shifted.AdvanceData(4), StatusSuccess);
  EXPECT_EQ(queue.CommitInput(&shifted, 0), StatusGeneralError);  // data not at the start
  EXPECT_EQ(queue.ScanQueue(), StatusSuccess);
  MediaData out;
  EXPECT_EQ(queue.AcquireOutput(&out), StatusNeedMoreData);  // nothing was queued

  // The refusals above did not end the loan, so the proper descriptor can still be committed.
  std::memset(in.DataStart(), 5, 12);
  ASSERT_EQ(in.SetDataLength(12), StatusSuccess);
  ASSERT_EQ(queue.CommitInput(&in, 0), StatusSuccess);
  // The first commit closed the loan. Accepting the same window again would queue memory that
  // already belongs to a sample.
  EXPECT_EQ(queue.CommitInput(&in, 0), StatusGeneralError);  // committed once only
  ASSERT_EQ(queue.AcquireOutput(&out), StatusSuccess);
  EXPECT_EQ(out.DataLength(), 12u);
  EXPECT_EQ(out.DataStart()[11], 5);
}

// A picture descriptor refuses a window smaller than its image; the queue must
// pass that on rather than answer success with the descriptor left bufferless.
TEST_F(SampleBufferTest, ADescriptorThatCannotTakeTheWindowGetsNothing) {
  VideoData picture;  // planar 4:2:2, 32 x 32: 2048 bytes, more than the 636 lent
  ASSERT_EQ(picture.SetupFormat(32, 32, 6, 0, 0), StatusSuccess);
  // The descriptor is the one that refuses, and the queue must also take back the loan, as the
  // full capacity lent to the next descriptor shows.
  EXPECT_EQ(queue.AcquireInput(&picture), StatusNoRoom);
  EXPECT_EQ(picture.BufferStart(), nullptr);
  MediaData in;  // nothing was lent: the next producer gets the whole room
  ASSERT_EQ(queue.AcquireInput(&in), StatusSuccess);
  EXPECT_EQ(in.BufferCapacity(), 804u - 168u);
  ASSERT_EQ(queue.CommitInput(&in, 0), StatusSuccess);

  ASSERT_EQ(Put(40, 7), StatusSuccess);
  ASSERT_EQ(Put(40, 8), StatusSuccess);
  // The head has only 40 bytes, which is too small for the picture on the output side as well.
  EXPECT_EQ(queue.AcquireOutput(&picture), StatusNoRoom);
  MediaData empty;
  ASSERT_EQ(queue.CommitInput(&empty, StatusStreamFinished), StatusSuccess);
  // After the end mark too, and twice: a refusal is not the one hand-out
  // after the end, so the samples stay queued.
  EXPECT_EQ(queue.AcquireOutput(&picture), StatusNoRoom);
  EXPECT_EQ(queue.AcquireOutput(&picture), StatusNoRoom);
  EXPECT_EQ(picture.BufferStart(), nullptr);
  // An ordinary descriptor still gets both samples in order after the repeated refusals.
  EXPECT_EQ(Take(), 7);
  EXPECT_EQ(Take(), 8);
  MediaData out;
  EXPECT_EQ(queue.AcquireOutput(&out), StatusStreamFinished);
}

TEST_F(SampleBufferTest, ClearEndsTheLentWindow) {
  ASSERT_EQ(Put(30, 1), StatusSuccess);
  MediaData in;
  ASSERT_EQ(queue.AcquireInput(&in), StatusSuccess);
  ASSERT_EQ(in.SetDataLength(10), StatusSuccess);
  // Drops the queued sample and also cancels the open loan. If the old window could still be
  // committed, it would put a sample into a ring that has started afresh.
  ASSERT_EQ(queue.Clear(), StatusSuccess);
  EXPECT_EQ(queue.CommitInput(&in, 0), StatusGeneralError);
  MediaData out;
  EXPECT_EQ(queue.AcquireOutput(&out), StatusNeedMoreData);
  EXPECT_EQ(queue.ScanQueue(), StatusSuccess);
}

TEST_F(SampleBufferTest, SamplesKeepOrderContentsAndTimesAcrossManyWraps) {
  std::uint32_t next = 0, expected = 0;
  for (int round = 0; round < 2000; ++round) {
    // Up to two samples in, one out: the ring wraps many times.
    for (int k = 0; k < 2; ++k) {
      // Lengths run from 1 to 64, for example 1, 38 and 12 for samples 0, 1 and 2. As 37 and 64
      // share no factor, 64 samples in a row use every length once. The consumer works out the
      // same value from its own counter.
      const std::uint32_t n = 1 + (next * 37) % 64;
      MediaData in;
      // With two samples in and one out the ring soon fills up. Being refused here is normal, and
      // the round goes on to make room.
      if (queue.AcquireInput(&in) != StatusSuccess) break;
      for (std::uint32_t i = 0; i < n; ++i) in.DataStart()[i] = static_cast<std::uint8_t>(next + i);
      ASSERT_EQ(in.SetDataLength(n), StatusSuccess);
      in.SetTimeRange(next, next + 0.5);
      ASSERT_EQ(queue.CommitInput(&in, 0), StatusSuccess);
      ++next;
    }
    MediaData out;
    // There is always a sample to take: either one was just queued, or the ring was too full to
    // accept one.
    ASSERT_EQ(queue.AcquireOutput(&out), StatusSuccess);
    const std::uint32_t n = 1 + (expected * 37) % 64;
    ASSERT_EQ(out.DataLength(), n);
    ASSERT_EQ(out.StartTime(), static_cast<double>(expected));
    for (std::uint32_t i = 0; i < n; ++i) {
      ASSERT_EQ(out.DataStart()[i], static_cast<std::uint8_t>(expected + i));
    }
    EXPECT_GE(out.DataStart(), ringStart);
    // A sample lies in one piece inside the ring; it is never split across the end.
    EXPECT_LE(out.DataStart() + n, ringStart + queue.RingSize());
    ASSERT_EQ(out.AdvanceData(static_cast<std::int32_t>(n)), StatusSuccess);
    ASSERT_EQ(queue.ReleaseOutput(&out), StatusSuccess);
    ++expected;
    ASSERT_EQ(queue.ScanQueue(), StatusSuccess);
  }
  EXPECT_GT(expected, 1000u);
}

}  // namespace
}  // namespace VAV

namespace VAV {
namespace {

// With this layout a count of 1 is taken literally, so one full-sized sample has to fit and a
// second must be refused.
TEST(SampleBufferMp4Layout, HoldsExactlyOneSampleOfOneMiB) {
  SampleBuffer q(Mp4SampleLayout);
  MediaBufferParams p;
  p.preferredInputSize = 1 << 20;
  p.sampleCount = 1;
  ASSERT_EQ(q.Setup(&p), StatusSuccess);
  EXPECT_EQ(q.RingSize() % 128, 0u);
  for (int round = 0; round < 3; ++round) {
    MediaData in;
    ASSERT_EQ(q.AcquireInput(&in), StatusSuccess);
    ASSERT_GE(in.BufferCapacity(), 1u << 20);
    // The fill value changes with each round, so bytes left over from the round before would be
    // noticed.
    std::memset(in.DataStart(), round, 1 << 20);
    ASSERT_EQ(in.SetDataLength(1 << 20), StatusSuccess);
    ASSERT_EQ(q.CommitInput(&in, 0), StatusSuccess);
    MediaData more;
    // Refused until the queued sample is released. The next round then needs the whole room back.
    EXPECT_EQ(q.AcquireInput(&more), StatusNoRoom);
    MediaData out;
    ASSERT_EQ(q.AcquireOutput(&out), StatusSuccess);
    ASSERT_EQ(out.DataLength(), 1u << 20);
    EXPECT_EQ(out.DataStart()[(1 << 20) - 1], round);
    ASSERT_EQ(out.AdvanceData(1 << 20), StatusSuccess);
    ASSERT_EQ(q.ReleaseOutput(&out), StatusSuccess);
    EXPECT_EQ(q.ScanQueue(), StatusSuccess);
  }
}

TEST(SampleBufferMp4Layout, EmptySamplesAndAuxTimesTravel) {
  SampleBuffer q(Mp4SampleLayout);
  MediaBufferParams p;
  p.preferredInputSize = 256;
  p.sampleCount = 4;
  ASSERT_EQ(q.Setup(&p), StatusSuccess);
  EXPECT_FALSE(q.HasQueuedSample());

  MediaData in;
  ASSERT_EQ(q.AcquireInput(&in), StatusSuccess);
  in.SetTimeRange(1, 2);
  in.SetAuxTimeRange(10, 20);
  // Under the standard layout the fixture commits an empty window and nothing is queued. Here the
  // empty sample counts, and its times travel with it.
  ASSERT_EQ(q.CommitInput(&in, 0), StatusSuccess);  // empty, but lent: queued
  EXPECT_TRUE(q.HasQueuedSample());
  ASSERT_EQ(q.AcquireInput(&in), StatusSuccess);
  std::memset(in.DataStart(), 3, 5);
  ASSERT_EQ(in.SetDataLength(5), StatusSuccess);
  in.SetAuxTimeRange(30, 40);
  ASSERT_EQ(q.CommitInput(&in, 0), StatusSuccess);
  MediaData unrelated;
  ASSERT_EQ(q.CommitInput(&unrelated, 0), StatusSuccess);  // not lent: nothing queued

  std::uint32_t freeBytes = 0, largest = 0;
  // The empty sample and the five-byte one together take 128 + 256 = 384 bytes of ring. The
  // largest block reported is 256, the same as the input size.
  ASSERT_EQ(q.QuerySpace(&freeBytes, &largest), StatusSuccess);
  EXPECT_EQ(largest, 256u);
  EXPECT_EQ(freeBytes, q.RingSize() - 128u - 256u);
  // Both results are optional, so a caller may pass null for either.
  EXPECT_EQ(q.QuerySpace(nullptr, nullptr), StatusSuccess);

  MediaData out;
  ASSERT_EQ(q.AcquireOutput(&out), StatusSuccess);
  EXPECT_EQ(out.DataLength(), 0u);
  EXPECT_EQ(out.StartTime(), 1.0);
  EXPECT_EQ(out.AuxStartTime(), 10.0);
  // An empty sample has nothing to advance over, so its release alone must remove it, or it would
  // block the head for good.
  ASSERT_EQ(q.ReleaseOutput(&out), StatusSuccess);  // an empty sample leaves when released
  ASSERT_EQ(q.AcquireOutput(&out), StatusSuccess);
  EXPECT_EQ(out.DataLength(), 5u);
  double s = 0, e = 0;
  out.GetAuxTimeRange(&s, &e);
  EXPECT_EQ(s, 30.0);
  EXPECT_EQ(e, 40.0);
  ASSERT_EQ(q.ReleaseOutput(&out), StatusSuccess);  // untouched: stays
  EXPECT_TRUE(q.HasQueuedSample());
  // The release without progress left the descriptor usable, so it can be advanced and released
  // again without a new acquire.
  ASSERT_EQ(out.AdvanceData(5), StatusSuccess);
  ASSERT_EQ(q.ReleaseOutput(&out), StatusSuccess);
  EXPECT_FALSE(q.HasQueuedSample());
  EXPECT_EQ(q.ScanQueue(), StatusSuccess);

  SampleBuffer notSetUp(Mp4SampleLayout);
  EXPECT_EQ(notSetUp.QuerySpace(&freeBytes, &largest), StatusNotReady);
  EXPECT_FALSE(notSetUp.HasQueuedSample());
}

TEST(SampleBufferLayout, HeaderMustFitTheMargin) {
  // A copy of the standard layout with one change. The lent capacity is the free stretch less the
  // margin, so a header larger than the margin would push the data past the end of the stretch.
  SampleBufferLayout tight = StandardSampleLayout;
  tight.auxTimes = true;  // 16 more header bytes than a 168-byte margin leaves room for
  EXPECT_FALSE(SampleBuffer::LayoutFits(tight));
  SampleBuffer q(tight);
  MediaBufferParams p;
  p.preferredInputSize = 64;
  p.sampleCount = 3;
  // The constructor accepts the layout without complaint; the refusal comes only when Setup is
  // called.
  EXPECT_EQ(q.Setup(&p), StatusSetupRefused);
}

}  // namespace
}  // namespace VAV
