// Streams made by ffmpeg, judged by ffprobe: frame boundaries of the video
// and audio cutters whatever the input chunking, and header fields of every
// parser.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "constructor_driver.h"
#include "frame_constructors/header_parsers.h"
#include "frame_constructors/picture_code_frame_constructors.h"
#include "frame_constructors/video_frame_constructor.h"
#include "mp4_frame_constructors/audio_frame_constructor.h"
#include "mp4_frame_constructors/mp4_build.h"
#include "test_support/files.h"

namespace VAV {
namespace {

using fcon_test::Frame;

using test_support::ReadBytes;
using test_support::Shell;

// Generates short streams with ffmpeg, runs them through the frame constructors and header
// parsers, and checks the results against ffprobe's report on the same file. Make writes a file
// into the suite's shared folder, which SetUpTestSuite has to choose first. Packets and Probe
// supply the expected values, while Cut feeds the bytes to a constructor piece by piece and
// collects the frames. The cutting tests repeat this with different piece sizes and demand the
// same frames; the header tests pass the bytes straight to a parser and compare the format it
// fills in.
class FfmpegStreams : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    temp_ = std::make_unique<test_support::TempDir>("fcon-e2e");
    dir_ = temp_->path().empty() ? "/tmp" : temp_->path();
  }
  // Removes the suite's folder only (never the /tmp fallback).
  static void TearDownTestSuite() { temp_.reset(); }

  // Makes `name` with ffmpeg; skips the test when ffmpeg is missing.
  static std::string Make(const std::string& name, const std::string& args) {
    const std::string path = dir_ + "/" + name;
    // With -v error a successful run prints nothing, and 2>&1 brings error output into the log
    // too, so text in the log fails the expectation below. The args go to the shell unquoted
    // because they hold several options; only the path is quoted.
    const std::string cmd = "ffmpeg -nostdin -v error -y " + args + " '" + path + "' 2>&1";
    const std::string log = Shell(cmd);
    EXPECT_TRUE(log.empty()) << cmd << "\n" << log;
    return path;
  }

  // ffprobe's stream fields as key=value.
  static std::map<std::string, std::string> Probe(const std::string& path) {
    std::map<std::string, std::string> out;
    std::istringstream in(Shell("ffprobe -v error -show_entries stream -of default=nw=1 '" + path + "'"));
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      // Splits at the first '=', so a value may itself contain one. The first occurrence of a key
      // wins: if a file had several streams, the fields of the first would be kept.
      if (eq != std::string::npos && !out.count(line.substr(0, eq))) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  }

  // A missing key gives -1 and text without leading digits, such as "N/A", gives 0, so neither can
  // pass for a real width, height or sample rate.
  static int Int(const std::map<std::string, std::string>& m, const char* key) {
    auto it = m.find(key);
    return it == m.end() ? -1 : std::atoi(it->second.c_str());
  }

  static double Rate(const std::map<std::string, std::string>& m) {
    auto it = m.find("r_frame_rate");
    if (it == m.end()) return -1;
    double num = 0, den = 1;
    // The rate comes as a fraction: "30000/1001" gives about 29.97. If there is no slash, den
    // keeps its 1, so "25" gives 25.
    std::sscanf(it->second.c_str(), "%lf/%lf", &num, &den);
    return num / den;
  }

  // Static because gtest builds a new fixture object for each test while the folder has to last
  // for the whole suite. The unique_ptr lets TearDownTestSuite destroy the folder at a definite
  // moment.
  static std::unique_ptr<test_support::TempDir> temp_;
  static std::string dir_;
};

std::unique_ptr<test_support::TempDir> FfmpegStreams::temp_;
std::string FfmpegStreams::dir_;

// Byte range of one packet within the file, plus its key flag. ffprobe prints the size before the
// position, so Packets fills the members in a different order from their declaration.
struct Packet {
  std::uint64_t pos, size;
  bool key;
};

// Cycles through chunks until the file is used up, so the list must not be empty, and a size of 0
// would keep the loop from advancing. Ready frames are taken out after each commit, and Finish
// then ends the stream to get the remaining ones. The default constructor type lets the MPEG-2
// test omit the template argument.
template <class Constructor = Mpeg2FrameConstructor>
std::vector<Frame> Cut(const std::vector<std::uint8_t>& file, const std::vector<std::uint32_t>& chunks,
                       Mpeg2TrackInfo* track = nullptr, bool mp4Build = false) {
  Constructor c;
  FrameConstructorParams params;
  params.bufferSize = 0x100000;
  params.frameCount = 1;
  // Has to come before Setup, which is where the constructor receives the params.
  if (mp4Build) UseMp4BuildOptions(&params);
  EXPECT_EQ(c.Setup(&params), StatusSuccess);
  std::vector<Frame> frames;
  std::size_t at = 0, k = 0;
  while (at < file.size()) {
    // The last piece is clipped to what is left: 1000 bytes in chunks of 300 go in as 300, 300,
    // 300 and 100.
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(chunks[k++ % chunks.size()], file.size() - at));
    const eVAV_Status st = fcon_test::Commit(&c, &file[at], n, static_cast<double>(at), at + 1);
    // Only these two refusals are ruled out. A small piece often completes no frame, and
    // StatusNeedMoreData or StatusSyncNotFound is then a normal answer.
    EXPECT_NE(st, StatusNoRoom);
    EXPECT_NE(st, StatusBadValue);
    at += n;
    fcon_test::Drain(&c, &frames);
  }
  fcon_test::Finish(&c, &frames);
  if (track) {
    // The constructor is local to this function, so its track information has to be copied out
    // before the return.
    EXPECT_EQ(StatusSuccess, CopyTrackInfo(track, c.CurrentTrackInfo()));
  }
  return frames;
}

// ffprobe's packets of a file: size, position, key flag.
std::vector<Packet> Packets(const std::string& path) {
  std::vector<Packet> packets;
  std::istringstream in(Shell("ffprobe -v error -show_entries packet=size,pos,flags -of csv=p=0 '" + path + "'"));
  for (std::string line; std::getline(in, line);) {
    Packet p{};
    char flags[8] = {};
    // Lines that do not yield all three fields are left out, for instance one with "N/A" as its
    // position. The width in %7s leaves room for the terminating zero in flags[8].
    if (std::sscanf(line.c_str(), "%lu,%lu,%7s", &p.size, &p.pos, flags) == 3) {
      p.key = flags[0] == 'K';
      packets.push_back(p);
    }
  }
  return packets;
}

// The fixed seed makes each run use the same sizes, so a failure can be repeated. Adding 1 gives
// sizes from 1 to largest and never 0, which the loops that consume them could not get past.
std::vector<std::uint32_t> RandomSizes(std::uint32_t seed, std::uint32_t largest) {
  std::mt19937 rng(seed);
  std::vector<std::uint32_t> sizes;
  for (int i = 0; i < 1000; ++i) sizes.push_back(1 + rng() % largest);
  return sizes;
}

// 0.8 s at 25 pictures a second gives about 20 pictures, well above the 10 asked for below, and
// -bf 2 lets the encoder use B pictures.
TEST_F(FfmpegStreams, Mpeg2CuttingDoesNotDependOnChunking) {
  const std::string path =
      Make("b.m2v", "-f lavfi -i testsrc=size=176x144:rate=25 -t 0.8 -c:v mpeg2video -bf 2 -g 12 -f mpeg2video");
  const std::vector<std::uint8_t> file = ReadBytes(path);
  ASSERT_GT(file.size(), 1000u);
  const std::vector<Packet> packets = Packets(path);
  ASSERT_GT(packets.size(), 10u);
  const std::vector<std::uint32_t> randomSizes = RandomSizes(12, 3000);
  const std::vector<Frame> whole = Cut(file, {static_cast<std::uint32_t>(file.size())});
  const std::vector<Frame> single = Cut(file, {1});
  const std::vector<Frame> random = Cut(file, randomSizes);

  // Must be an ASSERT: the loop below indexes packets with the frame numbers, so differing counts
  // would read past the end.
  ASSERT_EQ(whole.size(), packets.size());
  // Frame's operator== looks at bytes and type only. Start time and position depend on which
  // commit delivered the data, so they may differ between chunkings without failing here.
  EXPECT_EQ(single, whole);
  EXPECT_EQ(random, whole);
  // As the MP4 plug-in builds it: every frame a commit completes at once.
  EXPECT_EQ(Cut(file, randomSizes, nullptr, true), whole);
  EXPECT_EQ(Cut(file, {static_cast<std::uint32_t>(file.size())}, nullptr, true), whole);
  std::uint64_t expectPos = packets[0].pos;
  int bPictures = 0;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    const Frame& f = whole[i];
    const bool last = i + 1 == whole.size();
    ASSERT_FALSE(f.bytes.empty());
    EXPECT_EQ(packets[i].pos, expectPos) << i;  // frames follow each other without gaps or overlaps
    // The last frame is expected to hold four bytes more than its packet, so the comparison with
    // the file below stops at the packet's size.
    EXPECT_EQ(f.bytes.size(), packets[i].size + (last ? 4 : 0)) << i;
    EXPECT_TRUE(std::equal(f.bytes.begin(), f.bytes.begin() + static_cast<std::ptrdiff_t>(packets[i].size),
                           file.begin() + static_cast<std::ptrdiff_t>(packets[i].pos)))
        << i;
    // Type 1 has to coincide with ffprobe's key flag, and type 3 is counted as a B picture. The
    // count is checked after the loop so that the test cannot pass on a stream without B pictures.
    EXPECT_EQ(f.type == 1, packets[i].key) << i;
    bPictures += f.type == 3;
    expectPos += packets[i].size;
  }
  EXPECT_GT(bPictures, 0);
}

// Frames of a constructor of the family, cut from one file in every
// chunking; all three must agree.
template <class Constructor>
std::vector<Frame> CutEveryWay(const std::vector<std::uint8_t>& file, Mpeg2TrackInfo* track) {
  // Only this run fills track; the other two are made just to compare their frames with it.
  const std::vector<Frame> whole = Cut<Constructor>(file, {static_cast<std::uint32_t>(file.size())}, track);
  EXPECT_EQ(Cut<Constructor>(file, {1}), whole) << "byte by byte";
  EXPECT_EQ(Cut<Constructor>(file, RandomSizes(7, 2000)), whole) << "random pieces";
  return whole;
}

// Strings the frames together in order, so that comparing the result with the file reveals bytes
// that were lost, repeated or moved.
std::vector<std::uint8_t> Joined(const std::vector<Frame>& frames) {
  std::vector<std::uint8_t> all;
  for (const Frame& f : frames) all.insert(all.end(), f.bytes.begin(), f.bytes.end());
  return all;
}

// H.261 and H.263: a frame from one picture start code to the next, the
// last one the rest of the file; equal to ffprobe's packets.
TEST_F(FfmpegStreams, H261AndH263FramesAreFfprobePackets) {
  struct Case {
    const char* name;
    const char* args;
    bool h261;
  };
  const Case cases[] = {
      {"c.h261", "-f lavfi -i testsrc=size=176x144:rate=30000/1001 -t 0.4 -c:v h261 -f h261", true},
      {"c.h263", "-f lavfi -i testsrc=size=128x96:rate=30000/1001 -t 0.4 -c:v h263 -g 5 -f h263", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string path = Make(k.name, k.args);
    const std::vector<std::uint8_t> file = ReadBytes(path);
    const std::vector<Packet> packets = Packets(path);
    const auto probe = Probe(path);
    ASSERT_GT(packets.size(), 5u);
    Mpeg2TrackInfo track;
    // The constructor is a template argument and so fixed at compile time; the run-time flag can
    // only choose between two instantiations.
    const std::vector<Frame> frames =
        k.h261 ? CutEveryWay<H261FrameConstructor>(file, &track) : CutEveryWay<H263FrameConstructor>(file, &track);
    ASSERT_EQ(frames.size(), packets.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].bytes.size(), packets[i].size) << i;
      // These two constructors report no coding type, even for the H.263 stream, where -g 5 puts
      // predicted pictures between the intra ones.
      EXPECT_EQ(frames[i].type, 0u) << i;
    }
    EXPECT_EQ(Joined(frames), file);
    const VideoStreamFormat* f = track.Video();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->width, Int(probe, "width"));
    EXPECT_EQ(f->height, Int(probe, "height"));
    EXPECT_EQ(f->streamCode, k.h261 ? 288u : 320u);
    // Never dropped for the rate: every picture at rate 5 too.
    std::vector<Frame> fast;
    if (k.h261) {
      H261FrameConstructor c;
      ASSERT_EQ(fcon_test::SetUpConstructor(&c, 0x100000), StatusSuccess);
      // Set before the first commit, so that the rate applies to every picture of the file.
      ASSERT_EQ(StatusSuccess, c.SetPlaybackRate(5.0));
      ASSERT_EQ(StatusSuccess, fcon_test::Commit(&c, file.data(), static_cast<std::uint32_t>(file.size()), 0.0, 1));
      fcon_test::Finish(&c, &fast);
    } else {
      H263FrameConstructor c;
      ASSERT_EQ(fcon_test::SetUpConstructor(&c, 0x100000), StatusSuccess);
      ASSERT_EQ(StatusSuccess, c.SetPlaybackRate(5.0));
      ASSERT_EQ(StatusSuccess, fcon_test::Commit(&c, file.data(), static_cast<std::uint32_t>(file.size()), 0.0, 1));
      fcon_test::Finish(&c, &fast);
    }
    EXPECT_EQ(fast, frames);
  }
}

// MPEG-4 visual: a frame from one VOP start code to the next, the first one
// with the stream headers, coding types from the VOP; B-VOPs dropped at
// rate 3.5, everything but I-VOPs at rate 5.
TEST_F(FfmpegStreams, Mpeg4VisualFramesFollowTheVops) {
  // One group: ffprobe's packets are the frames exactly.
  {
    // 0.6 s at 25 pictures a second is about 15 pictures, fewer than the 100 of -g, so the stream
    // stays a single group with its headers only at the start.
    const std::string path =
        Make("one.m4v", "-f lavfi -i testsrc=size=176x144:rate=25 -t 0.6 -c:v mpeg4 -bf 2 -g 100 -f m4v");
    const std::vector<std::uint8_t> file = ReadBytes(path);
    const std::vector<Packet> packets = Packets(path);
    const auto probe = Probe(path);
    ASSERT_GT(packets.size(), 10u);
    Mpeg2TrackInfo track;
    const std::vector<Frame> frames = CutEveryWay<Mpeg4VisualFrameConstructor>(file, &track);
    ASSERT_EQ(frames.size(), packets.size());
    std::map<std::uint32_t, int> types;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].bytes.size(), packets[i].size) << i;
      EXPECT_EQ(frames[i].type == 1, packets[i].key) << i;
      ++types[frames[i].type];
    }
    EXPECT_EQ(Joined(frames), file);
    // Pictures of each type as ffprobe decodes them.
    std::map<std::uint32_t, int> decoded;
    std::istringstream in(Shell("ffprobe -v error -show_entries frame=pict_type -of csv=p=0 '" + path + "'"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) ++decoded[line[0] == 'I' ? 1u : line[0] == 'P' ? 2u : line[0] == 'B' ? 3u : 4u];
    }
    EXPECT_EQ(types, decoded);
    // Indexing a map inserts a zero entry for a missing key, so this has to follow the comparison
    // with decoded, which such an entry would upset.
    EXPECT_GT(types[3], 0);
    const VideoStreamFormat* f = track.Video();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->streamCode, 20u);
    EXPECT_EQ(f->width, Int(probe, "width"));
    EXPECT_EQ(f->height, Int(probe, "height"));

    // The frames kept at a fast rate must be exactly the normal-speed frames that IsKeptAtRate
    // lets through. Dropping a frame must therefore not change the bytes or type of its
    // neighbours. Each rate gets a new constructor, so nothing buffered carries over.
    for (double rate : {3.5, 5.0}) {
      Mpeg4VisualFrameConstructor c;
      ASSERT_EQ(fcon_test::SetUpConstructor(&c, 0x100000), StatusSuccess);
      ASSERT_EQ(StatusSuccess, c.SetPlaybackRate(rate));
      std::vector<Frame> kept;
      ASSERT_EQ(StatusSuccess, fcon_test::Commit(&c, file.data(), static_cast<std::uint32_t>(file.size()), 0.0, 1));
      fcon_test::Finish(&c, &kept);
      std::vector<Frame> expected;
      for (const Frame& fr : frames) {
        if (BufferedSample::IsKeptAtRate(fr.type, rate)) expected.push_back(fr);
      }
      EXPECT_EQ(kept, expected) << rate;
    }
  }
  // Several groups: the headers before a later I-VOP close the frame before
  // it, so every frame after the first starts at its VOP.
  {
    const std::string path =
        Make("gops.m4v", "-f lavfi -i testsrc=size=176x144:rate=25 -t 0.6 -c:v mpeg4 -bf 1 -g 5 -f m4v");
    const std::vector<std::uint8_t> file = ReadBytes(path);
    const std::vector<Packet> packets = Packets(path);
    const std::vector<Frame> frames = CutEveryWay<Mpeg4VisualFrameConstructor>(file, nullptr);
    ASSERT_EQ(frames.size(), packets.size());
    EXPECT_EQ(Joined(frames), file);
    // Sum of the sizes of the frames before frame i, which is the offset where frame i starts as
    // long as the frames cover the file without gaps.
    std::size_t at = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      // The first frame keeps the stream headers and starts at 0, so it is left out. If a later
      // packet began at 4000 with 30 bytes of headers, its frame would start at 4030 and the frame
      // before it would end with those 30 bytes. That is why frame sizes are not compared with
      // packet sizes here.
      if (i > 0) {
        // The VOP of packet i is the first 00 00 01 B6 in it.
        std::size_t vop = packets[i].pos;
        while (vop + 4 <= file.size() && !(file[vop] == 0 && file[vop + 1] == 0 && file[vop + 2] == 1 && file[vop + 3] == 0xB6)) ++vop;
        EXPECT_EQ(at, vop) << i;
      }
      EXPECT_EQ(frames[i].type == 1, packets[i].key) << i;
      at += frames[i].bytes.size();
    }
  }
}

struct VideoCase {
  const char* name;
  const char* args;
  // Used twice: as the streamCode expected from the parser, and to choose which start code the
  // test searches for.
  std::uint32_t code;
  eVAV_Status (*parse)(const std::uint8_t*, std::size_t, Mpeg2TrackInfo*);
  bool checkRate;
};

// Offset of the first header a parser takes: a start code with `code`.
std::size_t FindCode(const std::vector<std::uint8_t>& b, std::uint32_t code, std::uint32_t mask, int bytes) {
  // Needs four bytes from i on even when only three are compared, which keeps b[i + k] in range
  // for up to four bytes. The bytes are joined most significant first and the mask drops the bits
  // after the code: 00 01 0C with mask 0xFFFFF0 becomes 0x000100. If nothing matches, the size of
  // the buffer is returned, which the caller has to check.
  for (std::size_t i = 0; i + 4 <= b.size(); ++i) {
    std::uint32_t v = 0;
    for (int k = 0; k < bytes; ++k) v = v << 8 | b[i + k];
    if ((v & mask) == code) return i;
  }
  return b.size();
}

TEST_F(FfmpegStreams, VideoHeaderFieldsMatchFfprobe) {
  std::string matrix;
  // Builds "8,9,...,71", 64 values that differ from one another. Giving them for both matrices
  // makes the encoder write them into the sequence header, so the parser has to cope with a longer
  // header.
  for (int i = 0; i < 64; ++i) matrix += (i ? "," : "") + std::to_string(8 + i);
  const std::string m2matrices =
      "-f lavfi -i testsrc=size=352x288:rate=25 -t 0.2 -c:v mpeg2video -intra_matrix " + matrix +
      " -inter_matrix " + matrix + " -aspect 16:9 -f mpeg2video";
  // The entry for q.m2v only borrows the characters of m2matrices, so that string must stay alive
  // and unchanged while the table is in use.
  const VideoCase cases[] = {
      {"p.m2v", "-f lavfi -i testsrc=size=320x240:rate=30000/1001 -t 0.2 -c:v mpeg2video -f mpeg2video", 18,
       ParseSequenceHeader, true},
      {"i.m2v", "-f lavfi -i testsrc=size=352x288:rate=25 -t 0.2 -c:v mpeg2video -flags +ilme+ildct -top 1 -f mpeg2video",
       18, ParseSequenceHeader, true},
      {"q.m2v", m2matrices.c_str(), 18, ParseSequenceHeader, true},
      {"a.m1v", "-f lavfi -i testsrc=size=352x240:rate=24000/1001 -t 0.2 -c:v mpeg1video -f mpeg1video", 17,
       ParseSequenceHeader, true},
      {"a.m4v", "-f lavfi -i testsrc=size=320x240:rate=25 -t 0.2 -c:v mpeg4 -f m4v", 20, ParseVideoObjectLayer, false},
      {"a.h263", "-f lavfi -i testsrc=size=352x288:rate=30000/1001 -t 0.2 -c:v h263 -f h263", 320,
       ParseH263PictureHeader, true},
      {"a.h261", "-f lavfi -i testsrc=size=176x144:rate=30000/1001 -t 0.2 -c:v h261 -f h261", 288,
       ParseH261PictureHeader, true},
  };
  for (const VideoCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Make(c.name, c.args);
    const std::vector<std::uint8_t> file = ReadBytes(path);
    const auto probe = Probe(path);
    std::size_t at = 0;
    // The H.261 and H.263 start codes are 20 and 22 bits long, hence three bytes with the low 4 or
    // 2 bits masked off. The MPEG-1 and MPEG-2 cases look for the sequence header. Code 20 matches
    // no branch, so its parser gets the file from offset 0.
    if (c.code == 288) at = FindCode(file, 0x000100, 0xFFFFF0, 3);
    else if (c.code == 320) at = FindCode(file, 0x000080, 0xFFFFFC, 3);
    else if (c.code != 20) at = FindCode(file, 0x1B3, 0xFFFFFFFF, 4);
    ASSERT_LT(at, file.size());
    Mpeg2TrackInfo info;
    // CreateStreamFormat receives nothing but info, so the kind has to be set before the call.
    info.kind = TrackKindAnyVideo;
    ASSERT_EQ(StatusSuccess, CreateStreamFormat(&info));
    ASSERT_EQ(c.parse(file.data() + at, file.size() - at, &info), StatusSuccess);
    const VideoStreamFormat* f = info.Video();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->streamCode, c.code);
    EXPECT_EQ(f->width, Int(probe, "width"));
    EXPECT_EQ(f->height, Int(probe, "height"));
    if (c.checkRate) {
      EXPECT_NEAR(f->frameRate, Rate(probe), 1e-9);
    }
    if (c.code == 18) {
      // The sequence says only "may be interlaced"; the picture coding
      // extension says which field comes first.
      const std::string order = probe.count("field_order") ? probe.at("field_order") : "";
      const std::size_t pic = FindCode(file, 0x100, 0xFFFFFFFF, 4);
      // Runs after the sequence header and on the same info, as it refines what is already there.
      // f was fetched earlier and is read again below, so the test relies on the format object
      // staying in place.
      ASSERT_EQ(ParsePictureCodingExtension(file.data() + pic, file.size() - pic, &info), StatusSuccess);
      EXPECT_EQ(f->interlace, order == "tt" ? 2 : order == "bb" ? 3 : 0) << order;
      const std::string dar = probe.count("display_aspect_ratio") ? probe.at("display_aspect_ratio") : "";
      // Only these two ratios are compared. Another ratio, or none reported by ffprobe, leaves the
      // aspect fields unchecked.
      if (dar == "16:9" || dar == "4:3") {
        EXPECT_EQ(std::to_string(f->aspectX) + ":" + std::to_string(f->aspectY), dar);
      }
    }
  }
}

TEST_F(FfmpegStreams, AudioHeaderFieldsMatchFfprobe) {
  struct Case {
    const char* name;
    const char* args;
    std::uint32_t kind;
    // Signed, unlike streamCode, so that -1 can mark a case without an expected code; it is cast
    // back only after the check for >= 0.
    std::int64_t code;  // -1: not checked
    bool checkBitRate;
  };
  const Case cases[] = {
      {"a.mp2", "-f lavfi -i sine=r=48000 -ac 2 -t 0.3 -c:a mp2 -b:a 192k -f mp2", TrackKindMpegAudio, 288, true},
      {"b.mp2", "-f lavfi -i sine=r=24000 -ac 1 -t 0.3 -c:a mp2 -b:a 64k -f mp2", TrackKindMpegAudio, 544, true},
      {"a.mp3", "-f lavfi -i sine=r=44100 -ac 2 -t 0.3 -c:a libmp3lame -b:a 128k -f mp3", TrackKindMpegAudio, 320, true},
      {"a.ac3", "-f lavfi -i sine=r=48000 -ac 2 -t 0.3 -c:a ac3 -b:a 192k -f ac3", TrackKindAc3, -1, true},
      {"a.aac", "-f lavfi -i sine=r=44100 -ac 2 -t 0.3 -c:a aac -f adts", TrackKindAac, 2048, false},
      {"a.dts", "-f lavfi -i sine=r=44100 -ac 1 -t 0.3 -c:a dca -strict -2 -f dts", TrackKindDts, 22, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Make(c.name, c.args);
    std::vector<std::uint8_t> file = ReadBytes(path);
    ASSERT_GT(file.size(), 100u);
    const auto probe = Probe(path);
    Mpeg2TrackInfo info;
    info.kind = c.kind;
    ASSERT_EQ(StatusSuccess, CreateStreamFormat(&info));
    std::size_t pos = 0;
    eVAV_Status st = StatusBadValue;
    if (c.kind == TrackKindMpegAudio) {
      // Skip an ID3 tag or a LAME header frame: the parser finds the first
      // pair of agreeing headers anyway.
      st = ParseMpegAudioHeader(file.data(), file.size(), &pos, &info);
    } else if (c.kind == TrackKindAc3) {
      st = ParseAc3Header(file.data(), file.size(), &pos, &info);
    } else if (c.kind == TrackKindAac) {
      st = ParseAdtsHeader(file.data(), file.size(), &pos, &info);
    } else {
      st = ParseDtsHeader(file.data(), file.size(), &info);
    }
    ASSERT_EQ(st, StatusSuccess);
    const AudioStreamFormat* f = info.Audio();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->sampleRate, Int(probe, "sample_rate"));
    EXPECT_EQ(f->channels, Int(probe, "channels"));
    if (c.checkBitRate) {
      EXPECT_EQ(f->bitRate, Int(probe, "bit_rate"));
    }
    if (c.code >= 0) {
      EXPECT_EQ(f->streamCode, static_cast<std::uint32_t>(c.code));
    }
  }
}

// Audio rules fed ffprobe's packets as units, each packet in pieces that
// carry its position (one unit delivered in parts): one frame per unit is
// the packet, whatever the pieces; all-buffered cuts what each commit
// completes; record-per-frame hands each record on.
TEST_F(FfmpegStreams, AudioRulesCutFfprobePackets) {
  struct Case {
    const char* name;
    const char* args;
    std::uint32_t kind;
  };
  const Case cases[] = {
      {"r.mp2", "-f lavfi -i sine=r=48000 -ac 2 -t 0.3 -c:a mp2 -b:a 128k -f mp2", TrackKindMpegAudio},
      {"r.ac3", "-f lavfi -i sine=r=48000 -ac 2 -t 0.3 -c:a ac3 -b:a 192k -f ac3", TrackKindAc3},
      {"r.aac", "-f lavfi -i sine=r=44100 -ac 2 -t 0.3 -c:a aac -f adts", TrackKindAac},
  };
  enum Rule { kUnit, kAll, kRecord };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string path = Make(k.name, k.args);
    const std::vector<std::uint8_t> file = ReadBytes(path);
    const std::vector<Packet> packets = Packets(path);
    ASSERT_GT(packets.size(), 5u);
    // Junk before the first packet: the header rules give it up.
    const std::vector<std::uint8_t> junk(37, 0x11);

    // Builds a new constructor for each call, so runs do not influence each other. The track with
    // its kind is handed to Setup, so the constructor has it before the first byte arrives. Pieces
    // of one unit share its time and position: the third packet is unit 3, at 0.03 s and position
    // 1003.
    auto run = [&](Rule rule, const std::vector<std::uint32_t>& pieces, double rate) {
      std::unique_ptr<FrameConstructor> c;
      if (rule == kUnit) c = std::make_unique<UnitPerFrameAudioFrameConstructor>();
      if (rule == kAll) c = std::make_unique<AllBufferedAudioFrameConstructor>();
      if (rule == kRecord) c = std::make_unique<RecordPerFrameAudioFrameConstructor>();
      Mpeg2TrackInfo track;
      track.kind = k.kind;
      EXPECT_EQ(CreateStreamFormat(&track), StatusSuccess);
      EXPECT_EQ(fcon_test::SetUpConstructor(c.get(), 1 << 16, &track), StatusSuccess);
      EXPECT_EQ(StatusSuccess, c->SetPlaybackRate(rate));
      std::vector<Frame> frames;
      std::size_t piece = 0;
      for (std::size_t i = 0; i <= packets.size(); ++i) {
        // Unit 0 is the junk, unit i the packet i - 1, at i / 100 s.
        const std::uint8_t* bytes = i == 0 ? junk.data() : &file[packets[i - 1].pos];
        const std::size_t size = i == 0 ? junk.size() : packets[i - 1].size;
        // Pieces are clipped at the end of the unit, so no commit holds bytes of two packets. The
        // piece counter is not reset between units, so with random sizes successive packets are
        // split differently.
        for (std::size_t at = 0; at < size;) {
          const std::uint32_t n =
              static_cast<std::uint32_t>(std::min<std::size_t>(pieces[piece++ % pieces.size()], size - at));
          EXPECT_NE(fcon_test::Commit(c.get(), bytes + at, n, 0.01 * static_cast<double>(i), 1000 + i), StatusNoRoom);
          at += n;
          fcon_test::Drain(c.get(), &frames);
        }
      }
      fcon_test::Finish(c.get(), &frames);
      return frames;
    };
    // The expected units, numbered as in run: index 0 is the junk and index i is packet i - 1.
    // Comparisons with packet frames therefore have to shift the index by one.
    std::vector<Frame> units;
    for (std::size_t i = 0; i <= packets.size(); ++i) {
      Frame f;
      if (i == 0) f.bytes = junk;
      else f.bytes.assign(file.begin() + static_cast<std::ptrdiff_t>(packets[i - 1].pos),
                          file.begin() + static_cast<std::ptrdiff_t>(packets[i - 1].pos + packets[i - 1].size));
      f.start = 0.01 * static_cast<double>(i);
      units.push_back(f);
    }
    // Larger than the units here, so clipping turns each unit into a single commit.
    const std::vector<std::uint32_t> whole = {1u << 20};
    for (const std::vector<std::uint32_t>& pieces : {whole, {1u}, RandomSizes(3, 300)}) {
      SCOPED_TRACE(pieces.size());
      // One frame per unit: the packets, each with its own time.
      const std::vector<Frame> perUnit = run(kUnit, pieces, 1.0);
      // One frame fewer than there are units, because the junk must not produce one.
      ASSERT_EQ(perUnit.size(), packets.size());
      for (std::size_t i = 0; i < perUnit.size(); ++i) {
        EXPECT_EQ(perUnit[i].bytes, units[i + 1].bytes) << i;
        EXPECT_NEAR(perUnit[i].start, units[i + 1].start, 1e-9) << i;
        // Packet i was sent as unit i + 1 with position 1000 + i + 1, so the first frame must
        // report 1001.
        EXPECT_EQ(perUnit[i].position, 1001 + i) << i;
      }
      // Every record handed on, the junk too.
      const std::vector<Frame> perRecord = run(kRecord, pieces, 1.0);
      ASSERT_EQ(perRecord.size(), units.size());
      for (std::size_t i = 0; i < perRecord.size(); ++i) {
        EXPECT_EQ(perRecord[i].bytes, units[i].bytes) << i;
        EXPECT_NEAR(perRecord[i].start, units[i].start, 1e-9) << i;
      }
      // All buffered: from the first header on, nothing lost or repeated.
      const std::vector<Frame> all = run(kAll, pieces, 1.0);
      // The file itself lacks the junk, so this also shows that the bytes before the first header
      // were discarded.
      EXPECT_EQ(Joined(all), file);
      // Frames dropped at a fast rate (audio has no coding type 1).
      EXPECT_TRUE(run(kUnit, pieces, 2.0).empty());
      EXPECT_TRUE(run(kRecord, pieces, -1.0).empty());
    }
    // Whole units: after the frame that found the header, each commit's
    // frame is its packet, with its time.
    const std::vector<Frame> all = run(kAll, whole, 1.0);
    ASSERT_GT(all.size(), 2u);
    // Number of packets merged into the first frame, given that each later frame holds one. With
    // 13 packets and 12 frames it is 13 - 11 = 2: the first frame covers units 1 and 2 and must
    // carry the time of unit 2, and all[1] must then be unit 3.
    const std::size_t firstUnits = packets.size() - (all.size() - 1);
    EXPECT_NEAR(all[0].start, units[firstUnits].start, 1e-9);
    for (std::size_t j = 1; j < all.size(); ++j) {
      EXPECT_EQ(all[j].bytes, units[firstUnits + j].bytes) << j;
      EXPECT_NEAR(all[j].start, units[firstUnits + j].start, 1e-9) << j;
    }
  }
}

}  // namespace
}  // namespace VAV
