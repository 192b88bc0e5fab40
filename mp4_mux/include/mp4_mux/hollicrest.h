// Hollicrest: the MP4 multiplexer. Takes timed samples per track, interleaves
// them by time, records every sample in its track's table (time scale 48000),
// captures the codec configuration from the first samples, and writes one of
// three layouts: direct (media data, then the movie box), temporary-file (the
// movie box first, media data copied from a temporary file) or fragmented.
//
// A sample's start time is its presentation time; its auxiliary start time,
// when set, is its decoding time (else both are the same).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mp4_mux/boxes.h"
#include "mp4_mux/codec_config.h"
#include "mux_common/muxer.h"
#include "vav/sys_sync.h"

namespace VAV {

// Option flags of MuxerParams::flags.
enum : int32_t {
  Mp4FragmentByCount = 0x40,   // cut at a key frame after more than 10 samples of the track
  Mp4FragmentBySize = 0x80,    // cut at a key frame once the header estimate reaches the limit
  Mp4TempFileMode = 0x100,     // movie box first; media through temporary files
  // The video's presentation times carry a reordering delay of the caller's
  // own making (the filter's synthetic stamps): tracks line up by their first
  // decoding times and the delay is taken off by the video's edit. Clear:
  // the times are real and tracks line up by presentation time.
  Mp4LineUpByDecoding = 0x200,
  Mp4PassH264 = 0x1000,        // H.264 arrives length-prefixed; first unit = avcC record
  Mp4PassAac = 0x10000,        // AAC arrives raw; first frame = decoder specific info
};

inline constexpr uint32_t kStreamCodeMpeg2VideoMp4 = 97;

class TempMedia;

struct Mp4SampleRecord {
  uint64_t offset;    // in the segment's media data (or the track's temporary file)
  int64_t pts;        // 1/48000 s
  int64_t dts;
  uint32_t duration;  // 0 until known
  uint32_t size;
  uint8_t kind;       // 0 none, 1 key, 2 P, 3 B, 4 S
};

class Hollicrest : public Muxer {
  VAV_IDENTITY(Hollicrest, Muxer)

 public:
  static Hollicrest* Create();
  Hollicrest();
  ~Hollicrest() override;

  eVAV_Status Shutdown() override;
  eVAV_Status Setup(MuxerParams* params) override;
  eVAV_Status CommitTrackInput(MediaData* data, int track) override;
  // As the base, but the auxiliary (decoding) time travels with the sample.
  eVAV_Status SubmitSample(MediaData* sample, int track) override;
  eVAV_Status EndTrack(int track) override;
  eVAV_Status DrainAll() override;
  eVAV_Status PeekTrackTime(int track, double* time) override;

  eVAV_Status SetFragmentLimits(uint32_t first, uint32_t later);
  // The folder where the media data waits while the movie box is built: the
  // output's own, so that the data fills the file system the output goes to
  // (a full one is noticed at once, not after the whole clip) and no other.
  // Empty: the system's temporary folder. Set before Setup.
  void SetTempFolder(const std::string& folder) { tempPlace_.folder = folder; }
  // errno of the first failure to create or write the temporary media data
  // (0: none), with the folder it was in.
  int TempFileError(std::string* folder) const;

  // For tests and tools.
  uint64_t HeaderEstimate() const { return headerEstimate_; }
  // Exact size of the movie box the closing step writes (without mvex).
  uint64_t LastMoovSize() const { return lastMoovSize_; }
  uint32_t FragmentsWritten() const { return sequenceNumber_; }
  // StatusCannotHandle for a track whose stream could not be described (it is
  // left out of the file; its samples are refused), else StatusSuccess.
  eVAV_Status TrackStatus(int track) const;

 private:
  struct Track;

  eVAV_Status SetupTracks(MuxerParams* params);
  eVAV_Status WriteFrames(bool final);
  eVAV_Status WriteFramesLocked(bool final);
  eVAV_Status Fail(eVAV_Status st);
  int PickEarliestTrackFrame() const;
  eVAV_Status OpenOutput();
  bool IsFragmentBoundary(const MediaData& sample, int t);
  int GetFrameKind(const MediaData& sample, int t, bool converted) const;
  eVAV_Status CaptureVideoConfig(MediaData* sample, int t, bool* drop);
  eVAV_Status CaptureAudioConfig(MediaData* sample, int t, bool* drop);
  void DescribeAac(int t, const AdtsFixedHeader* h, const uint8_t* raw, size_t rawSize);
  eVAV_Status WriteAdtsFrames(const MediaData& sample, int t);
  eVAV_Status WriteSample(const MediaData& sample, int t);
  void AddSampleEntry(const MediaData& sample, int t, uint64_t offset);
  void FinishTrack(int t);
  uint32_t DefaultDuration(int t) const;
  void FixLastDuration(int t, int64_t nextDts);
  eVAV_Status StartFragment(int t, int64_t nextDts);
  // Once: which tracks the file holds (TracksLeftOut) and their track IDs.
  void SettleTracks();
  int TrackOfId(uint32_t id) const;  // the track with that ID in the file
  int CountedTracks() const;  // in the header estimates: all but those ended empty
  void PrepareMovieHeader(std::vector<TrackBoxState>* boxes, MovieBoxState* movie);
  eVAV_Status WriteMovieFile();
  eVAV_Status FinishMovie();
  eVAV_Status WriteFragmentFile();
  eVAV_Status OpenTrackFiles();
  eVAV_Status PatchEditDurations();
  uint64_t EmptyMoovSize();

  bool convertAnnexB_ = true;
  bool parseAdts_ = true;
  bool tempMode_ = false;
  bool started_ = false;
  bool setUp_ = false;
  bool firstSegment_ = true;
  bool perTrackFiles_ = false;
  bool settled_ = false;     // SettleTracks has run
  uint32_t fileTracks_ = 0;  // tracks in the file, once settled
  uint32_t firstLimit_ = 1000000;
  uint32_t laterLimit_ = 200000;
  int32_t flags_ = 0;
  SysMutex lock_;
  std::atomic<eVAV_Status> error_{StatusSuccess};  // sticky; read by producers without the lock

  std::vector<Track> tracks_;
  ParameterSetStore parameterSets_;
  std::vector<uint8_t> conversion_;
  BoxBuffer boxes_;

  struct TempPlace {
    std::string folder;
    std::atomic<int> error{0};
  } tempPlace_;
  uint64_t payload_ = 0;  // bytes of the current segment's media data
  std::unique_ptr<TempMedia> mainFile_;
  uint32_t sequenceNumber_ = 0;
  uint32_t mvexSize_ = 0;
  uint64_t headerEstimate_ = 0;
  uint64_t lastMoovSize_ = 0;
  struct EditPatch {
    int track;
    uint64_t offset;  // of the 64-bit edit duration in the output
  };
  std::vector<EditPatch> editPatches_;
};

}  // namespace VAV
