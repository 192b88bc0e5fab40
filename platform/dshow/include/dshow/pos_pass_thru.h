// Position pass-through: IMediaSeeking and IMediaPosition of a pin that forward
// to the pin upstream of a given input pin. CRendererPosPassThru also knows the
// media time of the last sample its owner registered, and answers the current
// position from it.
#pragma once

#include <mutex>

#include "dshow/interfaces.h"
#include "dshow/unknown.h"

class CPosPassThru : public CUnknown, public IMediaSeeking, public IMediaPosition {
 public:
  // `pin` is the input pin whose upstream peer answers; it is not AddRef'ed
  // (the owner keeps it alive longer than this object).
  CPosPassThru(const TCHAR* name, IUnknown* outer, HRESULT* phr, IPin* pin);
  ~CPosPassThru() override;

  DECLARE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IMediaSeeking
  HRESULT STDMETHODCALLTYPE GetCapabilities(DWORD* capabilities) override;
  HRESULT STDMETHODCALLTYPE CheckCapabilities(DWORD* capabilities) override;
  HRESULT STDMETHODCALLTYPE IsFormatSupported(const GUID* format) override;
  HRESULT STDMETHODCALLTYPE QueryPreferredFormat(GUID* format) override;
  HRESULT STDMETHODCALLTYPE GetTimeFormat(GUID* format) override;
  HRESULT STDMETHODCALLTYPE IsUsingTimeFormat(const GUID* format) override;
  HRESULT STDMETHODCALLTYPE SetTimeFormat(const GUID* format) override;
  HRESULT STDMETHODCALLTYPE GetDuration(LONGLONG* duration) override;
  HRESULT STDMETHODCALLTYPE GetStopPosition(LONGLONG* stop) override;
  // Our own media time when there is one, else the upstream position.
  HRESULT STDMETHODCALLTYPE GetCurrentPosition(LONGLONG* current) override;
  HRESULT STDMETHODCALLTYPE ConvertTimeFormat(LONGLONG* target, const GUID* target_format, LONGLONG source,
                                              const GUID* source_format) override;
  HRESULT STDMETHODCALLTYPE SetPositions(LONGLONG* current, DWORD current_flags, LONGLONG* stop,
                                         DWORD stop_flags) override;
  // The current position as GetCurrentPosition gives it, the stop from upstream.
  HRESULT STDMETHODCALLTYPE GetPositions(LONGLONG* current, LONGLONG* stop) override;
  HRESULT STDMETHODCALLTYPE GetAvailable(LONGLONG* earliest, LONGLONG* latest) override;
  HRESULT STDMETHODCALLTYPE SetRate(double rate) override;
  HRESULT STDMETHODCALLTYPE GetRate(double* rate) override;
  HRESULT STDMETHODCALLTYPE GetPreroll(LONGLONG* preroll) override;

  // IMediaPosition (seconds), answered through the same upstream IMediaSeeking.
  HRESULT STDMETHODCALLTYPE get_Duration(REFTIME* length) override;
  HRESULT STDMETHODCALLTYPE put_CurrentPosition(REFTIME time) override;
  HRESULT STDMETHODCALLTYPE get_CurrentPosition(REFTIME* time) override;
  HRESULT STDMETHODCALLTYPE get_StopTime(REFTIME* time) override;
  HRESULT STDMETHODCALLTYPE put_StopTime(REFTIME time) override;
  HRESULT STDMETHODCALLTYPE get_PrerollTime(REFTIME* time) override;
  HRESULT STDMETHODCALLTYPE put_PrerollTime(REFTIME time) override;
  HRESULT STDMETHODCALLTYPE put_Rate(double rate) override;
  HRESULT STDMETHODCALLTYPE get_Rate(double* rate) override;
  HRESULT STDMETHODCALLTYPE CanSeekForward(LONG* can) override;
  HRESULT STDMETHODCALLTYPE CanSeekBackward(LONG* can) override;

 protected:
  // The media time of the current sample; E_NOTIMPL in the plain pass-through.
  virtual HRESULT GetMediaTime(LONGLONG* start, LONGLONG* end);
  // The upstream IMediaSeeking (AddRef'ed), E_NOTIMPL when there is none.
  HRESULT GetPeerSeeking(IMediaSeeking** seeking);

  IPin* m_pPin;
};

class CRendererPosPassThru : public CPosPassThru {
 public:
  CRendererPosPassThru(const TCHAR* name, IUnknown* outer, HRESULT* phr, IPin* pin);

  // The media time of the sample being rendered (100-ns units).
  HRESULT RegisterMediaTime(LONGLONG start, LONGLONG end);
  // Forgets the media time (after a stop or a flush).
  HRESULT ResetMediaTime();
  // End of stream: the current position becomes the stop position.
  HRESULT EOS();

 protected:
  HRESULT GetMediaTime(LONGLONG* start, LONGLONG* end) override;

 private:
  std::mutex m_lock;
  LONGLONG m_StartMedia = 0;
  LONGLONG m_EndMedia = 0;
  bool m_bReset = true;
};

// Creates a pass-through for `pin` aggregated by `outer` and returns its own
// IUnknown (AddRef'ed); `renderer` picks CRendererPosPassThru.
HRESULT CreatePosPassThru(IUnknown* outer, BOOL renderer, IPin* pin, IUnknown** pass_thru);
