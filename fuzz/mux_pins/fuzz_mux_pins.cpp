// The multiplexer filters' input pins fed samples from outside: the layer
// that takes samples from any upstream filter before the multiplexer (the
// temporal_reference scan, the held MPEG-2 unit and the lone end code that
// joins it, H.264 presentation order from SPS, PPS and slice headers, MPEG
// audio cut into frames, in-band audio format changes, the refusal of a
// sample larger than the queue takes).
//
// Input: a header picks the filter (transport stream, program stream, PES,
// MP4), which pins are connected, the video and audio subtypes and their
// formats, faults of the output stream and the upstream clocks' first times;
// then records [flags][16-bit length][bytes], each a sample for the
// video or the audio pin, timed or not, possibly carrying a new audio type,
// possibly far larger than the queue's largest sample, or ending that pin's
// stream. Both pins are fed at once on two threads, each ending with end of
// stream; then the graph stops and everything is disconnected.
//
// Per input only the graph is made: the feeding threads live for the whole
// run, the graph is four filters on the heap, the output is a memory stream
// and the sources hand out small buffers, so what an input costs is what the
// run of the filter costs.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "dshow/base.h"
#include "hollicrest_filter/filter.h"
#include "test_support/fake_filters.h"

CUnknown* CreateCorrowin(IUnknown* outer, HRESULT* phr);
CUnknown* CreateDunmarrow(IUnknown* outer, HRESULT* phr);
CUnknown* CreateFenwrathe(IUnknown* outer, HRESULT* phr);

namespace {

using test_support::Source;
using test_support::SourcePin;
using test_support::StreamSink;

using Create = CUnknown* (*)(IUnknown*, HRESULT*);
const Create kFilters[] = {&CreateFenwrathe, &CreateDunmarrow, &CreateCorrowin,
                           &hollicrest_filter::CMuxer::CreateInstance};

// Every video subtype some build takes (each build refuses the others).
const GUID kVideoSubtypes[] = {MEDIASUBTYPE_MPEG2_VIDEO, MEDIASUBTYPE_H264, MEDIASUBTYPE_avc1, MEDIASUBTYPE_AVC1};
const DWORD kInterlace[] = {0, AMINTERLACE_IsInterlaced, AMINTERLACE_IsInterlaced | AMINTERLACE_Field1First,
                            AMINTERLACE_Field1First};
const REFERENCE_TIME kFrameTimes[] = {400000, 333667, 0, 200000, 417083, 166833, 1, 10000000};
const GUID kAudioSubtypes[] = {MEDIASUBTYPE_MP3,        MEDIASUBTYPE_MPEG1AudioPayload, MEDIASUBTYPE_DOLBY_AC3_SPDIF,
                               MEDIASUBTYPE_DOLBY_AC3,  MEDIASUBTYPE_DVM,               MEDIASUBTYPE_RAW_AAC1,
                               MEDIASUBTYPE_MP3,        MEDIASUBTYPE_PCM};
// First sample times (100-ns units) upstream clocks may give: 0, a second,
// the 33-bit wrap of MPEG-2 time stamps, a day, a year and a second, 10,960
// years, 2^62 and near the largest time. (The fake source sends a negative
// start as no time.)
const REFERENCE_TIME kFirstTimes[] = {0,
                                      10000000,
                                      954437000000,
                                      864000000000,
                                      315360010000000,
                                      0x3000000000000000,
                                      REFERENCE_TIME{1} << 62,
                                      0x7FFFFFFFFFFFFFFF - (REFERENCE_TIME{1} << 40)};
const DWORD kSampleRates[] = {48000, 44100, 32000, 22050, 24000, 16000, 8000, 96000};
const WORD kChannels[] = {2, 1, 6, 0};

// A sample's flags.
constexpr std::uint8_t kAudioPin = 0x01;
constexpr std::uint8_t kTimed = 0x02;
constexpr std::uint8_t kFormatChange = 0x04;  // audio: the first two bytes pick a new type
constexpr std::uint8_t kTimeJump = 0x08;      // the time line jumps back (or ahead, when untimed before)
constexpr std::uint8_t kOversize = 0x10;      // the bytes repeated past the queue's largest sample
constexpr std::uint8_t kEndOfStream = 0x20;   // the pin's stream ends here
constexpr int kRepeatShift = 6;               // the sample sent 1 to 4 times

// The sources' buffers: samples are cut to this (so the pins' queues stay
// at their least size).
constexpr LONG kSourceBuffer = 1 << 16;
// What the output stream takes: a transport stream is padded to the rate its
// video headers declare (up to 100 Mbit/s), so a long time line at such a
// rate ends in a failed write instead of filling memory.
constexpr std::uint64_t kOutputLimit = 4 << 20;

struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  std::size_t at = 0;
  std::size_t Left() const { return n - at; }
  std::uint8_t U8() { return at < n ? p[at++] : 0; }
  std::uint16_t U16() {
    const std::uint16_t hi = U8();
    return static_cast<std::uint16_t>(hi << 8 | U8());
  }
};

struct Record {
  std::uint8_t flags;
  const std::uint8_t* bytes;
  std::size_t length;
};

CMediaType AudioTypeFrom(std::uint8_t pick, std::uint8_t rate) {
  const GUID& subtype = kAudioSubtypes[pick & 7];
  const DWORD sampleRate = kSampleRates[(pick >> 3) & 7];
  const WORD channels = kChannels[pick >> 6];
  // Rates are kept low (the multiplexer's track buffers hold 20 samples of a
  // second's data each): up to 25 kbyte/s, or from 50 kbyte/s up, which the
  // PES and program-stream builds divide by 8. 0: the pin works the rate
  // out from bits, rate and channels.
  const DWORD avg = rate & 0x80 ? 50000u + (rate & 0x7Fu) * 1000u : (rate & 0x7Fu) * 200u;
  return test_support::AudioType(subtype, sampleRate, channels, avg);
}

// A thread that runs one job at a time for the whole fuzzing run.
class Worker {
 public:
  Worker() : thread_([this] { Loop(); }) { thread_.detach(); }
  void Start(std::function<void()> job) {
    std::lock_guard<std::mutex> hold(mutex_);
    job_ = std::move(job);
    busy_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> hold(mutex_);
    cv_.wait(hold, [this] { return !busy_; });
  }

 private:
  void Loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> hold(mutex_);
        cv_.wait(hold, [this] { return busy_ && job_; });
        job = std::move(job_);
        job_ = nullptr;
      }
      job();
      std::lock_guard<std::mutex> hold(mutex_);
      busy_ = false;
      cv_.notify_all();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool busy_ = false;
  std::thread thread_;
};

// Pushes one pin's records, then its end of stream; stops pushing at the
// first refusal, as an upstream filter does.
// a + b, held within the 64-bit range.
REFERENCE_TIME Add(REFERENCE_TIME a, REFERENCE_TIME b) {
  REFERENCE_TIME sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

// `first`: the time of the first record; `largest`: the largest sample the
// multiplexer pin queues.
void Feed(Source* source, const std::vector<Record>& records, REFERENCE_TIME first, REFERENCE_TIME step, bool audio,
          std::size_t largest) {
  SourcePin* pin = source->pin();
  REFERENCE_TIME t = first;
  std::vector<std::uint8_t> big;
  for (const Record& r : records) {
    if (r.flags & kTimeJump) t = t > first + 5 * step ? t - 5 * step : Add(t, 50 * step);
    const bool timed = (r.flags & kTimed) != 0;
    CMediaType change;
    const bool changes = audio && (r.flags & kFormatChange) && r.length >= 2;
    if (changes) change = AudioTypeFrom(r.bytes[0], r.bytes[1]);
    const int repeat = 1 + (r.flags >> kRepeatShift);
    HRESULT hr = S_OK;
    for (int i = 0; i < repeat && hr == S_OK; ++i) {
      if ((r.flags & kOversize) && r.length > 0) {
        // One byte past what the pin's queue takes.
        big.clear();
        while (big.size() <= largest) big.insert(big.end(), r.bytes, r.bytes + r.length);
        big.resize(largest + 1);
        hr = pin->PushOwnSample(big, t, Add(t, step));
      } else {
        hr = pin->PushBytes(r.bytes, r.length, timed ? t : -1, timed ? Add(t, step) : -1,
                            changes && i == 0 ? &change : nullptr);
      }
      t = Add(t, step);
    }
    if (hr != S_OK || (r.flags & kEndOfStream)) break;
  }
  static_cast<void>(pin->DeliverEndOfStream());  // refused once stopped: no finding
}

Worker& VideoWorker() {
  static Worker* w = new Worker;
  return *w;
}
Worker& AudioWorker() {
  static Worker* w = new Worker;
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  if (in.Left() < 9) return 0;
  const std::uint8_t shape = in.U8();
  const Create create = kFilters[shape & 3];
  const bool useVideo = ((shape >> 2) & 3) != 2;
  const bool useAudio = ((shape >> 2) & 3) != 1;

  const std::uint8_t v = in.U8();
  const GUID& videoSubtype = kVideoSubtypes[v & 3];
  const DWORD interlace = kInterlace[(v >> 2) & 3];
  const REFERENCE_TIME frameTime = kFrameTimes[(v >> 4) & 7];
  const LONG width = 16 * in.U8();  // 0: the pin takes rcSource, also 0
  const LONG height = 16 * in.U8();
  const std::uint8_t aspect = in.U8();
  const DWORD aspectX = aspect >> 4, aspectY = aspect & 15;
  // A low bit rate: see the audio rates.
  const DWORD bitRate = v & 0x80 ? 400000 : 150000;
  CMediaType videoType =
      test_support::Mpeg2VideoInfoType(videoSubtype, width, height, frameTime, bitRate, interlace, aspectX, aspectY);
  const std::uint8_t audioPick = in.U8();
  const std::uint8_t audioRate = in.U8();
  CMediaType audioType = AudioTypeFrom(audioPick, audioRate);
  // The output stream: at most kOutputLimit bytes written (a stream whose
  // headers ask for a high rate is padded to it), or fewer, and faults.
  const std::uint8_t faults = in.U8();
  // Where the upstream clocks start: the video's, and the audio's too or 0.
  const std::uint8_t clocks = in.U8();
  const REFERENCE_TIME videoFirst = kFirstTimes[clocks & 7];
  const REFERENCE_TIME audioFirst = clocks & 8 ? videoFirst : 0;
  vav::com::MemoryStreamFaults streamFaults;
  streamFaults.write_limit = faults >> 4 ? (faults >> 4) * std::uint64_t{4096} : kOutputLimit;
  streamFaults.short_write_succeeds = (faults & 1) != 0;
  streamFaults.fail_seek = (faults & 2) != 0;
  streamFaults.fail_set_size = (faults & 4) != 0;

  std::vector<Record> video, audio;
  while (in.Left() >= 3) {
    const std::uint8_t flags = in.U8();
    std::size_t length = in.U16();
    if (length > in.Left()) length = in.Left();
    (flags & kAudioPin ? audio : video).push_back({flags, in.p + in.at, length});
    in.at += length;
  }

  HRESULT hr = S_OK;
  CUnknown* unknown = create(nullptr, &hr);
  if (!unknown) abort();
  unknown->NonDelegatingAddRef();
  auto* mux = dynamic_cast<muxfilter::CMuxFilter*>(unknown);
  if (!mux) abort();
  auto* vsrc = new Source(videoType);
  vsrc->NonDelegatingAddRef();
  vsrc->pin()->buffer_size = kSourceBuffer;
  auto* asrc = new Source(audioType);
  asrc->NonDelegatingAddRef();
  asrc->pin()->buffer_size = kSourceBuffer;
  auto* sink = new StreamSink;
  sink->NonDelegatingAddRef();
  sink->pin()->control()->SetFaults(streamFaults);

  bool videoOn = false, audioOn = false;
  if (mux->OutputPin()->Connect(sink->pin(), nullptr) == S_OK) {
    videoOn = useVideo && vsrc->pin()->Connect(mux->VideoPin(0), &vsrc->pin()->type) == S_OK;
    audioOn = useAudio && asrc->pin()->Connect(mux->AudioPin(0), &asrc->pin()->type) == S_OK;
  }
  // The run goes on whatever is refused: only a crash, a hang or a leak is a
  // finding.
  if ((videoOn || audioOn) && sink->Pause() == S_OK && mux->Pause() == S_OK) {
    static_cast<void>(vsrc->Pause());
    static_cast<void>(asrc->Pause());
    static_cast<void>(sink->Run(0));
    static_cast<void>(mux->Run(0));
    static_cast<void>(vsrc->Run(0));
    static_cast<void>(asrc->Run(0));
    const REFERENCE_TIME videoStep = frameTime > 0 ? frameTime : 400000;
    const std::size_t videoLargest = mux->VideoPin(0)->LargestSample();
    const std::size_t audioLargest = mux->AudioPin(0)->LargestSample();
    if (videoOn) VideoWorker().Start([&] { Feed(vsrc, video, videoFirst, videoStep, false, videoLargest); });
    if (audioOn) AudioWorker().Start([&] { Feed(asrc, audio, audioFirst, 240000, true, audioLargest); });
    if (videoOn) VideoWorker().Wait();
    if (audioOn) AudioWorker().Wait();
  }
  static_cast<void>(vsrc->Stop());
  static_cast<void>(asrc->Stop());
  static_cast<void>(mux->Stop());
  static_cast<void>(sink->Stop());
  vsrc->pin()->Disconnect();
  asrc->pin()->Disconnect();
  for (int i = 0; i < mux->GetPinCount(); ++i) mux->GetPin(i)->Disconnect();
  sink->pin()->Disconnect();
  sink->NonDelegatingRelease();
  asrc->NonDelegatingRelease();
  vsrc->NonDelegatingRelease();
  unknown->NonDelegatingRelease();
  return 0;
}
