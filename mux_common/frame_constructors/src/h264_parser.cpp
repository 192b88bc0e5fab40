/*
 * Parses H.264 parameter sets and slice headers far enough to find picture boundaries and describe
 * the stream. Control follows the dependency between units: a sequence set must be stored before a
 * picture set that names it, and both before a slice header, whose field widths come from them.
 * Each parser fills a local record and commits it only after the reader reports no failure, so a
 * truncated or bad unit leaves stored sets and the caller's slice untouched. StartsNewPicture and
 * FillFormat then work from parsed slices and the stored tables.
 */
#include "frame_constructors/h264_parser.h"

#include "frame_constructors/bitstream_reader.h"

namespace VAV {

namespace {

// Sample aspect ratios of aspect_ratio_idc 1..16 (ITU-T H.264 table E-1).
const uint16_t kSampleAspect[17][2] = {{0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33},
                                       {24, 11}, {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11},
                                       {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1}};

// Only these profiles carry the chroma format, bit depths and scaling lists; taking the wrong
// branch would misalign every later field of the sequence set.
bool HasChromaSyntax(uint32_t profile) {
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135: case 144:
      return true;
    default:
      return false;
  }
}

// The values are discarded, but they must be decoded because they decide how many bits the list
// occupies.
eVAV_Status SkipScalingList(H264BitstreamReader& r, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      const int32_t delta = r.TakeSignedExpGolomb();
      if (delta < -128 || delta > 127) return StatusBadValue;
      // Once this reaches 0 no more deltas are coded: with last 8 and delta -8, (8 - 8 + 256) %
      // 256 is 0, and the remaining entries consume no bits.
      next = (last + delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
  return StatusSuccess;
}

eVAV_Status Finish(const H264BitstreamReader& r) { return r.Failed() ? StatusNeedMoreData : StatusSuccess; }

}  // namespace

// Slice types 5 to 9 repeat 0 to 4, hence the modulo: type 7 becomes 2 and yields coding type 1,
// while type 5 becomes 0 and yields 2.
int H264CodingTypeOfSlice(uint32_t sliceType) {
  switch (sliceType % 5) {
    case 0: case 3: return 2;
    case 1: return 3;
    default: return 1;
  }
}

// Both tables are cleared together because picture sets point into the sequence table; slices are
// rejected until new sets arrive.
void H264ParameterSets::Reset() {
  for (auto& s : sps_) s = H264SequenceSet{};
  for (auto& p : pps_) p = H264PictureSet{};
}

eVAV_Status H264ParameterSets::ParseSequenceSet(const uint8_t* unit, size_t size) {
  if (!unit) return StatusNullArgument;
  H264BitstreamReader r(unit, size);
  r.TakeBits(8);  // NAL unit header
  H264SequenceSet s;
  s.profileIdc = uint8_t(r.TakeBits(8));
  r.TakeBits(8);  // constraint flags
  s.levelIdc = uint8_t(r.TakeBits(8));
  const uint32_t id = r.TakeUnsignedExpGolomb();
  // Checked before the id so that truncated data asks for more bytes instead of being called bad.
  if (r.Failed()) return StatusNeedMoreData;
  if (id > 31) return StatusBadValue;
  if (HasChromaSyntax(s.profileIdc)) {
    const uint32_t chroma = r.TakeUnsignedExpGolomb();
    if (chroma > 3) return StatusBadValue;
    s.chromaFormatIdc = uint8_t(chroma);
    if (chroma == 3) s.separateColourPlane = r.TakeBit();
    // Bit depths up to 14 (minus 8: 6).
    if (r.TakeUnsignedExpGolomb() > 6 || r.TakeUnsignedExpGolomb() > 6) return StatusBadValue;
    r.TakeBit();  // transform bypass
    if (r.TakeBit()) {
      // The first six lists are 4x4 with 16 entries and the others 8x8 with 64; 4:4:4 has six 8x8
      // lists instead of two.
      const int lists = chroma == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        if (r.TakeBit()) {
          const eVAV_Status st = SkipScalingList(r, i < 6 ? 16 : 64);
          if (st != StatusSuccess) return st;
        }
      }
    }
  }
  const uint32_t frameNumBits = r.TakeUnsignedExpGolomb();
  if (frameNumBits > 12) return StatusBadValue;
  // Stored as a bit count for ParseSliceHeader: a coded 0 means 4 bits and the maximum 12 means
  // 16.
  s.log2MaxFrameNum = uint8_t(frameNumBits + 4);
  const uint32_t pocType = r.TakeUnsignedExpGolomb();
  if (pocType > 2) return StatusBadValue;
  s.pocType = uint8_t(pocType);
  if (pocType == 0) {
    const uint32_t lsbBits = r.TakeUnsignedExpGolomb();
    if (lsbBits > 12) return StatusBadValue;
    s.log2MaxPocLsb = uint8_t(lsbBits + 4);
  } else if (pocType == 1) {
    s.deltaPocAlwaysZero = r.TakeBit();
    r.TakeSignedExpGolomb();
    r.TakeSignedExpGolomb();
    const uint32_t cycle = r.TakeUnsignedExpGolomb();
    if (cycle > 255) return StatusBadValue;
    // The offsets are only stepped over; the failure test ends the loop early on truncated data.
    for (uint32_t i = 0; i < cycle && !r.Failed(); ++i) r.TakeSignedExpGolomb();
  }
  s.numRefFrames = r.TakeUnsignedExpGolomb();
  r.TakeBit();                // gaps allowed
  s.widthInMbs = r.TakeUnsignedExpGolomb() + 1;
  s.heightInMapUnits = r.TakeUnsignedExpGolomb() + 1;
  s.frameMbsOnly = r.TakeBit();
  if (!s.frameMbsOnly) r.TakeBit();  // adaptive frame/field
  r.TakeBit();                       // direct 8x8 inference
  if (r.TakeBit()) {
    s.cropLeft = r.TakeUnsignedExpGolomb();
    s.cropRight = r.TakeUnsignedExpGolomb();
    s.cropTop = r.TakeUnsignedExpGolomb();
    s.cropBottom = r.TakeUnsignedExpGolomb();
  }
  // Reading stops after the timing fields, as nothing later in the VUI is used.
  if (r.TakeBit()) {  // VUI
    if (r.TakeBit()) {
      const uint32_t idc = r.TakeBits(8);
      if (idc == 255) {
        s.sarWidth = uint16_t(r.TakeBits(16));
        s.sarHeight = uint16_t(r.TakeBits(16));
      } else if (idc >= 1 && idc <= 16) {
        s.sarWidth = kSampleAspect[idc][0];
        s.sarHeight = kSampleAspect[idc][1];
      } else if (idc != 0) {
        return StatusBadValue;
      }
    }
    if (r.TakeBit()) r.TakeBit();  // overscan
    if (r.TakeBit()) {             // video signal type
      r.TakeBits(4);
      if (r.TakeBit()) r.TakeBits(24);
    }
    if (r.TakeBit()) {  // chroma location
      r.TakeUnsignedExpGolomb();
      r.TakeUnsignedExpGolomb();
    }
    if (r.TakeBit()) {  // timing
      const uint32_t units = r.TakeBits(32);
      const uint32_t scale = r.TakeBits(32);
      if (r.Failed()) return StatusNeedMoreData;
      // Zero is refused because FillFormat divides by unitsInTick and a zero scale would give no
      // rate.
      if (!units || !scale) return StatusBadValue;
      s.unitsInTick = units;
      s.timeScale = scale;
      s.timingInfo = true;
    }
  }
  // A picture size beyond what a level allows would overflow the format.
  if (s.widthInMbs > 4096 || s.heightInMapUnits > 4096) return StatusBadValue;
  const eVAV_Status st = Finish(r);
  if (st != StatusSuccess) return st;
  s.valid = true;
  // Overwrites the slot in place, so picture sets already pointing at this id see the new contents
  // at once.
  sps_[id] = s;
  return StatusSuccess;
}

eVAV_Status H264ParameterSets::ParsePictureSet(const uint8_t* unit, size_t size) {
  if (!unit) return StatusNullArgument;
  H264BitstreamReader r(unit, size);
  r.TakeBits(8);
  const uint32_t id = r.TakeUnsignedExpGolomb();
  const uint32_t spsId = r.TakeUnsignedExpGolomb();
  if (r.Failed()) return StatusNeedMoreData;
  if (id > 255 || spsId > 31 || !sps_[spsId].valid) return StatusBadValue;
  r.TakeBit();  // entropy coding mode
  H264PictureSet p;
  p.bottomFieldPicOrderPresent = r.TakeBit();
  const eVAV_Status st = Finish(r);
  if (st != StatusSuccess) return st;
  p.valid = true;
  // Points at the table slot and does not copy it. A valid picture set therefore always has a
  // non-null sequence, which ParseSliceHeader relies on.
  p.sequence = &sps_[spsId];
  pps_[id] = p;
  return StatusSuccess;
}

eVAV_Status H264ParameterSets::ParseSliceHeader(const uint8_t* unit, size_t size, H264SliceHeader* slice) const {
  if (!unit || !slice) return StatusNullArgument;
  H264BitstreamReader r(unit, size);
  const uint32_t header = r.TakeBits(8);
  H264SliceHeader h;
  // The two bits above the five-bit unit type are the reference importance. Header 0x65 gives 3
  // and type 5, a reference IDR slice; 0x01 gives 0 and type 1, a non-reference slice.
  h.nonReference = ((header >> 5) & 3) == 0;
  h.idr = (header & 0x1F) == 5;
  r.TakeUnsignedExpGolomb();  // first_mb_in_slice
  const uint32_t sliceType = r.TakeUnsignedExpGolomb();
  h.picParameterSetId = r.TakeUnsignedExpGolomb();
  if (r.Failed()) return StatusNeedMoreData;
  if (sliceType > 9 || h.picParameterSetId > 255 || !pps_[h.picParameterSetId].valid) return StatusBadValue;
  h.codingType = H264CodingTypeOfSlice(sliceType);
  const H264PictureSet& pps = pps_[h.picParameterSetId];
  const H264SequenceSet& sps = *pps.sequence;
  if (sps.separateColourPlane) r.TakeBits(2);
  // The width of this field exists only in the sequence set, which is why an unknown picture set
  // id has to be rejected above.
  h.frameNum = r.TakeBits(sps.log2MaxFrameNum);
  if (!sps.frameMbsOnly) {
    h.fieldPic = r.TakeBit();
    if (h.fieldPic) h.bottomField = r.TakeBit();
  }
  if (h.idr) h.idrPicId = r.TakeUnsignedExpGolomb();
  if (sps.pocType == 0) {
    h.pocLsb = r.TakeBits(sps.log2MaxPocLsb);
    if (pps.bottomFieldPicOrderPresent && !h.fieldPic) h.deltaPocBottom = r.TakeSignedExpGolomb();
  } else if (sps.pocType == 1 && !sps.deltaPocAlwaysZero) {
    h.deltaPoc[0] = r.TakeSignedExpGolomb();
    if (pps.bottomFieldPicOrderPresent && !h.fieldPic) h.deltaPoc[1] = r.TakeSignedExpGolomb();
  }
  const eVAV_Status st = Finish(r);
  if (st != StatusSuccess) return st;
  *slice = h;
  return StatusSuccess;
}

// Compares two slice headers field by field, and a difference in any tested field means another
// picture. Both ids index the table directly, so the headers must come from a successful
// ParseSliceHeader.
bool H264ParameterSets::StartsNewPicture(const H264SliceHeader& a, const H264SliceHeader& b) const {
  if (a.frameNum != b.frameNum || a.picParameterSetId != b.picParameterSetId) return true;
  if (a.fieldPic != b.fieldPic || (a.fieldPic && a.bottomField != b.bottomField)) return true;
  if (a.nonReference != b.nonReference) return true;
  const H264SequenceSet* sa = pps_[a.picParameterSetId].sequence;
  const H264SequenceSet* sb = pps_[b.picParameterSetId].sequence;
  // Order count fields are compared only when both slices use the same count type, since the
  // fields of the other type are not read from the slice.
  if (sa && sb && sa->pocType == 0 && sb->pocType == 0 &&
      (a.pocLsb != b.pocLsb || a.deltaPocBottom != b.deltaPocBottom))
    return true;
  if (sa && sb && sa->pocType == 1 && sb->pocType == 1 &&
      (a.deltaPoc[0] != b.deltaPoc[0] || a.deltaPoc[1] != b.deltaPoc[1]))
    return true;
  if (a.idr != b.idr || (a.idr && b.idr && a.idrPicId != b.idrPicId)) return true;
  return false;
}

eVAV_Status H264PictureSize(const H264SequenceSet& s, int32_t* width, int32_t* height) {
  if (!s.valid) return StatusNotReady;
  // Cropping counts in chroma sample units: 2 luma samples for 4:2:0 (both
  // ways) and 4:2:2 (across), 1 for 4:4:4 and monochrome; twice that
  // vertically for field-coded sequences.
  const int64_t fieldFactor = s.frameMbsOnly ? 1 : 2;
  const bool subsampledX = s.chromaFormatIdc == 1 || s.chromaFormatIdc == 2;
  const bool subsampledY = s.chromaFormatIdc == 1;
  const int64_t cropX = (s.separateColourPlane || !subsampledX) ? 1 : 2;
  const int64_t cropY = ((s.separateColourPlane || !subsampledY) ? 1 : 2) * fieldFactor;
  // With 4:2:0 frame coding, 68 map units give 1088 lines and a bottom crop of 4 removes 8,
  // leaving 1080. Field coding reaches the same size from 34 units and a crop of 2, as both
  // factors double.
  const int64_t w = int64_t(s.widthInMbs) * 16 - cropX * (int64_t(s.cropLeft) + s.cropRight);
  const int64_t h = int64_t(s.heightInMapUnits) * 16 * fieldFactor - cropY * (int64_t(s.cropTop) + s.cropBottom);
  if (w <= 0 || h <= 0) return StatusBadValue;
  *width = int32_t(w);
  *height = int32_t(h);
  return StatusSuccess;
}

// Describes the picture from the sets the slice refers to; profile and level are optional outputs,
// and a set that is not loaded gives StatusNotReady.
eVAV_Status H264ParameterSets::FillFormat(const H264SliceHeader& slice, VideoStreamFormat* format, int32_t* profile,
                                          int32_t* level) const {
  if (!format) return StatusNullArgument;
  const H264PictureSet& pps = pps_[slice.picParameterSetId & 255];
  if (!pps.valid || !pps.sequence) return StatusNotReady;
  const H264SequenceSet& s = *pps.sequence;
  int32_t width = 0, height = 0;
  const eVAV_Status sized = H264PictureSize(s, &width, &height);
  if (sized != StatusSuccess) return sized;
  format->width = int32_t(width);
  format->height = int32_t(height);
  // Sample aspect times picture size gives the display aspect, unreduced: 720x576 with 12:11
  // samples stores 8640:6336, which is 15:11.
  format->aspectX = int32_t(int64_t(s.sarWidth) * width);
  format->aspectY = int32_t(int64_t(s.sarHeight) * height);
  // A tick is one field time, so the rate is halved: a scale of 50 with 1 unit per tick gives 25
  // frames per second.
  format->frameRate = double(s.timeScale) * 0.5 / double(s.unitsInTick);
  // A frame picture reports 0 even when the sequence permits fields; a top field gives 2 and a
  // bottom field 3.
  format->interlace = !slice.fieldPic ? 0 : (slice.bottomField ? 3 : 2);
  static const int32_t kColour[4] = {16, 5, 6, 7};
  format->colorFormat = kColour[s.chromaFormatIdc & 3];
  format->streamCode = 384;
  if (profile) *profile = s.profileIdc;
  if (level) *level = s.levelIdc;
  return StatusSuccess;
}

}  // namespace VAV
