// The multiplexer contract between a multiplexer filter and a multiplexer
// object, and the bookkeeping of tracks common to every container.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mux_common/data_writer.h"
#include "mux_common/track_info.h"
#include "vav/media_buffer.h"

namespace VAV {

enum : int32_t {
  MuxerTrackAudio = 1,
  MuxerTrackVideo = 2,
  MuxerTrackPrivate = 4,
};

// Defaults filled in by AdoptParams.
inline constexpr int32_t kDefaultAudioBitRate = 100000;
inline constexpr int32_t kDefaultVideoBitRate = 4000000;
inline constexpr uint32_t kDefaultSampleCount = 5;

// The least room for one sample that the multiplexer filters' input queues
// and the MPEG-2 multiplexer's track buffers keep. Fuzz builds
// (FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION, the libFuzzer convention) keep it
// small: the address sanitizer maps and poisons every large block afresh,
// which cost a fuzz input many times its run. The logic is the same; the
// limits are reached with smaller inputs.
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
inline constexpr uint32_t kLeastSampleRoom = 0x10000;
#else
inline constexpr uint32_t kLeastSampleRoom = 0x100000;
#endif

struct MuxerTrackRecord {
  int32_t trackType = 0;  // MuxerTrackAudio, MuxerTrackVideo or MuxerTrackPrivate
  void* format = nullptr;  // AudioStreamFormat (type 1) or VideoStreamFormat (type 2)
  MediaBufferParams bufferParams;

  MuxerTrackRecord() = default;
  MuxerTrackRecord(const MuxerTrackRecord& other) { *this = other; }
  MuxerTrackRecord& operator=(const MuxerTrackRecord& other);

  VideoStreamFormat* Video() const {
    return trackType == MuxerTrackVideo ? static_cast<VideoStreamFormat*>(format) : nullptr;
  }
  AudioStreamFormat* Audio() const {
    return trackType == MuxerTrackAudio ? static_cast<AudioStreamFormat*>(format) : nullptr;
  }
};

class MuxerParams {
  VAV_IDENTITY_ROOT(MuxerParams)

 public:
  MuxerParams() = default;
  MuxerParams(const MuxerParams&) = delete;
  MuxerParams& operator=(const MuxerParams&) = delete;
  virtual ~MuxerParams();

  virtual eVAV_Status FreeTracks();
  // Deep copy: the records and the format blocks they point to.
  eVAV_Status CopyFrom(const MuxerParams& source);

  int32_t systemType = 0;
  int32_t flags = 0;
  int32_t trackCount = 0;
  MuxerTrackRecord* tracks = nullptr;
  KLD::DataWriter* dataWriter = nullptr;  // borrowed
  uint8_t ownsRecords = 0;
};

// The tracks of a run that its file leaves out: each that ended without a
// sample, as long as another has samples. A stream listed but never sent
// keeps players looking for it; when no track has a sample the file keeps
// what it can say. `endedEmpty[i]`: track i ended without a sample.
std::vector<bool> TracksLeftOut(const std::vector<bool>& endedEmpty);

// How one deliverable's build of the multiplexer base answers: a compile-time
// policy of the one source.
struct MuxerBuild {
  eVAV_Status missingInput;  // a track's input buffer does not exist
};
inline constexpr MuxerBuild StandardMuxerBuild{StatusNullArgument};
inline constexpr MuxerBuild Mp4MuxerBuild{StatusNotReady};  // the MP4 multiplexer's build

class Muxer {
  VAV_IDENTITY_ROOT(Muxer)

 public:
  explicit Muxer(const MuxerBuild& build = StandardMuxerBuild) : build_(build) {}
  Muxer(const Muxer&) = delete;
  Muxer& operator=(const Muxer&) = delete;
  virtual ~Muxer();

  virtual eVAV_Status Shutdown();
  virtual eVAV_Status Setup(MuxerParams* params) = 0;
  virtual eVAV_Status AcquireTrackInput(MediaData* data, int track);
  virtual eVAV_Status CommitTrackInput(MediaData* data, int track);
  // Copies one sample into its track's buffer; a sample that does not fit is
  // refused whole.
  virtual eVAV_Status SubmitSample(MediaData* sample, int track);
  virtual eVAV_Status EndTrack(int track);
  virtual eVAV_Status SubmitVideoSample(MediaData* sample, int n);
  virtual eVAV_Status SubmitAudioSample(MediaData* sample, int n);
  virtual eVAV_Status DrainAll() = 0;
  // Index of the n-th track of the type, -1 when there is none.
  virtual int FindTrack(int type, int n);
  virtual eVAV_Status AdoptParams(MuxerParams* params);
  virtual eVAV_Status PeekTrackTime(int track, double* time) = 0;

  int TrackCount() const { return trackCount_; }
  const MuxerTrackRecord* Track(int i) const {
    return (i >= 0 && i < trackCount_ && records_) ? &records_[i] : nullptr;
  }
  MediaBuffer* TrackBuffer(int i) const {
    return (i >= 0 && i < trackCount_ && buffers_) ? buffers_[i] : nullptr;
  }
  // Words for the user about the run (a track left out, a stream the file
  // cannot carry on time), oldest first; each is handed out once. Shutdown
  // forgets those not taken.
  bool TakeNote(std::string* text);

 protected:
  // The track whose next data is earliest. With `final` set, tracks still
  // waiting for data are passed over instead of stopping the search.
  eVAV_Status PickEarliestTrack(int* index, bool final);
  void FreeBuffers();
  void AddNote(std::string text) { notes_.push_back(std::move(text)); }
  // The note of a track that TracksLeftOut leaves out; `kind` names it
  // ("video", "LPCM audio", ...).
  void NoteLeftOut(const char* kind, int track);

  const MuxerBuild build_;
  MuxerParams* params_ = nullptr;  // own copy
  int32_t trackCount_ = 0;
  MuxerTrackRecord* records_ = nullptr;  // the copy's array
  MediaBuffer** buffers_ = nullptr;      // one per track, owned
  std::vector<std::string> notes_;       // not yet taken
};

}  // namespace VAV
