// MediaData: one unit of media — a byte buffer with a data window, a time
// range, an auxiliary time range and a picture coding type.
#pragma once

#include <cstdint>

#include "vav/status.h"

namespace VAV {

class MediaData {
  VAV_IDENTITY_ROOT(MediaData)

 public:
  // size 0: empty. Otherwise owns a buffer of that size (left empty and
  // unowned when the allocation fails).
  explicit MediaData(std::uint32_t size = 0);
  // Copying makes an unowned view of the source, like assignment.
  MediaData(const MediaData& source);
  MediaData& operator=(const MediaData& source);
  virtual ~MediaData();

  virtual eVAV_Status FreeBuffer();
  virtual eVAV_Status AllocateBuffer(std::uint32_t size);
  virtual std::uint8_t* BufferStart() const;
  virtual std::uint8_t* DataStart() const;
  virtual std::uint32_t BufferCapacity() const;
  virtual std::uint32_t DataLength() const;
  virtual eVAV_Status AttachBuffer(void* address, std::uint32_t size);
  virtual eVAV_Status SetDataLength(std::uint32_t length);
  virtual eVAV_Status AdvanceData(std::int32_t offset);
  virtual void GetTimeRange(double* start, double* end) const;
  virtual double StartTime() const;
  virtual void SetTimeRange(double start, double end);
  virtual void GetAuxTimeRange(double* start, double* end) const;
  virtual double AuxStartTime() const;
  virtual void SetAuxTimeRange(double start, double end);
  virtual eVAV_Status Clear();
  // Appends as much of this data as fits after the destination's data;
  // StatusNoRoom when bytes remain here.
  virtual eVAV_Status TransferDataTo(MediaData* destination);

  eVAV_Status SetCodingType(std::uint32_t type);  // 0 none, 1 I, 2 P, 3 B, 4 D
  std::uint32_t CodingType() const { return codingType_; }
  double EndTime() const { return endTime_; }
  std::uint32_t UserWord() const { return userWord_; }
  void SetUserWord(std::uint32_t word) { userWord_ = word; }
  bool OwnsBuffer() const { return ownsBuffer_; }

 protected:
  // Frees an owned buffer and zeroes the window without the virtual dispatch.
  void ReleaseOwnBuffer();
  void CopyViewFrom(const MediaData& source);

  double startTime_ = -1.0;
  double endTime_ = 0.0;
  std::uint32_t capacity_ = 0;
  std::uint32_t dataLength_ = 0;
  std::uint8_t* bufferStart_ = nullptr;
  std::uint8_t* dataStart_ = nullptr;
  std::uint32_t codingType_ = 0;
  std::uint32_t userWord_ = 0;
  bool ownsBuffer_ = false;
  double auxStartTime_ = -1.0;
  double auxEndTime_ = 0.0;
};

}  // namespace VAV
