// The frame-constructor family as the MP4 plug-in builds it: several cuts
// per commit, the single-cut and position-tracking options, the sequence
// header kept as the track's header with profile and level, the relaxed
// set-up, the lending of all free room, the flags word as type word, the
// lenient aspect codes and the kept MPEG audio header; and the H.264
// frame constructor on hand-made streams (pictures dropped for a fast
// playback rate at the end of the stream and across moves of the buffer).
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "constructor_driver.h"
#include "h264_units.h"
#include "mp4_frame_constructors/audio_frame_constructor.h"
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
    ASSERT_EQ(StatusSuccess, c.SetPlaybackRate(5.0));  // I pictures only
    EXPECT_PRED1(Taken, Commit(&c, s.data(), static_cast<std::uint32_t>(s.size()), 0.0, 1000));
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
  EXPECT_PRED1(Taken, Commit(&c, s.data() + sequence.size(), static_cast<std::uint32_t>(s.size() - sequence.size()), 0.0, 2));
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
  EXPECT_PRED1(Taken, Commit(&c, again.data(), static_cast<std::uint32_t>(again.size()), 5.0, 3));
  std::vector<Frame> after;
  Finish(&c, &after);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].type, 1u);
  EXPECT_TRUE(std::equal(intra.begin(), intra.end(), after[0].bytes.begin()));
  EXPECT_EQ(c.CurrentTrackInfo()->header, header);

  // Without the option no header is kept and profile and level stay 0.
  Mpeg2FrameConstructor plain;
  ASSERT_EQ(SetUpWith(&plain, 4096, {}, &track), StatusSuccess);
  EXPECT_PRED1(Taken, Commit(&plain, s.data(), static_cast<std::uint32_t>(s.size()), 0.0, 1));
  EXPECT_EQ(plain.CurrentTrackInfo()->header, nullptr);
  EXPECT_EQ(plain.Profile(), 0u);
}

Unit Padded(Unit unit, std::size_t payload) {
  for (std::size_t i = 0; i < payload; ++i) unit.push_back(static_cast<std::uint8_t>(0x40 + i % 13));
  return unit;
}

TEST(Mp4Build, SetupRefusesOnlyWhatItCannotUse) {
  FrameConstructor c;
  EXPECT_EQ(c.Setup(nullptr), StatusNullArgument);
  MediaReceiverParams other;
  EXPECT_EQ(c.Setup(&other), StatusNullArgument);
  struct Case {
    bool mp4;
    std::uint32_t bufferSize, frameCount;
    eVAV_Status status;
  };
  const Case cases[] = {{false, 1000, 1, StatusSuccess},      {false, 1000, 0, StatusSetupRefused},
                        {false, 0, 1, StatusSetupRefused},    {true, 1000, 0, StatusSuccess},
                        {true, 0, 1, StatusSetupRefused},     {true, 0, 0, StatusSetupRefused}};
  for (const Case& k : cases) {
    FrameConstructorParams p;
    p.bufferSize = k.bufferSize;
    p.frameCount = k.frameCount;
    if (k.mp4) UseMp4BuildOptions(&p);
    EXPECT_EQ(c.Setup(&p), k.status) << k.mp4 << " " << k.bufferSize << " " << k.frameCount;
  }
}

// Without track information the MP4 build gives a track of any stream of
// the constructor's family; the MPEG-2 build a kind of none with a block.
TEST(Mp4Build, TrackWithoutInformationGetsItsFamilysKind) {
  FrameConstructor base;
  Mpeg2FrameConstructor video;
  UnitPerFrameAudioFrameConstructor audio;
  struct Case {
    FrameConstructor* c;
    bool mp4;
    std::uint32_t kind;
    bool video, audio, block;
  };
  const Case cases[] = {{&video, true, TrackKindAnyVideo, true, false, true},
                        {&audio, true, TrackKindAudioMask, false, true, true},
                        {&base, true, 0, false, false, false},
                        {&video, false, 0, false, false, true},
                        {&audio, false, 0, false, false, true}};
  for (const Case& k : cases) {
    FrameConstructorParams p;
    p.bufferSize = 1000;
    p.frameCount = k.mp4 ? 0 : 1;
    if (k.mp4) UseMp4BuildOptions(&p);
    ASSERT_EQ(k.c->Setup(&p), StatusSuccess);
    const Mpeg2TrackInfo* t = k.c->CurrentTrackInfo();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->kind, k.kind);
    EXPECT_EQ(t->Video() != nullptr, k.video) << k.kind;
    EXPECT_EQ(t->Audio() != nullptr, k.audio) << k.kind;
    EXPECT_EQ(t->format != nullptr, k.block) << k.kind;
  }
}

// Room lent by AcquireInput: the wanted size in the MPEG-2 build, all the
// free room in the MP4 build (up to the buffer end, or up to 4 bytes before
// the oldest queued frame), always with data length 0.
TEST(Mp4Build, AcquireInputLendsAllTheFreeRoom) {
  for (bool mp4 : {false, true}) {
    FrameConstructor c;  // one frame per committed unit
    ASSERT_EQ(SetUpWith(&c, 100, {mp4}), StatusSuccess);
    SplMediaData d;
    ASSERT_EQ(StatusSuccess, Want(&d, 10));
    ASSERT_EQ(c.AcquireInput(&d), StatusSuccess);
    EXPECT_EQ(d.DataLength(), 0u);
    EXPECT_EQ(d.BufferCapacity(), mp4 ? 100u : 10u);
    // Writing more than was wanted: taken only from the room actually lent.
    std::fill(d.DataStart(), d.DataStart() + 10, std::uint8_t{7});
    if (mp4) std::fill(d.DataStart(), d.DataStart() + 60, std::uint8_t{7});
    ASSERT_EQ(StatusSuccess, d.SetDataLength(mp4 ? 60 : 10));
    ASSERT_EQ(c.CommitInput(&d, 0), StatusSuccess);
    if (!mp4) {
      const std::uint8_t more[50] = {};
      ASSERT_EQ(Commit(&c, more, 50, -1.0, 0), StatusSuccess);
    }
    const std::uint8_t b[30] = {};
    ASSERT_EQ(Commit(&c, b, 30, -1.0, 0), StatusSuccess);  // queued at 60..90
    std::vector<Frame> first;
    ASSERT_TRUE(TakeOne(&c, &first));
    if (!mp4) {
      ASSERT_TRUE(TakeOne(&c, &first));  // the read offset is now 60
    }
    ASSERT_EQ(StatusSuccess, Want(&d, 20));
    ASSERT_EQ(c.AcquireInput(&d), StatusSuccess);
    EXPECT_EQ(d.DataStart(), c.Buffer()) << "the free room in front of the queued frame";
    EXPECT_EQ(d.BufferCapacity(), mp4 ? 56u : 20u);
    EXPECT_EQ(d.DataLength(), 0u);
    ASSERT_EQ(StatusSuccess, Want(&d, 57));
    EXPECT_EQ(c.AcquireInput(&d), StatusNoRoom);
  }
}

// In the MP4 build a SplMediaData's flags word is the unit's type word and
// every frame carries its record's type word there (CopyLastFrame too).
TEST(Mp4Build, FlagsWordCarriesTheTypeWord) {
  for (bool mp4 : {false, true}) {
    FrameConstructor c;
    ASSERT_EQ(SetUpWith(&c, 100, {mp4}), StatusSuccess);
    SplMediaData d;
    ASSERT_EQ(StatusSuccess, Want(&d, 8));
    ASSERT_EQ(c.AcquireInput(&d), StatusSuccess);
    std::fill(d.DataStart(), d.DataStart() + 8, std::uint8_t{1});
    ASSERT_EQ(StatusSuccess, d.SetDataLength(8));
    ASSERT_EQ(StatusSuccess, d.SetCodingType(1));
    EXPECT_EQ(d.ReplaceFlags(3), 0u);
    ASSERT_EQ(c.CommitInput(&d, 0), StatusSuccess);
    const std::uint32_t type = mp4 ? 3 : 1;
    SplMediaData last;
    ASSERT_EQ(c.CopyLastFrame(&last), StatusSuccess);
    EXPECT_EQ(last.Flags(), type);
    SplMediaData out;
    ASSERT_EQ(c.AcquireOutput(&out), StatusSuccess);
    EXPECT_EQ(out.CodingType(), type);
    EXPECT_EQ(out.Flags(), type);
    EXPECT_TRUE(out.TestFlagBits(type));
    EXPECT_TRUE(out.ClearFlagBits(1));
    EXPECT_FALSE(out.SetFlagBits(0x11));
    EXPECT_EQ(out.Flags(), type - 1 + 0x11);
    ASSERT_EQ(StatusSuccess, c.ReleaseOutput(&out));
  }
}

// The first MPEG audio frame header found is kept, big-endian, in field 11
// of the track's audio block (MP4 build only).
TEST(Mp4Build, FirstMpegAudioHeaderWordIsKept) {
  fcon_test::Bytes s = {0x12, 0x34, 0x56, 0x00, 0x01};  // junk before the first header
  for (int n = 0; n < 3; ++n) {
    fcon_test::Bytes frame(384, 0);  // MPEG-1 Layer II, 128 kbit/s, 48 kHz
    frame[0] = 0xFF;
    frame[1] = 0xFD;
    frame[2] = static_cast<std::uint8_t>(n == 0 ? 0x84 : 0x86);  // later frames padded: not the first word
    frame[3] = 0x00;
    if (n) frame.push_back(0);
    Append(&s, frame);
  }
  for (bool mp4 : {false, true}) {
    Mpeg2TrackInfo info;
    info.kind = TrackKindMpegAudio;
    ASSERT_EQ(CreateStreamFormat(&info), StatusSuccess);
    UnitPerFrameAudioFrameConstructor c;
    ASSERT_EQ(SetUpWith(&c, 4096, {mp4}, &info), StatusSuccess);
    EXPECT_PRED1(Taken, Commit(&c, s.data(), static_cast<std::uint32_t>(s.size()), 0.0, 1));
    std::vector<Frame> frames;
    Finish(&c, &frames);
    EXPECT_FALSE(frames.empty());
    const AudioStreamFormat* f = c.CurrentTrackInfo()->Audio();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->sampleRate, 48000);
    EXPECT_EQ(static_cast<std::uint32_t>(f->word11), mp4 ? 0xFFFD8400u : 0u);
  }
}

// An MPEG-2 sequence header with aspect code 0 starts the stream in the MP4
// build (aspect width:height); the MPEG-2 build never finds a usable one.
TEST(Mp4Build, SequenceHeaderWithAspectCodeZeroIsTaken) {
  SequenceFields fields;
  fields.aspect = 0;
  fcon_test::Bytes s = SequenceHeader(fields);
  Append(&s, SequenceExtension(false));
  Append(&s, PictureHeader(1));
  Append(&s, PictureCodingExtension(3, true, false));
  Append(&s, Slice(30));
  PictureSpec next;
  next.type = 2;
  Append(&s, Picture(next));
  for (bool mp4 : {false, true}) {
    Mpeg2FrameConstructor c;
    ASSERT_EQ(SetUpWith(&c, 4096, {mp4}), StatusSuccess);
    EXPECT_PRED1(Taken, Commit(&c, s.data(), static_cast<std::uint32_t>(s.size()), 0.0, 1));
    std::vector<Frame> frames;
    Finish(&c, &frames);
    ASSERT_EQ(frames.size(), mp4 ? 2u : 0u);
    if (!mp4) continue;
    const VideoStreamFormat* f = c.CurrentTrackInfo()->Video();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->aspectX, 176);
    EXPECT_EQ(f->aspectY, 144);
    EXPECT_EQ(frames[0].type, 1u);
    EXPECT_EQ(frames[1].type, 2u);
  }
}

// A stream that ends inside a P picture dropped for the rate: nothing is
// handed out, and the constructor says it is finished.
TEST(H264FrameConstructor, PictureDroppedAtTheEndOfTheStreamGivesNoFrame) {
  for (double rate : {8.0, -1.0, 2.0}) {
    SCOPED_TRACE(rate);
    const Unit es = AnnexB({Sps(0, 1, 50), Pps(), h264_units::Slice(1, 2)});
    H264FrameConstructor c;
    ASSERT_EQ(SetUpConstructor(&c, 4096), StatusSuccess);
    ASSERT_EQ(StatusSuccess, c.SetPlaybackRate(rate));
    EXPECT_PRED1(Taken, Commit(&c, es.data(), static_cast<std::uint32_t>(es.size()), 0.0, 1));
    std::vector<Frame> frames;
    Finish(&c, &frames);
    EXPECT_TRUE(frames.empty());
    SplMediaData out;
    EXPECT_EQ(c.AcquireOutput(&out), StatusStreamFinished);
    EXPECT_EQ(c.QueuedFrames(), 0u);
    // After a seek the constructor still takes and cuts a whole stream.
    ASSERT_EQ(c.DiscardPartialInput(), StatusSuccess);
    const Unit next = AnnexB({Sps(0, 1, 50), Pps(), Slice(0, 0, true)});
    EXPECT_PRED1(Taken, Commit(&c, next.data(), static_cast<std::uint32_t>(next.size()), 1.0, 100));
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
    ASSERT_EQ(StatusSuccess, c.SetPlaybackRate(8.0));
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
    EXPECT_PRED1(Taken, Commit(&c, s.data(), static_cast<std::uint32_t>(junk + cut), 0.0, 1));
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
