// Description of an audio stream on either side of a codec: what the audio
// codec classes read and report, in the field order the multiplexers use.
#pragma once

#include <cstdint>

namespace VAV {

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
  std::int32_t word11;
};

}  // namespace VAV
