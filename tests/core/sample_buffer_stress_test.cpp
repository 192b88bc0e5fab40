// One producer and one consumer thread on one queue: every sample arrives once,
// in order, with its bytes and times intact, whatever the sizes and however the
// consumer splits its reads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "vav/sample_buffer.h"

namespace VAV {
namespace {

// Written at the front of each sample, so the sample describes itself. The size tells the consumer
// when all parts have arrived, and the checksum covers only the bytes after the stamp.
struct Stamp {
  std::uint32_t sequence;
  std::uint32_t size;
  std::uint32_t checksum;
};

// Each step mixes in the result of the one before, so swapped bytes change the sum as well as
// altered ones. A sample holding nothing but its stamp has n = 0 and yields the start value.
std::uint32_t Checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

void RunStress(std::uint32_t maxInput, std::uint32_t sampleCount, std::uint32_t samples,
               std::uint32_t seed, const SampleBufferLayout& layout = StandardSampleLayout) {
  SampleBuffer queue(layout);
  MediaBufferParams params;
  params.preferredInputSize = maxInput;
  params.sampleCount = sampleCount;
  ASSERT_EQ(queue.Setup(&params), StatusSuccess);

  // Lets the producer stop waiting for room once the consumer has quit early; otherwise the join
  // at the end would never return.
  std::atomic<bool> stop{false};
  // A lambda, because a failed ASSERT only returns from the function it is in. The code after the
  // call still runs and can wind the threads down.
  auto produce = [&] {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::uint32_t> sizes(sizeof(Stamp), maxInput);
    for (std::uint32_t seq = 0; seq < samples; ++seq) {
      MediaData in;
      eVAV_Status s;
      while ((s = queue.AcquireInput(&in)) == StatusNoRoom && !stop) std::this_thread::yield();
      ASSERT_EQ(s, StatusSuccess);
      // Samples 0, 97, 194 and so on take the full input size, so the upper limit is certain to be
      // met.
      const std::uint32_t n = (seq % 97 == 0) ? maxInput : sizes(rng);
      ASSERT_GE(in.BufferCapacity(), n);
      std::uint8_t* p = in.DataStart();
      for (std::uint32_t i = sizeof(Stamp); i < n; ++i) p[i] = static_cast<std::uint8_t>(rng());
      // Computed after the payload is filled in, and copied with memcpy so that the address needs
      // no particular alignment.
      const Stamp stamp{seq, n, Checksum(p + sizeof(Stamp), n - sizeof(Stamp))};
      std::memcpy(p, &stamp, sizeof stamp);
      ASSERT_EQ(in.SetDataLength(n), StatusSuccess);
      in.SetTimeRange(seq, seq + 0.5);
      in.SetAuxTimeRange(seq + 0.25, seq);
      ASSERT_EQ(in.SetCodingType(seq % 5), StatusSuccess);
      ASSERT_EQ(queue.CommitInput(&in, 0), StatusSuccess);
    }
  };
  std::thread producer([&] {
    produce();  // a failed assertion returns early: the end is marked anyway
    MediaData end;
    // Without this mark, the consumer would go on polling an empty queue for ever.
    EXPECT_EQ(queue.CommitInput(&end, StatusStreamFinished), StatusSuccess);
  });

  // Kept outside the lambda, so the final checks can still read how far an aborted run got.
  std::uint32_t expected = 0;
  std::vector<std::uint8_t> sample;  // bytes of the current sample read so far
  auto consume = [&] {
  std::mt19937 rng(seed ^ 0x9E3779B9u);
  std::uint32_t sampleSize = 0;
  for (;;) {
    MediaData out;
    const eVAV_Status s = queue.AcquireOutput(&out);
    if (s == StatusNeedMoreData) {
      std::this_thread::yield();
      continue;
    }
    if (s == StatusStreamFinished) break;
    ASSERT_EQ(s, StatusSuccess);
    // Only the first part of a sample carries the stamp and has the full length; later parts show
    // just the remainder.
    if (sample.empty()) {
      ASSERT_GE(out.DataLength(), sizeof(Stamp));
      Stamp stamp;
      std::memcpy(&stamp, out.DataStart(), sizeof stamp);
      ASSERT_EQ(stamp.sequence, expected) << "lost or reordered";
      ASSERT_EQ(out.DataLength(), stamp.size);
      ASSERT_EQ(out.StartTime(), static_cast<double>(expected));
      if (layout.auxTimes) {
        ASSERT_EQ(out.AuxStartTime(), expected + 0.25);
      }
      ASSERT_EQ(out.CodingType(), expected % 5);
      sampleSize = stamp.size;
    }
    // Read the whole rest, or only a part of it now and then.
    std::uint32_t take = out.DataLength();
    // Takes between 1 and take - 1 bytes, so a split read always leaves something: 10 available
    // bytes give 1 to 9.
    if (take > 1 && rng() % 4 == 0) take = 1 + rng() % (take - 1);
    sample.insert(sample.end(), out.DataStart(), out.DataStart() + take);
    // The distance advanced is how the queue learns what was consumed. The rest stays at the head
    // for the next AcquireOutput.
    ASSERT_EQ(out.AdvanceData(static_cast<std::int32_t>(take)), StatusSuccess);
    ASSERT_EQ(queue.ReleaseOutput(&out), StatusSuccess);
    if (sample.size() == sampleSize) {
      Stamp stamp;
      std::memcpy(&stamp, sample.data(), sizeof stamp);
      ASSERT_EQ(Checksum(sample.data() + sizeof(Stamp), sampleSize - sizeof(Stamp)), stamp.checksum)
          << "torn sample " << expected;
      sample.clear();
      ++expected;
    }
    if (expected % 1024 == 0) {
      // Runs while the producer may be adding samples, so the scan has to hold up during
      // concurrent use.
      ASSERT_EQ(queue.ScanQueue(), StatusSuccess);
    }
  }
  };
  consume();
  // Must come before the join, for the case where the consumer gave up while the producer was
  // waiting for room.
  stop = true;
  producer.join();
  EXPECT_EQ(expected, samples);
  EXPECT_TRUE(sample.empty());
}

TEST(SampleBufferStress, TwoThreadsSmallRing) { RunStress(300, 3, 20000, 1); }
TEST(SampleBufferStress, TwoThreadsLargerSamples) { RunStress(5000, 6, 6000, 2); }
TEST(SampleBufferStress, TwoThreadsOddSizes) { RunStress(129, 4, 20000, 3); }
TEST(SampleBufferStress, TwoThreadsMp4Layout) { RunStress(700, 2, 15000, 4, Mp4SampleLayout); }

}  // namespace
}  // namespace VAV
