#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "constructor_driver.h"
#include "frame_constructors/frame_constructor.h"
#include "frame_constructors/picture_code_frame_constructors.h"
#include "frame_constructors/video_frame_constructor.h"
#include "stream_builder.h"

namespace VAV {
namespace {

using namespace fcon_test;

TEST(FrameConstructor, SetupRefusals) {
  FrameConstructor c;
  FrameConstructorParams p;
  p.frameCount = 1;
  EXPECT_EQ(c.Setup(&p), StatusSetupRefused);  // buffer size 0
  p.bufferSize = 100;
  p.frameCount = 0;
  EXPECT_EQ(c.Setup(&p), StatusSetupRefused);
  MediaBufferParams other;
  EXPECT_EQ(c.Setup(&other), StatusNullArgument);
  EXPECT_EQ(c.Setup(nullptr), StatusNullArgument);
  SplMediaData d;
  EXPECT_EQ(c.AcquireInput(&d), StatusNotReady);
  EXPECT_EQ(SetUpConstructor(&c, 100), StatusSuccess);
  EXPECT_EQ(c.PlaybackRate(), 1.0);
  ASSERT_NE(c.CurrentTrackInfo(), nullptr);
  EXPECT_EQ(c.CurrentTrackInfo()->kind, 0u);
  EXPECT_NE(c.CurrentTrackInfo()->format, nullptr);
}

TEST(FrameConstructor, BaseCutsEachUnitWithItsTimes) {
  FrameConstructor c;
  ASSERT_EQ(SetUpConstructor(&c, 64), StatusSuccess);
  SplMediaData out;
  EXPECT_EQ(c.AcquireOutput(&out), StatusNeedMoreData);
  const std::uint8_t a[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  std::vector<Frame> frames;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(Commit(&c, a, 10, i * 0.5, 100 + i), StatusSuccess) << i;
    Drain(&c, &frames);
  }
  ASSERT_EQ(frames.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(frames[i].bytes, std::vector<std::uint8_t>(a, a + 10));
    EXPECT_DOUBLE_EQ(frames[i].start, i * 0.5);
    EXPECT_EQ(frames[i].position, 100u + i);
  }
  // Too much for the buffer: refused, nothing changes.
  SplMediaData big;
  ASSERT_EQ(StatusSuccess, Want(&big, 65));
  EXPECT_EQ(c.AcquireInput(&big), StatusNoRoom);
  EXPECT_EQ(c.CommitInput(nullptr, 1), StatusStreamFinished);
  EXPECT_EQ(c.AcquireOutput(&out), StatusStreamFinished);
}

TEST(FrameConstructor, OutputProtocol) {
  FrameConstructor c;
  ASSERT_EQ(SetUpConstructor(&c, 64), StatusSuccess);
  const std::uint8_t a[4] = {9, 9, 9, 9};
  ASSERT_EQ(Commit(&c, a, 4, 1.0, 0), StatusSuccess);
  ASSERT_EQ(Commit(&c, a, 4, 2.0, 0), StatusSuccess);
  EXPECT_EQ(c.CurrentTrackInfo()->readyFrames, 2);
  SplMediaData out;
  ASSERT_EQ(c.AcquireOutput(&out), StatusSuccess);
  EXPECT_EQ(c.CurrentTrackInfo()->readyFrames, 1);
  // Another descriptor: nothing is released.
  SplMediaData stranger;
  ASSERT_EQ(StatusSuccess, Want(&stranger, 4));
  EXPECT_EQ(c.ReleaseOutput(&stranger), StatusSuccess);
  EXPECT_EQ(c.QueuedFrames(), 2u);
  EXPECT_EQ(c.ReleaseOutput(nullptr), StatusNullArgument);
  SplMediaData last;
  ASSERT_EQ(c.CopyLastFrame(&last), StatusSuccess);
  EXPECT_DOUBLE_EQ(last.StartTime(), 2.0);
  EXPECT_EQ(c.ReleaseOutput(&out), StatusSuccess);
  EXPECT_EQ(c.QueuedFrames(), 1u);
  ASSERT_EQ(c.AcquireOutput(&out), StatusSuccess);
  EXPECT_EQ(c.ReleaseOutput(&out), StatusSuccess);
  // The last frame is released: its bytes may be reused, so no view of it.
  EXPECT_EQ(c.CopyLastFrame(&last), StatusNeedMoreData);
}

TEST(FrameConstructor, CommitMustFitTheLentRoom) {
  FrameConstructor c;
  ASSERT_EQ(SetUpConstructor(&c, 64), StatusSuccess);
  SplMediaData d;
  ASSERT_EQ(StatusSuccess, Want(&d, 8));
  ASSERT_EQ(c.AcquireInput(&d), StatusSuccess);
  // Claims more than was lent.
  ASSERT_EQ(StatusSuccess, d.AttachBuffer(d.DataStart(), 60));
  ASSERT_EQ(StatusSuccess, d.SetDataLength(60));
  EXPECT_EQ(c.CommitInput(&d, 0), StatusBadValue);
  // A commit without an AcquireInput before it.
  std::uint8_t outside[8] = {};
  SplMediaData o;
  ASSERT_EQ(StatusSuccess, o.AttachBuffer(outside, 8));
  ASSERT_EQ(StatusSuccess, o.SetDataLength(8));
  EXPECT_EQ(c.CommitInput(&o, 0), StatusBadValue);
  SplMediaData out;
  EXPECT_EQ(c.AcquireOutput(&out), StatusNeedMoreData);
}

TEST(FrameConstructor, UnitCommittedWithEndOfStreamIsKept) {
  FrameConstructor c;
  ASSERT_EQ(SetUpConstructor(&c, 64), StatusSuccess);
  const std::uint8_t a[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(Commit(&c, a, 5, 0.0, 0, 1), StatusSuccess);
  std::vector<Frame> frames;
  Drain(&c, &frames);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].bytes.size(), 5u);
}

// Two pictures per unit of a synthetic MPEG-2 stream.
Bytes TwoPictureUnit(bool sequence) {
  PictureSpec i;
  i.sequence = sequence;
  i.gop = sequence;
  Bytes b = Picture(i);
  PictureSpec p;
  p.type = 2;
  Append(&b, Picture(p));
  return b;
}

TEST(Mpeg2FrameConstructor, EndOfStreamBlockOnAFreshConstructor) {
  Mpeg2FrameConstructor c;
  ASSERT_EQ(SetUpConstructor(&c, 0x100000), StatusSuccess);
  SplMediaData unit;
  EXPECT_EQ(FeedEndOfStreamBlock(&c, &unit), StatusSyncNotFound);
  SplMediaData out;
  EXPECT_EQ(c.AcquireOutput(&out), StatusNeedMoreData);
  // Fed again and again, it never fills the buffer.
  for (int i = 0; i < 300000; ++i) ASSERT_EQ(FeedEndOfStreamBlock(&c, &unit), StatusSyncNotFound) << i;
}

TEST(Mpeg2FrameConstructor, CutsPicturesWithTheirHeaders) {
  Mpeg2FrameConstructor c;
  ASSERT_EQ(SetUpConstructor(&c, 4096), StatusSuccess);
  Bytes junk = Slice(20);  // before any sequence header: given up
  Append(&junk, PictureHeader(2));
  const Bytes u1 = TwoPictureUnit(true);
  const Bytes u2 = TwoPictureUnit(false);
  std::vector<Frame> frames;
  EXPECT_EQ(Commit(&c, junk.data(), static_cast<std::uint32_t>(junk.size()), 0.0, 1), StatusSyncNotFound);
  EXPECT_EQ(Commit(&c, u1.data(), static_cast<std::uint32_t>(u1.size()), 1.0, 2), StatusSuccess);
  Drain(&c, &frames);
  EXPECT_EQ(Commit(&c, u2.data(), static_cast<std::uint32_t>(u2.size()), 2.0, 3), StatusSuccess);
  Drain(&c, &frames);
  Finish(&c, &frames);
  ASSERT_EQ(frames.size(), 4u);
  PictureSpec i;
  i.sequence = i.gop = true;
  PictureSpec p;
  p.type = 2;
  EXPECT_EQ(frames[0].bytes, Picture(i));
  EXPECT_EQ(frames[0].type, 1u);
  EXPECT_DOUBLE_EQ(frames[0].start, 1.0);
  EXPECT_EQ(frames[0].position, 2u);
  EXPECT_EQ(frames[1].bytes, Picture(p));
  EXPECT_EQ(frames[1].start, -1.0);  // only the first frame of a unit has its time
  i.sequence = i.gop = false;
  EXPECT_EQ(frames[2].bytes, Picture(i));
  EXPECT_DOUBLE_EQ(frames[2].start, 2.0);
  Bytes last = Picture(p);
  last.insert(last.end(), 4, 0);  // the end of the stream adds four zero bytes
  EXPECT_EQ(frames[3].bytes, last);
  // The sequence header set the track up.
  const VideoStreamFormat* f = c.CurrentTrackInfo()->Video();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->streamCode, 18u);
  EXPECT_EQ(f->width, 176);
  EXPECT_EQ(f->interlace, 2);  // from the picture coding extension: frame, top field first
}

// A sequence end code is the tail of the picture it closes, in one commit or
// in pieces; a stream without one keeps its last picture (with the four zero
// bytes of the end of stream), and the pin's end-of-stream block after either
// adds nothing.
TEST(Mpeg2FrameConstructor, SequenceEndCodeIsTheTailOfThePictureItCloses) {
  Mpeg2FrameConstructor c;
  ASSERT_EQ(SetUpConstructor(&c, 4096), StatusSuccess);
  PictureSpec i;
  i.sequence = true;
  Bytes s = Picture(i);
  Append(&s, StartCode(0xB7));
  PictureSpec p;
  p.type = 2;
  p.sequence = true;
  Append(&s, Picture(p));
  Append(&s, StartCode(0xB7));
  for (std::size_t piece : {s.size(), std::size_t{5}}) {
    SCOPED_TRACE(piece);
    ASSERT_EQ(SetUpConstructor(&c, 4096), StatusSuccess);
    std::vector<Frame> frames;
    for (std::size_t at = 0; at < s.size(); at += piece) {
      const std::size_t n = std::min(piece, s.size() - at);
      EXPECT_PRED1(Taken, Commit(&c, s.data() + at, static_cast<std::uint32_t>(n), 0.0, at + 1));
      Drain(&c, &frames);
    }
    SplMediaData unit;
    EXPECT_PRED1(Taken, FeedEndOfStreamBlock(&c, &unit));
    Drain(&c, &frames);
    Finish(&c, &frames);
    ASSERT_EQ(frames.size(), 2u);
    Bytes first = Picture(i), second = Picture(p);
    Append(&first, StartCode(0xB7));
    Append(&second, StartCode(0xB7));
    EXPECT_EQ(frames[0].bytes, first);
    EXPECT_EQ(frames[1].bytes, second);
  }
  // Without an end code the last picture comes out whole at the end.
  ASSERT_EQ(SetUpConstructor(&c, 4096), StatusSuccess);
  const Bytes only = Picture(i);
  ASSERT_EQ(Commit(&c, only.data(), static_cast<std::uint32_t>(only.size()), 0.0, 1), StatusNeedMoreData);
  std::vector<Frame> frames;
  Finish(&c, &frames);
  ASSERT_EQ(frames.size(), 1u);
  Bytes last = only;
  last.insert(last.end(), 4, 0);
  EXPECT_EQ(frames[0].bytes, last);
}

TEST(Mpeg2FrameConstructor, PlaybackRates) {
  struct Case {
    double rate;
    std::vector<std::uint32_t> types;  // in the order they are handed out
    std::vector<std::size_t> pictures;  // which pictures of the stream, by index
  };
  const std::vector<std::uint32_t> stream = {1, 3, 3, 2, 3, 3, 2, 1, 3};
  const Case cases[] = {
      {1.0, stream, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {3.5, {1, 2, 2, 1}, {0, 3, 6, 7}},
      {5.0, {1, 1}, {0, 7}},
      // Backwards: B pictures are dropped while cutting; output starts at the
      // first ready I picture, then goes from the next I picture back.
      {-3.5, {1, 1, 2, 2}, {0, 7, 6, 3}},
      {-5.0, {1, 1}, {0, 7}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.rate);
    Mpeg2FrameConstructor c;
    ASSERT_EQ(SetUpConstructor(&c, 8192), StatusSuccess);
    ASSERT_EQ(StatusSuccess, c.SetPlaybackRate(k.rate));
    Bytes s;
    std::vector<std::size_t> pictureAt;
    for (std::size_t n = 0; n < stream.size(); ++n) {
      PictureSpec ps;
      ps.type = stream[n];
      ps.sequence = n == 0;
      ps.sliceBytes = 40 + n;  // every picture a different size
      pictureAt.push_back(s.size());
      Append(&s, Picture(ps));
    }
    ASSERT_EQ(Commit(&c, s.data(), static_cast<std::uint32_t>(s.size()), 0.0, 1), StatusSuccess);
    while (c.CommitInput(nullptr, 0) == StatusSuccess) {
    }
    while (c.CommitInput(nullptr, 1) == StatusSuccess) {
    }
    std::vector<Frame> frames;
    Drain(&c, &frames);
    std::vector<std::uint32_t> types;
    std::vector<std::size_t> pictures;
    for (const Frame& f : frames) {
      types.push_back(f.type);
      // A frame is known by its first bytes' place in the stream and its size.
      std::size_t which = stream.size();
      for (std::size_t n = 0; n < stream.size(); ++n) {
        const std::size_t end = n + 1 < stream.size() ? pictureAt[n + 1] : s.size();
        if (f.bytes.size() >= end - pictureAt[n] &&
            std::equal(s.begin() + static_cast<std::ptrdiff_t>(pictureAt[n]),
                       s.begin() + static_cast<std::ptrdiff_t>(end), f.bytes.begin())) {
          which = n;
        }
      }
      pictures.push_back(which);
    }
    EXPECT_EQ(types, k.types);
    EXPECT_EQ(pictures, k.pictures);
  }
}

// Junk and the first bytes of a sequence header in one unit: the junk is
// given up so the rest of the header fits, however full the buffer was.
TEST(Mpeg2FrameConstructor, JunkBeforeAPartialSequenceHeaderIsGivenUp) {
  Mpeg2FrameConstructor c;
  ASSERT_EQ(SetUpConstructor(&c, 4096), StatusSuccess);
  Bytes s(4080, 0x55);
  const std::size_t junk = s.size();
  for (int n = 0; n < 3; ++n) {
    PictureSpec ps;
    ps.sequence = n == 0;
    Append(&s, Picture(ps));
  }
  std::vector<Frame> frames;
  ASSERT_EQ(Commit(&c, s.data(), static_cast<std::uint32_t>(junk + 6), 0.0, 1), StatusNeedMoreData);
  const std::size_t rest = s.size() - junk - 6;
  const eVAV_Status st = Commit(&c, s.data() + junk + 6, static_cast<std::uint32_t>(rest), 1.0, 2);
  EXPECT_NE(st, StatusNoRoom);
  Finish(&c, &frames);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(std::equal(frames[0].bytes.begin(), frames[0].bytes.end(), s.begin() + static_cast<std::ptrdiff_t>(junk)));
}

TEST(Mpeg2FrameConstructor, MissingPictureCodingExtensionDoesNotStall) {
  Mpeg2FrameConstructor c;
  ASSERT_EQ(SetUpConstructor(&c, 4096), StatusSuccess);
  Bytes s;
  for (int n = 0; n < 4; ++n) {
    PictureSpec ps;
    ps.sequence = n == 0;
    ps.codingExtension = false;  // an interlaced MPEG-2 sequence, but no extension
    Append(&s, Picture(ps));
  }
  std::vector<Frame> frames;
  for (std::size_t at = 0; at < s.size(); ++at) {
    EXPECT_PRED1(Taken, Commit(&c, &s[at], 1, -1.0, at + 1));
    Drain(&c, &frames);
  }
  Finish(&c, &frames);
  EXPECT_EQ(frames.size(), 4u);
}

TEST(Mpeg2FrameConstructor, RejectedSequenceHeaderIsSkipped) {
  Mpeg2FrameConstructor c;
  ASSERT_EQ(SetUpConstructor(&c, 512), StatusSuccess);
  SequenceFields bad;
  bad.rateCode = 0;
  Bytes s = SequenceHeader(bad);
  Append(&s, SequenceExtension(true));
  PictureSpec ps;
  ps.sequence = true;
  ps.progressive = true;
  const Bytes good = Picture(ps);
  Append(&s, good);
  Append(&s, good);
  std::vector<Frame> frames;
  for (std::size_t at = 0; at < s.size(); at += 7) {
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(7, s.size() - at));
    ASSERT_NE(Commit(&c, &s[at], n, -1.0, at + 1), StatusNoRoom);
    Drain(&c, &frames);
  }
  Finish(&c, &frames);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].bytes, good);
  EXPECT_EQ(c.CurrentTrackInfo()->Video()->interlace, 0);
}

TEST(Mpeg2FrameConstructor, ClearAndDiscardPartialInput) {
  Mpeg2FrameConstructor c;
  ASSERT_EQ(SetUpConstructor(&c, 4096), StatusSuccess);
  const Bytes u = TwoPictureUnit(true);
  ASSERT_EQ(Commit(&c, u.data(), static_cast<std::uint32_t>(u.size() - 10), 0.0, 1), StatusSuccess);
  // A seek: the partial picture is dropped, cutting resumes at a frame start
  // without a new sequence header.
  EXPECT_EQ(c.DiscardPartialInput(), StatusSuccess);
  const Bytes next = TwoPictureUnit(false);
  ASSERT_EQ(Commit(&c, next.data(), static_cast<std::uint32_t>(next.size()), 5.0, 9), StatusSuccess);
  std::vector<Frame> frames;
  Finish(&c, &frames);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_DOUBLE_EQ(frames[1].start, 5.0);
  // After Clear a sequence header is needed again.
  EXPECT_EQ(c.Clear(), StatusSuccess);
  ASSERT_EQ(Commit(&c, next.data(), static_cast<std::uint32_t>(next.size()), 6.0, 10), StatusSyncNotFound);
}

// Random units, a small buffer and a consumer that keeps one frame out while
// more input arrives: every frame must still hold its bytes when released.
TEST(Mpeg2FrameConstructor, HeldFramesSurviveMovesAndTheEndOfStream) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<Bytes> pictures;
    Bytes s;
    const int count = 2 + static_cast<int>(rng() % 6);
    for (int n = 0; n < count; ++n) {
      PictureSpec ps;
      ps.sequence = n == 0;
      ps.type = n == 0 ? 1 : 2 + rng() % 2;
      ps.sliceBytes = 5 + rng() % 60;
      pictures.push_back(Picture(ps));
      Append(&s, pictures.back());
    }
    pictures.back().insert(pictures.back().end(), 4, 0);
    Mpeg2FrameConstructor c;
    ASSERT_EQ(SetUpConstructor(&c, 260 + rng() % 100), StatusSuccess);
    std::vector<Frame> frames;
    SplMediaData held;
    bool holding = false;
    Bytes heldCopy;
    auto release = [&]() {
      if (!holding) return;
      EXPECT_EQ(Bytes(held.DataStart(), held.DataStart() + held.DataLength()), heldCopy) << "round " << round;
      frames.push_back({heldCopy, held.StartTime(), held.CodingType(), 0});
      EXPECT_EQ(StatusSuccess, c.ReleaseOutput(&held));
      holding = false;
    };
    auto take = [&]() {
      if (holding) return;
      if (c.AcquireOutput(&held) == StatusSuccess) {
        holding = true;
        heldCopy.assign(held.DataStart(), held.DataStart() + held.DataLength());
      }
    };
    std::size_t at = 0;
    while (at < s.size()) {
      const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(1 + rng() % 48, s.size() - at));
      const eVAV_Status st = Commit(&c, &s[at], n, -1.0, at + 1);
      if (st == StatusNoRoom) {
        release();
        if (c.CommitInput(nullptr, 0) != StatusSuccess) {
          ASSERT_TRUE(holding || c.QueuedFrames() == 0 || TakeOne(&c, &frames)) << round;
        }
        take();
        continue;
      }
      at += n;
      release();
      take();
    }
    // The end of the stream arrives while a frame is out.
    for (int guard = 0; guard < 100; ++guard) {
      const eVAV_Status st = c.CommitInput(nullptr, 1);
      release();
      take();
      if (st == StatusStreamFinished && !holding) break;
    }
    release();
    ASSERT_EQ(frames.size(), pictures.size()) << round;
    for (std::size_t n = 0; n < pictures.size(); ++n) EXPECT_EQ(frames[n].bytes, pictures[n]) << round << " " << n;
  }
}

// Hand-made H.261 pictures: a picture start code (00 01 0x), then bytes
// that hold none.
Bytes H261Picture(std::uint8_t temporalReference, std::size_t payload) {
  Bytes p = {0x00, 0x01, static_cast<std::uint8_t>(temporalReference >> 1),
             static_cast<std::uint8_t>((temporalReference & 1) << 7 | 0x08)};
  for (std::size_t i = 0; i < payload; ++i) p.push_back(static_cast<std::uint8_t>(0x21 + i % 9));
  return p;
}

TEST(PictureCodeFrameConstructor, JunkFirstThenOneFramePerPictureTheLastAtTheEnd) {
  H261FrameConstructor c;
  ASSERT_EQ(SetUpConstructor(&c, 4096), StatusSuccess);
  Bytes s(50, 0x77);  // no picture start in it
  std::vector<Bytes> pictures;
  for (std::uint8_t n = 0; n < 4; ++n) {
    pictures.push_back(H261Picture(n, 30 + n));
    Append(&s, pictures.back());
  }
  EXPECT_EQ(Commit(&c, s.data(), 50, 0.0, 1), StatusSyncNotFound);
  std::vector<Frame> frames;
  EXPECT_PRED1(Taken, Commit(&c, s.data() + 50, static_cast<std::uint32_t>(s.size() - 50), 1.0, 2));
  Drain(&c, &frames);
  EXPECT_EQ(frames.size(), 1u);  // one cut per commit
  Finish(&c, &frames);
  ASSERT_EQ(frames.size(), pictures.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].bytes, pictures[i]) << i;  // the last without added bytes
    EXPECT_EQ(frames[i].type, 0u);
  }
  EXPECT_DOUBLE_EQ(frames[0].start, 1.0);
  SplMediaData out;
  EXPECT_EQ(c.AcquireOutput(&out), StatusStreamFinished);
}

// After a seek the new data may start inside a picture: the next frame
// starts at the first picture start code.
TEST(PictureCodeFrameConstructor, AfterASeekAFrameStartsAtAPictureCode) {
  H261FrameConstructor c;
  ASSERT_EQ(SetUpConstructor(&c, 4096), StatusSuccess);
  Bytes s = H261Picture(0, 30);
  Append(&s, H261Picture(1, 31));
  EXPECT_PRED1(Taken, Commit(&c, s.data(), static_cast<std::uint32_t>(s.size()), 0.0, 1));
  std::vector<Frame> frames;
  Drain(&c, &frames);
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_EQ(c.DiscardPartialInput(), StatusSuccess);
  Bytes after(25, 0x66);  // the tail of some picture
  Append(&after, H261Picture(7, 37));
  Append(&after, H261Picture(8, 38));
  EXPECT_PRED1(Taken, Commit(&c, after.data(), static_cast<std::uint32_t>(after.size()), 5.0, 2));
  Finish(&c, &frames);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].bytes, H261Picture(7, 37));
  EXPECT_EQ(frames[2].bytes, H261Picture(8, 38));
}

// An H.263 QCIF intra picture header and filler without start codes.
Bytes H263Picture(std::uint32_t temporalReference) {
  BitPacker b;
  b.Put(0x20, 22);  // picture start code
  b.Put(temporalReference, 8);
  b.Put(2, 2);      // PTYPE bits 1-2: 1 0
  b.Put(0, 3);      // split screen, document camera, freeze release
  b.Put(2, 3);      // QCIF
  b.Put(0, 4);      // intra, no options
  Bytes p = b.Take();
  for (int i = 0; i < 30; ++i) p.push_back(0x55);
  return p;
}

// Junk and the first bytes of the first picture header in one unit: the
// junk is given up so the rest of the header fits.
TEST(PictureCodeFrameConstructor, JunkBeforeAPartialFirstHeaderIsGivenUp) {
  H263FrameConstructor c;
  ASSERT_EQ(SetUpConstructor(&c, 4096), StatusSuccess);
  Bytes s(4080, 0x55);
  const Bytes a = H263Picture(0), b = H263Picture(1);
  Append(&s, a);
  Append(&s, b);
  EXPECT_EQ(Commit(&c, s.data(), 4080 + 6, 0.0, 1), StatusNeedMoreData);
  EXPECT_NE(Commit(&c, s.data() + 4086, static_cast<std::uint32_t>(s.size() - 4086), 1.0, 2), StatusNoRoom);
  std::vector<Frame> frames;
  Finish(&c, &frames);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].bytes, a);
  EXPECT_EQ(frames[1].bytes, b);
  EXPECT_EQ(c.CurrentTrackInfo()->Video()->width, 176);
}

TEST(PictureCodeFrameConstructor, LastReadyFrameOutputHandsOutTheNewest) {
  LastReadyFrameOutput<H261FrameConstructor> c;
  ASSERT_EQ(SetUpConstructor(&c, 4096), StatusSuccess);
  SplMediaData out;
  EXPECT_EQ(c.AcquireOutput(&out), StatusNeedMoreData);
  Bytes s;
  for (std::uint8_t n = 0; n < 5; ++n) Append(&s, H261Picture(n, 20 + n));
  EXPECT_PRED1(Taken, Commit(&c, s.data(), static_cast<std::uint32_t>(s.size()), 0.0, 1));
  while (c.CommitInput(nullptr, 0) == StatusSuccess) {
  }
  ASSERT_EQ(c.ReadyFrames(), 4u);  // the fifth waits for the end of the stream
  std::vector<Frame> frames;
  ASSERT_TRUE(TakeOne(&c, &frames));
  EXPECT_EQ(frames.back().bytes, H261Picture(3, 23));
  ASSERT_TRUE(TakeOne(&c, &frames));
  EXPECT_EQ(frames.back().bytes, H261Picture(2, 22));
  // A frame handed out stays the one released while newer ones arrive.
  SplMediaData held;
  ASSERT_EQ(c.AcquireOutput(&held), StatusSuccess);
  EXPECT_EQ(Bytes(held.DataStart(), held.DataStart() + held.DataLength()), H261Picture(1, 21));
  while (c.CommitInput(nullptr, 1) == StatusSuccess) {
  }
  EXPECT_EQ(c.ReadyFrames(), 3u);
  ASSERT_EQ(StatusSuccess, c.ReleaseOutput(&held));
  EXPECT_EQ(c.ReadyFrames(), 2u);
  ASSERT_TRUE(TakeOne(&c, &frames));
  EXPECT_EQ(frames.back().bytes, H261Picture(4, 24));
  Drain(&c, &frames);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[3].bytes, H261Picture(0, 20));
}

// A cutter that answers success with a frame outside the buffer: nothing
// is queued and the commit fails.
class StrayFrameCutter : public FrameConstructor {
 public:
  eVAV_Status CutNextFrame(MediaData* data) override {
    EXPECT_EQ(StatusSuccess, data->AttachBuffer(stray_, sizeof stray_));
    EXPECT_EQ(StatusSuccess, data->SetDataLength(sizeof stray_));
    return StatusSuccess;
  }

 private:
  std::uint8_t stray_[8] = {};
};

TEST(FrameConstructor, FrameOutsideTheBufferIsRefused) {
  StrayFrameCutter c;
  ASSERT_EQ(SetUpConstructor(&c, 64), StatusSuccess);
  const std::uint8_t unit[4] = {1, 2, 3, 4};
  EXPECT_EQ(Commit(&c, unit, 4, 0.0, 1), StatusGeneralError);
  EXPECT_EQ(c.QueuedFrames(), 0u);
  SplMediaData out;
  EXPECT_EQ(c.AcquireOutput(&out), StatusNeedMoreData);
}

TEST(VideoConstructorBufferSize, SizesWithoutWrap) {
  EXPECT_EQ(VideoConstructorBufferSize(176, 144), 0x100000u);
  EXPECT_EQ(VideoConstructorBufferSize(720, 576), 720u * 576 * 4);
  EXPECT_EQ(VideoConstructorBufferSize(65536, 16384), FrameConstructor::MaxBufferSize);  // 2^32 x 4 would wrap to 0
}

}  // namespace
}  // namespace VAV

namespace VAV {
namespace {

// An audio constructor's view of the base: it cuts nothing itself, so the
// committed bytes stay unparsed for ParseAudioHeader.
class HoldingConstructor : public FrameConstructor {
 public:
  eVAV_Status CutNextFrame(MediaData*) override { return StatusNeedMoreData; }
  std::uint32_t Parse() const { return parseOffset_; }
};

TEST(FrameConstructor, ParseAudioHeaderMovesTheParseOffset) {
  Mpeg2TrackInfo track;
  track.kind = TrackKindMpegAudio;
  ASSERT_EQ(StatusSuccess, CreateStreamFormat(&track));
  HoldingConstructor c;
  ASSERT_EQ(SetUpConstructor(&c, 4096, &track), StatusSuccess);
  // Junk, then two MPEG-1 Layer III frames (128 kbit/s, 44.1 kHz, 417 bytes).
  Bytes b(10, 0x42);
  for (int i = 0; i < 2; ++i) {
    const Bytes h = {0xFF, 0xFB, 0x90, 0x00};
    Append(&b, h);
    b.resize(b.size() + 413, 0x11);
  }
  ASSERT_EQ(Commit(&c, b.data(), 200, -1.0, 1), StatusNeedMoreData);
  EXPECT_EQ(c.ParseAudioHeader(), StatusNeedMoreData);  // the second header is not here yet
  EXPECT_EQ(c.Parse(), 0u);
  ASSERT_EQ(Commit(&c, b.data() + 200, static_cast<std::uint32_t>(b.size() - 200), -1.0, 2), StatusNeedMoreData);
  ASSERT_EQ(c.ParseAudioHeader(), StatusSuccess);
  EXPECT_EQ(c.Parse(), 10u);
  const AudioStreamFormat* f = c.CurrentTrackInfo()->Audio();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->sampleRate, 44100);
  EXPECT_EQ(f->bitRate, 128000);
  EXPECT_EQ(f->channels, 2);
  EXPECT_EQ(f->streamCode, 320u);
  EXPECT_EQ(f->crcFlag, 0);
  EXPECT_EQ(track.Audio()->sampleRate, 0) << "the constructor works on its own copy";
}

}  // namespace
}  // namespace VAV

namespace VAV {
namespace {

TEST(FrameConstructor, UnitsWithoutPositionsKeepTheirOwnTimes) {
  FrameConstructor c;
  ASSERT_EQ(SetUpConstructor(&c, 64), StatusSuccess);
  const std::uint8_t a[6] = {1, 2, 3, 4, 5, 6};
  std::vector<Frame> frames;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(Commit(&c, a, 6, 1.0 + i, 0), StatusSuccess);  // no source position
    Drain(&c, &frames);
  }
  ASSERT_EQ(frames.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(frames[i].start, 1.0 + i) << i;
}

TEST(FrameConstructor, DiscardWithNothingQueuedFreesTheWholeBuffer) {
  FrameConstructor c;
  ASSERT_EQ(SetUpConstructor(&c, 64), StatusSuccess);
  const std::uint8_t a[64] = {};
  std::vector<Frame> frames;
  ASSERT_EQ(Commit(&c, a, 40, 0.0, 1), StatusSuccess);
  Drain(&c, &frames);
  EXPECT_EQ(c.DiscardPartialInput(), StatusSuccess);
  // All 64 bytes are free again.
  ASSERT_EQ(Commit(&c, a, 64, 1.0, 2), StatusSuccess);
  Drain(&c, &frames);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].bytes.size(), 64u);
}

}  // namespace
}  // namespace VAV
