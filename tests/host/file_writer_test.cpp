// The file writer: what an upstream filter writes through the input pin's
// IStream reaches the file, also after the writer's own Stop (a multiplexer
// finishes and truncates its file inside its Stop, which comes later); the file
// closes at the next Pause, at SetFileName and at destruction.
#include <cstring>
#include <thread>

#include "test_util.h"

using namespace host_test;

namespace {

// Tests the host's file writer inside a filter graph, with a fake multiplexer as the upstream
// filter. SetUp builds the graph and fetches the writer's interfaces, Connect joins the pins and
// obtains the stream, and the tests then drive the states through `control`. Bytes travel either
// through that stream or as samples pushed from the multiplexer's output pin. Each test that
// checks content first makes the writer close the file, by a new name or by its destruction, and
// then reads it back.
struct WriterFixture : ::testing::Test {
  void SetUp() override {
    ASSERT_EQ(vav::host::CreateFilterGraph(&graph), S_OK);
    ASSERT_EQ(vav::host::CreateFileWriter(&writer), S_OK);
    ASSERT_EQ(writer->QueryInterface(IID_IFileSinkFilter, reinterpret_cast<void**>(&sink)), S_OK);
    mux = FakeFilter::Make("mux", nullptr, {}, {MEDIATYPE_Stream});
    ASSERT_EQ(graph->AddFilter(mux, u"mux"), S_OK);
    ASSERT_EQ(graph->AddFilter(writer, u"File Writer"), S_OK);
    ASSERT_EQ(graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control)), S_OK);
    IEnumPins* pins = nullptr;
    ASSERT_EQ(writer->EnumPins(&pins), S_OK);
    ASSERT_EQ(pins->Next(1, &writer_pin, nullptr), S_OK);
    pins->Release();
  }
  void TearDown() override {
    // Pointers can be null here: a failed ASSERT leaves SetUp early, not every test connects, and
    // one test releases its pointers itself and clears them.
    if (stream) stream->Release();
    if (writer_pin) writer_pin->Release();
    if (control) control->Release();
    if (sink) sink->Release();
    if (writer) writer->Release();
    if (mux) mux->Release();
    if (graph) graph->Release();
  }
  // Has to run before Write or SeekTo, which use `stream` unchecked. An ASSERT that fails in here
  // leaves only this helper, not the test that called it.
  void Connect() {
    ASSERT_EQ(graph->ConnectDirect(mux->Out(0), writer_pin, nullptr), S_OK);
    ASSERT_EQ(writer_pin->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream)), S_OK);
  }
  HRESULT Write(const std::string& bytes) {
    ULONG written = 0;
    return stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
  }
  HRESULT SeekTo(int64_t at) {
    LARGE_INTEGER li;
    li.QuadPart = at;
    return stream->Seek(li, STREAM_SEEK_SET, nullptr);
  }

  TempDir dir;
  IGraphBuilder* graph = nullptr;
  IBaseFilter* writer = nullptr;
  IFileSinkFilter* sink = nullptr;
  FakeFilter* mux = nullptr;
  IMediaControl* control = nullptr;
  IPin* writer_pin = nullptr;
  IStream* stream = nullptr;
};

TEST_F(WriterFixture, AcceptsAnyByteStreamOnly) {
  AM_MEDIA_TYPE mt{};
  mt.majortype = MEDIATYPE_Stream;
  // An arbitrary subtype: the major type alone decides whether the pin accepts.
  mt.subtype = FourCCSubtype(0x1234);
  mt.formattype = FORMAT_None;
  EXPECT_EQ(writer_pin->QueryAccept(&mt), S_OK);
  mt.majortype = MEDIATYPE_Video;
  EXPECT_EQ(writer_pin->QueryAccept(&mt), S_FALSE);
  IMemInputPin* mem = nullptr;
  ASSERT_EQ(writer_pin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&mem)), S_OK);
  IMemAllocator* allocator = nullptr;
  EXPECT_EQ(mem->GetAllocator(&allocator), S_OK);
  if (allocator) allocator->Release();
  mem->Release();
}

TEST_F(WriterFixture, FileLivesFromPauseBeyondItsOwnStop) {
  const std::string path = dir.Path("out.mpg");
  ASSERT_EQ(sink->SetFileName(vav::win32::Utf8ToUtf16(path).c_str(), nullptr), S_OK);
  LPOLESTR name = nullptr;
  ASSERT_EQ(sink->GetCurFile(&name, nullptr), S_OK);
  EXPECT_EQ(vav::win32::Utf16ToUtf8(name), path);
  // The name is a task memory copy that belongs to the caller.
  CoTaskMemFree(name);
  Connect();
  EXPECT_EQ(Write("early"), E_UNEXPECTED);  // no file before Pause

  // Upstream finishes inside its Stop, which the graph calls after the writer's:
  // it rewrites its header and truncates the stream to what it wrote.
  mux->on_stop = [&] {
    // Runs inside control->Stop() below. At that point offsets 4 to 16 hold "body-and-tail"; HEAD
    // fills offsets 0 to 3, and the cut to 10 bytes leaves "HEADbody-a".
    EXPECT_EQ(SeekTo(0), S_OK);
    EXPECT_EQ(Write("HEAD"), S_OK);
    ULARGE_INTEGER size;
    size.QuadPart = 10;
    EXPECT_EQ(stream->SetSize(size), S_OK);
  };
  ASSERT_EQ(control->Run(), S_OK);
  // Several threads write through the one stream; none of their bytes is lost.
  std::vector<std::thread> threads;
  // 4 threads times 50 one-byte writes make 200 bytes. Two writes landing on the same position
  // would leave the file shorter, which the size check below would show.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) EXPECT_EQ(Write(std::string(1, static_cast<char>('a' + t))), S_OK);
    });
  for (auto& th : threads) th.join();
  STATSTG stat{};
  ASSERT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.cbSize.QuadPart, 200u);
  ASSERT_EQ(SeekTo(4), S_OK);
  ASSERT_EQ(Write("body-and-tail"), S_OK);
  ASSERT_EQ(control->Stop(), S_OK);
  // The later Stop calls must not rewrite the header again.
  mux->on_stop = nullptr;
  // Still open and writable after Stop; closed when the name changes.
  ASSERT_EQ(SeekTo(0), S_OK);
  // Rewrites the H that is already there, so the expected content stays the same while the write
  // itself is proven to work.
  EXPECT_EQ(Write("H"), S_OK);
  ASSERT_EQ(sink->SetFileName(vav::win32::Utf8ToUtf16(dir.Path("next.mpg")).c_str(), nullptr), S_OK);
  // The new name alone opens nothing; a file exists for writing only from the next Pause.
  EXPECT_EQ(Write("late"), E_UNEXPECTED);
  EXPECT_EQ(ReadFile(path), "HEADbody-a");
}

TEST_F(WriterFixture, NextPauseStartsANewFileAndDestructionCloses) {
  const std::string path = dir.Path("twice.ts");
  ASSERT_EQ(sink->SetFileName(vav::win32::Utf8ToUtf16(path).c_str(), nullptr), S_OK);
  Connect();
  ASSERT_EQ(control->Pause(), S_OK);
  ASSERT_EQ(Write("first run, longer"), S_OK);
  ASSERT_EQ(control->Stop(), S_OK);
  ASSERT_EQ(control->Pause(), S_OK);  // closes the first file, creates it anew
  // Shorter than the first run's text, so any bytes left over from the old file would show up at
  // the end.
  ASSERT_EQ(Write("second"), S_OK);
  ASSERT_EQ(control->Stop(), S_OK);
  stream->Release();
  // Cleared after each release so that TearDown does not release the pointer a second time.
  stream = nullptr;
  graph->Release();  // the graph releases the writer ...
  graph = nullptr;
  sink->Release();
  sink = nullptr;
  writer_pin->Release();
  writer_pin = nullptr;
  control->Release();
  control = nullptr;
  // The count of 0 shows that neither the graph nor the connection to the multiplexer still holds
  // the writer. Every other reference has to be gone before this line, or the file would still be
  // open when it is read.
  EXPECT_EQ(writer->Release(), 0u);  // ... and the last reference closes the file
  writer = nullptr;
  EXPECT_EQ(ReadFile(path), "second");
}

TEST_F(WriterFixture, PauseFailsWithoutAUsableName) {
  Connect();
  EXPECT_TRUE(FAILED(control->Pause()));  // no name
  // The name is accepted although its directory does not exist; the failure comes only when Pause
  // tries to create the file.
  ASSERT_EQ(sink->SetFileName(vav::win32::Utf8ToUtf16(dir.Path("no/such/dir/x")).c_str(), nullptr), S_OK);
  EXPECT_TRUE(FAILED(control->Pause()));
  OAFilterState state;
  control->GetState(0, &state);
  // A failed Pause must not leave the graph reporting a paused state.
  EXPECT_EQ(state, State_Stopped);
  LPOLESTR name = nullptr;
  IFileSinkFilter* fresh = nullptr;
  IBaseFilter* other = nullptr;
  ASSERT_EQ(vav::host::CreateFileWriter(&other), S_OK);
  other->QueryInterface(IID_IFileSinkFilter, reinterpret_cast<void**>(&fresh));
  // A separate writer is needed, since the fixture's own one has been given a name by now.
  EXPECT_EQ(fresh->GetCurFile(&name, nullptr), E_FAIL);
  fresh->Release();
  other->Release();
}

TEST_F(WriterFixture, PushedSamplesLandAtTheirByteOffsetAndEndOfStreamCompletes) {
  const std::string path = dir.Path("pushed.bin");
  ASSERT_EQ(sink->SetFileName(vav::win32::Utf8ToUtf16(path).c_str(), nullptr), S_OK);
  Connect();
  ASSERT_EQ(control->Run(), S_OK);
  // Sends one sample from the multiplexer's pin. The sample times are byte offsets, not clock
  // times: `at` is the first byte and the end is `at` plus the length. With a null `at` the sample
  // carries no time.
  auto push = [&](const std::string& bytes, REFERENCE_TIME* at) {
    IMediaSample* sample = nullptr;
    ASSERT_EQ(mux->Out(0)->GetDeliveryBuffer(&sample, nullptr, nullptr, 0), S_OK);
    BYTE* p = nullptr;
    sample->GetPointer(&p);
    std::memcpy(p, bytes.data(), bytes.size());
    sample->SetActualDataLength(static_cast<LONG>(bytes.size()));
    if (at) {
      REFERENCE_TIME end = *at + static_cast<REFERENCE_TIME>(bytes.size());
      sample->SetTime(at, &end);
    }
    EXPECT_EQ(mux->Out(0)->Deliver(sample), S_OK);
    sample->Release();
  };
  REFERENCE_TIME at = 6;
  // Untimed and first, so it lands at offset 0 and fills 0 to 2. "xyz" then goes to 6 to 8, and
  // "def" follows it at 9 to 11.
  push("abc", nullptr);
  push("xyz", &at);
  push("def", nullptr);  // after the previous sample
  EXPECT_EQ(mux->Out(0)->DeliverEndOfStream(), S_OK);
  IMediaEventEx* events = nullptr;
  graph->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&events));
  LONG code = 0;
  EXPECT_EQ(events->WaitForCompletion(1000, &code), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
  events->Release();
  control->Stop();
  // The new name closes pushed.bin, so the read below sees all of it.
  sink->SetFileName(vav::win32::Utf8ToUtf16(dir.Path("other")).c_str(), nullptr);
  // Offsets 3 to 5 were never written and read as zeros. The length 12 is given because the
  // literal holds NUL characters, at which a plain conversion would end.
  EXPECT_EQ(ReadFile(path), std::string("abc\0\0\0xyzdef", 12));
}

}  // namespace
