// ffmpeg-made streams cut into access units, pushed through the filter; the
// MP4 must decode cleanly with every packet.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "../mp4_mux/mp4_reader.h"
#include "../mpeg2_mux_filter/clips.h"
#include "fakes.h"

namespace {

using namespace mp4filter_test;

constexpr std::uint8_t kSequenceEnd[4] = {0, 0, 1, 0xB7};

struct Mix {
  const char* name;
  bool h264;
  bool aac;
  int bframes = 0;
  // Layer III from lame (1 constant, 2 variable rate) in 1000-byte runs
  // that do not follow frame borders, in place of MP2 frames.
  int mp3 = 0;
  // MPEG-2 with every picture intra, the sequence end code handed over as a
  // sample of its own after the last picture (as the encoder's drain does at
  // key distance 1): it must end the last picture, not make a sample.
  bool endCodeAlone = false;
};

class StreamMix : public ::testing::TestWithParam<Mix> {};

// The pictures of `out` come out of the decoder `period` apart, and each
// decodes to what the source `v` decodes to, in display order.
void ExpectPicturesAsSource(const std::string& out, const std::string& v, size_t pictures, double period) {
  int rc = 0;
  std::istringstream times(
      Shell("ffprobe -v error -select_streams v -show_entries frame=pts_time -of csv=p=0 " + out, &rc));
  std::vector<double> pts;
  // A line per frame: its time, maybe followed by a comma and side data.
  for (std::string line; std::getline(times, line);)
    if (!line.empty() && (std::isdigit(static_cast<unsigned char>(line[0])) || line[0] == '-'))
      pts.push_back(std::stod(line));
  ASSERT_EQ(pts.size(), pictures);
  for (size_t i = 1; i < pts.size(); ++i) EXPECT_NEAR(pts[i] - pts[i - 1], period, 1e-3) << "picture " << i;
  auto hashes = [&](const std::string& file) {
    std::istringstream in(Shell("ffmpeg -v error -i " + file + " -map 0:v -f framemd5 - 2>&1", &rc));
    std::vector<std::string> h;
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && line[0] != '#') h.push_back(line.substr(line.rfind(',') + 1));
    return h;
  };
  EXPECT_EQ(hashes(out), hashes(v));
}

TEST_P(StreamMix, FileDecodesCleanlyWithEveryPacket) {
  const Mix mix = GetParam();
  TempDir dir("mp4filter");
  const std::string v = dir.path() + (mix.h264 ? "/v.h264" : "/v.m2v");
  const std::string a = dir.path() + (mix.aac ? "/a.aac" : "/a.mp2");
  int rc = 0;
  // Access units go in as an encoder hands them over: one a sample, in
  // decoding order, without presentation times.
  const std::string venc = mix.h264 ? "-c:v libx264 -bf " + std::to_string(mix.bframes) +
                                          " -g 12 -bsf:v h264_metadata=aud=insert"
                                    : "-c:v mpeg2video -bf " + std::to_string(mix.bframes) + " -g " +
                                          (mix.endCodeAlone ? "1" : "12") + " -b:v 1M";
  Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=2 -pix_fmt yuv420p " + venc + " " + v,
      &rc);
  ASSERT_EQ(rc, 0);
  const std::string aenc = mix.aac        ? "-c:a aac -b:a 128k -f adts"
                           : mix.mp3 == 1 ? "-c:a libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0 -f mp3"
                           : mix.mp3 == 2 ? "-c:a libmp3lame -q:a 2 -write_xing 0 -id3v2_version 0 -f mp3"
                                          : "-c:a mp2 -b:a 128k -f mp2";
  Shell("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 -ac 2 " + aenc + " " + a, &rc);
  ASSERT_EQ(rc, 0);
  // MPEG-2 video ends as Stravenne ends it: sequence_end_code as the tail of
  // the last picture.
  Unit ves = ReadBytes(v);
  if (!mix.h264 && (ves.size() < 4 || !std::equal(ves.end() - 4, ves.end(), kSequenceEnd)))
    ves.insert(ves.end(), kSequenceEnd, kSequenceEnd + 4);
  auto video = mix.h264 ? SplitH264ByAud(ves) : SplitMpeg2Video(ves);
  const size_t pictures = video.size();
  if (mix.endCodeAlone) {
    video.back().resize(video.back().size() - 4);
    video.emplace_back(kSequenceEnd, kSequenceEnd + 4);
  }
  std::vector<Unit> audio;
  size_t audioFrames = 0;
  if (mix.mp3) {
    const Unit es = ReadBytes(a);
    for (size_t at = 0; at < es.size(); at += 1000)
      audio.emplace_back(es.begin() + std::ptrdiff_t(at), es.begin() + std::ptrdiff_t(std::min(at + 1000, es.size())));
    audioFrames = size_t(std::atoi(
        Shell("ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 " + a, &rc).c_str()));
  } else {
    audio = mix.aac ? SplitAdts(ReadBytes(a)) : SplitMpegAudio(ReadBytes(a));
    audioFrames = audio.size();
  }
  ASSERT_EQ(pictures, 50u);
  ASSERT_GT(audioFrames, 80u);

  const CMediaType vt = VideoType(mix.h264 ? MEDIASUBTYPE_avc1 : MEDIASUBTYPE_MPEG2_VIDEO, 320, 240, 400000);
  const GUID& asub = mix.aac ? MEDIASUBTYPE_RAW_AAC1 : mix.mp3 ? MEDIASUBTYPE_MP3 : MEDIASUBTYPE_MPEG1AudioPayload;
  const CMediaType at = AudioType(asub, 48000, 2, 16000);
  Chain chain(&vt, &at);
  ASSERT_EQ(chain.Connect(), S_OK);
  ASSERT_EQ(chain.Run(), S_OK);
  HRESULT vr = E_FAIL, ar = E_FAIL;
  chain.Feed(video, audio, &vr, &ar);
  EXPECT_EQ(vr, S_OK);
  EXPECT_EQ(ar, S_OK);
  ASSERT_EQ(chain.Stop(), S_OK);
  const std::string out = dir.path() + "/out.mp4";
  ASSERT_TRUE(WriteFile(out, chain.Output()));

  if (!mix.h264) {
    // Copied back: byte for byte, the end code included, and every picture shown.
    const std::string back = dir.path() + "/back.m2v";
    Shell("ffmpeg -v error -y -i " + out + " -map 0:v -c copy -f mpeg2video " + back, &rc);
    EXPECT_TRUE(ReadBytes(back) == ves) << "video bytes differ";
    EXPECT_EQ(muxfilter_fakes::PicturesMpeg2decShows(back), static_cast<int>(pictures));
  }
  const std::string errors = Shell("ffmpeg -v error -xerror -i " + out + " -f null - 2>&1", &rc);
  EXPECT_EQ(rc, 0) << errors;
  EXPECT_EQ(errors, "");
  const std::string counts =
      Shell("ffprobe -v error -count_packets -show_entries stream=codec_name,nb_read_packets -of csv=p=0 " + out, &rc);
  const std::string vcodec = mix.h264 ? "h264" : "mpeg2video";
  // One sample per picture (an end code is no picture of its own).
  EXPECT_NE(counts.find(vcodec + "," + std::to_string(pictures)), std::string::npos) << counts;
  // MPEG audio of any layer is object type 0x6B, which ffprobe names mp3.
  const std::string acodec = mix.aac ? "aac" : "mp3";
  EXPECT_NE(counts.find(acodec + "," + std::to_string(audioFrames)), std::string::npos) << counts;
  if (mix.mp3) {
    // One sample per frame, each lasting its 1152 samples, rising.
    std::istringstream lines(
        Shell("ffprobe -v error -select_streams a -show_entries packet=pts_time -of csv=p=0 " + out, &rc));
    std::vector<double> apts;
    for (std::string line; std::getline(lines, line);)
      if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) apts.push_back(std::stod(line));
    ASSERT_EQ(apts.size(), audioFrames);
    for (size_t i = 1; i < apts.size(); ++i) EXPECT_NEAR(apts[i] - apts[i - 1], 0.024, 1e-4) << "frame " << i;
    const double span = apts.back() + 0.024 - apts.front();
    std::printf("[ figures  ] MP4 %s: %zu frames, audio span %.3f s (frames say %.3f)\n", mix.name, apts.size(), span,
                audioFrames * 0.024);
    EXPECT_NEAR(span, audioFrames * 0.024, 0.002);
  }

  // Pictures come out of the decoder in display order, one period apart,
  // each as the source decodes it.
  ExpectPicturesAsSource(out, v, pictures, 0.04);
}

INSTANTIATE_TEST_SUITE_P(Mixes, StreamMix,
                         ::testing::Values(Mix{"Mpeg2Mp2", false, false}, Mix{"H264Aac", true, true},
                                           Mix{"Mpeg2Aac", false, true}, Mix{"Mpeg2BMp2", false, false, 2}, Mix{"H264Mp2", true, false},
                                           Mix{"H264BAac", true, true, 2},
                                           Mix{"Mpeg2Mp3Cbr", false, false, 2, 1}, Mix{"Mpeg2Mp3Vbr", false, false, 2, 2},
                                           Mix{"Mpeg2IntraEndCodeAlone", false, false, 0, 0, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// An H.264 upstream whose media type leaves the picture size to the stream
// (24 fps, cropped 200x120, B pictures in a pyramid, x264's SEI): the file
// describes the stream itself. Size from the sequence set in the track header
// and the sample entry, composition offsets from the picture order, the
// duration of 48 frames at 24 fps, and every SEI unit kept in its sample.
TEST(H264Upstream, FileDescribesTheStream) {
  TempDir dir("mp4filter-h264");
  const std::string v = dir.path() + "/v.h264";
  int rc = 0;
  Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=200x120:rate=24:duration=2 -pix_fmt yuv420p -c:v libx264 "
        "-bf 3 -g 24 -bsf:v h264_metadata=aud=insert " + v + " 2>&1",
        &rc);
  if (rc != 0) GTEST_SKIP() << "ffmpeg here cannot make H.264 with libx264";
  const Unit es = ReadBytes(v);
  const std::vector<Unit> video = SplitH264ByAud(es);
  ASSERT_EQ(video.size(), 48u);
  auto units = [](const std::uint8_t* p, size_t n, bool prefixed, int type) {
    int count = 0;
    if (prefixed) {
      for (size_t at = 0; at + 5 <= n; at += 4 + ((size_t(p[at]) << 24) | (size_t(p[at + 1]) << 16) |
                                                  (size_t(p[at + 2]) << 8) | p[at + 3]))
        count += (p[at + 4] & 0x1F) == type;
    } else {
      for (size_t i = 0; i + 3 < n; ++i) count += p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && (p[i + 3] & 0x1F) == type;
    }
    return count;
  };
  const int seiIn = units(es.data(), es.size(), false, 6);
  ASSERT_GT(seiIn, 0);

  const CMediaType vt = VideoType(MEDIASUBTYPE_avc1, 0, 0, 416667);
  Chain chain(&vt, nullptr);
  ASSERT_EQ(chain.Connect(), S_OK);
  ASSERT_EQ(chain.Run(), S_OK);
  HRESULT vr = E_FAIL, ar = E_FAIL;
  chain.Feed(video, {}, &vr, &ar, 416667);
  EXPECT_EQ(vr, S_OK);
  ASSERT_EQ(chain.Stop(), S_OK);
  const std::string out = dir.path() + "/out.mp4";
  const std::string file = chain.Output();
  ASSERT_TRUE(WriteFile(out, file));

  mp4test::Movie movie;
  std::string error;
  ASSERT_TRUE(mp4test::ReadMovie(file, &movie, &error)) << error;
  const mp4test::Box* moov = nullptr;
  for (const mp4test::Box& b : movie.top)
    if (b.type == "moov") moov = &b;
  ASSERT_NE(moov, nullptr);
  const mp4test::Box* trak = moov->Find("trak");
  ASSERT_NE(trak, nullptr);
  const mp4test::Box* tkhd = trak->Find("tkhd");
  ASSERT_NE(tkhd, nullptr);
  EXPECT_EQ(mp4test::BE32(file, tkhd->offset + tkhd->size - 8), 200u << 16);
  EXPECT_EQ(mp4test::BE32(file, tkhd->offset + tkhd->size - 4), 120u << 16);
  const mp4test::Box* entry = trak;
  for (const char* level : {"mdia", "minf", "stbl", "stsd", "avc1"}) entry = entry ? entry->Find(level) : nullptr;
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(mp4test::BE32(file, entry->offset + 32), (200u << 16) | 120u);
  const mp4test::Box* stbl = trak->Find("mdia")->Find("minf")->Find("stbl");
  EXPECT_NE(stbl->Find("ctts"), nullptr) << "B pictures need composition offsets";
  ASSERT_EQ(movie.tracks.size(), 1u);
  ASSERT_EQ(movie.tracks[0].size(), 48u);
  int seiKept = 0;
  for (const mp4test::Sample& m : movie.tracks[0])
    seiKept += units(reinterpret_cast<const std::uint8_t*>(file.data()) + m.offset, m.size, true, 6);
  EXPECT_EQ(seiKept, seiIn);

  EXPECT_EQ(Shell("ffprobe -v error -show_entries stream=width,height,duration -of csv=p=0 " + out, &rc),
            "200,120,2.000000\n");
  // Shown in the source's order, one period apart, each picture as the source decodes it.
  ExpectPicturesAsSource(out, v, 48, 1.0 / 24);
}

}  // namespace
