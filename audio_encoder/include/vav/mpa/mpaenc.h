// MPEG audio encoder core: plain functions over one caller-owned, relocatable
// state block. 16-bit interleaved PCM in, one MPEG audio frame (Layer I or II,
// MPEG-1 or the lower-sampling-frequency syntax, Layer II also with the
// multichannel extension) out per call, every frame with its CRC-16.
//
// Layer III (MPEG-1 and the lower sampling frequencies, constant or variable
// rate) writes its frames through a bit reservoir: one call may place more or
// fewer bytes than one frame, and MpaEncFlush completes the stream.
//
// Input at 8, 11.025 and 12 kHz is interpolated (zero-stuffed and low-passed at
// its own Nyquist frequency) to the coded rate.
//
// Result codes: 0 success, 5 null argument, 8 parameters refused, 9 cannot handle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vav/mpa/bitstream.h"
#include "vav/mpa/layer3.h"
#include "vav/mpa/psy.h"

namespace vk {
struct PolyphaseState;
}

namespace VAV {

enum [[nodiscard]] MpaResult : std::int32_t {
  MpaOk = 0,
  MpaNeedMoreInput = 1,
  MpaBadValue = 2,
  MpaOutOfMemory = 3,
  MpaBadValue2 = 4,
  MpaNullArgument = 5,
  MpaSyncNotFound = 6,
  MpaNoRoom = 7,
  MpaRefused = 8,
  MpaCannotHandle = 9,
};

// Channel-configuration flags (Layer II).
enum : std::uint32_t {
  MpaChFront = 0x02,
  MpaChCentre = 0x04,
  MpaChSurround = 0x08,
  MpaChTwoSurrounds = 0x10,
  MpaChSecondStereo = 0x20,
  MpaChLfe = 0x40,
};

constexpr int kMpaCodedChannels = 5;  // base + extension channels in the subband domain
constexpr int kMpaWindowFloats = 1632;
// Interpolation of the low input rates: taps per phase, and the input history
// each channel keeps between frames.
constexpr int kMpaUpTaps = 96;
constexpr int kMpaUpHistory = kMpaUpTaps - 1;

struct MpaEncState {
  std::int32_t mpegId;  // 1 MPEG-1 syntax, 0 lower sampling frequencies
  std::int32_t layer;
  std::int32_t protection;
  std::int32_t bitRateIndex;
  std::int32_t samplingIndex;
  std::int32_t padding, privateBit, copyright, original, emphasis;
  std::int32_t mode, modeExtension;
  std::int32_t baseChannels;
  std::int32_t samplesPerFrame;
  std::int32_t variableRate;
  std::int32_t mcFlags;
  std::int32_t mcConfig;
  std::int32_t centre, surround, lfe;
  std::int32_t matrixProcedure;
  std::int32_t lfeDirect;
  std::int32_t mcChannels;
  std::int32_t frameCounter;
  std::int32_t stereoModeConfigured, stereoModeFrame;
  std::int32_t sfbRatioFlag;
  std::int32_t rateShift;
  std::int32_t frameBytes[15];
  std::int32_t configuredFrameBytes;  // the frame length without the padding slot
  // Padding at constant rate: a frame of this rate holds slotRemainder /
  // (nominal rate) of a slot more than its whole slots (44.1 kHz and its
  // halves), so some frames carry one more slot of slotBytes (4 in Layer I,
  // 1 in Layers II/III) and the stream keeps the header's rate. slotLag
  // accumulates the fractions, in 1/(nominal rate) slots.
  std::int32_t slotBytes, slotRemainder, slotLag;
  std::int32_t bandwidthSubbands;
  std::int32_t codedSubbands, bound, subbandLimit;
  std::int32_t allocTable;  // Layer II allocation table in force (mpa::L2TableId)
  std::int32_t totalSize;

  BitState bits;

  // Polyphase analysis states and the area behind the record (pointers into the block).
  vk::PolyphaseState* analysis[kMpaCodedChannels];
  std::uint8_t* area;

  // Layer I/II coding of the present frame. Channel index 2 doubles as the
  // shared intensity signal in two-channel stereo (no extension then).
  float subband[kMpaCodedChannels][36][32];
  float lfeSamples[12];
  std::uint8_t alloc[kMpaCodedChannels][32];
  std::uint8_t allocState[kMpaCodedChannels][32];
  std::uint8_t scf[kMpaCodedChannels][3][32];
  std::uint8_t scfsi[kMpaCodedChannels][32];
  std::uint16_t codes[kMpaCodedChannels][36][32];
  std::int32_t lfeAlloc, lfeScf;
  std::uint16_t lfeCodes[12];

  // Channel windows: history and new samples, base, extension, LFE.
  float window[6][kMpaWindowFloats];
  // The last input samples of each channel, for the interpolation filter (rateShift > 0).
  float upHistory[6][kMpaUpHistory];

  PsyState psy;
  L3State l3;
};

// Why MpaEncInit refuses these parameters, or nullptr when it accepts them.
const char* MpaRefusalReason(std::int32_t sampleRate, std::int32_t channels, std::uint32_t channelFlags,
                             std::int32_t layer, std::int32_t kbps, std::int32_t mpeg1Syntax);

// The rate (kbit/s) nearest to `kbps` that MpaEncInit accepts with these
// parameters (the lower one of two at the same distance); 0 when none is.
std::int32_t MpaNearestLegalKbps(std::int32_t sampleRate, std::int32_t channels, std::uint32_t channelFlags,
                                 std::int32_t layer, std::int32_t kbps, std::int32_t mpeg1Syntax);

[[nodiscard]] std::int32_t MpaEncInit(MpaEncState* state, std::int32_t sampleRate, std::int32_t channels,
                        std::uint32_t channelFlags, std::int32_t layer, std::int32_t kbps,
                        std::int32_t variableRate, std::int32_t stereoMode, std::int32_t sfbRatioFlag,
                        std::int32_t mpeg1Syntax, std::int32_t matrixProcedure, std::int32_t lfeDirect,
                        std::size_t* size);

// The length of the frame being coded: the configured length, plus the
// padding slot when this frame carries one.
inline std::int32_t MpaPaddedFrameBytes(const MpaEncState* s) {
  return s->configuredFrameBytes + (s->padding ? s->slotBytes : 0);
}

// `pcm` holds samplesPerFrame frames of (baseChannels + mcChannels + lfe)
// interleaved samples; `out` at least MpaGetMaxOutputBytes bytes.
[[nodiscard]] std::int32_t MpaEncGetFrame(const std::int16_t* pcm, std::int32_t* frameLength, std::uint8_t* out,
                            MpaEncState* state);
// End of stream (Layer III): the headers still waiting and the rest of the last
// frame; *length may be 0. Other layers place nothing.
[[nodiscard]] std::int32_t MpaEncFlush(std::uint8_t* out, std::int32_t* length, MpaEncState* state);
[[nodiscard]] std::int32_t MpaEncClose(MpaEncState* state);
// Samples (at the coded rate) from an input sample to the same sample in a
// decoder's output: the interpolation filter, the analysis filter bank and
// window placement, and the decoder's synthesis.
std::int32_t MpaCodedDelay(const MpaEncState* state);
// Frames that place every one of `inputSamples` samples per channel (at the
// input rate) inside the decoded stream, the delay included.
std::int64_t MpaFramesToCover(const MpaEncState* state, std::int64_t inputSamples);
// Output room one MpaEncGetFrame or MpaEncFlush call may need (Layer III: a
// frame of the top rate plus the reservoir).
[[nodiscard]] std::int32_t MpaGetMaxOutputBytes(const MpaEncState* state, std::int32_t* out);
[[nodiscard]] std::int32_t MpaEncRelocate(MpaEncState* state, std::ptrdiff_t distance);

[[nodiscard]] std::int32_t MpaGetMpegId(const MpaEncState* state, std::int32_t* out);
[[nodiscard]] std::int32_t MpaGetRateShift(const MpaEncState* state, std::int32_t* out);
[[nodiscard]] std::int32_t MpaGetFrameBytes(const MpaEncState* state, std::int32_t* out);
// 1 and the index when the rate is allowed, else 0.
[[nodiscard]] std::int32_t MpaBitRateIndex(std::int32_t mpegId, std::int32_t layer, std::int32_t channels, std::int32_t kbps,
                             std::int32_t* index);
[[nodiscard]] std::int32_t MpaFrameSamples(std::int32_t* out, std::int32_t mpegId, std::int32_t layer, std::int32_t shift);
std::int32_t MpaIndexBelowBytes(const MpaEncState* state, std::int32_t bytes);
std::int32_t MpaIndexForBytes(const MpaEncState* state, std::int32_t bytes);

// Layer II allocation table for a configuration: 1 and the table id, nbal row
// and sblimit, or 0 when the rate per channel exceeds 192 kbit/s.
[[nodiscard]] std::int32_t L2SelectAllocTable(std::int32_t mpegId, std::int32_t layer, std::int32_t bitRateIndex,
                                std::int32_t samplingIndex, std::int32_t channels, std::int32_t* table,
                                const int** nbal, std::int32_t* sblimit);

// Stages, called by MpaEncGetFrame (exposed for tests).
// Header (with the CRC's 16 bits zero) into state->bits; sets mode and modeExtension.
void MpaPutHeader(MpaEncState* s);
void L1Encode(MpaEncState* s);
void L2Encode(MpaEncState* s);
std::int32_t L2BitsNeeded(const MpaEncState* s);
std::int32_t L12FormatFrame(MpaEncState* s, std::uint8_t* out);
void McWeight(MpaEncState* s);
void McMatrix(MpaEncState* s);
// The same weighting and matrixing on any planes of n samples in channel order.
void McWeightPlanes(const MpaEncState* s, float* const* planes, int n);
void McMatrixPlanes(const MpaEncState* s, float* const* planes, int n);
// The LFE low-pass: 480 symmetric taps with unit gain at DC.
const float* MpaLfeFilter();

}  // namespace VAV
