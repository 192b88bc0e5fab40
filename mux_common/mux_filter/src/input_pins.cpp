// The input pins: media types, stream format blocks from the connection,
// and the run: each received sample is copied, re-stamped with a synthetic
// time, into the pin's sample queue.
#include <algorithm>
#include <cstring>
#include <new>

#include "frame_constructors/frame_constructor.h"
#include "frame_constructors/header_parsers.h"
#include "mux_filter/mux_filter.h"
#include "vav/mpeg_codes.h"

namespace muxfilter {

namespace {

// Queue sizes: a pin's largest sample is at least this, or the upstream
// allocator's buffer size when that is larger (so no sample is ever cut).
constexpr uint32_t kQueueSampleSize = VAV::kLeastSampleRoom;
constexpr uint32_t kMaxQueueSampleSize = 0x4000000;
constexpr uint32_t kVideoQueueSamples = 4;
constexpr uint32_t kAudioQueueSamples = 1;
// The video pin's frame constructor only ever sees the six-byte
// end-of-stream block.
constexpr uint32_t kEndOfStreamConstructorBytes = 4096;
// Largest picture side a connection may give (MPEG-2's 14-bit sizes).
constexpr int64_t kMaxPictureSide = 16383;
// The time lines start at their first sample's time when it lies within a
// year either way. A time beyond that is no stream's start but a broken
// upstream clock, and taken it stalled the MPEG-2 multiplexer: at 10,000
// years a double's step (60 us) exceeds the time its clock moves by, so its
// loop never ended. Such a time is taken as none.
constexpr double kLargestStartSeconds = 365.0 * 86400;
// The longest frame a connection may state (100-ns units): a day. A longer
// one is no video, and its pictures' times reached where the multiplexer's
// clock stood still (see above) within a few frames.
constexpr REFERENCE_TIME kLongestFrameTime = REFERENCE_TIME{864000000000};

// The start of a sample's time range in seconds, when it has one a time line
// can start from.
bool UsableStart(IMediaSample* sample, double* seconds) {
  REFERENCE_TIME start = 0, stop = 0;
  if (FAILED(sample->GetTime(&start, &stop))) return false;
  *seconds = static_cast<double>(start) / TimeUnitsPerSecond;
  return *seconds >= -kLargestStartSeconds && *seconds <= kLargestStartSeconds;
}

// The largest sample the upstream allocator hands out, at least kQueueSampleSize.
uint32_t LargestUpstreamSample(IMemAllocator* allocator) {
  ALLOCATOR_PROPERTIES props{};
  if (allocator && SUCCEEDED(allocator->GetProperties(&props)) && props.cbBuffer > 0) {
    const uint32_t size = static_cast<uint32_t>(props.cbBuffer);
    return std::clamp(size, kQueueSampleSize, kMaxQueueSampleSize);
  }
  return kQueueSampleSize;
}

void DeleteQueue(VAV::SampleBuffer*& queue) {
  if (!queue) return;
  static_cast<void>(queue->Shutdown());  // only frees, cannot fail
  delete queue;
  queue = nullptr;
}

// temporal_reference of the MPEG-2 picture in a unit (-1 when there is none)
// and whether a group-of-pictures header precedes it.
int TemporalReference(const uint8_t* p, uint32_t n, bool* gop) {
  *gop = false;
  for (uint32_t i = 0; i + 5 < n; ++i) {
    if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
    if (p[i + 3] == VAV::kGroupStartCode) *gop = true;
    if (p[i + 3] == VAV::kPictureStartCode) return (p[i + 4] << 2) | (p[i + 5] >> 6);
  }
  return -1;
}

// Whether a sample holds nothing but a sequence end code (zero bytes may
// lead it).
bool IsLoneEndCode(const uint8_t* p, uint32_t n) {
  if (n < 4 || p[n - 3] != 0 || p[n - 2] != 1 || p[n - 1] != VAV::kSequenceEndCode) return false;
  return std::all_of(p, p + n - 2, [](uint8_t b) { return b == 0; });
}

}  // namespace

// --- both pins -----------------------------------------------------------------

CMuxInputPin::CMuxInputPin(const TCHAR* objectName, CMuxFilter* owner, CCritSec* lock, HRESULT* phr, LPCWSTR name,
                           const GUID& majorType)
    : CBaseInputPin(objectName, owner, lock, phr, name), owner_(owner), majorType_(majorType) {}

CMuxInputPin::~CMuxInputPin() {
  DeleteQueue(queue_);
  if (passThru_) passThru_->NonDelegatingRelease();
}

HRESULT CMuxInputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if ((riid == IID_IMediaPosition || riid == IID_IMediaSeeking) && IsConnected()) {
    CAutoLock lock(&passThruLock_);
    if (!passThru_) {
      HRESULT hr = S_OK;
      auto* pass = new (std::nothrow) CRendererPosPassThru("CMuxInputPin pass-through", owner_->GetOwner(), &hr, this);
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

HRESULT CMuxInputPin::GetMediaType(int position, CMediaType* mt) {
  if (!mt) return E_POINTER;
  if (position != 0) return E_UNEXPECTED;
  mt->InitMediaType();
  mt->SetType(&majorType_);
  mt->SetSubtype(&MEDIASUBTYPE_NULL);
  return S_OK;
}

HRESULT CMuxInputPin::CheckStreaming() {
  if (!owner_->OutputPin()->IsConnected()) return VFW_E_NOT_CONNECTED;
  return CBaseInputPin::CheckStreaming();
}

void CMuxInputPin::ResetMediaTime() {
  CAutoLock lock(&passThruLock_);
  if (passThru_) passThru_->ResetMediaTime();
}

void CMuxInputPin::RegisterMediaTime(double start, double end) {
  CAutoLock lock(&passThruLock_);
  if (passThru_) {
    passThru_->RegisterMediaTime(static_cast<LONGLONG>(start * TimeUnitsPerSecond),
                                 static_cast<LONGLONG>(end * TimeUnitsPerSecond));
  }
}

void CMuxInputPin::PassThruEndOfStream() {
  CAutoLock lock(&passThruLock_);
  if (passThru_) passThru_->EOS();
}

HRESULT CMuxInputPin::Inactive() {
  ResetMediaTime();
  return CBaseInputPin::Inactive();
}

HRESULT CMuxInputPin::EndFlush() {
  ResetMediaTime();
  return CBaseInputPin::EndFlush();
}

HRESULT CMuxInputPin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  ResetMediaTime();
  return CBaseInputPin::NewSegment(start, stop, rate);
}

void CMuxInputPin::FreeRunObjects() {
  DeleteQueue(queue_);
  static_cast<void>(view_.FreeBuffer());  // only frees, cannot fail
}

HRESULT CMuxInputPin::CreateQueue(uint32_t samples) {
  FreeRunObjects();
  largestSample_ = LargestUpstreamSample(m_pAllocator);
  VAV::SampleBuffer* queue = VAV::SampleBuffer::Create(*owner_->Config().queueLayout);
  if (!queue) return E_OUTOFMEMORY;
  VAV::MediaBufferParams params;
  params.preferredInputSize = largestSample_;
  params.sampleCount = samples;
  params.preferredOutputSize = largestSample_;
  if (queue->Setup(&params) != VAV::StatusSuccess) {
    delete queue;
    return E_OUTOFMEMORY;
  }
  queue_ = queue;
  return S_OK;
}

HRESULT CMuxInputPin::CheckReceive(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  // After a failure every sample is refused with it (also one that would
  // only be held).
  if (track_ < 0 || !owner_->Streaming() || FAILED(owner_->RunError())) {
    const HRESULT failure = owner_->RunError();
    return FAILED(failure) ? failure : S_FALSE;
  }
  return CBaseInputPin::Receive(sample);
}

HRESULT CMuxInputPin::SetEndOfStream() {
  endOfStream_.store(true, std::memory_order_release);
  return owner_->CollectEndOfStream();
}

template <class Stamp>
HRESULT CMuxInputPin::QueueUnit(VAV::MediaData* unit, Stamp stamp) {
  while (!owner_->IsStopped()) {
    const HRESULT failure = owner_->RunError();
    if (FAILED(failure)) return failure;
    const uint64_t seen = owner_->RoomGeneration();
    VAV::MediaData lent;
    if (queue_->AcquireInput(&lent) == VAV::StatusSuccess) {
      // The queue always lends at least its largest sample; a unit beyond
      // that is refused whole rather than cut.
      if (unit->DataLength() > lent.BufferCapacity()) {
        // An empty commit only ends the lent window: it cannot be refused.
        static_cast<void>(lent.SetDataLength(0));
        static_cast<void>(queue_->CommitInput(&lent, 0));
        // Losing a unit silently would leave a file with holes: the run fails.
        owner_->SetRunError(VFW_E_BUFFER_OVERFLOW);
        return VFW_E_BUFFER_OVERFLOW;
      }
      static_cast<void>(unit->TransferDataTo(&lent));  // the whole unit fits: checked above
      stamp(&lent);
      const VAV::eVAV_Status committed = queue_->CommitInput(&lent, 0);
      owner_->SignalData();
      if (committed != VAV::StatusSuccess) {
        // As above: a unit lost is a failed run, with its cause.
        const HRESULT hr = VAV::HResultFromStatus(committed);
        owner_->SetRunError(hr);
        return hr;
      }
      return S_OK;
    }
    if (!owner_->WaitForRoom(seen)) break;
  }
  const HRESULT failure = owner_->RunError();
  return FAILED(failure) ? failure : S_OK;
}

// --- video ---------------------------------------------------------------------

CMuxVideoPin::CMuxVideoPin(CMuxFilter* owner, CCritSec* lock, HRESULT* phr, LPCWSTR name)
    : CMuxInputPin("CVideoInputPin", owner, lock, phr, name, MEDIATYPE_Video),
      nextStart_(owner->Config().videoTimeStart) {}

CMuxVideoPin::~CMuxVideoPin() { FreeRunObjects(); }

HRESULT CMuxVideoPin::CheckMediaType(const CMediaType* mt) {
  if (!mt) return E_POINTER;
  return mt->majortype == MEDIATYPE_Video && owner_->Config().videoStreamCode(mt->subtype) != 0 &&
                 mt->formattype == FORMAT_MPEG2Video
             ? S_OK
             : S_FALSE;
}

HRESULT CMuxVideoPin::BreakConnect() {
  track_ = -1;
  format_ = VAV::VideoStreamFormat{};
  return CBaseInputPin::BreakConnect();
}

HRESULT CMuxVideoPin::CompleteConnect(IPin* receive_pin) {
  if (!receive_pin) return E_POINTER;
  const HRESULT hr = CBaseInputPin::CompleteConnect(receive_pin);
  if (FAILED(hr)) return hr;
  const uint32_t code = owner_->Config().videoStreamCode(m_mt.subtype);
  if (code == 0) return E_INVALIDARG;
  // The fields read lie in the VIDEOINFOHEADER2 at the block's start.
  if (m_mt.formattype != FORMAT_MPEG2Video || !m_mt.Format() || m_mt.FormatLength() < sizeof(VIDEOINFOHEADER2))
    return E_INVALIDARG;
  VIDEOINFOHEADER2 info;
  std::memcpy(&info, m_mt.Format(), sizeof info);
  if (info.AvgTimePerFrame > kLongestFrameTime) return E_INVALIDARG;
  VAV::VideoStreamFormat f{};
  f.streamCode = code;
  f.colorFormat = 5;
  f.bitRate = static_cast<int32_t>(std::min<DWORD>(info.dwBitRate, INT32_MAX));
  f.frameRate = info.AvgTimePerFrame > 0 ? 10000000.0 / static_cast<double>(info.AvgTimePerFrame) : 25.0;
  int64_t width = info.rcSource.right, height = info.rcSource.bottom;
  if (info.bmiHeader.biWidth != 0 && info.bmiHeader.biHeight != 0) {
    width = info.bmiHeader.biWidth;
    height = info.bmiHeader.biHeight;
  }
  // Pictures stored bottom-up report a negative height; the size is what
  // counts. Sizes beyond any picture are refused before they are used.
  width = width < 0 ? -width : width;
  height = height < 0 ? -height : height;
  if (width > kMaxPictureSide || height > kMaxPictureSide) return E_INVALIDARG;
  f.width = static_cast<int32_t>(width);
  f.height = static_cast<int32_t>(height);
  if (info.dwInterlaceFlags & AMINTERLACE_IsInterlaced) {
    f.interlace = (info.dwInterlaceFlags & AMINTERLACE_Field1First) ? 2 : 3;
  }
  if (info.dwPictAspectRatioX != 0 && info.dwPictAspectRatioY != 0) {
    f.aspectX = static_cast<int32_t>(std::min<DWORD>(info.dwPictAspectRatioX, INT32_MAX));
    f.aspectY = static_cast<int32_t>(std::min<DWORD>(info.dwPictAspectRatioY, INT32_MAX));
  } else {
    DefaultAspect(f.width, f.height, &f.aspectX, &f.aspectY);
  }
  format_ = f;
  frameDuration_ = 1.0 / f.frameRate;
  return hr;
}

bool CMuxVideoPin::WantsFrameConstructor() const {
  return !owner_->Config().frameConstructorForMpeg2Only || IsMpeg2();
}

void CMuxVideoPin::FreeRunObjects() {
  CMuxInputPin::FreeRunObjects();
  holding_ = false;
  std::vector<uint8_t>().swap(held_);
  delete h264_;
  h264_ = nullptr;
  if (frameConstructor_) {
    static_cast<void>(frameConstructor_->Shutdown());  // only frees, cannot fail
    delete frameConstructor_;
    frameConstructor_ = nullptr;
  }
}

HRESULT CMuxVideoPin::Active() {
  nextStart_ = owner_->Config().videoTimeStart;
  endOfStream_ = false;
  firstSample_ = true;
  gopSeen_ = false;
  holding_ = false;
  if (IsConnected()) {
    if (FAILED(CreateQueue(kVideoQueueSamples))) return E_OUTOFMEMORY;
    if (IsH264()) {
      delete h264_;
      h264_ = new (std::nothrow) H264Order();
      if (!h264_) return E_OUTOFMEMORY;
    }
    if (WantsFrameConstructor()) {
      frameConstructor_ = new (std::nothrow) VAV::Mpeg2FrameConstructor();
      if (!frameConstructor_) return E_OUTOFMEMORY;
      // The constructor's copy of the track always says MPEG-2 video: it
      // only ever sees the end-of-stream block.
      VAV::VideoStreamFormat copy = format_;
      copy.streamCode = VAV::StreamCodeMpeg2Video;
      VAV::Mpeg2TrackInfo info;
      info.kind = VAV::TrackKindAnyVideo;
      info.format = &copy;  // borrowed for the call: Setup makes its own copy
      VAV::FrameConstructorParams params;
      params.trackInfo = &info;
      // Room for the end-of-stream block it is fed, not for a picture: a
      // buffer sized for the picture (8 MB at 1080p) was reserved and zeroed
      // every run for six bytes.
      params.bufferSize = kEndOfStreamConstructorBytes;
      params.frameCount = 1;
      if (owner_->Config().frameConstructorOptions) owner_->Config().frameConstructorOptions(&params);
      const VAV::eVAV_Status st = frameConstructor_->Setup(&params);
      info.format = nullptr;
      if (st != VAV::StatusSuccess) return E_OUTOFMEMORY;
    }
  }
  return CBaseInputPin::Active();
}

HRESULT CMuxVideoPin::QueueVideoUnit(VAV::MediaData* unit) {
  return QueueUnit(unit, [this](VAV::MediaData* lent) {
    if (firstSample_) {
      firstSample_ = false;
      nextStart_ = owner_->Config().videoTimeStart;
    }
    // Samples arrive in decoding order, one frame apart: that is the
    // decoding time. MPEG-2 pictures get their presentation time from their
    // place in the group of pictures (temporal_reference), one frame later so
    // that reordered B pictures never present before they are decoded.
    const double start = nextStart_;
    const double end = start + frameDuration_;
    double present = start;
    if (IsMpeg2()) {
      bool gop = false;
      const int tr = TemporalReference(lent->DataStart(), lent->DataLength(), &gop);
      if (gop || !gopSeen_) {
        gopStart_ = start;
        gopSeen_ = true;
      }
      present = start + frameDuration_;
      const double byOrder = gopStart_ + static_cast<double>(tr + 1) * frameDuration_;
      // A reference beyond any sensible reordering keeps the plain order.
      if (tr >= 0 && byOrder >= start - 1e-9 && byOrder <= start + 16 * frameDuration_) present = byOrder;
    } else if (h264_) {
      present = H264PresentationTime(lent->DataStart(), lent->DataLength(), start);
    }
    if (owner_->Config().stamping == VideoStamping::Mp4) {
      lent->SetTimeRange(present, present + frameDuration_);
      lent->SetAuxTimeRange(start, end);
    } else {
      // A decoding time only for a picture shown later than it is decoded.
      lent->SetTimeRange(present, present > start + 1e-9 ? start : present + frameDuration_);
    }
    RegisterMediaTime(start, end);
    nextStart_ = end;
  });
}

double CMuxVideoPin::H264PresentationTime(const uint8_t* p, uint32_t n, double start) {
  H264Order& o = *h264_;
  // Parameter sets first, then the unit's first slice header.
  VAV::H264SliceHeader slice;
  bool sliced = false;
  for (uint32_t i = 0; i + 3 < n && !sliced;) {
    if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) {
      ++i;
      continue;
    }
    const uint32_t begin = i + 3;
    uint32_t end = begin;
    while (end + 2 < n && !(p[end] == 0 && p[end + 1] == 0 && p[end + 2] <= 1)) ++end;
    if (end + 2 >= n) end = n;
    const int type = p[begin] & 0x1F;
    // A set that does not parse is not kept: a slice that refers to it then
    // fails below and keeps the plain order.
    if (type == 7) {
      static_cast<void>(o.sets.ParseSequenceSet(p + begin, end - begin));
    } else if (type == 8) {
      static_cast<void>(o.sets.ParsePictureSet(p + begin, end - begin));
    } else if (type == 1 || type == 5) {
      if (o.sets.ParseSliceHeader(p + begin, end - begin, &slice) != VAV::StatusSuccess) return start;
      sliced = true;
    }
    i = end;
  }
  if (!sliced) return start;
  const VAV::H264PictureSet& pps = o.sets.Picture(slice.picParameterSetId);
  if (!pps.sequence || pps.sequence->pocType != 0) return start;  // other kinds: output follows decoding here
  const VAV::H264SequenceSet& sps = *pps.sequence;
  if (slice.idr) {
    o.anchored = true;
    o.anchorTime = start;
    o.prevMsb = 0;
    o.prevLsb = 0;
  }
  if (!o.anchored) return start;
  // Picture order count from its least significant bits and the last
  // reference picture's.
  const int64_t maxLsb = int64_t{1} << sps.log2MaxPocLsb;
  const int64_t lsb = slice.pocLsb, prevLsb = o.prevLsb;
  int64_t msb = o.prevMsb;
  if (lsb < prevLsb && prevLsb - lsb >= maxLsb / 2) msb += maxLsb;
  else if (lsb > prevLsb && lsb - prevLsb > maxLsb / 2) msb -= maxLsb;
  if (!slice.nonReference) {
    o.prevMsb = msb;
    o.prevLsb = slice.pocLsb;
  }
  // Frames count two apart (one per field). Presentation waits as many
  // periods as the stream holds reference frames, so no picture is shown
  // before it is decoded.
  const int64_t frame = (msb + lsb) / 2;
  const double delay = static_cast<double>(std::clamp<uint32_t>(sps.numRefFrames, 1, 16));
  const double present = o.anchorTime + (static_cast<double>(frame) + delay) * frameDuration_;
  // An order beyond any sensible reordering keeps the plain order.
  if (present < start - 1e-9 || present > start + 32 * frameDuration_) return start;
  return present;
}

HRESULT CMuxVideoPin::Receive(IMediaSample* sample) {
  HRESULT hr = CheckReceive(sample);
  if (hr != S_OK) return hr;
  const LONG length = sample->GetActualDataLength();
  if (length <= 0) return S_OK;
  CAutoLock lock(owner_->VideoLock());
  if (!queue_ || (WantsFrameConstructor() && !frameConstructor_)) return S_OK;
  BYTE* data = nullptr;
  if (FAILED(sample->GetPointer(&data)) || !data) return E_POINTER;
  REFERENCE_TIME start = 0, stop = 0;
  const bool timed = SUCCEEDED(sample->GetTime(&start, &stop));
  double first = 0;
  if (firstSample_ && UsableStart(sample, &first)) {
    firstSample_ = false;
    nextStart_ = first;
  }
  if (IsMpeg2()) {
    // Only the next sample tells whether the held one is complete: an end
    // code on its own is its tail (as long as the queue takes the whole).
    const uint32_t n = static_cast<uint32_t>(length);
    if (holding_ && IsLoneEndCode(data, n) && held_.size() + n <= largestSample_) {
      held_.insert(held_.end(), data, data + n);
      return QueueHeldUnit();
    }
    hr = QueueHeldUnit();
    if (hr != S_OK) return hr;
    try {
      held_.assign(data, data + n);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    holding_ = true;
    // The position follows what was received: the held unit is the next on
    // the time line.
    RegisterMediaTime(nextStart_, nextStart_ + frameDuration_);
    return S_OK;
  }
  // A view of non-null bytes, its length their whole size, and an empty view
  // cannot be refused (also below).
  static_cast<void>(view_.AttachBuffer(data, static_cast<uint32_t>(length)));
  static_cast<void>(view_.SetDataLength(static_cast<uint32_t>(length)));
  view_.SetTimeRange(timed ? static_cast<double>(start) / TimeUnitsPerSecond : -1.0,
                     timed ? static_cast<double>(stop) / TimeUnitsPerSecond : -1.0);
  hr = QueueVideoUnit(&view_);
  static_cast<void>(view_.AttachBuffer(nullptr, 0));  // the sample's memory goes back upstream
  return hr;
}

HRESULT CMuxVideoPin::QueueHeldUnit() {
  if (!holding_) return S_OK;
  holding_ = false;
  static_cast<void>(view_.AttachBuffer(held_.data(), static_cast<uint32_t>(held_.size())));
  static_cast<void>(view_.SetDataLength(static_cast<uint32_t>(held_.size())));
  view_.SetTimeRange(-1.0, -1.0);  // stamped from the pin's own time line
  const HRESULT hr = QueueVideoUnit(&view_);
  static_cast<void>(view_.AttachBuffer(nullptr, 0));
  return hr;
}

HRESULT CMuxVideoPin::EndOfStream() {
  CAutoLock lock(owner_->VideoLock());
  const HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  // The last picture that cannot be queued fails the run (the host hears of
  // it from the run error); its end is not announced as a complete stream.
  if (queue_) {
    const HRESULT held = QueueHeldUnit();
    if (FAILED(held)) return held;
  }
  if (queue_ && frameConstructor_) {
    VAV::SplMediaData unit;
    // The block only closes the constructor's input; whether that gave a
    // frame is asked next, so a refused block needs no answer of its own.
    static_cast<void>(VAV::FeedEndOfStreamBlock(frameConstructor_, &unit));
    VAV::SplMediaData frame;
    if (frameConstructor_->AcquireOutput(&frame) == VAV::StatusSuccess) {
      const HRESULT queued = QueueVideoUnit(&frame);
      // Giving the frame back cannot be refused: it is the one acquired.
      static_cast<void>(frame.SetDataLength(0));
      static_cast<void>(frameConstructor_->ReleaseOutput(&frame));
      if (FAILED(queued)) return queued;
    }
  }
  return SetEndOfStream();
}

// --- audio ---------------------------------------------------------------------

CMuxAudioPin::CMuxAudioPin(CMuxFilter* owner, CCritSec* lock, HRESULT* phr, LPCWSTR name)
    : CMuxInputPin("CAudioInputPin", owner, lock, phr, name, MEDIATYPE_Audio) {}

CMuxAudioPin::~CMuxAudioPin() { FreeRunObjects(); }

HRESULT CMuxAudioPin::CheckMediaType(const CMediaType* mt) {
  if (!mt) return E_POINTER;
  return mt->majortype == MEDIATYPE_Audio && owner_->Config().audioStreamCode(mt->subtype) != 0 &&
                 mt->formattype == FORMAT_WaveFormatEx
             ? S_OK
             : S_FALSE;
}

HRESULT CMuxAudioPin::BreakConnect() {
  track_ = -1;
  {
    std::lock_guard<std::mutex> hold(formatMutex_);
    format_ = VAV::AudioStreamFormat{};
  }
  return CBaseInputPin::BreakConnect();
}

VAV::AudioStreamFormat CMuxAudioPin::Format() const {
  std::lock_guard<std::mutex> hold(formatMutex_);
  return format_;
}

double CMuxAudioPin::BytesPerSecond() const {
  std::lock_guard<std::mutex> hold(formatMutex_);
  return bytesPerSecond_;
}

HRESULT CMuxAudioPin::ReadWaveFormat(const CMediaType& mt, bool formatChange) {
  // The fields read end with wBitsPerSample.
  constexpr ULONG kNeeded = offsetof(WAVEFORMATEX, wBitsPerSample) + sizeof(WORD);
  if (!mt.Format() || mt.FormatLength() < kNeeded) return E_INVALIDARG;
  WAVEFORMATEX wave{};
  std::memcpy(&wave, mt.Format(), kNeeded);
  if (wave.nSamplesPerSec == 0) return E_INVALIDARG;
  const int64_t channels = wave.nChannels ? wave.nChannels : 2;
  const int64_t bits = wave.wBitsPerSample ? wave.wBitsPerSample : 16;
  const MuxFilterConfig& config = owner_->Config();
  int64_t avg = wave.nAvgBytesPerSec;
  if (avg > 50000 && (formatChange ? config.divideRateAtChange : config.divideRateAtConnect)) avg /= 8;
  // Every factor comes from the format block: the product is formed where it
  // cannot overflow and held to 32 bits.
  const double product = static_cast<double>(bits) * wave.nSamplesPerSec * static_cast<double>(channels);
  const int64_t rate = avg ? std::min<int64_t>(8 * avg, INT32_MAX)
                           : static_cast<int64_t>(std::min<double>(product, INT32_MAX));
  // A zero bit rate would give samples no duration.
  if (rate <= 0) return E_INVALIDARG;
  std::lock_guard<std::mutex> hold(formatMutex_);
  format_.sampleRate = static_cast<int32_t>(std::min<DWORD>(wave.nSamplesPerSec, INT32_MAX));
  format_.channels = static_cast<int32_t>(channels);
  format_.bitsPerSample = static_cast<int32_t>(bits);
  format_.bitRate = static_cast<int32_t>(rate);
  bytesPerSecond_ = static_cast<double>(rate) / 8.0;
  return S_OK;
}

HRESULT CMuxAudioPin::CompleteConnect(IPin* receive_pin) {
  if (!receive_pin) return E_POINTER;
  const HRESULT hr = CBaseInputPin::CompleteConnect(receive_pin);
  if (FAILED(hr)) return hr;
  const uint32_t code = owner_->Config().audioStreamCode(m_mt.subtype);
  if (m_mt.formattype != FORMAT_WaveFormatEx || code == 0) return E_INVALIDARG;
  {
    std::lock_guard<std::mutex> hold(formatMutex_);
    format_ = VAV::AudioStreamFormat{};
    format_.streamCode = code;
  }
  const HRESULT read = ReadWaveFormat(m_mt, false);
  return FAILED(read) ? read : hr;
}

void CMuxAudioPin::FreeRunObjects() {
  CMuxInputPin::FreeRunObjects();
  pending_.clear();
}

bool CMuxAudioPin::CutsFrames() const {
  return m_mt.subtype == MEDIASUBTYPE_MP3 || m_mt.subtype == MEDIASUBTYPE_MPEG1AudioPayload;
}

HRESULT CMuxAudioPin::QueueAudioUnit(const uint8_t* data, uint32_t length, double duration) {
  const double start = nextStart_;
  const double end = start + duration;
  nextStart_ = end;
  // A view of the caller's bytes, its length their whole size, and an empty
  // view cannot be refused.
  static_cast<void>(view_.AttachBuffer(const_cast<uint8_t*>(data), length));
  static_cast<void>(view_.SetDataLength(length));
  view_.SetTimeRange(start, end);
  const HRESULT hr = QueueUnit(&view_, [this, start, end](VAV::MediaData* lent) {
    lent->SetTimeRange(start, end);
    lent->SetAuxTimeRange(start, end);
    RegisterMediaTime(start, end);
  });
  static_cast<void>(view_.AttachBuffer(nullptr, 0));  // the memory goes back to its owner
  return hr;
}

HRESULT CMuxAudioPin::QueueFrames(bool end) {
  // Upstream may deliver byte runs that do not follow frame borders (Layer
  // III); times by byte count would then drift with the bit rate. Each frame
  // lasts its samples over its rate, whatever its size.
  const size_t size = pending_.size();
  auto frameAt = [&](size_t at, uint32_t* samples, uint32_t* rate) -> uint32_t {
    return at + 4 <= size ? VAV::MpegAudioFrameSize(&pending_[at], samples, rate) : 0;
  };
  size_t at = 0;
  HRESULT hr = S_OK;
  while (hr == S_OK && at < size) {
    uint32_t samples = 0, rate = 0;
    const uint32_t frame = frameAt(at, &samples, &rate);
    if (frame) {
      const double duration = static_cast<double>(samples) / rate;
      if (frame <= size - at) {
        hr = QueueAudioUnit(&pending_[at], frame, duration);
        at += frame;
        continue;
      }
      if (!end) break;  // the rest of the frame comes with the next sample
      hr = QueueAudioUnit(&pending_[at], static_cast<uint32_t>(size - at), duration);
      at = size;
      break;
    }
    if (size - at < 4 && !end) break;
    // Bytes that start no frame pass on, untimed, up to the next frame (the
    // last three wait: a header may start there).
    size_t next = at + 1;
    while (next < size && !frameAt(next, nullptr, nullptr)) ++next;
    if (next >= size && !end) next = std::max(at, size - 3);
    if (next > at) hr = QueueAudioUnit(&pending_[at], static_cast<uint32_t>(next - at), 0.0);
    if (next == at) break;
    at = next;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  return hr;
}

HRESULT CMuxAudioPin::Active() {
  nextStart_ = owner_->AudioTimeStart();
  firstSample_ = true;
  endOfStream_ = false;
  pending_.clear();
  if (IsConnected() && FAILED(CreateQueue(kAudioQueueSamples))) return E_OUTOFMEMORY;
  return CBaseInputPin::Active();
}

HRESULT CMuxAudioPin::Receive(IMediaSample* sample) {
  HRESULT hr = CheckReceive(sample);
  if (hr != S_OK) return hr;
  CAutoLock lock(owner_->AudioLock());
  AM_MEDIA_TYPE* changed = nullptr;
  if (sample->GetMediaType(&changed) == S_OK && changed) {
    CMediaType type(*changed);
    DeleteMediaType(changed);
    if (CheckMediaType(&type) != S_OK) return E_FAIL;
    if (type != m_mt && (FAILED(SetMediaType(&type)) || FAILED(ReadWaveFormat(type, true)))) return E_FAIL;
  }
  const LONG length = sample->GetActualDataLength();
  if (length <= 0 || !queue_) return S_OK;
  BYTE* data = nullptr;
  if (FAILED(sample->GetPointer(&data)) || !data) return E_POINTER;
  if (firstSample_) {
    // Sound that starts after the source's first picture keeps its delay.
    firstSample_ = false;
    double first = 0;
    if (UsableStart(sample, &first)) nextStart_ = owner_->AudioTimeStart() + std::max(0.0, first);
  }
  if (CutsFrames()) {
    pending_.insert(pending_.end(), data, data + length);
    return QueueFrames(false);
  }
  return QueueAudioUnit(data, static_cast<uint32_t>(length), static_cast<double>(length) / BytesPerSecond());
}

HRESULT CMuxAudioPin::EndOfStream() {
  CAutoLock lock(owner_->AudioLock());
  const HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  // As for video: the last frames that cannot be queued fail the run.
  if (queue_ && !pending_.empty()) {
    const HRESULT queued = QueueFrames(true);
    if (FAILED(queued)) return queued;
  }
  return SetEndOfStream();
}

}  // namespace muxfilter
