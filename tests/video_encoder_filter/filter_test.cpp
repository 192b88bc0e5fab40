// The encoder filter in a graph of fake filters: connection types, state
// changes, settings taken at Pause, end of stream, delivery times, and a
// delivery thread stuck downstream while the filter goes away.
#include <gtest/gtest.h>

#include "graph_fakes.h"

using namespace vfilter_fakes;

namespace {

constexpr int kW = 176, kH = 144;

TEST(EncoderMediaTypes, InputAcceptsYuy2Progressive) {
  HRESULT hr = S_OK;
  auto* enc = new stravenne::CEncoder(nullptr, &hr);
  enc->NonDelegatingAddRef();
  CBasePin* in = enc->GetPin(0);
  struct Case {
    const char* what;
    CMediaType type;
    HRESULT expected;
  };
  CMediaType wrongSub = Yuy2Type(720, 576, 400000);
  wrongSub.SetSubtype(&MEDIASUBTYPE_UYVY);
  CMediaType shortBlock = Yuy2Type(720, 576, 400000);
  shortBlock.ReallocFormatBuffer(40);
  const Case cases[] = {
      {"VIDEOINFOHEADER", Yuy2Type(720, 576, 400000), S_OK},
      {"top-down", Yuy2Type(720, -576, 400000), S_FALSE},
      {"VIDEOINFOHEADER2 interlaced frames", Yuy2Type(720, 576, 400000, true, AMINTERLACE_IsInterlaced), S_OK},
      {"one field per sample",
       Yuy2Type(720, 576, 400000, true, AMINTERLACE_IsInterlaced | AMINTERLACE_1FieldPerSample), S_FALSE},
      {"UYVY", wrongSub, S_FALSE},
      {"short format block", shortBlock, S_FALSE},
  };
  for (const Case& c : cases) EXPECT_EQ(in->CheckMediaType(&c.type), c.expected) << c.what;
  EXPECT_EQ(in->CheckMediaType(nullptr), E_POINTER);
  CMediaType offered;
  EXPECT_EQ(in->GetMediaType(0, &offered), S_OK);
  EXPECT_EQ(offered.majortype, MEDIATYPE_Video);
  EXPECT_EQ(offered.subtype, MEDIASUBTYPE_NULL);
  EXPECT_EQ(in->GetMediaType(1, &offered), E_UNEXPECTED);
  EXPECT_EQ(enc->GetPin(1)->GetMediaType(0, &offered), E_UNEXPECTED);  // input not connected
  EXPECT_EQ(enc->GetPin(2), nullptr);
  enc->NonDelegatingRelease();
}

struct TypeCase {
  const char* what;
  CMediaType type;
  double frameRate;
  int32_t interlace, aspectX, aspectY;
  DWORD outFlags;
  REFERENCE_TIME outAvg;
};

TEST(EncoderMediaTypes, ConnectionDescribesTheOutput) {
  const TypeCase cases[] = {
      {"PAL VIH", Yuy2Type(720, 576, 400000), 25.0, 2, 16, 9, 5, 400000},
      {"NTSC VIH", Yuy2Type(720, 480, 333667), 1e7 / 333667, 2, 4, 3, 5, 333667},
      {"no frame duration", Yuy2Type(352, 288, 0), 25.0, 2, 16, 9, 5, 400000},
      {"odd size", Yuy2Type(350, 290, 400000), 25.0, 2, 350, 290, 5, 400000},
      {"VIH2 bottom first", Yuy2Type(720, 576, 400000, true, AMINTERLACE_IsInterlaced, 4, 3), 25.0, 3, 4, 3, 1,
       400000},
      {"VIH2 progressive", Yuy2Type(640, 480, 200000, true, 0), 50.0, 0, 640, 480, 0, 200000},
  };
  for (const TypeCase& c : cases) {
    Graph g(c.type);
    ASSERT_EQ(g.Connect(), S_OK) << c.what;
    auto* in = g.encoder->InputPin();
    EXPECT_DOUBLE_EQ(in->FrameRate(), c.frameRate) << c.what;
    EXPECT_EQ(in->InputInterlace(), c.interlace) << c.what;
    int32_t ax = 0, ay = 0;
    in->InputAspect(&ax, &ay);
    EXPECT_EQ(ax, c.aspectX) << c.what;
    EXPECT_EQ(ay, c.aspectY) << c.what;
    CMediaType out;
    ASSERT_EQ(g.encoder->OutputPin()->ConnectionMediaType(&out), S_OK);
    ASSERT_EQ(out.FormatLength(), sizeof(MPEG2VIDEOINFO));
    EXPECT_EQ(out.formattype, FORMAT_MPEG2Video);
    EXPECT_FALSE(out.bFixedSizeSamples);
    const auto* info = reinterpret_cast<const MPEG2VIDEOINFO*>(out.Format());
    EXPECT_EQ(info->hdr.dwInterlaceFlags, c.outFlags) << c.what;
    EXPECT_EQ(info->hdr.AvgTimePerFrame, c.outAvg) << c.what;
    EXPECT_EQ(info->hdr.dwBitRate, 10000000u);
    EXPECT_EQ(info->hdr.bmiHeader.biSize, 40u);
    EXPECT_EQ(info->cbSequenceHeader, 0u);
    EXPECT_EQ(info->hdr.dwPictAspectRatioX, 0u);
    // The sink's view: the size must match the input.
    EXPECT_EQ(g.encoder->OutputPin()->CheckMediaType(&out), S_OK);
    auto* mutableInfo = reinterpret_cast<MPEG2VIDEOINFO*>(out.Format());
    mutableInfo->hdr.bmiHeader.biHeight = -mutableInfo->hdr.bmiHeader.biHeight;
    EXPECT_EQ(g.encoder->OutputPin()->CheckMediaType(&out), S_OK);
    mutableInfo->hdr.bmiHeader.biWidth += 2;
    EXPECT_EQ(g.encoder->OutputPin()->CheckMediaType(&out), S_FALSE);
  }
}

// The multiplexers read the output type's bit rate at connection, before the
// set-up at Pause: it must be the rate the stream's headers carry, which the
// set-up may lower (to what uncompressed pictures take, or what a buffer holds
// at a low frame rate) or, for unrestricted coding, raise to its level's.
TEST(EncoderMediaTypes, OutputTypeCarriesTheRateTheStreamIsCodedAt) {
  struct RateCase {
    const char* what;
    int w, h;
    REFERENCE_TIME frameTime;
    LONG bitRate, rateControl;
    DWORD want;
  } const cases[] = {
      {"SD 25 fps keeps its rate", 720, 576, 400000, 6000000, 1, 6000000},
      {"SD 1 fps: uncompressed 4.98 Mbit/s", 720, 576, 10000000, 10000000, 1, 4976800},
      {"SD 2 fps: uncompressed 9.95 Mbit/s", 720, 576, 5000000, 10000000, 1, 9953600},
      {"QCIF 25 fps at 10 Mbit/s: uncompressed 7.6 Mbit/s", 176, 144, 400000, 10000000, 1, 7603200},
      {"1080p 2 fps at 40 Mbit/s: a picture's share within the buffer", 1920, 1080, 5000000, 40000000, 1,
       19561200},
      {"unrestricted carries its level's rate", 720, 576, 400000, 3000000, 2, 15000000},
  };
  for (const RateCase& c : cases) {
    SCOPED_TRACE(c.what);
    Graph g(Yuy2Type(c.w, c.h, c.frameTime, true, 0));
    ASSERT_EQ(g.encoder->SetBitRate(c.bitRate), S_OK);
    ASSERT_EQ(g.encoder->SetRateControl(c.rateControl), S_OK);
    ASSERT_EQ(g.encoder->SetKeyDistance(1), S_OK);
    ASSERT_EQ(g.Connect(), S_OK);
    CMediaType out;
    ASSERT_EQ(g.encoder->OutputPin()->ConnectionMediaType(&out), S_OK);
    const DWORD typed = reinterpret_cast<const MPEG2VIDEOINFO*>(out.Format())->hdr.dwBitRate;
    EXPECT_EQ(typed, c.want);
    ASSERT_EQ(g.Run(), S_OK);
    ASSERT_EQ(g.source->pin()->Push(Yuy2Frame(c.w, c.h, 0), 0, c.frameTime), S_OK);
    ASSERT_TRUE(g.sink->pin()->WaitForSamples(1));
    EXPECT_EQ(SequenceBitRate(g.sink->pin()->Samples()[0].bytes), static_cast<long long>(typed));
  }
}

TEST(EncoderBuffers, OutputBuffersFollowTheInputAndHoldTheLargestPicture) {
  Graph g(Yuy2Type(kW, kH, 400000));
  ASSERT_EQ(g.Connect(), S_OK);
  IMemAllocator* out = nullptr;
  ASSERT_EQ(g.sink->pin()->GetAllocator(&out), S_OK);
  ALLOCATOR_PROPERTIES p{};
  ASSERT_EQ(out->GetProperties(&p), S_OK);
  EXPECT_EQ(p.cbBuffer, kW * kH * 2);  // the upstream allocator's size
  EXPECT_EQ(p.cBuffers, 2);
  ASSERT_EQ(g.Pause(), S_OK);
  ASSERT_EQ(out->GetProperties(&p), S_OK);
  EXPECT_GE(static_cast<uint32_t>(p.cbBuffer), g.encoder->InputPin()->MaxPictureBytes());
  EXPECT_GE(g.encoder->InputPin()->MaxPictureBytes(), stravenne::QueueSampleSize);
  g.Stop();
  out->Release();

  // Without a size upstream the output buffers are 2 MiB.
  Graph h(Yuy2Type(kW, kH, 400000));
  h.source->pin()->buffer_size = 0;
  ASSERT_EQ(h.Connect(), S_OK);
  ASSERT_EQ(h.sink->pin()->GetAllocator(&out), S_OK);
  ASSERT_EQ(out->GetProperties(&p), S_OK);
  EXPECT_EQ(p.cbBuffer, stravenne::DefaultOutputBufferSize);
  out->Release();
}

// Encodes `frames` pictures through the graph and ends the stream.
std::vector<Received> EncodeClip(Graph& g, int frames, int width, int height) {
  for (int i = 0; i < frames; ++i) {
    const REFERENCE_TIME t = static_cast<REFERENCE_TIME>(i) * 400000;
    EXPECT_EQ(g.source->pin()->Push(Yuy2Frame(width, height, i), t, t + 400000), S_OK) << i;
  }
  EXPECT_EQ(g.encoder->InputPin()->EndOfStream(), S_OK);
  return g.sink->pin()->Samples();
}

TEST(EncoderStreaming, DeliversEveryPictureWithTimesThenEndOfStream) {
  Graph g(Yuy2Type(kW, kH, 400000));
  ASSERT_EQ(g.Connect(), S_OK);
  ASSERT_EQ(g.Run(), S_OK);
  const int frames = 12;
  const std::vector<Received> got = EncodeClip(g, frames, kW, kH);
  ASSERT_EQ(got.size(), static_cast<size_t>(frames));
  EXPECT_EQ(g.sink->pin()->EndOfStreamCount(), 1);
  EXPECT_EQ(g.sink->pin()->SamplesBeforeEndOfStream(), got.size());
  int drained = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const Received& r = got[i];
    ASSERT_EQ(r.media_time_result, S_OK);
    EXPECT_EQ(r.media_start, static_cast<LONGLONG>(i) * 2048);
    EXPECT_EQ(r.media_stop, static_cast<LONGLONG>(i + 1) * 2048);
    const int type = PictureType(r.bytes);
    ASSERT_GE(type, 1);
    if (FAILED(r.time_result)) {
      ++drained;  // flushed at end of stream: no times
      continue;
    }
    // The encoder stamps a start of 0 as 0.0001 s.
    EXPECT_EQ(r.start == 1000 ? 0 : r.start % 400000, 0) << i;
    if (type == 3) {
      EXPECT_EQ(r.stop, -10000000) << i;
    } else {
      EXPECT_EQ(r.stop, r.start + 400000) << i;  // exact: no unit lost to rounding
    }
  }
  EXPECT_GE(drained, 1);  // the B-picture delay
  // The last drained picture ends the sequence.
  const auto& last = got.back().bytes;
  ASSERT_GE(last.size(), 4u);
  EXPECT_EQ(std::vector<uint8_t>(last.end() - 4, last.end()), (std::vector<uint8_t>{0, 0, 1, 0xB7}));
  EXPECT_EQ(got[0].start, 1000);
  EXPECT_EQ(PictureType(got[0].bytes), 1);
  EXPECT_GT(SequenceBitRate(got[0].bytes), 0);

  // After end of stream nothing more is taken.
  EXPECT_EQ(g.source->pin()->Push(Yuy2Frame(kW, kH, 0), 0, 1), S_FALSE);
  // An empty sample is accepted and ignored (after a restart).
  g.Stop();
  ASSERT_EQ(g.Run(), S_OK);
  EXPECT_EQ(g.source->pin()->Push({}, 0, 400000), S_OK);
  EXPECT_EQ(g.encoder->InputPin()->EndOfStream(), S_OK);
  EXPECT_EQ(g.sink->pin()->Samples().size(), got.size());
  EXPECT_EQ(g.sink->pin()->EndOfStreamCount(), 2);
}

TEST(EncoderStreaming, ShortSamplesAreRefusedNotEncoded) {
  Graph g(Yuy2Type(kW, kH, 400000));
  ASSERT_EQ(g.Connect(), S_OK);
  ASSERT_EQ(g.Run(), S_OK);
  std::vector<uint8_t> half = Yuy2Frame(kW, kH, 0);
  half.resize(half.size() / 2);
  // The cause reaches the host: the sample's buffer is too small for a picture.
  EXPECT_EQ(g.source->pin()->Push(half, 0, 400000), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
  g.encoder->SetKeyDistance(1);
  EXPECT_EQ(g.encoder->InputPin()->EndOfStream(), S_OK);
  EXPECT_TRUE(g.sink->pin()->Samples().empty());
}

TEST(EncoderStreaming, UntimedSamplesCarryNoEarlierTimes) {
  Graph g(Yuy2Type(kW, kH, 400000));
  ASSERT_EQ(g.encoder->SetKeyDistance(1), S_OK);
  ASSERT_EQ(g.Connect(), S_OK);
  ASSERT_EQ(g.Run(), S_OK);
  ASSERT_EQ(g.source->pin()->Push(Yuy2Frame(kW, kH, 0), 4000000, 4400000), S_OK);
  ASSERT_EQ(g.source->pin()->Push(Yuy2Frame(kW, kH, 1)), S_OK);
  ASSERT_TRUE(g.sink->pin()->WaitForSamples(2));
  const auto got = g.sink->pin()->Samples();
  EXPECT_EQ(got[0].start, 4000000);
  EXPECT_NE(got[1].start, 4000000);
  EXPECT_LT(got[1].start, 0);
}

TEST(EncoderState, UnconnectedInputEndsTheStreamOnce) {
  Graph g(Yuy2Type(kW, kH, 400000));
  ASSERT_EQ(g.Connect(), S_OK);
  // Breaking the input connection breaks the output's too.
  g.encoder->InputPin()->Disconnect();
  g.source->pin()->Disconnect();
  EXPECT_FALSE(g.encoder->OutputPin()->IsConnected());
  EXPECT_FALSE(g.encoder->EndOfStreamFlag());
  EXPECT_EQ(g.encoder->Pause(), S_OK);
  EXPECT_TRUE(g.encoder->EndOfStreamFlag());
  EXPECT_EQ(g.encoder->Pause(), S_OK);
  FILTER_STATE s;
  g.encoder->GetState(0, &s);
  EXPECT_EQ(s, State_Paused);
  EXPECT_EQ(g.encoder->Stop(), S_OK);
  EXPECT_FALSE(g.encoder->EndOfStreamFlag());
}

TEST(EncoderSettings, ChangesTakeEffectAtTheNextPauseFromStopped) {
  Graph g(Yuy2Type(kW, kH, 400000));
  ASSERT_EQ(g.encoder->SetKeyDistance(1), S_OK);
  ASSERT_EQ(g.encoder->SetBitRate(3000000), S_OK);
  ASSERT_EQ(g.Connect(), S_OK);
  ASSERT_EQ(g.Run(), S_OK);
  ASSERT_EQ(g.source->pin()->Push(Yuy2Frame(kW, kH, 0), 0, 400000), S_OK);
  ASSERT_TRUE(g.sink->pin()->WaitForSamples(1));
  EXPECT_EQ(SequenceBitRate(g.sink->pin()->Samples()[0].bytes), 3000000);

  ASSERT_EQ(g.encoder->SetBitRate(5000000), S_OK);  // while running: stored, not used
  ASSERT_EQ(g.encoder->SetGopSize(1), S_OK);        // every picture starts a sequence
  ASSERT_EQ(g.source->pin()->Push(Yuy2Frame(kW, kH, 1), 400000, 800000), S_OK);
  ASSERT_TRUE(g.sink->pin()->WaitForSamples(2));
  EXPECT_EQ(SequenceBitRate(g.sink->pin()->Samples()[1].bytes), -1);  // no new sequence header

  g.Stop();
  ASSERT_EQ(g.Pause(), S_OK);
  ASSERT_EQ(g.Run(), S_OK);
  ASSERT_EQ(g.source->pin()->Push(Yuy2Frame(kW, kH, 2), 0, 400000), S_OK);
  ASSERT_TRUE(g.sink->pin()->WaitForSamples(3));
  const auto got = g.sink->pin()->Samples();
  EXPECT_EQ(SequenceBitRate(got[2].bytes), 5000000);
  EXPECT_EQ(got[2].media_start, 0);  // the media position starts again after Stop
}

TEST(EncoderState, AnEndOfStreamWhileStoppedDoesNotEndTheNextRun) {
  Graph g(Yuy2Type(kW, kH, 400000));
  ASSERT_EQ(g.Connect(), S_OK);
  g.encoder->InputPin()->EndOfStream();  // stopped: belongs to no run
  ASSERT_EQ(g.Run(), S_OK);
  EXPECT_EQ(g.source->pin()->Push(Yuy2Frame(kW, kH, 0), 0, 400000), S_OK);
  EXPECT_EQ(g.encoder->InputPin()->EndOfStream(), S_OK);
  const auto got = g.sink->pin()->Samples();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(PictureType(got[0].bytes), 1);
}

TEST(EncoderState, RefusedSettingsFailThePauseAndTheNextPauseStartsOver) {
  Graph g(Yuy2Type(kW, kH, 400000));
  ASSERT_EQ(g.Connect(), S_OK);
  ASSERT_EQ(g.encoder->SetProfileLevel(2, 8), S_OK);  // a scalable profile: conformance refuses it
  EXPECT_EQ(g.encoder->Pause(), MPEG2ENC_E_SPATIALLY_SCALABLE);
  FILTER_STATE s;
  g.encoder->GetState(0, &s);
  EXPECT_EQ(s, State_Stopped);
  ASSERT_EQ(g.encoder->SetProfileLevel(4, 8), S_OK);
  EXPECT_EQ(g.Run(), S_OK);
  ASSERT_EQ(g.source->pin()->Push(Yuy2Frame(kW, kH, 0), 0, 400000), S_OK);
  EXPECT_EQ(g.encoder->InputPin()->EndOfStream(), S_OK);
  // The picture, then the sequence end code on its own: the picture went out
  // before the end of stream.
  const auto got = g.sink->pin()->Samples();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(PictureType(got[0].bytes), 1);
  EXPECT_EQ(got[1].bytes, (std::vector<uint8_t>{0, 0, 1, 0xB7}));
}

TEST(EncoderState, PauseRunStopCyclesWithAProducerThread) {
  Graph g(Yuy2Type(kW, kH, 400000));
  ASSERT_EQ(g.encoder->SetThreadCount(2), S_OK);
  ASSERT_EQ(g.Connect(), S_OK);
  for (int cycle = 0; cycle < 4; ++cycle) {
    ASSERT_EQ(g.Run(), S_OK);
    std::atomic<bool> stop{false};
    std::thread producer([&] {
      for (int i = 0; !stop && i < 200; ++i) {
        const REFERENCE_TIME t = static_cast<REFERENCE_TIME>(i) * 400000;
        if (g.source->pin()->Push(Yuy2Frame(kW, kH, i), t, t + 400000) != S_OK) break;
      }
    });
    ASSERT_TRUE(g.sink->pin()->WaitForSamples(static_cast<size_t>(cycle + 1) * 3));
    // Stop while pictures flow: the producer sees the stop, the queue goes.
    g.encoder->Stop();
    stop = true;
    producer.join();
    g.Stop();
  }
  // Stop while idle returns at once, and again when already stopped.
  ASSERT_EQ(g.Pause(), S_OK);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(g.encoder->Stop(), S_OK);
  EXPECT_EQ(g.encoder->Stop(), S_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST(EncoderDelivery, FilterGoesAwayWhileDownstreamBlocks) {
  auto* g = new Graph(Yuy2Type(kW, kH, 400000));
  ASSERT_EQ(g->encoder->SetKeyDistance(1), S_OK);
  ASSERT_EQ(g->Connect(), S_OK);
  ASSERT_EQ(g->Run(), S_OK);
  g->sink->pin()->Block();
  ASSERT_EQ(g->source->pin()->Push(Yuy2Frame(kW, kH, 0), 0, 400000), S_OK);
  ASSERT_TRUE(g->sink->pin()->WaitBlocked());
  // Cut the graph's references to the encoder without stopping it (Stop would
  // wait for the blocked delivery), then let the last reference go.
  g->source->Stop();
  g->source->pin()->Disconnect();
  g->sink->Stop();
  ASSERT_EQ(g->sink->pin()->Disconnect(), S_OK);
  stravenne::CEncoder* encoder = g->encoder;
  g->encoder = nullptr;
  const auto t0 = std::chrono::steady_clock::now();
  encoder->NonDelegatingRelease();
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(stravenne::DeliveryThreadJoinMs - 100));
  // The thread returns from the sink into nothing of the filter's.
  g->sink->pin()->Unblock();
  ASSERT_TRUE(g->sink->pin()->WaitForSamples(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  g->sink->Stop();
  g->sink->NonDelegatingRelease();
  g->source->NonDelegatingRelease();
  g->sink = nullptr;
  g->source = nullptr;
  delete g;
}

}  // namespace

namespace {

TEST(EncoderStreaming, NewSegmentMarksTheNextSampleAndFlushesPassDownstream) {
  Graph g(Yuy2Type(kW, kH, 400000));
  ASSERT_EQ(g.encoder->SetKeyDistance(1), S_OK);
  auto* in = g.encoder->InputPin();
  EXPECT_EQ(in->BeginFlush(), VFW_E_NOT_CONNECTED);
  ASSERT_EQ(g.Connect(), S_OK);
  ASSERT_EQ(g.Run(), S_OK);
  ASSERT_EQ(g.source->pin()->Push(Yuy2Frame(kW, kH, 0), 0, 400000), S_OK);
  ASSERT_TRUE(g.sink->pin()->WaitForSamples(1));
  ASSERT_EQ(in->NewSegment(0, 100000000, 1.0), S_OK);
  EXPECT_EQ(g.sink->pin()->CurrentStopTime(), 100000000);
  ASSERT_EQ(g.source->pin()->Push(Yuy2Frame(kW, kH, 1), 0, 400000), S_OK);
  ASSERT_TRUE(g.sink->pin()->WaitForSamples(2));
  ASSERT_EQ(g.source->pin()->Push(Yuy2Frame(kW, kH, 2), 400000, 800000), S_OK);
  ASSERT_TRUE(g.sink->pin()->WaitForSamples(3));
  const auto got = g.sink->pin()->Samples();
  EXPECT_FALSE(got[0].discontinuity);
  EXPECT_TRUE(got[1].discontinuity);
  EXPECT_FALSE(got[2].discontinuity);
  EXPECT_EQ(in->BeginFlush(), S_OK);
  EXPECT_TRUE(g.sink->pin()->IsFlushing());
  EXPECT_EQ(g.source->pin()->Push(Yuy2Frame(kW, kH, 3), 800000, 1200000), S_FALSE);  // refused while flushing
  EXPECT_EQ(in->EndFlush(), S_OK);
  EXPECT_FALSE(g.sink->pin()->IsFlushing());
  EXPECT_EQ(g.source->pin()->Push(Yuy2Frame(kW, kH, 4), 1200000, 1600000), S_OK);
  ASSERT_TRUE(g.sink->pin()->WaitForSamples(4));
}

}  // namespace

namespace {

TEST(EncoderBuffers, LargePicturesAtLowFrameRatesFitTheQueue) {
  // 1080 lines at one picture a second: the encoder wants twice a picture's
  // 25 Mbit of room, far more than a 1 MiB queue sample.
  const int w = 1920, h = 1080;
  Graph g(Yuy2Type(w, h, 10000000, true, 0));
  ASSERT_EQ(g.encoder->SetKeyDistance(1), S_OK);
  ASSERT_EQ(g.encoder->SetBitRate(40000000), S_OK);
  ASSERT_EQ(g.encoder->SetProfileLevel(4, 4), S_OK);
  ASSERT_EQ(g.Connect(), S_OK);
  ASSERT_EQ(g.Run(), S_OK);
  EXPECT_GT(g.encoder->InputPin()->MaxPictureBytes(), 6000000u);
  for (int i = 0; i < 2; ++i) {
    const REFERENCE_TIME t = static_cast<REFERENCE_TIME>(i) * 10000000;
    EXPECT_EQ(g.source->pin()->Push(Yuy2Frame(w, h, i), t, t + 10000000), S_OK) << i;
  }
  EXPECT_EQ(g.encoder->InputPin()->EndOfStream(), S_OK);
  const auto got = g.sink->pin()->Samples();
  ASSERT_EQ(got.size(), 3u);  // two pictures and the sequence end code
  EXPECT_EQ(PictureType(got[0].bytes), 1);
  EXPECT_EQ(PictureType(got[1].bytes), 2);
  EXPECT_EQ(got[2].bytes, (std::vector<uint8_t>{0, 0, 1, 0xB7}));
}

}  // namespace
