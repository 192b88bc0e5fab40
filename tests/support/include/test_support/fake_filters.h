// Fake neighbours for a filter under test: a source whose output pin pushes
// samples, a sink whose input pin hands out a memory IStream, and graphs that
// stand in for the host's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "com/streams.h"
#include "dshow/base.h"

namespace test_support {

// Compressed video as a source offers it: an MPEG2VIDEOINFO with the frame
// time, size and bit rate, and interlace flags and picture aspect if given.
CMediaType Mpeg2VideoInfoType(const GUID& subtype, LONG width, LONG height, REFERENCE_TIME avg_time_per_frame,
                              DWORD bit_rate, DWORD interlace = 0, DWORD aspect_x = 0, DWORD aspect_y = 0);

// Compressed audio in a WAVEFORMATEX: the subtype's format tag (0 for a
// subtype that is no FourCC), rate, channels and bytes a second.
CMediaType AudioType(const GUID& subtype, DWORD rate, WORD channels, DWORD avg_bytes_per_sec);

// A filter with one pin, made as Pin(filter, lock, phr, args...).
template <class Pin>
class OnePinFilter : public CBaseFilter {
 public:
  template <class... Args>
  OnePinFilter(const char* name, REFCLSID clsid, HRESULT* phr, Args&&... args)
      : CBaseFilter(name, nullptr, &lock_, clsid, phr) {
    HRESULT ignored = S_OK;
    pin_ = new Pin(this, &lock_, phr ? phr : &ignored, std::forward<Args>(args)...);
  }
  ~OnePinFilter() override { delete pin_; }
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? pin_ : nullptr; }
  Pin* pin() { return pin_; }

 private:
  CCritSec lock_;
  Pin* pin_;
};

// Offers and accepts exactly `type`; pushes byte runs as samples from an
// allocator of `buffer_count` buffers of `buffer_size` bytes.
class SourcePin : public CBaseOutputPin {
 public:
  SourcePin(CBaseFilter* filter, CCritSec* lock, HRESULT* phr, const CMediaType& offered);
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;

  // One sample of `size` bytes (cut to the buffer); without times when start
  // < 0; a non-null `change` travels with the sample (an in-band type change).
  HRESULT PushBytes(const std::uint8_t* bytes, size_t size, REFERENCE_TIME start = -1, REFERENCE_TIME stop = -1,
                    const CMediaType* change = nullptr);
  HRESULT Push(const std::vector<std::uint8_t>& bytes, REFERENCE_TIME start = -1, REFERENCE_TIME stop = -1,
               const CMediaType* change = nullptr) {
    return PushBytes(bytes.data(), bytes.size(), start, stop, change);
  }
  // One timed sample in memory of its own, not from the allocator (so of any size).
  HRESULT PushOwnSample(std::vector<std::uint8_t> bytes, REFERENCE_TIME start, REFERENCE_TIME stop);

  CMediaType type;
  LONG buffer_count = 2;
  LONG buffer_size = 1 << 20;
};

class Source : public OnePinFilter<SourcePin> {
 public:
  explicit Source(const CMediaType& type, HRESULT* phr = nullptr) : OnePinFilter("Source", GUID_NULL, phr, type) {}
};

// An IStream over another whose writes wait while its gate is closed (a
// downstream write that stalls).
class GatedStream : public IStream {
 public:
  explicit GatedStream(IStream* inner);
  void Close();
  void Open();
  bool WriterWaiting();
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE Read(void* b, ULONG n, ULONG* r) override { return inner_->Read(b, n, r); }
  HRESULT STDMETHODCALLTYPE Write(const void* d, ULONG n, ULONG* w) override;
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
  virtual ~GatedStream();
  IStream* inner_;
  std::atomic<ULONG> refs_{1};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = true;
  int waiting_ = 0;
};

// Accepts MEDIATYPE_Stream and answers IStream (as the host's file writer
// does) with a memory stream; counts end of stream.
class StreamSinkPin : public CBaseInputPin {
 public:
  StreamSinkPin(CBaseFilter* filter, CCritSec* lock, HRESULT* phr);
  ~StreamSinkPin() override;
  // From now on the pin hands out a gated view of its stream.
  GatedStream* Gate();
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  HRESULT STDMETHODCALLTYPE EndOfStream() override;
  vav::com::MemoryStream* control() { return control_; }
  IStream* stream() { return stream_; }
  bool offer_stream = true;
  std::atomic<int> end_of_stream{0};

 private:
  IStream* stream_ = nullptr;
  GatedStream* gated_ = nullptr;
  vav::com::MemoryStream* control_ = nullptr;
};

class StreamSink : public OnePinFilter<StreamSinkPin> {
 public:
  explicit StreamSink(HRESULT* phr = nullptr) : OnePinFilter("Sink", GUID_NULL, phr) {}
};

// A graph that does nothing; lives on the stack (AddRef/Release count nothing).
class GraphStub : public IFilterGraph {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE AddFilter(IBaseFilter*, LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveFilter(IBaseFilter*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumFilters(IEnumFilters**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE FindFilterByName(LPCWSTR, IBaseFilter**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ConnectDirect(IPin*, IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reconnect(IPin*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Disconnect(IPin*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetDefaultSyncSource() override { return E_NOTIMPL; }
};

// A graph that only records the events its filters send.
class EventGraph : public GraphStub, public IMediaEventSink {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE Notify(LONG code, LONG_PTR param1, LONG_PTR param2) override;

  struct Event {
    LONG code;
    LONG_PTR param1;
    std::string note;  // the text of an EC_OLE_EVENT "note"
  };
  std::vector<Event> Events();

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace test_support
