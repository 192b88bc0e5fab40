// CEncoderOutPin: the MPEG-2 video output type, buffer sizes, and the
// delivery thread that copies queued pictures into downstream samples.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "video_encoder_filter/encoder_filter.h"
#include "win32/sync.h"
#include "win32/system.h"
#include "win32/thread.h"

namespace stravenne {

namespace {

// Seconds to host units, to the nearest unit: the times came in as whole
// units, and truncating 2799999.9999 would lose one. Times beyond the 64-bit
// range are no times.
REFERENCE_TIME ToHostTime(double seconds) {
  const double units = seconds * TimeUnitsPerSecond;
  if (!(units > -9.2e18 && units < 9.2e18)) return 0;
  return static_cast<REFERENCE_TIME>(std::llround(units));
}

// Takes a picture lent by AcquireOutput off the queue. Only this thread takes
// pictures out, under the delivery lock that Stop needs to delete the queue,
// so the picture is still the queue's head and the release cannot fail.
void ConsumePicture(VAV::SampleBuffer* queue, VAV::MediaData* picture) {
  static_cast<void>(picture->SetDataLength(0));
  static_cast<void>(queue->ReleaseOutput(picture));
}

}  // namespace

DeliveryControl::DeliveryControl() {
  runEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  stopEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  dataEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  roomEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
}

DeliveryControl::~DeliveryControl() {
  for (HANDLE h : {runEvent, stopEvent, dataEvent, roomEvent}) {
    if (h) CloseHandle(h);
  }
}

CEncoderOutPin::CEncoderOutPin(CEncoder* filter, CCritSec* lock, CEncoderInpPin* input,
                               std::shared_ptr<DeliveryControl> control, HRESULT* phr)
    : CBaseOutputPin("CEncoderOutPin", filter, lock, phr, u"Output Pin"),
      input_(input),
      filter_(filter),
      control_(std::move(control)) {
  if (control_->runEvent && control_->stopEvent && control_->dataEvent && control_->roomEvent) {
    // The thread gets its own reference before it runs: a pin destroyed
    // before the thread was first scheduled must not be read by it.
    auto* start = new DeliveryStart{this, control_};
    thread_ = CreateThread(nullptr, 0, &CEncoderOutPin::DeliveryThreadProc, start, 0, nullptr);
    if (!thread_) delete start;
  }
  if (!thread_) {
    if (phr) *phr = E_FAIL;
    return;
  }
  ResetEvent(control_->runEvent);
  ResetEvent(control_->stopEvent);
}

CEncoderOutPin::~CEncoderOutPin() {
  if (passThru_) passThru_->Release();
  passThru_ = nullptr;
  if (thread_) {
    SetEvent(control_->runEvent);
    SetEvent(control_->stopEvent);
    if (WaitForSingleObject(thread_, DeliveryThreadJoinMs) != WAIT_OBJECT_0) {
      // Stuck in a downstream call: the thread is cut loose and ends when
      // that call returns, without touching this pin again.
      std::lock_guard<std::mutex> state(control_->stateMutex);
      control_->abandoned = true;
    }
    CloseHandle(thread_);
  }
}

HRESULT CEncoderOutPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMediaPosition || riid == IID_IMediaSeeking) {
    // Its own lock: a downstream filter may ask from inside a delivery that
    // a Stop holding the filter lock is waiting for.
    std::lock_guard<std::mutex> lock(passThruMutex_);
    if (!passThru_) {
      const HRESULT hr = CreatePosPassThru(GetOwner(), FALSE, static_cast<IPin*>(input_), &passThru_);
      if (FAILED(hr) || !passThru_) {
        passThru_ = nullptr;
        return E_OUTOFMEMORY;
      }
    }
    return passThru_->QueryInterface(riid, ppv);
  }
  return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CEncoderOutPin::CheckMediaType(const CMediaType* mt) {
  if (!mt) return E_POINTER;
  if (mt->majortype != MEDIATYPE_Video || mt->formattype != FORMAT_MPEG2Video ||
      mt->subtype != MEDIASUBTYPE_MPEG2_VIDEO) {
    return S_FALSE;
  }
  if (!mt->Format()) return E_INVALIDARG;
  if (mt->FormatLength() < offsetof(MPEG2VIDEOINFO, hdr.bmiHeader) + sizeof(BITMAPINFOHEADER)) return E_INVALIDARG;
  const auto* info = reinterpret_cast<const MPEG2VIDEOINFO*>(mt->Format());
  const int64_t height = info->hdr.bmiHeader.biHeight;
  return info->hdr.bmiHeader.biWidth == input_->InputWidth() && (height < 0 ? -height : height) == input_->InputHeight()
             ? S_OK
             : S_FALSE;
}

HRESULT CEncoderOutPin::GetMediaType(int position, CMediaType* mt) {
  if (!input_->IsConnected()) return E_UNEXPECTED;
  if (position != 0) return VFW_S_NO_MORE_ITEMS;
  if (!mt) return E_POINTER;
  mt->InitMediaType();
  mt->SetType(&MEDIATYPE_Video);
  mt->SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
  mt->SetFormatType(&FORMAT_MPEG2Video);
  mt->SetVariableSize();
  BYTE* block = mt->AllocFormatBuffer(sizeof(MPEG2VIDEOINFO));
  if (!block) return E_OUTOFMEMORY;
  std::memset(block, 0, sizeof(MPEG2VIDEOINFO));
  auto* info = reinterpret_cast<MPEG2VIDEOINFO*>(block);
  // The rate the stream's headers will carry: the set-up that runs at Pause
  // may lower the one asked (to what the pictures take uncompressed, or to
  // what a buffer holds at a low frame rate), and unrestricted coding carries
  // its level's. Downstream reads it at connection, before that set-up.
  info->hdr.dwBitRate =
      static_cast<DWORD>(static_cast<uint32_t>(VAV::MPEG2VideoEncoderBase::StreamBitRate(input_->EncoderParams())));
  info->hdr.AvgTimePerFrame = avgTimePerFrame_;
  const int32_t interlace = input_->InputInterlace();
  info->hdr.dwInterlaceFlags = interlace == 2   ? AMINTERLACE_IsInterlaced | AMINTERLACE_Field1First
                               : interlace == 3 ? AMINTERLACE_IsInterlaced
                                                : 0;
  info->hdr.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info->hdr.bmiHeader.biWidth = input_->InputWidth();
  info->hdr.bmiHeader.biHeight = input_->InputHeight();
  return S_OK;
}

HRESULT CEncoderOutPin::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  if (!allocator || !request) return E_POINTER;
  if (!input_->IsConnected() || !IsConnected()) return E_UNEXPECTED;
  IMemAllocator* upstream = nullptr;
  HRESULT hr = input_->GetAllocator(&upstream);
  if (FAILED(hr)) return hr;
  ALLOCATOR_PROPERTIES props{};
  if (upstream && SUCCEEDED(upstream->GetProperties(&props))) {
    request->cBuffers = props.cBuffers;
    request->cbBuffer = props.cbBuffer;
    request->cbAlign = props.cbAlign;
  }
  if (upstream) upstream->Release();
  if (request->cbBuffer == 0) request->cbBuffer = DefaultOutputBufferSize;
  // An allocator not yet sized upstream gives no count or alignment; one
  // buffer, byte-aligned, is the least that works.
  if (request->cBuffers < 1) request->cBuffers = 1;
  if (request->cbAlign < 1) request->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  hr = allocator->SetProperties(request, &actual);
  if (FAILED(hr)) return hr;
  if (actual.cBuffers < request->cBuffers || actual.cbBuffer < request->cbBuffer) return E_FAIL;
  return S_OK;
}

void CEncoderOutPin::EnsureBufferSize(uint32_t bytes) {
  if (!m_pAllocator) return;
  ALLOCATOR_PROPERTIES props{}, actual{};
  if (FAILED(m_pAllocator->GetProperties(&props))) return;
  if (props.cbBuffer >= 0 && static_cast<uint32_t>(props.cbBuffer) >= bytes) return;
  props.cbBuffer = static_cast<LONG>(std::min<uint32_t>(bytes, 0x7FFFFFFF));
  if (props.cBuffers < 1) props.cBuffers = 1;
  if (props.cbAlign < 1) props.cbAlign = 1;
  m_pAllocator->SetProperties(&props, &actual);
}

HRESULT CEncoderOutPin::CompleteConnect(IPin* receive_pin) {
  if (!input_->IsConnected()) return VFW_E_NOT_CONNECTED;
  (void)receive_pin;
  return DecideAllocator(m_pInputPin, &m_pAllocator);
}

HRESULT CEncoderOutPin::Active() {
  if (!input_ || !filter_) return E_FAIL;
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  return m_pAllocator->Commit();
}

HRESULT CEncoderOutPin::DeliverNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  discontinuity_ = true;
  return CBaseOutputPin::DeliverNewSegment(start, stop, rate);
}

HRESULT CEncoderOutPin::Notify(IBaseFilter* sender, Quality q) {
  (void)sender;
  return input_->Notify(filter_, q);
}

void CEncoderOutPin::SetRunEvent() { SetEvent(control_->runEvent); }
void CEncoderOutPin::ResetRunEvent() { ResetEvent(control_->runEvent); }
void CEncoderOutPin::SignalData() { SetEvent(control_->dataEvent); }
void CEncoderOutPin::SignalRoom() { SetEvent(control_->roomEvent); }
void CEncoderOutPin::WaitForRoom(DWORD ms) { WaitForSingleObject(control_->roomEvent, ms); }

DWORD CEncoderOutPin::DeliveryThreadProc(LPVOID parameter) {
  auto* start = static_cast<DeliveryStart*>(parameter);
  CEncoderOutPin* const pin = start->pin;
  // The thread's own reference: the lock and events outlive an abandoned pin.
  const std::shared_ptr<DeliveryControl> control = std::move(start->control);
  delete start;
  const HANDLE idle[2] = {control->stopEvent, control->dataEvent};
  for (;;) {
    while (WaitForSingleObject(control->runEvent, INFINITE) != WAIT_OBJECT_0) Sleep(1);
    if (WaitForSingleObject(control->stopEvent, 0) == WAIT_OBJECT_0) return 0;
    {
      CAutoLock delivery(&control->deliveryLock);
      std::unique_lock<std::mutex> state(control->stateMutex);
      if (control->abandoned) return 0;
      const Round round = pin->DeliverNextSample(*control, state);
      if (round == Round::Abandoned) return 0;
      if (round == Round::Moved) continue;
    }
    // Nothing queued: idle until a picture is (a commit after the look above
    // leaves the event set) or the pin goes away. Outside the delivery lock,
    // so Stop and the end-of-stream drain never wait for an idle thread.
    if (WaitForMultipleObjects(2, idle, FALSE, INFINITE) == WAIT_OBJECT_0) return 0;
  }
}

IMediaSample* CEncoderOutPin::TakeSample(DeliveryControl* control, std::unique_lock<std::mutex>* state,
                                         bool* abandoned) {
  *abandoned = false;
  IMemAllocator* allocator = m_pAllocator;
  if (!allocator) return nullptr;
  allocator->AddRef();
  IMediaSample* sample = nullptr;
  if (state) state->unlock();
  const HRESULT hr = allocator->GetBuffer(&sample, nullptr, nullptr, 0);
  if (state) state->lock();
  allocator->Release();
  if (control && control->abandoned) {
    if (sample) sample->Release();
    *abandoned = true;
    return nullptr;
  }
  if (FAILED(hr) || !sample) return nullptr;
  LONGLONG start = mediaPosition_, end = mediaPosition_ + mediaStep_;
  sample->SetMediaTime(&start, &end);
  mediaPosition_ = end;
  return sample;
}

CEncoderOutPin::Round CEncoderOutPin::DeliverNextSample(DeliveryControl& control,
                                                        std::unique_lock<std::mutex>& state) {
  VAV::SampleBuffer* queue = input_->Queue();
  if (!queue || filter_->IsStopped()) return Round::Idle;
  VAV::MediaData picture;
  if (queue->AcquireOutput(&picture) != VAV::StatusSuccess) return Round::Idle;

  bool abandoned = false;
  IMediaSample* sample = TakeSample(&control, &state, &abandoned);
  if (abandoned) return Round::Abandoned;
  if (!sample) {
    // No buffer: retried next round, or dropped once the stream has ended.
    if (filter_->EndOfStreamFlag()) {
      ConsumePicture(queue, &picture);
      SetEvent(control.roomEvent);
    }
    return Round::Moved;
  }
  BYTE* target = nullptr;
  const uint32_t length = picture.DataLength();
  const bool copied = SUCCEEDED(sample->GetPointer(&target)) && target && sample->GetSize() >= 0 &&
                      length <= static_cast<uint32_t>(sample->GetSize());
  if (copied) {
    std::memcpy(target, picture.DataStart(), length);
  }
  if (copied && SUCCEEDED(sample->SetActualDataLength(static_cast<LONG>(length)))) {
    sample->SetDiscontinuity(discontinuity_.exchange(false) ? TRUE : FALSE);
    double s = 0, e = 0;
    picture.GetTimeRange(&s, &e);
    REFERENCE_TIME start = ToHostTime(s), end = ToHostTime(e);
    sample->SetTime(&start, &end);
    if (IMemInputPin* peer = m_pInputPin) {
      peer->AddRef();
      state.unlock();
      peer->Receive(sample);
      state.lock();
      peer->Release();
      if (control.abandoned) {
        sample->Release();
        return Round::Abandoned;
      }
    }
  }
  sample->Release();
  ConsumePicture(queue, &picture);
  SetEvent(control.roomEvent);
  return Round::Moved;
}

HRESULT CEncoderOutPin::DeliverDrained(const VAV::MediaData& picture) {
  bool abandoned = false;
  IMediaSample* sample = TakeSample(nullptr, nullptr, &abandoned);
  if (!sample) return E_FAIL;
  BYTE* target = nullptr;
  const uint32_t length = picture.DataLength();
  HRESULT hr = E_FAIL;
  if (SUCCEEDED(sample->GetPointer(&target)) && target && sample->GetSize() >= 0 &&
      length <= static_cast<uint32_t>(sample->GetSize())) {
    std::memcpy(target, picture.DataStart(), length);
    hr = sample->SetActualDataLength(static_cast<LONG>(length));
    // As in a delivery round, the downstream answer does not stop the drain.
    if (SUCCEEDED(hr) && m_pInputPin) m_pInputPin->Receive(sample);
  }
  sample->Release();
  return hr;
}

}  // namespace stravenne
