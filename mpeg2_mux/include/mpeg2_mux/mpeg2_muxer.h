// The MPEG-2 systems multiplexer: one chunk writer per track, interleaving by
// decoding time, the system clock reference, program tables every 4.9 s and
// the choice of output (PES packs, program stream, transport stream,
// timestamped transport stream, elementary stream).
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "mux_common/muxer.h"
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
// System header repetition in program streams, seconds of clock.
inline constexpr double kTableInterval = 4.9;
// PAT and PMT repetition in transport streams (receivers joining wait at most this).
inline constexpr double kTsTableInterval = 0.4;
// Largest step between PCRs, and between SCRs, that the multiplexer lets happen.
inline constexpr double kPcrInterval = 0.07;
inline constexpr double kScrInterval = 0.6;
inline constexpr int32_t kNullPid = 0x1FFF;
// Every track can take at least one access unit of this size: the largest
// sample a multiplexer input queue hands over.
inline constexpr uint32_t kMinLargestSample = kLeastSampleRoom;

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

  int32_t TotalRate() const { return totalRate_; }
  MPEG2ChunkWriter* Writer(int track) const { return static_cast<MPEG2ChunkWriter*>(TrackBuffer(track)); }
  const PMTTableWriterParams* ProgramParams(int k) const {
    return (pmtParams_ && k >= 0 && k < programCount_) ? &pmtParams_[k] : nullptr;
  }
  // The multiplex rate the clock runs at (bytes/s), 0 before the first write.
  double MuxRate() const { return muxRate_; }
  // What the clock gives a track: the buffer it fills and how late it was.
  double TrackBufferSize(int track) const { return ValidClock(track) ? clocks_[track].bufferSize : 0; }
  double TimeOffset() const { return timeOffset_; }
  // Whether the output carries the track: one that ended without a sample
  // before the first write is left out while another track has samples.
  bool Carried(int track) const {
    return track >= 0 && static_cast<size_t>(track) < leftOut_.size() && !leftOut_[static_cast<size_t>(track)];
  }

 protected:
  // Normal: waits while a track has nothing to send. Room: writes only until
  // `roomTrack` can take `roomBytes`, passing over tracks without data.
  // Final: writes everything and ends the stream.
  enum class WriteMode { Normal, Room, Final };
  eVAV_Status InterleaveAndWrite(WriteMode mode, int roomTrack = -1, int64_t roomBytes = 0);
  eVAV_Status SetupTracks();
  // Stream ids, sub-stream ids, PIDs, the PCR track and the program's table
  // of the carried tracks, numbered as if the others had never been given.
  eVAV_Status NumberStreams();
  // At the first write: leaves out the tracks that ended without a sample
  // (`final`: every track has ended) and numbers the rest again.
  eVAV_Status LeaveOutEmptyTracks(bool final);

  // The clock: each track's elementary buffer (P-STD B_n, or T-STD TB_n and
  // B_n / MB_n+EB_n) filled by what was sent and emptied at decoding times.
  struct TrackClock {
    struct Unit {
      double due;      // decoding time, before the time offset
      double removal;  // when its bytes have surely left the buffer (LPCM: at its end)
      int64_t begin;   // cumulative committed bytes at the unit's start
      int64_t end;     // and at its end
      double shown;    // presentation time (the decoding time when it has none)
      double notBefore = -1.7e308;  // clock time before which it may not start
      // A frame coded as two field pictures: the bytes up to here (its
      // first field) leave at `due`, the rest at `removal`, a field later.
      // At most `begin` for a unit that leaves whole.
      int64_t firstFieldEnd = 0;
    };
    std::deque<Unit> pending;   // not yet completely sent
    std::deque<Unit> inBuffer;  // sent, waiting for their decoding time
    int64_t committed = 0;
    int64_t sent = 0;
    int64_t removed = 0;
    double rate = 0;        // bytes/s the clock plans for
    double bufferSize = 0;  // bytes
    double rx = 0;          // TB_n leak, bytes/s (transport streams)
    double tbLevel = 0;
    double tbTime = 0;
    double lead = 0;        // start lead the buffer allows, seconds
    // What the run shows of the track, for the word on late units.
    int units = 0;
    double firstDue = 0, lastDue = 0;  // decoding times of the first and last unit
    int64_t largest = 0;               // bytes of its largest unit
    double statedRate = 0;             // bit/s its sequence header states, 0 when none
    int lateUnits = 0;
    double worstLate = 0;  // seconds
    int64_t lostUnitEnd = -1;  // end of the unit found late whatever it gets
    double packetRate = 0;  // transport packets per second the mux rate plans for it
    double framePeriod = 0;  // MPEG-2 video: from the last sequence header, seconds
    // Transport streams: the units from the one shown last so far on
    // (committed bytes from `tailFrom`) wait until a later unit is shown
    // after them or the stream ends; then they go as late as they may.
    double lastShown = -1.7e308;
    int64_t tailFrom = 0;
  };
  bool ValidClock(int t) const { return t >= 0 && static_cast<size_t>(t) < clocks_.size(); }
  // Fails for a stream whose stated rate no level allows.
  eVAV_Status StartClock(bool final);
  // Program streams: every track's system header; other systems: nothing.
  eVAV_Status SetupSystemHeaders();
  void Retire(TrackClock& c);
  // Whether track i may send `*payload` bytes in a packet that starts now,
  // or the fewer bytes it leaves there; when not, *freeAt is when that may
  // change.
  bool Admits(int i, int32_t* payload, double* freeAt);
  // Whether track i's next unit will arrive after its decoding time even if
  // every packet from now on were its own, or (a picture) unless sound due
  // before it or soon after it is made late.
  bool BeyondSaving(int i);
  bool Lost(int i);
  // The word on the tracks whose units arrived after their decoding times.
  void NoteLateTracks();
  // "video", "LPCM audio", "AC-3 audio", "audio" or "data", for the notes.
  const char* TrackKind(int i) const;
  void Account(int i, int64_t consumed, double packetEnd);
  // Whether track i keeps the last units of its stream for the end (see TrackClock).
  bool HoldsTail(int i) const;
  // Whether track i's next unit is one it keeps back until the stream ends.
  bool HeldBack(int i) const;
  bool TailsEnded() const;
  // Once every track has ended: plans the units kept back to arrive
  // together at the stream's end, none after its decoding time.
  void PlanTails();
  // Transport packets a unit of `bytes` fills at most.
  static double UnitPackets(int64_t bytes);
  double PacketTime() const;
  eVAV_Status AdvanceTo(double t);
  eVAV_Status WriteDueTsOverheads();
  eVAV_Status WriteNullPacket();
  // `limit`: payload bytes the packet may carry at most, 0 for no limit.
  eVAV_Status WriteOnePacket(int i, int32_t limit);
  bool RoomFor(int track, int64_t bytes);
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

  std::vector<TrackClock> clocks_;
  struct SoundNeed {
    double due, packets;
  };
  std::vector<SoundNeed> soundNeeds_;  // BeyondSaving's scratch
  std::vector<bool> leftOut_;
  bool clockStarted_ = false;
  double now_ = 0.0;        // arrival time of the next byte, seconds
  double muxRate_ = 0.0;    // bytes/s
  double timeOffset_ = 0.0;
  double lastScrTime_ = 0.0;
  double lastPcrTime_ = 0.0;
  int pcrTrack_ = -1;
  bool lateNoted_ = false;
  bool tailsPlanned_ = false;
};

}  // namespace VAV
