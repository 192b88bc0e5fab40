// End to end: short synthetic clips from ffmpeg's lavfi sources are encoded
// and the streams judged by two independent decoders (ffmpeg and libmpeg2's
// mpeg2dec): no complaint, the same number of frames, and pictures close to
// what went in. Constant-rate streams are also held to their bit rate and to
// the video buffering verifier.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "conformance.h"
#include "stream_util.h"
#include "test_support/files.h"
#include "video_encoder/mpeg2_encoder.h"

using VAV::StravenneParams;

namespace {

struct RunResult {
  int exitCode = -1;
  std::string err;
};

// Runs a shell command; stderr is collected, stdout goes where the command says.
RunResult RunCommand(const std::string& command, const std::string& dir) {
  const std::string errFile = dir + "/stderr.txt";
  RunResult r;
  const int status = std::system((command + " 2>" + errFile).c_str());
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream f(errFile, std::ios::binary);
  r.err.assign(std::istreambuf_iterator<char>(f), {});
  return r;
}

std::vector<uint8_t> ReadFile(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void WriteFile(const std::string& name, const std::vector<uint8_t>& data) {
  std::ofstream f(name, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

double Psnr(const uint8_t* a, size_t aStride, const uint8_t* b, size_t bStride, int w, int h) {
  double sum = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double d = static_cast<double>(a[y * aStride + x]) - b[y * bStride + x];
      sum += d * d;
    }
  }
  const double mse = sum / (static_cast<double>(w) * h);
  return mse <= 1e-9 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

struct Case {
  const char* name;
  int width, height;
  int chroma;  // 420 or 422
  int interlace, fieldPictures, rateControl;
  int gop, keyDistance, threads, frames;
  int32_t bitRate;
  double minPsnr;  // luma, every frame
  int searchMethod = 0;  // 0: the encoder's default
};

class VideoEncoderE2E : public ::testing::Test {
 protected:
  static std::unique_ptr<test_support::TempDir> scratch_;
  static std::string dir_;
  static void SetUpTestSuite() {
    scratch_ = std::make_unique<test_support::TempDir>("venc-e2e");
    dir_ = scratch_->path();
    ASSERT_FALSE(dir_.empty());
  }
  static void TearDownTestSuite() { scratch_.reset(); }

  // Raw planar frames of a moving test pattern.
  // Interlaced cases get truly interlaced content: two 50 Hz pictures woven
  // into each frame, top or bottom first, so field DCT has work to do.
  static std::vector<uint8_t> Clip(const Case& c) {
    const std::string weave = c.interlace == 2 ? "_top" : c.interlace == 3 ? "_bottom" : "";
    const std::string name = dir_ + "/" + std::to_string(c.width) + "x" + std::to_string(c.height) + "_" +
                             std::to_string(c.chroma) + "_" + std::to_string(c.frames) + weave + ".yuv";
    std::ifstream probe(name);
    if (!probe) {
      const std::string filter = weave.empty() ? "" : " -vf tinterlace=mode=interleave" + weave;
      const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + std::to_string(c.width) +
                              "x" + std::to_string(c.height) + ":rate=" + (weave.empty() ? "25" : "50") + filter +
                              " -frames:v " + std::to_string(c.frames) + " -pix_fmt yuv" +
                              std::to_string(c.chroma) + "p -f rawvideo " + name;
      const RunResult r = RunCommand(cmd, dir_);
      EXPECT_EQ(r.exitCode, 0) << r.err;
    }
    return ReadFile(name);
  }

  static StravenneParams ParamsFor(const Case& c) {
    StravenneParams p;
    p.format.width = c.width;
    p.format.height = c.height;
    p.format.colorFormat = c.chroma == 420 ? 5 : 6;
    p.format.frameRate = 25.0;
    p.format.bitRate = c.bitRate;
    p.format.interlace = c.interlace;
    p.fieldPictures = c.fieldPictures;
    p.rateControl = c.rateControl;
    p.gopSize = c.gop;
    p.ipDistance = c.keyDistance;
    p.threadCount = static_cast<uint32_t>(c.threads);
    p.profile = c.chroma == 420 ? 4 : 1;
    p.level = c.width > 720 ? 4 : 8;
    if (c.searchMethod > 0) p.searchMethod = c.searchMethod;
    return p;
  }

  // Decodes with both decoders and compares with the source frames.
  static void Judge(const Case& c, const std::vector<uint8_t>& source, const std::vector<uint8_t>& stream) {
    const std::string m2v = dir_ + "/" + c.name + ".m2v";
    WriteFile(m2v, stream);
    const int cw = c.width / 2, ch = c.chroma == 420 ? c.height / 2 : c.height;
    const size_t frameBytes = static_cast<size_t>(c.width) * c.height + 2 * static_cast<size_t>(cw) * ch;

    // ffmpeg, failing on the first decoding error.
    const std::string decoded = dir_ + "/" + c.name + ".yuv";
    const RunResult f = RunCommand("ffmpeg -nostdin -v error -xerror -y -i " + m2v + " -f rawvideo -pix_fmt yuv" +
                                std::to_string(c.chroma) + "p " + decoded,
                            dir_);
    EXPECT_EQ(f.exitCode, 0) << c.name;
    EXPECT_EQ(f.err, "") << c.name;
    const auto out = ReadFile(decoded);
    ASSERT_EQ(out.size(), frameBytes * c.frames) << c.name << ": ffmpeg frame count";
    double worst = 99;
    for (int n = 0; n < c.frames; ++n) {
      const uint8_t* a = source.data() + n * frameBytes;
      const uint8_t* b = out.data() + n * frameBytes;
      worst = std::min(worst, Psnr(a, c.width, b, c.width, c.width, c.height));
      // Chroma too: a swapped or misplaced chroma plane shows here.
      const double cb = Psnr(a + c.width * c.height, cw, b + c.width * c.height, cw, cw, 2 * ch);
      EXPECT_GE(cb, c.minPsnr - 3) << c.name << " frame " << n << " chroma";
    }
    EXPECT_GE(worst, c.minPsnr) << c.name << ": ffmpeg luma PSNR";

    // libmpeg2 shows a stream's last pictures only once the stream ends with
    // a sequence end code: every picture is there only if the encoder ended it.
    const std::string pgm = dir_ + "/" + c.name + ".pgm";
    const RunResult m = RunCommand("mpeg2dec -o pgmpipe " + m2v + " > " + pgm, dir_);
    EXPECT_EQ(m.exitCode, 0) << c.name << m.err;
    const auto frames = ReadFile(pgm);
    size_t pos = 0;
    int count = 0;
    double worstLib = 99;
    while (pos < frames.size()) {
      int pw = 0, ph = 0, maxval = 0, used = 0;
      const std::string head(reinterpret_cast<const char*>(frames.data() + pos),
                             std::min<size_t>(32, frames.size() - pos));
      ASSERT_EQ(std::sscanf(head.c_str(), "P5 %d %d %d%n", &pw, &ph, &maxval, &used), 3) << c.name;
      pos += static_cast<size_t>(used) + 1;
      ASSERT_LE(pos + static_cast<size_t>(pw) * ph, frames.size());
      if (count < c.frames) {
        worstLib = std::min(worstLib, Psnr(source.data() + count * frameBytes, c.width, frames.data() + pos,
                                           static_cast<size_t>(pw), c.width, c.height));
      }
      pos += static_cast<size_t>(pw) * ph;
      ++count;
    }
    std::printf("%s: %zu bytes, %.0f kbit/s, worst luma PSNR ffmpeg %.2f dB, mpeg2dec %.2f dB\n", c.name,
                stream.size(), stream.size() * 8.0 * 25.0 / c.frames / 1000.0, worst, worstLib);
    EXPECT_EQ(count, c.frames) << c.name << ": mpeg2dec frame count";
    EXPECT_GE(worstLib, c.minPsnr) << c.name << ": mpeg2dec luma PSNR";
  }

  static venc_test::EncodeResult Encode(const Case& c, const std::vector<uint8_t>& source) {
    return venc_test::EncodeFrames(ParamsFor(c), c.frames, &source);
  }

  // Codes raw planar frames with a key distance of 1 (one picture out per
  // call), appending the stream and, after each picture, the reference the
  // encoder keeps.
  static void EncodeKeepingReferences(StravenneParams p, int dcPrecision, const std::vector<uint8_t>& source,
                                      int frames, std::vector<uint8_t>* stream, std::vector<uint8_t>* recon) {
    const int w = p.format.width, h = p.format.height;
    const int cw = w / 2, ch = p.format.colorFormat == 5 ? h / 2 : h;
    const size_t frameBytes = static_cast<size_t>(w) * h + 2 * static_cast<size_t>(cw) * ch;
    ASSERT_EQ(source.size(), frameBytes * frames);
    VAV::MPEG2VideoEncoder enc;
    ASSERT_EQ(enc.SetupWithDcPrecision(&p, dcPrecision), VAV::StatusSuccess);
    VAV::VideoData pic;
    ASSERT_EQ(VAV::StatusSuccess, pic.SetupFormat(w, h, p.format.colorFormat, 0, 0));
    ASSERT_EQ(VAV::StatusSuccess, pic.AllocateImage());
    VAV::MediaData out(4 << 20);
    std::vector<uint8_t> frame;
    for (int n = 0; n < frames; ++n) {
      const uint8_t* src = source.data() + n * frameBytes;
      for (int plane = 0; plane < 3; ++plane) {
        const int pw = plane ? cw : w, ph = plane ? ch : h;
        for (int y = 0; y < ph; ++y, src += pw) {
          std::memcpy(pic.PlaneAddress(plane) + static_cast<size_t>(y) * pic.PlaneStride(plane), src, pw);
        }
      }
      pic.SetTimeRange(n / 25.0, -1);
      ASSERT_EQ(enc.ProcessFrame(&pic, &out), VAV::StatusSuccess) << n;
      ASSERT_GT(out.DataLength(), 0u) << n;
      stream->insert(stream->end(), out.DataStart(), out.DataStart() + out.DataLength());
      ASSERT_EQ(VAV::StatusSuccess, out.Clear());
      ASSERT_EQ(enc.Encoder()->ReadReconstruction(&frame), VAV::StatusSuccess);
      ASSERT_EQ(frame.size(), frameBytes);
      recon->insert(recon->end(), frame.begin(), frame.end());
    }
  }
};

std::unique_ptr<test_support::TempDir> VideoEncoderE2E::scratch_;
std::string VideoEncoderE2E::dir_;

// The thresholds sit several dB below what these rates give on this pattern
// (42-48 dB at SD, 38-44 dB at HD) and far above what a misplaced field,
// frame, block or plane gives (below 25 dB).
const Case kCases[] = {
    {"sd420_progressive_cbr", 720, 576, 420, 0, 0, 1, 1, 1, 1, 4, 8000000, 36},
    {"sd420_tff_frames_vbr", 720, 576, 420, 2, 0, 3, 1, 1, 2, 4, 8000000, 36},
    {"sd420_tff_fields_unrestricted", 720, 576, 420, 2, 1, 2, 1, 1, 3, 4, 8000000, 36},
    {"sd422_bff_fields_cbr", 720, 576, 422, 3, 1, 1, 1, 1, 2, 4, 12000000, 36},
    {"sd422_bff_frames_vbr", 720, 576, 422, 3, 0, 3, 1, 1, 1, 4, 12000000, 36},
    {"sd420_gop_with_b", 720, 576, 420, 0, 0, 1, 6, 3, 2, 11, 8000000, 34},
    {"hd420_progressive_cbr", 1920, 1080, 420, 0, 0, 1, 1, 1, 4, 3, 40000000, 34},
    {"hd422_tff_fields_vbr", 1920, 1080, 422, 2, 1, 3, 1, 1, 4, 3, 50000000, 34},
};

}  // namespace

TEST_F(VideoEncoderE2E, DecodersAgreeWithTheSource) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto source = Clip(c);
    ASSERT_FALSE(source.empty());
    const auto r = Encode(c, source);
    ASSERT_TRUE(r.ok) << r.status;
    Judge(c, source, r.stream);
  }
}


TEST_F(VideoEncoderE2E, ConstantBitRateHoldsRateAndBuffer) {
  const Case c = {"sd420_cbr_rate", 720, 576, 420, 0, 0, 1, 1, 1, 2, 75, 8000000, 36};
  const auto source = Clip(c);
  ASSERT_FALSE(source.empty());
  StravenneParams p = ParamsFor(c);
  const auto r = venc_test::EncodeFrames(p, c.frames, &source);
  ASSERT_TRUE(r.ok);
  const double kbps = r.stream.size() * 8.0 * 25.0 / c.frames / 1000.0;
  EXPECT_NEAR(kbps, 8000.0, 8000.0 * 0.04) << "actual bit rate";
  const auto vbv = venc_test::CheckVbv(r.stream);
  EXPECT_TRUE(vbv.constantRate);
  EXPECT_TRUE(vbv.faults.empty()) << venc_test::Join(vbv.faults);
  std::printf("VBV: %zu pictures, fullest %.0f bits, least arrival margin %.4f s\n", vbv.pictures, vbv.fullest,
              vbv.leastMargin);
  Judge(c, source, r.stream);
}

TEST_F(VideoEncoderE2E, ReconstructionMatchesTheDecoder) {
  // Blocks whose upper half is v and lower half v + 1 keep only their DC at
  // a coarse quantiser; with 9-bit DC precision that DC is odd, so a decoder
  // reconstructs v + 1/2 plus the mismatch-control term: neither v nor v + 1
  // everywhere. The encoder's reference must hold what the decoder shows.
  const int w = 176, h = 144;
  std::vector<uint8_t> raw(static_cast<size_t>(w) * h * 3 / 2, 128);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int v = 40 + ((x / 8) * 37 + (y / 8) * 53) % 160;
      raw[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(v + ((y & 7) >= 4 ? 1 : 0));
    }
  }
  StravenneParams p;
  p.format.width = w;
  p.format.height = h;
  p.format.interlace = 0;
  p.gopSize = 2;  // a sequence with references, so the encoder reconstructs
  p.ipDistance = 1;
  p.rateControl = 2;
  p.fixedQuantiser[0] = 20;
  p.threadCount = 1;
  VAV::MPEG2VideoEncoder enc;
  ASSERT_EQ(enc.SetupWithDcPrecision(&p, 1), VAV::StatusSuccess);
  VAV::VideoData pic;
  ASSERT_EQ(VAV::StatusSuccess, pic.SetupFormat(w, h, 5, 0, 0));
  ASSERT_EQ(VAV::StatusSuccess, pic.AllocateImage());
  const uint8_t* src = raw.data();
  for (int plane = 0; plane < 3; ++plane) {
    const int pw = plane ? w / 2 : w, ph = plane ? h / 2 : h;
    for (int y = 0; y < ph; ++y, src += pw) {
      std::memcpy(pic.PlaneAddress(plane) + static_cast<size_t>(y) * pic.PlaneStride(plane), src, pw);
    }
  }
  VAV::MediaData out(1 << 20);
  ASSERT_EQ(enc.ProcessFrame(&pic, &out), VAV::StatusSuccess);
  std::vector<uint8_t> stream(out.DataStart(), out.DataStart() + out.DataLength());
  std::vector<uint8_t> recon;
  ASSERT_EQ(enc.Encoder()->ReadReconstruction(&recon), VAV::StatusSuccess);
  ASSERT_EQ(venc_test::ParsePictures(stream).at(0).dcPrecision, 1);

  const std::string m2v = dir_ + "/recon.m2v", yuv = dir_ + "/recon.yuv";
  WriteFile(m2v, stream);
  const RunResult f = RunCommand("ffmpeg -nostdin -v error -xerror -y -i " + m2v + " -f rawvideo -pix_fmt yuv420p " +
                                     yuv, dir_);
  ASSERT_EQ(f.exitCode, 0) << f.err;
  const auto decoded = ReadFile(yuv);
  ASSERT_EQ(decoded.size(), raw.size());
  double diff = 0;
  int worst = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int d = std::abs(static_cast<int>(recon[static_cast<size_t>(y) * w + x]) -
                             decoded[static_cast<size_t>(y) * w + x]);
      diff += d;
      worst = std::max(worst, d);
    }
  }
  // Two correct inverse transforms may differ by one now and then; a
  // reconstruction that truncates v + 1/2 differs on half of all samples.
  EXPECT_LE(worst, 1);
  EXPECT_LT(diff / (w * h), 0.02);
}

namespace {

// Picture types in display order that a GOP of N pictures with references M
// apart gives (N a multiple of M): I at multiples of N, P at the other
// multiples of M, B between; the last picture of a clip that ends between
// references is coded as P with B pictures before it.
std::string ExpectedTypes(int n, int m, int frames) {
  std::string t;
  const int lastReference = ((frames - 1) / m) * m;
  for (int i = 0; i < frames; ++i) {
    if (i % n == 0) {
      t += 'I';
    } else if (i % m == 0 || i == frames - 1) {
      t += i == frames - 1 && i != lastReference && (i % n == 0) ? 'I' : 'P';
    } else {
      t += 'B';
    }
  }
  return t;
}

// GOP structures with P and B pictures, frame and field pictures, 4:2:0 and
// 4:2:2 and every search method, on CIF clips of a few pictures. The
// thresholds sit several dB below what these rates give (every frame of
// these clips decodes above 40 dB) and far above what a wrong vector,
// reference field or prediction block gives (below 25 dB).
const Case kGopCases[] = {
    {"cif420_progressive_n15m3_mixed", 352, 288, 420, 0, 0, 1, 15, 3, 1, 19, 3000000, 34, 3},
    {"cif420_tff_fields_n12m2_local", 352, 288, 420, 2, 1, 3, 12, 2, 2, 14, 3000000, 34, 1},
    {"cif422_bff_frames_n15m1_logarithmic", 352, 288, 422, 3, 0, 1, 15, 1, 1, 10, 4000000, 34, 2},
    {"cif422_tff_fields_n1m1_full", 352, 288, 422, 2, 1, 1, 1, 1, 1, 4, 4000000, 34, 9},
    {"cif422_tff_fields_n15m3_full", 352, 288, 422, 2, 1, 3, 15, 3, 2, 10, 4000000, 34, 9},
    {"cif420_tff_frames_n12m2_full_no_half", 352, 288, 420, 2, 0, 1, 12, 2, 1, 10, 3000000, 34, 19},
    {"cif420_bff_frames_n15m3_mixed", 352, 288, 420, 3, 0, 3, 15, 3, 3, 18, 3000000, 34, 3},
    {"cif420_progressive_n15m1_full", 352, 288, 420, 0, 0, 1, 15, 1, 1, 8, 3000000, 34, 9},
    // A rate so high that B pictures fall below their lower bound and are
    // coded again at a finer quantiser, reusing their first decisions.
    {"cif420_progressive_n15m3_recoded", 352, 288, 420, 0, 0, 1, 15, 3, 1, 19, 12000000, 34, 3},
};

}  // namespace

TEST_F(VideoEncoderE2E, GopStructuresDecodeClean) {
  for (const Case& c : kGopCases) {
    SCOPED_TRACE(c.name);
    const auto source = Clip(c);
    ASSERT_FALSE(source.empty());
    const auto r = Encode(c, source);
    ASSERT_TRUE(r.ok) << r.status;
    Judge(c, source, r.stream);
    // The picture types a decoder sees, in display order.
    const std::string m2v = dir_ + "/" + c.name + ".m2v";
    const std::string types = dir_ + "/" + c.name + ".types";
    const RunResult p = RunCommand("ffprobe -v error -show_entries frame=pict_type -of csv=p=0 " + m2v + " > " + types,
                                   dir_);
    ASSERT_EQ(p.exitCode, 0) << p.err;
    std::string seen;
    for (uint8_t ch : ReadFile(types)) {
      if (ch == 'I' || ch == 'P' || ch == 'B') seen += static_cast<char>(ch);
    }
    EXPECT_EQ(seen, ExpectedTypes(c.gop, c.keyDistance, c.frames)) << c.name;
  }
}

TEST_F(VideoEncoderE2E, ReconstructionFollowsTheDecoderOverALongGop) {
  // 132 pictures in one GOP of P pictures with real (global) motion: every
  // reference the encoder keeps must stay what a decoder shows; a mismatch
  // in prediction or reconstruction would grow from picture to picture.
  const int w = 352, h = 288, frames = 132;
  const std::string yuv = dir_ + "/drift_source.yuv";
  const RunResult g = RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=704x576:rate=25 -vf "
                                 "scroll=h=0.004:v=0.002,crop=352:288:0:0 -frames:v 132 -pix_fmt yuv420p -f "
                                 "rawvideo " + yuv, dir_);
  ASSERT_EQ(g.exitCode, 0) << g.err;
  const auto source = ReadFile(yuv);
  const size_t frameBytes = static_cast<size_t>(w) * h * 3 / 2;
  ASSERT_EQ(source.size(), frameBytes * frames);

  StravenneParams p;
  p.format.width = w;
  p.format.height = h;
  p.format.frameRate = 25;
  p.format.interlace = 0;
  p.format.bitRate = 2000000;
  p.rateControl = 3;
  p.gopSize = frames;
  p.ipDistance = 1;
  p.threadCount = 2;
  std::vector<uint8_t> stream, recon;
  EncodeKeepingReferences(p, 2, source, frames, &stream, &recon);
  if (HasFatalFailure()) return;
  const auto pics = venc_test::ParsePictures(stream);
  ASSERT_EQ(pics.size(), static_cast<size_t>(frames));
  EXPECT_EQ(pics[0].type, 1);
  for (int n = 1; n < frames; ++n) EXPECT_EQ(pics[n].type, 2) << n;
  EXPECT_EQ(pics[0].dcPrecision, 2);

  const std::string m2v = dir_ + "/drift.m2v", decodedName = dir_ + "/drift.yuv";
  WriteFile(m2v, stream);
  const RunResult f = RunCommand("ffmpeg -nostdin -v error -xerror -y -i " + m2v +
                                     " -f rawvideo -pix_fmt yuv420p " + decodedName, dir_);
  ASSERT_EQ(f.exitCode, 0) << f.err;
  const auto decoded = ReadFile(decodedName);
  ASSERT_EQ(decoded.size(), recon.size());
  double worst = 99, firstQuarter = 0, lastQuarter = 0, worstSource = 99;
  const int quarter = frames / 4;
  for (int n = 0; n < frames; ++n) {
    const uint8_t* a = recon.data() + n * frameBytes;
    const uint8_t* b = decoded.data() + n * frameBytes;
    const double luma = Psnr(a, w, b, w, w, h);
    const double chroma = Psnr(a + w * h, w / 2, b + w * h, w / 2, w / 2, h);
    const double both = std::min(luma, chroma);
    worst = std::min(worst, both);
    if (n < quarter) firstQuarter += both / quarter;
    if (n >= frames - quarter) lastQuarter += both / quarter;
    worstSource = std::min(worstSource, Psnr(source.data() + n * frameBytes, w, b, w, w, h));
  }
  std::printf("drift: encoder reference vs decoder, worst %.2f dB, first quarter %.2f dB, last quarter %.2f dB; "
              "decoder vs source worst %.2f dB; %.0f kbit/s\n",
              worst, firstQuarter, lastQuarter, worstSource, stream.size() * 8.0 * 25 / frames / 1000);
  // Two inverse transforms may differ by one in rare samples (about 60 dB
  // here); prediction carries such a difference on, but it must not build
  // up: a wrong prediction or reconstruction falls below 40 dB within a few
  // pictures.
  EXPECT_GE(worst, 50.0);
  EXPECT_GE(lastQuarter, firstQuarter - 6.0);
  EXPECT_GE(worstSource, 30.0);
}

namespace {

// Marks every other macroblock of interlaced sources with brighter odd lines
// (+16) and a brighter lower half (+48): line differences favour field DCT,
// block variances frame DCT.
int Marked(int interlace, int x, int y) {
  if (!interlace || !((x / 16 + y / 16) & 1)) return 0;
  return ((y & 1) ? 16 : 0) + ((y & 15) >= 8 ? 48 : 0);
}

}  // namespace

TEST_F(VideoEncoderE2E, IntraPicturesCodedAgainKeepTheReconstructionOfTheAttemptKept) {
  // Strong noise over bars that move by a third of their period each
  // picture, at a low constant rate: every I picture misses its bound and is
  // coded again at coarser quantisers (reusing its first attempt's
  // transforms), and the P pictures are restarted as I. The reference the
  // encoder keeps must be the decoder's picture for the attempt that went
  // out, and each decoded picture must show its own source, not another.
  struct ReCase {
    const char* name;
    int chroma, interlace, fieldPictures, threads;
  };
  const ReCase cases[] = {
      {"progressive_frames", 420, 0, 0, 1},
      {"interlaced_frames_422", 422, 2, 0, 3},
      {"field_pictures", 420, 2, 1, 2},
  };
  const int w = 352, h = 288, frames = 8;
  for (const ReCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int cw = w / 2, ch = c.chroma == 420 ? h / 2 : h;
    const size_t frameBytes = static_cast<size_t>(w) * h + 2 * static_cast<size_t>(cw) * ch;
    std::vector<uint8_t> source(frameBytes * frames);
    uint32_t state = 7;
    for (int n = 0; n < frames; ++n) {
      uint8_t* f = source.data() + n * frameBytes;
      for (size_t i = 0; i < frameBytes; ++i) {
        const int x = static_cast<int>(i % w), y = static_cast<int>(i / w) % h;
        state = state * 1664525u + 1013904223u;
        const int bars = ((x + y + 16 * n) / 48) % 3;
        f[i] = static_cast<uint8_t>(8 + 60 * bars + Marked(c.interlace, x, y) + static_cast<int>(state >> 26));
      }
    }
    StravenneParams p;
    p.format.width = w;
    p.format.height = h;
    p.format.frameRate = 25;
    p.format.colorFormat = c.chroma == 420 ? 5 : 6;
    p.format.interlace = c.interlace;
    p.fieldPictures = c.fieldPictures;
    p.profile = c.chroma == 420 ? 4 : 1;
    p.format.bitRate = 1000000;
    p.rateControl = 1;
    p.gopSize = 4;
    p.ipDistance = 1;
    p.threadCount = static_cast<uint32_t>(c.threads);
    std::vector<uint8_t> stream, recon;
    EncodeKeepingReferences(p, -1, source, frames, &stream, &recon);
    if (HasFatalFailure()) return;
    const std::string m2v = dir_ + "/recoded_" + c.name + ".m2v", yuv = dir_ + "/recoded_" + c.name + ".yuv";
    WriteFile(m2v, stream);
    const RunResult f = RunCommand("ffmpeg -nostdin -v error -xerror -y -i " + m2v + " -f rawvideo -pix_fmt yuv" +
                                       std::to_string(c.chroma) + "p " + yuv,
                                   dir_);
    ASSERT_EQ(f.exitCode, 0) << f.err;
    const auto decoded = ReadFile(yuv);
    ASSERT_EQ(decoded.size(), recon.size());
    const auto pictures = venc_test::ParsePictures(stream);
    for (int n = 0; n < frames; ++n) {
      if (c.interlace && !c.fieldPictures && pictures.at(n).type == 1) {
        // The marked macroblocks take field DCT in I frames and frame DCT
        // when the P attempt before a restart codes them intra; a transform
        // made for the other dct_type would put their rows in the wrong
        // places.
        double unmarked = 0;
        int unmarkedCount = 0;
        std::vector<double> marked;
        for (int my = 0; my < h / 16; ++my) {
          for (int mx = 0; mx < w / 16; ++mx) {
            double e = 0;
            for (int y = 16 * my; y < 16 * my + 16; ++y) {
              for (int x = 16 * mx; x < 16 * mx + 16; ++x) {
                const size_t i = n * frameBytes + static_cast<size_t>(y) * w + x;
                e += (decoded[i] - source[i]) * (decoded[i] - source[i]);
              }
            }
            if (Marked(c.interlace, 16 * mx, 16 * my + 8)) {
              marked.push_back(e / 256);
            } else {
              unmarked += e / 256;
              ++unmarkedCount;
            }
          }
        }
        // Their squared error stays within 750 of the others' mean here; rows
        // in the wrong places add 900 to 2400.
        int misplaced = 0;
        for (double e : marked) misplaced += e > unmarked / unmarkedCount + 1000 ? 1 : 0;
        EXPECT_EQ(misplaced, 0) << "picture " << n;
      }
      const uint8_t* a = recon.data() + n * frameBytes;
      const uint8_t* b = decoded.data() + n * frameBytes;
      // Two correct inverse transforms differ by one in rare samples, which
      // prediction carries on (about 50 dB and up here); a reconstruction of
      // another attempt or picture lies below 35 dB.
      const double luma = Psnr(a, w, b, w, w, h);
      const double chroma = Psnr(a + w * h, cw, b + w * h, cw, cw, 2 * ch);
      EXPECT_GE(std::min(luma, chroma), 45.0) << "picture " << n;
      // Each picture shows its own source (25 dB and up here), not that of
      // another picture (13 dB and below).
      const double own = Psnr(source.data() + n * frameBytes, w, b, w, w, h);
      double other = 0;
      for (int m = 0; m < frames; ++m) {
        if (m != n) other = std::max(other, Psnr(source.data() + m * frameBytes, w, b, w, w, h));
      }
      EXPECT_GT(own, other + 6) << "picture " << n;
      std::printf("%s picture %d: reference vs decoder %.2f / %.2f dB; source %.2f dB, best other %.2f dB\n", c.name,
                  n, luma, chroma, own, other);
    }
  }
}
