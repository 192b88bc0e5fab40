// H.264 parameter sets and slice headers as far as cutting access units and
// describing the track need them: sequence and picture parameter sets by id,
// the slice-header fields of the new-picture test, and the track format from
// the active sequence parameter set.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vav/status.h"
#include "vav/stream_format.h"

namespace VAV {

struct H264SequenceSet {
  bool valid = false;
  uint32_t timeScale = 30;
  uint32_t unitsInTick = 1;
  bool timingInfo = false;  // the two above come from the VUI
  uint16_t sarWidth = 1;
  uint16_t sarHeight = 1;
  uint8_t profileIdc = 0;
  uint8_t levelIdc = 0;
  uint8_t chromaFormatIdc = 1;
  bool separateColourPlane = false;
  uint8_t log2MaxFrameNum = 4;
  uint8_t log2MaxPocLsb = 4;
  bool frameMbsOnly = true;
  uint8_t pocType = 0;
  bool deltaPocAlwaysZero = false;
  uint32_t numRefFrames = 0;
  uint32_t widthInMbs = 0;
  uint32_t heightInMapUnits = 0;
  uint32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
};

struct H264PictureSet {
  bool valid = false;
  bool bottomFieldPicOrderPresent = false;
  const H264SequenceSet* sequence = nullptr;
};

struct H264SliceHeader {
  uint32_t picParameterSetId = 0;
  bool fieldPic = false;
  bool bottomField = false;
  uint32_t frameNum = 0;
  uint32_t pocLsb = 0;
  int32_t deltaPocBottom = 0;
  int32_t deltaPoc[2] = {0, 0};
  bool nonReference = false;
  bool idr = false;
  uint32_t idrPicId = 0;
  int codingType = 0;  // 1 I, 2 P, 3 B
};

class H264ParameterSets {
 public:
  H264ParameterSets() = default;
  // Picture sets point at sequence sets of the same object.
  H264ParameterSets(const H264ParameterSets&) = delete;
  H264ParameterSets& operator=(const H264ParameterSets&) = delete;

  // Each takes one NAL unit from its header byte to its end (no start code).
  // StatusBadValue for a rejected value, StatusNeedMoreData when the unit ends
  // inside the syntax read.
  eVAV_Status ParseSequenceSet(const uint8_t* unit, size_t size);
  eVAV_Status ParsePictureSet(const uint8_t* unit, size_t size);
  eVAV_Status ParseSliceHeader(const uint8_t* unit, size_t size, H264SliceHeader* slice) const;

  // Whether `next` starts a new primary coded picture after `first`.
  bool StartsNewPicture(const H264SliceHeader& first, const H264SliceHeader& next) const;
  // Fills the track format from the sequence set of the slice's picture set.
  eVAV_Status FillFormat(const H264SliceHeader& slice, VideoStreamFormat* format, int32_t* profile,
                         int32_t* level) const;

  const H264SequenceSet& Sequence(uint32_t id) const { return sps_[id & 31]; }
  const H264PictureSet& Picture(uint32_t id) const { return pps_[id & 255]; }
  void Reset();

 private:
  H264SequenceSet sps_[32];
  H264PictureSet pps_[256];
};

// Width and height after cropping, in luma samples.
eVAV_Status H264PictureSize(const H264SequenceSet& sequence, int32_t* width, int32_t* height);

// Slice type (0..9) to picture coding type: P and SP 2, B 3, I and SI 1.
int H264CodingTypeOfSlice(uint32_t sliceType);

}  // namespace VAV
