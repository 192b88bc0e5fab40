/*
 * Implements the common part of a DirectShow filter: state changes passed on to its pins, the
 * clock, membership in a graph, event posting and registration. Stop, Pause and Run walk the pins
 * through GetPinCount and GetPin under the filter's lock and skip unconnected ones. The two
 * enumerators read pins and media types by index from the object they were made for, which they
 * hold a reference on. Each remembers its owner's version number, and once the owner's number
 * differs, Next, Skip and Clone refuse until Reset takes the new one.
 */
#include <cstring>

#include "com/com.h"
#include "dshow/filter.h"
#include "dshow/registration.h"
#include "win32/system.h"

// ---------------------------------------------------------------------------
// CBaseFilter

CBaseFilter::CBaseFilter(const TCHAR* name, IUnknown* outer, CCritSec* lock, REFCLSID clsid, HRESULT* phr)
    : CUnknown(name, outer, phr), m_clsid(clsid), m_pLock(lock) {}

CBaseFilter::~CBaseFilter() {
  if (m_pClock) m_pClock->Release();
}

HRESULT CBaseFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IBaseFilter) return GetInterface(static_cast<IBaseFilter*>(this), ppv);
  if (riid == IID_IMediaFilter) return GetInterface(static_cast<IMediaFilter*>(this), ppv);
  if (riid == IID_IPersist) return GetInterface(static_cast<IPersist*>(this), ppv);
  if (riid == IID_IAMovieSetup) return GetInterface(static_cast<IAMovieSetup*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CBaseFilter::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = m_clsid;
  return S_OK;
}

// Stopping does not give up at a failing pin: the rest are still made inactive, the state becomes
// stopped, and the first failure is what the caller gets. With pins returning S_OK, E_FAIL and
// E_UNEXPECTED the result is E_FAIL.
HRESULT CBaseFilter::Stop() {
  CAutoLock lock(m_pLock);
  HRESULT result = S_OK;
  if (m_State != State_Stopped) {
    const int pins = GetPinCount();
    for (int i = 0; i < pins; ++i) {
      CBasePin* pin = GetPin(i);
      if (!pin || !pin->IsConnected()) continue;
      const HRESULT hr = pin->Inactive();
      if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    }
  }
  m_State = State_Stopped;
  return result;
}

// Pins are activated only on the way up from stopped; coming down from running changes just the
// state. A failing pin ends the call before the state is changed.
HRESULT CBaseFilter::Pause() {
  CAutoLock lock(m_pLock);
  if (m_State == State_Stopped) {
    const int pins = GetPinCount();
    for (int i = 0; i < pins; ++i) {
      CBasePin* pin = GetPin(i);
      if (!pin || !pin->IsConnected()) continue;
      const HRESULT hr = pin->Active();
      if (FAILED(hr)) return hr;
    }
  }
  m_State = State_Paused;
  return S_OK;
}

HRESULT CBaseFilter::Run(REFERENCE_TIME start) {
  CAutoLock lock(m_pLock);
  m_tStart = start;
  if (m_State == State_Stopped) {
    // Pause takes the same lock again on this thread, so m_pLock has to be re-entrant. It
    // activates the pins and sets State_Paused, so pins see Active before Run.
    const HRESULT hr = Pause();
    if (FAILED(hr)) return hr;
  }
  if (m_State != State_Running) {
    const int pins = GetPinCount();
    for (int i = 0; i < pins; ++i) {
      CBasePin* pin = GetPin(i);
      if (!pin || !pin->IsConnected()) continue;
      const HRESULT hr = pin->Run(start);
      if (FAILED(hr)) return hr;
    }
  }
  m_State = State_Running;
  return S_OK;
}

HRESULT CBaseFilter::GetState(DWORD, FILTER_STATE* state) {
  if (!state) return E_POINTER;
  *state = m_State;
  return S_OK;
}

HRESULT CBaseFilter::SetSyncSource(IReferenceClock* clock) {
  CAutoLock lock(m_pLock);
  // Taking the new reference first keeps the clock alive when the same one is set again.
  if (clock) clock->AddRef();
  if (m_pClock) m_pClock->Release();
  m_pClock = clock;
  return S_OK;
}

HRESULT CBaseFilter::GetSyncSource(IReferenceClock** clock) {
  if (!clock) return E_POINTER;
  CAutoLock lock(m_pLock);
  *clock = m_pClock;
  if (m_pClock) m_pClock->AddRef();
  return S_OK;
}

HRESULT CBaseFilter::EnumPins(IEnumPins** pins) {
  if (!pins) return E_POINTER;
  auto* e = new (std::nothrow) CEnumPins(this, nullptr);
  *pins = e;
  if (!e) return E_OUTOFMEMORY;
  e->AddRef();
  return S_OK;
}

HRESULT CBaseFilter::FindPin(LPCWSTR id, IPin** pin) {
  if (!id || !pin) return E_POINTER;
  CAutoLock lock(m_pLock);
  const std::u16string_view wanted(id);
  const int pins = GetPinCount();
  for (int i = 0; i < pins; ++i) {
    CBasePin* p = GetPin(i);
    if (p && wanted == p->Name()) {
      *pin = p;
      p->AddRef();
      return S_OK;
    }
  }
  *pin = nullptr;
  return VFW_E_NOT_FOUND;
}

HRESULT CBaseFilter::QueryFilterInfo(FILTER_INFO* info) {
  if (!info) return E_POINTER;
  CAutoLock lock(m_pLock);
  // Longer names are cut to MAX_FILTER_NAME - 1 units, which leaves room for the terminating zero.
  const size_t n = m_name.size() < MAX_FILTER_NAME - 1 ? m_name.size() : MAX_FILTER_NAME - 1;
  std::memcpy(info->achName, m_name.data(), n * sizeof(WCHAR));
  info->achName[n] = 0;
  info->pGraph = m_pGraph;
  if (m_pGraph) m_pGraph->AddRef();
  return S_OK;
}

// A null graph means the filter is leaving: graph and sink are both cleared. No AddRef is made on
// the graph, since a filter and a graph that hold each other would never be freed.
HRESULT CBaseFilter::JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) {
  CAutoLock lock(m_pLock);
  m_pGraph = graph;
  m_pSink = nullptr;
  if (graph) {
    IMediaEventSink* sink = nullptr;
    if (SUCCEEDED(graph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void**>(&sink))) && sink) {
      // Kept without a reference: the graph outlives its filters' membership.
      m_pSink = sink;
      sink->Release();
    }
  }
  if (name) m_name = name; else m_name.clear();
  return S_OK;
}

HRESULT CBaseFilter::QueryVendorInfo(LPWSTR*) { return E_NOTIMPL; }

HRESULT CBaseFilter::Register() {
  const AMOVIESETUP_FILTER* setup = GetSetupData();
  if (!setup) return S_FALSE;
  return RegisterFilterRecord(*setup, TRUE, vav::com::RegistryStore());
}

HRESULT CBaseFilter::Unregister() {
  const AMOVIESETUP_FILTER* setup = GetSetupData();
  if (!setup) return S_FALSE;
  return RegisterFilterRecord(*setup, FALSE, vav::com::RegistryStore());
}

HRESULT CBaseFilter::NotifyEvent(LONG code, LONG_PTR param1, LONG_PTR param2) {
  IMediaEventSink* sink = m_pSink;
  if (!sink) return E_NOTIMPL;
  // The graph expects the sender with EC_COMPLETE, so whatever the caller passed in param2 is
  // replaced by this filter's IBaseFilter pointer.
  if (code == EC_COMPLETE) param2 = reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this));
  return sink->Notify(code, param1, param2);
}

namespace {

// Returns a zero-terminated copy in COM task memory, cast to an event parameter, or 0 when the
// allocation fails.
LONG_PTR TaskMemText(const std::u16string& text) {
  auto* copy = static_cast<char16_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(char16_t)));
  if (copy) std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  return reinterpret_cast<LONG_PTR>(copy);
}

}  // namespace

HRESULT CBaseFilter::NotifyNote(const std::string& text) {
  if (!m_pSink) return E_NOTIMPL;
  const LONG_PTR type = TaskMemText(u"note");
  const LONG_PTR words = TaskMemText(vav::win32::Utf8ToUtf16(text));
  // With either copy missing nothing is posted; the cleanup below copes with the null one, as
  // CoTaskMemFree ignores null.
  HRESULT hr = type && words ? NotifyEvent(EC_OLE_EVENT, type, words) : E_OUTOFMEMORY;
  // Posted, the strings are the graph's; otherwise still ours.
  if (FAILED(hr)) {
    CoTaskMemFree(reinterpret_cast<void*>(type));
    CoTaskMemFree(reinterpret_cast<void*>(words));
  }
  return hr;
}

HRESULT CBaseFilter::ReconnectPin(IPin* pin, const AM_MEDIA_TYPE*) {
  if (!m_pGraph) return E_NOINTERFACE;
  return m_pGraph->Reconnect(pin);
}

// ---------------------------------------------------------------------------
// CEnumPins

CEnumPins::CEnumPins(CBaseFilter* filter, const CEnumPins* from)
    : CUnknown("CEnumPins", nullptr), m_pFilter(filter) {
  // A clone takes over position and version from its source; a fresh enumerator starts with the
  // owner's current version.
  if (from) {
    m_Position = from->m_Position;
    m_Version = from->m_Version;
  } else {
    m_Version = filter->GetPinVersion();
  }
  m_pFilter->AddRef();
}

CEnumPins::~CEnumPins() { m_pFilter->Release(); }

HRESULT CEnumPins::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IEnumPins) return GetInterface(static_cast<IEnumPins*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CEnumPins::Next(ULONG count, IPin** pins, ULONG* fetched) {
  if (!pins) return E_POINTER;
  // Without fetched the caller could not learn how many of several pins were stored, so that is
  // accepted only for a single pin.
  if (!fetched && count != 1) return E_INVALIDARG;
  if (fetched) *fetched = 0;
  if (m_Version != m_pFilter->GetPinVersion()) return VFW_E_ENUM_OUT_OF_SYNC;
  ULONG n = 0;
  const int total = m_pFilter->GetPinCount();
  // A null pin uses up an index but no output slot. With three pins, position 2 and count 2, one
  // pin is stored and S_FALSE returned with fetched at 1.
  while (n < count && m_Position < total) {
    CBasePin* pin = m_pFilter->GetPin(m_Position++);
    if (!pin) continue;
    pins[n] = pin;
    pin->AddRef();
    ++n;
  }
  if (fetched) *fetched = n;
  return n == count ? S_OK : S_FALSE;
}

HRESULT CEnumPins::Skip(ULONG count) {
  if (m_Version != m_pFilter->GetPinVersion()) return VFW_E_ENUM_OUT_OF_SYNC;
  const int total = m_pFilter->GetPinCount();
  // The sum is made in 64 bits because count can exceed an int. With three pins and position 1,
  // Skip(2) lands on 3 and gives S_OK, while Skip(5) aims at 6, is held at 3 and gives S_FALSE.
  const int64_t target = int64_t{m_Position} + count;
  m_Position = target > total ? total : static_cast<int>(target);
  return target > total ? S_FALSE : S_OK;
}

HRESULT CEnumPins::Reset() {
  m_Version = m_pFilter->GetPinVersion();
  m_Position = 0;
  return S_OK;
}

HRESULT CEnumPins::Clone(IEnumPins** clone) {
  if (!clone) return E_POINTER;
  if (m_Version != m_pFilter->GetPinVersion()) return VFW_E_ENUM_OUT_OF_SYNC;
  auto* e = new (std::nothrow) CEnumPins(m_pFilter, this);
  *clone = e;
  if (!e) return E_OUTOFMEMORY;
  e->AddRef();
  return S_OK;
}

// ---------------------------------------------------------------------------
// CEnumMediaTypes

CEnumMediaTypes::CEnumMediaTypes(CBasePin* pin, const CEnumMediaTypes* from)
    : CUnknown("CEnumMediaTypes", nullptr), m_pPin(pin) {
  if (from) {
    m_Position = from->m_Position;
    m_Version = from->m_Version;
  } else {
    m_Version = pin->GetMediaTypeVersion();
  }
  m_pPin->AddRef();
}

// The pin passes its reference counting on to its filter, so until this release the enumerator
// keeps the whole filter alive.
CEnumMediaTypes::~CEnumMediaTypes() { m_pPin->Release(); }

HRESULT CEnumMediaTypes::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IEnumMediaTypes) return GetInterface(static_cast<IEnumMediaTypes*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CEnumMediaTypes::Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) {
  if (!types) return E_POINTER;
  if (!fetched && count != 1) return E_INVALIDARG;
  if (fetched) *fetched = 0;
  if (m_Version != m_pPin->GetMediaTypeVersion()) return VFW_E_ENUM_OUT_OF_SYNC;
  ULONG n = 0;
  while (n < count) {
    CMediaType cmt;
    if (m_pPin->GetMediaType(m_Position, &cmt) != S_OK) break;  // the list ends at the first non-S_OK
    ++m_Position;
    AM_MEDIA_TYPE* copy = CreateMediaType(&cmt);
    // The copies already stored are deleted, so the caller is left with nothing to free after this
    // error.
    if (!copy) {
      for (ULONG i = 0; i < n; ++i) DeleteMediaType(types[i]);
      if (fetched) *fetched = 0;
      return E_OUTOFMEMORY;
    }
    types[n++] = copy;
  }
  if (fetched) *fetched = n;
  return n == count ? S_OK : S_FALSE;
}

HRESULT CEnumMediaTypes::Skip(ULONG count) {
  if (m_Version != m_pPin->GetMediaTypeVersion()) return VFW_E_ENUM_OUT_OF_SYNC;
  // The pin offers no count of its types, so each step has to fetch one to find out whether it
  // exists. With two types left, Skip(3) moves past both and returns S_FALSE.
  while (count > 0) {
    CMediaType cmt;
    if (m_pPin->GetMediaType(m_Position, &cmt) != S_OK) return S_FALSE;
    ++m_Position;
    --count;
  }
  return S_OK;
}

HRESULT CEnumMediaTypes::Reset() {
  m_Version = m_pPin->GetMediaTypeVersion();
  m_Position = 0;
  return S_OK;
}

HRESULT CEnumMediaTypes::Clone(IEnumMediaTypes** clone) {
  if (!clone) return E_POINTER;
  if (m_Version != m_pPin->GetMediaTypeVersion()) return VFW_E_ENUM_OUT_OF_SYNC;
  auto* e = new (std::nothrow) CEnumMediaTypes(m_pPin, this);
  *clone = e;
  if (!e) return E_OUTOFMEMORY;
  e->AddRef();
  return S_OK;
}
