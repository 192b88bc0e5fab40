// CMuxer: pins, run control (Pause, Stop), the multiplexer's set-up from the
// pins and the muxing thread that moves queued samples into it, always from
// the input that is furthest behind.
#include <algorithm>
#include <cstdio>
#include <new>
#include <string>

#include "com/com.h"
#include "win32/system.h"
#include "win32/thread.h"
#include "mpeg2_mux_filter/mux_filter.h"

namespace VAV_MUX_NS {

namespace {

double InitTimeUnitsPerSecond() { return 10000000.0; }

constexpr DWORD kThreadJoinMs = 5000;
constexpr DWORD kFirstSampleWait = 5;
constexpr DWORD kIdleStep = 2;
constexpr DWORD kMaxIdle = 50;
constexpr uint32_t kTrackSamples = 20;

DWORD WINAPI MuxingThreadProc(LPVOID parameter) {
  static_cast<CMuxer*>(parameter)->MuxingLoop();
  return 0;
}

std::u16string PinName(const char* kind, int number) {
  char text[32];
  std::snprintf(text, sizeof text, "%s 0%d", kind, number);
  return std::u16string(text, text + std::char_traits<char>::length(text));
}

}  // namespace

double TimeUnitsPerSecond = InitTimeUnitsPerSecond();

CUnknown* CMuxer::CreateInstance(IUnknown* outer, HRESULT* phr) {
  auto* filter = new (std::nothrow) CMuxer(outer, phr);
  if (!filter) {
    if (phr) *phr = E_OUTOFMEMORY;
    return nullptr;
  }
  return filter;
}

CMuxer::CMuxer(IUnknown* outer, HRESULT* phr)
    : CBaseFilter("CMuxer", outer, &filterLock_, kInfo.filterClsid, phr) {
  wake_ = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  output_ = new (std::nothrow) COutputPin(this, &filterLock_, phr, u"Output Pin");
  // The filter owns its pins by pointer: a pin's references count on the
  // filter, so holding one here would keep the filter alive for ever.
  const std::u16string video = PinName("Video", ++videoPinNames_);
  auto* v = new (std::nothrow) CVideoInputPin(this, &filterLock_, phr, video.c_str());
  if (v) videoPins_.push_back(v);
  const std::u16string audio = PinName("Audio", ++audioPinNames_);
  auto* a = new (std::nothrow) CAudioInputPin(this, &filterLock_, phr, audio.c_str());
  if (a) audioPins_.push_back(a);
  if ((!wake_ || !output_ || !v || !a) && phr) *phr = E_OUTOFMEMORY;
}

CMuxer::~CMuxer() {
  StopMuxingThread();
  {
    CAutoLock muxing(&muxingLock_);
    CloseMuxer();
  }
  delete output_;
  output_ = nullptr;
  auto drop = [](CBasePin* pin) {
    if (IPin* peer = pin->GetConnected()) {
      peer->Disconnect();
      pin->Disconnect();
    }
    delete pin;
  };
  for (CVideoInputPin* pin : videoPins_) drop(pin);
  for (CAudioInputPin* pin : audioPins_) drop(pin);
  videoPins_.clear();
  audioPins_.clear();
  if (wake_) CloseHandle(wake_);
}

HRESULT CMuxer::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  CAutoLock lock(&filterLock_);
  if (!ppv) return E_POINTER;
  if (riid == IID_ISpecifyPropertyPages) return GetInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

int CMuxer::GetPinCount() { return 1 + static_cast<int>(videoPins_.size() + audioPins_.size()); }

CBasePin* CMuxer::GetPin(int n) {
  if (n == 0) return output_;
  const int videos = static_cast<int>(videoPins_.size());
  if (n >= 1 && n <= videos) return videoPins_[n - 1];
  const int audio = n - 1 - videos;
  if (audio >= 0 && audio < static_cast<int>(audioPins_.size())) return audioPins_[audio];
  return nullptr;
}

HRESULT CMuxer::GetPages(CAUUID* pages) {
  if (!pages) return E_POINTER;
  pages->cElems = 0;
  pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
  if (!pages->pElems) return E_OUTOFMEMORY;
  pages->cElems = 1;
  pages->pElems[0] = kInfo.aboutClsid;
  return S_OK;
}

void CMuxer::Nap(DWORD ms) {
  if (ms == 0) {
    Sleep(0);
    return;
  }
  WaitForSingleObject(wake_, ms);
}

bool CMuxer::AnyInputConnected() {
  for (CVideoInputPin* pin : videoPins_)
    if (pin->IsConnected()) return true;
  for (CAudioInputPin* pin : audioPins_)
    if (pin->IsConnected()) return true;
  return false;
}

bool CMuxer::EveryInputAtEndOfStream() {
  for (CVideoInputPin* pin : videoPins_)
    if (pin->IsConnected() && !pin->EndOfStreamFlag()) return false;
  for (CAudioInputPin* pin : audioPins_)
    if (pin->IsConnected() && !pin->EndOfStreamFlag()) return false;
  return true;
}

HRESULT CMuxer::CollectEndOfStream() {
  if (!EveryInputAtEndOfStream()) return S_OK;
  // Both receive threads may find every flag set; downstream hears it once.
  if (endOfStreamSent_.exchange(true)) return S_OK;
  const HRESULT hr = output_->DeliverEndOfStream();
  if (!videoPins_.empty()) videoPins_.back()->PassThruEndOfStream();
  return hr;
}

void CMuxer::SetRunError(HRESULT hr) {
  HRESULT none = S_OK;
  if (runError_.compare_exchange_strong(none, hr)) {
    SetEvent(wake_);  // receive threads waiting for room give up at once
    NotifyEvent(EC_ERRORABORT, hr, 0);
  }
}

bool CMuxer::InitMuxer() {
  IStream* stream = output_->Stream();
  if (!stream || !AnyInputConnected()) return false;
  CloseMuxer();
  VAV::MPEG2MuxerParams params;
  int32_t systemType = kInfo.systemType;
  if constexpr (kBuild == MuxBuild::Program) {
    if (systemType_ != VAV::SystemTypePes && systemType_ != VAV::SystemTypeProgram &&
        systemType_ != VAV::SystemTypeTransport) {
      systemType_ = VAV::SystemTypeProgram;
    }
    systemType = VAV::SystemTypeProgram;
  }
  params.systemType = systemType;
  params.flags = 0;
  params.chunkMask = 0;
  params.systemTimeDelay = 0;
  params.alignment = 2048;
  if (writer_.Setup(stream) != VAV::StatusSuccess) {
    writer_.Shutdown();
    return false;
  }
  params.dataWriter = &writer_;

  // Format blocks for the records (the multiplexer copies them).
  std::vector<VAV::VideoStreamFormat> videoFormats;
  std::vector<VAV::AudioStreamFormat> audioFormats;
  videoFormats.reserve(videoPins_.size());
  audioFormats.reserve(audioPins_.size());
  std::vector<VAV::MuxerTrackRecord> records;
  // Tracks are given to the pins only at the end: while the muxing thread sets
  // the multiplexer up again, the pins keep the same tracks and keep queueing.
  std::vector<int> videoTracks(videoPins_.size(), -1), audioTracks(audioPins_.size(), -1);
  for (size_t i = 0; i < videoPins_.size(); ++i) {
    CVideoInputPin* pin = videoPins_[i];
    if (!pin->IsConnected() || pin->Format().streamCode == 0) continue;
    VAV::VideoStreamFormat f = pin->Format();
    f.word11 = 0;
    if (kBuild != MuxBuild::Transport) f.streamCode = VAV::StreamCodeMpeg2Video;
    videoFormats.push_back(f);
    VAV::MuxerTrackRecord r;
    r.trackType = VAV::MuxerTrackVideo;
    r.format = &videoFormats.back();
    r.bufferParams.sampleCount = kTrackSamples;
    r.bufferParams.preferredOutputSize = pin->LargestSample();  // the largest unit its queue hands over
    videoTracks[i] = static_cast<int>(records.size());
    records.push_back(r);
  }
  for (size_t i = 0; i < audioPins_.size(); ++i) {
    CAudioInputPin* pin = audioPins_[i];
    if (!pin->IsConnected()) continue;
    VAV::AudioStreamFormat f = pin->Format();
    if (f.streamCode == 0) continue;
    f.word7 = 0;
    audioFormats.push_back(f);
    VAV::MuxerTrackRecord r;
    r.trackType = VAV::MuxerTrackAudio;
    r.format = &audioFormats.back();
    r.bufferParams.sampleCount = kTrackSamples;
    r.bufferParams.preferredOutputSize = pin->LargestSample();
    audioTracks[i] = static_cast<int>(records.size());
    records.push_back(r);
  }
  params.trackCount = static_cast<int32_t>(records.size());
  params.tracks = records.empty() ? nullptr : records.data();
  const VAV::eVAV_Status st = muxer_.Setup(&params);
  params.tracks = nullptr;
  params.trackCount = 0;
  initialised_ = st == VAV::StatusSuccess ? 1 : 0;
  if (!initialised_) {
    muxer_.Shutdown();
    writer_.Shutdown();
  }
  for (size_t i = 0; i < videoPins_.size(); ++i) videoPins_[i]->SetTrack(initialised_ ? videoTracks[i] : -1);
  for (size_t i = 0; i < audioPins_.size(); ++i) audioPins_[i]->SetTrack(initialised_ ? audioTracks[i] : -1);
  return initialised_ != 0;
}

bool CMuxer::CloseMuxer() {
  bool ok = true;
  if (initialised_) {
    for (int t = 0; t < muxer_.TrackCount(); ++t) muxer_.EndTrack(t);
    const VAV::eVAV_Status st = muxer_.DrainAll();
    ok = st == VAV::StatusStreamFinished || st == VAV::StatusSuccess;
  }
  muxer_.Shutdown();
  if (writer_.Shutdown() != VAV::StatusSuccess) ok = false;
  initialised_ = 0;
  return ok;
}

void CMuxer::BuildMuxTable() {
  table_.clear();
  for (CVideoInputPin* pin : videoPins_)
    if (pin->IsConnected() && pin->Track() >= 0 && pin->Queue())
      table_.push_back({pin->Queue(), pin->Track(), 0.0, pin->EndOfStreamFlagAddress()});
  for (CAudioInputPin* pin : audioPins_)
    if (pin->IsConnected() && pin->Track() >= 0 && pin->Queue())
      table_.push_back({pin->Queue(), pin->Track(), 0.0, pin->EndOfStreamFlagAddress()});
  tableBuilt_ = true;
}

CMuxer::Move CMuxer::MoveEarliest(bool draining) {
  if (table_.empty()) return Move::Done;
  size_t best = 0;
  for (size_t i = 1; i < table_.size(); ++i)
    if (table_[i].endTime < table_[best].endTime) best = i;
  MuxEntry& entry = table_[best];
  // The flag is read before the queue: a sample committed before the flag
  // was set is then seen below.
  const bool ended = entry.endOfStream->load(std::memory_order_acquire);
  VAV::MediaData sample;
  if (entry.queue->AcquireOutput(&sample) == VAV::StatusSuccess) {
    double start = 0, end = 0;
    sample.GetTimeRange(&start, &end);
    entry.endTime = end;
    const VAV::eVAV_Status st = muxer_.SubmitSample(&sample, entry.track);
    sample.SetDataLength(0);
    entry.queue->ReleaseOutput(&sample);
    if (st != VAV::StatusSuccess) {
      SetRunError(E_FAIL);
      return Move::Failed;
    }
    return Move::Moved;
  }
  if (ended || draining) {
    table_.erase(table_.begin() + static_cast<std::ptrdiff_t>(best));
    return table_.empty() ? Move::Done : Move::Moved;
  }
  return Move::Idle;
}

void CMuxer::MuxingLoop() {
  // Every input's first sample (or its end) before the multiplexer is set up.
  auto waitFirst = [this](VAV::SampleBuffer* queue, int track, const std::atomic<bool>* ended) {
    if (!queue || track < 0) return true;
    while (!queue->HasQueuedSample() && !ended->load(std::memory_order_acquire)) {
      if (IsStopped() || FAILED(RunError())) return false;
      Nap(kFirstSampleWait);
    }
    return true;
  };
  for (CVideoInputPin* pin : videoPins_)
    if (pin->IsConnected() && !waitFirst(pin->Queue(), pin->Track(), pin->EndOfStreamFlagAddress())) return;
  for (CAudioInputPin* pin : audioPins_)
    if (pin->IsConnected() && !waitFirst(pin->Queue(), pin->Track(), pin->EndOfStreamFlagAddress())) return;
  {
    CAutoLock muxing(&muxingLock_);
    if (IsStopped()) return;
    if (!InitMuxer()) {
      runError_ = E_FAIL;
      SetEvent(wake_);
      NotifyEvent(EC_USERABORT, 0, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this)));
      return;
    }
    BuildMuxTable();
  }
  DWORD idle = 0;
  for (;;) {
    Move move;
    {
      CAutoLock muxing(&muxingLock_);
      if (IsStopped() || FAILED(RunError())) return;
      move = MoveEarliest(false);
    }
    if (move == Move::Done || move == Move::Failed) return;
    if (move == Move::Moved) {
      idle = 0;
      continue;
    }
    Nap(idle);
    idle = std::min(idle + kIdleStep, kMaxIdle);
  }
}

void CMuxer::StopMuxingThread() {
  if (!thread_) return;
  if (wake_) SetEvent(wake_);
  if (WaitForSingleObject(thread_, kThreadJoinMs) != WAIT_OBJECT_0) {
    // Every wait of the thread ends at once when woken, so it is inside a
    // downstream write. There is no safe way to cut a thread short: say so
    // and wait for the write to return.
    std::fprintf(stderr, "%s: the muxing thread did not end within %u ms (blocked in a write); waiting for it\n",
                 "Kestrune MPEG2 Mux", static_cast<unsigned>(kThreadJoinMs));
    WaitForSingleObject(thread_, INFINITE);
  }
  CloseHandle(thread_);
  thread_ = nullptr;
}

void CMuxer::FreeRunObjects() {
  for (CVideoInputPin* pin : videoPins_) pin->FreeRunObjects();
  for (CAudioInputPin* pin : audioPins_) pin->FreeRunObjects();
  table_.clear();
  tableBuilt_ = false;
}

HRESULT CMuxer::Pause() {
  CAutoLock lock(&filterLock_);
  if (m_State != State_Stopped || !output_->IsConnected()) {
    m_State = State_Paused;
    return S_OK;
  }
  if (!AnyInputConnected() || !output_->AcquireStream()) {
    m_State = State_Paused;
    return S_OK;
  }
  StopMuxingThread();
  runError_ = S_OK;
  endOfStreamSent_ = false;
  ResetEvent(wake_);
  {
    CAutoLock muxing(&muxingLock_);
    if (!InitMuxer()) {
      output_->ReleaseStream();
      return E_FAIL;
    }
  }
  const HRESULT hr = CBaseFilter::Pause();
  auto undo = [this] {
    CAutoLock muxing(&muxingLock_);
    CAutoLock audio(&audioLock_);
    CAutoLock video(&videoLock_);
    CloseMuxer();
    output_->ReleaseStream();
    FreeRunObjects();
  };
  if (FAILED(hr)) {
    // Nothing of a run that did not start stays behind.
    undo();
    return hr;
  }
  {
    CAutoLock muxing(&muxingLock_);
    table_.clear();
    tableBuilt_ = false;
  }
  streaming_ = true;
  thread_ = CreateThread(nullptr, 0, MuxingThreadProc, this, 0, nullptr);
  if (!thread_) {
    streaming_ = false;
    CBaseFilter::Stop();
    undo();
    return E_OUTOFMEMORY;
  }
  return hr;
}

HRESULT CMuxer::Stop() {
  CAutoLock lock(&filterLock_);
  if (m_State == State_Stopped) return S_OK;
  HRESULT hr = CBaseFilter::Stop();
  streaming_ = false;
  // The thread leaves its loop at its next look at the state; it is joined
  // before the multiplexer is touched here.
  StopMuxingThread();
  bool closed = true;
  {
    CAutoLock muxing(&muxingLock_);
    CAutoLock audio(&audioLock_);
    CAutoLock video(&videoLock_);
    if (initialised_ && SUCCEEDED(RunError())) {
      bool everyTrack = true;
      for (CVideoInputPin* pin : videoPins_)
        if (pin->IsConnected() && (pin->Track() < 0 || !pin->EndOfStreamFlag())) everyTrack = false;
      for (CAudioInputPin* pin : audioPins_)
        if (pin->IsConnected() && (pin->Track() < 0 || !pin->EndOfStreamFlag())) everyTrack = false;
      if (everyTrack) {
        if (!tableBuilt_) BuildMuxTable();
        Move move;
        do {
          move = MoveEarliest(true);
        } while (move == Move::Moved);
      }
    }
    closed = CloseMuxer();
    output_->ReleaseStream();
    FreeRunObjects();
  }
  if (SUCCEEDED(hr)) {
    if (FAILED(RunError())) {
      hr = RunError();
    } else if (!closed) {
      hr = E_FAIL;
    }
  }
  return hr;
}

// --- registration data ---------------------------------------------------------

namespace {
const AMOVIESETUP_MEDIATYPE kVideoTypes[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG2_VIDEO},
                                             {&MEDIATYPE_Video, &MEDIASUBTYPE_H264}};
const AMOVIESETUP_MEDIATYPE kAudioTypes[] = {
    {&MEDIATYPE_Audio, &MEDIASUBTYPE_MP3},
    {&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG1AudioPayload},
    {&MEDIATYPE_Audio, &MEDIASUBTYPE_DOLBY_AC3_SPDIF},
    {&MEDIATYPE_Audio, &MEDIASUBTYPE_DOLBY_AC3},
    {&MEDIATYPE_Audio, &MEDIASUBTYPE_DVM},
    {&MEDIATYPE_Audio, &MEDIASUBTYPE_RAW_AAC1},
};
const AMOVIESETUP_MEDIATYPE kOutputTypes[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_NULL}};
// Only the transport-stream build registers H.264 and AAC.
constexpr UINT kRegisteredExtra = kBuild == MuxBuild::Transport ? 1 : 0;
const AMOVIESETUP_PIN kPins[] = {
    {u"Input", FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, nullptr, 1 + kRegisteredExtra, kVideoTypes},
    {u"Input", FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, nullptr, 5 + kRegisteredExtra, kAudioTypes},
    {u"Output", FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, kOutputTypes},
};
}  // namespace

const AMOVIESETUP_FILTER sudMuxer = {&kInfo.filterClsid, kInfo.filterName, MERIT_DO_NOT_USE, 3, kPins};

}  // namespace VAV_MUX_NS
