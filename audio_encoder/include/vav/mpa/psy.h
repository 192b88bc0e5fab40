// Psychoacoustic model of the MPEG audio encoder: FFT analysis, unpredictability,
// partitions on the Bark scale, spreading, tonality-dependent masking. Layers I
// and II read a signal-to-mask ratio per subband; the per-channel history and
// the Layer III fields (thresholds, ratios, block decisions) live here too.
#pragma once

#include <cstddef>
#include <cstdint>

namespace VAV {

struct MpaEncState;

constexpr int kPsyMaxPartitions = 64;
constexpr int kPsyMaxShortPartitions = 42;
constexpr int kPsyChannels = 5;

struct PsyChannel {
  std::int32_t historySlot;
  float magnitude[3][512];
  float real[3][128];
  float imag[3][128];
  float shortMagnitude[3][3][128];
  float thrHistory[2][kPsyMaxPartitions];
  std::int32_t thrCurrent, thrOther;
  float pe;
  float ratioLongNow[21];
  float ratioShortNow[3][12];
  std::int32_t blockFlag[2];
  std::int32_t previousBlockType;
};

struct PsyState {
  std::int32_t longHalf, shortHalf;
  std::int32_t layer;
  float longWindow[1024];
  float shortWindow[256];
  void* fftLong;   // real-FFT spec of order 10, in the block
  void* fftShort;  // order 8 (Layer III)
  float* fftWork;  // 1024 floats
  std::int32_t partitionCount, shortPartitionCount;
  std::int32_t numlines[kPsyMaxPartitions];
  float minval[kPsyMaxPartitions];
  float tmn[kPsyMaxPartitions];
  float bval[kPsyMaxPartitions];
  float spread[kPsyMaxPartitions][kPsyMaxPartitions];  // [maskee][masker]
  float spreadNorm[kPsyMaxPartitions];
  float shortSpread[kPsyMaxShortPartitions][kPsyMaxShortPartitions];
  float quietThreshold[512];   // per FFT line
  float spectrum[2][1026];     // even and odd channel numbers
  float shortSpectrum[2][3][258];  // Layer III: three short windows, even and odd channels
  PsyChannel ch[kPsyChannels];
  // Layer III outputs, [granule][analysis channel]
  float peOut[2][4];
  float ratioLong[2][4][21];
  float ratioShort[2][4][3][12];
  float msRatioOut[2];
  float msRatio;
  float magnitudeSum[4];
  std::int32_t windowSwitching[2][2], blockType[2][2], mixedBlock[2][2];
  // Layers I/II: signal-to-mask ratio in dB, one spare row.
  float smr[kPsyChannels + 1][32];
};

// With a null area: reports the bytes of the FFT set-ups and work buffer. With
// an area: builds them there. With a state: fills the fixed set-up (the state's
// layer, rate and subbandLimit must be set). Result 0.
std::int32_t PsyModelInit(MpaEncState* state, std::uint8_t* fftArea, std::size_t* size);
float SpreadingFunction(float masker, float maskee, int layer);
// One long analysis of `x` (1024 floats) for analysis channel `ch`; energies out.
void PsyModel(int ch, MpaEncState* state, const float* x, float* energy);
void PsyModelLayer1(MpaEncState* state, const float* const* windows);
void PsyModelLayer2(MpaEncState* state, const float* const* windows);
// Layer III: three short analyses of `x` (the block of PsyModel); the energies
// of lines 32..127 of each window out.
void PsyModelShort(MpaEncState* state, const float* x, float* energies, int ch);
// One Layer III analysis of a channel: outputs of the previous analysis, then
// the long and short analyses and the block decision.
void PsyAnalyseGranule(MpaEncState* state, int ch, const float* x, int g);
// The analyses of a frame, the mid/side analysis, the stereo decision and the
// block types (window starts of the base channels).
void PsyModelLayer3(MpaEncState* state, const float* const* windows);

}  // namespace VAV
