#include "vav/sample_buffer.h"

#include <algorithm>
#include <new>

namespace VAV {

SampleBuffer* SampleBuffer::Create(const SampleBufferLayout& layout) {
  return new (std::nothrow) SampleBuffer(layout);
}

SampleBuffer::SampleBuffer(const SampleBufferLayout& layout) : layout_(layout) {
  SysMutexClear(&mutex_);
}

SampleBuffer::~SampleBuffer() {
  static_cast<void>(Shutdown());  // answers success whatever it frees
  SysMutexDelete(&mutex_);
}

QueuedSampleHeader* SampleBuffer::HeaderAt(std::uint32_t offset) const {
  return reinterpret_cast<QueuedSampleHeader*>(ringStart_ + offset);
}

void SampleBuffer::ResetPositions() {
  writePos_ = readPos_ = 0;
  freeBytes_ = ringSize_;
  queuedBytes_ = 0;
  head_ = tail_ = NoNextHeader;
  lent_ = false;  // a window lent before this is no longer the producer's
}

eVAV_Status SampleBuffer::Setup(MediaReceiverParams* params) {
  MediaBufferParams* p = MediaBufferParams::CheckedCast(params);
  if (!p) return StatusNullArgument;
  if (p->sampleCount == 0 || p->preferredInputSize == 0) return StatusSetupRefused;
  if (!LayoutFits(layout_)) return StatusSetupRefused;
  static_cast<void>(Shutdown());  // drops an earlier ring; answers success
  const eVAV_Status status = MediaBuffer::Setup(params);
  if (status != StatusSuccess) return status;
  params_ = *p;
  // On the failure paths below, dropping the allocator just taken always succeeds.
  if (!SysMutexIsReady(&mutex_) && SysMutexCreate(&mutex_) != StatusSuccess) {
    static_cast<void>(MediaBuffer::Shutdown());
    return StatusSetupRefused;
  }
  // In 64 bits: a large sample size times the count must not wrap to a small ring.
  const std::uint64_t largest = std::max(p->preferredInputSize, p->preferredOutputSize);
  std::uint64_t ring = (largest + layout_.margin) *
                      std::max<std::uint64_t>(p->sampleCount, layout_.minimumSamples);
  if (layout_.roundRing) ring = (ring + Alignment - 1) & ~std::uint64_t{Alignment - 1};
  if (ring > MaxRingSize) {
    static_cast<void>(MediaBuffer::Shutdown());
    return StatusSetupRefused;
  }
  const std::uint32_t reserved = static_cast<std::uint32_t>(ring) + Alignment;
  BlockId block = 0;
  if (allocator_->Reserve(&block, reserved, 1, 16) != StatusSuccess) {
    static_cast<void>(MediaBuffer::Shutdown());
    return StatusOutOfMemory;
  }
  auto* address = static_cast<std::uint8_t*>(allocator_->Pin(block));
  if (!address) {
    // Already failing: the block that would not pin is handed back as far as
    // the allocator takes it.
    static_cast<void>(allocator_->Discard(block));
    static_cast<void>(MediaBuffer::Shutdown());
    return StatusOutOfMemory;
  }
  ScopedMutexLock hold(&mutex_);
  ringAddress_ = address;
  ringBlock_ = block;
  reservedSize_ = reserved;
  const std::uintptr_t raw = reinterpret_cast<std::uintptr_t>(address);
  ringStart_ = address + (((raw + Alignment - 1) & ~std::uintptr_t{Alignment - 1}) - raw);
  ringSize_ = static_cast<std::uint32_t>(ring);
  largestInput_ = p->preferredInputSize;
  ResetPositions();
  return StatusSuccess;
}

eVAV_Status SampleBuffer::Shutdown() {
  static_cast<void>(Halt());  // this queue's Halt does nothing; Shutdown succeeds regardless
  {
    ScopedMutexLock hold(&mutex_);
    if (ringAddress_ && allocator_) {
      // The queue forgets its ring whatever the allocator answers.
      static_cast<void>(allocator_->Unpin(ringBlock_));
      static_cast<void>(allocator_->Discard(ringBlock_));
    }
    ringAddress_ = nullptr;
    ringBlock_ = 0;
    reservedSize_ = 0;
    ringStart_ = nullptr;
    ringSize_ = 0;
    largestInput_ = 0;
    ResetPositions();
    endOfStream_ = endHandout_ = false;
  }
  return MediaBuffer::Shutdown();
}

eVAV_Status SampleBuffer::Halt() { return StatusSuccess; }

eVAV_Status SampleBuffer::AcquireInput(MediaData* data) {
  if (!data) return StatusNullArgument;
  ScopedMutexLock hold(&mutex_);
  return AcquireInputLocked(data);
}

eVAV_Status SampleBuffer::AcquireInputLocked(MediaData* data) {
  if (!IsSetUp()) return StatusNotReady;
  const std::int64_t need = static_cast<std::int64_t>(largestInput_) + layout_.margin;
  for (;;) {
    std::int64_t room;
    bool canWrap;
    if (static_cast<std::int64_t>(writePos_) + freeBytes_ < ringSize_) {
      room = freeBytes_;  // free room ends before the ring end
      canWrap = false;
    } else {
      if (head_ == NoNextHeader && freeBytes_ == ringSize_ && writePos_ != 0 &&
          queuedBytes_ <= layout_.restartThreshold) {
        writePos_ = readPos_ = 0;
      }
      room = static_cast<std::int64_t>(ringSize_) - writePos_;
      canWrap = true;
    }
    if (room < need) {
      if (!canWrap) return StatusNoRoom;
      if (tail_ != NoNextHeader) {
        // The tail is too short for a sample: the newest one takes it over,
        // and the producer is lent the room at the ring start instead.
        HeaderAt(tail_)->span += static_cast<std::uint32_t>(room);
        freeBytes_ -= room;
        writePos_ = 0;
        continue;
      }
      writePos_ = readPos_ = 0;
      room = freeBytes_;
      if (room < need) return StatusNoRoom;
    }
    const std::uint32_t capacity = static_cast<std::uint32_t>(room - layout_.margin);
    // A descriptor that cannot take the window (a picture larger than it) is
    // lent nothing: success would leave the producer without a buffer.
    eVAV_Status status = data->AttachBuffer(ringStart_ + writePos_, capacity);
    if (status == StatusSuccess) status = data->SetDataLength(0);
    if (status != StatusSuccess) return status;
    lent_ = true;
    lentCapacity_ = capacity;
    return StatusSuccess;
  }
}

eVAV_Status SampleBuffer::CommitInput(MediaData* data, std::int32_t status) {
  ScopedMutexLock hold(&mutex_);
  if (status != 0) endOfStream_ = true;
  if (!data) return StatusNullArgument;
  if (!IsSetUp()) return StatusNotReady;
  const std::uint32_t length = data->DataLength();
  // Only the window this queue lent, written from its start, can be queued.
  const bool inWindow = lent_ && data->BufferStart() == ringStart_ + writePos_ &&
                        data->DataStart() == data->BufferStart() && length <= lentCapacity_;
  if (length == 0 && !(layout_.emptySamples && inWindow)) {
    // Nothing to queue: an end of stream may come with an empty descriptor.
    lent_ = false;
    return StatusSuccess;
  }
  if (!inWindow) return StatusGeneralError;
  std::int64_t room;
  if (static_cast<std::int64_t>(writePos_) + freeBytes_ >= ringSize_) {
    room = static_cast<std::int64_t>(ringSize_) - writePos_;
  } else {
    room = freeBytes_;
  }
  if (room < static_cast<std::int64_t>(largestInput_)) return StatusNoRoom;
  if (static_cast<std::int64_t>(length) + layout_.margin > room) return StatusGeneralError;

  const std::uint32_t header =
      static_cast<std::uint32_t>((std::uint64_t{writePos_} + length + Alignment - 1) & ~std::uint64_t{Alignment - 1});
  QueuedSampleHeader* h = HeaderAt(header);
  data->GetTimeRange(&h->startTime, &h->endTime);
  h->codingType = static_cast<std::int32_t>(data->CodingType());
  h->dataSize = length;
  h->span = header - writePos_ + Alignment;
  h->dataStart = writePos_;
  h->next = NoNextHeader;
  if (layout_.auxTimes) {
    auto* aux = reinterpret_cast<QueuedSampleAuxTimes*>(h + 1);
    data->GetAuxTimeRange(&aux->auxStartTime, &aux->auxEndTime);
  }
  if (tail_ != NoNextHeader) {
    HeaderAt(tail_)->next = header;
  } else {
    head_ = header;
  }
  tail_ = header;
  writePos_ += h->span;
  if (writePos_ >= ringSize_) writePos_ = 0;
  freeBytes_ -= h->span;
  queuedBytes_ += length;
  lent_ = false;
  return StatusSuccess;
}

eVAV_Status SampleBuffer::AcquireOutput(MediaData* data) {
  if (!data) return StatusNullArgument;
  ScopedMutexLock hold(&mutex_);
  if (!IsSetUp()) return StatusNotReady;
  if (endOfStream_ && (endHandout_ || head_ == NoNextHeader)) {
    ResetPositions();
    return StatusStreamFinished;
  }
  QueuedSampleHeader* h = Head();
  if (!h) return StatusNeedMoreData;
  // A descriptor that cannot take the sample is handed nothing, and the
  // sample stays queued for a later call.
  eVAV_Status status = data->AttachBuffer(ringStart_ + readPos_, h->dataSize);
  if (status == StatusSuccess) status = data->SetDataLength(h->dataSize);
  if (status != StatusSuccess) return status;
  if (endOfStream_) endHandout_ = true;
  data->SetTimeRange(h->startTime, h->endTime);
  if (layout_.auxTimes) {
    const auto* aux = reinterpret_cast<const QueuedSampleAuxTimes*>(h + 1);
    data->SetAuxTimeRange(aux->auxStartTime, aux->auxEndTime);
  }
  if (h->codingType >= 0 && h->codingType <= 4) {
    // In range, as just checked: it cannot be refused.
    static_cast<void>(data->SetCodingType(static_cast<std::uint32_t>(h->codingType)));
  }
  return StatusSuccess;
}

eVAV_Status SampleBuffer::ReleaseOutput(MediaData* data) {
  if (!data) return StatusNullArgument;
  ScopedMutexLock hold(&mutex_);
  if (!IsSetUp()) return StatusNotReady;
  QueuedSampleHeader* h = Head();
  // Only the sample at the head, as AcquireOutput lent it, can be released.
  if (!h || data->BufferStart() != ringStart_ + readPos_ || data->BufferCapacity() != h->dataSize) {
    return StatusGeneralError;
  }
  if (endOfStream_) endHandout_ = false;
  const std::uint32_t consumed = data->BufferCapacity() - data->DataLength();
  if (consumed == 0 && h->dataSize != 0) return StatusSuccess;  // nothing read yet
  if (consumed > h->dataSize) return StatusGeneralError;
  if (consumed < h->dataSize) {
    freeBytes_ += consumed;
    readPos_ += consumed;
    queuedBytes_ -= consumed;
    h->span -= consumed;
    h->dataSize -= consumed;
    h->dataStart += consumed;
    h->startTime = data->StartTime();  // the consumer stamps the rest
    return StatusSuccess;
  }
  freeBytes_ += h->span;
  readPos_ += h->span;
  if (readPos_ >= ringSize_) readPos_ = 0;
  queuedBytes_ -= h->dataSize;
  head_ = h->next;
  if (head_ == NoNextHeader) tail_ = NoNextHeader;
  return StatusSuccess;
}

eVAV_Status SampleBuffer::Clear() {
  ScopedMutexLock hold(&mutex_);
  if (IsSetUp()) ResetPositions();
  endOfStream_ = endHandout_ = false;
  return StatusSuccess;
}

bool SampleBuffer::HasQueuedSample() {
  ScopedMutexLock hold(&mutex_);
  return IsSetUp() && head_ != NoNextHeader;
}

eVAV_Status SampleBuffer::QuerySpace(std::uint32_t* freeBytes, std::uint32_t* largestInput) {
  ScopedMutexLock hold(&mutex_);
  if (!IsSetUp()) return StatusNotReady;
  if (freeBytes) *freeBytes = freeBytes_ > 0 ? static_cast<std::uint32_t>(freeBytes_) : 0;
  if (largestInput) *largestInput = largestInput_;
  return StatusSuccess;
}

eVAV_Status SampleBuffer::ScanQueue() {
  ScopedMutexLock hold(&mutex_);
  if (!IsSetUp()) return StatusNotReady;
  // The spans of the queued samples and the free bytes must cover the ring.
  std::int64_t spans = 0;
  std::uint64_t bytes = 0;
  std::uint32_t count = 0;
  for (std::uint32_t at = head_; at != NoNextHeader; at = HeaderAt(at)->next) {
    if (at >= ringSize_ || ++count > ringSize_ / Alignment) return StatusGeneralError;
    spans += HeaderAt(at)->span;
    bytes += HeaderAt(at)->dataSize;
  }
  if (spans + freeBytes_ != ringSize_ || bytes != queuedBytes_) return StatusGeneralError;
  return StatusSuccess;
}

}  // namespace VAV
