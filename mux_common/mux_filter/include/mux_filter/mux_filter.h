// The multiplexer-filter layer both multiplexer plug-ins build on: input pins
// that copy each sample, re-stamped, into a bounded queue; an output pin that
// hands the downstream IStream to the stream writer; one muxing thread that
// always moves a sample of the input furthest behind into the multiplexer;
// run control (Pause, Stop, end of stream, errors) and the About page. A
// deliverable derives its CMuxer from CMuxFilter, giving its build table
// (MuxFilterConfig) and its multiplexer (CreateMuxer, CreateMuxerParams).
//
// Locks, always in this order: the filter lock, the muxing lock, the audio
// receive lock, the video receive lock. The signal mutex (queue waits), each
// sample queue's mutex, the frame constructor's and the multiplexer's own
// locks are innermost and never held across another of these.
//
// Waiting: a pin whose queue is full waits on the room condition, the muxing
// thread with nothing to move on the data condition. Commits and end of
// stream signal data; releases signal room; Stop and a run error signal both.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "dshow/base.h"
#include "frame_constructors/frame_constructor.h"
#include "frame_constructors/video_frame_constructor.h"
#include "mux_common/data_writer.h"
#include "frame_constructors/h264_parser.h"
#include "mux_common/muxer.h"
#include "ui/property_page.h"
#include "vav/sample_buffer.h"
#include "vav/status_hresult.h"

namespace muxfilter {

// Host times (100-ns units) per second; set when the module is loaded.
extern double TimeUnitsPerSecond;

// How a video sample's times reach the multiplexer.
enum class VideoStamping {
  // MPEG-2 systems: (presentation, decoding) when the picture is shown later
  // than it is decoded, else (presentation, presentation + duration).
  Systems,
  // MP4: presentation range as the time range, decoding range as the
  // auxiliary one.
  Mp4,
};

// What differs between the deliverables.
struct MuxFilterConfig {
  CLSID filterClsid;
  const char16_t* filterName;
  CLSID aboutClsid;
  const char* logName;  // in messages on stderr
  // Stream code of an input subtype; 0 when the pin refuses it.
  uint32_t (*videoStreamCode)(const GUID& subtype);
  uint32_t (*audioStreamCode)(const GUID& subtype);
  bool divideRateAtConnect;  // nAvgBytesPerSec above 50000 divided by 8 at connection
  bool divideRateAtChange;   // ... and at an in-band format change
  double videoTimeStart;     // start of the synthetic video time line
  LONG outputBufferSize;     // the output allocator's (unused) buffer
  LONG outputAlignment;
  const VAV::SampleBufferLayout* queueLayout;
  VideoStamping stamping;
  // The end-of-stream frame constructor only for an MPEG-2 video connection
  // (else for every video connection).
  bool frameConstructorForMpeg2Only;
  // Options of the deliverable's build of the frame constructors; may be null.
  void (*frameConstructorOptions)(VAV::FrameConstructorParams* params);
};

class CMuxFilter;

// Display aspect ratio of a picture without one in its media type: the first
// entry of a fixed table whose ratio matches width:height, else width:height.
void DefaultAspect(int32_t width, int32_t height, int32_t* aspectX, int32_t* aspectY);

// What both input pins share: the track, the queue and its room wait, end of
// stream, the position pass-through (so either pin answers IMediaSeeking
// while it is connected) and the media types offered.
class CMuxInputPin : public CBaseInputPin {
 public:
  CMuxInputPin(const TCHAR* objectName, CMuxFilter* owner, CCritSec* lock, HRESULT* phr, LPCWSTR name,
               const GUID& majorType);
  ~CMuxInputPin() override;

  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT CheckStreaming() override;
  HRESULT Inactive() override;
  HRESULT STDMETHODCALLTYPE EndFlush() override;
  HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

  int Track() const { return track_.load(); }
  void SetTrack(int track) { track_ = track; }
  // Ended without a sample and so left out of the output (set with the track).
  bool LeftOut() const { return leftOut_.load(); }
  void SetLeftOut(bool out) { leftOut_ = out; }
  bool EndOfStreamFlag() const { return endOfStream_.load(std::memory_order_acquire); }
  const std::atomic<bool>* EndOfStreamFlagAddress() const { return &endOfStream_; }
  VAV::SampleBuffer* Queue() const { return queue_; }
  // The largest sample the pin queues (from the upstream allocator).
  uint32_t LargestSample() const { return largestSample_; }
  // Frees the queue and what else the run made (receive lock held).
  virtual void FreeRunObjects();
  void PassThruEndOfStream();

 protected:
  // Receive's common entry checks; S_OK to go on.
  HRESULT CheckReceive(IMediaSample* sample);
  // A new queue for the run, sized from the upstream allocator.
  HRESULT CreateQueue(uint32_t samples);
  void RegisterMediaTime(double start, double end);
  void ResetMediaTime();
  // Marks end of stream and lets the filter collect it.
  HRESULT SetEndOfStream();
  // Copies `unit` into the queue once it lends room, waiting for room while
  // it is full; `stamp` sets the lent copy's times before it is committed.
  // S_OK also when the run stopped first (the unit is dropped).
  template <class Stamp>
  HRESULT QueueUnit(VAV::MediaData* unit, Stamp stamp);

  CMuxFilter* owner_;
  std::atomic<int> track_{-1};
  std::atomic<bool> leftOut_{false};
  std::atomic<bool> endOfStream_{false};
  VAV::SampleBuffer* queue_ = nullptr;
  VAV::SplMediaData view_;
  uint32_t largestSample_ = 0;

 private:
  const GUID majorType_;
  CRendererPosPassThru* passThru_ = nullptr;
  CCritSec passThruLock_;
};

class CMuxVideoPin : public CMuxInputPin {
 public:
  CMuxVideoPin(CMuxFilter* owner, CCritSec* lock, HRESULT* phr, LPCWSTR name);
  ~CMuxVideoPin() override;

  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT BreakConnect() override;
  HRESULT CompleteConnect(IPin* receive_pin) override;
  HRESULT Active() override;
  HRESULT STDMETHODCALLTYPE Receive(IMediaSample* sample) override;
  HRESULT STDMETHODCALLTYPE EndOfStream() override;

  const VAV::VideoStreamFormat& Format() const { return format_; }
  double FrameDuration() const { return frameDuration_; }
  // Whether the connection carries MPEG-2 video (pictures reordered by
  // temporal_reference).
  bool IsMpeg2() const { return m_mt.subtype == MEDIASUBTYPE_MPEG2_VIDEO; }
  // Whether it carries H.264 (pictures reordered by picture order count).
  bool IsH264() const { return format_.streamCode == VAV::StreamCodeH264; }
  void FreeRunObjects() override;

 private:
  bool WantsFrameConstructor() const;
  // Copies a unit into the queue with the next synthetic time (receive lock held).
  HRESULT QueueVideoUnit(VAV::MediaData* unit);
  // Queues the held MPEG-2 unit, if any (receive lock held).
  HRESULT QueueHeldUnit();

  VAV::VideoStreamFormat format_{};
  bool firstSample_ = true;
  double nextStart_ = 0.0;
  double frameDuration_ = 0.04;
  VAV::Mpeg2FrameConstructor* frameConstructor_ = nullptr;
  // MPEG-2: the last sample received, queued once the next one arrives (or at
  // end of stream), so that a sequence end code delivered on its own joins
  // the picture it closes instead of becoming a unit with a time of its own.
  std::vector<uint8_t> held_;
  bool holding_ = false;
  // MPEG-2 pictures arrive in decoding order; their presentation order comes
  // from temporal_reference, counted from the last group of pictures.
  bool gopSeen_ = false;
  double gopStart_ = 0.0;
  // H.264 access units arrive in decoding order (start-code form); their
  // presentation order comes from the slice headers' picture order count.
  struct H264Order {
    VAV::H264ParameterSets sets;
    bool anchored = false;   // an IDR picture has been seen
    double anchorTime = 0;   // decoding time of the last IDR picture
    int64_t prevMsb = 0;     // of the last reference picture
    uint32_t prevLsb = 0;
  };
  // Presentation time of an H.264 unit decoded at `start`; `start` when the
  // unit gives no usable order.
  double H264PresentationTime(const uint8_t* p, uint32_t n, double start);
  H264Order* h264_ = nullptr;
};

class CMuxAudioPin : public CMuxInputPin {
 public:
  CMuxAudioPin(CMuxFilter* owner, CCritSec* lock, HRESULT* phr, LPCWSTR name);
  ~CMuxAudioPin() override;

  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT BreakConnect() override;
  HRESULT CompleteConnect(IPin* receive_pin) override;
  HRESULT Active() override;
  HRESULT STDMETHODCALLTYPE Receive(IMediaSample* sample) override;
  HRESULT STDMETHODCALLTYPE EndOfStream() override;

  // A copy of the format block, taken under its lock (an in-band format change
  // may rewrite it while the muxing thread sets the multiplexer up).
  VAV::AudioStreamFormat Format() const;
  double BytesPerSecond() const;
  void FreeRunObjects() override;

 private:
  // Takes rate, channels, bits and bit rate from a wave format block.
  HRESULT ReadWaveFormat(const CMediaType& mt, bool formatChange);
  // Whether the connection carries MPEG audio, queued frame by frame.
  bool CutsFrames() const;
  // Queues every whole MPEG audio frame of the pending bytes, each timed by
  // its own sample count; at the end also what is left (receive lock held).
  HRESULT QueueFrames(bool end);
  // Queues one unit that lasts `duration` seconds from the next start.
  HRESULT QueueAudioUnit(const uint8_t* data, uint32_t length, double duration);

  mutable std::mutex formatMutex_;
  VAV::AudioStreamFormat format_{};
  double bytesPerSecond_ = 28000.0;
  // The time line starts at the first timed sample (so sound that starts
  // late stays late) and then runs on by the units' durations.
  bool firstSample_ = true;
  double nextStart_ = 0.0;
  // MPEG audio bytes received but not yet queued as a whole frame.
  std::vector<uint8_t> pending_;
};

class CMuxOutputPin : public CBaseOutputPin {
 public:
  CMuxOutputPin(CMuxFilter* owner, CCritSec* lock, HRESULT* phr, LPCWSTR name);
  ~CMuxOutputPin() override;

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
  CMuxFilter* owner_;
  IStream* stream_ = nullptr;
};

class CMuxFilter : public CBaseFilter, public ISpecifyPropertyPages {
 public:
  CMuxFilter(const TCHAR* objectName, IUnknown* outer, HRESULT* phr, const MuxFilterConfig& config);
  ~CMuxFilter() override;

  DECLARE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  int GetPinCount() override;
  CBasePin* GetPin(int n) override;
  const AMOVIESETUP_FILTER* GetSetupData() override { return nullptr; }
  HRESULT STDMETHODCALLTYPE Pause() override;
  HRESULT STDMETHODCALLTYPE Stop() override;

  // ISpecifyPropertyPages
  HRESULT STDMETHODCALLTYPE GetPages(CAUUID* pages) override;

  const MuxFilterConfig& Config() const { return config_; }
  CCritSec* AudioLock() { return &audioLock_; }
  CCritSec* VideoLock() { return &videoLock_; }
  CMuxOutputPin* OutputPin() { return output_; }
  CMuxVideoPin* VideoPin(int i) { return i >= 0 && i < static_cast<int>(videoPins_.size()) ? videoPins_[i] : nullptr; }
  CMuxAudioPin* AudioPin(int i) { return i >= 0 && i < static_cast<int>(audioPins_.size()) ? audioPins_[i] : nullptr; }

  // How much later than its source time sound is stamped: a frame when an
  // MPEG-2 systems stream shows pictures a frame after decoding them, so that
  // sound and picture of one source time present together.
  double AudioTimeStart();

  // Whether input pins may queue samples: the run is set up and not halted.
  bool Streaming() const { return streaming_.load(); }
  // The first failure of the run (S_OK while there is none).
  HRESULT RunError() const { return runError_.load(); }
  // Records the run's first failure, tells the host (EC_ERRORABORT) and
  // wakes every waiter.
  void SetRunError(HRESULT hr);
  // Tells what the run left out: a note to the application in a graph, a
  // line on stderr (after the log name) outside one.
  void Tell(const std::string& text);
  // Delivers end of stream downstream once every connected input has it.
  HRESULT CollectEndOfStream();
  // The muxing thread's body.
  void MuxingLoop();

  // Queue signalling. A waiter reads the generation before it looks at the
  // queue and waits until the generation moves or the run halts.
  uint64_t RoomGeneration();
  uint64_t DataGeneration();
  void SignalRoom();
  void SignalData();
  // False when the run halted (stopped or failed) instead.
  bool WaitForRoom(uint64_t seen);
  bool WaitForData(uint64_t seen);

 protected:
  // The deliverable's multiplexer and its parameters (container fields set;
  // the layer adds the tracks and the data writer).
  virtual VAV::Muxer* CreateMuxer() = 0;
  virtual VAV::MuxerParams* CreateMuxerParams() = 0;
  // The run error for a sample the multiplexer failed to take (the status's
  // own code unless the deliverable knows the cause better, e.g. a full disk).
  virtual HRESULT SubmitFailure(VAV::Muxer*, VAV::eVAV_Status st) { return VAV::HResultFromStatus(st); }

 private:
  struct MuxEntry {
    VAV::SampleBuffer* queue;
    int track;
    double endTime;
    const std::atomic<bool>* endOfStream;
    bool refused = false;  // the multiplexer cannot describe the track: samples are dropped
  };
  enum class Move { Moved, Idle, Done, Failed };

  bool AnyInputConnected();
  bool EveryInputAtEndOfStream();
  // Sets the multiplexer up from the pins (muxing lock held). The cause of a
  // failure: StatusNotReady without an output stream or a connected input,
  // StatusCannotHandle when no input gives a track, else what the stream
  // writer or the multiplexer refused with. `leaveOutEmpty` (once the first
  // samples are in): an input that ended without a sample gives no track,
  // while another input has samples.
  VAV::eVAV_Status InitMuxer(bool leaveOutEmpty);
  // EndTrack for every track, DrainAll, Shutdown and delete of the
  // multiplexer, Shutdown of the stream writer (which cuts the stream to the
  // bytes written). The first failure of these; every step runs regardless.
  VAV::eVAV_Status CloseMuxer();
  // Posts what the multiplexer has to say as notes (EC_OLE_EVENT "note") for
  // the application to tell (muxing lock held).
  void TellMuxerNotes();
  void BuildMuxTable();
  // Moves one sample from the queue whose last sample ended earliest.
  // `draining`: an empty queue is finished (every input has ended).
  Move MoveEarliest(bool draining);
  // Every input's first sample (or its end) before the multiplexer is set up.
  bool WaitForFirstSamples();
  void Halt();
  // Ends the muxing thread: waits 5000 ms, reports an overrun, then joins.
  void StopMuxingThread();
  void FreeRunObjects();

  const MuxFilterConfig& config_;
  CCritSec filterLock_;
  CCritSec audioLock_;
  CCritSec videoLock_;
  CCritSec muxingLock_;
  CMuxOutputPin* output_ = nullptr;
  std::vector<CMuxVideoPin*> videoPins_;
  int videoPinNames_ = 0;
  std::vector<CMuxAudioPin*> audioPins_;
  int audioPinNames_ = 0;
  VAV::Muxer* muxer_ = nullptr;  // muxing lock
  KLD::CIStreamWriter writer_;
  HANDLE thread_ = nullptr;
  std::atomic<bool> streaming_{false};
  std::atomic<HRESULT> runError_{S_OK};
  std::atomic<bool> endOfStreamSent_{false};
  std::vector<MuxEntry> table_;  // muxing lock
  bool tableBuilt_ = false;

  std::mutex signalMutex_;
  std::condition_variable roomCondition_;
  std::condition_variable dataCondition_;
  uint64_t roomGeneration_ = 0;  // signal mutex
  uint64_t dataGeneration_ = 0;  // signal mutex
  bool halted_ = false;          // signal mutex: the run is stopping or failed
};

// The About page: a title and two lines of text, no settings.
class CMuxAboutPage : public CBasePropertyPage {
 public:
  CMuxAboutPage(IUnknown* outer, HRESULT* phr, const vav::ui::ResourceTable* resources);

  HRESULT OnConnect(IUnknown* object) override { return object ? S_OK : E_POINTER; }
  HRESULT OnDisconnect() override { return S_OK; }
  HRESULT OnActivate() override { return S_OK; }
  HRESULT OnDeactivate() override { return S_OK; }
  HRESULT OnApplyChanges() override { return S_OK; }
};

// The dialog and string resources of an About page with two lines of text.
class AboutResources {
 public:
  AboutResources(const char* line1, const char* line2);
  AboutResources(const AboutResources&) = delete;
  AboutResources& operator=(const AboutResources&) = delete;
  const vav::ui::ResourceTable& Table() const { return table_; }

 private:
  vav::ui::ControlTemplate controls_[3];
  vav::ui::DialogTemplate dialog_;
  vav::ui::DialogResource dialogs_[1];
  vav::ui::StringResource strings_[1];
  vav::ui::ResourceTable table_;
};

// A class factory's create function: E_OUTOFMEMORY when the object cannot
// be allocated.
template <class T>
CUnknown* CreateInstanceOf(IUnknown* outer, HRESULT* phr) {
  auto* object = new (std::nothrow) T(outer, phr);
  if (!object && phr) *phr = E_OUTOFMEMORY;
  return object;
}

}  // namespace muxfilter
