// Program Association and Program Map tables: each one transport packet,
// composed once with its CRC and rewritten with a new continuity counter.
#pragma once

#include <cstdint>

#include "mpeg2_mux/header_bit_writer.h"
#include "mpeg2_mux/ts_writer.h"

namespace VAV {

// Largest tables that fit one packet.
inline constexpr int kMaxPatPrograms = 42;
inline constexpr int kMaxPmtStreams = 33;

class PATTableWriterParams : public MPEG2ChunkWriterParams {
  VAV_IDENTITY(PATTableWriterParams, MPEG2ChunkWriterParams)

 public:
  int32_t programCount = 0;
  const uint16_t* pmtPids = nullptr;
};

class PMTTableWriterParams : public MPEG2ChunkWriterParams {
  VAV_IDENTITY(PMTTableWriterParams, MPEG2ChunkWriterParams)

 public:
  int32_t pmtPid = 0;
  int32_t programNumber = 0;
  int32_t streamCount = 0;
  const int32_t* streamTypes = nullptr;
  const int32_t* elementaryPids = nullptr;
  int32_t pcrPid = 0;
};

// Shared by both tables: the stored packet behind room for a time prefix.
class TableWriterBase : public MPEG2ChunkWriter {
  VAV_IDENTITY(TableWriterBase, MPEG2ChunkWriter)

 public:
  ~TableWriterBase() override;
  eVAV_Status Shutdown() override;
  // Writes the stored packet; only a packet that went out advances the counter.
  eVAV_Status WriteChunk() override;
  const uint8_t* Packet() const { return storage_ ? storage_ + kTtsPrefixSize : nullptr; }
  uint8_t ContinuityCounter() const { return continuityCounter_; }

 protected:
  virtual bool Timestamped() const { return false; }
  eVAV_Status AllocatePacket();
  // Packet header, pointer field and the section header up to last_section_number.
  static void PutSectionStart(HeaderBitWriter& bw, uint32_t pid, uint32_t tableId, int sectionLength,
                              uint32_t idField);
  // Appends the CRC_32 of section bytes [5, 5 + sectionBytes).
  void FinishSection(int sectionBytes);

  uint8_t continuityCounter_ = 0;
  uint8_t* storage_ = nullptr;  // prefix + packet
};

class PATTableWriter : public TableWriterBase {
  VAV_IDENTITY(PATTableWriter, TableWriterBase)

 public:
  ~PATTableWriter() override;
  eVAV_Status Setup(MediaReceiverParams* params) override;
  eVAV_Status Shutdown() override;

 private:
  int32_t programCount_ = 0;
  uint16_t* pmtPids_ = nullptr;
};

class PMTTableWriter : public TableWriterBase {
  VAV_IDENTITY(PMTTableWriter, TableWriterBase)

 public:
  ~PMTTableWriter() override;
  eVAV_Status Setup(MediaReceiverParams* params) override;
  eVAV_Status Shutdown() override;

 private:
  int32_t pmtPid_ = 0;
  int32_t programNumber_ = 0;
  int32_t streamCount_ = 0;
  int32_t* streamTypes_ = nullptr;
  int32_t* elementaryPids_ = nullptr;
  int32_t pcrPid_ = 0;
};

class TTSPATTableWriter : public PATTableWriter {
  VAV_IDENTITY(TTSPATTableWriter, PATTableWriter)

 protected:
  bool Timestamped() const override { return true; }
};

class TTSPMTTableWriter : public PMTTableWriter {
  VAV_IDENTITY(TTSPMTTableWriter, PMTTableWriter)

 protected:
  bool Timestamped() const override { return true; }
};

}  // namespace VAV
