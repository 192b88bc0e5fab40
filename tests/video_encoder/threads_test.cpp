// Band threads: intra output does not depend on the thread count, output
// with motion is reproducible for each count, and a re-setup with fewer threads leaves the surplus workers out of the picture.
#include <gtest/gtest.h>

#include "stream_util.h"
#include "video_encoder/mpeg2_encoder.h"

using VAV::StravenneParams;
using venc_test::EncodeFrames;

namespace {

StravenneParams Sd(int threads) {
  StravenneParams p;
  p.format.width = 720;
  p.format.height = 576;
  p.format.bitRate = 6000000;
  p.profile = 4;
  p.level = 8;
  p.gopSize = 1;
  p.ipDistance = 1;
  p.threadCount = static_cast<uint32_t>(threads);
  return p;
}

}  // namespace

TEST(BandThreads, IntraOutputIsIdenticalForAnyThreadCount) {
  // The threads also share the copy of each input picture; a size that is
  // no multiple of 16 has padding rows and columns for the last strip to fill.
  const int sizes[][2] = {{720, 576}, {706, 562}};
  for (const auto& size : sizes) {
    std::vector<uint8_t> reference;
    for (int threads : {1, 2, 3, 8}) {
      StravenneParams p = Sd(threads);
      p.format.interlace = 0;
      p.format.width = size[0];
      p.format.height = size[1];
      const auto r = EncodeFrames(p, 3);
      ASSERT_TRUE(r.ok) << r.status;
      if (threads == 1) {
        reference = r.stream;
        ASSERT_FALSE(reference.empty());
      } else {
        EXPECT_EQ(r.stream, reference) << size[0] << "x" << size[1] << ", " << threads << " threads";
      }
    }
  }
}

TEST(BandThreads, MotionCodedOutputIsReproducible) {
  // With motion the bands differ by design (a band's first row takes no
  // predictor from the row above, which another band codes), so the output
  // depends on the thread count; for one count it must never vary from run
  // to run, whatever the workers' timing.
  struct Case {
    int interlace, fieldPictures, color, gop, keyDistance;
  };
  const Case cases[] = {{0, 0, 5, 6, 3}, {2, 1, 6, 1, 1}, {2, 0, 5, 4, 2}};
  for (const auto& c : cases) {
    for (int threads : {3, 8}) {
      StravenneParams p = Sd(threads);
      p.format.interlace = c.interlace;
      p.fieldPictures = c.fieldPictures;
      p.format.colorFormat = c.color;
      p.gopSize = c.gop;
      p.ipDistance = c.keyDistance;
      const auto first = EncodeFrames(p, 5);
      const auto second = EncodeFrames(p, 5);
      ASSERT_TRUE(first.ok && second.ok);
      ASSERT_FALSE(first.stream.empty());
      EXPECT_EQ(first.stream, second.stream) << threads << " threads";
    }
  }
}

TEST(BandThreads, NoisePicturesRestartedAsIAreReproducible) {
  // Independent noise makes every P picture mostly intra: the bands stop
  // early, wherever the others are, and the picture is coded again as I.
  const int w = 352, h = 288, frames = 7;
  std::vector<uint8_t> raw(static_cast<size_t>(frames) * w * h * 3 / 2);
  uint32_t state = 99;
  for (uint8_t& v : raw) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<uint8_t>(16 + (state >> 24) % 224);
  }
  StravenneParams p = Sd(8);
  p.format.width = w;
  p.format.height = h;
  p.format.interlace = 0;
  p.gopSize = 15;
  p.ipDistance = 3;
  const auto first = EncodeFrames(p, frames, &raw);
  const auto second = EncodeFrames(p, frames, &raw);
  ASSERT_TRUE(first.ok && second.ok);
  ASSERT_FALSE(first.stream.empty());
  EXPECT_EQ(first.stream, second.stream);
}

TEST(BandThreads, FewerThreadsAfterReSetup) {
  const auto single = EncodeFrames(Sd(1), 2);
  ASSERT_TRUE(single.ok);
  VAV::MPEG2VideoEncoder enc;
  StravenneParams p = Sd(8);
  ASSERT_EQ(enc.SetupWithDcPrecision(&p, -1), VAV::StatusSuccess);
  EXPECT_EQ(enc.Encoder()->ActiveThreads(), 8);
  p = Sd(2);
  ASSERT_EQ(enc.SetupWithDcPrecision(&p, -1), VAV::StatusSuccess);
  EXPECT_EQ(enc.Encoder()->ActiveThreads(), 2);
  VAV::VideoData pic;
  pic.SetupFormat(720, 576, 5, 0, 0);
  pic.AllocateImage();
  std::vector<uint8_t> stream;
  for (int n = 0; n < 2; ++n) {
    venc_test::FillPattern(pic, n);
    VAV::MediaData out(4 << 20);
    ASSERT_EQ(enc.ProcessFrame(&pic, &out), VAV::StatusSuccess);
    stream.insert(stream.end(), out.DataStart(), out.DataStart() + out.DataLength());
  }
  // The drain ends the sequence, as EncodeFrames does.
  for (;;) {
    VAV::MediaData out(4 << 20);
    const VAV::eVAV_Status s = enc.ProcessFrame(nullptr, &out);
    if (s == VAV::StatusNeedMoreData) break;
    ASSERT_EQ(s, VAV::StatusSuccess);
    stream.insert(stream.end(), out.DataStart(), out.DataStart() + out.DataLength());
  }
  EXPECT_EQ(stream, single.stream);
}

TEST(BandThreads, AWorkerWhoseEventsFailEndsWithoutCoding) {
  // A start event that cannot be waited on: the worker ends without touching
  // the encoder (null here); the bands go to the threads that claim them, so
  // the picture loop codes its share.
  VAV::WorkerRecord w{};
  w.index = 1;
  w.encoder = nullptr;
  VAV::SysEventClear(&w.start);
  ASSERT_EQ(VAV::SysEventCreate(&w.quit, 0, 0), VAV::StatusSuccess);
  EXPECT_EQ(VAV::MPEG2VideoEncoderBase::SliceWorkerProc(&w), 1u);
  VAV::SysEventDelete(&w.quit);
}
