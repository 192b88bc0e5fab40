// The frame-constructor family as the MP4 plug-in builds it: several cuts
// per commit, the single-cut and position-tracking options, the sequence
// header kept as the track's header with profile and level; and the H.264
// frame constructor on hand-made streams (pictures dropped for a fast
// playback rate at the end of the stream and across moves of the buffer).
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "constructor_driver.h"
#include "h264_units.h"
#include "mp4_frame_constructors/h264_frame_constructor.h"
#include "mp4_frame_constructors/mp4_build.h"
#include "stream_builder.h"

namespace VAV {
namespace {

using namespace fcon_test;
using namespace h264_units;

struct Options {
  bool mp4 = false;
  bool singleCut = false;
  bool tracking = false;
};

eVAV_Status SetUpWith(FrameConstructor* c, std::uint32_t bufferSize, Options o, Mpeg2TrackInfo* info = nullptr) {
  FrameConstructorParams p;
  p.bufferSize = bufferSize;
  p.frameCount = 1;
  p.trackInfo = info;
  if (o.mp4) UseMp4BuildOptions(&p);
  p.singleCut = o.singleCut;
  p.positionTracking = o.tracking;
  return c->Setup(&p);
}

// Pictures of the given coding types, the first with a sequence header and
// extension; where each picture starts.
fcon_test::Bytes Pictures(const std::vector<std::uint32_t>& types, std::vector<std::size_t>* starts = nullptr) {
  fcon_test::Bytes s;
  for (std::size_t n = 0; n < types.size(); ++n) {
    PictureSpec ps;
    ps.type = types[n];
    ps.sequence = n == 0;
    ps.sliceBytes = 30 + 3 * n;
    if (starts) starts->push_back(s.size());
    Append(&s, Picture(ps));
  }
  return s;
}

TEST(Mp4Build, ACommitQueuesEveryFrameItCompletesUnlessOneCutIsAsked) {
  const fcon_test::Bytes s = Pictures({1, 2, 2, 2});
  struct Case {
    Options options;
    std::uint32_t ready;
  };
  const Case cases[] = {{{false, false, false}, 1}, {{true, false, false}, 3}, {{true, true, false}, 1}};
  for (const Case& k : cases) {
    Mpeg2FrameConstructor c;
    ASSERT_EQ(SetUpWith(&c, 4096, k.options), StatusSuccess);
    EXPECT_EQ(Commit(&c, s.data(), static_cast<std::uint32_t>(s.size()), 0.0, 1), StatusSuccess);
    EXPECT_EQ(c.ReadyFrames(), k.ready) << k.options.mp4 << k.options.singleCut;
    std::vector<Frame> frames;
    Finish(&c, &frames);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_DOUBLE_EQ(frames[0].start, 0.0);  // only the first frame of the unit keeps its time
    EXPECT_DOUBLE_EQ(frames[1].start, -1.0);
  }
}

// One unit at source position 1000: with tracking each frame's position is
// the source byte it starts at, also after the pictures dropped for the
// rate were taken out of the buffer; without, the unit's position.
TEST(Mp4Build, PositionTrackingNamesEachFramesFirstSourceByte) {
  std::vector<std::size_t> starts;
  const fcon_test::Bytes s = Pictures({1, 3, 2, 1, 2}, &starts);
  for (bool tracking : {false, true}) {
    SCOPED_TRACE(tracking);
    Mpeg2FrameConstructor c;
    ASSERT_EQ(SetUpWith(&c, 4096, {true, false, tracking}), StatusSuccess);
    c.SetPlaybackRate(5.0);  // I pictures only
    Commit(&c, s.data(), static_cast<std::uint32_t>(s.size()), 0.0, 1000);
    std::vector<Frame> frames;
    Finish(&c, &frames);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].position, 1000u);
    EXPECT_EQ(frames[1].position, tracking ? 1000u + starts[3] : 1000u);
  }
}

TEST(Mp4Build, SequenceHeaderBecomesTheTrackHeaderWithProfileAndLevel) {
  const fcon_test::Bytes sequence = [] {
    fcon_test::Bytes b = SequenceHeader();
    Append(&b, SequenceExtension(true));
    return b;
  }();
  fcon_test::Bytes s = sequence;
  Append(&s, GopHeader());
  PictureSpec ps;
  ps.progressive = true;
  Append(&s, Picture(ps));
  ps.type = 2;
  Append(&s, Picture(ps));

  Mpeg2TrackInfo track;
  track.kind = TrackKindAnyVideo;
  ASSERT_EQ(CreateStreamFormat(&track), StatusSuccess);
  Mpeg2FrameConstructor c;
  ASSERT_EQ(SetUpWith(&c, 4096, {true, false, false}, &track), StatusSuccess);
  // The header alone, nothing after it: not taken yet.
  EXPECT_EQ(Commit(&c, s.data(), static_cast<std::uint32_t>(sequence.size()), 0.0, 1), StatusSyncNotFound);
  EXPECT_EQ(c.CurrentTrackInfo()->header, nullptr);
  Commit(&c, s.data() + sequence.size(), static_cast<std::uint32_t>(s.size() - sequence.size()), 0.0, 2);
  const MediaData* header = c.CurrentTrackInfo()->header;
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(fcon_test::Bytes(header->DataStart(), header->DataStart() + header->DataLength()), sequence);
  EXPECT_EQ(c.Profile(), 4u);  // Main
  EXPECT_EQ(c.Level(), 8u);    // Main
  EXPECT_EQ(c.CurrentTrackInfo()->Video()->streamCode, 18u);
  std::vector<Frame> frames;
  Finish(&c, &frames);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].bytes.size(), s.size() - Picture(ps).size());  // the first frame starts at the header

  // After Clear the cutter starts again at the first I picture: the P and
  // B before it are passed over, and the header is not taken twice.
  ASSERT_EQ(c.Clear(), StatusSuccess);
  fcon_test::Bytes again;
  PictureSpec p2;
  p2.type = 3;
  Append(&again, Picture(p2));
  p2.type = 1;
  const fcon_test::Bytes intra = Picture(p2);
  Append(&again, intra);
  Commit(&c, again.data(), static_cast<std::uint32_t>(again.size()), 5.0, 3);
  std::vector<Frame> after;
  Finish(&c, &after);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].type, 1u);
  EXPECT_TRUE(std::equal(intra.begin(), intra.end(), after[0].bytes.begin()));
  EXPECT_EQ(c.CurrentTrackInfo()->header, header);

  // Without the option no header is kept and profile and level stay 0.
  Mpeg2FrameConstructor plain;
  ASSERT_EQ(SetUpWith(&plain, 4096, {}, &track), StatusSuccess);
  Commit(&plain, s.data(), static_cast<std::uint32_t>(s.size()), 0.0, 1);
  EXPECT_EQ(plain.CurrentTrackInfo()->header, nullptr);
  EXPECT_EQ(plain.Profile(), 0u);
}

Unit Padded(Unit unit, std::size_t payload) {
  for (std::size_t i = 0; i < payload; ++i) unit.push_back(static_cast<std::uint8_t>(0x40 + i % 13));
  return unit;
}

// A stream that ends inside a P picture dropped for the rate: nothing is
// handed out, and the constructor says it is finished.
TEST(H264FrameConstructor, PictureDroppedAtTheEndOfTheStreamGivesNoFrame) {
  for (double rate : {8.0, -1.0, 2.0}) {
    SCOPED_TRACE(rate);
    const Unit es = AnnexB({Sps(0, 1, 50), Pps(), h264_units::Slice(1, 2)});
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
    EXPECT_EQ(c.Profile(), 66u);  // baseline, level 3.0
    EXPECT_EQ(c.Level(), 30u);
  }
}

// At a fast rate the P picture between two I pictures is dropped while the
// base has moved the uncut data to the buffer start: exactly its bytes go.
TEST(H264FrameConstructor, DroppedPictureAfterABufferMoveTakesOnlyItsOwnBytes) {
  const Unit head = AnnexB({Sps(0, 1, 50), Pps(), Padded(h264_units::Slice(0, 0, true), 60)});
  const Unit dropped = AnnexB({Padded(h264_units::Slice(1, 2), 77)});
  const Unit kept = AnnexB({Padded(h264_units::Slice(0, 4, true), 60)});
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

// Junk and the first bytes of a parameter set or slice in one unit: the
// junk is given up so the rest fits, however full the buffer was.
TEST(H264FrameConstructor, JunkBeforeAPartialUnitIsGivenUp) {
  const Unit es = AnnexB({Sps(0, 1, 50), Pps(), Padded(h264_units::Slice(0, 0, true), 40)});
  const std::size_t sliceAt = es.size() - (4 + h264_units::Slice(0, 0, true).size() + 40);
  for (std::size_t cut : {std::size_t(6), sliceAt + 6}) {
    SCOPED_TRACE(cut);
    H264FrameConstructor c;
    ASSERT_EQ(SetUpConstructor(&c, 4096), StatusSuccess);
    Unit s(4096 - cut - 10, 0x55);
    const std::size_t junk = s.size();
    s.insert(s.end(), es.begin(), es.end());
    Commit(&c, s.data(), static_cast<std::uint32_t>(junk + cut), 0.0, 1);
    EXPECT_NE(Commit(&c, s.data() + junk + cut, static_cast<std::uint32_t>(s.size() - junk - cut), 1.0, 2),
              StatusNoRoom);
    std::vector<Frame> frames;
    Finish(&c, &frames);
    ASSERT_EQ(frames.size(), 1u);
    Unit expected = es;
    expected.insert(expected.end(), 4, 0);
    EXPECT_EQ(frames[0].bytes, expected);
  }
}

}  // namespace
}  // namespace VAV
