// Hollicrest fed arbitrary first samples: one track of a kind picked by the
// first byte (MPEG-2 video, MPEG-4 visual, H.264 in start-code or
// length-prefixed form, MPEG audio, AAC with or without ADTS), samples cut
// from the rest by length bytes, written in each layout to a memory stream.
// The configuration capture must never read or write outside the samples,
// and the movie must close whatever it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "com/streams.h"
#include "mp4_mux/hollicrest.h"

using namespace VAV;

namespace {

struct Kind {
  bool video;
  std::uint32_t streamCode;
  std::int32_t flags;
};

const Kind kKinds[] = {
    {true, 18, 0},     {true, 20, 0},     {true, 20, Mp4PassH264}, {true, 384, 0},
    {true, 384, Mp4PassH264}, {false, 0x120, 0}, {false, 0x800, 0}, {false, 0x800, Mp4PassAac},
};
const std::int32_t kLayouts[] = {0, Mp4TempFileMode, Mp4FragmentByCount, Mp4FragmentBySize};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const Kind& kind = kKinds[data[0] % 8];
  const std::int32_t layout = kLayouts[(data[0] >> 3) & 3];

  IStream* stream = nullptr;
  vav::com::MemoryStream* control = nullptr;
  if (vav::com::CreateMemoryStream(&stream, &control) != S_OK) abort();
  KLD::CIStreamWriter writer;
  if (writer.Setup(stream) != StatusSuccess) abort();
  VideoStreamFormat video{};
  video.width = 64;
  video.height = 48;
  video.frameRate = 25;
  video.bitRate = 1000000;
  video.streamCode = kind.streamCode;
  AudioStreamFormat audio{};
  audio.channels = 1 + (data[1] & 7);
  audio.sampleRate = (data[1] & 0x80) ? 44100 : 48000;
  audio.bitRate = 128000;
  audio.bitsPerSample = 16;
  audio.streamCode = kind.streamCode;
  MuxerTrackRecord record;
  record.trackType = kind.video ? MuxerTrackVideo : MuxerTrackAudio;
  record.format = kind.video ? static_cast<void*>(&video) : static_cast<void*>(&audio);
  record.bufferParams.preferredInputSize = 4096;
  record.bufferParams.sampleCount = 4;
  MuxerParams params;
  params.flags = kind.flags | layout;
  params.trackCount = 1;
  params.tracks = &record;
  params.dataWriter = &writer;
  std::unique_ptr<Hollicrest> mux(Hollicrest::Create());
  if (mux->Setup(&params) == StatusSuccess) {
    std::size_t at = 2;
    int index = 0;
    while (at < size) {
      const std::size_t want = data[at++] + 1u;
      const std::size_t n = std::min<std::size_t>(want, size - at);
      // Exactly the sample's bytes, so a read past them is caught.
      std::vector<std::uint8_t> sample(data + at, data + at + n);
      at += n;
      // A view of the sample's own (non-empty) bytes: cannot be refused.
      MediaData m;
      static_cast<void>(m.AttachBuffer(sample.data(), static_cast<std::uint32_t>(sample.size())));
      static_cast<void>(m.SetDataLength(static_cast<std::uint32_t>(sample.size())));
      const double t = index++ / 25.0;
      m.SetTimeRange(t, t + 0.04);
      if (mux->SubmitSample(&m, 0) != StatusSuccess) break;
    }
    (void)mux->EndTrack(0);
    (void)mux->DrainAll();
    (void)mux->Shutdown();
  }
  mux.reset();
  static_cast<void>(writer.Shutdown());  // only a crash is a finding
  stream->Release();
  return 0;
}
