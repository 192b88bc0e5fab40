// Fake neighbours of the MP4 multiplexer filter: sources whose output pins
// push compressed samples, a sink whose input pin hands out a memory IStream,
// and a chain that wires them to a CMuxer. Also the stream cutters the tests
// use to turn ffmpeg-made elementary streams into access units.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "com/streams.h"
#include "dshow/base.h"
#include "hollicrest_filter/filter.h"

namespace mp4filter_test {

using Unit = std::vector<std::uint8_t>;

CMediaType VideoType(const GUID& subtype, int width, int height, REFERENCE_TIME frame_time);
CMediaType AudioType(const GUID& subtype, int rate, int channels, DWORD avg_bytes_per_sec);

class Source;
class SourcePin : public CBaseOutputPin {
 public:
  SourcePin(Source* filter, CCritSec* lock, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
  // One sample; start < 0 sends it without times.
  HRESULT Push(const Unit& unit, REFERENCE_TIME start = -1, REFERENCE_TIME stop = -1);
  // One sample in memory of its own, not from the allocator (so of any size).
  HRESULT PushOwnSample(Unit unit, REFERENCE_TIME start, REFERENCE_TIME stop);
  CMediaType offered;
  LONG buffer_size = 1 << 20;  // of each of the allocator's two samples
};

class Source : public CBaseFilter {
 public:
  explicit Source(const CMediaType& type);
  ~Source() override;
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? pin_ : nullptr; }
  SourcePin* pin() { return pin_; }

 private:
  CCritSec lock_;
  SourcePin* pin_;
};

class StreamSink;
class StreamPin : public CBaseInputPin {
 public:
  StreamPin(StreamSink* filter, CCritSec* lock, HRESULT* phr);
  ~StreamPin() override;
  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT STDMETHODCALLTYPE EndOfStream() override;
  IStream* stream = nullptr;
  vav::com::MemoryStream* control = nullptr;
  std::atomic<int> eos{0};
};

class StreamSink : public CBaseFilter {
 public:
  StreamSink();
  ~StreamSink() override;
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? pin_ : nullptr; }
  StreamPin* pin() { return pin_; }

 private:
  CCritSec lock_;
  StreamPin* pin_;
};

// A graph that only records the events its filters send.
class EventGraph : public IFilterGraph, public IMediaEventSink {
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
  HRESULT STDMETHODCALLTYPE Notify(LONG code, LONG_PTR param1, LONG_PTR param2) override;

  struct Event {
    LONG code;
    LONG_PTR param1;
  };
  std::vector<Event> Events();

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

// Video source, audio source (either may be null), multiplexer, sink.
class Chain {
 public:
  Chain(const CMediaType* video, const CMediaType* audio);
  ~Chain();
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;
  HRESULT Connect();
  HRESULT Pause();
  HRESULT Run();
  HRESULT Stop();
  // Pushes each list on its own thread, then end of stream on each; the
  // results of the first failing call of each (S_OK when none failed).
  void Feed(const std::vector<Unit>& video, const std::vector<Unit>& audio, HRESULT* video_hr, HRESULT* audio_hr,
            REFERENCE_TIME frame_time = 400000);
  std::string Output() { return sink->pin()->control->Contents(); }

  Source* video_source = nullptr;
  Source* audio_source = nullptr;
  hollicrest_filter::CMuxer* mux = nullptr;
  StreamSink* sink = nullptr;
};

// Access units of elementary streams.
std::vector<Unit> SplitMpeg2Video(const Unit& es);
std::vector<Unit> SplitH264ByAud(const Unit& es);
std::vector<Unit> SplitMpegAudio(const Unit& es);
std::vector<Unit> SplitAdts(const Unit& es);

Unit ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& bytes);
// Runs a shell command; its standard output, and its exit status in *status.
std::string Shell(const std::string& command, int* status = nullptr);
// A fresh temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace mp4filter_test
