// H.264 frame constructor on hand-made streams: pictures dropped for a fast
// playback rate, at the end of the stream and across moves of the buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "constructor_driver.h"
#include "h264_units.h"
#include "mp4_frame_constructors/h264_frame_constructor.h"

namespace VAV {
namespace {

using namespace fcon_test;
using namespace h264_units;

Unit Padded(Unit unit, std::size_t payload) {
  for (std::size_t i = 0; i < payload; ++i) unit.push_back(static_cast<std::uint8_t>(0x40 + i % 13));
  return unit;
}

// A stream that ends inside a P picture dropped for the rate: nothing is
// handed out, and the constructor says it is finished.
TEST(H264FrameConstructor, PictureDroppedAtTheEndOfTheStreamGivesNoFrame) {
  for (double rate : {8.0, -1.0, 2.0}) {
    SCOPED_TRACE(rate);
    const Unit es = AnnexB({Sps(0, 1, 50), Pps(), Slice(1, 2)});
    H264FrameConstructor c;
    ASSERT_EQ(SetUpConstructor(&c, 4096), StatusSuccess);
    c.SetPlaybackRate(rate);
    Commit(&c, es.data(), static_cast<std::uint32_t>(es.size()), 0.0, 1);
    std::vector<Frame> frames;
    Finish(&c, &frames);
    EXPECT_TRUE(frames.empty());
    SplMediaData out;
    EXPECT_EQ(c.AcquireOutput(&out), StatusStreamFinished);
    EXPECT_EQ(c.QueuedFrames(), 0u);
    // After a seek the constructor still takes and cuts a whole stream.
    ASSERT_EQ(c.DiscardPartialInput(), StatusSuccess);
    const Unit next = AnnexB({Sps(0, 1, 50), Pps(), Slice(0, 0, true)});
    Commit(&c, next.data(), static_cast<std::uint32_t>(next.size()), 1.0, 100);
    Finish(&c, &frames);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, 1u);
  }
}

// At a fast rate the P picture between two I pictures is dropped while the
// base has moved the uncut data to the buffer start: exactly its bytes go.
TEST(H264FrameConstructor, DroppedPictureAfterABufferMoveTakesOnlyItsOwnBytes) {
  const Unit head = AnnexB({Sps(0, 1, 50), Pps(), Padded(Slice(0, 0, true), 60)});
  const Unit dropped = AnnexB({Padded(Slice(1, 2), 77)});
  const Unit kept = AnnexB({Padded(Slice(0, 4, true), 60)});
  Unit es = head;
  es.insert(es.end(), dropped.begin(), dropped.end());
  es.insert(es.end(), kept.begin(), kept.end());
  for (std::uint32_t piece : {40u, 23u, 7u}) {
    SCOPED_TRACE(piece);
    H264FrameConstructor c;
    ASSERT_EQ(SetUpConstructor(&c, 160), StatusSuccess);  // smaller than the stream
    c.SetPlaybackRate(8.0);
    std::vector<Frame> frames;
    for (std::size_t at = 0; at < es.size(); at += piece) {
      const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(piece, es.size() - at));
      ASSERT_EQ(Commit(&c, &es[at], n, -1.0, at + 1) == StatusNoRoom, false) << at;
      Drain(&c, &frames);
      while (c.CommitInput(nullptr, 0) == StatusSuccess) Drain(&c, &frames);
    }
    Finish(&c, &frames);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].bytes, head);
    Unit last = kept;
    last.insert(last.end(), 4, 0);
    EXPECT_EQ(frames[1].bytes, last);
    EXPECT_EQ(frames[1].type, 1u);
  }
}

}  // namespace
}  // namespace VAV
