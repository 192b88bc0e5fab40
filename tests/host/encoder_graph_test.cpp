// The host with the system's video encoder filter, as the test program builds
// it: RenderFile, the video renderer taken out, the encoder put between the
// source pin and a renderer, the graph run unclocked to EC_COMPLETE; ffmpeg
// decodes every frame of what the encoder delivered.
#include <cstdio>

#include "test_util.h"
#include "video_encoder_filter/encoder_filter.h"

using namespace host_test;

namespace {

TEST(HostWithEncoder, SourceFeedsTheVideoEncoderToCompletion) {
  TempDir dir;
  const std::string clip = dir.Path("clip.avi");
  ASSERT_TRUE(RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=352x288:rate=25 -f lavfi "
                  "-i sine=frequency=440:sample_rate=48000 -t 1 -ac 2 -c:v mpeg4 -q:v 3 -c:a libmp3lame " + clip));
  IGraphBuilder* graph = nullptr;
  ASSERT_EQ(vav::host::CreateFilterGraph(&graph), S_OK);
  ASSERT_EQ(graph->RenderFile(vav::win32::Utf8ToUtf16(clip).c_str(), nullptr), S_OK);

  auto renderers = FiltersWith(graph, IID_IVideoWindow);
  ASSERT_EQ(renderers.size(), 1u);
  IBaseFilter* old_renderer = renderers[0];
  IPin* renderer_in = nullptr;
  IEnumPins* pins = nullptr;
  old_renderer->EnumPins(&pins);
  ASSERT_EQ(pins->Next(1, &renderer_in, nullptr), S_OK);
  pins->Release();
  IPin* source_pin = nullptr;
  ASSERT_EQ(renderer_in->ConnectedTo(&source_pin), S_OK);
  renderer_in->Release();
  ASSERT_EQ(graph->RemoveFilter(old_renderer), S_OK);
  old_renderer->Release();

  HRESULT hr = S_OK;
  CUnknown* made = stravenne::CEncoder::CreateInstance(nullptr, &hr);
  ASSERT_NE(made, nullptr);
  IBaseFilter* encoder = nullptr;
  made->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&encoder));
  ASSERT_EQ(graph->AddFilter(encoder, u"Kestrune MPEG2 Enc"), S_OK);
  auto* sink = new vav::host::NullRenderer(vav::host::NullRenderer::Kind::Video, nullptr, &hr);
  sink->NonDelegatingAddRef();
  ASSERT_EQ(graph->AddFilter(sink, u"sink"), S_OK);

  std::vector<IPin*> encoder_pins;
  encoder->EnumPins(&pins);
  IPin* p = nullptr;
  while (pins->Next(1, &p, nullptr) == S_OK) encoder_pins.push_back(p);
  pins->Release();
  ASSERT_EQ(encoder_pins.size(), 2u);
  ASSERT_EQ(graph->ConnectDirect(source_pin, encoder_pins[0], nullptr), S_OK);
  ASSERT_EQ(graph->ConnectDirect(encoder_pins[1], sink->GetPin(0), nullptr), S_OK);

  std::string stream;
  sink->SetSampleHook([&](IMediaSample* s) {
    BYTE* data;
    s->GetPointer(&data);
    stream.append(reinterpret_cast<char*>(data), s->GetActualDataLength());
  });
  // What the test program does before it runs the graph.
  for (IBaseFilter* f : FiltersWith(graph, IID_IBaseFilter)) {
    EXPECT_EQ(f->SetSyncSource(nullptr), S_OK);
    f->Release();
  }
  IMediaControl* control = nullptr;
  IMediaEventEx* events = nullptr;
  graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
  graph->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&events));
  ASSERT_EQ(control->Run(), S_OK);
  LONG code = 0;
  EXPECT_EQ(events->WaitForCompletion(60000, &code), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
  EXPECT_EQ(control->Stop(), S_OK);

  const std::string m2v = dir.Path("out.m2v");
  WriteFile(m2v, stream);
  const std::string count = dir.Path("count.txt");
  ASSERT_TRUE(RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames,width "
                  "-of csv=p=0 -f mpegvideo " + m2v + " > " + count));
  int width = 0, frames = 0;
  ASSERT_EQ(std::sscanf(ReadFile(count).c_str(), "%d,%d", &width, &frames), 2);
  EXPECT_EQ(width, 352);
  EXPECT_EQ(frames, 25);

  for (IPin* pin : encoder_pins) pin->Release();
  source_pin->Release();
  events->Release();
  control->Release();
  sink->NonDelegatingRelease();
  encoder->Release();
  graph->Release();
}

}  // namespace
