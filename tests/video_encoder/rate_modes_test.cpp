// Rate modes on detailed material: "Bitrate restricted" (rate control 3)
// where its peak binds holds its own against constant rate at the same size
// and keeps its I pictures near their GOP's B pictures; where the peak never
// binds it codes its fixed quantisers untouched, the stream "Bitrate
// unrestricted" (rate control 2) codes in the level's buffer; and the two
// differ where the peak binds, unrestricted saying the level's rate and
// buffer in its header. Every stream is held to the buffering verifier, and
// ffmpeg and libmpeg2 show every picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "conformance.h"
#include "decoders.h"
#include "stream_util.h"
#include "test_support/files.h"
#include "video_encoder/mpeg2_encoder.h"

using VAV::StravenneParams;

namespace {

constexpr int kWidth = 720, kHeight = 576, kFrames = 45, kGop = 15, kKeyDistance = 3;
constexpr double kFps = 25.0;
constexpr size_t kFrameBytes = static_cast<size_t>(kWidth) * kHeight * 3 / 2;

StravenneParams ParamsFor(int rateControl, int32_t bitRate) {
  StravenneParams p;
  p.format.width = kWidth;
  p.format.height = kHeight;
  p.format.colorFormat = 5;
  p.format.frameRate = kFps;
  p.format.bitRate = bitRate;
  p.format.interlace = 0;
  p.profile = 4;
  p.level = 8;
  p.rateControl = rateControl;
  p.gopSize = kGop;
  p.ipDistance = kKeyDistance;
  p.threadCount = 2;
  return p;
}

double LumaPsnr(const uint8_t* a, const uint8_t* b) {
  double sum = 0;
  for (size_t i = 0; i < static_cast<size_t>(kWidth) * kHeight; ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    sum += d * d;
  }
  const double mse = sum / (static_cast<double>(kWidth) * kHeight);
  return mse <= 1e-9 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

struct Coded {
  std::vector<uint8_t> stream;
  venc_test::StreamFacts facts;
  venc_test::VbvReport vbv;
  double bits = 0;       // whole stream
  double psnr = 0;       // mean luma PSNR over the pictures ffmpeg shows
  double worstGap = -99;  // most an I picture lies below the mean of its GOP's B pictures, dB
  int ipictures = 0;
  bool measured = false;
  double leastBits = 0;  // the emptiest the buffer gets, a picture just removed
  double rate() const { return bits * kFps / kFrames; }
};

class RateModes : public ::testing::Test {
 protected:
  static test_support::TempDir* dir_;
  static std::vector<uint8_t> source_;

  // A fractal zoom, new detail at every scale in every picture, with a
  // little film grain: its B pictures predict poorly and its I pictures
  // cost much, so a tight peak has to be shared out across the types.
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir("venc-rate-modes");
    const std::string raw = dir_->path() + "/zoom.yuv";
    int status = -1;
    const std::string out = test_support::Shell(
        "ffmpeg -nostdin -v error -y -f lavfi -i 'mandelbrot=s=480x384:rate=25:end_pts=200,"
        "scale=720:576:flags=bicubic,noise=alls=2:allf=t,format=yuv420p' -frames:v " +
            std::to_string(kFrames) + " -f rawvideo " + raw + " 2>&1",
        &status);
    ASSERT_EQ(status, 0) << out;
    source_ = test_support::ReadBytes(raw);
    ASSERT_EQ(source_.size(), kFrameBytes * kFrames);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    source_.clear();
  }

  // Codes the clip once for each mode and rate; with `measure` also decodes
  // it with ffmpeg and measures it against the source.
  static const Coded& Encode(int rateControl, int32_t bitRate, bool measure = true) {
    static std::map<std::pair<int, int32_t>, Coded> coded;
    const auto key = std::make_pair(rateControl, bitRate);
    if (const auto it = coded.find(key); it != coded.end()) {
      if (measure && !it->second.measured) Measure(it->second);
      return it->second;
    }
    Coded& c = coded[key];
    const auto r = venc_test::EncodeFrames(ParamsFor(rateControl, bitRate), kFrames, &source_);
    EXPECT_TRUE(r.ok) << r.status;
    c.stream = r.stream;
    c.facts = venc_test::ParseStream(c.stream);
    c.vbv = venc_test::CheckVbv(c.stream);
    c.bits = static_cast<double>(c.stream.size()) * 8;
    // The buffer as the encoder sees it: full at the start, filling at the
    // header's rate up to full after each picture leaves.
    const auto intervals = venc_test::RemovalIntervals(c.facts);
    double fullness = c.facts.seq.vbvBits;
    c.leastBits = fullness;
    for (size_t n = 0; n < c.facts.pictures.size(); ++n) {
      const auto& p = c.facts.pictures[n];
      if (n > 0) fullness = std::min(c.facts.seq.vbvBits, fullness + c.facts.seq.bitRate * intervals[n - 1]);
      fullness -= static_cast<double>(p.end - p.headerOffset) * 8;
      c.leastBits = std::min(c.leastBits, fullness);
    }
    if (measure) Measure(c);
    return c;
  }

  static void Measure(Coded& c) {
    c.measured = true;
    const std::string m2v = dir_->path() + "/s.m2v", yuv = dir_->path() + "/d.yuv";
    EXPECT_TRUE(test_support::WriteFile(m2v, std::string(c.stream.begin(), c.stream.end())));
    int status = -1;
    const std::string err = test_support::Shell(
        "ffmpeg -nostdin -v error -xerror -y -f mpegvideo -i " + m2v + " -f rawvideo -pix_fmt yuv420p " + yuv + " 2>&1",
        &status);
    EXPECT_EQ(status, 0) << err;
    const auto decoded = test_support::ReadBytes(yuv);
    EXPECT_EQ(decoded.size(), kFrameBytes * kFrames);
    if (decoded.size() != kFrameBytes * kFrames) return;
    std::vector<double> psnr(kFrames);
    for (int n = 0; n < kFrames; ++n) {
      psnr[static_cast<size_t>(n)] = LumaPsnr(source_.data() + n * kFrameBytes, decoded.data() + n * kFrameBytes);
      c.psnr += psnr[static_cast<size_t>(n)] / kFrames;
    }
    // Each GOP starts at its I picture; a picture's display position is the
    // pictures coded before its GOP plus its temporal_reference.
    const auto& pics = c.facts.pictures;
    for (size_t s = 0; s < pics.size();) {
      size_t e = s + 1;
      while (e < pics.size() && pics[e].type != 1) ++e;
      double sumB = 0;
      int countB = 0;
      for (size_t k = s; k < e; ++k) {
        const size_t shown = s + static_cast<size_t>(pics[k].temporalReference);
        if (pics[k].type == 3 && shown < psnr.size()) sumB += psnr[shown], ++countB;
      }
      const size_t iShown = s + static_cast<size_t>(pics[s].temporalReference);
      if (pics[s].type == 1 && countB > 0 && iShown < psnr.size()) {
        c.worstGap = std::max(c.worstGap, sumB / countB - psnr[iShown]);
        ++c.ipictures;
      }
      s = e;
    }
  }

  static void Print(const char* label, const Coded& c) {
    std::printf("%-34s %6.0f kbit/s (header %5.0f), buffer least %7.0f of %7.0f bits, PSNR %.2f dB, "
                "worst I below its GOP's B %5.2f dB\n",
                label, c.rate() / 1000, c.facts.seq.bitRate / 1000, c.leastBits, c.facts.seq.vbvBits, c.psnr,
                c.worstGap);
  }

  static void ExpectConforming(const Coded& c, bool constantRate, const std::string& label) {
    EXPECT_TRUE(c.vbv.faults.empty()) << label << "\n" << venc_test::Join(c.vbv.faults);
    EXPECT_EQ(c.vbv.constantRate, constantRate) << label;
    const auto level = venc_test::CheckLevel(c.stream);
    EXPECT_TRUE(level.empty()) << label << "\n" << venc_test::Join(level);
    if (!constantRate) venc_test::ExpectDecodersShowEveryPicture(c.stream, kFrames, label);
  }
};

test_support::TempDir* RateModes::dir_ = nullptr;
std::vector<uint8_t> RateModes::source_;

}  // namespace

// Peaks well below what the fixed quantisers spend: restricted rate against
// constant rate coded to the same size.
TEST_F(RateModes, RestrictedAtABindingPeakMatchesConstantRate) {
  for (const int32_t peak : {3000000, 4000000}) {
    const std::string label = "restricted at " + std::to_string(peak / 1000) + " kbit/s";
    const Coded& restricted = Encode(VAV::RateVariable, peak);
    Print(label.c_str(), restricted);
    ExpectConforming(restricted, false, label);
    // The peak binds: the fixed quantisers would have spent more.
    const Coded& unrestricted = Encode(VAV::RateUnrestricted, peak, false);
    EXPECT_GT(unrestricted.bits, 1.15 * restricted.bits) << label;

    // Constant rate fills its buffer half-way before the first picture, the
    // restricted one full: a second pass makes the sizes meet.
    const double seconds = kFrames / kFps;
    auto rateFor = [](double bitsPerSecond) { return static_cast<int32_t>(bitsPerSecond / 400) * 400; };
    const Coded& first = Encode(VAV::RateConstant, rateFor(restricted.bits / seconds), false);
    const Coded& constant = Encode(VAV::RateConstant, rateFor((2 * restricted.bits - first.bits) / seconds));
    Print(("constant rate, the size of " + label).c_str(), constant);
    EXPECT_NEAR(constant.bits / restricted.bits, 1.0, 0.02) << label;
    ExpectConforming(constant, true, label + ", constant");

    EXPECT_GE(restricted.psnr, constant.psnr - 0.3) << label;
    EXPECT_GE(restricted.ipictures, kFrames / kGop - 1) << label;
    EXPECT_LE(restricted.worstGap, 3.0) << label;
  }
}

// A peak the fixed quantisers never reach (the level's most): restricted
// codes them untouched, the very stream unrestricted codes, whose buffer is
// the level's. At a binding peak the two differ, and unrestricted says the
// level's rate and buffer.
TEST_F(RateModes, RestrictedAndUnrestrictedPartWhereThePeakBinds) {
  const int32_t levelMost = 15000000;
  const Coded& free = Encode(VAV::RateVariable, levelMost);
  Print("restricted at the level's most", free);
  ExpectConforming(free, false, "restricted at the level's most");
  EXPECT_GT(free.leastBits, 0.3 * free.facts.seq.vbvBits);
  const Coded& unrestricted = Encode(VAV::RateUnrestricted, 4000000, false);
  EXPECT_TRUE(free.stream == unrestricted.stream);
  EXPECT_EQ(unrestricted.facts.seq.bitRate, levelMost);
  EXPECT_EQ(unrestricted.facts.seq.vbvBits, 112 * 16384.0);
  EXPECT_TRUE(unrestricted.vbv.faults.empty()) << venc_test::Join(unrestricted.vbv.faults);

  const Coded& restricted = Encode(VAV::RateVariable, 4000000, false);
  EXPECT_EQ(restricted.facts.seq.bitRate, 4000000);
  EXPECT_FALSE(restricted.stream == unrestricted.stream);
}
