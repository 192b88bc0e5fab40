// The filter graph manager with fake filters: names, direct connections,
// state order, completion, removal, reconnection, the capture graph builder's
// FindPin and creation through CoCreateInstance.
#include <thread>

#include "com/com.h"
#include "test_util.h"

using namespace host_test;

namespace {

// Tests the host's filter graph manager with fake filters that log their state calls and can be
// told to complete, to fail or to offer another format. Add creates a filter, puts it in the graph
// and keeps the creation reference in `made`; Join connects two filters by pin index. The tests
// then work through the graph's control and event interfaces, and compare the log, the pins or the
// event queue with what the graph should have done. TearDown drops the filters and the graph while
// the shared log still exists.
struct GraphFixture : ::testing::Test {
  void SetUp() override { ASSERT_EQ(vav::host::CreateFilterGraph(&graph), S_OK); }
  void TearDown() override {
    for (auto* f : made) f->Release();
    if (graph) graph->Release();
  }
  // The returned pointer is borrowed: `made` owns the reference and TearDown releases it, so a
  // test must not. SUCCEEDED is used because AddFilter reports a changed duplicate name with a
  // success code other than S_OK.
  FakeFilter* Add(const std::string& name, std::vector<GUID> in, std::vector<GUID> out) {
    FakeFilter* f = FakeFilter::Make(name, &log, std::move(in), std::move(out));
    made.push_back(f);
    const std::u16string n = vav::win32::Utf8ToUtf16(name);
    EXPECT_TRUE(SUCCEEDED(graph->AddFilter(f, n.c_str())));
    return f;
  }
  // `out` and `in` are zero-based indexes into the lists of types given to Add.
  HRESULT Join(FakeFilter* from, int out, FakeFilter* to, int in) {
    return graph->ConnectDirect(from->Out(out), to->In(in), nullptr);
  }
  // The caller owns the returned reference and has to release it, as with Events below.
  IMediaControl* Control() {
    IMediaControl* c = nullptr;
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&c));
    return c;
  }
  IMediaEventEx* Events() {
    IMediaEventEx* e = nullptr;
    graph->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&e));
    return e;
  }

  IGraphBuilder* graph = nullptr;
  CallLog log;
  std::vector<FakeFilter*> made;
};

// source -> encoder -> mux -> sink, plus a second source feeding the mux.
TEST_F(GraphFixture, StateChangesVisitDownstreamFirst) {
  // Added in upstream order on purpose, and the second chain out of order.
  FakeFilter* src = Add("src", {}, {MEDIATYPE_Video});
  FakeFilter* enc = Add("enc", {MEDIATYPE_Video}, {MEDIATYPE_Video});
  FakeFilter* asrc = Add("asrc", {}, {MEDIATYPE_Audio});
  // Input 0 takes the video and input 1 the audio, which is what the Join calls below rely on.
  FakeFilter* mux = Add("mux", {MEDIATYPE_Video, MEDIATYPE_Audio}, {MEDIATYPE_Stream});
  FakeFilter* sink = Add("sink", {MEDIATYPE_Stream}, {});
  ASSERT_EQ(Join(src, 0, enc, 0), S_OK);
  ASSERT_EQ(Join(enc, 0, mux, 0), S_OK);
  ASSERT_EQ(Join(asrc, 0, mux, 1), S_OK);
  ASSERT_EQ(Join(mux, 0, sink, 0), S_OK);
  IMediaControl* control = Control();
  ASSERT_EQ(control->Run(), S_OK);
  ASSERT_EQ(control->Stop(), S_OK);
  control->Release();

  const std::vector<std::string> calls = log.Take();
  // Gives the position of the first matching call, or calls.size() if there is none.
  auto index = [&](const std::string& what) {
    return std::find(calls.begin(), calls.end(), what) - calls.begin();
  };
  for (const char* step : {"Pause", "Run", "Stop"}) {
    SCOPED_TRACE(step);
    const std::string s = step;
    ASSERT_LT(index("sink:" + s), static_cast<long>(calls.size()));
    EXPECT_LT(index("sink:" + s), index("mux:" + s));
    EXPECT_LT(index("mux:" + s), index("enc:" + s));
    EXPECT_LT(index("enc:" + s), index("src:" + s));
    // The two branches into the multiplexer are independent: both have to come after it, but no
    // order between `enc` and `asrc` is required.
    EXPECT_LT(index("mux:" + s), index("asrc:" + s));
  }
  // Every Pause comes before every Run.
  EXPECT_LT(index("src:Pause"), index("sink:Run"));
}

TEST_F(GraphFixture, FailedPauseStopsWhatWasStarted) {
  FakeFilter* src = Add("src", {}, {MEDIATYPE_Video});
  FakeFilter* sink = Add("sink", {MEDIATYPE_Video}, {});
  ASSERT_EQ(Join(src, 0, sink, 0), S_OK);
  // The sink is paused first, being downstream, so by the time the source fails there is already a
  // filter to bring back to the stopped state.
  src->pause_result = E_FAIL;
  IMediaControl* control = Control();
  EXPECT_EQ(control->Run(), E_FAIL);
  // Starts at a value that is no filter state. State_Stopped is 0, so a zero start could hide a
  // GetState that writes nothing.
  OAFilterState state = -1;
  EXPECT_EQ(control->GetState(0, &state), S_OK);
  EXPECT_EQ(state, State_Stopped);
  FILTER_STATE sink_state;
  sink->GetState(0, &sink_state);
  EXPECT_EQ(sink_state, State_Stopped);
  control->Release();
}

// The graph should post one EC_COMPLETE once every connected filter at the end of a chain has
// reported. Here these are r1 and r2: `split` has outputs, and `idle` has no connection.
TEST_F(GraphFixture, CompletionWaitsForEveryRenderer) {
  FakeFilter* src = Add("src", {}, {MEDIATYPE_Video});
  FakeFilter* split = Add("split", {MEDIATYPE_Video}, {MEDIATYPE_Video, MEDIATYPE_Video});
  FakeFilter* r1 = Add("r1", {MEDIATYPE_Video}, {});
  FakeFilter* r2 = Add("r2", {MEDIATYPE_Video}, {});
  Add("idle", {MEDIATYPE_Video}, {});  // not connected: renders nothing
  ASSERT_EQ(Join(src, 0, split, 0), S_OK);
  ASSERT_EQ(Join(split, 0, r1, 0), S_OK);
  ASSERT_EQ(Join(split, 1, r2, 0), S_OK);
  IMediaControl* control = Control();
  IMediaEventEx* events = Events();
  OAEVENT handle = 0;
  ASSERT_EQ(events->GetEventHandle(&handle), S_OK);
  ASSERT_EQ(control->Run(), S_OK);

  LONG code;
  LONG_PTR p1, p2;
  split->Complete();  // not a renderer: does not count
  r1->Complete();
  r1->Complete();  // the same renderer twice is still one
  // One of two renderers is done, so the event handle must stay unset and the queue empty.
  // GetEvent answers E_ABORT when its timeout passes without an event.
  EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(handle), 50), WAIT_TIMEOUT);
  EXPECT_EQ(events->GetEvent(&code, &p1, &p2, 0), E_ABORT);

  // Completion reported from another thread, as a streaming thread does.
  std::thread([&] { r2->Complete(); }).join();
  EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(handle), 1000), WAIT_OBJECT_0);
  ASSERT_EQ(events->GetEvent(&code, &p1, &p2, 0), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
  EXPECT_EQ(events->FreeEventParams(code, p1, p2), S_OK);
  // Taken: the manual-reset handle is reset, and only one completion is posted.
  EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(handle), 0), WAIT_TIMEOUT);
  // A further report in the same run, after the completion was posted, must not produce a second
  // event.
  r2->Complete();
  EXPECT_EQ(events->GetEvent(&code, &p1, &p2, 20), E_ABORT);

  // A new run waits for every renderer again.
  control->Stop();
  control->Run();
  r1->Complete();
  // The reports of the previous run no longer count: r2 finished then, but has to finish again
  // now.
  EXPECT_EQ(events->GetEvent(&code, &p1, &p2, 20), E_ABORT);
  r2->Complete();
  LONG done = 0;
  EXPECT_EQ(events->WaitForCompletion(1000, &done), S_OK);
  EXPECT_EQ(done, EC_COMPLETE);
  control->Stop();

  // Without default handling each renderer's report passes through.
  events->CancelDefaultHandling(EC_COMPLETE);
  control->Run();
  r1->Complete();
  // r1 alone is enough here, since the graph no longer gathers the reports into one.
  ASSERT_EQ(events->GetEvent(&code, &p1, &p2, 0), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
  // The second parameter names the reporting filter by its IBaseFilter pointer. The cast comes
  // first because a pointer to another base of the same object can have a different value.
  EXPECT_EQ(p2, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(r1)));
  control->Stop();
  events->Release();
  control->Release();
}

TEST_F(GraphFixture, OtherEventsQueueInOrder) {
  FakeFilter* f = Add("f", {}, {});
  IMediaEventSink* sink = nullptr;
  ASSERT_EQ(graph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void**>(&sink)), S_OK);
  sink->Notify(EC_USERABORT, 0, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(f)));
  sink->Notify(EC_ERRORABORT, E_FAIL, 0);
  IMediaEventEx* events = Events();
  LONG code;
  LONG_PTR p1, p2;
  ASSERT_EQ(events->GetEvent(&code, &p1, &p2, 0), S_OK);
  EXPECT_EQ(code, EC_USERABORT);
  ASSERT_EQ(events->GetEvent(&code, &p1, &p2, 0), S_OK);
  EXPECT_EQ(code, EC_ERRORABORT);
  // For EC_ERRORABORT the first parameter carries the HRESULT, which must come through with its
  // sign intact.
  EXPECT_EQ(p1, E_FAIL);
  EXPECT_EQ(events->GetEvent(&code, &p1, &p2, 0), E_ABORT);
  events->Release();
  sink->Release();
}

// A filter's note reaches the application as its two texts; the graph frees
// them when they are handed back, passed over by WaitForCompletion or never
// taken (the sanitiser build sees a leak otherwise). Outside a graph nothing
// is posted.
TEST_F(GraphFixture, NotesCarryTheirTextsAndAreFreed) {
  FakeFilter* f = Add("f", {}, {});
  ASSERT_EQ(f->NotifyNote("GOP size 300 becomes 132"), S_OK);
  ASSERT_EQ(f->NotifyNote("passed over"), S_OK);
  ASSERT_EQ(f->NotifyEvent(EC_ERRORABORT, E_FAIL, 0), S_OK);
  // Queued behind the EC_ERRORABORT at which WaitForCompletion stops, so this note is still in the
  // queue when TearDown releases the graph.
  ASSERT_EQ(f->NotifyNote("never taken"), S_OK);
  IMediaEventEx* events = Events();
  LONG code;
  LONG_PTR p1, p2;
  ASSERT_EQ(events->GetEvent(&code, &p1, &p2, 0), S_OK);
  EXPECT_EQ(code, EC_OLE_EVENT);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(p1)), u"note");
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(p2)), u"GOP size 300 becomes 132");
  // The texts belong to the event until this call, so both are copied and compared before it.
  EXPECT_EQ(events->FreeEventParams(code, p1, p2), S_OK);
  // A timeout of 0 is enough because the event is already queued. The wait steps over the second
  // note and ends at the error, as EC_ERRORABORT ends a run just as completion does.
  EXPECT_EQ(events->WaitForCompletion(0, &code), S_OK);
  EXPECT_EQ(code, EC_ERRORABORT);
  events->Release();

  FakeFilter* alone = FakeFilter::Make("alone", &log, {}, {});
  made.push_back(alone);
  // The filter was never added to a graph, so it has nowhere to send the note.
  EXPECT_EQ(alone->NotifyNote("nobody hears"), E_NOTIMPL);
}

TEST_F(GraphFixture, RemovingAFilterDisconnectsBothSides) {
  FakeFilter* src = Add("src", {}, {MEDIATYPE_Video});
  FakeFilter* mid = Add("mid", {MEDIATYPE_Video}, {MEDIATYPE_Video});
  FakeFilter* sink = Add("sink", {MEDIATYPE_Video}, {});
  ASSERT_EQ(Join(src, 0, mid, 0), S_OK);
  ASSERT_EQ(Join(mid, 0, sink, 0), S_OK);
  EXPECT_EQ(graph->RemoveFilter(mid), S_OK);
  EXPECT_FALSE(src->Out(0)->IsConnected());
  EXPECT_FALSE(sink->In(0)->IsConnected());
  // `mid` can still be inspected after its removal because `made` holds a reference to it.
  EXPECT_FALSE(mid->In(0)->IsConnected());
  EXPECT_FALSE(mid->Out(0)->IsConnected());
  EXPECT_EQ(mid->GetFilterGraph(), nullptr);
  EXPECT_EQ(FilterCount(graph), 2);
  // The filter is no longer in the graph, so a second removal finds nothing.
  EXPECT_EQ(graph->RemoveFilter(mid), VFW_E_NOT_FOUND);
}

TEST_F(GraphFixture, NamesAndConnectionRules) {
  FakeFilter* a = Add("Renderer", {MEDIATYPE_Video}, {});
  FakeFilter* b = FakeFilter::Make("b", &log, {}, {MEDIATYPE_Video});
  made.push_back(b);
  // A taken name does not make AddFilter fail. The graph adds a number and says so with a success
  // code, and the filter is then found as "Renderer 0001".
  EXPECT_EQ(graph->AddFilter(b, u"Renderer"), VFW_S_DUPLICATE_NAME);
  IBaseFilter* found = nullptr;
  ASSERT_EQ(graph->FindFilterByName(u"Renderer 0001", &found), S_OK);
  EXPECT_EQ(found, static_cast<IBaseFilter*>(b));
  found->Release();
  EXPECT_EQ(graph->FindFilterByName(u"none", &found), VFW_E_NOT_FOUND);

  // A long name (RenderFile names the source after its path) is shortened to
  // what FILTER_INFO holds, and still made unique.
  const std::u16string long_name(300, u'x');
  // The second round adds the same name again, so the graph has to shorten it and still find room
  // for a distinguishing suffix.
  for (int i = 0; i < 2; ++i) {
    FakeFilter* f = FakeFilter::Make("long", &log, {}, {});
    made.push_back(f);
    const HRESULT added = graph->AddFilter(f, long_name.c_str());
    EXPECT_TRUE(SUCCEEDED(added)) << std::hex << added;
    FILTER_INFO info{};
    ASSERT_EQ(f->QueryFilterInfo(&info), S_OK);
    // Strictly less, because achName holds MAX_FILTER_NAME characters including the terminating
    // zero.
    EXPECT_LT(std::char_traits<char16_t>::length(info.achName), size_t{MAX_FILTER_NAME});
    EXPECT_EQ(std::u16string(info.achName).substr(0, 100), long_name.substr(0, 100));
    // QueryFilterInfo hands out a reference to the graph; keeping it would leave the graph alive
    // after TearDown.
    if (info.pGraph) info.pGraph->Release();
  }

  FakeFilter* outside = FakeFilter::Make("outside", &log, {MEDIATYPE_Video}, {});
  made.push_back(outside);
  EXPECT_EQ(graph->ConnectDirect(b->Out(0), outside->In(0), nullptr), VFW_E_NOT_IN_GRAPH);
  // The output pin has to come first; here the two are swapped.
  EXPECT_EQ(graph->ConnectDirect(a->In(0), b->Out(0), nullptr), VFW_E_INVALID_DIRECTION);
  ASSERT_EQ(graph->Connect(b->Out(0), a->In(0)), S_OK);
  EXPECT_EQ(graph->Connect(b->Out(0), a->In(0)), VFW_E_ALREADY_CONNECTED);
  IMediaControl* control = Control();
  // Paused is already enough for Disconnect to be refused. The same call succeeds after the Stop
  // below.
  control->Pause();
  EXPECT_EQ(graph->Disconnect(a->In(0)), VFW_E_NOT_STOPPED);
  control->Stop();
  control->Release();
  EXPECT_EQ(graph->Disconnect(a->In(0)), S_OK);
}

TEST_F(GraphFixture, ReconnectAgreesOnTheNewType) {
  FakeFilter* src = Add("src", {}, {MEDIATYPE_Audio});
  FakeFilter* sink = Add("sink", {MEDIATYPE_Audio}, {});
  ASSERT_EQ(Join(src, 0, sink, 0), S_OK);
  // Changes the type the output pin offers. The existing connection keeps the old one until
  // Reconnect makes the pins agree again.
  src->Out(0)->format_byte = 7;
  EXPECT_EQ(graph->Reconnect(src->Out(0)), S_OK);
  EXPECT_EQ(src->Out(0)->connections.load(), 2);
  ASSERT_TRUE(sink->In(0)->IsConnected());
  EXPECT_EQ(sink->In(0)->CurrentMediaType().Format()[0], 7);
  EXPECT_EQ(graph->Reconnect(src->Out(0)), S_OK);  // from either side
  EXPECT_EQ(graph->Reconnect(sink->In(0)), S_OK);
  // One connection from Join and three from the Reconnect calls. Passing the input pin has to lead
  // back to the same output pin.
  EXPECT_EQ(src->Out(0)->connections.load(), 4);
}

TEST_F(GraphFixture, SyncSourceIsOnlyStored) {
  IMediaFilter* mf = nullptr;
  ASSERT_EQ(graph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&mf)), S_OK);
  EXPECT_EQ(mf->SetSyncSource(nullptr), S_OK);
  // A marker that is never dereferenced. It shows that GetSyncSource really writes null instead of
  // leaving the variable alone.
  IReferenceClock* clock = reinterpret_cast<IReferenceClock*>(1);
  EXPECT_EQ(mf->GetSyncSource(&clock), S_OK);
  EXPECT_EQ(clock, nullptr);
  mf->Release();
}

TEST_F(GraphFixture, CaptureBuilderFindsPinsByMajorType) {
  // A multiplexer-like filter: its inputs enumerate major-type-only types.
  FakeFilter* mux = Add("mux", {MEDIATYPE_Audio, MEDIATYPE_Video, MEDIATYPE_Video}, {MEDIATYPE_Stream});
  FakeFilter* src = Add("src", {}, {MEDIATYPE_Video});
  ICaptureGraphBuilder2* builder = nullptr;
  ASSERT_EQ(vav::host::CreateCaptureGraphBuilder(&builder), S_OK);
  ASSERT_EQ(builder->SetFiltergraph(graph), S_OK);
  IGraphBuilder* back = nullptr;
  ASSERT_EQ(builder->GetFiltergraph(&back), S_OK);
  EXPECT_EQ(back, graph);
  back->Release();

  IPin* pin = nullptr;
  // The number before the result counts only the pins that match. With inputs audio, video, video,
  // number 0 is In(1), number 1 is In(2), and number 2 fails.
  ASSERT_EQ(builder->FindPin(static_cast<IBaseFilter*>(mux), PINDIR_INPUT, nullptr, &MEDIATYPE_Video, FALSE, 0, &pin), S_OK);
  EXPECT_EQ(pin, static_cast<IPin*>(mux->In(1)));
  pin->Release();
  ASSERT_EQ(builder->FindPin(static_cast<IBaseFilter*>(mux), PINDIR_INPUT, nullptr, &MEDIATYPE_Video, FALSE, 1, &pin), S_OK);
  EXPECT_EQ(pin, static_cast<IPin*>(mux->In(2)));
  pin->Release();
  EXPECT_EQ(builder->FindPin(static_cast<IBaseFilter*>(mux), PINDIR_INPUT, nullptr, &MEDIATYPE_Video, FALSE, 2, &pin), E_FAIL);
  // The only output is a stream pin, so asking for video finds nothing, while the null type in the
  // next call matches it.
  EXPECT_EQ(builder->FindPin(static_cast<IBaseFilter*>(mux), PINDIR_OUTPUT, nullptr, &MEDIATYPE_Video, FALSE, 0, &pin), E_FAIL);
  ASSERT_EQ(builder->FindPin(static_cast<IBaseFilter*>(mux), PINDIR_OUTPUT, nullptr, nullptr, FALSE, 0, &pin), S_OK);
  pin->Release();

  // Connected: the connection's type decides, and `unconnected` skips it.
  ASSERT_EQ(graph->ConnectDirect(src->Out(0), mux->In(1), nullptr), S_OK);
  // In(1) is now taken, so with TRUE for `unconnected` the count starts at In(2), which becomes
  // number 0.
  ASSERT_EQ(builder->FindPin(static_cast<IBaseFilter*>(mux), PINDIR_INPUT, nullptr, &MEDIATYPE_Video, TRUE, 0, &pin), S_OK);
  EXPECT_EQ(pin, static_cast<IPin*>(mux->In(2)));
  pin->Release();
  // A pin as the source.
  ASSERT_EQ(builder->FindPin(static_cast<IPin*>(mux->In(1)), PINDIR_INPUT, nullptr, &MEDIATYPE_Video, FALSE, 0, &pin), S_OK);
  pin->Release();
  builder->Release();
}

TEST(HostClasses, CoCreateInstanceFindsTheHostClasses) {
  // Has to come before the first CoCreateInstance, which can only find classes that are
  // registered.
  vav::host::RegisterHostClasses();
  struct Case {
    const CLSID* clsid;
    const IID* iid;
  };
  // Some classes appear more than once, since each row checks a single interface of a newly
  // created object.
  const Case cases[] = {
      {&CLSID_FilterGraph, &IID_IGraphBuilder},     {&CLSID_FilterGraph, &IID_IMediaControl},
      {&CLSID_FilterGraph, &IID_IMediaEventEx},     {&CLSID_FilterGraph, &IID_IMediaSeeking},
      {&CLSID_CaptureGraphBuilder2, &IID_ICaptureGraphBuilder2},
      {&CLSID_FileWriter, &IID_IBaseFilter},        {&CLSID_FileWriter, &IID_IFileSinkFilter},
      {&CLSID_MemoryAllocator, &IID_IMemAllocator}, {&CLSID_HostVideoRenderer, &IID_IVideoWindow},
      {&CLSID_HostAudioRenderer, &IID_IBasicAudio},
  };
  for (const Case& c : cases) {
    IUnknown* object = nullptr;
    EXPECT_EQ(CoCreateInstance(*c.clsid, nullptr, CLSCTX_INPROC_SERVER, *c.iid, reinterpret_cast<void**>(&object)),
              S_OK);
    if (object) object->Release();
  }
  IUnknown* object = nullptr;
  // The class exists but the audio renderer has no video window. The error must therefore concern
  // the interface, not an unknown class.
  EXPECT_EQ(CoCreateInstance(CLSID_HostAudioRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IVideoWindow,
                             reinterpret_cast<void**>(&object)),
            E_NOINTERFACE);
}

}  // namespace
