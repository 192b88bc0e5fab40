// Short clips made once per test binary with ffmpeg: 2 s of MPEG-2 video
// (352x288, 25 frame/s, B pictures) cut into pictures, and 2 s of MPEG-1
// Layer II audio at 128 kbit/s, 48 kHz (384-byte frames).
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/files.h"

namespace muxfilter_fakes {

using test_support::ReadFile;
using test_support::WriteFile;

// Runs a command; its stdout is returned, its stderr stored in *err.
inline std::string Run(const std::string& command, std::string* err) {
  char pattern[] = "/tmp/vav-muxfilter-err-XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd >= 0) close(fd);
  const std::string out = test_support::Shell(command + " 2>'" + pattern + "'");
  *err = ReadFile(pattern);
  std::remove(pattern);
  return out;
}

struct Clips {
  std::shared_ptr<test_support::TempDir> scratch;  // removed at exit with the process's clips
  std::string dir;
  std::vector<std::vector<uint8_t>> pictures;
  std::vector<std::vector<uint8_t>> audioFrames;
  // The elementary stream as Stravenne ends it: sequence_end_code as the
  // tail of the last picture.
  std::string video;
  int videoPictures = 0;
  std::string audio;
  // Layer III, 48 kHz stereo, at constant and at variable rate, and their
  // frame counts (read by ffprobe).
  std::string mp3[2];
  int mp3Frames[2] = {0, 0};
};

// Cuts an MPEG-2 video elementary stream into access units: a unit opens at
// a sequence header, GOP header or picture start code that follows a picture.
inline std::vector<std::vector<uint8_t>> CutPictures(const std::string& es) {
  std::vector<std::vector<uint8_t>> units;
  size_t start = 0;
  bool picture = false;
  for (size_t i = 0; i + 3 < es.size(); ++i) {
    if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1) continue;
    const uint8_t code = static_cast<uint8_t>(es[i + 3]);
    if (code == 0xB3 || code == 0xB8 || code == 0x00) {
      if (picture) {
        units.emplace_back(es.begin() + static_cast<std::ptrdiff_t>(start), es.begin() + static_cast<std::ptrdiff_t>(i));
        start = i;
        picture = false;
      }
      if (code == 0x00) picture = true;
    }
  }
  units.emplace_back(es.begin() + static_cast<std::ptrdiff_t>(start), es.end());
  return units;
}

// How many pictures mpeg2dec shows of an MPEG-2 video elementary stream (it
// holds back the last ones until it sees a sequence end code).
inline int PicturesMpeg2decShows(const std::string& es) {
  std::string err;
  const std::string pgm = Run("mpeg2dec -o pgmpipe '" + es + "'", &err);
  int shown = 0;
  for (size_t pos = 0; pos < pgm.size(); ++shown) {
    int w = 0, h = 0, maxval = 0, used = 0;
    const std::string head = pgm.substr(pos, 32);
    if (std::sscanf(head.c_str(), "P5 %d %d %d%n", &w, &h, &maxval, &used) != 3) return -1;
    pos += static_cast<size_t>(used) + 1 + static_cast<size_t>(w) * static_cast<size_t>(h);
  }
  return shown;
}

inline const Clips& TestClips() {
  static const Clips clips = [] {
    Clips c;
    c.scratch = std::make_shared<test_support::TempDir>("muxfilter-e2e");
    c.dir = c.scratch->path();
    std::string err;
    Run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=352x288:rate=25 -t 2 -c:v mpeg2video -b:v 2M -g 12 "
        "-bf 2 -f mpeg2video '" + c.dir + "/in.m2v'", &err);
    Run("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -ac 2 -c:a mp2 "
        "-b:a 128k -f mp2 '" + c.dir + "/in.mp2'", &err);
    std::string es = ReadFile(c.dir + "/in.m2v");
    if (es.size() < 4 || es.compare(es.size() - 4, 4, std::string("\0\0\1\xB7", 4)) != 0)
      es.append("\0\0\1\xB7", 4);
    c.video = es;
    c.pictures = CutPictures(es);
    c.videoPictures = static_cast<int>(c.pictures.size());
    c.audio = ReadFile(c.dir + "/in.mp2");
    for (size_t at = 0; at + 384 <= c.audio.size(); at += 384)
      c.audioFrames.emplace_back(c.audio.begin() + static_cast<std::ptrdiff_t>(at),
                                 c.audio.begin() + static_cast<std::ptrdiff_t>(at + 384));
    const char* rates[2] = {"-b:a 128k", "-q:a 2"};
    for (int k = 0; k < 2; ++k) {
      const std::string file = c.dir + "/in" + std::to_string(k) + ".mp3";
      Run("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -ac 2 -c:a libmp3lame " +
              std::string(rates[k]) + " -write_xing 0 -id3v2_version 0 -f mp3 '" + file + "'", &err);
      c.mp3[k] = ReadFile(file);
      const std::string n = Run("ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" +
                                    file + "'", &err);
      c.mp3Frames[k] = std::atoi(n.c_str());
    }
    return c;
  }();
  return clips;
}

}  // namespace muxfilter_fakes
