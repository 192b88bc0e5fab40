/*
 * Lets two pins connect, agree on a media type and an allocator, and then pass samples and stream
 * events along. The connecting side runs Connect, AgreeMediaType, TryMediaTypes and
 * AttemptConnection; the last calls the peer's ReceiveConnection, and each side finishes in
 * CompleteConnect, where an output pin settles the allocator. m_Connected holds a counted
 * reference to the peer while the connection lasts. Once active, an output pin takes buffers from
 * its committed allocator and delivers to the peer's IMemInputPin, while quality messages travel
 * the other way. Failed attempts and disconnects go through BreakConnect, which derived pins
 * override.
 */
#include <cstring>

#include "com/com.h"
#include "dshow/allocator.h"
#include "dshow/filter.h"

namespace {

// Cuts the name to fit: with capacity 4, a name of six units keeps three, followed by the zero.
// capacity must be at least 1, since capacity - 1 is unsigned.
void CopyName(const std::u16string& name, WCHAR* out, size_t capacity) {
  const size_t n = name.size() < capacity - 1 ? name.size() : capacity - 1;
  std::memcpy(out, name.data(), n * sizeof(WCHAR));
  out[n] = 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// CBasePin

CBasePin::CBasePin(const TCHAR* object_name, CBaseFilter* filter, CCritSec* lock, HRESULT* phr, LPCWSTR pin_name,
                   PIN_DIRECTION dir)
    : CUnknown(object_name, nullptr, phr), m_dir(dir), m_pLock(lock), m_pFilter(filter) {
  if (pin_name) m_name = pin_name;
}

CBasePin::~CBasePin() {
  // A pin dies with its filter; a peer still recorded is released here.
  if (IPin* peer = m_Connected.exchange(nullptr)) peer->Release();
}

HRESULT CBasePin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IPin) return GetInterface(static_cast<IPin*>(this), ppv);
  if (riid == IID_IQualityControl) return GetInterface(static_cast<IQualityControl*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// A pin has no lifetime of its own: references on it are counted on the filter, so holding a pin
// keeps the whole filter alive, and a pin is not deleted by its own last Release.
ULONG CBasePin::NonDelegatingAddRef() { return m_pFilter->AddRef(); }
ULONG CBasePin::NonDelegatingRelease() { return m_pFilter->Release(); }

BOOL CBasePin::IsStopped() const { return m_pFilter->IsStopped(); }

// The exchange clears m_Connected before the release, so the reference is given back once even if
// this is called again.
void CBasePin::DropPeer() {
  if (IPin* peer = m_Connected.exchange(nullptr)) peer->Release();
}

HRESULT CBasePin::Connect(IPin* receive_pin, const AM_MEDIA_TYPE* mt) {
  if (!receive_pin) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (m_Connected) return VFW_E_ALREADY_CONNECTED;
  if (!IsStopped() && !m_bCanReconnectWhenActive) return VFW_E_NOT_STOPPED;
  CMediaType wanted;
  if (mt && FAILED(wanted.Set(*mt))) return E_OUTOFMEMORY;
  const HRESULT hr = AgreeMediaType(receive_pin, mt ? &wanted : nullptr);
  if (FAILED(hr)) {
    // AttemptConnection may already have called BreakConnect by now, so an override has to cope
    // with repeated calls and with a connection that was never finished.
    BreakConnect();
    return hr;
  }
  return S_OK;
}

HRESULT CBasePin::AgreeMediaType(IPin* receive_pin, const CMediaType* mt) {
  if (mt && !mt->IsPartiallySpecified()) return AttemptConnection(receive_pin, mt);

  HRESULT result = VFW_E_NO_ACCEPTABLE_TYPES;
  // With m_bTryMyTypesFirst false, round 0 gives ours = (true == false), so the peer's list, and
  // round 1 gives (false == false), so our own; when it is true the order is swapped.
  for (int round = 0; round < 2; ++round) {
    // Round 0 asks the receiving pin unless this pin's types go first.
    const bool ours = (round == 0) == (m_bTryMyTypesFirst != FALSE);
    IEnumMediaTypes* types = nullptr;
    const HRESULT hr_enum = ours ? EnumMediaTypes(&types) : receive_pin->EnumMediaTypes(&types);
    if (FAILED(hr_enum) || !types) continue;
    const HRESULT hr = TryMediaTypes(receive_pin, mt, types);
    types->Release();
    if (SUCCEEDED(hr)) return S_OK;
    // Keep the most telling failure: a real error beats "no acceptable types".
    if (hr != VFW_E_NO_ACCEPTABLE_TYPES) result = hr;
  }
  return result;
}

// Walks one list until a type connects. Each candidate is copied into cmt and freed straight away,
// so the paths below have nothing to release. What comes back otherwise is the last failure that
// says more than a refused type.
HRESULT CBasePin::TryMediaTypes(IPin* receive_pin, const CMediaType* partial, IEnumMediaTypes* types) {
  if (FAILED(types->Reset())) return E_FAIL;
  HRESULT last = VFW_E_NO_ACCEPTABLE_TYPES;
  for (;;) {
    AM_MEDIA_TYPE* candidate = nullptr;
    ULONG fetched = 0;
    if (types->Next(1, &candidate, &fetched) != S_OK || fetched != 1 || !candidate) {
      DeleteMediaType(candidate);
      return last;
    }
    CMediaType cmt;
    HRESULT hr = cmt.Set(*candidate);
    DeleteMediaType(candidate);
    if (FAILED(hr)) return hr;
    if (partial && !cmt.MatchesPartial(partial)) continue;
    hr = AttemptConnection(receive_pin, &cmt);
    if (SUCCEEDED(hr)) return S_OK;
    // These three codes just mean that this type was refused. After E_FAIL, E_OUTOFMEMORY and
    // VFW_E_TYPE_NOT_ACCEPTED the result is E_OUTOFMEMORY.
    if (hr != E_FAIL && hr != VFW_E_TYPE_NOT_ACCEPTED && hr != VFW_E_INVALIDMEDIATYPE) last = hr;
  }
}

// Tries one type: both checks on this side, own SetMediaType, the peer's ReceiveConnection, and
// last CompleteConnect. The peer has accepted before CompleteConnect runs, so an output pin
// negotiates its allocator with a pin that already knows the type.
HRESULT CBasePin::AttemptConnection(IPin* receive_pin, const CMediaType* mt) {
  HRESULT hr = CheckConnect(receive_pin);
  if (FAILED(hr)) {
    BreakConnect();
    return hr;
  }
  hr = CheckMediaType(mt);
  if (hr == S_OK) {
    // The peer is known to SetMediaType and CompleteConnect.
    receive_pin->AddRef();
    m_Connected = receive_pin;
    hr = SetMediaType(mt);
    if (SUCCEEDED(hr)) {
      hr = receive_pin->ReceiveConnection(static_cast<IPin*>(this), mt);
      if (SUCCEEDED(hr)) {
        hr = CompleteConnect(receive_pin);
        if (SUCCEEDED(hr)) return hr;
        // ReceiveConnection succeeded, so the peer regards itself as connected and must be told to
        // let go.
        receive_pin->Disconnect();
      }
    }
  } else if (SUCCEEDED(hr)) {
    // S_FALSE from CheckMediaType is a refusal too, and becomes a failure code so that callers do
    // not take it for a connection.
    hr = VFW_E_TYPE_NOT_ACCEPTED;
  }
  DropPeer();
  BreakConnect();
  return hr;
}

// The answering half of AttemptConnection. It keeps its own reference on the connector and cleans
// up after itself on failure, so the connecting pin calls Disconnect only after this has
// succeeded.
HRESULT CBasePin::ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) {
  if (!connector || !mt) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (m_Connected) return VFW_E_ALREADY_CONNECTED;
  if (!IsStopped() && !m_bCanReconnectWhenActive) return VFW_E_NOT_STOPPED;
  HRESULT hr = CheckConnect(connector);
  if (FAILED(hr)) {
    BreakConnect();
    return hr;
  }
  CMediaType cmt;
  hr = cmt.Set(*mt);
  if (FAILED(hr)) {
    BreakConnect();
    return hr;
  }
  hr = CheckMediaType(&cmt);
  if (hr != S_OK) {
    BreakConnect();
    return SUCCEEDED(hr) ? VFW_E_TYPE_NOT_ACCEPTED : hr;
  }
  connector->AddRef();
  m_Connected = connector;
  hr = SetMediaType(&cmt);
  if (SUCCEEDED(hr)) {
    hr = CompleteConnect(connector);
    if (SUCCEEDED(hr)) return S_OK;
  }
  DropPeer();
  BreakConnect();
  return hr;
}

HRESULT CBasePin::Disconnect() {
  CAutoLock lock(m_pLock);
  if (!IsStopped()) return VFW_E_NOT_STOPPED;
  return DisconnectInternal();
}

// Ends this side only; the peer has to be disconnected separately. BreakConnect runs while the
// peer is still recorded, and if it fails the peer is kept.
HRESULT CBasePin::DisconnectInternal() {
  if (!m_Connected) return S_FALSE;
  const HRESULT hr = BreakConnect();
  if (FAILED(hr)) return hr;
  DropPeer();
  return S_OK;
}

HRESULT CBasePin::ConnectedTo(IPin** pin) {
  if (!pin) return E_POINTER;
  IPin* peer = m_Connected;
  *pin = peer;
  if (!peer) return VFW_E_NOT_CONNECTED;
  peer->AddRef();
  return S_OK;
}

HRESULT CBasePin::ConnectionMediaType(AM_MEDIA_TYPE* mt) {
  if (!mt) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (!m_Connected) {
    *mt = AM_MEDIA_TYPE{};
    return VFW_E_NOT_CONNECTED;
  }
  return CopyMediaType(mt, &m_mt);
}

HRESULT CBasePin::QueryPinInfo(PIN_INFO* info) {
  if (!info) return E_POINTER;
  info->pFilter = m_pFilter;
  m_pFilter->AddRef();
  info->dir = m_dir;
  CopyName(m_name, info->achName, MAX_PIN_NAME);
  return S_OK;
}

HRESULT CBasePin::QueryDirection(PIN_DIRECTION* dir) {
  if (!dir) return E_POINTER;
  *dir = m_dir;
  return S_OK;
}

// The caller owns the returned string and frees it with CoTaskMemFree.
HRESULT CBasePin::QueryId(LPWSTR* id) {
  if (!id) return E_POINTER;
  *id = static_cast<LPWSTR>(CoTaskMemAlloc((m_name.size() + 1) * sizeof(WCHAR)));
  if (!*id) return E_OUTOFMEMORY;
  std::memcpy(*id, m_name.c_str(), (m_name.size() + 1) * sizeof(WCHAR));
  return S_OK;
}

HRESULT CBasePin::QueryAccept(const AM_MEDIA_TYPE* mt) {
  if (!mt) return E_POINTER;
  CMediaType cmt;
  if (FAILED(cmt.Set(*mt))) return E_OUTOFMEMORY;
  const HRESULT hr = CheckMediaType(&cmt);
  // Any outcome other than S_OK, real errors included, is reported as S_FALSE.
  return hr == S_OK ? S_OK : S_FALSE;
}

HRESULT CBasePin::EnumMediaTypes(IEnumMediaTypes** types) {
  if (!types) return E_POINTER;
  auto* e = new (std::nothrow) CEnumMediaTypes(this, nullptr);
  *types = e;
  if (!e) return E_OUTOFMEMORY;
  e->AddRef();
  return S_OK;
}

HRESULT CBasePin::QueryInternalConnections(IPin**, ULONG*) { return E_NOTIMPL; }
HRESULT CBasePin::EndOfStream() { return S_OK; }

HRESULT CBasePin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  m_tStart = start;
  m_tStop = stop;
  m_dRate = rate;
  return S_OK;
}

HRESULT CBasePin::Notify(IBaseFilter*, Quality) { return E_NOTIMPL; }

HRESULT CBasePin::SetSink(IQualityControl* sink) {
  CAutoLock lock(m_pLock);
  m_pQSink = sink;
  return S_OK;
}

HRESULT CBasePin::SetMediaType(const CMediaType* mt) { return m_mt.Set(*mt); }

HRESULT CBasePin::CheckConnect(IPin* pin) {
  PIN_DIRECTION dir;
  const HRESULT hr = pin->QueryDirection(&dir);
  if (FAILED(hr)) return hr;
  return dir == m_dir ? VFW_E_INVALID_DIRECTION : S_OK;
}

HRESULT CBasePin::BreakConnect() { return S_OK; }
HRESULT CBasePin::CompleteConnect(IPin*) { return S_OK; }
// The enumerator stops at the first result that is not S_OK, so a pin that does not override this
// offers an empty list.
HRESULT CBasePin::GetMediaType(int, CMediaType*) { return E_UNEXPECTED; }
LONG CBasePin::GetMediaTypeVersion() { return m_TypeVersion.load(); }
HRESULT CBasePin::Active() { return S_OK; }
HRESULT CBasePin::Inactive() {
  m_bRunTimeError = false;
  return S_OK;
}
HRESULT CBasePin::Run(REFERENCE_TIME) { return S_OK; }

// ---------------------------------------------------------------------------
// CBaseInputPin

CBaseInputPin::CBaseInputPin(const TCHAR* object_name, CBaseFilter* filter, CCritSec* lock, HRESULT* phr,
                             LPCWSTR pin_name)
    : CBasePin(object_name, filter, lock, phr, pin_name, PINDIR_INPUT) {}

CBaseInputPin::~CBaseInputPin() {
  if (m_pAllocator) m_pAllocator->Release();
}

HRESULT CBaseInputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMemInputPin) return GetInterface(static_cast<IMemInputPin*>(this), ppv);
  return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

// The allocator is made on first request and kept, so later callers get the same one until it is
// replaced or the connection is broken. The pin holds one reference and the caller gets another.
HRESULT CBaseInputPin::GetAllocator(IMemAllocator** allocator) {
  if (!allocator) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (!m_pAllocator) {
    HRESULT hr = S_OK;
    auto* a = new (std::nothrow) CMemAllocator("input pin allocator", nullptr, &hr);
    if (!a) return E_OUTOFMEMORY;
    a->NonDelegatingAddRef();
    if (FAILED(hr)) {
      a->NonDelegatingRelease();
      return hr;
    }
    m_pAllocator = a;
  }
  *allocator = m_pAllocator;
  m_pAllocator->AddRef();
  return S_OK;
}

HRESULT CBaseInputPin::NotifyAllocator(IMemAllocator* allocator, BOOL read_only) {
  if (!allocator) return E_POINTER;
  CAutoLock lock(m_pLock);
  // The output pin may hand back the very allocator it got from GetAllocator, so the new reference
  // is taken before the old one is released.
  allocator->AddRef();
  if (m_pAllocator) m_pAllocator->Release();
  m_pAllocator = allocator;
  m_bReadOnly = read_only;
  return S_OK;
}

HRESULT CBaseInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) { return E_NOTIMPL; }

HRESULT CBaseInputPin::Receive(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  return CheckStreaming();
}

HRESULT CBaseInputPin::ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) {
  if (!samples || !processed) return E_POINTER;
  *processed = 0;
  HRESULT hr = S_OK;
  // *processed counts only samples that returned S_OK. If the third of five is refused with
  // S_FALSE, the loop stops, *processed is 2 and S_FALSE is returned.
  while (count-- > 0) {
    hr = Receive(samples[*processed]);
    if (hr != S_OK) break;
    ++*processed;
  }
  return hr;
}

HRESULT CBaseInputPin::ReceiveCanBlock() {
  // A renderer blocks; otherwise it is up to what our output pins deliver to.
  int outputs = 0;
  const int pins = m_pFilter->GetPinCount();
  for (int i = 0; i < pins; ++i) {
    CBasePin* pin = m_pFilter->GetPin(i);
    if (!pin || pin->Direction() != PINDIR_OUTPUT) continue;
    ++outputs;
    IPin* peer = pin->GetConnected();
    // Any doubt counts as blocking: an unconnected output, a peer without IMemInputPin, or a peer
    // that answers anything but S_FALSE. The result is S_FALSE only when there is an output and
    // each output's peer answers S_FALSE.
    if (!peer) return S_OK;
    IMemInputPin* input = nullptr;
    if (SUCCEEDED(peer->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&input)))) {
      const HRESULT hr = input->ReceiveCanBlock();
      input->Release();
      if (hr != S_FALSE) return S_OK;
    } else {
      return S_OK;
    }
  }
  return outputs == 0 ? S_OK : S_FALSE;
}

HRESULT CBaseInputPin::BeginFlush() {
  CAutoLock lock(m_pLock);
  m_bFlushing = true;
  return S_OK;
}

HRESULT CBaseInputPin::EndFlush() {
  CAutoLock lock(m_pLock);
  m_bFlushing = false;
  m_bRunTimeError = false;
  return S_OK;
}

HRESULT CBaseInputPin::Notify(IBaseFilter*, Quality q) { return PassNotify(q); }

HRESULT CBaseInputPin::PassNotify(const Quality& q) {
  // A sink set through SetSink takes precedence; otherwise the message goes upstream to the
  // connected pin.
  if (m_pQSink) return m_pQSink->Notify(m_pFilter, q);
  IPin* peer = m_Connected;
  if (!peer) return VFW_E_NOT_FOUND;
  IQualityControl* qc = nullptr;
  if (FAILED(peer->QueryInterface(IID_IQualityControl, reinterpret_cast<void**>(&qc))) || !qc)
    return VFW_E_NOT_FOUND;
  const HRESULT hr = qc->Notify(m_pFilter, q);
  qc->Release();
  return hr;
}

// The order decides which answer wins: a stopped pin reports VFW_E_WRONG_STATE even during a
// flush, and a flush hides an earlier run-time error. S_FALSE is a success code, so callers have
// to compare with S_OK instead of using SUCCEEDED.
HRESULT CBaseInputPin::CheckStreaming() {
  if (!IsConnected()) return VFW_E_NOT_CONNECTED;
  if (IsStopped()) return VFW_E_WRONG_STATE;
  if (m_bFlushing) return S_FALSE;
  if (m_bRunTimeError) return VFW_E_RUNTIME_ERROR;
  return S_OK;
}

HRESULT CBaseInputPin::BreakConnect() {
  if (m_pAllocator) {
    // The other pin may still hold this allocator, so it is decommitted explicitly and not left to
    // the release.
    m_pAllocator->Decommit();
    m_pAllocator->Release();
    m_pAllocator = nullptr;
  }
  return S_OK;
}

HRESULT CBaseInputPin::Inactive() {
  m_bRunTimeError = false;
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  m_bFlushing = false;
  return m_pAllocator->Decommit();
}

// ---------------------------------------------------------------------------
// CBaseOutputPin

CBaseOutputPin::CBaseOutputPin(const TCHAR* object_name, CBaseFilter* filter, CCritSec* lock, HRESULT* phr,
                               LPCWSTR pin_name)
    : CBasePin(object_name, filter, lock, phr, pin_name, PINDIR_OUTPUT) {}

CBaseOutputPin::~CBaseOutputPin() {
  if (m_pAllocator) m_pAllocator->Release();
  if (m_pInputPin) m_pInputPin->Release();
}

HRESULT CBaseOutputPin::CheckConnect(IPin* pin) {
  HRESULT hr = CBasePin::CheckConnect(pin);
  if (FAILED(hr)) return hr;
  IMemInputPin* input = nullptr;
  hr = pin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&input));
  if (FAILED(hr) || !input) return VFW_E_NO_TRANSPORT;
  // The pointer fetched here is what CompleteConnect and Deliver use later, so an override has to
  // call this version. One left from an earlier check is released first.
  if (m_pInputPin) m_pInputPin->Release();
  m_pInputPin = input;
  return S_OK;
}

HRESULT CBaseOutputPin::BreakConnect() {
  if (m_pAllocator) {
    m_pAllocator->Decommit();
    m_pAllocator->Release();
    m_pAllocator = nullptr;
  }
  if (m_pInputPin) {
    m_pInputPin->Release();
    m_pInputPin = nullptr;
  }
  return S_OK;
}

HRESULT CBaseOutputPin::CompleteConnect(IPin*) { return DecideAllocator(m_pInputPin, &m_pAllocator); }

// Tries the peer's allocator first and then one of our own; settle runs the same steps for each.
// After a valid call *allocator is either null or a sized allocator the peer has accepted, with
// one reference held.
HRESULT CBaseOutputPin::DecideAllocator(IMemInputPin* pin, IMemAllocator** allocator) {
  if (!pin || !allocator) return E_POINTER;
  if (*allocator) {
    (*allocator)->Release();
    *allocator = nullptr;
  }
  ALLOCATOR_PROPERTIES props{};
  pin->GetAllocatorRequirements(&props);  // only a hint; most pins have none
  if (props.cbAlign == 0) props.cbAlign = 1;

  // Sizes the allocator `got` gave and tells the peer; drops it on failure.
  const auto settle = [&](HRESULT got) {
    HRESULT hr = got;
    if (SUCCEEDED(hr) && !*allocator) hr = E_FAIL;
    if (SUCCEEDED(hr)) hr = DecideBufferSize(*allocator, &props);
    if (SUCCEEDED(hr)) hr = pin->NotifyAllocator(*allocator, FALSE);
    if (FAILED(hr) && *allocator) {
      (*allocator)->Release();
      *allocator = nullptr;
    }
    return hr;
  };
  if (SUCCEEDED(settle(pin->GetAllocator(allocator)))) return S_OK;
  const HRESULT hr = settle(InitAllocator(allocator));
  return FAILED(hr) ? hr : S_OK;
}

HRESULT CBaseOutputPin::InitAllocator(IMemAllocator** allocator) {
  HRESULT hr = S_OK;
  auto* a = new (std::nothrow) CMemAllocator("output pin allocator", nullptr, &hr);
  if (!a) return E_OUTOFMEMORY;
  a->NonDelegatingAddRef();
  // The temporary reference lets a single release clean up: the allocator survives if the query
  // added the caller's reference, and is deleted if not.
  if (SUCCEEDED(hr)) hr = a->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(allocator));
  a->NonDelegatingRelease();
  return hr;
}

HRESULT CBaseOutputPin::GetDeliveryBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* end,
                                          DWORD flags) {
  if (!sample) return E_POINTER;
  *sample = nullptr;
  IMemAllocator* allocator = m_pAllocator;
  if (!allocator) return VFW_E_NO_ALLOCATOR;
  return allocator->GetBuffer(sample, start, end, flags);
}

HRESULT CBaseOutputPin::Deliver(IMediaSample* sample) {
  IMemInputPin* input = m_pInputPin;
  if (!input || !m_Connected) return VFW_E_NOT_CONNECTED;
  return input->Receive(sample);
}

HRESULT CBaseOutputPin::DeliverEndOfStream() {
  IPin* peer = m_Connected;
  return peer ? peer->EndOfStream() : VFW_E_NOT_CONNECTED;
}

HRESULT CBaseOutputPin::DeliverBeginFlush() {
  IPin* peer = m_Connected;
  return peer ? peer->BeginFlush() : VFW_E_NOT_CONNECTED;
}

HRESULT CBaseOutputPin::DeliverEndFlush() {
  IPin* peer = m_Connected;
  return peer ? peer->EndFlush() : VFW_E_NOT_CONNECTED;
}

HRESULT CBaseOutputPin::DeliverNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  IPin* peer = m_Connected;
  return peer ? peer->NewSegment(start, stop, rate) : VFW_E_NOT_CONNECTED;
}

// Buffers can be handed out only by a committed allocator, so a connected pin without one fails
// here, and the filter's Pause fails with it.
HRESULT CBaseOutputPin::Active() {
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  return m_pAllocator->Commit();
}

HRESULT CBaseOutputPin::Inactive() {
  m_bRunTimeError = false;
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  // Decommitting also makes a GetBuffer call that is waiting for a free sample return with an
  // error, so a streaming thread is not left hanging at stop.
  return m_pAllocator->Decommit();
}

// These calls travel downstream and belong on input pins; the Deliver methods send them from an
// output pin to its peer.
HRESULT CBaseOutputPin::EndOfStream() { return E_UNEXPECTED; }
HRESULT CBaseOutputPin::BeginFlush() { return E_UNEXPECTED; }
HRESULT CBaseOutputPin::EndFlush() { return E_UNEXPECTED; }
