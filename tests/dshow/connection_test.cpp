// Connection, streaming checks, allocator negotiation and state changes of the
// base pins and filter, on fake filters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "fake_filters.h"

using namespace dshow_fakes;

namespace {

// The call log prints these subtypes as decimal numbers, so 0xA1 shows up as 161.
const GUID kA = FourCCSubtype(0xA1), kB = FourCCSubtype(0xB2), kC = FourCCSubtype(0xC3);

// Holds one fake source and one fake sink with two input pins. Both write to the same log, which
// makes the order of calls across the two sides comparable.
class Graph : public ::testing::Test {
 protected:
  void SetUp() override {
    HRESULT hr = S_OK;
    source = new FakeSource(&log, &hr);
    sink = new FakeSink(&log, &hr);
    ASSERT_EQ(hr, S_OK);
    // The fixture keeps one reference to each filter until TearDown releases it, so references
    // taken and dropped by pins and enumerators can't destroy a filter in mid-test.
    source->AddRef();
    sink->AddRef();
  }
  void TearDown() override {
    // Filters are stopped first because a pin refuses to disconnect while its filter is active.
    // Disconnect works on one side only, so both ends are called before the filters are released;
    // on an unconnected pin it just returns S_FALSE.
    source->Stop();
    sink->Stop();
    source->pin()->Disconnect();
    sink->pin(0)->Disconnect();
    sink->pin(1)->Disconnect();
    source->Release();
    sink->Release();
  }
  std::vector<std::string> Calls() { return log.Calls(); }
  // A missing entry gives v.size(), so comparing the result with size() tells whether the call was
  // logged at all.
  static size_t IndexOf(const std::vector<std::string>& v, const std::string& s) {
    return static_cast<size_t>(std::find(v.begin(), v.end(), s) - v.begin());
  }

  CallLog log;
  FakeSource* source = nullptr;
  FakeSink* sink = nullptr;
};

TEST_F(Graph, ConnectsInOrderWithPeerKnownBeforeSetMediaType) {
  source->pin()->types.offered = {MakeType(MEDIATYPE_Video, kA)};
  source->pin()->types.accepted = {MakeType(MEDIATYPE_Video, kA)};
  sink->pin(0)->types.accepted = {MakeType(MEDIATYPE_Video, kA)};

  ASSERT_EQ(source->pin()->Connect(sink->pin(0), nullptr), S_OK);
  EXPECT_TRUE(source->pin()->peer_seen_in_set_media_type);
  // The connecting pin checks and sets the type before the receiver sees it. The receiver then
  // completes first, and the source's own completion ends with the buffer negotiation.
  const std::vector<std::string> expected = {
      "src.CheckConnect",        "src.CheckMediaType 161", "src.SetMediaType 161",  "sink.CheckMediaType 161",
      "sink.SetMediaType 161",   "sink.CompleteConnect",   "src.CompleteConnect",   "src.DecideBufferSize"};
  EXPECT_EQ(Calls(), expected);
  EXPECT_TRUE(source->pin()->IsConnected());
  EXPECT_EQ(sink->pin(0)->GetConnected(), static_cast<IPin*>(source->pin()));
  AM_MEDIA_TYPE mt{};
  ASSERT_EQ(sink->pin(0)->ConnectionMediaType(&mt), S_OK);
  EXPECT_EQ(mt.subtype, kA);
  FreeMediaType(mt);
  EXPECT_EQ(source->pin()->Connect(sink->pin(1), nullptr), VFW_E_ALREADY_CONNECTED);
}

TEST_F(Graph, ReceivingPinTypesAreTriedFirst) {
  source->pin()->types.offered = {MakeType(MEDIATYPE_Video, kA)};
  sink->pin(0)->types.offered = {MakeType(MEDIATYPE_Video, kB)};
  for (auto* t : {&source->pin()->types, &sink->pin(0)->types})
    t->accepted = {MakeType(MEDIATYPE_Video, kA), MakeType(MEDIATYPE_Video, kB)};
  ASSERT_EQ(source->pin()->Connect(sink->pin(0), nullptr), S_OK);
  // Both sides accept both types, so only the order of trying explains kB: the receiver's offer
  // came before the source's kA.
  EXPECT_EQ(source->pin()->CurrentMediaType().subtype, kB);
}

TEST_F(Graph, ConnectingPinTypesFollowWhenTheReceiverOffersNothingUsable) {
  source->pin()->types.offered = {MakeType(MEDIATYPE_Video, kA)};
  // Neither side accepts kB, so the receiver's offer fails and the search moves on to the
  // connecting pin's own list.
  sink->pin(0)->types.offered = {MakeType(MEDIATYPE_Video, kB)};
  source->pin()->types.accepted = {MakeType(MEDIATYPE_Video, kA)};
  sink->pin(0)->types.accepted = {MakeType(MEDIATYPE_Video, kA)};
  ASSERT_EQ(source->pin()->Connect(sink->pin(0), nullptr), S_OK);
  EXPECT_EQ(sink->pin(0)->CurrentMediaType().subtype, kA);
}

TEST_F(Graph, EnumerationStopsAtFirstNonOkType) {
  // Position 1 answers S_FALSE, so the type at position 2 is never offered.
  source->pin()->types.offered = {MakeType(MEDIATYPE_Video, kA), MakeType(MEDIATYPE_Video, kB),
                                  MakeType(MEDIATYPE_Video, kC)};
  source->pin()->types.stop_at = 1;
  // kC is acceptable to both sides; the connection fails only because the enumeration ends before
  // position 2.
  source->pin()->types.accepted = {MakeType(MEDIATYPE_Video, kC)};
  sink->pin(0)->types.accepted = {MakeType(MEDIATYPE_Video, kC)};
  EXPECT_EQ(source->pin()->Connect(sink->pin(0), nullptr), VFW_E_NO_ACCEPTABLE_TYPES);
  EXPECT_FALSE(source->pin()->IsConnected());

  IEnumMediaTypes* e = nullptr;
  ASSERT_EQ(source->pin()->EnumMediaTypes(&e), S_OK);
  AM_MEDIA_TYPE* got[3] = {};
  ULONG n = 0;
  // S_FALSE means fewer than the three requested: only position 0 arrives. The returned type
  // belongs to the caller, hence DeleteMediaType.
  EXPECT_EQ(e->Next(3, got, &n), S_FALSE);
  EXPECT_EQ(n, 1u);
  DeleteMediaType(got[0]);
  e->Release();
}

TEST_F(Graph, PartialTypeFiltersCandidatesAndFullTypeIsUsedAsGiven) {
  source->pin()->types.offered = {MakeType(MEDIATYPE_Audio, kA), MakeType(MEDIATYPE_Video, kB)};
  for (auto* t : {&source->pin()->types, &sink->pin(0)->types})
    t->accepted = {MakeType(MEDIATYPE_Audio, kA), MakeType(MEDIATYPE_Video, kB)};
  // Only the major type is set, so it works as a filter: the audio type is offered first and
  // accepted by both sides, yet it is skipped and the video type kB wins.
  CMediaType partial(&MEDIATYPE_Video);
  ASSERT_EQ(source->pin()->Connect(sink->pin(0), &partial), S_OK);
  EXPECT_EQ(sink->pin(0)->CurrentMediaType().subtype, kB);
  ASSERT_EQ(source->pin()->Disconnect(), S_OK);
  ASSERT_EQ(sink->pin(0)->Disconnect(), S_OK);

  CMediaType full = MakeType(MEDIATYPE_Audio, kA);
  ASSERT_EQ(source->pin()->Connect(sink->pin(0), &full), S_OK);
  EXPECT_EQ(sink->pin(0)->CurrentMediaType().subtype, kA);
}

TEST_F(Graph, FailedCompleteConnectBreaksBothSides) {
  source->pin()->types.offered = {MakeType(MEDIATYPE_Video, kA)};
  source->pin()->types.accepted = {MakeType(MEDIATYPE_Video, kA)};
  sink->pin(0)->types.accepted = {MakeType(MEDIATYPE_Video, kA)};
  // The failure comes after both pins have their type and the receiver has completed, so each side
  // has to undo its half.
  source->pin()->fail_complete_connect = true;
  EXPECT_TRUE(FAILED(source->pin()->Connect(sink->pin(0), nullptr)));
  EXPECT_FALSE(source->pin()->IsConnected());
  EXPECT_FALSE(sink->pin(0)->IsConnected());
  const auto calls = Calls();
  EXPECT_LT(IndexOf(calls, "src.CompleteConnect"), IndexOf(calls, "src.BreakConnect"));
  EXPECT_LT(IndexOf(calls, "src.CompleteConnect"), IndexOf(calls, "sink.BreakConnect"));
  // Proves that the source's BreakConnect is in the log, since a missing entry would also sort
  // after CompleteConnect.
  EXPECT_LT(IndexOf(calls, "src.BreakConnect"), calls.size());
}

TEST_F(Graph, SameDirectionIsRefusedAndDisconnectNeedsStopped) {
  source->pin()->types.offered = {MakeType(MEDIATYPE_Video, kA)};
  source->pin()->types.accepted = {MakeType(MEDIATYPE_Video, kA)};
  sink->pin(0)->types.accepted = {MakeType(MEDIATYPE_Video, kA)};
  EXPECT_EQ(sink->pin(1)->Connect(sink->pin(0), nullptr), VFW_E_NO_ACCEPTABLE_TYPES);
  ASSERT_EQ(source->pin()->Connect(sink->pin(0), nullptr), S_OK);
  // Pausing the sink alone is enough to block its pin. Once stopped, a second Disconnect is not an
  // error but S_FALSE.
  ASSERT_EQ(sink->Pause(), S_OK);
  EXPECT_EQ(sink->pin(0)->Disconnect(), VFW_E_NOT_STOPPED);
  ASSERT_EQ(sink->Stop(), S_OK);
  EXPECT_EQ(sink->pin(0)->Disconnect(), S_OK);
  EXPECT_EQ(sink->pin(0)->Disconnect(), S_FALSE);
}

TEST_F(Graph, AllocatorOfTheReceivingPinIsUsedFirst) {
  source->pin()->types.offered = {MakeType(MEDIATYPE_Video, kA)};
  source->pin()->types.accepted = {MakeType(MEDIATYPE_Video, kA)};
  sink->pin(0)->types.accepted = {MakeType(MEDIATYPE_Video, kA)};
  sink->pin(0)->has_requirements = true;
  // Three buffers, no size, alignment 16, no prefix. The size 0 states no requirement, so the 256
  // checked below doesn't come from the sink.
  sink->pin(0)->requirements = {3, 0, 16, 0};
  ASSERT_EQ(source->pin()->Connect(sink->pin(0), nullptr), S_OK);
  ASSERT_NE(source->pin()->Allocator(), nullptr);
  EXPECT_EQ(source->pin()->Allocator(), sink->pin(0)->Allocator());
  EXPECT_EQ(sink->pin(0)->notified, source->pin()->Allocator());
  ALLOCATOR_PROPERTIES props{};
  ASSERT_EQ(source->pin()->Allocator()->GetProperties(&props), S_OK);
  EXPECT_EQ(props.cBuffers, 3);  // the sink's requirement wins over the 2 wanted
  EXPECT_EQ(props.cbAlign, 16);
  EXPECT_EQ(props.cbBuffer, 256);
}

TEST_F(Graph, OwnAllocatorWhenThePeerHasNone) {
  source->pin()->types.offered = {MakeType(MEDIATYPE_Video, kA)};
  source->pin()->types.accepted = {MakeType(MEDIATYPE_Video, kA)};
  sink->pin(0)->types.accepted = {MakeType(MEDIATYPE_Video, kA)};
  // With no allocator from the receiver, the output pin has to supply one and still tell the
  // receiver which one it is through the notification.
  sink->pin(0)->refuse_own_allocator = true;
  ASSERT_EQ(source->pin()->Connect(sink->pin(0), nullptr), S_OK);
  ASSERT_NE(source->pin()->Allocator(), nullptr);
  EXPECT_EQ(sink->pin(0)->notified, source->pin()->Allocator());
}

TEST_F(Graph, CheckStreamingOrder) {
  SinkPin* in = sink->pin(0);
  IMediaSample* dummy = reinterpret_cast<IMediaSample*>(in);  // never touched: the checks come first
  // CheckStreaming tests in a fixed order: connection, filter state, flushing, run-time error. The
  // steps below remove an earlier obstacle or add a later one, so the answer shows which test
  // comes first.
  EXPECT_EQ(in->CheckStreaming(), VFW_E_NOT_CONNECTED);
  (void)dummy;
  source->pin()->types.offered = {MakeType(MEDIATYPE_Video, kA)};
  source->pin()->types.accepted = {MakeType(MEDIATYPE_Video, kA)};
  in->types.accepted = {MakeType(MEDIATYPE_Video, kA)};
  ASSERT_EQ(source->pin()->Connect(in, nullptr), S_OK);
  EXPECT_EQ(in->CheckStreaming(), VFW_E_WRONG_STATE);
  ASSERT_EQ(sink->Pause(), S_OK);
  EXPECT_EQ(in->CheckStreaming(), S_OK);
  in->SetRunTimeError(TRUE);
  EXPECT_EQ(in->CheckStreaming(), VFW_E_RUNTIME_ERROR);
  ASSERT_EQ(in->BeginFlush(), S_OK);
  EXPECT_EQ(in->CheckStreaming(), S_FALSE);  // flushing comes before the run-time error
  ASSERT_EQ(in->EndFlush(), S_OK);
  EXPECT_EQ(in->CheckStreaming(), S_OK);  // EndFlush clears the error too
  ASSERT_EQ(sink->Stop(), S_OK);
  EXPECT_EQ(in->CheckStreaming(), VFW_E_WRONG_STATE);
  EXPECT_EQ(in->Receive(nullptr), E_POINTER);
}

TEST_F(Graph, PauseActivatesConnectedPinsInOrderAndStopRecordsStoppedLast) {
  FakeSource second(&log, nullptr);
  // second lives on the stack, so this extra reference is never released: the count must not reach
  // zero and trigger a delete.
  second.AddRef();
  for (FakeSource* s : {source, &second}) {
    s->pin()->types.offered = {MakeType(MEDIATYPE_Video, kA)};
    s->pin()->types.accepted = {MakeType(MEDIATYPE_Video, kA)};
  }
  for (int i = 0; i < 2; ++i) sink->pin(i)->types.accepted = {MakeType(MEDIATYPE_Video, kA)};
  ASSERT_EQ(second.pin()->Connect(sink->pin(1), nullptr), S_OK);
  ASSERT_EQ(source->pin()->Connect(sink->pin(0), nullptr), S_OK);
  log.Clear();
  ASSERT_EQ(sink->Run(0), S_OK);
  FILTER_STATE state;
  sink->GetState(0, &state);
  EXPECT_EQ(state, State_Running);
  ASSERT_EQ(sink->Pause(), S_OK);  // already active: nothing activated again
  ASSERT_EQ(sink->Stop(), S_OK);
  // State 1 is State_Paused: the pins are deactivated while the filter still reports paused, and
  // State_Stopped is recorded only afterwards.
  const std::vector<std::string> expected = {"sink.Active 0", "sink.Active 1", "sink.Inactive 0 state 1",
                                             "sink.Inactive 1 state 1"};
  EXPECT_EQ(log.Calls(), expected);
  sink->GetState(0, &state);
  EXPECT_EQ(state, State_Stopped);
  // second goes out of scope before TearDown, so its connection is taken apart here, on both ends.
  second.pin()->Disconnect();
  sink->pin(1)->Disconnect();
}

TEST_F(Graph, FilterMayDeactivateItsInputPinDirectly) {
  source->pin()->types.offered = {MakeType(MEDIATYPE_Video, kA)};
  source->pin()->types.accepted = {MakeType(MEDIATYPE_Video, kA)};
  sink->pin(0)->types.accepted = {MakeType(MEDIATYPE_Video, kA)};
  EXPECT_EQ(sink->pin(0)->Inactive(), VFW_E_NO_ALLOCATOR);
  ASSERT_EQ(source->pin()->Connect(sink->pin(0), nullptr), S_OK);
  ASSERT_EQ(sink->Pause(), S_OK);
  ASSERT_EQ(source->Pause(), S_OK);
  auto* alloc = static_cast<CMemAllocator*>(sink->pin(0)->Allocator());
  EXPECT_TRUE(alloc->IsCommitted());
  sink->pin(0)->BeginFlush();
  sink->pin(0)->SetRunTimeError(TRUE);
  // Inactive decommits the allocator and ends the flushing and error states by itself, without
  // changing the filter's state. Because the pin shares the allocator with the source, the
  // source's request for a buffer then fails instead of waiting for one.
  EXPECT_EQ(sink->pin(0)->Inactive(), S_OK);  // as a filter's Stop does before its own teardown
  EXPECT_FALSE(alloc->IsCommitted());
  EXPECT_FALSE(sink->pin(0)->IsFlushing());
  EXPECT_EQ(sink->pin(0)->CheckStreaming(), S_OK);  // still paused: flushing and error cleared
  IMediaSample* sample = nullptr;
  EXPECT_EQ(source->pin()->GetDeliveryBuffer(&sample, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);

  CMediaType other = MakeType(MEDIATYPE_Audio, kA);
  EXPECT_EQ(sink->pin(0)->QueryAccept(&other), S_FALSE);
  EXPECT_EQ(sink->pin(0)->QueryAccept(&sink->pin(0)->CurrentMediaType()), S_OK);
  IPin* peer = nullptr;
  // On failure the out pointer is null; on success it carries a reference that must be released.
  EXPECT_EQ(sink->pin(1)->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
  EXPECT_EQ(peer, nullptr);
  ASSERT_EQ(sink->pin(0)->ConnectedTo(&peer), S_OK);
  EXPECT_EQ(peer, static_cast<IPin*>(source->pin()));
  peer->Release();
}

TEST_F(Graph, DeliveryOnAnUnconnectedPinReportsNotConnected) {
  SourcePin* out = source->pin();
  EXPECT_EQ(out->DeliverEndOfStream(), VFW_E_NOT_CONNECTED);
  EXPECT_EQ(out->DeliverBeginFlush(), VFW_E_NOT_CONNECTED);
  EXPECT_EQ(out->DeliverEndFlush(), VFW_E_NOT_CONNECTED);
  EXPECT_EQ(out->DeliverNewSegment(0, 1, 1.0), VFW_E_NOT_CONNECTED);
  EXPECT_EQ(out->Deliver(nullptr), VFW_E_NOT_CONNECTED);
  IMediaSample* sample = nullptr;
  // Buffer calls need the allocator, not the peer, so they report a different error.
  EXPECT_EQ(out->GetDeliveryBuffer(&sample, nullptr, nullptr, 0), VFW_E_NO_ALLOCATOR);
  EXPECT_EQ(out->Active(), VFW_E_NO_ALLOCATOR);
}

TEST_F(Graph, PinsAndFilterAnswerTheirQueries) {
  IEnumPins* pins = nullptr;
  ASSERT_EQ(sink->EnumPins(&pins), S_OK);
  IPin* got[3] = {};
  ULONG n = 0;
  // Two pins for three slots give S_FALSE. Each returned pin has its own reference.
  EXPECT_EQ(pins->Next(3, got, &n), S_FALSE);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(got[0], static_cast<IPin*>(sink->pin(0)));
  for (ULONG i = 0; i < n; ++i) got[i]->Release();
  // A changed pin version invalidates enumerators already handed out: Next refuses until Reset
  // takes up the current version.
  sink->IncrementPinVersion();
  EXPECT_EQ(pins->Next(1, got, nullptr), VFW_E_ENUM_OUT_OF_SYNC);
  EXPECT_EQ(pins->Reset(), S_OK);
  pins->Release();

  IPin* found = nullptr;
  EXPECT_EQ(source->FindPin(u"Out", &found), S_OK);
  found->Release();
  EXPECT_EQ(source->FindPin(u"Nope", &found), VFW_E_NOT_FOUND);

  PIN_INFO info{};
  ASSERT_EQ(source->pin()->QueryPinInfo(&info), S_OK);
  EXPECT_EQ(info.dir, PINDIR_OUTPUT);
  EXPECT_EQ(std::u16string(info.achName), u"Out");
  EXPECT_EQ(info.pFilter, static_cast<IBaseFilter*>(source));
  info.pFilter->Release();

  IMemInputPin* mem = nullptr;
  EXPECT_EQ(sink->pin(0)->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&mem)), S_OK);
  mem->Release();
  EXPECT_EQ(source->pin()->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&mem)), E_NOINTERFACE);
  CLSID clsid{};
  EXPECT_EQ(sink->GetClassID(&clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_FakeSink);
  EXPECT_EQ(sink->Register(), S_FALSE);  // no setup data
}

TEST(MediaType, EqualityComparesFormatBytes) {
  CMediaType a = MakeType(MEDIATYPE_Video, kA);
  a.SetFormatType(&FORMAT_VideoInfo);
  VIDEOINFOHEADER vih{};
  vih.bmiHeader.biWidth = 720;
  ASSERT_TRUE(a.SetFormat(reinterpret_cast<BYTE*>(&vih), sizeof(vih)));
  CMediaType b(a);
  EXPECT_TRUE(a == b);
  // The length and the type fields still match, but one value inside the format block differs;
  // equality has to look at the bytes.
  reinterpret_cast<VIDEOINFOHEADER*>(b.Format())->bmiHeader.biWidth = 704;
  EXPECT_FALSE(a == b);
  b = a;
  EXPECT_TRUE(a == b);
  EXPECT_NE(a.Format(), b.Format());  // deep copy
  // Growing keeps the old bytes, as the memcmp shows, but the length now differs and that alone
  // makes the types unequal.
  b.ReallocFormatBuffer(sizeof(vih) + 4);
  EXPECT_FALSE(a == b);
  EXPECT_EQ(std::memcmp(a.Format(), b.Format(), sizeof(vih)), 0);

  // Fields left empty act as wildcards: video alone matches a, and adding subtype kB excludes it,
  // because a has kA.
  CMediaType partial(&MEDIATYPE_Video);
  EXPECT_TRUE(partial.IsPartiallySpecified());
  EXPECT_TRUE(a.MatchesPartial(&partial));
  partial.SetSubtype(&kB);
  EXPECT_FALSE(a.MatchesPartial(&partial));

  AM_MEDIA_TYPE* heap = CreateMediaType(&a);
  ASSERT_NE(heap, nullptr);
  EXPECT_TRUE(CMediaType(*heap) == a);
  DeleteMediaType(heap);
}

TEST(List, KeepsOrderAndPositions) {
  int v[4] = {0, 1, 2, 3};
  CGenericList<int> list;
  list.AddTail(&v[1]);
  POSITION p3 = list.AddTail(&v[3]);
  list.AddHead(&v[0]);
  // p3 was taken before the AddHead and still names the same node, so 2 lands in front of 3.
  // Positions survive insertions elsewhere.
  list.AddBefore(p3, &v[2]);
  std::vector<int> seen;
  for (POSITION pos = list.GetHeadPosition(); pos;) seen.push_back(*list.GetNext(pos));
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(list.Remove(list.Find(&v[1])), &v[1]);
  EXPECT_EQ(list.GetCount(), 3);
  EXPECT_EQ(list.RemoveTail(), &v[3]);
  EXPECT_EQ(list.GetTail(), &v[2]);
  // The list stores pointers to v and doesn't own the integers, so emptying it must leave the
  // array alone.
  list.RemoveAll();
  EXPECT_EQ(list.GetCount(), 0);
  EXPECT_EQ(list.GetHeadPosition(), nullptr);
}

}  // namespace
