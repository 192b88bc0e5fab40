// The filter graph manager (internal header).
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/host.h"
#include "media_time_seeking.h"

namespace vav::host {

// Keeps a list of filters, moves them together between stopped, paused and running, and queues the
// events they raise until the application collects them. The filter list and state are guarded by
// lock_, the event queue and completion bookkeeping by events_lock_, so a streaming thread can
// report an event while a control call holds lock_. One override of Stop or Pause answers both
// IMediaControl and IMediaFilter, whereas Run and GetState need an overload for each.
// MediaTimeSeeking supplies the fixed seeking answers, and the graph adds duration, stop and
// current position.
class FilterGraph : public CUnknown,
                    public IGraphBuilder,
                    public IMediaControl,
                    public IMediaEventEx,
                    public IMediaFilter,
                    public IMediaEventSink,
                    public MediaTimeSeeking {
 public:
  FilterGraph(IUnknown* outer, HRESULT* phr);
  ~FilterGraph() override;
  static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);

  // Gives the many interface bases one shared QueryInterface, AddRef and Release, which forward to
  // the owner: the outer object when aggregated, otherwise this object.
  DECLARE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IFilterGraph
  HRESULT STDMETHODCALLTYPE AddFilter(IBaseFilter* filter, LPCWSTR name) override;
  HRESULT STDMETHODCALLTYPE RemoveFilter(IBaseFilter* filter) override;
  HRESULT STDMETHODCALLTYPE EnumFilters(IEnumFilters** filters) override;
  HRESULT STDMETHODCALLTYPE FindFilterByName(LPCWSTR name, IBaseFilter** filter) override;
  HRESULT STDMETHODCALLTYPE ConnectDirect(IPin* out, IPin* in, const AM_MEDIA_TYPE* mt) override;
  HRESULT STDMETHODCALLTYPE Reconnect(IPin* pin) override;
  HRESULT STDMETHODCALLTYPE Disconnect(IPin* pin) override;
  HRESULT STDMETHODCALLTYPE SetDefaultSyncSource() override;
  // IGraphBuilder
  HRESULT STDMETHODCALLTYPE Connect(IPin* out, IPin* in) override;
  HRESULT STDMETHODCALLTYPE Render(IPin* out) override;
  HRESULT STDMETHODCALLTYPE RenderFile(LPCWSTR file, LPCWSTR playlist) override;
  HRESULT STDMETHODCALLTYPE AddSourceFilter(LPCWSTR file, LPCWSTR filter_name, IBaseFilter** filter) override;
  HRESULT STDMETHODCALLTYPE SetLogFile(DWORD_PTR file) override;
  HRESULT STDMETHODCALLTYPE Abort() override;
  HRESULT STDMETHODCALLTYPE ShouldOperationContinue() override;
  // IMediaControl (Stop and Pause also serve IMediaFilter)
  HRESULT STDMETHODCALLTYPE Run() override;
  HRESULT STDMETHODCALLTYPE Pause() override;
  HRESULT STDMETHODCALLTYPE Stop() override;
  // The two GetState overloads are told apart by the type of the state pointer, so a bare nullptr
  // does not select one by itself.
  HRESULT STDMETHODCALLTYPE GetState(LONG timeout_ms, OAFilterState* state) override;
  HRESULT STDMETHODCALLTYPE RenderFile(BSTR file) override;
  HRESULT STDMETHODCALLTYPE AddSourceFilter(BSTR file, IUnknown** filter) override;
  HRESULT STDMETHODCALLTYPE get_FilterCollection(IUnknown** collection) override;
  HRESULT STDMETHODCALLTYPE get_RegFilterCollection(IUnknown** collection) override;
  HRESULT STDMETHODCALLTYPE StopWhenReady() override;
  // IMediaEvent, IMediaEventEx
  HRESULT STDMETHODCALLTYPE GetEventHandle(OAEVENT* handle) override;
  HRESULT STDMETHODCALLTYPE GetEvent(LONG* code, LONG_PTR* param1, LONG_PTR* param2, LONG timeout_ms) override;
  HRESULT STDMETHODCALLTYPE WaitForCompletion(LONG timeout_ms, LONG* code) override;
  HRESULT STDMETHODCALLTYPE CancelDefaultHandling(LONG code) override;
  HRESULT STDMETHODCALLTYPE RestoreDefaultHandling(LONG code) override;
  // Event parameters can carry a BSTR or an interface reference, so a caller of GetEvent passes
  // the same three values here once it has finished with them.
  HRESULT STDMETHODCALLTYPE FreeEventParams(LONG code, LONG_PTR param1, LONG_PTR param2) override;
  HRESULT STDMETHODCALLTYPE SetNotifyWindow(OAHWND window, LONG message, LONG_PTR instance) override;
  HRESULT STDMETHODCALLTYPE SetNotifyFlags(LONG flags) override;
  HRESULT STDMETHODCALLTYPE GetNotifyFlags(LONG* flags) override;
  // IMediaFilter
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* clsid) override;
  HRESULT STDMETHODCALLTYPE Run(REFERENCE_TIME start) override;
  HRESULT STDMETHODCALLTYPE GetState(DWORD timeout_ms, FILTER_STATE* state) override;
  HRESULT STDMETHODCALLTYPE SetSyncSource(IReferenceClock* clock) override;
  HRESULT STDMETHODCALLTYPE GetSyncSource(IReferenceClock** clock) override;
  // IMediaEventSink
  HRESULT STDMETHODCALLTYPE Notify(LONG code, LONG_PTR param1, LONG_PTR param2) override;
  // IMediaSeeking: answered from the renderers' own seeking (longest duration,
  // least advanced current position); no seeking.
  HRESULT STDMETHODCALLTYPE GetDuration(LONGLONG* duration) override;
  HRESULT STDMETHODCALLTYPE GetStopPosition(LONGLONG* stop) override;
  HRESULT STDMETHODCALLTYPE GetCurrentPosition(LONGLONG* current) override;

 private:
  struct Entry {
    // A plain pointer, so copying an Entry does not add a reference; whoever erases the entry must
    // see that its one reference is released exactly once.
    IBaseFilter* filter;  // one reference held
    std::u16string name;
  };
  struct Event {
    LONG code;
    LONG_PTR param1, param2;
  };

  // This method is const and lock_ is not mutable, so it cannot take the lock itself; the caller
  // must hold lock_ while filters_ is read. The same goes for the two const helpers below.
  bool ContainsLocked(IBaseFilter* filter) const;
  // Changing state from the renderers upwards means that a receiver is ready before a source
  // pushes its first sample, and that a stopping renderer lets go of an upstream thread blocked in
  // delivery.
  std::vector<IBaseFilter*> DownstreamFirstLocked() const;
  std::vector<IBaseFilter*> RenderersLocked() const;
  HRESULT StopLocked();
  HRESULT PauseLocked();
  HRESULT RemoveFilterLocked(IBaseFilter* filter);
  HRESULT RenderLocked(IPin* out);
  void Post(LONG code, LONG_PTR param1, LONG_PTR param2);
  // Which renderers must report completion in this run.
  void ArmCompletion(const std::vector<IBaseFilter*>& renderers);
  // Max suits durations and Min positions: renderers lasting 10 s and 12 s give 12 s, while
  // positions of 4 s and 3 s give 3 s.
  enum class Reduce { Max, Min };
  // The getter is a plain function pointer, so a lambda passed here must not capture anything.
  HRESULT Collect(HRESULT (*get)(IMediaSeeking*, LONGLONG*), Reduce how, LONGLONG* out);

  // Stopping a filter can wait for its streaming thread to finish, so a streaming thread waiting
  // for lock_ at that moment would deadlock with the control call.
  CCritSec lock_;  // filters and state; never taken by streaming threads
  std::vector<Entry> filters_;
  FILTER_STATE state_ = State_Stopped;
  IReferenceClock* clock_ = nullptr;  // stored only: the graph runs unclocked
  LONG notify_flags_ = 0;

  // A std::mutex cannot be locked twice by one thread, so code holding it must not call a method
  // that locks it again.
  std::mutex events_lock_;  // the event queue and the completion count
  std::condition_variable events_cv_;
  std::deque<Event> events_;
  HANDLE event_handle_ = nullptr;
  bool default_complete_ = true;
  bool running_ = false;  // not Stopped: completion may be posted
  // Being a set, it holds a renderer at most once, so the same filter cannot be counted twice. The
  // pointers carry no reference of their own.
  std::set<IBaseFilter*> pending_renderers_;
  bool complete_posted_ = false;
};

}  // namespace vav::host
