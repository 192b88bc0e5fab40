/*
 * Builds program stream packs of alignment_ bytes from queued elementary data. WriteChunk drives
 * one pack: PrepareChunk gathers the payload and fixes every length, the Write...Header methods
 * append to headerBuffer_, the payload and a padding packet follow, and FinishChunk moves the
 * carried state on and releases the queue. The headers repeat lengths that PrepareChunk worked out
 * beforehand, so the sizes there and the bits written later must agree. An error return before
 * FinishChunk leaves the queue and the audio frame position where they were.
 */
#include "mpeg2_mux/ps_writer.h"

#include <new>

#include "vk/memory.h"

namespace VAV {

namespace {

// ATSC A/52 syncframe sizes in 16-bit words by frmsizecod, for fscod 0
// (48 kHz), 1 (44.1 kHz) and 2 (32 kHz).
constexpr uint16_t kAc3FrameWords[38][3] = {
    {64, 69, 96},       {64, 70, 96},       {80, 87, 120},      {80, 88, 120},
    {96, 104, 144},     {96, 105, 144},     {112, 121, 168},    {112, 122, 168},
    {128, 139, 192},    {128, 140, 192},    {160, 174, 240},    {160, 175, 240},
    {192, 208, 288},    {192, 209, 288},    {224, 243, 336},    {224, 244, 336},
    {256, 278, 384},    {256, 279, 384},    {320, 348, 480},    {320, 349, 480},
    {384, 417, 576},    {384, 418, 576},    {448, 487, 672},    {448, 488, 672},
    {512, 557, 768},    {512, 558, 768},    {640, 696, 960},    {640, 697, 960},
    {768, 835, 1152},   {768, 836, 1152},   {896, 975, 1344},   {896, 976, 1344},
    {1024, 1114, 1536}, {1024, 1115, 1536}, {1152, 1253, 1728}, {1152, 1254, 1728},
    {1280, 1393, 1920}, {1280, 1394, 1920},
};

// One shared block of 0xFF bytes that WritePaddingPacket sends in pieces, so padding needs no
// buffer of its own.
struct PaddingBytes {
  uint8_t bytes[2048];
  PaddingBytes() {
    for (uint8_t& b : bytes) b = 0xFF;
  }
};
const PaddingBytes kPadding;

// A 33-bit 90 kHz time in three parts, each followed by a marker bit.
void PutClock33(HeaderBitWriter& bw, uint64_t t90) {
  // The parts and marker bits add up to 36 bits. One second, 90000, splits into 0, 2 and 24464,
  // since 2 * 32768 + 24464 = 90000.
  bw.PutBits(static_cast<uint32_t>(t90 >> 30) & 7u, 3);
  bw.PutBits(1, 1);
  bw.PutBits(static_cast<uint32_t>(t90 >> 15) & 0x7FFFu, 15);
  bw.PutBits(1, 1);
  bw.PutBits(static_cast<uint32_t>(t90) & 0x7FFFu, 15);
  bw.PutBits(1, 1);
}

// The 4-bit prefix and the 36 clock bits make 5 bytes, the amount PrepareChunk reserves for each
// time stamp.
void PutTimeStamp(HeaderBitWriter& bw, uint32_t prefix, uint64_t t90) {
  bw.PutBits(prefix, 4);
  PutClock33(bw, t90);
}

// The comparison runs in 64 bits before narrowing. The callers here pass a lower bound of 0 or
// more, so the unsigned result keeps its value.
uint32_t Clamp(int64_t v, int64_t lo, int64_t hi) {
  return static_cast<uint32_t>(v < lo ? lo : (v > hi ? hi : v));
}

}  // namespace

// The top two bits of b pick the sample rate column and the low six the row. For 0x1C that is
// column 0, row 28: 768 words, or 1536 bytes. Reserved codes give 0, which ComputeAc3Frames takes
// as an unknown size.
int Ac3FrameBytes(uint8_t b) {
  const int fscod = b >> 6;
  const int frmsizecod = b & 0x3F;
  if (fscod > 2 || frmsizecod >= 38) return 0;
  return 2 * kAc3FrameWords[frmsizecod][fscod];
}

MPEG2PSChunkWriter::~MPEG2PSChunkWriter() { static_cast<void>(MPEG2PSChunkWriter::Shutdown()); }  // cannot fail

// Also drops a pending request, so a system header is not announced with its tables gone. It may
// run repeatedly because the pointers are nulled.
void MPEG2PSChunkWriter::FreeSystemHeader() {
  delete[] entryIds_;
  delete[] entryScales_;
  delete[] entryBounds_;
  entryIds_ = entryScales_ = entryBounds_ = nullptr;
  entryCount_ = 0;
  rateBound_ = audioBound_ = videoBound_ = 0;
  systemHeaderLengthField_ = 0;
  pendingSystemHeaderLength_ = 0;
}

// Starts with Shutdown, which frees the system header tables as well, so SetupSystemHeader has to
// come after this call. If a later step fails, buffers already allocated stay owned by the object
// until the next Setup, Shutdown or destruction.
eVAV_Status MPEG2PSChunkWriter::Setup(MediaReceiverParams* params) {
  static_cast<void>(MPEG2PSChunkWriter::Shutdown());  // clears a previous set-up; cannot fail
  eVAV_Status st = MPEG2ChunkWriter::Setup(params);
  if (st != StatusSuccess) return st;
  auto* p = MPEG2PSChunkWriterParams::CheckedCast(params);
  if (!p) return StatusNullArgument;
  // These are the bytes WritePrivateHeader appends: for LPCM one sub-stream id plus the 6 bytes of
  // PutLpcmFields, for AC-3 an id, a frame count and a 16-bit pointer. Change both places
  // together.
  privateHeaderLength_ = streamType_ == kStreamTypeLpcm ? 7 : (streamType_ == kStreamTypeAc3 ? 4 : 0);
  alignment_ = p->alignment <= 256 ? 256 : p->alignment;
  headerBuffer_ = static_cast<uint8_t*>(vk::alloc_aligned(kHeaderBufferSize, 32));
  if (!headerBuffer_) return StatusOutOfMemory;
  vk::zero_bytes(headerBuffer_, kHeaderBufferSize);
  if (streamType_ == kStreamTypeLpcm) {
    // A payload is smaller than its pack, so a scratch buffer of one pack holds any swapped LPCM
    // payload.
    scratchSize_ = alignment_;
    scratch_ = static_cast<uint8_t*>(vk::alloc_aligned(static_cast<size_t>(scratchSize_), 32));
    if (!scratch_) return StatusOutOfMemory;
  }
  headerLength_ = 0;
  scr_ = 0;
  muxRate_ = 0;
  pendingSystemHeaderLength_ = 0;
  systemHeaderLengthField_ = 0;
  packHeaderLength_ = p->packHeader ? 14 : 0;
  streamId_ = p->streamId;
  subStreamId_ = p->subStreamId;
  // Zero means that the first frame is expected at the first payload byte.
  firstAccessUnitPointer_ = nextFirstAccessUnitPointer_ = headerAccessUnitPointer_ = 0;
  frameHeaderCount_ = audioFrameNumber_ = 0;
  return StatusSuccess;
}

// Puts the object back to an empty state and may be called twice. With headerBuffer_ null,
// PrepareChunk, ReadyPayload and WritePaddingPack refuse to work.
eVAV_Status MPEG2PSChunkWriter::Shutdown() {
  static_cast<void>(MPEG2ChunkWriter::Shutdown());  // only frees, cannot fail
  FreeSystemHeader();
  if (headerBuffer_) vk::free_aligned(headerBuffer_);
  headerBuffer_ = nullptr;
  if (scratch_) vk::free_aligned(scratch_);
  scratch_ = nullptr;
  scratchSize_ = 0;
  current_ = ChunkDescriptor();
  alignment_ = 0;
  privateHeaderLength_ = 0;
  headerLength_ = packHeaderLength_ = 0;
  streamId_ = subStreamId_ = 0;
  firstAccessUnitPointer_ = nextFirstAccessUnitPointer_ = 0;
  frameHeaderCount_ = audioFrameNumber_ = 0;
  ptsDtsFlags_ = pesPacketLength_ = pesHeaderDataLength_ = pesStuffing_ = 0;
  payloadCapacity_ = paddingLength_ = 0;
  payloadBytes_ = consumedBytes_ = payloadLimit_ = 0;
  systemHeaderInPack_ = false;
  return StatusSuccess;
}

// Copies the caller's table into owned arrays, replacing an earlier one. Because FreeSystemHeader
// clears the pending length, RequestSystemHeader must be called again afterwards.
eVAV_Status MPEG2PSChunkWriter::SetupSystemHeader(const SystemHeaderInfo* info) {
  if (!info || !info->streamIds || !info->byteRates) return StatusNullArgument;
  // The pack header, the system header and the longest PES and private
  // headers must fit the header buffer.
  if (info->entryCount < 0 || 14 + 12 + 3 * info->entryCount + 9 + 10 + 7 + 7 > kHeaderBufferSize) {
    return StatusInvalidSettings;
  }
  FreeSystemHeader();
  rateBound_ = info->rateBound;
  audioBound_ = info->audioBound;
  videoBound_ = info->videoBound;
  const int n = info->entryCount;
  entryIds_ = new (std::nothrow) int32_t[n > 0 ? n : 1];
  entryScales_ = new (std::nothrow) int32_t[n > 0 ? n : 1];
  entryBounds_ = new (std::nothrow) int32_t[n > 0 ? n : 1];
  if (!entryIds_ || !entryScales_ || !entryBounds_) {
    FreeSystemHeader();
    return StatusOutOfMemory;
  }
  entryCount_ = n;
  // Six fixed bytes follow the length field, then three for each entry. Two entries give 12;
  // RequestSystemHeader adds 6 for the start code and the length field itself, 18 in total.
  systemHeaderLengthField_ = 3 * n + 6;
  for (int i = 0; i < n; ++i) {
    const int32_t id = info->streamIds[i];
    entryIds_[i] = id;
    const bool audioLike =
        id == kStreamIdAllAudio || id == kStreamIdPrivate2 || (id >= kStreamIdAudioFirst && id <= kStreamIdAudioLast);
    entryScales_[i] = audioLike ? 0 : 1;
    const int64_t rate = info->byteRates[i] < 0 ? 0 : info->byteRates[i];
    // The scale bit tells the reader the unit: 128 for audio-like ids, 1024 for the others. An
    // input of 4096 is stored as 32 or as 4. Remainders are dropped and the result is held to its
    // 13-bit field.
    entryBounds_[i] = static_cast<int32_t>(Clamp(audioLike ? rate / 128 : rate / 1024, 0, 0x1FFF));
  }
  return StatusSuccess;
}

// Arms the header for the next data pack and has no effect until SetupSystemHeader has filled the
// table. The request stays until FinishChunk has seen a pack with it go out.
void MPEG2PSChunkWriter::RequestSystemHeader() {
  if (systemHeaderLengthField_ > 0) pendingSystemHeaderLength_ = systemHeaderLengthField_ + 6;
}

// Counts the 320-byte frames that start in the payload and finds how far past its end the next one
// starts. With a payload of 2010 and the first frame at 0, span is 2329: 7 frames start here, the
// last at 1920, and the next pointer is 319 - 89 = 230, which matches 2240 - 2010. The pointer
// stays within 0 to 319.
void MPEG2PSChunkWriter::ComputeLpcmFrames(int32_t payload) {
  const int32_t p = firstAccessUnitPointer_;
  headerAccessUnitPointer_ = p;
  int32_t span = payload - p + 319;
  if (span < 0) span = 0;
  frameHeaderCount_ = span / 320;
  nextFirstAccessUnitPointer_ = 319 - span % 320;
}

// Follows the chain of AC-3 frames through the payload, using each header's size to predict the
// next start and searching for a sync word when the prediction fails. It sets the frame count, the
// offset of the first frame and the offset expected in the next packet.
void MPEG2PSChunkWriter::ComputeAc3Frames(int32_t payload) {
  // Every read stays inside the gathered chunk; a frame must start inside
  // the payload to be counted.
  const uint8_t* d = current_.data;
  const int64_t avail = current_.size;
  const int64_t L = payload;
  auto syncAt = [&](int64_t pos) { return pos >= 0 && pos + 1 < avail && d[pos] == 0x0B && d[pos + 1] == 0x77; };
  auto findSync = [&](int64_t from) -> int64_t {
    for (int64_t i = from < 0 ? 0 : from; i < L; ++i) {
      if (syncAt(i)) return i;
    }
    return -1;
  };
  auto frameSize = [&](int64_t pos) -> int64_t { return pos + 4 < avail ? Ac3FrameBytes(d[pos + 4]) : 0; };

  frameHeaderCount_ = 0;
  int64_t p = firstAccessUnitPointer_;
  headerAccessUnitPointer_ = firstAccessUnitPointer_;
  // The current frame covers this whole payload, so no frame starts here and the distance shrinks
  // by the payload length. With 2500 left and a payload of 2000, the next packet expects a frame
  // at 500.
  if (p >= L) {
    p -= L;
    headerAccessUnitPointer_ = static_cast<int32_t>(p);
    nextFirstAccessUnitPointer_ = static_cast<int32_t>(p);
    return;
  }
  int64_t f = syncAt(p) ? p : findSync(0);
  if (f < 0) {
    nextFirstAccessUnitPointer_ = 0;  // look again from the start of the next packet
    return;
  }
  headerAccessUnitPointer_ = static_cast<int32_t>(f);
  int count = 1;
  int64_t pos = f;
  int64_t next = 0;
  for (;;) {
    const int64_t size = frameSize(pos);
    int64_t q;
    if (size > 0) {
      const int64_t expected = pos + size;
      // The following frame starts beyond this payload. With 1536-byte frames from offset 0 and a
      // payload of 2010, two frames start here, and 3072 - 2010 = 1062 is carried over.
      if (expected >= L) {
        next = expected - L;
        break;
      }
      q = syncAt(expected) ? expected : findSync(expected);
    } else {
      // Starting 2 bytes on steps over the current sync word; otherwise the search would find the
      // same position forever.
      q = findSync(pos + 2);  // unknown size: the next sync word in the payload
    }
    if (q < 0) {
      next = 0;
      break;
    }
    ++count;
    pos = q;
  }
  // The header field has 5 bits, and a count of 32 would be written as 0.
  frameHeaderCount_ = count > 31 ? 31 : count;
  nextFirstAccessUnitPointer_ = static_cast<int32_t>(next);
}

// Decides the layout of the next pack without writing or releasing anything. Whatever is trimmed
// from the payload goes into PES stuffing or a padding packet, so the pack still comes to
// alignment_ bytes.
eVAV_Status MPEG2PSChunkWriter::PrepareChunk() {
  if (!headerBuffer_) return StatusNotReady;
  systemHeaderInPack_ = pendingSystemHeaderLength_ > 0;
  // The 6 bytes are the start code, stream id and length field, which the PES length does not
  // count. A 2048-byte pack with a 14-byte pack header gives 2028; taking off 3 flag bytes and 7
  // LPCM bytes leaves a capacity of 2018.
  pesPacketLength_ = alignment_ - pendingSystemHeaderLength_ - packHeaderLength_ - 6;
  pesHeaderDataLength_ = pesStuffing_ = paddingLength_ = ptsDtsFlags_ = 0;
  int32_t capacity = pesPacketLength_ - privateHeaderLength_ - 3;
  // Two time stamps can take 10 bytes, and at least one byte must remain for payload.
  if (capacity <= 10) return StatusInvalidSettings;
  current_ = ChunkDescriptor();
  const bool limited = payloadLimit_ > 0 && payloadLimit_ < capacity;
  // AC-3 looks 4 bytes past the payload for the next syncword.
  current_.size = (limited ? payloadLimit_ : capacity) + (streamType_ == kStreamTypeAc3 ? 4 : 0);
  const eVAV_Status st = GetChunk(&current_);
  if (st != StatusSuccess) return st;
  int32_t gathered = current_.size;
  if (limited && gathered > payloadLimit_) gathered = payloadLimit_;

  // A time of 0 counts as absent, unless the clock's offset moved it.
  if (current_.pts >= 0 && current_.pts + timeOffset_ > 0) {
    pesHeaderDataLength_ = 5;
    ptsDtsFlags_ = 2;
    if (current_.dts >= 0 && current_.dts + timeOffset_ > 0) {
      pesHeaderDataLength_ = 10;
      ptsDtsFlags_ = 3;
    }
    capacity -= pesHeaderDataLength_;
  }
  // A padding packet needs 6 bytes for its own header, so a gap of up to 6 is filled with PES
  // stuffing. With room for 2018 and 2014 gathered, 4 stuffing bytes are added; with 1518
  // gathered, the PES packet shrinks by 500 and a 500-byte padding packet follows.
  if (gathered < capacity) {
    const int32_t s = capacity - gathered;
    if (s <= 6) {
      pesStuffing_ = s;
      pesHeaderDataLength_ += s;
    } else {
      pesPacketLength_ -= s;
      paddingLength_ = s;
    }
    capacity = gathered;
  }
  if (ptsDtsFlags_ && current_.pictureOffset >= capacity) {
    // The unit that owns the time stamps starts in a later pack.
    pesStuffing_ += ptsDtsFlags_ == 3 ? 10 : 5;
    ptsDtsFlags_ = 0;
  }
  payloadBytes_ = consumedBytes_ = capacity;

  if (streamType_ == kStreamTypeLpcm) {
    if (payloadBytes_ & 1) {
      // Keep whole 16-bit samples: the odd byte goes to the next pack, or,
      // when it is the last byte of the stream, is half a sample and dropped.
      --payloadBytes_;
      if (!(EndOfStream() && consumedBytes_ == QueuedBytes())) --consumedBytes_;
      // One stuffing byte replaces the payload byte taken away, which keeps the PES length
      // unchanged.
      ++pesStuffing_;
      ++pesHeaderDataLength_;
      if (ptsDtsFlags_ && current_.pictureOffset >= payloadBytes_) {
        // The unit that owns the time stamp no longer starts in this pack.
        pesStuffing_ += ptsDtsFlags_ == 3 ? 10 : 5;
        ptsDtsFlags_ = 0;
      }
    }
    ComputeLpcmFrames(payloadBytes_);
  } else if (streamType_ == kStreamTypeAc3) {
    ComputeAc3Frames(payloadBytes_);
  }
  payloadCapacity_ = payloadBytes_;
  return StatusSuccess;
}

// Writes from the start of headerBuffer_ and sets headerLength_ afresh, so it must run before the
// other header methods, even when there is no pack header to write.
void MPEG2PSChunkWriter::WritePackHeader() {
  HeaderBitWriter bw;
  bw.Init(headerBuffer_, kHeaderBufferSize, false);
  if (packHeaderLength_ == 14) {
    uint64_t base = 0;
    uint32_t ext = 0;
    SplitClock27(SecondsTo27MHz(scr_, false), &base, &ext);
    bw.PutBits(kPackStartCode, 32);
    bw.PutBits(1, 2);
    PutClock33(bw, base);
    bw.PutBits(ext, 9);
    bw.PutBits(1, 1);
    // The field counts units of 50 bytes per second, so 1260000 is written as 25200. The lower
    // limit of 1 is there because the standard forbids a rate of 0.
    bw.PutBits(Clamp(muxRate_ / 50, 1, 0x3FFFFF), 22);
    bw.PutBits(3, 2);
    bw.PutBits(0x1F, 5);
    bw.PutBits(0, 3);
  }
  if (pendingSystemHeaderLength_ > 0) {
    bw.PutBits(kSystemHeaderStartCode, 32);
    bw.PutBits(static_cast<uint32_t>(systemHeaderLengthField_), 16);
    bw.PutBits(1, 1);
    bw.PutBits(Clamp(rateBound_ / 50, 1, 0x3FFFFF), 22);
    bw.PutBits(1, 1);
    bw.PutBits(Clamp(audioBound_, 0, 32), 6);
    bw.PutBits(0, 4);
    bw.PutBits(1, 1);
    bw.PutBits(Clamp(videoBound_, 0, 16), 5);
    bw.PutBits(0, 1);
    bw.PutBits(0x7F, 7);
    for (int i = 0; i < entryCount_; ++i) {
      bw.PutBits(static_cast<uint32_t>(entryIds_[i]), 8);
      bw.PutBits(3, 2);
      bw.PutBits(static_cast<uint32_t>(entryScales_[i]), 1);
      bw.PutBits(static_cast<uint32_t>(entryBounds_[i]), 13);
    }
  }
  headerLength_ = bw.Length();
}

// Appends at headerLength_ the 9 fixed bytes, then the time stamps and stuffing that
// pesHeaderDataLength_ counts. The transport stream writer uses it too, with lengths from its own
// PrepareChunk.
void MPEG2PSChunkWriter::WritePesHeader() {
  HeaderBitWriter bw;
  bw.Init(headerBuffer_ + headerLength_, kHeaderBufferSize - headerLength_, false);
  bw.PutBits(0x000001, 24);
  bw.PutBits(static_cast<uint32_t>(streamId_), 8);
  bw.PutBits(Clamp(pesPacketLength_, 0, 0xFFFF), 16);
  bw.PutBits(2, 2);
  bw.PutBits(0, 2);
  bw.PutBits(0, 4);
  bw.PutBits(static_cast<uint32_t>(ptsDtsFlags_), 2);
  bw.PutBits(0, 6);
  bw.PutBits(static_cast<uint32_t>(pesHeaderDataLength_), 8);
  if (ptsDtsFlags_ & 2) {
    // The flags double as the prefix of the first stamp: 2 when it stands alone, 3 when a decoding
    // time follows with prefix 1.
    PutTimeStamp(bw, static_cast<uint32_t>(ptsDtsFlags_), SecondsTo90kHz(current_.pts + timeOffset_));
    if (ptsDtsFlags_ == 3) PutTimeStamp(bw, 1, SecondsTo90kHz(current_.dts + timeOffset_));
  }
  for (int i = 0; i < pesStuffing_; ++i) bw.PutBits(0xFF, 8);
  headerLength_ += bw.Length();
}

void MPEG2PSChunkWriter::WritePrivateHeader() {
  HeaderBitWriter bw;
  bw.Init(headerBuffer_ + headerLength_, kHeaderBufferSize - headerLength_, false);
  if (streamType_ == kStreamTypeLpcm) {
    bw.PutBits(static_cast<uint32_t>(subStreamId_), 8);
    PutLpcmFields(bw);
  } else if (streamType_ == kStreamTypeAc3) {
    bw.PutBits(static_cast<uint32_t>(subStreamId_), 8);
    bw.PutBits(static_cast<uint32_t>(frameHeaderCount_) & 0x1Fu, 8);
    // Counted from 1, the byte right after this field; 0 when no frame starts here.
    bw.PutBits(frameHeaderCount_ > 0 ? static_cast<uint32_t>(headerAccessUnitPointer_ + 1) : 0u, 16);
  }
  headerLength_ += bw.Length();
}

void MPEG2PSChunkWriter::PutLpcmFields(HeaderBitWriter& bw) const {
  bw.PutBits(static_cast<uint32_t>(frameHeaderCount_), 8);
  // Offsets count from 1 at the byte after this field. Three more header bytes come before the
  // payload, so a frame at payload offset 0 is written as 4.
  bw.PutBits(static_cast<uint32_t>(headerAccessUnitPointer_ + 4), 16);
  bw.PutBits(0, 3);  // emphasis, mute, reserved
  bw.PutBits(static_cast<uint32_t>(audioFrameNumber_), 5);
  bw.PutBits(0, 4);    // 16 bits, 48 kHz
  bw.PutBits(0x9, 4);  // reserved, stereo
  bw.PutBits(0x80, 8);
}

eVAV_Status MPEG2PSChunkWriter::WritePaddingPacket(int n) {
  // Here n is the full packet size with its 6-byte header. A smaller gap cannot hold that header,
  // so the packet grows by one pack and still ends on a pack boundary: with 2048-byte packs, 4
  // becomes 2052.
  if (n < 6) n += alignment_;
  uint8_t head[6] = {0, 0, 1, kStreamIdPadding, static_cast<uint8_t>((n - 6) >> 8), static_cast<uint8_t>(n - 6)};
  eVAV_Status st = WriteAll(head, 6);
  int left = n - 6;
  while (st == StatusSuccess && left > 0) {
    const int piece = left > 2048 ? 2048 : left;
    st = WriteAll(kPadding.bytes, piece);
    left -= piece;
  }
  return st;
}

// Tells how many payload bytes a pack could take now, or 0 when it has to wait. The capacity
// follows PrepareChunk but leaves out time stamps, so the pack itself may carry less.
int32_t MPEG2PSChunkWriter::ReadyPayload() {
  if (!headerBuffer_) return 0;
  const int32_t capacity = alignment_ - pendingSystemHeaderLength_ - packHeaderLength_ - 6 - privateHeaderLength_ - 3;
  const int64_t wanted = capacity + (streamType_ == kStreamTypeAc3 ? 4 : 0);
  ScopedMutexLock lock(&mutex_);
  if (queuedDescriptors_ == 0) return 0;
  if (queuedBytes_ >= wanted || endOfStream_) return static_cast<int32_t>(queuedBytes_ < capacity ? queuedBytes_ : capacity);
  if (chunkMask_ == 0) return 0;
  // A masked picture type may end the chunk early.
  lock.Unlock();
  ChunkDescriptor probe;
  probe.size = static_cast<int32_t>(wanted);
  if (GetChunk(&probe) != StatusSuccess) return 0;
  return probe.size < capacity ? probe.size : capacity;
}

// Writes a pack with a pack header and padding alone, taking nothing from the queue.
eVAV_Status MPEG2PSChunkWriter::WritePaddingPack() {
  if (!headerBuffer_ || packHeaderLength_ == 0) return StatusNotReady;
  const int pending = pendingSystemHeaderLength_;
  // Hiding the pending length keeps the system header out of this pack. It is restored before the
  // write, so even a failed write leaves the request for the next data pack.
  pendingSystemHeaderLength_ = 0;
  WritePackHeader();
  pendingSystemHeaderLength_ = pending;
  eVAV_Status st = WriteAll(headerBuffer_, headerLength_);
  if (st != StatusSuccess) return st;
  return WritePaddingPacket(alignment_ - headerLength_);
}

// Runs after the whole pack has been written. It commits the frame position that PrepareChunk
// calculated and releases the bytes used.
eVAV_Status MPEG2PSChunkWriter::FinishChunk() {
  if (systemHeaderInPack_) pendingSystemHeaderLength_ = 0;
  systemHeaderInPack_ = false;
  if (streamType_ == kStreamTypeLpcm) {
    // The frame number runs from 0 to 19, so 18 plus 7 frames becomes 5.
    audioFrameNumber_ = (audioFrameNumber_ + frameHeaderCount_) % 20;
    firstAccessUnitPointer_ = nextFirstAccessUnitPointer_;
    frameHeaderCount_ = 0;
  } else if (streamType_ == kStreamTypeAc3) {
    firstAccessUnitPointer_ = nextFirstAccessUnitPointer_;
    frameHeaderCount_ = 0;
  }
  ChunkDescriptor used;
  // consumedBytes_ can be one more than payloadBytes_: the dropped half sample at the end of an
  // LPCM stream must leave the queue too.
  used.size = consumedBytes_;
  return ReleaseChunk(&used);
}

eVAV_Status MPEG2PSChunkWriter::WriteChunk() {
  eVAV_Status st = PrepareChunk();
  if (st != StatusSuccess) return st;
  WritePackHeader();
  WritePesHeader();
  if (privateHeaderLength_ > 0) WritePrivateHeader();
  st = WriteAll(headerBuffer_, headerLength_);
  if (st != StatusSuccess) return st;
  if (streamType_ == kStreamTypeLpcm) {
    // Swapped into a scratch buffer so the queued bytes stay as they came.
    vk::swap_bytes16(scratch_, current_.data, static_cast<size_t>(payloadBytes_ / 2));
    st = WriteAll(scratch_, payloadBytes_);
  } else {
    st = WriteAll(current_.data, payloadBytes_);
  }
  if (st != StatusSuccess) return st;
  if (paddingLength_ > 0) {
    st = WritePaddingPacket(paddingLength_);
    if (st != StatusSuccess) return st;
  }
  return FinishChunk();
}

}  // namespace VAV
