// RenderFile on short clips made by ffmpeg: the graph of the host's source and
// null renderers runs to EC_COMPLETE with every frame and every audio sample,
// the YUY2 bytes equal ffmpeg's decode (4:2:0 chroma rows repeated, per field
// when interlaced; other layouts as ffmpeg's own yuyv422 conversion), the PCM
// equals ffmpeg's s16le decode,
// and the video type carries the file's interlacing and aspect; a stream
// that gives nothing is refused or aborts the run, never completes it.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "test_util.h"

using namespace host_test;

namespace {

// An ffmpeg command line (built by appending: GCC 12 warns falsely about
// chained string additions in some builds).
std::string Ffmpeg(std::initializer_list<std::string> parts) {
  std::string command = "ffmpeg -nostdin -v error -y";
  for (const std::string& part : parts) {
    command += ' ';
    command += part;
  }
  return command;
}

struct Clip {
  std::string path;
};

// A file source over `path` and the media types its first output pin offers,
// released together.
struct FirstPinTypes {
  IBaseFilter* source = nullptr;
  IPin* pin = nullptr;
  IEnumMediaTypes* types = nullptr;
  explicit FirstPinTypes(const std::string& path) {
    if (vav::host::CreateFileSource(path, &source) != S_OK) return;
    IEnumPins* pins = nullptr;
    source->EnumPins(&pins);
    if (pins->Next(1, &pin, nullptr) == S_OK) pin->EnumMediaTypes(&types);
    pins->Release();
  }
  ~FirstPinTypes() {
    if (types) types->Release();
    if (pin) pin->Release();
    if (source) source->Release();
  }
  FirstPinTypes(const FirstPinTypes&) = delete;
  FirstPinTypes& operator=(const FirstPinTypes&) = delete;
};

// 1 s of 320x240 test picture at 25 fps (MPEG-4) and a stereo sine (MP3) in AVI.
const std::string& MainClip() {
  static TempDir dir;  // lives for the whole test program
  static std::string path = [] {
    const std::string p = dir.Path("clip.avi");
    EXPECT_TRUE(RunCommand(Ffmpeg({"-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                                   "sine=frequency=440:sample_rate=44100 -t 1 -ac 2 -c:v mpeg4 -q:v 3 "
                                   "-c:a libmp3lame -b:a 128k",
                                   p})));
    return p;
  }();
  return path;
}

// YUY2 from ffmpeg's planar 4:2:0 decode: each chroma row serves the two
// picture rows a 4:2:0 encoder takes it back from, neighbouring rows or, in
// an interlaced picture, rows of its own field.
std::string Yuy2From420(const std::string& decoded, int w, int h, bool interlaced) {
  const size_t frame = static_cast<size_t>(w) * h * 3 / 2;
  std::string out;
  for (size_t f = 0; f + frame <= decoded.size(); f += frame) {
    const char* y = decoded.data() + f;
    const char* u = y + w * h;
    const char* v = u + w * h / 4;
    for (int row = 0; row < h; ++row) {
      const int cr = interlaced ? row / 4 * 2 + row % 2 : row / 2;
      for (int x = 0; x < w; x += 2) {
        const char pair[4] = {y[row * w + x], u[cr * w / 2 + x / 2], y[row * w + x + 1], v[cr * w / 2 + x / 2]};
        out.append(pair, 4);
      }
    }
  }
  return out;
}

struct Rendered {
  IGraphBuilder* graph = nullptr;
  vav::host::NullRenderer* video = nullptr;
  vav::host::NullRenderer* audio = nullptr;
  ~Rendered() {
    if (graph) graph->Release();
  }
};

vav::host::NullRenderer* RendererWith(IGraphBuilder* graph, REFIID iid) {
  auto filters = FiltersWith(graph, iid);
  vav::host::NullRenderer* r = filters.empty() ? nullptr : dynamic_cast<vav::host::NullRenderer*>(filters[0]);
  for (auto* f : filters) f->Release();  // the graph keeps them
  return r;
}

HRESULT RenderClip(const std::string& path, Rendered* out) {
  EXPECT_EQ(vav::host::CreateFilterGraph(&out->graph), S_OK);
  const HRESULT hr = out->graph->RenderFile(vav::win32::Utf8ToUtf16(path).c_str(), nullptr);
  out->video = RendererWith(out->graph, IID_IVideoWindow);
  out->audio = RendererWith(out->graph, IID_IBasicAudio);
  return hr;
}

REFERENCE_TIME vs_last_stop(vav::host::NullRenderer* r) { return r->Stats().last_stop; }

// The media type of a renderer's input connection.
CMediaType ConnectionType(vav::host::NullRenderer* renderer) {
  CMediaType mt;
  AM_MEDIA_TYPE raw{};
  if (SUCCEEDED(renderer->GetPin(0)->ConnectionMediaType(&raw))) {
    mt = raw;
    FreeMediaType(raw);
  }
  return mt;
}

TEST(FileSource, RendersEveryFrameAndSampleAsFFmpegDecodesThem) {
  TempDir dir;
  const std::string clip = MainClip();
  const std::string yuv = dir.Path("ref.yuyv"), pcm = dir.Path("ref.pcm");
  ASSERT_TRUE(RunCommand(Ffmpeg({"-i", clip, "-fps_mode cfr -map 0:v -f rawvideo -pix_fmt yuv420p", yuv,
                                 "-map 0:a -f s16le -c:a pcm_s16le", pcm})));

  Rendered r;
  ASSERT_EQ(RenderClip(clip, &r), S_OK);
  ASSERT_NE(r.video, nullptr);
  ASSERT_NE(r.audio, nullptr);
  EXPECT_EQ(FilterCount(r.graph), 3);

  // The connections: YUY2 in VIDEOINFOHEADER2, 16-bit PCM.
  const CMediaType vt = ConnectionType(r.video);
  ASSERT_EQ(*vt.Subtype(), MEDIASUBTYPE_YUY2);
  ASSERT_EQ(*vt.FormatType(), FORMAT_VideoInfo2);
  const auto* vih = reinterpret_cast<const VIDEOINFOHEADER2*>(vt.Format());
  EXPECT_EQ(vih->bmiHeader.biWidth, 320);
  EXPECT_EQ(vih->bmiHeader.biHeight, 240);
  EXPECT_EQ(vih->bmiHeader.biBitCount, 16);
  EXPECT_EQ(vih->AvgTimePerFrame, 400000);
  EXPECT_EQ(vih->dwInterlaceFlags, 0u);
  EXPECT_EQ(vih->dwPictAspectRatioX, 4u);
  EXPECT_EQ(vih->dwPictAspectRatioY, 3u);
  const CMediaType at = ConnectionType(r.audio);
  ASSERT_EQ(*at.Subtype(), MEDIASUBTYPE_PCM);
  const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(at.Format());
  EXPECT_EQ(wfx->nChannels, 2);
  EXPECT_EQ(wfx->nSamplesPerSec, 44100u);
  EXPECT_EQ(wfx->wBitsPerSample, 16);
  EXPECT_EQ(wfx->nBlockAlign, 4);

  std::string video_bytes, audio_bytes;
  std::vector<REFERENCE_TIME> video_starts;
  REFERENCE_TIME audio_expected_start = -1;
  bool audio_contiguous = true;
  r.video->SetSampleHook([&](IMediaSample* s) {
    BYTE* p;
    s->GetPointer(&p);
    video_bytes.append(reinterpret_cast<char*>(p), s->GetActualDataLength());
    REFERENCE_TIME a, b;
    if (SUCCEEDED(s->GetTime(&a, &b))) video_starts.push_back(a);
  });
  r.audio->SetSampleHook([&](IMediaSample* s) {
    BYTE* p;
    s->GetPointer(&p);
    audio_bytes.append(reinterpret_cast<char*>(p), s->GetActualDataLength());
    REFERENCE_TIME a, b;
    s->GetTime(&a, &b);
    if (audio_expected_start >= 0 && std::llabs(a - audio_expected_start) > 1) audio_contiguous = false;
    audio_expected_start = b;
  });
  EXPECT_EQ(RunUnclockedToEnd(r.graph), EC_COMPLETE);

  const std::string ref_yuv = Yuy2From420(ReadFile(yuv), 320, 240, false), ref_pcm = ReadFile(pcm);
  const size_t frame = 320 * 240 * 2;
  ASSERT_GT(ref_yuv.size(), 20 * frame);
  EXPECT_EQ(video_bytes.size(), ref_yuv.size());
  EXPECT_TRUE(video_bytes == ref_yuv) << "YUY2 differs from ffmpeg's decode";
  EXPECT_EQ(video_starts.size(), ref_yuv.size() / frame);
  // A constant rate on the file's time line (this AVI skips a slot, which the
  // picture before fills, as ffmpeg's constant-rate output does).
  ASSERT_FALSE(video_starts.empty());
  for (size_t i = 0; i < video_starts.size(); ++i) EXPECT_EQ(video_starts[i], static_cast<REFERENCE_TIME>(i) * 400000);
  EXPECT_EQ(vs_last_stop(r.video), video_starts.back() + 400000);
  EXPECT_EQ(audio_bytes.size(), ref_pcm.size());
  EXPECT_TRUE(audio_bytes == ref_pcm) << "PCM differs from ffmpeg's s16le decode";
  EXPECT_TRUE(audio_contiguous);
  const vav::host::RenderStats vs = r.video->Stats(), as = r.audio->Stats();
  EXPECT_EQ(vs.end_of_stream, 1);
  EXPECT_EQ(as.end_of_stream, 1);
  EXPECT_EQ(as.bytes, static_cast<int64_t>(ref_pcm.size()));
  // The audio time line covers the samples: bytes / 4 / 44100 seconds.
  EXPECT_NEAR(static_cast<double>(as.last_stop - as.first_start),
              ref_pcm.size() / 4.0 / 44100.0 * 1e7, 2.0);
}

TEST(FileSource, PinsAnswerSeekingAndRenderersAreReplaceable) {
  Rendered r;
  ASSERT_EQ(RenderClip(MainClip(), &r), S_OK);
  // What the test program does: take the video renderer out, keep its peer.
  IPin* renderer_in = r.video->GetPin(0);
  IPin* source_out = nullptr;
  ASSERT_EQ(renderer_in->ConnectedTo(&source_out), S_OK);
  IMediaSeeking* seeking = nullptr;
  ASSERT_EQ(source_out->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking)), S_OK);
  LONGLONG duration = 0, current = -1, stop = 0;
  ASSERT_EQ(seeking->GetDuration(&duration), S_OK);
  EXPECT_NEAR(static_cast<double>(duration), 1.0e7, 0.1e7);
  ASSERT_EQ(seeking->GetPositions(&current, &stop), S_OK);
  EXPECT_EQ(current, 0);
  EXPECT_EQ(stop, duration);
  EXPECT_EQ(seeking->IsFormatSupported(&TIME_FORMAT_MEDIA_TIME), S_OK);
  EXPECT_EQ(seeking->IsFormatSupported(&TIME_FORMAT_FRAME), S_FALSE);

  // The renderer's own seeking passes through to the source.
  IMediaSeeking* graph_seeking = nullptr;
  ASSERT_EQ(r.graph->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&graph_seeking)), S_OK);
  LONGLONG graph_duration = 0;
  EXPECT_EQ(graph_seeking->GetDuration(&graph_duration), S_OK);
  EXPECT_GE(graph_duration, duration);
  graph_seeking->Release();

  ASSERT_EQ(r.graph->RemoveFilter(r.video), S_OK);
  IPin* peer = nullptr;
  EXPECT_EQ(source_out->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
  // An audio-only graph still runs to completion; the unconnected video pin
  // pushes nothing.
  EXPECT_EQ(RunUnclockedToEnd(r.graph), EC_COMPLETE);
  EXPECT_GT(r.audio->Stats().samples, 0);
  // Render again puts a fresh video renderer on the pin, and the position
  // advances to the last frame's start.
  EXPECT_EQ(r.graph->Render(source_out), S_OK);
  vav::host::NullRenderer* again = RendererWith(r.graph, IID_IVideoWindow);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(RunUnclockedToEnd(r.graph), EC_COMPLETE);
  EXPECT_EQ(again->Stats().samples, 26);
  ASSERT_EQ(seeking->GetCurrentPosition(&current), S_OK);
  EXPECT_EQ(current, again->Stats().last_stop - 400000);
  seeking->Release();
  source_out->Release();
}

TEST(FileSource, StopsMidStreamAndRunsAgainFromTheStart) {
  Rendered r;
  ASSERT_EQ(RenderClip(MainClip(), &r), S_OK);
  // A slow renderer keeps the video push thread inside Receive.
  r.video->SetSampleHook([](IMediaSample*) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
  IMediaControl* control = nullptr;
  r.graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
  ASSERT_EQ(control->Run(), S_OK);
  // Stop once the first frame is through (decoding start-up is slow under sanitizers).
  for (int i = 0; i < 500 && r.video->Stats().samples == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(control->Stop(), S_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  const int64_t first_run = r.video->Stats().samples;
  EXPECT_GT(first_run, 0);
  EXPECT_LT(first_run, 25);
  control->Release();
  // The next run starts again at the beginning and delivers every frame.
  r.video->SetSampleHook(nullptr);
  std::vector<REFERENCE_TIME> starts;
  r.video->SetSampleHook([&](IMediaSample* s) {
    REFERENCE_TIME a, b;
    if (SUCCEEDED(s->GetTime(&a, &b))) starts.push_back(a);
  });
  EXPECT_EQ(RunUnclockedToEnd(r.graph), EC_COMPLETE);
  ASSERT_EQ(starts.size(), 26u);
  EXPECT_EQ(starts[0], 0);
}

struct TypeCase {
  const char* name;
  const char* options;
  DWORD interlace;
  DWORD aspect_x, aspect_y;
};

TEST(FileSource, VideoTypeCarriesInterlacingAndAspect) {
  TempDir dir;
  const TypeCase cases[] = {
      {"tff.mkv", "-vf setsar=16/15 -c:v mpeg2video -flags +ildct+ilme -top 1 -field_order tt",
       AMINTERLACE_IsInterlaced | AMINTERLACE_Field1First, 64, 45},
      {"bff.mkv", "-vf setsar=1/1 -c:v mpeg2video -flags +ildct+ilme -top 0 -field_order bb", AMINTERLACE_IsInterlaced,
       4, 3},
      {"wide.mkv", "-vf setsar=4/3 -c:v mpeg4", 0, 16, 9},
      {"square.avi", "-c:v mpeg4", 0, 4, 3},
  };
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Path(c.name);
    ASSERT_TRUE(RunCommand(Ffmpeg({"-f lavfi -i testsrc=size=320x240:rate=25 -t 0.2", c.options, path})));
    FirstPinTypes offered(path);
    ASSERT_NE(offered.types, nullptr);
    IEnumMediaTypes* types = offered.types;
    AM_MEDIA_TYPE* mt = nullptr;
    ASSERT_EQ(types->Next(1, &mt, nullptr), S_OK);
    ASSERT_EQ(mt->formattype, FORMAT_VideoInfo2);
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER2*>(mt->pbFormat);
    EXPECT_EQ(vih->dwInterlaceFlags, c.interlace);
    EXPECT_EQ(vih->dwPictAspectRatioX, c.aspect_x);
    EXPECT_EQ(vih->dwPictAspectRatioY, c.aspect_y);
    DeleteMediaType(mt);
    // The second choice is a plain VIDEOINFOHEADER for filters that want one.
    ASSERT_EQ(types->Next(1, &mt, nullptr), S_OK);
    EXPECT_EQ(mt->formattype, FORMAT_VideoInfo);
    DeleteMediaType(mt);
    EXPECT_EQ(types->Next(1, &mt, nullptr), S_FALSE);
  }
}

// Sound of more than two channels names its speakers: the stream's own
// layout first, as WAVEFORMATEXTENSIBLE with the WAV file's channel mask,
// then the nearest broadcast layout at 48 kHz (6.0's back centre mixed into
// its sides, 2.1's LFE left out), then stereo; stereo itself stays plain.
TEST(FileSource, SoundTypesNameTheSpeakers) {
  TempDir dir;
  const struct {
    const char* layout;
    std::vector<DWORD> masks;  // of the types offered in order; 0: plain WAVEFORMATEX
    std::vector<int> channels;
  } cases[] = {
      {"quad", {0x33, 0}, {4, 2}},
      {"4.1", {0x10F, 0}, {5, 2}},
      {"6.0", {0x707, 0x607, 0}, {6, 5, 2}},
      {"2.1", {0x0B, 0}, {3, 2}},
      {"stereo", {0}, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    const std::string path = dir.Path("speakers.wav");
    ASSERT_TRUE(RunCommand(Ffmpeg({"-f lavfi -i", std::string("anullsrc=r=48000:cl=") + c.layout, "-t 0.1 -c:a pcm_s16le",
                                   path})));
    FirstPinTypes offered(path);
    ASSERT_NE(offered.types, nullptr);
    IEnumMediaTypes* types = offered.types;
    AM_MEDIA_TYPE* mt = nullptr;
    for (size_t i = 0; i < c.masks.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(types->Next(1, &mt, nullptr), S_OK);
      const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
      EXPECT_EQ(wfx->nChannels, c.channels[i]);
      EXPECT_EQ(wfx->nSamplesPerSec, 48000u);
      if (c.masks[i]) {
        ASSERT_EQ(wfx->wFormatTag, WAVE_FORMAT_EXTENSIBLE);
        ASSERT_EQ(mt->cbFormat, sizeof(WAVEFORMATEXTENSIBLE));
        const auto* ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(mt->pbFormat);
        EXPECT_EQ(wfx->cbSize, 22);
        EXPECT_EQ(ext->dwChannelMask, c.masks[i]);
        EXPECT_EQ(ext->SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
        EXPECT_EQ(ext->Samples.wValidBitsPerSample, 16);
      } else {
        EXPECT_EQ(wfx->wFormatTag, WAVE_FORMAT_PCM);
        EXPECT_EQ(mt->cbFormat, sizeof(WAVEFORMATEX));
      }
      DeleteMediaType(mt);
    }
    // 44.1 kHz follows.
    ASSERT_EQ(types->Next(1, &mt, nullptr), S_OK);
    EXPECT_EQ(reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat)->nSamplesPerSec, 44100u);
    DeleteMediaType(mt);
  }
}

TEST(FileSource, InterlacedClipRunsToCompletion) {
  TempDir dir;
  const std::string path = dir.Path("odd.mkv");
  // Odd width: the last column is dropped (YUY2 pairs pixels).
  ASSERT_TRUE(RunCommand(
      Ffmpeg({"-f lavfi -i testsrc=size=321x240:rate=25 -t 0.4 -c:v mpeg2video -flags +ildct+ilme -top 1", path})));
  Rendered r;
  ASSERT_EQ(RenderClip(path, &r), S_OK);
  ASSERT_NE(r.video, nullptr);
  EXPECT_EQ(r.audio, nullptr);
  const CMediaType vt = ConnectionType(r.video);
  EXPECT_EQ(reinterpret_cast<const VIDEOINFOHEADER2*>(vt.Format())->bmiHeader.biWidth, 320);
  EXPECT_EQ(RunUnclockedToEnd(r.graph), EC_COMPLETE);
  EXPECT_EQ(r.video->Stats().samples, 10);
  EXPECT_EQ(r.video->Stats().bytes, 10 * 320 * 240 * 2);
}

// The YUY2 pictures of a clip rendered to the end.
std::string RenderedVideo(const std::string& path) {
  Rendered r;
  EXPECT_EQ(RenderClip(path, &r), S_OK);
  if (!r.video) return {};
  std::string bytes;
  r.video->SetSampleHook([&](IMediaSample* s) {
    BYTE* p;
    s->GetPointer(&p);
    bytes.append(reinterpret_cast<char*>(p), s->GetActualDataLength());
  });
  EXPECT_EQ(RunUnclockedToEnd(r.graph), EC_COMPLETE);
  return bytes;
}

// 4:2:0 pictures reach YUY2 with their chroma rows unchanged, each given to
// the two rows a 4:2:0 encoder takes it back from: neighbouring rows of a
// progressive picture, rows of one field in an interlaced one. Other layouts
// go through libswscale as ffmpeg's own yuyv422 output.
TEST(FileSource, ChromaRowsReachYuy2AsAn420EncoderTakesThemBack) {
  struct Case {
    const char* name;
    const char* options;
    bool interlaced;
    bool planar420;
  };
  const Case cases[] = {
      {"progressive.mkv", "-c:v mpeg4 -q:v 2", false, true},
      {"interlaced.mkv", "-c:v mpeg2video -q:v 2 -flags +ildct+ilme -top 1 -field_order tt", true, true},
      {"full444.mkv", "-c:v ffv1 -pix_fmt yuv444p", false, false},
  };
  constexpr int w = 64, h = 48;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Path(c.name), ref = dir.Path("ref.raw");
    // Chroma that differs from row to row.
    ASSERT_TRUE(RunCommand(Ffmpeg({"-f lavfi -i testsrc2=size=64x48:rate=25 -t 0.2 -vf vflip,rotate=0.3", c.options,
                                   path})));
    ASSERT_TRUE(RunCommand(Ffmpeg({"-i", path, "-f rawvideo -pix_fmt", c.planar420 ? "yuv420p" : "yuyv422", ref})));
    const std::string decoded = ReadFile(ref), got = RenderedVideo(path);
    const std::string expected = c.planar420 ? Yuy2From420(decoded, w, h, c.interlaced) : decoded;
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
  }
}

TEST(FileSource, BadFilesAreRefused) {
  TempDir dir;
  const std::string junk = dir.Path("junk.avi");
  ASSERT_TRUE(WriteFile(junk, std::string(4096, '\x55')));
  const std::string text = dir.Path("subs.srt");
  ASSERT_TRUE(WriteFile(text, "1\n00:00:00,000 --> 00:00:01,000\nhello\n\n"));
  struct Case {
    std::string path;
    HRESULT expected;
  };
  const Case cases[] = {
      {dir.Path("missing.avi"), VFW_E_NOT_FOUND},
      {junk, VFW_E_UNKNOWN_FILE_TYPE},
      {text, VFW_E_UNSUPPORTED_STREAM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Rendered r;
    EXPECT_EQ(RenderClip(c.path, &r), c.expected);
    EXPECT_EQ(FilterCount(r.graph), 0);
  }
}

// Copies `from` to `to` with the bytes of every packet of the streams
// `select` ("v", "a") zeroed, where ffprobe places them.
void ZeroPackets(const std::string& from, const std::string& to, const char* select) {
  std::string bytes = ReadFile(from);
  const std::string command = std::string("ffprobe -v error -select_streams ") + select +
                              " -show_entries packet=pos,size -of compact=p=0:nk=0 '" + from + "'";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256];
  int zeroed = 0;
  while (std::fgets(line, sizeof line, p)) {
    const char* size = std::strstr(line, "size=");
    const char* pos = std::strstr(line, "pos=");
    if (!size || !pos) continue;
    const size_t at = std::strtoull(pos + 4, nullptr, 10), n = std::strtoull(size + 5, nullptr, 10);
    if (at + n > bytes.size()) continue;
    std::memset(bytes.data() + at, 0, n);
    ++zeroed;
  }
  pclose(p);
  EXPECT_GT(zeroed, 0);
  ASSERT_TRUE(WriteFile(to, bytes));
}

// Streams that give nothing: a stream the probe cannot even size although
// the container holds its frames, and sound declaring a rate no conversion
// takes, are refused when loaded; a stream read to its end without a frame
// decoded aborts the run with a code that says which, instead of a complete
// run without it.
TEST(FileSource, StreamThatGivesNothingIsNoSuccess) {
  TempDir dir;
  const std::string h264 = dir.Path("clip264.mp4"), mpeg4 = dir.Path("clip.mp4");
  ASSERT_TRUE(RunCommand(Ffmpeg({"-f lavfi -i testsrc2=size=96x64:rate=25:d=1 -f lavfi -i sine=r=48000:d=1 "
                                 "-c:v libx264 -c:a aac -ac 2", h264})));
  ASSERT_TRUE(RunCommand(Ffmpeg({"-f lavfi -i testsrc2=size=96x64:rate=25:d=1 -f lavfi -i sine=r=48000:d=1 "
                                 "-c:v mpeg4 -c:a mp2 -ac 2", mpeg4})));
  const std::string no_h264 = dir.Path("no264.mp4"), no_mpeg4 = dir.Path("nompeg4.mp4"), no_mp2 = dir.Path("nomp2.mp4");
  ZeroPackets(h264, no_h264, "v");
  ZeroPackets(mpeg4, no_mpeg4, "v");
  ZeroPackets(mpeg4, no_mp2, "a");
  // WAV headers declaring 1,936,269,120 Hz and 1 Hz, with 48,000 sample frames.
  const auto wav_at = [](uint32_t rate) {
    std::string wav = "RIFF";
    const auto u32 = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) wav += static_cast<char>(v >> (8 * i));
    };
    u32(36 + 192000);
    wav += "WAVEfmt ";
    u32(16);
    wav += std::string("\x01\x00\x02\x00", 4);
    u32(rate);
    u32(rate * 4u);
    wav += std::string("\x04\x00\x10\x00", 4);
    wav += "data";
    u32(192000);
    wav.append(192000, '\0');
    return wav;
  };
  const std::string absurd = dir.Path("absurd.wav"), one_hertz = dir.Path("one-hertz.wav");
  ASSERT_TRUE(WriteFile(absurd, wav_at(1936269120u)));
  ASSERT_TRUE(WriteFile(one_hertz, wav_at(1)));

  struct Refused {
    std::string path;
    HRESULT expected;
  } const refused[] = {{no_mpeg4, vav::host::HOST_E_NO_PICTURE},
                       {absurd, vav::host::HOST_E_SAMPLE_RATE},
                       {one_hertz, vav::host::HOST_E_LOW_SAMPLE_RATE}};
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.path);
    Rendered r;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(RenderClip(c.path, &r), c.expected);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(FilterCount(r.graph), 0);
  }

  struct Aborted {
    std::string path;
    HRESULT code;
  } const aborted[] = {{no_h264, vav::host::HOST_E_NO_PICTURE}, {no_mp2, vav::host::HOST_E_NO_SOUND}};
  for (const Aborted& c : aborted) {
    SCOPED_TRACE(c.path);
    Rendered r;
    ASSERT_EQ(RenderClip(c.path, &r), S_OK);
    IMediaControl* control = nullptr;
    IMediaEventEx* events = nullptr;
    r.graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
    r.graph->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&events));
    ASSERT_EQ(control->Run(), S_OK);
    LONG code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    bool aborted_with_code = false, completed_first = false;
    while (events->GetEvent(&code, &p1, &p2, 30000) == S_OK) {
      events->FreeEventParams(code, p1, p2);
      if (code == EC_ERRORABORT) {
        aborted_with_code = static_cast<HRESULT>(p1) == c.code;
        break;
      }
      if (code == EC_COMPLETE) {
        completed_first = true;
        break;
      }
    }
    EXPECT_TRUE(aborted_with_code);
    EXPECT_FALSE(completed_first);
    control->Stop();
    events->Release();
    control->Release();
  }
}

}  // namespace
