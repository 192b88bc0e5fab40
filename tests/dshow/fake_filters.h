// Fake filters for the base-class tests: a source whose output pin feeds
// samples, and a sink whose input pin records what it receives (or blocks).
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "dshow/base.h"
#include "test_support/fake_filters.h"

namespace dshow_fakes {

inline const CLSID CLSID_FakeSource = vav::com::MakeGuid("{8C1D3E54-0F3A-4B6E-9E51-1D2C3B4A5F60}");
inline const CLSID CLSID_FakeSink = vav::com::MakeGuid("{8C1D3E54-0F3A-4B6E-9E51-1D2C3B4A5F61}");

// Calls in the order they happened, shared by the filters of one test.
class CallLog {
 public:
  // Locked because pins log from the test's thread and from streaming threads alike.
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(what);
  }
  // Returns a copy, so the caller can walk it while other threads go on adding.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The format type is FORMAT_None and no format block is set, so two types made here differ only in
// major type and subtype.
inline CMediaType MakeType(const GUID& major, const GUID& sub) {
  CMediaType mt(&major);
  mt.SetSubtype(&sub);
  mt.SetFormatType(&FORMAT_None);
  return mt;
}

// What a pin offers (GetMediaType) and accepts (CheckMediaType).
struct TypePolicy {
  // Tried by index from 0, so the order here is the order in which the other side sees the types.
  std::vector<CMediaType> offered;
  std::vector<CMediaType> accepted;  // empty: accept every offered type of the other side
  // The default -1 switches the check off; 0 stops the enumeration before the first type.
  int stop_at = -1;                  // position at which GetMediaType answers S_FALSE
};

class FakeSource;
class FakeSink;

// An output pin that also answers IMediaSeeking itself, so position queries passed upstream from
// the sink end here with known values.
class SourcePin : public CBaseOutputPin, public IMediaSeeking {
 public:
  SourcePin(CBaseFilter* filter, CCritSec* lock, HRESULT* phr, CallLog* log);

  // Both base classes bring in IUnknown. This defines one set of its methods for the pair, which
  // delegates to the object's owner.
  DECLARE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT SetMediaType(const CMediaType* mt) override;
  HRESULT CheckConnect(IPin* pin) override;
  HRESULT CompleteConnect(IPin* pin) override;
  HRESULT BreakConnect() override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
  HRESULT Active() override;
  HRESULT Inactive() override;

  // Gets a buffer (blocking), fills it with `bytes` and delivers it.
  HRESULT PushSample(const std::string& bytes, REFERENCE_TIME start, REFERENCE_TIME stop);
  // Borrowed pointer: no reference is added, so the caller must not release it.
  IMemAllocator* Allocator() { return m_pAllocator; }

  TypePolicy types;
  // Two buffers of 256 bytes, alignment 1, no prefix. Set it before connecting, since
  // DecideBufferSize reads it while the allocator is being agreed.
  ALLOCATOR_PROPERTIES wanted{2, 256, 1, 0};
  bool fail_complete_connect = false;
  bool peer_seen_in_set_media_type = false;
  // IMediaSeeking answers for the position pass-through tests.
  LONGLONG duration = 100000000;
  // In 100 ns units, like duration: 20000000 is 2 s into a stream of 10 s. SetPositions overwrites
  // it.
  LONGLONG current = 20000000;

  HRESULT STDMETHODCALLTYPE GetCapabilities(DWORD* c) override { *c = AM_SEEKING_CanGetDuration; return S_OK; }
  // Compares the whole mask, so asking for the duration capability together with another one gives
  // S_FALSE.
  HRESULT STDMETHODCALLTYPE CheckCapabilities(DWORD* c) override { return *c == AM_SEEKING_CanGetDuration ? S_OK : S_FALSE; }
  HRESULT STDMETHODCALLTYPE IsFormatSupported(const GUID* f) override { return *f == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE; }
  HRESULT STDMETHODCALLTYPE QueryPreferredFormat(GUID* f) override { *f = TIME_FORMAT_MEDIA_TIME; return S_OK; }
  HRESULT STDMETHODCALLTYPE GetTimeFormat(GUID* f) override { *f = TIME_FORMAT_MEDIA_TIME; return S_OK; }
  HRESULT STDMETHODCALLTYPE IsUsingTimeFormat(const GUID* f) override { return *f == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE; }
  HRESULT STDMETHODCALLTYPE SetTimeFormat(const GUID*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetDuration(LONGLONG* d) override { *d = duration; return S_OK; }
  // No separate stop position is kept; the stop is the end of the stream.
  HRESULT STDMETHODCALLTYPE GetStopPosition(LONGLONG* s) override { *s = duration; return S_OK; }
  HRESULT STDMETHODCALLTYPE GetCurrentPosition(LONGLONG* c) override { *c = current; return S_OK; }
  HRESULT STDMETHODCALLTYPE ConvertTimeFormat(LONGLONG*, const GUID*, LONGLONG, const GUID*) override { return E_NOTIMPL; }
  // The flags are not consulted: *c is stored as an absolute position, and the stop argument is
  // ignored. A null c leaves the position as it was.
  HRESULT STDMETHODCALLTYPE SetPositions(LONGLONG* c, DWORD, LONGLONG*, DWORD) override {
    if (c) current = *c;
    return S_OK;
  }
  // Either pointer may be null when the caller wants only the other value.
  HRESULT STDMETHODCALLTYPE GetPositions(LONGLONG* c, LONGLONG* s) override {
    if (c) *c = current;
    if (s) *s = duration;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetAvailable(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetRate(double) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRate(double* r) override { *r = 1.0; return S_OK; }
  HRESULT STDMETHODCALLTYPE GetPreroll(LONGLONG* p) override { *p = 0; return S_OK; }

 private:
  CallLog* log_;
};

class SinkPin : public CBaseInputPin {
 public:
  SinkPin(FakeSink* filter, CCritSec* lock, HRESULT* phr, CallLog* log);

  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT SetMediaType(const CMediaType* mt) override;
  HRESULT CompleteConnect(IPin* pin) override;
  HRESULT BreakConnect() override;
  HRESULT Active() override;
  HRESULT Inactive() override;
  HRESULT STDMETHODCALLTYPE GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) override;
  HRESULT STDMETHODCALLTYPE GetAllocator(IMemAllocator** allocator) override;
  HRESULT STDMETHODCALLTYPE NotifyAllocator(IMemAllocator* allocator, BOOL read_only) override;
  HRESULT STDMETHODCALLTYPE Receive(IMediaSample* sample) override;
  HRESULT STDMETHODCALLTYPE EndOfStream() override;
  HRESULT STDMETHODCALLTYPE BeginFlush() override;
  HRESULT STDMETHODCALLTYPE EndFlush() override;

  // Holds its own copy of the bytes, because the sample's buffer goes back to the allocator and is
  // reused after delivery.
  struct Received {
    std::string bytes;
    REFERENCE_TIME start, stop;
    // Result of the sample's GetTime. Check it before using start and stop, which are filled in
    // only by that call.
    HRESULT time_result;
  };
  std::vector<Received> TakeReceived();
  // While blocking, Receive waits until Unblock (or a flush) lets it go.
  void Block();
  void Unblock();
  // Tests poll this to learn that a streaming thread has really reached the wait in Receive before
  // they flush or stop.
  int BlockedCount();
  IMemAllocator* Allocator() { return m_pAllocator; }

  TypePolicy types;
  ALLOCATOR_PROPERTIES requirements{0, 0, 0, 0};
  // While false, GetAllocatorRequirements answers E_NOTIMPL and the requirements field has no
  // effect.
  bool has_requirements = false;
  // While true, GetAllocator hands out null and VFW_E_NO_ALLOCATOR, so this pin offers no
  // allocator of its own.
  bool refuse_own_allocator = false;
  IMemAllocator* notified = nullptr;  // not AddRef'ed; compared only
  // Runs on across flushes and stops; neither resets it.
  int end_of_stream_count = 0;

 private:
  CallLog* log_;
  // Guards blocking_, blocked_ and received_, which the streaming thread and the test thread both
  // touch. It is separate from the filter's lock_.
  std::mutex mutex_;
  std::condition_variable cv_;
  bool blocking_ = false;
  int blocked_ = 0;
  std::vector<Received> received_;
};

class FakeSource : public test_support::OnePinFilter<SourcePin> {
 public:
  FakeSource(CallLog* log, HRESULT* phr) : OnePinFilter("FakeSource", CLSID_FakeSource, phr, log) {}
};

class FakeSink : public CBaseFilter {
 public:
  // Two input pins, so pin order can be observed.
  FakeSink(CallLog* log, HRESULT* phr);
  ~FakeSink() override;
  int GetPinCount() override { return 2; }
  // Index 0 is the first pin and 1 the second; any other index gives null.
  CBasePin* GetPin(int n) override { return n == 0 ? pin0_ : n == 1 ? pin1_ : nullptr; }
  // Typed access for tests. Unlike GetPin it does no range check: any index but 0 gives the second
  // pin.
  SinkPin* pin(int n) { return n == 0 ? pin0_ : pin1_; }

  static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);
  CallLog* log() { return log_; }

 private:
  // One lock serves the filter and both of its pins.
  CCritSec lock_;
  CallLog* log_;
  SinkPin* pin0_;
  SinkPin* pin1_;
};

}  // namespace dshow_fakes
