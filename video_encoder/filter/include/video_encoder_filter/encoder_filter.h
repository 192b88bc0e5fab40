// The MPEG-2 video encoder filter: CEncoder with its input pin (YUY2 frames
// in, encoded on the streaming thread into a bounded queue) and its output
// pin (a delivery thread moves each queued picture into a downstream sample).
//
// Locks, always in this order: the filter lock, the encode lock, the
// delivery lock. Receive takes the encode lock, the delivery thread only the
// delivery lock; Stop holds all three.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "dshow/base.h"
#include "vav/sample_buffer.h"
#include "vav/video_data.h"
#include "vav/video_processing.h"
#include "video_encoder/mpeg2_encoder.h"
#include "video_encoder_filter/impeg2enc.h"

namespace stravenne {

// Host times are 100-ns units; the media classes use seconds.
inline constexpr double TimeUnitsPerSecond = 10000000.0;

// Queue sizes: the largest picture the queue is sized for by default, and
// how many pictures it holds.
inline constexpr uint32_t QueueSampleSize = 1048576;
inline constexpr uint32_t QueueSampleCount = 4;
// Output buffers when the upstream allocator gives no size.
inline constexpr LONG DefaultOutputBufferSize = 0x200000;
inline constexpr DWORD DeliveryThreadJoinMs = 5000;

class CEncoder;
class CEncoderOutPin;

// The delivery thread's share of the filter: the delivery lock and the two
// events. It outlives the output pin while a thread that could not be joined
// is still inside a downstream call; such a thread notices `abandoned` when
// that call returns and ends without touching the pin again.
struct DeliveryControl {
  DeliveryControl();
  ~DeliveryControl();
  DeliveryControl(const DeliveryControl&) = delete;
  DeliveryControl& operator=(const DeliveryControl&) = delete;

  CCritSec deliveryLock;
  HANDLE runEvent = nullptr;   // manual reset: set while the filter runs a session
  HANDLE stopEvent = nullptr;  // manual reset: set when the pin goes away
  HANDLE dataEvent = nullptr;  // auto reset: a picture was queued
  HANDLE roomEvent = nullptr;  // auto reset: a picture left the queue, or the filter stopped
  std::mutex stateMutex;       // held by the thread whenever it touches the pin
  bool abandoned = false;      // under stateMutex
};

// The IMPEG2Enc settings, kept by the input pin and read at each Pause out of
// Stopped.
struct EncoderSettings {
  std::atomic<int32_t> userAspectX{0}, userAspectY{0};
  std::atomic<int32_t> colorFormat{5};
  std::atomic<int32_t> bitRate{10000000};
  std::atomic<int32_t> dcPrecision{-1};
  std::atomic<int32_t> interlace{-1};
  std::atomic<int32_t> keyDistance{3};
  std::atomic<int32_t> gopSize{15};
  std::atomic<int32_t> rateControl{1};
  std::atomic<int32_t> searchMethod{3};
  std::atomic<int32_t> profile{4};
  std::atomic<int32_t> level{8};
  std::atomic<int32_t> threads{0};
  std::atomic<int32_t> outputFormat{2};
};

class CEncoderInpPin : public CBaseInputPin {
 public:
  CEncoderInpPin(CEncoder* filter, CCritSec* lock, HRESULT* phr);
  ~CEncoderInpPin() override;

  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT SetMediaType(const CMediaType* mt) override;
  HRESULT CheckStreaming() override;
  HRESULT BreakConnect() override;

  HRESULT STDMETHODCALLTYPE Receive(IMediaSample* sample) override;
  HRESULT STDMETHODCALLTYPE EndOfStream() override;
  HRESULT STDMETHODCALLTYPE BeginFlush() override;
  HRESULT STDMETHODCALLTYPE EndFlush() override;
  HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

  // Sets up the encoder, the queue and the frames (encode lock held): S_OK,
  // one of the MPEG2ENC_E_ results for settings the encoder refuses, else
  // E_FAIL.
  [[nodiscard]] HRESULT InitEncoding();
  // Shuts the encoder down and deletes the queue (encode lock held; the
  // delivery lock too while the delivery thread may run).
  void CloseEncoding();
  // The encoder parameters of the connection and the present settings.
  VAV::StravenneParams EncoderParams() const;

  EncoderSettings settings;

  // The connection's description.
  double FrameRate() const { return frameRate_; }
  int32_t InputInterlace() const { return inputInterlace_; }
  int32_t InputWidth() const { return width_; }
  int32_t InputHeight() const { return height_; }
  void InputAspect(int32_t* x, int32_t* y) const {
    *x = inputAspectX_;
    *y = inputAspectY_;
  }
  // The queue of encoded pictures (delivery lock or encode lock held).
  VAV::SampleBuffer* Queue() const { return queue_; }
  // Largest picture one queue sample (and one downstream buffer) holds.
  uint32_t MaxPictureBytes() const { return maxPictureBytes_; }
  VAV::MPEG2VideoEncoder& Encoder() { return encoder_; }

 private:
  [[nodiscard]] HRESULT DrainEncoder();
  // Prints the encoder's buffer warning, once it has one.
  void SayBufferWarning();
  // Room lent by the queue, cut to the largest picture and emptied.
  void LimitRoom(VAV::MediaData* room) const;

  double frameRate_ = 25.0;
  int32_t inputAspectX_ = 0, inputAspectY_ = 0;
  int32_t inputInterlace_ = 0;
  int32_t width_ = 0, height_ = 0;
  int32_t bytesPerPixel_ = 0;
  VAV::MPEG2VideoEncoder encoder_;
  VAV::SampleBuffer* queue_ = nullptr;
  uint32_t maxPictureBytes_ = QueueSampleSize;
  VAV::VideoData inputFrame_;
  VAV::VideoData encoderInputFrame_;
  VAV::VideoProcessing processing_;
  CEncoder* filter_;
};

class CEncoderOutPin : public CBaseOutputPin {
 public:
  CEncoderOutPin(CEncoder* filter, CCritSec* lock, CEncoderInpPin* input,
                 std::shared_ptr<DeliveryControl> control, HRESULT* phr);
  ~CEncoderOutPin() override;

  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
  HRESULT CompleteConnect(IPin* receive_pin) override;
  HRESULT Active() override;
  HRESULT DeliverNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;
  HRESULT STDMETHODCALLTYPE Notify(IBaseFilter* sender, Quality q) override;

  void SetRunEvent();
  void ResetRunEvent();
  void ResetMediaPosition() { mediaPosition_ = 0; }
  // A picture was queued: wakes the idle delivery thread.
  void SignalData();
  // Wakes a producer waiting for queue room (a picture left, or Stop).
  void SignalRoom();
  // Waits until SignalRoom or `ms` milliseconds have passed.
  void WaitForRoom(DWORD ms);
  void SetFrameDuration(REFERENCE_TIME duration) { avgTimePerFrame_ = duration; }
  REFERENCE_TIME FrameDuration() const { return avgTimePerFrame_; }
  // Grows the output buffers to hold `bytes` (while decommitted).
  void EnsureBufferSize(uint32_t bytes);
  // Delivers one picture flushed at end of stream, without times (delivery
  // lock held).
  [[nodiscard]] HRESULT DeliverDrained(const VAV::MediaData& picture);

 private:
  enum class Round { Idle, Moved, Abandoned };
  // What the delivery thread starts with (it takes ownership).
  struct DeliveryStart {
    CEncoderOutPin* pin;
    std::shared_ptr<DeliveryControl> control;
  };
  static DWORD DeliveryThreadProc(LPVOID parameter);
  // One delivery step; called and left with `state` locked.
  Round DeliverNextSample(DeliveryControl& control, std::unique_lock<std::mutex>& state);
  // A sample from the output allocator with its media time set; null when
  // none can be had. `state` is left unlocked while the allocator blocks.
  IMediaSample* TakeSample(DeliveryControl* control, std::unique_lock<std::mutex>* state, bool* abandoned);

  HANDLE thread_ = nullptr;
  CEncoderInpPin* input_;
  CEncoder* filter_;
  LONGLONG mediaPosition_ = 0;
  const LONGLONG mediaStep_ = 2048;
  std::atomic<bool> discontinuity_{false};
  std::atomic<REFERENCE_TIME> avgTimePerFrame_{400000};
  std::mutex passThruMutex_;
  IUnknown* passThru_ = nullptr;
  std::shared_ptr<DeliveryControl> control_;
};

class CEncoder : public CBaseFilter, public IMPEG2Enc, public ISpecifyPropertyPages {
 public:
  // The factory template's creation function.
  static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);

  CEncoder(IUnknown* outer, HRESULT* phr);
  ~CEncoder() override;

  DECLARE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  int GetPinCount() override { return 2; }
  CBasePin* GetPin(int n) override;
  HRESULT STDMETHODCALLTYPE Pause() override;
  HRESULT STDMETHODCALLTYPE Stop() override;

  // ISpecifyPropertyPages
  HRESULT STDMETHODCALLTYPE GetPages(CAUUID* pages) override;

  // IMPEG2Enc
  HRESULT STDMETHODCALLTYPE SetBitRate(LONG bitRate) override;
  HRESULT STDMETHODCALLTYPE SetRateControl(LONG mode) override;
  HRESULT STDMETHODCALLTYPE SetKeyDistance(LONG distance) override;
  HRESULT STDMETHODCALLTYPE SetSearchMethod(LONG method) override;
  HRESULT STDMETHODCALLTYPE SetGopSize(LONG size) override;
  HRESULT STDMETHODCALLTYPE SetProfileLevel(LONG profile, LONG level) override;
  HRESULT STDMETHODCALLTYPE SetDcPrecision(LONG precision) override;
  HRESULT STDMETHODCALLTYPE SetThreadCount(LONG threads) override;
  HRESULT STDMETHODCALLTYPE SetAspectRatio(LONG x, LONG y) override;
  HRESULT STDMETHODCALLTYPE SetOutputFormat(LONG format) override;
  HRESULT STDMETHODCALLTYPE SetColorFormat(LONG format) override;
  HRESULT STDMETHODCALLTYPE SetInterlace(LONG interlace) override;
  HRESULT STDMETHODCALLTYPE GetBitRate(LONG* bitRate) override;
  HRESULT STDMETHODCALLTYPE GetRateControl(LONG* mode) override;
  HRESULT STDMETHODCALLTYPE GetKeyDistance(LONG* distance) override;
  HRESULT STDMETHODCALLTYPE GetSearchMethod(LONG* method) override;
  HRESULT STDMETHODCALLTYPE GetGopSize(LONG* size) override;
  HRESULT STDMETHODCALLTYPE GetProfileLevel(LONG* profile, LONG* level) override;
  HRESULT STDMETHODCALLTYPE GetDcPrecision(LONG* precision) override;
  HRESULT STDMETHODCALLTYPE GetThreadCount(LONG* threads) override;
  HRESULT STDMETHODCALLTYPE GetAspectRatio(LONG* x, LONG* y) override;
  HRESULT STDMETHODCALLTYPE GetOutputFormat(LONG* format) override;
  HRESULT STDMETHODCALLTYPE GetColorFormat(LONG* format) override;
  HRESULT STDMETHODCALLTYPE GetInterlace(LONG* interlace) override;

  bool EndOfStreamFlag() const { return endOfStream_.load(); }
  void SetEndOfStreamFlag(bool set) { endOfStream_ = set; }
  CCritSec* FilterLock() { return &filterLock_; }
  CCritSec* EncodeLock() { return &encodeLock_; }
  CCritSec* DeliveryLock() { return &control_->deliveryLock; }
  CEncoderInpPin* InputPin() { return input_; }
  CEncoderOutPin* OutputPin() { return output_; }

 private:
  std::atomic<bool> endOfStream_{false};
  CCritSec filterLock_;
  CCritSec encodeLock_;
  std::shared_ptr<DeliveryControl> control_;
  CEncoderInpPin* input_ = nullptr;
  CEncoderOutPin* output_ = nullptr;
};

// Registration data of the filter (name, merit, pins and their types).
extern const AMOVIESETUP_FILTER sudKestruneMPEG2Enc;
inline constexpr const char16_t* FilterName = u"Kestrune MPEG2 Enc";
inline constexpr const char16_t* SettingsPageName = u"Kestrune MPEG2 Enc";
inline constexpr const char16_t* AboutPageName = u"Kestrune MPEG2 Enc About";

}  // namespace stravenne
