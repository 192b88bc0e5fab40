/*
 * Prepares a single transport packet holding a PAT or PMT section and sends it again on each
 * WriteChunk call. Setup copies the caller's lists, allocates storage_, writes the section and
 * closes it with a CRC. After that, WriteChunk changes just the continuity counter and, for
 * time-stamped output, the prefix in front of the packet. Setup must succeed before the first
 * write.
 */
#include "mpeg2_mux/psi_writer.h"

#include <new>

#include "mpeg2_mux/header_bit_writer.h"
#include "vk/memory.h"

namespace VAV {

TableWriterBase::~TableWriterBase() { static_cast<void>(TableWriterBase::Shutdown()); }  // cannot fail

// Clearing storage_ is what makes WriteChunk report StatusNotReady until the next Setup.
eVAV_Status TableWriterBase::Shutdown() {
  static_cast<void>(MPEG2ChunkWriter::Shutdown());  // only frees, cannot fail
  if (storage_) vk::free_aligned(storage_);
  storage_ = nullptr;
  continuityCounter_ = 0;
  return StatusSuccess;
}

// The 0xFF fill serves as the stuffing after the section, so nothing has to be written behind the
// CRC. The room in front of the packet is for the time prefix.
eVAV_Status TableWriterBase::AllocatePacket() {
  storage_ = static_cast<uint8_t*>(vk::alloc_aligned(kTtsPrefixSize + kTsPacketSize, 32));
  if (!storage_) return StatusOutOfMemory;
  vk::fill_bytes(storage_, 0xFF, kTtsPrefixSize + kTsPacketSize);
  return StatusSuccess;
}

// Writes 13 bytes: a 4-byte packet header, the pointer field and the first 8 bytes of the section.
// The section therefore begins at packet offset 5, which FinishSection relies on.
void TableWriterBase::PutSectionStart(HeaderBitWriter& bw, uint32_t pid, uint32_t tableId, int sectionLength,
                                      uint32_t idField) {
  bw.PutBits(0x47, 8);
  bw.PutBits(0, 1);
  bw.PutBits(1, 1);  // payload_unit_start_indicator
  bw.PutBits(0, 1);
  bw.PutBits(pid, 13);
  bw.PutBits(0x10, 8);  // payload only, counter 0
  bw.PutBits(0, 8);     // pointer_field
  bw.PutBits(tableId, 8);
  bw.PutBits(1, 1);  // section_syntax_indicator
  bw.PutBits(0, 1);
  bw.PutBits(3, 2);
  // Counts the bytes after this field, including the 4 CRC bytes.
  bw.PutBits(static_cast<uint32_t>(sectionLength), 12);
  bw.PutBits(idField, 16);  // transport_stream_id or program_number
  bw.PutBits(0xC1, 8);      // version 0, current
  bw.PutBits(0, 8);         // section_number
  bw.PutBits(0, 8);         // last_section_number
}

// sectionBytes runs from the table id up to the CRC, so it is one less than the section length: 3
// bytes come before that count and the 4 CRC bytes are left out. The CRC is stored high byte
// first.
void TableWriterBase::FinishSection(int sectionBytes) {
  uint8_t* packet = storage_ + kTtsPrefixSize;
  const uint32_t crc = vk::crc32_mpeg2(packet + 5, static_cast<size_t>(sectionBytes));
  uint8_t* at = packet + 5 + sectionBytes;
  at[0] = static_cast<uint8_t>(crc >> 24);
  at[1] = static_cast<uint8_t>(crc >> 16);
  at[2] = static_cast<uint8_t>(crc >> 8);
  at[3] = static_cast<uint8_t>(crc);
}

eVAV_Status TableWriterBase::WriteChunk() {
  if (!storage_) return StatusNotReady;
  eVAV_Status st;
  if (Timestamped()) {
    PutTimePrefix(storage_, scr_);
    st = WriteAll(storage_, kTtsPrefixSize + kTsPacketSize);
  } else {
    st = WriteAll(storage_ + kTtsPrefixSize, kTsPacketSize);
  }
  if (st != StatusSuccess) return st;
  // The counter advances after a successful write, so a failed packet is repeated under the same
  // number. It wraps from 15 to 0.
  continuityCounter_ = static_cast<uint8_t>((continuityCounter_ + 1) & 0x0F);
  HeaderBitWriter bw;
  bw.Init(storage_ + kTtsPrefixSize, kTsPacketSize, false);
  // Skipping 28 bits reaches the low half of the fourth header byte. The CRC does not cover the
  // packet header, so the section stays valid.
  bw.SkipBits(28);
  bw.PutBits(continuityCounter_, 4);
  return StatusSuccess;
}

PATTableWriter::~PATTableWriter() { static_cast<void>(PATTableWriter::Shutdown()); }  // cannot fail

eVAV_Status PATTableWriter::Shutdown() {
  static_cast<void>(TableWriterBase::Shutdown());  // only frees, cannot fail
  delete[] pmtPids_;
  pmtPids_ = nullptr;
  programCount_ = 0;
  return StatusSuccess;
}

// Builds the table from copies, so the caller's PID list is not needed afterwards. A list that is
// missing, empty or longer than kMaxPatPrograms is refused before anything is allocated.
eVAV_Status PATTableWriter::Setup(MediaReceiverParams* params) {
  static_cast<void>(PATTableWriter::Shutdown());  // clears a previous set-up; cannot fail
  auto* p = PATTableWriterParams::CheckedCast(params);
  if (!p || !p->dataWriter || !p->pmtPids) return StatusNullArgument;
  if (p->programCount < 1 || p->programCount > kMaxPatPrograms) return StatusInvalidSettings;
  pmtPids_ = new (std::nothrow) uint16_t[p->programCount];
  if (!pmtPids_) return StatusOutOfMemory;
  programCount_ = p->programCount;
  for (int i = 0; i < programCount_; ++i) pmtPids_[i] = p->pmtPids[i];
  dataWriter_ = p->dataWriter;
  if (AllocatePacket() != StatusSuccess) return StatusOutOfMemory;

  HeaderBitWriter bw;
  bw.Init(storage_ + kTtsPrefixSize, kTsPacketSize, false);
  // The length is 5 remaining header bytes, 4 for each program and 4 for the CRC. Two programs
  // give 17, and FinishSection gets 16.
  PutSectionStart(bw, 0, 0x00, 4 * programCount_ + 9, 0);
  for (int k = 0; k < programCount_; ++k) {
    // Program numbers follow the list order from 1, because 0 is reserved for the network PID. The
    // PMT for the first PID must therefore carry program number 1.
    bw.PutBits(static_cast<uint32_t>(k + 1), 16);
    bw.PutBits(7, 3);
    bw.PutBits(pmtPids_[k], 13);
  }
  FinishSection(4 * programCount_ + 8);
  return StatusSuccess;
}

PMTTableWriter::~PMTTableWriter() { static_cast<void>(PMTTableWriter::Shutdown()); }  // cannot fail

eVAV_Status PMTTableWriter::Shutdown() {
  static_cast<void>(TableWriterBase::Shutdown());  // only frees, cannot fail
  delete[] streamTypes_;
  delete[] elementaryPids_;
  streamTypes_ = elementaryPids_ = nullptr;
  pmtPid_ = programNumber_ = streamCount_ = pcrPid_ = 0;
  return StatusSuccess;
}

// Works like the PAT set-up with two parallel arrays, where index i describes one stream in both.
// If one allocation fails, the other array stays owned until the next Setup, Shutdown or
// destruction.
eVAV_Status PMTTableWriter::Setup(MediaReceiverParams* params) {
  static_cast<void>(PMTTableWriter::Shutdown());  // clears a previous set-up; cannot fail
  auto* p = PMTTableWriterParams::CheckedCast(params);
  if (!p || !p->dataWriter || !p->streamTypes || !p->elementaryPids) return StatusNullArgument;
  if (p->streamCount < 1 || p->streamCount > kMaxPmtStreams) return StatusInvalidSettings;
  streamTypes_ = new (std::nothrow) int32_t[p->streamCount];
  elementaryPids_ = new (std::nothrow) int32_t[p->streamCount];
  if (!streamTypes_ || !elementaryPids_) return StatusOutOfMemory;
  streamCount_ = p->streamCount;
  for (int i = 0; i < streamCount_; ++i) {
    streamTypes_[i] = p->streamTypes[i];
    elementaryPids_[i] = p->elementaryPids[i];
  }
  pmtPid_ = p->pmtPid;
  programNumber_ = p->programNumber;
  pcrPid_ = p->pcrPid;
  dataWriter_ = p->dataWriter;
  if (AllocatePacket() != StatusSuccess) return StatusOutOfMemory;

  HeaderBitWriter bw;
  bw.Init(storage_ + kTtsPrefixSize, kTsPacketSize, false);
  // The length is 5 remaining header bytes, 4 for the PCR PID and program info length, 5 for each
  // stream and 4 for the CRC. Two streams give 23.
  PutSectionStart(bw, static_cast<uint32_t>(pmtPid_), 0x02, 5 * streamCount_ + 13,
                  static_cast<uint32_t>(programNumber_));
  bw.PutBits(7, 3);
  bw.PutBits(static_cast<uint32_t>(pcrPid_), 13);
  bw.PutBits(0xF, 4);
  // A program info length of 0 means that no descriptors come before the stream list.
  bw.PutBits(0, 12);
  for (int i = 0; i < streamCount_; ++i) {
    bw.PutBits(static_cast<uint32_t>(streamTypes_[i]), 8);
    bw.PutBits(7, 3);
    bw.PutBits(static_cast<uint32_t>(elementaryPids_[i]), 13);
    bw.PutBits(0xF, 4);
    // Each entry also ends with an empty descriptor length, which keeps it at 5 bytes as the
    // section length assumes.
    bw.PutBits(0, 12);
  }
  FinishSection(5 * streamCount_ + 12);
  return StatusSuccess;
}

}  // namespace VAV
