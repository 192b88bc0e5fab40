// A small graph around the encoder filter: the shared source (tests/support)
// pushing YUY2 frames with times, and a sink whose input pin records every
// MPEG-2 sample it receives (and can block in Receive).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dshow/base.h"
#include "test_support/fake_filters.h"
#include "video_encoder_filter/encoder_filter.h"

namespace vfilter_fakes {

// A YUY2 media type: VIDEOINFOHEADER, or VIDEOINFOHEADER2 with interlace flags.
inline CMediaType Yuy2Type(LONG width, LONG height, REFERENCE_TIME avg, bool info2 = false, DWORD flags = 0,
                           DWORD aspectX = 0, DWORD aspectY = 0) {
  CMediaType mt(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_YUY2);
  // YUY2 takes two bytes a pixel, so a 720 x 576 picture is 720 * 576 * 2 = 829440 bytes. The
  // sample size here and biSizeImage below have to agree, because Source sizes its buffers from
  // biSizeImage.
  mt.SetSampleSize(static_cast<ULONG>(width * height * 2));
  BITMAPINFOHEADER bmi{};
  bmi.biSize = sizeof bmi;
  bmi.biWidth = width;
  bmi.biHeight = height;
  bmi.biPlanes = 1;
  bmi.biBitCount = 16;
  bmi.biCompression = 0x32595559;
  bmi.biSizeImage = static_cast<DWORD>(width * height * 2);
  // The interlace flags and the aspect pair have a place only in VIDEOINFOHEADER2. With info2
  // false they are dropped without notice, so a test that passes them must set info2 too.
  if (info2) {
    mt.SetFormatType(&FORMAT_VideoInfo2);
    auto* v = reinterpret_cast<VIDEOINFOHEADER2*>(mt.AllocFormatBuffer(sizeof(VIDEOINFOHEADER2)));
    v->AvgTimePerFrame = avg;
    v->dwInterlaceFlags = flags;
    v->dwPictAspectRatioX = aspectX;
    v->dwPictAspectRatioY = aspectY;
    v->bmiHeader = bmi;
  } else {
    mt.SetFormatType(&FORMAT_VideoInfo);
    auto* v = reinterpret_cast<VIDEOINFOHEADER*>(mt.AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
    v->AvgTimePerFrame = avg;
    v->bmiHeader = bmi;
  }
  return mt;
}

using test_support::SourcePin;

// The shared source with buffers of one picture of its format.
class Source : public test_support::Source {
 public:
  Source(const CMediaType& type, HRESULT* phr) : test_support::Source(type, phr) {
    // Whatever is not FORMAT_VideoInfo is read as VIDEOINFOHEADER2, so the type passed in must
    // carry one of these two formats, as Yuy2Type makes them.
    const BITMAPINFOHEADER& bmi =
        type.formattype == FORMAT_VideoInfo ? reinterpret_cast<const VIDEOINFOHEADER*>(type.Format())->bmiHeader
                                            : reinterpret_cast<const VIDEOINFOHEADER2*>(type.Format())->bmiHeader;
    pin()->buffer_size = static_cast<LONG>(bmi.biSizeImage);
  }
};

// A copy of what one media sample held, kept because the sample itself goes back to its allocator
// after Receive. The two results are stored beside the times so that a test can tell a sample
// without times from one that starts at 0.
struct Received {
  std::vector<uint8_t> bytes;
  HRESULT time_result;
  REFERENCE_TIME start = 0, stop = 0;
  HRESULT media_time_result;
  LONGLONG media_start = 0, media_stop = 0;
  bool discontinuity;
};

// Receive and EndOfStream are called by the encoder's side while the test asks from its own
// thread, so mutex_ guards every field below it. One condition variable serves both directions: it
// tells the test of new samples and a held Receive that it may go on.
class SinkPin : public CBaseInputPin {
 public:
  SinkPin(CBaseFilter* filter, CCritSec* lock, HRESULT* phr) : CBaseInputPin("sink", filter, lock, phr, u"In") {}
  HRESULT CheckMediaType(const CMediaType* mt) override {
    // S_FALSE is a refusal here: the base classes accept a type on S_OK alone.
    return mt->majortype == MEDIATYPE_Video && mt->subtype == MEDIASUBTYPE_MPEG2_VIDEO ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Receive(IMediaSample* sample) override {
    // The base class checks the state of the pin first. While it flushes or is stopped the result
    // is not S_OK, and the sample is neither recorded nor held.
    const HRESULT hr = CBaseInputPin::Receive(sample);
    if (hr != S_OK) return hr;
    Received r;
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    // The actual data length counts, not the buffer's capacity; the rest of the buffer is not part
    // of the stream.
    r.bytes.assign(data, data + sample->GetActualDataLength());
    r.time_result = sample->GetTime(&r.start, &r.stop);
    r.media_time_result = sample->GetMediaTime(&r.media_start, &r.media_stop);
    r.discontinuity = sample->IsDiscontinuity() == S_OK;
    std::unique_lock<std::mutex> lock(mutex_);
    // The count rises for every sample, but without Block the wait below returns without giving up
    // the mutex, and the count is back down before another thread can look. WaitBlocked therefore
    // sees only a Receive that is really held.
    ++blocked_;
    cv_.notify_all();
    // The wait releases the mutex, so the test can still query the pin. It has no timeout: after
    // Block, a test must call Unblock or the delivering thread stays here.
    cv_.wait(lock, [&] { return !blocking_; });
    --blocked_;
    // Recorded after the wait, so a held sample does not count yet. With one sample through and
    // the second held, Samples() returns one.
    received_.push_back(std::move(r));
    cv_.notify_all();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE EndOfStream() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++end_of_stream_;
    // Fixes how many samples came before the end. A test can compare it with the final count to
    // see that nothing followed; a repeated end of stream overwrites it.
    eos_after_ = received_.size();
    cv_.notify_all();
    return S_OK;
  }
  std::vector<Received> Samples() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  int EndOfStreamCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return end_of_stream_;
  }
  size_t SamplesBeforeEndOfStream() {
    std::lock_guard<std::mutex> lock(mutex_);
    return eos_after_;
  }
  bool WaitForSamples(size_t n, int ms = 20000) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns false when the time runs out. More than n samples also satisfy it, so it does not
    // prove an exact count.
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return received_.size() >= n; });
  }
  bool WaitBlocked(int ms = 20000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return blocked_ > 0; });
  }
  void Block() {
    std::lock_guard<std::mutex> lock(mutex_);
    blocking_ = true;
  }
  void Unblock() {
    std::lock_guard<std::mutex> lock(mutex_);
    blocking_ = false;
    cv_.notify_all();
  }
  int Blocked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocked_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Received> received_;
  int end_of_stream_ = 0;
  size_t eos_after_ = 0;
  bool blocking_ = false;
  int blocked_ = 0;
};

class Sink : public test_support::OnePinFilter<SinkPin> {
 public:
  explicit Sink(HRESULT* phr) : OnePinFilter("Sink", GUID_NULL, phr) {}
};

// Source → encoder → sink, each filter held by one reference.
struct Graph {
  explicit Graph(const CMediaType& type) {
    HRESULT hr = S_OK;
    source = new Source(type, &hr);
    // Base-class objects start with a count of zero, so this makes the one reference that the
    // destructor gives back. The same holds for the encoder and the sink.
    source->NonDelegatingAddRef();
    encoder = new stravenne::CEncoder(nullptr, &hr);
    encoder->NonDelegatingAddRef();
    sink = new Sink(&hr);
    sink->NonDelegatingAddRef();
  }
  ~Graph() {
    // Stopping comes first because base-class pins refuse to disconnect while their filter is not
    // stopped.
    Stop();
    Disconnect();
    if (sink) sink->NonDelegatingRelease();
    if (encoder) encoder->NonDelegatingRelease();
    if (source) source->NonDelegatingRelease();
  }
  HRESULT ConnectInput() { return source->pin()->Connect(encoder->InputPin(), &source->pin()->type); }
  // No type is proposed here, so the two pins have to agree on one themselves.
  HRESULT ConnectOutput() { return encoder->OutputPin()->Connect(sink->pin(), nullptr); }
  HRESULT Connect() {
    const HRESULT hr = ConnectInput();
    return FAILED(hr) ? hr : ConnectOutput();
  }
  void Disconnect() {
    if (!source || !encoder || !sink) return;
    // Disconnect on a pin clears that pin's side alone, so both ends are called. The test looks at
    // the upstream pin, which is therefore cleared last.
    if (source->pin()->IsConnected()) {
      encoder->InputPin()->Disconnect();
      source->pin()->Disconnect();
    }
    if (encoder->OutputPin()->IsConnected()) {
      sink->pin()->Disconnect();
      encoder->OutputPin()->Disconnect();
    }
  }
  // Downstream first, as a graph changes state.
  HRESULT Pause() {
    // The sink must be ready before the source can push anything through. Only the encoder's
    // result is returned, as it is the filter under test.
    sink->Pause();
    const HRESULT hr = encoder->Pause();
    source->Pause();
    return hr;
  }
  HRESULT Run() {
    sink->Run(0);
    const HRESULT hr = encoder->Run(0);
    source->Run(0);
    return hr;
  }
  void Stop() {
    if (sink) sink->Stop();
    if (encoder) encoder->Stop();
    if (source) source->Stop();
  }
  // No reference is added: the pointer is good only as long as the Graph lives.
  IMPEG2Enc* settings() { return encoder; }

  Source* source = nullptr;
  stravenne::CEncoder* encoder = nullptr;
  Sink* sink = nullptr;
};

// A moving YUY2 test picture: gradients and a bright square that travels.
inline std::vector<uint8_t> Yuy2Frame(int width, int height, int index) {
  std::vector<uint8_t> f(static_cast<size_t>(width) * height * 2);
  // The square moves 3 pixels right and 2 down per picture and wraps before it would leave the
  // frame. At width 352, picture 120 gives 360 % 336 = 24. A side of 16 or less uses modulus 1,
  // which pins the square to 0.
  const int sx = (index * 3) % (width - 16 > 0 ? width - 16 : 1), sy = (index * 2) % (height - 16 > 0 ? height - 16 : 1);
  for (int y = 0; y < height; ++y) {
    // Two pixels share one U and one V, stored as Y U Y V in four bytes. The width must be even,
    // or the last pair would run past its row.
    for (int x = 0; x < width; x += 2) {
      uint8_t* p = &f[(static_cast<size_t>(y) * width + x) * 2];
      auto luma = [&](int xx) {
        const bool square = xx >= sx && xx < sx + 16 && y >= sy && y < sy + 16;
        // The background stays within 40 to 167, so the square at 220 stands out everywhere. The
        // step of 37 per picture changes the background too, which leaves motion search no still
        // area.
        return static_cast<uint8_t>(square ? 220 : 40 + ((xx + y + 37 * index) % 128));
      };
      p[0] = luma(x);
      p[1] = static_cast<uint8_t>(96 + (x * 64) / width);
      p[2] = luma(x + 1);
      p[3] = static_cast<uint8_t>(160 - (y * 64) / height);
    }
  }
  return f;
}

inline bool WaitUntil(const std::function<bool()>& done, int ms = 20000) {
  // Counts sleeps, not elapsed time, so the real limit can be longer than ms. The check after the
  // loop catches a condition met during the last sleep.
  for (int i = 0; i < ms; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

inline std::vector<uint8_t> Concatenate(const std::vector<Received>& samples) {
  std::vector<uint8_t> all;
  // Joined in order of arrival, so that a header split between two samples can still be found by
  // the searches below.
  for (const Received& r : samples) all.insert(all.end(), r.bytes.begin(), r.bytes.end());
  return all;
}

// The bit rate of the first sequence header (bit_rate_value x 400), -1 without one.
inline long long SequenceBitRate(const std::vector<uint8_t>& s) {
  // Adding to i instead of subtracting from size() keeps a stream shorter than a header from
  // wrapping the unsigned bound.
  for (size_t i = 0; i + 11 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && s[i + 3] == 0xB3) {
      // The rate is 18 bits: two whole bytes and the top two bits of a third. For 10000000 bit/s
      // the bytes are 24, 106 and 0 in those bits: 24 * 1024 + 106 * 4 = 25000, times 400.
      const uint32_t v = (static_cast<uint32_t>(s[i + 8]) << 10) | (static_cast<uint32_t>(s[i + 9]) << 2) | (s[i + 10] >> 6);
      return static_cast<long long>(v) * 400;
    }
  }
  return -1;
}

}  // namespace vfilter_fakes

namespace vfilter_fakes {

// The coding type (1 I, 2 P, 3 B) of the first picture header, 0 without one.
inline int PictureType(const std::vector<uint8_t>& s) {
  // After the start code come ten bits of temporal reference, so the type sits in bits 5 to 3 of
  // the sixth byte. A byte of 0x10 gives 0x10 >> 3 = 2, a P picture.
  for (size_t i = 0; i + 5 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && s[i + 3] == 0x00) return (s[i + 5] >> 3) & 7;
  return 0;
}

}  // namespace vfilter_fakes
