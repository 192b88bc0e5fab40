// Flashes and cuts: pictures whose right reference differs from the wrong
// one mostly in brightness (a black/white strobe, a white flash just after a
// cut on textured pictures, one picture of the old scene there instead, a
// cut between the two fields of a frame, also at a rate where every field
// codes less than the largest quantiser, and on heavy grain). Each
// stream is decoded by ffmpeg and compared with its source picture for
// picture (field for field where fields are coded); it is held to the
// buffering verifier and decoded whole by ffmpeg and mpeg2dec.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "conformance.h"
#include "decoders.h"
#include "stream_util.h"
#include "test_support/files.h"
#include "video_encoder/mpeg2_encoder.h"

namespace {

constexpr int kW = 720, kH = 576;
constexpr size_t kLuma = static_cast<size_t>(kW) * kH;
constexpr size_t kFrame = kLuma * 3 / 2;

enum class Source {
  Strobe,    // flat pictures alternating Y 16 and 235
  CutFlash,  // textured scene A, a cut to textured scene B, a flat white picture right after the cut
  CutInsert,  // the same with one picture of scene A in the flash's place (a cut back for one picture)
  FieldCut,  // scene A, one frame whose top field is A and bottom field B, then B
  GrainFieldCut,  // the same on heavy grain, where every prediction and intra coding are costly
};

struct Case {
  const char* name;
  Source source;
  int32_t bitRate;
  int gop, keyDistance;
  int fieldPictures;
  int frames;
  double floor;  // luma PSNR no picture (field) goes below
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Every picture (field) lies within this of the clip's median, and above the
// case's floor: a picture shown from the wrong reference lies 15 to 45 dB
// below (flat pictures are coded exactly, textured ones at 2 Mbit/s at
// about 30 dB).
constexpr double kWithin = 6.0;

const Case kCases[] = {
    {"strobe_m3_1500k", Source::Strobe, 1500000, 12, 3, 0, 11, 40},
    {"strobe_m3_2000k", Source::Strobe, 2000000, 12, 3, 0, 11, 40},
    {"strobe_m1_1500k", Source::Strobe, 1500000, 12, 1, 0, 11, 40},
    {"strobe_m1_2000k", Source::Strobe, 2000000, 12, 1, 0, 11, 40},
    {"cut_flash_m3_2000k", Source::CutFlash, 2000000, 12, 3, 0, 16, 25},
    {"cut_flash_m1_2000k", Source::CutFlash, 2000000, 12, 1, 0, 16, 25},
    // The flash's B picture, all intra, takes over twice its target and
    // more than its time's bits, the buffer well able to carry it.
    {"cut_flash_m3_1500k", Source::CutFlash, 1500000, 12, 3, 0, 16, 25},
    {"cut_flash_m3_1000k", Source::CutFlash, 1000000, 12, 3, 0, 16, 25},
    // Here the buffer holds it but not with room for the next I picture:
    // it codes less, keeping its intra macroblocks.
    {"cut_flash_m3_600k", Source::CutFlash, 600000, 12, 3, 0, 16, 25},
    // A textured picture neither anchor shows, coded in a B picture: over
    // twice its target and its time's bits, which the buffer carries.
    {"cut_insert_m3_2000k", Source::CutInsert, 2000000, 12, 3, 0, 16, 25},
    {"cut_insert_m3_1500k", Source::CutInsert, 1500000, 12, 3, 0, 16, 25},
    {"cut_insert_m3_1000k", Source::CutInsert, 1000000, 12, 3, 0, 16, 25},
    {"field_cut_gop1_2000k", Source::FieldCut, 2000000, 1, 1, 1, 8, 25},
    // Every field codes less here: the cut field as the I fields do.
    {"field_cut_gop1_1000k", Source::FieldCut, 1000000, 1, 1, 1, 8, 25},
    {"field_cut_m1_2000k", Source::FieldCut, 2000000, 12, 1, 1, 8, 25},
    // Heavy grain: every field codes less at the largest quantiser; the cut
    // field, as an intra field, takes more than the room kept for the next I
    // frame at its least, but within what the next I field alone needs (its
    // second field can skip every macroblock).
    {"field_cut_grain_gop1_600k", Source::GrainFieldCut, 600000, 1, 1, 1, 8, 20},
    {"field_cut_grain_m3_500k", Source::GrainFieldCut, 500000, 12, 3, 1, 8, 20},
    // Lower, the P frame after the cut (both its reference fields the old
    // scene) fits no I frame: its first field keeps its intra macroblocks as
    // an I field does, and the B fields before it, coding less down to
    // every macroblock skipped, repeat the backward anchor's new scene.
    {"field_cut_grain_m3_400k", Source::GrainFieldCut, 400000, 12, 3, 1, 8, 20},
    {"field_cut_grain_m3_300k", Source::GrainFieldCut, 300000, 12, 3, 1, 8, 20},
    // The first fields after the cut code less down to every macroblock
    // skipped: their own parity's reference is the old scene, the other
    // field the new one.
    {"field_cut_grain_m1_600k", Source::GrainFieldCut, 600000, 12, 1, 1, 8, 20},
    {"field_cut_grain_m1_400k", Source::GrainFieldCut, 400000, 12, 1, 1, 8, 20},
};

std::vector<uint8_t> Flat(int y) {
  std::vector<uint8_t> f(kFrame, 128);
  std::fill(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(kLuma), static_cast<uint8_t>(y));
  return f;
}

double Psnr(const uint8_t* a, const uint8_t* b, int firstRow, int rowStep) {
  double sum = 0;
  int rows = 0;
  for (int y = firstRow; y < kH; y += rowStep, ++rows) {
    for (int x = 0; x < kW; ++x) {
      const double d = static_cast<double>(a[y * kW + x]) - b[y * kW + x];
      sum += d * d;
    }
  }
  const double mse = sum / (static_cast<double>(kW) * rows);
  return mse <= 1e-9 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

class Flashes : public ::testing::TestWithParam<Case> {
 protected:
  static std::unique_ptr<test_support::TempDir> scratch_;
  static std::vector<uint8_t> sceneA_, sceneB_, grainA_, grainB_;

  static void SetUpTestSuite() {
    scratch_ = std::make_unique<test_support::TempDir>("venc-flash");
    ASSERT_FALSE(scratch_->path().empty());
    // Two textured scenes with grain, unlike each other.
    auto scene = [](const std::string& lavfi, const std::string& file, int grain = 12) {
      int status = -1;
      const std::string out = test_support::Shell("ffmpeg -nostdin -v error -y -f lavfi -i \"" + lavfi +
                                                      ",noise=alls=" + std::to_string(grain) +
                                                      ":allf=t\" -frames:v 16 -pix_fmt yuv420p "
                                                      "-f rawvideo " + file + " 2>&1",
                                                  &status);
      EXPECT_EQ(status, 0) << out;
      return test_support::ReadBytes(file);
    };
    sceneA_ = scene("testsrc2=size=720x576:rate=25", scratch_->path() + "/a.yuv");
    sceneB_ = scene("mandelbrot=size=720x576:rate=25", scratch_->path() + "/b.yuv");
    grainA_ = scene("testsrc2=size=720x576:rate=25", scratch_->path() + "/ga.yuv", 25);
    grainB_ = scene("mandelbrot=size=720x576:rate=25", scratch_->path() + "/gb.yuv", 25);
  }
  static void TearDownTestSuite() { scratch_.reset(); }

  static std::vector<uint8_t> Clip(const Case& c) {
    std::vector<uint8_t> clip;
    auto frameOf = [](const std::vector<uint8_t>& scene, int n) {
      return std::vector<uint8_t>(scene.begin() + static_cast<std::ptrdiff_t>(n * kFrame),
                                  scene.begin() + static_cast<std::ptrdiff_t>((n + 1) * kFrame));
    };
    for (int n = 0; n < c.frames; ++n) {
      std::vector<uint8_t> f;
      switch (c.source) {
        case Source::Strobe:
          f = Flat(n % 2 ? 235 : 16);
          break;
        case Source::CutFlash:
          f = n == 7 ? Flat(235) : frameOf(n < 6 ? sceneA_ : sceneB_, n);
          break;
        case Source::CutInsert:
          f = frameOf(n < 6 || n == 7 ? sceneA_ : sceneB_, n);
          break;
        case Source::FieldCut:
        case Source::GrainFieldCut: {
          const bool grain = c.source == Source::GrainFieldCut;
          f = frameOf(n <= 4 ? (grain ? grainA_ : sceneA_) : (grain ? grainB_ : sceneB_), n);
          if (n == 4) {
            // The bottom field already shows the next scene (luma and both
            // chroma planes, every other row).
            const std::vector<uint8_t> b = frameOf(grain ? grainB_ : sceneB_, n);
            for (int y = 1; y < kH; y += 2) {
              std::copy_n(b.begin() + y * kW, kW, f.begin() + y * kW);
            }
            for (int p = 0; p < 2; ++p) {
              const size_t base = kLuma + static_cast<size_t>(p) * kLuma / 4;
              for (int y = 1; y < kH / 2; y += 2) {
                std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(base + y * kW / 2), kW / 2,
                            f.begin() + static_cast<std::ptrdiff_t>(base + y * kW / 2));
              }
            }
          }
          break;
        }
      }
      clip.insert(clip.end(), f.begin(), f.end());
    }
    return clip;
  }
};

std::unique_ptr<test_support::TempDir> Flashes::scratch_;
std::vector<uint8_t> Flashes::sceneA_, Flashes::sceneB_, Flashes::grainA_, Flashes::grainB_;

TEST_P(Flashes, EveryPictureShowsItsOwnSource) {
  const Case& c = GetParam();
  ASSERT_EQ(sceneA_.size(), 16 * kFrame);
  ASSERT_EQ(sceneB_.size(), 16 * kFrame);
  ASSERT_EQ(grainA_.size(), 16 * kFrame);
  ASSERT_EQ(grainB_.size(), 16 * kFrame);
  const std::vector<uint8_t> source = Clip(c);

  VAV::StravenneParams p;
  p.format.width = kW;
  p.format.height = kH;
  p.format.colorFormat = 5;
  p.format.frameRate = 25.0;
  p.format.bitRate = c.bitRate;
  p.format.interlace = c.fieldPictures ? 2 : 0;
  p.fieldPictures = c.fieldPictures;
  p.rateControl = VAV::RateConstant;
  p.gopSize = c.gop;
  p.ipDistance = c.keyDistance;
  p.threadCount = 2;
  p.profile = 4;
  p.level = 8;
  std::string warning;
  const venc_test::EncodeResult r = venc_test::EncodeFrames(
      p, c.frames, &source, -1, {}, [&](VAV::MPEG2VideoEncoderBase& e) { warning = e.TakeBufferWarning(); });
  ASSERT_TRUE(r.ok) << r.status;
  // Every case holds its buffer and shows every field's own scene: nothing
  // to warn of.
  EXPECT_EQ(warning, "");

  const auto vbv = venc_test::CheckVbv(r.stream);
  EXPECT_TRUE(vbv.faults.empty()) << venc_test::Join(vbv.faults);
  venc_test::ExpectDecodersShowEveryPicture(r.stream, c.frames, c.name);

  const std::string m2v = scratch_->path() + "/" + c.name + ".m2v";
  const std::string yuv = scratch_->path() + "/" + c.name + ".yuv";
  ASSERT_TRUE(test_support::WriteFile(m2v, std::string(r.stream.begin(), r.stream.end())));
  int status = -1;
  const std::string err = test_support::Shell(
      "ffmpeg -nostdin -v error -y -f mpegvideo -i " + m2v + " -f rawvideo -pix_fmt yuv420p " + yuv + " 2>&1", &status);
  ASSERT_EQ(status, 0) << err;
  const std::vector<uint8_t> decoded = test_support::ReadBytes(yuv);
  ASSERT_EQ(decoded.size(), source.size());

  // Per picture, or per field (top, bottom) where fields are coded.
  std::vector<double> psnr;
  std::string line;
  for (int n = 0; n < c.frames; ++n) {
    const uint8_t* a = source.data() + n * kFrame;
    const uint8_t* b = decoded.data() + n * kFrame;
    for (int part = 0; part < (c.fieldPictures ? 2 : 1); ++part) {
      psnr.push_back(c.fieldPictures ? Psnr(a, b, part, 2) : Psnr(a, b, 0, 1));
      char text[16];
      std::snprintf(text, sizeof text, " %.1f", psnr.back());
      line += text;
    }
  }
  std::vector<double> sorted = psnr;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2];
  std::printf("%s: %zu bytes, luma PSNR%s\n", c.name, r.stream.size(), line.c_str());
  for (size_t k = 0; k < psnr.size(); ++k) {
    EXPECT_GE(psnr[k], std::max(c.floor, median - kWithin)) << c.name << (c.fieldPictures ? " field " : " picture ") << k
                                         << " against a median of " << median << ":" << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Flashes, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
