// Test-side elementary-stream splitter: finds the access units (video frames:
// a frame picture or a pair of field pictures; audio frames, PCM blocks) of
// MPEG-2 video, MPEG audio, AC-3 and WAV files, gives them decoding and
// presentation times, and feeds them to MPEG2Muxer in time order. Shared by
// bench/m2mux and the end-to-end tests.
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
  std::vector<uint8_t> bytes;  // the stream when the track owns it
  const uint8_t* view = nullptr;  // else the stream lives elsewhere (a mapped file)
  size_t viewSize = 0;
  std::vector<AccessUnit> units;  // offsets into Data()
  const uint8_t* Data() const { return view ? view : bytes.data(); }
  size_t Size() const { return view ? viewSize : bytes.size(); }
  // The bytes of every unit in order: what a demultiplexer must give back.
  std::vector<uint8_t> Payload() const;
  int32_t bitRate = 0;
  int32_t sampleRate = 0;
  int32_t channels = 0;
  double frameRate = 0;
  uint32_t streamCode = 0;
  int mpegVersion = 1;  // MPEG audio: 1 or 2
};

bool ReadFile(const std::string& path, std::vector<uint8_t>* out);

// A read-only mapping of a whole file (empty when it cannot be mapped).
class MappedFile {
 public:
  explicit MappedFile(const std::string& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;  // read (an empty file too)
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Each returns false with a message when the bytes are not what it reads.
// t0 is the presentation time of the first unit.
// The track keeps `bytes`; the *View forms only point at the data, which
// must outlive the track.
bool SplitMpeg2Video(std::vector<uint8_t> bytes, double t0, Track* out, std::string* error);
bool SplitMpegAudio(std::vector<uint8_t> bytes, double t0, Track* out, std::string* error);
bool SplitAc3(std::vector<uint8_t> bytes, double t0, Track* out, std::string* error);
// 48 kHz stereo 16-bit WAV into blocks of `blockBytes`.
bool SplitWav(std::vector<uint8_t> file, double t0, size_t blockBytes, Track* out, std::string* error);
bool SplitMpeg2VideoView(const uint8_t* data, size_t size, double t0, Track* out, std::string* error);
bool SplitMpegAudioView(const uint8_t* data, size_t size, double t0, Track* out, std::string* error);
bool SplitAc3View(const uint8_t* data, size_t size, double t0, Track* out, std::string* error);
bool SplitWavView(const uint8_t* data, size_t size, double t0, size_t blockBytes, Track* out, std::string* error);

// Describes the tracks to the multiplexer (records point into `formats`).
struct MuxSetup {
  VAV::MPEG2MuxerParams params;
  std::vector<VAV::MuxerTrackRecord> records;
  std::vector<VAV::VideoStreamFormat> video;
  std::vector<VAV::AudioStreamFormat> audio;
};
void Describe(const std::vector<Track>& tracks, int32_t systemType, KLD::DataWriter* writer, MuxSetup* setup);

// Submits every unit, the track whose next unit decodes first going first,
// ends the tracks (a track without units at once) and drains. Returns the
// first failure, else StatusSuccess.
VAV::eVAV_Status Feed(VAV::MPEG2Muxer& muxer, const std::vector<Track>& tracks);

}  // namespace m2split
