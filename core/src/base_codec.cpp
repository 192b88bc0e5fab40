/*
 * Gives a codec its memory allocator, borrowed from the caller's parameters or created on its own.
 * Setup settles which of the two it is, ownsAllocator_ records the answer, and Shutdown and the
 * destructor go through DropAllocator to undo it.
 */
#include "vav/base_codec.h"

#include <new>

namespace VAV {

VideoEncoderParams::VideoEncoderParams() : format{} {
  format.colorFormat = 5;
  format.aspectX = 1;
  format.aspectY = 1;
  format.frameRate = 30.0;
}

eVAV_Status VideoEncoderParams::LoadSettingsFile(const char*) { return StatusNoImplementation; }

BaseCodec::~BaseCodec() { DropAllocator(); }

void BaseCodec::DropAllocator() {
  if (ownsAllocator_) delete allocator_;
  allocator_ = nullptr;
  ownsAllocator_ = false;
}

eVAV_Status BaseCodec::Setup(BaseCodecParams* params) {
  if (!params) return StatusNullArgument;
  if (params->allocator) {
    if (!allocator_) {
      // A codec without memory of its own works in the caller's.
      allocator_ = params->allocator;
      ownsAllocator_ = false;
      return StatusSuccess;
    }
    // Repeating a borrowed allocator is accepted, but a different one, or any while the codec owns
    // its own, is refused until Shutdown.
    if (!ownsAllocator_ && allocator_ == params->allocator) return StatusSuccess;
    return StatusSetupRefused;
  }
  if (allocator_) return ownsAllocator_ ? StatusSuccess : StatusSetupRefused;
  allocator_ = new (std::nothrow) DefaultMemoryAllocator;
  if (!allocator_) return StatusOutOfMemory;
  ownsAllocator_ = true;
  return StatusSuccess;
}

eVAV_Status BaseCodec::Shutdown() {
  DropAllocator();
  return StatusSuccess;
}

eVAV_Status BaseCodec::ChangeParams(BaseCodecParams* params) {
  return params ? StatusNoImplementation : StatusNullArgument;
}

}  // namespace VAV
