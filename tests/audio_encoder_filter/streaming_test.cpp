// The filter between a fake PCM source and a recording sink: media types,
// staging and time stamps, end of stream, state changes, flushing, settings
// taken at Pause, in-band format changes and reconnection on a bit-rate change.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "fakes.h"
#include "mpa_test_util.h"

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
  CMediaType named_short = SpeakerPcmType(48000, 4, 0x33);
  named_short.ReallocFormatBuffer(sizeof(WAVEFORMATEX));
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
      {"four channels naming their speakers", SpeakerPcmType(48000, 4, 0x33), S_OK},
      {"speakers named for a format that is not PCM", SpeakerPcmType(48000, 4, 0x33, MEDIASUBTYPE_MP3), S_FALSE},
      {"speakers' block cut after the plain header", named_short, S_FALSE},
  };
  for (const auto& c : cases) EXPECT_EQ(in->CheckMediaType(&c.mt), c.expected) << c.name;
  filter->NonDelegatingRelease();
}

// The speakers the connection names choose the Layer II channel
// configuration, as the encoder gives it for that mask; without a mask the
// encoder places the channels by their count; speakers that no configuration
// holds fail Pause, so the application can offer another format.
TEST(MediaTypes, TheSpeakersChooseTheChannelConfiguration) {
  const struct {
    const char* name;
    CMediaType mt;
    int centre, surround, lfe;  // -1: Pause fails
  } cases[] = {
      {"quad", SpeakerPcmType(48000, 4, 0x33), 0, 2, 0},
      {"4.0", SpeakerPcmType(48000, 4, 0x107), 1, 1, 0},
      {"4.1", SpeakerPcmType(48000, 5, 0x10F), 1, 1, 1},
      {"5.1 with side surrounds", SpeakerPcmType(48000, 6, 0x60F), 1, 2, 1},
      {"four channels by their count", PcmType(48000, 4), 1, 0, 1},
      {"2.1", SpeakerPcmType(48000, 3, 0x0B), -1, -1, -1},
      {"6.0", SpeakerPcmType(48000, 6, 0x707), -1, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Chain chain(c.mt);
    ASSERT_EQ(chain.Connect(), S_OK);
    if (c.centre < 0) {
      EXPECT_TRUE(FAILED(chain.Pause()));
      continue;
    }
    ASSERT_EQ(chain.Run(), S_OK);
    chain.source->pin()->DeliverNewSegment(0, INT64_MAX, 1.0);
    const int channels = reinterpret_cast<const WAVEFORMATEX*>(c.mt.Format())->nChannels;
    ASSERT_EQ(chain.PushPcm(Tones(48000, channels, 4800), 4096), S_OK);
    ASSERT_EQ(chain.source->pin()->DeliverEndOfStream(), S_OK);
    ASSERT_TRUE(chain.sink->pin()->WaitFor(-1, 60000));
    const auto frames = chain.sink->pin()->Frames();
    ASSERT_FALSE(frames.empty());
    const std::string& bytes = frames[0].bytes;
    const mpatest::ParsedFrame f =
        mpatest::ParseFrame(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), true);
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.mcCentre, c.centre);
    EXPECT_EQ(f.mcSurround, c.surround);
    EXPECT_EQ(f.mcLfe, c.lfe);
  }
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
    ASSERT_EQ(chain.source->pin()->PushBytes(pcm.data() + i * 1000, 1000, T + i * 56689, T + (i + 1) * 56689), S_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_TRUE(chain.sink->pin()->Frames().empty()) << "4000 bytes are less than a frame";
  // The fifth sample completes the frame with its first 608 bytes; the rest starts the next.
  ASSERT_EQ(chain.source->pin()->PushBytes(pcm.data() + 4000, 1000, T + 4 * 56689, T + 5 * 56689), S_OK);
  ASSERT_TRUE(chain.sink->pin()->WaitFor(1));
  ASSERT_EQ(chain.source->pin()->PushBytes(pcm.data() + 5000, 4216), S_OK);  // 392 + 4216 = 4608
  ASSERT_TRUE(chain.sink->pin()->WaitFor(2));

  const auto frames = chain.sink->pin()->Frames();
  ASSERT_EQ(frames.size(), 2u);
  for (const ReceivedFrame& f : frames) {
    ASSERT_EQ(f.bytes.size(), 418u);  // 417.96 bytes a frame on average: both padded
    FrameHeader h{};
    ASSERT_TRUE(ParseHeader(f.bytes, 0, &h));
    EXPECT_EQ(h.layer, 2);
    EXPECT_TRUE(h.protection);
    EXPECT_EQ(h.bitrate_index, 8);  // 128 kbit/s
    EXPECT_EQ(f.time_result, S_OK);
  }
  EXPECT_EQ(frames[0].start, T);
  EXPECT_EQ(frames[0].stop, T + 261250);
  EXPECT_EQ(frames[1].start, T + 261250);
  EXPECT_EQ(frames[1].stop, T + 522500);
  EXPECT_EQ(frames[0].media_start, 0);
  EXPECT_EQ(frames[0].media_stop, 418);
  EXPECT_EQ(frames[1].media_start, 418);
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
  ASSERT_EQ(chain.PushPcm(Tones(48000, 1, 1152 * 2 + 800), 3000), S_OK);
  ASSERT_EQ(chain.source->pin()->DeliverEndOfStream(), S_OK);
  EXPECT_TRUE(chain.sink->pin()->WaitFor(-1));
  // The last 800 samples make a third frame, and the filter bank's delay (481
  // samples) carries the last 353 of them into a fourth.
  EXPECT_EQ(chain.sink->pin()->Frames().size(), 4u);
  EXPECT_EQ(chain.sink->pin()->EndOfStreamCount(), 1);

  const auto more = Bytes(Tones(48000, 1, 1152));
  EXPECT_EQ(chain.source->pin()->PushBytes(more.data(), more.size()), S_FALSE);
  EXPECT_EQ(chain.source->pin()->DeliverEndOfStream(), S_FALSE);
  EXPECT_EQ(chain.sink->pin()->Frames().size(), 4u);
  EXPECT_EQ(chain.sink->pin()->EndOfStreamCount(), 1);

  // Stop clears the end of stream: the next run takes samples again.
  ASSERT_EQ(chain.Stop(), S_OK);
  ASSERT_EQ(chain.Run(), S_OK);
  EXPECT_EQ(chain.source->pin()->PushBytes(more.data(), more.size()), S_OK);
  EXPECT_TRUE(chain.sink->pin()->WaitFor(4));
}

TEST(Settings, ARateTheStreamDoesNotAllowSnapsToTheNearestOneItDoesOthersFailPause) {
  // A rate of the layer that the stream's mode or sampling rate does not
  // allow: the nearest one that it does, in the output type, the frames and
  // the times.
  const struct {
    int rate, channels;
    LONG setting, coded;
  } cases[] = {
      {48000, 1, 320000, 192000},  // Layer II mono: at most 192 kbit/s
      {44100, 2, 48000, 64000},    // Layer II stereo: not at 32, 48, 56 or 80
      {22050, 2, 224000, 160000},  // the lower sampling frequencies end at 160
      {48000, 2, 224000, 224000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels, " << c.setting);
    Chain chain(PcmType(c.rate, c.channels));
    ASSERT_EQ(chain.settings->SetBitRate(c.setting), S_OK);
    ASSERT_EQ(chain.Connect(), S_OK);
    AM_MEDIA_TYPE connected{};
    ASSERT_EQ(chain.sink->pin()->ConnectionMediaType(&connected), S_OK);
    EXPECT_EQ(Wave(connected)->nAvgBytesPerSec, static_cast<DWORD>(c.coded / 8));
    FreeMediaType(connected);
    LONG setting = 0;
    chain.settings->GetBitRate(&setting);
    EXPECT_EQ(setting, c.setting) << "the setting itself stays";
    ASSERT_EQ(chain.Run(), S_OK);
    chain.source->pin()->DeliverNewSegment(0, INT64_MAX, 1.0);
    ASSERT_EQ(chain.PushPcm(Tones(c.rate, c.channels, 1152 * 2), 4608), S_OK);
    ASSERT_TRUE(chain.sink->pin()->WaitFor(2));
    const auto frames = chain.sink->pin()->Frames();
    FrameHeader h{};
    ASSERT_TRUE(ParseHeader(frames[0].bytes, 0, &h));
    const int mpeg1 = c.rate >= 32000;
    const int row[2][15] = {{0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
                            {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384}};
    EXPECT_EQ(row[mpeg1][h.bitrate_index] * 1000, c.coded);
    // Times follow the byte count at the coded rate.
    EXPECT_EQ(frames[0].stop - frames[0].start,
              static_cast<REFERENCE_TIME>(frames[0].bytes.size()) * 10000000 / (c.coded / 8));
  }

  // A rate outside the layer's own row is not snapped: Layer III refuses
  // 384 kbit/s, and Pause fails leaving the filter stopped.
  Chain chain(PcmType(44100, 2));
  ASSERT_EQ(chain.Connect(), S_OK);
  ASSERT_EQ(chain.settings->SetBitRate(384000), S_OK);
  ASSERT_EQ(chain.settings->SetLayer(3), S_OK);
  LONG rate = 0;
  chain.settings->GetBitRate(&rate);
  EXPECT_EQ(rate, 384000);
  EXPECT_EQ(chain.encoder->Pause(), E_FAIL);
  FILTER_STATE state{};
  chain.encoder->GetState(0, &state);
  EXPECT_EQ(state, State_Stopped);
  ASSERT_EQ(chain.settings->SetLayer(2), S_OK);
  EXPECT_EQ(chain.encoder->Pause(), S_OK);
}

TEST(Settings, AreTakenAtTheNextPauseOutOfStopped) {
  Chain chain(PcmType(44100, 2));
  ASSERT_EQ(chain.settings->SetBitRate(128000), S_OK);
  ASSERT_EQ(chain.Connect(), S_OK);
  ASSERT_EQ(chain.Run(), S_OK);
  const auto pcm = Bytes(Tones(44100, 2, 1152));
  ASSERT_EQ(chain.source->pin()->PushBytes(pcm.data(), pcm.size()), S_OK);
  ASSERT_TRUE(chain.sink->pin()->WaitFor(1));

  EXPECT_EQ(chain.settings->SetLayer(3), E_FAIL);
  EXPECT_EQ(chain.settings->SetBitRate(64000), E_FAIL);
  EXPECT_EQ(chain.settings->SetBitRateMode(1), E_FAIL);
  EXPECT_EQ(chain.settings->SetThreadCount(2), E_FAIL);
  LONG layer = 0;
  EXPECT_EQ(chain.settings->GetLayer(&layer), S_OK);  // getters still answer
  EXPECT_EQ(layer, 2);
  ASSERT_EQ(chain.source->pin()->PushBytes(pcm.data(), pcm.size()), S_OK);
  ASSERT_TRUE(chain.sink->pin()->WaitFor(2));

  ASSERT_EQ(chain.Stop(), S_OK);
  ASSERT_EQ(chain.settings->SetLayer(3), S_OK);
  ASSERT_EQ(chain.settings->SetBitRate(160000), S_OK);
  chain.sink->pin()->Clear();
  ASSERT_EQ(chain.Run(), S_OK);
  ASSERT_EQ(chain.source->pin()->PushBytes(pcm.data(), pcm.size()), S_OK);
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
      EXPECT_EQ(chain.sink->pin()->Frames().size(), 7u) << cycle;  // six and one for the delay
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
  EXPECT_EQ(frames[1].start, T + 261250);  // a padded frame of 418 bytes at 16,000 bytes/s
}

TEST(Streaming, InBandFormatChangeCodesWhatCameBeforeAndRestartsTheEncoder) {
  Chain chain(PcmType(44100, 2));
  ASSERT_EQ(chain.settings->SetBitRate(128000), S_OK);
  ASSERT_EQ(chain.Connect(), S_OK);
  ASSERT_EQ(chain.Run(), S_OK);
  ASSERT_EQ(chain.PushPcm(Tones(44100, 2, 1152 + 400), 4608), S_OK);
  const CMediaType at48 = PcmType(48000, 2);
  const auto pcm = Bytes(Tones(48000, 2, 1152 * 2));
  ASSERT_EQ(chain.source->pin()->PushBytes(pcm.data(), pcm.size(), -1, -1, &at48), S_OK);
  ASSERT_EQ(chain.source->pin()->DeliverEndOfStream(), S_OK);
  ASSERT_TRUE(chain.sink->pin()->WaitFor(-1));
  const auto frames = chain.sink->pin()->Frames();
  // 44.1 kHz twice (the second completed with silence: 1552 samples and the
  // filter bank's 481 fit two frames), then 48 kHz three times (2304 + 481).
  ASSERT_EQ(frames.size(), 5u);
  const int expected_index[] = {0, 0, 1, 1, 1};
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
  EXPECT_EQ(chain.source->pin()->PushBytes(pcm.data(), pcm.size(), -1, -1, &eight_bit), E_FAIL);
  EXPECT_EQ(chain.source->pin()->PushBytes(pcm.data(), pcm.size()), E_FAIL);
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
  EXPECT_EQ(chain.sink->pin()->Frames()[0].stop, 261250);  // 418 bytes (padded) at 16,000 bytes/s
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

// With nothing queued the delivery thread waits for the next frame without
// holding the delivery lock (Stop, flushes and the drain take it), and the
// next frame wakes it.
TEST(Lifecycle, IdleDeliveryHoldsNoLockAndWakesForTheNextFrame) {
  Chain chain(PcmType(48000, 2));
  ASSERT_EQ(chain.Connect(), S_OK);
  ASSERT_EQ(chain.Run(), S_OK);
  ASSERT_EQ(chain.PushPcm(Tones(48000, 2, 1152 * 4), 4608), S_OK);
  ASSERT_TRUE(chain.sink->pin()->WaitFor(4));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the last round ends
  CCritSec* lock = chain.encoder->DeliveryLock();
  int held = 0;
  for (int i = 0; i < 50; ++i) {
    if (lock->TryLock()) {
      lock->Unlock();
    } else {
      ++held;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(held, 0) << "of 50 looks at an idle delivery thread found the lock held";
  ASSERT_EQ(chain.PushPcm(Tones(48000, 2, 1152), 4608, 4 * 240000), S_OK);
  EXPECT_TRUE(chain.sink->pin()->WaitFor(5));
}

// Downstream asks for the position while it handles end of stream, as a
// multiplexer's position pass-through does, and Stop comes meanwhile: Stop
// holds the filter lock and waits for the end of stream to leave the encoder,
// so the query must not need the filter lock.
TEST(Lifecycle, StopWhileDownstreamAsksForThePositionAtEndOfStream) {
  Chain chain(PcmType(48000, 2));
  ASSERT_EQ(chain.Connect(), S_OK);
  ASSERT_EQ(chain.Run(), S_OK);
  ASSERT_EQ(chain.PushPcm(Tones(48000, 2, 1152 * 4), 4608), S_OK);
  std::promise<void> entered;
  HRESULT query = E_FAIL;
  RecordingPin* sink = chain.sink->pin();
  sink->at_end_of_stream = [&] {
    entered.set_value();
    // Stop gets to the filter lock and waits for the end of stream.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    IMediaSeeking* seeking = nullptr;
    query = sink->GetConnected()->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking));
    if (seeking) seeking->Release();
  };
  auto eos = std::async(std::launch::async, [&] { return chain.source->pin()->DeliverEndOfStream(); });
  entered.get_future().wait();
  auto stopped = std::async(std::launch::async, [&] { return chain.encoder->Stop(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  if (stopped.wait_until(deadline) != std::future_status::ready ||
      eos.wait_until(deadline) != std::future_status::ready) {
    // Both threads hold a lock the other waits for: nothing can end them.
    std::fprintf(stderr, "deadlock: Stop and the end-of-stream position query wait for each other\n");
    std::fflush(nullptr);
    std::_Exit(1);
  }
  EXPECT_EQ(stopped.get(), S_OK);
  EXPECT_EQ(query, S_OK);
  sink->at_end_of_stream = nullptr;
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

// The delivery thread held in a downstream Receive that only a flush ends:
// Stop of the encoder alone, and destruction of a running encoder, still
// return, and the thread ends its round.
TEST(Lifecycle, StopAndDestructionReturnWhileDeliveryIsHeldDownstream) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destruction" : "Stop");
    Chain chain(PcmType(48000, 2));
    ASSERT_EQ(chain.Connect(), S_OK);
    ASSERT_EQ(chain.Run(), S_OK);
    chain.sink->pin()->Block(/*through_stop=*/true);
    ASSERT_EQ(chain.PushPcm(Tones(48000, 2, 1152 * 4), 4608), S_OK);
    ASSERT_TRUE(chain.sink->pin()->WaitForBlockedReceive());
    std::future<void> done;
    if (destroy) {
      // Everything but the encoder is let go; downstream stops but keeps the sample.
      chain.sink->Stop();
      ASSERT_EQ(chain.sink->pin()->Disconnect(), S_OK);
      chain.source->Stop();
      ASSERT_EQ(chain.source->pin()->Disconnect(), S_OK);
      CAEncoder* encoder = chain.encoder;
      chain.encoder = nullptr;
      done = std::async(std::launch::async, [encoder] { encoder->NonDelegatingRelease(); });
    } else {
      done = std::async(std::launch::async, [&] { EXPECT_EQ(chain.encoder->Stop(), S_OK); });
    }
    const bool returned = done.wait_for(std::chrono::seconds(4)) == std::future_status::ready;
    if (!returned) chain.sink->pin()->Unblock();  // let the test end either way
    done.wait();
    EXPECT_TRUE(returned) << "hangs while the delivery thread is held downstream";
    EXPECT_GE(chain.sink->pin()->FlushCount(), 1);
    chain.sink->pin()->Unblock();
  }
}

}  // namespace
