#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "quorvale_filter/filter.h"

namespace quorvale_filter {

namespace {

// A bit rate of 0 (Layer I's first entry) describes no stream: the type states the default.
LONGLONG OutputBytesPerSecond(LONG bit_rate) { return (bit_rate == 0 ? 224000 : bit_rate) / 8; }

bool IsMpegAudioType(const CMediaType* mt) {
  return mt->majortype == MEDIATYPE_Audio && mt->subtype == MEDIASUBTYPE_MP3 &&
         mt->formattype == FORMAT_WaveFormatEx;
}

constexpr DWORD kThreadStopWaitMs = 5000;
// A queued frame that no output sample could be had for is tried again after this.
constexpr DWORD kRetryMs = 10;
// How long a delivery round may go on at Stop or destruction before downstream
// is asked to flush, which makes a pin give back a sample it holds in Receive.
constexpr DWORD kFlushAfterMs = 200;

// Takes a frame lent by AcquireOutput off the queue: all of its bytes are read.
// Only the delivery thread takes frames out, and a flush or Stop clears or
// deletes the queue only under the delivery lock that thread holds, so the
// frame is still the queue's head and the release cannot fail.
void ConsumeFrame(VAV::SampleBuffer* queue, VAV::MediaData* frame) {
  static_cast<void>(frame->SetDataLength(0));
  static_cast<void>(queue->ReleaseOutput(frame));
}

}  // namespace

CEncoderOutPin::CEncoderOutPin(CAEncoder* filter, CCritSec* lock, CEncoderInpPin* input, HRESULT* phr)
    : CBaseOutputPin("CEncoderOutPin", filter, lock, phr, u"Output Pin"), m_pInput(input), m_pOwner(filter) {
  m_hRunEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  m_hQuitEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  m_hDataEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  m_hRoomEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  if (m_hRunEvent && m_hQuitEvent && m_hDataEvent && m_hRoomEvent)
    m_hThread = CreateThread(nullptr, 0, &CEncoderOutPin::DeliveryThreadProc, this, 0, nullptr);
  if (!m_hThread && phr) *phr = E_FAIL;
}

CEncoderOutPin::~CEncoderOutPin() {
  if (m_pPosition) {
    m_pPosition->Release();
    m_pPosition = nullptr;
  }
  StopDeliveryThread();
  if (m_hRunEvent) CloseHandle(m_hRunEvent);
  if (m_hQuitEvent) CloseHandle(m_hQuitEvent);
  if (m_hDataEvent) CloseHandle(m_hDataEvent);
  if (m_hRoomEvent) CloseHandle(m_hRoomEvent);
}

bool CEncoderOutPin::WaitForRoom() {
  const HANDLE waits[2] = {m_hQuitEvent, m_hRoomEvent};
  return WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1;
}

void CEncoderOutPin::StopDeliveryThread() {
  if (!m_hThread) return;
  SetEvent(m_hQuitEvent);
  SetEvent(m_hRunEvent);
  // A wait for an output buffer ends once the allocator is decommitted; a
  // sample held in a downstream Receive comes back when downstream flushes.
  if (m_pAllocator) m_pAllocator->Decommit();
  DWORD done = WaitForSingleObject(m_hThread, kFlushAfterMs);
  if (done != WAIT_OBJECT_0) {
    const bool flushed = IsConnected() && SUCCEEDED(DeliverBeginFlush());
    done = WaitForSingleObject(m_hThread, kThreadStopWaitMs);
    if (done != WAIT_OBJECT_0) {
      // Downstream keeps the sample even through a flush. The thread uses this
      // pin, so it cannot be abandoned: wait for it.
      std::fprintf(stderr, "Kestrune MP3 Enc: delivery thread still held downstream after %u ms; waiting\n",
                   static_cast<unsigned>(kFlushAfterMs + kThreadStopWaitMs));
      WaitForSingleObject(m_hThread, INFINITE);
    }
    if (flushed) DeliverEndFlush();
  }
  CloseHandle(m_hThread);
  m_hThread = nullptr;
}

void CEncoderOutPin::LockDelivery() {
  CCritSec* lock = DeliveryLock();
  if (lock->TryLock()) return;
  // The delivery thread is in a round: end a wait for an output buffer, and
  // if the round still goes on, have downstream give back what it holds.
  if (m_pAllocator) m_pAllocator->Decommit();
  const auto started = std::chrono::steady_clock::now();
  bool flushed = false;
  while (!lock->TryLock()) {
    if (!flushed && std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(kFlushAfterMs)) {
      flushed = IsConnected() && SUCCEEDED(DeliverBeginFlush());
      if (!flushed) {
        lock->Lock();
        return;
      }
    }
    Sleep(1);
  }
  if (flushed) DeliverEndFlush();
}

HRESULT CEncoderOutPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMediaPosition || riid == IID_IMediaSeeking) {
    {
      // Not the filter lock: downstream asks for the position from its
      // streaming thread (at end of stream too, while this filter's receive
      // lock is held), and Pause and Stop take the filter lock before that one.
      CAutoLock lock(&m_PositionLock);
      if (!m_pPosition) {
        const HRESULT hr = CreatePosPassThru(GetOwner(), FALSE, m_pInput, &m_pPosition);
        if (FAILED(hr) || !m_pPosition) {
          m_pPosition = nullptr;
          return E_OUTOFMEMORY;
        }
      }
    }
    return m_pPosition->QueryInterface(riid, ppv);
  }
  return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

// ---------------------------------------------------------------------------
// Media type

HRESULT CEncoderOutPin::BuildOutputFormat(const CMediaType* input_type) {
  if (!input_type) return E_POINTER;
  if (input_type->majortype != MEDIATYPE_Audio || input_type->subtype != MEDIASUBTYPE_PCM ||
      input_type->formattype != FORMAT_WaveFormatEx)
    return E_INVALIDARG;
  if (!input_type->pbFormat || input_type->cbFormat < 16) return E_POINTER;
  const auto* pcm = reinterpret_cast<const WAVEFORMATEX*>(input_type->pbFormat);
  if (pcm->nSamplesPerSec == 0) return E_INVALIDARG;

  const LONG bit_rate =
      m_pInput->CodedBitRate(static_cast<LONG>(pcm->nSamplesPerSec), pcm->nChannels, PcmChannelMask(input_type));
  const LONGLONG bytes_per_second = OutputBytesPerSecond(bit_rate);
  CMediaType mt(&MEDIATYPE_Audio);
  mt.SetSubtype(&MEDIASUBTYPE_MP3);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  auto* wfx = reinterpret_cast<MPEGLAYER3WAVEFORMAT*>(mt.AllocFormatBuffer(sizeof(MPEGLAYER3WAVEFORMAT)));
  if (!wfx) return E_OUTOFMEMORY;
  wfx->wfx.wFormatTag = WAVE_FORMAT_MPEGLAYER3;
  wfx->wfx.nChannels = pcm->nChannels;
  wfx->wfx.nSamplesPerSec = pcm->nSamplesPerSec;
  wfx->wfx.nAvgBytesPerSec = static_cast<DWORD>(bytes_per_second);
  wfx->wfx.nBlockAlign = 1;
  wfx->wfx.wBitsPerSample = pcm->wBitsPerSample;
  wfx->wfx.cbSize = MPEGLAYER3_WFX_EXTRA_BYTES;
  wfx->wID = MPEGLAYER3_ID_MPEG;
  wfx->fdwFlags = 0;
  // Whole bits per sample times 144 (720 at 224 kbit/s and 44.1 kHz: the
  // integer bits per sample, not the exact frame length), kept inside the field.
  const LONGLONG block = static_cast<LONGLONG>(bytes_per_second * 8 / pcm->nSamplesPerSec) * 144;
  wfx->nBlockSize = static_cast<WORD>(std::min<LONGLONG>(block, 0xFFFF));
  wfx->nFramesPerBlock = 1;
  wfx->nCodecDelay = 0;
  m_OwnType = mt;
  if (!m_OwnType.pbFormat) return E_OUTOFMEMORY;
  m_AvgBytesPerSec = bytes_per_second;
  return S_OK;
}

HRESULT CEncoderOutPin::CheckMediaType(const CMediaType* mt) {
  if (!mt) return E_POINTER;
  if (!IsMpegAudioType(mt)) return S_FALSE;
  if (!mt->pbFormat || !m_OwnType.pbFormat) return E_UNEXPECTED;
  if (mt->cbFormat < sizeof(WAVEFORMATEX)) return S_FALSE;
  const auto* theirs = reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
  const auto* ours = reinterpret_cast<const WAVEFORMATEX*>(m_OwnType.pbFormat);
  return theirs->wFormatTag == ours->wFormatTag && theirs->nChannels == ours->nChannels &&
                 theirs->nSamplesPerSec == ours->nSamplesPerSec && theirs->nAvgBytesPerSec == ours->nAvgBytesPerSec
             ? S_OK
             : S_FALSE;
}

HRESULT CEncoderOutPin::GetMediaType(int position, CMediaType* mt) {
  if (!m_pInput->IsConnected()) return VFW_E_NOT_CONNECTED;
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  if (!mt) return E_POINTER;
  if (!m_OwnType.pbFormat) return E_OUTOFMEMORY;
  reinterpret_cast<WAVEFORMATEX*>(m_OwnType.pbFormat)->nAvgBytesPerSec =
      static_cast<DWORD>(OutputBytesPerSecond(
          m_pInput->CodedBitRate(m_pInput->SampleRate(), m_pInput->Channels(), m_pInput->ChannelMask())));
  *mt = m_OwnType;
  return mt->pbFormat ? S_OK : E_OUTOFMEMORY;
}

HRESULT CEncoderOutPin::CompleteConnect(IPin* receive_pin) {
  if (!m_pInput->IsConnected()) return VFW_E_NOT_CONNECTED;
  return CBaseOutputPin::CompleteConnect(receive_pin);
}

HRESULT CEncoderOutPin::BreakConnect() { return CBaseOutputPin::BreakConnect(); }

HRESULT CEncoderOutPin::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  if (!allocator || !request) return E_POINTER;
  if (!IsConnected() || !m_pInput->IsConnected()) return VFW_E_NOT_CONNECTED;
  IMemAllocator* input_allocator = nullptr;
  if (SUCCEEDED(m_pInput->GetAllocator(&input_allocator)) && input_allocator) {
    ALLOCATOR_PROPERTIES input_props{};
    if (SUCCEEDED(input_allocator->GetProperties(&input_props))) {
      request->cBuffers = input_props.cBuffers;
      request->cbBuffer = input_props.cbBuffer;
      request->cbAlign = input_props.cbAlign;
    }
    input_allocator->Release();
  }
  if (request->cbBuffer == 0) request->cbBuffer = 0x100000;
  // Every frame must fit one sample, whatever the upstream buffers are.
  request->cbBuffer = std::max(request->cbBuffer, kMinOutputBufferSize);
  request->cBuffers = std::max<LONG>(request->cBuffers, 1);
  request->cbAlign = std::max<LONG>(request->cbAlign, 1);
  ALLOCATOR_PROPERTIES actual{};
  const HRESULT hr = allocator->SetProperties(request, &actual);
  if (FAILED(hr)) return hr;
  if (actual.cBuffers < request->cBuffers || actual.cbBuffer < request->cbBuffer) return E_FAIL;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Running

HRESULT CEncoderOutPin::Active() {
  if (!m_pOwner || !m_pInput) return E_FAIL;
  SetEvent(m_hRunEvent);
  m_ByteCounter = 0;
  return CBaseOutputPin::Active();
}

HRESULT CEncoderOutPin::DeliverNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  m_TimeBase = 0;
  m_bDiscontinuity = true;
  return CBaseOutputPin::DeliverNewSegment(start, stop, rate);
}

HRESULT CEncoderOutPin::SetTimeBase(const REFERENCE_TIME* start) {
  if (!start) return E_POINTER;
  m_TimeBase = *start;
  return S_OK;
}

void CEncoderOutPin::SetTiming(LONG bit_rate, bool frame_durations) {
  m_AvgBytesPerSec = bit_rate / 8;
  m_bFrameDurations = frame_durations;
}

CCritSec* CEncoderOutPin::DeliveryLock() { return m_pOwner->DeliveryLock(); }

HRESULT CEncoderOutPin::GetDeliveryBuffer(IMediaSample** sample, LONG length) {
  const HRESULT hr = CBaseOutputPin::GetDeliveryBuffer(sample, nullptr, nullptr, 0);
  if (FAILED(hr)) return hr;
  if (!*sample) return E_FAIL;
  const HRESULT fits = (*sample)->SetActualDataLength(length);
  if (FAILED(fits)) return fits;
  LONGLONG start = m_ByteCounter;
  LONGLONG end = m_ByteCounter + length;
  m_ByteCounter = end;
  (*sample)->SetMediaTime(&start, &end);
  return S_OK;
}

CEncoderOutPin::Round CEncoderOutPin::DeliverNextSample() {
  VAV::SampleBuffer* queue = m_pInput->Queue();
  if (!queue || m_pOwner->IsStopped()) return Round::Empty;
  VAV::MediaData frame;
  if (queue->AcquireOutput(&frame) != VAV::StatusSuccess) return Round::Empty;
  const LONG length = static_cast<LONG>(frame.DataLength());

  IMediaSample* sample = nullptr;
  HRESULT hr = GetDeliveryBuffer(&sample, length);
  if (FAILED(hr)) {
    if (sample) sample->Release();
    // A frame that no sample can hold would block the queue for ever.
    if (m_pOwner->EndOfStreamSeen() || hr == VFW_E_BUFFER_OVERFLOW) {
      ConsumeFrame(queue, &frame);
      SignalRoom();
      return Round::Delivered;  // gone: the next one may go out at once
    }
    return Round::Failed;
  }
  BYTE* data = nullptr;
  if (SUCCEEDED(sample->GetPointer(&data)) && data) std::memcpy(data, frame.DataStart(), static_cast<size_t>(length));
  const bool discontinuity = m_bDiscontinuity.exchange(false);
  sample->SetDiscontinuity(discontinuity ? TRUE : FALSE);
  if (discontinuity) sample->SetMediaType(&m_OwnType);

  REFERENCE_TIME start = m_TimeBase.load();
  REFERENCE_TIME duration = 0;
  if (m_bFrameDurations) {
    // Variable-rate frames differ in size, not in duration.
    duration = static_cast<REFERENCE_TIME>(std::llround((frame.EndTime() - frame.StartTime()) * 10000000.0));
  } else if (const LONGLONG bytes_per_second = m_AvgBytesPerSec.load(); bytes_per_second > 0) {
    duration = static_cast<REFERENCE_TIME>(length) * 10000000 / bytes_per_second;
  }
  REFERENCE_TIME end = start + duration;
  m_TimeBase = end;
  sample->SetTime(&start, &end);
  Deliver(sample);
  sample->Release();
  ConsumeFrame(queue, &frame);
  SignalRoom();
  return Round::Delivered;
}

DWORD CEncoderOutPin::DeliveryThreadProc(LPVOID pin) { return static_cast<CEncoderOutPin*>(pin)->DeliveryLoop(); }

DWORD CEncoderOutPin::DeliveryLoop() {
  const HANDLE waits[2] = {m_hQuitEvent, m_hDataEvent};
  for (;;) {
    if (WaitForSingleObject(m_hRunEvent, INFINITE) != WAIT_OBJECT_0) continue;
    if (WaitForSingleObject(m_hQuitEvent, 0) == WAIT_OBJECT_0) return 0;
    Round round;
    {
      CAutoLock lock(DeliveryLock());
      round = DeliverNextSample();
    }
    if (round == Round::Delivered) continue;
    // Idle until a frame is queued or the pin quits (a commit after the look
    // above leaves the event set). Outside the delivery lock, so Stop and a
    // flush never wait for the idle thread.
    if (WaitForMultipleObjects(2, waits, FALSE, round == Round::Empty ? INFINITE : kRetryMs) == WAIT_OBJECT_0)
      return 0;
  }
}

}  // namespace quorvale_filter
