// The MPEG-2 multiplexer filter: CMuxer with one video input pin, one audio
// input pin and an output pin that writes through the downstream pin's
// IStream. One source is compiled once per output build; the includer (and
// the build) defines VAV_MUX_BUILD (1 PES, 2 program stream, 3 transport
// stream) and VAV_MUX_NS, the namespace of that build's classes.
//
// Locks, always in this order: the filter lock, the muxing lock, the audio
// receive lock, the video receive lock. Each sample queue and the frame
// constructor hold their own mutex inside these.
#if !defined(VAV_MUX_BUILD) || !defined(VAV_MUX_NS)
#error "define VAV_MUX_BUILD (1 PES, 2 PS, 3 TS) and VAV_MUX_NS before including mux_filter.h"
#endif

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "dshow/base.h"
#include "frame_constructors/video_frame_constructor.h"
#include "mpeg2_mux/data_writer.h"
#include "mpeg2_mux/mpeg2_muxer.h"
#include "mpeg2_mux_filter/mux_build.h"
#include "ui/property_page.h"
#include "vav/sample_buffer.h"

namespace VAV_MUX_NS {

inline constexpr MuxBuild kBuild = static_cast<MuxBuild>(VAV_MUX_BUILD);
inline constexpr const MuxBuildInfo& kInfo = BuildInfo(kBuild);

// Host times (100-ns units) per second; set when the module is loaded.
extern double TimeUnitsPerSecond;

class CMuxer;

class CVideoInputPin : public CBaseInputPin {
 public:
  CVideoInputPin(CMuxer* owner, CCritSec* lock, HRESULT* phr, LPCWSTR name);
  ~CVideoInputPin() override;

  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT CheckStreaming() override;
  HRESULT BreakConnect() override;
  HRESULT CompleteConnect(IPin* receive_pin) override;
  HRESULT Active() override;
  HRESULT Inactive() override;
  HRESULT STDMETHODCALLTYPE Receive(IMediaSample* sample) override;
  HRESULT STDMETHODCALLTYPE EndOfStream() override;
  HRESULT STDMETHODCALLTYPE EndFlush() override;

  const VAV::VideoStreamFormat& Format() const { return format_; }
  VAV::VideoStreamFormat* MutableFormat() { return &format_; }
  int Track() const { return track_.load(); }
  void SetTrack(int track) { track_ = track; }
  bool EndOfStreamFlag() const { return endOfStream_.load(std::memory_order_acquire); }
  const std::atomic<bool>* EndOfStreamFlagAddress() const { return &endOfStream_; }
  VAV::SampleBuffer* Queue() const { return queue_; }
  uint32_t LargestSample() const { return largestSample_; }
  double FrameDuration() const { return frameDuration_; }
  // Frees the queue, the frame constructor and the sample view (receive lock held).
  void FreeRunObjects();
  // Marks the end of the stream in the position pass-through (when created).
  void PassThruEndOfStream();

 private:
  bool WantsFrameConstructor() const;
  // Copies a unit into the queue with the next synthetic time (receive lock held).
  HRESULT QueueUnit(VAV::MediaData* unit);

  CMuxer* owner_;
  VAV::VideoStreamFormat format_{};
  std::atomic<int> track_{-1};
  VAV::SplMediaData view_;
  std::atomic<bool> endOfStream_{false};
  VAV::SampleBuffer* queue_ = nullptr;
  bool firstSample_ = true;
  double nextStart_ = 0.0;
  double frameDuration_ = 0.04;
  VAV::Mpeg2FrameConstructor* frameConstructor_ = nullptr;
  CRendererPosPassThru* passThru_ = nullptr;
  CCritSec passThruLock_;
  uint32_t largestSample_ = 0;
  // MPEG-2 pictures arrive in decoding order; their presentation order comes
  // from temporal_reference, counted from the last group of pictures.
  int64_t decodeIndex_ = 0;
  int64_t gopBase_ = 0;
};

class CAudioInputPin : public CBaseInputPin {
 public:
  CAudioInputPin(CMuxer* owner, CCritSec* lock, HRESULT* phr, LPCWSTR name);
  ~CAudioInputPin() override;

  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT CheckStreaming() override;
  HRESULT BreakConnect() override;
  HRESULT CompleteConnect(IPin* receive_pin) override;
  HRESULT Active() override;
  HRESULT STDMETHODCALLTYPE Receive(IMediaSample* sample) override;
  HRESULT STDMETHODCALLTYPE EndOfStream() override;

  // A copy of the format block, taken under its lock (an in-band format change
  // may rewrite it while the muxing thread sets the multiplexer up).
  VAV::AudioStreamFormat Format() const;
  int Track() const { return track_.load(); }
  void SetTrack(int track) { track_ = track; }
  bool EndOfStreamFlag() const { return endOfStream_.load(std::memory_order_acquire); }
  const std::atomic<bool>* EndOfStreamFlagAddress() const { return &endOfStream_; }
  VAV::SampleBuffer* Queue() const { return queue_; }
  uint32_t LargestSample() const { return largestSample_; }
  double BytesPerSecond() const { return bytesPerSecond_; }
  void FreeRunObjects();

 private:
  // Takes rate, channels, bits and bit rate from a wave format block.
  HRESULT ReadWaveFormat(const CMediaType& mt, bool formatChange);

  CMuxer* owner_;
  mutable std::mutex formatMutex_;
  VAV::AudioStreamFormat format_{};
  std::atomic<int> track_{-1};
  VAV::SplMediaData view_;
  double nextStart_ = 0.0;
  double bytesPerSecond_ = 28000.0;
  std::atomic<bool> endOfStream_{false};
  VAV::SampleBuffer* queue_ = nullptr;
  uint32_t largestSample_ = 0;
};

class COutputPin : public CBaseOutputPin {
 public:
  COutputPin(CMuxer* owner, CCritSec* lock, HRESULT* phr, LPCWSTR name);
  ~COutputPin() override;

  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT CompleteConnect(IPin* receive_pin) override;
  HRESULT BreakConnect() override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;

  // Seeks the held stream back to 0, releases it and forgets it.
  void ReleaseStream();
  // ReleaseStream, then the connected pin's IStream; true when there is one.
  bool AcquireStream();
  IStream* Stream() const { return stream_; }

 private:
  CMuxer* owner_;
  IStream* stream_ = nullptr;
};

class CMuxer : public CBaseFilter, public ISpecifyPropertyPages {
 public:
  static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);

  CMuxer(IUnknown* outer, HRESULT* phr);
  ~CMuxer() override;

  DECLARE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  int GetPinCount() override;
  CBasePin* GetPin(int n) override;
  const AMOVIESETUP_FILTER* GetSetupData() override { return nullptr; }
  HRESULT STDMETHODCALLTYPE Pause() override;
  HRESULT STDMETHODCALLTYPE Stop() override;

  // ISpecifyPropertyPages
  HRESULT STDMETHODCALLTYPE GetPages(CAUUID* pages) override;

  CCritSec* FilterLock() { return &filterLock_; }
  CCritSec* AudioLock() { return &audioLock_; }
  CCritSec* VideoLock() { return &videoLock_; }
  CCritSec* MuxingLock() { return &muxingLock_; }
  COutputPin* OutputPin() { return output_; }
  CVideoInputPin* VideoPin(int i) { return i >= 0 && i < static_cast<int>(videoPins_.size()) ? videoPins_[i] : nullptr; }
  CAudioInputPin* AudioPin(int i) { return i >= 0 && i < static_cast<int>(audioPins_.size()) ? audioPins_[i] : nullptr; }
  VAV::MPEG2Muxer& Muxer() { return muxer_; }
  int32_t SystemTypeMember() const { return systemType_; }
  void SetSystemTypeMember(int32_t type) { systemType_ = type; }

  // Whether input pins may queue samples: the run is set up and has not failed.
  bool Streaming() const { return streaming_.load(); }
  // The first failure of the run (S_OK while there is none).
  HRESULT RunError() const { return runError_.load(); }
  // Sleeps up to `ms`; returns early when the run is being stopped.
  void Nap(DWORD ms);
  // Delivers end of stream downstream once every connected input has it.
  HRESULT CollectEndOfStream();
  // The muxing thread's body.
  void MuxingLoop();

 private:
  struct MuxEntry {
    VAV::SampleBuffer* queue;
    int track;
    double endTime;
    const std::atomic<bool>* endOfStream;
  };
  enum class Move { Moved, Idle, Done, Failed };

  bool AnyInputConnected();
  bool EveryInputAtEndOfStream();
  // Sets the multiplexer up from the pins (muxing lock held).
  bool InitMuxer();
  // EndTrack for every track, DrainAll, Shutdown of the multiplexer and of the
  // stream writer (which cuts the stream to the bytes written). False when
  // writing or cutting failed.
  bool CloseMuxer();
  void BuildMuxTable();
  // Moves one sample from the queue whose last sample ended earliest.
  // `draining`: an empty queue is finished (every input has ended).
  Move MoveEarliest(bool draining);
  void SetRunError(HRESULT hr);
  // Ends the muxing thread: waits 5000 ms, reports an overrun, then joins.
  void StopMuxingThread();
  void FreeRunObjects();

  CCritSec filterLock_;
  CCritSec audioLock_;
  CCritSec videoLock_;
  CCritSec muxingLock_;
  COutputPin* output_ = nullptr;
  std::vector<CVideoInputPin*> videoPins_;
  int videoPinNames_ = 0;
  std::vector<CAudioInputPin*> audioPins_;
  int audioPinNames_ = 0;
  std::atomic<int> initialised_{0};
  VAV::MPEG2Muxer muxer_;
  int32_t systemType_ = VAV::SystemTypeProgram;
  KLD::CIStreamWriter writer_;
  HANDLE thread_ = nullptr;
  HANDLE wake_ = nullptr;  // manual reset: set while a run is being stopped
  std::atomic<bool> streaming_{false};
  std::atomic<HRESULT> runError_{S_OK};
  std::atomic<bool> endOfStreamSent_{false};
  std::vector<MuxEntry> table_;  // muxing lock
  bool tableBuilt_ = false;
};

// The About page of the build.
class CPropAbout : public CBasePropertyPage {
 public:
  static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);
  explicit CPropAbout(IUnknown* outer);

  HRESULT OnConnect(IUnknown* object) override { return object ? S_OK : E_POINTER; }
  HRESULT OnDisconnect() override { return S_OK; }
  HRESULT OnActivate() override { return S_OK; }
  HRESULT OnDeactivate() override { return S_OK; }
  HRESULT OnApplyChanges() override { return S_OK; }
};

const vav::ui::ResourceTable& ModuleResources();

// Registration data of the build's filter.
extern const AMOVIESETUP_FILTER sudMuxer;

}  // namespace VAV_MUX_NS
