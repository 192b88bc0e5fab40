// End to end: streams made by ffmpeg go through MPEG2Muxer into every output
// type; ffmpeg must give the elementary bytes back exactly and ffprobe must
// see the time stamps that went in; the containers' structure is checked
// packet by packet.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "com/streams.h"
#include "m2check.h"
#include "es_split.h"
#include "mpa_test_util.h"
#include "mux_test_util.h"
#include "stream_util.h"
#include "test_support/files.h"
#include "vk/memory.h"
#include "win32/hresult.h"

using namespace VAV;
using m2split::Kind;
using m2split::Track;
using m2test::Be16;
using m2test::Be32;

namespace {

using test_support::Shell;

std::vector<uint8_t> Read(const std::string& path) {
  std::vector<uint8_t> b;
  m2split::ReadFile(path, &b);
  return b;
}

class MuxEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    temp_ = std::make_unique<test_support::TempDir>("m2mux-e2e");
    dir_ = temp_->path();
    if (dir_.empty()) return;  // the tests skip
    const std::string ff = "ffmpeg -nostdin -v error -y ";
    int st = 0;
    Shell(ff + "-f lavfi -i testsrc=size=176x144:rate=25 -t 6 -c:v mpeg2video -bf 2 -g 12 -b:v 1M " + dir_ +
            "/v.m2v 2>&1",
        &st);
    Shell(ff + "-f lavfi -i sine=f=440:r=48000 -ac 2 -t 6 -c:a mp2 -b:a 192k " + dir_ + "/a.mp2 2>&1");
    Shell(ff + "-f lavfi -i sine=f=660:r=48000 -ac 2 -t 6 -c:a ac3 -b:a 192k " + dir_ + "/a.ac3 2>&1");
    Shell(ff + "-f lavfi -i sine=f=880:r=48000 -ac 2 -t 6 -c:a pcm_s16le " + dir_ + "/a.wav 2>&1");
    Shell(ff + "-f lavfi -i testsrc=size=720x576:rate=25 -t 1 -c:v mpeg2video -b:v 8M -minrate 8M -maxrate 8M "
               "-bufsize 1835008 " + dir_ + "/sd.m2v 2>&1");
    ready_ = st == 0;
  }
  static void TearDownTestSuite() { temp_.reset(); }

  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "ffmpeg could not make the test streams";
    std::string e;
    tracks_.resize(4);
    ASSERT_TRUE(m2split::SplitMpeg2Video(Read(dir_ + "/v.m2v"), 1.0, &tracks_[0], &e)) << e;
    ASSERT_TRUE(m2split::SplitMpegAudio(Read(dir_ + "/a.mp2"), 1.0, &tracks_[1], &e)) << e;
    ASSERT_TRUE(m2split::SplitAc3(Read(dir_ + "/a.ac3"), 1.0, &tracks_[2], &e)) << e;
    ASSERT_TRUE(m2split::SplitWav(Read(dir_ + "/a.wav"), 1.0, 3840, &tracks_[3], &e)) << e;
    ASSERT_EQ(tracks_[0].streamCode, 18u);
    video_ = tracks_[0].Payload();
    mp2_ = tracks_[1].Payload();
    ac3_ = tracks_[2].Payload();
    pcm_ = tracks_[3].Payload();
    ASSERT_EQ(video_, Read(dir_ + "/v.m2v"));
    ASSERT_EQ(ac3_, Read(dir_ + "/a.ac3"));
  }

  // Multiplexes `tracks` into a file through the file-backed IStream.
  std::string Mux(const std::vector<Track>& tracks, int32_t type, const std::string& name) {
    const std::string path = dir_ + "/" + name;
    IStream* stream = nullptr;
    EXPECT_EQ(vav::com::CreateFileStream(path, true, &stream), S_OK);
    if (!stream) return path;
    KLD::CIStreamWriter writer;
    EXPECT_EQ(writer.Setup(stream), StatusSuccess);
    m2split::MuxSetup setup;
    m2split::Describe(tracks, type, &writer, &setup);
    MPEG2Muxer muxer;
    EXPECT_EQ(muxer.Setup(&setup.params), StatusSuccess);
    EXPECT_EQ(m2split::Feed(muxer, tracks), StatusSuccess);
    offset_ = muxer.TimeOffset();
    notes_.clear();
    for (std::string note; muxer.TakeNote(&note);) notes_ += note + "\n";
    // What a program stream without a system header leaves to the reader:
    // the buffers the multiplexer planned for, by stream_id.
    bufferSizes_.clear();
    for (int i = 0; i < static_cast<int>(tracks.size()); ++i) {
      if (auto* w = dynamic_cast<MPEG2PSChunkWriter*>(muxer.Writer(i))) bufferSizes_[w->StreamId()] += muxer.TrackBufferSize(i);
    }
    EXPECT_EQ(VAV::StatusSuccess, muxer.Shutdown());
    EXPECT_EQ(writer.Shutdown(), StatusSuccess);
    stream->Release();
    return path;
  }

  static std::unique_ptr<test_support::TempDir> temp_;
  static std::string dir_;
  static bool ready_;
  double offset_ = 0;
  std::string notes_;  // what the multiplexer said about the last run, a line each
  std::map<int, double> bufferSizes_;
  std::vector<Track> tracks_;
  std::vector<uint8_t> video_, mp2_, ac3_, pcm_;
};
std::unique_ptr<test_support::TempDir> MuxEndToEnd::temp_;
std::string MuxEndToEnd::dir_;
bool MuxEndToEnd::ready_ = false;

std::vector<uint8_t> Swap16(const uint8_t* p, size_t n) {
  std::vector<uint8_t> out(n);
  vk::swap_bytes16(out.data(), p, n / 2);
  return out;
}

// Elementary bytes by stream key (stream_id << 8 | sub-stream id) from a
// program stream, with structural checks on the way.
std::map<int, std::vector<uint8_t>> DemuxProgram(const std::vector<uint8_t>& b, bool systemHeaders) {
  std::map<int, std::vector<uint8_t>> es;
  EXPECT_EQ(b.size() % 2048, 4u) << "whole packs and the end code";
  EXPECT_EQ(Be32(b.data() + b.size() - 4), 0x000001B9u);
  uint64_t lastScr = 0;
  int headers = 0;
  for (size_t at = 0; at + 2048 <= b.size(); at += 2048) {
    const uint8_t* pack = b.data() + at;
    EXPECT_EQ(Be32(pack), 0x000001BAu) << at;
    const uint64_t scr = m2test::ReadScr(pack);
    if (at) {
      EXPECT_GT(scr, lastScr) << at;
    }
    lastScr = scr;
    size_t p = 14 + (pack[13] & 7);
    while (p + 6 <= 2048) {
      const uint8_t* h = pack + p;
      EXPECT_EQ(Be32(h) >> 8, 1u) << at + p;
      const int id = h[3];
      const size_t len = Be16(h + 4);
      if (id == 0xBB) ++headers;
      if (id >= 0xBD && id != 0xBE && id != 0xBB) {
        const size_t data = 9 + h[8];
        int key = id << 8;
        size_t skip = 0;
        if (id == 0xBD) {
          key |= h[data];
          skip = (h[data] & 0xF0) == 0xA0 ? 7 : 4;
        }
        const uint8_t* payload = h + data + skip;
        const size_t n = 6 + len - data - skip;
        if (id == 0xBD && (h[data] & 0xF0) == 0xA0) {
          auto s = Swap16(payload, n);
          es[key].insert(es[key].end(), s.begin(), s.end());
        } else {
          es[key].insert(es[key].end(), payload, payload + n);
        }
      }
      p += 6 + len;
    }
    EXPECT_EQ(p, 2048u) << "pack at " << at << " filled exactly";
  }
  EXPECT_EQ(headers > 0, systemHeaders);
  return es;
}

// Elementary bytes by PID from a transport stream (`prefix` 4 for the
// timestamped form), with structural checks; `tail` gets, by PID, the bytes
// from the start of its last PES packet to the end of the file.
std::map<int, std::vector<uint8_t>> DemuxTransport(const std::vector<uint8_t>& b, int prefix,
                                                   std::vector<uint8_t>* pat, std::vector<uint8_t>* pmt,
                                                   std::map<int, size_t>* tail = nullptr) {
  const size_t unit = 188 + static_cast<size_t>(prefix);
  EXPECT_EQ(b.size() % unit, 0u);
  std::map<int, std::vector<uint8_t>> es;
  std::map<int, int> cc;
  std::map<int, int> streamType;
  int64_t lastPcr = -1;
  uint32_t lastPrefix = 0;
  for (size_t at = 0; at + unit <= b.size(); at += unit) {
    if (prefix) {
      const uint32_t t = Be32(b.data() + at);
      EXPECT_GE(t, lastPrefix) << at;
      lastPrefix = t;
    }
    const uint8_t* k = b.data() + at + prefix;
    EXPECT_EQ(k[0], 0x47) << at;
    const int pid = static_cast<int>(Be16(k + 1) & 0x1FFF);
    const int counter = k[3] & 15;
    // The counter moves only with a payload (not in adaptation-only or null packets).
    const bool payload = (k[3] & 0x10) != 0;
    if (cc.count(pid) && pid != 0x1FFF) {
      EXPECT_EQ(counter, payload ? (cc[pid] + 1) & 15 : cc[pid]) << "pid " << pid << " at " << at;
    }
    cc[pid] = counter;
    size_t s = 4;
    if (k[3] & 0x20) {
      const int64_t pcr = m2test::ReadPcr(k);
      if (pcr >= 0) {
        EXPECT_GT(pcr, lastPcr) << at;
        lastPcr = pcr;
      }
      s += 1 + k[4];
    }
    if (pid == 0) {
      if (pat->empty()) pat->assign(k, k + 188);
      continue;
    }
    if (pid == 110) {
      if (pmt->empty()) {
        pmt->assign(k, k + 188);
        const int n = (static_cast<int>(Be16(k + 6) & 0xFFF) - 13) / 5;
        for (int i = 0; i < n; ++i) streamType[Be16(k + 18 + 5 * i) & 0x1FFF] = k[17 + 5 * i];
      }
      continue;
    }
    EXPECT_FALSE(pmt->empty()) << "tables come first";
    size_t data = s;
    if (k[1] & 0x40) {
      if (tail) (*tail)[pid] = b.size() - at;
      EXPECT_EQ(Be32(k + s) >> 8, 1u);
      data = s + 9 + k[s + 8];
      if (streamType[pid] == 131) data += 6;
    }
    if (streamType[pid] == 131) {
      auto sw = Swap16(k + data, 188 - data);
      es[pid].insert(es[pid].end(), sw.begin(), sw.end());
    } else {
      es[pid].insert(es[pid].end(), k + data, k + 188);
    }
  }
  EXPECT_GE(lastPcr, 0);
  return es;
}

// PTS/DTS of ffprobe's packets by stream index, in 90 kHz ticks (-1: N/A).
std::map<int, std::vector<std::pair<int64_t, int64_t>>> ProbeTimes(const std::string& file) {
  const std::string out =
      Shell("ffprobe -v error -show_entries packet=stream_index,pts,dts -of csv=p=0 " + file);
  std::map<int, std::vector<std::pair<int64_t, int64_t>>> v;
  size_t pos = 0;
  auto num = [](const std::string& x) -> int64_t { return x.rfind("N/A", 0) == 0 ? -1 : std::atoll(x.c_str()); };
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    const size_t c1 = line.find(',');
    const size_t c2 = c1 == std::string::npos ? c1 : line.find(',', c1 + 1);
    if (c2 == std::string::npos) continue;
    v[std::atoi(line.c_str())].emplace_back(num(line.substr(c1 + 1, c2 - c1 - 1)), num(line.substr(c2 + 1)));
  }
  return v;
}

int64_t Ticks(double s) { return std::llround(s * 90000); }

// `offset`: what the multiplexer added to every time stamp so that its clock
// could start ahead of the first decoding time.
void CheckTimes(const std::vector<std::pair<int64_t, int64_t>>& times, const Track& t, const std::string& what,
                double offset) {
  ASSERT_EQ(times.size(), t.units.size()) << what;
  int withPts = 0;
  for (size_t i = 0; i < times.size(); ++i) {
    const auto& u = t.units[i];
    if (times[i].first >= 0) {
      ++withPts;
      EXPECT_LE(std::llabs(times[i].first - Ticks(u.pts + offset)), 1) << what << " unit " << i;
      if (times[i].second >= 0) {
        EXPECT_LE(std::llabs(times[i].second - Ticks(u.Decode() + offset)), 1) << what << " unit " << i;
      }
    }
  }
  EXPECT_GT(withPts, static_cast<int>(times.size()) / 2) << what;
}

// Stream index by codec name.
std::map<std::string, int> Streams(const std::string& file) {
  const std::string out = Shell("ffprobe -v error -show_entries stream=index,codec_name -of csv=p=0 " + file);
  std::map<std::string, int> m;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    const size_t c = line.find(',');
    if (c == std::string::npos) continue;
    std::string codec = line.substr(c + 1);
    while (!codec.empty() && (codec.back() == ',' || codec.back() == '\r')) codec.pop_back();
    if (!m.count(codec)) m[codec] = std::atoi(line.c_str());
  }
  return m;
}

struct Expected {
  std::string codec, format;
  const std::vector<uint8_t>* bytes;
  bool decode;
};

// One ffmpeg run writes every stream back out; each must equal what went in,
// and ffmpeg must not complain.
void ExpectFfmpegGivesBack(const std::string& file, const std::string& dir, const std::vector<Expected>& want) {
  const auto streams = Streams(file);
  std::string cmd = "ffmpeg -nostdin -v error -y -i " + file;
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_TRUE(streams.count(want[i].codec)) << file << " has no " << want[i].codec;
    cmd += " -map 0:" + std::to_string(streams.at(want[i].codec)) + (want[i].decode ? " -c:a pcm_s16le" : " -c copy") +
           " -f " + want[i].format + " " + dir + "/back" + std::to_string(i);
  }
  EXPECT_EQ(Shell(cmd + " 2>&1"), "") << cmd;
  for (size_t i = 0; i < want.size(); ++i) {
    const auto back = Read(dir + "/back" + std::to_string(i));
    EXPECT_TRUE(back == *want[i].bytes) << file << " " << want[i].codec << ": " << back.size() << " bytes back, "
                                        << want[i].bytes->size() << " went in";
  }
}

void CheckAllTimes(const std::string& file, const std::vector<std::pair<std::string, const Track*>>& tracks,
                   double offset) {
  const auto streams = Streams(file);
  const auto times = ProbeTimes(file);
  for (const auto& [codec, track] : tracks) {
    ASSERT_TRUE(streams.count(codec)) << file << " " << codec;
    const int idx = streams.at(codec);
    CheckTimes(times.count(idx) ? times.at(idx) : std::vector<std::pair<int64_t, int64_t>>{}, *track,
               file + " " + codec, offset);
  }
}

TEST_F(MuxEndToEnd, ProgramStreams) {
  for (int32_t type : {int32_t{SystemTypePes}, int32_t{SystemTypeProgram}}) {
    const std::string file = Mux(tracks_, type, type == SystemTypePes ? "out.pes" : "out.ps");
    const auto bytes = Read(file);
    m2check::Options o;
    o.requireSystemHeader = type == SystemTypeProgram;
    if (type == SystemTypePes) o.bufferSizes = bufferSizes_;
    const m2check::Report r = m2check::Check(bytes.data(), bytes.size(), o);
    EXPECT_TRUE(r.ok()) << file << "\n" << r.Summary();
    for (const char* kind : {"video", "mpeg-audio", "ac3", "lpcm"}) {
      ASSERT_NE(r.Stream(kind), nullptr) << kind;
      EXPECT_GT(r.Stream(kind)->units, 100) << kind;
      EXPECT_GT(r.Stream(kind)->bufferSize, 0) << kind;
    }
    auto es = DemuxProgram(bytes, type == SystemTypeProgram);
    EXPECT_TRUE(es[0xE000] == video_);
    EXPECT_TRUE(es[0xC000] == mp2_);
    EXPECT_TRUE(es[0xBD80] == ac3_);
    EXPECT_TRUE(es[0xBDA0] == pcm_);

    ExpectFfmpegGivesBack(file, dir_,
                          {{"mpeg2video", "mpeg2video", &video_, false},
                           {"mp2", "mp2", &mp2_, false},
                           {"ac3", "ac3", &ac3_, false},
                           {"pcm_dvd", "s16le", &pcm_, true}});
    CheckAllTimes(file, {{"mpeg2video", &tracks_[0]}, {"mp2", &tracks_[1]}, {"ac3", &tracks_[2]}}, offset_);
  }
}

TEST_F(MuxEndToEnd, TransportStreams) {
  for (int32_t type : {int32_t{SystemTypeTransport}, int32_t{SystemTypeTimestamped}}) {
    const int prefix = type == SystemTypeTransport ? 0 : 4;
    // All four tracks, read back by our own demultiplexer (ffmpeg does not
    // read this LPCM from a transport stream, with or without a registration
    // descriptor: mpeg2_mux/README.md).
    const std::string all = Mux(tracks_, type, prefix ? "all.tts" : "all.ts");
    m2check::Options o;
    o.container = prefix ? m2check::Container::TimestampedTransport : m2check::Container::Transport;
    o.constantRate = true;
    const m2check::Report r = m2check::CheckFile(all, o);
    EXPECT_TRUE(r.ok()) << all << "\n" << r.Summary();
    for (const char* kind : {"video", "mpeg-audio", "ac3"}) {
      ASSERT_NE(r.Stream(kind), nullptr) << kind;
      EXPECT_GT(r.Stream(kind)->units, 100) << kind;
    }
    std::vector<uint8_t> pat, pmt;
    std::map<int, size_t> tail;
    auto es = DemuxTransport(Read(all), prefix, &pat, &pmt, &tail);
    // Every stream's last time stamps lie where a reader looks for the
    // duration (ffprobe: the last 250,000 bytes), not a second ahead of
    // null packets.
    for (int pid : {112, 113, 114, 115}) EXPECT_LE(tail[pid], 250000u) << "pid " << pid;
    EXPECT_TRUE(es[112] == video_);
    EXPECT_TRUE(es[113] == mp2_);
    EXPECT_TRUE(es[114] == ac3_);
    EXPECT_TRUE(es[115] == pcm_);
    ASSERT_EQ(pat.size(), 188u);
    ASSERT_EQ(pmt.size(), 188u);
    EXPECT_EQ(std::vector<uint8_t>(pat.begin(), pat.begin() + 21),
              m2test::Hex("47 40 00 10 00 00 B0 0D 00 00 C1 00 00 00 01 E0 6E F1 6A 25 F6"));
    const auto pmtHead = m2test::Hex(
        "47 40 6E 10 00 02 B0 21 00 01 C1 00 00 E0 70 F0 00 02 E0 70 F0 00 03 E0 71 F0 00 81 E0 72 F0 00 83 E0 73 F0 00");
    EXPECT_EQ(std::vector<uint8_t>(pmt.begin(), pmt.begin() + static_cast<long>(pmtHead.size())), pmtHead);
    EXPECT_EQ(vk::crc32_mpeg2(pmt.data() + 5, 0x21 + 3), 0u);

    // Without LPCM, ffmpeg reads everything back without complaint.
    std::vector<Track> three(tracks_.begin(), tracks_.begin() + 3);
    const std::string file = Mux(three, type, prefix ? "out.tts" : "out.ts");
    EXPECT_EQ(Shell("ffprobe -v warning -show_entries format=duration -of csv=p=0 " + file + " 2>&1 >/dev/null"), "");
    ExpectFfmpegGivesBack(file, dir_,
                          {{"mpeg2video", "mpeg2video", &video_, false},
                           {"mp2", "mp2", &mp2_, false},
                           {"ac3", "ac3", &ac3_, false}});
    CheckAllTimes(file, {{"mpeg2video", &tracks_[0]}, {"mp2", &tracks_[1]}, {"ac3", &tracks_[2]}}, offset_);
  }
}

// Slow tracks beside fast ones, and alone: a 2048-byte pack holds up to a
// quarter of a second of them and more, and every unit that starts in a pack,
// not only its first, must arrive within a second of its decoding time. The
// checker judges every rule (the one-second rule included); the elementary
// bytes come back whole.
// Layer II in the MPEG-1 syntax carries more than two channels in its
// multichannel extension; the splitter counts them from it (the base header
// says two), so the stream is labelled MPEG-2 audio (type 4) as the filter
// labels it from its connection, and plain one- or two-channel streams stay
// MPEG-1 audio (type 3).
TEST_F(MuxEndToEnd, MultichannelLayerTwoIsLabelledMpeg2Audio) {
  struct Case {
    int channels, kbps, stereoMode;
    uint8_t streamType;
  } const cases[] = {
      {1, 96, 0, 3}, {2, 192, 1, 3}, {2, 192, 2, 3}, {3, 256, 1, 4}, {5, 384, 1, 4}, {6, 384, 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels, mode " << c.stereoMode);
    mpatest::EncodeParams p;
    p.channels = c.channels;
    p.kbps = c.kbps;
    p.stereoMode = c.stereoMode;
    mpatest::Encoder enc(p);
    ASSERT_EQ(enc.init_result, 0);
    std::vector<Track> tracks(2);
    std::string e;
    ASSERT_TRUE(m2split::SplitMpeg2Video(Read(dir_ + "/v.m2v"), 1.0, &tracks[0], &e)) << e;
    ASSERT_TRUE(m2split::SplitMpegAudio(enc.encode(mpatest::MakeSignal(c.channels, 48000, 48000, 7)), 1.0,
                                        &tracks[1], &e))
        << e;
    EXPECT_EQ(tracks[1].channels, c.channels);
    std::vector<uint8_t> pat, pmt;
    DemuxTransport(Read(Mux(tracks, SystemTypeTransport, "mc.ts")), 0, &pat, &pmt);
    ASSERT_EQ(pmt.size(), 188u);
    // The second elementary stream entry of the PMT (after the video's).
    const size_t programInfo = ((pmt[15] & 0x0F) << 8) | pmt[16];
    const size_t second = 17 + programInfo + 5 + (((pmt[17 + programInfo + 3] & 0x0F) << 8) | pmt[17 + programInfo + 4]);
    ASSERT_LT(second, pmt.size());
    EXPECT_EQ(pmt[second], c.streamType);
  }
}

TEST_F(MuxEndToEnd, SlowTracksKeepEveryUnitWithinASecond) {
  const std::string ff = "ffmpeg -nostdin -v error -y ";
  struct Clip {
    const char* name;
    std::string make;
  };
  const Clip clips[] = {
      {"v6.m2v", "-f lavfi -i testsrc=size=352x288:rate=25 -t 4 -c:v mpeg2video -b:v 6M -minrate 6M -maxrate 6M "
                 "-bufsize 1835008 -bf 2 -g 12"},
      {"v16.m2v", "-f lavfi -i testsrc=size=16x16:rate=25 -t 4 -c:v mpeg2video -b:v 77k -bf 2 -g 12"},
      {"a64.mp2", "-f lavfi -i sine=f=440:r=48000 -ac 2 -t 4 -c:a mp2 -b:a 64k"},
      {"a24k.mp2", "-f lavfi -i sine=f=440:r=24000 -ac 2 -t 4 -c:a mp2 -b:a 96k"},
      {"a44m.mp2", "-f lavfi -i sine=f=440:r=44100 -ac 1 -t 4 -c:a mp2 -b:a 192k"},
      {"a16k.mp2", "-f lavfi -i sine=f=440:r=16000 -ac 1 -t 4 -c:a mp2 -b:a 32k"},
      {"a8.mp2", "-f lavfi -i sine=f=440:r=16000 -ac 1 -t 4 -c:a mp2 -b:a 8k"},
  };
  std::map<std::string, Track> t;
  for (const Clip& c : clips) {
    Shell(ff + c.make + " " + dir_ + "/" + c.name + " 2>&1");
    std::string e;
    const bool video = std::string(c.name).find(".m2v") != std::string::npos;
    const bool split = video ? m2split::SplitMpeg2Video(Read(dir_ + "/" + c.name), 1.0, &t[c.name], &e)
                             : m2split::SplitMpegAudio(Read(dir_ + "/" + c.name), 1.0, &t[c.name], &e);
    ASSERT_TRUE(split) << c.name << ": " << e;
  }
  const std::vector<std::vector<const char*>> cases = {
      {"v6.m2v", "a64.mp2"}, {"v6.m2v", "a24k.mp2"}, {"v6.m2v", "a44m.mp2"}, {"v6.m2v", "a16k.mp2"},
      {"v6.m2v", "a8.mp2"},  {"v16.m2v", "a64.mp2"}, {"v16.m2v"},
  };
  for (const auto& names : cases) {
    std::vector<Track> tracks;
    std::string what;
    for (const char* n : names) {
      tracks.push_back(t[n]);
      what += std::string(what.empty() ? "" : "+") + n;
    }
    for (int32_t type : {int32_t{SystemTypePes}, int32_t{SystemTypeProgram}}) {
      SCOPED_TRACE(what + (type == SystemTypePes ? " in PES packs" : " in a program stream"));
      const std::string file = Mux(tracks, type, "slow." + std::string(type == SystemTypePes ? "pes" : "ps"));
      const auto bytes = Read(file);
      m2check::Options o;
      o.requireSystemHeader = type == SystemTypeProgram;
      if (type == SystemTypePes) o.bufferSizes = bufferSizes_;
      const m2check::Report r = m2check::Check(bytes.data(), bytes.size(), o);
      EXPECT_TRUE(r.ok()) << r.Summary();
      double lead = 0;
      for (const auto& s : r.streams) lead = std::max(lead, s.maxLead);
      std::printf("[ figures  ] %s %s: %zu bytes, longest lead %.3f s\n", what.c_str(),
                  type == SystemTypePes ? "pes" : "ps", bytes.size(), lead);
      auto es = DemuxProgram(bytes, type == SystemTypeProgram);
      EXPECT_TRUE(es[0xE000] == tracks[0].Payload());
      if (tracks.size() > 1) {
        EXPECT_TRUE(es[0xC000] == tracks[1].Payload());
      }
    }
  }
}

// A 4-track transport stream whose LPCM tracks leave TB_n at a high Rx_n
// (each described at 32 channels) beside a second of 8 Mbit/s video: the
// buffers are planned against the PCRs' whole 27 MHz ticks, so the decoder
// model never finds one over its 512 bytes, by however little (planned to
// the exact time, the peak was 512.03 bytes).
TEST_F(MuxEndToEnd, TransportBuffersOfLpcmTracksNeverOverflow) {
  std::string e;
  std::vector<Track> tracks(4);
  ASSERT_TRUE(m2split::SplitMpeg2Video(Read(dir_ + "/sd.m2v"), 1.0, &tracks[0], &e)) << e;
  for (int k = 1; k < 4; ++k) {
    ASSERT_TRUE(m2split::SplitWav(Read(dir_ + "/a.wav"), 1.0, 1920, &tracks[size_t(k)], &e)) << e;
    tracks[size_t(k)].channels = 32;
  }
  const std::string file = Mux(tracks, SystemTypeTransport, "lpcm.ts");
  m2check::Options o;
  o.container = m2check::Container::Transport;
  o.constantRate = true;
  const m2check::Report r = m2check::CheckFile(file, o);
  EXPECT_TRUE(r.ok()) << r.Summary();
  ASSERT_EQ(r.streams.size(), 4u) << r.Summary();
  for (const m2check::StreamReport& s : r.streams) {
    std::printf("[ figures  ] PID 0x%04X TB peak %.4f of 512 bytes\n", s.key, s.tbPeak);
    EXPECT_LE(s.tbPeak, 512.0) << s.key;
  }
  std::vector<uint8_t> pat, pmt;
  auto es = DemuxTransport(Read(file), 0, &pat, &pmt);
  for (int pid = 113; pid < 116; ++pid) EXPECT_TRUE(es[pid] == pcm_) << pid;
}

// A track that ends without a single unit beside another is left out, as the
// multiplexer filter leaves out an input that ended without a sample: the
// output is the other track's alone, byte for byte (no PMT entry or PID, no
// system header entry, no rate for it; the PCR on the sound when the video is
// the empty one), ffprobe finds one stream and no stream without codec
// parameters, and the run says what it left out.
TEST_F(MuxEndToEnd, AnEmptyTrackBesideAnotherIsLeftOut) {
  struct Case {
    const char* name;
    size_t kept, empty;  // of tracks_; the empty one described as it is but without units
  } const cases[] = {{"LPCM audio", 0, 3}, {"audio", 0, 1}, {"AC-3 audio", 0, 2}, {"video", 1, 0}};
  const struct {
    int32_t type;
    const char* name;
    const char* ending;
  } containers[] = {{SystemTypeTransport, "a transport stream", ".ts"},
                    {SystemTypeProgram, "a program stream", ".ps"},
                    {SystemTypePes, "PES packs", ".pes"}};
  for (const auto& [type, where, ending] : containers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string("empty ") + c.name + " in " + where);
      const auto alone = Read(Mux({tracks_[c.kept]}, type, std::string("alone") + ending));
      Track empty = tracks_[c.empty];
      empty.units.clear();
      // Empty first or last: the other keeps the numbers it has alone.
      for (bool first : {false, true}) {
        const std::vector<Track> tracks =
            first ? std::vector<Track>{empty, tracks_[c.kept]} : std::vector<Track>{tracks_[c.kept], empty};
        const std::string file = Mux(tracks, type, std::string("empty") + ending);
        EXPECT_TRUE(Read(file) == alone) << file << " differs from the other track alone";
        EXPECT_NE(notes_.find(std::string(c.name) + " track " + std::to_string(first ? 0 : 1) +
                              " received no samples; it is left out of the output"),
                  std::string::npos)
            << notes_;
        const std::string probe =
            Shell("ffprobe -v warning -show_entries format=nb_streams -of csv=p=0 " + file + " 2>&1");
        EXPECT_EQ(probe, "1\n") << probe;
      }
    }
  }
}

// Interlaced pictures from the project's encoder coded as field pictures at a
// constant rate (`level` of main profile), split as the multiplexer gets them:
// a frame's two fields one sample.
void EncodeFieldPictures(int width, int height, int32_t bitRate, int level, int frames, Track* track,
                         std::vector<uint8_t>* stream) {
  StravenneParams p;
  p.format.width = width;
  p.format.height = height;
  p.format.colorFormat = 5;
  p.format.frameRate = 30000.0 / 1001;
  p.format.bitRate = bitRate;
  p.format.interlace = 2;
  p.fieldPictures = 1;
  p.rateControl = RateConstant;
  p.gopSize = 15;
  p.ipDistance = 3;
  p.profile = 4;
  p.level = level;
  const venc_test::EncodeResult enc = venc_test::EncodeFrames(p, frames);
  ASSERT_TRUE(enc.ok) << enc.status;
  std::string e;
  ASSERT_TRUE(m2split::SplitMpeg2Video(enc.stream, 1.0, track, &e)) << e;
  EXPECT_EQ(track->units.size(), static_cast<size_t>(frames));
  *stream = enc.stream;
}

// Interlaced video coded as field pictures: a frame's two fields travel as
// one access unit under one pair of time stamps, frames a frame period apart.
// ffprobe reads the program and transport streams without a warning and finds
// every frame that went in and their duration; the checker holds.
TEST_F(MuxEndToEnd, FieldPicturePairsTravelAsOneFrame) {
  const int kFrames = 30;
  const double rate = 30000.0 / 1001;
  std::vector<Track> tracks(1);
  std::vector<uint8_t> stream;
  ASSERT_NO_FATAL_FAILURE(EncodeFieldPictures(352, 240, 2000000, 8, kFrames, &tracks[0], &stream));
  const std::vector<uint8_t> video = tracks[0].Payload();
  ASSERT_TRUE(video == stream);
  for (int32_t type : {int32_t{SystemTypeProgram}, int32_t{SystemTypeTransport}}) {
    const bool ts = type == SystemTypeTransport;
    SCOPED_TRACE(ts ? "transport stream" : "program stream");
    const std::string file = Mux(tracks, type, ts ? "field.ts" : "field.ps");
    m2check::Options o;
    if (ts) o.container = m2check::Container::Transport;
    o.requireSystemHeader = !ts;
    const m2check::Report r = m2check::CheckFile(file, o);
    EXPECT_TRUE(r.ok()) << r.Summary();

    const std::string probe = "ffprobe -v warning -select_streams v -of csv=p=0 -count_frames ";
    EXPECT_EQ(Shell(probe + file + " 2>&1 >/dev/null"), "");
    EXPECT_EQ(std::atoi(Shell(probe + "-show_entries stream=nb_read_frames " + file + " 2>/dev/null").c_str()),
              kFrames);
    const double duration = std::atof(Shell(probe + "-show_entries stream=duration " + file + " 2>/dev/null").c_str());
    const m2check::StreamReport* v = r.Stream("video");
    ASSERT_NE(v, nullptr);
    std::printf("[ figures  ] field pictures in a %s stream: %.6f s for %d frames (%.6f s), buffer peak %.0f of %.0f\n",
                ts ? "transport" : "program", duration, kFrames, kFrames / rate, v->bufferPeak, v->bufferSize);
    EXPECT_NEAR(duration, kFrames / rate, 1 / rate);
    CheckAllTimes(file, {{"mpeg2video", &tracks[0]}}, offset_);
    ExpectFfmpegGivesBack(file, dir_, {{"mpeg2video", "mpeg2video", &video, false}});
  }
}

// Each field picture is an access unit of the decoder's buffer: a frame's
// first field leaves it at the frame's decoding time, the second a field
// period later. Field pictures at rates that run the transport stream's
// MB_n+EB_n to its limit (and at 80 Mbit/s the program stream's B_n too)
// never overfill it by the second field's bytes. (Taken out whole at the
// decoding time, frames overflowed it: 352x240 in the transport stream to
// 241,506 of 239,376 bytes; 1080i to 1,325,585 of 1,275,989 in the transport
// stream and 8,433,544 of 8,387,584 in the program stream.)
TEST_F(MuxEndToEnd, FieldPicturesNeverOverfillTheBuffer) {
  struct Case {
    const char* name;
    int width, height;
    int32_t bitRate;
    int level, frames;
    bool fillsProgramBuffer;
  } const cases[] = {
      {"352x240 at 4 Mbit/s", 352, 240, 4000000, 8, 30, false},
      {"1080i at 80 Mbit/s", 1920, 1080, 80000000, 4, 60, true},
  };
  for (const Case& c : cases) {
    std::vector<Track> tracks(1);
    std::vector<uint8_t> stream;
    ASSERT_NO_FATAL_FAILURE(EncodeFieldPictures(c.width, c.height, c.bitRate, c.level, c.frames, &tracks[0], &stream));
    for (int32_t type : {int32_t{SystemTypeTransport}, int32_t{SystemTypeProgram}}) {
      const bool ts = type == SystemTypeTransport;
      SCOPED_TRACE(std::string(c.name) + (ts ? " in a transport stream" : " in a program stream"));
      const std::string file = Mux(tracks, type, ts ? "fill.ts" : "fill.ps");
      m2check::Options o;
      if (ts) o.container = m2check::Container::Transport;
      const m2check::Report r = m2check::CheckFile(file, o);
      EXPECT_TRUE(r.ok()) << r.Summary();
      const m2check::StreamReport* v = r.Stream("video");
      ASSERT_NE(v, nullptr);
      std::printf("[ figures  ] field pictures, %s, %s: buffer peak %.0f of %.0f\n", c.name, ts ? "ts" : "ps",
                  v->bufferPeak, v->bufferSize);
      // The buffer is run to its limit: a frame's second field counts.
      if (ts || c.fillsProgramBuffer) {
        EXPECT_GT(v->bufferPeak, 0.99 * v->bufferSize);
      }
      std::vector<uint8_t> pat, pmt;
      const auto bytes = Read(file);
      EXPECT_TRUE((ts ? DemuxTransport(bytes, 0, &pat, &pmt)[112] : DemuxProgram(bytes, true)[0xE000]) == stream);
    }
  }
}

// Sets the bit_rate of every sequence header of an MPEG-2 video stream
// (bit/s, a multiple of 400).
void StateRate(std::vector<uint8_t>* es, double bitRate) {
  const uint32_t v = static_cast<uint32_t>(bitRate / 400);
  std::vector<uint8_t>& b = *es;
  for (size_t i = 0; i + 11 < b.size(); ++i) {
    if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1 || b[i + 3] != 0xB3) continue;
    b[i + 8] = static_cast<uint8_t>(v >> 10);
    b[i + 9] = static_cast<uint8_t>(v >> 2);
    b[i + 10] = static_cast<uint8_t>((b[i + 10] & 0x3F) | (v & 3) << 6);
  }
}

// Video whose sequence header states less than the pictures take cannot be
// on time in a transport stream run at the header's rate: the run says so,
// naming the stream with its actual rate against the header's, and the
// sound beside it stays on time (the late pictures go after it). A program
// stream's buffers hold a second, so it absorbs a small excess without a
// word, but not one four times the header's rate: then it is named alike, in
// the program stream and in PES packs. Stated truly, the same stream runs
// clean and without a word everywhere.
TEST_F(MuxEndToEnd, VideoAboveItsStatedRateIsNamedAndSoundStaysOnTime) {
  const std::vector<uint8_t> es = Read(dir_ + "/sd.m2v");  // 8 Mbit/s, stated so
  struct Stated {
    double rate;  // 0: truly
    Track video;
  } stated[] = {{0, {}}, {5.0e6, {}}, {1.5e6, {}}};
  for (Stated& s : stated) {
    std::vector<uint8_t> restated = es;
    if (s.rate > 0) StateRate(&restated, s.rate);
    std::string e;
    ASSERT_TRUE(m2split::SplitMpeg2Video(restated, 1.0, &s.video, &e)) << e;
  }
  struct Case {
    const Stated* video;
    int32_t type;
    bool late;  // must be (else it may be, when understated)
  } const cases[] = {
      {&stated[1], SystemTypeTransport, true}, {&stated[1], SystemTypeProgram, false},
      {&stated[1], SystemTypePes, false},      {&stated[2], SystemTypeTransport, true},
      {&stated[2], SystemTypeProgram, true},   {&stated[2], SystemTypePes, true},
      {&stated[0], SystemTypeTransport, false}, {&stated[0], SystemTypeProgram, false},
      {&stated[0], SystemTypePes, false},
  };
  for (const Case& c : cases) {
    const bool ts = c.type == SystemTypeTransport;
    const char* where = ts ? "ts" : c.type == SystemTypeProgram ? "ps" : "pes";
    char label[64];
    std::snprintf(label, sizeof label, "stated %.2f Mbit/s", c.video->rate / 1e6);
    const std::string what = c.video->rate > 0 ? label : "stated truly";
    SCOPED_TRACE(what + " in " + where);
    const std::string file = Mux({c.video->video, tracks_[1]}, c.type, std::string("rate.") + where);
    m2check::Options o;
    if (ts) o.container = m2check::Container::Transport;
    o.requireSystemHeader = c.type == SystemTypeProgram;
    if (c.type == SystemTypePes) o.bufferSizes = bufferSizes_;
    const m2check::Report r = m2check::CheckFile(file, o);
    const m2check::StreamReport* v = r.Stream("video");
    const m2check::StreamReport* a = r.Stream("mpeg-audio");
    ASSERT_NE(v, nullptr);
    ASSERT_NE(a, nullptr);
    std::printf("[ figures  ] %s %s: video %d of %d late (worst %.1f ms), audio %d of %d late (worst %.1f ms)\n",
                what.c_str(), where, v->lateUnits, v->units, v->worstLate * 1000, a->lateUnits, a->units,
                a->worstLate * 1000);
    EXPECT_EQ(a->lateUnits, 0) << r.Summary();
    if (c.video->rate == 0) {
      EXPECT_TRUE(r.ok()) << r.Summary();
      EXPECT_EQ(notes_, "");
      continue;
    }
    if (c.late) {
      EXPECT_GT(v->lateUnits, 0) << r.Summary();
    }
    if (v->lateUnits == 0) {
      EXPECT_EQ(notes_, "");
      continue;
    }
    const std::string name = ts ? "video track 0 (PID 0x70): " : "video track 0 (stream 0xE0): ";
    EXPECT_NE(notes_.find(name + std::to_string(v->lateUnits) + " of " + std::to_string(v->units) +
                          " access units arrive after their decoding time"),
              std::string::npos)
        << notes_;
    char states[64];
    std::snprintf(states, sizeof states, "above the %.2f Mbit/s its sequence header states", c.video->rate / 1e6);
    EXPECT_NE(notes_.find(states), std::string::npos) << notes_;
    EXPECT_EQ(notes_.find("audio track"), std::string::npos) << notes_;
  }
}

}  // namespace
