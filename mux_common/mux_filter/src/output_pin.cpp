// CMuxOutputPin: byte-stream output. It delivers no samples; the multiplexer
// writes through the IStream of the pin it is connected to.
#include "mux_filter/mux_filter.h"

namespace muxfilter {

CMuxOutputPin::CMuxOutputPin(CMuxFilter* owner, CCritSec* lock, HRESULT* phr, LPCWSTR name)
    : CBaseOutputPin("COutputPin", owner, lock, phr, name), owner_(owner) {}

CMuxOutputPin::~CMuxOutputPin() { ReleaseStream(); }

HRESULT CMuxOutputPin::CheckMediaType(const CMediaType* mt) {
  if (!mt) return E_POINTER;
  // S_FALSE passes a FAILED test, but the base class accepts a type on S_OK alone, so a major type
  // other than stream is refused.
  return mt->majortype == MEDIATYPE_Stream ? S_OK : S_FALSE;
}

HRESULT CMuxOutputPin::GetMediaType(int position, CMediaType* mt) {
  if (!mt) return E_POINTER;
  if (position != 0) return VFW_S_NO_MORE_ITEMS;
  mt->InitMediaType();
  mt->SetType(&MEDIATYPE_Stream);
  return S_OK;
}

HRESULT CMuxOutputPin::CompleteConnect(IPin* receive_pin) {
  if (!receive_pin) return E_POINTER;
  const HRESULT hr = CBaseOutputPin::CompleteConnect(receive_pin);
  if (FAILED(hr)) return hr;
  if (m_mt.majortype != MEDIATYPE_Stream) return E_INVALIDARG;
  // An earlier stream_ has to go first, because QueryInterface overwrites the pointer and its
  // reference would be lost. A peer without IStream makes the connection fail here.
  ReleaseStream();
  return receive_pin->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream_));
}

HRESULT CMuxOutputPin::BreakConnect() {
  ReleaseStream();
  return CBaseOutputPin::BreakConnect();
}

HRESULT CMuxOutputPin::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  if (!allocator || !request) return E_POINTER;
  if (!IsConnected()) return E_UNEXPECTED;
  const MuxFilterConfig& config = owner_->Config();
  ALLOCATOR_PROPERTIES want{1, config.outputBufferSize, config.outputAlignment, 0}, got{};
  const HRESULT hr = allocator->SetProperties(&want, &got);
  if (FAILED(hr)) return hr;
  // The allocator may grant something other than what was asked. More or larger buffers pass; a
  // smaller size gives E_FAIL.
  return got.cBuffers < want.cBuffers || got.cbBuffer < want.cbBuffer ? E_FAIL : S_OK;
}

// Nulling stream_ makes a repeated call do nothing, so the destructor, BreakConnect,
// CompleteConnect and AcquireStream can each call it freely. The rewind comes before Release,
// while the reference is still held.
void CMuxOutputPin::ReleaseStream() {
  if (!stream_) return;
  LARGE_INTEGER zero{};
  stream_->Seek(zero, STREAM_SEEK_SET, nullptr);
  stream_->Release();
  stream_ = nullptr;
}

bool CMuxOutputPin::AcquireStream() {
  ReleaseStream();
  IPin* peer = GetConnected();
  if (!peer) return false;
  if (FAILED(peer->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream_)))) stream_ = nullptr;
  return stream_ != nullptr;
}

}  // namespace muxfilter
