// H.264 parameter sets: hand-made units for the decisions, ffmpeg-made
// streams for the fields (equal to what ffprobe reports).
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "fakes.h"
#include "mp4_frame_constructors/h264_frame_constructor.h"
#include "frame_constructors/h264_parser.h"
#include "../frame_constructors/constructor_driver.h"
#include "../frame_constructors/h264_units.h"

namespace {

using namespace mp4filter_test;
using VAV::H264ParameterSets;
using VAV::H264SliceHeader;

using namespace h264_units;

TEST(H264Parser, DecisionsOnHandMadeUnits) {
  H264ParameterSets sets;
  // This unit and the next each differ from the accepted Sps(0, 1, 50) below in one argument, so
  // each refusal rests on that value alone.
  Unit bad = Sps(32, 1, 50);
  EXPECT_EQ(sets.ParseSequenceSet(bad.data(), bad.size()), VAV::StatusBadValue);
  Unit zeroTick = Sps(0, 0, 50);
  EXPECT_EQ(sets.ParseSequenceSet(zeroTick.data(), zeroTick.size()), VAV::StatusBadValue);
  Unit sps = Sps(0, 1, 50);
  // A unit cut off after six bytes must be told apart from a wrong one: it asks for more data. The
  // same object then accepts the whole unit, so the failed attempt may leave nothing harmful
  // behind.
  EXPECT_EQ(sets.ParseSequenceSet(sps.data(), 6), VAV::StatusNeedMoreData);
  ASSERT_EQ(sets.ParseSequenceSet(sps.data(), sps.size()), VAV::StatusSuccess);
  Unit pps = Pps();
  // The order matters: a slice header names a picture set, which names a sequence set, and the
  // widths of fields such as frame_num come from the latter.
  ASSERT_EQ(sets.ParsePictureSet(pps.data(), pps.size()), VAV::StatusSuccess);

  H264SliceHeader a, b, c;
  Unit s1 = Slice(3, 4), s2 = Slice(3, 4), s3 = Slice(3, 6);
  ASSERT_EQ(sets.ParseSliceHeader(s1.data(), s1.size(), &a), VAV::StatusSuccess);
  ASSERT_EQ(sets.ParseSliceHeader(s2.data(), s2.size(), &b), VAV::StatusSuccess);
  ASSERT_EQ(sets.ParseSliceHeader(s3.data(), s3.size(), &c), VAV::StatusSuccess);
  EXPECT_EQ(a.frameNum, 3u);
  EXPECT_EQ(a.pocLsb, 4u);
  EXPECT_EQ(a.codingType, 2);
  EXPECT_FALSE(sets.StartsNewPicture(a, b));  // same frame_num, pps and poc lsb
  EXPECT_TRUE(sets.StartsNewPicture(a, c));   // another poc lsb
  Unit idr = Slice(0, 0, true);
  H264SliceHeader d;
  ASSERT_EQ(sets.ParseSliceHeader(idr.data(), idr.size(), &d), VAV::StatusSuccess);
  EXPECT_TRUE(d.idr);
  EXPECT_EQ(d.codingType, 1);

  VAV::VideoStreamFormat f{};
  int32_t profile = 0, level = 0;
  ASSERT_EQ(sets.FillFormat(a, &f, &profile, &level), VAV::StatusSuccess);
  // A frame lasts two ticks, one for each field, so the rate is 50 / (2 * 1) = 25.
  EXPECT_DOUBLE_EQ(f.frameRate, 25.0);  // time_scale 50, one unit per tick
  EXPECT_EQ(f.width, 320);
  EXPECT_EQ(f.height, 240);
  EXPECT_EQ(f.streamCode, 384u);
  EXPECT_EQ(f.colorFormat, 5);
  EXPECT_EQ(profile, 66);
  EXPECT_EQ(level, 30);
  // The string is a table indexed by slice type modulo 5: P, B, I, SP, SI give 2, 3, 1, 2, 1.
  // Types 5 to 9 repeat 0 to 4, so type 6 gives 3, like type 1.
  for (uint32_t t = 0; t < 10; ++t) EXPECT_EQ(VAV::H264CodingTypeOfSlice(t), "23121"[t % 5] - '0');
}

// Sequence and first slice of an ffmpeg-made stream, parsed and compared with ffprobe.
struct Case {
  // Becomes the suffix of the test's name, so it must be unique in the suite and hold only
  // characters that gtest allows there.
  const char* name;
  // Encoder options, spliced into the ffmpeg command after the codec and before the output file.
  const char* args;
  int width, height;
};

class H264Fields : public ::testing::TestWithParam<Case> {};

// Encodes five frames (0.2 s at 25 per second), feeds the parameter sets to the parser up to the
// first slice, and looks for each parsed field as text in ffprobe's key=value output. The newline
// that ends most search strings keeps a shorter number from matching the start of a longer one.
TEST_P(H264Fields, EqualFfprobe) {
  const Case c = GetParam();
  TempDir dir("mp4filter");
  const std::string file = dir.path() + "/v.h264";
  int rc = 0;
  Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=" + std::to_string(c.width) + "x" + std::to_string(c.height) +
            ":rate=25:duration=0.2 -c:v libx264 " + c.args + " " + file,
        &rc);
  ASSERT_EQ(rc, 0);
  const std::string probe = Shell(
      "ffprobe -v error -select_streams v -show_entries stream=width,height,level,sample_aspect_ratio,r_frame_rate,"
      "field_order -of default=nw=1 " + file, &rc);
  const Unit es = ReadBytes(file);
  H264ParameterSets sets;
  H264SliceHeader slice;
  bool haveSlice = false;
  // Units from each start code to the next.
  std::vector<size_t> starts;
  // Each entry is the offset of the unit's header byte, just past the start code; the bound
  // guarantees that this byte exists.
  for (size_t i = 0; i + 3 < es.size(); ++i)
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) starts.push_back(i + 3);
  for (size_t k = 0; k < starts.size() && !haveSlice; ++k) {
    // Stepping back three bytes removes a 00 00 01 only. Before a four-byte start code the extra
    // zero stays at the end of this unit, and the parser has to accept it.
    const size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : es.size();
    const uint8_t* u = es.data() + starts[k];
    const size_t n = end - starts[k];
    // The low five bits are the unit type: 7 is a sequence set, 8 a picture set, 1 and 5 are
    // slices, 5 being an IDR one. The first slice ends the loop, because FillFormat needs one to
    // find its parameter sets.
    switch (u[0] & 0x1F) {
      case 7: ASSERT_EQ(sets.ParseSequenceSet(u, n), VAV::StatusSuccess); break;
      case 8: ASSERT_EQ(sets.ParsePictureSet(u, n), VAV::StatusSuccess); break;
      case 1: case 5: ASSERT_EQ(sets.ParseSliceHeader(u, n, &slice), VAV::StatusSuccess); haveSlice = true; break;
      default: break;
    }
  }
  ASSERT_TRUE(haveSlice);
  VAV::VideoStreamFormat f{};
  int32_t profile = 0, level = 0;
  ASSERT_EQ(sets.FillFormat(slice, &f, &profile, &level), VAV::StatusSuccess);
  EXPECT_NE(probe.find("width=" + std::to_string(f.width) + "\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find("height=" + std::to_string(f.height) + "\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find("level=" + std::to_string(level) + "\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find("r_frame_rate=" + std::to_string(int(f.frameRate + 0.5)) + "/1"), std::string::npos)
      << probe << f.frameRate;
  // Dividing the picture aspect by the size gives back the sample aspect. This relies on aspectX
  // being a multiple of the width and aspectY of the height: 5632 by 3168 at 352x288 gives 16:11.
  const int64_t sx = f.aspectX / f.width, sy = f.aspectY / f.height;
  const int64_t g = std::gcd(sx, sy);
  if (probe.find("sample_aspect_ratio=") != std::string::npos) {
    EXPECT_NE(probe.find("sample_aspect_ratio=" + std::to_string(sx / g) + ":" + std::to_string(sy / g)),
              std::string::npos)
        << probe;
  }
}

// Pictures are coded in whole 16x16 macroblocks, so 344x200 is stored as 352x208 and 330x250 as
// 336x256; width and height match only when cropping is applied. Interlaced heights go in steps of
// 32, so 240 is stored as 256. The 4:4:4 case also changes the unit in which cropping is counted.
INSTANTIATE_TEST_SUITE_P(
    Streams, H264Fields,
    ::testing::Values(Case{"HighCropped", "-pix_fmt yuv420p -profile:v high", 344, 200},
                      Case{"MainSar", "-pix_fmt yuv420p -profile:v main -vf setsar=16/11", 352, 288},
                      Case{"Interlaced", "-pix_fmt yuv420p -flags +ildct+ilme -x264-params tff=1", 320, 240},
                      Case{"Yuv444", "-pix_fmt yuv444p -profile:v high444", 330, 250}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace

namespace {

// Feeds `es` in pieces of 1..max_piece bytes (a fixed pseudo-random walk) and
// collects every frame, commit by commit and after end of stream.
std::vector<Unit> CutWithConstructor(const Unit& es, size_t max_piece, VAV::VideoStreamFormat* format,
                                     Unit* header) {
  VAV::H264FrameConstructor fc;
  VAV::VideoStreamFormat block{};
  VAV::Mpeg2TrackInfo info;
  info.kind = VAV::TrackKindH264;
  info.format = &block;
  VAV::FrameConstructorParams params;
  params.trackInfo = &info;
  params.bufferSize = 4 << 20;
  params.frameCount = 1;
  const VAV::eVAV_Status setup = fc.Setup(&params);
  // The format block is a local of this function, so info is detached from it as soon as Setup
  // returns, whether that succeeded or not.
  info.format = nullptr;
  std::vector<Unit> frames;
  if (setup != VAV::StatusSuccess) return frames;
  // Takes frames until none is ready, copying each one's bytes before it is released, since the
  // memory belongs to the constructor.
  auto drain = [&] {
    VAV::SplMediaData frame;
    while (fc.AcquireOutput(&frame) == VAV::StatusSuccess) {
      frames.emplace_back(frame.DataStart(), frame.DataStart() + frame.DataLength());
      EXPECT_EQ(VAV::StatusSuccess, fc.ReleaseOutput(&frame));
    }
  };
  uint32_t seed = 12345;
  size_t at = 0;
  std::vector<uint8_t> placeholder(max_piece);
  while (at < es.size()) {
    seed = seed * 1103515245u + 12345u;
    // Unsigned wrap-around keeps the walk identical on every run, so a failure can be repeated.
    // The piece is 1 to max_piece bytes, cut down to what is left of the stream.
    const size_t n = std::min(es.size() - at, 1 + (seed >> 8) % max_piece);
    VAV::SplMediaData unit;
    // The placeholder only gives the unit a length for AcquireInput; its contents are not stream
    // data. The real bytes are copied after that call, to wherever DataStart points by then.
    EXPECT_EQ(VAV::StatusSuccess, unit.AttachBuffer(placeholder.data(), uint32_t(n)));
    EXPECT_EQ(VAV::StatusSuccess, unit.SetDataLength(uint32_t(n)));
    // A refusal ends the feeding early, which the caller sees as too few frames.
    if (fc.AcquireInput(&unit) != VAV::StatusSuccess) break;
    std::memcpy(unit.DataStart(), es.data() + at, n);
    EXPECT_EQ(VAV::StatusSuccess, unit.SetDataLength(uint32_t(n)));
    // Cut every frame the buffered bytes hold.
    EXPECT_PRED1(fcon_test::Taken, fc.CommitInput(&unit, 0));
    // The first commit hands over the new bytes; the following ones carry none and only go on
    // cutting. Draining after each takes the finished frames out before the next commit.
    drain();
    while (fc.CommitInput(nullptr, 0) == VAV::StatusSuccess) drain();
    at += n;
  }
  // A second argument of 1 marks the end of the stream and lets the last frame out. The limit of
  // 1000 stops the test from hanging if commits never cease to succeed.
  for (int i = 0; i < 1000 && fc.CommitInput(nullptr, 1) == VAV::StatusSuccess; ++i) drain();
  drain();
  // Format and header are copied out here because the constructor that owns them is destroyed on
  // return.
  if (format) *format = *fc.CurrentTrackInfo()->Video();
  if (header && fc.CurrentTrackInfo()->header) {
    const VAV::MediaData* h = fc.CurrentTrackInfo()->header;
    header->assign(h->DataStart(), h->DataStart() + h->DataLength());
  }
  return frames;
}

TEST(H264Constructor, AccessUnitsOfAnFfmpegStreamInAnyPieces) {
  TempDir dir("mp4filter");
  const std::string file = dir.path() + "/v.h264";
  int rc = 0;
  Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=176x144:rate=25:duration=1.2 -pix_fmt yuv420p -c:v libx264 "
        "-g 10 -bsf:v h264_metadata=aud=insert " + file, &rc);
  ASSERT_EQ(rc, 0);
  const Unit es = ReadBytes(file);
  const auto units = SplitH264ByAud(es);
  // 1.2 s at 25 frames per second is 30 pictures, and the inserted delimiters give the reference
  // cutter one cut for each.
  ASSERT_EQ(units.size(), 30u);
  // Pieces of up to 7 bytes split start codes and parameter sets across commits, while pieces of
  // up to 100000 can bring several pictures at once. The frames must not depend on the piece size.
  for (size_t piece : {size_t(7), size_t(700), size_t(100000)}) {
    VAV::VideoStreamFormat format{};
    Unit header;
    const auto frames = CutWithConstructor(es, piece, &format, &header);
    // Must stop the test on a mismatch, as the comparisons below index both lists by the same
    // number.
    ASSERT_EQ(frames.size(), units.size()) << "pieces up to " << piece;
    // The first frame starts at its sequence parameter set (the leading
    // delimiter is passed over); the last one ends with four zero bytes.
    Unit first(units[0].begin() + 6, units[0].end());
    // The six bytes skipped are a four-byte start code, the delimiter's header byte and its single
    // payload byte.
    EXPECT_EQ(frames[0], first);
    // Later frames keep their delimiters and so equal the reference units whole. The last is left
    // out here because of the zeros added at its end.
    for (size_t i = 1; i + 1 < units.size(); ++i) EXPECT_EQ(frames[i], units[i]) << "frame " << i;
    Unit last = units.back();
    last.insert(last.end(), 4, 0);
    EXPECT_EQ(frames.back(), last);
    EXPECT_EQ(format.width, 176);
    EXPECT_EQ(format.height, 144);
    EXPECT_DOUBLE_EQ(format.frameRate, 25.0);
    EXPECT_EQ(format.streamCode, 384u);
    ASSERT_GT(header.size(), 8u);
    EXPECT_EQ(header[3] & 0x1F, 7);  // 00 00 01, the sequence set first, then the picture set
  }
}

}  // namespace
