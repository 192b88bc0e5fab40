// Program-stream packs: pack header, optional system header, one PES packet
// of the track (with the LPCM or AC-3 private header) and padding, every pack
// exactly the alignment size.
#pragma once

#include <cstdint>

#include "mpeg2_mux/chunk_writer.h"
#include "mpeg2_mux/header_bit_writer.h"
#include "vav/mpeg_codes.h"

namespace VAV {

inline constexpr int kHeaderBufferSize = 256;

class MPEG2PSChunkWriterParams : public MPEG2ChunkWriterParams {
  VAV_IDENTITY(MPEG2PSChunkWriterParams, MPEG2ChunkWriterParams)

 public:
  uint16_t alignment = 0;
  uint8_t packHeader = 0;
  int32_t streamId = 0;
  int32_t subStreamId = 0;
};

struct SystemHeaderInfo {
  int32_t rateBound = 0;  // bytes/s
  int32_t audioBound = 0;
  int32_t videoBound = 0;
  int32_t entryCount = 0;
  const int32_t* streamIds = nullptr;
  const int32_t* byteRates = nullptr;
};

// AC-3 syncframe size in bytes from the fifth header byte (fscod, frmsizecod);
// 0 for reserved codes.
int Ac3FrameBytes(uint8_t fscodFrmsizecod);

class MPEG2PSChunkWriter : public MPEG2ChunkWriter {
  VAV_IDENTITY(MPEG2PSChunkWriter, MPEG2ChunkWriter)

 public:
  MPEG2PSChunkWriter() = default;
  ~MPEG2PSChunkWriter() override;

  eVAV_Status Setup(MediaReceiverParams* params) override;
  eVAV_Status Shutdown() override;
  eVAV_Status WriteChunk() override;

  eVAV_Status SetupSystemHeader(const SystemHeaderInfo* info);
  void RequestSystemHeader();

  virtual eVAV_Status PrepareChunk();
  virtual void WritePackHeader();
  void WritePesHeader();
  virtual void WritePrivateHeader();
  eVAV_Status WritePaddingPacket(int n);
  // A pack of the alignment size holding only a padding packet, at the
  // writer's SCR: keeps the clock references coming while no track may send.
  eVAV_Status WritePaddingPack();
  int32_t ReadyPayload() override;
  // The next pack carries at most this many payload bytes, the rest of it
  // padding (0: as many as fit). Cut only where an access unit starts.
  void SetPayloadLimit(int32_t bytes) { payloadLimit_ = bytes; }

  // Numbers the stream again before its first pack.
  void SetStreamIds(int32_t streamId, int32_t subStreamId) {
    streamId_ = streamId;
    subStreamId_ = subStreamId;
  }
  int32_t StreamId() const { return streamId_; }
  int32_t SubStreamId() const { return subStreamId_; }
  uint16_t Alignment() const { return alignment_; }
  // For tests: what the last prepared chunk looks like.
  int32_t PesPacketLength() const { return pesPacketLength_; }
  int32_t PayloadCapacity() const { return payloadCapacity_; }
  int32_t PaddingLength() const { return paddingLength_; }
  int32_t PtsDtsFlags() const { return ptsDtsFlags_; }
  int32_t AudioFrameNumber() const { return audioFrameNumber_; }
  int32_t SystemHeaderBound(int i) const { return (i >= 0 && i < entryCount_) ? entryBounds_[i] : -1; }
  int32_t SystemHeaderScale(int i) const { return (i >= 0 && i < entryCount_) ? entryScales_[i] : -1; }

 protected:
  void FreeSystemHeader();
  // Applies what a successfully written chunk changes: private-header
  // counters, the pending system header, the consumed bytes.
  eVAV_Status FinishChunk();
  void ComputeLpcmFrames(int32_t payload);
  // The LPCM header after the sub-stream id (the whole header in a transport stream).
  void PutLpcmFields(HeaderBitWriter& bw) const;
  void ComputeAc3Frames(int32_t payload);
  // Payload bytes to write from the current chunk and bytes it consumes.
  int32_t payloadBytes_ = 0;
  int32_t consumedBytes_ = 0;
  int32_t payloadLimit_ = 0;

  ChunkDescriptor current_;
  uint16_t alignment_ = 0;
  uint8_t privateHeaderLength_ = 0;
  uint8_t* headerBuffer_ = nullptr;
  int headerLength_ = 0;
  int packHeaderLength_ = 0;
  int pendingSystemHeaderLength_ = 0;
  int systemHeaderLengthField_ = 0;
  int32_t rateBound_ = 0;
  int32_t audioBound_ = 0;
  int32_t videoBound_ = 0;
  int32_t entryCount_ = 0;
  int32_t* entryIds_ = nullptr;
  int32_t* entryScales_ = nullptr;
  int32_t* entryBounds_ = nullptr;
  int32_t streamId_ = 0;
  int32_t subStreamId_ = 0;
  int32_t firstAccessUnitPointer_ = 0;
  int32_t nextFirstAccessUnitPointer_ = 0;
  int32_t headerAccessUnitPointer_ = 0;  // what the private header of this chunk carries
  int32_t frameHeaderCount_ = 0;
  int32_t audioFrameNumber_ = 0;
  int32_t ptsDtsFlags_ = 0;
  int32_t pesPacketLength_ = 0;
  int32_t pesHeaderDataLength_ = 0;
  int32_t pesStuffing_ = 0;
  int32_t payloadCapacity_ = 0;
  int32_t paddingLength_ = 0;
  bool systemHeaderInPack_ = false;
  uint8_t* scratch_ = nullptr;  // byte-swapped LPCM payload
  int scratchSize_ = 0;
};

}  // namespace VAV
