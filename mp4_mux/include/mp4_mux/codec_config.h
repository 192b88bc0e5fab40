// Codec configuration capture helpers: the H.264 Annex B to length-prefixed
// conversion with its parameter-set store and the avcC record, frame kinds
// read from the coded bytes, ADTS stripping, and the stream-type mappings of
// the esds box.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "mp4_mux/aac_config.h"
#include "vav/mpeg_codes.h"
#include "vav/status.h"

namespace VAV {

// H.264 parameter sets by id, each with its NAL header byte, without start code.
struct ParameterSetStore {
  std::array<std::vector<uint8_t>, 32> sequence;     // NAL type 7
  std::array<std::vector<uint8_t>, 32> extension;    // NAL type 13
  std::array<std::vector<uint8_t>, 256> picture;     // NAL type 8
  // Stores a set under its id; a repeat of an id replaces the stored set.
  // False when the id cannot be read or is out of range.
  bool Store(const uint8_t* nal, size_t size);
  void Clear();
};

// Appends every slice NAL unit (types 1, 5, 19) and SEI unit (6) of an Annex B
// access unit to `out` with a 4-byte length prefix, stores parameter sets and
// drops the other units. Each unit ends at the next start code (trailing zero
// bytes belong to that start code). Returns the number of slices appended.
int ConvertAnnexBToLengthPrefixed(const uint8_t* data, size_t size, std::vector<uint8_t>* out,
                                  ParameterSetStore* store);

// AVCDecoderConfigurationRecord from the stored sets (profile, compatibility and
// level from the first sequence set); empty without a sequence set.
std::vector<uint8_t> BuildAvcDecoderConfig(const ParameterSetStore& store);

// The picture of an H.264 stream as its first sequence parameter set gives
// it: coded size after cropping, and the width it is shown at (the sample
// aspect ratio applied).
struct H264PictureShape {
  uint32_t width = 0, height = 0;
  uint32_t displayWidth = 0;
};
// From the first sequence set of an AVCDecoderConfigurationRecord; false
// when there is none or it does not parse.
bool H264ShapeOfAvcConfig(const uint8_t* record, size_t size, H264PictureShape* shape);

// Frame kinds: 0 none, 1 key frame, 2 P, 3 B, 4 S.
int FrameKindAnnexB(const uint8_t* data, size_t size);
int FrameKindLengthPrefixed(const uint8_t* data, size_t size);
int FrameKindMpeg4Visual(const uint8_t* data, size_t size);
int FrameKindMpeg2Video(const uint8_t* data, size_t size);

// First position of a VOP or group-of-VOP start code (after the headers that
// form an MPEG-4 visual configuration), or -1.
long FindMpeg4VisualPayload(const uint8_t* data, size_t size);

// Reads the ADTS header at data. 1: none there; 0: *headerSize holds the bytes
// to strip and *frameSize the frame's length; -1: a header whose lengths do
// not fit the bytes.
int ParseAdtsHeader(const uint8_t* data, size_t size, AdtsFixedHeader* fixed, uint32_t* headerSize,
                    uint32_t* frameSize, AdtsVariableHeader* variable = nullptr);

// The program_config_element that opens an ADTS frame's raw data (channel
// configuration 0), read into *pce; false when the data does not begin with one.
bool ReadLeadingProgramConfigElement(const uint8_t* raw, size_t size, ProgramConfigElementRecord* pce);

// AudioSpecificConfig of AAC (two bytes for the tabled rates); empty when the
// values cannot be described. Frequency index 15 writes `frequency`
// explicitly; channel configuration 0 needs the program_config_element `pce`.
std::vector<uint8_t> MakeAudioSpecificConfig(int32_t objectType, int32_t frequencyIndex,
                                             int32_t channelConfiguration, uint32_t frequency = 0,
                                             const ProgramConfigElementRecord* pce = nullptr);
// Index of a tabled AAC frequency, -1 for any other.
int32_t AacIndexOfFrequency(uint32_t hz);

uint8_t ObjectTypeOfVideo(uint32_t streamCode);
// Object type indication of an MPEG-2 video stream from the profile in its
// sequence extension (0x60 Simple, 0x61 Main, 0x62 SNR, 0x63 Spatial, 0x64
// High, 0x65 4:2:2); 0 when the bytes hold no sequence extension.
uint8_t ObjectTypeOfMpeg2Video(const uint8_t* data, size_t size);
// Decoder buffer of an MPEG-1/2 video stream from its first sequence header
// (vbv_buffer_size, with the sequence extension's high bits), in bytes; 0
// when the bytes hold no sequence header.
uint32_t VbvBufferBytesOfMpegVideo(const uint8_t* data, size_t size);
// Whether the first group of pictures header of an MPEG-1/2 video stream says
// the group is open (closed_gop clear: B pictures shown before its first
// picture refer to a picture of the group before, which a file's first group
// never has); false when a picture or the end comes first.
bool StartsWithOpenGroup(const uint8_t* data, size_t size);
// MPEG audio in the 13818-3 form (lower sampling frequency or multichannel)
// is 0x69, MPEG-1 audio 0x6B.
uint8_t ObjectTypeOfAudio(uint32_t streamCode, int32_t sampleRate, int32_t channels);
// esds streamType from the track type (2 video, 1 audio): 4 visual, 5 audio.
uint8_t StreamTypeOfTrack(int32_t trackType);

}  // namespace VAV
