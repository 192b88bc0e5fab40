// CMuxFilter: pins, run control (Pause, Stop), the multiplexer's set-up from
// the pins and the muxing thread that moves queued samples into it, always
// from the input that is furthest behind.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "com/com.h"
#include "mux_filter/mux_filter.h"
#include "win32/system.h"
#include "win32/thread.h"

namespace muxfilter {

namespace {

double InitTimeUnitsPerSecond() { return 10000000.0; }

constexpr DWORD kThreadJoinMs = 5000;
constexpr uint32_t kTrackSamples = 20;

DWORD WINAPI MuxingThreadProc(LPVOID parameter) {
  static_cast<CMuxFilter*>(parameter)->MuxingLoop();
  return 0;
}

std::u16string PinName(const char* kind, int number) {
  char text[32];
  std::snprintf(text, sizeof text, "%s 0%d", kind, number);
  return std::u16string(text, text + std::char_traits<char>::length(text));
}

}  // namespace

double TimeUnitsPerSecond = InitTimeUnitsPerSecond();

void DefaultAspect(int32_t width, int32_t height, int32_t* aspectX, int32_t* aspectY) {
  // (x, y): width * y == height * x means the picture is x:y.
  static const int64_t kRatios[][2] = {{1, 1}, {12, 11}, {11, 10}, {16, 11}, {40, 33}, {4, 3}, {16, 9}, {221, 100}};
  const int64_t w = width, h = height;
  for (const auto& r : kRatios) {
    if (w * r[1] == h * r[0]) {
      *aspectX = static_cast<int32_t>(r[0]);
      *aspectY = static_cast<int32_t>(r[1]);
      return;
    }
  }
  *aspectX = width;
  *aspectY = height;
}

CMuxFilter::CMuxFilter(const TCHAR* objectName, IUnknown* outer, HRESULT* phr, const MuxFilterConfig& config)
    : CBaseFilter(objectName, outer, &filterLock_, config.filterClsid, phr), config_(config) {
  output_ = new (std::nothrow) CMuxOutputPin(this, &filterLock_, phr, u"Output Pin");
  // The filter owns its pins by pointer: a pin's references count on the
  // filter, so holding one here would keep the filter alive for ever.
  const std::u16string video = PinName("Video", ++videoPinNames_);
  auto* v = new (std::nothrow) CMuxVideoPin(this, &filterLock_, phr, video.c_str());
  if (v) videoPins_.push_back(v);
  const std::u16string audio = PinName("Audio", ++audioPinNames_);
  auto* a = new (std::nothrow) CMuxAudioPin(this, &filterLock_, phr, audio.c_str());
  if (a) audioPins_.push_back(a);
  if ((!output_ || !v || !a) && phr) *phr = E_OUTOFMEMORY;
}

CMuxFilter::~CMuxFilter() {
  Halt();
  StopMuxingThread();
  {
    CAutoLock muxing(&muxingLock_);
    // Stop has closed the run's multiplexer and reported; here there is
    // no one left to tell.
    static_cast<void>(CloseMuxer());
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
  for (CMuxVideoPin* pin : videoPins_) drop(pin);
  for (CMuxAudioPin* pin : audioPins_) drop(pin);
  videoPins_.clear();
  audioPins_.clear();
}

HRESULT CMuxFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  CAutoLock lock(&filterLock_);
  if (!ppv) return E_POINTER;
  if (riid == IID_ISpecifyPropertyPages) return GetInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

int CMuxFilter::GetPinCount() { return 1 + static_cast<int>(videoPins_.size() + audioPins_.size()); }

CBasePin* CMuxFilter::GetPin(int n) {
  if (n == 0) return output_;
  const int videos = static_cast<int>(videoPins_.size());
  if (n >= 1 && n <= videos) return videoPins_[n - 1];
  return AudioPin(n - 1 - videos);
}

HRESULT CMuxFilter::GetPages(CAUUID* pages) {
  if (!pages) return E_POINTER;
  pages->cElems = 0;
  pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
  if (!pages->pElems) return E_OUTOFMEMORY;
  pages->cElems = 1;
  pages->pElems[0] = config_.aboutClsid;
  return S_OK;
}

// --- signalling ------------------------------------------------------------------

uint64_t CMuxFilter::RoomGeneration() {
  std::lock_guard<std::mutex> hold(signalMutex_);
  return roomGeneration_;
}

uint64_t CMuxFilter::DataGeneration() {
  std::lock_guard<std::mutex> hold(signalMutex_);
  return dataGeneration_;
}

void CMuxFilter::Tell(const std::string& text) {
  if (FAILED(NotifyNote(text))) std::fprintf(stderr, "%s: %s\n", config_.logName, text.c_str());
}

void CMuxFilter::SignalRoom() {
  {
    std::lock_guard<std::mutex> hold(signalMutex_);
    ++roomGeneration_;
  }
  roomCondition_.notify_all();
}

void CMuxFilter::SignalData() {
  {
    std::lock_guard<std::mutex> hold(signalMutex_);
    ++dataGeneration_;
  }
  dataCondition_.notify_all();
}

bool CMuxFilter::WaitForRoom(uint64_t seen) {
  std::unique_lock<std::mutex> hold(signalMutex_);
  roomCondition_.wait(hold, [&] { return halted_ || roomGeneration_ != seen; });
  return !halted_;
}

bool CMuxFilter::WaitForData(uint64_t seen) {
  std::unique_lock<std::mutex> hold(signalMutex_);
  dataCondition_.wait(hold, [&] { return halted_ || dataGeneration_ != seen; });
  return !halted_;
}

void CMuxFilter::Halt() {
  {
    std::lock_guard<std::mutex> hold(signalMutex_);
    halted_ = true;
  }
  roomCondition_.notify_all();
  dataCondition_.notify_all();
}

double CMuxFilter::AudioTimeStart() {
  if (config_.stamping != VideoStamping::Systems) return 0.0;  // MP4 says it in an edit list
  for (CMuxVideoPin* pin : videoPins_)
    if (pin->IsConnected() && pin->IsMpeg2()) return pin->FrameDuration();
  return 0.0;
}

// --- end of stream and errors ----------------------------------------------------

bool CMuxFilter::AnyInputConnected() {
  for (CMuxVideoPin* pin : videoPins_)
    if (pin->IsConnected()) return true;
  for (CMuxAudioPin* pin : audioPins_)
    if (pin->IsConnected()) return true;
  return false;
}

bool CMuxFilter::EveryInputAtEndOfStream() {
  for (CMuxVideoPin* pin : videoPins_)
    if (pin->IsConnected() && !pin->EndOfStreamFlag()) return false;
  for (CMuxAudioPin* pin : audioPins_)
    if (pin->IsConnected() && !pin->EndOfStreamFlag()) return false;
  return true;
}

HRESULT CMuxFilter::CollectEndOfStream() {
  SignalData();  // a muxing thread waiting on this input can drop it now
  if (!EveryInputAtEndOfStream()) return S_OK;
  // Both receive threads may find every flag set; downstream hears it once.
  if (endOfStreamSent_.exchange(true)) return S_OK;
  const HRESULT hr = output_->DeliverEndOfStream();
  // The last connected pin's pass-through ends the position.
  CMuxInputPin* last = nullptr;
  for (CMuxVideoPin* pin : videoPins_)
    if (pin->IsConnected()) last = pin;
  if (!last)
    for (CMuxAudioPin* pin : audioPins_)
      if (pin->IsConnected()) last = pin;
  if (last) last->PassThruEndOfStream();
  return hr;
}

void CMuxFilter::SetRunError(HRESULT hr) {
  HRESULT none = S_OK;
  if (runError_.compare_exchange_strong(none, hr)) {
    Halt();  // receive threads waiting for room give up at once
    NotifyEvent(EC_ERRORABORT, hr, 0);
  }
}

// --- the multiplexer -------------------------------------------------------------

VAV::eVAV_Status CMuxFilter::InitMuxer(bool leaveOutEmpty) {
  IStream* stream = output_->Stream();
  if (!stream || !AnyInputConnected()) return VAV::StatusNotReady;
  // The set-up below starts the stream over at offset 0, so what closing a
  // previous multiplexer wrote, or failed to write, does not reach the file.
  static_cast<void>(CloseMuxer());
  const VAV::eVAV_Status opened = writer_.Setup(stream);
  if (opened != VAV::StatusSuccess) {
    static_cast<void>(writer_.Shutdown());  // clean-up after the failure reported
    return opened;
  }
  std::unique_ptr<VAV::MuxerParams> params(CreateMuxerParams());
  if (!params) {
    static_cast<void>(writer_.Shutdown());  // clean-up after the failure reported
    return VAV::StatusOutOfMemory;
  }
  params->dataWriter = &writer_;

  // Format blocks for the records (the multiplexer copies them).
  std::vector<VAV::VideoStreamFormat> videoFormats;
  std::vector<VAV::AudioStreamFormat> audioFormats;
  videoFormats.reserve(videoPins_.size());
  audioFormats.reserve(audioPins_.size());
  std::vector<VAV::MuxerTrackRecord> records;
  // Tracks are given to the pins only at the end: while the muxing thread sets
  // the multiplexer up again, the pins keep the same tracks and keep queueing.
  std::vector<int> videoTracks(videoPins_.size(), -1), audioTracks(audioPins_.size(), -1);
  // An input that ended without a sample is left out, in every container
  // alike and as the multiplexers themselves leave out such a track.
  auto empty = [](CMuxInputPin* pin) {
    return pin->EndOfStreamFlag() && pin->Queue() && !pin->Queue()->HasQueuedSample();
  };
  std::vector<bool> videoLeftOut(videoPins_.size(), false), audioLeftOut(audioPins_.size(), false);
  if (leaveOutEmpty) {
    // The inputs that give tracks, in track order.
    std::vector<std::vector<bool>::iterator> inputs;
    std::vector<bool> endedEmpty;
    for (size_t i = 0; i < videoPins_.size(); ++i) {
      CMuxVideoPin* pin = videoPins_[i];
      if (!pin->IsConnected() || pin->Format().streamCode == 0) continue;
      inputs.push_back(videoLeftOut.begin() + static_cast<std::ptrdiff_t>(i));
      endedEmpty.push_back(empty(pin));
    }
    for (size_t i = 0; i < audioPins_.size(); ++i) {
      CMuxAudioPin* pin = audioPins_[i];
      if (!pin->IsConnected() || pin->Format().streamCode == 0) continue;
      inputs.push_back(audioLeftOut.begin() + static_cast<std::ptrdiff_t>(i));
      endedEmpty.push_back(empty(pin));
    }
    const std::vector<bool> out = VAV::TracksLeftOut(endedEmpty);
    for (size_t k = 0; k < inputs.size(); ++k) *inputs[k] = out[k];
  }
  auto leaveOut = [&](bool out, const char* kind) {
    if (out) Tell(std::string("the ") + kind + " input received no samples; it is left out of the output");
    return out;
  };
  auto add = [&](int32_t type, void* format, const CMuxInputPin* pin) {
    VAV::MuxerTrackRecord r;
    r.trackType = type;
    r.format = format;
    r.bufferParams.sampleCount = kTrackSamples;
    r.bufferParams.preferredOutputSize = pin->LargestSample();  // the largest unit its queue hands over
    records.push_back(r);
    return static_cast<int>(records.size()) - 1;
  };
  for (size_t i = 0; i < videoPins_.size(); ++i) {
    CMuxVideoPin* pin = videoPins_[i];
    if (!pin->IsConnected() || pin->Format().streamCode == 0) continue;
    if (leaveOut(videoLeftOut[i], "video")) continue;
    videoFormats.push_back(pin->Format());
    videoFormats.back().word11 = 0;  // the stream kind
    videoTracks[i] = add(VAV::MuxerTrackVideo, &videoFormats.back(), pin);
  }
  for (size_t i = 0; i < audioPins_.size(); ++i) {
    CMuxAudioPin* pin = audioPins_[i];
    if (!pin->IsConnected()) continue;
    VAV::AudioStreamFormat f = pin->Format();
    if (f.streamCode == 0) continue;
    if (leaveOut(audioLeftOut[i], "audio")) continue;
    f.word7 = 0;  // the stream kind
    audioFormats.push_back(f);
    audioTracks[i] = add(VAV::MuxerTrackAudio, &audioFormats.back(), pin);
  }
  params->trackCount = static_cast<int32_t>(records.size());
  params->tracks = records.empty() ? nullptr : records.data();
  // No input with a stream code gives no track: nothing to multiplex.
  VAV::eVAV_Status st = VAV::StatusCannotHandle;
  if (!records.empty()) {
    muxer_ = CreateMuxer();
    st = muxer_ ? muxer_->Setup(params.get()) : VAV::StatusOutOfMemory;
  }
  const bool ok = st == VAV::StatusSuccess;
  params->tracks = nullptr;
  params->trackCount = 0;
  if (!ok) {
    // Clean-up after the failure reported.
    if (muxer_) static_cast<void>(muxer_->Shutdown());
    delete muxer_;
    muxer_ = nullptr;
    static_cast<void>(writer_.Shutdown());
  }
  for (size_t i = 0; i < videoPins_.size(); ++i) {
    videoPins_[i]->SetTrack(ok ? videoTracks[i] : -1);
    videoPins_[i]->SetLeftOut(ok && videoLeftOut[i]);
  }
  for (size_t i = 0; i < audioPins_.size(); ++i) {
    audioPins_[i]->SetTrack(ok ? audioTracks[i] : -1);
    audioPins_[i]->SetLeftOut(ok && audioLeftOut[i]);
  }
  return st;
}

VAV::eVAV_Status CMuxFilter::CloseMuxer() {
  VAV::eVAV_Status first = VAV::StatusSuccess;
  auto note = [&first](VAV::eVAV_Status st) {
    if (first == VAV::StatusSuccess) first = st;
  };
  if (muxer_) {
    for (int t = 0; t < muxer_->TrackCount(); ++t) note(muxer_->EndTrack(t));
    const VAV::eVAV_Status drained = muxer_->DrainAll();
    if (drained != VAV::StatusStreamFinished) note(drained);
    TellMuxerNotes();
    note(muxer_->Shutdown());
    // Deleting the MP4 multiplexer writes the file's closing part.
    delete muxer_;
    muxer_ = nullptr;
  }
  note(writer_.Shutdown());
  return first;
}

void CMuxFilter::TellMuxerNotes() {
  for (std::string text; muxer_ && muxer_->TakeNote(&text);) Tell(text);
}

void CMuxFilter::BuildMuxTable() {
  table_.clear();
  auto add = [this](CMuxInputPin* pin) {
    if (pin->IsConnected() && pin->Track() >= 0 && pin->Queue())
      table_.push_back({pin->Queue(), pin->Track(), 0.0, pin->EndOfStreamFlagAddress()});
  };
  for (CMuxVideoPin* pin : videoPins_) add(pin);
  for (CMuxAudioPin* pin : audioPins_) add(pin);
  tableBuilt_ = true;
}

CMuxFilter::Move CMuxFilter::MoveEarliest(bool draining) {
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
    // Inputs are kept level by decoding time.
    double start = 0, end = 0;
    if (config_.stamping == VideoStamping::Mp4) {
      sample.GetAuxTimeRange(&start, &end);
    } else {
      sample.GetTimeRange(&start, &end);
    }
    entry.endTime = end;
    const VAV::eVAV_Status st = entry.refused ? VAV::StatusSuccess
                                : muxer_       ? muxer_->SubmitSample(&sample, entry.track)
                                               : VAV::StatusNotReady;
    TellMuxerNotes();
    // A length of 0 always fits, and the sample just acquired is the one
    // released: neither can be refused.
    static_cast<void>(sample.SetDataLength(0));
    static_cast<void>(entry.queue->ReleaseOutput(&sample));
    SignalRoom();
    if (st == VAV::StatusCannotHandle) {
      // One track the file cannot describe: say so once, keep the others.
      entry.refused = true;
      Tell("track " + std::to_string(entry.track) + " cannot be described; it is left out of the output");
      NotifyEvent(EC_STREAM_ERROR_STILLPLAYING, VAV::HResultFromStatus(st), 0);
      return Move::Moved;
    }
    if (st != VAV::StatusSuccess) {
      SetRunError(SubmitFailure(muxer_, st));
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

bool CMuxFilter::WaitForFirstSamples() {
  auto ready = [](CMuxInputPin* pin) {
    VAV::SampleBuffer* queue = pin->Queue();
    return !pin->IsConnected() || !queue || pin->Track() < 0 || queue->HasQueuedSample() || pin->EndOfStreamFlag();
  };
  for (;;) {
    const uint64_t seen = DataGeneration();
    bool all = true;
    for (CMuxVideoPin* pin : videoPins_) all = all && ready(pin);
    for (CMuxAudioPin* pin : audioPins_) all = all && ready(pin);
    if (all) return true;
    if (IsStopped() || !WaitForData(seen)) return false;
  }
}

void CMuxFilter::MuxingLoop() {
  if (!WaitForFirstSamples()) return;
  {
    CAutoLock muxing(&muxingLock_);
    if (IsStopped() || FAILED(RunError())) return;
    if (const VAV::eVAV_Status st = InitMuxer(true); st != VAV::StatusSuccess) {
      runError_ = VAV::HResultFromStatus(st);
      Halt();
      NotifyEvent(EC_USERABORT, 0, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this)));
      return;
    }
    BuildMuxTable();
  }
  for (;;) {
    const uint64_t seen = DataGeneration();
    Move move;
    {
      CAutoLock muxing(&muxingLock_);
      if (IsStopped() || FAILED(RunError())) return;
      move = MoveEarliest(false);
    }
    if (move == Move::Done || move == Move::Failed) return;
    if (move == Move::Idle && !WaitForData(seen)) return;
  }
}

void CMuxFilter::StopMuxingThread() {
  if (!thread_) return;
  if (WaitForSingleObject(thread_, kThreadJoinMs) != WAIT_OBJECT_0) {
    // Every wait of the thread ends at once when halted, so it is inside a
    // downstream write. There is no safe way to cut a thread short: say so
    // and wait for the write to return.
    std::fprintf(stderr, "%s: the muxing thread did not end within %u ms (blocked in a write); waiting for it\n",
                 config_.logName, static_cast<unsigned>(kThreadJoinMs));
    WaitForSingleObject(thread_, INFINITE);
  }
  CloseHandle(thread_);
  thread_ = nullptr;
}

void CMuxFilter::FreeRunObjects() {
  for (CMuxVideoPin* pin : videoPins_) pin->FreeRunObjects();
  for (CMuxAudioPin* pin : audioPins_) pin->FreeRunObjects();
  table_.clear();
  tableBuilt_ = false;
}

// --- run control -----------------------------------------------------------------

HRESULT CMuxFilter::Pause() {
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
  {
    std::lock_guard<std::mutex> hold(signalMutex_);
    halted_ = false;
  }
  {
    CAutoLock muxing(&muxingLock_);
    // A refused set-up answers E_FAIL whatever its cause: hosts and callers
    // of Pause know that code.
    if (InitMuxer(false) != VAV::StatusSuccess) {
      output_->ReleaseStream();
      return E_FAIL;
    }
  }
  const HRESULT hr = CBaseFilter::Pause();
  auto undo = [this] {
    Halt();
    CAutoLock muxing(&muxingLock_);
    CAutoLock audio(&audioLock_);
    CAutoLock video(&videoLock_);
    // The failure that stopped the run is the one reported.
    static_cast<void>(CloseMuxer());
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

HRESULT CMuxFilter::Stop() {
  CAutoLock lock(&filterLock_);
  if (m_State == State_Stopped) return S_OK;
  HRESULT hr = CBaseFilter::Stop();
  streaming_ = false;
  // The stopped state and the halt let the thread and waiting pins go; the
  // thread is joined before the multiplexer is touched here.
  Halt();
  StopMuxingThread();
  VAV::eVAV_Status closed = VAV::StatusSuccess;
  {
    CAutoLock muxing(&muxingLock_);
    CAutoLock audio(&audioLock_);
    CAutoLock video(&videoLock_);
    if (muxer_ && SUCCEEDED(RunError())) {
      // Every input ended before the thread set the multiplexer up from the
      // first samples: that set-up is done here, so an input that ended
      // without a sample is left out as the thread would have.
      if (!tableBuilt_ && EveryInputAtEndOfStream()) {
        const VAV::eVAV_Status st = InitMuxer(true);
        if (st != VAV::StatusSuccess) runError_ = VAV::HResultFromStatus(st);
      }
      bool everyTrack = muxer_ != nullptr && SUCCEEDED(RunError());
      for (CMuxVideoPin* pin : videoPins_)
        if (pin->IsConnected() && !pin->LeftOut() && (pin->Track() < 0 || !pin->EndOfStreamFlag()))
          everyTrack = false;
      for (CMuxAudioPin* pin : audioPins_)
        if (pin->IsConnected() && !pin->LeftOut() && (pin->Track() < 0 || !pin->EndOfStreamFlag()))
          everyTrack = false;
      if (everyTrack) {
        // The table of the thread's run keeps the end times reached; built
        // afresh when the thread never got that far.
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
    } else if (closed != VAV::StatusSuccess) {
      hr = VAV::HResultFromStatus(closed);
    }
  }
  return hr;
}

}  // namespace muxfilter
