/*
 * Chooses the allocator a media buffer works with: the caller's, or a DefaultMemoryAllocator it
 * owns when the parameters bring none.
 */
#include "vav/media_buffer.h"

#include <new>

namespace VAV {

MediaBuffer::~MediaBuffer() { DropAllocator(); }

void MediaBuffer::DropAllocator() {
  // Null while the allocator is borrowed, so the delete then does nothing and the caller's
  // allocator survives.
  delete ownedAllocator_;
  ownedAllocator_ = nullptr;
  allocator_ = nullptr;
}

eVAV_Status MediaBuffer::Setup(MediaReceiverParams* params) {
  MediaBufferParams* p = MediaBufferParams::CheckedCast(params);
  if (!p) return StatusNullArgument;
  DropAllocator();
  if (p->allocator) {
    allocator_ = p->allocator;
    return StatusSuccess;
  }
  ownedAllocator_ = new (std::nothrow) DefaultMemoryAllocator;
  if (!ownedAllocator_) return StatusOutOfMemory;
  allocator_ = ownedAllocator_;
  return StatusSuccess;
}

eVAV_Status MediaBuffer::Shutdown() {
  DropAllocator();
  return StatusSuccess;
}

}  // namespace VAV
