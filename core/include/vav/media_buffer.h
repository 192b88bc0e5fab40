// Media receivers (take samples from a producer) and media buffers (also hand
// them out to a consumer), with their parameter classes.
#pragma once

#include <cstdint>

#include "vav/media_data.h"
#include "vav/memory_allocator.h"
#include "vav/status.h"

namespace VAV {

class MediaReceiverParams {
  VAV_IDENTITY_ROOT(MediaReceiverParams)

 public:
  MediaReceiverParams() = default;
  MediaReceiverParams(const MediaReceiverParams&) = default;
  MediaReceiverParams& operator=(const MediaReceiverParams&) = default;
  virtual ~MediaReceiverParams() = default;
};

class MediaBufferParams : public MediaReceiverParams {
  VAV_IDENTITY(MediaBufferParams, MediaReceiverParams)

 public:
  MediaBufferParams() = default;
  MediaBufferParams(const MediaBufferParams&) = default;
  MediaBufferParams& operator=(const MediaBufferParams&) = default;
  ~MediaBufferParams() override = default;

  std::uint32_t preferredInputSize = 0;   // largest sample a producer writes
  std::uint32_t sampleCount = 0;          // samples of that size to hold
  std::uint32_t preferredOutputSize = 0;  // largest sample a consumer expects
  MemoryAllocator* allocator = nullptr;   // borrowed; nullptr = make one
};

class MediaReceiver {
  VAV_IDENTITY_ROOT(MediaReceiver)

 public:
  MediaReceiver() = default;
  MediaReceiver(const MediaReceiver&) = delete;
  MediaReceiver& operator=(const MediaReceiver&) = delete;
  virtual ~MediaReceiver() = default;

  virtual eVAV_Status Setup(MediaReceiverParams* params) = 0;
  virtual eVAV_Status Shutdown() { return StatusSuccess; }
  virtual eVAV_Status AcquireInput(MediaData* data) = 0;
  // A non-zero status marks the end of the stream.
  virtual eVAV_Status CommitInput(MediaData* data, std::int32_t status) = 0;
  virtual eVAV_Status Halt() = 0;
  virtual eVAV_Status Clear() { return StatusSuccess; }
};

class MediaBuffer : public MediaReceiver {
  VAV_IDENTITY(MediaBuffer, MediaReceiver)

 public:
  MediaBuffer() = default;
  ~MediaBuffer() override;

  // Takes the params' allocator (borrowed) or creates and owns a default one.
  eVAV_Status Setup(MediaReceiverParams* params) override;
  eVAV_Status Shutdown() override;
  virtual eVAV_Status AcquireOutput(MediaData* data) = 0;
  virtual eVAV_Status ReleaseOutput(MediaData* data) = 0;

 protected:
  void DropAllocator();

  MemoryAllocator* allocator_ = nullptr;       // in use
  MemoryAllocator* ownedAllocator_ = nullptr;  // nullptr when borrowed
};

}  // namespace VAV
