// The standards' tables the Layer I/II coder and the psychoacoustic model use.
#pragma once
#include <cstdint>

namespace mpa {

// Layer II allocation table: sblimit, bits of each allocation field, and the
// quantisation class of each (subband, allocation index); -1 where unused.
struct L2AllocTable {
  int sblimit;
  int nbal[32];
  int8_t cls[32][16];
};
enum L2TableId { kB2a = 0, kB2b = 1, kB2c = 2, kB2d = 3, kLsf = 4 };
extern const L2AllocTable kL2AllocTables[5];

// Layer II quantisation classes 0..16.
struct QuantClass {
  int steps;
  int grouped;        // three samples share one codeword
  int codeBits;       // bits of one codeword
  int nb;             // bits of one sample code before grouping
  float a, b;         // q = a * x + b
  float snr;          // dB
};
extern const QuantClass kQuantClasses[17];
extern const float kL1Snr[15];        // Layer I SNR by allocation 0..14
extern const float kL2Snr[18];        // no allocation, then classes 0..16

// 2 * 2^(-j/3), j = 0..62.
extern const float kScalefactors[63];

// kbit/s by [mpegId][layer - 1][index].
extern const int kBitRates[2][3][16];
// Hz by [mpegId][samplingIndex].
extern const int kSampleRates[2][3];

// Threshold in quiet: each entry covers `count` FFT lines with `level`.
struct QuietEntry { int count; float level; };
struct QuietTable { const QuietEntry* entries; int size; };
extern const QuietTable kQuietTables[3];

// Long partitions of the Layer I/II model.
struct PsyPartition { int numlines; float minval; float tmn; float bval; };
struct PsyPartitionTable { const PsyPartition* rows; int size; };
extern const PsyPartitionTable kL12PartitionTables[3];

// Scalefactor transmission patterns by the classes of the two differences.
int ScfsiClass(int d);

}  // namespace mpa
