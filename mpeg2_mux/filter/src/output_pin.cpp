// COutputPin: byte-stream output. It delivers no samples; the multiplexer
// writes through the IStream of the pin it is connected to.
#include "mpeg2_mux_filter/mux_filter.h"

namespace VAV_MUX_NS {

COutputPin::COutputPin(CMuxer* owner, CCritSec* lock, HRESULT* phr, LPCWSTR name)
    : CBaseOutputPin("COutputPin", owner, lock, phr, name), owner_(owner) {}

COutputPin::~COutputPin() { ReleaseStream(); }

HRESULT COutputPin::CheckMediaType(const CMediaType* mt) {
  if (!mt) return E_POINTER;
  return mt->majortype == MEDIATYPE_Stream ? S_OK : S_FALSE;
}

HRESULT COutputPin::GetMediaType(int position, CMediaType* mt) {
  if (!mt) return E_POINTER;
  if (position != 0) return VFW_S_NO_MORE_ITEMS;
  mt->InitMediaType();
  mt->SetType(&MEDIATYPE_Stream);
  return S_OK;
}

HRESULT COutputPin::CompleteConnect(IPin* receive_pin) {
  if (!receive_pin) return E_POINTER;
  const HRESULT hr = CBaseOutputPin::CompleteConnect(receive_pin);
  if (FAILED(hr)) return hr;
  if (m_mt.majortype != MEDIATYPE_Stream) return E_INVALIDARG;
  ReleaseStream();
  // The result of the query is the result of the connection, so a downstream pin without IStream
  // is refused.
  return receive_pin->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream_));
}

HRESULT COutputPin::BreakConnect() {
  ReleaseStream();
  return CBaseOutputPin::BreakConnect();
}

HRESULT COutputPin::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  if (!allocator || !request) return E_POINTER;
  if (!IsConnected()) return E_UNEXPECTED;
  // One buffer of 64 bytes is a token request, as the data leaves through the stream and not in
  // samples.
  ALLOCATOR_PROPERTIES want{1, 64, kInfo.outputAlignment, 0}, got{};
  const HRESULT hr = allocator->SetProperties(&want, &got);
  if (FAILED(hr)) return hr;
  // SetProperties may succeed and still grant less than was asked, so the granted values are
  // compared.
  return got.cBuffers < want.cBuffers || got.cbBuffer < want.cbBuffer ? E_FAIL : S_OK;
}

void COutputPin::ReleaseStream() {
  if (!stream_) return;
  LARGE_INTEGER zero{};
  // Rewinds the stream before letting go of it, so whoever uses it next starts at position 0.
  stream_->Seek(zero, STREAM_SEEK_SET, nullptr);
  stream_->Release();
  stream_ = nullptr;
}

bool COutputPin::AcquireStream() {
  // Drops the reference from CompleteConnect or an earlier call first; the query below overwrites
  // stream_ and would otherwise leak it. The result is false when the pin is unconnected or its
  // peer offers no stream.
  ReleaseStream();
  IPin* peer = GetConnected();
  if (!peer) return false;
  if (FAILED(peer->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream_)))) stream_ = nullptr;
  return stream_ != nullptr;
}

}  // namespace VAV_MUX_NS
