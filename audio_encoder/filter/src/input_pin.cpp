#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "quorvale_filter/filter.h"
#include "vav/status_hresult.h"

namespace quorvale_filter {

namespace {

// The format block of a PCM type, or null when the type has none that is long
// enough to read.
const WAVEFORMATEX* PcmFormat(const CMediaType* mt) {
  if (!mt->pbFormat || mt->cbFormat < 16) return nullptr;
  return reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
}

// Whether the type's format block is a WAVEFORMATEXTENSIBLE of 16-bit PCM.
bool IsExtensiblePcm(const CMediaType* mt) {
  const WAVEFORMATEX* wfx = PcmFormat(mt);
  if (!wfx || wfx->wFormatTag != WAVE_FORMAT_EXTENSIBLE) return false;
  if (mt->cbFormat < sizeof(WAVEFORMATEXTENSIBLE) || wfx->cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX))
    return false;
  const auto* ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(mt->pbFormat);
  return ext->SubFormat == KSDATAFORMAT_SUBTYPE_PCM &&
         (ext->Samples.wValidBitsPerSample == 16 || ext->Samples.wValidBitsPerSample == 0);
}

// End of stream: frames that the encoder's delay may still owe after the last
// input, with what Layer III holds (a handful at most; bounded in case an
// encoder keeps answering).
constexpr int kMaxEndFrames = 16;

}  // namespace

DWORD PcmChannelMask(const CMediaType* mt) {
  if (!mt || !IsExtensiblePcm(mt)) return 0;
  return reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(mt->pbFormat)->dwChannelMask;
}

CEncoderInpPin::CEncoderInpPin(CAEncoder* filter, CCritSec* lock, HRESULT* phr)
    : CBaseInputPin("CEncoderInpPin", filter, lock, phr, u"Input Pin"), m_pOwner(filter) {}

CEncoderInpPin::~CEncoderInpPin() { CloseEncoding(); }

HRESULT CEncoderInpPin::CheckMediaType(const CMediaType* mt) {
  if (!mt) return E_POINTER;
  if (mt->majortype != MEDIATYPE_Audio || mt->subtype != MEDIASUBTYPE_PCM || mt->formattype != FORMAT_WaveFormatEx)
    return S_FALSE;
  if (!mt->pbFormat) return E_POINTER;
  const WAVEFORMATEX* wfx = PcmFormat(mt);
  if (!wfx) return S_FALSE;
  // A channel mask places the channels: one that is not PCM's, or a block
  // too short to hold it, is no type of ours.
  if (wfx->wFormatTag == WAVE_FORMAT_EXTENSIBLE && !IsExtensiblePcm(mt)) return S_FALSE;
  // Channel count, speakers and rate are the encoder's to judge when the
  // filter pauses.
  return wfx->wBitsPerSample == 16 ? S_OK : S_FALSE;
}

void CEncoderInpPin::StorePcmFormat(const CMediaType& mt) {
  const WAVEFORMATEX& wfx = *PcmFormat(&mt);
  m_SampleRate = static_cast<LONG>(wfx.nSamplesPerSec);
  m_BitsPerSample = wfx.wBitsPerSample;
  m_Channels = wfx.nChannels;
  m_ChannelMask = PcmChannelMask(&mt);
  m_AvgBytesPerSec = wfx.nAvgBytesPerSec;
  m_PcmBitRate = static_cast<DWORD>(m_Channels) * m_BitsPerSample * static_cast<DWORD>(m_SampleRate);
}

HRESULT CEncoderInpPin::SetMediaType(const CMediaType* mt) {
  if (!mt) return E_POINTER;
  if (!IsConnected()) return VFW_E_NOT_CONNECTED;
  HRESULT hr = CBaseInputPin::SetMediaType(mt);
  if (FAILED(hr)) return hr;
  if (mt->formattype != FORMAT_WaveFormatEx || !PcmFormat(mt)) return E_INVALIDARG;
  hr = m_pOwner->OutputPin()->BuildOutputFormat(mt);
  if (FAILED(hr)) return hr;
  StorePcmFormat(*mt);
  return S_OK;
}

HRESULT CEncoderInpPin::BreakConnect() {
  CEncoderOutPin* out = m_pOwner->OutputPin();
  if (out) {
    if (IPin* peer = out->GetConnected()) {
      peer->Disconnect();
      out->Disconnect();
    }
    out->FreeOwnType();
  }
  return CBaseInputPin::BreakConnect();
}

HRESULT CEncoderInpPin::CheckStreaming() {
  CEncoderOutPin* out = m_pOwner->OutputPin();
  if (!out || !out->IsConnected()) return VFW_E_NOT_CONNECTED;
  if (m_pOwner->EndOfStreamSeen()) return S_FALSE;
  return CBaseInputPin::CheckStreaming();
}

LONG CEncoderInpPin::CodedBitRate(LONG sample_rate, WORD channels, DWORD channel_mask) const {
  const LONG setting = BitRate();
  const std::int32_t kbps = setting / 1000;
  const std::int32_t layer = Layer();
  // A rate of the layer's row that this stream's channel mode or sampling
  // rate does not allow becomes the nearest one that it does; anything else
  // stays as set (and the encoder refuses it at Pause).
  if (kbps <= 0 || !IsInBitRateRow(layer, kbps) ||
      VAV::Quorvale::IsBitRateAllowed(sample_rate, channels, channel_mask, layer, setting))
    return setting;
  const std::int32_t legal = VAV::Quorvale::NearestAllowedBitRate(sample_rate, channels, channel_mask, layer, setting);
  return legal > 0 ? legal : setting;
}

// ---------------------------------------------------------------------------
// Set-up and tear-down of one run

bool CEncoderInpPin::InitEncoding() {
  CloseEncoding();
  CAutoLock delivery(m_pOwner->DeliveryLock());

  VAV::QuorvaleParams params;
  params.inputFormat.channels = m_Channels;
  params.inputFormat.sampleRate = m_SampleRate;
  params.inputFormat.bitsPerSample = m_BitsPerSample;
  params.inputFormat.bitRate = static_cast<std::int32_t>(m_PcmBitRate);
  params.inputFormat.streamCode = 1;
  // The speakers as the source names them: the encoder takes its channel
  // configuration from them (by the count alone, four channels would be
  // 3/0 with an LFE).
  params.inputFormat.channelMask = static_cast<std::int32_t>(m_ChannelMask);
  params.outputFormat.channels = m_Channels;
  params.outputFormat.sampleRate = m_SampleRate;
  const LONG bit_rate = CodedBitRate(m_SampleRate, m_Channels, m_ChannelMask);
  params.outputFormat.bitRate = bit_rate;
  params.stereoMode = m_Channels > 1 ? 1 : 0;
  params.layer = Layer();
  params.variableRate = BitRateMode();
  params.sfbRatioFlag = 0;
  params.mpeg1Syntax = 0;
  params.matrixProcedure = 0;
  params.lfeDirect = 0;
  params.threadCount = static_cast<std::uint32_t>(ThreadCount());
  params.outputFormat.streamCode = Layer() == 2 ? 288 : Layer() == 3 ? 320 : 272;

  m_pEncoder = new (std::nothrow) VAV::Quorvale;
  if (!m_pEncoder) return false;
  if (m_pEncoder->Setup(&params) != VAV::StatusSuccess) {
    const char* why = m_pEncoder->RefusalReason();
    std::fprintf(stderr, "Kestrune MP3 Enc: cannot encode %ld Hz, %u channels, Layer %ld at %ld bit/s: %s\n",
                 static_cast<long>(m_SampleRate), static_cast<unsigned>(m_Channels), static_cast<long>(Layer()),
                 static_cast<long>(bit_rate), why ? why : "the encoder cannot be set up");
    return false;
  }
  m_pQueue = VAV::SampleBuffer::Create();
  if (!m_pQueue) return false;
  VAV::QuorvaleParams report;
  if (m_pEncoder->ReportParams(&report) != VAV::StatusSuccess || report.suggestedInputSize == 0) return false;
  m_InputFrameBytes = report.suggestedInputSize;
  // A queued sample must hold the most one encoder call can write, which for
  // Layer III at the low rates is more than one frame of PCM.
  VAV::MediaBufferParams queue;
  queue.preferredInputSize = std::max(report.suggestedInputSize, report.suggestedOutputSize);
  queue.sampleCount = 10;
  queue.preferredOutputSize = queue.preferredInputSize;
  if (m_pQueue->Setup(&queue) != VAV::StatusSuccess) return false;
  try {
    m_Staging.assign(m_InputFrameBytes, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  m_StagingFill = 0;
  m_pOwner->OutputPin()->SetTiming(bit_rate, BitRateMode() != 0);
  m_RateNote.clear();
  if (bit_rate != BitRate()) {
    char note[200];
    const char* mode = m_Channels == 1 ? "mono" : m_Channels == 2 ? "stereo" : nullptr;
    char channels[32];
    if (!mode) std::snprintf(channels, sizeof channels, "%u channels", static_cast<unsigned>(m_Channels));
    static const char* const kLayers[] = {"I", "II", "III"};
    std::snprintf(note, sizeof note, "Audio bit rate %ld kbit/s becomes %ld kbit/s: Layer %s does not code %ld kbit/s "
                  "at %g kHz in %s",
                  static_cast<long>(BitRate() / 1000), static_cast<long>(bit_rate / 1000),
                  kLayers[std::clamp<LONG>(Layer(), 1, 3) - 1], static_cast<long>(BitRate() / 1000),
                  m_SampleRate / 1000.0, mode ? mode : channels);
    m_RateNote = note;
  }
  return true;
}

void CEncoderInpPin::CloseEncoding() {
  // The delivery thread reads the queue under the delivery lock.
  CAutoLock delivery(m_pOwner->DeliveryLock());
  // Tear-down: both shut-downs only release, and always succeed.
  if (m_pEncoder) {
    static_cast<void>(m_pEncoder->Shutdown());
    delete m_pEncoder;
    m_pEncoder = nullptr;
  }
  if (m_pQueue) {
    static_cast<void>(m_pQueue->Shutdown());
    delete m_pQueue;
    m_pQueue = nullptr;
  }
  std::vector<BYTE>().swap(m_Staging);
  m_StagingFill = 0;
  static_cast<void>(m_Wrap.Clear());  // cannot fail
}

// ---------------------------------------------------------------------------
// Streaming

HRESULT CEncoderInpPin::CheckFormatChange(IMediaSample* sample) {
  AM_MEDIA_TYPE* type = nullptr;
  if (sample->GetMediaType(&type) != S_OK || !type) return S_OK;
  HRESULT hr = S_OK;
  CMediaType mt;
  if (FAILED(mt.Set(*type))) hr = E_OUTOFMEMORY;
  DeleteMediaType(type);
  if (hr == S_OK && CheckMediaType(&mt) != S_OK) hr = E_FAIL;
  if (hr == S_OK && mt != m_mt) {
    // What was taken at the old format is coded and delivered first.
    FlushEncoder();
    WaitForEmptyQueue();
    hr = SetMediaType(&mt);
    if (SUCCEEDED(hr) && !InitEncoding()) hr = E_FAIL;
    // Downstream learns of the new format with the next frame.
    if (SUCCEEDED(hr)) m_pOwner->OutputPin()->MarkDiscontinuity();
  }
  if (FAILED(hr)) {
    CloseEncoding();
    return E_FAIL;
  }
  return S_OK;
}

HRESULT CEncoderInpPin::Receive(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  CAutoLock lock(m_pOwner->ReceiveLock());
  if (!m_pEncoder) return E_FAIL;
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  hr = CheckFormatChange(sample);
  if (FAILED(hr)) return hr;

  const LONG length = sample->GetActualDataLength();
  if (length <= 0) return S_OK;
  BYTE* data = nullptr;
  if (FAILED(sample->GetPointer(&data)) || !data) return E_POINTER;
  if (!m_RateNote.empty()) {
    m_pOwner->NotifyNote(m_RateNote);
    m_RateNote.clear();
  }
  if (m_bFirstSample) {
    REFERENCE_TIME start = 0, stop = 0;
    if (SUCCEEDED(sample->GetTime(&start, &stop))) {
      static_cast<void>(m_pOwner->OutputPin()->SetTimeBase(&start));  // refuses only a null time
      m_bFirstSample = false;
    }
  }
  DWORD remaining = static_cast<DWORD>(std::min(length, sample->GetSize()));
  while (remaining > 0) {
    hr = CheckStreaming();
    if (hr != S_OK) return hr;
    const DWORD take = std::min(remaining, m_InputFrameBytes - m_StagingFill);
    std::memcpy(m_Staging.data() + m_StagingFill, data, take);
    m_StagingFill += take;
    data += take;
    remaining -= take;
    if (m_StagingFill < m_InputFrameBytes) break;
    // An encoding failure is not the host's (S_FALSE: the frame is simply not
    // queued); a coded frame the queue lost is.
    hr = EncodeStagedFrame(m_Staging.data(), m_StagingFill);
    m_StagingFill = 0;
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT CEncoderInpPin::EncodeStagedFrame(const BYTE* data, DWORD size) {
  if (!m_pEncoder) return E_UNEXPECTED;
  if (data) {
    // A view of the caller's bytes, all of them data: neither call can fail.
    static_cast<void>(m_Wrap.AttachBuffer(const_cast<BYTE*>(data), size));
    static_cast<void>(m_Wrap.SetDataLength(size));
    m_Wrap.SetTimeRange(-1.0, 0.0);  // the encoder continues its own time line
  }
  VAV::MediaData out;
  for (;;) {
    // A stopping or flushing filter takes no more frames.
    if (!m_pQueue || m_pOwner->IsStopped() || IsFlushing()) return S_OK;
    if (m_pQueue->AcquireInput(&out) == VAV::StatusSuccess) break;
    // Woken when the delivery thread takes a frame, and by Stop and flushes.
    if (!m_pOwner->OutputPin()->WaitForRoom()) return S_OK;
  }
  // A whole frame is coded as it is; less (the end of the stream) is completed.
  const VAV::eVAV_Status status = data && size >= m_InputFrameBytes ? m_pEncoder->ProcessFrame(&m_Wrap, &out)
                                                                     : m_pEncoder->Finish(data ? &m_Wrap : nullptr, &out);
  // Room the queue lent: length 0 always fits.
  if (status != VAV::StatusSuccess) static_cast<void>(out.SetDataLength(0));
  // A coded frame the queue does not take is lost: that is no success.
  const VAV::eVAV_Status committed = m_pQueue->CommitInput(&out, 0);
  if (committed != VAV::StatusSuccess) return VAV::HResultFromStatus(committed);
  m_pOwner->OutputPin()->SignalData();
  return status == VAV::StatusSuccess ? S_OK : S_FALSE;
}

void CEncoderInpPin::FlushEncoder() {
  if (!m_pEncoder || m_Staging.empty()) return;
  // The last partial frame, then the frames that carry the rest of the input
  // past the encoder's delay, then what Layer III keeps in its reservoir.
  const DWORD fill = m_StagingFill;
  m_StagingFill = 0;
  if (fill > 0 && EncodeStagedFrame(m_Staging.data(), fill) != S_OK) return;
  for (int i = 0; i < kMaxEndFrames; ++i)
    if (EncodeStagedFrame(nullptr, 0) != S_OK) break;
}

bool CEncoderInpPin::WaitForEmptyQueue() {
  for (;;) {
    if (!m_pQueue || m_pOwner->IsStopped()) return false;
    if (!m_pQueue->HasQueuedSample()) return true;
    // Each frame taken signals room; Stop does too.
    if (!m_pOwner->OutputPin()->WaitForRoom()) return false;
  }
}

HRESULT CEncoderInpPin::DrainEncoder() {
  WaitForEmptyQueue();
  return m_pOwner->OutputPin()->DeliverEndOfStream();
}

HRESULT CEncoderInpPin::EndOfStream() {
  CAutoLock lock(m_pOwner->ReceiveLock());
  const HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  m_pOwner->SetEndOfStreamSeen();
  FlushEncoder();
  return DrainEncoder();
}

HRESULT CEncoderInpPin::BeginFlush() {
  CEncoderOutPin* out = m_pOwner->OutputPin();
  if (!IsConnected() || !out || !out->IsConnected()) return VFW_E_NOT_CONNECTED;
  // Not under the receive lock: a Receive waiting for queue room must see the
  // flush and return, not hold it up.
  const HRESULT hr = CBaseInputPin::BeginFlush();
  out->SignalRoom();  // a producer waiting for room sees the flush
  out->DeliverBeginFlush();
  return hr;
}

HRESULT CEncoderInpPin::EndFlush() {
  CEncoderOutPin* out = m_pOwner->OutputPin();
  if (!IsConnected() || !out || !out->IsConnected()) return VFW_E_NOT_CONNECTED;
  {
    CAutoLock receive(m_pOwner->ReceiveLock());
    CAutoLock delivery(m_pOwner->DeliveryLock());
    // Neither can fail: a queue not set up has nothing to clear.
    if (m_pQueue) static_cast<void>(m_pQueue->Clear());
    static_cast<void>(m_Wrap.Clear());
    m_StagingFill = 0;  // PCM from before the flush does not join the next segment
  }
  out->DeliverEndFlush();
  return CBaseInputPin::EndFlush();
}

HRESULT CEncoderInpPin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  CBaseInputPin::NewSegment(start, stop, rate);
  m_bFirstSample = true;
  CEncoderOutPin* out = m_pOwner->OutputPin();
  return out ? out->DeliverNewSegment(start, stop, rate) : S_OK;
}

}  // namespace quorvale_filter
