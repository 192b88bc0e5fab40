// How a track (one elementary stream) is described: the track kind (one bit
// per stream form), the stream code, the format blocks and the track records.
// Shared by the MPEG-2 and MP4 multiplexers and the frame constructors, so
// nothing here assumes a container.
#pragma once

#include <cstdint>

#include "vav/media_data.h"
#include "vav/status.h"
#include "vav/stream_format.h"

namespace VAV {

// Track kinds.
enum : uint32_t {
  TrackKindMpeg1Video = 0x1,
  TrackKindMpeg2Video = 0x2,
  TrackKindMpeg4Video = 0x4,
  TrackKindH261 = 0x8,
  TrackKindH263 = 0x10,
  TrackKindH264 = 0x20,
  TrackKindAnyVideo = 0xFFFF,
  TrackKindAudioOther = 0x10000,
  TrackKindLpcm = 0x20000,
  TrackKindAc3 = 0x40000,
  TrackKindAac = 0x80000,
  TrackKindMpegAudio = 0x100000,
  TrackKindDts = 0x400000,
  TrackKindAudioMask = 0x0FFF0000,
  TrackKindVideoMask = 0x0000FFFF,
  TrackKindBit30 = 0x40000000,
};

// Stream codes (read together with the kind of their track: the video and
// audio code spaces overlap).
// (StreamCodeMpeg2Video, 18, comes with VideoStreamFormat from the media core.)
enum : uint32_t {
  StreamCodeMpeg1Video = 17,
  StreamCodeMpeg4Video = 20,
  StreamCodeH261 = 288,
  StreamCodeH263 = 320,
  StreamCodeH264 = 384,
  StreamCodeAudioOther = 1,
  StreamCodeLpcm = 2,
  StreamCodeAc3 = 4,
  StreamCodeDts = 22,
  StreamCodeAac = 2048,
  StreamCodeAacConfig = 2065,  // AAC with an AudioSpecificConfig in the header
  StreamCodeMpegAudio = 768,
  StreamCodeMpeg1Audio = 0x100,
  StreamCodeMpeg2Audio = 0x200,
  StreamCodeLayer1 = 0x10,
  StreamCodeLayer2 = 0x20,
  StreamCodeLayer3 = 0x40,
};

// Size of the format block of kind bit 30.
inline constexpr int kBit30FormatSize = 7;

uint32_t TrackKindToStreamCode(uint32_t kind);
uint32_t StreamCodeToTrackKind(uint32_t audioCode);
uint32_t VideoCodeToTrackKind(uint32_t videoCode);

// Pictures a second of an MPEG-1/MPEG-2 sequence header's frame_rate_code
// (1 to 8); 0 for a code no picture rate has.
double Mpeg2FrameRate(uint32_t frameRateCode);

// MPEG audio in the ISO/IEC 13818-3 form: coded as MPEG-2, at a lower
// sampling frequency (below 32 kHz), or with more channels than MPEG-1 carries
// (the multichannel extension rides in frames whose basic part reads as
// MPEG-1, so only the channel count tells).
bool IsMpeg2AudioForm(uint32_t streamCode, int32_t sampleRate, int32_t channels);

// Format blocks come from the 32-byte aligned allocation and go back to it.
void* AllocStreamFormat(int size);
void FreeStreamFormat(void* block);
VideoStreamFormat* NewVideoStreamFormat();  // zeroed; nullptr without memory
AudioStreamFormat* NewAudioStreamFormat();

// No virtual destructor on purpose: the owner frees the owned parts first.
class TrackInfo {
  VAV_IDENTITY_ROOT(TrackInfo)

 public:
  TrackInfo() = default;

  uint32_t kind = 0;
  int32_t streamId = 0;
  int32_t selected = 0;
  MediaData* header = nullptr;  // owned decoder configuration bytes
  void* format = nullptr;       // owned format block

 protected:
  ~TrackInfo() = default;
};

class Mpeg2TrackInfo final : public TrackInfo {
  VAV_IDENTITY(Mpeg2TrackInfo, TrackInfo)

 public:
  Mpeg2TrackInfo() { selected = 1; }
  // Frees the header and the format block it holds. One that only borrows
  // a block (a pin's format lent for a set-up call) must set `format` (and
  // `header`) back to null before it goes.
  ~Mpeg2TrackInfo();
  Mpeg2TrackInfo(const Mpeg2TrackInfo&) = delete;
  Mpeg2TrackInfo& operator=(const Mpeg2TrackInfo&) = delete;

  void FreeHeader();
  void FreeFormat();
  void SetDuration(double seconds);

  VideoStreamFormat* Video() const;  // nullptr unless a video kind with a block
  AudioStreamFormat* Audio() const;  // nullptr unless an audio kind with a block

  int32_t word6 = 0;
  int32_t readyFrames = 0;
  int32_t word8 = -1;
};

// Gives the track its format block when it has none.
eVAV_Status CreateStreamFormat(Mpeg2TrackInfo* info);
// Deep copy: header bytes and format block are duplicated.
eVAV_Status CopyTrackInfo(Mpeg2TrackInfo* destination, const Mpeg2TrackInfo* source);

}  // namespace VAV
