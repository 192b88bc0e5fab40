// End-to-end: streams made by ffmpeg (MPEG-2 video with B pictures + MP2,
// H.264 with B pictures and access unit delimiters + AAC in ADTS) multiplexed into every
// layout and judged by ffmpeg/ffprobe: opened without a complaint, every
// packet present with the right key flags and times, positions inside an
// mdat, and decoded frames identical to those of the elementary input.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "com/streams.h"
#include "mp4_reader.h"
#include "mp4_split.h"
#include "stream_util.h"
#include "test_support/files.h"
#include "win32/hresult.h"

namespace {

using test_support::ReadFile;
using test_support::Shell;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> r;
  std::stringstream s(text);
  std::string line;
  while (std::getline(s, line)) {
    if (!line.empty()) r.push_back(line);
  }
  return r;
}

class Mp4EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    temp_ = std::make_unique<test_support::TempDir>("mp4e2e");
    dir_ = temp_->path();
    if (dir_.empty()) return;  // the tests skip
    const std::string f = "ffmpeg -nostdin -v error -y ";
    int rc = 0;
    Shell(f + "-f lavfi -i testsrc=size=320x240:rate=25 -t 3 -c:v mpeg2video -bf 2 -g 12 -b:v 1M " + dir_ +
            "/v.m2v 2>&1",
        &rc);
    ok_ = rc == 0;
    Shell(f + "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 3 -ac 2 -c:a mp2 -b:a 192k " + dir_ +
            "/a.mp2 2>&1",
        &rc);
    ok_ &= rc == 0;
    Shell(f + "-f lavfi -i sine=frequency=330:sample_rate=44100 -t 3 -ac 2 -c:a aac -b:a 128k -f adts " + dir_ +
            "/a.aac 2>&1",
        &rc);
    ok_ &= rc == 0;
    // H.264 with B pictures: made in an MP4 by ffmpeg, whose packet times are
    // the reference, then turned into an Annex B stream with delimiters and SEI.
    Shell(f + "-f lavfi -i testsrc=size=320x240:rate=25 -t 3 -pix_fmt yuv420p -c:v libx264 -profile:v main "
              "-level 3.0 -bf 2 -g 25 -x264-params aud=1 " + dir_ + "/ref.mp4 2>&1",
          &rc);
    x264_ = rc == 0;
    // An SEI of user data at each IDR picture (the muxer must keep it).
    Shell(f + "-i " + dir_ + "/ref.mp4 -c copy -bsf:v h264_mp4toannexb,h264_metadata=sei_user_data="
              "086f3693-b7b3-4f2c-9653-21492feee5b8+varur -f h264 " + dir_ + "/v.h264 2>&1",
          &rc);
    x264_ &= rc == 0;
    for (const std::string& line : Lines(Shell("ffprobe -v error -select_streams v -show_entries "
                                               "packet=pts_time,dts_time -of csv=p=0 " + dir_ + "/ref.mp4"))) {
      double pts = 0, dts = 0;
      if (std::sscanf(line.c_str(), "%lf,%lf", &pts, &dts) == 2) h264Times_.push_back({pts, dts});
    }
  }
  static void TearDownTestSuite() { temp_.reset(); }

  static std::unique_ptr<test_support::TempDir> temp_;
  static std::string dir_;
  static bool ok_;
  static bool x264_;
  static std::vector<std::pair<double, double>> h264Times_;  // pts, dts of ref.mp4's packets
};
std::vector<std::pair<double, double>> Mp4EndToEnd::h264Times_;
std::unique_ptr<test_support::TempDir> Mp4EndToEnd::temp_;
std::string Mp4EndToEnd::dir_;
bool Mp4EndToEnd::ok_ = false;
bool Mp4EndToEnd::x264_ = false;

struct Layout {
  const char* name;
  int32_t flags;
  uint32_t first, later;  // fragment limits (0: defaults)
};
const Layout kLayouts[] = {{"direct", 0, 0, 0},
                           {"temp", VAV::Mp4TempFileMode, 0, 0},
                           {"fragmented", VAV::Mp4TempFileMode | VAV::Mp4FragmentBySize, 3000, 1500}};

bool Mux(const std::vector<mp4split::Input>& inputs, const Layout& l, const std::string& out, uint32_t* fragments,
         std::string* notes = nullptr) {
  IStream* stream = nullptr;
  if (FAILED(vav::com::CreateFileStream(out, true, &stream))) return false;
  KLD::CIStreamWriter writer;
  std::unique_ptr<VAV::Hollicrest> mux(VAV::Hollicrest::Create());
  mp4split::MuxSetup setup;
  VAV::eVAV_Status st = writer.Setup(stream);
  if (st == VAV::StatusSuccess) {
    mp4split::Describe(inputs, l.flags, &writer, &setup);
    st = mux->Setup(&setup.params);
  }
  if (st == VAV::StatusSuccess && l.first) st = mux->SetFragmentLimits(l.first, l.later);
  if (st == VAV::StatusSuccess) st = mp4split::Feed(*mux, inputs);
  for (std::string note; notes && mux->TakeNote(&note);) *notes += note + "\n";
  const VAV::eVAV_Status closed = mux->Shutdown();
  *fragments = mux->FragmentsWritten();
  const VAV::eVAV_Status cut = writer.Shutdown();
  stream->Commit(0);
  stream->Release();
  return st == VAV::StatusSuccess && closed == VAV::StatusSuccess && cut == VAV::StatusSuccess;
}

// Hash column of ffmpeg's framemd5 of one stream: decoded frames, or the
// packets themselves with `copy` (MPEG audio: ffmpeg labels it mp3 in MP4 and
// mp2 in its own file, and the two decoders round differently).
std::vector<std::string> Hashes(const std::string& file, const char* stream, bool copy = false) {
  std::vector<std::string> r;
  for (const std::string& line : Lines(Shell("ffmpeg -nostdin -v error -i " + file + " -map 0:" + stream +
                                             (copy ? " -c copy" : "") + " -f framemd5 - 2>/dev/null"))) {
    if (line[0] == '#') continue;
    r.push_back(line.substr(line.rfind(',') + 1));
  }
  return r;
}

struct Packet {
  double pts = 0;
  int64_t pos = -1;
  bool key = false;
};

std::vector<Packet> Packets(const std::string& file, int stream) {
  std::vector<Packet> r;
  for (const std::string& line : Lines(Shell("ffprobe -v error -select_streams " + std::to_string(stream) +
                                           " -show_entries packet=pts_time,pos,flags -of csv=p=0 " + file))) {
    Packet p;
    char flags[16] = {};
    long long pos = -1;
    if (std::sscanf(line.c_str(), "%lf,%lld,%15s", &p.pts, &pos, flags) >= 2) {
      p.pos = pos;
      p.key = flags[0] == 'K';
      r.push_back(p);
    }
  }
  return r;
}

// NAL units of type `type` in an Annex B byte run.
int CountAnnexBUnits(const uint8_t* p, size_t n, int type) {
  int count = 0;
  for (size_t i = 0; i + 3 < n; ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) count += (p[i + 3] & 0x1F) == type;
  }
  return count;
}

// ... and in a length-prefixed sample.
int CountPrefixedUnits(const std::string& b, uint64_t at, uint64_t size, int type) {
  int count = 0;
  for (uint64_t end = at + size; at + 5 <= end;) {
    const uint32_t length = mp4test::BE32(b, at);
    count += (uint8_t(b[at + 4]) & 0x1F) == type;
    at += 4 + uint64_t(length);
  }
  return count;
}

// Width and height of the first track's tkhd (16.16) and of its sample entry.
void VideoSizes(const std::string& b, const mp4test::Movie& movie, uint32_t* tkhdW, uint32_t* tkhdH, uint32_t* entryW,
                uint32_t* entryH) {
  *tkhdW = *tkhdH = *entryW = *entryH = 0;
  const mp4test::Box* moov = nullptr;
  for (const mp4test::Box& top : movie.top)
    if (top.type == "moov") moov = &top;
  if (!moov) return;
  const mp4test::Box* trak = moov->Find("trak");
  const mp4test::Box* tkhd = trak ? trak->Find("tkhd") : nullptr;
  if (tkhd) {
    *tkhdW = mp4test::BE32(b, tkhd->offset + tkhd->size - 8);
    *tkhdH = mp4test::BE32(b, tkhd->offset + tkhd->size - 4);
  }
  const mp4test::Box* stsd = trak;
  for (const char* level : {"mdia", "minf", "stbl", "stsd"}) stsd = stsd ? stsd->Find(level) : nullptr;
  for (const char* name : {"avc1", "mp4v"}) {
    if (const mp4test::Box* entry = stsd ? stsd->Find(name) : nullptr) {
      *entryW = mp4test::BE32(b, entry->offset + 32) >> 16;
      *entryH = mp4test::BE32(b, entry->offset + 32) & 0xFFFF;
    }
  }
}

// Splits the named files. The H.264 splitter's own times (from the picture
// order counts and the sequence set's timing) must be the reference's.
void Load(const std::string& dir, const std::vector<std::string>& names,
          const std::vector<std::pair<double, double>>& h264Times, std::vector<mp4split::Input>* inputs,
          std::vector<std::unique_ptr<m2split::MappedFile>>* files) {
  for (const std::string& name : names) {
    files->push_back(std::make_unique<m2split::MappedFile>(dir + "/" + name));
    ASSERT_TRUE(files->back()->ok()) << name;
    mp4split::Input in;
    std::string error;
    ASSERT_TRUE(mp4split::SplitFile(files->back()->data(), files->back()->size(), name, &in, &error)) << error;
    if (in.track.streamCode == 384) {
      ASSERT_EQ(in.track.units.size(), h264Times.size());
      EXPECT_EQ(in.width, 320);
      EXPECT_EQ(in.height, 240);
      EXPECT_DOUBLE_EQ(in.track.frameRate, 25.0);
      // The same order and spacing; the splitter holds presentation back by
      // the least that keeps every picture behind its decoding.
      const m2split::AccessUnit& u0 = in.track.units[0];
      for (size_t i = 0; i < h264Times.size(); ++i) {
        const m2split::AccessUnit& u = in.track.units[i];
        EXPECT_NEAR(u.pts - u0.pts, h264Times[i].first - h264Times[0].first, 1e-6) << "unit " << i;
        EXPECT_NEAR(u.dts - u0.dts, h264Times[i].second - h264Times[0].second, 1e-6) << "unit " << i;
        EXPECT_GE(u.pts, u.dts - 1e-9) << "unit " << i;
      }
    }
    inputs->push_back(std::move(in));
  }
}

void Check(const std::string& dir, const std::vector<std::string>& names, const char* mix,
           const std::vector<std::pair<double, double>>& h264Times) {
  std::vector<mp4split::Input> inputs;
  std::vector<std::unique_ptr<m2split::MappedFile>> files;
  Load(dir, names, h264Times, &inputs, &files);
  ASSERT_EQ(inputs.size(), names.size());
  const bool copyAudio = inputs[1].track.streamCode != 2048;
  const std::vector<std::string> videoHashes = Hashes(dir + "/" + names[0], "v");
  const std::vector<std::string> audioHashes = Hashes(dir + "/" + names[1], "a", copyAudio);
  ASSERT_FALSE(videoHashes.empty());
  ASSERT_FALSE(audioHashes.empty());
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(std::string(mix) + " " + l.name);
    const std::string out = dir + "/" + mix + "_" + l.name + ".mp4";
    uint32_t fragments = 0;
    ASSERT_TRUE(Mux(inputs, l, out, &fragments));
    EXPECT_EQ(fragments > 0, l.first != 0);

    int rc = 0;
    const std::string complaints = Shell("ffmpeg -nostdin -v error -xerror -i " + out + " -f null - 2>&1", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(complaints, "");
    EXPECT_EQ(Shell("ffprobe -v warning -show_packets " + out + " 2>&1 >/dev/null"), "");

    mp4test::Movie movie;
    std::string error;
    const std::string file = ReadFile(out);
    ASSERT_TRUE(mp4test::ReadMovie(file, &movie, &error)) << error;
    EXPECT_EQ(movie.fragments, fragments);
    // The picture size is the stream's, in the track header and the entry.
    uint32_t tw = 0, th = 0, ew = 0, eh = 0;
    VideoSizes(file, movie, &tw, &th, &ew, &eh);
    EXPECT_EQ(tw, uint32_t(inputs[0].width) << 16);
    EXPECT_EQ(th, uint32_t(inputs[0].height) << 16);
    EXPECT_EQ(ew, uint32_t(inputs[0].width));
    EXPECT_EQ(eh, uint32_t(inputs[0].height));
    if (inputs[0].track.streamCode != 384) {
      // The esds of MPEG video: the stream's own decoder buffer and the
      // average rate its samples have.
      const mp4test::Box* esds = nullptr;
      for (const mp4test::Box& top : movie.top) {
        const mp4test::Box* b = top.type == "moov" ? top.Find("trak") : nullptr;
        for (const char* level : {"mdia", "minf", "stbl", "stsd", "mp4v", "esds"}) b = b ? b->Find(level) : nullptr;
        if (b) esds = b;
      }
      ASSERT_NE(esds, nullptr);
      const m2split::Track& t = inputs[0].track;
      const uint32_t buffer = mp4test::BE32(file, esds->offset + 26) & 0xFFFFFF;
      EXPECT_EQ(buffer, VAV::VbvBufferBytesOfMpegVideo(t.Data(), t.Size()));
      EXPECT_GT(buffer, 6144u);
      uint64_t bytes = 0;
      for (const m2split::AccessUnit& u : t.units) bytes += u.size;
      const double rate = double(bytes) * 8 * t.frameRate / double(t.units.size());
      // (A fragmented file's movie box is written with its first segment,
      // and measures that.)
      if (!fragments) {
        EXPECT_NEAR(double(mp4test::BE32(file, esds->offset + 34)), rate, 1.0);
      }
      EXPECT_GE(mp4test::BE32(file, esds->offset + 30), mp4test::BE32(file, esds->offset + 34));
    } else {
      // Every SEI unit of the stream travels in the samples.
      const m2split::Track& t = inputs[0].track;
      int in = 0, kept = 0;
      for (const m2split::AccessUnit& u : t.units) in += CountAnnexBUnits(t.Data() + u.offset, u.size, 6);
      ASSERT_FALSE(movie.tracks.empty());
      for (const mp4test::Sample& m : movie.tracks[0]) kept += CountPrefixedUnits(file, m.offset, m.size, 6);
      EXPECT_GT(in, 0);
      EXPECT_EQ(kept, in);
    }

    for (int s = 0; s < 2; ++s) {
      const m2split::Track& t = inputs[size_t(s)].track;
      const std::vector<Packet> packets = Packets(out, s);
      ASSERT_EQ(packets.size(), t.units.size()) << "stream " << s;
      double minPts = 1e9;
      for (const Packet& p : packets) minPts = std::min(minPts, p.pts);
      for (size_t i = 0; i < packets.size(); ++i) {
        const m2split::AccessUnit& u = t.units[i];
        const uint8_t* bytes = t.Data() + u.offset;
        bool key = true;
        if (s == 0) {
          key = t.streamCode == 384 ? VAV::FrameKindAnnexB(bytes, u.size) == 1
                                    : VAV::FrameKindMpeg2Video(bytes, u.size) == 1;
        }
        EXPECT_EQ(packets[i].key, key) << "stream " << s << " packet " << i;
        bool inside = false;
        for (const auto& [from, to] : movie.mdats) {
          inside |= packets[i].pos >= int64_t(from) && uint64_t(packets[i].pos) < to;
        }
        EXPECT_TRUE(inside) << "stream " << s << " packet " << i << " at " << packets[i].pos;
        // Presentation times as the splitter gave them (to the 1/48000 grid).
        const double expected = u.pts - t.units[0].pts;
        EXPECT_NEAR(packets[i].pts - packets[0].pts, expected, 1.5 / 48000 + 1e-6)
            << "stream " << s << " packet " << i;
      }
      EXPECT_GE(minPts, 0.0);
    }
    EXPECT_EQ(Hashes(out, "v"), videoHashes);
    EXPECT_EQ(Hashes(out, "a", copyAudio), audioHashes);
    EXPECT_EQ(Shell("ffprobe -v error -show_entries stream_tags=language -of default=nw=1 " + out),
              "TAG:language=und\nTAG:language=und\n");

    // Durations: the frames' count times their length.
    const std::vector<std::string> durations =
        Lines(Shell("ffprobe -v error -show_entries stream=duration -of csv=p=0 " + out));
    ASSERT_EQ(durations.size(), 2u);
    const double videoSeconds = double(inputs[0].track.units.size()) / inputs[0].track.frameRate;
    EXPECT_NEAR(std::stod(durations[0]), videoSeconds, 0.001);
    const double audioFrame = inputs[1].track.units[0].duration;
    EXPECT_NEAR(std::stod(durations[1]), double(inputs[1].track.units.size()) * audioFrame, 0.001);
  }
}

TEST_F(Mp4EndToEnd, Mpeg2VideoWithBPicturesAndMp2) {
  ASSERT_TRUE(ok_);
  Check(dir_, {"v.m2v", "a.mp2"}, "m2v", h264Times_);
}

TEST_F(Mp4EndToEnd, H264WithBPicturesDelimitersAndAdtsAac) {
  ASSERT_TRUE(ok_);
  if (!x264_) GTEST_SKIP() << "ffmpeg here has no libx264";
  Check(dir_, {"v.h264", "a.aac"}, "h264", h264Times_);
}

// Interlaced video coded as field pictures: a frame's two fields are one
// sample, the samples a frame period apart, so the file lasts as long as the
// frames that went in and ffprobe counts them all, in every layout.
TEST_F(Mp4EndToEnd, FieldPicturePairsAreOneSample) {
  ASSERT_TRUE(ok_);
  const int kFrames = 50;
  const double rate = 25;
  VAV::StravenneParams p;
  p.format.width = 352;
  p.format.height = 288;
  p.format.colorFormat = 5;
  p.format.frameRate = rate;
  p.format.bitRate = 2000000;
  p.format.interlace = 2;
  p.fieldPictures = 1;
  p.rateControl = VAV::RateConstant;
  p.gopSize = 12;
  p.ipDistance = 3;
  p.profile = 4;
  p.level = 8;
  const venc_test::EncodeResult enc = venc_test::EncodeFrames(p, kFrames);
  ASSERT_TRUE(enc.ok) << enc.status;
  ASSERT_TRUE(test_support::WriteFile(dir_ + "/field.m2v", std::string(enc.stream.begin(), enc.stream.end())));
  Check(dir_, {"field.m2v", "a.mp2"}, "field", h264Times_);
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(l.name);
    const std::string out = dir_ + "/field_" + l.name + ".mp4";
    const std::string probe = "ffprobe -v error -select_streams v -of csv=p=0 ";
    EXPECT_EQ(std::atoi(Shell(probe + "-count_frames -show_entries stream=nb_read_frames " + out).c_str()), kFrames);
    const double duration = std::atof(Shell(probe + "-show_entries stream=duration " + out).c_str());
    std::printf("[ figures  ] field pictures in MP4 (%s): %.6f s for %d frames (%.6f s)\n", l.name, duration,
                kFrames, kFrames / rate);
    EXPECT_NEAR(duration, kFrames / rate, 1 / rate);
  }
}

// The file's bytes with the wall-clock times of mvhd, tkhd and mdhd zeroed.
std::string Untimed(std::string file) {
  mp4test::Movie movie;
  std::string error;
  if (!mp4test::ReadMovie(file, &movie, &error)) return error;
  std::vector<const mp4test::Box*> boxes;
  for (const mp4test::Box& top : movie.top) boxes.push_back(&top);
  while (!boxes.empty()) {
    const mp4test::Box* b = boxes.back();
    boxes.pop_back();
    for (const mp4test::Box& c : b->children) boxes.push_back(&c);
    if (b->type != "mvhd" && b->type != "tkhd" && b->type != "mdhd") continue;
    const uint64_t at = b->offset + b->header;
    const size_t n = file[at] == 1 ? 8 : 4;  // by the box's version
    std::fill_n(file.begin() + std::ptrdiff_t(at + 4), 2 * n, '\0');
  }
  return file;
}

// A track that ends without a sample is left out, as the multiplexer filter
// leaves out an input that ended without one: in every layout the file is
// the other track's alone, byte for byte (no trak, no trex, the other keeping
// track ID 1), ffprobe finds one stream and says nothing, and the run says
// what it left out.
TEST_F(Mp4EndToEnd, AnEmptyTrackBesideAnotherIsLeftOut) {
  ASSERT_TRUE(ok_);
  std::vector<mp4split::Input> inputs;
  std::vector<std::unique_ptr<m2split::MappedFile>> files;
  Load(dir_, {"v.m2v", "a.mp2"}, h264Times_, &inputs, &files);
  ASSERT_EQ(inputs.size(), 2u);
  struct Case {
    const char* name;
    size_t kept, empty;  // of inputs; the empty one described as it is but without samples
  } const cases[] = {{"audio", 0, 1}, {"video", 1, 0}};
  // Fragments cut early enough for the pictures alone (the empty track's
  // box must not count towards the first cut either).
  const Layout layouts[] = {kLayouts[0], kLayouts[1], {"fragmented", kLayouts[2].flags, 1200, 400}};
  for (const Case& c : cases) {
    for (const Layout& l : layouts) {
      SCOPED_TRACE(std::string("empty ") + c.name + ", " + l.name);
      uint32_t fragments = 0;
      const std::string aloneFile = dir_ + "/alone.mp4";
      ASSERT_TRUE(Mux({inputs[c.kept]}, l, aloneFile, &fragments));
      // (Only pictures open fragments.)
      EXPECT_EQ(fragments > 0, l.first != 0 && inputs[c.kept].video) << fragments;
      const std::string alone = Untimed(ReadFile(aloneFile));
      mp4split::Input empty = inputs[c.empty];
      empty.track.units.clear();
      // Empty first or last: the other keeps the numbers it has alone.
      for (bool first : {false, true}) {
        const std::vector<mp4split::Input> tracks = first ? std::vector<mp4split::Input>{empty, inputs[c.kept]}
                                                          : std::vector<mp4split::Input>{inputs[c.kept], empty};
        const std::string out = dir_ + "/empty.mp4";
        std::string notes;
        ASSERT_TRUE(Mux(tracks, l, out, &fragments, &notes));
        EXPECT_TRUE(Untimed(ReadFile(out)) == alone) << out << " differs from the other track alone";
        EXPECT_EQ(notes, std::string(c.name) + " track " + std::to_string(first ? 0 : 1) +
                             " received no samples; it is left out of the output\n");
        EXPECT_EQ(Shell("ffprobe -v warning -show_entries format=nb_streams -of csv=p=0 " + out + " 2>&1"), "1\n");
      }
    }
  }
}

// Seven channels have no AAC channel configuration: ffmpeg's encoder signals
// them with a program_config_element in the raw data (ADTS channel
// configuration 0), which becomes part of the track's configuration.
TEST_F(Mp4EndToEnd, AacWithAnElementListInsteadOfAChannelConfiguration) {
  ASSERT_TRUE(ok_);
  int rc = 0;
  Shell("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 -ac 7 -c:a aac "
        "-b:a 256k -f adts " + dir_ + "/a7.aac 2>&1",
        &rc);
  ASSERT_EQ(rc, 0);
  std::vector<mp4split::Input> inputs;
  std::vector<std::unique_ptr<m2split::MappedFile>> files;
  Load(dir_, {"a7.aac"}, h264Times_, &inputs, &files);
  ASSERT_EQ(inputs.size(), 1u);
  const std::vector<std::string> expected = Hashes(dir_ + "/a7.aac", "a");
  ASSERT_FALSE(expected.empty());
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(l.name);
    const std::string out = dir_ + "/a7_" + l.name + ".mp4";
    uint32_t fragments = 0;
    ASSERT_TRUE(Mux(inputs, l, out, &fragments));
    EXPECT_EQ(Shell("ffprobe -v error -show_entries stream=channels -of csv=p=0 " + out), "7\n");
    EXPECT_EQ(Hashes(out, "a"), expected);
  }
}

// The times a demultiplexer gives: ffmpeg writes a transport stream (pictures
// with B pictures, Layer II whose 1 kHz tone starts at 2.000 s), ffprobe reads
// every packet's times, and the elementary streams cut from it are fed with
// those times. In the MP4 the first picture and the first sound sample keep
// the distance they have in the transport stream, and the tone starts as far
// after the first picture as it does there.
struct TimedSource {
  const char* name;
  const char* videoCodec;  // ffmpeg's options for the pictures
  const char* videoFormat;  // elementary stream format and file ending
  const char* ending;
  bool x264;
  const char* rate = "25";      // of the pictures
  const char* videoAt = "";     // ffmpeg's input options of the pictures
  const char* soundAt = "";     // and of the sound
  const char* output = "";      // and of the transport stream
};

// ffprobe's times of one stream's packets, in file order.
std::vector<std::pair<double, double>> PacketTimes(const std::string& file, const char* stream) {
  std::vector<std::pair<double, double>> r;
  for (const std::string& line : Lines(Shell(std::string("ffprobe -v error -select_streams ") + stream +
                                             " -show_entries packet=pts_time,dts_time -of csv=p=0 " + file))) {
    double pts = 0, dts = 0;
    if (std::sscanf(line.c_str(), "%lf,%lf", &pts, &dts) == 2) r.push_back({pts, dts});
  }
  return r;
}

// Seconds from the first picture shown to the tone: the distance between the
// streams' first presentation times plus where the tone begins in the sound
// ffmpeg decodes from the file.
double ToneAfterFirstPicture(const std::string& file) {
  double video = 1e9, audio = 1e9;
  for (const auto& [pts, dts] : PacketTimes(file, "v")) video = std::min(video, pts);
  for (const auto& [pts, dts] : PacketTimes(file, "a")) audio = std::min(audio, pts);
  const std::string pcm =
      Shell("ffmpeg -nostdin -v error -i " + file + " -map 0:a -ac 1 -ar 48000 -f s16le - 2>/dev/null");
  for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
    const int16_t v = int16_t(uint16_t(uint8_t(pcm[i])) | uint16_t(uint8_t(pcm[i + 1])) << 8);
    if (std::abs(int(v)) > 4000) return audio - video + double(i / 2) / 48000.0;
  }
  return -1;
}

TEST_F(Mp4EndToEnd, DemultiplexedTimesKeepPicturesAndSoundTogether) {
  ASSERT_TRUE(ok_);
  constexpr char kMpeg2[] = "-c:v mpeg2video -bf 2 -g 12 -b:v 1M";
  const TimedSource kSources[] = {
      {"mpeg2", kMpeg2, "mpeg2video", ".m2v", false},
      {"h264", "-pix_fmt yuv420p -c:v libx264 -bf 2 -g 25", "h264", ".h264", true},
      {"h264_pyramid", "-pix_fmt yuv420p -c:v libx264 -bf 3 -b-pyramid normal -g 25", "h264", ".h264", true},
      // Sound that begins after the first fragment.
      // Sound that begins after the first fragment would be cut: its first
      // frame alone is in the movie box, the rest in fragments.
      {"sound_4s_late", kMpeg2, "mpeg2video", ".m2v", false, "25", "", "-itsoffset 4"},
      {"pictures_1s_late", kMpeg2, "mpeg2video", ".m2v", false, "30000/1001", "-itsoffset 1", ""},
      {"across_the_wrap", kMpeg2, "mpeg2video", ".m2v", false, "25", "", "", "-output_ts_offset 95441.7"},
  };
  const std::string f = "ffmpeg -nostdin -v error -y ";
  for (const TimedSource& src : kSources) {
    SCOPED_TRACE(src.name);
    if (src.x264 && !x264_) continue;  // no libx264 here
    const std::string base = dir_ + "/sync_" + src.name;
    int rc = 0;
    Shell(f + src.videoAt + " -f lavfi -i testsrc=size=160x120:rate=" + src.rate + ":duration=4 " + src.soundAt +
              " -f lavfi -i \"aevalsrc=if(gte(t\\,2)\\,0.8*sin(2*PI*1000*t)\\,0):s=48000:d=4\" " +
              src.videoCodec + " -c:a mp2 -b:a 192k " + src.output + " " + base + ".ts 2>&1",
          &rc);
    ASSERT_EQ(rc, 0);
    Shell(f + "-i " + base + ".ts -map 0:v -c copy -f " + src.videoFormat + " " + base + src.ending + " 2>&1", &rc);
    ASSERT_EQ(rc, 0);
    Shell(f + "-i " + base + ".ts -map 0:a -c copy -f mp2 " + base + ".mp2 2>&1", &rc);
    ASSERT_EQ(rc, 0);
    const double reference = ToneAfterFirstPicture(base + ".ts");
    ASSERT_GT(reference, 0.5);

    // The splitter's units read a negative time as none: times a demultiplexer
    // gives below 0 (those before a wrap of the transport stream's clock) are
    // all lifted by one amount.
    double lift = 0;
    for (const char* stream : {"v", "a"}) {
      for (const auto& [pts, dts] : PacketTimes(base + ".ts", stream)) lift = std::max({lift, 1.0 - pts, 1.0 - dts});
    }
    std::vector<mp4split::Input> inputs;
    std::vector<std::unique_ptr<m2split::MappedFile>> files;
    for (const std::string& name : {std::string(src.name) + src.ending, std::string(src.name) + ".mp2"}) {
      files.push_back(std::make_unique<m2split::MappedFile>(dir_ + "/sync_" + name));
      ASSERT_TRUE(files.back()->ok()) << name;
      mp4split::Input in;
      std::string error;
      ASSERT_TRUE(mp4split::SplitFile(files.back()->data(), files.back()->size(), name, &in, &error)) << error;
      // Every unit gets the demultiplexer's times.
      const auto times = PacketTimes(base + ".ts", in.video ? "v" : "a");
      ASSERT_EQ(times.size(), in.track.units.size()) << name;
      for (size_t i = 0; i < times.size(); ++i) {
        in.track.units[i].pts = times[i].first + lift;
        in.track.units[i].dts = in.video ? times[i].second + lift : -1;
      }
      inputs.push_back(std::move(in));
    }
    double given = inputs[1].track.units[0].pts, shown = 1e9;
    for (const m2split::AccessUnit& u : inputs[0].track.units) shown = std::min(shown, u.pts);
    given -= shown;
    std::vector<Packet> directVideo, directAudio;
    std::string directDuration;
    for (const Layout& l : kLayouts) {
      SCOPED_TRACE(l.name);
      const std::string out = base + "_" + l.name + ".mp4";
      uint32_t fragments = 0;
      ASSERT_TRUE(Mux(inputs, l, out, &fragments));
      EXPECT_EQ(Shell("ffprobe -v warning " + out + " 2>&1 >/dev/null"), "");
      const std::vector<Packet> video = Packets(out, 0), audio = Packets(out, 1);
      ASSERT_FALSE(video.empty());
      ASSERT_FALSE(audio.empty());
      double firstPicture = 1e9;
      for (const Packet& p : video) firstPicture = std::min(firstPicture, p.pts);
      // Nothing is shown before the movie begins.
      EXPECT_GE(std::min(firstPicture, audio[0].pts), 0.0);
      // The distance the transport stream gives, to the millisecond.
      EXPECT_NEAR(audio[0].pts - firstPicture, given, 0.001);
      EXPECT_NEAR(ToneAfterFirstPicture(out), reference, 0.005);
      // Every layout puts every sample at the same time and lasts as long.
      const std::string duration = Shell("ffprobe -v error -show_entries format=duration -of csv=p=0 " + out);
      if (directVideo.empty()) {
        directVideo = video, directAudio = audio, directDuration = duration;
        continue;
      }
      EXPECT_EQ(duration, directDuration);
      ASSERT_EQ(video.size(), directVideo.size());
      ASSERT_EQ(audio.size(), directAudio.size());
      for (size_t i = 0; i < video.size(); ++i) EXPECT_NEAR(video[i].pts, directVideo[i].pts, 0.001) << i;
      for (size_t i = 0; i < audio.size(); ++i) EXPECT_NEAR(audio[i].pts, directAudio[i].pts, 0.001) << i;
    }
  }
}

TEST_F(Mp4EndToEnd, MediaInfoReadsProfileAndLevel) {
  ASSERT_TRUE(ok_);
  if (!x264_) GTEST_SKIP() << "ffmpeg here has no libx264";
  if (Shell("command -v mediainfo").empty()) GTEST_SKIP() << "mediainfo is not installed";
  std::vector<mp4split::Input> inputs;
  std::vector<std::unique_ptr<m2split::MappedFile>> files;
  Load(dir_, {"v.h264", "a.aac", "v.m2v"}, h264Times_, &inputs, &files);
  ASSERT_EQ(inputs.size(), 3u);
  uint32_t fragments = 0;
  const std::string h264 = dir_ + "/mi_h264.mp4", m2v = dir_ + "/mi_m2v.mp4";
  ASSERT_TRUE(Mux({inputs[0], inputs[1]}, kLayouts[1], h264, &fragments));
  ASSERT_TRUE(Mux({inputs[2], inputs[1]}, kLayouts[2], m2v, &fragments));
  EXPECT_EQ(Shell("mediainfo --Inform='Video;%Format%|%Format_Profile%' " + h264), "AVC|Main@L3\n");
  EXPECT_EQ(Shell("mediainfo --Inform='Audio;%Format%|%Format_AdditionalFeatures%|%SamplingRate%|%Channels%' " +
                  h264),
            "AAC|LC|44100|2\n");
  EXPECT_EQ(Shell("mediainfo --Inform='Video;%Format%|%Format_Profile%' " + m2v), "MPEG Video|Main@Main\n");
}

}  // namespace
