// The MP4 multiplexer filter: CMuxer with one video input pin (MPEG-2 video,
// H.264), one audio input pin (MPEG audio, AAC) and an output pin that writes
// an MP4 file through the downstream pin's IStream.
//
// Locks, always in this order: the filter lock, the muxing lock, the audio
// receive lock, the video receive lock. Sample queues, the frame constructor
// and the multiplexer's writing lock nest inside these.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "dshow/base.h"
#include "frame_constructors/video_frame_constructor.h"
#include "mp4_mux/hollicrest.h"
#include "mpeg2_mux/data_writer.h"
#include "ui/property_page.h"
#include "vav/sample_buffer.h"

namespace hollicrest_filter {

DEFINE_GUID(CLSID_HollicrestMux, 0xB2ACA3EE, 0xFCE2, 0x45FF, 0xA8, 0xEC, 0x0F, 0xAC, 0x8F, 0xE8, 0x3E, 0x70);
DEFINE_GUID(CLSID_HollicrestAbout, 0x920E6FC5, 0xF8CA, 0x4C4B, 0x92, 0x2E, 0xE3, 0xDA, 0x01, 0xCD, 0x80, 0xA0);
inline constexpr const char16_t* kFilterName = u"Kestrune MP4 Mux";
inline constexpr const char16_t* kAboutName = u"Kestrune MP4 Mux About";

// Multiplexer options of this filter: fragments by size, movie box first.
inline constexpr int32_t kMuxFlags = 0x180;
inline constexpr int32_t kSystemType = 0x1400;

// Stream types of the pins' information blocks.
inline constexpr uint32_t kStreamMpeg2Video = VAV::kStreamCodeMpeg2VideoMp4;  // 97
inline constexpr uint32_t kStreamH264 = 384;
inline constexpr uint32_t kStreamMpegAudio = 256;
inline constexpr uint32_t kStreamAac = 2048;

// Host times (100-ns units) per second; set when the module is loaded.
extern double TimeUnitsPerSecond;

// Display aspect of a picture without one in its media type: the first of
// 1:1, 12:11, 11:10, 16:11, 40:33, 4:3, 16:9, 221:100 equal to w:h, else w:h.
void DefaultAspect(int32_t width, int32_t height, int32_t* aspectX, int32_t* aspectY);
// Audio bit rate of a wave format: 8 x nAvgBytesPerSec (a value above 50000
// first divided by 8 when `divideLarge`), or bits x rate x channels.
int32_t AudioBitRate(uint32_t avgBytesPerSec, int32_t bits, int32_t rate, int32_t channels, bool divideLarge);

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
  HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;
  HRESULT STDMETHODCALLTYPE Receive(IMediaSample* sample) override;
  HRESULT STDMETHODCALLTYPE EndOfStream() override;

  const VAV::VideoStreamFormat& Format() const { return format_; }
  int Track() const { return track_.load(); }
  void SetTrack(int track) { track_ = track; }
  bool Ended() const { return endOfStream_.load(std::memory_order_acquire); }
  const std::atomic<bool>* EndedFlag() const { return &endOfStream_; }
  VAV::SampleBuffer* Queue() const { return queue_; }
  double FramePeriod() const { return framePeriod_; }
  void FreeRunObjects();
  void PassThruEndOfStream();

 private:
  // Copies a unit into the queue with the next synthetic time (video lock held).
  HRESULT PushVideoFrame(VAV::MediaData* unit);

  CMuxer* owner_;
  VAV::VideoStreamFormat format_{};
  std::atomic<int> track_{-1};
  VAV::SplMediaData holder_;
  std::atomic<bool> endOfStream_{false};
  VAV::SampleBuffer* queue_ = nullptr;
  bool firstSample_ = true;
  double runningTime_ = 0.0;
  double framePeriod_ = 0.04;
  bool gopSeen_ = false;
  double gopStart_ = 0.0;  // decoding time of the group of pictures' first picture
  VAV::Mpeg2FrameConstructor* constructor_ = nullptr;
  CRendererPosPassThru* passThru_ = nullptr;
  CCritSec passThruLock_;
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

  // A copy taken under the format lock (an in-band change may rewrite it).
  VAV::AudioStreamFormat Format() const;
  double BytesPerSecond() const;
  int Track() const { return track_.load(); }
  void SetTrack(int track) { track_ = track; }
  bool Ended() const { return endOfStream_.load(std::memory_order_acquire); }
  const std::atomic<bool>* EndedFlag() const { return &endOfStream_; }
  VAV::SampleBuffer* Queue() const { return queue_; }
  void FreeRunObjects();

 private:
  HRESULT ReadWaveFormat(const CMediaType& mt, bool atConnection);

  CMuxer* owner_;
  mutable std::mutex formatLock_;
  VAV::AudioStreamFormat format_{};
  std::atomic<int> track_{-1};
  VAV::SplMediaData holder_;
  double runningTime_ = 0.0;
  std::atomic<bool> endOfStream_{false};
  VAV::SampleBuffer* queue_ = nullptr;
  double bytesPerSecond_ = 28000.0;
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

  void ReleaseStream();
  bool AcquireStream();
  IStream* Stream() const { return stream_; }

 private:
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
  HRESULT STDMETHODCALLTYPE GetPages(CAUUID* pages) override;

  KLD::COwnCritSec* AudioLock() { return &audioLock_; }
  KLD::COwnCritSec* VideoLock() { return &videoLock_; }
  COutputPin* OutputPin() { return output_; }
  CVideoInputPin* VideoPin(int i) { return i >= 0 && i < int(videoPins_.size()) ? videoPins_[size_t(i)] : nullptr; }
  CAudioInputPin* AudioPin(int i) { return i >= 0 && i < int(audioPins_.size()) ? audioPins_[size_t(i)] : nullptr; }

  // The first failure of the run (S_OK while there is none).
  HRESULT RunError() const { return runError_.load(); }
  // Sleeps up to `ms`; wakes at once when the run is stopped or fails.
  void Nap(DWORD ms);
  HRESULT OnAllEndOfStream();
  void MuxThreadProc();

 private:
  struct Entry {
    VAV::SampleBuffer* queue;
    int track;
    double endTime;
    const std::atomic<bool>* ended;
  };
  enum class Move { Moved, Idle, Done, Failed };

  bool AnyInputConnected();
  bool InitMuxer();   // muxing lock held
  bool CloseMuxer();  // muxing lock held; false when writing the file failed
  void BuildTable();
  Move MoveEarliest(bool draining);
  void SetRunError(HRESULT hr);
  void StopMuxThread();
  void FreeRunObjects();

  CCritSec filterLock_;
  KLD::COwnCritSec audioLock_;
  KLD::COwnCritSec videoLock_;
  KLD::COwnCritSec muxerLock_;
  COutputPin* output_ = nullptr;
  std::vector<CVideoInputPin*> videoPins_;
  int nextVideo_ = 0;
  std::vector<CAudioInputPin*> audioPins_;
  int nextAudio_ = 0;
  VAV::Hollicrest* muxer_ = nullptr;
  KLD::CIStreamWriter writer_;
  HANDLE thread_ = nullptr;
  HANDLE wake_ = nullptr;  // manual reset: set while a run is stopped or has failed
  std::atomic<HRESULT> runError_{S_OK};
  std::atomic<bool> eosSent_{false};
  std::vector<Entry> table_;  // muxing lock
};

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
extern const AMOVIESETUP_FILTER sudMuxer;

}  // namespace hollicrest_filter
