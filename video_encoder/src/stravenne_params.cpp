#include "video_encoder/stravenne_params.h"

#include <cstring>

#include "vav/sys_file.h"
#include "video_encoder/mpeg2_tables.h"
#include "video_encoder/param_files.h"

namespace VAV {

const LevelLimits LevelLimitsTable[5] = {
    {9, 5, 1920, 1152, 62668800, 80, 597},
    {9, 5, 1440, 1152, 47001600, 60, 448},
    {8, 5, 720, 576, 10368000, 15, 112},
    {7, 4, 352, 288, 3041280, 4, 29},
    {9, 9, 8192, 8192, 2147483647, 1000, 10000},
};

const int32_t AspectRatioTable[5][2] = {{0, 0}, {1, 1}, {4, 3}, {16, 9}, {221, 100}};

const LevelLimits& LevelRow(int32_t level) {
  switch (level) {
    case LevelHigh: return LevelLimitsTable[0];
    case LevelHigh1440: return LevelLimitsTable[1];
    case LevelMain: return LevelLimitsTable[2];
    case LevelLow: return LevelLimitsTable[3];
    default: return LevelLimitsTable[4];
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
  userData = reinterpret_cast<const uint8_t*>(title);
}

StravenneParams::StravenneParams(const StravenneParams& other) : VideoEncoderParams(other) {
  CopyFrom(other);
}

StravenneParams& StravenneParams::operator=(const StravenneParams& other) {
  if (this != &other) {
    VideoEncoderParams::operator=(other);
    CopyFrom(other);
  }
  return *this;
}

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
  title[sizeof title - 1] = 0;
  const auto* ownTitle = reinterpret_cast<const uint8_t*>(o.title);
  if (o.userData == ownTitle) {
    userData = reinterpret_cast<const uint8_t*>(title);
  } else {
    userData = o.userData;
  }
  userDataLength = o.userDataLength;
}

eVAV_Status StravenneParams::LoadSettingsFile(const char* fileName) {
  if (!fileName) return StatusNullArgument;
  return VAV::LoadSettingsFile(*this, fileName);
}

namespace {

// Smallest f_code whose range 4 x 2^k covers v (k stops at 16).
int FcodeFor(int v) {
  int k = 1;
  while (k < 16 && (4 << k) < v) ++k;
  return k;
}

}  // namespace

eVAV_Status StravenneParams::CheckProfileLevel() {
  if (profile == ProfileSpatial || profile == ProfileSnr) return StatusGeneralError;
  int32_t lv = static_cast<int32_t>(level);
  if (lv != LevelHigh && lv != LevelHigh1440 && lv != LevelMain && lv != LevelLow) lv = LevelLow;
  if (format.colorFormat != 5 && lv == LevelLow) lv = LevelMain;
  if (format.frameRate > 30.0 && (lv == LevelMain || lv == LevelLow)) lv = LevelHigh1440;

  const LevelLimits* row = nullptr;
  for (;;) {
    const LevelLimits& r = LevelRow(lv);
    if (Fits(r)) {
      row = &r;
      break;
    }
    if (lv == LevelHigh) {
      row = &LevelLimitsTable[4];
      break;
    }
    lv -= 2;
  }

  int32_t pr = static_cast<int32_t>(profile);
  if (pr < 1 || pr > 5) pr = ProfileMain;
  if (format.colorFormat != 5) {
    pr = ProfileHigh;
  } else if (pr == ProfileSimple && (ipDistance != 1 || lv != LevelMain)) {
    pr = ProfileMain;
  }
  if (pr == ProfileHigh && lv == LevelLow) {
    lv = LevelMain;
    row = &LevelLimitsTable[2];
  }

  if (ipDistance < 1) ipDistance = 1;
  if (gopSize < 1) gopSize = 1;
  if (gopSize > 132) gopSize = 132;
  if (ipDistance > gopSize) ipDistance = gopSize;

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
  if (ipDistance >= 2) {
    limit(searchRangeB[0], row->fcodeH, false);
    limit(searchRangeB[1], row->fcodeV, false);
    limit(searchRangeB[2], row->fcodeH, false);
    limit(searchRangeB[3], row->fcodeV, false);
  }
  if (vbvBufferSize > row->maxVbvSize) vbvBufferSize = row->maxVbvSize;
  level = static_cast<uint32_t>(lv);
  profile = static_cast<uint32_t>(pr);
  return StatusSuccess;
}

bool StravenneParams::Fits(const LevelLimits& r) const {
  const int64_t lumaProduct = static_cast<int64_t>(format.width) * format.height;
  return format.width <= r.maxWidth && format.height <= r.maxHeight &&
         static_cast<double>(lumaProduct) * format.frameRate <= r.maxLumaRate &&
         static_cast<uint32_t>(format.bitRate) <= static_cast<uint64_t>(r.maxMbitRate) * 1000000u;
}

const LevelLimits& StravenneParams::LimitsRow() const {
  const LevelLimits& r = LevelRow(level);
  return Fits(r) ? r : LevelLimitsTable[4];
}

eVAV_Status StravenneParams::NormaliseCodingFlags() {
  if (mpeg1) {
    format.interlace = 0;
    mpeg1 = 0;
  }
  for (auto& f : framePredFrameDct) f = f ? 1 : 0;
  if (format.interlace == 0) {
    fieldPictures = 0;
    for (auto& f : framePredFrameDct) f = 1;
  }
  if (format.colorFormat < 5 || format.colorFormat > 7) format.colorFormat = 5;
  return StatusSuccess;
}

namespace {

bool NamesFile(const char* name) { return name && name[0] != 0 && name[0] != '-'; }

eVAV_Status ReadMatrix(const char* name, uint16_t* matrix) {
  SysFile* file = SysFileOpen(name, "rt");
  if (!file) return StatusCannotOpen;
  eVAV_Status result = StatusSuccess;
  for (int i = 0; i < 64; ++i) {
    int value = 0;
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
