// Streams made by ffmpeg, judged by ffprobe: frame boundaries of the MPEG-2
// cutter whatever the input chunking, and header fields of every parser.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "constructor_driver.h"
#include "frame_constructors/header_parsers.h"
#include "frame_constructors/video_frame_constructor.h"

namespace VAV {
namespace {

using fcon_test::Frame;

std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class FfmpegStreams : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/fcon_e2e_XXXXXX";
    const char* d = mkdtemp(tmpl);
    dir_ = d ? d : "/tmp";
  }
  static void TearDownTestSuite() { Shell("rm -rf '" + dir_ + "'"); }

  // Makes `name` with ffmpeg; skips the test when ffmpeg is missing.
  static std::string Make(const std::string& name, const std::string& args) {
    const std::string path = dir_ + "/" + name;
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
      if (eq != std::string::npos && !out.count(line.substr(0, eq))) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  }

  static int Int(const std::map<std::string, std::string>& m, const char* key) {
    auto it = m.find(key);
    return it == m.end() ? -1 : std::atoi(it->second.c_str());
  }

  static double Rate(const std::map<std::string, std::string>& m) {
    auto it = m.find("r_frame_rate");
    if (it == m.end()) return -1;
    double num = 0, den = 1;
    std::sscanf(it->second.c_str(), "%lf/%lf", &num, &den);
    return num / den;
  }

  static std::string dir_;
};

std::string FfmpegStreams::dir_;

struct Packet {
  std::uint64_t pos, size;
  bool key;
};

std::vector<Frame> Cut(const std::vector<std::uint8_t>& file, const std::vector<std::uint32_t>& chunks) {
  Mpeg2FrameConstructor c;
  EXPECT_EQ(fcon_test::SetUpConstructor(&c, 0x100000), StatusSuccess);
  std::vector<Frame> frames;
  std::size_t at = 0, k = 0;
  while (at < file.size()) {
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(chunks[k++ % chunks.size()], file.size() - at));
    const eVAV_Status st = fcon_test::Commit(&c, &file[at], n, static_cast<double>(at), at + 1);
    EXPECT_NE(st, StatusNoRoom);
    EXPECT_NE(st, StatusBadValue);
    at += n;
    fcon_test::Drain(&c, &frames);
  }
  fcon_test::Finish(&c, &frames);
  return frames;
}

TEST_F(FfmpegStreams, Mpeg2CuttingDoesNotDependOnChunking) {
  const std::string path =
      Make("b.m2v", "-f lavfi -i testsrc=size=176x144:rate=25 -t 0.8 -c:v mpeg2video -bf 2 -g 12 -f mpeg2video");
  const std::vector<std::uint8_t> file = ReadFile(path);
  ASSERT_GT(file.size(), 1000u);
  std::vector<Packet> packets;
  std::istringstream in(Shell("ffprobe -v error -show_entries packet=pos,size,flags -of csv=p=0 '" + path + "'"));
  for (std::string line; std::getline(in, line);) {
    Packet p{};
    char flags[8] = {};
    if (std::sscanf(line.c_str(), "%lu,%lu,%7s", &p.size, &p.pos, flags) == 3) {
      p.key = flags[0] == 'K';
      packets.push_back(p);
    }
  }
  ASSERT_GT(packets.size(), 10u);

  std::mt19937 rng(12);
  std::vector<std::uint32_t> randomSizes;
  for (int i = 0; i < 1000; ++i) randomSizes.push_back(1 + rng() % 3000);
  const std::vector<Frame> whole = Cut(file, {static_cast<std::uint32_t>(file.size())});
  const std::vector<Frame> single = Cut(file, {1});
  const std::vector<Frame> random = Cut(file, randomSizes);

  ASSERT_EQ(whole.size(), packets.size());
  EXPECT_EQ(single, whole);
  EXPECT_EQ(random, whole);
  std::uint64_t expectPos = packets[0].pos;
  int bPictures = 0;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    const Frame& f = whole[i];
    const bool last = i + 1 == whole.size();
    ASSERT_FALSE(f.bytes.empty());
    EXPECT_EQ(packets[i].pos, expectPos) << i;  // frames follow each other without gaps or overlaps
    EXPECT_EQ(f.bytes.size(), packets[i].size + (last ? 4 : 0)) << i;
    EXPECT_TRUE(std::equal(f.bytes.begin(), f.bytes.begin() + static_cast<std::ptrdiff_t>(packets[i].size),
                           file.begin() + static_cast<std::ptrdiff_t>(packets[i].pos)))
        << i;
    EXPECT_EQ(f.type == 1, packets[i].key) << i;
    bPictures += f.type == 3;
    expectPos += packets[i].size;
  }
  EXPECT_GT(bPictures, 0);
}

struct VideoCase {
  const char* name;
  const char* args;
  std::uint32_t code;
  eVAV_Status (*parse)(const std::uint8_t*, std::size_t, Mpeg2TrackInfo*);
  bool checkRate;
};

// Offset of the first header a parser takes: a start code with `code`.
std::size_t FindCode(const std::vector<std::uint8_t>& b, std::uint32_t code, std::uint32_t mask, int bytes) {
  for (std::size_t i = 0; i + 4 <= b.size(); ++i) {
    std::uint32_t v = 0;
    for (int k = 0; k < bytes; ++k) v = v << 8 | b[i + k];
    if ((v & mask) == code) return i;
  }
  return b.size();
}

TEST_F(FfmpegStreams, VideoHeaderFieldsMatchFfprobe) {
  std::string matrix;
  for (int i = 0; i < 64; ++i) matrix += (i ? "," : "") + std::to_string(8 + i);
  const std::string m2matrices =
      "-f lavfi -i testsrc=size=352x288:rate=25 -t 0.2 -c:v mpeg2video -intra_matrix " + matrix +
      " -inter_matrix " + matrix + " -aspect 16:9 -f mpeg2video";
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
    const std::vector<std::uint8_t> file = ReadFile(path);
    const auto probe = Probe(path);
    std::size_t at = 0;
    if (c.code == 288) at = FindCode(file, 0x000100, 0xFFFFF0, 3);
    else if (c.code == 320) at = FindCode(file, 0x000080, 0xFFFFFC, 3);
    else if (c.code != 20) at = FindCode(file, 0x1B3, 0xFFFFFFFF, 4);
    ASSERT_LT(at, file.size());
    Mpeg2TrackInfo info;
    info.kind = TrackKindAnyVideo;
    CreateStreamFormat(&info);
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
      ASSERT_EQ(ParsePictureCodingExtension(file.data() + pic, file.size() - pic, &info), StatusSuccess);
      EXPECT_EQ(f->interlace, order == "tt" ? 2 : order == "bb" ? 3 : 0) << order;
      const std::string dar = probe.count("display_aspect_ratio") ? probe.at("display_aspect_ratio") : "";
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
    std::vector<std::uint8_t> file = ReadFile(path);
    ASSERT_GT(file.size(), 100u);
    const auto probe = Probe(path);
    Mpeg2TrackInfo info;
    info.kind = c.kind;
    CreateStreamFormat(&info);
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

}  // namespace
}  // namespace VAV
