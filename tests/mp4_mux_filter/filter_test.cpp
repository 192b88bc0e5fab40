// The MP4 multiplexer filter between fake filters: connection fields, run
// control (empty movie, cycles, end of stream, failures) and registration.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "com/com.h"
#include "com/registry_store.h"
#include "fakes.h"

namespace {

using namespace mp4filter_test;
using hollicrest_filter::CMuxer;

// Synthetic units: the filter does not look inside them.
std::vector<Unit> FakeVideo(int n) {
  std::vector<Unit> units;
  for (int i = 0; i < n; ++i) {
    Unit u = {0, 0, 1, 0xB3, 0x16, 0x00, 0xF0, 0x13, 0, 0, 1, 0x00, 0, 0x0F, 0xFF, 0xF8};
    u.resize(size_t(2000 + 37 * i), uint8_t(i));
    units.push_back(u);
  }
  return units;
}

std::vector<Unit> FakeAudio(int n) {
  std::vector<Unit> units;
  for (int i = 0; i < n; ++i) {
    Unit u = {0xFF, 0xFD, 0x84, 0x04};  // MPEG-1 Layer II, 128 kbit/s, 48 kHz
    u.resize(384, uint8_t(i));
    units.push_back(u);
  }
  return units;
}

uint32_t BE32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
         uint8_t(s[at + 3]);
}

// Top-level boxes (type and size) of a file; empty when sizes do not add up.
std::vector<std::pair<std::string, uint64_t>> TopBoxes(const std::string& file) {
  std::vector<std::pair<std::string, uint64_t>> boxes;
  size_t at = 0;
  while (at + 8 <= file.size()) {
    uint64_t size = BE32(file, at);
    if (size == 1 && at + 16 <= file.size()) size = uint64_t(BE32(file, at + 8)) << 32 | BE32(file, at + 12);
    if (size < 8 || at + size > file.size()) return {};
    boxes.emplace_back(file.substr(at + 4, 4), size);
    at += size;
  }
  return at == file.size() ? boxes : decltype(boxes){};
}

const CMediaType kMpeg2 = VideoType(MEDIASUBTYPE_MPEG2_VIDEO, 720, 576, 400000);
const CMediaType kMp2 = AudioType(MEDIASUBTYPE_MPEG1AudioPayload, 48000, 2, 16000);

TEST(Connection, VideoAndAudioFieldsComeFromTheMediaTypes) {
  const CMediaType hd = VideoType(MEDIASUBTYPE_avc1, 1920, 1080, 333667);
  const CMediaType fast = AudioType(MEDIASUBTYPE_MP3, 44100, 0, 64000);
  Chain chain(&hd, &fast);
  ASSERT_EQ(chain.Connect(), S_OK);
  const VAV::VideoStreamFormat& v = chain.mux->VideoPin(0)->Format();
  EXPECT_EQ(v.streamCode, 384u);
  EXPECT_EQ(v.width, 1920);
  EXPECT_EQ(v.height, 1080);
  EXPECT_EQ(v.aspectX, 16);
  EXPECT_EQ(v.aspectY, 9);
  EXPECT_NEAR(v.frameRate, 29.97, 0.001);
  EXPECT_NEAR(chain.mux->VideoPin(0)->FrameDuration(), 333667e-7, 1e-9);
  const VAV::AudioStreamFormat a = chain.mux->AudioPin(0)->Format();
  EXPECT_EQ(a.streamCode, 256u);
  EXPECT_EQ(a.channels, 2);
  EXPECT_EQ(a.bitsPerSample, 16);
  EXPECT_EQ(a.bitRate, 64000);  // 64000 bytes/s taken as 8000
  EXPECT_DOUBLE_EQ(chain.mux->AudioPin(0)->BytesPerSecond(), 8000.0);

  int32_t x = 0, y = 0;
  const int32_t sizes[][4] = {{640, 480, 4, 3}, {528, 484, 12, 11}, {720, 576, 720, 576}, {352, 288, 352, 288}};
  for (const auto& s : sizes) {
    muxfilter::DefaultAspect(s[0], s[1], &x, &y);
    EXPECT_EQ(x, s[2]);
    EXPECT_EQ(y, s[3]);
  }
}

TEST(Connection, TypesOutsideTheListsAreRefused) {
  const CMediaType ac3 = AudioType(MEDIASUBTYPE_DOLBY_AC3, 48000, 2, 24000);
  const CMediaType h264 = VideoType(MEDIASUBTYPE_H264, 320, 240, 400000);
  Chain chain(&h264, &ac3);
  ASSERT_EQ(chain.mux->GetPin(0)->Connect(chain.sink->pin(), nullptr), S_OK);
  EXPECT_FALSE(SUCCEEDED(chain.video_source->pin()->Connect(chain.mux->VideoPin(0), nullptr)));
  EXPECT_FALSE(SUCCEEDED(chain.audio_source->pin()->Connect(chain.mux->AudioPin(0), nullptr)));
  EXPECT_EQ(chain.mux->GetPinCount(), 3);
}

TEST(Run, StopRightAfterPauseLeavesAnEmptyMovie) {
  Chain chain(&kMpeg2, &kMp2);
  ASSERT_EQ(chain.Connect(), S_OK);
  ASSERT_EQ(chain.Pause(), S_OK);
  ASSERT_EQ(chain.Stop(), S_OK);
  const auto boxes = TopBoxes(chain.Output());
  ASSERT_GE(boxes.size(), 3u);
  EXPECT_EQ(boxes.front().first, "ftyp");
  EXPECT_EQ(boxes[1].first, "moov");
  EXPECT_EQ(boxes.back().first, "mdat");
  EXPECT_EQ(boxes.back().second, 8u);
}

TEST(Run, EveryInputsEndReachesDownstreamOnceAndTheFileHoldsEverySample) {
  Chain chain(&kMpeg2, &kMp2);
  ASSERT_EQ(chain.Connect(), S_OK);
  for (int cycle = 0; cycle < 3; ++cycle) {
    chain.sink->pin()->end_of_stream = 0;
    ASSERT_EQ(chain.Run(), S_OK);
    HRESULT v = E_FAIL, a = E_FAIL;
    chain.Feed(FakeVideo(30), FakeAudio(50), &v, &a);
    EXPECT_EQ(v, S_OK);
    EXPECT_EQ(a, S_OK);
    EXPECT_EQ(chain.sink->pin()->end_of_stream.load(), 1);
    ASSERT_EQ(chain.Stop(), S_OK);
    const std::string file = chain.Output();
    const auto boxes = TopBoxes(file);
    ASSERT_FALSE(boxes.empty()) << "cycle " << cycle;
    EXPECT_EQ(boxes.front().first, "ftyp");
    uint64_t media = 0;
    for (const auto& b : boxes)
      if (b.first == "mdat" || b.first == "moof") media += b.second;
    // Every sample's bytes are in the file (temp layout: one mdat after moov).
    uint64_t expected = 0;
    for (const Unit& u : FakeVideo(30)) expected += u.size();
    expected += 50 * 384;
    EXPECT_GE(media, expected) << "cycle " << cycle;
  }
}

TEST(Run, OnlyVideoConnectedIsDrainedAtStop) {
  Chain chain(&kMpeg2, nullptr);
  ASSERT_EQ(chain.Connect(), S_OK);
  ASSERT_EQ(chain.Run(), S_OK);
  HRESULT v = E_FAIL, a = E_FAIL;
  chain.Feed(FakeVideo(12), {}, &v, &a);
  EXPECT_EQ(v, S_OK);
  EXPECT_EQ(chain.sink->pin()->end_of_stream.load(), 1);
  ASSERT_EQ(chain.Stop(), S_OK);
  const auto boxes = TopBoxes(chain.Output());
  ASSERT_FALSE(boxes.empty());
  uint64_t expected = 8;
  for (const Unit& u : FakeVideo(12)) expected += u.size();
  EXPECT_EQ(boxes.back().first, "mdat");
  EXPECT_EQ(boxes.back().second, expected);
}

// An input that ends without a sample gives no track (not an empty one), and
// the run says so; the other input's samples are all in the file.
TEST(Run, AnInputThatEndsWithoutASampleIsLeftOut) {
  for (const bool pictures : {true, false}) {
    SCOPED_TRACE(pictures ? "no sound" : "no pictures");
    Chain chain(&kMpeg2, &kMp2);
    ASSERT_EQ(chain.Connect(), S_OK);
    ASSERT_EQ(chain.Run(), S_OK);
    HRESULT v = E_FAIL, a = E_FAIL;
    testing::internal::CaptureStderr();
    chain.Feed(pictures ? FakeVideo(30) : std::vector<Unit>{}, pictures ? std::vector<Unit>{} : FakeAudio(50), &v, &a);
    ASSERT_EQ(chain.Stop(), S_OK);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(std::string("the ") + (pictures ? "audio" : "video") +
                        " input received no samples; it is left out of the output"),
              std::string::npos)
        << said;
    const std::string file = chain.Output();
    size_t tracks = 0;
    for (size_t at = file.find("trak"); at != std::string::npos; at = file.find("trak", at + 4)) ++tracks;
    EXPECT_EQ(tracks, 1u);
    EXPECT_NE(file.find(pictures ? "vide" : "soun"), std::string::npos);
    EXPECT_EQ(file.find(pictures ? "soun" : "vide"), std::string::npos);
    uint64_t media = 0, expected = 0;
    for (const auto& b : TopBoxes(file))
      if (b.first == "mdat") media += b.second;
    for (const Unit& u : pictures ? FakeVideo(30) : FakeAudio(50)) expected += u.size();
    EXPECT_EQ(media, expected + 8);
  }
}

TEST(Run, AFailingStreamSurfacesAnErrorInsteadOfHanging) {
  Chain chain(&kMpeg2, &kMp2);
  ASSERT_EQ(chain.Connect(), S_OK);
  ASSERT_EQ(chain.Run(), S_OK);
  vav::com::MemoryStreamFaults faults;
  faults.fail_write = true;
  chain.sink->pin()->control()->SetFaults(faults);
  HRESULT v = S_OK, a = S_OK;
  // Big enough that the temporary media file is flushed and the file written.
  std::vector<Unit> video = FakeVideo(40);
  chain.Feed(video, FakeAudio(60), &v, &a);
  const HRESULT stopped = chain.Stop();
  EXPECT_TRUE(FAILED(stopped));
}

// AAC the file cannot describe (no ADTS header, seven channels without a configuration, a rate
// outside the AAC table): that track is left out, the run goes on and the
// video is written in full.
TEST(Run, ATrackThatCannotBeDescribedIsLeftOutAndTheOthersWritten) {
  const CMediaType aac = AudioType(MEDIASUBTYPE_RAW_AAC1, 44000, 7, 16000);
  Chain chain(&kMpeg2, &aac);
  ASSERT_EQ(chain.Connect(), S_OK);
  ASSERT_EQ(chain.Run(), S_OK);
  HRESULT v = E_FAIL, a = E_FAIL;
  chain.Feed(FakeVideo(30), std::vector<Unit>(40, Unit(200, 0x21)), &v, &a);
  EXPECT_EQ(v, S_OK);
  EXPECT_EQ(a, S_OK);
  EXPECT_EQ(chain.sink->pin()->end_of_stream.load(), 1);
  ASSERT_EQ(chain.Stop(), S_OK);
  const std::string file = chain.Output();
  size_t tracks = 0;
  for (size_t at = file.find("trak"); at != std::string::npos; at = file.find("trak", at + 4)) ++tracks;
  EXPECT_EQ(tracks, 1u);
  uint64_t media = 0, expected = 0;
  for (const auto& b : TopBoxes(file))
    if (b.first == "mdat" || b.first == "moof") media += b.second;
  for (const Unit& u : FakeVideo(30)) expected += u.size();
  EXPECT_GE(media, expected);
}

TEST(Run, AStreamThatFillsUpWhileTheFileIsFinishedFailsStop) {
  Chain chain(&kMpeg2, &kMp2);
  ASSERT_EQ(chain.Connect(), S_OK);
  vav::com::MemoryStreamFaults faults;
  faults.write_limit = 20000;  // room for the empty movie, not for the media
  chain.sink->pin()->control()->SetFaults(faults);
  ASSERT_EQ(chain.Run(), S_OK);
  HRESULT v = S_OK, a = S_OK;
  chain.Feed(FakeVideo(30), FakeAudio(50), &v, &a);
  EXPECT_TRUE(FAILED(chain.Stop()));
}

TEST(Run, StopWhileUpstreamWaitsForRoomReleasesIt) {
  Chain chain(&kMpeg2, &kMp2);
  ASSERT_EQ(chain.Connect(), S_OK);
  ASSERT_EQ(chain.Run(), S_OK);
  // Only video arrives: the thread waits for a first audio frame, the video
  // queue fills and the pusher waits for room until Stop.
  std::atomic<int> pushed{0};
  std::atomic<bool> done{false};
  HRESULT waited = E_FAIL, last = E_FAIL;
  std::thread pusher([&] {
    // Large units: the queue's ring holds only a few of them.
    Unit big(600000, 7);
    for (int i = 0; i < 20; ++i) {
      last = chain.video_source->pin()->Push(big, 0, 1);
      if (last != S_OK) break;
      waited = last;
      ++pushed;
    }
    done = true;
  });
  for (int i = 0; i < 500 && pushed < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load());
  const int before = pushed.load();
  EXPECT_LT(before, 20);
  chain.mux->Stop();
  for (int i = 0; i < 2500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(done.load()) << "the waiting Receive was not released by Stop";
  pusher.join();
  // The waiting sample is dropped with S_OK; the next one cannot even get a
  // buffer (the stopped pin's allocator is decommitted).
  EXPECT_EQ(pushed.load(), before + 1);
  EXPECT_EQ(waited, S_OK);
  EXPECT_EQ(last, VFW_E_NOT_COMMITTED);
}

// Access units larger than 1 MiB (a high-rate 1080p picture): the pin's
// queue is sized from the upstream allocator, every unit reaches the file.
TEST(Run, UnitsLargerThanAMebibyteAllReachTheFile) {
  Chain chain(&kMpeg2, &kMp2);
  chain.video_source->pin()->buffer_size = 3 << 20;
  ASSERT_EQ(chain.Connect(), S_OK);
  ASSERT_EQ(chain.Run(), S_OK);
  std::vector<Unit> video = FakeVideo(6);
  for (Unit& u : video) u.resize(size_t(2500000) + u.size() % 1000, 0x11);
  HRESULT v = E_FAIL, a = E_FAIL;
  chain.Feed(video, FakeAudio(10), &v, &a);
  EXPECT_EQ(v, S_OK);
  EXPECT_EQ(a, S_OK);
  ASSERT_EQ(chain.Stop(), S_OK);
  const auto boxes = TopBoxes(chain.Output());
  ASSERT_FALSE(boxes.empty());
  uint64_t expected = 8 + 10 * 384;
  for (const Unit& u : video) expected += u.size();
  EXPECT_EQ(boxes.back().first, "mdat");
  EXPECT_EQ(boxes.back().second, expected);
}

// A unit the pin's queue can never take (5 MiB handed over in memory of the
// source's own, while the allocator's 1 MiB buffers size a ring of about
// 4 MiB): it is neither cut nor waited on for ever; the run fails, the host
// hears EC_ERRORABORT, and Stop says why. The pin holds an MPEG-2 unit until
// the next sample shows it complete, so the failure comes with the next
// sample, or, for the last unit, with end of stream, which then is not passed
// on as the end of a complete stream.
TEST(Run, AUnitThatCanNeverFitFailsTheRunWithAnErrorEvent) {
  for (size_t units : {3, 2}) {
    SCOPED_TRACE(units);
    Chain chain(&kMpeg2, nullptr);
    EventGraph graph;
    ASSERT_EQ(chain.mux->JoinFilterGraph(&graph, u"mux"), S_OK);
    ASSERT_EQ(chain.Connect(), S_OK);
    ASSERT_EQ(chain.Run(), S_OK);
    std::vector<Unit> video = FakeVideo(units);
    video[1].resize(size_t(5) << 20, 0x22);
    SourcePin* source = chain.video_source->pin();
    HRESULT first = S_OK;
    for (size_t i = 0; i < video.size() && first == S_OK; ++i) {
      const REFERENCE_TIME t = 400000 * static_cast<REFERENCE_TIME>(i);
      first = i == 1 ? source->PushOwnSample(video[i], t, t + 400000) : source->Push(video[i], t, t + 400000);
    }
    if (first == S_OK) first = source->DeliverEndOfStream();
    EXPECT_EQ(first, VFW_E_BUFFER_OVERFLOW);
    EXPECT_EQ(chain.sink->pin()->end_of_stream.load(), 0);
    bool aborted = false;
    for (const EventGraph::Event& e : graph.Events())
      aborted = aborted || (e.code == EC_ERRORABORT && static_cast<HRESULT>(e.param1) == VFW_E_BUFFER_OVERFLOW);
    EXPECT_TRUE(aborted);
    // Later samples are refused with the run's failure.
    EXPECT_EQ(source->Push(video[0], 1200000, 1600000), VFW_E_BUFFER_OVERFLOW);
    EXPECT_EQ(chain.Stop(), VFW_E_BUFFER_OVERFLOW);
    chain.mux->JoinFilterGraph(nullptr, nullptr);
  }
}

// The audio pin holds the bytes of a frame not yet complete; when the run has
// failed meanwhile, end of stream cannot queue them and says so with the
// run's failure rather than as the end of a complete input.
TEST(Run, AudioEndOfStreamAfterAFailedRunReportsTheFailure) {
  Chain chain(&kMpeg2, &kMp2);
  ASSERT_EQ(chain.Connect(), S_OK);
  ASSERT_EQ(chain.Run(), S_OK);
  const Unit frame = FakeAudio(1)[0];
  SourcePin* audio = chain.audio_source->pin();
  ASSERT_EQ(audio->Push(Unit(frame.begin(), frame.begin() + 200), 0, 10000), S_OK);
  std::vector<Unit> video = FakeVideo(3);
  video[1].resize(size_t(5) << 20, 0x22);
  SourcePin* source = chain.video_source->pin();
  ASSERT_EQ(source->Push(video[0], 0, 400000), S_OK);
  ASSERT_EQ(source->PushOwnSample(video[1], 400000, 800000), S_OK);
  ASSERT_EQ(source->Push(video[2], 800000, 1200000), VFW_E_BUFFER_OVERFLOW);
  EXPECT_EQ(audio->DeliverEndOfStream(), VFW_E_BUFFER_OVERFLOW);
  EXPECT_EQ(chain.sink->pin()->end_of_stream.load(), 0);
  EXPECT_EQ(chain.Stop(), VFW_E_BUFFER_OVERFLOW);
}

TEST(Registration, RegsvrRegistersTheFilterAndItsAboutPageAndCoCreateInstanceMakesIt) {
  test_support::PrivateRegistry root("mp4filter");
  ASSERT_EQ(root.Regsvr(VAV_HOLLICREST_PLUGIN), 0);
  vav::com::RegistryStore store(root.path());
  vav::com::FilterRecord filter;
  ASSERT_EQ(store.ReadFilter(hollicrest_filter::CLSID_HollicrestMux, &filter), S_OK);
  EXPECT_EQ(filter.name, "Kestrune MP4 Mux");
  EXPECT_EQ(filter.merit, 0x00200000u);
  ASSERT_EQ(filter.pins.size(), 3u);
  EXPECT_EQ(filter.pins[0].media_types.size(), 1u);
  EXPECT_EQ(filter.pins[1].media_types.size(), 2u);
  EXPECT_TRUE(filter.pins[2].output);
  vav::com::ClassRecord cls;
  ASSERT_EQ(store.ReadClass(hollicrest_filter::CLSID_HollicrestAbout, &cls), S_OK);
  EXPECT_EQ(cls.name, "Kestrune MP4 Mux About");
  EXPECT_EQ(cls.threading_model, "Both");

  ASSERT_EQ(setenv("VAV_REGISTRY", root.path().c_str(), 1), 0);
  CoInitialize(nullptr);
  IBaseFilter* f = nullptr;
  ASSERT_EQ(CoCreateInstance(hollicrest_filter::CLSID_HollicrestMux, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             reinterpret_cast<void**>(&f)),
            S_OK);
  ASSERT_NO_FATAL_FAILURE(test_support::ExpectPinsAndOnePage(f, {u"Output Pin", u"Video 01", u"Audio 01"},
                                                             hollicrest_filter::CLSID_HollicrestAbout));
  f->Release();
  CoUninitialize();
  unsetenv("VAV_REGISTRY");
  EXPECT_EQ(root.Regsvr(VAV_HOLLICREST_PLUGIN, true), 0);
  EXPECT_EQ(store.ReadFilter(hollicrest_filter::CLSID_HollicrestMux, &filter), REGDB_E_CLASSNOTREG);
}

}  // namespace
