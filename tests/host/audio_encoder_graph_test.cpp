// The host with the system's audio encoder filter: the audio renderer of a
// rendered file replaced by the encoder and a renderer, run unclocked to
// EC_COMPLETE; ffmpeg decodes the MPEG audio it delivered, about 1 s of it.
#include <cstdio>

#include "quorvale_filter/filter.h"
#include "test_util.h"

using namespace host_test;

namespace {

TEST(HostWithAudioEncoder, SourceFeedsTheAudioEncoderToCompletion) {
  TempDir dir;
  const std::string clip = dir.Path("clip.mkv");
  ASSERT_TRUE(RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 -ac 2 "
                         "-c:a libmp3lame " + clip));
  IGraphBuilder* graph = nullptr;
  ASSERT_EQ(vav::host::CreateFilterGraph(&graph), S_OK);
  ASSERT_EQ(graph->RenderFile(vav::win32::Utf8ToUtf16(clip).c_str(), nullptr), S_OK);

  HRESULT hr = S_OK;
  CUnknown* made = quorvale_filter::CAEncoder::CreateInstance(nullptr, &hr);
  ASSERT_NE(made, nullptr);
  IBaseFilter* encoder = nullptr;
  made->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&encoder));
  vav::host::NullRenderer* sink =
      InsertInPlaceOfRenderer(graph, IID_IBasicAudio, encoder, vav::host::NullRenderer::Kind::Audio);
  ASSERT_NE(sink, nullptr);
  std::string stream;
  sink->SetSampleHook([&](IMediaSample* s) {
    BYTE* data;
    s->GetPointer(&data);
    stream.append(reinterpret_cast<char*>(data), s->GetActualDataLength());
  });
  EXPECT_EQ(RunUnclockedToEnd(graph), EC_COMPLETE);

  const std::string mp2 = dir.Path("out.mp2");
  WriteFile(mp2, stream);
  const std::string pcm = dir.Path("out.pcm");
  ASSERT_TRUE(RunCommand("ffmpeg -nostdin -v error -y -f mp3 -i " + mp2 + " -f s16le -c:a pcm_s16le " + pcm));
  const double seconds = ReadFile(pcm).size() / 4.0 / 48000.0;
  // The encoder leaves the last partial frame (up to 24 ms) unencoded.
  EXPECT_NEAR(seconds, 1.0, 0.06);
  encoder->Release();
  graph->Release();
}

}  // namespace
