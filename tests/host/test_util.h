// Helpers of the host tests: a private temporary folder, running ffmpeg,
// reading files, and small fake filters whose state changes are logged.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "com/com.h"
#include "test_support/files.h"
#include "host/host.h"
#include "win32/sync.h"
#include "win32/system.h"

namespace host_test {

// A folder that is removed with everything in it when the object goes.
class TempDir : public test_support::TempDir {
 public:
  TempDir() : test_support::TempDir("host") { EXPECT_FALSE(path().empty()); }
  std::string Path(const std::string& name) const { return path() + "/" + name; }
};

// Runs a shell command; true when it exits with 0.
bool RunCommand(const std::string& command);
using test_support::ReadFile;
using test_support::WriteFile;

// A process-wide log of the filters' state calls, e.g. "sink:Pause".
class CallLog {
 public:
  void Add(const std::string& entry);
  std::vector<std::string> Take();

 private:
  std::mutex lock_;
  std::vector<std::string> entries_;
};

class FakeFilter;

class FakeInputPin : public CBaseInputPin {
 public:
  FakeInputPin(FakeFilter* filter, CCritSec* lock, HRESULT* phr, LPCWSTR name, GUID major);
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT STDMETHODCALLTYPE EndOfStream() override;
  std::atomic<int> end_of_stream{0};

 private:
  FakeFilter* owner_;
  GUID major_;
};

class FakeOutputPin : public CBaseOutputPin {
 public:
  FakeOutputPin(FakeFilter* filter, CCritSec* lock, HRESULT* phr, LPCWSTR name, GUID major);
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
  // The type offered and accepted; changing it makes a reconnection pick it up.
  std::atomic<int> format_byte{0};
  std::atomic<int> connections{0};
  HRESULT CompleteConnect(IPin* receive_pin) override;

 private:
  GUID major_;
};

// A filter with some input pins and some output pins of given major types,
// logging Pause/Run/Stop as "<name>:<call>". A Stop hook lets a test act as a
// filter that finishes work inside its own Stop.
class FakeFilter : public CBaseFilter {
 public:
  FakeFilter(const std::string& name, CallLog* log, std::vector<GUID> inputs, std::vector<GUID> outputs);
  ~FakeFilter() override;
  static FakeFilter* Make(const std::string& name, CallLog* log, std::vector<GUID> inputs,
                          std::vector<GUID> outputs);  // one reference

  int GetPinCount() override;
  CBasePin* GetPin(int n) override;
  HRESULT STDMETHODCALLTYPE Stop() override;
  HRESULT STDMETHODCALLTYPE Pause() override;
  HRESULT STDMETHODCALLTYPE Run(REFERENCE_TIME start) override;
  HRESULT Complete() { return NotifyEvent(EC_COMPLETE, S_OK, 0); }
  FakeOutputPin* Out(int i) { return outputs_[i]; }
  FakeInputPin* In(int i) { return inputs_[i]; }

  std::function<void()> on_stop;
  HRESULT pause_result = S_OK;

 private:
  CCritSec lock_;
  std::string name_;
  CallLog* log_;
  std::vector<FakeInputPin*> inputs_;
  std::vector<FakeOutputPin*> outputs_;
};

// What the test program does with a rendered file: the renderer answering
// `marker` is taken out, `filter` is added and put between the source pin and a
// new null renderer of `kind`; the renderer is returned (the graph holds it).
vav::host::NullRenderer* InsertInPlaceOfRenderer(IGraphBuilder* graph, REFIID marker, IBaseFilter* filter,
                                                 vav::host::NullRenderer::Kind kind);
// Appends the bytes of every sample the renderer accepts to *bytes.
void CollectBytes(vav::host::NullRenderer* renderer, std::string* bytes);
// Renders the file in a new graph, then puts `encoder` (a filter of the system,
// adopted: its reference goes to the graph) in place of the renderer marked by
// `marker`, runs the graph unclocked to completion and returns what the
// encoder delivered; empty when something failed.
std::string EncodeRenderedStream(const std::string& file, REFIID marker, CUnknown* encoder,
                                 vav::host::NullRenderer::Kind kind);
// Runs the graph unclocked (every filter's sync source NULL) to its completion
// event and stops it; the event code (0 after a time-out).
LONG RunUnclockedToEnd(IGraphBuilder* graph);

// The graph's filters that answer `iid` (AddRef'ed each).
std::vector<IBaseFilter*> FiltersWith(IFilterGraph* graph, REFIID iid);
int FilterCount(IFilterGraph* graph);

}  // namespace host_test
