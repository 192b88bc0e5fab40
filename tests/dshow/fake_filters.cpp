/*
 * Supplies a source output pin and a sink input pin that hand most of their work to the DirectShow
 * base classes and note many of the calls in a CallLog, so a test can check their order. Media
 * types are settled from each pin's public TypePolicy. A sample goes from PushSample through the
 * base class Deliver to the connected sink's Receive, which copies its bytes and times into a list
 * guarded by the sink's mutex. Block can hold Receive at that point until Unblock, Inactive or
 * BeginFlush lets it go.
 */
#include "fake_filters.h"

#include <cstring>

namespace dshow_fakes {

namespace {

std::string Tag(const CMediaType* mt) {
  return std::to_string(mt->subtype.Data1);
}

// The stop_at check comes before the end-of-list check, so it can also answer for a position past
// the last type. With two types and stop_at 1, position 0 gives S_OK, 1 gives S_FALSE and 2 gives
// VFW_S_NO_MORE_ITEMS.
HRESULT Offer(const TypePolicy& t, int position, CMediaType* mt) {
  if (position < 0) return E_INVALIDARG;
  if (t.stop_at >= 0 && position == t.stop_at) return S_FALSE;
  if (position >= static_cast<int>(t.offered.size())) return VFW_S_NO_MORE_ITEMS;
  *mt = t.offered[static_cast<size_t>(position)];
  return S_OK;
}

// S_FALSE is a success code, so a caller has to compare the result with S_OK; SUCCEEDED would take
// a refusal for a match.
HRESULT Accept(const TypePolicy& t, const CMediaType* mt) {
  for (const CMediaType& a : t.accepted)
    if (a == *mt) return S_OK;
  return S_FALSE;
}

// Stands in when a FakeSink is built with a null log, as CreateInstance does, so log_ can be used
// without a null check.
CallLog g_unused_log;

}  // namespace

// ---------------------------------------------------------------------------

SourcePin::SourcePin(CBaseFilter* filter, CCritSec* lock, HRESULT* phr, CallLog* log)
    : CBaseOutputPin("SourcePin", filter, lock, phr, u"Out"), log_(log) {}

// IMediaSeeking is an extra base of this pin. The cast picks the right base subobject, and other
// interfaces are left to the base class.
HRESULT SourcePin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
  return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT SourcePin::CheckMediaType(const CMediaType* mt) {
  log_->Add("src.CheckMediaType " + Tag(mt));
  return Accept(types, mt);
}

HRESULT SourcePin::GetMediaType(int position, CMediaType* mt) { return Offer(types, position, mt); }

HRESULT SourcePin::SetMediaType(const CMediaType* mt) {
  // Taken before the base class call, so it shows whether the pin already had its peer when the
  // type was set.
  peer_seen_in_set_media_type = IsConnected() != FALSE;
  log_->Add("src.SetMediaType " + Tag(mt));
  return CBaseOutputPin::SetMediaType(mt);
}

HRESULT SourcePin::CheckConnect(IPin* pin) {
  log_->Add("src.CheckConnect");
  return CBaseOutputPin::CheckConnect(pin);
}

HRESULT SourcePin::CompleteConnect(IPin* pin) {
  log_->Add("src.CompleteConnect");
  // The injected failure returns before the base class runs, so its part of completing the
  // connection is skipped.
  if (fail_complete_connect) return E_FAIL;
  return CBaseOutputPin::CompleteConnect(pin);
}

HRESULT SourcePin::BreakConnect() {
  log_->Add("src.BreakConnect");
  return CBaseOutputPin::BreakConnect();
}

HRESULT SourcePin::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  log_->Add("src.DecideBufferSize");
  // Buffer size and prefix come from wanted, while alignment and count are raised to the request
  // if that is larger. For example {2, 256, 1, 0} with a request for 4 buffers aligned to 16
  // becomes {4, 256, 16, 0}.
  ALLOCATOR_PROPERTIES want = wanted;
  if (request->cbAlign > want.cbAlign) want.cbAlign = request->cbAlign;
  if (request->cBuffers > want.cBuffers) want.cBuffers = request->cBuffers;
  ALLOCATOR_PROPERTIES actual{};
  const HRESULT hr = allocator->SetProperties(&want, &actual);
  if (FAILED(hr)) return hr;
  // An allocator may succeed and still grant less than was asked, so the actual values decide.
  return actual.cBuffers < want.cBuffers || actual.cbBuffer < want.cbBuffer ? E_FAIL : S_OK;
}

HRESULT SourcePin::Active() {
  log_->Add("src.Active");
  return CBaseOutputPin::Active();
}

HRESULT SourcePin::Inactive() {
  log_->Add("src.Inactive");
  return CBaseOutputPin::Inactive();
}

HRESULT SourcePin::PushSample(const std::string& bytes, REFERENCE_TIME start, REFERENCE_TIME stop) {
  IMediaSample* sample = nullptr;
  HRESULT hr = GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
  if (FAILED(hr)) return hr;
  BYTE* data = nullptr;
  sample->GetPointer(&data);
  // Input longer than the buffer is cut: 300 bytes into a 256-byte buffer deliver the first 256.
  const LONG n = static_cast<LONG>(bytes.size()) < sample->GetSize() ? static_cast<LONG>(bytes.size()) : sample->GetSize();
  std::memcpy(data, bytes.data(), static_cast<size_t>(n));
  sample->SetActualDataLength(n);
  sample->SetTime(&start, &stop);
  hr = Deliver(sample);
  // Gives back the reference from GetDeliveryBuffer whether or not delivery worked. Without it the
  // buffer would not return to the allocator, and later pushes would run out of buffers.
  sample->Release();
  return hr;
}

// ---------------------------------------------------------------------------

SinkPin::SinkPin(FakeSink* filter, CCritSec* lock, HRESULT* phr, CallLog* log)
    : CBaseInputPin("SinkPin", filter, lock, phr, u"In"), log_(log) {}

HRESULT SinkPin::CheckMediaType(const CMediaType* mt) {
  log_->Add("sink.CheckMediaType " + Tag(mt));
  return Accept(types, mt);
}

HRESULT SinkPin::GetMediaType(int position, CMediaType* mt) { return Offer(types, position, mt); }

HRESULT SinkPin::SetMediaType(const CMediaType* mt) {
  log_->Add("sink.SetMediaType " + Tag(mt));
  return CBaseInputPin::SetMediaType(mt);
}

HRESULT SinkPin::CompleteConnect(IPin* pin) {
  log_->Add("sink.CompleteConnect");
  return CBaseInputPin::CompleteConnect(pin);
}

HRESULT SinkPin::BreakConnect() {
  log_->Add("sink.BreakConnect");
  return CBaseInputPin::BreakConnect();
}

HRESULT SinkPin::Active() {
  log_->Add(std::string("sink.Active ") + (this == static_cast<FakeSink*>(m_pFilter)->pin(0) ? "0" : "1"));
  return CBaseInputPin::Active();
}

HRESULT SinkPin::Inactive() {
  FILTER_STATE state;
  m_pFilter->GetState(0, &state);
  log_->Add(std::string("sink.Inactive ") + (this == static_cast<FakeSink*>(m_pFilter)->pin(0) ? "0" : "1") +
            " state " + std::to_string(state));
  // The wait in Receive has no timeout, so a streaming thread held there must be let go when the
  // pin stops.
  Unblock();
  return CBaseInputPin::Inactive();
}

HRESULT SinkPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) {
  if (!has_requirements) return E_NOTIMPL;
  *props = requirements;
  return S_OK;
}

HRESULT SinkPin::GetAllocator(IMemAllocator** allocator) {
  if (refuse_own_allocator) {
    *allocator = nullptr;
    return VFW_E_NO_ALLOCATOR;
  }
  return CBaseInputPin::GetAllocator(allocator);
}

HRESULT SinkPin::NotifyAllocator(IMemAllocator* allocator, BOOL read_only) {
  notified = allocator;
  return CBaseInputPin::NotifyAllocator(allocator, read_only);
}

HRESULT SinkPin::Receive(IMediaSample* sample) {
  HRESULT hr = CBaseInputPin::Receive(sample);
  // Anything but S_OK, including the success code S_FALSE, means the sample is not to be recorded.
  if (hr != S_OK) return hr;
  Received r;
  BYTE* data = nullptr;
  sample->GetPointer(&data);
  r.bytes.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(sample->GetActualDataLength()));
  r.time_result = sample->GetTime(&r.start, &r.stop);
  std::unique_lock<std::mutex> lock(mutex_);
  // If blocking_ is false, the wait below returns without giving up the mutex, so BlockedCount
  // does not see this increment.
  ++blocked_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return !blocking_; });
  --blocked_;
  if (IsFlushing()) return S_FALSE;  // a flush discards what was waiting
  received_.push_back(std::move(r));
  return S_OK;
}

HRESULT SinkPin::EndOfStream() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++end_of_stream_count;
  return S_OK;
}

HRESULT SinkPin::BeginFlush() {
  const HRESULT hr = CBaseInputPin::BeginFlush();
  // Follows the base class call so that a woken Receive already finds IsFlushing true and drops
  // its sample. It also has to precede the lock below, because Unblock takes the same
  // non-recursive mutex.
  Unblock();
  std::lock_guard<std::mutex> lock(mutex_);
  received_.clear();
  return hr;
}

HRESULT SinkPin::EndFlush() { return CBaseInputPin::EndFlush(); }

// Moving the vector out leaves received_ empty, so a second call returns only what arrived in
// between.
std::vector<SinkPin::Received> SinkPin::TakeReceived() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::move(received_);
}

void SinkPin::Block() {
  std::lock_guard<std::mutex> lock(mutex_);
  blocking_ = true;
}

void SinkPin::Unblock() {
  std::lock_guard<std::mutex> lock(mutex_);
  blocking_ = false;
  cv_.notify_all();
}

int SinkPin::BlockedCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return blocked_;
}

// ---------------------------------------------------------------------------

FakeSink::FakeSink(CallLog* log, HRESULT* phr)
    : CBaseFilter("FakeSink", nullptr, &lock_, CLSID_FakeSink, phr), log_(log ? log : &g_unused_log) {
  pin0_ = new SinkPin(this, &lock_, phr, log_);
  pin1_ = new SinkPin(this, &lock_, phr, log_);
}

// The filter owns both pins. They are deleted before lock_, which they share, because members are
// destroyed after this body.
FakeSink::~FakeSink() {
  delete pin1_;
  delete pin0_;
}

CUnknown* FakeSink::CreateInstance(IUnknown* outer, HRESULT* phr) {
  if (outer) {
    *phr = CLASS_E_NOAGGREGATION;
    return nullptr;
  }
  return new FakeSink(nullptr, phr);
}

}  // namespace dshow_fakes
