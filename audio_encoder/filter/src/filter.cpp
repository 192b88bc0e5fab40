#include <new>

#include "com/com.h"
#include "quorvale_filter/filter.h"

namespace quorvale_filter {

CUnknown* CAEncoder::CreateInstance(IUnknown* outer, HRESULT* phr) {
  auto* filter = new (std::nothrow) CAEncoder(outer, phr);
  if (!filter && phr) *phr = E_OUTOFMEMORY;
  return filter;
}

CAEncoder::CAEncoder(IUnknown* outer, HRESULT* phr)
    : CBaseFilter("CAEncoder", outer, &m_csFilter, CLSID_AudioEncoderFilter, phr) {
  m_pInput = new (std::nothrow) CEncoderInpPin(this, &m_csFilter, phr);
  if (!m_pInput) {
    if (phr) *phr = E_OUTOFMEMORY;
    return;
  }
  m_pOutput = new (std::nothrow) CEncoderOutPin(this, &m_csFilter, m_pInput, phr);
  if (!m_pOutput && phr) *phr = E_OUTOFMEMORY;
}

CAEncoder::~CAEncoder() {
  if (m_pOutput) {
    // The delivery thread calls the peer: it ends before the peer goes.
    m_pOutput->StopDeliveryThread();
    if (IPin* peer = m_pOutput->GetConnected()) {
      peer->Disconnect();
      m_pOutput->Disconnect();
    }
    delete m_pOutput;
  }
  delete m_pInput;  // closes the encoding
}

HRESULT CAEncoder::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  // No lock: the answers never change, and a query may come from any thread
  // holding any lock.
  if (riid == IID_ISpecifyPropertyPages) return GetInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
  if (riid == IID_IMP3Enc) return GetInterface(static_cast<IMP3Enc*>(this), ppv);
  if (riid == IID_IPersistStream) return GetInterface(static_cast<IPersistStream*>(this), ppv);
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

CBasePin* CAEncoder::GetPin(int n) {
  if (n == 0) return m_pInput;
  if (n == 1) return m_pOutput;
  return nullptr;
}

HRESULT CAEncoder::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = CLSID_AudioEncoderFilter;
  return S_OK;
}

HRESULT CAEncoder::Pause() {
  CAutoLock lock(&m_csFilter);
  if (!m_pInput || !m_pOutput) return E_UNEXPECTED;
  if (!m_pInput->IsConnected()) {
    // Nothing will ever come: tell downstream once.
    if (!m_bEndOfStream.exchange(true)) m_pOutput->DeliverEndOfStream();
    m_State = State_Paused;
    return S_OK;
  }
  if (!m_pOutput->IsConnected()) {
    m_State = State_Paused;
    return S_OK;
  }
  if (m_State == State_Stopped) {
    CAutoLock receive(&m_csReceive);
    if (!m_pInput->InitEncoding()) return E_FAIL;
  }
  return CBaseFilter::Pause();
}

HRESULT CAEncoder::Stop() {
  CAutoLock lock(&m_csFilter);
  m_bEndOfStream = false;
  if (m_State != State_Stopped) m_State = State_Stopped;
  // A producer waiting for queue room (or for the queue to empty) sees the stop.
  if (m_pOutput) m_pOutput->SignalRoom();
  if (m_pInput && m_pOutput && m_pInput->IsConnected() && m_pOutput->IsConnected()) {
    m_pInput->Inactive();
    CAutoLock receive(&m_csReceive);
    ResetEvent(m_pOutput->RunEvent());  // the delivery thread parks before its next round
    m_pOutput->LockDelivery();          // and ends the one it is in, even when held downstream
    m_pInput->CloseEncoding();
    m_pOutput->Inactive();
    m_csDelivery.Unlock();
  }
  return S_OK;
}

HRESULT CAEncoder::GetPages(CAUUID* pages) {
  if (!pages) return E_POINTER;
  pages->cElems = 2;
  pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(2 * sizeof(GUID)));
  if (!pages->pElems) {
    pages->cElems = 0;
    return E_OUTOFMEMORY;
  }
  pages->pElems[0] = CLSID_AudioEncoderSettingsPage;
  pages->pElems[1] = CLSID_AudioEncoderAboutPage;
  return S_OK;
}

// ---------------------------------------------------------------------------
// IMP3Enc

HRESULT CAEncoder::CanChangeSettings() const {
  if (!m_pInput) return E_UNEXPECTED;
  if (m_State != State_Stopped) return E_FAIL;
  return S_OK;
}

HRESULT CAEncoder::SetBitRate(LONG bit_rate) {
  CAutoLock lock(&m_csFilter);
  if (HRESULT hr = CanChangeSettings(); hr != S_OK) return hr;
  if (bit_rate == m_pInput->BitRate()) return S_OK;
  const LONG layer = m_pInput->Layer();
  const LONG kbps = bit_rate / 1000;
  m_pInput->SetBitRateValue(IsInBitRateRow(layer, kbps) ? kbps * 1000 : SnapBitRate(layer, bit_rate));
  if (m_pOutput && m_pOutput->IsConnected()) {
    // The output type carries the bit rate: rebuild it before the graph asks.
    // The input's type was accepted when it connected, so only memory can fail
    // here; GetMediaType then still puts the new rate into the type it offers.
    if (m_pInput->IsConnected()) static_cast<void>(m_pOutput->BuildOutputFormat(&m_pInput->CurrentMediaType()));
    if (m_pGraph) ReconnectPin(m_pOutput, nullptr);
  }
  return S_OK;
}

HRESULT CAEncoder::SetBitRateMode(LONG mode) {
  CAutoLock lock(&m_csFilter);
  if (HRESULT hr = CanChangeSettings(); hr != S_OK) return hr;
  if (mode != 0 && mode != 1) return E_INVALIDARG;
  m_pInput->SetBitRateModeValue(mode);
  return S_OK;
}

HRESULT CAEncoder::SetLayer(LONG layer) {
  CAutoLock lock(&m_csFilter);
  if (HRESULT hr = CanChangeSettings(); hr != S_OK) return hr;
  if (layer < 1 || layer > 3) return E_INVALIDARG;
  m_pInput->SetLayerValue(layer);
  return S_OK;
}

HRESULT CAEncoder::SetThreadCount(LONG threads) {
  CAutoLock lock(&m_csFilter);
  if (HRESULT hr = CanChangeSettings(); hr != S_OK) return hr;
  if (static_cast<ULONG>(threads) <= 8) {
    m_pInput->SetThreadCountValue(threads);
    return S_OK;
  }
  m_pInput->SetThreadCountValue(8);
  return S_FALSE;
}

HRESULT CAEncoder::GetBitRate(LONG* bit_rate) {
  if (!bit_rate) return E_POINTER;
  if (!m_pInput) return E_UNEXPECTED;
  *bit_rate = m_pInput->BitRate();
  return S_OK;
}

HRESULT CAEncoder::GetBitRateMode(LONG* mode) {
  if (!mode) return E_POINTER;
  if (!m_pInput) return E_UNEXPECTED;
  *mode = m_pInput->BitRateMode();
  return S_OK;
}

HRESULT CAEncoder::GetLayer(LONG* layer) {
  if (!layer) return E_POINTER;
  if (!m_pInput) return E_UNEXPECTED;
  *layer = m_pInput->Layer();
  return S_OK;
}

HRESULT CAEncoder::GetThreadCount(LONG* threads) {
  if (!threads) return E_POINTER;
  if (!m_pInput) return E_UNEXPECTED;
  *threads = m_pInput->ThreadCount();
  return S_OK;
}

// ---------------------------------------------------------------------------
// IPersistStream

HRESULT CAEncoder::IsDirty() { return m_bDirty ? S_OK : S_FALSE; }

HRESULT CAEncoder::Load(IStream* stream) {
  if (!stream) return E_POINTER;
  if (!m_pInput) return E_UNEXPECTED;
  SettingsRecord record{};
  ULONG read = 0;
  const HRESULT hr = stream->Read(record.data(), kSettingsRecordSize, &read);
  if (hr != S_OK) return hr;
  // A stream that ends inside the record: nothing is applied.
  if (read != kSettingsRecordSize) return S_FALSE;
  const EncoderSettings settings = DecodeSettingsRecord(record);
  // A record the filter cannot have written is refused whole rather than
  // applied in part.
  if (!IsPlausibleSettings(settings)) return E_FAIL;
  SetLayer(settings.layer);
  SetBitRate(settings.bitRate);
  SetBitRateMode(settings.bitRateMode);
  SetThreadCount(settings.threadCount);
  return S_OK;
}

HRESULT CAEncoder::Save(IStream* stream, BOOL clear_dirty) {
  if (!stream) return E_POINTER;
  if (!m_pInput) return E_UNEXPECTED;
  EncoderSettings settings;
  settings.bitRateMode = m_pInput->BitRateMode();
  settings.threadCount = m_pInput->ThreadCount();
  settings.layer = m_pInput->Layer();
  settings.bitRate = m_pInput->BitRate();
  const SettingsRecord record = EncodeSettingsRecord(settings);
  ULONG written = 0;
  const HRESULT hr = stream->Write(record.data(), kSettingsRecordSize, &written);
  if (SUCCEEDED(hr)) m_bDirty = !clear_dirty;
  return hr;
}

HRESULT CAEncoder::GetSizeMax(ULARGE_INTEGER* size) {
  if (!size) return E_POINTER;
  size->QuadPart = kSettingsRecordSize;
  return S_OK;
}

}  // namespace quorvale_filter
