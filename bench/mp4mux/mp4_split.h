// Test-side splitting for the MP4 multiplexer: H.264 Annex B and AAC ADTS
// splitters (MPEG-2 video and MPEG audio come from bench/m2mux's splitter),
// the track description for Hollicrest and the feeding loop. Shared by
// bench/mp4mux and the MP4 end-to-end tests.
#pragma once

#include <string>
#include <vector>

#include "es_split.h"
#include "mp4_mux/hollicrest.h"

namespace mp4split {

// Access units of an H.264 Annex B stream, presented in picture order from t0
// (poc type 0; other types in decoding order) and decoded one frame period
// apart, early enough that no picture is shown before it is decoded, at the
// rate of the sequence set's timing (25 without one); the picture size after
// cropping from the sequence set (0 without one).
bool SplitH264View(const uint8_t* data, size_t size, double t0, m2split::Track* out, int32_t* width,
                   int32_t* height, std::string* error);
// ADTS frames of AAC, 1024 samples each.
bool SplitAdtsView(const uint8_t* data, size_t size, double t0, m2split::Track* out, std::string* error);
// Width and height from the first MPEG-2 sequence header (0 when there is none).
void Mpeg2PictureSize(const uint8_t* data, size_t size, int32_t* width, int32_t* height);

struct Input {
  m2split::Track track;
  bool video = false;
  int32_t width = 0, height = 0;
};

// Splits a file by its extension (.m2v .mpv .h264 .264 .mp2 .mp3 .aac).
bool SplitFile(const uint8_t* data, size_t size, const std::string& name, Input* out, std::string* error);

struct MuxSetup {
  VAV::MuxerParams params;
  std::vector<VAV::MuxerTrackRecord> records;
  std::vector<VAV::VideoStreamFormat> video;
  std::vector<VAV::AudioStreamFormat> audio;
};
void Describe(const std::vector<Input>& inputs, int32_t flags, KLD::DataWriter* writer, MuxSetup* setup);

// Submits every unit in decoding order across the tracks (times shifted so the
// earliest decoding time is 0), ends the tracks and drains.
VAV::eVAV_Status Feed(VAV::Hollicrest& muxer, const std::vector<Input>& inputs);

}  // namespace mp4split
