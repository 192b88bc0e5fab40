// Sequence, GOP and picture headers with their extensions, and user data.
#include <cmath>

#include "vav/mpeg_codes.h"
#include "video_encoder/mpeg2_encoder.h"
#include "video_encoder/mpeg2_tables.h"

namespace VAV {

namespace {

// Rounds up to the sequence header's units of 400 bit/s, so the written rate is not below the
// requested one: 4000001 gives 10001. The sum is formed in 64 bits because adding 399 near the top
// of the 32-bit range would wrap.
uint32_t BitRateUnits(int32_t bitRate) {
  return static_cast<uint32_t>((static_cast<uint64_t>(static_cast<uint32_t>(bitRate)) + 399) / 400);
}

// The matrix is stored by coefficient position and sent in the order of scan 0; only the low 8
// bits of a weight reach the stream.
void PutMatrix(EncoderBitWriter& w, const uint16_t* matrix) {
  for (int i = 0; i < 64; ++i) w.WriteBits(matrix[mpeg2::kScan[0][i]] & 0xFF, 8);
}

}  // namespace

void MPEG2VideoEncoderBase::PutSequenceHeader(EncoderBitWriter& w) const {
  const auto& p = params_;
  w.WriteStartCode(kSequenceHeaderCode);
  // Only the low 12 bits fit here and PutSequenceExtension sends the next two: a width of 5000 is
  // written as 904 here and 1 there.
  w.WriteBits(static_cast<uint32_t>(p.format.width) & 0xFFF, 12);
  w.WriteBits(static_cast<uint32_t>(p.format.height) & 0xFFF, 12);
  w.WriteBits(static_cast<uint32_t>(AspectRatioCode) & 0xF, 4);
  w.WriteBits(static_cast<uint32_t>(FrameRateCode) & 0xF, 4);
  // Split in the same way, 18 bits here and 12 in the extension: 120 Mbit/s is 300000 units, sent
  // as 37856 and 1.
  w.WriteBits(BitRateUnits(p.format.bitRate) & 0x3FFFF, 18);
  // Marker bit, fixed at 1 so that long runs of zeros cannot imitate a start code.
  w.WriteBits(1, 1);
  w.WriteBits(static_cast<uint32_t>(p.vbvBufferSize) & 0x3FF, 10);
  w.WriteBits(0, 1);
  w.WriteBits(p.customIntraMatrix ? 1 : 0, 1);
  // The 64 weights may follow only a flag of 1; after a 0 the decoder takes its default matrix.
  if (p.customIntraMatrix) PutMatrix(w, p.intraMatrix);
  w.WriteBits(p.customNonIntraMatrix ? 1 : 0, 1);
  if (p.customNonIntraMatrix) PutMatrix(w, p.nonIntraMatrix);
}

// Carries the upper bits of the sizes, bit rate and buffer size whose lower bits PutSequenceHeader
// wrote, so the masks and shifts of the two must change together.
void MPEG2VideoEncoderBase::PutSequenceExtension(EncoderBitWriter& w) const {
  const auto& p = params_;
  w.WriteStartCode(kExtensionStartCode);
  w.WriteBits(kSequenceExtensionId, 4);
  // The 3-bit mask on the profile keeps the top (escape) bit 0; profile 4 with level 8 gives 0x48.
  w.WriteBits(((p.profile & 7) << 4) | (p.level & 0xF), 8);
  w.WriteBits(p.format.interlace == 0 ? 1 : 0, 1);
  // Chroma format code: 2 is 4:2:2, 3 is 4:4:4, and any other colorFormat is sent as 1, 4:2:0.
  w.WriteBits(p.format.colorFormat == 6 ? 2 : p.format.colorFormat == 7 ? 3 : 1, 2);
  w.WriteBits((static_cast<uint32_t>(p.format.width) >> 12) & 3, 2);
  w.WriteBits((static_cast<uint32_t>(p.format.height) >> 12) & 3, 2);
  w.WriteBits((BitRateUnits(p.format.bitRate) >> 18) & 0xFFF, 12);
  w.WriteBits(1, 1);
  w.WriteBits((static_cast<uint32_t>(p.vbvBufferSize) >> 10) & 0xFF, 8);
  w.WriteBits(0, 1);
  w.WriteBits(static_cast<uint32_t>(FrameRateExtN) & 3, 2);
  w.WriteBits(static_cast<uint32_t>(FrameRateExtD) & 31, 5);
}

void MPEG2VideoEncoderBase::PutSequenceDisplayExtension(EncoderBitWriter& w) const {
  const auto& p = params_;
  w.WriteStartCode(kExtensionStartCode);
  w.WriteBits(kSequenceDisplayExtensionId, 4);
  w.WriteBits(static_cast<uint32_t>(p.videoFormat) & 7, 3);
  // Announces the colour description, so the three bytes below must be written in every case.
  w.WriteBits(1, 1);
  // The source's own description when the parameters carry one; otherwise
  // what fits the picture: BT.709 above 576 lines, BT.470 B/G for 625-line
  // pictures, SMPTE 170M for 525-line ones.
  uint32_t colour[3] = {5, 5, 5};
  // The three values are taken together or not at all: one missing value (0 or less) drops the
  // other two as well.
  if (p.colourPrimaries > 0 && p.transferCharacteristics > 0 && p.matrixCoefficients > 0) {
    colour[0] = static_cast<uint32_t>(p.colourPrimaries);
    colour[1] = static_cast<uint32_t>(p.transferCharacteristics);
    colour[2] = static_cast<uint32_t>(p.matrixCoefficients);
  } else if (p.format.height > 576) {
    colour[0] = colour[1] = colour[2] = 1;
  } else if (p.format.height <= 480 && FrameRateCode != 3 && FrameRateCode != 6) {
    colour[0] = colour[1] = colour[2] = 6;
  }
  for (uint32_t c : colour) w.WriteBits(c & 0xFF, 8);
  w.WriteBits(static_cast<uint32_t>(p.format.width) & 0x3FFF, 14);
  w.WriteBits(1, 1);
  w.WriteBits(static_cast<uint32_t>(p.format.height) & 0x3FFF, 14);
}

// Kind 0 sends the title data and kind 2 the picture's; any other kind, a null pointer or empty
// data writes nothing, not even a start code.
void MPEG2VideoEncoderBase::PutUserData(EncoderBitWriter& w, int kind) const {
  const std::vector<uint8_t>* data = nullptr;
  if (kind == 0) data = &titleUserData_;
  if (kind == 2) data = pictureUserData_;
  if (!data || data->empty()) return;
  // A start-code prefix inside the data would end it early for a decoder:
  // cut the data before the first one.
  size_t n = data->size();
  for (size_t i = 0; i + 2 < data->size(); ++i) {
    if ((*data)[i] == 0 && (*data)[i + 1] == 0 && (*data)[i + 2] == 1) {
      n = i;
      break;
    }
  }
  // Data that begins with a prefix has nothing left after the cut.
  if (n == 0) return;
  w.WriteStartCode(kUserDataStartCode);
  for (size_t i = 0; i < n; ++i) w.WriteBits((*data)[i], 8);
}

// Packs hours, minutes, a marker bit, seconds and pictures into 25 bits, with the drop-frame flag
// on top left 0. The rate is rounded to whole pictures (29.97 counts as 30) and held at 1 or more,
// since it divides. At 25 pictures per second, count 1510 is 60 seconds and 10 pictures,
// 00:01:00:10; hours wrap after 23.
uint32_t MPEG2VideoEncoderBase::TimeCode(uint32_t count) const {
  const uint32_t p = std::max<uint32_t>(1, static_cast<uint32_t>(params_.format.frameRate + 0.5));
  uint32_t pictures = count % p;
  // The pictures field has 6 bits: above 64 pictures per second the count
  // within the second is scaled into it instead of spilling into the seconds.
  if (p > 64) pictures = pictures * 64 / p;
  const uint32_t s = count / p;
  const uint32_t seconds = s % 60, minutes = (s / 60) % 60, hours = (s / 3600) % 24;
  return (hours << 19) | (minutes << 13) | (1u << 12) | (seconds << 6) | pictures;
}

void MPEG2VideoEncoderBase::PutGopHeader(EncoderBitWriter& w, uint32_t pictureCount) const {
  w.WriteStartCode(kGroupStartCode);
  w.WriteBits(TimeCode(pictureCount), 25);
  w.WriteBits(ClosedGop ? 1 : 0, 1);
  w.WriteBits(0, 1);
}

void MPEG2VideoEncoderBase::PutPictureHeader(EncoderBitWriter& w) const {
  w.WriteStartCode(kPictureStartCode);
  // Wraps modulo 1024, the size of the field.
  w.WriteBits(static_cast<uint32_t>(TemporalReference) & 0x3FF, 10);
  w.WriteBits(static_cast<uint32_t>(PictureCodingType) & 7, 3);
  w.WriteBits(static_cast<uint32_t>(VbvDelay) & 0xFFFF, 16);
  // MPEG-2 fixes these older vector fields at 0 and 7; the f_codes in use go into the picture
  // coding extension.
  if (PictureCodingType == PictureP || PictureCodingType == PictureB) {
    w.WriteBits(0, 1);
    w.WriteBits(7, 3);
  }
  if (PictureCodingType == PictureB) {
    w.WriteBits(0, 1);
    w.WriteBits(7, 3);
  }
  w.WriteBits(0, 1);
}

void MPEG2VideoEncoderBase::PutPictureCodingExtension(EncoderBitWriter& w) const {
  const auto& p = params_;
  const bool frame = PictureStructure == StructureFrame;
  w.WriteStartCode(kExtensionStartCode);
  w.WriteBits(kPictureCodingExtensionId, 4);
  // An f_code of 15 marks a vector direction as unused, so all four are 15 when no motion range
  // applies, and the backward pair is 15 in P pictures.
  if (PictureCodingType == PictureI || !CurrentMotionRange) {
    w.WriteBits(0xFFFF, 16);
  } else {
    const auto& r = *CurrentMotionRange;
    w.WriteBits(static_cast<uint32_t>(r.fcode[0][0]) & 15, 4);
    w.WriteBits(static_cast<uint32_t>(r.fcode[0][1]) & 15, 4);
    if (PictureCodingType == PictureB) {
      w.WriteBits(static_cast<uint32_t>(r.fcode[1][0]) & 15, 4);
      w.WriteBits(static_cast<uint32_t>(r.fcode[1][1]) & 15, 4);
    } else {
      w.WriteBits(0xFF, 8);
    }
  }
  w.WriteBits(static_cast<uint32_t>(DcPrecision) & 3, 2);
  w.WriteBits(static_cast<uint32_t>(PictureStructure) & 3, 2);
  // This flag and the next describe frame pictures only and must be 0 in field pictures.
  w.WriteBits(frame ? (TopFieldFirst ? 1 : 0) : 0, 1);
  w.WriteBits(frame ? (HeaderFramePredFrameDct ? 1 : 0) : 0, 1);
  // No concealment vectors: PutIntraHeader writes none, and a 1 here would make a decoder expect
  // them in intra macroblocks.
  w.WriteBits(0, 1);
  w.WriteBits(QScaleType ? 1 : 0, 1);
  w.WriteBits(IntraVlcFormat ? 1 : 0, 1);
  w.WriteBits(AlternateScan ? 1 : 0, 1);
  w.WriteBits(RepeatFirstField ? 1 : 0, 1);
  // For 4:2:0 this bit has to equal the progressive flag written next; for other chroma formats it
  // is 0.
  w.WriteBits((p.format.colorFormat == 5 && p.format.interlace == 0) ? 1 : 0, 1);
  w.WriteBits(p.format.interlace == 0 ? 1 : 0, 1);
  w.WriteBits(0, 1);
}

void MPEG2VideoEncoderBase::PutSequenceEnd(EncoderBitWriter& w) { w.WriteStartCode(kSequenceEndCode); }

}  // namespace VAV
