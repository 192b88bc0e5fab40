// Two producer threads feed video and audio at once, as a filter's pins do;
// the file must hold every sample of both.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "com/streams.h"
#include "mp4_mux/hollicrest.h"
#include "mp4_reader.h"
#include "mux_fixture.h"

using namespace VAV;

namespace {

// Both producers share one muxer and the atomic failure count, while each has its own buffer and
// MediaData. With a sample count of 4 against 150 and 250 submissions, the producers must cope
// with a full muxer.
TEST(HollicrestThreads, ConcurrentProducersLoseNothing) {
  mp4test::TwoTrackMux f(4096, 1024, 4, Mp4FragmentByCount);
  std::unique_ptr<Hollicrest> mux(Hollicrest::Create());
  ASSERT_EQ(mux->Setup(&f.params), StatusSuccess);

  constexpr int kPictures = 150, kFrames = 250;
  std::atomic<int> failures{0};
  auto produce = [&](int track, int count, double step, size_t size) {
    std::vector<uint8_t> bytes(size);
    for (int i = 0; i < count; ++i) {
      bytes[0] = 0;
      bytes[1] = 0;
      bytes[2] = 1;
      bytes[3] = 0;
      bytes[4] = 0;
      // Bytes 0 to 5 form the start of an MPEG-2 picture header with the coding type in bits 3 to
      // 5: 0x08 (intra) for every twelfth picture, 0x10 (predicted) otherwise. The audio thread
      // sends the same pattern.
      bytes[5] = uint8_t((i % 12 == 0 ? 1 : 2) << 3);
      for (size_t k = 6; k < size; ++k) bytes[k] = uint8_t(i + k);
      MediaData m;
      EXPECT_EQ(VAV::StatusSuccess, m.AttachBuffer(bytes.data(), uint32_t(size)));
      EXPECT_EQ(VAV::StatusSuccess, m.SetDataLength(uint32_t(size)));
      m.SetTimeRange(i * step, (i + 1) * step);
      // No room is not a failure: the same sample is offered again after a pause, so none is
      // skipped.
      for (;;) {
        const eVAV_Status st = mux->SubmitSample(&m, track);
        if (st == StatusSuccess) break;
        if (st != StatusNoRoom) {
          ++failures;
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    if (mux->EndTrack(track) != StatusSuccess) ++failures;
  };
  std::thread video(produce, 0, kPictures, 0.04, 3000);
  // Both tracks last 6 s: 150 x 0.04 and 250 x 0.024.
  std::thread audio(produce, 1, kFrames, 0.024, 576);
  video.join();
  audio.join();
  EXPECT_EQ(failures.load(), 0);
  // Draining waits until both threads have joined, so no submission can still be under way.
  EXPECT_EQ(mux->DrainAll(), StatusSuccess);
  EXPECT_EQ(mux->Shutdown(), StatusSuccess);
  mp4test::Movie m;
  std::string error;
  ASSERT_TRUE(mp4test::ReadMovie(f.control->Contents(), &m, &error)) << error;
  ASSERT_EQ(m.tracks.size(), 2u);
  EXPECT_EQ(m.tracks[0].size(), size_t(kPictures));
  EXPECT_EQ(m.tracks[1].size(), size_t(kFrames));
  EXPECT_GT(m.fragments, 0u);
}

}  // namespace
