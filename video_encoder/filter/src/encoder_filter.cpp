// CEncoder: the filter object, its state changes, IMPEG2Enc and its pages.
#include <new>

#include "com/com.h"
#include "video_encoder_filter/encoder_filter.h"

namespace stravenne {

// Builds the filter object around one input and one output pin, moves it between stopped and
// paused, and keeps the IMPEG2Enc settings. The setters and getters work on atomics held by the
// input pin; the input pin reads them when Pause leaves the stopped state and calls InitEncoding,
// so a value changed mid-run waits for the next start. Pause and Stop take the locks in the order
// filter, encode, delivery, the same order the end-of-stream drain uses. Stop undoes what Pause
// set up.
CUnknown* CEncoder::CreateInstance(IUnknown* outer, HRESULT* phr) {
  auto* filter = new (std::nothrow) CEncoder(outer, phr);
  if (!filter) {
    if (phr) *phr = E_OUTOFMEMORY;
    return nullptr;
  }
  return filter;
}

CEncoder::CEncoder(IUnknown* outer, HRESULT* phr)
    : CBaseFilter("CEncoder", outer, &filterLock_, CLSID_KestruneMPEG2Enc, phr),
      control_(std::make_shared<DeliveryControl>()) {
  // The input pin comes first because the output pin is given a pointer to it; if it fails, no
  // output pin is tried and one check covers both.
  input_ = new (std::nothrow) CEncoderInpPin(this, &filterLock_, phr);
  if (input_) output_ = new (std::nothrow) CEncoderOutPin(this, &filterLock_, input_, control_, phr);
  if ((!input_ || !output_) && phr) *phr = E_OUTOFMEMORY;
}

CEncoder::~CEncoder() {
  // Reverse order of construction: the output pin was handed the input pin's pointer, so it goes
  // first.
  delete output_;
  output_ = nullptr;
  delete input_;
  input_ = nullptr;
}

HRESULT CEncoder::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  CAutoLock lock(&filterLock_);
  if (!ppv) return E_POINTER;
  if (riid == IID_ISpecifyPropertyPages) return GetInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
  if (riid == IID_IMPEG2Enc) return GetInterface(static_cast<IMPEG2Enc*>(this), ppv);
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

CBasePin* CEncoder::GetPin(int n) {
  if (n == 0) return input_;
  if (n == 1) return output_;
  return nullptr;
}

HRESULT CEncoder::GetPages(CAUUID* pages) {
  if (!pages) return E_POINTER;
  // The count stays 0 until the array exists, so a failed allocation never leaves a count without
  // elements. The caller frees the array with CoTaskMemFree.
  pages->cElems = 0;
  pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(2 * sizeof(GUID)));
  if (!pages->pElems) return E_OUTOFMEMORY;
  pages->cElems = 2;
  pages->pElems[0] = CLSID_KestruneMPEG2EncProp;
  pages->pElems[1] = CLSID_KestruneMPEG2EncAbout;
  return S_OK;
}

HRESULT CEncoder::Pause() {
  CAutoLock lock(&filterLock_);
  // With no input there is nothing to encode, so downstream gets an end of stream instead. The
  // flag limits that to one per run; Stop clears it.
  if (!input_->IsConnected()) {
    if (!endOfStream_) {
      output_->DeliverEndOfStream();
      endOfStream_ = true;
    }
    m_State = State_Paused;
    return S_OK;
  }
  if (!output_->IsConnected()) {
    m_State = State_Paused;
    return S_OK;
  }
  // Only a start from stopped builds the encoder and queue; pausing a running filter keeps both.
  if (m_State == State_Stopped) {
    CAutoLock encode(&encodeLock_);
    // A run starts without an end of stream: one that came while stopped
    // belongs to no run.
    endOfStream_ = false;
    const HRESULT init = input_->InitEncoding();
    // Returning before the base class's Pause leaves the state stopped, and the caller gets the
    // refusal code, such as MPEG2ENC_E_BIT_RATE.
    if (FAILED(init)) return init;
    output_->SetRunEvent();
  }
  return CBaseFilter::Pause();
}

HRESULT CEncoder::Stop() {
  CAutoLock lock(&filterLock_);
  endOfStream_ = false;
  if (m_State == State_Stopped) return S_OK;
  // Set before the wake-up below: a producer in Receive holds the encode lock while it waits for
  // room, and must find the filter stopped to give the lock up.
  m_State = State_Stopped;
  if (input_->IsConnected() && output_->IsConnected()) {
    input_->Inactive();
    output_->SignalRoom();  // a producer waiting for queue room sees the stop
    CAutoLock encode(&encodeLock_);
    output_->ResetRunEvent();  // the delivery thread parks before its next round
    CAutoLock delivery(&control_->deliveryLock);  // a round in progress ends first
    // Deletes the queue, so both the encode lock (producer) and the delivery lock (delivery
    // thread) must be held here.
    input_->CloseEncoding();
    output_->Inactive();
    output_->ResetMediaPosition();
  }
  return S_OK;
}

// --- IMPEG2Enc: a refused value is not stored ---------------------------------

namespace {
// The caller works out the range test; a refused value gives E_NOTIMPL and the earlier setting
// stands.
HRESULT Store(std::atomic<int32_t>& field, LONG value, bool refused) {
  if (refused) return E_NOTIMPL;
  field = value;
  return S_OK;
}
}  // namespace

HRESULT CEncoder::SetBitRate(LONG v) { return Store(input_->settings.bitRate, v, v <= 0); }
HRESULT CEncoder::SetRateControl(LONG v) { return Store(input_->settings.rateControl, v, v <= 0); }
HRESULT CEncoder::SetKeyDistance(LONG v) { return Store(input_->settings.keyDistance, v, v <= 0); }
HRESULT CEncoder::SetSearchMethod(LONG v) { return Store(input_->settings.searchMethod, v, v <= 0); }
HRESULT CEncoder::SetGopSize(LONG v) { return Store(input_->settings.gopSize, v, v <= 0); }
HRESULT CEncoder::SetProfileLevel(LONG profile, LONG level) {
  // Both values are tested before either is stored, so a bad level does not let a new profile
  // through.
  if (profile <= 0 || level <= 0) return E_NOTIMPL;
  input_->settings.profile = profile;
  input_->settings.level = level;
  return S_OK;
}
HRESULT CEncoder::SetDcPrecision(LONG v) { return Store(input_->settings.dcPrecision, v, v < -1 || v > 3); }
HRESULT CEncoder::SetThreadCount(LONG v) { return Store(input_->settings.threads, v, v < 0); }
HRESULT CEncoder::SetAspectRatio(LONG x, LONG y) {
  // Zero is accepted: if either term is 0, as in 16 and 0, EncoderParams falls back to the input's
  // aspect ratio.
  if (x < 0 || y < 0) return E_NOTIMPL;
  input_->settings.userAspectX = x;
  input_->settings.userAspectY = y;
  return S_OK;
}
HRESULT CEncoder::SetOutputFormat(LONG v) { return Store(input_->settings.outputFormat, v, v < 0); }
HRESULT CEncoder::SetColorFormat(LONG v) { return Store(input_->settings.colorFormat, v, v < 0); }
// Accepts -1, 0, 2 and 3; -1 makes EncoderParams take the interlacing found in the input's media
// type.
HRESULT CEncoder::SetInterlace(LONG v) { return Store(input_->settings.interlace, v, v < -1 || v > 3 || v == 1); }

namespace {
// Gives back the value as stored, which can differ from what the encoder settled on at setup.
HRESULT Read(const std::atomic<int32_t>& value, LONG* out) {
  if (!out) return E_POINTER;
  *out = value.load();
  return S_OK;
}
HRESULT ReadPair(const std::atomic<int32_t>& a, const std::atomic<int32_t>& b, LONG* outA, LONG* outB) {
  // Both pointers are tested first, so a failed call writes neither value.
  if (!outA || !outB) return E_POINTER;
  *outA = a.load();
  *outB = b.load();
  return S_OK;
}
}  // namespace

HRESULT CEncoder::GetBitRate(LONG* v) { return Read(input_->settings.bitRate, v); }
HRESULT CEncoder::GetRateControl(LONG* v) { return Read(input_->settings.rateControl, v); }
HRESULT CEncoder::GetKeyDistance(LONG* v) { return Read(input_->settings.keyDistance, v); }
HRESULT CEncoder::GetSearchMethod(LONG* v) { return Read(input_->settings.searchMethod, v); }
HRESULT CEncoder::GetGopSize(LONG* v) { return Read(input_->settings.gopSize, v); }
HRESULT CEncoder::GetProfileLevel(LONG* p, LONG* l) {
  return ReadPair(input_->settings.profile, input_->settings.level, p, l);
}
HRESULT CEncoder::GetDcPrecision(LONG* v) { return Read(input_->settings.dcPrecision, v); }
HRESULT CEncoder::GetThreadCount(LONG* v) { return Read(input_->settings.threads, v); }
HRESULT CEncoder::GetAspectRatio(LONG* x, LONG* y) {
  return ReadPair(input_->settings.userAspectX, input_->settings.userAspectY, x, y);
}
HRESULT CEncoder::GetOutputFormat(LONG* v) { return Read(input_->settings.outputFormat, v); }
HRESULT CEncoder::GetColorFormat(LONG* v) { return Read(input_->settings.colorFormat, v); }
HRESULT CEncoder::GetInterlace(LONG* v) { return Read(input_->settings.interlace, v); }

// --- registration data ---------------------------------------------------------

namespace {
const AMOVIESETUP_MEDIATYPE kInputTypes[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_YUY2}};
const AMOVIESETUP_MEDIATYPE kOutputTypes[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG2_VIDEO}};
// The counts in these tables are written by hand: the 1 in each row must match its type list, and
// the 2 in the filter entry below must match the rows here.
const AMOVIESETUP_PIN kPins[] = {
    {u"Input", FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, u"Output", 1, kInputTypes},
    {u"Output", FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, u"Input", 1, kOutputTypes},
};
}  // namespace

const AMOVIESETUP_FILTER sudKestruneMPEG2Enc = {&CLSID_KestruneMPEG2Enc, FilterName, 0x00200000, 2, kPins};

}  // namespace stravenne
