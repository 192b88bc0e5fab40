// The part of IMediaSeeking that the graph and the source pins answer alike:
// media time (100-ns units) is the only time format, the rate is 1, nothing
// can be repositioned. Durations and positions are the derived class's.
#pragma once

#include "dshow/interfaces.h"

namespace vav::host {

// Answers the parts of IMediaSeeking that need no knowledge of the stream, leaving GetDuration and
// GetCurrentPosition for the derived class to implement. The combined queries call those virtual
// methods, so an override, including one of GetStopPosition, also changes what GetPositions
// reports. Values are in 100-ns units, so one second is 10000000.
class MediaTimeSeeking : public IMediaSeeking {
 public:
  HRESULT STDMETHODCALLTYPE GetCapabilities(DWORD* capabilities) override {
    if (!capabilities) return E_POINTER;
    *capabilities = kCapabilities;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CheckCapabilities(DWORD* capabilities) override {
    if (!capabilities) return E_POINTER;
    const DWORD asked = *capabilities;
    *capabilities &= kCapabilities;
    // Asking for duration plus absolute seeking leaves only the duration bit and gives S_FALSE;
    // asking for absolute seeking alone leaves 0 and gives E_FAIL. Asking for 0 gives S_OK,
    // because the equality test comes first.
    return *capabilities == asked ? S_OK : *capabilities ? S_FALSE : E_FAIL;
  }
  HRESULT STDMETHODCALLTYPE IsFormatSupported(const GUID* format) override {
    if (!format) return E_POINTER;
    return *format == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE QueryPreferredFormat(GUID* format) override { return GetTimeFormat(format); }
  HRESULT STDMETHODCALLTYPE GetTimeFormat(GUID* format) override {
    if (!format) return E_POINTER;
    *format = TIME_FORMAT_MEDIA_TIME;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE IsUsingTimeFormat(const GUID* format) override { return IsFormatSupported(format); }
  HRESULT STDMETHODCALLTYPE SetTimeFormat(const GUID* format) override {
    if (!format) return E_POINTER;
    return *format == TIME_FORMAT_MEDIA_TIME ? S_OK : E_INVALIDARG;
  }
  HRESULT STDMETHODCALLTYPE ConvertTimeFormat(LONGLONG* target, const GUID* target_format, LONGLONG source,
                                              const GUID* source_format) override {
    if (!target) return E_POINTER;
    // A null format stands for the current one, which can only be media time, so an accepted
    // conversion is a plain copy.
    const bool same_in = !source_format || *source_format == TIME_FORMAT_MEDIA_TIME;
    const bool same_out = !target_format || *target_format == TIME_FORMAT_MEDIA_TIME;
    if (!same_in || !same_out) return E_INVALIDARG;
    *target = source;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetPositions(LONGLONG*, DWORD, LONGLONG*, DWORD) override { return E_NOTIMPL; }
  // With no repositioning, playback ends at the end of the stream, so the stop position defaults
  // to the duration.
  HRESULT STDMETHODCALLTYPE GetStopPosition(LONGLONG* stop) override { return GetDuration(stop); }
  HRESULT STDMETHODCALLTYPE GetPositions(LONGLONG* current, LONGLONG* stop) override {
    HRESULT hr = S_OK;
    // Either pointer may be null to skip that value. If the current position fails, stop is left
    // unwritten and that error is returned.
    if (current) hr = GetCurrentPosition(current);
    if (SUCCEEDED(hr) && stop) hr = GetStopPosition(stop);
    return hr;
  }
  HRESULT STDMETHODCALLTYPE GetAvailable(LONGLONG* earliest, LONGLONG* latest) override {
    if (earliest) *earliest = 0;
    return latest ? GetDuration(latest) : S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetRate(double rate) override { return rate == 1.0 ? S_OK : E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRate(double* rate) override {
    if (!rate) return E_POINTER;
    *rate = 1.0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetPreroll(LONGLONG* preroll) override {
    if (!preroll) return E_POINTER;
    *preroll = 0;
    return S_OK;
  }

 protected:
  // Protected and non-virtual, so nobody can delete an object through this base; lifetime stays
  // with the derived class's reference count.
  ~MediaTimeSeeking() = default;
  static constexpr DWORD kCapabilities =
      AM_SEEKING_CanGetCurrentPos | AM_SEEKING_CanGetStopPos | AM_SEEKING_CanGetDuration;
};

}  // namespace vav::host
