/*
 * Keeps one sample as a compact record: time range, size and offset in a shared buffer, and one
 * word holding coding type and flags. FromMediaData fills the record from a media data object, and
 * FillMediaData later attaches that object to the same bytes, so the buffer passed in must be the
 * one the offset was taken in. IsKeptAtRate tells by coding type whether a sample survives a
 * playback rate.
 */
#include "frame_constructors/frame_records.h"

namespace VAV {

std::uint32_t BufferedSample::SetCodingType(std::uint32_t codingType) {
  const std::uint32_t old = CodingType();
  // Only the masked bits change, so flags sharing the word survive.
  type = (type & ~SampleCodingTypeMask) | (codingType & SampleCodingTypeMask);
  return old;
}

bool BufferedSample::SetFlags(std::uint32_t bits) {
  const bool was = TestFlags(bits);
  type |= bits;
  return was;
}

bool BufferedSample::ClearFlags(std::uint32_t bits) {
  const bool was = TestFlags(bits);
  type &= ~bits;
  return was;
}

void BufferedSample::FromMediaData(const MediaData& data, std::uint32_t atOffset, bool typeFromFlags) {
  data.GetTimeRange(&startTime, &endTime);
  size = data.DataLength();
  offset = atOffset;
  type = data.CodingType();
  if (const SplMediaData* spl = VAV::CheckedCast<const SplMediaData>(&data)) {
    sourcePosition = spl->SourcePosition();
    // Replaces the whole word, coding type bits included.
    if (typeFromFlags) type = spl->Flags();
  }
}

void BufferedSample::FillMediaData(MediaData* data, std::uint8_t* buffer) const {
  if (!data) return;
  // The view is exactly the sample's bytes inside the constructor's own
  // buffer, so the attach, the length and a type in range cannot be refused.
  static_cast<void>(data->AttachBuffer(buffer + offset, size));
  static_cast<void>(data->SetDataLength(size));
  data->SetTimeRange(startTime, endTime);
  if (CodingType() <= 4) static_cast<void>(data->SetCodingType(CodingType()));
  if (SplMediaData* spl = SplMediaData::CheckedCast(data)) {
    spl->SetSourcePosition(sourcePosition);
    spl->ReplaceFlags(type);
  }
}

bool BufferedSample::IsKeptAtRate(std::uint32_t codingType, double rate) {
  switch (codingType) {
    case 1:
    case 4:
      return true;
    case 2:
      return rate > -4.0 && rate < 4.0;
    case 3:
      return rate > -3.0 && rate < 3.0;
    default:
      return false;
  }
}

}  // namespace VAV
