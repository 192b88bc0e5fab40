/*
 * Describes a run of media bytes inside a buffer, along with its time stamps, coding type and user
 * word. The buffer is either owned, from vk::alloc_aligned, or a view of memory someone else keeps
 * alive; ownsBuffer_ tells which, and ReleaseOwnBuffer frees only the former. dataStart_ and
 * dataLength_ mark the unread part between bufferStart_ and the capacity: SetDataLength sets it
 * after writing, AdvanceData moves through it, and TransferDataTo appends it to another object.
 */
#include "vav/media_data.h"

#include <algorithm>

#include "vk/memory.h"

namespace VAV {

namespace {
constexpr std::size_t BufferAlignment = 32;
}

MediaData::MediaData(std::uint32_t size) {
  if (size == 0) return;
  auto* block = static_cast<std::uint8_t*>(vk::alloc_aligned(size, BufferAlignment));
  // A constructor has no status to return, so on failure it leaves before any buffer member is
  // set; AllocateBuffer reports the same case as StatusOutOfMemory.
  if (!block) return;
  bufferStart_ = dataStart_ = block;
  capacity_ = size;
  ownsBuffer_ = true;
}

MediaData::MediaData(const MediaData& source) { CopyViewFrom(source); }

MediaData& MediaData::operator=(const MediaData& source) {
  if (this == &source) return *this;  // freeing first would drop our own buffer
  ReleaseOwnBuffer();
  CopyViewFrom(source);
  return *this;
}

MediaData::~MediaData() { ReleaseOwnBuffer(); }

void MediaData::ReleaseOwnBuffer() {
  if (ownsBuffer_ && bufferStart_) vk::free_aligned(bufferStart_);
  ownsBuffer_ = false;
  bufferStart_ = dataStart_ = nullptr;
  capacity_ = dataLength_ = 0;
  codingType_ = 0;
}

// Shares the source's memory without owning it, so the copy must not be used after the owner frees
// that buffer. Nothing is released here: a caller that may own a buffer has to call
// ReleaseOwnBuffer first, as the assignment does.
void MediaData::CopyViewFrom(const MediaData& source) {
  startTime_ = source.startTime_;
  endTime_ = source.endTime_;
  capacity_ = source.capacity_;
  dataLength_ = source.dataLength_;
  bufferStart_ = source.bufferStart_;
  dataStart_ = source.dataStart_;
  codingType_ = source.codingType_;
  userWord_ = source.userWord_;
  ownsBuffer_ = false;
  auxStartTime_ = source.auxStartTime_;
  auxEndTime_ = source.auxEndTime_;
}

eVAV_Status MediaData::FreeBuffer() {
  ReleaseOwnBuffer();
  return StatusSuccess;
}

eVAV_Status MediaData::AllocateBuffer(std::uint32_t size) {
  // Virtual, so a picture drops its planes too; freeing always succeeds.
  static_cast<void>(FreeBuffer());
  if (size == 0) return StatusSuccess;
  auto* block = static_cast<std::uint8_t*>(vk::alloc_aligned(size, BufferAlignment));
  // The earlier buffer is already gone at this point, so a failure leaves the object empty rather
  // than unchanged.
  if (!block) return StatusOutOfMemory;
  bufferStart_ = dataStart_ = block;
  capacity_ = size;
  dataLength_ = 0;
  ownsBuffer_ = true;
  return StatusSuccess;
}

std::uint8_t* MediaData::BufferStart() const { return bufferStart_; }
std::uint8_t* MediaData::DataStart() const { return dataStart_; }
std::uint32_t MediaData::BufferCapacity() const { return capacity_; }
std::uint32_t MediaData::DataLength() const { return dataLength_; }

eVAV_Status MediaData::AttachBuffer(void* address, std::uint32_t size) {
  // A view of nothing with a non-zero capacity would break every bound check.
  if (!address && size != 0) return StatusNullArgument;
  // Re-attaching an owned buffer to itself keeps it owned: freeing it would
  // leave a view of freed memory.
  const bool keep = ownsBuffer_ && bufferStart_ == address;
  if (!keep) ReleaseOwnBuffer();
  ownsBuffer_ = keep;
  bufferStart_ = dataStart_ = static_cast<std::uint8_t*>(address);
  capacity_ = size;
  dataLength_ = 0;
  codingType_ = 0;
  return StatusSuccess;
}

eVAV_Status MediaData::SetDataLength(std::uint32_t length) {
  if (!bufferStart_) return StatusNullArgument;
  // Bytes already skipped by AdvanceData count against the capacity: with 100 bytes and dataStart_
  // 30 in, the length may be 70 at most.
  const std::uint32_t consumed = static_cast<std::uint32_t>(dataStart_ - bufferStart_);
  if (length > capacity_ - consumed) return StatusGeneralError;
  dataLength_ = length;
  return StatusSuccess;
}

eVAV_Status MediaData::AdvanceData(std::int32_t offset) {
  if (offset >= 0) {
    if (static_cast<std::uint32_t>(offset) > dataLength_) return StatusGeneralError;
    dataStart_ += offset;
    dataLength_ -= static_cast<std::uint32_t>(offset);
    return StatusSuccess;
  }
  // Widened before negating, because the lowest 32-bit value has no positive counterpart in 32
  // bits.
  const std::int64_t back = -static_cast<std::int64_t>(offset);
  if (back > dataStart_ - bufferStart_) return StatusGeneralError;
  dataStart_ -= back;
  // Stepping back makes skipped bytes unread again, so the end of the data stays where it was.
  dataLength_ += static_cast<std::uint32_t>(back);
  return StatusSuccess;
}

void MediaData::GetTimeRange(double* start, double* end) const {
  if (start) *start = startTime_;
  if (end) *end = endTime_;
}
double MediaData::StartTime() const { return startTime_; }
void MediaData::SetTimeRange(double start, double end) {
  startTime_ = start;
  endTime_ = end;
}
void MediaData::GetAuxTimeRange(double* start, double* end) const {
  if (start) *start = auxStartTime_;
  if (end) *end = auxEndTime_;
}
double MediaData::AuxStartTime() const { return auxStartTime_; }
void MediaData::SetAuxTimeRange(double start, double end) {
  auxStartTime_ = start;
  auxEndTime_ = end;
}

// Forgets the contents but keeps the buffer, its capacity and its ownership, so it can be filled
// again.
eVAV_Status MediaData::Clear() {
  startTime_ = endTime_ = auxStartTime_ = auxEndTime_ = -1.0;
  dataStart_ = bufferStart_;
  dataLength_ = 0;
  codingType_ = 0;
  userWord_ = 0;
  return StatusSuccess;
}

eVAV_Status MediaData::TransferDataTo(MediaData* destination) {
  if (!dataStart_) return StatusNotReady;
  if (!destination || !destination->DataStart()) return StatusNullArgument;
  std::uint8_t* dstEnd = destination->DataStart() + destination->DataLength();
  // Room is counted from the end of the destination's data, since the bytes are appended. With a
  // capacity of 80 and 20 bytes held from the start, 60 of our 100 move, 40 stay and the answer is
  // StatusNoRoom.
  const std::uint64_t room = static_cast<std::uint64_t>(
      destination->BufferStart() + destination->BufferCapacity() - dstEnd);
  const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(dataLength_, room));
  if (n) {
    vk::move_bytes(dstEnd, dataStart_, n);
    // n is at most the room after the destination's data, so the length fits.
    static_cast<void>(destination->SetDataLength(destination->DataLength() + n));
    dataStart_ += n;
    dataLength_ -= n;
  }
  destination->SetTimeRange(startTime_, endTime_);
  destination->SetAuxTimeRange(auxStartTime_, auxEndTime_);
  // Our own coding type passed SetCodingType's range check when it was set.
  static_cast<void>(destination->SetCodingType(codingType_));
  destination->SetUserWord(userWord_);
  // What did not fit stays here for the next call; the caller must know.
  return dataLength_ ? StatusNoRoom : StatusSuccess;
}

eVAV_Status MediaData::SetCodingType(std::uint32_t type) {
  if (type > 4) return StatusBadValue;
  codingType_ = type;
  return StatusSuccess;
}

}  // namespace VAV
