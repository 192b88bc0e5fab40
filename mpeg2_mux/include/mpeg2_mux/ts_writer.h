// Transport-stream packetisation of one track: 188-byte packets, the PES
// header (and on the PCR track a PCR) in the packet that starts an access
// unit, adaptation-field stuffing in the last one. The timestamped variant
// puts a 4-byte 27 MHz time before every packet.
#pragma once

#include <cstdint>

#include "mpeg2_mux/ps_writer.h"

namespace VAV {

inline constexpr int kTsPacketSize = 188;
inline constexpr int kTtsPrefixSize = 4;

class MPEG2TSChunkWriterParams : public MPEG2PSChunkWriterParams {
  VAV_IDENTITY(MPEG2TSChunkWriterParams, MPEG2PSChunkWriterParams)

 public:
  int32_t pid = 0;
  uint8_t pcrFlag = 0;
};

// Writes the low 32 bits of the clock in 27 MHz ticks, most significant first.
void PutTimePrefix(uint8_t* out, double seconds);

class MPEG2TSChunkWriter : public MPEG2PSChunkWriter {
  VAV_IDENTITY(MPEG2TSChunkWriter, MPEG2PSChunkWriter)

 public:
  MPEG2TSChunkWriter() = default;
  ~MPEG2TSChunkWriter() override;

  eVAV_Status Setup(MediaReceiverParams* params) override;
  eVAV_Status Shutdown() override;
  eVAV_Status ReleaseChunk(ChunkDescriptor* used) override;
  eVAV_Status WriteChunk() override;
  eVAV_Status PrepareChunk() override;
  void WritePackHeader() override { WriteTsHeader(); }
  void WritePrivateHeader() override;
  void WriteTsHeader();
  int32_t ReadyPayload() override;
  // The PCR the next packet carries when it starts an access unit of the PCR
  // track: the time its PCR byte arrives.
  void SetNextPcr(double seconds) { nextPcr_ = seconds; }
  // Whether the last packet written carried a PCR.
  bool PcrInLastPacket() const { return pcrInPacket_ != 0; }
  // An adaptation-field-only packet on this PID carrying `pcr`, for when the
  // PCR track has nothing to send; the continuity counter does not move.
  eVAV_Status WritePcrPacket(double pcr);

  // Numbers the stream again before its first packet.
  void SetPid(int32_t pid, bool pcr) {
    pid_ = pid & 0x1FFF;
    pcrFlag_ = pcr ? 1 : 0;
  }
  int32_t Pid() const { return pid_; }
  uint8_t ContinuityCounter() const { return continuityCounter_; }
  // The packet composed by the last WriteChunk (prefix first).
  const uint8_t* Packet() const { return headerBuffer_; }

 protected:
  // Writes the composed packet; the timestamped variant adds its prefix.
  virtual eVAV_Status WritePacket();
  // Composes the whole packet at headerBuffer_ + kTtsPrefixSize.
  eVAV_Status ComposePacket();

  int32_t pid_ = 0;
  uint8_t pcrFlag_ = 0;
  double lastPcr_ = 0.0;
  double pendingPcr_ = 0.0;
  double nextPcr_ = 0.0;
  uint8_t pcrInPacket_ = 0;
  uint8_t payloadStart_ = 1;
  uint8_t continuityCounter_ = 0;
  uint8_t adaptationFieldControl_ = 1;
  uint8_t adaptationFieldLength_ = 0;
  uint8_t adaptationStuffing_ = 0;
};

class MPEG2TTSChunkWriter : public MPEG2TSChunkWriter {
  VAV_IDENTITY(MPEG2TTSChunkWriter, MPEG2TSChunkWriter)

 protected:
  eVAV_Status WritePacket() override;
};

}  // namespace VAV
