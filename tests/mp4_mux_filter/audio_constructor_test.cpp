// BufferedAudioFrameConstructor on MPEG audio units with times.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../frame_constructors/constructor_driver.h"
#include "frame_constructors/frame_records.h"
#include "mp4_frame_constructors/audio_frame_constructor.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Mp2Frame(uint8_t fill) {
  Bytes f = {0xFF, 0xFD, 0x84, 0x04};  // MPEG-1 Layer II, 128 kbit/s, 48 kHz: 384 bytes, 24 ms
  f.resize(384, fill);
  return f;
}

struct Cut {
  uint32_t size;
  double start;
  uint8_t first;
};

// Commits `units` with start times i x 0.024 s, then end of stream.
std::vector<Cut> Feed(double minimum, const std::vector<Bytes>& units) {
  VAV::BufferedAudioFrameConstructor fc(minimum);
  VAV::AudioStreamFormat format{};
  VAV::Mpeg2TrackInfo info;
  info.kind = VAV::TrackKindMpegAudio;
  info.format = &format;
  VAV::FrameConstructorParams params;
  params.trackInfo = &info;
  params.bufferSize = 1 << 20;
  params.frameCount = 1;
  const VAV::eVAV_Status setup = fc.Setup(&params);
  info.format = nullptr;
  std::vector<Cut> cuts;
  EXPECT_EQ(setup, VAV::StatusSuccess);
  auto drain = [&] {
    VAV::SplMediaData frame;
    while (fc.AcquireOutput(&frame) == VAV::StatusSuccess) {
      double a = 0, b = 0;
      frame.GetTimeRange(&a, &b);
      cuts.push_back({frame.DataLength(), a, frame.DataStart()[0]});
      EXPECT_EQ(VAV::StatusSuccess, fc.ReleaseOutput(&frame));
    }
  };
  for (size_t i = 0; i < units.size(); ++i) {
    VAV::SplMediaData unit;
    Bytes placeholder(units[i].size());
    EXPECT_EQ(VAV::StatusSuccess, unit.AttachBuffer(placeholder.data(), uint32_t(placeholder.size())));
    EXPECT_EQ(VAV::StatusSuccess, unit.SetDataLength(uint32_t(units[i].size())));
    EXPECT_EQ(fc.AcquireInput(&unit), VAV::StatusSuccess);
    std::memcpy(unit.DataStart(), units[i].data(), units[i].size());
    EXPECT_EQ(VAV::StatusSuccess, unit.SetDataLength(uint32_t(units[i].size())));
    unit.SetTimeRange(0.024 * double(i), 0.024 * double(i + 1));
    EXPECT_PRED1(fcon_test::Taken, fc.CommitInput(&unit, 0));
    drain();
  }
  for (int k = 0; k < 10 && fc.CommitInput(nullptr, 1) == VAV::StatusSuccess; ++k) drain();
  drain();
  return cuts;
}

TEST(BufferedAudio, FramesOfAtLeastTheMinimumDurationFromTheFirstHeader) {
  std::vector<Bytes> units;
  for (int i = 0; i < 12; ++i) units.push_back(Mp2Frame(uint8_t(i)));
  // 0.1 s: five 24 ms units per frame; the rest at end of stream.
  auto cuts = Feed(0.1, units);
  ASSERT_EQ(cuts.size(), 3u);
  EXPECT_EQ(cuts[0].size, 5u * 384);
  EXPECT_DOUBLE_EQ(cuts[0].start, 0.0);
  EXPECT_EQ(cuts[1].size, 5u * 384);
  EXPECT_NEAR(cuts[1].start, 0.12, 1e-9);
  EXPECT_EQ(cuts[2].size, 2u * 384);  // shorter than the minimum at the end

  // A negative minimum: one frame per unit.
  cuts = Feed(-1.0, units);
  ASSERT_EQ(cuts.size(), 12u);
  for (const Cut& c : cuts) EXPECT_EQ(c.size, 384u);

  // The first unit starts with the tail of a frame: those bytes are given up.
  units[0].insert(units[0].begin(), 100, 0x55);
  cuts = Feed(0.1, units);
  ASSERT_FALSE(cuts.empty());
  EXPECT_EQ(cuts[0].first, 0xFF);
  EXPECT_EQ(cuts[0].size, 5u * 384);
}

}  // namespace
