// Parameters of the MPEG-2 video encoder and the rules that bring any
// combination of them into MPEG-2 conformance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vav/base_codec.h"
#include "vav/status.h"

namespace VAV {

// Codes used throughout the encoder.
enum ProfileCode : int32_t { ProfileHigh = 1, ProfileSpatial = 2, ProfileSnr = 3, ProfileMain = 4, ProfileSimple = 5 };
enum LevelCode : int32_t { LevelHighP = 2, LevelHigh = 4, LevelHigh1440 = 6, LevelMain = 8, LevelLow = 10 };
enum RateControlCode : int32_t { RateConstant = 1, RateUnrestricted = 2, RateVariable = 3 };

// One row of the level limits.
struct LevelLimits {
  int32_t fcodeH;
  int32_t fcodeV;
  int32_t maxWidth;
  int32_t maxHeight;
  int32_t maxLumaRate;   // luminance samples per second
  int32_t maxMbitRate;   // Mbit/s
  int32_t maxVbvSize;    // 16384-bit units
  int32_t maxFrameRate;  // pictures per second
  int32_t maxLumaRate422;  // with 4:2:2 chroma where lower than maxLumaRate, else 0
};
// Main profile: High, High 1440, Main, Low, then the fallback row.
extern const LevelLimits LevelLimitsTable[5];

// Why CheckProfileLevel refused settings.
enum class ConformanceRefusal : int32_t {
  None,
  SnrScalable,
  SpatialScalable,
  PictureSize,  // larger than any level of the profile
  FrameRate,    // above any level's frame rate
  SampleRate,   // more luminance samples per second than any level of the profile
  BitRate,      // above any level's bit rate for the profile
  // A constant rate's share of each picture beyond a level's buffer. Never a
  // refusal: the level rises, or the rate gives way to the largest buffer.
  PictureShare,
};

// What CheckProfileLevel decided beyond the fields: the reason for a
// refusal, or a note on a setting the stream could not keep as asked.
struct ConformanceReport {
  ConformanceRefusal refusal = ConformanceRefusal::None;
  // Room for the longest breach text (160) and the sentence around it.
  char reason[512] = {};
  // Settings the stream could not keep as asked, one line each in the order
  // they were decided (the encoder's set-up puts the frame rate first);
  // every one is kept.
  std::vector<std::string> notes;
  // Adds a line (printf form).
  void Note(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// The largest buffer (16384-bit units) a constant rate of `bitRate` bit/s can
// have: a full buffer must drain within the 65534 ticks of 90 kHz a
// vbv_delay below 0xFFFF can state.
int32_t ConstantRateMaxVbvSize(uint32_t bitRate);
// The aspect pairs of aspect codes 1..4 (entry 0 unused). The frame rates of
// the frame-rate codes and the default intra matrix are in mpeg2_tables.h.
extern const int32_t AspectRatioTable[5][2];

inline constexpr int32_t EncoderFlagReorder = 4;  // the encoder reorders its input

class StravenneParams : public VideoEncoderParams {
  VAV_IDENTITY(StravenneParams, VideoEncoderParams)

 public:
  StravenneParams();
  // Copies keep a user-data pointer that referred to the source's own title
  // referring to their own title, never into the source.
  StravenneParams(const StravenneParams& other);
  StravenneParams& operator=(const StravenneParams& other);
  ~StravenneParams() override = default;

  // Reads a parameter file; the file formats come with a later stage.
  eVAV_Status LoadSettingsFile(const char* fileName) override;

  // Brings profile, level, GOP structure, search ranges and VBV size into
  // conformance: the lowest level from the one asked for up that holds the
  // picture, its rate and the bit rate. StatusGeneralError (nothing changed)
  // for a scalable profile and for settings no level of the profile holds;
  // `report` (may be null) then says why, else notes what was not kept.
  eVAV_Status CheckProfileLevel(ConformanceReport* report = nullptr);
  eVAV_Status NormaliseCodingFlags();
  // The limits the stream is held to: its profile's row at its level while
  // the picture size, rate and bit rate fit it, else the fallback row.
  const LevelLimits& LimitsRow() const;
  // Whether the picture size, rate and bit rate fit a row of the level table,
  // and at a constant rate a picture's share of it the row's buffer.
  bool Fits(const LevelLimits& row) const;
  // The bit rate the encoder codes for the rate asked: at most the rate of
  // the uncompressed pictures (more is never used), a non-zero rate at least
  // 1/500 of it, rounded up to the 400 bit/s the headers count in. The
  // pictures are those of the set-up: padded to whole macroblocks, pairs of
  // rows when interlaced.
  int32_t CodedBitRate() const;
  // Either name may be null; "" or a name starting with '-' means the default.
  eVAV_Status LoadQuantMatrices(const char* intraName, const char* nonIntraName);

  int32_t encoderFlags = EncoderFlagReorder;
  int32_t mpeg1 = 0;
  int32_t ipDistance = 3;   // M
  int32_t gopSize = 15;     // N
  int32_t fieldPictures = 0;
  int32_t vbvBufferSize = 112;
  int32_t lowDelay = 0;
  int32_t searchRangeP[2] = {24, 12};
  int32_t searchRangeB[4] = {12, 6, 12, 6};
  int32_t framePredFrameDct[3] = {0, 0, 0};
  int32_t intraVlcFormat[3] = {1, 1, 1};
  int32_t alternateScan[3] = {0, 0, 0};
  int32_t customIntraMatrix = 0;
  int32_t customNonIntraMatrix = 0;
  uint16_t intraMatrix[64];
  uint16_t nonIntraMatrix[64];
  int32_t searchMethod = 3;
  int32_t adaptiveSearchRange = 1;
  int32_t rateControl = RateConstant;
  int32_t fixedQuantiser[3] = {0, 0, 0};
  int32_t inputFileFormat = 0;
  int32_t constrainedParameters = 0;
  int32_t videoFormat = 1;
  int32_t colourPrimaries = 0;
  int32_t transferCharacteristics = 0;
  int32_t matrixCoefficients = 0;
  int32_t concealmentMotionVectors[3] = {0, 0, 0};
  const uint8_t* userData = nullptr;  // borrowed; by default the title
  int32_t userDataLength = 0;
  char title[256] = {};

 private:
  void CopyFrom(const StravenneParams& other);
  // The first limit of `row` the settings break, in words ("720x576 is
  // larger than the 352x288"); None (and an empty text) when they fit.
  // `share`: a constant rate's picture must fit the row's buffer too.
  ConformanceRefusal Breach(const LevelLimits& row, char* text, size_t size, bool share = true) const;
  // The bits a constant rate brings each picture, with the rounding of the
  // coded rate to 400 bit/s and two ticks of vbv_delay rounding on top.
  double ConstantShareBits() const;
};

// The Main-profile row for a level code (the fallback for codes outside
// 2, 4, 6, 8, 10); the f_code limits of a level are those of every profile.
const LevelLimits& LevelRow(int32_t level);
// The limits of a profile at a level; null where the profile has no such
// level (Simple has Main level only, High has no Low or High-P level).
const LevelLimits* ProfileLevelRow(int32_t profile, int32_t level);

}  // namespace VAV
