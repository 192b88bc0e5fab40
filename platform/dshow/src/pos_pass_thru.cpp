/*
 * Answers position, duration and rate queries by passing them to the pin that this object's own
 * pin is connected to. The seconds-based IMediaPosition methods convert to and from 100 ns units
 * and go through the IMediaSeeking methods of the same object, which find the connected pin at
 * call time. The renderer variant also stores sample times under m_lock, and GetCurrentPosition
 * prefers a time from GetMediaTime to the peer's answer.
 */
#include "dshow/pos_pass_thru.h"

#include <cmath>

namespace {

constexpr double kUnitsPerSecond = 10000000.0;

// Rounds to the nearest unit, since a cast alone would cut a product just under a whole number
// down by one. 1.5 seconds becomes 15000000.
LONGLONG ToUnits(REFTIME seconds) { return static_cast<LONGLONG>(std::llround(seconds * kUnitsPerSecond)); }
REFTIME ToSeconds(LONGLONG units) { return static_cast<double>(units) / kUnitsPerSecond; }

}  // namespace

CPosPassThru::CPosPassThru(const TCHAR* name, IUnknown* outer, HRESULT* phr, IPin* pin)
    : CUnknown(name, outer, phr), m_pPin(pin) {
  // A null pin is reported only through phr; the object still exists, and CreatePosPassThru
  // deletes it on seeing the failure.
  if (!pin && phr) *phr = E_POINTER;
}

CPosPassThru::~CPosPassThru() = default;

HRESULT CPosPassThru::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
  if (riid == IID_IMediaPosition) return GetInterface(static_cast<IMediaPosition*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// On S_OK the caller owns a reference and must release it. A missing pin, no connection and a peer
// without IMediaSeeking all end as E_NOTIMPL, which CanSeekForward and CanSeekBackward report as
// "cannot seek" rather than as an error.
HRESULT CPosPassThru::GetPeerSeeking(IMediaSeeking** seeking) {
  *seeking = nullptr;
  if (!m_pPin) return E_NOTIMPL;
  IPin* peer = nullptr;
  if (FAILED(m_pPin->ConnectedTo(&peer)) || !peer) return E_NOTIMPL;
  const HRESULT hr = peer->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(seeking));
  peer->Release();
  return SUCCEEDED(hr) && *seeking ? S_OK : E_NOTIMPL;
}

HRESULT CPosPassThru::GetMediaTime(LONGLONG*, LONGLONG*) { return E_NOTIMPL; }

// Expands to declarations plus a final return, so it has to come last in a body whose parameters
// are not called peer or hr. The peer is released whatever the forwarded call returned.
#define VAV_FORWARD(call)                                      \
  IMediaSeeking* peer = nullptr;                               \
  HRESULT hr = GetPeerSeeking(&peer);                          \
  if (FAILED(hr) || !peer) return FAILED(hr) ? hr : E_NOTIMPL; \
  hr = peer->call;                                             \
  peer->Release();                                             \
  return hr

HRESULT CPosPassThru::GetCapabilities(DWORD* capabilities) { VAV_FORWARD(GetCapabilities(capabilities)); }
HRESULT CPosPassThru::CheckCapabilities(DWORD* capabilities) { VAV_FORWARD(CheckCapabilities(capabilities)); }
HRESULT CPosPassThru::IsFormatSupported(const GUID* format) { VAV_FORWARD(IsFormatSupported(format)); }
HRESULT CPosPassThru::QueryPreferredFormat(GUID* format) { VAV_FORWARD(QueryPreferredFormat(format)); }
HRESULT CPosPassThru::GetTimeFormat(GUID* format) { VAV_FORWARD(GetTimeFormat(format)); }
HRESULT CPosPassThru::IsUsingTimeFormat(const GUID* format) { VAV_FORWARD(IsUsingTimeFormat(format)); }
HRESULT CPosPassThru::SetTimeFormat(const GUID* format) { VAV_FORWARD(SetTimeFormat(format)); }
HRESULT CPosPassThru::GetDuration(LONGLONG* duration) { VAV_FORWARD(GetDuration(duration)); }
HRESULT CPosPassThru::GetStopPosition(LONGLONG* stop) { VAV_FORWARD(GetStopPosition(stop)); }
HRESULT CPosPassThru::ConvertTimeFormat(LONGLONG* target, const GUID* target_format, LONGLONG source,
                                        const GUID* source_format) {
  VAV_FORWARD(ConvertTimeFormat(target, target_format, source, source_format));
}
HRESULT CPosPassThru::SetPositions(LONGLONG* current, DWORD current_flags, LONGLONG* stop, DWORD stop_flags) {
  VAV_FORWARD(SetPositions(current, current_flags, stop, stop_flags));
}
HRESULT CPosPassThru::GetAvailable(LONGLONG* earliest, LONGLONG* latest) { VAV_FORWARD(GetAvailable(earliest, latest)); }
HRESULT CPosPassThru::SetRate(double rate) { VAV_FORWARD(SetRate(rate)); }
HRESULT CPosPassThru::GetRate(double* rate) { VAV_FORWARD(GetRate(rate)); }
HRESULT CPosPassThru::GetPreroll(LONGLONG* preroll) { VAV_FORWARD(GetPreroll(preroll)); }

HRESULT CPosPassThru::GetCurrentPosition(LONGLONG* current) {
  if (!current) return E_POINTER;
  LONGLONG end = 0;
  // A registered start time wins, and the peer is asked only when GetMediaTime fails. The end time
  // is fetched but dropped.
  if (SUCCEEDED(GetMediaTime(current, &end))) return S_OK;
  VAV_FORWARD(GetCurrentPosition(current));
}

#undef VAV_FORWARD

// Either pointer may be null to skip that half. Stop is read first, and if that fails current is
// left unwritten.
HRESULT CPosPassThru::GetPositions(LONGLONG* current, LONGLONG* stop) {
  HRESULT hr = S_OK;
  if (stop) {
    hr = GetStopPosition(stop);
    if (FAILED(hr)) return hr;
  }
  if (current) hr = GetCurrentPosition(current);
  return hr;
}

HRESULT CPosPassThru::get_Duration(REFTIME* length) {
  if (!length) return E_POINTER;
  LONGLONG units = 0;
  const HRESULT hr = GetDuration(&units);
  if (SUCCEEDED(hr)) *length = ToSeconds(units);
  return hr;
}

HRESULT CPosPassThru::put_CurrentPosition(REFTIME time) {
  LONGLONG units = ToUnits(time);
  // The null stop goes with NoPositioning, so only the current position is set; 2.5 seconds is
  // sent as 25000000.
  return SetPositions(&units, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
}

HRESULT CPosPassThru::get_CurrentPosition(REFTIME* time) {
  if (!time) return E_POINTER;
  LONGLONG units = 0;
  const HRESULT hr = GetCurrentPosition(&units);
  if (SUCCEEDED(hr)) *time = ToSeconds(units);
  return hr;
}

HRESULT CPosPassThru::get_StopTime(REFTIME* time) {
  if (!time) return E_POINTER;
  LONGLONG units = 0;
  const HRESULT hr = GetStopPosition(&units);
  if (SUCCEEDED(hr)) *time = ToSeconds(units);
  return hr;
}

HRESULT CPosPassThru::put_StopTime(REFTIME time) {
  LONGLONG units = ToUnits(time);
  return SetPositions(nullptr, AM_SEEKING_NoPositioning, &units, AM_SEEKING_AbsolutePositioning);
}

HRESULT CPosPassThru::get_PrerollTime(REFTIME* time) {
  if (!time) return E_POINTER;
  LONGLONG units = 0;
  const HRESULT hr = GetPreroll(&units);
  if (SUCCEEDED(hr)) *time = ToSeconds(units);
  return hr;
}

// IMediaSeeking can read the preroll but has no call to set it, so there is nothing to forward.
HRESULT CPosPassThru::put_PrerollTime(REFTIME) { return E_NOTIMPL; }
HRESULT CPosPassThru::put_Rate(double rate) { return SetRate(rate); }
HRESULT CPosPassThru::get_Rate(double* rate) { return GetRate(rate); }

HRESULT CPosPassThru::CanSeekForward(LONG* can) {
  if (!can) return E_POINTER;
  DWORD caps = AM_SEEKING_CanSeekForwards;
  // CheckCapabilities gives S_OK only if every requested bit is present and S_FALSE for some,
  // hence the test against S_OK instead of SUCCEEDED.
  const HRESULT hr = CheckCapabilities(&caps);
  *can = hr == S_OK ? OATRUE : OAFALSE;
  return SUCCEEDED(hr) || hr == E_NOTIMPL ? S_OK : hr;
}

HRESULT CPosPassThru::CanSeekBackward(LONG* can) {
  if (!can) return E_POINTER;
  DWORD caps = AM_SEEKING_CanSeekBackwards;
  const HRESULT hr = CheckCapabilities(&caps);
  *can = hr == S_OK ? OATRUE : OAFALSE;
  return SUCCEEDED(hr) || hr == E_NOTIMPL ? S_OK : hr;
}

// ---------------------------------------------------------------------------
// CRendererPosPassThru

CRendererPosPassThru::CRendererPosPassThru(const TCHAR* name, IUnknown* outer, HRESULT* phr, IPin* pin)
    : CPosPassThru(name, outer, phr, pin) {}

HRESULT CRendererPosPassThru::RegisterMediaTime(LONGLONG start, LONGLONG end) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_StartMedia = start;
  m_EndMedia = end;
  m_bReset = false;
  return S_OK;
}

HRESULT CRendererPosPassThru::ResetMediaTime() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_StartMedia = 0;
  m_EndMedia = 0;
  // Zero is a legal time, so this flag, not the cleared values, makes GetMediaTime fail.
  m_bReset = true;
  return S_OK;
}

HRESULT CRendererPosPassThru::EOS() {
  LONGLONG stop = 0;
  // Asked before m_lock is taken, because the call leaves this object and would otherwise hold up
  // RegisterMediaTime and GetMediaTime.
  const HRESULT hr = GetStopPosition(&stop);
  std::lock_guard<std::mutex> lock(m_lock);
  if (SUCCEEDED(hr)) {
    // Both ends move to the stop position, so the current position then reads as the end: a stop
    // of 50000000 gives 5.0 seconds. If the stop is unknown, the last times stay.
    m_StartMedia = m_EndMedia = stop;
    m_bReset = false;
  }
  return SUCCEEDED(hr) ? S_OK : hr;
}

HRESULT CRendererPosPassThru::GetMediaTime(LONGLONG* start, LONGLONG* end) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_bReset) return VFW_E_MEDIA_TIME_NOT_SET;
  if (start) *start = m_StartMedia;
  if (end) *end = m_EndMedia;
  return S_OK;
}

// Hands back the non-delegating IUnknown with a reference added, so the outer object can hold and
// query the inner one without reaching itself.
HRESULT CreatePosPassThru(IUnknown* outer, BOOL renderer, IPin* pin, IUnknown** pass_thru) {
  if (!pass_thru) return E_POINTER;
  *pass_thru = nullptr;
  HRESULT hr = S_OK;
  CPosPassThru* p = renderer ? new (std::nothrow) CRendererPosPassThru("CRendererPosPassThru", outer, &hr, pin)
                             : new (std::nothrow) CPosPassThru("CPosPassThru", outer, &hr, pin);
  if (!p) return E_OUTOFMEMORY;
  if (FAILED(hr)) {
    delete p;
    return hr;
  }
  *pass_thru = p->NonDelegatingUnknown();
  (*pass_thru)->AddRef();
  return S_OK;
}
