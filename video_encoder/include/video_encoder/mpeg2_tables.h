// Code tables of the MPEG-2 video syntax that the encoder writes.
#pragma once

#include <cstdint>

namespace VAV::mpeg2 {

// A code word, most significant bit first, and its length in bits.
struct VlcCode {
  uint32_t code;
  int length;
};


// Macroblock type flag set.
enum MbFlags : int {
  MbIntra = 1,
  MbPattern = 2,
  MbBackward = 4,
  MbForward = 8,
  MbQuant = 16,
};

extern const VlcCode kAddressIncrement[35];   // 1..33, escape at 34
extern const VlcCode kMacroblockType[3][32];  // [I, P, B][flag set]; (0, 0) = not allowed
extern const VlcCode kCodedBlockPattern[64];
extern const VlcCode kMotionCode[33];          // motion_code + 16
extern const VlcCode kDcSizeLuma[12];
extern const VlcCode kDcSizeChroma[12];
extern const uint8_t kScan[2][64];             // [zigzag, alternate][scan index] = raster position
extern const uint16_t kDefaultIntraMatrix[64]; // raster order
extern const int kQuantiserScale[2][32];       // [q_scale_type][code]; entry 0 unused
extern const double kFrameRateTable[9];        // frame_rate_code 1..8; entry 0 unused

inline constexpr int kDcPredictorReset[4] = {128, 256, 512, 1024};
inline constexpr int kBlockPlane[12] = {0, 0, 0, 0, 1, 2, 1, 2, 1, 2, 1, 2};

}  // namespace VAV::mpeg2
