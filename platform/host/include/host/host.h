// The graph host as a library: the filter graph manager, the capture graph
// builder, the file writer, the source filter over FFmpeg and the null
// renderers. A program makes them reachable through CoCreateInstance with
// RegisterHostClasses(); tests may also create them directly.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "dshow/base.h"
#include "host/interfaces.h"

namespace vav::host {

// Adds the host's classes to the process's built-in class table: the filter
// graph, the capture graph builder, the file writer, the memory allocator and
// the two null renderers. Safe to call more than once.
void RegisterHostClasses();

// Each returns a new object with one reference (E_OUTOFMEMORY when it cannot be made).
HRESULT CreateFilterGraph(IGraphBuilder** graph);
HRESULT CreateCaptureGraphBuilder(ICaptureGraphBuilder2** builder);
HRESULT CreateFileWriter(IBaseFilter** filter);
// The source filter over a media file: one output pin per video or audio
// stream that FFmpeg can decode. VFW_E_NOT_FOUND for a missing file,
// VFW_E_UNKNOWN_FILE_TYPE for one FFmpeg cannot read, VFW_E_UNSUPPORTED_STREAM
// when no stream can be decoded.
HRESULT CreateFileSource(const std::string& path, IBaseFilter** filter);

// The highest sound sample rate the source filter takes (768 kHz, the top of
// what recorders and converters use). A header declaring more is damaged or
// forged: converting it would take the resampler seconds of set-up for
// nothing, and the encoders code at most 48 kHz.
inline constexpr int kMaxSourceSampleRate = 768000;
// The lowest (1 kHz): a header declaring less is damaged or forged, and its
// data would last days (a second of it, 48000 samples, is 13 hours at 1 Hz)
// while the resampler made gigabytes of it.
inline constexpr int kMinSourceSampleRate = 1000;
// The source filter's own failures, which no DirectShow code names.
// Load: a sound stream whose sample rate is above kMaxSourceSampleRate.
inline constexpr HRESULT HOST_E_SAMPLE_RATE = MAKE_HRESULT(1, 4 /* FACILITY_ITF */, 0x0301);
// Posted with EC_ERRORABORT by a pin that read its whole stream and decoded
// no picture (no sound) from it: a run that went on would end with that
// stream missing from the output and call itself complete.
inline constexpr HRESULT HOST_E_NO_PICTURE = MAKE_HRESULT(1, 4, 0x0302);
inline constexpr HRESULT HOST_E_NO_SOUND = MAKE_HRESULT(1, 4, 0x0303);
// Load: a sound stream whose sample rate is below kMinSourceSampleRate.
inline constexpr HRESULT HOST_E_LOW_SAMPLE_RATE = MAKE_HRESULT(1, 4, 0x0304);
// Load: a source that cannot seek (a pipe, a device) is read whole into a
// temporary file in $TMPDIR first; that file could not be made or written.
inline constexpr HRESULT HOST_E_SOURCE_COPY = MAKE_HRESULT(1, 4, 0x0305);

// Makes every source load under way or to come end at once with E_ABORT,
// whatever it waits on (a pipe nobody writes). Async-signal-safe: a
// program's stop signal calls it.
void AbortSourceLoads();

// What a null renderer saw, for tests and diagnostics.
struct RenderStats {
  int64_t samples = 0;
  int64_t bytes = 0;
  REFERENCE_TIME first_start = -1;  // start time of the first timed sample
  REFERENCE_TIME last_stop = -1;    // stop time of the last timed sample
  int end_of_stream = 0;            // end-of-stream calls seen
};

class NullRendererInputPin;

// A renderer that accepts any type of its major type and drops the samples.
// The video one answers IVideoWindow, the audio one IBasicAudio; both answer
// IMediaSeeking/IMediaPosition through a renderer position pass-through and post
// EC_COMPLETE at end of stream.
class NullRenderer : public CBaseFilter, public IVideoWindow, public IBasicAudio {
 public:
  enum class Kind { Video, Audio };
  NullRenderer(Kind kind, IUnknown* outer, HRESULT* phr);
  ~NullRenderer() override;

  static CUnknown* CreateVideo(IUnknown* outer, HRESULT* phr);
  static CUnknown* CreateAudio(IUnknown* outer, HRESULT* phr);

  DECLARE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override;
  HRESULT STDMETHODCALLTYPE Stop() override;

  // IVideoWindow
  HRESULT STDMETHODCALLTYPE put_Visible(LONG visible) override;
  HRESULT STDMETHODCALLTYPE get_Visible(LONG* visible) override;
  // IBasicAudio
  HRESULT STDMETHODCALLTYPE put_Volume(LONG volume) override;
  HRESULT STDMETHODCALLTYPE get_Volume(LONG* volume) override;
  HRESULT STDMETHODCALLTYPE put_Balance(LONG balance) override;
  HRESULT STDMETHODCALLTYPE get_Balance(LONG* balance) override;

  Kind kind() const { return kind_; }
  RenderStats Stats();
  // Called on the streaming thread for every accepted sample (tests inspect bytes).
  void SetSampleHook(std::function<void(IMediaSample*)> hook);

 private:
  friend class NullRendererInputPin;
  HRESULT OnReceive(IMediaSample* sample);
  HRESULT OnEndOfStream();

  const Kind kind_;
  CCritSec lock_;
  NullRendererInputPin* pin_ = nullptr;
  CRendererPosPassThru* position_ = nullptr;
  std::mutex stats_lock_;
  RenderStats stats_;
  std::function<void(IMediaSample*)> hook_;
  LONG visible_ = OATRUE, volume_ = 0, balance_ = 0;
};

}  // namespace vav::host
