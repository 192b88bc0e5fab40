// CMuxer: pins, Pause and Stop, the multiplexer's construction from the pins
// and the muxing thread. The multiplexer is built at Pause and again on the
// thread once every track has a first sample; the second one overwrites the
// empty movie the first wrote from offset 0.
#include <algorithm>
#include <cstdio>
#include <new>
#include <string>

#include "com/com.h"
#include "win32/system.h"
#include "win32/thread.h"
#include "hollicrest_filter/filter.h"

namespace hollicrest_filter {

namespace {

double InitTimeUnitsPerSecond() { return 10000000.0; }

constexpr DWORD kJoinWaitMs = 5000;
constexpr DWORD kFirstFramePoll = 5;
constexpr DWORD kIdleStep = 2;
constexpr DWORD kMaxIdle = 50;
constexpr uint32_t kTrackSamples = 20;

DWORD WINAPI ThreadEntry(LPVOID filter) {
  static_cast<CMuxer*>(filter)->MuxThreadProc();
  return 0;
}

std::u16string NumberedName(const char* kind, int number) {
  char text[32];
  std::snprintf(text, sizeof text, "%s 0%d", kind, number);
  return std::u16string(text, text + std::char_traits<char>::length(text));
}

}  // namespace

double TimeUnitsPerSecond = InitTimeUnitsPerSecond();

void DefaultAspect(int32_t width, int32_t height, int32_t* aspectX, int32_t* aspectY) {
  static const int64_t kRatios[][2] = {{1, 1}, {12, 11}, {11, 10}, {16, 11}, {40, 33}, {4, 3}, {16, 9}, {221, 100}};
  for (const auto& r : kRatios) {
    if (int64_t(width) * r[1] == int64_t(height) * r[0]) {
      *aspectX = int32_t(r[0]);
      *aspectY = int32_t(r[1]);
      return;
    }
  }
  *aspectX = width;
  *aspectY = height;
}

int32_t AudioBitRate(uint32_t avgBytesPerSec, int32_t bits, int32_t rate, int32_t channels, bool divideLarge) {
  int64_t avg = avgBytesPerSec;
  if (divideLarge && avg > 50000) avg /= 8;
  const int64_t bitRate = avg ? 8 * avg : int64_t(bits) * rate * channels;
  return int32_t(std::clamp<int64_t>(bitRate, 0, INT32_MAX));
}

CUnknown* CMuxer::CreateInstance(IUnknown* outer, HRESULT* phr) {
  auto* filter = new (std::nothrow) CMuxer(outer, phr);
  if (!filter && phr) *phr = E_OUTOFMEMORY;
  return filter;
}

CMuxer::CMuxer(IUnknown* outer, HRESULT* phr)
    : CBaseFilter("CMuxer", outer, &filterLock_, CLSID_HollicrestMux, phr) {
  wake_ = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  output_ = new (std::nothrow) COutputPin(this, &filterLock_, phr, u"Output Pin");
  // Pins are owned by pointer: their references count on the filter, so a
  // reference held here would keep the filter alive for ever.
  const std::u16string video = NumberedName("Video", ++nextVideo_);
  auto* v = new (std::nothrow) CVideoInputPin(this, &filterLock_, phr, video.c_str());
  if (v) videoPins_.push_back(v);
  const std::u16string audio = NumberedName("Audio", ++nextAudio_);
  auto* a = new (std::nothrow) CAudioInputPin(this, &filterLock_, phr, audio.c_str());
  if (a) audioPins_.push_back(a);
  if ((!wake_ || !output_ || !v || !a) && phr) *phr = E_OUTOFMEMORY;
}

CMuxer::~CMuxer() {
  StopMuxThread();
  {
    KLD::COwnAutoLock muxing(&muxerLock_);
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

int CMuxer::GetPinCount() { return 1 + int(videoPins_.size() + audioPins_.size()); }

CBasePin* CMuxer::GetPin(int n) {
  if (n == 0) return output_;
  if (n >= 1 && n <= int(videoPins_.size())) return videoPins_[size_t(n - 1)];
  return AudioPin(n - 1 - int(videoPins_.size()));
}

HRESULT CMuxer::GetPages(CAUUID* pages) {
  if (!pages) return E_POINTER;
  pages->cElems = 0;
  pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
  if (!pages->pElems) return E_OUTOFMEMORY;
  pages->cElems = 1;
  pages->pElems[0] = CLSID_HollicrestAbout;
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

HRESULT CMuxer::OnAllEndOfStream() {
  CVideoInputPin* lastVideo = nullptr;
  for (CVideoInputPin* pin : videoPins_) {
    if (!pin->IsConnected()) continue;
    if (!pin->Ended()) return S_OK;
    lastVideo = pin;
  }
  for (CAudioInputPin* pin : audioPins_)
    if (pin->IsConnected() && !pin->Ended()) return S_OK;
  // Both receive threads may see every flag set; downstream hears it once.
  if (eosSent_.exchange(true)) return S_OK;
  const HRESULT hr = output_->DeliverEndOfStream();
  if (lastVideo) lastVideo->PassThruEndOfStream();
  return hr;
}

void CMuxer::SetRunError(HRESULT hr) {
  HRESULT none = S_OK;
  if (runError_.compare_exchange_strong(none, hr)) {
    SetEvent(wake_);  // pins waiting for room give up at once
    NotifyEvent(EC_ERRORABORT, hr, 0);
  }
}

bool CMuxer::InitMuxer() {
  IStream* stream = output_->Stream();
  if (!stream || (videoPins_.empty() && audioPins_.empty())) return false;
  CloseMuxer();
  if (writer_.Setup(stream) != VAV::StatusSuccess) {
    writer_.Shutdown();
    return false;
  }
  VAV::MuxerParams params;
  params.systemType = kSystemType;
  params.flags = kMuxFlags;
  params.dataWriter = &writer_;
  std::vector<VAV::VideoStreamFormat> videoFormats;
  std::vector<VAV::AudioStreamFormat> audioFormats;
  videoFormats.reserve(videoPins_.size());
  audioFormats.reserve(audioPins_.size());
  std::vector<VAV::MuxerTrackRecord> records;
  std::vector<int> videoTracks(videoPins_.size(), -1), audioTracks(audioPins_.size(), -1);
  for (size_t i = 0; i < videoPins_.size(); ++i) {
    CVideoInputPin* pin = videoPins_[i];
    if (!pin->IsConnected() || pin->Format().streamCode == 0) continue;
    videoFormats.push_back(pin->Format());
    videoFormats.back().word11 = 0;  // the stream kind
    VAV::MuxerTrackRecord r;
    r.trackType = VAV::MuxerTrackVideo;
    r.format = &videoFormats.back();
    r.bufferParams.sampleCount = kTrackSamples;
    videoTracks[i] = int(records.size());
    records.push_back(r);
  }
  for (size_t i = 0; i < audioPins_.size(); ++i) {
    CAudioInputPin* pin = audioPins_[i];
    if (!pin->IsConnected()) continue;
    VAV::AudioStreamFormat f = pin->Format();
    if (f.streamCode == 0) continue;
    f.word7 = 0;  // the stream kind
    audioFormats.push_back(f);
    VAV::MuxerTrackRecord r;
    r.trackType = VAV::MuxerTrackAudio;
    r.format = &audioFormats.back();
    r.bufferParams.sampleCount = kTrackSamples;
    audioTracks[i] = int(records.size());
    records.push_back(r);
  }
  params.trackCount = int32_t(records.size());
  params.tracks = records.empty() ? nullptr : records.data();
  muxer_ = VAV::Hollicrest::Create();
  bool ok = muxer_ && !records.empty() && muxer_->Setup(&params) == VAV::StatusSuccess;
  params.tracks = nullptr;
  params.trackCount = 0;
  if (!ok) {
    delete muxer_;
    muxer_ = nullptr;
    writer_.Shutdown();
  }
  // The pins keep their tracks while the thread builds the multiplexer
  // again (same pins, same order), so no sample is refused in between.
  for (size_t i = 0; i < videoPins_.size(); ++i) videoPins_[i]->SetTrack(ok ? videoTracks[i] : -1);
  for (size_t i = 0; i < audioPins_.size(); ++i) audioPins_[i]->SetTrack(ok ? audioTracks[i] : -1);
  return ok;
}

bool CMuxer::CloseMuxer() {
  bool ok = true;
  if (muxer_) {
    for (int t = 0; t < muxer_->TrackCount(); ++t) muxer_->EndTrack(t);
    const VAV::eVAV_Status drained = muxer_->DrainAll();
    if (drained != VAV::StatusSuccess && drained != VAV::StatusStreamFinished) ok = false;
    // Deleting writes the closing part of the file.
    if (muxer_->Shutdown() != VAV::StatusSuccess) ok = false;
    delete muxer_;
    muxer_ = nullptr;
  }
  if (writer_.Shutdown() != VAV::StatusSuccess) ok = false;
  return ok;
}

void CMuxer::BuildTable() {
  table_.clear();
  for (CVideoInputPin* pin : videoPins_)
    if (pin->IsConnected() && pin->Track() >= 0 && pin->Queue())
      table_.push_back({pin->Queue(), pin->Track(), 0.0, pin->EndedFlag()});
  for (CAudioInputPin* pin : audioPins_)
    if (pin->IsConnected() && pin->Track() >= 0 && pin->Queue())
      table_.push_back({pin->Queue(), pin->Track(), 0.0, pin->EndedFlag()});
}

CMuxer::Move CMuxer::MoveEarliest(bool draining) {
  if (table_.empty()) return Move::Done;
  size_t best = 0;
  for (size_t i = 1; i < table_.size(); ++i)
    if (table_[i].endTime < table_[best].endTime) best = i;
  Entry& entry = table_[best];
  // The flag is read before the queue: a sample committed before the flag was
  // set is seen below.
  const bool ended = entry.ended->load(std::memory_order_acquire);
  VAV::MediaData sample;
  if (entry.queue->AcquireOutput(&sample) == VAV::StatusSuccess) {
    // Tracks are kept level by decoding time (the presentation time of a
    // reordered picture runs ahead).
    double start = 0, end = 0;
    sample.GetAuxTimeRange(&start, &end);
    entry.endTime = end;
    const VAV::eVAV_Status st = muxer_ ? muxer_->SubmitSample(&sample, entry.track) : VAV::StatusNotReady;
    sample.SetDataLength(0);
    entry.queue->ReleaseOutput(&sample);
    if (st != VAV::StatusSuccess) {
      SetRunError(E_FAIL);
      return Move::Failed;
    }
    return Move::Moved;
  }
  if (ended || draining) {
    table_.erase(table_.begin() + std::ptrdiff_t(best));
    return table_.empty() ? Move::Done : Move::Moved;
  }
  return Move::Idle;
}

void CMuxer::MuxThreadProc() {
  // A first frame (or the end) on every track before the multiplexer is built.
  auto waitFirst = [this](VAV::SampleBuffer* queue, int track, const std::atomic<bool>* ended) {
    if (!queue || track < 0) return true;
    while (!queue->HasQueuedSample() && !ended->load(std::memory_order_acquire)) {
      if (IsStopped() || FAILED(RunError())) return false;
      Nap(kFirstFramePoll);
    }
    return true;
  };
  for (CVideoInputPin* pin : videoPins_)
    if (pin->IsConnected() && !waitFirst(pin->Queue(), pin->Track(), pin->EndedFlag())) return;
  for (CAudioInputPin* pin : audioPins_)
    if (pin->IsConnected() && !waitFirst(pin->Queue(), pin->Track(), pin->EndedFlag())) return;
  {
    KLD::COwnAutoLock muxing(&muxerLock_);
    if (IsStopped()) return;
    if (!InitMuxer()) {
      runError_ = E_FAIL;
      SetEvent(wake_);
      NotifyEvent(EC_USERABORT, 0, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this)));
      return;
    }
    BuildTable();
  }
  DWORD idle = 0;
  for (;;) {
    Move move;
    {
      KLD::COwnAutoLock muxing(&muxerLock_);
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

void CMuxer::StopMuxThread() {
  if (!thread_) return;
  if (wake_) SetEvent(wake_);
  if (WaitForSingleObject(thread_, kJoinWaitMs) != WAIT_OBJECT_0) {
    // Every wait of the thread ends when woken, so it is inside a downstream
    // write; a thread cannot be cut short safely: report it and wait.
    std::fprintf(stderr, "Kestrune MP4 Mux: the muxing thread did not end within %u ms; waiting for it\n",
                 unsigned(kJoinWaitMs));
    WaitForSingleObject(thread_, INFINITE);
  }
  CloseHandle(thread_);
  thread_ = nullptr;
}

void CMuxer::FreeRunObjects() {
  for (CVideoInputPin* pin : videoPins_) pin->FreeRunObjects();
  for (CAudioInputPin* pin : audioPins_) pin->FreeRunObjects();
  table_.clear();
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
  StopMuxThread();
  runError_ = S_OK;
  eosSent_ = false;
  ResetEvent(wake_);
  {
    KLD::COwnAutoLock muxing(&muxerLock_);
    if (!InitMuxer()) {
      output_->ReleaseStream();
      return E_FAIL;
    }
  }
  const HRESULT hr = CBaseFilter::Pause();
  auto undo = [this] {
    KLD::COwnAutoLock muxing(&muxerLock_);
    KLD::COwnAutoLock audio(&audioLock_);
    KLD::COwnAutoLock video(&videoLock_);
    CloseMuxer();
    output_->ReleaseStream();
    FreeRunObjects();
  };
  if (FAILED(hr)) {
    undo();
    return hr;
  }
  thread_ = CreateThread(nullptr, 0, ThreadEntry, this, 0, nullptr);
  if (!thread_) {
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
  // The stopped state lets the thread and waiting pins go; the thread is
  // joined before the multiplexer is touched here.
  SetEvent(wake_);
  StopMuxThread();
  bool closed = true;
  {
    KLD::COwnAutoLock muxing(&muxerLock_);
    KLD::COwnAutoLock audio(&audioLock_);
    KLD::COwnAutoLock video(&videoLock_);
    if (muxer_ && SUCCEEDED(RunError())) {
      bool everyEnded = true;
      for (CVideoInputPin* pin : videoPins_)
        if (pin->IsConnected() && (pin->Track() < 0 || !pin->Ended())) everyEnded = false;
      for (CAudioInputPin* pin : audioPins_)
        if (pin->IsConnected() && (pin->Track() < 0 || !pin->Ended())) everyEnded = false;
      if (everyEnded) {
        // The table of the thread's run keeps the end times reached; built
        // afresh when the thread never got that far.
        if (table_.empty()) BuildTable();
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
    if (FAILED(RunError()))
      hr = RunError();
    else if (!closed)
      hr = E_FAIL;
  }
  return hr;
}

// --- registration data ---------------------------------------------------------

namespace {
const AMOVIESETUP_MEDIATYPE kVideoTypes[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG2_VIDEO}};
const AMOVIESETUP_MEDIATYPE kAudioTypes[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_MP3},
                                             {&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG1AudioPayload}};
const AMOVIESETUP_MEDIATYPE kOutputTypes[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_NULL}};
const AMOVIESETUP_PIN kPins[] = {
    {u"Input", FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, kVideoTypes},
    {u"Input", FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, nullptr, 2, kAudioTypes},
    {u"Output", FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, kOutputTypes},
};
}  // namespace

const AMOVIESETUP_FILTER sudMuxer = {&CLSID_HollicrestMux, kFilterName, MERIT_DO_NOT_USE, 3, kPins};

}  // namespace hollicrest_filter
