// The MPEG-2 systems multiplexer: one chunk writer per track, interleaving by
// decoding time, the system clock reference, program tables every 4.9 s and
// the choice of output (PES packs, program stream, transport stream,
// timestamped transport stream, elementary stream).
#pragma once

#include <cstdint>

#include "mpeg2_mux/muxer.h"
#include "mpeg2_mux/psi_writer.h"
#include "mpeg2_mux/ts_writer.h"
#include "vav/sys_sync.h"

namespace VAV {

enum : int32_t {
  SystemTypePes = 4672,        // 0x1240: PES packets in packs
  SystemTypeProgram = 4736,    // 0x1280: program stream with system headers
  SystemTypeTransport = 4800,  // 0x12C0
  SystemTypeTimestamped = 4801,      // 0x12C1: 4-byte time before every packet
  SystemTypeTimestampedZero = 4802,  // 0x12C2: data packets' prefix 0
};

inline constexpr int32_t kPmtPid = 110;
inline constexpr int32_t kFirstElementaryPid = 112;
inline constexpr double kTableInterval = 4.9;
// Every track can take at least one access unit of this size: the largest
// sample a multiplexer input queue hands over.
inline constexpr uint32_t kMinLargestSample = 0x100000;

bool IsProgramStreamFamily(int32_t systemType);
bool IsTransportStreamFamily(int32_t systemType);
bool IsTimestampedFamily(int32_t systemType);
// ISO/IEC 13818-1 stream_type of a track, 255 when the output cannot carry it.
int32_t StreamTypeForTrack(const MuxerTrackRecord& record, int32_t systemType);

class MPEG2MuxerParams : public MuxerParams {
  VAV_IDENTITY(MPEG2MuxerParams, MuxerParams)

 public:
  uint8_t chunkMask = 0;
  double systemTimeDelay = 0.3;
  uint16_t alignment = 2048;
};

class MPEG2Muxer : public Muxer {
  VAV_IDENTITY(MPEG2Muxer, Muxer)

 public:
  MPEG2Muxer();
  ~MPEG2Muxer() override;

  eVAV_Status Shutdown() override;
  eVAV_Status Setup(MuxerParams* params) override;
  // Refusals (a unit too large, a unit without time) are also remembered and
  // reported by DrainAll.
  eVAV_Status SubmitSample(MediaData* sample, int track) override;
  eVAV_Status CommitTrackInput(MediaData* data, int track) override;
  eVAV_Status EndTrack(int track) override;
  // Writes out everything queued: StatusStreamFinished once every track is
  // done, or the first failure of a write (or refusal) of the run.
  eVAV_Status DrainAll() override;
  eVAV_Status PeekTrackTime(int track, double* time) override;
  virtual void Reserved(int32_t) {}

  int32_t SystemType() const { return systemType_; }
  int32_t TotalRate() const { return totalRate_; }
  MPEG2ChunkWriter* Writer(int track) const { return static_cast<MPEG2ChunkWriter*>(TrackBuffer(track)); }
  const PMTTableWriterParams* ProgramParams(int k) const {
    return (pmtParams_ && k >= 0 && k < programCount_) ? &pmtParams_[k] : nullptr;
  }
  const PATTableWriter* PatWriter() const { return patWriter_; }
  const PMTTableWriter* PmtWriter(int k) const {
    return (pmtWriters_ && k >= 0 && k < programCount_) ? pmtWriters_[k] : nullptr;
  }
  double LastSCR() const { return lastScr_; }
  eVAV_Status LatchedError() const { return latchedError_; }

 protected:
  eVAV_Status InterleaveAndWrite(bool final);
  eVAV_Status SetupTracks();
  void Latch(eVAV_Status st) {
    if (latchedError_ == StatusSuccess) latchedError_ = st;
  }

  MPEG2MuxerParams* own_ = nullptr;
  SysMutex writingMutex_;
  uint8_t stop_ = 0;
  int32_t totalRate_ = 0;
  double lastScr_ = 0.0;
  double lastTableTime_ = -5.0;
  PATTableWriterParams* patParams_ = nullptr;
  uint16_t* patPids_ = nullptr;
  PATTableWriter* patWriter_ = nullptr;
  int32_t programCount_ = 0;
  PMTTableWriterParams* pmtParams_ = nullptr;
  int32_t* pmtStreamTypes_ = nullptr;
  int32_t* pmtPids_ = nullptr;
  PMTTableWriter** pmtWriters_ = nullptr;

  int32_t systemType_ = 0;
  bool elementary_ = false;
  eVAV_Status latchedError_ = StatusSuccess;  // first failed write of the run
  eVAV_Status refusal_ = StatusSuccess;       // first refused access unit
  bool endCodeWritten_ = false;
};

}  // namespace VAV
