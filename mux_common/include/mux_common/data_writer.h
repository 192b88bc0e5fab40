// The byte sink every multiplexer writes through, its IStream implementation,
// and two small lock helpers.
#pragma once

#include <cstdint>

#include "com/objidl.h"
#include "vav/status.h"
#include "win32/sync.h"

namespace KLD {

using VAV::eVAV_Status;

class DataWriter {
  VAV_IDENTITY_ROOT(DataWriter)

 public:
  DataWriter() = default;
  DataWriter(const DataWriter&) = delete;
  DataWriter& operator=(const DataWriter&) = delete;
  virtual ~DataWriter() = default;

  virtual eVAV_Status Setup(IStream* stream) = 0;
  virtual eVAV_Status Shutdown() = 0;
  virtual eVAV_Status Rewind() = 0;
  // Writes *size bytes; on return *size holds the bytes that went through.
  // Success means every byte was written.
  virtual eVAV_Status WriteBytes(const void* data, int* size) = 0;
  virtual eVAV_Status SeekTo(uint32_t low, const int32_t* high, int origin);
  virtual eVAV_Status Tell(uint32_t* low, uint32_t* high);
};

// Writes into a borrowed IStream (never AddRef'ed or released).
class CIStreamWriter : public DataWriter {
 public:
  CIStreamWriter() = default;
  ~CIStreamWriter() override;

  // Stores the stream (even when set-up then fails), checks that it takes
  // bytes with a 5-byte probe and seeks back to 0.
  eVAV_Status Setup(IStream* stream) override;
  // Cuts the stream to the bytes written and forgets it.
  eVAV_Status Shutdown() override;
  eVAV_Status Rewind() override;
  eVAV_Status WriteBytes(const void* data, int* size) override;
  // Seeks from the start of the stream whatever `origin` says.
  eVAV_Status SeekTo(uint32_t low, const int32_t* high, int origin) override;
  eVAV_Status Tell(uint32_t* low, uint32_t* high) override;
  virtual eVAV_Status StreamWrite(const void* data, int* size);

  IStream* Stream() const { return stream_; }
  uint64_t Position() const { return position_; }

 private:
  IStream* stream_ = nullptr;
  uint64_t position_ = 0;
};

class COwnCritSec {
 public:
  COwnCritSec();
  virtual ~COwnCritSec();
  COwnCritSec(const COwnCritSec&) = delete;
  COwnCritSec& operator=(const COwnCritSec&) = delete;

  void Enter();
  // Leaves, then yields so a waiting thread gets the lock at once.
  void Leave();
  bool TryEnter();

 private:
  CRITICAL_SECTION section_;
};

class COwnAutoLock {
 public:
  explicit COwnAutoLock(COwnCritSec* lock);
  virtual ~COwnAutoLock();
  COwnAutoLock(const COwnAutoLock&) = delete;
  COwnAutoLock& operator=(const COwnAutoLock&) = delete;

 private:
  COwnCritSec* lock_;
};

}  // namespace KLD
