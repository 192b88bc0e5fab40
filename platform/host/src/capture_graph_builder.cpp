// The capture graph builder: holds a graph and finds pins by major type.
#include <new>

#include "host/host.h"
#include "pin_util.h"

namespace vav::host {

namespace {

// Holds one filter graph for its clients and looks up pins on a filter by direction, major type
// and connection state. The graph is set once, kept by reference until destruction, and handed out
// again on request; the pin search does not consult it, so it works before a graph is set. The
// calls for rendering, stream control and capture files answer E_NOTIMPL.
class CaptureGraphBuilder : public CUnknown, public ICaptureGraphBuilder2 {
 public:
  CaptureGraphBuilder(IUnknown* outer, HRESULT* phr) : CUnknown("capture graph builder", outer, phr) {}
  ~CaptureGraphBuilder() override {
    if (graph_) graph_->Release();
  }

  DECLARE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_ICaptureGraphBuilder2) return GetInterface(static_cast<ICaptureGraphBuilder2*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }

  HRESULT STDMETHODCALLTYPE SetFiltergraph(IGraphBuilder* graph) override {
    if (!graph) return E_POINTER;
    if (graph_) return E_UNEXPECTED;  // a builder serves one graph
    graph_ = graph;
    graph_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetFiltergraph(IGraphBuilder** graph) override {
    if (!graph) return E_POINTER;
    *graph = graph_;
    // The caller's pointer has already been set to null here, so this failure leaves no stale
    // value behind.
    if (!graph_) return E_UNEXPECTED;
    // The caller gets a reference of its own to release, apart from the one the destructor drops.
    graph_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetOutputFileName(const GUID*, LPCOLESTR, IBaseFilter**, IFileSinkFilter**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE FindInterface(const GUID*, const GUID*, IBaseFilter*, REFIID, void** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE RenderStream(const GUID*, const GUID*, IUnknown*, IBaseFilter*, IBaseFilter*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE ControlStream(const GUID*, const GUID*, IBaseFilter*, REFERENCE_TIME*, REFERENCE_TIME*,
                                          WORD, WORD) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE AllocCapFile(LPCOLESTR, DWORDLONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CopyCaptureFile(LPOLESTR, LPOLESTR, int, IAMCopyCaptureFileProgress*) override {
    return E_NOTIMPL;
  }

  HRESULT STDMETHODCALLTYPE FindPin(IUnknown* source, PIN_DIRECTION dir, const GUID* category, const GUID* type,
                                    BOOL unconnected, int num, IPin** pin) override {
    if (!source || !pin) return E_POINTER;
    *pin = nullptr;
    // Pin categories come from capture devices, which this host does not have.
    if (category) return E_FAIL;
    // Every entry carries a reference that the loop below must either release or pass to the
    // caller.
    std::vector<IPin*> candidates;
    IPin* single = nullptr;
    IBaseFilter* filter = nullptr;
    if (SUCCEEDED(source->QueryInterface(IID_IPin, reinterpret_cast<void**>(&single))) && single) {
      candidates.push_back(single);
    } else if (SUCCEEDED(source->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&filter))) && filter) {
      candidates = PinsOf(filter);
      filter->Release();
    } else {
      return E_NOINTERFACE;
    }
    IPin* found = nullptr;
    for (IPin* p : candidates) {
      // The order of the tests matters: num drops only for a pin that matches. With num = 1 and
      // three matching pins, the first lowers it to 0, the second is taken, and the third is
      // released. A single pin as source can therefore only be found with num = 0.
      if (!found && Matches(p, dir, type, unconnected) && num-- == 0) {
        found = p;
        // Skips the release, so the reference goes to the caller with the pin.
        continue;
      }
      p->Release();
    }
    if (!found) return E_FAIL;
    *pin = found;
    return S_OK;
  }

 private:
  static bool Matches(IPin* pin, PIN_DIRECTION dir, const GUID* type, BOOL unconnected) {
    PIN_DIRECTION d;
    if (FAILED(pin->QueryDirection(&d)) || d != dir) return false;
    // FALSE accepts connected and free pins alike; it does not ask for connected ones.
    if (unconnected) {
      IPin* peer = nullptr;
      if (SUCCEEDED(pin->ConnectedTo(&peer)) && peer) {
        // ConnectedTo returns a counted reference, needed here only to learn that a peer exists.
        peer->Release();
        return false;
      }
    }
    if (!type) return true;
    GUID major;
    // A pin that yields no major type fails a typed search, though it passes when type is null.
    return FirstMajorType(pin, &major) && major == *type;
  }

  IGraphBuilder* graph_ = nullptr;
};

}  // namespace

CUnknown* CreateCaptureGraphBuilderObject(IUnknown* outer, HRESULT* phr) {
  auto* b = new (std::nothrow) CaptureGraphBuilder(outer, phr);
  if (!b && phr) *phr = E_OUTOFMEMORY;
  return b;
}

}  // namespace vav::host
