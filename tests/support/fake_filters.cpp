/*
 * Plays the neighbours of a filter under test, upstream and downstream, and the graph around it. A
 * test builds a media type, gives it to the source pin and pushes bytes; each push becomes a
 * sample that Deliver hands to the connected pin. The sink pin gives its peer an IStream, either
 * plain or behind a gate that holds writes back until the test opens it. The graphs answer
 * interface queries without counting references. The gate and the event list each have a mutex, so
 * a test can look at them while a filter's thread uses them.
 */
#include "test_support/fake_filters.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "com/com.h"
#include "win32/system.h"

namespace test_support {

// --- media types -------------------------------------------------------------------

CMediaType Mpeg2VideoInfoType(const GUID& subtype, LONG width, LONG height, REFERENCE_TIME avg_time_per_frame,
                              DWORD bit_rate, DWORD interlace, DWORD aspect_x, DWORD aspect_y) {
  CMediaType mt(&MEDIATYPE_Video);
  mt.SetSubtype(&subtype);
  mt.SetFormatType(&FORMAT_MPEG2Video);
  auto* info = reinterpret_cast<MPEG2VIDEOINFO*>(mt.AllocFormatBuffer(sizeof(MPEG2VIDEOINFO)));
  info->hdr.dwBitRate = bit_rate;
  info->hdr.AvgTimePerFrame = avg_time_per_frame;
  info->hdr.dwInterlaceFlags = interlace;
  info->hdr.dwPictAspectRatioX = aspect_x;
  info->hdr.dwPictAspectRatioY = aspect_y;
  info->hdr.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info->hdr.bmiHeader.biWidth = width;
  info->hdr.bmiHeader.biHeight = height;
  info->hdr.rcSource.right = width;
  info->hdr.rcSource.bottom = height;
  return mt;
}

CMediaType AudioType(const GUID& subtype, DWORD rate, WORD channels, DWORD avg_bytes_per_sec) {
  CMediaType mt(&MEDIATYPE_Audio);
  mt.SetSubtype(&subtype);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  auto* w = reinterpret_cast<WAVEFORMATEX*>(mt.AllocFormatBuffer(sizeof(WAVEFORMATEX)));
  // The cast keeps the low 16 bits: a code of 0x00000055 becomes the tag 0x0055.
  w->wFormatTag = static_cast<WORD>(FourCCOfSubtype(subtype));
  w->nChannels = channels;
  w->nSamplesPerSec = rate;
  w->nAvgBytesPerSec = avg_bytes_per_sec;
  w->nBlockAlign = 1;
  return mt;
}

// --- source ------------------------------------------------------------------------

SourcePin::SourcePin(CBaseFilter* filter, CCritSec* lock, HRESULT* phr, const CMediaType& offered)
    : CBaseOutputPin("SourcePin", filter, lock, phr, u"Out"), type(offered) {}

HRESULT SourcePin::CheckMediaType(const CMediaType* mt) { return *mt == type ? S_OK : S_FALSE; }

HRESULT SourcePin::GetMediaType(int position, CMediaType* mt) {
  // This is a success code, so a caller that walks the types must compare with S_OK rather than
  // test FAILED.
  if (position != 0) return VFW_S_NO_MORE_ITEMS;
  *mt = type;
  return S_OK;
}

HRESULT SourcePin::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  // The alignment asked for is kept; 0 becomes 1.
  ALLOCATOR_PROPERTIES want{buffer_count, buffer_size, request->cbAlign > 0 ? request->cbAlign : 1, 0}, got{};
  const HRESULT hr = allocator->SetProperties(&want, &got);
  // An allocator may succeed and still grant less than was asked, so the granted buffer size is
  // checked too.
  return FAILED(hr) ? hr : got.cbBuffer < want.cbBuffer ? E_FAIL : S_OK;
}

HRESULT SourcePin::PushBytes(const std::uint8_t* bytes, size_t size, REFERENCE_TIME start, REFERENCE_TIME stop,
                             const CMediaType* change) {
  IMediaSample* sample = nullptr;
  HRESULT hr = GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
  if (FAILED(hr)) return hr;
  BYTE* data = nullptr;
  sample->GetPointer(&data);
  // With the default buffer of 1048576 bytes, a push of 1500000 delivers the first 1048576 and
  // drops the rest; the return value does not tell.
  size = std::min(size, static_cast<size_t>(sample->GetSize()));
  // An empty vector may have a null data pointer, so nothing is copied for size 0.
  if (size) std::memcpy(data, bytes, size);
  sample->SetActualDataLength(static_cast<LONG>(size));
  if (start >= 0) sample->SetTime(&start, &stop);
  if (change) sample->SetMediaType(const_cast<CMediaType*>(change));
  hr = Deliver(sample);
  // The reference is dropped even when Deliver fails. A kept sample would never go back to the
  // allocator, and with two buffers the third push would find none free.
  sample->Release();
  return hr;
}

HRESULT SourcePin::PushOwnSample(std::vector<std::uint8_t> bytes, REFERENCE_TIME start, REFERENCE_TIME stop) {
  HRESULT hr = S_OK;
  // The sample points into `bytes`, which dies when this method returns, so the receiver must be
  // done with the sample by the time Deliver returns.
  auto* sample = new CMediaSample("own", nullptr, &hr, bytes.data(), static_cast<LONG>(bytes.size()));
  sample->AddRef();  // deleted at the last release: no allocator to return to
  sample->SetActualDataLength(static_cast<LONG>(bytes.size()));
  sample->SetTime(&start, &stop);
  hr = Deliver(sample);
  sample->Release();
  return hr;
}

// --- gated stream ------------------------------------------------------------------

GatedStream::GatedStream(IStream* inner) : inner_(inner) { inner_->AddRef(); }

// Release has already let go of the inner stream by the time this runs.
GatedStream::~GatedStream() = default;

void GatedStream::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = false;
}

void GatedStream::Open() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = true;
  cv_.notify_all();
}

// True only while a writer is held at the gate or has not yet woken after Open: a write that finds
// the gate open raises and lowers the count under one lock, so it is never seen here.
bool GatedStream::WriterWaiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_ > 0;
}

HRESULT GatedStream::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IStream) {
    AddRef();
    *ppv = static_cast<IStream*>(this);
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG GatedStream::Release() {
  // The decrement is atomic, so just one caller sees 0 and deletes, even when the last references
  // go on different threads.
  const ULONG n = --refs_;
  if (n == 0) {
    inner_->Release();
    delete this;
  }
  return n;
}

HRESULT GatedStream::Write(const void* d, ULONG n, ULONG* w) {
  std::unique_lock<std::mutex> lock(mutex_);
  ++waiting_;
  cv_.wait(lock, [&] { return open_; });
  --waiting_;
  // The inner write runs without the lock, so Close, Open and WriterWaiting need not wait for it.
  // A Close at this point holds back the next write, not this one.
  lock.unlock();
  return inner_->Write(d, n, w);
}

// --- stream sink -------------------------------------------------------------------

StreamSinkPin::StreamSinkPin(CBaseFilter* filter, CCritSec* lock, HRESULT* phr)
    : CBaseInputPin("StreamSinkPin", filter, lock, phr, u"In") {
  vav::com::CreateMemoryStream(&stream_, &control_);
}

StreamSinkPin::~StreamSinkPin() {
  // The gate holds its own reference on the stream, so the two can be released in either order.
  // control_ is not released here.
  if (gated_) gated_->Release();
  if (stream_) stream_->Release();
}

// Made on the first call and shared after that. Call it before the peer asks for IStream: a
// pointer handed out earlier still writes past the gate. The pin keeps the reference, so the
// caller must not release it.
GatedStream* StreamSinkPin::Gate() {
  if (!gated_) gated_ = new GatedStream(stream_);
  return gated_;
}

HRESULT StreamSinkPin::CheckMediaType(const CMediaType* mt) {
  return mt->majortype == MEDIATYPE_Stream ? S_OK : S_FALSE;
}

HRESULT StreamSinkPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IStream && offer_stream) {
    if (!ppv) return E_POINTER;
    IStream* s = gated_ ? static_cast<IStream*>(gated_) : stream_;
    s->AddRef();
    *ppv = s;
    return S_OK;
  }
  // With offer_stream false, a query for IStream also ends here and gets the base class's answer.
  return CBaseInputPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT StreamSinkPin::EndOfStream() {
  ++end_of_stream;
  return S_OK;
}

// --- graphs ------------------------------------------------------------------------

HRESULT GraphStub::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IFilterGraph) {
    *ppv = static_cast<IFilterGraph*>(this);
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

HRESULT EventGraph::QueryInterface(REFIID riid, void** ppv) {
  // A null ppv falls through to the base, which returns E_POINTER. IUnknown is answered there too,
  // so the object has one identity although both its bases are COM interfaces.
  if (ppv && riid == IID_IMediaEventSink) {
    *ppv = static_cast<IMediaEventSink*>(this);
    return S_OK;
  }
  return GraphStub::QueryInterface(riid, ppv);
}

HRESULT EventGraph::Notify(LONG code, LONG_PTR param1, LONG_PTR param2) {
  std::string note;
  if (code == EC_OLE_EVENT) {
    // A posted note's two texts are the graph's to free.
    auto* type = reinterpret_cast<char16_t*>(param1);
    auto* text = reinterpret_cast<char16_t*>(param2);
    if (type && text && std::u16string(type) == u"note") note = vav::win32::Utf16ToUtf8(text);
    CoTaskMemFree(type);
    CoTaskMemFree(text);
    // param1 pointed at the text just freed, so the recorded event must not carry it.
    param1 = 0;
  }
  std::lock_guard<std::mutex> hold(mutex_);
  events_.push_back({code, param1, std::move(note)});
  return S_OK;
}

std::vector<EventGraph::Event> EventGraph::Events() {
  std::lock_guard<std::mutex> hold(mutex_);
  // Returns a copy made under the lock, so the caller can go through it while filters still send
  // events.
  return events_;
}

}  // namespace test_support
