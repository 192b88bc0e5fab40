// The host's classes in the process's built-in class table, and the direct
// creation functions.
#include <iterator>

#include "com/com.h"
#include "filter_graph.h"

namespace vav::host {

CUnknown* CreateFileWriterObject(IUnknown* outer, HRESULT* phr);
CUnknown* CreateCaptureGraphBuilderObject(IUnknown* outer, HRESULT* phr);

namespace {

// RegisterHostClasses registers the class ID of each row and HostGetClassObject searches the same
// rows, so a new row needs no other change here.
const CFactoryTemplate kTemplates[] = {
    {u"Filter Graph", &CLSID_FilterGraph, FilterGraph::CreateInstance, nullptr, nullptr},
    {u"Capture Graph Builder", &CLSID_CaptureGraphBuilder2, CreateCaptureGraphBuilderObject, nullptr, nullptr},
    {u"File writer", &CLSID_FileWriter, CreateFileWriterObject, nullptr, nullptr},
    {u"Memory Allocator", &CLSID_MemoryAllocator, CMemAllocator::CreateInstance, nullptr, nullptr},
    {u"Video Renderer", &CLSID_HostVideoRenderer, NullRenderer::CreateVideo, nullptr, nullptr},
    {u"Audio Renderer", &CLSID_HostAudioRenderer, NullRenderer::CreateAudio, nullptr, nullptr},
};

HRESULT HostGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  return GetClassObjectFromTemplates(kTemplates, static_cast<int>(std::size(kTemplates)), clsid, riid, ppv);
}

// Makes an object straight from its creation function, bypassing the class table, with no outer
// object to aggregate it.
template <typename I>
HRESULT CreateDirect(LPFNNewCOMObject make, REFIID riid, I** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  HRESULT hr = S_OK;
  CUnknown* object = make(nullptr, &hr);
  // A null object with hr still S_OK counts as out of memory, so the caller never sees success
  // with a null result.
  if (!object) return FAILED(hr) ? hr : E_OUTOFMEMORY;
  object->NonDelegatingAddRef();
  // The maker can return an object and a failure code together; the query is then skipped and *out
  // stays null.
  if (SUCCEEDED(hr)) hr = object->NonDelegatingQueryInterface(riid, reinterpret_cast<void**>(out));
  // Drops the temporary reference that kept the object alive during the query: after success the
  // caller's reference remains, after failure the object can go.
  object->NonDelegatingRelease();
  return hr;
}

}  // namespace

void RegisterHostClasses() {
  // One function serves every class, since it receives the class ID and looks up the row itself.
  for (const CFactoryTemplate& t : kTemplates) vav::com::RegisterBuiltinClass(*t.m_ClsID, HostGetClassObject);
}

HRESULT CreateFilterGraph(IGraphBuilder** graph) {
  return CreateDirect(FilterGraph::CreateInstance, IID_IGraphBuilder, graph);
}

HRESULT CreateCaptureGraphBuilder(ICaptureGraphBuilder2** builder) {
  return CreateDirect(CreateCaptureGraphBuilderObject, IID_ICaptureGraphBuilder2, builder);
}

}  // namespace vav::host
