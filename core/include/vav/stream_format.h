// Descriptions of a video and an audio stream: what the encoders report and
// read, and what the multiplexers keep in their track records.
#pragma once

#include <cstdint>

namespace VAV {

struct VideoStreamFormat {
  std::int32_t width;
  std::int32_t height;
  std::int32_t colorFormat;
  std::int32_t bitRate;  // bit/s
  std::int32_t aspectX;
  std::int32_t aspectY;
  double frameRate;      // pictures per second
  double duration;       // seconds
  std::int32_t interlace;    // 0 progressive, 2 top field first, 3 bottom field first
  std::uint32_t streamCode;  // 18 = MPEG-2 video
  std::int32_t word11;
  std::int32_t streamId;
};

inline constexpr std::uint32_t StreamCodeMpeg2Video = 18;

struct AudioStreamFormat {
  std::int32_t channels;
  std::int32_t sampleRate;     // Hz
  std::int32_t bitRate;        // bit/s, 0 when none is stated
  std::int32_t bitsPerSample;
  double duration;             // seconds
  std::uint32_t streamCode;    // input: stream code; an encoder's output: its delay word
  std::int32_t word7;
  std::int32_t channelMask;    // speaker bits: 0x1 FL, 0x2 FR, 0x4 FC, 0x8 LFE, 0x10 BL, 0x20 BR, 0x100 BC
  std::int32_t streamId;
  std::int32_t crcFlag;
  std::int32_t word11;         // MPEG audio: the first frame header, big-endian
};

}  // namespace VAV
