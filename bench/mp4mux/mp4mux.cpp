// mp4mux: multiplexes elementary streams into an MP4 file with Hollicrest and
// prints the throughput.
//   mp4mux --layout direct|temp|fragmented [--video FILE.m2v|.h264]
//          [--audio FILE.mp2|.mp3|.aac] [--fragment-limits FIRST,LATER] OUTPUT.mp4
// The last line printed is "MBps=X bytes=N" (output bytes per second, in
// millions, counting the time to finish the file, and the output size).
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "com/streams.h"
#include "mp4_split.h"
#include "win32/hresult.h"

namespace {

// Exit status 2 marks a bad command line; failures while reading, splitting or multiplexing return
// 1.
int Usage() {
  std::fprintf(stderr,
               "usage: mp4mux --layout direct|temp|fragmented [--video FILE.m2v|.h264] "
               "[--audio FILE.mp2|.mp3|.aac] OUTPUT.mp4\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string layout, video, audio, output, limits;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the following argument and advances i past it, so the loop never sees it as an option
    // of its own. It fails only when no argument is left: in "--video --audio", "--audio" becomes
    // the video path.
    auto value = [&](std::string* v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    bool ok = true;
    if (a == "--layout") ok = value(&layout);
    else if (a == "--video") ok = value(&video);
    else if (a == "--audio") ok = value(&audio);
    else if (a == "--fragment-limits") ok = value(&limits);
    else if (!a.empty() && a[0] != '-' && output.empty()) output = a;
    else ok = false;
    if (!ok) return Usage();
  }
  int32_t flags;
  if (layout == "direct") flags = 0;
  else if (layout == "temp") flags = VAV::Mp4TempFileMode;
  else if (layout == "fragmented") flags = VAV::Mp4TempFileMode | VAV::Mp4FragmentBySize;
  else return Usage();
  if (output.empty() || (video.empty() && audio.empty())) return Usage();

  std::vector<mp4split::Input> inputs;
  // The split tracks point into these mappings instead of holding copies, so the mappings must
  // live until Feed has submitted the last unit.
  std::vector<std::unique_ptr<m2split::MappedFile>> files;
  size_t inputBytes = 0;
  // Video goes first, so with both streams given it is track 0 and audio track 1; with audio
  // alone, audio is track 0.
  for (const std::string* path : {&video, &audio}) {
    if (path->empty()) continue;
    files.push_back(std::make_unique<m2split::MappedFile>(*path));
    const m2split::MappedFile& f = *files.back();
    if (!f.ok()) {
      std::fprintf(stderr, "mp4mux: cannot read %s\n", path->c_str());
      return 1;
    }
    mp4split::Input in;
    std::string error;
    if (!mp4split::SplitFile(f.data(), f.size(), *path, &in, &error)) {
      std::fprintf(stderr, "mp4mux: %s: %s\n", path->c_str(), error.c_str());
      return 1;
    }
    // SplitFile sets in.video from the extension, and the address of path tells which option named
    // the file, so an .aac given to --video stops here.
    if (in.video != (path == &video)) {
      std::fprintf(stderr, "mp4mux: %s is not a %s stream\n", path->c_str(), path == &video ? "video" : "audio");
      return 1;
    }
    inputBytes += in.track.Size();
    std::printf("%s: %zu units, %zu bytes", path->c_str(), in.track.units.size(), in.track.Size());
    if (in.video) std::printf(", %dx%d at %.3f fps", in.width, in.height, in.track.frameRate);
    std::printf("\n");
    inputs.push_back(std::move(in));
  }

  // Past this point errors collect in st instead of returning early, so that the stream is
  // released on success and failure alike.
  IStream* stream = nullptr;
  if (FAILED(vav::com::CreateFileStream(output, true, &stream))) {
    std::fprintf(stderr, "mp4mux: cannot create %s\n", output.c_str());
    return 1;
  }
  KLD::CIStreamWriter writer;
  std::unique_ptr<VAV::Hollicrest> muxer(VAV::Hollicrest::Create());
  mp4split::MuxSetup setup;
  // The clock starts after splitting, so only setup, feeding and finishing the file are timed.
  const auto start = std::chrono::steady_clock::now();
  VAV::eVAV_Status st = writer.Setup(stream);
  if (st == VAV::StatusSuccess) {
    // Describe leaves pointers to writer and to the vectors inside setup in setup.params, so setup
    // must be neither copied nor resized while they are in use.
    mp4split::Describe(inputs, flags, &writer, &setup);
    st = muxer->Setup(&setup.params);
  }
  unsigned first = 0, later = 0;
  // An empty string or a single number does not yield two conversions, and the limits are then not
  // set.
  if (st == VAV::StatusSuccess && std::sscanf(limits.c_str(), "%u,%u", &first, &later) == 2) {
    st = muxer->SetFragmentLimits(first, later);
  }
  if (st == VAV::StatusSuccess) st = mp4split::Feed(*muxer, inputs);
  for (std::string note; muxer->TakeNote(&note);) std::fprintf(stderr, "mp4mux: %s\n", note.c_str());
  // Runs after a failed step too; the earlier error in st takes precedence over this result.
  const VAV::eVAV_Status finished = muxer->Shutdown();
  if (st == VAV::StatusSuccess) st = finished;
  const uint64_t bytes = writer.Position();
  const VAV::eVAV_Status closed = writer.Shutdown();
  const HRESULT committed = stream->Commit(0);
  const auto end = std::chrono::steady_clock::now();
  stream->Release();
  if (st != VAV::StatusSuccess || closed != VAV::StatusSuccess || FAILED(committed)) {
    std::fprintf(stderr, "mp4mux: multiplexing failed (status %d)\n", st != VAV::StatusSuccess ? st : closed);
    return 1;
  }
  const double seconds = std::chrono::duration<double>(end - start).count();
  std::printf("input %zu bytes, output %llu bytes, %u fragments, %.3f s\n", inputBytes,
              static_cast<unsigned long long>(bytes), muxer->FragmentsWritten(), seconds);
  // 50,000,000 bytes in 0.5 s print as MBps=100.0; the tiny substitute avoids dividing by zero.
  std::printf("MBps=%.1f bytes=%llu\n", bytes / 1e6 / (seconds > 0 ? seconds : 1e-9),
              static_cast<unsigned long long>(bytes));
  return 0;
}
