// A Layer III stream walker written from the standard's frame syntax (shares
// nothing with the encoder): headers, CRC, side information, and the bit
// reservoir (main_data_begin bounds, the main data of every frame within the
// space between its start and the next frame's start), legal block-type
// sequences per channel, and the scalefactor bits inside part2_3_length.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mpatest {

struct L3Granule {
  int part23 = 0, bigValues = 0, globalGain = 0, sfc = 0, wsf = 0, blockType = 0, mixed = 0;
  int table[3] = {}, subblockGain[3] = {}, region0 = 0, region1 = 0, preflag = 0, sfScale = 0, count1Table = 0;
  int part2 = 0;  // scalefactor bits implied by scalefac_compress
};

struct L3Frame {
  std::size_t offset = 0;
  int length = 0, id = 0, bitrateIndex = 0, kbps = 0, samplingIndex = 0, sampleRate = 0, padding = 0;
  int mode = 0, modeExt = 0, channels = 0, granules = 0;
  unsigned crcStored = 0, crcComputed = 0;
  int mainDataBegin = 0, privateBits = 0, sideBytes = 0;
  int scfsi[2][4] = {};
  L3Granule gr[2][2];
  int mainBits = 0;  // sum of part2_3_length
};

struct L3Stream {
  bool ok = false;
  std::string error;
  std::vector<L3Frame> frames;
  int maxMainDataBegin = 0;
};

L3Stream ParseL3Stream(const std::vector<std::uint8_t>& stream);

}  // namespace mpatest
