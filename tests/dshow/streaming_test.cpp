// Allocator and sample behaviour, a threaded run of a fake graph with a flush
// and a stop, and the position pass-through.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "fake_filters.h"

using namespace dshow_fakes;

namespace {

const GUID kA = FourCCSubtype(0xA1);

// A committed CMemAllocator of `count` buffers of 64 bytes.
IMemAllocator* NewAllocator(LONG count) {
  HRESULT hr = S_OK;
  auto* a = new CMemAllocator("test", nullptr, &hr);
  IMemAllocator* alloc = nullptr;
  // A new object starts with a count of zero, so this query takes the first reference. It passes
  // to the caller, who has to release the allocator.
  a->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(&alloc));
  ALLOCATOR_PROPERTIES want{count, 64, 8, 0}, got{};
  EXPECT_EQ(alloc->SetProperties(&want, &got), S_OK);
  EXPECT_EQ(alloc->Commit(), S_OK);
  return alloc;
}

// Polls up to 2000 times with a sleep of 1 ms, so it gives up after two seconds or somewhat more.
// The extra check at the end catches a condition met during the last sleep.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

TEST(Allocator, DecommitWakesEveryBlockedGetBuffer) {
  IMemAllocator* alloc = NewAllocator(1);
  auto* base = static_cast<CMemAllocator*>(alloc);
  IMediaSample* held = nullptr;
  // Takes the only buffer, so the threads started below have to wait for one.
  ASSERT_EQ(alloc->GetBuffer(&held, nullptr, nullptr, 0), S_OK);
  IMediaSample* none = nullptr;
  EXPECT_EQ(alloc->GetBuffer(&none, nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_TIMEOUT);

  std::atomic<int> not_committed{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      IMediaSample* s = nullptr;
      // Counts only a waiter that got the right error and whose pointer stayed null.
      if (alloc->GetBuffer(&s, nullptr, nullptr, 0) == VFW_E_NOT_COMMITTED && !s) ++not_committed;
      if (s) s->Release();
    });
  // All three threads must be waiting before Decommit. Otherwise a late one would simply be
  // refused on entry, and the wake-up would not be tested.
  ASSERT_TRUE(WaitFor([&] { return base->WaitingCount() == 3; }));
  ASSERT_EQ(alloc->Decommit(), S_OK);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(not_committed.load(), 3);

  // The memory stays while a sample is out: the held sample is still usable.
  BYTE* data = nullptr;
  ASSERT_EQ(held->GetPointer(&data), S_OK);
  std::memset(data, 0x5A, 64);
  EXPECT_EQ(base->FreeCount(), 0);
  alloc->Release();  // the allocator lives on until the sample comes back
  held->Release();   // last sample back: memory freed, allocator deleted (ASan checks)
}

// With one buffer in the allocator, the second GetBuffer has to reuse the first one's memory, so a
// property left over from its earlier use would show.
TEST(Allocator, ReleasedSampleCarriesNothingStale) {
  IMemAllocator* alloc = NewAllocator(1);
  IMediaSample* s = nullptr;
  ASSERT_EQ(alloc->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
  REFERENCE_TIME start = 50, stop = 10;  // a stop before the start is kept as given
  ASSERT_EQ(s->SetTime(&start, &stop), S_OK);
  REFERENCE_TIME a = 0, b = 0;
  ASSERT_EQ(s->GetTime(&a, &b), S_OK);
  EXPECT_EQ(a, 50);
  EXPECT_EQ(b, 10);
  LONGLONG ms = 1, me = 2;
  s->SetMediaTime(&ms, &me);
  s->SetDiscontinuity(TRUE);
  s->SetSyncPoint(TRUE);
  s->SetPreroll(TRUE);
  CMediaType mt = MakeType(MEDIATYPE_Audio, kA);
  ASSERT_EQ(s->SetMediaType(&mt), S_OK);
  // The buffers hold 64 bytes, so 65 is one too many; a negative length is refused with the same
  // code.
  EXPECT_EQ(s->SetActualDataLength(65), VFW_E_BUFFER_OVERFLOW);
  EXPECT_EQ(s->SetActualDataLength(-1), VFW_E_BUFFER_OVERFLOW);
  ASSERT_EQ(s->SetActualDataLength(10), S_OK);
  s->Release();

  ASSERT_EQ(alloc->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
  EXPECT_EQ(s->GetTime(&a, &b), VFW_E_SAMPLE_TIME_NOT_SET);
  EXPECT_EQ(s->GetMediaTime(&ms, &me), VFW_E_MEDIA_TIME_NOT_SET);
  AM_MEDIA_TYPE* got = nullptr;
  EXPECT_EQ(s->GetMediaType(&got), S_FALSE);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(s->IsDiscontinuity(), S_FALSE);
  EXPECT_EQ(s->IsSyncPoint(), S_FALSE);
  EXPECT_EQ(s->IsPreroll(), S_FALSE);
  ASSERT_EQ(s->SetTime(&start, nullptr), S_OK);
  EXPECT_EQ(s->GetTime(&a, &b), VFW_S_NO_STOP_TIME);
  // Without a stop time GetTime makes one up as start plus one: 50 gives 51.
  EXPECT_EQ(b, 51);
  s->Release();
  alloc->Decommit();
  alloc->Release();
}

TEST(Allocator, PropertiesAreCheckedAndLockedWhileInUse) {
  HRESULT hr = S_OK;
  auto* a = new CMemAllocator("test", nullptr, &hr);
  // The count starts at zero. This takes the reference that NonDelegatingRelease gives back at the
  // end, which also deletes the allocator.
  a->NonDelegatingAddRef();
  ALLOCATOR_PROPERTIES got{};
  struct Case {
    ALLOCATOR_PROPERTIES want;
    HRESULT expected;
  } cases[] = {
      {{2, 100, 3, 0}, VFW_E_BADALIGN},
      {{2, 100, 0, 0}, VFW_E_BADALIGN},
      {{-1, 100, 4, 0}, E_INVALIDARG},
      {{2, -100, 4, 0}, E_INVALIDARG},
      {{65536, 65536, 1, 0}, E_INVALIDARG},  // 4 GiB in total
      {{2, 100, 16, 4}, S_OK},
  };
  // The valid case has to stay last, because the checks after the loop use the properties it
  // leaves in got and in the allocator.
  for (auto& c : cases) EXPECT_EQ(a->SetProperties(&c.want, &got), c.expected) << c.want.cBuffers;
  // 100 bytes plus the prefix of 4 make 104, which rounds up to 112, the next multiple of 16; less
  // the prefix, that leaves 108.
  EXPECT_EQ(got.cbBuffer, 108);  // rounded so (size + prefix) keeps the alignment
  ASSERT_EQ(a->Commit(), S_OK);
  IMediaSample* s = nullptr;
  ASSERT_EQ(a->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
  BYTE* data = nullptr;
  s->GetPointer(&data);
  EXPECT_EQ((reinterpret_cast<uintptr_t>(data) - 4) % 16, 0u);  // the prefix sits before the buffer
  ALLOCATOR_PROPERTIES want{1, 10, 1, 0};
  // Two different refusals are checked: first because memory is committed, then, after Decommit,
  // because a sample is still out.
  EXPECT_EQ(a->SetProperties(&want, &got), VFW_E_ALREADY_COMMITTED);
  a->Decommit();
  EXPECT_EQ(a->SetProperties(&want, &got), VFW_E_BUFFERS_OUTSTANDING);
  IMediaSample* none = nullptr;
  EXPECT_EQ(a->GetBuffer(&none, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
  s->Release();
  EXPECT_EQ(a->SetProperties(&want, &got), S_OK);
  a->NonDelegatingRelease();
}

// Connects a source to the sink's first pin with one agreed type. Both filters keep a pointer to
// log, so TearDown has to release them before the fixture's members go.
class RunningGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    HRESULT hr = S_OK;
    source = new FakeSource(&log, &hr);
    sink = new FakeSink(&log, &hr);
    // Takes the first reference by hand, since new objects start at zero; TearDown gives it back.
    source->AddRef();
    sink->AddRef();
    source->pin()->types.offered = {MakeType(MEDIATYPE_Video, kA)};
    source->pin()->types.accepted = {MakeType(MEDIATYPE_Video, kA)};
    sink->pin(0)->types.accepted = {MakeType(MEDIATYPE_Video, kA)};
    // With a single buffer, a sample held in Receive leaves none free for another push.
    source->pin()->wanted = {1, 64, 1, 0};
    ASSERT_EQ(source->pin()->Connect(sink->pin(0), nullptr), S_OK);
  }
  void TearDown() override {
    // Stopping comes first because pins cannot be disconnected while their filter is running.
    // After a test that has already stopped the graph, it changes nothing.
    sink->Stop();
    source->Stop();
    source->pin()->Disconnect();
    sink->pin(0)->Disconnect();
    source->Release();
    sink->Release();
  }
  // Downstream first, as a graph does.
  void Run() {
    ASSERT_EQ(sink->Run(0), S_OK);
    ASSERT_EQ(source->Run(0), S_OK);
  }
  void Stop() {
    // The sink goes first here too, so a waiting Receive is let go before the source stops.
    ASSERT_EQ(sink->Stop(), S_OK);
    ASSERT_EQ(source->Stop(), S_OK);
  }
  CallLog log;
  FakeSource* source = nullptr;
  FakeSink* sink = nullptr;
};

TEST_F(RunningGraph, RunsFlushesAndStops) {
  Run();
  std::atomic<bool> quit{false};
  std::atomic<int> pushed{0};
  std::atomic<HRESULT> last{S_OK};
  std::thread pusher([&] {
    for (int i = 0; !quit; ++i) {
      // Text and times both come from i, so each sample can be checked on its own: i = 3 sends
      // frame3 with times 30 to 40.
      const HRESULT hr = source->pin()->PushSample("frame" + std::to_string(i), i * 10, i * 10 + 10);
      last = hr;
      // S_FALSE, the answer during a flush, is not a failure, so the pusher carries on through the
      // flush.
      if (FAILED(hr)) break;  // decommitted at Stop
      ++pushed;
    }
  });
  ASSERT_TRUE(WaitFor([&] { return pushed > 20; }));

  // A flush in the middle of the stream: the sink refuses and drops while flushing.
  sink->pin(0)->Block();
  // Makes sure that the flush meets a sample already waiting inside Receive.
  ASSERT_TRUE(WaitFor([&] { return sink->pin(0)->BlockedCount() == 1; }));
  ASSERT_EQ(source->pin()->DeliverBeginFlush(), S_OK);
  EXPECT_EQ(sink->pin(0)->CheckStreaming(), S_FALSE);
  ASSERT_EQ(source->pin()->DeliverEndFlush(), S_OK);
  // Taken after the flush has ended, so the ten further pushes show that the stream really
  // resumed.
  const int after_flush = pushed;
  ASSERT_TRUE(WaitFor([&] { return pushed > after_flush + 10; }));

  // Stop with the pusher blocked in GetBuffer behind a blocked Receive.
  sink->pin(0)->Block();
  ASSERT_TRUE(WaitFor([&] { return sink->pin(0)->BlockedCount() == 1; }));
  // Set before Stop so that the loop ends even if the push in progress returns a success code.
  quit = true;
  Stop();  // the sink's Inactive unblocks Receive; the allocator decommit ends GetBuffer
  pusher.join();
  // Read only after the join, when no thread can add to the list any more.
  auto got = sink->pin(0)->TakeReceived();
  ASSERT_FALSE(got.empty());
  // What arrived is in order and carries its own times.
  for (size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1].start, got[i].start);
  for (auto& r : got) {
    EXPECT_EQ(r.time_result, S_OK);
    // Recovers the frame number from the start time: 30 / 10 gives frame3.
    EXPECT_EQ(r.bytes, "frame" + std::to_string(r.start / 10));
  }
  EXPECT_FALSE(static_cast<CMemAllocator*>(source->pin()->Allocator())->IsCommitted());

  // And the graph runs again after the stop.
  sink->pin(0)->Unblock();
  Run();
  EXPECT_EQ(source->pin()->PushSample("again", 1, 2), S_OK);
  EXPECT_EQ(source->pin()->DeliverEndOfStream(), S_OK);
  EXPECT_EQ(sink->pin(0)->end_of_stream_count, 1);
  Stop();
}

TEST_F(RunningGraph, PositionPassThroughForwardsUpstream) {
  IUnknown* inner = nullptr;
  // The object is given the sink's input pin and forwards each query to the pin connected to it,
  // here the SourcePin with its fixed duration and position.
  ASSERT_EQ(CreatePosPassThru(nullptr, FALSE, sink->pin(0), &inner), S_OK);
  IMediaSeeking* seeking = nullptr;
  ASSERT_EQ(inner->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking)), S_OK);
  LONGLONG v = 0;
  EXPECT_EQ(seeking->GetDuration(&v), S_OK);
  EXPECT_EQ(v, 100000000);
  EXPECT_EQ(seeking->GetCurrentPosition(&v), S_OK);
  EXPECT_EQ(v, 20000000);
  LONGLONG to = 30000000;
  EXPECT_EQ(seeking->SetPositions(&to, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
  EXPECT_EQ(source->pin()->current, 30000000);
  IMediaPosition* position = nullptr;
  ASSERT_EQ(inner->QueryInterface(IID_IMediaPosition, reinterpret_cast<void**>(&position)), S_OK);
  REFTIME seconds = 0;
  EXPECT_EQ(position->get_Duration(&seconds), S_OK);
  // IMediaPosition counts in seconds: 100000000 units of 100 ns are 10 s.
  EXPECT_DOUBLE_EQ(seconds, 10.0);
  position->Release();
  seeking->Release();
  inner->Release();

  // The renderer form answers the current position from the registered media time.
  HRESULT hr = S_OK;
  auto* renderer = new CRendererPosPassThru("r", nullptr, &hr, sink->pin(0));
  renderer->NonDelegatingAddRef();
  EXPECT_EQ(renderer->GetCurrentPosition(&v), S_OK);
  EXPECT_EQ(v, 30000000);  // nothing registered: upstream's
  // Only the current position is replaced, by the registered start time; the stop position below
  // still comes from upstream.
  renderer->RegisterMediaTime(4000000, 8000000);
  LONGLONG cur = 0, stop = 0;
  EXPECT_EQ(renderer->GetPositions(&cur, &stop), S_OK);
  EXPECT_EQ(cur, 4000000);
  EXPECT_EQ(stop, 100000000);
  renderer->ResetMediaTime();
  EXPECT_EQ(renderer->GetCurrentPosition(&v), S_OK);
  EXPECT_EQ(v, 30000000);
  // At the end of the stream the renderer reports the stop position, 100000000, as its current
  // position.
  renderer->EOS();
  EXPECT_EQ(renderer->GetCurrentPosition(&v), S_OK);
  EXPECT_EQ(v, 100000000);
  renderer->NonDelegatingRelease();

  // Without an upstream peer there is nothing to forward to.
  source->pin()->Disconnect();
  // Disconnect clears only the pin it is called on, so each end needs its own call.
  sink->pin(0)->Disconnect();
  ASSERT_EQ(CreatePosPassThru(nullptr, FALSE, sink->pin(0), &inner), S_OK);
  ASSERT_EQ(inner->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking)), S_OK);
  EXPECT_EQ(seeking->GetDuration(&v), E_NOTIMPL);
  seeking->Release();
  inner->Release();
}

TEST_F(RunningGraph, AggregatedPassThroughCountsOnItsOuterObject) {
  // Aggregated by the sink filter: its interfaces keep the filter alive.
  IUnknown* inner = nullptr;
  // With an outer object given, inner is the non-delegating IUnknown that controls the
  // pass-through's own lifetime, while its other interfaces count on the sink.
  ASSERT_EQ(CreatePosPassThru(static_cast<IBaseFilter*>(sink), TRUE, sink->pin(0), &inner), S_OK);
  IMediaSeeking* seeking = nullptr;
  ASSERT_EQ(inner->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking)), S_OK);
  // AddRef returns the new count, which is how the test reads it. If this returns 4, the release
  // brings it to 3, the AddRef through seeking to 4, and the next direct AddRef returns 5.
  const ULONG before = sink->AddRef();
  sink->Release();
  seeking->AddRef();
  EXPECT_EQ(sink->AddRef(), before + 1);
  sink->Release();
  seeking->Release();
  IBaseFilter* outer = nullptr;
  // The pass-through has no IBaseFilter of its own, so success shows that the query went to the
  // outer filter.
  EXPECT_EQ(seeking->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&outer)), S_OK);
  outer->Release();
  seeking->Release();
  // Goes last, because seeking points into the object that inner keeps alive.
  inner->Release();
}

}  // namespace
