// CAEncoder, the MPEG audio encoder filter: 16-bit PCM in on CEncoderInpPin,
// MPEG audio frames out on CEncoderOutPin.
//
// The host's streaming thread collects PCM in the input pin until a frame is
// complete and encodes it there (Quorvale) into a sample queue; the output
// pin's delivery thread takes frames from the queue and delivers them
// downstream. Locks, always taken in this order: the filter lock (state, the
// settings), the receive lock (the encoder, the staging buffer, the producer
// side of the queue), the delivery lock (one delivery round; the queue's
// creation and deletion happen under it too). Interface queries take none of
// them (downstream asks for the position while this filter's locks are held).
// The settings are read at Pause out of Stopped; a running encoder keeps the
// ones it was set up with.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "com/objidl.h"
#include "dshow/base.h"
#include "quorvale_filter/imp3enc.h"
#include "quorvale_filter/settings.h"
#include "vav/audio_codec.h"
#include "vav/sample_buffer.h"
#include "win32/windows.h"

namespace quorvale_filter {

class CAEncoder;
class CEncoderOutPin;

// Output buffers are never smaller than this: it holds the largest frame any
// setting produces, with the end-of-stream remainder of Layer III.
inline constexpr LONG kMinOutputBufferSize = 0x4000;

// The speakers a PCM type names (WAVEFORMATEXTENSIBLE's channel mask); 0 for
// a plain WAVEFORMATEX, whose channels the encoder places by their count.
DWORD PcmChannelMask(const CMediaType* mt);

class CEncoderInpPin : public CBaseInputPin {
 public:
  CEncoderInpPin(CAEncoder* filter, CCritSec* lock, HRESULT* phr);
  ~CEncoderInpPin() override;

  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT SetMediaType(const CMediaType* mt) override;
  HRESULT BreakConnect() override;
  HRESULT CheckStreaming() override;
  HRESULT STDMETHODCALLTYPE Receive(IMediaSample* sample) override;
  HRESULT STDMETHODCALLTYPE EndOfStream() override;
  HRESULT STDMETHODCALLTYPE BeginFlush() override;
  HRESULT STDMETHODCALLTYPE EndFlush() override;
  HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

  // Builds the encoder and the queue from the settings and the connected
  // format (under the receive lock); false when the encoder refuses them.
  bool InitEncoding();
  void CloseEncoding();

  // The settings (read at Pause; written by the filter under its lock).
  LONG BitRate() const { return m_BitRate.load(); }
  LONG Layer() const { return m_Layer.load(); }
  LONG BitRateMode() const { return m_BitRateMode.load(); }
  LONG ThreadCount() const { return m_ThreadCount.load(); }
  void SetBitRateValue(LONG v) { m_BitRate = v; }
  void SetLayerValue(LONG v) { m_Layer = v; }
  void SetBitRateModeValue(LONG v) { m_BitRateMode = v; }
  void SetThreadCountValue(LONG v) { m_ThreadCount = v; }

  // The bit rate coded for a PCM format: the setting, or the rate nearest to it
  // that the format's channel mode and sampling rate allow when the setting
  // is a rate of the layer that they do not.
  LONG CodedBitRate(LONG sample_rate, WORD channels, DWORD channel_mask) const;

  // The queue between the encoder and the delivery thread (read under the delivery lock).
  VAV::SampleBuffer* Queue() const { return m_pQueue; }
  LONG SampleRate() const { return m_SampleRate; }
  WORD Channels() const { return m_Channels; }
  DWORD ChannelMask() const { return m_ChannelMask; }

 private:
  [[nodiscard]] HRESULT CheckFormatChange(IMediaSample* sample);
  // Encodes one staged frame into the queue, waiting for room while the filter
  // runs. A null `data` asks the encoder for what it still holds at the end.
  // S_FALSE when the encoder refused the frame; a failure when the queue
  // lost a coded one.
  [[nodiscard]] HRESULT EncodeStagedFrame(const BYTE* data, DWORD size);
  // End of stream: the last partial frame (padded with silence) and what the
  // encoder still holds go into the queue.
  void FlushEncoder();
  // Waits until the delivery thread has taken every queued frame (or the
  // filter stopped); false when it stopped first.
  bool WaitForEmptyQueue();
  [[nodiscard]] HRESULT DrainEncoder();
  void StorePcmFormat(const CMediaType& mt);

  LONG m_SampleRate = 41000;
  WORD m_BitsPerSample = 16;
  WORD m_Channels = 1;
  DWORD m_ChannelMask = 0;  // speakers of the channels; 0: the encoder's default for the count
  DWORD m_AvgBytesPerSec = 28000;
  DWORD m_PcmBitRate = 16 * 41000;
  DWORD m_InputFrameBytes = 0;
  std::vector<BYTE> m_Staging;
  DWORD m_StagingFill = 0;
  std::atomic<LONG> m_BitRate{224000};
  std::atomic<LONG> m_Layer{2};
  std::atomic<LONG> m_BitRateMode{0};
  std::atomic<LONG> m_ThreadCount{0};
  std::atomic<bool> m_bFirstSample{false};
  // A bit rate coded otherwise than set, told once the run streams (a Pause
  // that only tries a format tells nothing).
  std::string m_RateNote;
  VAV::Quorvale* m_pEncoder = nullptr;
  VAV::SampleBuffer* m_pQueue = nullptr;
  VAV::MediaData m_Wrap;
  CAEncoder* m_pOwner;
};

class CEncoderOutPin : public CBaseOutputPin {
 public:
  CEncoderOutPin(CAEncoder* filter, CCritSec* lock, CEncoderInpPin* input, HRESULT* phr);
  ~CEncoderOutPin() override;

  DECLARE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT CompleteConnect(IPin* receive_pin) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
  HRESULT Active() override;
  HRESULT BreakConnect() override;
  HRESULT DeliverNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;
  // The base's allocator call stays reachable beside the pin's own below.
  using CBaseOutputPin::GetDeliveryBuffer;

  // Rebuilds the pin's own media type from a PCM type and the bit-rate setting.
  [[nodiscard]] HRESULT BuildOutputFormat(const CMediaType* input_type);
  void FreeOwnType() { m_OwnType.InitMediaType(); }
  [[nodiscard]] HRESULT SetTimeBase(const REFERENCE_TIME* start);
  // The next frame goes out as a discontinuity carrying the pin's media type.
  void MarkDiscontinuity() { m_bDiscontinuity = true; }
  // How output times advance: from the byte count at the constant bit rate, or
  // from each frame's own duration (variable rate). Set at Pause.
  void SetTiming(LONG bit_rate, bool frame_durations);

  HANDLE RunEvent() const { return m_hRunEvent; }
  // A frame was queued (or the queue went away): the delivery thread looks again.
  void SignalData() { SetEvent(m_hDataEvent); }
  // A frame left the queue, or a producer waiting for room must look again
  // (Stop, flush).
  void SignalRoom() { SetEvent(m_hRoomEvent); }
  // Waits until SignalRoom; false when the pin is being destroyed.
  bool WaitForRoom();
  CCritSec* DeliveryLock();
  // Takes the delivery lock, bringing a delivery round that does not end by
  // itself to an end: the output allocator is decommitted, and after a short
  // grace downstream is flushed (begin and end) so it gives back a sample it
  // holds. Released with DeliveryLock()->Unlock().
  void LockDelivery();
  // Ends the delivery thread the same way; once ended it stays ended.
  void StopDeliveryThread();

 private:
  [[nodiscard]] HRESULT GetDeliveryBuffer(IMediaSample** sample, LONG length);
  enum class Round { Delivered, Empty, Failed };
  // One queued frame to downstream. Failed: a frame is queued but no sample
  // could be had for it (it stays queued).
  Round DeliverNextSample();
  static DWORD DeliveryThreadProc(LPVOID pin);
  DWORD DeliveryLoop();

  HANDLE m_hThread = nullptr;
  HANDLE m_hRunEvent = nullptr;
  HANDLE m_hQuitEvent = nullptr;
  HANDLE m_hDataEvent = nullptr;  // auto-reset: SignalData
  HANDLE m_hRoomEvent = nullptr;  // auto-reset: SignalRoom
  CEncoderInpPin* m_pInput;
  CAEncoder* m_pOwner;
  IUnknown* m_pPosition = nullptr;  // the position pass-through, made on first demand
  CCritSec m_PositionLock;          // its creation; innermost
  CMediaType m_OwnType;
  std::atomic<REFERENCE_TIME> m_TimeBase{0};
  LONGLONG m_ByteCounter = 0;
  std::atomic<bool> m_bDiscontinuity{false};
  std::atomic<LONGLONG> m_AvgBytesPerSec{224000 / 8};
  std::atomic<bool> m_bFrameDurations{false};
};

class CAEncoder : public CBaseFilter, public IMP3Enc, public ISpecifyPropertyPages, public IPersistStream {
 public:
  static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);
  CAEncoder(IUnknown* outer, HRESULT* phr);
  ~CAEncoder() override;

  DECLARE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  int GetPinCount() override { return 2; }
  CBasePin* GetPin(int n) override;
  HRESULT STDMETHODCALLTYPE Pause() override;
  HRESULT STDMETHODCALLTYPE Stop() override;
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* clsid) override;

  // ISpecifyPropertyPages
  HRESULT STDMETHODCALLTYPE GetPages(CAUUID* pages) override;

  // IMP3Enc
  HRESULT STDMETHODCALLTYPE SetBitRate(LONG bit_rate) override;
  HRESULT STDMETHODCALLTYPE SetBitRateMode(LONG mode) override;
  HRESULT STDMETHODCALLTYPE SetLayer(LONG layer) override;
  HRESULT STDMETHODCALLTYPE SetThreadCount(LONG threads) override;
  HRESULT STDMETHODCALLTYPE GetBitRate(LONG* bit_rate) override;
  HRESULT STDMETHODCALLTYPE GetBitRateMode(LONG* mode) override;
  HRESULT STDMETHODCALLTYPE GetLayer(LONG* layer) override;
  HRESULT STDMETHODCALLTYPE GetThreadCount(LONG* threads) override;

  // IPersistStream
  HRESULT STDMETHODCALLTYPE IsDirty() override;
  HRESULT STDMETHODCALLTYPE Load(IStream* stream) override;
  HRESULT STDMETHODCALLTYPE Save(IStream* stream, BOOL clear_dirty) override;
  HRESULT STDMETHODCALLTYPE GetSizeMax(ULARGE_INTEGER* size) override;

  bool EndOfStreamSeen() const { return m_bEndOfStream.load(); }
  void SetEndOfStreamSeen() { m_bEndOfStream = true; }
  CCritSec* ReceiveLock() { return &m_csReceive; }
  CCritSec* DeliveryLock() { return &m_csDelivery; }
  CEncoderInpPin* InputPin() const { return m_pInput; }
  CEncoderOutPin* OutputPin() const { return m_pOutput; }

 private:
  // Shared checks of the setters: E_UNEXPECTED without input pin, E_FAIL unless stopped.
  [[nodiscard]] HRESULT CanChangeSettings() const;

  CCritSec m_csFilter;
  CCritSec m_csReceive;
  CCritSec m_csDelivery;
  CEncoderInpPin* m_pInput = nullptr;
  CEncoderOutPin* m_pOutput = nullptr;
  std::atomic<bool> m_bEndOfStream{false};
  std::atomic<bool> m_bDirty{false};
};

}  // namespace quorvale_filter
