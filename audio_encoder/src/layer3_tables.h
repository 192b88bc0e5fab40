// The standards' tables of Layer III (Huffman codes, scalefactor bands, the LSF
// scalefactor partitions) and the model's Layer III partitions and band maps.
#pragma once
#include <cstdint>

namespace mpa {

// A pair table: codes and lengths (sign bits not included) by 16 x + y; xlen
// values per coordinate (0 for the tables that carry no codes: 0, 4, 14, 17..23, 25..31).
struct L3PairCode {
  int xlen;
  std::uint32_t code[256];
  std::uint8_t len[256];
};
extern const L3PairCode kL3PairCodes[32];

// Quadruple table (count1), by 8v + 4w + 2x + y; lengths without sign bits.
struct L3QuadCode {
  std::uint8_t code[16];
  std::uint8_t len[16];
};
extern const L3QuadCode kL3QuadA, kL3QuadB;

// Scalefactor band boundaries: 22 long bands (23 values, the last 576) and 13
// short bands (14 values, the last 192), by [mpegId][samplingIndex].
struct L3Bands {
  int longStart[23];
  int shortStart[14];
};
extern const L3Bands kL3Bands[2][3];

// nr_of_sfb_block[table][long, short, mixed][partition].
extern const int kL3NrOfSfb[6][3][4];

struct L3BandMap {
  int bu, bo;
  float w1, w2;
};
struct L3PsyTables {
  int longCount, shortCount;
  int longNumlines[63];
  float longBval[63];
  int shortNumlines[42];
  float shortQthr[42];
  float shortSnr[42];
  float shortBval[42];
  L3BandMap longMap[21];
  L3BandMap shortMap[12];
};
// By samplingIndex (44.1, 48, 32 kHz families).
extern const L3PsyTables kL3PsyTables[3];

}  // namespace mpa
