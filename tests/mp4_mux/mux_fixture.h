// A video track (MPEG-2, 25 fps) and an MPEG audio track (48 kHz stereo)
// described for Hollicrest, writing through a memory stream.
#pragma once

#include <gtest/gtest.h>

#include "com/streams.h"
#include "mp4_mux/hollicrest.h"

namespace mp4test {

// Wires a stream, a writer and two track records into params, ready for a muxer's Setup. The muxer
// is given pointers into this object, so the fixture should outlive it. The checks are EXPECT
// because ASSERT can't be used in a constructor.
struct TwoTrackMux {
  TwoTrackMux(uint32_t videoSize, uint32_t audioSize, uint32_t samples, int32_t flags) {
    EXPECT_EQ(vav::com::CreateMemoryStream(&stream, &control), S_OK);
    EXPECT_EQ(writer.Setup(stream), VAV::StatusSuccess);
    video.width = 320;
    video.height = 240;
    video.frameRate = 25;
    video.bitRate = 1000000;
    video.streamCode = 18;
    audio.channels = 2;
    audio.sampleRate = 48000;
    audio.bitRate = 192000;
    audio.streamCode = 0x120;
    records[0].trackType = VAV::MuxerTrackVideo;
    records[0].format = &video;
    records[0].bufferParams.preferredInputSize = videoSize;
    records[1].trackType = VAV::MuxerTrackAudio;
    records[1].format = &audio;
    records[1].bufferParams.preferredInputSize = audioSize;
    for (VAV::MuxerTrackRecord& r : records) r.bufferParams.sampleCount = samples;
    params.flags = flags;
    params.trackCount = 2;
    params.tracks = records;
    params.dataWriter = &writer;
  }
  // The writer shuts down while the stream it was set up on is still held. The null test covers a
  // failed creation.
  ~TwoTrackMux() {
    EXPECT_EQ(VAV::StatusSuccess, writer.Shutdown());
    if (stream) stream->Release();
  }
  // params and records point at members of this same object; a copy would still point into the
  // source.
  TwoTrackMux(const TwoTrackMux&) = delete;
  TwoTrackMux& operator=(const TwoTrackMux&) = delete;

  IStream* stream = nullptr;
  // Gives access to the written bytes; not released separately here.
  vav::com::MemoryStream* control = nullptr;
  KLD::CIStreamWriter writer;
  VAV::VideoStreamFormat video{};
  VAV::AudioStreamFormat audio{};
  VAV::MuxerTrackRecord records[2];
  VAV::MuxerParams params;
};

}  // namespace mp4test
