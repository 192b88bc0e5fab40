/*
 * Drives the encoder filter from both sides and records what comes out. Chain builds source,
 * encoder and sink, and its calls run in the order Connect, Run or Pause, PushPcm, Stop. PCM
 * enters through the source's pin, and coded frames arrive in RecordingPin::Receive on whichever
 * thread delivers them. That thread and the test share the pin's lists, counters and blocking
 * flags, guarded by one mutex, with one condition variable announcing changes. The remaining
 * helpers build media types and test tones, reconnect pins and read frame headers.
 */
#include "fakes.h"

#include <chrono>
#include <cmath>
#include <cstring>

namespace afilter_test {

// Block alignment and byte rate are derived from the arguments: 48000 Hz, 6 channels and 16 bits
// give 12 bytes per sample frame and 576000 bytes per second. Chain later turns that byte rate
// into sample times.
CMediaType PcmType(int rate, int channels, int bits) {
  CMediaType mt(&MEDIATYPE_Audio);
  mt.SetSubtype(&MEDIASUBTYPE_PCM);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  auto* wfx = reinterpret_cast<WAVEFORMATEX*>(mt.AllocFormatBuffer(sizeof(WAVEFORMATEX)));
  wfx->wFormatTag = WAVE_FORMAT_PCM;
  wfx->nChannels = static_cast<WORD>(channels);
  wfx->nSamplesPerSec = static_cast<DWORD>(rate);
  wfx->wBitsPerSample = static_cast<WORD>(bits);
  wfx->nBlockAlign = static_cast<WORD>(channels * bits / 8);
  wfx->nAvgBytesPerSec = static_cast<DWORD>(rate) * wfx->nBlockAlign;
  return mt;
}

// Starts from the plain 16-bit type and copies its header into `ext` before SetFormat replaces the
// format block the header was read from.
CMediaType SpeakerPcmType(int rate, int channels, DWORD mask, const GUID& sub_format) {
  CMediaType mt = PcmType(rate, channels);
  WAVEFORMATEXTENSIBLE ext{};
  ext.Format = *reinterpret_cast<const WAVEFORMATEX*>(mt.Format());
  ext.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  // cbSize counts only the bytes that follow the WAVEFORMATEX part.
  ext.Format.cbSize = sizeof ext - sizeof ext.Format;
  ext.Samples.wValidBitsPerSample = 16;
  ext.dwChannelMask = mask;
  ext.SubFormat = sub_format;
  mt.SetFormat(reinterpret_cast<const BYTE*>(&ext), sizeof ext);
  return mt;
}

// ---------------------------------------------------------------------------

RecordingPin::RecordingPin(CBaseFilter* filter, CCritSec* lock, HRESULT* phr)
    : CBaseInputPin("RecordingPin", filter, lock, phr, u"In") {}

HRESULT RecordingPin::CheckMediaType(const CMediaType* mt) {
  return mt->majortype == MEDIATYPE_Audio && mt->subtype == MEDIASUBTYPE_MP3 ? S_OK : S_FALSE;
}

// Copies the sample, waits while the test blocks the pin, then records it. The base class goes
// first, and any answer other than S_OK is handed back with nothing recorded.
HRESULT RecordingPin::Receive(IMediaSample* sample) {
  const HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  ReceivedFrame f;
  BYTE* data = nullptr;
  sample->GetPointer(&data);
  // The bytes are copied because the buffer belongs to the sender's allocator and can be reused
  // once Receive returns.
  f.bytes.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(sample->GetActualDataLength()));
  f.time_result = sample->GetTime(&f.start, &f.stop);
  sample->GetMediaTime(&f.media_start, &f.media_stop);
  f.discontinuity = sample->IsDiscontinuity() == S_OK;
  AM_MEDIA_TYPE* type = nullptr;
  // GetMediaType hands out an allocated copy when the sample carries a type change. Only its
  // presence is recorded, so the copy is freed at once.
  if (sample->GetMediaType(&type) == S_OK && type) {
    f.has_type = true;
    DeleteMediaType(type);
  }
  std::unique_lock<std::mutex> lock(mutex_);
  // The mutex is given up only inside a real wait, so another thread sees blocked_ above zero only
  // while a sample is actually held.
  ++blocked_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return !blocking_ || IsFlushing() || (!through_stop_ && m_pFilter->IsStopped()); });
  --blocked_;
  // A sample let go by a flush or a stop is dropped, and S_FALSE tells the sender to stop
  // delivering. This also holds after Unblock if the filter has stopped in the meantime.
  if (IsFlushing() || m_pFilter->IsStopped()) return S_FALSE;
  frames_.push_back(std::move(f));
  cv_.notify_all();
  return S_OK;
}

// Wakes a held Receive so that it looks at the filter's state again. The mutex is released before
// the base class is called.
HRESULT RecordingPin::Inactive() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cv_.notify_all();
  }
  return CBaseInputPin::Inactive();
}

void RecordingPin::Block(bool through_stop) {
  std::lock_guard<std::mutex> lock(mutex_);
  blocking_ = true;
  through_stop_ = through_stop;
}

// through_stop_ keeps its value, which has no effect because the wait looks at it only while
// blocking_ is set.
void RecordingPin::Unblock() {
  std::lock_guard<std::mutex> lock(mutex_);
  blocking_ = false;
  cv_.notify_all();
}

bool RecordingPin::WaitForBlockedReceive(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return blocked_ > 0; });
}

HRESULT RecordingPin::EndOfStream() {
  // Runs before the mutex is taken, so the callback may call this pin's own methods; std::mutex is
  // not recursive and they would deadlock otherwise.
  if (at_end_of_stream) at_end_of_stream();
  std::lock_guard<std::mutex> lock(mutex_);
  ++eos_;
  cv_.notify_all();
  return S_OK;
}

HRESULT RecordingPin::BeginFlush() {
  // The base class sets the flushing state first, so a Receive woken by the notify below finds
  // IsFlushing true and leaves.
  const HRESULT hr = CBaseInputPin::BeginFlush();
  std::lock_guard<std::mutex> lock(mutex_);
  ++flushes_;
  cv_.notify_all();
  return hr;
}

HRESULT RecordingPin::EndFlush() { return CBaseInputPin::EndFlush(); }

HRESULT RecordingPin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++segments_;
  }
  return CBaseInputPin::NewSegment(start, stop, rate);
}

// Returns a copy, so the test can walk the frames while more are being delivered.
std::vector<ReceivedFrame> RecordingPin::Frames() {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

std::string RecordingPin::Stream() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string all;
  for (const ReceivedFrame& f : frames_) all += f.bytes;
  return all;
}

int RecordingPin::EndOfStreamCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return eos_;
}

int RecordingPin::FlushCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return flushes_;
}

int RecordingPin::NewSegmentCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return segments_;
}

// Counts frames since the last Clear, not since the call: if enough are already there, it returns
// at once.
bool RecordingPin::WaitFor(int count, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    return count < 0 ? eos_ > 0 : static_cast<int>(frames_.size()) >= count;
  });
}

// Flush and new-segment counts are kept; only the frames and the end-of-stream count start over.
void RecordingPin::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  frames_.clear();
  eos_ = 0;
}

// ---------------------------------------------------------------------------

HRESULT FakeGraph::Reconnect(IPin* pin) {
  ++reconnects;
  IPin* peer = nullptr;
  // ConnectedTo adds a reference to the peer, which keeps it alive through both disconnects until
  // the Release below. Each end is disconnected separately because Disconnect clears only its own
  // side.
  if (FAILED(pin->ConnectedTo(&peer))) return last_result = VFW_E_NOT_CONNECTED;
  pin->Disconnect();
  peer->Disconnect();
  last_result = pin->Connect(peer, nullptr);
  peer->Release();
  return last_result;
}

// ---------------------------------------------------------------------------

Chain::Chain(const CMediaType& pcm) {
  source = new PcmSource(pcm);
  // The chain owns one reference to each of its three filters, taken here and given back in the
  // destructor.
  source->NonDelegatingAddRef();
  HRESULT hr = S_OK;
  encoder = static_cast<quorvale_filter::CAEncoder*>(quorvale_filter::CAEncoder::CreateInstance(nullptr, &hr));
  encoder->NonDelegatingAddRef();
  sink = new RecordingSink;
  sink->NonDelegatingAddRef();
  encoder->NonDelegatingQueryInterface(IID_IMP3Enc, reinterpret_cast<void**>(&settings));
  settings->Release();  // the chain holds the filter; the pointer stays valid with it
  const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(pcm.pbFormat);
  bytes_per_second = static_cast<int>(wfx->nAvgBytesPerSec);
}

// Stops first, because pins refuse to disconnect while their filter is active. Both ends of each
// connection are then cleared before the filters are released.
Chain::~Chain() {
  Stop();
  source->pin()->Disconnect();
  if (encoder) {
    encoder->GetPin(0)->Disconnect();
    encoder->GetPin(1)->Disconnect();
  }
  sink->pin()->Disconnect();
  sink->NonDelegatingRelease();
  if (encoder) encoder->NonDelegatingRelease();
  source->NonDelegatingRelease();
}

HRESULT Chain::Connect() {
  HRESULT hr = source->pin()->Connect(encoder->GetPin(0), nullptr);
  if (FAILED(hr)) return hr;
  return encoder->GetPin(1)->Connect(sink->pin(), nullptr);
}

// Downstream first, so each filter is ready to receive before the one feeding it starts.
HRESULT Chain::Pause() {
  HRESULT hr = sink->Pause();
  if (FAILED(hr)) return hr;
  hr = encoder->Pause();
  if (FAILED(hr)) return hr;
  return source->Pause();
}

HRESULT Chain::Run() {
  HRESULT hr = sink->Run(0);
  if (FAILED(hr)) return hr;
  hr = encoder->Run(0);
  if (FAILED(hr)) return hr;
  return source->Run(0);
}

HRESULT Chain::Stop() {
  // The host stops downstream first.
  sink->Stop();
  // Only the encoder's result is reported; with the encoder already released by the test, the
  // answer is S_OK.
  const HRESULT hr = encoder ? encoder->Stop() : S_OK;
  source->Stop();
  return hr;
}

// `piece` must be above zero or the loop never advances. The last piece may be shorter, and the
// first result other than S_OK, S_FALSE included, ends the push.
HRESULT Chain::PushPcm(const std::vector<std::int16_t>& pcm, size_t piece, REFERENCE_TIME start) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(pcm.data());
  const size_t total = pcm.size() * 2;
  for (size_t at = 0; at < total; at += piece) {
    const size_t n = std::min(piece, total - at);
    // Times come from the byte offset rather than a running sum, so rounding never builds up and
    // each piece starts exactly where the previous one stopped. At 176400 bytes per second, offset
    // 17646 gives 1000340, just over 0.1 s.
    const REFERENCE_TIME t0 = start + static_cast<REFERENCE_TIME>(at) * 10000000 / bytes_per_second;
    const REFERENCE_TIME t1 = start + static_cast<REFERENCE_TIME>(at + n) * 10000000 / bytes_per_second;
    const HRESULT hr = source->pin()->PushBytes(bytes + at, n, t0, t1);
    if (hr != S_OK) return hr;
  }
  return S_OK;
}

std::vector<std::int16_t> Tones(int rate, int channels, int frames) {
  std::vector<std::int16_t> pcm(static_cast<size_t>(frames) * static_cast<size_t>(channels));
  for (int i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c) {
      // Channels are 330 Hz apart: 220, 550, 880 and so on, up to 1870 for the sixth.
      const double f = 220.0 * (c + 1) + 110.0 * c;
      pcm[static_cast<size_t>(i) * channels + c] =
          static_cast<std::int16_t>(8000.0 * std::sin(2.0 * M_PI * f * i / rate));
    }
  return pcm;
}

// Needs four bytes at `at` and the eleven set sync bits; otherwise it returns false and leaves `h`
// untouched.
bool ParseHeader(const std::string& b, size_t at, FrameHeader* h) {
  if (at + 4 > b.size()) return false;
  const auto u = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(b[at + i])); };
  if (u(0) != 0xFF || (u(1) & 0xE0) != 0xE0) return false;
  h->mpeg_id = (u(1) >> 3) & 1;
  // The two layer bits count downwards: 3 is Layer I, 2 is Layer II, 1 is Layer III. The
  // protection bit is inverted too, 0 meaning a CRC follows. So a second byte of 0xFC reads as
  // MPEG-1, Layer II, with CRC.
  h->layer = 4 - static_cast<int>((u(1) >> 1) & 3);
  h->protection = (u(1) & 1) == 0;
  h->bitrate_index = static_cast<int>(u(2) >> 4);
  h->sampling_index = static_cast<int>((u(2) >> 2) & 3);
  return true;
}

}  // namespace afilter_test
