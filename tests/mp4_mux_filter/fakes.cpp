/*
 * Wires fake sources, the multiplexer and a sink into a graph, drives it, and cuts raw elementary
 * streams into the units pushed through it. Chain holds one reference on each filter from
 * constructor to destructor. State changes run from the sink upwards for Pause and Run, and from
 * the sources downwards for Stop. Feed needs a connected, started graph and blocks until both
 * inputs have ended. The cutters are independent of Chain and return copies of the bytes.
 */
#include "fakes.h"

#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace mp4filter_test {

// --- chain -----------------------------------------------------------------------

Chain::Chain(const CMediaType* video, const CMediaType* audio) {
  if (video) {
    video_source = new Source(*video);
    video_source->NonDelegatingAddRef();
  }
  if (audio) {
    audio_source = new Source(*audio);
    audio_source->NonDelegatingAddRef();
  }
  HRESULT hr = S_OK;
  mux = static_cast<hollicrest_filter::CMuxer*>(hollicrest_filter::CMuxer::CreateInstance(nullptr, &hr));
  mux->NonDelegatingAddRef();
  sink = new StreamSink;
  sink->NonDelegatingAddRef();
}

// Streaming is stopped before any pin is touched. Disconnect acts on one end of a connection only,
// so both the sources' pins and the mux's own pins are disconnected before the references go.
Chain::~Chain() {
  Stop();
  if (video_source) video_source->pin()->Disconnect();
  if (audio_source) audio_source->pin()->Disconnect();
  for (int i = 0; i < mux->GetPinCount(); ++i) mux->GetPin(i)->Disconnect();
  sink->pin()->Disconnect();
  sink->NonDelegatingRelease();
  mux->NonDelegatingRelease();
  if (audio_source) audio_source->NonDelegatingRelease();
  if (video_source) video_source->NonDelegatingRelease();
}

HRESULT Chain::Connect() {
  HRESULT hr = mux->GetPin(0)->Connect(sink->pin(), nullptr);
  if (FAILED(hr)) return hr;
  if (video_source && FAILED(hr = video_source->pin()->Connect(mux->VideoPin(0), nullptr))) return hr;
  if (audio_source && FAILED(hr = audio_source->pin()->Connect(mux->AudioPin(0), nullptr))) return hr;
  return S_OK;
}

HRESULT Chain::Pause() {
  // Downstream first, so each filter is ready to receive before the one feeding it starts.
  HRESULT hr = sink->Pause();
  if (FAILED(hr)) return hr;
  if (FAILED(hr = mux->Pause())) return hr;
  if (video_source && FAILED(hr = video_source->Pause())) return hr;
  if (audio_source && FAILED(hr = audio_source->Pause())) return hr;
  return S_OK;
}

HRESULT Chain::Run() {
  HRESULT hr = Pause();
  if (FAILED(hr)) return hr;
  sink->Run(0);
  if (FAILED(hr = mux->Run(0))) return hr;
  if (video_source) video_source->Run(0);
  if (audio_source) audio_source->Run(0);
  return S_OK;
}

HRESULT Chain::Stop() {
  if (video_source) video_source->Stop();
  if (audio_source) audio_source->Stop();
  // Only the mux's result is returned, since finishing the file can fail here; the sink is stopped
  // after it so that it can still take those writes.
  const HRESULT hr = mux->Stop();
  sink->Stop();
  return hr;
}

void Chain::Feed(const std::vector<Unit>& video, const std::vector<Unit>& audio, HRESULT* video_hr,
                 HRESULT* audio_hr, REFERENCE_TIME frame_time) {
  auto push = [](Source* source, const std::vector<Unit>& units, REFERENCE_TIME step, HRESULT* result) {
    *result = S_OK;
    if (!source) return;
    REFERENCE_TIME t = 0;
    for (const Unit& u : units) {
      const HRESULT hr = source->pin()->Push(u, t, t + step);
      t += step;
      // Any result but S_OK ends the pushing, success codes such as S_FALSE included. End of
      // stream is still sent afterwards, and its own error is reported only if no push had stopped
      // early.
      if (hr != S_OK) {
        *result = hr;
        break;
      }
    }
    const HRESULT eos = source->pin()->DeliverEndOfStream();
    if (*result == S_OK && FAILED(eos)) *result = eos;
  };
  // The inputs need separate threads: the mux waits for a first frame from both, so feeding one
  // list to its end first could block on a full queue. The default step of 400000 is 40 ms in 100
  // ns units; audio's 240000 is 24 ms, or 1152 samples at 48 kHz.
  std::thread v(push, video_source, std::cref(video), frame_time, video_hr);
  std::thread a(push, audio_source, std::cref(audio), REFERENCE_TIME(240000), audio_hr);
  v.join();
  a.join();
}

// --- cutters -----------------------------------------------------------------------

namespace {
// Offsets of every 00 00 01 xx start code whose fourth byte `want` accepts.
template <typename Want>
std::vector<size_t> StartCodes(const Unit& es, Want want) {
  std::vector<size_t> at;
  for (size_t i = 0; i + 3 < es.size(); ++i)
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && want(es[i + 3])) at.push_back(i);
  return at;
}

std::vector<Unit> CutAt(const Unit& es, const std::vector<size_t>& cuts) {
  std::vector<Unit> units;
  for (size_t k = 0; k < cuts.size(); ++k) {
    // Each unit runs to the next cut and the last to the end of the stream; bytes before the first
    // cut are dropped. Cuts 0 and 100 in 150 bytes give units of 100 and 50.
    const size_t end = k + 1 < cuts.size() ? cuts[k + 1] : es.size();
    units.emplace_back(es.begin() + std::ptrdiff_t(cuts[k]), es.begin() + std::ptrdiff_t(end));
  }
  return units;
}
}  // namespace

std::vector<Unit> SplitMpeg2Video(const Unit& es) {
  // A picture runs from the sequence, GOP or picture header that opens it to
  // the next such header after its picture header.
  std::vector<size_t> cuts;
  // Starts true so that the first header opens a unit. For codes B3, B8, 00, 00 the cuts fall at
  // B3 and at the second 00.
  bool picture = true;
  for (size_t at : StartCodes(es, [](uint8_t c) { return c == 0xB3 || c == 0xB8 || c == 0x00; })) {
    if (picture) cuts.push_back(at);
    picture = es[at + 3] == 0x00;
  }
  return CutAt(es, cuts);
}

std::vector<Unit> SplitH264ByAud(const Unit& es) {
  std::vector<size_t> cuts = StartCodes(es, [](uint8_t c) { return (c & 0x1F) == 9; });
  for (size_t& c : cuts)
    if (c > 0 && es[c - 1] == 0) --c;  // the fourth zero of 00 00 00 01
  return CutAt(es, cuts);
}

std::vector<Unit> SplitMpegAudio(const Unit& es) {
  static const int kRates[3] = {44100, 48000, 32000};
  static const int kLayer2[16] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0};
  std::vector<Unit> units;
  size_t i = 0;
  while (i + 4 <= es.size()) {
    if (es[i] != 0xFF || (es[i + 1] & 0xE0) != 0xE0) break;
    const int bitrate = kLayer2[es[i + 2] >> 4] * 1000;
    const int rate = kRates[(es[i + 2] >> 2) & 3];
    const int padding = (es[i + 2] >> 1) & 1;
    // Layer II frame size in bytes, rounded down: header byte 0x84 selects 128 kbit/s, 48 kHz and
    // no padding, so 144 * 128000 / 48000 = 384.
    const size_t length = size_t(144 * bitrate / rate + padding);
    if (!length || i + length > es.size()) break;
    units.emplace_back(es.begin() + std::ptrdiff_t(i), es.begin() + std::ptrdiff_t(i + length));
    i += length;
  }
  return units;
}

std::vector<Unit> SplitAdts(const Unit& es) {
  std::vector<Unit> units;
  size_t i = 0;
  while (i + 7 <= es.size() && es[i] == 0xFF && (es[i + 1] & 0xF0) == 0xF0) {
    // The 13-bit frame length is spread over three bytes and counts the header itself, so a value
    // below 7 cannot be a frame. Bytes 4 and 5 of 0x20 and 0x1F, with the low bits of byte 3
    // clear, give 256.
    const size_t length = (size_t(es[i + 3] & 3) << 11) | (size_t(es[i + 4]) << 3) | (es[i + 5] >> 5);
    if (length < 7 || i + length > es.size()) break;
    units.emplace_back(es.begin() + std::ptrdiff_t(i), es.begin() + std::ptrdiff_t(i + length));
    i += length;
  }
  return units;
}

}  // namespace mp4filter_test
