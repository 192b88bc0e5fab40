/*
 * Splits the units at the head of the queue into fixed-size transport packets, one for each
 * WriteChunk call. PrepareChunk sizes the packet, ComposePacket builds it in headerBuffer_ behind
 * room for a time prefix, and the virtual WritePacket sends it with or without that prefix.
 * payloadStart_ links the calls: it is 1 for the first packet of a unit, which carries the PES
 * header, and ReleaseChunk sets it again when the unit is used up.
 */
#include "mpeg2_mux/ts_writer.h"

#include "vk/memory.h"

namespace VAV {

void PutTimePrefix(uint8_t* out, double seconds) {
  // Keeps the low 32 bits of the 27 MHz time, which wrap after about 159 seconds. They are stored
  // high byte first.
  const uint32_t t = static_cast<uint32_t>(static_cast<uint64_t>(SecondsTo27MHz(seconds, false)));
  out[0] = static_cast<uint8_t>(t >> 24);
  out[1] = static_cast<uint8_t>(t >> 16);
  out[2] = static_cast<uint8_t>(t >> 8);
  out[3] = static_cast<uint8_t>(t);
}

MPEG2TSChunkWriter::~MPEG2TSChunkWriter() { static_cast<void>(MPEG2TSChunkWriter::Shutdown()); }  // cannot fail

// Runs the program stream set-up for the buffers and common fields, then overrides the layout, so
// these assignments must follow the base call.
eVAV_Status MPEG2TSChunkWriter::Setup(MediaReceiverParams* params) {
  static_cast<void>(MPEG2TSChunkWriter::Shutdown());  // clears a previous set-up; cannot fail
  eVAV_Status st = MPEG2PSChunkWriter::Setup(params);
  if (st != StatusSuccess) return st;
  auto* p = MPEG2TSChunkWriterParams::CheckedCast(params);
  if (!p) return StatusNullArgument;
  pid_ = p->pid & 0x1FFF;
  pcrFlag_ = p->pcrFlag;
  payloadStart_ = 1;
  packHeaderLength_ = 0;
  pendingSystemHeaderLength_ = 0;
  // One byte less than in a program stream, because the sub-stream id is left out.
  privateHeaderLength_ = streamType_ == kStreamTypeLpcm ? 6 : 0;
  continuityCounter_ = 0;
  lastPcr_ = pendingPcr_ = 0.0;
  pcrInPacket_ = 0;
  adaptationFieldControl_ = 1;
  adaptationFieldLength_ = adaptationStuffing_ = 0;
  return StatusSuccess;
}

eVAV_Status MPEG2TSChunkWriter::Shutdown() {
  static_cast<void>(MPEG2PSChunkWriter::Shutdown());  // only frees, cannot fail
  pid_ = 0;
  pcrFlag_ = 0;
  lastPcr_ = pendingPcr_ = 0.0;
  pcrInPacket_ = 0;
  payloadStart_ = 1;
  continuityCounter_ = 0;
  adaptationFieldControl_ = 1;
  adaptationFieldLength_ = adaptationStuffing_ = 0;
  return StatusSuccess;
}

eVAV_Status MPEG2TSChunkWriter::ReleaseChunk(ChunkDescriptor* used) {
  if (!used) return StatusNullArgument;
  {
    ScopedMutexLock lock(&mutex_);
    const ChunkDescriptor* h = Head();
    // Using up all that is left of the head unit means the next packet begins a new one. The
    // comparison has to precede the base call, which gives those bytes back.
    if (h && used->size == h->size) payloadStart_ = 1;
  }
  return MPEG2PSChunkWriter::ReleaseChunk(used);
}

// Sizes one packet from the head unit alone, so a packet does not mix two units. Nothing is
// consumed here, and a failed write can be followed by the same packet again.
eVAV_Status MPEG2TSChunkWriter::PrepareChunk() {
  if (!headerBuffer_) return StatusNotReady;
  ptsDtsFlags_ = pesPacketLength_ = pesHeaderDataLength_ = pesStuffing_ = 0;
  adaptationFieldControl_ = 1;
  adaptationFieldLength_ = 0;
  pcrInPacket_ = 0;
  adaptationStuffing_ = 0;
  paddingLength_ = 0;
  {
    ScopedMutexLock lock(&mutex_);
    const ChunkDescriptor* h = Head();
    // An empty queue is final once the stream has ended; before that, the caller should supply
    // more data.
    if (!h) return EndOfStream() ? StatusStreamFinished : StatusNeedMoreData;
    current_ = *h;
  }
  const bool lpcm = streamType_ == kStreamTypeLpcm;
  int32_t room = kTsPacketSize - 4;
  int32_t capacity = room;
  // Private streams go out without a PES header, though their first packet still has its start
  // flag set.
  const bool pesStart = payloadStart_ && streamType_ != kStreamTypePrivate;
  if (pesStart) {
    if (pcrFlag_) {
      pcrInPacket_ = 1;
      adaptationFieldControl_ = 3;
      // The field takes 8 bytes: its length byte, a flag byte and 6 bytes of PCR. The length does
      // not count itself, hence 7.
      adaptationFieldLength_ = 7;
      pendingPcr_ = nextPcr_;
      room = kTsPacketSize - 4 - 8;
    }
    if (current_.pts >= 0) {
      ptsDtsFlags_ = 2;
      pesHeaderDataLength_ = 5;
      if (current_.dts >= 0 && current_.dts + timeOffset_ > 0) {
        ptsDtsFlags_ = 3;
        pesHeaderDataLength_ = 10;
      }
    }
    // LPCM carries whole 16-bit samples; a trailing odd byte is not sent.
    const int64_t pesBytes = lpcm ? (current_.size & ~1) : current_.size;
    const int64_t length = privateHeaderLength_ + pesBytes + pesHeaderDataLength_ + 3;
    // A length that does not fit 16 bits is written as 0, which MPEG-2 reads as unbounded.
    pesPacketLength_ = length > 65535 ? 0 : static_cast<int32_t>(length);
    // Frames are counted over the whole unit, not this packet, since the LPCM header appears once
    // in each PES packet.
    if (lpcm) ComputeLpcmFrames(static_cast<int32_t>(pesBytes));
    capacity = room - privateHeaderLength_ - pesHeaderDataLength_ - 9;
  }
  int32_t payload = current_.size < capacity ? current_.size : capacity;
  int32_t consumed = payload;
  if (lpcm && (payload & 1)) {
    --payload;
    if (consumed == current_.size) {
      // the odd last byte of the unit is half a sample: consumed, not sent
    } else {
      // An odd byte in mid-unit stays queued: with room for 159, 158 bytes are sent and consumed.
      // At the end of a unit with 101 left, 100 are sent and 101 consumed.
      consumed = payload;
    }
  }
  const int32_t d = capacity - payload;
  // Transport packets have a fixed size, so missing payload is made up by the adaptation field. An
  // existing PCR field grows by d. A new one spends a byte on its length and one on flags: d = 10
  // gives length 9 and 8 stuffing bytes, while d = 1 gives a lone length byte of 0.
  if (d > 0) {
    if (adaptationFieldControl_ == 3) {
      adaptationFieldLength_ = static_cast<uint8_t>(adaptationFieldLength_ + d);
      adaptationStuffing_ = static_cast<uint8_t>(d);
    } else {
      adaptationFieldControl_ = 3;
      adaptationFieldLength_ = static_cast<uint8_t>(d - 1);
      adaptationStuffing_ = static_cast<uint8_t>(d >= 2 ? d - 2 : 0);
    }
  }
  payloadBytes_ = payload;
  consumedBytes_ = consumed;
  payloadCapacity_ = payload;
  return StatusSuccess;
}

int32_t MPEG2TSChunkWriter::ReadyPayload() {
  // Calls the common base version directly, bypassing the program stream rules for pack size. The
  // limit does not allow for PES or adaptation bytes.
  const int32_t n = MPEG2ChunkWriter::ReadyPayload();
  return n < kTsPacketSize - 4 ? n : kTsPacketSize - 4;
}

// Sends a packet with a PCR and no payload. It builds in headerBuffer_ and overwrites whatever was
// composed there.
eVAV_Status MPEG2TSChunkWriter::WritePcrPacket(double pcr) {
  if (!headerBuffer_) return StatusNotReady;
  uint8_t* p = headerBuffer_ + kTtsPrefixSize;
  HeaderBitWriter bw;
  bw.Init(p, kTsPacketSize, false);
  bw.PutBits(0x47, 8);
  bw.PutBits(0, 3);
  bw.PutBits(static_cast<uint32_t>(pid_), 13);
  bw.PutBits(0, 2);
  bw.PutBits(2, 2);  // adaptation field only
  // A packet without payload must not advance the counter, so it repeats the last number sent:
  // adding 15 modulo 16 steps back by one, and 0 becomes 15.
  bw.PutBits((continuityCounter_ + 15u) & 0x0Fu, 4);
  bw.PutBits(kTsPacketSize - 5, 8);
  bw.PutBits(0x10, 8);  // PCR_flag
  uint64_t base = 0;
  uint32_t ext = 0;
  SplitClock27(SecondsTo27MHz(pcr, true), &base, &ext);
  // The 33-bit base goes out as 32 bits and then 1, because PutBits takes its value as 32 bits.
  bw.PutBits(static_cast<uint32_t>(base >> 1), 32);
  bw.PutBits(static_cast<uint32_t>(base & 1), 1);
  bw.PutBits(0x3F, 6);
  bw.PutBits(ext, 9);
  const int used = bw.Length();
  vk::fill_bytes(p + used, 0xFF, static_cast<size_t>(kTsPacketSize - used));
  headerLength_ = kTtsPrefixSize + kTsPacketSize;
  const eVAV_Status st = WritePacket();
  if (st == StatusSuccess) lastPcr_ = pcr;
  return st;
}

void MPEG2TSChunkWriter::WriteTsHeader() {
  HeaderBitWriter bw;
  bw.Init(headerBuffer_ + kTtsPrefixSize, kTsPacketSize, false);
  bw.PutBits(0x47, 8);
  bw.PutBits(0, 1);
  bw.PutBits(payloadStart_ ? 1 : 0, 1);
  bw.PutBits(0, 1);
  bw.PutBits(static_cast<uint32_t>(pid_), 13);
  bw.PutBits(0, 2);
  bw.PutBits(adaptationFieldControl_, 2);
  bw.PutBits(continuityCounter_, 4);
  if (adaptationFieldControl_ == 3) {
    bw.PutBits(adaptationFieldLength_, 8);
    // With a length of 0 the field is its length byte alone, and a flag byte would push the
    // payload out of place.
    if (adaptationFieldLength_ > 0) {
      bw.PutBits(0, 3);
      bw.PutBits(pcrInPacket_, 1);
      bw.PutBits(0, 4);
      if (pcrInPacket_) {
        uint64_t base = 0;
        uint32_t ext = 0;
        SplitClock27(SecondsTo27MHz(pendingPcr_, true), &base, &ext);
        bw.PutBits(static_cast<uint32_t>(base >> 1), 32);
        bw.PutBits(static_cast<uint32_t>(base & 1), 1);
        bw.PutBits(0x3F, 6);
        bw.PutBits(ext, 9);
      }
      for (int i = 0; i < adaptationStuffing_; ++i) bw.PutBits(0xFF, 8);
    }
  }
  // Includes the prefix room, so it is an offset into headerBuffer_ and not the size of the packet
  // header.
  headerLength_ = kTtsPrefixSize + bw.Length();
}

void MPEG2TSChunkWriter::WritePrivateHeader() {
  if (streamType_ != kStreamTypeLpcm) return;
  HeaderBitWriter bw;
  bw.Init(headerBuffer_ + headerLength_, kHeaderBufferSize - headerLength_, false);
  PutLpcmFields(bw);
  headerLength_ += bw.Length();
}

eVAV_Status MPEG2TSChunkWriter::ComposePacket() {
  WriteTsHeader();
  const bool pesStart = payloadStart_ && streamType_ != kStreamTypePrivate;
  if (pesStart) {
    WritePesHeader();
    if (privateHeaderLength_ > 0) WritePrivateHeader();
  }
  // Checks that the headers written match the sizes from PrepareChunk. It comes before the copy,
  // so a mismatch cannot push the payload past the end of the packet.
  if (headerLength_ + payloadBytes_ != kTtsPrefixSize + kTsPacketSize) return StatusGeneralError;
  uint8_t* out = headerBuffer_ + headerLength_;
  if (streamType_ == kStreamTypeLpcm) {
    vk::swap_bytes16(out, current_.data, static_cast<size_t>(payloadBytes_ / 2));
  } else if (payloadBytes_ > 0) {
    vk::copy_bytes(out, current_.data, static_cast<size_t>(payloadBytes_));
  }
  return StatusSuccess;
}

eVAV_Status MPEG2TSChunkWriter::WritePacket() { return WriteAll(headerBuffer_ + kTtsPrefixSize, kTsPacketSize); }

// Fills the room in front of the packet with the current scr_ and sends both in one write.
// WritePcrPacket also comes through here, so its packets get a prefix as well.
eVAV_Status MPEG2TTSChunkWriter::WritePacket() {
  PutTimePrefix(headerBuffer_, scr_);
  return WriteAll(headerBuffer_, kTtsPrefixSize + kTsPacketSize);
}

eVAV_Status MPEG2TSChunkWriter::WriteChunk() {
  eVAV_Status st = PrepareChunk();
  if (st != StatusSuccess) return st;
  st = ComposePacket();
  if (st != StatusSuccess) return st;
  st = WritePacket();
  if (st != StatusSuccess) return st;
  // Only a packet that went out moves the counters on.
  continuityCounter_ = static_cast<uint8_t>((continuityCounter_ + 1) & 0x0F);
  if (pcrInPacket_) lastPcr_ = pendingPcr_;
  // ComputeLpcmFrames ran for the packet that opened the unit, so the frame position is committed
  // with that packet and not again for the rest.
  if (payloadStart_ && streamType_ == kStreamTypeLpcm) {
    audioFrameNumber_ = (audioFrameNumber_ + frameHeaderCount_) % 20;
    firstAccessUnitPointer_ = nextFirstAccessUnitPointer_;
    frameHeaderCount_ = 0;
  }
  // Must come before ReleaseChunk, which sets the flag back to 1 when this packet finished the
  // unit. In the other order, a new unit would start without a PES header.
  payloadStart_ = 0;
  ChunkDescriptor used;
  used.size = consumedBytes_;
  return ReleaseChunk(&used);
}

}  // namespace VAV
