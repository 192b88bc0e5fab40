// Fake filters around the multiplexer: sources whose output pins push MPEG-2
// video or MPEG audio samples, and a sink whose input pin hands out an
// in-memory IStream (with fault injection) and counts end of stream.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <string>
#include <vector>

#include "com/streams.h"
#include "dshow/base.h"

namespace muxfilter_fakes {

inline const CLSID CLSID_FakeSource = vav::com::MakeGuid("{3C0E6F21-8A1B-4C2D-9E3F-5A6B7C8D9E01}");
inline const CLSID CLSID_FakeSink = vav::com::MakeGuid("{3C0E6F21-8A1B-4C2D-9E3F-5A6B7C8D9E02}");

inline CMediaType Mpeg2VideoType(LONG width, LONG height, REFERENCE_TIME avg, DWORD interlace = 0, DWORD aspectX = 0,
                                 DWORD aspectY = 0, const GUID& subtype = MEDIASUBTYPE_MPEG2_VIDEO) {
  CMediaType mt(&MEDIATYPE_Video);
  mt.SetSubtype(&subtype);
  mt.SetFormatType(&FORMAT_MPEG2Video);
  auto* info = reinterpret_cast<MPEG2VIDEOINFO*>(mt.AllocFormatBuffer(sizeof(MPEG2VIDEOINFO)));
  info->hdr.dwBitRate = 4000000;
  info->hdr.AvgTimePerFrame = avg;
  info->hdr.dwInterlaceFlags = interlace;
  info->hdr.dwPictAspectRatioX = aspectX;
  info->hdr.dwPictAspectRatioY = aspectY;
  info->hdr.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info->hdr.bmiHeader.biWidth = width;
  info->hdr.bmiHeader.biHeight = height;
  info->hdr.rcSource.right = width;
  info->hdr.rcSource.bottom = height;
  return mt;
}

inline CMediaType AudioType(const GUID& subtype, DWORD rate, WORD channels, DWORD avgBytes) {
  CMediaType mt(&MEDIATYPE_Audio);
  mt.SetSubtype(&subtype);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  auto* w = reinterpret_cast<WAVEFORMATEX*>(mt.AllocFormatBuffer(sizeof(WAVEFORMATEX)));
  w->wFormatTag = static_cast<WORD>(FourCCOfSubtype(subtype));
  w->nChannels = channels;
  w->nSamplesPerSec = rate;
  w->nAvgBytesPerSec = avgBytes;
  w->nBlockAlign = 1;
  return mt;
}

class SourcePin : public CBaseOutputPin {
 public:
  SourcePin(CBaseFilter* filter, CCritSec* lock, HRESULT* phr) : CBaseOutputPin("src", filter, lock, phr, u"Out") {}
  HRESULT CheckMediaType(const CMediaType* mt) override { return *mt == type ? S_OK : S_FALSE; }
  HRESULT GetMediaType(int position, CMediaType* mt) override {
    if (position != 0) return VFW_S_NO_MORE_ITEMS;
    *mt = type;
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES*) override {
    ALLOCATOR_PROPERTIES want{2, buffer_size, 1, 0}, got{};
    const HRESULT hr = allocator->SetProperties(&want, &got);
    return FAILED(hr) ? hr : got.cbBuffer < want.cbBuffer ? E_FAIL : S_OK;
  }
  HRESULT Push(const std::vector<uint8_t>& bytes, REFERENCE_TIME start, REFERENCE_TIME stop, bool timed = true,
               const CMediaType* change = nullptr) {
    IMediaSample* sample = nullptr;
    HRESULT hr = GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    const size_t n = std::min(bytes.size(), static_cast<size_t>(sample->GetSize()));
    if (n) std::memcpy(data, bytes.data(), n);
    sample->SetActualDataLength(static_cast<LONG>(n));
    if (timed) sample->SetTime(&start, &stop);
    if (change) sample->SetMediaType(const_cast<CMediaType*>(change));
    hr = Deliver(sample);
    sample->Release();
    return hr;
  }
  CMediaType type;
  LONG buffer_size = 0x100000;
};

class Source : public CBaseFilter {
 public:
  Source(const CMediaType& type, HRESULT* phr) : CBaseFilter("Source", nullptr, &lock_, CLSID_FakeSource, phr) {
    pin_ = new SourcePin(this, &lock_, phr);
    pin_->type = type;
  }
  ~Source() override { delete pin_; }
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? pin_ : nullptr; }
  SourcePin* pin() { return pin_; }

 private:
  CCritSec lock_;
  SourcePin* pin_;
};

// An IStream over another whose writes wait while its gate is closed (a
// downstream write that stalls).
class GatedStream : public IStream {
 public:
  explicit GatedStream(IStream* inner) : inner_(inner) { inner_->AddRef(); }
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool WriterWaiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_ > 0;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IStream) {
      AddRef();
      *ppv = static_cast<IStream*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) {
      inner_->Release();
      delete this;
    }
    return n;
  }
  HRESULT STDMETHODCALLTYPE Read(void* b, ULONG n, ULONG* r) override { return inner_->Read(b, n, r); }
  HRESULT STDMETHODCALLTYPE Write(const void* d, ULONG n, ULONG* w) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    cv_.wait(lock, [&] { return open_; });
    --waiting_;
    lock.unlock();
    return inner_->Write(d, n, w);
  }
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER m, DWORD o, ULARGE_INTEGER* p) override { return inner_->Seek(m, o, p); }
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER s) override { return inner_->SetSize(s); }
  HRESULT STDMETHODCALLTYPE CopyTo(IStream* t, ULARGE_INTEGER s, ULARGE_INTEGER* r, ULARGE_INTEGER* w) override {
    return inner_->CopyTo(t, s, r, w);
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD f) override { return inner_->Commit(f); }
  HRESULT STDMETHODCALLTYPE Revert() override { return inner_->Revert(); }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER o, ULARGE_INTEGER s, DWORD t) override {
    return inner_->LockRegion(o, s, t);
  }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER o, ULARGE_INTEGER s, DWORD t) override {
    return inner_->UnlockRegion(o, s, t);
  }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* st, DWORD f) override { return inner_->Stat(st, f); }
  HRESULT STDMETHODCALLTYPE Clone(IStream** c) override { return inner_->Clone(c); }

 private:
  virtual ~GatedStream() = default;
  IStream* inner_;
  std::atomic<ULONG> refs_{1};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = true;
  int waiting_ = 0;
};

class SinkPin : public CBaseInputPin {
 public:
  SinkPin(CBaseFilter* filter, CCritSec* lock, HRESULT* phr) : CBaseInputPin("sink", filter, lock, phr, u"In") {
    vav::com::CreateMemoryStream(&stream_, &control_);
  }
  ~SinkPin() override {
    if (gated_) gated_->Release();
    if (stream_) stream_->Release();
  }
  // From now on the pin hands out a gated view of its stream.
  GatedStream* Gate() {
    if (!gated_) gated_ = new GatedStream(stream_);
    return gated_;
  }
  HRESULT CheckMediaType(const CMediaType* mt) override {
    return mt->majortype == MEDIATYPE_Stream ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IStream && offer_stream) {
      if (!ppv) return E_POINTER;
      IStream* s = gated_ ? static_cast<IStream*>(gated_) : stream_;
      s->AddRef();
      *ppv = s;
      return S_OK;
    }
    return CBaseInputPin::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE EndOfStream() override {
    ++end_of_stream;
    return S_OK;
  }
  vav::com::MemoryStream* control() { return control_; }
  IStream* stream() { return stream_; }
  bool offer_stream = true;
  std::atomic<int> end_of_stream{0};

 private:
  IStream* stream_ = nullptr;
  GatedStream* gated_ = nullptr;
  vav::com::MemoryStream* control_ = nullptr;
};

class Sink : public CBaseFilter {
 public:
  explicit Sink(HRESULT* phr) : CBaseFilter("Sink", nullptr, &lock_, CLSID_FakeSink, phr) {
    pin_ = new SinkPin(this, &lock_, phr);
  }
  ~Sink() override { delete pin_; }
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? pin_ : nullptr; }
  SinkPin* pin() { return pin_; }

 private:
  CCritSec lock_;
  SinkPin* pin_;
};

// Synthetic MPEG-2 video access units: a sequence header before the first,
// then a picture header of the given type and a payload free of start codes.
inline std::vector<std::vector<uint8_t>> SyntheticPictures(int count, size_t payload) {
  static const uint8_t kSequence[] = {0, 0, 1, 0xB3, 0x16, 0x01, 0x20, 0x13, 0xFF, 0xFF, 0xE0, 0x18};
  std::vector<std::vector<uint8_t>> units;
  for (int i = 0; i < count; ++i) {
    const size_t head = i == 0 ? sizeof kSequence : 0;
    std::vector<uint8_t> u(head + 8 + payload, static_cast<uint8_t>(0x55 + i));
    for (size_t k = 0; k < head; ++k) u[k] = kSequence[k];
    const int type = i % 3 == 0 ? 1 : 2;
    const uint8_t pic[8] = {0, 0, 1, 0, static_cast<uint8_t>(i >> 2), static_cast<uint8_t>((i << 6) | (type << 3)),
                            0xFF, 0xF8};
    for (size_t k = 0; k < 8; ++k) u[head + k] = pic[k];
    units.push_back(std::move(u));
  }
  return units;
}

// Synthetic MPEG-1 Layer II frames of 384 bytes (128 kbit/s, 48 kHz).
inline std::vector<std::vector<uint8_t>> SyntheticAudioFrames(int count) {
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> f(384, static_cast<uint8_t>(0x21 + i));
    f[0] = 0xFF;
    f[1] = 0xFD;
    f[2] = 0x84;
    f[3] = 0x04;
    frames.push_back(std::move(f));
  }
  return frames;
}

}  // namespace muxfilter_fakes
