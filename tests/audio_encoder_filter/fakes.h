// Fake neighbours of the audio encoder filter (on the shared fakes of
// tests/support): a PCM source, a sink whose input pin records what arrives, a
// graph that reconnects pins, and helpers that wire them up.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "dshow/base.h"
#include "quorvale_filter/filter.h"
#include "test_support/fake_filters.h"

namespace afilter_test {

CMediaType PcmType(int rate, int channels, int bits = 16);
// The same naming the channels' speakers (WAVEFORMATEXTENSIBLE).
CMediaType SpeakerPcmType(int rate, int channels, DWORD mask, const GUID& sub_format = KSDATAFORMAT_SUBTYPE_PCM);

// A source of PCM: four buffers of 64 KiB.
class PcmSource : public test_support::Source {
 public:
  explicit PcmSource(const CMediaType& type) : Source(type) {
    pin()->buffer_count = 4;
    pin()->buffer_size = 65536;
  }
};

struct ReceivedFrame {
  std::string bytes;
  REFERENCE_TIME start = 0, stop = 0;
  HRESULT time_result = S_OK;
  LONGLONG media_start = 0, media_stop = 0;
  bool discontinuity = false;
  bool has_type = false;
};

class RecordingPin : public CBaseInputPin {
 public:
  RecordingPin(CBaseFilter* filter, CCritSec* lock, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT STDMETHODCALLTYPE Receive(IMediaSample* sample) override;
  HRESULT STDMETHODCALLTYPE EndOfStream() override;
  HRESULT STDMETHODCALLTYPE BeginFlush() override;
  HRESULT STDMETHODCALLTYPE EndFlush() override;
  HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;
  HRESULT Inactive() override;

  // While blocked, Receive holds each sample until Unblock, a flush or (unless
  // `through_stop`) a Stop.
  void Block(bool through_stop = false);
  void Unblock();
  bool WaitForBlockedReceive(int timeout_ms = 10000);

  std::vector<ReceivedFrame> Frames();
  std::string Stream();  // every frame's bytes, in order
  int EndOfStreamCount();
  int FlushCount();
  int NewSegmentCount();
  // Waits until `count` frames (or end of stream when count < 0) arrived; false on timeout.
  bool WaitFor(int count, int timeout_ms = 10000);
  void Clear();

  // Called first in EndOfStream, on the thread that delivers it.
  std::function<void()> at_end_of_stream;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<ReceivedFrame> frames_;
  int eos_ = 0;
  int flushes_ = 0;
  int segments_ = 0;
  bool blocking_ = false;
  bool through_stop_ = false;
  int blocked_ = 0;
};

class RecordingSink : public test_support::OnePinFilter<RecordingPin> {
 public:
  RecordingSink() : OnePinFilter("RecordingSink", GUID_NULL, nullptr) {}
};

// A graph that answers Reconnect by disconnecting the pin and its peer and
// connecting them again.
class FakeGraph : public test_support::GraphStub {
 public:
  HRESULT STDMETHODCALLTYPE Reconnect(IPin* pin) override;

  int reconnects = 0;
  HRESULT last_result = S_OK;
};

// Source -> encoder -> sink, connected, owned for one test.
class Chain {
 public:
  explicit Chain(const CMediaType& pcm);
  ~Chain();
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  HRESULT Connect();  // both connections; the first failure
  HRESULT Pause();    // all three filters, downstream first
  HRESULT Run();
  HRESULT Stop();
  // Pushes PCM in pieces of `piece` bytes with times that follow the byte count.
  HRESULT PushPcm(const std::vector<std::int16_t>& pcm, size_t piece, REFERENCE_TIME start = 0);

  PcmSource* source;
  quorvale_filter::CAEncoder* encoder;  // a test that releases it itself sets it to null
  RecordingSink* sink;
  IMP3Enc* settings;
  int bytes_per_second;
};

// Interleaved 16-bit PCM: a different tone per channel, `frames` sample frames.
std::vector<std::int16_t> Tones(int rate, int channels, int frames);

// Fields of an MPEG audio frame header.
struct FrameHeader {
  int mpeg_id;  // 1 MPEG-1, 0 MPEG-2 lower sampling frequency
  int layer;
  bool protection;
  int bitrate_index;
  int sampling_index;
};
bool ParseHeader(const std::string& bytes, size_t at, FrameHeader* header);

}  // namespace afilter_test
