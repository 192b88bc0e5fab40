/*
 * Holds an encoder's stream settings and fits them to the limits of a profile and level.
 * CheckProfileLevel drives the work: it settles the bit rate, walks rows from ProfileLevelRow
 * through Breach until one holds the settings, then trims GOP, search ranges and buffer to that
 * row. Success writes the chosen level and profile back into the settings, with notes on what
 * changed; a refusal gives a reason instead. LimitsRow looks the row up again from the stored
 * profile and level. The rest sets defaults, copies settings, tidies coding flags and reads
 * quantiser matrices.
 */
#include "video_encoder/stravenne_params.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "vav/sys_file.h"
#include "video_encoder/mpeg2_tables.h"
#include "video_encoder/param_files.h"

namespace VAV {

// Rows are reached by position: 0 High, 1 High 1440, 2 Main, 3 Low, and 4 a wide row for anything
// else, so their order must not change. maxMbitRate counts millions of bit/s and maxVbvSize units
// of 16,384 bits. A maxLumaRate422 of 0 means the row has no separate 4:2:2 limit, and Breach then
// uses maxLumaRate.
const LevelLimits LevelLimitsTable[5] = {
    {.fcodeH = 9, .fcodeV = 5, .maxWidth = 1920, .maxHeight = 1152, .maxLumaRate = 62668800,
     .maxMbitRate = 80, .maxVbvSize = 597, .maxFrameRate = 60, .maxLumaRate422 = 0},
    {.fcodeH = 9, .fcodeV = 5, .maxWidth = 1440, .maxHeight = 1152, .maxLumaRate = 47001600,
     .maxMbitRate = 60, .maxVbvSize = 448, .maxFrameRate = 60, .maxLumaRate422 = 0},
    {.fcodeH = 8, .fcodeV = 5, .maxWidth = 720, .maxHeight = 576, .maxLumaRate = 10368000,
     .maxMbitRate = 15, .maxVbvSize = 112, .maxFrameRate = 30, .maxLumaRate422 = 0},
    {.fcodeH = 7, .fcodeV = 4, .maxWidth = 352, .maxHeight = 288, .maxLumaRate = 3041280,
     .maxMbitRate = 4, .maxVbvSize = 29, .maxFrameRate = 30, .maxLumaRate422 = 0},
    {.fcodeH = 9, .fcodeV = 9, .maxWidth = 8192, .maxHeight = 8192, .maxLumaRate = 2147483647,
     .maxMbitRate = 1000, .maxVbvSize = 10000, .maxFrameRate = 1000, .maxLumaRate422 = 0},
};

namespace {

// Main profile's level for 1080 lines at 50 and 60 progressive pictures per
// second: High level's picture, rate and buffer with twice its sample rate.
const LevelLimits kMainHighP = {.fcodeH = 9, .fcodeV = 5, .maxWidth = 1920, .maxHeight = 1152, .maxLumaRate = 125337600,
                                .maxMbitRate = 80, .maxVbvSize = 597, .maxFrameRate = 60, .maxLumaRate422 = 0};

// High profile: High, High 1440, Main. Its luminance sample rate is lower
// with 4:2:2 chroma than with 4:2:0.
const LevelLimits kHighProfileRows[3] = {
    {.fcodeH = 9, .fcodeV = 5, .maxWidth = 1920, .maxHeight = 1152, .maxLumaRate = 83558400,
     .maxMbitRate = 100, .maxVbvSize = 746, .maxFrameRate = 60, .maxLumaRate422 = 62668800},
    {.fcodeH = 9, .fcodeV = 5, .maxWidth = 1440, .maxHeight = 1152, .maxLumaRate = 62668800,
     .maxMbitRate = 80, .maxVbvSize = 597, .maxFrameRate = 60, .maxLumaRate422 = 47001600},
    {.fcodeH = 8, .fcodeV = 5, .maxWidth = 720, .maxHeight = 576, .maxLumaRate = 14745600,
     .maxMbitRate = 20, .maxVbvSize = 149, .maxFrameRate = 30, .maxLumaRate422 = 11059200},
};

// ProfileLevelRow asks this before LevelRow, because LevelRow answers an unknown code with the
// wide row, and Main profile would then accept almost anything.
bool KnownLevel(int32_t level) {
  return level == LevelHighP || level == LevelHigh || level == LevelHigh1440 || level == LevelMain ||
         level == LevelLow;
}

}  // namespace

// Width and height pairs; 221 to 100 keeps 2.21:1 in whole numbers. Row 0 holds zeros, so it must
// not be used as a divisor.
const int32_t AspectRatioTable[5][2] = {{0, 0}, {1, 1}, {4, 3}, {16, 9}, {221, 100}};

// An unknown level gets the wide row instead of an error, so the reference is valid for every
// input.
const LevelLimits& LevelRow(int32_t level) {
  switch (level) {
    case LevelHighP: return kMainHighP;
    case LevelHigh: return LevelLimitsTable[0];
    case LevelHigh1440: return LevelLimitsTable[1];
    case LevelMain: return LevelLimitsTable[2];
    case LevelLow: return LevelLimitsTable[3];
    default: return LevelLimitsTable[4];
  }
}

// Null means the profile has no such level, and callers must test for it: High profile has no
// High-P or Low row, and Simple has only Main's. Simple shares Main profile's row for that level.
const LevelLimits* ProfileLevelRow(int32_t profile, int32_t level) {
  switch (profile) {
    case ProfileMain: return KnownLevel(level) ? &LevelRow(level) : nullptr;
    case ProfileSimple: return level == LevelMain ? &LevelLimitsTable[2] : nullptr;
    case ProfileHigh:
      switch (level) {
        case LevelHigh: return &kHighProfileRows[0];
        case LevelHigh1440: return &kHighProfileRows[1];
        case LevelMain: return &kHighProfileRows[2];
        default: return nullptr;
      }
    default: return nullptr;
  }
}

StravenneParams::StravenneParams() {
  threadCount = 0;
  profile = ProfileHigh;
  level = LevelHigh;
  format.colorFormat = 5;
  format.bitRate = 25000000;
  format.aspectX = 4;
  format.aspectY = 3;
  format.frameRate = 25.0;
  format.interlace = 2;
  pictureCount = 0;
  quality = -1;
  std::memcpy(intraMatrix, mpeg2::kDefaultIntraMatrix, sizeof intraMatrix);
  for (auto& w : nonIntraMatrix) w = 16;
  // The pointer aims into this very object, so a memberwise copy would leave the new object
  // pointing at the old one's title. CopyFrom re-aims it.
  userData = reinterpret_cast<const uint8_t*>(title);
}

StravenneParams::StravenneParams(const StravenneParams& other) : VideoEncoderParams(other) {
  CopyFrom(other);
}

StravenneParams& StravenneParams::operator=(const StravenneParams& other) {
  // Assigning an object to itself must stop here, since CopyFrom would otherwise call memcpy on
  // overlapping memory.
  if (this != &other) {
    VideoEncoderParams::operator=(other);
    CopyFrom(other);
  }
  return *this;
}

// Covers only the fields this class adds; both callers copy the base part first. A field added to
// the class needs a line here too, or copies will silently miss it.
void StravenneParams::CopyFrom(const StravenneParams& o) {
  encoderFlags = o.encoderFlags;
  mpeg1 = o.mpeg1;
  ipDistance = o.ipDistance;
  gopSize = o.gopSize;
  fieldPictures = o.fieldPictures;
  vbvBufferSize = o.vbvBufferSize;
  lowDelay = o.lowDelay;
  std::memcpy(searchRangeP, o.searchRangeP, sizeof searchRangeP);
  std::memcpy(searchRangeB, o.searchRangeB, sizeof searchRangeB);
  std::memcpy(framePredFrameDct, o.framePredFrameDct, sizeof framePredFrameDct);
  std::memcpy(intraVlcFormat, o.intraVlcFormat, sizeof intraVlcFormat);
  std::memcpy(alternateScan, o.alternateScan, sizeof alternateScan);
  customIntraMatrix = o.customIntraMatrix;
  customNonIntraMatrix = o.customNonIntraMatrix;
  std::memcpy(intraMatrix, o.intraMatrix, sizeof intraMatrix);
  std::memcpy(nonIntraMatrix, o.nonIntraMatrix, sizeof nonIntraMatrix);
  searchMethod = o.searchMethod;
  adaptiveSearchRange = o.adaptiveSearchRange;
  rateControl = o.rateControl;
  std::memcpy(fixedQuantiser, o.fixedQuantiser, sizeof fixedQuantiser);
  inputFileFormat = o.inputFileFormat;
  constrainedParameters = o.constrainedParameters;
  videoFormat = o.videoFormat;
  colourPrimaries = o.colourPrimaries;
  transferCharacteristics = o.transferCharacteristics;
  matrixCoefficients = o.matrixCoefficients;
  std::memcpy(concealmentMotionVectors, o.concealmentMotionVectors, sizeof concealmentMotionVectors);
  std::memcpy(title, o.title, sizeof title);
  // Ends the text even if the source filled its whole array.
  title[sizeof title - 1] = 0;
  const auto* ownTitle = reinterpret_cast<const uint8_t*>(o.title);
  // A source using its own title gives a copy that uses the copy's title. Any other pointer is
  // shared, not duplicated, so those bytes must outlive both objects.
  if (o.userData == ownTitle) {
    userData = reinterpret_cast<const uint8_t*>(title);
  } else {
    userData = o.userData;
  }
  userDataLength = o.userDataLength;
}

eVAV_Status StravenneParams::LoadSettingsFile(const char* fileName) {
  if (!fileName) return StatusNullArgument;
  // The VAV:: qualifier is needed: the bare name would find this member function instead of the
  // namespace's.
  return VAV::LoadSettingsFile(*this, fileName);
}

namespace {

// The longest GOP the encoder's picture loop plans for.
constexpr int32_t kMaxGopSize = 132;

// Smallest f_code whose range 4 x 2^k covers v (k stops at 16).
int FcodeFor(int v) {
  // For v = 100 the ranges 8, 16, 32 and 64 are too small and 128 covers it, so k ends at 5.
  // Anything up to 8, zero and negatives included, gives 1.
  int k = 1;
  while (k < 16 && (4 << k) < v) ++k;
  return k;
}

}  // namespace

namespace {

const char* LevelName(int32_t level) {
  switch (level) {
    case LevelHighP: return "High-P";
    case LevelHigh: return "High";
    case LevelHigh1440: return "High 1440";
    case LevelMain: return "Main";
    default: return "Low";
  }
}

const char* ProfileName(int32_t profile) {
  switch (profile) {
    case ProfileHigh: return "High";
    case ProfileSpatial: return "Spatially Scalable";
    case ProfileSnr: return "SNR Scalable";
    case ProfileSimple: return "Simple";
    default: return "Main";
  }
}

// 62668800 as "62,668,800".
std::string Grouped(int64_t v) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  // Commas go in from the right, so the positions still to come do not shift: 62668800 has 8
  // digits, so they land at 5 and then 2. The test i > 0 keeps a three-digit number from getting a
  // leading comma.
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(static_cast<size_t>(i), ",");
  return v < 0 ? "-" + digits : digits;
}

// A rate as the notes give it: "4.98 Mbit/s", or "24,800 bit/s" below 0.1 Mbit/s.
std::string RateText(uint32_t bitRate) {
  if (bitRate >= 100000) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f Mbit/s", bitRate / 1e6);
    return text;
  }
  return Grouped(bitRate) + " bit/s";
}

}  // namespace

// The largest buffer, in 16,384-bit units, that drains at this rate within 65534 ticks of a 90 kHz
// clock. At 25,000,000 bit/s that is about 18,203,889 bits, or 1111 units. The result is at least
// 1 even when the rate cannot drain that much, so CheckProfileLevel tests that case separately.
int32_t ConstantRateMaxVbvSize(uint32_t bitRate) {
  const double maxBits = static_cast<double>(bitRate) * 65534.0 / 90000.0;
  return std::max(1, static_cast<int32_t>(maxBits / 16384));
}

// One picture's bits at a constant rate, with a margin of 400 bit/s, the step rates are rounded
// to, and two 90 kHz ticks. At 25 Mbit/s and 25 frames/s this is 1,000,016 + 556, about 1,000,572
// bits. The rate is read as unsigned, so values above 2^31 do not turn negative.
double StravenneParams::ConstantShareBits() const {
  const double R = static_cast<uint32_t>(format.bitRate);
  return (R + 400) / format.frameRate + 2 * R / 90000;
}

// Returns the first limit broken, in the order size, frame rate, sample rate, bit rate, picture
// share; a value equal to its limit passes. The text is only the start of a sentence, which
// callers finish with " of Main level" or ", the most High profile allows". With size 0 nothing is
// written and only the answer counts.
ConformanceRefusal StravenneParams::Breach(const LevelLimits& r, char* text, size_t size, bool share) const {
  const int32_t w = format.width, h = format.height;
  const double f = format.frameRate;
  // In High profile at High level this picks 62,668,800 samples/s for 4:2:2 or 4:4:4, against
  // 83,558,400 for 4:2:0.
  const double lumaLimit = format.colorFormat != 5 && r.maxLumaRate422 > 0 ? r.maxLumaRate422 : r.maxLumaRate;
  const double lumaRate = static_cast<double>(static_cast<int64_t>(w) * h) * f;
  const uint32_t bitRate = static_cast<uint32_t>(format.bitRate);
  if (w > r.maxWidth || h > r.maxHeight) {
    std::snprintf(text, size, "%dx%d is larger than the %dx%d", w, h, r.maxWidth, r.maxHeight);
    return ConformanceRefusal::PictureSize;
  }
  if (f > r.maxFrameRate) {
    std::snprintf(text, size, "%.4g frames/s is above the %d", f, r.maxFrameRate);
    return ConformanceRefusal::FrameRate;
  }
  if (lumaRate > lumaLimit) {
    std::snprintf(text, size, "%dx%d at %.4g frames/s is %s luminance samples/s, above the %s%s", w, h, f,
                  Grouped(static_cast<int64_t>(lumaRate + 0.5)).c_str(),
                  Grouped(static_cast<int64_t>(lumaLimit)).c_str(),
                  lumaLimit != r.maxLumaRate ? " with 4:2:2 chroma" : "");
    return ConformanceRefusal::SampleRate;
  }
  if (bitRate > static_cast<uint64_t>(r.maxMbitRate) * 1000000u) {
    std::snprintf(text, size, "%s bit/s is above the %s", Grouped(bitRate).c_str(),
                  Grouped(static_cast<int64_t>(r.maxMbitRate) * 1000000).c_str());
    return ConformanceRefusal::BitRate;
  }
  // A constant rate brings each picture its share: the buffer must hold it
  // (and the larger buffer the encoder takes for it within the level).
  if (share && rateControl == RateConstant && bitRate > 0 &&
      ConstantShareBits() > 16384.0 * std::min(r.maxVbvSize, ConstantRateMaxVbvSize(bitRate))) {
    std::snprintf(text, size,
                  "a picture's share of %s bit/s at %.4g frames/s (%s bits) is more than the %s-bit buffer",
                  Grouped(bitRate).c_str(), f, Grouped(static_cast<int64_t>(bitRate / f + 0.5)).c_str(),
                  Grouped(int64_t{r.maxVbvSize} * 16384).c_str());
    return ConformanceRefusal::PictureShare;
  }
  if (size > 0) text[0] = 0;
  return ConformanceRefusal::None;
}

// Bounds the asked rate by the uncompressed one and by 1/500 of it, then rounds up to 400 bit/s.
// Interlaced 720x576 in 4:2:0 at 25 frames/s has 45 x 36 macroblocks and a raw rate of 124,416,000
// bit/s; the floor is 248,832, so a request for 100,000 gives 249,200.
int32_t StravenneParams::CodedBitRate() const {
  const int32_t cf = format.colorFormat >= 5 && format.colorFormat <= 7 ? format.colorFormat : 5;
  const int64_t mbWidth = (int64_t{format.width} + 15) / 16;
  // Interlaced pictures need an even number of macroblock rows, so that each field has whole ones:
  // 720 lines make 45 rows, raised to 46 below.
  int64_t mbHeight = (int64_t{format.height} + 15) / 16;
  // The set-up clears the interlace code of an MPEG-1 request.
  if (format.interlace != 0 && !mpeg1) mbHeight = (mbHeight + 1) & ~int64_t{1};
  const double luma = 256.0 * static_cast<double>(mbWidth * mbHeight);
  const double frameBytes = luma * (cf == 5 ? 1.5 : cf == 6 ? 2.0 : 3.0);
  const double raw = frameBytes * format.frameRate * 8;
  double r = static_cast<double>(static_cast<uint32_t>(format.bitRate));
  if (r > raw) r = raw;
  // A rate of 0 is left at 0 and not lifted to the floor.
  if (r != 0 && r < raw / 500) r = raw / 500;
  // The cap is a multiple of 400 below 2^31, so the cast stays in range and the result keeps its
  // 400 bit/s step.
  return static_cast<int32_t>(std::min(std::ceil(r / 400) * 400, 2147483200.0));
}

// A note longer than 511 characters is cut, not refused.
void ConformanceReport::Note(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  notes.emplace_back(line);
}

// The order of the steps matters: chroma settles the profile, the rate is bounded, the level is
// searched with that rate, and only then are the GOP, ranges and buffer trimmed to the row found.
// A null report is allowed; the notes then go to a local one.
eVAV_Status StravenneParams::CheckProfileLevel(ConformanceReport* report) {
  ConformanceReport unused;
  ConformanceReport& rep = report ? *report : unused;
  rep = ConformanceReport{};
  if (profile == ProfileSpatial || profile == ProfileSnr) {
    rep.refusal = profile == ProfileSnr ? ConformanceRefusal::SnrScalable : ConformanceRefusal::SpatialScalable;
    std::snprintf(rep.reason, sizeof rep.reason,
                  "the %s profile is not coded: this encoder writes Simple, Main and High profile streams only",
                  ProfileName(static_cast<int32_t>(profile)));
    return StatusGeneralError;
  }
  const int32_t asked = static_cast<int32_t>(level);
  // An unknown level starts the search at Low, so the settings get the lowest level that holds
  // them, and no note is made about raising it.
  int32_t from = KnownLevel(asked) ? asked : LevelLow;
  int32_t pr = static_cast<int32_t>(profile);
  if (pr < 1 || pr > 5) pr = ProfileMain;
  if (format.colorFormat != 5 && pr != ProfileHigh) {
    rep.Note("Profile %s becomes High: %s chroma is coded in High profile only", ProfileName(pr),
             format.colorFormat == 6 ? "4:2:2" : "4:4:4");
    pr = ProfileHigh;
  }
  // Fixed before the search may turn Simple into Main, so that fallback still loses its B
  // pictures. A Simple request already moved to High by its chroma may keep them.
  const bool noB = pr == ProfileSimple;
  const uint32_t askedRate = static_cast<uint32_t>(format.bitRate);
  const int32_t askedRateControl = rateControl;

  // The levels and the buffer are chosen for the rate that is coded: no more
  // than the uncompressed pictures take, no less than 1/500 of that.
  // Unrestricted coding carries its level's rate whatever was asked.
  size_t rateNote = SIZE_MAX;
  if (rateControl != RateUnrestricted) {
    const int32_t coded = CodedBitRate();
    const uint32_t codedRate = static_cast<uint32_t>(coded);
    // Rounding up to the 400 bit/s the header counts in is no change to say.
    if (codedRate < askedRate || codedRate >= askedRate + 400) {
      // The note's index is kept because levelFor may lower the rate again; the note is then
      // replaced by one that goes straight from the asked rate to the final one.
      rateNote = rep.notes.size();
      rep.Note(codedRate < askedRate
                   ? "Bitrate %s becomes %s: %dx%d pictures at %.4g frames/s take no more uncompressed"
                   : "Bitrate %s becomes %s: the least %dx%d pictures at %.4g frames/s are coded at (1/500 of "
                     "their uncompressed rate)",
               RateText(askedRate).c_str(), RateText(codedRate).c_str(), format.width, format.height,
               format.frameRate);
    }
    format.bitRate = coded;
  }
  const uint32_t codedRate = static_cast<uint32_t>(format.bitRate);

  // A constant rate brings every picture its share, which the buffer must
  // hold, and a full buffer must drain within the 0.728 s a vbv_delay can
  // state: below some 1.4 pictures a second no buffer does both. Such a
  // stream is coded at a variable rate with the rate as its peak. Below some
  // 22.5 kbit/s not even the smallest buffer (16,384 bits) drains in that
  // time.
  const double drainable = codedRate * 65534.0 / 90000.0;
  // This comes before the share test because ConstantRateMaxVbvSize never returns less than 1 and
  // would hide the case. At 22,400 bit/s only about 16,311 bits drain in time, so the rate control
  // changes; at 22,800 it is about 16,602 and passes.
  if (rateControl == RateConstant && codedRate > 0 && drainable < 16384.0) {
    rateControl = RateVariable;
    rep.Note("Constant bitrate becomes variable, the bitrate its peak: at %s bit/s the smallest buffer (16,384 "
             "bits) would stay in it longer than the %.3f s a vbv_delay can state",
             Grouped(codedRate).c_str(), 65534.0 / 90000.0);
  } else if (rateControl == RateConstant && codedRate > 0 &&
             ConstantShareBits() > 16384.0 * ConstantRateMaxVbvSize(codedRate)) {
    rateControl = RateVariable;
    rep.Note("Constant bitrate becomes variable, the bitrate its peak: at %.4g frames/s a picture's share of a "
             "constant bitrate would stay in the buffer longer than the %.3f s a vbv_delay can state",
             format.frameRate, 65534.0 / 90000.0);
  }

  char noText[1];
  // The lowest level of a profile from `start` up that holds the settings; 0 when none does.
  auto lowestFit = [&](int32_t prof, int32_t start, bool share) -> int32_t {
    // High profile has no High-P row. Starting there, the loop would look at that one code and
    // find nothing.
    if (prof == ProfileHigh && start < LevelHigh) start = LevelHigh;
    // Level codes drop by two as the level rises, so counting down climbs. Levels the profile
    // lacks come back null and are skipped.
    for (int32_t l = start; l >= LevelHighP; l -= 2) {
      const LevelLimits* r = ProfileLevelRow(prof, l);
      if (r && Breach(*r, noText, 0, share) == ConformanceRefusal::None) return l;
    }
    return 0;
  };
  // As lowestFit; where no level's buffer holds a picture's share of a
  // constant rate but a level holds the rest, the rate is lowered to what the
  // largest buffer of those levels holds, at that level.
  auto levelFor = [&](int32_t prof, int32_t start) -> int32_t {
    int32_t l = lowestFit(prof, start, true);
    if (l != 0 || rateControl != RateConstant) return l;
    l = lowestFit(prof, start, false);
    if (l == 0) return 0;
    // Climbs on only for a strictly larger buffer. In Main profile High and High-P both hold 597
    // units, so High is kept.
    for (int32_t k = l - 2; k >= LevelHighP; k -= 2) {
      const LevelLimits* r = ProfileLevelRow(prof, k);
      if (r && Breach(*r, noText, 0, false) == ConformanceRefusal::None &&
          r->maxVbvSize > ProfileLevelRow(prof, l)->maxVbvSize)
        l = k;
    }
    const LevelLimits& row = *ProfileLevelRow(prof, l);
    // The most R with (R + 400) / f + 2 R / 90000 within the buffer, in 400 bit/s units.
    const double f = format.frameRate, V = 16384.0 * row.maxVbvSize;
    // Solves the ConstantShareBits formula for the rate, never going above the coded rate. With
    // 746 units (12,222,464 bits) and 2 frames/s the result is about 24,443,441, which the next
    // line cuts to 24,443,200.
    const double most = std::clamp((V - 400 / f) / (1 / f + 2 / 90000.0), 0.0, static_cast<double>(codedRate));
    format.bitRate = static_cast<int32_t>(most / 400) * 400;
    while (format.bitRate > 400 && !Fits(row)) format.bitRate -= 400;
    if (Fits(row)) return l;
    // The failed trial is undone, so that the Main profile search after Simple, and any message
    // from Breach, start from the coded rate.
    format.bitRate = static_cast<int32_t>(codedRate);
    return 0;
  };
  char text[160] = {};
  bool levelNoted = false;
  // Simple profile has Main level alone; a picture beyond it is coded as
  // Main profile, still without B pictures.
  int32_t lv = levelFor(pr, pr == ProfileSimple ? LevelMain : from);
  if (lv == 0 && pr == ProfileSimple) {
    // The text is taken from Main level's row while the settings still break it, to explain the
    // change of profile.
    Breach(LevelLimitsTable[2], text, sizeof text);
    pr = ProfileMain;
    lv = levelFor(pr, from);
    if (lv != 0) {
      levelNoted = true;
      rep.Note("Simple profile has Main level only, and %s of Main level: the stream is Main profile at %s level, "
                    "without B pictures",
               text, LevelName(lv));
    }
  }
  if (lv == 0) {
    // Every level of a profile holds what a lower one does: the highest says what breaks.
    const int32_t top = pr == ProfileMain ? LevelHighP : LevelHigh;
    // Earlier notes describe changes that a refusal takes back, so they are dropped with the rest
    // of the report.
    rep = ConformanceReport{};
    rep.refusal = Breach(*ProfileLevelRow(pr, top), text, sizeof text);
    std::snprintf(rep.reason, sizeof rep.reason, "%s, the most %s profile allows (%s level)", text, ProfileName(pr),
                  LevelName(top));
    // Only these two fields have been changed by now. Level, profile, GOP and search ranges are
    // written further down, so a refusal leaves the settings as they were asked.
    rateControl = askedRateControl;
    format.bitRate = static_cast<int32_t>(askedRate);
    return StatusGeneralError;
  }
  if (!levelNoted && KnownLevel(asked) && lv < asked) {
    // The asked level may have no row, as with Low in High profile; there is then no limit to
    // quote and the other note is used.
    if (const LevelLimits* askedRow = ProfileLevelRow(pr, asked)) {
      Breach(*askedRow, text, sizeof text);
      rep.Note("%s of %s level: the stream is %s profile at %s level", text, LevelName(asked), ProfileName(pr),
               LevelName(lv));
    } else {
      rep.Note("%s profile has no %s level: the stream is %s profile at %s level", ProfileName(pr), LevelName(asked),
               ProfileName(pr), LevelName(lv));
    }
  }
  // Cannot be null, since levelFor returned this level from a row of the same profile.
  const LevelLimits* row = ProfileLevelRow(pr, lv);
  // True only when levelFor lowered the rate to fit a picture's share into the buffer.
  if (static_cast<uint32_t>(format.bitRate) != codedRate) {
    // One line for the rate: from the one asked to the one coded.
    if (rateNote != SIZE_MAX) rep.notes.erase(rep.notes.begin() + static_cast<std::ptrdiff_t>(rateNote));
    rep.Note("Bitrate %.2f Mbit/s becomes %.2f Mbit/s: at %.4g frames/s a picture's share of a constant bitrate "
             "must fit the buffer, and the largest %s profile allows holds %s bits (%s level)",
             askedRate / 1e6, static_cast<uint32_t>(format.bitRate) / 1e6, format.frameRate, ProfileName(pr),
             Grouped(int64_t{row->maxVbvSize} * 16384).c_str(), LevelName(lv));
  }

  const int32_t askedGop = gopSize, askedDistance = ipDistance;
  // The GOP size is settled before the distance is compared with it: a GOP of 0 with a distance of
  // 3 becomes a GOP of 1, and the distance then becomes 1.
  if (ipDistance < 1) ipDistance = 1;
  if (gopSize < 1) gopSize = 1;
  if (gopSize > kMaxGopSize) gopSize = kMaxGopSize;
  if (gopSize != askedGop)
    rep.Note("GOP size %d becomes %d: a GOP holds 1 to %d pictures", askedGop, gopSize, kMaxGopSize);
  // B pictures are not part of Simple profile.
  if (noB && ipDistance > 1) {
    ipDistance = 1;
    rep.Note("Key distance %d becomes 1: Simple profile has no B pictures", askedDistance);
  } else if (ipDistance > gopSize) {
    ipDistance = gopSize;
    rep.Note("Key distance %d becomes %d: it cannot be larger than the GOP size", askedDistance, ipDistance);
  } else if (ipDistance != askedDistance) {
    rep.Note("Key distance %d becomes 1: the distance between reference pictures is at least 1", askedDistance);
  }

  // Unrestricted coding fills its buffer at the level's most rate, which the
  // header then carries in place of the one asked for.
  const int64_t levelRate = int64_t{row->maxMbitRate} * 1000000;
  // Only a note is added here; format.bitRate keeps the asked value.
  if (rateControl == RateUnrestricted && !mpeg1 && format.bitRate > 0 && format.bitRate != levelRate)
    rep.Note("Bitrate %.2f Mbit/s becomes %d Mbit/s: unrestricted bitrate is bounded only by the level",
             format.bitRate / 1e6, row->maxMbitRate);

  // Cuts a search range to what the level's f_code can reach: 200 needs code 6, so with a limit of
  // 5 it becomes 128. With `always` set a range within the limit is also raised to the full reach
  // of its code, 100 to 128; without it 100 stays.
  auto limit = [](int32_t& v, int fmax, bool always) {
    int k = FcodeFor(v);
    if (k > fmax) {
      k = fmax;
      v = 4 << k;
    }
    if (always) v = 4 << k;
  };
  limit(searchRangeP[0], row->fcodeH, true);
  limit(searchRangeP[1], row->fcodeV, true);
  // At a distance of 1 there are no B pictures, so their ranges are left as given. This relies on
  // ipDistance being final by now.
  if (ipDistance >= 2) {
    limit(searchRangeB[0], row->fcodeH, false);
    limit(searchRangeB[1], row->fcodeV, false);
    limit(searchRangeB[2], row->fcodeH, false);
    limit(searchRangeB[3], row->fcodeV, false);
  }
  // The buffer is only ever lowered; a smaller value, 0 included, stays.
  if (vbvBufferSize > row->maxVbvSize) vbvBufferSize = row->maxVbvSize;
  level = static_cast<uint32_t>(lv);
  profile = static_cast<uint32_t>(pr);
  return StatusSuccess;
}

bool StravenneParams::Fits(const LevelLimits& r) const {
  char unused[1];
  return Breach(r, unused, 0) == ConformanceRefusal::None;
}

// Gives the wide row when the profile lacks the level or the settings break its limits, so callers
// always get a usable row, though not always one of a real level.
const LevelLimits& StravenneParams::LimitsRow() const {
  const LevelLimits* r = ProfileLevelRow(static_cast<int32_t>(profile), static_cast<int32_t>(level));
  return r && Fits(*r) ? *r : LevelLimitsTable[4];
}

eVAV_Status StravenneParams::NormaliseCodingFlags() {
  // Must run before the interlace test below, which then gives an MPEG-1 request the progressive
  // settings too. CodedBitRate already counts such a request as not interlaced, so the two agree.
  if (mpeg1) {
    format.interlace = 0;
    mpeg1 = 0;
  }
  for (auto& f : framePredFrameDct) f = f ? 1 : 0;
  // Without interlace there are no fields to code apart or predict from, so field pictures go off
  // and each picture type is set to frame prediction and frame DCT.
  if (format.interlace == 0) {
    fieldPictures = 0;
    for (auto& f : framePredFrameDct) f = 1;
  }
  if (format.colorFormat < 5 || format.colorFormat > 7) format.colorFormat = 5;
  return StatusSuccess;
}

namespace {

// A null name, an empty one or one starting with '-' stands for "no file", which selects the
// default matrix.
bool NamesFile(const char* name) { return name && name[0] != 0 && name[0] != '-'; }

eVAV_Status ReadMatrix(const char* name, uint16_t* matrix) {
  SysFile* file = SysFileOpen(name, "rt");
  if (!file) return StatusCannotOpen;
  eVAV_Status result = StatusSuccess;
  for (int i = 0; i < 64; ++i) {
    int value = 0;
    // Text that is not a number, an early end of file and values outside 1 to 255 all count as
    // failure. The loop is left with break, not return, so that the file is still closed.
    if (SysFileScan(file, "%d", &value) != 1 || value < 1 || value > 255) {
      result = StatusGeneralError;
      break;
    }
    matrix[i] = static_cast<uint16_t>(value);
  }
  SysFileClose(file);
  return result;
}

}  // namespace

// Each matrix is either read from its file or put back to the constructor's default, so nothing
// lingers from an earlier call. The intra file is read first, and if that fails the non-intra
// matrix and its flag are not touched.
eVAV_Status StravenneParams::LoadQuantMatrices(const char* intraName, const char* nonIntraName) {
  if (NamesFile(intraName)) {
    customIntraMatrix = 1;
    const eVAV_Status s = ReadMatrix(intraName, intraMatrix);
    if (s != StatusSuccess) return s;
  } else {
    customIntraMatrix = 0;
    std::memcpy(intraMatrix, mpeg2::kDefaultIntraMatrix, sizeof intraMatrix);
  }
  if (NamesFile(nonIntraName)) {
    customNonIntraMatrix = 1;
    const eVAV_Status s = ReadMatrix(nonIntraName, nonIntraMatrix);
    if (s != StatusSuccess) return s;
  } else {
    customNonIntraMatrix = 0;
    for (auto& w : nonIntraMatrix) w = 16;
  }
  return StatusSuccess;
}

}  // namespace VAV
