// The filter graph manager: filters and their names, direct connections,
// state changes downstream first, the event queue and completion.
#include "filter_graph.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <new>

#include "com/com.h"
#include "pin_util.h"
#include "win32/sync.h"
#include "win32/system.h"

namespace vav::host {

namespace {

// Enumerates a snapshot of the graph's filters (each AddRef'ed).
class FilterEnumerator : public CUnknown, public IEnumFilters {
 public:
  explicit FilterEnumerator(std::vector<IBaseFilter*> filters, size_t position = 0)
      : CUnknown("filter enumerator", nullptr), filters_(std::move(filters)), position_(position) {
    for (IBaseFilter* f : filters_) f->AddRef();
  }
  ~FilterEnumerator() override {
    for (IBaseFilter* f : filters_) f->Release();
  }
  DECLARE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IEnumFilters) return GetInterface(static_cast<IEnumFilters*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE Next(ULONG count, IBaseFilter** filters, ULONG* fetched) override {
    if (!filters) return E_POINTER;
    // With more than one slot the caller could not tell how many were filled without the count.
    if (count > 1 && !fetched) return E_INVALIDARG;
    ULONG n = 0;
    // With 3 filters and the position at 2, Next(2) hands out one filter, sets the count to 1 and
    // returns S_FALSE. Each filter handed out carries a reference the caller releases.
    while (n < count && position_ < filters_.size()) {
      filters[n] = filters_[position_++];
      filters[n]->AddRef();
      ++n;
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
    // position_ never passes the end, so this cannot wrap below zero. With one filter left,
    // Skip(3) moves to the end and returns S_FALSE.
    const size_t left = filters_.size() - position_;
    position_ += std::min<size_t>(count, left);
    return count <= left ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    position_ = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IEnumFilters** clone) override {
    if (!clone) return E_POINTER;
    // The copy goes on from the same position and takes its own references to the filters.
    auto* e = new (std::nothrow) FilterEnumerator(filters_, position_);
    if (!e) return E_OUTOFMEMORY;
    return e->NonDelegatingQueryInterface(IID_IEnumFilters, reinterpret_cast<void**>(clone));
  }

 private:
  std::vector<IBaseFilter*> filters_;
  size_t position_;
};

std::u16string NameOf(LPCWSTR name) { return name ? std::u16string(name) : std::u16string(); }

}  // namespace

FilterGraph::FilterGraph(IUnknown* outer, HRESULT* phr) : CUnknown("filter graph", outer, phr) {
  // Manual reset and unsignalled at first: Post sets it, and GetEvent resets it when the queue
  // runs empty, so it stays set while events are waiting.
  event_handle_ = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  if (!event_handle_ && phr) *phr = E_OUTOFMEMORY;
}

FilterGraph::~FilterGraph() {
  {
    CAutoLock lock(&lock_);
    // Stopping comes while the connections still exist, because the order of stopping is read from
    // them.
    StopLocked();
    // Each removal disconnects the filter first, so no two filters keep each
    // other alive through their pins.
    while (!filters_.empty()) RemoveFilterLocked(filters_.back().filter);
  }
  if (clock_) clock_->Release();
  if (event_handle_) CloseHandle(event_handle_);
  // Events never taken still own their texts.
  for (const Event& e : events_) FreeEventParams(e.code, e.param1, e.param2);
}

CUnknown* FilterGraph::CreateInstance(IUnknown* outer, HRESULT* phr) {
  auto* g = new (std::nothrow) FilterGraph(outer, phr);
  if (!g && phr) *phr = E_OUTOFMEMORY;
  return g;
}

HRESULT FilterGraph::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IFilterGraph) return GetInterface(static_cast<IFilterGraph*>(this), ppv);
  if (riid == IID_IGraphBuilder) return GetInterface(static_cast<IGraphBuilder*>(this), ppv);
  if (riid == IID_IMediaControl) return GetInterface(static_cast<IMediaControl*>(this), ppv);
  // IMediaEventEx extends IMediaEvent, so one interface pointer answers both.
  if (riid == IID_IMediaEvent || riid == IID_IMediaEventEx)
    return GetInterface(static_cast<IMediaEventEx*>(this), ppv);
  if (riid == IID_IMediaFilter || riid == IID_IPersist) return GetInterface(static_cast<IMediaFilter*>(this), ppv);
  if (riid == IID_IMediaEventSink) return GetInterface(static_cast<IMediaEventSink*>(this), ppv);
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// ---------------------------------------------------------------------------
// Filters

bool FilterGraph::ContainsLocked(IBaseFilter* filter) const {
  // Methods ending in Locked expect the caller to hold lock_. The lock can be taken again by the
  // same thread, and this class relies on that: RenderFile holds it while it calls
  // AddSourceFilter, which leads to AddFilter.
  return std::any_of(filters_.begin(), filters_.end(), [&](const Entry& e) { return e.filter == filter; });
}

HRESULT FilterGraph::AddFilter(IBaseFilter* filter, LPCWSTR name) {
  if (!filter) return E_POINTER;
  CAutoLock lock(&lock_);
  // The same filter twice is an error, unlike a second filter with the same name, which gets a
  // number below.
  if (ContainsLocked(filter)) return VFW_E_DUPLICATE_NAME;
  std::u16string wanted = NameOf(name);
  if (wanted.empty()) wanted = u"Filter";
  // Names are kept shorter than FILTER_INFO holds, with room for a number
  // (RenderFile names the source after its path, which may be long).
  constexpr size_t kRoom = MAX_FILTER_NAME - 1 - 5;
  // MAX_FILTER_NAME is 128, so 122 characters remain: 122, plus 5 for a suffix such as " 0001",
  // plus the terminator make exactly 128.
  if (wanted.size() > kRoom) wanted.resize(kRoom);
  auto taken = [&](const std::u16string& n) {
    return std::any_of(filters_.begin(), filters_.end(), [&](const Entry& e) { return e.name == n; });
  };
  std::u16string unique = wanted;
  HRESULT result = S_OK;
  // A second "Mux" becomes "Mux 0001" and a third "Mux 0002". The limit of 9999 keeps the suffix
  // at the five characters reserved for it. The changed name is reported with a success code.
  for (int i = 1; taken(unique); ++i) {
    if (i > 9999) return VFW_E_DUPLICATE_NAME;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, " %04d", i);
    unique = wanted + vav::win32::Utf8ToUtf16(suffix);
    result = VFW_S_DUPLICATE_NAME;
  }
  // The filter is listed and referenced only after it has agreed to join, so a refusal leaves the
  // graph as it was.
  const HRESULT hr = filter->JoinFilterGraph(this, unique.c_str());
  if (FAILED(hr)) return hr;
  filter->AddRef();
  filters_.push_back({filter, unique});
  return result;
}

HRESULT FilterGraph::RemoveFilter(IBaseFilter* filter) {
  if (!filter) return E_POINTER;
  CAutoLock lock(&lock_);
  return RemoveFilterLocked(filter);
}

HRESULT FilterGraph::RemoveFilterLocked(IBaseFilter* filter) {
  auto it = std::find_if(filters_.begin(), filters_.end(), [&](const Entry& e) { return e.filter == filter; });
  if (it == filters_.end()) return VFW_E_NOT_FOUND;
  // The filter is stopped before its pins come apart, so that it is not streaming through a
  // connection that is being broken.
  if (state_ != State_Stopped) filter->Stop();
  // Both sides of every connection are broken before the filter leaves.
  for (IPin* pin : PinsOf(filter)) {
    // ConnectedTo gives a counted reference to the peer, and PinsOf one to each pin; both are
    // released in this loop.
    IPin* peer = nullptr;
    if (SUCCEEDED(pin->ConnectedTo(&peer)) && peer) {
      peer->Disconnect();
      peer->Release();
    }
    pin->Disconnect();
    pin->Release();
  }
  filter->JoinFilterGraph(nullptr, nullptr);
  filters_.erase(it);
  {
    std::lock_guard<std::mutex> guard(events_lock_);
    // A removed renderer will not report its end any more, so completion must not wait for it.
    pending_renderers_.erase(filter);
  }
  // Last, because this may be the final reference and the steps above still use the filter.
  filter->Release();
  return S_OK;
}

HRESULT FilterGraph::EnumFilters(IEnumFilters** filters) {
  if (!filters) return E_POINTER;
  std::vector<IBaseFilter*> list;
  {
    CAutoLock lock(&lock_);
    for (const Entry& e : filters_) list.push_back(e.filter);
  }
  auto* e = new (std::nothrow) FilterEnumerator(std::move(list));
  if (!e) return E_OUTOFMEMORY;
  return e->NonDelegatingQueryInterface(IID_IEnumFilters, reinterpret_cast<void**>(filters));
}

HRESULT FilterGraph::FindFilterByName(LPCWSTR name, IBaseFilter** filter) {
  if (!name || !filter) return E_POINTER;
  *filter = nullptr;
  CAutoLock lock(&lock_);
  for (const Entry& e : filters_) {
    // An exact comparison, case included, with the name as AddFilter stored it, possibly shortened
    // or numbered.
    if (e.name == name) {
      *filter = e.filter;
      e.filter->AddRef();
      return S_OK;
    }
  }
  return VFW_E_NOT_FOUND;
}

// ---------------------------------------------------------------------------
// Connections

HRESULT FilterGraph::ConnectDirect(IPin* out, IPin* in, const AM_MEDIA_TYPE* mt) {
  if (!out || !in) return E_POINTER;
  CAutoLock lock(&lock_);
  if (state_ != State_Stopped) return VFW_E_NOT_STOPPED;
  PIN_DIRECTION dir_out, dir_in;
  if (FAILED(out->QueryDirection(&dir_out)) || FAILED(in->QueryDirection(&dir_in))) return E_FAIL;
  if (dir_out != PINDIR_OUTPUT || dir_in != PINDIR_INPUT) return VFW_E_INVALID_DIRECTION;
  IBaseFilter* out_filter = FilterOfPin(out);
  IBaseFilter* in_filter = FilterOfPin(in);
  // Both filters must belong to this graph, since starting and stopping only reach filters in its
  // list. The pointers serve for comparison alone, so their references go back before the result
  // is used.
  const bool inside = out_filter && in_filter && ContainsLocked(out_filter) && ContainsLocked(in_filter);
  if (out_filter) out_filter->Release();
  if (in_filter) in_filter->Release();
  if (!inside) return VFW_E_NOT_IN_GRAPH;
  return out->Connect(in, mt);
}

// No filter is ever put in between: the two pins agree on a type directly or the call fails.
HRESULT FilterGraph::Connect(IPin* out, IPin* in) { return ConnectDirect(out, in, nullptr); }

HRESULT FilterGraph::Reconnect(IPin* pin) {
  if (!pin) return E_POINTER;
  CAutoLock lock(&lock_);
  IPin* peer = nullptr;
  if (FAILED(pin->ConnectedTo(&peer)) || !peer) return VFW_E_NOT_CONNECTED;
  PIN_DIRECTION dir;
  pin->QueryDirection(&dir);
  IPin* out = dir == PINDIR_OUTPUT ? pin : peer;
  IPin* in = dir == PINDIR_OUTPUT ? peer : pin;
  // Own references keep both pins alive while they are apart, as disconnecting drops the
  // references they hold to each other. The one from ConnectedTo is then no longer needed.
  out->AddRef();
  in->AddRef();
  peer->Release();
  // Both sides break, then the pair agrees on a type again: a filter asks for
  // this when its own type changed, so the old type is not offered.
  HRESULT hr = out->Disconnect();
  if (SUCCEEDED(hr)) hr = in->Disconnect();
  if (SUCCEEDED(hr)) hr = out->Connect(in, nullptr);
  out->Release();
  in->Release();
  return hr;
}

HRESULT FilterGraph::Disconnect(IPin* pin) {
  if (!pin) return E_POINTER;
  // Only the given pin is told. To break both sides the caller repeats this for the peer, as
  // RemoveFilterLocked does.
  return pin->Disconnect();
}

HRESULT FilterGraph::SetDefaultSyncSource() {
  // The graph has no clock of its own: it runs as fast as the filters go.
  return SetSyncSource(nullptr);
}

HRESULT FilterGraph::Render(IPin* out) {
  if (!out) return E_POINTER;
  CAutoLock lock(&lock_);
  return RenderLocked(out);
}

// Ends an output pin in a null renderer chosen by the first major type the pin offers. Video and
// audio are accepted, anything else is refused, and no decoder is looked for.
HRESULT FilterGraph::RenderLocked(IPin* out) {
  if (state_ != State_Stopped) return VFW_E_NOT_STOPPED;
  PIN_DIRECTION dir;
  if (FAILED(out->QueryDirection(&dir)) || dir != PINDIR_OUTPUT) return VFW_E_INVALID_DIRECTION;
  IPin* peer = nullptr;
  if (SUCCEEDED(out->ConnectedTo(&peer)) && peer) {
    peer->Release();
    return VFW_E_ALREADY_CONNECTED;
  }
  GUID major = GUID_NULL;
  if (!FirstMajorType(out, &major)) return VFW_E_NO_TYPES;
  const bool video = major == MEDIATYPE_Video;
  if (!video && major != MEDIATYPE_Audio) return VFW_E_CANNOT_RENDER;
  HRESULT hr = S_OK;
  NullRenderer* renderer = new (std::nothrow)
      NullRenderer(video ? NullRenderer::Kind::Video : NullRenderer::Kind::Audio, nullptr, &hr);
  if (!renderer) return E_OUTOFMEMORY;
  // This reference spans the whole attempt. At the end the graph's own reference keeps a connected
  // renderer alive, while one that failed goes away with the release below.
  renderer->NonDelegatingAddRef();
  if (SUCCEEDED(hr)) hr = AddFilter(renderer, video ? u"Video Renderer" : u"Audio Renderer");
  if (SUCCEEDED(hr)) {
    hr = out->Connect(renderer->GetPin(0), nullptr);
    // A renderer that could not be connected is taken out again, so a failed call adds nothing to
    // the graph.
    if (FAILED(hr)) RemoveFilterLocked(renderer);
  }
  renderer->NonDelegatingRelease();
  // A second video pin gets "Video Renderer 0001" and a duplicate-name success code from
  // AddFilter; callers here see plain S_OK.
  return FAILED(hr) ? hr : S_OK;
}

HRESULT FilterGraph::AddSourceFilter(LPCWSTR file, LPCWSTR filter_name, IBaseFilter** filter) {
  if (!file || !filter) return E_POINTER;
  *filter = nullptr;
  IBaseFilter* source = nullptr;
  HRESULT hr = CreateFileSource(vav::win32::Utf16ToUtf8(file), &source);
  if (FAILED(hr)) return hr;
  // Without a name the source is called after its path, which AddFilter may shorten.
  hr = AddFilter(source, filter_name ? filter_name : file);
  if (FAILED(hr)) {
    source->Release();
    return hr;
  }
  *filter = source;
  return S_OK;
}

// Adds a source for the file and tries to render each of its output pins. One pin's failure does
// not stop the others. The second argument is ignored.
HRESULT FilterGraph::RenderFile(LPCWSTR file, LPCWSTR) {
  if (!file) return E_POINTER;
  CAutoLock lock(&lock_);
  if (state_ != State_Stopped) return VFW_E_NOT_STOPPED;
  IBaseFilter* source = nullptr;
  HRESULT hr = AddSourceFilter(file, nullptr, &source);
  if (FAILED(hr)) return hr;
  int rendered = 0, failed = 0;
  HRESULT first_failure = S_OK;
  for (IPin* pin : PinsOf(source)) {
    PIN_DIRECTION dir;
    if (SUCCEEDED(pin->QueryDirection(&dir)) && dir == PINDIR_OUTPUT) {
      const HRESULT r = RenderLocked(pin);
      if (SUCCEEDED(r)) {
        ++rendered;
      } else {
        ++failed;
        // first_failure starts as a success code, so this keeps the first error and ignores the
        // later ones.
        if (SUCCEEDED(first_failure)) first_failure = r;
      }
    }
    pin->Release();
  }
  // With three outputs of which one fails, the result is VFW_S_PARTIAL_RENDER and the graph is
  // kept. If none succeeds, the source is removed and the first error returned, or
  // VFW_E_CANNOT_RENDER when there was no output pin to try.
  if (rendered == 0) {
    RemoveFilterLocked(source);
    hr = FAILED(first_failure) ? first_failure : VFW_E_CANNOT_RENDER;
  } else {
    hr = failed ? VFW_S_PARTIAL_RENDER : S_OK;
  }
  source->Release();
  return hr;
}

HRESULT FilterGraph::SetLogFile(DWORD_PTR) { return S_OK; }
HRESULT FilterGraph::Abort() { return S_OK; }
HRESULT FilterGraph::ShouldOperationContinue() { return S_OK; }

// ---------------------------------------------------------------------------
// State

std::vector<IBaseFilter*> FilterGraph::DownstreamFirstLocked() const {
  // Depth-first along the output connections; a filter is listed after
  // everything it feeds, so the order is sinks first and sources last.
  std::vector<IBaseFilter*> order;
  // For source to mux to writer the result is writer, mux, source, whichever was added first. The
  // pointers are not counted: they rely on the references in filters_ and so on lock_ staying
  // held.
  std::set<IBaseFilter*> seen;
  std::function<void(IBaseFilter*)> visit = [&](IBaseFilter* f) {
    // A filter reached over two paths is listed once, and a loop in the connections cannot recurse
    // forever.
    if (!seen.insert(f).second) return;
    for (IPin* pin : PinsOf(f)) {
      PIN_DIRECTION dir;
      IPin* peer = nullptr;
      if (SUCCEEDED(pin->QueryDirection(&dir)) && dir == PINDIR_OUTPUT && SUCCEEDED(pin->ConnectedTo(&peer)) &&
          peer) {
        IBaseFilter* next = FilterOfPin(peer);
        peer->Release();
        if (next) {
          // A connection may lead to a filter outside the graph; that one is not followed or
          // controlled.
          if (ContainsLocked(next)) visit(next);
          next->Release();
        }
      }
      pin->Release();
    }
    order.push_back(f);
  };
  // Starting from every entry also picks up filters that have no connections.
  for (const Entry& e : filters_) visit(e.filter);
  return order;
}

std::vector<IBaseFilter*> FilterGraph::RenderersLocked() const {
  std::vector<IBaseFilter*> renderers;
  for (const Entry& e : filters_) {
    bool connected_input = false, output = false;
    for (IPin* pin : PinsOf(e.filter)) {
      PIN_DIRECTION dir;
      if (SUCCEEDED(pin->QueryDirection(&dir))) {
        if (dir == PINDIR_OUTPUT) {
          output = true;
        } else {
          IPin* peer = nullptr;
          if (SUCCEEDED(pin->ConnectedTo(&peer)) && peer) {
            connected_input = true;
            peer->Release();
          }
        }
      }
      pin->Release();
    }
    // A renderer has a connected input and no output pin at all, connected or not. A sink nobody
    // feeds is left out, since it would never report an end and completion would wait for it in
    // vain.
    if (connected_input && !output) renderers.push_back(e.filter);
  }
  return renderers;
}

void FilterGraph::ArmCompletion(const std::vector<IBaseFilter*>& renderers) {
  // Has to run before the filters start, because a short stream can reach its end while the graph
  // is still pausing.
  std::lock_guard<std::mutex> guard(events_lock_);
  pending_renderers_ = std::set<IBaseFilter*>(renderers.begin(), renderers.end());
  complete_posted_ = false;
  running_ = true;
}

HRESULT FilterGraph::PauseLocked() {
  // Only a start from Stopped arms completion. Doing it again on a pause in mid-run would bring
  // back renderers that have already reported.
  if (state_ == State_Stopped) ArmCompletion(RenderersLocked());
  // Sinks go first, so each filter is ready to receive before the one feeding it starts to send.
  for (IBaseFilter* f : DownstreamFirstLocked()) {
    const HRESULT hr = f->Pause();
    if (FAILED(hr)) {
      // Filters paused before the failure are stopped again, so the graph does not stay half
      // started.
      StopLocked();
      return hr;
    }
  }
  state_ = State_Paused;
  return S_OK;
}

// There is no early return when state_ already says Stopped: PauseLocked calls this after a
// failure, when some filters are paused and state_ has not changed yet.
HRESULT FilterGraph::StopLocked() {
  HRESULT result = S_OK;
  {
    std::lock_guard<std::mutex> guard(events_lock_);
    // Cleared before the filters stop, so that with default handling a late end of stream does not
    // post a completion.
    running_ = false;
  }
  for (IBaseFilter* f : DownstreamFirstLocked()) {
    const HRESULT hr = f->Stop();
    // Each filter is stopped even after one fails; the first failure is what the caller gets.
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  state_ = State_Stopped;
  return result;
}

HRESULT FilterGraph::Run() { return Run(REFERENCE_TIME{0}); }

HRESULT FilterGraph::Run(REFERENCE_TIME start) {
  CAutoLock lock(&lock_);
  if (state_ == State_Running) return S_OK;
  // Filters go through Paused before they run, so a stopped graph takes both steps here.
  if (state_ == State_Stopped) {
    const HRESULT hr = PauseLocked();
    if (FAILED(hr)) return hr;
  }
  for (IBaseFilter* f : DownstreamFirstLocked()) {
    const HRESULT hr = f->Run(start);
    if (FAILED(hr)) {
      StopLocked();
      return hr;
    }
  }
  state_ = State_Running;
  bool nothing_to_wait_for;
  {
    std::lock_guard<std::mutex> guard(events_lock_);
    // Only read under the lock, as Notify takes events_lock_ itself and a std::mutex cannot be
    // taken twice by one thread. If the renderers all reported during the pause, complete_posted_
    // is set and nothing is sent again.
    nothing_to_wait_for = pending_renderers_.empty() && !complete_posted_;
  }
  // A graph without renderers has nothing to wait for.
  if (nothing_to_wait_for) Notify(EC_COMPLETE, S_OK, 0);
  return S_OK;
}

HRESULT FilterGraph::Pause() {
  CAutoLock lock(&lock_);
  return PauseLocked();
}

HRESULT FilterGraph::Stop() {
  CAutoLock lock(&lock_);
  return StopLocked();
}

// Stops at once, without waiting for the graph to be ready.
HRESULT FilterGraph::StopWhenReady() { return Stop(); }

HRESULT FilterGraph::GetState(LONG, OAFilterState* state) {
  if (!state) return E_POINTER;
  // The timeout is not used: the call waits for lock_ and returns the state the last change left
  // behind.
  CAutoLock lock(&lock_);
  *state = state_;
  return S_OK;
}

HRESULT FilterGraph::GetState(DWORD, FILTER_STATE* state) {
  if (!state) return E_POINTER;
  CAutoLock lock(&lock_);
  *state = state_;
  return S_OK;
}

HRESULT FilterGraph::RenderFile(BSTR file) { return RenderFile(static_cast<LPCWSTR>(file), nullptr); }

HRESULT FilterGraph::AddSourceFilter(BSTR file, IUnknown** filter) {
  if (!filter) return E_POINTER;
  IBaseFilter* f = nullptr;
  // On failure f stays null, so the caller's pointer is cleared too.
  const HRESULT hr = AddSourceFilter(static_cast<LPCWSTR>(file), nullptr, &f);
  *filter = f;
  return hr;
}

HRESULT FilterGraph::get_FilterCollection(IUnknown** collection) {
  if (collection) *collection = nullptr;
  return E_NOTIMPL;
}
HRESULT FilterGraph::get_RegFilterCollection(IUnknown** collection) {
  if (collection) *collection = nullptr;
  return E_NOTIMPL;
}

HRESULT FilterGraph::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = CLSID_FilterGraph;
  return S_OK;
}

HRESULT FilterGraph::SetSyncSource(IReferenceClock* clock) {
  CAutoLock lock(&lock_);
  // The new clock is referenced before the old one is released, so setting the same clock again
  // cannot destroy it.
  if (clock) clock->AddRef();
  if (clock_) clock_->Release();
  clock_ = clock;
  return S_OK;
}

HRESULT FilterGraph::GetSyncSource(IReferenceClock** clock) {
  if (!clock) return E_POINTER;
  CAutoLock lock(&lock_);
  *clock = clock_;
  if (clock_) clock_->AddRef();
  return S_OK;
}

// ---------------------------------------------------------------------------
// Events

void FilterGraph::Post(LONG code, LONG_PTR param1, LONG_PTR param2) {
  // The caller holds events_lock_. The event handle wakes those waiting through GetEventHandle,
  // the condition variable those inside GetEvent.
  events_.push_back({code, param1, param2});
  SetEvent(event_handle_);
  events_cv_.notify_all();
}

HRESULT FilterGraph::Notify(LONG code, LONG_PTR param1, LONG_PTR param2) {
  // Takes events_lock_ but not lock_, so a streaming thread can report while another thread holds
  // lock_ and waits in a filter's Stop.
  std::lock_guard<std::mutex> guard(events_lock_);
  // With default handling cancelled, each renderer's EC_COMPLETE is queued as it arrives.
  if (code != EC_COMPLETE || !default_complete_) {
    Post(code, param1, param2);
    return S_OK;
  }
  // Default handling: one EC_COMPLETE once every renderer of the run reported.
  if (param2) pending_renderers_.erase(reinterpret_cast<IBaseFilter*>(param2));
  // With renderers A and B, the report from A leaves B pending and posts nothing; the report from
  // B empties the set and posts one event. complete_posted_ keeps further reports in the same run
  // from posting another.
  if (running_ && pending_renderers_.empty() && !complete_posted_) {
    complete_posted_ = true;
    Post(EC_COMPLETE, S_OK, 0);
  }
  return S_OK;
}

HRESULT FilterGraph::GetEventHandle(OAEVENT* handle) {
  // The handle stays the graph's, which closes it in its destructor; the caller must not close it.
  if (!handle) return E_POINTER;
  *handle = reinterpret_cast<OAEVENT>(event_handle_);
  return S_OK;
}

HRESULT FilterGraph::GetEvent(LONG* code, LONG_PTR* param1, LONG_PTR* param2, LONG timeout_ms) {
  if (!code || !param1 || !param2) return E_POINTER;
  std::unique_lock<std::mutex> guard(events_lock_);
  auto ready = [&] { return !events_.empty(); };
  // INFINITE arrives as -1 in a LONG, hence the cast. Zero and other negative values do not wait
  // and just look at the queue.
  if (static_cast<DWORD>(timeout_ms) == INFINITE) {
    events_cv_.wait(guard, ready);
  } else if (timeout_ms > 0) {
    events_cv_.wait_for(guard, std::chrono::milliseconds(timeout_ms), ready);
  }
  // The queue decides, not the result of the wait, so all three ways of waiting end in the same
  // check.
  if (events_.empty()) {
    *code = 0;
    *param1 = *param2 = 0;
    return E_ABORT;
  }
  // The parameters now belong to the caller, who passes them to FreeEventParams when done.
  const Event e = events_.front();
  events_.pop_front();
  // Done under events_lock_, so the reset cannot wipe out the signal of an event posted at the
  // same moment.
  if (events_.empty()) ResetEvent(event_handle_);
  *code = e.code;
  *param1 = e.param1;
  *param2 = e.param2;
  return S_OK;
}

HRESULT FilterGraph::WaitForCompletion(LONG timeout_ms, LONG* code) {
  if (!code) return E_POINTER;
  *code = 0;
  const bool forever = static_cast<DWORD>(timeout_ms) == INFINITE;
  // One deadline covers the whole call, so other events do not extend it: with 1000 ms and an
  // unrelated event after 400, the next wait gets 600.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(forever ? 0 : timeout_ms);
  for (;;) {
    LONG left = INFINITE;
    if (!forever) {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      // A deadline already passed becomes 0, which still takes an event that is waiting in the
      // queue.
      left = static_cast<LONG>(std::max<int64_t>(ms, 0));
    }
    LONG c;
    LONG_PTR p1, p2;
    // On a timeout the caller's code stays at the 0 set above.
    if (GetEvent(&c, &p1, &p2, left) != S_OK) return E_ABORT;
    FreeEventParams(c, p1, p2);  // the events passed over are consumed
    if (c == EC_COMPLETE || c == EC_ERRORABORT || c == EC_USERABORT) {
      *code = c;
      return S_OK;
    }
  }
}

HRESULT FilterGraph::CancelDefaultHandling(LONG code) {
  // EC_COMPLETE is the one event with default handling here, so for other codes there is nothing
  // to switch and S_FALSE says so.
  if (code != EC_COMPLETE) return S_FALSE;
  std::lock_guard<std::mutex> guard(events_lock_);
  default_complete_ = false;
  return S_OK;
}

HRESULT FilterGraph::RestoreDefaultHandling(LONG code) {
  if (code != EC_COMPLETE) return S_FALSE;
  std::lock_guard<std::mutex> guard(events_lock_);
  default_complete_ = true;
  return S_OK;
}

HRESULT FilterGraph::FreeEventParams(LONG code, LONG_PTR param1, LONG_PTR param2) {
  // For this event both parameters point to texts from the COM allocator, so whoever posts it must
  // allocate them with CoTaskMemAlloc. Parameters of other events are plain values to this class.
  if (code == EC_OLE_EVENT) {
    CoTaskMemFree(reinterpret_cast<void*>(param1));
    CoTaskMemFree(reinterpret_cast<void*>(param2));
  }
  return S_OK;
}
HRESULT FilterGraph::SetNotifyWindow(OAHWND, LONG, LONG_PTR) { return S_OK; }
HRESULT FilterGraph::SetNotifyFlags(LONG flags) {
  // Kept for GetNotifyFlags.
  notify_flags_ = flags;
  return S_OK;
}
HRESULT FilterGraph::GetNotifyFlags(LONG* flags) {
  if (!flags) return E_POINTER;
  *flags = notify_flags_;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Seeking

HRESULT FilterGraph::Collect(HRESULT (*get)(IMediaSeeking*, LONGLONG*), Reduce how, LONGLONG* out) {
  // Asks each renderer that supports seeking and reduces the answers to one. Renderers without the
  // interface, or whose call fails, are passed over.
  if (!out) return E_POINTER;
  CAutoLock lock(&lock_);
  bool any = false;
  for (IBaseFilter* f : RenderersLocked()) {
    IMediaSeeking* seeking = nullptr;
    if (FAILED(f->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking))) || !seeking) continue;
    LONGLONG value = 0;
    // The first answer is taken as it is, as *out holds nothing usable before. Durations of 100
    // and 120 then give 120 with Max, positions of 40 and 35 give 35 with Min.
    if (SUCCEEDED(get(seeking, &value))) {
      *out = !any ? value : how == Reduce::Max ? std::max(*out, value) : std::min(*out, value);
      any = true;
    }
    seeking->Release();
  }
  // If no renderer answers, *out is left untouched.
  return any ? S_OK : E_NOTIMPL;
}

HRESULT FilterGraph::GetDuration(LONGLONG* duration) {
  return Collect([](IMediaSeeking* s, LONGLONG* v) { return s->GetDuration(v); }, Reduce::Max, duration);
}
HRESULT FilterGraph::GetStopPosition(LONGLONG* stop) {
  return Collect([](IMediaSeeking* s, LONGLONG* v) { return s->GetStopPosition(v); }, Reduce::Max, stop);
}
HRESULT FilterGraph::GetCurrentPosition(LONGLONG* current) {
  // The smallest position is the one all answering renderers have reached.
  return Collect([](IMediaSeeking* s, LONGLONG* v) { return s->GetCurrentPosition(v); }, Reduce::Min, current);
}
}  // namespace vav::host
