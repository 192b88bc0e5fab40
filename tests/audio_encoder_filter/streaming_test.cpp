// The filter between a fake PCM source and a recording sink: media types,
// staging and time stamps, end of stream, state changes, flushing, settings
// taken at Pause, in-band format changes and reconnection on a bit-rate change.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "fakes.h"

using namespace afilter_test;
using quorvale_filter::CAEncoder;

namespace {

const WAVEFORMATEX* Wave(const AM_MEDIA_TYPE& mt) { return reinterpret_cast<const WAVEFORMATEX*>(mt.pbFormat); }

std::vector<std::uint8_t> Bytes(const std::vector<std::int16_t>& pcm) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(pcm.data());
  return std::vector<std::uint8_t>(b, b + pcm.size() * 2);
}

TEST(MediaTypes, InputTakesOnly16BitPcm) {
  HRESULT hr = S_OK;
  auto* filter = static_cast<CAEncoder*>(CAEncoder::CreateInstance(nullptr, &hr));
  filter->NonDelegatingAddRef();
  CBasePin* in = filter->GetPin(0);
  CMediaType no_format = PcmType(44100, 2);
  no_format.ResetFormatBuffer();
  CMediaType short_format = PcmType(44100, 2);
  short_format.ReallocFormatBuffer(8);
  CMediaType video(&MEDIATYPE_Video);
  video.SetSubtype(&MEDIASUBTYPE_PCM);
  video.SetFormatType(&FORMAT_WaveFormatEx);
  const struct {
    const char* name;
    CMediaType mt;
    HRESULT expected;
  } cases[] = {
      {"16-bit stereo", PcmType(44100, 2), S_OK},
      {"16-bit six channels at 8 kHz", PcmType(8000, 6), S_OK},
      {"8-bit", PcmType(44100, 2, 8), S_FALSE},
      {"24-bit", PcmType(48000, 2, 24), S_FALSE},
      {"not audio", video, S_FALSE},
      {"no format block", no_format, E_POINTER},
      {"format block too short to read", short_format, S_FALSE},
  };
  for (const auto& c : cases) EXPECT_EQ(in->CheckMediaType(&c.mt), c.expected) << c.name;
  filter->NonDelegatingRelease();
}

TEST(MediaTypes, OutputFormatFollowsTheConnectionAndTheBitRate) {
  Chain chain(PcmType(44100, 2));
  chain.source->pin()->buffer_size = 1000;  // smaller than a frame at the highest rates
  CBasePin* out = chain.encoder->GetPin(1);
  CMediaType mt;
  EXPECT_EQ(out->GetMediaType(0, &mt), VFW_E_NOT_CONNECTED);
  ASSERT_EQ(chain.Connect(), S_OK);

  AM_MEDIA_TYPE connected{};
  ASSERT_EQ(chain.sink->pin()->ConnectionMediaType(&connected), S_OK);
  EXPECT_EQ(connected.majortype, MEDIATYPE_Audio);
  EXPECT_EQ(connected.subtype, MEDIASUBTYPE_MP3);
  EXPECT_EQ(connected.formattype, FORMAT_WaveFormatEx);
  ASSERT_EQ(connected.cbFormat, 30u);
  const auto* f = reinterpret_cast<const MPEGLAYER3WAVEFORMAT*>(connected.pbFormat);
  EXPECT_EQ(f->wfx.wFormatTag, 0x55);
  EXPECT_EQ(f->wfx.nChannels, 2);
  EXPECT_EQ(f->wfx.nSamplesPerSec, 44100u);
  EXPECT_EQ(f->wfx.nAvgBytesPerSec, 28000u);
  EXPECT_EQ(f->wfx.nBlockAlign, 1);
  EXPECT_EQ(f->wfx.wBitsPerSample, 16);
  EXPECT_EQ(f->wfx.cbSize, 12);
  EXPECT_EQ(f->wID, 1);
  EXPECT_EQ(f->fdwFlags, 0u);
  EXPECT_EQ(f->nBlockSize, 720);  // whole bits per sample times 144
  EXPECT_EQ(f->nFramesPerBlock, 1);
  EXPECT_EQ(f->nCodecDelay, 0);
  FreeMediaType(connected);

  EXPECT_EQ(out->GetMediaType(1, &mt), VFW_S_NO_MORE_ITEMS);
  EXPECT_EQ(out->GetMediaType(-1, &mt), E_INVALIDARG);
  ASSERT_EQ(out->GetMediaType(0, &mt), S_OK);
  EXPECT_EQ(out->CheckMediaType(&mt), S_OK);
  reinterpret_cast<WAVEFORMATEX*>(mt.pbFormat)->nSamplesPerSec = 48000;
  EXPECT_EQ(out->CheckMediaType(&mt), S_FALSE);
  const CMediaType pcm = PcmType(44100, 2);
  EXPECT_EQ(out->CheckMediaType(&pcm), S_FALSE);

  // Output samples hold any frame, whatever the upstream buffers.
  IMemAllocator* allocator = nullptr;
  ASSERT_EQ(chain.sink->pin()->GetAllocator(&allocator), S_OK);
  ALLOCATOR_PROPERTIES props{};
  allocator->GetProperties(&props);
  EXPECT_GE(props.cbBuffer, quorvale_filter::kMinOutputBufferSize);
  allocator->Release();

  // Disconnecting the input takes the output connection with it.
  chain.source->pin()->Disconnect();
  chain.encoder->GetPin(0)->Disconnect();
  EXPECT_FALSE(out->IsConnected());
  EXPECT_FALSE(chain.sink->pin()->IsConnected());
}

TEST(Streaming, StagesPcmUntilAFrameIsCompleteAndStampsFromTheByteCount) {
  Chain chain(PcmType(44100, 2));
  ASSERT_EQ(chain.settings->SetBitRate(128000), S_OK);
  ASSERT_EQ(chain.Connect(), S_OK);
  ASSERT_EQ(chain.Run(), S_OK);
  const REFERENCE_TIME T = 5000000;
  chain.source->pin()->DeliverNewSegment(0, INT64_MAX, 1.0);
  const auto pcm = Bytes(Tones(44100, 2, 4608));  // four Layer II frames of 4608 bytes
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(chain.source->pin()->Push(pcm.data() + i * 1000, 1000, T + i * 56689, T + (i + 1) * 56689), S_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_TRUE(chain.sink->pin()->Frames().empty()) << "4000 bytes are less than a frame";
  // The fifth sample completes the frame with its first 608 bytes; the rest starts the next.
  ASSERT_EQ(chain.source->pin()->Push(pcm.data() + 4000, 1000, T + 4 * 56689, T + 5 * 56689), S_OK);
  ASSERT_TRUE(chain.sink->pin()->WaitFor(1));
  ASSERT_EQ(chain.source->pin()->Push(pcm.data() + 5000, 4216), S_OK);  // 392 + 4216 = 4608
  ASSERT_TRUE(chain.sink->pin()->WaitFor(2));

  const auto frames = chain.sink->pin()->Frames();
  ASSERT_EQ(frames.size(), 2u);
  for (const ReceivedFrame& f : frames) {
    ASSERT_EQ(f.bytes.size(), 417u);
    FrameHeader h{};
    ASSERT_TRUE(ParseHeader(f.bytes, 0, &h));
    EXPECT_EQ(h.layer, 2);
    EXPECT_TRUE(h.protection);
    EXPECT_EQ(h.bitrate_index, 8);  // 128 kbit/s
    EXPECT_EQ(f.time_result, S_OK);
  }
  EXPECT_EQ(frames[0].start, T);
  EXPECT_EQ(frames[0].stop, T + 260625);
  EXPECT_EQ(frames[1].start, T + 260625);
  EXPECT_EQ(frames[1].stop, T + 521250);
  EXPECT_EQ(frames[0].media_start, 0);
  EXPECT_EQ(frames[0].media_stop, 417);
  EXPECT_EQ(frames[1].media_start, 417);
  EXPECT_TRUE(frames[0].discontinuity);
  EXPECT_TRUE(frames[0].has_type);
  EXPECT_FALSE(frames[1].discontinuity);
  EXPECT_FALSE(frames[1].has_type);
}

TEST(Streaming, EndOfStreamDeliversTheLastPartialFrameThenRefusesSamples) {
  Chain chain(PcmType(48000, 1));
  ASSERT_EQ(chain.Connect(), S_OK);
  ASSERT_EQ(chain.settings->SetBitRate(96000), S_OK);
  ASSERT_EQ(chain.Run(), S_OK);
  chain.source->pin()->DeliverNewSegment(0, INT64_MAX, 1.0);
  ASSERT_EQ(chain.PushPcm(Tones(48000, 1, 1152 * 2 + 500), 3000), S_OK);
  ASSERT_EQ(chain.source->pin()->DeliverEndOfStream(), S_OK);
  EXPECT_TRUE(chain.sink->pin()->WaitFor(-1));
  EXPECT_EQ(chain.sink->pin()->Frames().size(), 3u) << "the last 500 samples make a third frame";
  EXPECT_EQ(chain.sink->pin()->EndOfStreamCount(), 1);

  const auto more = Bytes(Tones(48000, 1, 1152));
  EXPECT_EQ(chain.source->pin()->Push(more.data(), more.size()), S_FALSE);
  EXPECT_EQ(chain.source->pin()->DeliverEndOfStream(), S_FALSE);
  EXPECT_EQ(chain.sink->pin()->Frames().size(), 3u);
  EXPECT_EQ(chain.sink->pin()->EndOfStreamCount(), 1);

  // Stop clears the end of stream: the next run takes samples again.
  ASSERT_EQ(chain.Stop(), S_OK);
  ASSERT_EQ(chain.Run(), S_OK);
  EXPECT_EQ(chain.source->pin()->Push(more.data(), more.size()), S_OK);
  EXPECT_TRUE(chain.sink->pin()->WaitFor(4));
}

TEST(Settings, RefusedSettingsFailPauseAndLeaveTheFilterStopped) {
  Chain chain(PcmType(22050, 2));
  ASSERT_EQ(chain.Connect(), S_OK);
  // 224 kbit/s is beyond the lower sampling frequencies' Layer II rates.
  EXPECT_EQ(chain.encoder->Pause(), E_FAIL);
  FILTER_STATE state{};
  chain.encoder->GetState(0, &state);
  EXPECT_EQ(state, State_Stopped);
  ASSERT_EQ(chain.settings->SetBitRate(96000), S_OK);
  EXPECT_EQ(chain.encoder->Pause(), S_OK);
  ASSERT_EQ(chain.Stop(), S_OK);

  // A layer change keeps the bit rate, which Layer III then refuses.
  ASSERT_EQ(chain.settings->SetBitRate(384000), S_OK);
  ASSERT_EQ(chain.settings->SetLayer(3), S_OK);
  LONG rate = 0;
  chain.settings->GetBitRate(&rate);
  EXPECT_EQ(rate, 384000);
  EXPECT_EQ(chain.encoder->Pause(), E_FAIL);
}

TEST(Settings, AreTakenAtTheNextPauseOutOfStopped) {
  Chain chain(PcmType(44100, 2));
  ASSERT_EQ(chain.settings->SetBitRate(128000), S_OK);
  ASSERT_EQ(chain.Connect(), S_OK);
  ASSERT_EQ(chain.Run(), S_OK);
  const auto pcm = Bytes(Tones(44100, 2, 1152));
  ASSERT_EQ(chain.source->pin()->Push(pcm.data(), pcm.size()), S_OK);
  ASSERT_TRUE(chain.sink->pin()->WaitFor(1));

  EXPECT_EQ(chain.settings->SetLayer(3), E_FAIL);
  EXPECT_EQ(chain.settings->SetBitRate(64000), E_FAIL);
  EXPECT_EQ(chain.settings->SetBitRateMode(1), E_FAIL);
  EXPECT_EQ(chain.settings->SetThreadCount(2), E_FAIL);
  LONG layer = 0;
  EXPECT_EQ(chain.settings->GetLayer(&layer), S_OK);  // getters still answer
  EXPECT_EQ(layer, 2);
  ASSERT_EQ(chain.source->pin()->Push(pcm.data(), pcm.size()), S_OK);
  ASSERT_TRUE(chain.sink->pin()->WaitFor(2));

  ASSERT_EQ(chain.Stop(), S_OK);
  ASSERT_EQ(chain.settings->SetLayer(3), S_OK);
  ASSERT_EQ(chain.settings->SetBitRate(160000), S_OK);
  chain.sink->pin()->Clear();
  ASSERT_EQ(chain.Run(), S_OK);
  ASSERT_EQ(chain.source->pin()->Push(pcm.data(), pcm.size()), S_OK);
  ASSERT_EQ(chain.source->pin()->DeliverEndOfStream(), S_OK);
  ASSERT_TRUE(chain.sink->pin()->WaitFor(-1));
  const std::string stream = chain.sink->pin()->Stream();
  FrameHeader h{};
  ASSERT_TRUE(ParseHeader(stream, 0, &h));
  EXPECT_EQ(h.layer, 3);
  EXPECT_EQ(h.bitrate_index, 10);  // 160 kbit/s in Layer III's row
}

TEST(Lifecycle, PauseRunStopCyclesWithDataInFlight) {
  Chain chain(PcmType(32000, 2));
  ASSERT_EQ(chain.Connect(), S_OK);
  const auto pcm = Tones(32000, 2, 1152 * 6);
  for (int cycle = 0; cycle < 4; ++cycle) {
    chain.sink->pin()->Clear();
    ASSERT_EQ(cycle % 2 ? chain.Pause() : chain.Run(), S_OK) << cycle;
    if (cycle % 2) {
      ASSERT_EQ(chain.Run(), S_OK);
    }
    chain.source->pin()->DeliverNewSegment(0, INT64_MAX, 1.0);
    ASSERT_EQ(chain.PushPcm(pcm, 5000), S_OK);
    if (cycle < 2) {
      ASSERT_EQ(chain.source->pin()->DeliverEndOfStream(), S_OK);
      ASSERT_TRUE(chain.sink->pin()->WaitFor(-1));
      EXPECT_EQ(chain.sink->pin()->Frames().size(), 6u) << cycle;
      EXPECT_EQ(chain.sink->pin()->Frames()[0].start, 0) << cycle;
    }
    // Stop with frames possibly still queued, or with the delivery thread idle.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(chain.Stop(), S_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  }
}

TEST(Streaming, FlushDropsQueuedFramesAndTheNextSegmentStartsAfresh) {
  Chain chain(PcmType(44100, 2));
  ASSERT_EQ(chain.settings->SetBitRate(128000), S_OK);
  ASSERT_EQ(chain.Connect(), S_OK);
  ASSERT_EQ(chain.Run(), S_OK);
  chain.source->pin()->DeliverNewSegment(0, INT64_MAX, 1.0);
  const auto pcm = Tones(44100, 2, 1152 * 3 + 100);
  ASSERT_EQ(chain.PushPcm(pcm, 4000), S_OK);
  ASSERT_TRUE(chain.sink->pin()->WaitFor(3));

  ASSERT_EQ(chain.source->pin()->DeliverBeginFlush(), S_OK);
  EXPECT_EQ(chain.sink->pin()->FlushCount(), 1);
  ASSERT_EQ(chain.source->pin()->DeliverEndFlush(), S_OK);
  chain.sink->pin()->Clear();
  chain.source->pin()->DeliverNewSegment(0, INT64_MAX, 1.0);
  const REFERENCE_TIME T = 30000000;
  ASSERT_EQ(chain.PushPcm(Tones(44100, 2, 1152 * 2), 4608, T), S_OK);
  ASSERT_TRUE(chain.sink->pin()->WaitFor(2));
  const auto frames = chain.sink->pin()->Frames();
  EXPECT_EQ(frames[0].start, T) << "the 100 samples staged before the flush are gone";
  EXPECT_TRUE(frames[0].discontinuity);
  EXPECT_EQ(frames[1].start, T + 260625);
}

TEST(Streaming, InBandFormatChangeCodesWhatCameBeforeAndRestartsTheEncoder) {
  Chain chain(PcmType(44100, 2));
  ASSERT_EQ(chain.settings->SetBitRate(128000), S_OK);
  ASSERT_EQ(chain.Connect(), S_OK);
  ASSERT_EQ(chain.Run(), S_OK);
  ASSERT_EQ(chain.PushPcm(Tones(44100, 2, 1152 + 400), 4608), S_OK);
  const CMediaType at48 = PcmType(48000, 2);
  const auto pcm = Bytes(Tones(48000, 2, 1152 * 2));
  ASSERT_EQ(chain.source->pin()->Push(pcm.data(), pcm.size(), -1, -1, &at48), S_OK);
  ASSERT_EQ(chain.source->pin()->DeliverEndOfStream(), S_OK);
  ASSERT_TRUE(chain.sink->pin()->WaitFor(-1));
  const auto frames = chain.sink->pin()->Frames();
  ASSERT_EQ(frames.size(), 4u);
  const int expected_index[] = {0, 0, 1, 1};  // 44.1 kHz twice (the second padded), then 48 kHz
  for (size_t i = 0; i < frames.size(); ++i) {
    FrameHeader h{};
    ASSERT_TRUE(ParseHeader(frames[i].bytes, 0, &h));
    EXPECT_EQ(h.sampling_index, expected_index[i]) << i;
  }
  // The first frame at the new rate carries the new output type.
  EXPECT_TRUE(frames[2].has_type);
  EXPECT_FALSE(frames[1].has_type);
  // A type the input refuses stops the encoding.
  const CMediaType eight_bit = PcmType(48000, 2, 8);
  EXPECT_EQ(chain.Stop(), S_OK);
  ASSERT_EQ(chain.Run(), S_OK);
  EXPECT_EQ(chain.source->pin()->Push(pcm.data(), pcm.size(), -1, -1, &eight_bit), E_FAIL);
  EXPECT_EQ(chain.source->pin()->Push(pcm.data(), pcm.size()), E_FAIL);
}

TEST(Settings, ABitRateChangeReconnectsTheOutputInAGraph) {
  Chain chain(PcmType(44100, 2));
  ASSERT_EQ(chain.Connect(), S_OK);
  FakeGraph graph;
  ASSERT_EQ(chain.encoder->JoinFilterGraph(&graph, u"encoder"), S_OK);
  ASSERT_EQ(chain.settings->SetBitRate(128000), S_OK);
  EXPECT_EQ(graph.reconnects, 1);
  EXPECT_EQ(graph.last_result, S_OK);
  AM_MEDIA_TYPE connected{};
  ASSERT_EQ(chain.sink->pin()->ConnectionMediaType(&connected), S_OK);
  EXPECT_EQ(Wave(connected)->nAvgBytesPerSec, 16000u);
  EXPECT_EQ(reinterpret_cast<const MPEGLAYER3WAVEFORMAT*>(connected.pbFormat)->nBlockSize, 2 * 144);
  FreeMediaType(connected);
  ASSERT_EQ(chain.settings->SetBitRate(128000), S_OK);  // unchanged: no reconnection
  EXPECT_EQ(graph.reconnects, 1);
  chain.encoder->JoinFilterGraph(nullptr, nullptr);

  // The times follow the new rate.
  ASSERT_EQ(chain.Run(), S_OK);
  chain.source->pin()->DeliverNewSegment(0, INT64_MAX, 1.0);
  ASSERT_EQ(chain.PushPcm(Tones(44100, 2, 1152), 4608), S_OK);
  ASSERT_TRUE(chain.sink->pin()->WaitFor(1));
  EXPECT_EQ(chain.sink->pin()->Frames()[0].stop, 260625);
}

TEST(Lifecycle, StopWhileEndOfStreamDrainsIntoAStalledDownstreamReturns) {
  Chain chain(PcmType(48000, 2));
  ASSERT_EQ(chain.Connect(), S_OK);
  ASSERT_EQ(chain.Run(), S_OK);
  chain.sink->pin()->Block();
  ASSERT_EQ(chain.PushPcm(Tones(48000, 2, 1152 * 4), 4608), S_OK);
  ASSERT_TRUE(chain.sink->pin()->WaitForBlockedReceive());
  // End of stream waits for the queue to empty, which the stalled sink never lets happen.
  auto eos = std::async(std::launch::async, [&] { return chain.source->pin()->DeliverEndOfStream(); });
  EXPECT_EQ(eos.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  const auto stopped = std::async(std::launch::async, [&] { return chain.Stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "Stop hangs";
  EXPECT_EQ(eos.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  chain.sink->pin()->Unblock();
}

TEST(Streaming, FlushReleasesAReceiveWaitingForQueueRoom) {
  Chain chain(PcmType(48000, 2));
  ASSERT_EQ(chain.Connect(), S_OK);
  ASSERT_EQ(chain.Run(), S_OK);
  chain.sink->pin()->Block();
  // Far more frames than the queue holds: the producer ends up waiting for room.
  const auto pcm = Tones(48000, 2, 1152 * 200);
  auto push = std::async(std::launch::async, [&] { return chain.PushPcm(pcm, 4608); });
  ASSERT_TRUE(chain.sink->pin()->WaitForBlockedReceive());
  EXPECT_EQ(push.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  const auto flushed = std::async(std::launch::async, [&] { return chain.source->pin()->DeliverBeginFlush(); });
  ASSERT_EQ(flushed.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "BeginFlush hangs";
  ASSERT_EQ(push.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "Receive still waits";
  EXPECT_EQ(chain.source->pin()->DeliverEndFlush(), S_OK);
  chain.sink->pin()->Unblock();
}

}  // namespace
