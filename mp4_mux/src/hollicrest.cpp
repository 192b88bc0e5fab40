#include "mp4_mux/hollicrest.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>

#include "vav/sample_buffer.h"
#include "vav/sys_file.h"
#include "vav/sys_time.h"

namespace VAV {

// Media bytes on their way to the output: buffered in memory, spilled to a
// private temporary file, and copied out in large blocks. One object serves
// every segment of its track: after a copy it starts again from empty and
// keeps its buffers and its file, so a fragment cut allocates, fills and
// creates nothing. The file is created only when a segment outgrows the buffer.
class TempMedia {
 public:
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  static constexpr size_t kBlock = 1 << 16;  // see kReservedRecords
#else
  static constexpr size_t kBlock = 1 << 20;
#endif

  // `folder` (empty: the system's temporary folder) holds the file; the first
  // failure's errno goes to `error`.
  TempMedia(const std::string* folder, std::atomic<int>* error) : folder_(folder), error_(error) {}
  ~TempMedia() { Close(); }

  eVAV_Status Write(const uint8_t* p, size_t n) {
    if (n && !buffer_) {
      buffer_.reset(new (std::nothrow) uint8_t[kBlock]);
      if (!buffer_) return StatusOutOfMemory;
    }
    while (n) {
      if (fill_ == kBlock) {
        const eVAV_Status st = Spill();
        if (st != StatusSuccess) return st;
      }
      const size_t take = std::min(n, kBlock - fill_);
      std::memcpy(buffer_.get() + fill_, p, take);
      fill_ += take;
      p += take;
      n -= take;
      size_ += take;
    }
    return StatusSuccess;
  }
  uint64_t Size() const { return size_; }
  // Copies everything to the writer and starts again from empty.
  eVAV_Status CopyTo(KLD::DataWriter* writer) {
    eVAV_Status st = StatusSuccess;
    uint64_t left = size_ - fill_;  // bytes in the file
    if (left) {
      if (!copyBlock_) copyBlock_.reset(new (std::nothrow) uint8_t[kBlock]);
      if (!copyBlock_) st = StatusOutOfMemory;
      else if (SysFileSeek(file_, 0, 0) != 0) st = Failed(StatusGeneralError);
      while (st == StatusSuccess && left) {
        const size_t want = size_t(std::min<uint64_t>(left, kBlock));
        const size_t got = SysFileRead(copyBlock_.get(), 1, want, file_);
        if (got != want) {
          st = Failed(StatusGeneralError);  // the file is shorter than what went in
          break;
        }
        st = Put(writer, copyBlock_.get(), got);
        left -= got;
      }
    }
    if (st == StatusSuccess && fill_) st = Put(writer, buffer_.get(), fill_);
    // The file is written from its start again; bytes of a longer earlier
    // segment behind the new ones are never read.
    fill_ = 0;
    size_ = 0;
    spilled_ = 0;
    return st;
  }
  void Close() {
    if (file_) SysFileClose(file_);
    file_ = nullptr;
    fill_ = 0;
    size_ = 0;
    spilled_ = 0;
    buffer_.reset();
    copyBlock_.reset();
  }

 private:
  eVAV_Status Spill() {
    if (!file_) {
      file_ = SysTempFileCreateIn(folder_->c_str(), Mp4FileBuild);
      if (!file_) return Failed(StatusCannotOpen);
    }
    if (spilled_ == 0 && SysFileSeek(file_, 0, 0) != 0) return Failed(StatusGeneralError);
    if (SysFileWrite(buffer_.get(), 1, fill_, file_) != fill_) return Failed(StatusGeneralError);
    spilled_ += fill_;
    fill_ = 0;
    return StatusSuccess;
  }
  static eVAV_Status Put(KLD::DataWriter* writer, const uint8_t* p, size_t n) {
    int count = int(n);
    const eVAV_Status st = writer->WriteBytes(p, &count);
    return st == StatusSuccess && size_t(count) == n ? StatusSuccess : StatusGeneralError;
  }

  eVAV_Status Failed(eVAV_Status st) {
    int none = 0;
    error_->compare_exchange_strong(none, errno ? errno : EIO);
    return st;
  }

  const std::string* folder_;
  std::atomic<int>* error_;
  SysFile* file_ = nullptr;
  std::unique_ptr<uint8_t[]> buffer_;     // not zero-filled: only written bytes are read
  std::unique_ptr<uint8_t[]> copyBlock_;
  size_t fill_ = 0;
  uint64_t size_ = 0;
  uint64_t spilled_ = 0;  // bytes of this segment in the file
};

struct Hollicrest::Track {
  int32_t type = 0;
  uint32_t streamCode = 0;
  double frameRate = 0;
  std::vector<Mp4SampleRecord> records;  // current segment
  int32_t keyFrames = 0;
  bool configPending = true;
  bool profilePending = true;  // MPEG-2 video: object type still from the stream
  eVAV_Status refused = StatusSuccess;  // a track that cannot be described is left out
  bool finished = false;
  // Ended without a sample before the file's tracks were settled (at the
  // first fragment or the end): left out while another track has samples
  // (TracksLeftOut), as the multiplexer filter leaves out such an input.
  // Once settled, set for the tracks left out only.
  bool endedEmpty = false;
  bool leftOut = false;
  double latestTime = 0;
  bool haveOrigin = false;
  int64_t origin = 0;          // decoding time of the first sample: media time 0
  uint64_t writtenDuration = 0;  // durations of earlier segments
  uint32_t lastDuration = 0;
  SampleEntryState entry;
  TrackBoxState box;
  std::unique_ptr<TempMedia> file;  // own media file once fragments are cut
  // MPEG-2 video whose first group of pictures is open: the pictures shown
  // before its first decoded one refer to pictures the file does not have.
  bool openStart = false;
  int64_t leadingCut = 0;  // media time of those pictures, left out of the edit
  bool IsVideo() const { return type == MuxerTrackVideo; }
  bool InFile() const { return refused == StatusSuccess && !leftOut; }
  bool IsAac() const { return !IsVideo() && (streamCode & 0x800); }
  bool IsH264() const { return IsVideo() && streamCode == 384; }
  bool IsMpegVideo() const { return streamCode == 17 || streamCode == 18 || streamCode == kStreamCodeMpeg2VideoMp4; }
};

namespace {
constexpr uint64_t kSecondsFrom1904To1970 = 2082844800ull;
const char kVideoHandlerName[] = "Varur Video Media Handler";
const char kSoundHandlerName[] = "Varur Sound Media Handler";
constexpr uint32_t kDirectMdatAt = kFtypSize;  // 'wide' placeholder then the mdat header
constexpr uint32_t kDirectHeader = 16;
// Room reserved at set-up for the sample records of a track and for the
// H.264 conversion, so that a run rarely grows them. Fuzz builds reserve
// little (see kLeastSampleRoom in mux_common/muxer.h).
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
constexpr size_t kReservedRecords = 100;
constexpr size_t kReservedConversion = 1 << 12;
#else
constexpr size_t kReservedRecords = 10000;
constexpr size_t kReservedConversion = 1 << 20;
#endif

// Times are kept within +-2^60 units (about 760,000 years), so that every sum
// and difference of times and durations the tables form fits 64 bits.
constexpr double kLargestSeconds = double(int64_t(1) << 60) / kMp4TimeScale;

int64_t ToUnits(double seconds) { return int64_t(std::floor(seconds * kMp4TimeScale + 0.5)); }

// A start time (-1 when unset) and a decoding time (negative when unset) the
// tables can hold: NaN, infinite and out-of-range times are refused, never converted.
bool TimesInRange(const MediaData& m) {
  const double s = m.StartTime();
  const double d = m.AuxStartTime();
  if (!(std::fabs(s) <= kLargestSeconds)) return false;
  return std::isnan(d) ? false : (d < 0 || d <= kLargestSeconds);
}
}  // namespace

Hollicrest* Hollicrest::Create() { return new (std::nothrow) Hollicrest(); }

Hollicrest::Hollicrest() : Muxer(Mp4MuxerBuild) {
  SysMutexClear(&lock_);
  // A constructor cannot say it failed: Setup refuses to run without the lock.
  static_cast<void>(SysMutexCreate(&lock_));
}

Hollicrest::~Hollicrest() {
  // The owner calls Shutdown itself to learn whether the file was finished;
  // a destructor has no one to tell.
  static_cast<void>(Hollicrest::Shutdown());
  SysMutexDelete(&lock_);
}

eVAV_Status Hollicrest::Fail(eVAV_Status st) {
  eVAV_Status none = StatusSuccess;
  if (st != StatusSuccess) error_.compare_exchange_strong(none, st);
  return st;
}

eVAV_Status Hollicrest::SetFragmentLimits(uint32_t first, uint32_t later) {
  firstLimit_ = first;
  laterLimit_ = later;
  return StatusSuccess;
}

int Hollicrest::TempFileError(std::string* folder) const {
  const int error = tempPlace_.error.load();
  if (folder) *folder = tempPlace_.folder.empty() ? SysTempDirectory() : tempPlace_.folder;
  return error;
}

eVAV_Status Hollicrest::PeekTrackTime(int, double*) { return StatusNoImplementation; }

eVAV_Status Hollicrest::Setup(MuxerParams* params) {
  try {
    return SetupTracks(params);
  } catch (const std::bad_alloc&) {
    return StatusOutOfMemory;
  }
}

eVAV_Status Hollicrest::SetupTracks(MuxerParams* params) {
  if (!SysMutexIsReady(&lock_)) return StatusSetupRefused;
  eVAV_Status st = AdoptParams(params);
  if (st != StatusSuccess) return st;
  if (!params_->dataWriter) return StatusNullArgument;
  flags_ = params_->flags;
  convertAnnexB_ = !(flags_ & Mp4PassH264);
  parseAdts_ = !(flags_ & Mp4PassAac);
  if ((flags_ & 0xFF) > 63) flags_ |= Mp4TempFileMode;
  params_->flags = flags_;
  tempMode_ = (flags_ & Mp4TempFileMode) != 0;

  tracks_.clear();
  tracks_.resize(size_t(trackCount_));
  for (int i = 0; i < trackCount_; ++i) {
    MuxerTrackRecord& r = records_[i];
    SampleBuffer* q = SampleBuffer::Create(Mp4SampleLayout);
    if (!q) return StatusOutOfMemory;
    st = q->Setup(&r.bufferParams);
    if (st != StatusSuccess) {
      delete q;  // no buffer rather than one that cannot take samples
      return st;
    }
    buffers_[i] = q;

    Track& t = tracks_[size_t(i)];
    t.type = r.trackType;
    TrackBoxState& b = t.box;
    SampleEntryState& e = t.entry;
    b.trackId = uint32_t(i + 1);
    e.streamTypeByte = uint8_t((StreamTypeOfTrack(r.trackType) << 2) | 1);
    if (const VideoStreamFormat* v = r.Video()) {
      t.streamCode = v->streamCode;
      t.frameRate = v->frameRate;
      b.isVideo = true;
      b.width = uint32_t(v->width) << 16;
      b.height = uint32_t(v->height) << 16;
      b.handler = FourCC("vide");
      b.handlerName = kVideoHandlerName;
      b.hasStss = true;
      e.format = t.IsH264() ? FourCC("avc1") : FourCC("mp4v");
      e.width = uint16_t(v->width);
      e.height = uint16_t(v->height);
      e.maxBitRate = e.avgBitRate = uint32_t(std::max(v->bitRate, 0));
      e.objectType = ObjectTypeOfVideo(v->streamCode);
    } else if (const AudioStreamFormat* a = r.Audio()) {
      t.streamCode = a->streamCode;
      b.handler = FourCC("soun");
      b.handlerName = kSoundHandlerName;
      e.format = FourCC("mp4a");
      e.channels = uint16_t(a->channels);
      e.sampleSize = uint16_t(a->bitsPerSample > 0 ? a->bitsPerSample : 16);
      e.sampleRate = uint32_t(std::max(a->sampleRate, 0));
      e.maxBitRate = e.avgBitRate = uint32_t(std::max(a->bitRate, 0));
      e.objectType = ObjectTypeOfAudio(a->streamCode, a->sampleRate, a->channels);
    } else {
      return StatusInvalidSettings;
    }
    t.records.reserve(kReservedRecords);
  }
  conversion_.reserve(kReservedConversion);
  parameterSets_.Clear();
  headerEstimate_ = EmptyMoovSize();
  error_.store(StatusSuccess);
  started_ = false;
  firstSegment_ = true;
  perTrackFiles_ = false;
  sequenceNumber_ = 0;
  mvexSize_ = 0;
  payload_ = 0;
  settled_ = false;
  setUp_ = true;
  return StatusSuccess;
}

uint64_t Hollicrest::EmptyMoovSize() {
  MovieBoxState m;
  std::vector<TrackBoxState> boxes;
  for (Track& t : tracks_) {
    if (t.refused != StatusSuccess || t.endedEmpty) continue;
    boxes.push_back(t.box);
    boxes.back().entry = t.entry;
    boxes.back().entry.config.clear();
  }
  return MoovSize(m, boxes, 0);
}

eVAV_Status Hollicrest::TrackStatus(int track) const {
  ScopedMutexLock hold(const_cast<SysMutex*>(&lock_));
  return track >= 0 && size_t(track) < tracks_.size() ? tracks_[size_t(track)].refused : StatusSuccess;
}

eVAV_Status Hollicrest::CommitTrackInput(MediaData* data, int track) {
  if (!data || !data->DataLength()) return StatusSuccess;
  if (!TimesInRange(*data)) return StatusBadValue;
  const eVAV_Status refused = TrackStatus(track);
  if (refused != StatusSuccess) return refused;
  eVAV_Status st = Muxer::CommitTrackInput(data, track);
  if (st != StatusSuccess) return st;
  return WriteFrames(false);
}

eVAV_Status Hollicrest::SubmitSample(MediaData* sample, int track) {
  if (!sample) return StatusNullArgument;
  const eVAV_Status failed = error_.load();
  if (failed != StatusSuccess) return failed;
  if (sample->DataLength() && !TimesInRange(*sample)) return StatusBadValue;
  const eVAV_Status refused = TrackStatus(track);
  if (refused != StatusSuccess) return refused;
  MediaData local;
  eVAV_Status st = AcquireTrackInput(&local, track);
  if (st != StatusSuccess) return st;
  const uint32_t n = sample->DataLength();
  if (n > local.BufferCapacity()) return StatusNoRoom;
  if (n) std::memcpy(local.DataStart(), sample->DataStart(), n);
  double a = 0, b = 0;
  sample->GetTimeRange(&a, &b);
  local.SetTimeRange(a, b);
  sample->GetAuxTimeRange(&a, &b);
  local.SetAuxTimeRange(a, b);
  st = local.SetDataLength(n);
  if (st != StatusSuccess) return st;
  // A type in range is always taken.
  if (sample->CodingType() <= 4) static_cast<void>(local.SetCodingType(sample->CodingType()));
  return CommitTrackInput(&local, track);
}

eVAV_Status Hollicrest::EndTrack(int track) {
  const eVAV_Status st = Muxer::EndTrack(track);
  if (st != StatusSuccess && st != StatusNullArgument) return st;
  return WriteFrames(false);
}

eVAV_Status Hollicrest::DrainAll() { return WriteFrames(true); }

int Hollicrest::PickEarliestTrackFrame() const {
  int chosen = -1;
  for (int i = 0; i < trackCount_; ++i) {
    const Track& t = tracks_[size_t(i)];
    if (t.finished) continue;
    if (chosen < 0 || t.latestTime < tracks_[size_t(chosen)].latestTime) chosen = i;
  }
  return chosen;
}

eVAV_Status Hollicrest::OpenOutput() {
  payload_ = 0;
  if (tempMode_) {
    mainFile_ = std::make_unique<TempMedia>(&tempPlace_.folder, &tempPlace_.error);
    return StatusSuccess;
  }
  // The mdat header takes 16 bytes so that a 64-bit size fits at the end; an
  // 8-byte 'wide' box holds the place of the extra bytes until then.
  BoxBuffer& b = boxes_;
  b.clear();
  WriteFtypBox(b);
  b.PutBE32(8);
  b.PutBE32(FourCC("wide"));
  b.PutBE32(8);
  b.PutBE32(FourCC("mdat"));
  return b.FlushTo(params_->dataWriter);
}

eVAV_Status Hollicrest::WriteFrames(bool final) {
  if (!setUp_) return StatusNotReady;
  ScopedMutexLock hold(&lock_);
  if (error_.load() != StatusSuccess) return error_.load();
  // Tables and buffers grow on the heap; running out of memory fails the file
  // instead of leaving through the caller.
  try {
    return WriteFramesLocked(final);
  } catch (const std::bad_alloc&) {
    return Fail(StatusOutOfMemory);
  }
}

eVAV_Status Hollicrest::WriteFramesLocked(bool final) {
  if (!started_) {
    const eVAV_Status st = OpenOutput();
    if (st != StatusSuccess) return Fail(st);
    started_ = true;
  }
  for (;;) {
    const int t = PickEarliestTrackFrame();
    if (t < 0) {
      // Every track has ended: which are in the file is known (and said) now.
      SettleTracks();
      return StatusSuccess;
    }
    Track& track = tracks_[size_t(t)];
    MediaData holder;
    eVAV_Status st = buffers_[t]->AcquireOutput(&holder);
    if (st == StatusStreamFinished) {
      FinishTrack(t);
      continue;
    }
    if (st == StatusNeedMoreData) {
      if (!final) return StatusSuccess;
      FinishTrack(t);
      continue;
    }
    if (st != StatusSuccess) return StatusSuccess;

    MediaData sample(holder);
    bool drop = false;
    if (track.IsVideo()) {
      if (IsFragmentBoundary(sample, t)) {
        const double dts = sample.AuxStartTime() >= 0 ? sample.AuxStartTime() : sample.StartTime();
        st = StartFragment(t, ToUnits(dts));
        if (st != StatusSuccess) return Fail(st);
      }
      st = CaptureVideoConfig(&sample, t, &drop);
    } else if (track.IsAac() && parseAdts_) {
      // Every ADTS frame of the sample becomes a sample of its own.
      st = WriteAdtsFrames(sample, t);
      drop = true;
    } else {
      st = CaptureAudioConfig(&sample, t, &drop);
    }
    if (st != StatusSuccess) return Fail(st);
    if (!drop && sample.DataLength()) {
      st = WriteSample(sample, t);
      if (st != StatusSuccess) return Fail(st);
    }
    static_cast<void>(holder.SetDataLength(0));  // 0 always fits
    st = buffers_[t]->ReleaseOutput(&holder);
    if (st != StatusSuccess) return Fail(st);
  }
}

int Hollicrest::GetFrameKind(const MediaData& sample, int t, bool converted) const {
  if (sample.CodingType() >= 1 && sample.CodingType() <= 4) return int(sample.CodingType());
  const Track& track = tracks_[size_t(t)];
  const uint8_t* p = sample.DataStart();
  const size_t n = sample.DataLength();
  switch (track.streamCode) {
    case 384:
      return (convertAnnexB_ && !converted) ? FrameKindAnnexB(p, n) : FrameKindLengthPrefixed(p, n);
    case 20: return FrameKindMpeg4Visual(p, n);
    case 17: case 18: case 97: return FrameKindMpeg2Video(p, n);
    default: return 0;
  }
}

bool Hollicrest::IsFragmentBoundary(const MediaData& sample, int t) {
  if (!tempMode_) return false;
  const Track& track = tracks_[size_t(t)];
  if (track.records.empty()) return false;
  if (flags_ & Mp4FragmentBySize) {
    const uint64_t limit = firstSegment_ ? firstLimit_ : laterLimit_;
    const uint64_t margin = 28ull * uint64_t(CountedTracks());
    const uint64_t threshold = limit > margin ? limit - margin : 0;
    if (headerEstimate_ >= threshold && GetFrameKind(sample, t, false) == 1) return true;
  }
  if (flags_ & Mp4FragmentByCount) {
    if (track.records.size() > 10 && GetFrameKind(sample, t, false) == 1) return true;
  }
  return false;
}

eVAV_Status Hollicrest::CaptureVideoConfig(MediaData* sample, int t, bool* drop) {
  Track& track = tracks_[size_t(t)];
  if (track.IsH264() && convertAnnexB_) {
    conversion_.clear();
    const int slices = ConvertAnnexBToLengthPrefixed(sample->DataStart(), sample->DataLength(), &conversion_,
                                                     &parameterSets_);
    if (slices < 0) return StatusGeneralError;
    if (slices == 0) {
      // Parameter sets alone (or nothing usable): the sets are kept, the
      // sample is dropped, and the track goes on.
      *drop = true;
      return StatusSuccess;
    }
    double a = 0, b = 0;
    sample->GetTimeRange(&a, &b);
    double x = 0, y = 0;
    sample->GetAuxTimeRange(&x, &y);
    const uint32_t coding = sample->CodingType();
    // A view of the whole, non-empty conversion and a type a sample already
    // held cannot be refused.
    MediaData converted;
    static_cast<void>(converted.AttachBuffer(conversion_.data(), uint32_t(conversion_.size())));
    static_cast<void>(converted.SetDataLength(uint32_t(conversion_.size())));
    converted.SetTimeRange(a, b);
    converted.SetAuxTimeRange(x, y);
    static_cast<void>(converted.SetCodingType(coding));
    *sample = converted;
    return StatusSuccess;
  }
  if (track.profilePending && track.IsMpegVideo()) {
    // The sequence header and its extension lead an access unit: they give
    // the profile and the decoder's buffer.
    const size_t head = std::min<size_t>(sample->DataLength(), 4096);
    const uint32_t vbv = VbvBufferBytesOfMpegVideo(sample->DataStart(), head);
    if (vbv) track.entry.bufferSize = vbv;
    const uint8_t type = track.streamCode == 17 ? (vbv ? track.entry.objectType : 0)
                                                : ObjectTypeOfMpeg2Video(sample->DataStart(), head);
    if (type) {
      track.entry.objectType = type;
      track.profilePending = false;
    }
  }
  if (!track.configPending) return StatusSuccess;
  track.configPending = false;
  if (track.streamCode == 20 && convertAnnexB_) {
    const long i = FindMpeg4VisualPayload(sample->DataStart(), sample->DataLength());
    if (i > 0) {
      track.entry.config.assign(sample->DataStart(), sample->DataStart() + i);
      const eVAV_Status st = sample->AdvanceData(int32_t(i));
      if (st != StatusSuccess) return st;
    }
  } else if (track.streamCode == 20 || track.streamCode == 384) {
    track.entry.config.assign(sample->DataStart(), sample->DataStart() + sample->DataLength());
    *drop = true;
  }
  return StatusSuccess;
}

eVAV_Status Hollicrest::CaptureAudioConfig(MediaData* sample, int t, bool* drop) {
  Track& track = tracks_[size_t(t)];
  if (!track.IsAac() || !track.configPending) return StatusSuccess;
  // Raw AAC: the first frame is the decoder specific information.
  track.configPending = false;
  track.entry.config.assign(sample->DataStart(), sample->DataStart() + sample->DataLength());
  *drop = true;
  return StatusSuccess;
}

namespace {
// Channel configuration of a channel count (1-6, and 8 as 7); 0 for none.
int32_t ChannelConfigurationOf(uint32_t channels) {
  if (channels >= 1 && channels <= 6) return int32_t(channels);
  return channels == 8 ? 7 : 0;
}
}  // namespace

// The AudioSpecificConfig from the first frame's ADTS header (when it has one),
// completed from the track's format where the header leaves something out: a
// rate outside the table is written explicitly, channel configuration 0 takes
// the frame's own program_config_element, else the format's channel count.
// A track that still cannot be described is refused (and left out of the file).
void Hollicrest::DescribeAac(int t, const AdtsFixedHeader* h, const uint8_t* raw, size_t rawSize) {
  Track& track = tracks_[size_t(t)];
  track.configPending = false;
  SampleEntryState& e = track.entry;
  int32_t type = 2, index = -1, channels = -1;
  uint32_t rate = e.sampleRate;
  ProgramConfigElementRecord pce{};
  bool havePce = false;
  uint32_t pceChannels = 0;
  if (h) {
    type = AacObjectTypeFromAdts(*h);
    if (AacFrequencyOfIndex(h->samplingFrequencyIndex)) {
      index = h->samplingFrequencyIndex;
      rate = AacFrequencyOfIndex(index);
    }
    channels = h->channelConfiguration;
    if (channels == 0 && raw && ReadLeadingProgramConfigElement(raw, rawSize, &pce)) {
      pceChannels = uint32_t(pce.frontChannels + pce.sideChannels + pce.backChannels + pce.lfeChannels);
      havePce = pceChannels > 0;
    }
  }
  if (index < 0) {
    index = AacIndexOfFrequency(rate);
    if (index < 0) index = 15;
  }
  if (channels <= 0 && !havePce) channels = ChannelConfigurationOf(e.channels);
  std::vector<uint8_t> config;
  if (type > 0 && rate > 0 && (channels > 0 || havePce)) {
    config = MakeAudioSpecificConfig(type, index, channels > 0 ? channels : 0, rate, havePce ? &pce : nullptr);
  }
  if (config.empty()) {
    const uint64_t before = EmptyMoovSize();
    track.refused = StatusCannotHandle;
    track.finished = true;
    if (firstSegment_) headerEstimate_ -= before - EmptyMoovSize();
    return;
  }
  e.config = std::move(config);
  e.channels = uint16_t(channels > 0 ? (channels == 7 ? 8 : channels) : pceChannels);
  e.sampleSize = 16;
  e.sampleRate = rate;
}

eVAV_Status Hollicrest::WriteAdtsFrames(const MediaData& sample, int t) {
  Track& track = tracks_[size_t(t)];
  const uint8_t* p = sample.DataStart();
  uint32_t left = sample.DataLength();
  double start = sample.StartTime(), aux = sample.AuxStartTime();
  for (bool first = true; left; first = false) {
    AdtsFixedHeader h{};
    AdtsVariableHeader v{};
    uint32_t header = 0, frame = 0;
    const int r = ParseAdtsHeader(p, left, &h, &header, &frame, &v);
    // A header whose lengths do not fit: the rest cannot be cut into frames.
    if (r < 0) return StatusSuccess;
    if (r > 0) {
      // Bytes after the last frame that are no frame are dropped; a sample
      // without any header is a raw frame.
      if (!first) return StatusSuccess;
      if (track.configPending) DescribeAac(t, nullptr, nullptr, 0);
      if (track.refused != StatusSuccess) return StatusSuccess;
      return WriteSample(sample, t);
    }
    if (track.configPending) DescribeAac(t, &h, p + header, frame - header);
    if (track.refused != StatusSuccess) return StatusSuccess;
    uint32_t rate = AacFrequencyOfIndex(h.samplingFrequencyIndex);
    if (!rate) rate = track.entry.sampleRate;
    const double duration = rate ? 1024.0 * (v.rawDataBlocks + 1) / rate : 0.0;
    // A view of the frame's raw bytes inside the sample: cannot be refused.
    MediaData f;
    static_cast<void>(f.AttachBuffer(const_cast<uint8_t*>(p + header), frame - header));
    static_cast<void>(f.SetDataLength(frame - header));
    f.SetTimeRange(start, start + duration);
    f.SetAuxTimeRange(aux, aux >= 0 ? aux + duration : aux);
    const eVAV_Status st = WriteSample(f, t);
    if (st != StatusSuccess) return st;
    p += frame;
    left -= frame;
    start += duration;
    if (aux >= 0) aux += duration;
  }
  return StatusSuccess;
}

eVAV_Status Hollicrest::WriteSample(const MediaData& sample, int t) {
  Track& track = tracks_[size_t(t)];
  const uint8_t* p = sample.DataStart();
  const uint32_t n = sample.DataLength();
  uint64_t offset = 0;
  eVAV_Status st;
  if (perTrackFiles_) {
    offset = track.file->Size();
    st = track.file->Write(p, n);
  } else if (tempMode_) {
    offset = payload_;
    st = mainFile_->Write(p, n);
  } else {
    offset = payload_;
    int count = int(n);
    st = params_->dataWriter->WriteBytes(p, &count);
    if (st == StatusSuccess && count != int(n)) st = StatusGeneralError;
  }
  if (st != StatusSuccess) return st;
  payload_ += n;
  AddSampleEntry(sample, t, offset);
  return StatusSuccess;
}

uint32_t Hollicrest::DefaultDuration(int t) const {
  const Track& track = tracks_[size_t(t)];
  if (track.IsVideo()) {
    // Truncated to whole units, but at least one (decoding times must rise)
    // and at most what a 32-bit table entry holds (a frame rate near 0).
    const double fps = track.frameRate > 0 && std::isfinite(track.frameRate) ? track.frameRate : 30.0;
    const double units = std::floor(kMp4TimeScale * (1.0 / fps));
    if (!(units >= 1)) return 1;
    return units >= double(UINT32_MAX) ? UINT32_MAX : uint32_t(units);
  }
  return track.lastDuration;
}

void Hollicrest::AddSampleEntry(const MediaData& sample, int t, uint64_t offset) {
  Track& track = tracks_[size_t(t)];
  Mp4SampleRecord r{};
  r.offset = offset;
  r.size = sample.DataLength();
  const double s = sample.StartTime();
  const double d = sample.AuxStartTime() >= 0 ? sample.AuxStartTime() : s;
  r.pts = ToUnits(s);
  r.dts = ToUnits(d);
  if (track.IsVideo()) {
    r.kind = uint8_t(GetFrameKind(sample, t, true));
    if (r.kind == 1) {
      ++track.keyFrames;
      if (firstSegment_) headerEstimate_ += 4;
    }
  }
  if (s > track.latestTime) track.latestTime = s;
  // Until a second sample gives a step, a sound sample lasts as long as its
  // own times say: a track cut or ended after one sample keeps its length.
  if (!track.IsVideo() && track.lastDuration == 0 && std::fabs(sample.EndTime()) <= kLargestSeconds) {
    const int64_t own = ToUnits(sample.EndTime()) - r.pts;
    if (own > 0 && own <= int64_t(UINT32_MAX)) track.lastDuration = uint32_t(own);
  }
  if (!track.haveOrigin) {
    track.haveOrigin = true;
    track.origin = r.dts;
    if (track.IsMpegVideo()) {
      track.openStart = StartsWithOpenGroup(sample.DataStart(), std::min<size_t>(sample.DataLength(), 4096));
    }
  }
  if (!track.records.empty()) {
    FixLastDuration(t, r.dts);
    // A sample decodes no earlier than the one before it ended.
    const Mp4SampleRecord& last = track.records.back();
    r.dts = std::max(r.dts, last.dts + int64_t(last.duration));
  }
  headerEstimate_ += firstSegment_ ? 20 : (track.IsVideo() ? 12 : 8);
  track.records.push_back(r);
}

// The duration of the last record, from the decoding time of the sample that
// follows it. Decoding times stay strictly increasing: a step that is not
// positive takes the track's default duration.
void Hollicrest::FixLastDuration(int t, int64_t nextDts) {
  Track& track = tracks_[size_t(t)];
  if (track.records.empty()) return;
  Mp4SampleRecord& last = track.records.back();
  const int64_t step = nextDts - last.dts;
  if (step > 0 && step <= int64_t(UINT32_MAX)) {
    last.duration = uint32_t(step);
  } else {
    last.duration = DefaultDuration(t);
  }
  track.lastDuration = last.duration;
}

void Hollicrest::FinishTrack(int t) {
  Track& track = tracks_[size_t(t)];
  track.finished = true;
  if (!settled_ && !track.haveOrigin && !track.endedEmpty && track.refused == StatusSuccess) {
    // Its empty trak no longer counts towards the first fragment's cut.
    const uint64_t before = EmptyMoovSize();
    track.endedEmpty = true;
    headerEstimate_ -= before - EmptyMoovSize();
  }
  if (track.records.empty()) return;
  Mp4SampleRecord& last = track.records.back();
  if (last.duration == 0 && last.size) last.duration = DefaultDuration(t);
}

void Hollicrest::SettleTracks() {
  if (settled_) return;
  settled_ = true;
  std::vector<bool> endedEmpty;
  for (const Track& t : tracks_) endedEmpty.push_back(t.endedEmpty || t.refused != StatusSuccess);
  const std::vector<bool> out = TracksLeftOut(endedEmpty);
  // The tracks in the file are numbered as if the others had never been given.
  uint32_t id = 0;
  for (int i = 0; i < trackCount_; ++i) {
    Track& t = tracks_[size_t(i)];
    t.leftOut = out[size_t(i)] && t.refused == StatusSuccess;
    if (t.leftOut) NoteLeftOut(t.IsVideo() ? "video" : "audio", i);
    if (t.InFile()) t.box.trackId = ++id;
  }
  fileTracks_ = id;
  // An empty track kept (no track has samples) counts in the estimate again.
  const uint64_t before = EmptyMoovSize();
  for (Track& t : tracks_) t.endedEmpty = t.leftOut;
  headerEstimate_ += EmptyMoovSize() - before;
}

int Hollicrest::CountedTracks() const {
  int counted = trackCount_;
  for (const Track& t : tracks_) counted -= t.endedEmpty;
  return counted;
}

int Hollicrest::TrackOfId(uint32_t id) const {
  for (int i = 0; i < trackCount_; ++i) {
    if (tracks_[size_t(i)].InFile() && tracks_[size_t(i)].box.trackId == id) return i;
  }
  return -1;
}

void Hollicrest::PrepareMovieHeader(std::vector<TrackBoxState>* boxes, MovieBoxState* movie) {
  SettleTracks();
  // Without a clock the file says 1970: its times are informative only.
  SysTimeValue now{};
  static_cast<void>(SysGetTimeOfDay(&now, nullptr));
  movie->creationTime = movie->modificationTime = uint64_t(now.seconds) + kSecondsFrom1904To1970;
  movie->nextTrackId = fileTracks_ + 1;
  movie->audioProfileLevel = 0;
  movie->visualProfileLevel = 0;
  movie->duration = 0;
  boxes->clear();
  // Per box: where the track begins on the common time line, its first
  // presentation (or, lined up by decoding, its first decoding time).
  std::vector<int64_t> starts;
  std::vector<bool> timed;      // per box: whether it has samples
  for (int i = 0; i < trackCount_; ++i) {
    Track& track = tracks_[size_t(i)];
    if (!track.InFile()) continue;
    TrackBoxState b = track.box;
    b.entry = track.entry;
    if (track.IsH264() && convertAnnexB_) b.entry.config = BuildAvcDecoderConfig(parameterSets_);
    if (track.IsH264()) {
      // The picture size is the stream's own, whatever the caller described.
      H264PictureShape shape;
      if (H264ShapeOfAvcConfig(b.entry.config.data(), b.entry.config.size(), &shape)) {
        b.entry.width = uint16_t(shape.width);
        b.entry.height = uint16_t(shape.height);
        b.width = shape.displayWidth << 16;
        b.height = shape.height << 16;
      }
    }
    SampleEntryState bare = b.entry;
    bare.config.clear();
    headerEstimate_ += SampleEntrySize(b.entry) - SampleEntrySize(bare);
    const std::vector<Mp4SampleRecord>& recs = track.records;
    // Durations and their runs; a last record without a duration joins the run before it.
    uint64_t total = 0;
    for (size_t k = 0; k < recs.size(); ++k) {
      const uint32_t dur = recs[k].duration;
      total += dur;
      if (!b.sttsCounts.empty() && (dur == b.sttsDeltas.back() || (dur == 0 && k + 1 == recs.size()))) {
        ++b.sttsCounts.back();
      } else {
        b.sttsCounts.push_back(1);
        b.sttsDeltas.push_back(dur);
      }
    }
    headerEstimate_ += 8ull * b.sttsCounts.size();
    // Composition offsets against the decoding times the durations give.
    int64_t decode = track.origin;
    bool any = false;
    int32_t minimum = 0;
    std::vector<int32_t> offsets(recs.size());
    for (size_t k = 0; k < recs.size(); ++k) {
      const int64_t off = recs[k].pts - decode;
      offsets[k] = int32_t(std::clamp<int64_t>(off, INT32_MIN, INT32_MAX));
      any |= offsets[k] != 0;
      minimum = std::min(minimum, offsets[k]);
      decode += recs[k].duration;
    }
    if (any) {
      for (size_t k = 0; k < recs.size(); ++k) {
        if (!b.cttsCounts.empty() && offsets[k] == b.cttsOffsets.back()) {
          ++b.cttsCounts.back();
        } else {
          b.cttsCounts.push_back(1);
          b.cttsOffsets.push_back(offsets[k]);
        }
      }
      b.cttsSigned = minimum < 0;
      headerEstimate_ += 16 + 8ull * b.cttsCounts.size();
      // Reordered pictures: presentation begins with the earliest composed
      // picture, in the movie and in every fragment alike.
      int64_t earliest = INT64_MAX;
      int64_t at = track.origin;
      for (size_t k = 0; k < recs.size(); ++k) {
        earliest = std::min(earliest, at + offsets[k] - track.origin);
        at += recs[k].duration;
      }
      // An open first group: presentation begins with the first picture
      // decoded; the undecodable ones before it stay outside the edit.
      track.leadingCut = 0;
      if (track.openStart && !recs.empty() && offsets[0] > earliest) {
        track.leadingCut = offsets[0] - earliest;
        earliest = offsets[0];
      }
      if (earliest > 0) {
        b.editMediaTime = earliest;
        b.editDuration = total - uint64_t(track.leadingCut);
        // A fragmented file's movie box knows only the first segment: its
        // edit gets room for any duration and is patched at the end to cover
        // every fragment.
        b.editLong = !firstSegment_;
      }
    }
    b.sizes.reserve(recs.size());
    b.offsets.reserve(recs.size());
    for (size_t k = 0; k < recs.size(); ++k) {
      b.sizes.push_back(recs[k].size);
      b.offsets.push_back(recs[k].offset);
      if (recs[k].kind == 1) b.syncSamples.push_back(uint32_t(k + 1));
    }
    b.duration = total;
    // The esds states the rate the samples really have (a variable-rate
    // stream's header gives its peak); the maximum is never below it.
    uint64_t bytes = 0;
    for (const Mp4SampleRecord& r : recs) bytes += r.size;
    if (total > 0 && b.entry.format != FourCC("avc1")) {
      const double rate = std::floor(double(bytes) * 8.0 * kMp4TimeScale / double(total) + 0.5);
      b.entry.avgBitRate = uint32_t(std::min(rate, double(UINT32_MAX)));
      b.entry.maxBitRate = std::max(b.entry.maxBitRate, b.entry.avgBitRate);
    }
    // The media edit (when there is one) starts presentation at the
    // earliest composed sample: that is where the track begins.
    const bool byDecoding = (flags_ & Mp4LineUpByDecoding) != 0;
    starts.push_back(track.origin + (byDecoding || b.editMediaTime < 0 ? 0 : b.editMediaTime));
    boxes->push_back(std::move(b));
    timed.push_back(track.haveOrigin && !recs.empty());
  }
  // A track that starts later than another keeps its delay: an empty edit
  // holds it back by the distance between their starts, so that samples
  // given equal presentation times are shown together.
  // Less than a millisecond is the rounding of the times that reach the
  // tracks (an encoder stamps a picture at 0 as 0.0001 s), not a delay.
  constexpr int64_t kLeast = kMp4TimeScale / 1000;
  int64_t first = INT64_MAX;
  for (size_t k = 0; k < boxes->size(); ++k)
    if (timed[k]) first = std::min(first, starts[k]);
  for (size_t k = 0; k < boxes->size(); ++k) {
    TrackBoxState& b = (*boxes)[k];
    if (timed[k] && starts[k] - first >= kLeast) {
      b.editEmpty = uint64_t(starts[k] - first);
      if (b.editMediaTime < 0) {
        b.editMediaTime = 0;
        b.editDuration = b.duration;
        b.editLong = !firstSegment_;
      }
    }
    headerEstimate_ += EdtsSize(b);
    movie->duration = std::max(movie->duration, b.duration + b.editEmpty);
  }
}

// Turns segment offsets into file offsets: base + offset, with co64 where a
// 32-bit offset cannot hold them. `base` may depend on the movie box size
// (movie box first), so the size is settled before the offsets are.
static uint64_t PlaceOffsets(std::vector<TrackBoxState>* boxes, const MovieBoxState& movie,
                             uint32_t mvexSize, bool moovFirst, uint64_t fixedBase, uint64_t payload) {
  for (TrackBoxState& b : *boxes) b.co64 = false;
  uint64_t moov = 0;
  for (int pass = 0; pass < 3; ++pass) {
    moov = MoovSize(movie, *boxes, mvexSize);
    const uint64_t base = moovFirst ? kFtypSize + moov + MdatHeaderSize(payload) : fixedBase;
    bool changed = false;
    for (TrackBoxState& b : *boxes) {
      uint64_t largest = 0;
      for (uint64_t o : b.offsets) largest = std::max(largest, o);
      if (!b.offsets.empty() && largest + base > UINT32_MAX && !b.co64) {
        b.co64 = true;
        changed = true;
      }
    }
    if (!changed) {
      for (TrackBoxState& b : *boxes) {
        for (uint64_t& o : b.offsets) o += base;
      }
      return moov;
    }
  }
  return moov;
}

eVAV_Status Hollicrest::WriteMovieFile() {
  std::vector<TrackBoxState> boxes;
  MovieBoxState movie;
  PrepareMovieHeader(&boxes, &movie);
  const uint64_t payload = mainFile_ ? mainFile_->Size() : 0;
  lastMoovSize_ = PlaceOffsets(&boxes, movie, mvexSize_, true, 0, payload) - mvexSize_;
  BoxBuffer& b = boxes_;
  b.clear();
  WriteFtypBox(b);
  WriteMoovBox(b, movie, boxes, mvexSize_ ? trackCount_ : 0);
  WriteMdatHeader(b, payload);
  editPatches_.clear();
  if (!firstSegment_) {
    uint32_t low = 0, high = 0;
    eVAV_Status st = params_->dataWriter->Tell(&low, &high);
    if (st != StatusSuccess) return st;
    const uint64_t at = (uint64_t(high) << 32) | low;
    for (const TrackBoxState& t : boxes) {
      if (t.editMediaTime >= 0) editPatches_.push_back({TrackOfId(t.trackId), at + t.editDurationAt});
    }
  }
  eVAV_Status st = b.FlushTo(params_->dataWriter);
  if (st != StatusSuccess) return st;
  if (mainFile_) {
    st = mainFile_->CopyTo(params_->dataWriter);
    mainFile_.reset();  // later segments go to the tracks' own media
  }
  return st;
}

eVAV_Status Hollicrest::FinishMovie() {
  if (tempMode_) return WriteMovieFile();
  KLD::DataWriter* w = params_->dataWriter;
  std::vector<TrackBoxState> boxes;
  MovieBoxState movie;
  PrepareMovieHeader(&boxes, &movie);
  lastMoovSize_ = PlaceOffsets(&boxes, movie, 0, false, kDirectMdatAt + kDirectHeader, payload_);
  BoxBuffer& b = boxes_;
  b.clear();
  WriteMoovBox(b, movie, boxes, 0);
  eVAV_Status st = b.FlushTo(w);
  if (st != StatusSuccess) return st;
  // Patch the media data size, then return to the end so that cutting the
  // stream at the writer's position keeps the whole file.
  uint32_t endLow = 0, endHigh = 0;
  st = w->Tell(&endLow, &endHigh);
  if (st != StatusSuccess) return st;
  const uint64_t mdatSize = payload_ + kDirectHeader;
  if (mdatSize - 8 <= UINT32_MAX) {
    b.PutBE32(uint32_t(mdatSize - 8));
    st = w->SeekTo(kDirectMdatAt + 8, nullptr, 0);
  } else {
    b.PutBE32(1);
    b.PutBE32(FourCC("mdat"));
    b.PutBE64(mdatSize);
    st = w->SeekTo(kDirectMdatAt, nullptr, 0);
  }
  if (st != StatusSuccess) return st;
  st = b.FlushTo(w);
  const int32_t high = int32_t(endHigh);
  const eVAV_Status back = w->SeekTo(endLow, &high, 0);
  return st != StatusSuccess ? st : back;
}

eVAV_Status Hollicrest::WriteFragmentFile() {
  FragmentRunSet set;
  set.sequenceNumber = ++sequenceNumber_;
  uint64_t dataBytes = 0;
  for (int i = 0; i < trackCount_; ++i) {
    Track& track = tracks_[size_t(i)];
    if (track.records.empty() || !track.InFile()) continue;
    FragmentRun r;
    r.trackId = track.box.trackId;
    r.isVideo = track.IsVideo();
    r.baseDecodeTime = track.writtenDuration;
    int64_t decode = track.origin + int64_t(track.writtenDuration);
    for (const Mp4SampleRecord& rec : track.records) {
      r.durations.push_back(rec.duration);
      r.sizes.push_back(rec.size);
      r.flags.push_back(rec.kind == 1 ? kSampleFlagsSync : kSampleFlagsNonSync);
      const int64_t off = rec.pts - decode;
      r.compositionOffsets.push_back(int32_t(std::clamp<int64_t>(off, INT32_MIN, INT32_MAX)));
      r.hasCompositionOffsets |= off != 0;
      decode += rec.duration;
    }
    dataBytes += track.file ? track.file->Size() : 0;
    set.runs.push_back(std::move(r));
  }
  const uint32_t moof = MoofSize(set);
  uint64_t at = uint64_t(moof) + MdatHeaderSize(dataBytes);
  for (FragmentRun& r : set.runs) {
    r.dataOffset = uint32_t(at);
    at += tracks_[size_t(TrackOfId(r.trackId))].file->Size();
  }
  BoxBuffer& b = boxes_;
  b.clear();
  WriteMoofBox(b, set);
  WriteMdatHeader(b, dataBytes);
  eVAV_Status st = b.FlushTo(params_->dataWriter);
  if (st != StatusSuccess) return st;
  for (const FragmentRun& r : set.runs) {
    st = tracks_[size_t(TrackOfId(r.trackId))].file->CopyTo(params_->dataWriter);
    if (st != StatusSuccess) return st;
  }
  return StatusSuccess;
}

// The edits of a fragmented file cover every fragment: each duration written
// with the movie box is replaced by the track's whole duration, and the writer
// returns to the end of the output.
eVAV_Status Hollicrest::PatchEditDurations() {
  if (editPatches_.empty()) return StatusSuccess;
  KLD::DataWriter* w = params_->dataWriter;
  uint32_t endLow = 0, endHigh = 0;
  eVAV_Status st = w->Tell(&endLow, &endHigh);
  for (size_t i = 0; st == StatusSuccess && i < editPatches_.size(); ++i) {
    const Track& track = tracks_[size_t(editPatches_[i].track)];
    uint64_t total = track.writtenDuration - uint64_t(track.leadingCut);
    for (const Mp4SampleRecord& r : track.records) total += r.duration;
    const int32_t high = int32_t(editPatches_[i].offset >> 32);
    st = w->SeekTo(uint32_t(editPatches_[i].offset), &high, 0);
    if (st != StatusSuccess) break;
    BoxBuffer& b = boxes_;
    b.clear();
    b.PutBE64(total);
    st = b.FlushTo(w);
  }
  const int32_t high = int32_t(endHigh);
  const eVAV_Status back = w->SeekTo(endLow, &high, 0);
  return st != StatusSuccess ? st : back;
}

eVAV_Status Hollicrest::OpenTrackFiles() {
  // Created at the first cut and reused for every later segment.
  for (Track& t : tracks_) {
    if (!t.file) t.file = std::make_unique<TempMedia>(&tempPlace_.folder, &tempPlace_.error);
  }
  perTrackFiles_ = true;
  return StatusSuccess;
}

eVAV_Status Hollicrest::StartFragment(int t, int64_t nextDts) {
  // The segment ends here: the cutting track's last duration is known; the
  // others repeat their last one.
  for (int i = 0; i < trackCount_; ++i) {
    Track& track = tracks_[size_t(i)];
    if (track.records.empty()) continue;
    if (i == t) FixLastDuration(i, nextDts);
    else if (track.records.back().duration == 0) track.records.back().duration = DefaultDuration(i);
  }
  eVAV_Status st;
  if (firstSegment_) {
    SettleTracks();
    firstSegment_ = false;
    mvexSize_ = MvexSize(int(fileTracks_));
    st = WriteMovieFile();
  } else {
    st = WriteFragmentFile();
  }
  if (st != StatusSuccess) return st;
  for (Track& track : tracks_) {
    for (const Mp4SampleRecord& r : track.records) track.writtenDuration += r.duration;
    track.records.clear();
    track.keyFrames = 0;
  }
  payload_ = 0;
  st = OpenTrackFiles();
  if (st != StatusSuccess) return st;
  headerEstimate_ = 24 + 68ull * uint64_t(CountedTracks());
  return StatusSuccess;
}

eVAV_Status Hollicrest::Shutdown() {
  eVAV_Status st = StatusSuccess;
  if (setUp_) {
    st = WriteFrames(true);
    ScopedMutexLock hold(&lock_);
    if (error_ == StatusSuccess && started_) {
      try {
        for (int i = 0; i < trackCount_; ++i) FinishTrack(i);
        // Fail keeps the first failure in error_, answered below.
        if (firstSegment_) {
          static_cast<void>(Fail(FinishMovie()));
        } else if (Fail(WriteFragmentFile()) == StatusSuccess) {
          static_cast<void>(Fail(PatchEditDurations()));
        }
      } catch (const std::bad_alloc&) {
        static_cast<void>(Fail(StatusOutOfMemory));
      }
    }
    if (st == StatusSuccess) st = error_.load();
    mainFile_.reset();
    tracks_.clear();
    parameterSets_.Clear();
    conversion_.clear();
    conversion_.shrink_to_fit();
    setUp_ = false;
    started_ = false;
  }
  static_cast<void>(Muxer::Shutdown());  // only frees, cannot fail
  return st;
}

}  // namespace VAV
