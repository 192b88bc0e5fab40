// Test-side elementary-stream splitter: finds the access units (pictures,
// audio frames, PCM blocks) of MPEG-2 video, MPEG audio, AC-3 and WAV files,
// gives them decoding and presentation times, and feeds them to MPEG2Muxer in
// time order. Shared by bench/m2mux and the end-to-end tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mpeg2_mux/mpeg2_muxer.h"

namespace m2split {

struct AccessUnit {
  size_t offset = 0;
  size_t size = 0;
  double pts = -1;
  double dts = -1;  // -1: same as the PTS
  double duration = 0;
  double Decode() const { return dts >= 0 ? dts : pts; }
};

enum class Kind { Video, MpegAudio, Ac3, Lpcm };

struct Track {
  Kind kind = Kind::Video;
  std::vector<uint8_t> bytes;  // the whole elementary stream (LPCM: the PCM data)
  std::vector<AccessUnit> units;
  int32_t bitRate = 0;
  int32_t sampleRate = 0;
  int32_t channels = 0;
  double frameRate = 0;
  uint32_t streamCode = 0;
  int mpegVersion = 1;  // MPEG audio: 1 or 2
};

bool ReadFile(const std::string& path, std::vector<uint8_t>* out);

// Each returns false with a message when the bytes are not what it reads.
// t0 is the presentation time of the first unit.
bool SplitMpeg2Video(std::vector<uint8_t> bytes, double t0, Track* out, std::string* error);
bool SplitMpegAudio(std::vector<uint8_t> bytes, double t0, Track* out, std::string* error);
bool SplitAc3(std::vector<uint8_t> bytes, double t0, Track* out, std::string* error);
// 48 kHz stereo 16-bit WAV into blocks of `blockBytes`.
bool SplitWav(const std::vector<uint8_t>& file, double t0, size_t blockBytes, Track* out, std::string* error);

// Describes the tracks to the multiplexer (records point into `formats`).
struct MuxSetup {
  VAV::MPEG2MuxerParams params;
  std::vector<VAV::MuxerTrackRecord> records;
  std::vector<VAV::VideoStreamFormat> video;
  std::vector<VAV::AudioStreamFormat> audio;
};
void Describe(const std::vector<Track>& tracks, int32_t systemType, KLD::DataWriter* writer, MuxSetup* setup);

// Submits every unit, the track whose next unit decodes first going first,
// ends the tracks and drains. Returns the first failure, else StatusSuccess.
VAV::eVAV_Status Feed(VAV::MPEG2Muxer& muxer, const std::vector<Track>& tracks);

}  // namespace m2split
