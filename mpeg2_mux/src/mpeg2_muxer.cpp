#include "mpeg2_mux/mpeg2_muxer.h"

#include <new>
#include <vector>

namespace VAV {

namespace {

constexpr double kTick27 = 1.0 / 27000000.0;

bool IsElementaryVideoType(int32_t t) { return t == 4112 || t == 4624 || t == 5136 || t == 0x140000; }
bool IsElementaryAudioType(int32_t t) { return t == 4128 || t == 4640; }

// Ring and largest unit of a track: at least one second of its declared rate
// and never less than the largest sample its producer can hand over. A unit
// is lent contiguous room of the largest size, and the ring must still hold
// what waits for a whole packet when it wraps: four largest units leave room
// for both.
eVAV_Status SizeTrack(const MuxerTrackRecord& r, uint32_t* ring, uint32_t* largest) {
  const uint64_t in = r.bufferParams.preferredInputSize;
  const uint64_t count = r.bufferParams.sampleCount ? r.bufferParams.sampleCount : kDefaultSampleCount;
  uint64_t big = in > kMinLargestSample ? in : kMinLargestSample;
  uint64_t size = in * count;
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
      case 17: return 1;
      case 18: return 2;
      case 20: return ps ? 255 : 16;
      case 384: return ps ? 255 : 27;
      default: return 255;
    }
  }
  if (r.trackType == MuxerTrackAudio && r.format) {
    const uint32_t code = r.Audio()->streamCode;
    if (code == 2) return 131;
    if (code == 4) return 129;
    if (code == 2048) return ps ? 255 : 15;
    if (code & 0x100) return 3;
    if (code & 0x200) return 4;
    return 255;
  }
  if (r.trackType == MuxerTrackPrivate) return 6;
  return 255;
}

MPEG2Muxer::MPEG2Muxer() { SysMutexClear(&writingMutex_); }

MPEG2Muxer::~MPEG2Muxer() {
  MPEG2Muxer::Shutdown();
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
  own_ = nullptr;
  return Muxer::Shutdown();
}

eVAV_Status MPEG2Muxer::Setup(MuxerParams* params) {
  Shutdown();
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

  int pcrTrack = 0;
  if (ts) {
    pcrTrack = FindTrack(MuxerTrackVideo, 0);
    if (pcrTrack < 0) pcrTrack = 0;
    if (trackCount_ > kMaxPmtStreams) return StatusInvalidSettings;
  }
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

  int videoIndex = 0, ac3Index = 0, lpcmIndex = 0, audioIndex = 0;
  int videoBound = 0, audioBound = 0;
  int64_t privateSum = 0;
  bool hasPrivate = false;
  int nextPid = kFirstElementaryPid;
  std::vector<int32_t> headerIds, headerRates;
  totalRate_ = 0;
  int64_t total = 0;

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
      if (ps && videoIndex >= 16) return StatusInvalidSettings;
      if (streamType == 255) return StatusCannotHandle;
      const VideoStreamFormat* v = r.Video();
      p.frameRate = v->frameRate > 0 ? v->frameRate : 30.0;
      bitRate = v->bitRate != 0 ? v->bitRate : 1000000;
      p.streamId = 0xE0 + (type == SystemTypeProgram ? videoIndex : 0);
      if (type == SystemTypeProgram) {
        headerIds.push_back(p.streamId);
        headerRates.push_back(static_cast<int32_t>(bitRate / 8));
      }
      if (streamType == 1 || streamType == 2) ++videoBound;
      ++videoIndex;
    } else if (r.trackType == MuxerTrackAudio) {
      if (streamType == 255) return StatusCannotHandle;
      const AudioStreamFormat* a = r.Audio();
      p.frameRate = 0;
      bitRate = a->bitRate != 0 ? a->bitRate : 100000;
      if (streamType == 129) {
        if (ps && ac3Index >= 8) return StatusInvalidSettings;
        p.streamId = 0xBD;
        p.subStreamId = 0x80 + ac3Index;
        ++ac3Index;
        hasPrivate = true;
        privateSum += bitRate;
      } else if (streamType == 131) {
        if (ps && lpcmIndex >= 8) return StatusInvalidSettings;
        bitRate = static_cast<int64_t>(a->bitsPerSample) * a->sampleRate * a->channels;
        if (bitRate == 0) bitRate = 100000;
        p.streamId = 0xBD;
        p.subStreamId = 0xA0 + lpcmIndex;
        ++lpcmIndex;
        hasPrivate = true;
        privateSum += bitRate;
      } else {
        if (ps && audioIndex >= 32) return StatusInvalidSettings;
        p.streamId = 0xC0 + (type == SystemTypeProgram ? audioIndex : 0);
        ++audioIndex;
        ++audioBound;
        if (type == SystemTypeProgram) {
          headerIds.push_back(p.streamId);
          headerRates.push_back(static_cast<int32_t>(bitRate / 8));
        }
      }
    } else if (r.trackType == MuxerTrackPrivate) {
      p.streamId = 0xBD;
      bitRate = 0;
    } else {
      return StatusInvalidSettings;  // no writer for an unknown kind of track
    }
    if (bitRate < 0 || bitRate > 0x7FFFFFFF) return StatusInvalidSettings;
    p.streamType = streamType;
    p.bitRate = static_cast<int32_t>(bitRate);
    if (ts) {
      p.pid = nextPid++;
      pmtStreamTypes_[i] = streamType;
      pmtPids_[i] = p.pid;
      if (i == pcrTrack) {
        p.pcrFlag = 1;
        pmtParams_[0].pcrPid = p.pid;
      }
    }
    total += bitRate / 8;
    st = buffers_[i]->Setup(&p);
    if (st != StatusSuccess) return st;
  }
  totalRate_ = total > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(total);

  if (type == SystemTypeProgram) {
    if (hasPrivate) {
      headerIds.push_back(0xBD);
      headerRates.push_back(static_cast<int32_t>(privateSum / 8));
    }
    SystemHeaderInfo info;
    info.rateBound = totalRate_;
    info.audioBound = audioBound;
    info.videoBound = videoBound;
    info.entryCount = static_cast<int32_t>(headerIds.size());
    info.streamIds = headerIds.data();
    info.byteRates = headerRates.data();
    for (int i = 0; i < trackCount_; ++i) {
      const eVAV_Status st = static_cast<MPEG2PSChunkWriter*>(buffers_[i])->SetupSystemHeader(&info);
      if (st != StatusSuccess) return st;
    }
  }
  if (ts) {
    const eVAV_Status st = pmtWriters_[0]->Setup(&pmtParams_[0]);
    if (st != StatusSuccess) return st;
  }
  return StatusSuccess;
}

eVAV_Status MPEG2Muxer::PeekTrackTime(int track, double* time) {
  if (track < 0 || track >= trackCount_ || !buffers_ || !buffers_[track]) return StatusInvalidSettings;
  return static_cast<MPEG2ChunkWriter*>(buffers_[track])->PeekChunkTime(time);
}

eVAV_Status MPEG2Muxer::InterleaveAndWrite(bool final) {
  ScopedMutexLock lock(&writingMutex_);
  if (latchedError_ != StatusSuccess) return latchedError_;
  const bool ps = IsProgramStreamFamily(systemType_);
  const bool ts = IsTransportStreamFamily(systemType_);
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
    int i = -1;
    eVAV_Status st = PickEarliestTrack(&i, final);
    if (st != StatusSuccess) {
      if (st == StatusStreamFinished && final && ps && !endCodeWritten_) {
        // A program stream ends with MPEG_program_end_code.
        static const uint8_t kEndCode[4] = {0, 0, 1, 0xB9};
        int n = 4;
        const eVAV_Status wst = own_->dataWriter->WriteBytes(kEndCode, &n);
        if (wst != StatusSuccess || n != 4) {
          Latch(wst != StatusSuccess ? wst : StatusGeneralError);
          return latchedError_;
        }
        endCodeWritten_ = true;
      }
      return st;
    }
    MPEG2ChunkWriter* w = Writer(i);
    double t = 0;
    st = w->PeekChunkTime(&t);
    if (st != StatusSuccess) return st;
    double scr = t - own_->systemTimeDelay;
    if (!(scr > lastScr_)) scr = lastScr_ + kTick27;
    w->SetMuxRate(totalRate_);
    if (scr - lastTableTime_ > kTableInterval) {
      if (ts) {
        patWriter_->SetSCR(scr);
        st = patWriter_->WriteChunk();
        for (int k = 0; st == StatusSuccess && k < programCount_; ++k) {
          scr += kTick27;
          pmtWriters_[k]->SetSCR(scr);
          st = pmtWriters_[k]->WriteChunk();
        }
        scr += kTick27;
        if (st != StatusSuccess) {
          Latch(st);
          return st;
        }
      } else if (ps) {
        static_cast<MPEG2PSChunkWriter*>(w)->RequestSystemHeader();
      }
      lastTableTime_ = scr;
    }
    // Set after the tables, so the clock never steps back behind them.
    w->SetSCR(systemType_ == SystemTypeTimestampedZero ? 0.0 : scr);
    st = w->WriteChunk();
    if (st != StatusSuccess) {
      if (st != StatusNeedMoreData && st != StatusStreamFinished) Latch(st);
      return st;
    }
    lastScr_ = scr;
  }
  return StatusSuccess;
}

eVAV_Status MPEG2Muxer::SubmitSample(MediaData* sample, int track) {
  if (latchedError_ != StatusSuccess) return latchedError_;
  eVAV_Status st = Muxer::SubmitSample(sample, track);
  if (st == StatusNoRoom) {
    // Make room by writing out what can be written, then try once more.
    InterleaveAndWrite(true);
    if (latchedError_ != StatusSuccess) return latchedError_;
    st = Muxer::SubmitSample(sample, track);
  }
  if (st != StatusSuccess && sample && refusal_ == StatusSuccess) refusal_ = st;
  return st;
}

eVAV_Status MPEG2Muxer::CommitTrackInput(MediaData* data, int track) {
  const eVAV_Status st = Muxer::CommitTrackInput(data, track);
  InterleaveAndWrite(false);
  if (latchedError_ != StatusSuccess) return latchedError_;
  return st;
}

eVAV_Status MPEG2Muxer::EndTrack(int track) {
  const eVAV_Status st = Muxer::EndTrack(track);
  InterleaveAndWrite(false);
  if (latchedError_ != StatusSuccess) return latchedError_;
  return st;
}

eVAV_Status MPEG2Muxer::DrainAll() {
  const eVAV_Status st = InterleaveAndWrite(true);
  if (st == StatusStreamFinished && refusal_ != StatusSuccess) return refusal_;
  return st;
}

}  // namespace VAV
