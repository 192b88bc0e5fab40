#include "mpeg2_mux/mpeg2_muxer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "vk/memory.h"

namespace VAV {

namespace {

bool IsElementaryVideoType(int32_t t) { return t == 4112 || t == 4624 || t == 5136 || t == 0x140000; }
bool IsElementaryAudioType(int32_t t) { return t == 4128 || t == 4640; }

// Ring and largest unit of a track: at least one second of its declared rate
// and never less than the largest sample its producer can hand over. A unit
// is lent contiguous room of the largest size, and the ring must still hold
// what waits for a whole packet when it wraps: four largest units leave room
// for both. The samples themselves are counted at what the track carries (a
// second of its rate each): a producer's largest sample is what its buffers
// could hold (an uncompressed picture for a video encoder), many times a coded
// one, and a ring of that many would be touched page by page through a
// whole run without ever being reused.
eVAV_Status SizeTrack(const MuxerTrackRecord& r, uint32_t* ring, uint32_t* largest) {
  const uint64_t in = r.bufferParams.preferredInputSize;
  const uint64_t count = r.bufferParams.sampleCount ? r.bufferParams.sampleCount : kDefaultSampleCount;
  uint64_t big = in > kMinLargestSample ? in : kMinLargestSample;
  int64_t rate = 0;
  if (r.trackType == MuxerTrackVideo && r.Video()) rate = r.Video()->bitRate;
  if (r.trackType == MuxerTrackAudio && r.Audio()) rate = r.Audio()->bitRate;
  const uint64_t carried = rate > 0 ? static_cast<uint64_t>(rate) >> 3 : in;
  uint64_t size = (carried < in ? carried : in) * count;
  if (size < 4 * big) size = 4 * big;
  if (size > static_cast<uint64_t>(kMaxRingSize)) return StatusInvalidSettings;
  *ring = static_cast<uint32_t>(size);
  *largest = static_cast<uint32_t>(big);
  return StatusSuccess;
}

}  // namespace

bool IsProgramStreamFamily(int32_t t) { return t == SystemTypePes || t == SystemTypeProgram; }
bool IsTransportStreamFamily(int32_t t) { return t >= SystemTypeTransport && t <= SystemTypeTimestampedZero; }
bool IsTimestampedFamily(int32_t t) { return t == SystemTypeTimestamped || t == SystemTypeTimestampedZero; }

int32_t StreamTypeForTrack(const MuxerTrackRecord& r, int32_t systemType) {
  const bool ps = IsProgramStreamFamily(systemType);
  if (r.trackType == MuxerTrackVideo && r.format) {
    switch (r.Video()->streamCode) {
      case 17: return kStreamTypeMpeg1Video;
      case 18: return kStreamTypeMpeg2Video;
      case 20: return ps ? 255 : kStreamTypeMpeg4Visual;
      case 384: return ps ? 255 : kStreamTypeH264;
      default: return 255;
    }
  }
  if (r.trackType == MuxerTrackAudio && r.format) {
    const uint32_t code = r.Audio()->streamCode;
    if (code == 2) return kStreamTypeLpcm;
    if (code == 4) return kStreamTypeAc3;
    if (code == 2048) return ps ? 255 : kStreamTypeAdtsAac;
    if (code & (StreamCodeMpeg1Audio | StreamCodeMpeg2Audio)) {
      const AudioStreamFormat* a = r.Audio();
      return IsMpeg2AudioForm(code, a->sampleRate, a->channels) ? kStreamTypeMpeg2Audio : kStreamTypeMpeg1Audio;
    }
    return 255;
  }
  if (r.trackType == MuxerTrackPrivate) return kStreamTypePrivate;
  return 255;
}

MPEG2Muxer::MPEG2Muxer() { SysMutexClear(&writingMutex_); }

MPEG2Muxer::~MPEG2Muxer() {
  static_cast<void>(MPEG2Muxer::Shutdown());  // only frees, cannot fail
  SysMutexDelete(&writingMutex_);
}

eVAV_Status MPEG2Muxer::Shutdown() {
  ScopedMutexLock lock(&writingMutex_);
  delete patWriter_;
  patWriter_ = nullptr;
  delete patParams_;
  patParams_ = nullptr;
  delete[] patPids_;
  patPids_ = nullptr;
  if (pmtWriters_) {
    for (int k = 0; k < programCount_; ++k) delete pmtWriters_[k];
    delete[] pmtWriters_;
    pmtWriters_ = nullptr;
  }
  delete[] pmtParams_;
  pmtParams_ = nullptr;
  delete[] pmtStreamTypes_;
  pmtStreamTypes_ = nullptr;
  delete[] pmtPids_;
  pmtPids_ = nullptr;
  programCount_ = 0;
  lastScr_ = 0.0;
  lastTableTime_ = -5.0;
  totalRate_ = 0;
  stop_ = 0;
  systemType_ = 0;
  elementary_ = false;
  latchedError_ = StatusSuccess;
  refusal_ = StatusSuccess;
  endCodeWritten_ = false;
  clocks_.clear();
  leftOut_.clear();
  clockStarted_ = false;
  now_ = muxRate_ = timeOffset_ = lastScrTime_ = lastPcrTime_ = 0.0;
  pcrTrack_ = -1;
  lateNoted_ = false;
  tailsPlanned_ = false;
  own_ = nullptr;
  return Muxer::Shutdown();
}

eVAV_Status MPEG2Muxer::Setup(MuxerParams* params) {
  static_cast<void>(Shutdown());  // clears a previous set-up; cannot fail
  own_ = new (std::nothrow) MPEG2MuxerParams();
  if (!own_) return StatusOutOfMemory;
  params_ = own_;
  eVAV_Status st = AdoptParams(params);
  if (st != StatusSuccess) return st;
  if (auto* mp = MPEG2MuxerParams::CheckedCast(params)) {
    own_->chunkMask = mp->chunkMask;
    own_->systemTimeDelay = mp->systemTimeDelay;
    own_->alignment = mp->alignment <= 256 ? 256 : mp->alignment;
  }
  systemType_ = own_->systemType;
  if (!own_->dataWriter) return StatusNullArgument;
  st = SetupTracks();
  if (st != StatusSuccess) return st;
  if (!SysMutexIsReady(&writingMutex_) && SysMutexCreate(&writingMutex_) != StatusSuccess) {
    return StatusSetupRefused;
  }
  return StatusSuccess;
}

eVAV_Status MPEG2Muxer::SetupTracks() {
  const int32_t type = systemType_;
  KLD::DataWriter* writer = own_->dataWriter;
  const bool ps = IsProgramStreamFamily(type);
  const bool ts = IsTransportStreamFamily(type);

  if (!ps && !ts) {
    elementary_ = true;
    if (trackCount_ < 1) return StatusInvalidSettings;
    const MuxerTrackRecord& r = records_[0];
    if (IsElementaryVideoType(type) && r.trackType != MuxerTrackVideo) return StatusInvalidSettings;
    if (IsElementaryAudioType(type) && r.trackType != MuxerTrackAudio) return StatusInvalidSettings;
    MPEG2ChunkWriterParams p;
    eVAV_Status st = SizeTrack(r, &p.ringSize, &p.largestSample);
    if (st != StatusSuccess) return st;
    p.descriptorCount = 1;
    p.chunkMask = 0;
    p.dataWriter = writer;
    p.streamType = 255;
    if (IsElementaryVideoType(type) && r.Video()) p.bitRate = r.Video()->bitRate;
    if (IsElementaryAudioType(type) && r.Audio()) p.bitRate = r.Audio()->bitRate;
    auto* w = new (std::nothrow) MPEG2ChunkWriter();
    if (!w) return StatusOutOfMemory;
    buffers_[0] = w;
    return w->Setup(&p);
  }

  if (type == SystemTypePes) {
    int n = 0;
    while (n < trackCount_ && (records_[n].trackType == MuxerTrackAudio || records_[n].trackType == MuxerTrackVideo ||
                               records_[n].trackType == MuxerTrackPrivate)) {
      ++n;
    }
    // Writers exist only for the leading tracks; the rest are not carried.
    for (int i = n; i < trackCount_; ++i) buffers_[i] = nullptr;
    trackCount_ = n;
  }
  if (trackCount_ < 1) return StatusInvalidSettings;

  clocks_.assign(static_cast<size_t>(trackCount_), TrackClock());
  if (ts && trackCount_ > kMaxPmtStreams) return StatusInvalidSettings;
  for (int i = 0; i < trackCount_; ++i) {
    MPEG2ChunkWriter* w;
    if (ps) {
      w = new (std::nothrow) MPEG2PSChunkWriter();
    } else if (IsTimestampedFamily(type)) {
      w = new (std::nothrow) MPEG2TTSChunkWriter();
    } else {
      w = new (std::nothrow) MPEG2TSChunkWriter();
    }
    if (!w) return StatusOutOfMemory;
    buffers_[i] = w;
  }

  if (ts) {
    programCount_ = 1;
    patPids_ = new (std::nothrow) uint16_t[1];
    patParams_ = new (std::nothrow) PATTableWriterParams();
    if (!patPids_ || !patParams_) return StatusOutOfMemory;
    patPids_[0] = kPmtPid;
    patParams_->dataWriter = writer;
    patParams_->programCount = 1;
    patParams_->pmtPids = patPids_;
    patWriter_ = IsTimestampedFamily(type) ? new (std::nothrow) TTSPATTableWriter()
                                           : new (std::nothrow) PATTableWriter();
    if (!patWriter_) return StatusOutOfMemory;
    eVAV_Status st = patWriter_->Setup(patParams_);
    if (st != StatusSuccess) return st;
    pmtParams_ = new (std::nothrow) PMTTableWriterParams[programCount_];
    pmtWriters_ = new (std::nothrow) PMTTableWriter*[programCount_];
    pmtStreamTypes_ = new (std::nothrow) int32_t[trackCount_];
    pmtPids_ = new (std::nothrow) int32_t[trackCount_];
    if (!pmtParams_ || !pmtWriters_ || !pmtStreamTypes_ || !pmtPids_) return StatusOutOfMemory;
    for (int k = 0; k < programCount_; ++k) {
      pmtWriters_[k] = IsTimestampedFamily(type) ? new (std::nothrow) TTSPMTTableWriter()
                                                 : new (std::nothrow) PMTTableWriter();
      if (!pmtWriters_[k]) return StatusOutOfMemory;
      pmtParams_[k].programNumber = k + 1;
      pmtParams_[k].pmtPid = patPids_[k];
      pmtParams_[k].dataWriter = writer;
    }
    pmtParams_[0].streamCount = trackCount_;
    pmtParams_[0].streamTypes = pmtStreamTypes_;
    pmtParams_[0].elementaryPids = pmtPids_;
  }

  int videoCount = 0, ac3Count = 0, lpcmCount = 0, audioCount = 0;
  totalRate_ = 0;

  for (int i = 0; i < trackCount_; ++i) {
    const MuxerTrackRecord& r = records_[i];
    // A fresh parameter object per track: nothing leaks from the previous one.
    MPEG2TSChunkWriterParams p;
    p.dataWriter = writer;
    p.descriptorCount = 30;
    p.packHeader = 1;
    p.alignment = own_->alignment;
    p.chunkMask = own_->chunkMask;
    eVAV_Status st = SizeTrack(r, &p.ringSize, &p.largestSample);
    if (st != StatusSuccess) return st;

    const int32_t streamType = StreamTypeForTrack(r, type);
    int64_t bitRate = 0;
    if (r.trackType == MuxerTrackVideo) {
      if (ps && videoCount >= 16) return StatusInvalidSettings;
      if (streamType == 255) return StatusCannotHandle;
      const VideoStreamFormat* v = r.Video();
      p.frameRate = v->frameRate > 0 ? v->frameRate : 30.0;
      bitRate = v->bitRate != 0 ? v->bitRate : 1000000;
      ++videoCount;
    } else if (r.trackType == MuxerTrackAudio) {
      if (streamType == 255) return StatusCannotHandle;
      const AudioStreamFormat* a = r.Audio();
      p.frameRate = 0;
      bitRate = a->bitRate != 0 ? a->bitRate : 100000;
      if (streamType == kStreamTypeAc3) {
        if (ps && ac3Count >= 8) return StatusInvalidSettings;
        ++ac3Count;
      } else if (streamType == kStreamTypeLpcm) {
        if (ps && lpcmCount >= 8) return StatusInvalidSettings;
        bitRate = static_cast<int64_t>(a->bitsPerSample) * a->sampleRate * a->channels;
        if (bitRate == 0) bitRate = 100000;
        ++lpcmCount;
      } else {
        if (ps && audioCount >= 32) return StatusInvalidSettings;
        ++audioCount;
      }
    } else if (r.trackType == MuxerTrackPrivate) {
      bitRate = 0;
    } else {
      return StatusInvalidSettings;  // no writer for an unknown kind of track
    }
    if (bitRate < 0 || bitRate > 0x7FFFFFFF) return StatusInvalidSettings;
    p.streamType = streamType;
    p.bitRate = static_cast<int32_t>(bitRate);
    st = buffers_[i]->Setup(&p);
    if (st != StatusSuccess) return st;
  }
  leftOut_.assign(static_cast<size_t>(trackCount_), false);
  // A program stream refuses here a system header too long for its packs.
  const eVAV_Status st = NumberStreams();
  return st != StatusSuccess ? st : SetupSystemHeaders();
}

eVAV_Status MPEG2Muxer::NumberStreams() {
  const bool ts = IsTransportStreamFamily(systemType_);
  const bool program = systemType_ == SystemTypeProgram;
  int video = 0, ac3 = 0, lpcm = 0, audio = 0, streams = 0;
  int32_t nextPid = kFirstElementaryPid;
  int64_t total = 0;
  // The program's clock rides on its first video track, else on its first track.
  pcrTrack_ = -1;
  for (int i = 0; i < trackCount_ && ts; ++i)
    if (Carried(i) && records_[i].trackType == MuxerTrackVideo) {
      pcrTrack_ = i;
      break;
    }
  for (int i = 0; i < trackCount_ && ts && pcrTrack_ < 0; ++i)
    if (Carried(i)) pcrTrack_ = i;
  for (int i = 0; i < trackCount_; ++i) {
    if (!Carried(i)) continue;
    auto* w = static_cast<MPEG2PSChunkWriter*>(Writer(i));
    const int32_t streamType = w->StreamType();
    int32_t id = kStreamIdPrivate1, sub = 0;
    if (records_[i].trackType == MuxerTrackVideo) {
      id = kStreamIdVideoFirst + (program ? video : 0);
      ++video;
    } else if (streamType == kStreamTypeAc3) {
      sub = kSubStreamAc3First + ac3++;
    } else if (streamType == kStreamTypeLpcm) {
      sub = kSubStreamLpcmFirst + lpcm++;
    } else if (records_[i].trackType == MuxerTrackAudio) {
      id = kStreamIdAudioFirst + (program ? audio : 0);
      ++audio;
    }
    w->SetStreamIds(id, sub);
    total += w->BitRate() / 8;
    if (ts) {
      const int32_t pid = nextPid++;
      static_cast<MPEG2TSChunkWriter*>(w)->SetPid(pid, i == pcrTrack_);
      if (i == pcrTrack_) pmtParams_[0].pcrPid = pid;
      pmtStreamTypes_[streams] = streamType;
      pmtPids_[streams] = pid;
      ++streams;
    }
  }
  totalRate_ = total > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(total);
  if (!ts) return StatusSuccess;
  pmtParams_[0].streamCount = streams;
  return pmtWriters_[0]->Setup(&pmtParams_[0]);
}

eVAV_Status MPEG2Muxer::PeekTrackTime(int track, double* time) {
  if (track < 0 || track >= trackCount_ || !buffers_ || !buffers_[track]) return StatusInvalidSettings;
  return static_cast<MPEG2ChunkWriter*>(buffers_[track])->PeekChunkTime(time);
}

namespace {

// What the sequence header and its extension say about an MPEG-1/2 video
// stream: bit rate (bit/s, 0 when absent or variable) and
// profile_and_level_indication (0 when there is no extension).
void ReadSequence(const uint8_t* p, int32_t n, double* bitRate, int* profileAndLevel) {
  *bitRate = 0;
  *profileAndLevel = 0;
  uint32_t rateValue = 0;
  bool found = false;
  for (int32_t i = 0; i + 12 <= n; ++i) {
    if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
    const uint8_t code = p[i + 3];
    if (code == kSequenceHeaderCode && !found) {
      rateValue = (static_cast<uint32_t>(p[i + 8]) << 10) | (static_cast<uint32_t>(p[i + 9]) << 2) | (p[i + 10] >> 6);
      found = true;
    } else if (code == kExtensionStartCode && found && (p[i + 4] >> 4) == kSequenceExtensionId) {
      *profileAndLevel = (p[i + 4] & 0x0F) << 4 | p[i + 5] >> 4;
      const uint32_t ext = (static_cast<uint32_t>(p[i + 6] & 0x1F) << 7) | (p[i + 7] >> 1);
      rateValue |= ext << 18;
      break;
    } else if (code == kPictureStartCode) {
      break;  // the picture: no extension follows
    }
  }
  if (found && (rateValue & 0x3FFFF) != 0x3FFFF) *bitRate = 400.0 * rateValue;
}

// Where a frame's second field starts in a sample whose first picture is a
// field picture (0 for a frame picture, or a field without its pair), and the
// frame period its sequence header states (left as it is without one).
int32_t SecondFieldAt(const uint8_t* p, int32_t n, double* framePeriod) {
  double rate = 0;
  bool picture = false, field = false;
  for (int32_t i = 0; i + 4 <= n; ++i) {
    if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
    const uint8_t code = p[i + 3];
    if (!picture) {
      if (code == kSequenceHeaderCode && i + 8 <= n) {
        const int c = p[i + 7] & 15;
        rate = Mpeg2FrameRate(static_cast<uint32_t>(c));
      } else if (code == kExtensionStartCode && rate > 0 && i + 10 <= n && (p[i + 4] >> 4) == kSequenceExtensionId) {
        rate *= ((p[i + 9] >> 5 & 3) + 1.0) / ((p[i + 9] & 31) + 1.0);  // frame_rate_extension_n, _d
      } else if (code == kPictureStartCode) {
        picture = true;
        if (rate > 0) *framePeriod = 1 / rate;
      }
    } else if (!field) {
      // The picture coding extension follows the picture header at once;
      // only a field picture reads on, to its pair's start.
      if (code != kExtensionStartCode || i + 7 > n || (p[i + 4] >> 4) != kPictureCodingExtensionId) return 0;
      const int structure = p[i + 6] & 3;
      if (structure != 1 && structure != 2) return 0;
      field = true;
    } else if (code == kPictureStartCode) {
      return i;
    }
    i += 3;
  }
  return 0;
}

struct LevelLimits {
  double rmax;    // bit/s
  double vbvMax;  // bits
  bool known;     // from the stream's own profile and level
};
// The most a profile and level allow (main-level figures when the stream
// names none that is known).
LevelLimits ForProfileAndLevel(int pl) {
  if (pl == 0x85) return {50.0e6, 9437184, true};    // 4:2:2 profile, main level
  if (pl == 0x82) return {300.0e6, 47185920, true};  // 4:2:2 profile, high level
  const int profile = pl >> 4 & 7;
  const int level = pl & 0x0F;
  if (pl & 0x80 || profile < 1 || profile > 5) return {15.0e6, 1835008, false};
  if (profile == 1) {  // High profile
    if (level == 4) return {100.0e6, 12222464, true};
    if (level == 6) return {80.0e6, 9781248, true};
    if (level == 8) return {20.0e6, 2441216, true};
  }
  switch (level) {
    case 10: return {4.0e6, 475136, true};
    case 8: return {15.0e6, 1835008, true};
    case 6: return {60.0e6, 7340032, true};
    case 4:
    case 2: return {80.0e6, 9781248, true};
    default: return {15.0e6, 1835008, false};
  }
}
// The largest rate any profile and level allows (4:2:2 at high level).
constexpr double kMaxVideoRate = 300.0e6;

// The rate (bit/s) a video track's clock plans for, and its stream's limits.
// A transport stream is written at the planned rate however little the
// pictures hold, so a rate that outside bytes state is held to what the
// stream's profile and level allow (any level's most when it names none),
// and a sequence header stating more than any level allows is refused.
// `stated`: the sequence header's rate, 0 when it states none.
eVAV_Status PlanVideoRate(int32_t streamType, double declared, const uint8_t* head, int32_t headSize, double* rate,
                          LevelLimits* limits, double* stated) {
  *limits = ForProfileAndLevel(0);
  *rate = declared;
  *stated = 0;
  if (streamType != 1 && streamType != 2) return StatusSuccess;
  double seqRate = 0;
  int profileAndLevel = 0;
  if (head) ReadSequence(head, headSize, &seqRate, &profileAndLevel);
  *stated = seqRate;
  if (seqRate > kMaxVideoRate) return StatusBadValue;
  *limits = ForProfileAndLevel(profileAndLevel);
  // The sequence header's rate wins over a smaller declared one.
  *rate = std::min(std::max(declared, seqRate), limits->known ? limits->rmax : kMaxVideoRate);
  return StatusSuccess;
}

constexpr double kTsBufferTB = 512;
// A decoder times bytes by the PCRs, which hold the clock to whole 27 MHz
// ticks: a packet may arrive up to a tick early and the one before it a tick
// late against the model's exact times. TB_n is planned as if it had leaked
// for that much less, so that no rounding fills it beyond its size.
constexpr double kTbRoundingSlack = 2.0 / 27000000;
constexpr double kStampSlack = 2.0 / 90000;
// Longest a unit's first byte may arrive ahead of its decoding time; under a
// second, as a pack carries bytes of later units too.
constexpr double kMaxLead = 0.9;
// A pack cannot wait for its last unit's lead to come within the limit when
// it holds more than the limit of a slow track's units: it goes when its
// head unit is due this soon, carrying only the units the limit allows.
constexpr double kShortPacketLead = 0.45;
constexpr double kAudioRx = 2.0e6 / 8;
// Sound due this soon after a picture must not wait behind it when the
// picture is late anyway.
constexpr double kSoundGuard = 0.1;
// The largest P-STD_buffer_size_bound the system header can state.
constexpr double kMaxBufferBound = 0x1FFF;

}  // namespace

eVAV_Status MPEG2Muxer::SetupSystemHeaders() {
  if (systemType_ != SystemTypeProgram) return StatusSuccess;
  std::vector<int32_t> ids, rates;
  int64_t privateSum = 0;
  bool hasPrivate = false;
  int audioBound = 0, videoBound = 0;
  for (int i = 0; i < trackCount_; ++i) {
    if (!Carried(i)) continue;
    auto* w = static_cast<MPEG2PSChunkWriter*>(Writer(i));
    const int32_t id = w->StreamId();
    const int64_t rate = static_cast<int64_t>(clocks_[i].rate);
    if (id == kStreamIdPrivate1) {
      hasPrivate = true;
      privateSum += rate;
      continue;
    }
    if (id >= kStreamIdAudioFirst && id <= kStreamIdAudioLast) ++audioBound;
    const int32_t streamType = w->StreamType();
    if (id >= kStreamIdVideoFirst && (streamType == kStreamTypeMpeg1Video || streamType == kStreamTypeMpeg2Video))
      ++videoBound;
    ids.push_back(id);
    // The bound states the buffer the clock planned for.
    rates.push_back(static_cast<int32_t>(clocks_[i].bufferSize));
  }
  if (hasPrivate) {
    ids.push_back(kStreamIdPrivate1);
    rates.push_back(static_cast<int32_t>(privateSum > 0x7FFFFFFF ? 0x7FFFFFFF : privateSum));
  }
  SystemHeaderInfo info;
  info.rateBound = static_cast<int32_t>(muxRate_);
  info.audioBound = audioBound;
  info.videoBound = videoBound;
  info.entryCount = static_cast<int32_t>(ids.size());
  info.streamIds = ids.data();
  info.byteRates = rates.data();
  // A writer without its system header would write packs that lack it.
  for (int i = 0; i < trackCount_; ++i) {
    const eVAV_Status st = static_cast<MPEG2PSChunkWriter*>(Writer(i))->SetupSystemHeader(&info);
    if (st != StatusSuccess) return st;
  }
  return StatusSuccess;
}

const char* MPEG2Muxer::TrackKind(int i) const {
  const int32_t type = Writer(i)->StreamType();
  if (MPEG2ChunkWriter::IsVideoStreamType(type)) return "video";
  if (type == kStreamTypeLpcm) return "LPCM audio";
  if (type == kStreamTypeAc3) return "AC-3 audio";
  return records_[i].trackType == MuxerTrackAudio ? "audio" : "data";
}

eVAV_Status MPEG2Muxer::LeaveOutEmptyTracks(bool final) {
  std::vector<bool> endedEmpty(static_cast<size_t>(trackCount_));
  for (int i = 0; i < trackCount_; ++i)
    endedEmpty[i] = (final || Writer(i)->EndOfStream()) && clocks_[i].committed == 0;
  leftOut_ = TracksLeftOut(endedEmpty);
  bool any = false;
  for (int i = 0; i < trackCount_; ++i) {
    if (!leftOut_[i]) continue;
    any = true;
    NoteLeftOut(TrackKind(i), i);
  }
  return any ? NumberStreams() : StatusSuccess;
}

// Rates, buffers and the start of the clock, from the first queued units.
eVAV_Status MPEG2Muxer::StartClock(bool final) {
  const bool ts = IsTransportStreamFamily(systemType_);
  clockStarted_ = true;
  const eVAV_Status numbered = LeaveOutEmptyTracks(final);
  if (numbered != StatusSuccess) return numbered;
  double total = 0;
  double privateSum = 0;
  for (int i = 0; i < trackCount_; ++i) {
    if (!Carried(i)) continue;
    TrackClock& c = clocks_[i];
    MPEG2ChunkWriter* w = Writer(i);
    const int32_t type = w->StreamType();
    const uint8_t* head = nullptr;
    int32_t headSize = 0;
    const bool queued = w->PeekHead(&head, &headSize);
    double bitRate = w->BitRate();
    LevelLimits lim{};
    const eVAV_Status planned =
        PlanVideoRate(type, bitRate, queued ? head : nullptr, headSize, &bitRate, &lim, &c.statedRate);
    if (planned != StatusSuccess) return planned;
    c.rate = bitRate / 8;
    // Nothing reaches an audio decoder's buffer faster than the T-STD lets
    // it in, whatever rate the format states.
    if (type == kStreamTypeMpeg1Audio || type == kStreamTypeMpeg2Audio || type == kStreamTypeAdtsAac ||
        type == kStreamTypeAc3) {
      c.rate = std::min(c.rate, kAudioRx);
    }
    if (c.rate < 1000) c.rate = 1000;
    const double unit = queued && headSize > 0 ? headSize : 0;
    double packets;  // transport packets per second this track needs
    if (MPEG2ChunkWriter::IsVideoStreamType(type)) {
      const double fps = w->FrameRate() > 0 ? w->FrameRate() : 30.0;
      packets = c.rate / 184 + fps * 1.5;
    } else if (unit > 0) {
      packets = c.rate / unit * std::ceil((unit + 14 + 6) / 184);
    } else {
      packets = c.rate / 184 + 50;
    }
    if (ts) {
      total += packets * kTsPacketSize;
      c.packetRate = packets;
      c.rx = kAudioRx;
      if (type == kStreamTypeMpeg1Video || type == kStreamTypeMpeg2Video) {
        c.bufferSize = (lim.vbvMax + 0.004 * lim.rmax + lim.rmax / 750) / 8;
        c.rx = 1.2 * lim.rmax / 8;
      } else if (type == kStreamTypeMpeg4Visual || type == kStreamTypeH264) {
        c.bufferSize = std::max(c.rate, 1.5e6);
        c.rx = std::max(1.2 * c.rate * 8, 24.0e6) / 8;
      } else if (type == kStreamTypeMpeg1Audio || type == kStreamTypeMpeg2Audio || type == kStreamTypeAdtsAac) {
        c.bufferSize = 3584;
      } else if (type == kStreamTypeAc3) {
        c.bufferSize = 2592;
      } else {
        c.bufferSize = std::max(c.rate / 2, 16384.0);
        c.rx = std::max(kAudioRx, 1.2 * c.rate);
      }
    } else {
      auto* pw = static_cast<MPEG2PSChunkWriter*>(w);
      const int overhead = 14 + 6 + 3 + 10 + (type == kStreamTypeLpcm ? 7 : (type == kStreamTypeAc3 ? 4 : 0));
      const double pack = pw->Alignment();
      // A slow track sends a pack whenever its head unit comes that close to
      // its decoding time, however little the pack holds, and the pack must
      // arrive well within that time.
      total += std::max(c.rate * pack / (pack - overhead), 2 * pack / kShortPacketLead);
      // One second of the track, in the units the system header declares.
      const int32_t id = pw->StreamId();
      if (id == kStreamIdPrivate1) {
        privateSum += c.rate;
      } else {
        // At least two packs (a pack must fit beside what waits), at most
        // what the system header can state.
        const double step = id >= kStreamIdAudioFirst && id <= kStreamIdAudioLast ? 128 : 1024;
        c.bufferSize = std::floor(std::clamp(c.rate, 2 * pack, kMaxBufferBound * step) / step) * step;
      }
    }
  }
  if (!ts) {
    // The private streams share the one buffer of stream_id 0xBD.
    const double shared = std::floor(privateSum / 1024) * 1024;
    for (int i = 0; i < trackCount_; ++i) {
      if (Carried(i) && static_cast<MPEG2PSChunkWriter*>(Writer(i))->StreamId() == kStreamIdPrivate1 &&
          privateSum > 0) {
        clocks_[i].bufferSize = shared * clocks_[i].rate / privateSum;
      }
    }
  }
  // Tables and clock references, then a margin for what the rates do not say
  // (pictures larger than the average, padding, stuffing).
  if (ts) total += kTsPacketSize * (2 / kTsTableInterval + 1 / kPcrInterval);
  total *= 1.05;
  if (ts) {
    muxRate_ = std::ceil(total);
  } else {
    muxRate_ = std::ceil(total / 50) * 50;
    if (muxRate_ > 50.0 * 0x3FFFFF) muxRate_ = 50.0 * 0x3FFFFF;
  }

  // The clock starts ahead of the first decoding time by the longest lead a
  // track's buffer allows (at most a second), or the caller's system time
  // delay when that is longer and still allowed.
  double lead = 0;
  double maxLead = 0;
  double first = 1.7e308;
  for (int i = 0; i < trackCount_; ++i) {
    if (!Carried(i)) continue;
    TrackClock& c = clocks_[i];
    c.lead = std::min(c.bufferSize / c.rate, kMaxLead);
    maxLead = std::max(maxLead, c.lead);
    if (!c.pending.empty()) first = std::min(first, c.pending.front().due);
  }
  lead = maxLead;
  if (own_->systemTimeDelay > lead && own_->systemTimeDelay <= kMaxLead) lead = own_->systemTimeDelay;
  if (first > 1e300) first = 0;
  timeOffset_ = first - lead < 0 ? lead - first : 0.0;
  now_ = first + timeOffset_ - lead;
  for (int i = 0; i < trackCount_; ++i) {
    Writer(i)->SetTimeOffset(timeOffset_);
    clocks_[i].tbTime = now_;
  }
  lastTableTime_ = -1e9;
  lastPcrTime_ = -1e9;
  lastScrTime_ = now_;
  return SetupSystemHeaders();
}

double MPEG2Muxer::PacketTime() const {
  const double bytes = IsTransportStreamFamily(systemType_) ? kTsPacketSize
                                                            : static_cast<MPEG2PSChunkWriter*>(Writer(0))->Alignment();
  return bytes / muxRate_;
}

void MPEG2Muxer::Retire(TrackClock& c) {
  // The written time stamps are rounded to 90 kHz: a unit counts as gone
  // only once that rounding cannot keep it in the buffer any longer.
  while (!c.inBuffer.empty() && c.inBuffer.front().removal + timeOffset_ + kStampSlack <= now_) {
    c.removed = c.inBuffer.front().end;
    c.inBuffer.pop_front();
  }
  // A frame's first field leaves at its decoding time, ahead of the second.
  if (!c.inBuffer.empty()) {
    const TrackClock::Unit& u = c.inBuffer.front();
    if (u.firstFieldEnd > c.removed && u.due + timeOffset_ + kStampSlack <= now_) c.removed = u.firstFieldEnd;
  }
}

bool MPEG2Muxer::Admits(int i, int32_t* payload, double* freeAt) {
  TrackClock& c = clocks_[i];
  Retire(c);
  const bool ts = IsTransportStreamFamily(systemType_);
  const double end = now_ + PacketTime();
  double at = -1;
  // No byte waits in the decoder's buffers for more than a second: neither
  // the head unit's nor that of any unit that starts in the packet.
  if (!c.pending.empty()) {
    const double head = c.pending.front().due + timeOffset_;
    if (head - now_ > kMaxLead) {
      at = head - kMaxLead;
    } else {
      const int64_t last = c.sent + *payload;
      const TrackClock::Unit* latest = nullptr;
      for (const TrackClock::Unit& u : c.pending) {
        if (u.begin >= last) break;
        if (u.begin >= c.sent) latest = &u;
      }
      if (latest && latest->due + timeOffset_ - now_ > kMaxLead) {
        // A full packet once its last unit may start; or, when that would
        // leave the head too little time, a shorter one at the latest
        // moment, with the units it may carry then.
        const double full = latest->due + timeOffset_ - kMaxLead;
        const double shortAt = head - kShortPacketLead;
        if (full <= shortAt) {
          at = full;
        } else if (now_ < shortAt) {
          at = shortAt;
        } else {
          for (const TrackClock::Unit& u : c.pending) {
            if (u.begin > c.sent && u.due + timeOffset_ - now_ > kMaxLead) {
              *payload = static_cast<int32_t>(u.begin - c.sent);
              break;
            }
          }
        }
      }
    }
  }
  // The last units of a transport stream go no earlier than planned (PlanTails).
  if (!c.pending.empty() && c.sent == c.pending.front().begin && c.pending.front().notBefore > now_) {
    at = std::max(at, c.pending.front().notBefore);
  }
  const double occupied = static_cast<double>(c.sent - c.removed);
  // A buffer with nothing that could leave before the unit in transit
  // completes takes the packet: waiting would never free room.
  if (occupied > 0 && !c.inBuffer.empty() && occupied + *payload > c.bufferSize) {
    const TrackClock::Unit& u = c.inBuffer.front();
    const double frees = u.firstFieldEnd > c.removed ? u.due : u.removal;
    at = std::max(at, frees + timeOffset_ + kStampSlack);
  }
  if (ts) {
    const double level = std::max(0.0, c.tbLevel - c.rx * (end - kTbRoundingSlack - c.tbTime));
    if (level + kTsPacketSize > kTsBufferTB) {
      const double t =
          c.tbTime + (c.tbLevel - (kTsBufferTB - kTsPacketSize)) / c.rx + kTbRoundingSlack - PacketTime();
      at = std::max(at, t);
    }
  }
  if (at < 0) return true;
  *freeAt = at;
  return false;
}

bool MPEG2Muxer::BeyondSaving(int i) {
  TrackClock& c = clocks_[i];
  if (c.pending.empty()) return false;
  const TrackClock::Unit& u = c.pending.front();
  // What a unit lacks only grows (each packet written takes a slot, and only
  // its own or the sound's shrink what is needed): once lost, lost.
  if (c.lostUnitEnd == u.end) return true;
  if (Lost(i)) {
    c.lostUnitEnd = u.end;
    return true;
  }
  return false;
}

bool MPEG2Muxer::Lost(int i) {
  const TrackClock& c = clocks_[i];
  const TrackClock::Unit& u = c.pending.front();
  const double due = u.due + timeOffset_;
  const bool ts = IsTransportStreamFamily(systemType_);
  // Packets counted at a whole packet's bytes of payload each, and none for
  // tables and clock references: never more than it takes, so a unit said
  // to be lost surely is.
  const double perPacket = ts ? kTsPacketSize - 4 : PacketTime() * muxRate_;
  auto packetsUntil = [&](double t) { return (t - now_) / PacketTime(); };
  const double own = std::ceil(static_cast<double>(u.end - c.sent) / perPacket);
  if (own > packetsUntil(due)) return true;
  if (!MPEG2ChunkWriter::IsVideoStreamType(Writer(i)->StreamType())) return false;
  // A picture is lost too when it can be on time only by making sound late:
  // sound due before it, or soon after it, which would wait behind it.
  // Mostly all the sound queued fits before the picture is due.
  double queued = own;
  for (int j = 0; j < trackCount_; ++j) {
    if (j == i || MPEG2ChunkWriter::IsVideoStreamType(Writer(j)->StreamType())) continue;
    const TrackClock& a = clocks_[j];
    queued += static_cast<double>(a.committed - a.sent) / perPacket + static_cast<double>(a.pending.size());
  }
  if (queued <= packetsUntil(due)) return false;
  std::vector<SoundNeed>& sound = soundNeeds_;
  sound.clear();
  for (int j = 0; j < trackCount_; ++j) {
    if (j == i || MPEG2ChunkWriter::IsVideoStreamType(Writer(j)->StreamType())) continue;
    const TrackClock& a = clocks_[j];
    int64_t sent = a.sent;
    for (const TrackClock::Unit& v : a.pending) {
      if (v.due + timeOffset_ > due + kSoundGuard) break;
      // A transport packet carries one unit's bytes; a pack may carry several.
      const double bytes = static_cast<double>(v.end - sent);
      sound.push_back({std::max(v.due + timeOffset_, due), ts ? std::ceil(bytes / perPacket) : bytes / perPacket});
      sent = v.end;
    }
  }
  // In order already when one track of sound is queued.
  auto earlier = [](const SoundNeed& a, const SoundNeed& b) { return a.due < b.due; };
  if (!std::is_sorted(sound.begin(), sound.end(), earlier)) std::sort(sound.begin(), sound.end(), earlier);
  double before = own;
  for (const SoundNeed& n : sound) {
    before += n.packets;
    if (before > packetsUntil(n.due)) return true;
  }
  return false;
}

void MPEG2Muxer::NoteLateTracks() {
  if (lateNoted_) return;
  lateNoted_ = true;
  const bool ts = IsTransportStreamFamily(systemType_);
  for (int i = 0; i < trackCount_; ++i) {
    const TrackClock& c = clocks_[i];
    if (!Carried(i) || c.lateUnits == 0) continue;
    auto* w = static_cast<MPEG2PSChunkWriter*>(Writer(i));
    const bool video = MPEG2ChunkWriter::IsVideoStreamType(w->StreamType());
    char name[64];
    if (ts) {
      std::snprintf(name, sizeof name, "%s track %d (PID 0x%X)", TrackKind(i), i,
                    static_cast<MPEG2TSChunkWriter*>(w)->Pid());
    } else {
      std::snprintf(name, sizeof name, "%s track %d (stream 0x%X)", TrackKind(i), i, w->StreamId());
    }
    std::string why;
    if (video) {
      // The rate the pictures take, against the one the multiplex was planned on.
      const double frame = w->FrameRate() > 0 ? 1 / w->FrameRate() : 0;
      const double span = c.lastDue - c.firstDue + frame;
      const double actual = span > 0 ? c.committed * 8.0 / span : 0;
      char text[256];
      if (c.statedRate > 0 && actual > c.statedRate) {
        std::snprintf(text, sizeof text, ": it runs at %.2f Mbit/s, above the %.2f Mbit/s its sequence header states",
                      actual / 1e6, c.statedRate / 1e6);
        why += text;
      } else if (c.statedRate <= 0 && actual > c.rate * 8) {
        std::snprintf(text, sizeof text, ": it runs at %.2f Mbit/s, above the %.2f Mbit/s it was described at",
                      actual / 1e6, c.rate * 8 / 1e6);
        why += text;
      }
      if (c.largest > c.bufferSize) {
        std::snprintf(text, sizeof text, "%s its largest picture (%.0f KB) exceeds the decoder's buffer (%.0f KB)",
                      why.empty() ? ":" : ", and", c.largest / 1000.0, c.bufferSize / 1000.0);
        why += text;
      }
    }
    char text[512];
    std::snprintf(text, sizeof text,
                  "%s: %d of %d access units arrive after their decoding time (up to %.0f ms late)%s; players may "
                  "stall or skip",
                  name, c.lateUnits, c.units, c.worstLate * 1000, why.c_str());
    AddNote(text);
  }
}

void MPEG2Muxer::Account(int i, int64_t consumed, double packetEnd) {
  TrackClock& c = clocks_[i];
  c.sent += consumed;
  double arrived = packetEnd;
  if (IsTransportStreamFamily(systemType_)) {
    c.tbLevel = std::max(0.0, c.tbLevel - c.rx * (packetEnd - c.tbTime)) + kTsPacketSize;
    c.tbTime = packetEnd;
    arrived += c.tbLevel / c.rx;  // out of TB_n
  }
  while (!c.pending.empty() && c.pending.front().end <= c.sent) {
    const double late = arrived - (c.pending.front().due + timeOffset_);
    if (late > 1e-9) {
      ++c.lateUnits;
      c.worstLate = std::max(c.worstLate, late);
    }
    c.inBuffer.push_back(c.pending.front());
    c.pending.pop_front();
  }
}

bool MPEG2Muxer::HoldsTail(int i) const {
  const MPEG2ChunkWriter* w = Writer(i);
  // Private data carries no time stamps.
  return IsTransportStreamFamily(systemType_) && w && w->StreamType() != kStreamTypePrivate;
}

bool MPEG2Muxer::HeldBack(int i) const {
  const TrackClock& c = clocks_[i];
  return HoldsTail(i) && !tailsPlanned_ && !c.pending.empty() && c.pending.front().begin >= c.tailFrom &&
         c.sent == c.pending.front().begin;
}

bool MPEG2Muxer::TailsEnded() const {
  for (int i = 0; i < trackCount_; ++i)
    if (HoldsTail(i) && !Writer(i)->EndOfStream()) return false;
  return true;
}

// A reader finds a transport stream's duration from the time stamps in its
// last few hundred kilobytes (ffprobe looks at the last 250,000 bytes, and
// no further than the last 500,000 once some stream has stamps there: a
// stream without any there has no duration). Sent as early as their
// buffers allow, the last pictures would leave up to a second of the stream,
// at its constant rate, with sound and null packets only, and at high rates
// the last sound frame would lie as far before the end. So the units kept
// back are planned to end together, when the stream could end at the
// earliest: once every track's last unit has fitted into its buffer and
// everything queued has been sent. Each is planned backwards from there, or
// from a few packets before its decoding time when that comes first (out of
// TB_n, and its stamp certainly due), or from the start of the track's next
// unit, sending at what the rate leaves beside the other tracks, tables and
// clock references, with a tenth to spare. They only ever go later than they
// would have, so the buffers hold all the more, and never after their
// decoding times.
void MPEG2Muxer::PlanTails() {
  tailsPlanned_ = true;
  const double tables = kTsPacketSize * (2 / kTsTableInterval + 1 / kPcrInterval);
  std::vector<double> rate(clocks_.size(), 0.0);
  double queued = 0;  // packets of everything still to send
  for (int i = 0; i < trackCount_; ++i) {
    double others = tables;
    for (int j = 0; j < trackCount_; ++j)
      if (j != i) others += clocks_[j].packetRate * kTsPacketSize;
    rate[i] = 0.9 * std::min(clocks_[i].rx, std::max(muxRate_ - others, muxRate_ / 4));
    for (const TrackClock::Unit& u : clocks_[i].pending)
      queued += UnitPackets(u.end - std::max(u.begin, clocks_[i].sent));
  }
  double end = now_ + queued * kTsPacketSize / (0.9 * muxRate_);
  for (int i = 0; i < trackCount_; ++i) {
    const TrackClock& c = clocks_[i];
    if (!HoldsTail(i) || c.pending.empty()) continue;
    const TrackClock::Unit& last = c.pending.back();
    // The last unit enters its buffer once every unit it cannot share it with has left.
    double start = last.due + timeOffset_ - kMaxLead;
    double held = static_cast<double>(last.end - last.begin);
    const TrackClock::Unit* before = nullptr;
    for (auto u = c.pending.rbegin() + 1; u != c.pending.rend() && !before; ++u) {
      held += static_cast<double>(u->end - u->begin);
      if (held > c.bufferSize) before = &*u;
    }
    for (auto u = c.inBuffer.rbegin(); u != c.inBuffer.rend() && !before; ++u) {
      held += static_cast<double>(u->end - u->begin);
      if (held > c.bufferSize) before = &*u;
    }
    if (before) start = std::max(start, before->removal + timeOffset_ + kStampSlack);
    end = std::max(end, start + UnitPackets(last.end - std::max(last.begin, c.sent)) * kTsPacketSize / rate[i]);
  }
  for (int i = 0; i < trackCount_; ++i) {
    TrackClock& c = clocks_[i];
    if (!HoldsTail(i)) continue;
    const double guard = kTsBufferTB / c.rx + kTbRoundingSlack + kStampSlack + 8 * PacketTime();
    double next = end;
    for (auto u = c.pending.rbegin(); u != c.pending.rend() && u->begin >= c.tailFrom && u->begin >= c.sent; ++u) {
      const double done = std::min(next, u->due + timeOffset_ - guard);
      u->notBefore = done - UnitPackets(u->end - u->begin) * kTsPacketSize / rate[i];
      next = u->notBefore;
    }
  }
}

double MPEG2Muxer::UnitPackets(int64_t bytes) {
  // The first packet of a unit carries the PES header with both stamps and a PCR.
  constexpr int64_t kFirstPayload = kTsPacketSize - 4 - 8 - 19;
  return 1 + std::ceil(static_cast<double>(std::max<int64_t>(0, bytes - kFirstPayload)) / (kTsPacketSize - 4));
}

eVAV_Status MPEG2Muxer::WriteNullPacket() {
  static const struct NullPacket {
    uint8_t b[kTtsPrefixSize + kTsPacketSize];
    NullPacket() {
      for (uint8_t& x : b) x = 0xFF;
      b[4] = 0x47;
      b[5] = 0x1F;
      b[6] = 0xFF;
      b[7] = 0x10;
    }
  } kNull;
  uint8_t prefix[kTtsPrefixSize + kTsPacketSize];
  const uint8_t* out = kNull.b + kTtsPrefixSize;
  int n = kTsPacketSize;
  if (IsTimestampedFamily(systemType_)) {
    vk::copy_bytes(prefix, kNull.b, sizeof prefix);
    PutTimePrefix(prefix, systemType_ == SystemTypeTimestampedZero ? 0.0 : now_);
    out = prefix;
    n += kTtsPrefixSize;
  }
  const int asked = n;
  const eVAV_Status st = own_->dataWriter->WriteBytes(out, &n);
  if (st != StatusSuccess) return st;
  if (n != asked) return StatusGeneralError;
  now_ += PacketTime();
  return StatusSuccess;
}

eVAV_Status MPEG2Muxer::WriteDueTsOverheads() {
  const double tick = PacketTime();
  if (now_ - lastTableTime_ >= kTsTableInterval) {
    lastTableTime_ = now_;
    patWriter_->SetSCR(now_);
    eVAV_Status st = patWriter_->WriteChunk();
    if (st != StatusSuccess) return st;
    now_ += tick;
    for (int k = 0; k < programCount_; ++k) {
      pmtWriters_[k]->SetSCR(now_);
      st = pmtWriters_[k]->WriteChunk();
      if (st != StatusSuccess) return st;
      now_ += tick;
    }
  }
  auto* pcr = static_cast<MPEG2TSChunkWriter*>(Writer(pcrTrack_));
  const double rate = muxRate_;
  if (pcr && now_ + 10 / rate - lastPcrTime_ >= kPcrInterval) {
    TrackClock& c = clocks_[pcrTrack_];
    // The PCR packet goes through the PCR track's TB_n like its data.
    for (;;) {
      const double level = std::max(0.0, c.tbLevel - c.rx * (now_ + tick - kTbRoundingSlack - c.tbTime));
      if (level + kTsPacketSize <= kTsBufferTB) break;
      const eVAV_Status st = WriteNullPacket();
      if (st != StatusSuccess) return st;
    }
    const double value = now_ + 10 / rate;
    pcr->SetSCR(systemType_ == SystemTypeTimestampedZero ? 0.0 : now_);
    const eVAV_Status st = pcr->WritePcrPacket(value);
    if (st != StatusSuccess) return st;
    lastPcrTime_ = value;
    c.tbLevel = std::max(0.0, c.tbLevel - c.rx * (now_ + tick - c.tbTime)) + kTsPacketSize;
    c.tbTime = now_ + tick;
    now_ += tick;
  }
  return StatusSuccess;
}

eVAV_Status MPEG2Muxer::AdvanceTo(double t) {
  if (IsTransportStreamFamily(systemType_)) {
    do {
      eVAV_Status st = WriteDueTsOverheads();
      if (st != StatusSuccess) return st;
      if (now_ >= t) break;
      st = WriteNullPacket();
      if (st != StatusSuccess) return st;
    } while (now_ < t);
    return StatusSuccess;
  }
  // Program streams: the clock jumps, with padding packs so that no two
  // SCRs lie further apart than the limit.
  auto* w = static_cast<MPEG2PSChunkWriter*>(Writer(0));
  const double scrByte = 8 / muxRate_;
  while (t + scrByte - lastScrTime_ > kScrInterval) {
    double start = lastScrTime_ + kScrInterval - scrByte;
    if (start < now_) start = now_;
    w->SetSCR(start + scrByte);
    w->SetMuxRate(static_cast<int32_t>(muxRate_));
    const eVAV_Status st = w->WritePaddingPack();
    if (st != StatusSuccess) return st;
    lastScrTime_ = start + scrByte;
    lastScr_ = lastScrTime_;
    now_ = start + PacketTime();
  }
  if (t > now_) now_ = t;
  return StatusSuccess;
}

eVAV_Status MPEG2Muxer::WriteOnePacket(int i, int32_t limit) {
  MPEG2ChunkWriter* w = Writer(i);
  const int64_t before = w->QueuedBytes();
  const double start = now_;
  const double end = now_ + PacketTime();
  eVAV_Status st;
  if (IsTransportStreamFamily(systemType_)) {
    auto* t = static_cast<MPEG2TSChunkWriter*>(w);
    t->SetSCR(systemType_ == SystemTypeTimestampedZero ? 0.0 : start);
    t->SetNextPcr(start + 10 / muxRate_);
    st = t->WriteChunk();
    if (st == StatusSuccess && t->PcrInLastPacket()) lastPcrTime_ = start + 10 / muxRate_;
    if (st == StatusSuccess) lastScr_ = start;
  } else {
    auto* p = static_cast<MPEG2PSChunkWriter*>(w);
    if (systemType_ == SystemTypeProgram && start - lastTableTime_ > kTableInterval) {
      p->RequestSystemHeader();
      lastTableTime_ = start;
    }
    const double scr = start + 8 / muxRate_;
    p->SetSCR(scr);
    p->SetMuxRate(static_cast<int32_t>(muxRate_));
    p->SetPayloadLimit(limit);
    st = p->WriteChunk();
    p->SetPayloadLimit(0);
    if (st == StatusSuccess) lastScr_ = lastScrTime_ = scr;
  }
  if (st != StatusSuccess) return st;
  now_ = end;
  Account(i, before - w->QueuedBytes(), end);
  return StatusSuccess;
}

bool MPEG2Muxer::RoomFor(int track, int64_t bytes) {
  MediaData probe;
  if (Muxer::AcquireTrackInput(&probe, track) != StatusSuccess) return false;
  return static_cast<int64_t>(probe.BufferCapacity()) >= bytes;
}

eVAV_Status MPEG2Muxer::InterleaveAndWrite(WriteMode mode, int roomTrack, int64_t roomBytes) {
  ScopedMutexLock lock(&writingMutex_);
  if (latchedError_ != StatusSuccess) return latchedError_;
  const bool ps = IsProgramStreamFamily(systemType_);
  const bool ts = IsTransportStreamFamily(systemType_);
  std::vector<int32_t> payload(static_cast<size_t>(trackCount_ > 0 ? trackCount_ : 0));
  std::vector<int32_t> limit(payload.size());
  while (!stop_ && params_) {
    if (elementary_) {
      MPEG2ChunkWriter* w = Writer(0);
      if (!w) return StatusNotReady;
      eVAV_Status st;
      do {
        st = w->WriteChunk();
      } while (st == StatusSuccess);
      if (st != StatusNeedMoreData && st != StatusStreamFinished) Latch(st);
      return st;
    }
    if (mode == WriteMode::Room && RoomFor(roomTrack, roomBytes)) return StatusSuccess;
    if (ts && !tailsPlanned_ && (mode == WriteMode::Final || TailsEnded())) {
      const eVAV_Status st = clockStarted_ ? StatusSuccess : StartClock(mode == WriteMode::Final);
      if (st != StatusSuccess) {
        Latch(st);
        return st;
      }
      PlanTails();
    }
    bool waiting = false, finished = true, any = false;
    for (int i = 0; i < trackCount_; ++i) {
      MPEG2ChunkWriter* w = Writer(i);
      payload[i] = w->ReadyPayload();
      // Kept back as if not yet given: only the end or a later unit releases
      // it; a full ring always may make room.
      if (mode == WriteMode::Normal && HeldBack(i)) payload[i] = 0;
      if (payload[i] > 0) {
        finished = false;
        any = true;
      } else if (!(w->EndOfStream() && w->QueuedBytes() == 0)) {
        finished = false;
        // Its next unit may be due before anything queued elsewhere.
        if (mode == WriteMode::Normal) waiting = true;
      }
    }
    if (waiting) return StatusNeedMoreData;
    if (!any) {
      if (!finished) return mode == WriteMode::Room ? StatusNoRoom : StatusNeedMoreData;
      if (mode == WriteMode::Final && ps && !endCodeWritten_) {
        // A program stream ends with MPEG_program_end_code, once, at the real end.
        static const uint8_t kEndCode[4] = {0, 0, 1, kProgramEndCode & 0xFF};
        int n = 4;
        const eVAV_Status wst = own_->dataWriter->WriteBytes(kEndCode, &n);
        if (wst != StatusSuccess || n != 4) {
          Latch(wst != StatusSuccess ? wst : StatusGeneralError);
          return latchedError_;
        }
        endCodeWritten_ = true;
      }
      if (mode == WriteMode::Final) NoteLateTracks();
      return StatusStreamFinished;
    }
    eVAV_Status st = StatusSuccess;
    if (!clockStarted_) st = StartClock(mode == WriteMode::Final);
    if (ts && st == StatusSuccess) st = WriteDueTsOverheads();
    if (st != StatusSuccess) {
      Latch(st);
      return st;
    }
    // Earliest decoding time first among the tracks whose buffers take a
    // packet now; a track whose next unit will be late whatever it is given
    // goes after those that can still be on time (late pictures do not make
    // the sound late too).
    int pick = -1;
    bool pickSaved = false;
    int admitted = 0;
    double best = 0, next = 1.7e308;
    for (int i = 0; i < trackCount_; ++i) {
      if (payload[i] <= 0) continue;
      double freeAt = 0;
      // Making room goes ahead of the full track's buffer rather than
      // moving the clock past the tracks still waiting for data.
      const bool forced = mode == WriteMode::Room && i == roomTrack;
      limit[i] = payload[i];
      if (!Admits(i, &limit[i], &freeAt) && !forced) {
        next = std::min(next, freeAt);
        continue;
      }
      const TrackClock& c = clocks_[i];
      const double due = c.pending.empty() ? 1.7e308 : c.pending.front().due;
      // Whether a unit is lost matters only between two tracks.
      if (++admitted == 2) pickSaved = !BeyondSaving(pick);
      const bool saved = admitted == 1 || !BeyondSaving(i);
      if (pick < 0 || (saved && !pickSaved) || (saved == pickSaved && due < best)) {
        pick = i;
        best = due;
        pickSaved = saved;
      }
    }
    if (pick < 0) {
      if (next > 1e300) next = now_ + PacketTime();
      // Rounding must not leave the clock where it is.
      next = std::max(next, now_ + 1e-7);
      st = AdvanceTo(next);
      if (st != StatusSuccess) {
        Latch(st);
        return st;
      }
      continue;
    }
    st = WriteOnePacket(pick, limit[pick] < payload[pick] ? limit[pick] : 0);
    if (st != StatusSuccess) {
      if (st != StatusNeedMoreData && st != StatusStreamFinished) Latch(st);
      return st;
    }
  }
  return StatusSuccess;
}

eVAV_Status MPEG2Muxer::SubmitSample(MediaData* sample, int track) {
  if (latchedError_ != StatusSuccess) return latchedError_;
  eVAV_Status st = Muxer::SubmitSample(sample, track);
  if (st == StatusNoRoom && sample) {
    // Make room in this track only: the stream goes on, nothing is ended.
    // A failed write is latched and answered here; a track still full is
    // answered by the second submission.
    static_cast<void>(InterleaveAndWrite(WriteMode::Room, track, sample->DataLength()));
    if (latchedError_ != StatusSuccess) return latchedError_;
    st = Muxer::SubmitSample(sample, track);
  }
  if (st != StatusSuccess && sample && refusal_ == StatusSuccess) refusal_ = st;
  return st;
}

eVAV_Status MPEG2Muxer::CommitTrackInput(MediaData* data, int track) {
  const eVAV_Status st = Muxer::CommitTrackInput(data, track);
  if (st == StatusSuccess && data && data->DataLength() > 0 && ValidClock(track) && Writer(track)) {
    TrackClock& c = clocks_[track];
    MPEG2ChunkWriter* w = Writer(track);
    const int64_t begin = c.committed;
    c.committed += data->DataLength();
    const double due = w->LastCommitTime();
    double removal = due;
    // LPCM frames of a block leave one after another until its end.
    if (w->StreamType() == kStreamTypeLpcm && w->BitRate() > 0) removal += data->DataLength() * 8.0 / w->BitRate();
    double pts = -1, dts = -1;
    data->GetTimeRange(&pts, &dts);
    // A frame coded as two field pictures: the second field leaves the
    // buffer a field period after the first.
    int64_t firstFieldEnd = begin;
    if (w->StreamType() == kStreamTypeMpeg2Video) {
      const int32_t second = SecondFieldAt(data->DataStart(), static_cast<int32_t>(data->DataLength()), &c.framePeriod);
      const double period = c.framePeriod > 0 ? c.framePeriod : (w->FrameRate() > 0 ? 1 / w->FrameRate() : 0);
      if (second > 0 && period > 0) {
        firstFieldEnd = begin + second;
        removal = due + period / 2;
      }
    }
    const double shown = pts >= 0 ? pts : due;
    c.pending.push_back({due, removal, begin, c.committed, shown});
    c.pending.back().firstFieldEnd = firstFieldEnd;
    if (c.units++ == 0) c.firstDue = due;
    c.lastDue = std::max(c.lastDue, due);
    c.largest = std::max<int64_t>(c.largest, data->DataLength());
    // A unit shown after all before it starts the stretch kept for the end.
    if (shown > c.lastShown) {
      c.lastShown = shown;
      c.tailFrom = begin;
    }
  }
  // Writing what is due: a failed write is latched and answered here; else
  // it only says whether more data is wanted, which the caller need not know.
  static_cast<void>(InterleaveAndWrite(WriteMode::Normal));
  if (latchedError_ != StatusSuccess) return latchedError_;
  return st;
}

eVAV_Status MPEG2Muxer::EndTrack(int track) {
  const eVAV_Status st = Muxer::EndTrack(track);
  static_cast<void>(InterleaveAndWrite(WriteMode::Normal));  // as in CommitTrackInput
  if (latchedError_ != StatusSuccess) return latchedError_;
  return st;
}

eVAV_Status MPEG2Muxer::DrainAll() {
  const eVAV_Status st = InterleaveAndWrite(WriteMode::Final);
  if (st == StatusStreamFinished && refusal_ != StatusSuccess) return refusal_;
  return st;
}

}  // namespace VAV
