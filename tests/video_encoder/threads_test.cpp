// Band threads: intra output does not depend on the thread count, output
// with motion is reproducible for each count, and a re-setup with fewer threads leaves the surplus workers out of the picture.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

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

// `bytes` of independent noise, 16..239.
std::vector<uint8_t> Noise(size_t bytes, uint32_t seed) {
  std::vector<uint8_t> raw(bytes);
  for (uint8_t& v : raw) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<uint8_t>(16 + (seed >> 24) % 224);
  }
  return raw;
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
  const std::vector<uint8_t> raw = Noise(static_cast<size_t>(frames) * w * h * 3 / 2, 99);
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

TEST(BandThreads, DecidingBeforeCodingLeavesTheStreamUnchanged) {
  // A P band may choose all its macroblocks before coding any; its choices
  // then follow the vector predictors the coding will leave (after one or
  // two vectors, intra macroblocks and skips). Texture moving by frame and,
  // interlaced, by field; a noise burst that restarts P pictures as I; a
  // scene of texture and noise moving together back and forth across a
  // column of skipped or intra macroblocks (a vector carried over it finds
  // the noise's motion); then half-new pictures. Every way of deciding gives
  // the same stream.
  const int w = 176, h = 144, frames = 16;
  const size_t frameBytes = static_cast<size_t>(w) * h * 3 / 2;
  std::vector<uint8_t> raw(frameBytes * frames, 128);
  const int nw = w + 64, nh = h + 32;
  const std::vector<uint8_t> noise = Noise(static_cast<size_t>(nw) * nh * 3, 7);
  auto texture = [](int x, int y) {
    return static_cast<uint8_t>(128 + 60 * std::sin(x * 0.21 + y * 0.05) + 40 * std::cos(y * 0.17 - x * 0.03));
  };
  for (int n = 0; n < frames; ++n) {
    uint8_t* f = raw.data() + n * frameBytes;
    const uint8_t* burst = noise.data() + static_cast<size_t>(n % 3) * nw * nh;
    const int shift = n % 2;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        uint8_t v = 0;
        if (n < 5) {
          v = texture(x - 3 * n - (y & 1) * 2 * n, y - n);
        } else if (n < 7) {
          v = burst[static_cast<size_t>(y) * nw + x];
        } else if (n < 13) {
          // Texture, then one macroblock still (flat, so skipped) or new
          // noise (intra) row by row, then noise moving with the texture.
          const bool still = (y / 16) % 2 == 0;
          v = x < 112   ? texture(x - 7 * shift, y - 3 * shift)
              : x < 128 ? (still ? 128 : noise[static_cast<size_t>(1 + n % 2) * nw * nh + y * nw + x])
                        : noise[static_cast<size_t>(y + 16 - 3 * shift) * nw + x + 16 - 7 * shift];
        } else {
          v = x < w / 2 ? texture(x + 2 * n, y) : burst[static_cast<size_t>(y) * nw + x];
        }
        f[y * w + x] = v;
      }
    }
  }
  using Mode = VAV::MPEG2VideoEncoderBase::DecideFirst;
  struct Case {
    int interlace, fieldPictures, keyDistance, threads;
  };
  const Case cases[] = {{0, 0, 1, 1}, {0, 0, 3, 3}, {2, 0, 1, 1}, {2, 0, 1, 3}, {2, 1, 1, 1}, {2, 1, 2, 3}};
  for (const Case& c : cases) {
    StravenneParams p = Sd(c.threads);
    p.format.width = w;
    p.format.height = h;
    p.format.bitRate = 400000;
    p.format.interlace = c.interlace;
    p.fieldPictures = c.fieldPictures;
    p.gopSize = 30;
    p.ipDistance = c.keyDistance;
    const std::string name = "interlace " + std::to_string(c.interlace) + ", field pictures " +
                             std::to_string(c.fieldPictures) + ", M " + std::to_string(c.keyDistance) + ", " +
                             std::to_string(c.threads) + " threads";
    const auto never = EncodeFrames(p, frames, &raw, -1, [](auto& e) { e.SetDecideFirst(Mode::Never); });
    ASSERT_TRUE(never.ok) << name;
    // The fixture holds P pictures kept and P pictures restarted as I.
    int restarted = 0, predicted = 0;
    const auto pictures = venc_test::ParsePictures(never.stream);
    for (size_t i = 1; i < pictures.size(); ++i) {
      restarted += pictures[i].type == 1;
      predicted += pictures[i].type == 2;
    }
    EXPECT_GE(restarted, 1) << name;
    EXPECT_GE(predicted, 2) << name;
    for (Mode mode : {Mode::Always, Mode::Adaptive}) {
      const auto r = EncodeFrames(p, frames, &raw, -1, [mode](auto& e) { e.SetDecideFirst(mode); });
      ASSERT_TRUE(r.ok) << name;
      EXPECT_TRUE(r.stream == never.stream) << name << ", mode " << static_cast<int>(mode);
    }
  }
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
  ASSERT_EQ(VAV::StatusSuccess, pic.SetupFormat(720, 576, 5, 0, 0));
  ASSERT_EQ(VAV::StatusSuccess, pic.AllocateImage());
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
  EXPECT_EQ(VAV::MPEG2VideoEncoderBase::SliceWorkerProc(&w), 1u);
}

TEST(BandThreads, DoomedIntraAttemptsStopWithoutChangingTheStream) {
  // Noise at a low rate: each I picture overshoots and is coded again at
  // higher quantisers; an attempt sure to be coded again stops coding once
  // its bands' bits pass the bound, wherever the other bands are. Frame and
  // field pictures, one band and several; the stream is the same as with
  // every attempt coded to its end.
  const int w = 352, h = 288, frames = 4;
  const std::vector<uint8_t> raw = Noise(static_cast<size_t>(frames) * w * h * 3 / 2, 5);
  struct Case {
    int interlace, fieldPictures, threads, bitRate;
  };
  const Case cases[] = {{0, 0, 1, 1500000}, {0, 0, 3, 1500000}, {2, 1, 1, 1500000}, {2, 1, 3, 1500000},
                        {0, 0, 1, 4000000}};
  for (const Case& c : cases) {
    StravenneParams p = Sd(c.threads);
    p.format.width = w;
    p.format.height = h;
    p.format.bitRate = c.bitRate;
    p.format.interlace = c.interlace;
    p.fieldPictures = c.fieldPictures;
    const std::string name = "interlace " + std::to_string(c.interlace) + ", field pictures " +
                             std::to_string(c.fieldPictures) + ", " + std::to_string(c.threads) + " threads, " +
                             std::to_string(c.bitRate) + " bit/s";
    const auto full = EncodeFrames(p, frames, &raw, -1, [](auto& e) { e.SetStopDoomedIntra(false); });
    ASSERT_TRUE(full.ok) << name;
    int stops = 0;
    const auto r = EncodeFrames(p, frames, &raw, -1, {}, [&stops](auto& e) { stops = e.DoomedIntraStops(); });
    ASSERT_TRUE(r.ok) << name;
    EXPECT_GE(stops, 1) << name;
    EXPECT_TRUE(r.stream == full.stream) << name;
  }
}
