// The AAC configuration readers over outside bytes, bit-reader and
// byte-cursor forms: AudioSpecificConfig (with GASpecificConfig,
// program_config_element and ALSSpecificConfig beneath it) and the ADTS
// header readers. Derived values must stay in their ranges and
// an ADTS frame must fit the bytes it was read from.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "mp4_mux/aac_config.h"
#include "mp4_mux/codec_config.h"

using namespace VAV;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // A copy of exactly the bytes, so reading one past them is caught; no bytes
  // still have an address, as an empty sample's do.
  std::vector<std::uint8_t> store(std::max<std::size_t>(size - 1, 1));
  std::copy(data + 1, data + size, store.begin());
  const std::uint8_t* b = store.data();
  const std::uint8_t* e = b + (size - 1);
  switch (data[0] % 6) {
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
    // The byte-cursor readers: a cursor may count past the end, never read there.
    case 3: {
      AudioSpecificConfigRecord c{};
      AacByteCursor k{b, 0, e};
      if (ReadAudioSpecificConfig(&c, &k) == 0 && AacChannelCount(c) > 93) abort();
      break;
    }
    case 4: {
      AdtsFixedHeader f{};
      AdtsVariableHeader v{};
      AacByteCursor k{b, 0, e};
      if (ReadAdtsFixedHeader(&f, &k) == 0) (void)ReadAdtsVariableHeader(&v, &k);
      break;
    }
    case 5: {
      ProgramConfigElementRecord p{};
      AacByteCursor k{b, 0, e};
      (void)ReadProgramConfigElement(&p, &k);
      break;
    }
    default: {
      AdtsFixedHeader f{};
      std::uint32_t header = 0, frame = 0;
      if (ParseAdtsHeader(b, size - 1, &f, &header, &frame) == 0 && (header > frame || frame > size - 1))
        abort();
      break;
    }
  }
  return 0;
}
