// The input pins (media types, information blocks from the connection, each
// received sample copied with a synthetic time into the pin's queue) and the
// byte-stream output pin.
#include <algorithm>
#include <cstring>
#include <new>

#include "frame_constructors/frame_constructor.h"
#include "mp4_frame_constructors/mp4_build.h"
#include "hollicrest_filter/filter.h"

namespace hollicrest_filter {

namespace {

// 1 MiB (0x100000 = 1048576 bytes), asked for as both the input and the output size of a queue.
constexpr uint32_t kQueueSampleSize = 0x100000;
constexpr uint32_t kVideoQueueSamples = 4;
constexpr uint32_t kAudioQueueSamples = 1;
constexpr DWORD kWaitStep = 5;
constexpr DWORD kMaxWait = 50;

// Returns a queue that is ready for use, or null. A queue whose Setup fails is deleted here, so
// callers have a single failure to test for; the caller owns the result and ends it with
// DeleteQueue.
VAV::SampleBuffer* NewQueue(uint32_t samples) {
  VAV::SampleBuffer* queue = VAV::SampleBuffer::Create(VAV::Mp4SampleLayout);
  if (!queue) return nullptr;
  VAV::MediaBufferParams params;
  params.preferredInputSize = kQueueSampleSize;
  params.sampleCount = samples;
  params.preferredOutputSize = kQueueSampleSize;
  if (queue->Setup(&params) != VAV::StatusSuccess) {
    delete queue;
    return nullptr;
  }
  return queue;
}

// Takes the pointer by reference and clears it, so a second call does nothing and the pins' null
// checks on queue_ hold afterwards.
void DeleteQueue(VAV::SampleBuffer*& queue) {
  if (!queue) return;
  queue->Shutdown();
  delete queue;
  queue = nullptr;
}

// The result 0 means "not accepted": CheckMediaType uses it as a truth value and CompleteConnect
// refuses the connection on it. A new subtype therefore has to map to a nonzero code.
uint32_t VideoStreamType(const GUID& subtype) {
  if (subtype == MEDIASUBTYPE_MPEG2_VIDEO) return kStreamMpeg2Video;
  if (subtype == MEDIASUBTYPE_avc1 || subtype == MEDIASUBTYPE_AVC1) return kStreamH264;
  return 0;
}

uint32_t AudioStreamType(const GUID& subtype) {
  if (subtype == MEDIASUBTYPE_MP3 || subtype == MEDIASUBTYPE_MPEG1AudioPayload) return kStreamMpegAudio;
  if (subtype == MEDIASUBTYPE_RAW_AAC1) return kStreamAac;
  return 0;
}

// Copies `unit` into the queue once it lends room, waiting in growing steps
// while it is full. S_OK also when the run stopped first (the unit is dropped).
// `stamp` sets the lent sample's times after the copy.
template <typename Stamp>
HRESULT QueueUnit(CMuxer* owner, VAV::SampleBuffer* queue, VAV::MediaData* unit, Stamp stamp) {
  // The waits run 0, 5, 10 and so on up to 50 and then stay there, so a short shortage of room
  // costs little delay and a long one few wake-ups.
  DWORD wait = 0;
  while (!owner->IsStopped()) {
    // Tested on each turn, so that a run which has failed ends the wait with its own error instead
    // of leaving the upstream thread waiting for room.
    const HRESULT failure = owner->RunError();
    if (FAILED(failure)) return failure;
    VAV::MediaData lent;
    if (queue->AcquireInput(&lent) == VAV::StatusSuccess) {
      // A unit beyond the queue's largest sample is refused whole, not cut.
      if (unit->DataLength() > lent.BufferCapacity()) {
        queue->CommitInput(&lent, 0);  // ends the lent window, queues nothing useful
        return VFW_E_BUFFER_OVERFLOW;
      }
      // The copy has to come before the stamp, because the video stamp reads the picture header
      // out of the lent sample's own bytes.
      unit->TransferDataTo(&lent);
      stamp(&lent);
      return queue->CommitInput(&lent, 0) == VAV::StatusSuccess ? S_OK : E_FAIL;
    }
    owner->Nap(wait);
    wait = std::min(wait + kWaitStep, kMaxWait);
  }
  return S_OK;
}

// temporal_reference of the MPEG-2 picture in a unit (-1 when there is none)
// and whether a group-of-pictures header precedes it.
int TemporalReference(const uint8_t* p, uint32_t n, bool* gop) {
  *gop = false;
  // The bound covers p[i + 5], the furthest byte read. It is written as a sum because n - 5 would
  // wrap around for a unit shorter than five bytes.
  for (uint32_t i = 0; i + 5 < n; ++i) {
    if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
    // The scan goes on after a group header and returns at the first picture header, so the flag
    // can only report a group that comes before that picture.
    if (p[i + 3] == 0xB8) *gop = true;
    // The reference has ten bits: eight from the first byte after the start code and the top two
    // of the next. Bytes 0x01 0x80 give (1 << 2) | 2 = 6.
    if (p[i + 3] == 0x00) return (p[i + 4] << 2) | (p[i + 5] >> 6);
  }
  return -1;
}

}  // namespace

// --- video ---------------------------------------------------------------------

CVideoInputPin::CVideoInputPin(CMuxer* owner, CCritSec* lock, HRESULT* phr, LPCWSTR name)
    : CBaseInputPin("CVideoInputPin", owner, lock, phr, name), owner_(owner) {}

CVideoInputPin::~CVideoInputPin() {
  FreeRunObjects();
  // Gives back the reference that NonDelegatingQueryInterface took when it made the object.
  if (passThru_) passThru_->NonDelegatingRelease();
}

HRESULT CVideoInputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  // Position and seeking requests go to a helper object that is made at the first request on a
  // connected pin and then kept until the pin is destroyed. passThruLock_ keeps two simultaneous
  // requests from making two helpers.
  if ((riid == IID_IMediaPosition || riid == IID_IMediaSeeking) && IsConnected()) {
    CAutoLock lock(&passThruLock_);
    if (!passThru_) {
      HRESULT hr = S_OK;
      auto* pass = new (std::nothrow) CRendererPosPassThru("CVideoInputPin pass-through", owner_->GetOwner(), &hr, this);
      if (!pass) return E_OUTOFMEMORY;
      if (FAILED(hr)) {
        delete pass;
        return E_NOINTERFACE;
      }
      // This is the pin's own reference, and it keeps the helper alive when a client releases the
      // interface. The query below adds the client's reference separately.
      pass->NonDelegatingAddRef();
      passThru_ = pass;
    }
    return passThru_->NonDelegatingQueryInterface(riid, ppv);
  }
  return CBaseInputPin::NonDelegatingQueryInterface(riid, ppv);
}

// A refusal is S_FALSE, which is a success code, so callers must compare with S_OK; FAILED() would
// let a refused type through.
HRESULT CVideoInputPin::CheckMediaType(const CMediaType* mt) {
  if (!mt) return E_POINTER;
  return mt->majortype == MEDIATYPE_Video && VideoStreamType(mt->subtype) && mt->formattype == FORMAT_MPEG2Video
             ? S_OK
             : S_FALSE;
}

// Offers the major type alone. Its null subtype would not pass CheckMediaType, so it serves as a
// hint and the upstream pin has to bring the complete type.
HRESULT CVideoInputPin::GetMediaType(int position, CMediaType* mt) {
  if (!mt) return E_POINTER;
  if (position != 0) return E_UNEXPECTED;
  mt->InitMediaType();
  mt->SetType(&MEDIATYPE_Video);
  mt->SetSubtype(&MEDIASUBTYPE_NULL);
  return S_OK;
}

HRESULT CVideoInputPin::CheckStreaming() {
  if (!owner_->OutputPin()->IsConnected()) return VFW_E_NOT_CONNECTED;
  return CBaseInputPin::CheckStreaming();
}

HRESULT CVideoInputPin::BreakConnect() {
  // A negative track_ makes Receive turn samples away, so a pin that is connected again takes none
  // until a track has been assigned.
  track_ = -1;
  format_ = VAV::VideoStreamFormat{};
  return CBaseInputPin::BreakConnect();
}

HRESULT CVideoInputPin::CompleteConnect(IPin* receive_pin) {
  if (!receive_pin) return E_POINTER;
  const HRESULT hr = CBaseInputPin::CompleteConnect(receive_pin);
  if (FAILED(hr)) return hr;
  const uint32_t type = VideoStreamType(m_mt.subtype);
  if (!type) return E_INVALIDARG;
  // The fields read lie in the VIDEOINFOHEADER2 at the block's start.
  if (m_mt.formattype != FORMAT_MPEG2Video || !m_mt.Format() || m_mt.FormatLength() < sizeof(VIDEOINFOHEADER2))
    return E_INVALIDARG;
  VIDEOINFOHEADER2 info;
  // Copied into a local structure because the format block is plain bytes, with no promise of
  // suitable alignment.
  std::memcpy(&info, m_mt.Format(), sizeof info);
  VAV::VideoStreamFormat f{};
  f.streamCode = type;
  f.colorFormat = 5;
  // Clamped before the cast: a DWORD above INT32_MAX would otherwise become a negative rate.
  f.bitRate = int32_t(std::min<DWORD>(info.dwBitRate, INT32_MAX));
  // The period is in units of 100 ns, so 400000 gives 25 frames per second. A zero or negative
  // period falls back to 25, which also keeps the division for framePeriod_ below valid.
  f.frameRate = info.AvgTimePerFrame > 0 ? 10000000.0 / double(info.AvgTimePerFrame) : 25.0;
  // If either header dimension is zero, both are taken from the source rectangle, so width and
  // height come from the same place.
  if (info.bmiHeader.biWidth != 0 && info.bmiHeader.biHeight != 0) {
    f.width = info.bmiHeader.biWidth;
    f.height = info.bmiHeader.biHeight;
  } else {
    f.width = info.rcSource.right;
    f.height = info.rcSource.bottom;
  }
  // A bottom-up picture reports a negative height; only the size counts.
  f.width = f.width < 0 ? -f.width : f.width;
  f.height = f.height < 0 ? -f.height : f.height;
  if (info.dwInterlaceFlags & AMINTERLACE_IsInterlaced) f.interlace = (info.dwInterlaceFlags & AMINTERLACE_Field1First) ? 2 : 3;
  if (info.dwPictAspectRatioX != 0 && info.dwPictAspectRatioY != 0) {
    f.aspectX = int32_t(std::min<DWORD>(info.dwPictAspectRatioX, INT32_MAX));
    f.aspectY = int32_t(std::min<DWORD>(info.dwPictAspectRatioY, INT32_MAX));
  } else {
    DefaultAspect(f.width, f.height, &f.aspectX, &f.aspectY);
  }
  format_ = f;
  framePeriod_ = 1.0 / f.frameRate;
  return hr;
}

// Used by both the destructor and Active, so it has to work when nothing was built or just one of
// the objects exists.
void CVideoInputPin::FreeRunObjects() {
  DeleteQueue(queue_);
  if (constructor_) {
    constructor_->Shutdown();
    delete constructor_;
    constructor_ = nullptr;
  }
  holder_.AttachBuffer(nullptr, 0);
}

// Each run starts with a zero clock and a new queue and constructor, so no data or time is left
// from the run before. The base class is activated last, after all that Receive needs is in place;
// if building fails, whatever was made stays with the pin for FreeRunObjects.
HRESULT CVideoInputPin::Active() {
  runningTime_ = 0.0;
  endOfStream_ = false;
  firstSample_ = true;
  gopSeen_ = false;
  if (IsConnected()) {
    FreeRunObjects();
    queue_ = NewQueue(kVideoQueueSamples);
    constructor_ = new (std::nothrow) VAV::Mpeg2FrameConstructor();
    if (!queue_ || !constructor_) return E_OUTOFMEMORY;
    // The constructor's copy of the track always says MPEG-2 video, also for
    // H.264: it only ever sees the end-of-stream block.
    VAV::VideoStreamFormat copy = format_;
    copy.streamCode = VAV::StreamCodeMpeg2Video;
    VAV::Mpeg2TrackInfo info;
    info.kind = VAV::TrackKindAnyVideo;
    info.format = &copy;  // lent for the call; Setup takes its own copy
    VAV::FrameConstructorParams params;
    params.trackInfo = &info;
    params.bufferSize = VAV::VideoConstructorBufferSize(uint32_t(format_.width), uint32_t(format_.height));
    params.frameCount = 1;
    VAV::UseMp4BuildOptions(&params);
    const VAV::eVAV_Status st = constructor_->Setup(&params);
    info.format = nullptr;
    if (st != VAV::StatusSuccess) return E_OUTOFMEMORY;
  }
  return CBaseInputPin::Active();
}

HRESULT CVideoInputPin::Inactive() {
  {
    CAutoLock lock(&passThruLock_);
    if (passThru_) passThru_->ResetMediaTime();
  }
  return CBaseInputPin::Inactive();
}

HRESULT CVideoInputPin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  {
    CAutoLock lock(&passThruLock_);
    if (passThru_) passThru_->ResetMediaTime();
  }
  return CBaseInputPin::NewSegment(start, stop, rate);
}

void CVideoInputPin::PassThruEndOfStream() {
  CAutoLock lock(&passThruLock_);
  if (passThru_) passThru_->EOS();
}

// Queues one unit for Receive or EndOfStream. The clock moves inside the stamp, which runs only
// once the queue has lent room, so a unit that is dropped or refused takes up no time.
HRESULT CVideoInputPin::PushVideoFrame(VAV::MediaData* unit) {
  return QueueUnit(owner_, queue_, unit, [this](VAV::MediaData* lent) {
    // Still set only if Receive found no time on the first sample; the clock then starts at zero.
    // Clearing it here also keeps a later timed sample from moving the clock.
    if (firstSample_) {
      firstSample_ = false;
      runningTime_ = 0.0;
    }
    // Samples arrive in decoding order, one frame period apart: that is the
    // decoding time. MPEG-2 pictures get their presentation time from their
    // place in the group of pictures (temporal_reference), one period later
    // so that reordered B pictures never present before they are decoded.
    const double start = runningTime_;
    const double end = start + framePeriod_;
    double present = start;
    if (format_.streamCode == kStreamMpeg2Video) {
      bool gop = false;
      const int tr = TemporalReference(lent->DataStart(), lent->DataLength(), &gop);
      // The first picture of a run opens a group even without a header, so that gopStart_ is set
      // before it is used.
      if (gop || !gopSeen_) {
        gopStart_ = start;
        gopSeen_ = true;
      }
      present = start + framePeriod_;
      const double byOrder = gopStart_ + double(tr + 1) * framePeriod_;
      // A reference beyond any sensible reordering keeps the plain order.
      if (tr >= 0 && byOrder >= start - 1e-9 && byOrder <= start + 16 * framePeriod_) present = byOrder;
    }
    // The main range carries the presentation time and the auxiliary range the decoding time. For
    // H.264 both are the same here, since present stays at start.
    lent->SetTimeRange(present, present + framePeriod_);
    lent->SetAuxTimeRange(start, end);
    {
      CAutoLock lock(&passThruLock_);
      if (passThru_)
        passThru_->RegisterMediaTime(LONGLONG(start * TimeUnitsPerSecond), LONGLONG(end * TimeUnitsPerSecond));
    }
    runningTime_ = end;
  });
}

HRESULT CVideoInputPin::Receive(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  // Without a track the sample is not taken: S_FALSE tells the upstream filter to stop sending,
  // unless the run has failed, in which case it gets that error.
  if (track_ < 0) {
    const HRESULT failure = owner_->RunError();
    return FAILED(failure) ? failure : S_FALSE;
  }
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  const LONG length = sample->GetActualDataLength();
  if (length < 1) return S_OK;
  // EndOfStream takes the same lock, so the last frame cannot get in among samples still being
  // queued. It stays held while QueueUnit waits, so code that makes room in the queue or stops the
  // run must not need it first.
  KLD::COwnAutoLock lock(owner_->VideoLock());
  if (!queue_ || !constructor_) return S_OK;
  BYTE* data = nullptr;
  if (FAILED(sample->GetPointer(&data)) || !data) return E_POINTER;
  REFERENCE_TIME start = 0, stop = 0;
  const bool timed = SUCCEEDED(sample->GetTime(&start, &stop));
  // Only the first sample's start time is used, as the clock's origin: 5000000 units of 100 ns
  // start it at 0.5 s. Later samples follow by frame period, whatever times they carry.
  if (timed && firstSample_) {
    firstSample_ = false;
    runningTime_ = double(start) / TimeUnitsPerSecond;
  }
  // The holder only borrows the sample's memory, and QueueUnit copies from it. It must be detached
  // before returning, because upstream may then reuse that memory.
  holder_.AttachBuffer(data, uint32_t(length));
  holder_.SetDataLength(uint32_t(length));
  holder_.SetTimeRange(timed ? double(start) / TimeUnitsPerSecond : -1.0, timed ? double(stop) / TimeUnitsPerSecond : -1.0);
  hr = PushVideoFrame(&holder_);
  holder_.AttachBuffer(nullptr, 0);  // the sample's memory goes back upstream
  return hr;
}

HRESULT CVideoInputPin::EndOfStream() {
  KLD::COwnAutoLock lock(owner_->VideoLock());
  const HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  if (queue_ && constructor_) {
    VAV::SplMediaData unit;
    // The end-of-stream block makes the constructor give up a frame it may still hold; that frame
    // goes through the same queue and clock as the received samples.
    VAV::FeedEndOfStreamBlock(constructor_, &unit);
    VAV::SplMediaData frame;
    if (constructor_->AcquireOutput(&frame) == VAV::StatusSuccess) {
      PushVideoFrame(&frame);
      frame.SetDataLength(0);
      constructor_->ReleaseOutput(&frame);
    }
  }
  // Set after the last push and with release order, so a thread that reads the flag with acquire
  // order also sees everything this pin queued before it.
  endOfStream_.store(true, std::memory_order_release);
  return owner_->OnAllEndOfStream();
}

// --- audio ---------------------------------------------------------------------

CAudioInputPin::CAudioInputPin(CMuxer* owner, CCritSec* lock, HRESULT* phr, LPCWSTR name)
    : CBaseInputPin("CAudioInputPin", owner, lock, phr, name), owner_(owner) {}

CAudioInputPin::~CAudioInputPin() { FreeRunObjects(); }

HRESULT CAudioInputPin::CheckMediaType(const CMediaType* mt) {
  if (!mt) return E_POINTER;
  return mt->majortype == MEDIATYPE_Audio && AudioStreamType(mt->subtype) && mt->formattype == FORMAT_WaveFormatEx
             ? S_OK
             : S_FALSE;
}

HRESULT CAudioInputPin::GetMediaType(int position, CMediaType* mt) {
  if (!mt) return E_POINTER;
  if (position != 0) return E_UNEXPECTED;
  mt->InitMediaType();
  mt->SetType(&MEDIATYPE_Audio);
  mt->SetSubtype(&MEDIASUBTYPE_NULL);
  return S_OK;
}

HRESULT CAudioInputPin::CheckStreaming() {
  if (!owner_->OutputPin()->IsConnected()) return VFW_E_NOT_CONNECTED;
  return CBaseInputPin::CheckStreaming();
}

HRESULT CAudioInputPin::BreakConnect() {
  track_ = -1;
  {
    std::lock_guard<std::mutex> hold(formatLock_);
    format_ = VAV::AudioStreamFormat{};
  }
  return CBaseInputPin::BreakConnect();
}

// Returns a copy made under the lock, because a format change in Receive can rewrite the fields
// during a run and a reader must not see half of each format.
VAV::AudioStreamFormat CAudioInputPin::Format() const {
  std::lock_guard<std::mutex> hold(formatLock_);
  return format_;
}

double CAudioInputPin::BytesPerSecond() const {
  std::lock_guard<std::mutex> hold(formatLock_);
  return bytesPerSecond_;
}

HRESULT CAudioInputPin::ReadWaveFormat(const CMediaType& mt, bool atConnection) {
  // Only the fields up to wBitsPerSample are needed, 14 + 2 = 16 bytes, so a block that ends
  // before cbSize is accepted too. The rest of wave stays zero.
  constexpr ULONG kNeeded = offsetof(WAVEFORMATEX, wBitsPerSample) + sizeof(WORD);
  if (!mt.Format() || mt.FormatLength() < kNeeded) return E_INVALIDARG;
  WAVEFORMATEX wave{};
  std::memcpy(&wave, mt.Format(), kNeeded);
  if (wave.nSamplesPerSec == 0) return E_INVALIDARG;
  // Zero channels or bits per sample count as not given and become 2 and 16; a zero sample rate
  // has no such default and is refused above.
  const int32_t channels = wave.nChannels ? wave.nChannels : 2;
  const int32_t bits = wave.wBitsPerSample ? wave.wBitsPerSample : 16;
  const int32_t rate = int32_t(std::min<DWORD>(wave.nSamplesPerSec, INT32_MAX));
  const int32_t bitRate = AudioBitRate(wave.nAvgBytesPerSec, bits, rate, channels, atConnection);
  // A zero bit rate would give samples no duration.
  if (bitRate <= 0) return E_INVALIDARG;
  // All checks and sums are done before the lock is taken, so a refused block leaves the old
  // format whole. Both format_ and bytesPerSecond_ change under one hold; 128000 bit/s gives 16000
  // bytes per second.
  std::lock_guard<std::mutex> hold(formatLock_);
  format_.channels = channels;
  format_.sampleRate = rate;
  format_.bitsPerSample = bits;
  format_.bitRate = bitRate;
  bytesPerSecond_ = double(bitRate) / 8.0;
  return S_OK;
}

HRESULT CAudioInputPin::CompleteConnect(IPin* receive_pin) {
  if (!receive_pin) return E_POINTER;
  const HRESULT hr = CBaseInputPin::CompleteConnect(receive_pin);
  if (FAILED(hr)) return hr;
  const uint32_t type = AudioStreamType(m_mt.subtype);
  if (!type || m_mt.formattype != FORMAT_WaveFormatEx) return E_INVALIDARG;
  {
    // The old format is cleared and the stream code set first, since ReadWaveFormat fills in the
    // other fields but leaves the code alone.
    std::lock_guard<std::mutex> hold(formatLock_);
    format_ = VAV::AudioStreamFormat{};
    format_.streamCode = type;
  }
  const HRESULT read = ReadWaveFormat(m_mt, true);
  return FAILED(read) ? read : hr;
}

void CAudioInputPin::FreeRunObjects() {
  DeleteQueue(queue_);
  holder_.AttachBuffer(nullptr, 0);
}

HRESULT CAudioInputPin::Active() {
  runningTime_ = 0.0;
  endOfStream_ = false;
  if (IsConnected()) {
    FreeRunObjects();
    queue_ = NewQueue(kAudioQueueSamples);
    if (!queue_) return E_OUTOFMEMORY;
  }
  return CBaseInputPin::Active();
}

HRESULT CAudioInputPin::Receive(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  if (track_ < 0) {
    const HRESULT failure = owner_->RunError();
    return FAILED(failure) ? failure : S_FALSE;
  }
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  KLD::COwnAutoLock lock(owner_->AudioLock());
  AM_MEDIA_TYPE* changed = nullptr;
  // S_OK means the sample carries a new type, which the caller must free. It is copied and freed
  // at once, so the returns below cannot leak it.
  if (sample->GetMediaType(&changed) == S_OK && changed) {
    CMediaType type(*changed);
    DeleteMediaType(changed);
    if (CheckMediaType(&type) != S_OK) return E_FAIL;
    // A repeat of the current type is skipped, so the format is read again only when it really
    // differs.
    if (type != m_mt && (FAILED(SetMediaType(&type)) || FAILED(ReadWaveFormat(type, false)))) return E_FAIL;
  }
  const LONG length = sample->GetActualDataLength();
  if (length < 1 || !queue_) return S_OK;
  BYTE* data = nullptr;
  if (FAILED(sample->GetPointer(&data)) || !data) return E_POINTER;
  const double start = runningTime_;
  // Audio time comes from the byte count, not from the sample's own times: 320 bytes at 16000
  // bytes per second last 0.02 s. The divisor is above zero because ReadWaveFormat refuses a bit
  // rate of zero or less.
  const double end = start + double(length) / BytesPerSecond();
  runningTime_ = end;
  holder_.AttachBuffer(data, uint32_t(length));
  holder_.SetDataLength(uint32_t(length));
  hr = QueueUnit(owner_, queue_, &holder_, [start, end](VAV::MediaData* lent) {
    // Audio is not reordered, so presentation and decoding get the same range.
    lent->SetTimeRange(start, end);
    lent->SetAuxTimeRange(start, end);
  });
  holder_.AttachBuffer(nullptr, 0);
  return hr;
}

HRESULT CAudioInputPin::EndOfStream() {
  KLD::COwnAutoLock lock(owner_->AudioLock());
  const HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  endOfStream_.store(true, std::memory_order_release);
  return owner_->OnAllEndOfStream();
}

// --- output --------------------------------------------------------------------

COutputPin::COutputPin(CMuxer* owner, CCritSec* lock, HRESULT* phr, LPCWSTR name)
    : CBaseOutputPin("COutputPin", owner, lock, phr, name) {}

COutputPin::~COutputPin() { ReleaseStream(); }

HRESULT COutputPin::CheckMediaType(const CMediaType* mt) {
  if (!mt) return E_POINTER;
  return mt->majortype == MEDIATYPE_Stream ? S_OK : S_FALSE;
}

HRESULT COutputPin::GetMediaType(int position, CMediaType* mt) {
  if (!mt) return E_POINTER;
  if (position != 0) return VFW_S_NO_MORE_ITEMS;
  mt->InitMediaType();
  mt->SetType(&MEDIATYPE_Stream);
  return S_OK;
}

HRESULT COutputPin::CompleteConnect(IPin* receive_pin) {
  if (!receive_pin) return E_POINTER;
  const HRESULT hr = CBaseOutputPin::CompleteConnect(receive_pin);
  if (FAILED(hr)) return hr;
  if (m_mt.majortype != MEDIATYPE_Stream) return E_INVALIDARG;
  // A stream still held must be released before the query overwrites the pointer. The query's
  // result is the connection's result, so a downstream pin without IStream is refused.
  ReleaseStream();
  return receive_pin->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream_));
}

HRESULT COutputPin::BreakConnect() {
  ReleaseStream();
  return CBaseOutputPin::BreakConnect();
}

HRESULT COutputPin::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  if (!allocator || !request) return E_POINTER;
  if (!IsConnected()) return E_UNEXPECTED;
  // Asks for one buffer of 100 bytes, alignment 1 and no prefix, without regard to the peer's
  // request. An allocator may grant less and still succeed, hence the comparison with what it
  // returned.
  ALLOCATOR_PROPERTIES want{1, 100, 1, 0}, got{};
  const HRESULT hr = allocator->SetProperties(&want, &got);
  if (FAILED(hr)) return hr;
  return got.cBuffers < want.cBuffers || got.cbBuffer < want.cbBuffer ? E_FAIL : S_OK;
}

void COutputPin::ReleaseStream() {
  if (!stream_) return;
  LARGE_INTEGER zero{};
  // Rewinds before letting go, so the downstream stream is left at offset 0 for whoever uses it
  // next.
  stream_->Seek(zero, STREAM_SEEK_SET, nullptr);
  stream_->Release();
  stream_ = nullptr;
}

// Drops the current stream and asks the connected pin for it again. False means there is no peer
// or it offers no IStream; stream_ is then null, so a later ReleaseStream does nothing.
bool COutputPin::AcquireStream() {
  ReleaseStream();
  IPin* peer = GetConnected();
  if (!peer) return false;
  if (FAILED(peer->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream_)))) stream_ = nullptr;
  return stream_ != nullptr;
}

}  // namespace hollicrest_filter
