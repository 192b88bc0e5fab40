#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "constructor_driver.h"
#include "stream_builder.h"

namespace VAV {
namespace {

using namespace fcon_test;

// One producer and one consumer on their own threads, as a multiplexer pin
// and its muxing thread would be: every picture comes out once, in order,
// with its bytes intact.
TEST(Mpeg2FrameConstructorThreads, ProducerAndConsumer) {
  std::vector<Bytes> pictures;
  Bytes stream;
  std::mt19937 rng(3);
  for (int n = 0; n < 400; ++n) {
    PictureSpec ps;
    ps.sequence = n % 12 == 0;
    ps.gop = ps.sequence;
    ps.type = n % 12 == 0 ? 1 : 2 + n % 2;
    ps.sliceBytes = 20 + rng() % 400;
    pictures.push_back(Picture(ps));
    Append(&stream, pictures.back());
  }
  pictures.back().insert(pictures.back().end(), 4, 0);
  Mpeg2FrameConstructor c;
  ASSERT_EQ(SetUpConstructor(&c, 4096), StatusSuccess);
  std::atomic<bool> done{false};
  std::vector<Bytes> got;
  std::thread consumer([&] {
    for (;;) {
      SplMediaData d;
      const eVAV_Status st = c.AcquireOutput(&d);
      if (st == StatusSuccess) {
        got.emplace_back(d.DataStart(), d.DataStart() + d.DataLength());
        EXPECT_EQ(StatusSuccess, c.ReleaseOutput(&d));
      } else if (st == StatusStreamFinished && done) {
        break;
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::size_t at = 0;
  while (at < stream.size()) {
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(1 + rng() % 700, stream.size() - at));
    const eVAV_Status st = Commit(&c, &stream[at], n, -1.0, at + 1);
    if (st == StatusNoRoom) {
      // Cut what is buffered while the consumer frees room; a cut that finds
      // no whole picture yet is as good here.
      static_cast<void>(c.CommitInput(nullptr, 0));
      std::this_thread::yield();
      continue;
    }
    at += n;
  }
  for (;;) {
    const eVAV_Status st = c.CommitInput(nullptr, 1);
    if (st == StatusStreamFinished) break;
    if (st != StatusSuccess) std::this_thread::yield();
  }
  done = true;
  consumer.join();
  ASSERT_EQ(got.size(), pictures.size());
  for (std::size_t n = 0; n < got.size(); ++n) EXPECT_EQ(got[n], pictures[n]) << n;
}

}  // namespace
}  // namespace VAV
