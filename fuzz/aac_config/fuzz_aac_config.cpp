// The AAC configuration readers over outside bytes: AudioSpecificConfig (with
// GASpecificConfig, program_config_element and ALSSpecificConfig beneath it)
// and the ADTS header readers. Derived values must stay in their ranges and
// an ADTS frame must fit the bytes it was read from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mp4_mux/aac_config.h"
#include "mp4_mux/codec_config.h"

using namespace VAV;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // A copy of exactly the bytes, so reading one past them is caught.
  const std::vector<std::uint8_t> bytes(data + 1, data + size);
  const std::uint8_t* b = bytes.data();
  const std::uint8_t* e = b + bytes.size();
  switch (data[0] % 3) {
    case 0: {
      AudioSpecificConfigRecord c{};
      BitState r{};
      StartBitReader(&r, b, e);
      if (ReadAudioSpecificConfig(&c, &r) == 0) {
        const std::int32_t channels = AacChannelCount(c);
        // A program_config_element can place at most 15 pairs front, side and back and 3 LFE.
        if (channels < 0 || channels > 93) abort();
        (void)AacSamplingFrequency(c, false);
        (void)AacSamplingFrequency(c, true);
        (void)AacSamplingFrequencyIndex(c);
        std::uint8_t out[64];
        BitState w{};
        StartBitWriter(&w, out, out + sizeof out);
        (void)WriteAudioSpecificConfig(c, &w);
      }
      break;
    }
    case 1: {
      AdtsFixedHeader f{};
      AdtsVariableHeader v{};
      BitState r{};
      StartBitReader(&r, b, e);
      if (ReadAdtsFixedHeader(&f, &r) == 0) {
        (void)ReadAdtsVariableHeader(&v, &r);
        (void)AacObjectTypeFromAdts(f);
      }
      break;
    }
    default: {
      AdtsFixedHeader f{};
      std::uint32_t header = 0, frame = 0;
      if (ParseAdtsHeader(b, bytes.size(), &f, &header, &frame) == 0 && (header > frame || frame > bytes.size()))
        abort();
      break;
    }
  }
  return 0;
}
