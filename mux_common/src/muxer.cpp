/*
 * Holds the track setup and sample queues of a multiplexer and chooses which track to write next.
 * AdoptParams comes first: it copies the caller's settings, fills in defaults and makes an array
 * of empty buffer slots. Samples then pass through SubmitSample, which borrows space from a
 * track's buffer, copies the data and commits it, while PickEarliestTrack compares the waiting
 * times. records_ points into params_, and trackCount_ gives the length of both the records and
 * the buffer array, so these are reset together.
 */
#include "mux_common/muxer.h"

#include <new>

#include "vk/memory.h"

namespace VAV {

MuxerTrackRecord& MuxerTrackRecord::operator=(const MuxerTrackRecord& other) {
  if (this == &other) return *this;
  trackType = other.trackType;
  format = other.format;
  bufferParams.preferredInputSize = other.bufferParams.preferredInputSize;
  bufferParams.sampleCount = other.bufferParams.sampleCount;
  bufferParams.preferredOutputSize = other.bufferParams.preferredOutputSize;
  // Only the format pointer is assigned above, so both records refer to one block. CopyFrom
  // replaces it with a separate copy; without that, two owners would free the same memory.
  bufferParams.allocator = other.bufferParams.allocator;
  return *this;
}

// FreeTracks cannot fail.
MuxerParams::~MuxerParams() { static_cast<void>(MuxerParams::FreeTracks()); }

eVAV_Status MuxerParams::FreeTracks() {
  // ownsRecords is set only when CopyFrom allocated the array. Records placed here by someone else
  // are neither freed nor cleared.
  if (ownsRecords) {
    if (tracks) {
      for (int i = 0; i < trackCount; ++i) {
        if (tracks[i].trackType == MuxerTrackAudio || tracks[i].trackType == MuxerTrackVideo) {
          FreeStreamFormat(tracks[i].format);
        }
        tracks[i].format = nullptr;
      }
    }
    delete[] tracks;
    tracks = nullptr;
    ownsRecords = 0;
  }
  return StatusSuccess;
}

eVAV_Status MuxerParams::CopyFrom(const MuxerParams& source) {
  if (&source == this) return StatusSuccess;
  // This must run before trackCount is overwritten, because FreeTracks walks the old array with
  // the old count.
  static_cast<void>(FreeTracks());  // cannot fail
  // FreeTracks leaves an array it does not own in place, so the pointer is dropped here.
  tracks = nullptr;
  systemType = source.systemType;
  flags = source.flags;
  trackCount = source.trackCount;
  dataWriter = source.dataWriter;
  // The plain settings are already copied at this point, but a source without records still
  // reports an error. AdoptParams handles that case itself instead of calling in.
  if (!source.tracks) {
    trackCount = 0;
    return StatusNullArgument;
  }
  if (source.trackCount <= 0) return StatusSuccess;
  MuxerTrackRecord* copy = new (std::nothrow) MuxerTrackRecord[source.trackCount];
  if (!copy) {
    trackCount = 0;
    return StatusOutOfMemory;
  }
  tracks = copy;
  // Ownership is taken before the formats are cloned, so if the clone for record 2 runs out of
  // memory, the clones in records 0 and 1 are still released by FreeTracks.
  ownsRecords = 1;
  for (int i = 0; i < source.trackCount; ++i) {
    const MuxerTrackRecord& s = source.tracks[i];
    copy[i] = s;
    // Cleared before any early exit, so that cleanup cannot free the source's block.
    copy[i].format = nullptr;
    if (!s.format) continue;
    if (s.trackType == MuxerTrackVideo) {
      VideoStreamFormat* v = NewVideoStreamFormat();
      if (!v) return StatusOutOfMemory;
      *v = *static_cast<const VideoStreamFormat*>(s.format);
      copy[i].format = v;
    } else if (s.trackType == MuxerTrackAudio) {
      AudioStreamFormat* a = NewAudioStreamFormat();
      if (!a) return StatusOutOfMemory;
      *a = *static_cast<const AudioStreamFormat*>(s.format);
      copy[i].format = a;
    }
  }
  return StatusSuccess;
}

// Shutdown only frees and cannot fail.
Muxer::~Muxer() { static_cast<void>(Muxer::Shutdown()); }

// Relies on trackCount_ still matching the array, so callers reset the count only afterwards.
void Muxer::FreeBuffers() {
  if (buffers_) {
    for (int i = 0; i < trackCount_; ++i) delete buffers_[i];
    delete[] buffers_;
    buffers_ = nullptr;
  }
}

eVAV_Status Muxer::Shutdown() {
  FreeBuffers();
  delete params_;
  params_ = nullptr;
  // Not deleted separately: the records belonged to params_ and went with it.
  records_ = nullptr;
  trackCount_ = 0;
  notes_.clear();
  return StatusSuccess;
}

// Hands out the oldest note first and removes it; an empty list or a null pointer gives false and
// changes nothing.
bool Muxer::TakeNote(std::string* text) {
  if (notes_.empty() || !text) return false;
  *text = std::move(notes_.front());
  notes_.erase(notes_.begin());
  return true;
}

void Muxer::NoteLeftOut(const char* kind, int track) {
  AddNote(std::string(kind) + " track " + std::to_string(track) + " received no samples; it is left out of the output");
}

// A track that ended empty is left out only if some other track had samples. {true, false} stays
// {true, false}, but {true, true} becomes {false, false}, so the output never loses all its
// tracks.
std::vector<bool> TracksLeftOut(const std::vector<bool>& endedEmpty) {
  bool anySamples = false;
  for (bool empty : endedEmpty) anySamples |= !empty;
  std::vector<bool> out(endedEmpty.size(), false);
  if (anySamples) out = endedEmpty;
  return out;
}

eVAV_Status Muxer::AdoptParams(MuxerParams* params) {
  if (!params) return StatusNullArgument;
  if (!params_) {
    params_ = new (std::nothrow) MuxerParams();
    if (!params_) return StatusOutOfMemory;
  }
  FreeBuffers();
  trackCount_ = 0;
  records_ = nullptr;
  if (params->trackCount < 0) return StatusInvalidSettings;
  if (params->trackCount > 0 && !params->tracks) return StatusNullArgument;
  // The records are read from the copy below, so a failed copy must stop here.
  const eVAV_Status copied = params->tracks ? params_->CopyFrom(*params) : StatusSuccess;
  // A setup with no tracks is accepted: old records are freed and only the general settings are
  // taken over.
  if (!params->tracks) {
    static_cast<void>(params_->FreeTracks());  // cannot fail
    params_->systemType = params->systemType;
    params_->flags = params->flags;
    params_->trackCount = 0;
    params_->dataWriter = params->dataWriter;
  }
  if (copied != StatusSuccess) return copied;
  trackCount_ = params_->trackCount;
  records_ = params_->tracks;

  for (int i = 0; i < trackCount_; ++i) {
    MuxerTrackRecord& r = records_[i];
    // A missing format stops here, before the bit rate is read through it.
    if (!params->tracks[i].format) return StatusNullArgument;
    MediaBufferParams& b = r.bufferParams;
    if (b.preferredInputSize == 0) {
      int64_t rate;
      if (r.trackType == MuxerTrackVideo) {
        rate = r.Video()->bitRate;
        if (rate <= 0) rate = kDefaultVideoBitRate;
      } else if (r.trackType == MuxerTrackAudio) {
        rate = r.Audio()->bitRate;
        if (rate <= 0) rate = kDefaultAudioBitRate;
      } else {
        return StatusInvalidSettings;
      }
      // One second of data, but never less than the largest sample the
      // producer says it will hand over.
      uint64_t size = static_cast<uint64_t>(rate) >> 3;
      if (b.preferredOutputSize > size) size = b.preferredOutputSize;
      // At 8,000,000 bits per second the size is 1,000,000 bytes, or 1,500,000 if the producer
      // announced samples that large. A rate below 8 shifts down to 0 and is refused unless an
      // output size raised it.
      if (size == 0 || size > 0x7FFFFFFFu) return StatusInvalidSettings;
      b.preferredInputSize = static_cast<uint32_t>(size);
    }
    // Must follow the input size calculation, which treats a zero output size as not given.
    if (b.preferredOutputSize == 0) b.preferredOutputSize = b.preferredInputSize;
    if (b.sampleCount == 0) b.sampleCount = kDefaultSampleCount;
  }

  if (trackCount_ > 0) {
    buffers_ = new (std::nothrow) MediaBuffer*[trackCount_];
    if (!buffers_) return StatusOutOfMemory;
    // Empty slots must be null, since FreeBuffers deletes each entry and the input methods test
    // for it.
    for (int i = 0; i < trackCount_; ++i) buffers_[i] = nullptr;
  }
  return StatusSuccess;
}

eVAV_Status Muxer::AcquireTrackInput(MediaData* data, int track) {
  if (!data) return StatusNullArgument;
  if (track < 0 || track >= trackCount_) return StatusInvalidSettings;
  if (!buffers_ || !buffers_[track]) return build_.missingInput;
  return buffers_[track]->AcquireInput(data);
}

eVAV_Status Muxer::CommitTrackInput(MediaData* data, int track) {
  if (!data) return StatusNullArgument;
  if (track < 0 || track >= trackCount_) return StatusInvalidSettings;
  if (!buffers_ || !buffers_[track]) return build_.missingInput;
  return buffers_[track]->CommitInput(data, 0);
}

eVAV_Status Muxer::EndTrack(int track) {
  if (!buffers_) return build_.missingInput;
  if (track < 0 || track >= trackCount_) return StatusInvalidSettings;
  if (!buffers_[track]) return build_.missingInput;
  // No data with StatusStreamFinished marks the end of the track in its buffer.
  return buffers_[track]->CommitInput(nullptr, StatusStreamFinished);
}

eVAV_Status Muxer::SubmitSample(MediaData* sample, int track) {
  if (!sample) return StatusNullArgument;
  MediaData local;
  eVAV_Status st = AcquireTrackInput(&local, track);
  if (st != StatusSuccess) return st;
  const uint32_t n = sample->DataLength();
  // Checked before copying, because the space borrowed from the buffer may be smaller than the
  // sample.
  if (n > local.BufferCapacity()) return StatusNoRoom;
  if (n) vk::copy_bytes(local.DataStart(), sample->DataStart(), n);
  double start = 0, end = 0;
  sample->GetTimeRange(&start, &end);
  local.SetTimeRange(start, end);
  st = local.SetDataLength(n);
  if (st != StatusSuccess) return st;
  // A type in range is always taken.
  if (sample->CodingType() <= 4) static_cast<void>(local.SetCodingType(sample->CodingType()));
  return CommitTrackInput(&local, track);
}

eVAV_Status Muxer::SubmitVideoSample(MediaData* sample, int n) {
  const int track = FindTrack(MuxerTrackVideo, n);
  if (track < 0) return StatusInvalidSettings;
  return SubmitSample(sample, track);
}

eVAV_Status Muxer::SubmitAudioSample(MediaData* sample, int n) {
  const int track = FindTrack(MuxerTrackAudio, n);
  if (track < 0) return StatusInvalidSettings;
  return SubmitSample(sample, track);
}

// Finds the n-th track of a type, counting from 0 among that type only. With audio, video, video,
// asking for video 1 returns index 2; a negative n finds nothing.
int Muxer::FindTrack(int type, int n) {
  if (trackCount_ <= 0 || !records_) return -1;
  for (int i = 0; i < trackCount_; ++i) {
    if (records_[i].trackType == type) {
      if (n == 0) return i;
      --n;
    }
  }
  return -1;
}

eVAV_Status Muxer::PickEarliestTrack(int* index, bool final) {
  if (trackCount_ <= 0) return StatusStreamFinished;
  constexpr double kSentinel = 1.7e308;
  double earliest = kSentinel;
  int chosen = -1;
  for (int i = 0; i < trackCount_; ++i) {
    double t = 0;
    const eVAV_Status st = PeekTrackTime(i, &t);
    if (st == StatusNeedMoreData) {
      // A track still waiting for data might deliver an earlier sample, so no choice is made yet.
      // Once final is set, such tracks are passed over.
      if (!final) return StatusNeedMoreData;
      continue;
    }
    if (st != StatusSuccess) continue;
    // The strict comparison gives ties to the lower index: times 0.08, 0.04, 0.04 choose track 1.
    if (t < earliest) {
      earliest = t;
      chosen = i;
    }
  }
  if (chosen < 0) return StatusStreamFinished;
  if (index) *index = chosen;
  return StatusSuccess;
}

}  // namespace VAV
