/*
 * Supplies tests with small filters and pins to build graphs from, and drives rendered graphs
 * whose output is collected as bytes. The fake filter reports its state calls to a log, and its
 * pins count stream ends and connections, so a test can check afterwards what the graph did. For
 * an encoder run, a file is rendered first, its renderer is swapped for the encoder and a sink, a
 * hook is set on the sink, and only then does the graph run. References are handled by hand:
 * filters returned by a search must be released by the caller, while the sink is kept alive by its
 * graph.
 */
#include "test_util.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "win32/system.h"

namespace host_test {

bool RunCommand(const std::string& command) { return std::system(command.c_str()) == 0; }

void CallLog::Add(const std::string& entry) {
  std::lock_guard<std::mutex> g(lock_);
  entries_.push_back(entry);
}

// The move empties the log while the lock is still held, so each entry is handed out once and a
// second call straight after returns nothing.
std::vector<std::string> CallLog::Take() {
  std::lock_guard<std::mutex> g(lock_);
  return std::move(entries_);
}

FakeInputPin::FakeInputPin(FakeFilter* filter, CCritSec* lock, HRESULT* phr, LPCWSTR name, GUID major)
    : CBaseInputPin("fake input", filter, lock, phr, name), owner_(filter), major_(major) {}

// Only the major type is compared, so a change of subtype or format bytes upstream is still
// accepted.
HRESULT FakeInputPin::CheckMediaType(const CMediaType* mt) { return *mt->Type() == major_ ? S_OK : S_FALSE; }

HRESULT FakeInputPin::GetMediaType(int position, CMediaType* mt) {
  if (position != 0) return VFW_S_NO_MORE_ITEMS;
  mt->InitMediaType();
  mt->SetType(&major_);
  return S_OK;
}

// Nothing is signalled to the graph here; EC_COMPLETE goes out when a test calls Complete() on the
// filter.
HRESULT FakeInputPin::EndOfStream() {
  ++end_of_stream;
  return S_OK;
}

FakeOutputPin::FakeOutputPin(FakeFilter* filter, CCritSec* lock, HRESULT* phr, LPCWSTR name, GUID major)
    : CBaseOutputPin("fake output", filter, lock, phr, name), major_(major) {}

// Compares with the type offered at this moment, format byte included, so a type fetched before
// format_byte changed is refused afterwards.
HRESULT FakeOutputPin::CheckMediaType(const CMediaType* mt) {
  CMediaType mine;
  GetMediaType(0, &mine);
  return *mt == mine ? S_OK : S_FALSE;
}

HRESULT FakeOutputPin::GetMediaType(int position, CMediaType* mt) {
  if (position != 0) return VFW_S_NO_MORE_ITEMS;
  mt->InitMediaType();
  mt->SetType(&major_);
  mt->SetSubtype(&MEDIASUBTYPE_NULL);
  mt->SetFormatType(&FORMAT_None);
  // Only the low eight bits count: 256 gives the same type as 0.
  const BYTE b = static_cast<BYTE>(format_byte.load());
  mt->SetFormat(&b, 1);
  return S_OK;
}

HRESULT FakeOutputPin::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  // These are lower bounds: a request for 1 buffer of 1000 bytes becomes 2 of 4096, while a larger
  // request stays as it is.
  request->cBuffers = std::max<LONG>(request->cBuffers, 2);
  request->cbBuffer = std::max<LONG>(request->cbBuffer, 4096);
  if (request->cbAlign < 1) request->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual;
  return allocator->SetProperties(request, &actual);
}

HRESULT FakeOutputPin::CompleteConnect(IPin* receive_pin) {
  const HRESULT hr = CBaseOutputPin::CompleteConnect(receive_pin);
  // Failed attempts are not counted, and a successful reconnection adds one more.
  if (SUCCEEDED(hr)) ++connections;
  return hr;
}

FakeFilter::FakeFilter(const std::string& name, CallLog* log, std::vector<GUID> inputs, std::vector<GUID> outputs)
    : CBaseFilter("fake filter", nullptr, &lock_, GUID_NULL), name_(name), log_(log) {
  HRESULT hr = S_OK;
  int i = 0;
  for (const GUID& g : inputs) {
    const std::u16string n = u"In" + vav::win32::Utf8ToUtf16(std::to_string(i++));
    inputs_.push_back(new FakeInputPin(this, &lock_, &hr, n.c_str(), g));
  }
  // Numbering restarts, so one input and one output are named In0 and Out0.
  i = 0;
  for (const GUID& g : outputs) {
    const std::u16string n = u"Out" + vav::win32::Utf8ToUtf16(std::to_string(i++));
    outputs_.push_back(new FakeOutputPin(this, &lock_, &hr, n.c_str(), g));
  }
}

// The filter owns its pins, so pointers from In() and Out() are valid only while it lives.
FakeFilter::~FakeFilter() {
  for (auto* p : inputs_) delete p;
  for (auto* p : outputs_) delete p;
}

FakeFilter* FakeFilter::Make(const std::string& name, CallLog* log, std::vector<GUID> inputs,
                             std::vector<GUID> outputs) {
  auto* f = new FakeFilter(name, log, std::move(inputs), std::move(outputs));
  // A new object starts with a count of zero; this makes the one reference the caller must
  // release.
  f->NonDelegatingAddRef();
  return f;
}

int FakeFilter::GetPinCount() { return static_cast<int>(inputs_.size() + outputs_.size()); }

CBasePin* FakeFilter::GetPin(int n) {
  if (n < 0) return nullptr;
  if (n < static_cast<int>(inputs_.size())) return inputs_[n];
  // Outputs are numbered after the inputs: with two inputs and one output, pin 2 becomes
  // outputs_[0] and pin 3 gives null.
  n -= static_cast<int>(inputs_.size());
  return n < static_cast<int>(outputs_.size()) ? outputs_[n] : nullptr;
}

HRESULT FakeFilter::Stop() {
  if (log_) log_->Add(name_ + ":Stop");
  const HRESULT hr = CBaseFilter::Stop();
  // The hook runs after the base class has stopped, and it can't change the result returned.
  if (on_stop) on_stop();
  return hr;
}

HRESULT FakeFilter::Pause() {
  if (log_) log_->Add(name_ + ":Pause");
  // A refused Pause is already in the log, but the base class is not called, so its state doesn't
  // change.
  if (FAILED(pause_result)) return pause_result;
  return CBaseFilter::Pause();
}

HRESULT FakeFilter::Run(REFERENCE_TIME start) {
  if (log_) log_->Add(name_ + ":Run");
  return CBaseFilter::Run(start);
}

std::vector<IBaseFilter*> FiltersWith(IFilterGraph* graph, REFIID iid) {
  std::vector<IBaseFilter*> found;
  IEnumFilters* e = nullptr;
  if (FAILED(graph->EnumFilters(&e))) return found;
  IBaseFilter* f = nullptr;
  while (e->Next(1, &f, nullptr) == S_OK) {
    IUnknown* unk = nullptr;
    if (SUCCEEDED(f->QueryInterface(iid, reinterpret_cast<void**>(&unk)))) {
      // The query is only a test of support; the reference kept for the caller is the one Next
      // gave on f.
      unk->Release();
      found.push_back(f);
    } else {
      f->Release();
    }
  }
  e->Release();
  return found;
}

namespace {
// Each pin carries a reference from Next, which ReleaseAll gives back.
std::vector<IPin*> Pins(IBaseFilter* filter) {
  std::vector<IPin*> pins;
  IEnumPins* e = nullptr;
  filter->EnumPins(&e);
  IPin* p = nullptr;
  while (e->Next(1, &p, nullptr) == S_OK) pins.push_back(p);
  e->Release();
  return pins;
}
void ReleaseAll(std::vector<IPin*>& pins) {
  for (IPin* p : pins) p->Release();
  pins.clear();
}
}  // namespace

vav::host::NullRenderer* InsertInPlaceOfRenderer(IGraphBuilder* graph, REFIID marker, IBaseFilter* filter,
                                                 vav::host::NullRenderer::Kind kind) {
  auto renderers = FiltersWith(graph, marker);
  EXPECT_EQ(renderers.size(), 1u);
  if (renderers.size() != 1) return nullptr;
  std::vector<IPin*> old_pins = Pins(renderers[0]);
  IPin* source_pin = nullptr;
  // The upstream pin must be fetched before the renderer is removed, because removal breaks the
  // connection that leads to it.
  EXPECT_EQ(old_pins[0]->ConnectedTo(&source_pin), S_OK);
  ReleaseAll(old_pins);
  EXPECT_EQ(graph->RemoveFilter(renderers[0]), S_OK);
  renderers[0]->Release();
  EXPECT_EQ(graph->AddFilter(filter, u"encoder"), S_OK);
  HRESULT hr = S_OK;
  auto* sink = new vav::host::NullRenderer(kind, nullptr, &hr);
  sink->NonDelegatingAddRef();
  EXPECT_EQ(graph->AddFilter(sink, u"sink"), S_OK);
  sink->NonDelegatingRelease();  // the graph keeps it
  std::vector<IPin*> pins = Pins(filter);
  EXPECT_EQ(pins.size(), 2u);
  // The filter must list its input pin first and its output pin second, as the two connections
  // rely on that order.
  if (pins.size() == 2) {
    EXPECT_EQ(graph->ConnectDirect(source_pin, pins[0], nullptr), S_OK);
    EXPECT_EQ(graph->ConnectDirect(pins[1], sink->GetPin(0), nullptr), S_OK);
  }
  ReleaseAll(pins);
  if (source_pin) source_pin->Release();
  return sink;
}

LONG RunUnclockedToEnd(IGraphBuilder* graph) {
  for (IBaseFilter* f : FiltersWith(graph, IID_IBaseFilter)) {
    // Without a clock, samples are not held back until their presentation time, so the run goes as
    // fast as the filters allow.
    EXPECT_EQ(f->SetSyncSource(nullptr), S_OK);
    f->Release();
  }
  IMediaControl* control = nullptr;
  IMediaEventEx* events = nullptr;
  graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
  graph->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&events));
  EXPECT_EQ(control->Run(), S_OK);
  LONG code = 0;
  // Waits at most 60 seconds; the graph is stopped below whichever way the wait ends.
  EXPECT_EQ(events->WaitForCompletion(60000, &code), S_OK);
  EXPECT_EQ(control->Stop(), S_OK);
  events->Release();
  control->Release();
  return code;
}

void CollectBytes(vav::host::NullRenderer* renderer, std::string* bytes) {
  // The hook keeps the bare pointer, so the string must outlive the last sample delivered.
  renderer->SetSampleHook([bytes](IMediaSample* s) {
    BYTE* data = nullptr;
    s->GetPointer(&data);
    bytes->append(reinterpret_cast<char*>(data), s->GetActualDataLength());
  });
}

std::string EncodeRenderedStream(const std::string& file, REFIID marker, CUnknown* encoder,
                                 vav::host::NullRenderer::Kind kind) {
  std::string bytes;
  IGraphBuilder* graph = nullptr;
  EXPECT_EQ(vav::host::CreateFilterGraph(&graph), S_OK);
  IBaseFilter* filter = nullptr;
  EXPECT_NE(encoder, nullptr);
  if (encoder) encoder->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&filter));
  // Only a plain S_OK goes on; a success code that reports partial rendering leaves the result
  // empty.
  if (graph && filter && graph->RenderFile(vav::win32::Utf8ToUtf16(file).c_str(), nullptr) == S_OK) {
    vav::host::NullRenderer* sink = InsertInPlaceOfRenderer(graph, marker, filter, kind);
    if (sink) {
      CollectBytes(sink, &bytes);
      EXPECT_EQ(RunUnclockedToEnd(graph), EC_COMPLETE);
    }
  }
  if (filter) filter->Release();
  if (graph) graph->Release();
  return bytes;
}

int FilterCount(IFilterGraph* graph) {
  auto all = FiltersWith(graph, IID_IBaseFilter);
  for (auto* f : all) f->Release();
  return static_cast<int>(all.size());
}

}  // namespace host_test
