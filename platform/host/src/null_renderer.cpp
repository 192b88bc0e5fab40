// The null renderers that RenderFile connects to each source pin.
#include <new>

#include "host/host.h"

namespace vav::host {

// Accepts video or audio samples, records their count, size and times, and passes them to an
// optional hook instead of presenting them. The pin lets the base class check each delivery first,
// then hands samples and end of stream to its NullRenderer. Statistics and hook are shared between
// the streaming thread and outside callers under stats_lock_, while position_ follows the sample
// times and answers seeking queries.
class NullRendererInputPin : public CBaseInputPin {
 public:
  NullRendererInputPin(NullRenderer* filter, CCritSec* lock, HRESULT* phr)
      : CBaseInputPin("null renderer input", filter, lock, phr, u"In"), owner_(filter) {}

  HRESULT CheckMediaType(const CMediaType* mt) override {
    if (!mt) return E_POINTER;
    // Only the major type is compared, so any subtype or format block of the right kind connects.
    // S_FALSE is a refusal here, although SUCCEEDED would accept it.
    const GUID& major = owner_->kind() == NullRenderer::Kind::Video ? MEDIATYPE_Video : MEDIATYPE_Audio;
    return *mt->Type() == major ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Receive(IMediaSample* sample) override {
    const HRESULT hr = CBaseInputPin::Receive(sample);
    // The base returns S_FALSE while flushing, so the test is against S_OK rather than SUCCEEDED;
    // a refused sample reaches neither the statistics nor the hook.
    if (hr != S_OK) return hr;
    return owner_->OnReceive(sample);
  }
  HRESULT STDMETHODCALLTYPE EndOfStream() override {
    const HRESULT hr = CheckStreaming();
    if (hr != S_OK) return hr;
    return owner_->OnEndOfStream();
  }
  HRESULT STDMETHODCALLTYPE EndFlush() override {
    // The reset comes before the base class ends the flush. Until then new samples are still
    // refused, so the reset cannot wipe the time of the first sample after the flush.
    if (owner_->position_) owner_->position_->ResetMediaTime();
    return CBaseInputPin::EndFlush();
  }

 private:
  NullRenderer* owner_;
};

NullRenderer::NullRenderer(Kind kind, IUnknown* outer, HRESULT* phr)
    : CBaseFilter("null renderer", outer, &lock_,
                  kind == Kind::Video ? CLSID_HostVideoRenderer : CLSID_HostAudioRenderer, phr),
      kind_(kind) {
  HRESULT hr = S_OK;
  pin_ = new (std::nothrow) NullRendererInputPin(this, &lock_, &hr);
  if (pin_) position_ = new (std::nothrow) CRendererPosPassThru("renderer position", GetOwner(), &hr, pin_);
  // A new CUnknown starts with a count of zero. This takes the filter's own reference on the inner
  // object, because a delegating AddRef would count on the filter's owner instead.
  if (position_) position_->NonDelegatingAddRef();
  if (!pin_ || !position_) hr = E_OUTOFMEMORY;
  // Written only on failure, so an error already stored by the base constructor is not overwritten
  // with success.
  if (FAILED(hr) && phr) *phr = hr;
}

NullRenderer::~NullRenderer() {
  // The position object was given pin_, so it is released before the pin is deleted. Both may be
  // null after a failed construction.
  if (position_) position_->NonDelegatingRelease();
  delete pin_;
}

CUnknown* NullRenderer::CreateVideo(IUnknown* outer, HRESULT* phr) {
  auto* r = new (std::nothrow) NullRenderer(Kind::Video, outer, phr);
  // Covers only a failed allocation. If the constructor itself fails, a non-null object comes back
  // with the error in phr, so the caller must check both.
  if (!r && phr) *phr = E_OUTOFMEMORY;
  return r;
}

CUnknown* NullRenderer::CreateAudio(IUnknown* outer, HRESULT* phr) {
  auto* r = new (std::nothrow) NullRenderer(Kind::Audio, outer, phr);
  if (!r && phr) *phr = E_OUTOFMEMORY;
  return r;
}

HRESULT NullRenderer::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IVideoWindow && kind_ == Kind::Video)
    return GetInterface(static_cast<IVideoWindow*>(this), ppv);
  if (riid == IID_IBasicAudio && kind_ == Kind::Audio) return GetInterface(static_cast<IBasicAudio*>(this), ppv);
  // The non-delegating call is essential: position_ has this filter's owner as its own, so a plain
  // QueryInterface would come back here and recurse without end.
  if ((riid == IID_IMediaSeeking || riid == IID_IMediaPosition) && position_)
    return position_->NonDelegatingQueryInterface(riid, ppv);
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

CBasePin* NullRenderer::GetPin(int n) { return n == 0 ? pin_ : nullptr; }

HRESULT NullRenderer::Stop() {
  const HRESULT hr = CBaseFilter::Stop();
  // Reset after the base class has stopped the pin, so that times registered up to then are
  // cleared too. It happens even if the base call failed, and that result is still returned.
  if (position_) position_->ResetMediaTime();
  return hr;
}

HRESULT NullRenderer::OnReceive(IMediaSample* sample) {
  REFERENCE_TIME start = 0, stop = 0;
  // A sample without times still adds to the sample and byte counts, but leaves the position and
  // the recorded times alone.
  const bool timed = SUCCEEDED(sample->GetTime(&start, &stop));
  if (timed) position_->RegisterMediaTime(start, stop);
  std::function<void(IMediaSample*)> hook;
  {
    std::lock_guard<std::mutex> guard(stats_lock_);
    ++stats_.samples;
    stats_.bytes += sample->GetActualDataLength();
    if (timed) {
      // A negative first_start means not yet set. Samples timed 0 to 400000 and 400000 to 800000
      // then give first_start 0 and last_stop 800000.
      if (stats_.first_start < 0) stats_.first_start = start;
      stats_.last_stop = stop;
    }
    // Copied under the lock but called outside it, so a hook may itself call Stats or
    // SetSampleHook without deadlock. The price is that a replaced hook can still be running, or
    // about to run, when SetSampleHook returns.
    hook = hook_;
  }
  if (hook) hook(sample);
  return S_OK;
}

HRESULT NullRenderer::OnEndOfStream() {
  {
    std::lock_guard<std::mutex> guard(stats_lock_);
    ++stats_.end_of_stream;
  }
  // The pass-through's EOS() is not called: it asks upstream for the stop
  // position, and an upstream filter that answers QueryInterface under its
  // filter lock while it delivers end of stream under another lock would be
  // called back in the wrong lock order. The current position stays the last
  // sample's time.
  NotifyEvent(EC_COMPLETE, S_OK, 0);
  return S_OK;
}

RenderStats NullRenderer::Stats() {
  std::lock_guard<std::mutex> guard(stats_lock_);
  // Returns a copy made under the lock, so the fields agree with one another even while samples
  // arrive.
  return stats_;
}

void NullRenderer::SetSampleHook(std::function<void(IMediaSample*)> hook) {
  std::lock_guard<std::mutex> guard(stats_lock_);
  hook_ = std::move(hook);
}

HRESULT NullRenderer::put_Visible(LONG visible) {
  // Kept exactly as given, so get_Visible returns the same number rather than a normalised OATRUE
  // or OAFALSE.
  visible_ = visible;
  return S_OK;
}
HRESULT NullRenderer::get_Visible(LONG* visible) {
  if (!visible) return E_POINTER;
  *visible = visible_;
  return S_OK;
}
HRESULT NullRenderer::put_Volume(LONG volume) {
  // The scale only attenuates, from 0 for full volume down to -10000 for silence, both included.
  // An out-of-range value leaves the old one in place, and OnReceive does not apply the volume to
  // samples.
  if (volume > 0 || volume < -10000) return E_INVALIDARG;
  volume_ = volume;
  return S_OK;
}
HRESULT NullRenderer::get_Volume(LONG* volume) {
  if (!volume) return E_POINTER;
  *volume = volume_;
  return S_OK;
}
HRESULT NullRenderer::put_Balance(LONG balance) {
  // Both ends are allowed and 0 is the centre; a rejected value leaves the stored balance
  // unchanged.
  if (balance > 10000 || balance < -10000) return E_INVALIDARG;
  balance_ = balance;
  return S_OK;
}
HRESULT NullRenderer::get_Balance(LONG* balance) {
  if (!balance) return E_POINTER;
  *balance = balance_;
  return S_OK;
}

}  // namespace vav::host
