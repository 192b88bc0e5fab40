// CVideoInputPin and CAudioInputPin: media types, stream format blocks from
// the connection, and the run: each received sample is copied, re-stamped
// with a synthetic time, into the pin's sample queue.
#include <algorithm>
#include <cstring>
#include <new>

#include "frame_constructors/frame_constructor.h"
#include "mpeg2_mux_filter/mux_filter.h"

namespace VAV_MUX_NS {

namespace {

// Queue sizes: a pin's largest sample is at least this, or the upstream
// allocator's buffer size when that is larger (so no sample is ever cut).
constexpr uint32_t kQueueSampleSize = 0x100000;
// Caps what an upstream allocator can make the queue ask for, at 64 MiB a sample. A unit that
// outgrows its lent buffer gets VFW_E_BUFFER_OVERFLOW from CopyIntoQueue.
constexpr uint32_t kMaxQueueSampleSize = 0x4000000;
constexpr uint32_t kVideoQueueSamples = 4;
constexpr uint32_t kAudioQueueSamples = 1;

// The largest sample the upstream allocator hands out, at least kQueueSampleSize.
uint32_t LargestUpstreamSample(IMemAllocator* allocator) {
  ALLOCATOR_PROPERTIES props{};
  if (allocator && SUCCEEDED(allocator->GetProperties(&props)) && props.cbBuffer > 0) {
    const uint32_t size = static_cast<uint32_t>(props.cbBuffer);
    // A reported size of 65536 is raised to 1048576, 2 MiB stays as it is and 100 MiB comes down
    // to 64 MiB. With no allocator, or one that reports no size, the minimum below is used.
    return std::clamp(size, kQueueSampleSize, kMaxQueueSampleSize);
  }
  return kQueueSampleSize;
}

// Returns null when creation or Setup fails; a queue whose Setup failed is deleted here, so
// callers have one failure case to test. The caller owns the result and gives it back through
// DeleteQueue.
VAV::SampleBuffer* NewQueue(uint32_t largest, uint32_t samples) {
  VAV::SampleBuffer* queue = VAV::SampleBuffer::Create();
  if (!queue) return nullptr;
  VAV::MediaBufferParams params;
  params.preferredInputSize = largest;
  params.sampleCount = samples;
  params.preferredOutputSize = largest;
  if (queue->Setup(&params) != VAV::StatusSuccess) {
    delete queue;
    return nullptr;
  }
  return queue;
}

// Takes the pointer by reference so that it ends up null: a second call then does nothing, and
// Receive can tell from a null queue_ that there is nowhere to put a sample.
void DeleteQueue(VAV::SampleBuffer*& queue) {
  if (!queue) return;
  queue->Shutdown();
  delete queue;
  queue = nullptr;
}

bool IsVideoSubtype(const GUID& subtype) {
  return subtype == MEDIASUBTYPE_MPEG2_VIDEO || (kInfo.acceptsH264 && subtype == MEDIASUBTYPE_H264);
}

// The audio stream code of a subtype, 0 when the build does not take it.
uint32_t AudioStreamCode(const GUID& subtype) {
  if (subtype == MEDIASUBTYPE_MP3 || subtype == MEDIASUBTYPE_MPEG1AudioPayload) return VAV::StreamCodeMpeg1Audio;
  if (subtype == MEDIASUBTYPE_DOLBY_AC3_SPDIF || subtype == MEDIASUBTYPE_DOLBY_AC3 || subtype == MEDIASUBTYPE_DVM)
    return VAV::StreamCodeAc3;
  if (kInfo.acceptsAac && subtype == MEDIASUBTYPE_RAW_AAC1) return kInfo.aacStreamCode;
  return 0;
}

// What the time stamps of an MPEG-2 access unit need: whether a group of
// pictures starts in it, and its picture's temporal_reference.
struct PictureOrder {
  bool picture = false;
  bool groupStart = false;
  int temporalReference = 0;
};

// Looks for start codes (00 00 01 and a code byte) and stops at the first picture, so a group
// header counts when it comes before that picture.
PictureOrder ScanPicture(const uint8_t* p, uint32_t n) {
  PictureOrder order;
  // Written as i + 5 < n because n is unsigned: n - 5 would wrap for a unit shorter than 5 bytes.
  // The loop body reads up to p[i + 5].
  for (uint32_t i = 0; i + 5 < n; ++i) {
    if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
    if (p[i + 3] == 0xB8) order.groupStart = true;
    if (p[i + 3] == 0x00) {
      order.picture = true;
      // temporal_reference is 10 bits wide: eight in the first byte after the start code and two
      // at the top of the next. Bytes 00 C0 give (0 << 2) | 3 = 3.
      order.temporalReference = (p[i + 4] << 2) | (p[i + 5] >> 6);
      break;
    }
  }
  return order;
}

// Waits grow in fixed steps up to 50 ms while the queue is full.
constexpr DWORD kReceiveWaitStep = 5;
constexpr DWORD kMaxWait = 50;

// Position 0 of an input pin's types: only the major type.
HRESULT MajorTypeOnly(int position, CMediaType* mt, const GUID& major) {
  if (!mt) return E_POINTER;
  if (position != 0) return E_UNEXPECTED;
  mt->InitMediaType();
  mt->SetType(&major);
  mt->SetSubtype(&MEDIASUBTYPE_NULL);
  return S_OK;
}

// Copies a unit into lent queue room while the filter runs, waiting for room
// with growing sleeps; `stamp` sets the lent copy's times before it is
// committed. S_OK also when the filter stopped first.
template <class Stamp>
HRESULT CopyIntoQueue(CMuxer* owner, VAV::SampleBuffer* queue, VAV::MediaData* unit, Stamp stamp) {
  DWORD wait = 0;
  while (!owner->IsStopped()) {
    // Checked on each turn, so that a failed run ends the wait with its own error instead of
    // leaving the upstream thread waiting for room.
    const HRESULT failure = owner->RunError();
    if (FAILED(failure)) return failure;
    VAV::MediaData lent;
    if (queue->AcquireInput(&lent) == VAV::StatusSuccess) {
      // The queue always lends at least its largest sample; a unit beyond
      // that is refused whole rather than cut.
      if (unit->DataLength() > lent.BufferCapacity()) return VFW_E_BUFFER_OVERFLOW;
      unit->TransferDataTo(&lent);
      // The stamp runs once the data is in the lent buffer, since QueueUnit scans that copy for
      // its picture header. A unit abandoned by a stop or an error is not stamped and so does not
      // move the time line.
      stamp(&lent);
      return queue->CommitInput(&lent, 0) == VAV::StatusSuccess ? S_OK : E_FAIL;
    }
    // The first retry follows Nap(0), the later ones 5, 10, 15 and so on up to 50.
    owner->Nap(wait);
    wait = std::min(wait + kReceiveWaitStep, kMaxWait);
  }
  return S_OK;
}

}  // namespace

// --- video ---------------------------------------------------------------------

CVideoInputPin::CVideoInputPin(CMuxer* owner, CCritSec* lock, HRESULT* phr, LPCWSTR name)
    : CBaseInputPin("CVideoInputPin", owner, lock, phr, name), owner_(owner), nextStart_(kInfo.videoTimeStart) {}

CVideoInputPin::~CVideoInputPin() {
  FreeRunObjects();
  // Balances the NonDelegatingAddRef made when the pass-through was created.
  if (passThru_) passThru_->NonDelegatingRelease();
}

HRESULT CVideoInputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  // The pass-through is made on the first request and reused after that. It works through this
  // pin's connection, so an unconnected pin leaves the request to the base class.
  if ((riid == IID_IMediaPosition || riid == IID_IMediaSeeking) && IsConnected()) {
    CAutoLock lock(&passThruLock_);
    if (!passThru_) {
      HRESULT hr = S_OK;
      // The filter's outer object is given as owner, so references taken by callers count on the
      // filter, while the pin keeps the object itself alive with one non-delegating reference.
      auto* pass = new (std::nothrow) CRendererPosPassThru("CVideoInputPin pass-through", owner_->GetOwner(), &hr, this);
      if (!pass) return E_OUTOFMEMORY;
      if (FAILED(hr)) {
        delete pass;
        return E_NOINTERFACE;
      }
      pass->NonDelegatingAddRef();
      passThru_ = pass;
    }
    return passThru_->NonDelegatingQueryInterface(riid, ppv);
  }
  return CBaseInputPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CVideoInputPin::CheckMediaType(const CMediaType* mt) {
  if (!mt) return E_POINTER;
  // An unsuitable type gives S_FALSE, which is a success code, so callers must compare with S_OK;
  // SUCCEEDED would let the type through.
  return mt->majortype == MEDIATYPE_Video && IsVideoSubtype(mt->subtype) && mt->formattype == FORMAT_MPEG2Video
             ? S_OK
             : S_FALSE;
}

HRESULT CVideoInputPin::GetMediaType(int position, CMediaType* mt) {
  return MajorTypeOnly(position, mt, MEDIATYPE_Video);
}

HRESULT CVideoInputPin::CheckStreaming() {
  if (!owner_->OutputPin()->IsConnected()) return VFW_E_NOT_CONNECTED;
  return CBaseInputPin::CheckStreaming();
}

HRESULT CVideoInputPin::BreakConnect() {
  // A negative track_ makes Receive turn samples away until a track is assigned again.
  track_ = -1;
  format_ = VAV::VideoStreamFormat{};
  return CBaseInputPin::BreakConnect();
}

HRESULT CVideoInputPin::CompleteConnect(IPin* receive_pin) {
  if (!receive_pin) return E_POINTER;
  const HRESULT hr = CBaseInputPin::CompleteConnect(receive_pin);
  if (FAILED(hr)) return hr;
  // The fixed header is copied out of the format block below, so the block must be at least that
  // long. Whatever follows the header is not read here.
  if (m_mt.formattype != FORMAT_MPEG2Video || !m_mt.Format() || m_mt.FormatLength() < sizeof(VIDEOINFOHEADER2))
    return E_INVALIDARG;
  uint32_t code = VAV::StreamCodeMpeg2Video;
  // The other two builds accept MPEG-2 video alone, so the code set above already fits them.
  if (kBuild == MuxBuild::Transport) {
    if (m_mt.subtype == MEDIASUBTYPE_H264) {
      code = VAV::StreamCodeH264;
    } else if (m_mt.subtype != MEDIASUBTYPE_MPEG2_VIDEO) {
      return E_INVALIDARG;
    }
  }
  VIDEOINFOHEADER2 info;
  std::memcpy(&info, m_mt.Format(), sizeof info);
  VAV::VideoStreamFormat f{};
  f.streamCode = code;
  f.colorFormat = 5;
  // The header field is unsigned; a value above INT32_MAX would not fit the signed bit rate, so it
  // is capped.
  f.bitRate = static_cast<int32_t>(std::min<DWORD>(info.dwBitRate, INT32_MAX));
  // AvgTimePerFrame counts units of 100 ns: 400000 gives 25 frames a second, 333667 about 29.97.
  // Zero or a negative value falls back to 25, which also keeps frameDuration_ finite.
  f.frameRate = info.AvgTimePerFrame > 0 ? 10000000.0 / static_cast<double>(info.AvgTimePerFrame) : 25.0;
  if (info.bmiHeader.biWidth != 0 && info.bmiHeader.biHeight != 0) {
    f.width = info.bmiHeader.biWidth;
    f.height = info.bmiHeader.biHeight;
  } else {
    f.width = info.rcSource.right;
    f.height = info.rcSource.bottom;
  }
  // Pictures stored bottom-up report a negative height; the size is what counts.
  if (f.width < 0) f.width = -f.width;
  if (f.height < 0) f.height = -f.height;
  if (info.dwInterlaceFlags & AMINTERLACE_IsInterlaced) {
    f.interlace = (info.dwInterlaceFlags & AMINTERLACE_Field1First) ? 2 : 3;
  }
  if (info.dwPictAspectRatioX != 0 && info.dwPictAspectRatioY != 0) {
    f.aspectX = static_cast<int32_t>(std::min<DWORD>(info.dwPictAspectRatioX, INT32_MAX));
    f.aspectY = static_cast<int32_t>(std::min<DWORD>(info.dwPictAspectRatioY, INT32_MAX));
  } else {
    // 1920x1080 gives 16:9, as 1920 * 9 = 1080 * 16. 720x576 matches no ratio in the table and
    // comes back as 720:576.
    MuxDefaultAspect(f.width, f.height, &f.aspectX, &f.aspectY);
  }
  format_ = f;
  frameDuration_ = 1.0 / f.frameRate;
  return hr;
}

bool CVideoInputPin::WantsFrameConstructor() const {
  // H.264 in the transport build is the one case without a frame constructor. Active and Receive
  // share this test, so they agree on when a null frameConstructor_ is expected.
  return kBuild != MuxBuild::Transport || m_mt.subtype == MEDIASUBTYPE_MPEG2_VIDEO;
}

void CVideoInputPin::FreeRunObjects() {
  DeleteQueue(queue_);
  if (frameConstructor_) {
    frameConstructor_->Shutdown();
    delete frameConstructor_;
    frameConstructor_ = nullptr;
  }
  view_.FreeBuffer();
}

HRESULT CVideoInputPin::Active() {
  // A run starts its time line afresh; with firstSample_ set again, the first stamped sample can
  // replace this start.
  nextStart_ = kInfo.videoTimeStart;
  endOfStream_ = false;
  firstSample_ = true;
  decodeIndex_ = 0;
  gopBase_ = 0;
  if (IsConnected()) {
    // Inactive leaves the queue and the frame constructor in place, so those of an earlier run are
    // freed before new ones are made.
    FreeRunObjects();
    largestSample_ = LargestUpstreamSample(m_pAllocator);
    queue_ = NewQueue(largestSample_, kVideoQueueSamples);
    if (!queue_) return E_OUTOFMEMORY;
    if (WantsFrameConstructor()) {
      frameConstructor_ = new (std::nothrow) VAV::Mpeg2FrameConstructor();
      if (!frameConstructor_) return E_OUTOFMEMORY;
      VAV::Mpeg2TrackInfo info;
      info.kind = VAV::TrackKindAnyVideo;
      info.format = &format_;  // borrowed for the call: Setup makes its own copy
      VAV::FrameConstructorParams params;
      params.trackInfo = &info;
      params.bufferSize = VAV::VideoConstructorBufferSize(static_cast<uint32_t>(format_.width),
                                                          static_cast<uint32_t>(format_.height));
      params.frameCount = 1;
      const VAV::eVAV_Status st = frameConstructor_->Setup(&params);
      // format_ belongs to the pin, so info lets go of it before it is destroyed.
      info.format = nullptr;
      // A failed Setup is reported as out of memory whatever its status. The objects made so far
      // stay with the pin until FreeRunObjects runs in the next Active or the destructor.
      if (st != VAV::StatusSuccess) return E_OUTOFMEMORY;
    }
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

HRESULT CVideoInputPin::EndFlush() {
  {
    CAutoLock lock(&passThruLock_);
    if (passThru_) passThru_->ResetMediaTime();
  }
  return CBaseInputPin::EndFlush();
}

void CVideoInputPin::PassThruEndOfStream() {
  CAutoLock lock(&passThruLock_);
  if (passThru_) passThru_->EOS();
}

HRESULT CVideoInputPin::QueueUnit(VAV::MediaData* unit) {
  return CopyIntoQueue(owner_, queue_, unit, [this](VAV::MediaData* lent) {
    // Still set here when the first sample carried no time: the time line then starts at the
    // build's videoTimeStart. Receive clears the flag itself when there is a time.
    if (firstSample_) {
      firstSample_ = false;
      nextStart_ = kInfo.videoTimeStart;
    }
    const double start = nextStart_;
    const double end = start + frameDuration_;
    // The time line runs in decoding order. A picture shown later than it is
    // decoded (an I or P picture ahead of B pictures) gets its presentation
    // time as the start and its decoding time as the end; the others
    // (start, start + duration) as before.
    double shown = start, decoded = end;
    if (m_mt.subtype == MEDIASUBTYPE_MPEG2_VIDEO) {
      const PictureOrder order = ScanPicture(lent->DataStart(), lent->DataLength());
      if (order.picture) {
        // temporal_reference counts from the start of a group, so the base is the decoding index
        // at which the group began. The first picture sets it too, for a stream that opens without
        // a group header.
        if (order.groupStart || decodeIndex_ == 0) gopBase_ = decodeIndex_;
        const int64_t ahead = gopBase_ + order.temporalReference + 1 - decodeIndex_;
        if (ahead > 0) {
          shown = start + static_cast<double>(ahead) * frameDuration_;
          decoded = start;
        }
        // Counts pictures, whereas nextStart_ below moves on for a unit without a picture as well.
        ++decodeIndex_;
      }
    }
    lent->SetTimeRange(shown, decoded);
    {
      CAutoLock lock(&passThruLock_);
      if (passThru_) {
        // The span registered is start to end on the decoding line, not the reordered times given
        // to the queued copy.
        passThru_->RegisterMediaTime(static_cast<LONGLONG>(start * TimeUnitsPerSecond),
                                     static_cast<LONGLONG>(end * TimeUnitsPerSecond));
      }
    }
    nextStart_ = end;
  });
}

HRESULT CVideoInputPin::Receive(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  // Without a track or a running multiplexer the sample is refused: with the run's error if there
  // is one, otherwise with S_FALSE, which tells upstream to stop sending.
  if (track_ < 0 || !owner_->Streaming()) {
    const HRESULT failure = owner_->RunError();
    return FAILED(failure) ? failure : S_FALSE;
  }
  HRESULT hr = CBaseInputPin::Receive(sample);
  // S_FALSE, as during a flush, also goes straight back upstream and nothing is queued.
  if (hr != S_OK) return hr;
  const LONG length = sample->GetActualDataLength();
  if (length <= 0) return S_OK;
  // EndOfStream takes the same lock, so the end mark cannot overtake a sample still being copied.
  // The lock stays held while CopyIntoQueue waits for room.
  CAutoLock lock(owner_->VideoLock());
  if (!queue_ || (WantsFrameConstructor() && !frameConstructor_)) return S_OK;
  BYTE* data = nullptr;
  if (FAILED(sample->GetPointer(&data)) || !data) return E_POINTER;
  REFERENCE_TIME start = 0, stop = 0;
  const HRESULT timed = sample->GetTime(&start, &stop);
  // Just the first time stamp anchors the time line; later ones do not move it. A first start of
  // 1.0 s at 25 frames a second is followed by 1.04 and 1.08, whatever those samples say.
  if (SUCCEEDED(timed) && firstSample_) {
    firstSample_ = false;
    nextStart_ = static_cast<double>(start) / TimeUnitsPerSecond;
  }
  // The view borrows the sample's memory; QueueUnit copies from it before this call returns.
  view_.AttachBuffer(data, static_cast<uint32_t>(length));
  view_.SetDataLength(static_cast<uint32_t>(length));
  // -1.0 stands for a missing time. QueueUnit sets the times of the queued copy itself.
  view_.SetTimeRange(SUCCEEDED(timed) ? static_cast<double>(start) / TimeUnitsPerSecond : -1.0,
                     SUCCEEDED(timed) ? static_cast<double>(stop) / TimeUnitsPerSecond : -1.0);
  hr = QueueUnit(&view_);
  view_.AttachBuffer(nullptr, 0);  // the sample's memory goes back upstream
  return hr;
}

HRESULT CVideoInputPin::EndOfStream() {
  CAutoLock lock(owner_->VideoLock());
  const HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  // Ending the constructor's input lets a last frame that it still holds come out, and that frame
  // is queued and stamped like a received one.
  if (queue_ && frameConstructor_) {
    VAV::SplMediaData unit;
    VAV::FeedEndOfStreamBlock(frameConstructor_, &unit);
    VAV::SplMediaData frame;
    if (frameConstructor_->AcquireOutput(&frame) == VAV::StatusSuccess) {
      QueueUnit(&frame);
      frame.SetDataLength(0);
      frameConstructor_->ReleaseOutput(&frame);
    }
  }
  // Set after the last unit is queued, with release order, so a thread that reads true with
  // acquire order also sees that unit in place.
  endOfStream_.store(true, std::memory_order_release);
  return owner_->CollectEndOfStream();
}

// --- audio ---------------------------------------------------------------------

CAudioInputPin::CAudioInputPin(CMuxer* owner, CCritSec* lock, HRESULT* phr, LPCWSTR name)
    : CBaseInputPin("CAudioInputPin", owner, lock, phr, name), owner_(owner) {}

CAudioInputPin::~CAudioInputPin() { FreeRunObjects(); }

HRESULT CAudioInputPin::CheckMediaType(const CMediaType* mt) {
  if (!mt) return E_POINTER;
  return mt->majortype == MEDIATYPE_Audio && AudioStreamCode(mt->subtype) != 0 &&
                 mt->formattype == FORMAT_WaveFormatEx
             ? S_OK
             : S_FALSE;
}

HRESULT CAudioInputPin::GetMediaType(int position, CMediaType* mt) {
  return MajorTypeOnly(position, mt, MEDIATYPE_Audio);
}

HRESULT CAudioInputPin::CheckStreaming() {
  if (!owner_->OutputPin()->IsConnected()) return VFW_E_NOT_CONNECTED;
  return CBaseInputPin::CheckStreaming();
}

HRESULT CAudioInputPin::BreakConnect() {
  track_ = -1;
  {
    // Format() copies format_ under the same mutex, so a reader gets the old format or the empty
    // one, not a mixture.
    std::lock_guard<std::mutex> hold(formatMutex_);
    format_ = VAV::AudioStreamFormat{};
  }
  return CBaseInputPin::BreakConnect();
}

VAV::AudioStreamFormat CAudioInputPin::Format() const {
  std::lock_guard<std::mutex> hold(formatMutex_);
  return format_;
}

HRESULT CAudioInputPin::ReadWaveFormat(const CMediaType& mt, bool formatChange) {
  // The fields read end with wBitsPerSample.
  constexpr ULONG kNeeded = offsetof(WAVEFORMATEX, wBitsPerSample) + sizeof(WORD);
  // 16 bytes are enough: the block may end before cbSize, as a PCMWAVEFORMAT does.
  if (!mt.Format() || mt.FormatLength() < kNeeded) return E_INVALIDARG;
  WAVEFORMATEX wave{};
  std::memcpy(&wave, mt.Format(), kNeeded);
  // A zero sample rate would make the fallback bit rate below zero as well, and Receive divides by
  // the byte rate derived from it.
  if (wave.nSamplesPerSec == 0) return E_INVALIDARG;
  const int64_t channels = wave.nChannels ? wave.nChannels : 2;
  const int64_t bits = wave.wBitsPerSample ? wave.wBitsPerSample : 16;
  int64_t avg = wave.nAvgBytesPerSec;
  // In the builds that ask for it, a large value is taken as bits per second: 192000 becomes 24000
  // bytes, which the next line turns back into 192000 bits. A value of 24000 is left alone and
  // gives the same rate.
  if (avg > 50000 && (formatChange ? kInfo.divideRateAtChange : kInfo.divideRateAtConnect)) avg /= 8;
  // With no average rate the uncompressed rate stands in: 16 bits * 48000 * 2 channels = 1536000.
  int64_t rate = avg ? 8 * avg : bits * wave.nSamplesPerSec * channels;
  rate = std::min<int64_t>(rate, INT32_MAX);
  // Locked after the checks, so a refused format leaves the current one untouched.
  std::lock_guard<std::mutex> hold(formatMutex_);
  format_.sampleRate = static_cast<int32_t>(std::min<DWORD>(wave.nSamplesPerSec, INT32_MAX));
  format_.channels = static_cast<int32_t>(channels);
  format_.bitsPerSample = static_cast<int32_t>(bits);
  format_.bitRate = static_cast<int32_t>(rate);
  bytesPerSecond_ = static_cast<double>(rate) / 8.0;
  return S_OK;
}

HRESULT CAudioInputPin::CompleteConnect(IPin* receive_pin) {
  if (!receive_pin) return E_POINTER;
  const HRESULT hr = CBaseInputPin::CompleteConnect(receive_pin);
  if (FAILED(hr)) return hr;
  const uint32_t code = AudioStreamCode(m_mt.subtype);
  if (m_mt.formattype != FORMAT_WaveFormatEx || code == 0) return E_INVALIDARG;
  {
    std::lock_guard<std::mutex> hold(formatMutex_);
    format_ = VAV::AudioStreamFormat{};
    // Set here because ReadWaveFormat fills in the other fields but not the stream code.
    format_.streamCode = code;
  }
  // Called outside the block above: ReadWaveFormat locks formatMutex_ itself, and a std::mutex
  // cannot be locked twice by one thread.
  const HRESULT read = ReadWaveFormat(m_mt, false);
  return FAILED(read) ? read : hr;
}

void CAudioInputPin::FreeRunObjects() {
  DeleteQueue(queue_);
  view_.FreeBuffer();
}

HRESULT CAudioInputPin::Active() {
  // Audio times start at 0 and grow with the byte count; the time stamps on the samples are not
  // read.
  nextStart_ = 0.0;
  endOfStream_ = false;
  if (IsConnected()) {
    FreeRunObjects();
    largestSample_ = LargestUpstreamSample(m_pAllocator);
    queue_ = NewQueue(largestSample_, kAudioQueueSamples);
    if (!queue_) return E_OUTOFMEMORY;
  }
  return CBaseInputPin::Active();
}

HRESULT CAudioInputPin::Receive(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  if (track_ < 0 || !owner_->Streaming()) {
    const HRESULT failure = owner_->RunError();
    return FAILED(failure) ? failure : S_FALSE;
  }
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  CAutoLock lock(owner_->AudioLock());
  AM_MEDIA_TYPE* changed = nullptr;
  // The type is looked at before the length, so an empty sample can still switch the format.
  if (sample->GetMediaType(&changed) == S_OK && changed) {
    CMediaType type(*changed);
    // CMediaType holds its own copy, format block included, so the type allocated by the sample
    // can be freed here.
    DeleteMediaType(changed);
    if (CheckMediaType(&type) != S_OK) return E_FAIL;
    if (type != m_mt) {
      if (FAILED(SetMediaType(&type)) || FAILED(ReadWaveFormat(type, true))) return E_FAIL;
    }
  }
  const LONG length = sample->GetActualDataLength();
  if (length <= 0) return S_OK;
  if (!queue_) return S_OK;
  BYTE* data = nullptr;
  if (FAILED(sample->GetPointer(&data)) || !data) return E_POINTER;
  const double start = nextStart_;
  // 4800 bytes at 24000 bytes a second last 0.2 s: a sample that starts at 1.0 ends at 1.2, where
  // the next one starts.
  const double end = start + static_cast<double>(length) / bytesPerSecond_;
  nextStart_ = end;
  view_.AttachBuffer(data, static_cast<uint32_t>(length));
  view_.SetDataLength(static_cast<uint32_t>(length));
  view_.SetTimeRange(start, end);
  hr = CopyIntoQueue(owner_, queue_, &view_, [](VAV::MediaData*) {});
  view_.AttachBuffer(nullptr, 0);
  return hr;
}

HRESULT CAudioInputPin::EndOfStream() {
  CAutoLock lock(owner_->AudioLock());
  const HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  // Audio has no frame constructor to empty, so the mark can be set at once; AudioLock keeps it
  // behind a Receive in progress.
  endOfStream_.store(true, std::memory_order_release);
  return owner_->CollectEndOfStream();
}

}  // namespace VAV_MUX_NS
