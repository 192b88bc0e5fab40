// The MP4 multiplexer filter's test bench: a chain that wires the shared fake
// sources and stream sink (tests/support) to a CMuxer, and the stream cutters
// the tests use to turn ffmpeg-made elementary streams into access units.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "com/streams.h"
#include "dshow/base.h"
#include "hollicrest_filter/filter.h"
#include "test_support/fake_filters.h"
#include "test_support/files.h"
#include "test_support/registration.h"

namespace mp4filter_test {

using Unit = std::vector<std::uint8_t>;

inline CMediaType VideoType(const GUID& subtype, int width, int height, REFERENCE_TIME frame_time) {
  return test_support::Mpeg2VideoInfoType(subtype, width, height, frame_time, 2000000);
}

using test_support::AudioType;
using test_support::EventGraph;
using test_support::Source;
using test_support::SourcePin;
using test_support::StreamSink;
using test_support::TempDir;

// Video source, audio source (either may be null), multiplexer, sink.
class Chain {
 public:
  Chain(const CMediaType* video, const CMediaType* audio);
  ~Chain();
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;
  HRESULT Connect();
  HRESULT Pause();
  HRESULT Run();
  HRESULT Stop();
  // Pushes each list on its own thread, then end of stream on each; the
  // results of the first failing call of each (S_OK when none failed).
  void Feed(const std::vector<Unit>& video, const std::vector<Unit>& audio, HRESULT* video_hr, HRESULT* audio_hr,
            REFERENCE_TIME frame_time = 400000);
  std::string Output() { return sink->pin()->control()->Contents(); }

  Source* video_source = nullptr;
  Source* audio_source = nullptr;
  hollicrest_filter::CMuxer* mux = nullptr;
  StreamSink* sink = nullptr;
};

// Access units of elementary streams.
std::vector<Unit> SplitMpeg2Video(const Unit& es);
std::vector<Unit> SplitH264ByAud(const Unit& es);
std::vector<Unit> SplitMpegAudio(const Unit& es);
std::vector<Unit> SplitAdts(const Unit& es);

using test_support::ReadBytes;
using test_support::Shell;
using test_support::WriteFile;

}  // namespace mp4filter_test
