/*
 * Stores one track's access units in a byte ring and writes them to the data writer, with helpers
 * that turn seconds into 27 MHz and 90 kHz clock ticks. A producer borrows free space with
 * LendSpace, fills it and queues it with CommitChunkData; AcquireInput and CommitInput wrap these
 * two for media samples. A consumer builds a contiguous chunk with GetChunk, writes it, then calls
 * ReleaseChunk, which is what frees the bytes. Descriptors form a list: queued units from head_ up
 * to fill_, unused ones from fill_ to tail_. The mutex guards the list and the offsets, but it is
 * not held while bytes are being written.
 */
#include "mpeg2_mux/chunk_writer.h"

#include <cmath>
#include <new>

#include "vk/memory.h"

namespace VAV {

namespace {
constexpr uint64_t kClockWrap90k = uint64_t{1} << 33;
// 2^33 ticks of 90 kHz times 300 is 2576980377600 ticks of 27 MHz, so the clock wraps after about
// 26.5 hours.
constexpr int64_t kClockWrap27M = static_cast<int64_t>(kClockWrap90k) * 300;
// The read offset, in largest units, beyond which writing goes back to the
// ring start.
constexpr int64_t kEarlyWrapUnits = 3;
}  // namespace

void SplitClock27(int64_t ticks27, uint64_t* base, uint32_t* extension) {
  int64_t t = ticks27 % kClockWrap27M;
  // The remainder of a negative number is negative in C++, so it is moved up by one wrap: -1 tick
  // becomes base 2^33 - 1 with extension 299.
  if (t < 0) t += kClockWrap27M;
  if (base) *base = static_cast<uint64_t>(t / 300);
  if (extension) *extension = static_cast<uint32_t>(t % 300);
}

// The result keeps the sign of the input and may be negative; SplitClock27 does the wrapping into
// the clock's range. Infinite or NaN input gives 0.
int64_t SecondsTo27MHz(double seconds, bool round) {
  // A thousandth of a tick keeps sums of whole ticks (clock + n / 27 MHz)
  // from truncating one tick short through rounding error.
  double v = seconds * 27000000.0 + (round ? 0.5 : 1e-3);
  if (!std::isfinite(v)) return 0;
  // Keep the value inside int64 before truncating; the clock wraps far below.
  v = std::fmod(v, static_cast<double>(kClockWrap27M));
  return static_cast<int64_t>(v);
}

uint64_t SecondsTo90kHz(double seconds) {
  double v = seconds * 90000.0 + 0.5;
  if (!std::isfinite(v)) return 0;
  v = std::fmod(std::trunc(v), static_cast<double>(kClockWrap90k));
  // Unlike SecondsTo27MHz, this wraps negative times here, so callers get a value in 0 to 2^33 - 1
  // ready for a 33-bit field.
  if (v < 0) v += static_cast<double>(kClockWrap90k);
  return static_cast<uint64_t>(v) & (kClockWrap90k - 1);
}

// ---------------------------------------------------------------------------
// MPEG2MuxerLinearBuffer

MPEG2MuxerLinearBuffer::MPEG2MuxerLinearBuffer() { SysMutexClear(&mutex_); }

MPEG2MuxerLinearBuffer::~MPEG2MuxerLinearBuffer() {
  static_cast<void>(MPEG2MuxerLinearBuffer::Shutdown());  // only frees, cannot fail
  SysMutexDelete(&mutex_);
}

// Expects the caller to hold the mutex. Unused descriptors are in the same list as queued ones, so
// walking from head_ frees both.
void MPEG2MuxerLinearBuffer::FreeChain() {
  ChunkDescriptor* d = head_;
  // The chain runs from the first descriptor to the tail; the head is always
  // its first element.
  while (d) {
    ChunkDescriptor* next = d->next;
    delete d;
    d = next;
  }
  head_ = fill_ = cursor_ = tail_ = nullptr;
  descriptorTotal_ = 0;
}

void MPEG2MuxerLinearBuffer::ResetOffsets() {
  writeOffset_ = readOffset_ = 0;
  wrapGap_ = 0;
}

eVAV_Status MPEG2MuxerLinearBuffer::Setup(MediaReceiverParams* params) {
  auto* p = MPEG2MuxerLinearBufferParams::CheckedCast(params);
  if (!p) return StatusNullArgument;
  if (p->descriptorCount == 0 || p->ringSize == 0 || p->largestSample == 0) return StatusInvalidSettings;
  // A ring smaller than the largest unit could never lend enough space, as LendSpace insists on
  // room for a whole largest unit.
  if (p->largestSample > p->ringSize || static_cast<int64_t>(p->ringSize) > kMaxRingSize) {
    return StatusInvalidSettings;
  }
  static_cast<void>(MPEG2MuxerLinearBuffer::Shutdown());  // clears a previous set-up; cannot fail
  if (!SysMutexIsReady(&mutex_) && SysMutexCreate(&mutex_) != StatusSuccess) return StatusSetupRefused;
  ScopedMutexLock lock(&mutex_);
  allocation_ = static_cast<uint8_t*>(vk::alloc_aligned(static_cast<size_t>(p->ringSize + kLinearRoom), 64));
  if (!allocation_) return StatusOutOfMemory;
  // The kLinearRoom bytes below ringStart_ belong to the allocation, which lets GetChunk write
  // just before the ring. Freeing must therefore use allocation_, not ringStart_.
  ringStart_ = allocation_ + kLinearRoom;
  ringSize_ = p->ringSize;
  largestSample_ = p->largestSample;
  chunkMask_ = p->chunkMask;
  for (uint32_t i = 0; i < p->descriptorCount; ++i) {
    ChunkDescriptor* d = new (std::nothrow) ChunkDescriptor();
    if (!d) return StatusOutOfMemory;
    d->previous = tail_;
    if (tail_) tail_->next = d; else head_ = d;
    tail_ = d;
    ++descriptorTotal_;
  }
  // With nothing queued, the fill position equals the head; ReleaseChunk restores the same state
  // when it empties the ring.
  fill_ = cursor_ = head_;
  return StatusSuccess;
}

eVAV_Status MPEG2MuxerLinearBuffer::Shutdown() {
  ScopedMutexLock lock(&mutex_);
  FreeChain();
  if (allocation_) vk::free_aligned(allocation_);
  allocation_ = ringStart_ = nullptr;
  ringSize_ = largestSample_ = 0;
  ResetOffsets();
  lastEnd_ = -1.0;
  lastCommitTime_ = -1.0;
  queuedBytes_ = 0;
  queuedDescriptors_ = 0;
  endOfStream_ = 0;
  chunkMask_ = 0;
  return StatusSuccess;
}

// Keeps the ring and the descriptors. The end-of-stream mark and lastEnd_ also stay as they are;
// Shutdown is what resets those.
eVAV_Status MPEG2MuxerLinearBuffer::Clear() {
  ScopedMutexLock lock(&mutex_);
  // Forget the queued units; their descriptors stay in the chain for reuse.
  for (ChunkDescriptor* d = head_; d; d = d->next) d->Reset();
  queuedBytes_ = 0;
  queuedDescriptors_ = 0;
  fill_ = cursor_ = head_;
  ResetOffsets();
  return StatusSuccess;
}

// The space always holds at least one largest unit, otherwise the answer is StatusNoRoom. Nothing
// is queued yet, but the call may already move the write offset to the ring start, so the position
// it leaves is the one CommitChunkData uses next.
eVAV_Status MPEG2MuxerLinearBuffer::LendSpace(uint8_t** space, int64_t* size) {
  ScopedMutexLock lock(&mutex_);
  if (!ringStart_) return StatusNotReady;
  if (queuedDescriptors_ == 0) ResetOffsets();
  int64_t room;
  if (writeOffset_ < readOffset_) {
    // Equal offsets count as "not wrapped" in the tests here and in CommitChunkData, so a write
    // offset that caught up with the read offset would make a full ring look unwrapped.
    room = readOffset_ - writeOffset_ - 1;  // never reach the read offset
    if (room < largestSample_) return StatusNoRoom;
  } else {
    room = ringSize_ - writeOffset_;
    // Not enough before the ring end, or the read offset is far enough on
    // that the ring start takes the largest unit with two more of them
    // still queued: continue at the ring start. The ring is sized for the
    // worst case (twenty of the largest units); a track that always keeps
    // something queued would otherwise walk all of it and keep every page of
    // it resident (83 MB for a 1080p video track in a program stream).
    if (room < largestSample_ || readOffset_ > kEarlyWrapUnits * largestSample_) {
      if (readOffset_ <= largestSample_) return StatusNoRoom;
      // The gap records the unused bytes at the ring end so GetChunk knows where data stops. With
      // a ring of 2000, largest unit 100, write offset 1950 and read offset 150, only 50 bytes
      // remain: the gap becomes 50, writing restarts at 0 and 149 bytes are lent.
      wrapGap_ = ringSize_ - writeOffset_;
      writeOffset_ = 0;
      room = readOffset_ - 1;
    }
  }
  if (space) *space = ringStart_ + writeOffset_;
  if (size) *size = room;
  return StatusSuccess;
}

eVAV_Status MPEG2MuxerLinearBuffer::CommitChunkData(const ChunkDescriptor& d, bool last) {
  ScopedMutexLock lock(&mutex_);
  if (last) {
    endOfStream_ = 1;
    return StatusSuccess;
  }
  if (!ringStart_) return StatusNotReady;
  if (d.size <= 0) return StatusSuccess;
  if (queuedDescriptors_ == 0 && writeOffset_ != 0) ResetOffsets();
  const int64_t size = d.size;
  // The unit must fit in one piece: up to the ring end when not wrapped, otherwise strictly short
  // of the read offset. Nothing has changed yet when this fails.
  if (writeOffset_ >= readOffset_) {
    if (writeOffset_ + size > ringSize_) return StatusGeneralError;
  } else if (writeOffset_ + size >= readOffset_) {
    return StatusGeneralError;
  }
  uint8_t* at = ringStart_ + writeOffset_;
  if (!d.data) return StatusNullArgument;
  // The bytes normally lie here already. If ReleaseChunk emptied the ring after the space was
  // lent, the write offset went back to 0 and the unit has to be moved down to the ring start.
  if (d.data != at) vk::move_bytes(at, d.data, static_cast<size_t>(size));
  // Make sure a successor exists before anything changes.
  if (!fill_->next) {
    // The list grows when its descriptors run out, so fill_ points at an unused descriptor after
    // each commit. DropHead depends on that successor.
    ChunkDescriptor* n = new (std::nothrow) ChunkDescriptor();
    if (!n) return StatusOutOfMemory;
    n->previous = tail_;
    tail_->next = n;
    tail_ = n;
    ++descriptorTotal_;
  }
  ChunkDescriptor* f = fill_;
  f->data = at;
  f->size = d.size;
  f->pictureOffset = d.pictureOffset;
  f->pts = d.pts;
  f->dts = d.dts;
  f->duration = d.duration;
  f->flags = d.flags;
  // The sort key is the DTS, else the PTS, else the end of the previous unit. After a unit at 0.08
  // lasting 0.04, one without time stamps is placed at 0.12.
  if (d.dts > 0) {
    f->time = d.dts;
  } else if (d.pts > 0 || (d.pts == 0 && lastEnd_ < 0)) {
    // A first unit at time 0 is at 0, not before it.
    f->time = d.pts;
  } else {
    f->time = lastEnd_;
  }
  lastEnd_ = f->time + f->duration;
  lastCommitTime_ = f->time;
  ++queuedDescriptors_;
  fill_ = f->next;
  writeOffset_ += size;
  queuedBytes_ += size;
  return StatusSuccess;
}

// The returned data points into the ring memory, so it must be used before ReleaseChunk gives the
// space back to the producer. At the end of the stream the chunk may be shorter than asked for.
eVAV_Status MPEG2MuxerLinearBuffer::GetChunk(ChunkDescriptor* out) {
  if (!out) return StatusNullArgument;
  ScopedMutexLock lock(&mutex_);
  const int64_t wanted = out->size;
  if (queuedDescriptors_ == 0) return endOfStream_ ? StatusStreamFinished : StatusNeedMoreData;
  if (wanted <= 0 || wanted >= kLinearRoom) return StatusInvalidSettings;
  // With a picture-type mask a chunk may end early at a unit boundary, so too few queued bytes do
  // not yet prove that no chunk is ready.
  if (wanted > queuedBytes_ && !endOfStream_ && chunkMask_ == 0) return StatusNeedMoreData;

  ChunkDescriptor result = *head_;
  result.next = result.previous = nullptr;
  int64_t gathered = 0;
  bool complete = false;
  int32_t n = 0;
  for (ChunkDescriptor* d = head_; n < queuedDescriptors_; d = d->next, ++n) {
    // The head is exempt, or a masked unit at the front would give an empty chunk.
    if (n > 0 && d->size > 0 && (d->flags & chunkMask_)) {
      complete = true;  // a unit of a masked picture type starts a new chunk
      break;
    }
    // The chunk takes its time stamps from the first unit that has them and whose picture starts
    // inside it. If 300 bytes of an already stamped unit come first and the next unit's picture is
    // at offset 20, the chunk's picture offset is 320.
    if (result.pts < 0 && d->pictureOffset < wanted - gathered) {
      result.pts = d->pts;
      result.dts = d->dts;
      result.pictureOffset = static_cast<int32_t>(d->pictureOffset + gathered);
    }
    gathered += d->size;
    if (gathered >= wanted) {
      gathered = wanted;
      complete = true;
      break;
    }
  }
  if (!complete && !endOfStream_) return StatusNeedMoreData;

  // The queued bytes run from the head to the ring end (less the wrap gap)
  // and continue at the ring start. A chunk that crosses that point is made
  // contiguous by copying its first part just before the ring start; the
  // descriptors themselves never move.
  const int64_t headOffset = head_->data - ringStart_;
  uint8_t* data = head_->data;
  if (readOffset_ > writeOffset_) {
    // Bytes from the head to the last one stored before the wrap. With a ring of 2000, a gap of 50
    // and the head at 1900 this is 50; a chunk of 80 then gets those 50 copied to ringStart_ - 50,
    // directly followed by the 30 at the ring start.
    const int64_t before = ringSize_ - wrapGap_ - headOffset;
    if (before >= 0 && gathered > before) {
      if (before > kLinearRoom) return StatusGeneralError;
      data = ringStart_ - before;
      if (before > 0) vk::move_bytes(data, head_->data, static_cast<size_t>(before));
    }
  }
  result.data = data;
  result.size = static_cast<int32_t>(gathered);
  *out = result;
  return StatusSuccess;
}

// Recycles the head descriptor as the new tail instead of freeing it. The caller holds the mutex
// and adjusts queuedBytes_ itself.
void MPEG2MuxerLinearBuffer::DropHead() {
  ChunkDescriptor* d = head_;
  head_ = d->next;
  if (head_) head_->previous = nullptr;
  d->Reset();
  d->next = nullptr;
  d->previous = tail_;
  tail_->next = d;
  tail_ = d;
  --queuedDescriptors_;
}

// Only the size of `used` matters: that many bytes leave from the head, across several units if
// need be.
eVAV_Status MPEG2MuxerLinearBuffer::ReleaseChunk(ChunkDescriptor* used) {
  if (!used) return StatusNullArgument;
  ScopedMutexLock lock(&mutex_);
  int64_t left = used->size;
  while (left > 0 && queuedDescriptors_ > 0) {
    ChunkDescriptor* h = head_;
    if (h->size <= left) {
      left -= h->size;
      queuedBytes_ -= h->size;
      DropHead();  // the fill descriptor always follows, so h is never the tail
    } else {
      // A partly consumed unit keeps its remaining share of time. Releasing 250 of 1000 bytes from
      // a unit at 1.0 lasting 0.04 leaves 750 bytes at 1.01 lasting 0.03.
      const double part = h->duration * static_cast<double>(left) / static_cast<double>(h->size);
      h->time += part;
      h->duration -= part;
      h->size -= static_cast<int32_t>(left);
      h->data += left;
      queuedBytes_ -= left;
      // Once the picture start has gone out, the time stamps are cleared so that the next chunk
      // does not carry them a second time.
      if (h->pictureOffset < left) {
        h->pictureOffset = 0;
        h->pts = h->dts = -1.0;
      } else {
        h->pictureOffset -= static_cast<int32_t>(left);
      }
      left = 0;
    }
  }
  if (queuedDescriptors_ > 0) {
    readOffset_ = head_->data - ringStart_;
    // The read offset has followed the write offset round to the ring start, so the gap at the end
    // no longer matters.
    if (readOffset_ <= writeOffset_) wrapGap_ = 0;
  } else {
    // Empty: start again at the ring start, whatever happened before.
    fill_ = head_;
    queuedBytes_ = 0;
    ResetOffsets();
  }
  return StatusSuccess;
}

// Lends a pointer into the ring; it holds only until the unit is released.
bool MPEG2MuxerLinearBuffer::PeekHead(const uint8_t** data, int32_t* size) {
  ScopedMutexLock lock(&mutex_);
  if (queuedDescriptors_ == 0 || !data || !size) return false;
  *data = head_->data;
  *size = head_->size;
  return true;
}

eVAV_Status MPEG2MuxerLinearBuffer::PeekChunkTime(double* time) {
  ScopedMutexLock lock(&mutex_);
  if (queuedDescriptors_ == 0) return endOfStream_ ? StatusStreamFinished : StatusNeedMoreData;
  if (time) *time = head_->time;
  return StatusSuccess;
}

// ---------------------------------------------------------------------------
// MPEG2ChunkWriter

MPEG2ChunkWriter::~MPEG2ChunkWriter() { static_cast<void>(MPEG2ChunkWriter::Shutdown()); }  // cannot fail

eVAV_Status MPEG2ChunkWriter::Setup(MediaReceiverParams* params) {
  eVAV_Status st = MPEG2MuxerLinearBuffer::Setup(params);
  if (st != StatusSuccess) return st;
  auto* p = MPEG2ChunkWriterParams::CheckedCast(params);
  if (!p || !p->dataWriter) return StatusNullArgument;
  streamType_ = p->streamType;
  dataWriter_ = p->dataWriter;
  frameRate_ = p->frameRate;
  bitRate_ = p->bitRate;
  return StatusSuccess;
}

eVAV_Status MPEG2ChunkWriter::Shutdown() {
  static_cast<void>(MPEG2MuxerLinearBuffer::Shutdown());  // only frees, cannot fail
  scr_ = 0.0;
  timeOffset_ = 0.0;
  frameRate_ = 0.0;
  dataWriter_ = nullptr;
  muxRate_ = 0;
  bitRate_ = 0;
  streamType_ = 255;
  return StatusSuccess;
}

eVAV_Status MPEG2ChunkWriter::AcquireInput(MediaData* data) {
  if (!data) return StatusNullArgument;
  uint8_t* space = nullptr;
  int64_t size = 0;
  const eVAV_Status st = LendSpace(&space, &size);
  if (st != StatusSuccess) return st;
  // A ring is at most 2^30 bytes, so this only guards the narrowing below.
  if (size > 0x7FFFFFFF) size = 0x7FFFFFFF;
  return data->AttachBuffer(space, static_cast<uint32_t>(size));
}

// A nonzero status marks the end of the stream and ignores `data`.
eVAV_Status MPEG2ChunkWriter::CommitInput(MediaData* data, int32_t status) {
  if (status != 0) return CommitChunkData(ChunkDescriptor(), true);
  if (!data) return StatusNullArgument;
  double pts = -1.0, dts = -1.0;
  data->GetTimeRange(&pts, &dts);
  if (!(pts > dts)) dts = -1.0;  // a DTS only when it comes before the PTS
  double reference;
  const bool video = IsVideoStreamType(streamType_);
  if (video) {
    reference = dts > 0 ? dts : pts;
  } else {
    dts = -1.0;
    reference = pts;
  }
  // A first unit without any time has no previous end to follow, so it could not be given a sort
  // key. Later units may lack time stamps.
  if (lastEnd_ < 0 && reference < 0 && streamType_ != 255) return StatusInvalidSettings;
  if (data->DataLength() > 0x7FFFFFFFu) return StatusNoRoom;
  ChunkDescriptor d;
  d.pts = pts;
  d.dts = dts;
  d.flags = ChunkFlagOther;
  d.data = data->DataStart();
  d.size = static_cast<int32_t>(data->DataLength());
  d.pictureOffset = 0;
  if (video) {
    d.duration = frameRate_ > 0 ? 1.0 / frameRate_ : 0.0;
    ScanPictureType(streamType_, &d);
  } else {
    // Size in bits over the bit rate: 1920 bytes at 384000 bit/s last 0.04 s. Without a rate the
    // duration is 0.
    d.duration = bitRate_ > 0 ? static_cast<double>(d.size) * 8.0 / bitRate_ : 0.0;
  }
  return CommitChunkData(d, false);
}

// Stops at the first picture found. If there is none, the flags and offset keep the values the
// caller set.
void MPEG2ChunkWriter::ScanPictureType(int32_t streamType, ChunkDescriptor* d) {
  if (!d || !d->data || d->size <= 0) return;
  const uint8_t* p = d->data;
  const int64_t n = d->size;
  if (streamType == kStreamTypeMpeg1Video || streamType == kStreamTypeMpeg2Video ||
      streamType == kStreamTypeMpeg4Visual) {
    const uint8_t code = streamType == kStreamTypeMpeg4Visual ? kVopStartCode : kPictureStartCode;
    const int64_t need = streamType == kStreamTypeMpeg4Visual ? 5 : 6;
    static const uint8_t kPrefix[3] = {0, 0, 1};
    int64_t at = 0;
    while (at + need <= n) {
      const std::ptrdiff_t k = vk::find_pattern(p + at, static_cast<size_t>(n - at), kPrefix, 3);
      if (k < 0) return;
      // The search result is relative to `at`, while pictureOffset counts from the start of the
      // unit.
      const int64_t pos = at + k;
      if (pos + need > n) return;
      if (p[pos + 3] == code) {
        uint32_t flags = ChunkFlagOther;
        if (streamType == kStreamTypeMpeg4Visual) {
          switch (p[pos + 4] >> 6) {
            case 0: flags = ChunkFlagI; break;
            case 1: flags = ChunkFlagP; break;
            case 2: flags = ChunkFlagB; break;
            default: flags = ChunkFlagOther; break;
          }
        } else {
          // The picture type is the three bits after the 10-bit temporal reference: a byte of 0x50
          // gives 2, a P picture.
          switch ((p[pos + 5] >> 3) & 7) {
            case 1: flags = ChunkFlagI; break;
            case 2: flags = ChunkFlagP; break;
            case 3: flags = ChunkFlagB; break;
            default: flags = ChunkFlagOther; break;
          }
        }
        d->flags = flags;
        d->pictureOffset = static_cast<int32_t>(pos);
        return;
      }
      at = pos + 1;
    }
  } else if (streamType == kStreamTypeH264) {
    static const uint8_t kStart[4] = {0, 0, 0, 1};
    int64_t at = 0;
    while (at + 5 <= n) {
      const std::ptrdiff_t k = vk::find_pattern(p + at, static_cast<size_t>(n - at), kStart, 4);
      if (k < 0) return;
      const int64_t pos = at + k;
      if (pos + 5 > n) return;
      const int type = p[pos + 4] & 0x1F;
      // Type 5 is a slice of an IDR picture. Type 1 can be of several picture types and the slice
      // header is not read, so it is flagged as other. Parameter sets and other units before the
      // slice are passed over.
      if (type == 5 || type == 1) {
        d->flags = type == 5 ? ChunkFlagI : ChunkFlagOther;
        d->pictureOffset = static_cast<int32_t>(pos);
        return;
      }
      at = pos + 1;
    }
  }
}

eVAV_Status MPEG2ChunkWriter::WriteAll(const void* data, int64_t size) {
  if (size <= 0) return StatusSuccess;
  if (!dataWriter_) return StatusNotReady;
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    // WriteBytes takes its count as an int, so larger sizes go out in pieces of at most 2^30
    // bytes. After a failure, earlier pieces have already been written.
    int piece = size > 0x40000000 ? 0x40000000 : static_cast<int>(size);
    const int asked = piece;
    const eVAV_Status st = dataWriter_->WriteBytes(p, &piece);
    if (st != StatusSuccess) return st;
    if (piece != asked) return StatusGeneralError;  // a short write loses data
    p += piece;
    size -= piece;
  }
  return StatusSuccess;
}

int32_t MPEG2ChunkWriter::ReadyPayload() {
  ScopedMutexLock lock(&mutex_);
  if (queuedDescriptors_ == 0) return 0;
  return head_->size;
}

eVAV_Status MPEG2ChunkWriter::WriteChunk() {
  ChunkDescriptor unit;
  {
    ScopedMutexLock lock(&mutex_);
    if (queuedDescriptors_ == 0) return endOfStream_ ? StatusStreamFinished : StatusNeedMoreData;
    // The descriptor is copied so the write can run without the mutex while the producer goes on
    // queueing. The bytes stay in place because LendSpace does not pass the read offset, which
    // moves only on release.
    unit = *head_;
  }
  const eVAV_Status st = WriteAll(unit.data, unit.size);
  // After a failed write the unit stays queued, since only ReleaseChunk removes it.
  if (st != StatusSuccess) return st;
  return ReleaseChunk(&unit);
}

}  // namespace VAV
