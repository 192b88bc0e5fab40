// Layer III of the MPEG audio encoder: the hybrid filter bank, quantisation and
// rate loops, Huffman coding, side information, main data and the bit reservoir.
// The state lives inside MpaEncState (field l3).
#pragma once

#include <cstddef>
#include <cstdint>

namespace VAV {

struct MpaEncState;

struct L3GranuleInfo {
  std::int32_t part2_3_length, big_values, count1, global_gain, scalefac_compress;
  std::int32_t window_switching_flag, block_type, mixed_block_flag;
  std::int32_t table_select[3], subblock_gain[3];
  std::int32_t region0_count, region1_count, preflag, scalefac_scale, count1table_select;
  std::int32_t regionEnd[3];
  std::int32_t part2Length;
  std::int32_t slen[4];
};

constexpr int kL3HeaderRing = 10;
constexpr int kL3MainDataBytes = 4096;

struct L3State {
  float subbandRing[3][2][576];  // [buffer][channel][32 t + sb]
  std::int32_t ringIndex;
  std::int32_t granules;
  float windowShape[4][36];
  float aliasCs[8], aliasCa[8];
  float xr[2][2][576];
  std::int16_t ix[2][2][576];
  float xrAbs[576], xr34[576];
  std::int32_t maxBits[2][2];
  std::int32_t sideInfoBits, frameBitsUsed;
  std::int32_t lastGain[2], searchStep[2];
  std::int32_t gainLow, gainHigh;
  L3GranuleInfo gr[2][2];
  std::int32_t scfsi[2][4];
  std::uint8_t scalefac_l[2][2][22];
  std::uint8_t scalefac_s[2][2][13][3];
  std::int32_t longBandLimit, shortBandLimit;
  std::int32_t configuredBitRateIndex;
  // Bit reservoir and output packing.
  std::int32_t reservoirBytes;
  std::int32_t maxReservoirBytes;  // what main_data_begin may reach at this rate
  std::int64_t savedBytes;
  std::int32_t sideInfoBytes;
  std::int32_t ringWrite, ringRead, pendingHeaders;
  std::int32_t bytesAvailable, bytesToNextHeader;
  alignas(16) std::uint8_t mainDataBuffer[kL3MainDataBytes];
  std::uint8_t sideInfoBuffer[40];
  std::uint8_t headerRing[kL3HeaderRing][40];
  std::int32_t ringFrameBytes[kL3HeaderRing];  // the length of each waiting header's frame
};

// Hybrid filter bank. The MDCT tables are the platform's (no area: size 0).
std::int32_t L3FilterbankInit(MpaEncState* state, std::uint8_t* area, std::size_t* size);
void L3MdctChannel(MpaEncState* state, const float* inputs, float* out, int blockType);
void L3Filterbank(MpaEncState* state);

// Quantisation and rate loops.
void L3Quantize(MpaEncState* state);
void L3AllocateBits(MpaEncState* state);
void L3RateLoop(MpaEncState* state, int g, int ch);
std::int32_t L3AmplifyBands(MpaEncState* state, float* xmin, float* noiseRatio, std::int32_t* cache, int g, int ch);
void L3ResetGranule(MpaEncState* state, int g, int ch);
// Quantises xr34 of the granule in work with quantiser value q into ix[g][ch].
void L3QuantizeGranule(MpaEncState* state, int g, int ch, int q);

// Huffman coding. Result 0 (the code tables are the encoder's constant data).
std::int32_t L3HuffmanInit(MpaEncState* state, std::uint8_t* area, std::size_t* size);
std::int32_t L3CountBits(MpaEncState* state, int g, int ch);
std::int32_t L3FixedRegionBits(MpaEncState* state, const std::int16_t* values, int g, int ch);
void L3WriteHuffman(int ch, MpaEncState* state, int g, void* sink);

// Side information, main data and the reservoir: the bytes placed in out, or
// -1 (nothing placed, the reservoir unchanged) when the main data cannot fit
// the frames begun.
std::int32_t L3FormatFrame(MpaEncState* state, std::uint8_t* out);
std::int32_t L3ScalefacCompress(MpaEncState* state, int g, int ch);
std::int32_t L3ScalefacBits(MpaEncState* state, int g, int ch);
// End of stream: emits the headers still waiting and completes the last frame
// with zero bytes; returns the bytes placed in out.
std::int32_t L3Flush(MpaEncState* state, std::uint8_t* out);

}  // namespace VAV
