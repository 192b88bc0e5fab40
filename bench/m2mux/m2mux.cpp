// m2mux: multiplexes elementary streams into a PES, program, transport or
// timestamped transport stream and prints the throughput.
//   m2mux --type pes|ps|ts|tts [--video FILE.m2v] [--audio FILE.mp2|.mp3]
//         [--ac3 FILE.ac3] [--lpcm FILE.wav] OUTPUT
// The last line printed is "MBps=X bytes=N" (output bytes per second of
// multiplexing, in millions, and the output size). What the multiplexer says
// about the run (a track left out, units late) goes to stderr.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "com/streams.h"
#include "es_split.h"
#include "win32/hresult.h"

namespace {

// Returns the exit status, so a caller can end with one statement; 2 marks a bad command line,
// while a run that fails ends with 1.
int Usage() {
  std::fprintf(stderr,
               "usage: m2mux --type pes|ps|ts|tts [--video FILE.m2v] [--audio FILE.mp2|.mp3] "
               "[--ac3 FILE.ac3] [--lpcm FILE.wav] OUTPUT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string type, video, audio, ac3, lpcm, output;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the argument after the option and moves i onto it, so the loop does not read it again
    // as an option or as OUTPUT. False when the option comes last.
    auto value = [&](std::string* v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    bool ok = true;
    if (a == "--type") ok = value(&type);
    else if (a == "--video") ok = value(&video);
    else if (a == "--audio") ok = value(&audio);
    else if (a == "--ac3") ok = value(&ac3);
    else if (a == "--lpcm") ok = value(&lpcm);
    else if (!a.empty() && a[0] != '-' && output.empty()) output = a;
    else ok = false;
    if (!ok) return Usage();
  }
  // Has no initial value: each branch below sets it or returns, and a missing --type ends in the
  // last one.
  int32_t systemType;
  if (type == "pes") systemType = VAV::SystemTypePes;
  else if (type == "ps") systemType = VAV::SystemTypeProgram;
  else if (type == "ts") systemType = VAV::SystemTypeTransport;
  else if (type == "tts") systemType = VAV::SystemTypeTimestamped;
  else return Usage();
  if (output.empty() || (video.empty() && audio.empty() && ac3.empty() && lpcm.empty())) return Usage();

  std::vector<m2split::Track> tracks;
  // The tracks only point into these mappings, so the mappings must stay until Feed has returned.
  std::vector<std::unique_ptr<m2split::MappedFile>> files;
  size_t inputBytes = 0;
  // An option not given counts as loaded, so the chain of calls below goes on to the next one.
  auto load = [&](const std::string& path, auto split) {
    if (path.empty()) return true;
    files.push_back(std::make_unique<m2split::MappedFile>(path));
    // The mapping is on the heap behind its pointer, so neither this reference nor the track's
    // view moves when the vector grows.
    const m2split::MappedFile& f = *files.back();
    // An empty file passes this test and is left to the splitter to judge.
    if (!f.ok()) {
      std::fprintf(stderr, "m2mux: cannot read %s\n", path.c_str());
      return false;
    }
    m2split::Track t;
    std::string error;
    if (!split(f.data(), f.size(), &t, &error)) {
      std::fprintf(stderr, "m2mux: %s: %s\n", path.c_str(), error.c_str());
      return false;
    }
    inputBytes += t.Size();
    std::printf("%s: %zu units, %zu bytes\n", path.c_str(), t.units.size(), t.Size());
    tracks.push_back(std::move(t));
    return true;
  };
  // All tracks start at the same presentation time, which keeps them in step with each other.
  const double t0 = 1.0;
  using m2split::Track;
  if (!load(video, [&](const uint8_t* d, size_t n, Track* t, std::string* e) {
        return m2split::SplitMpeg2VideoView(d, n, t0, t, e);
      }) ||
      !load(audio, [&](const uint8_t* d, size_t n, Track* t, std::string* e) {
        return m2split::SplitMpegAudioView(d, n, t0, t, e);
      }) ||
      !load(ac3, [&](const uint8_t* d, size_t n, Track* t, std::string* e) {
        return m2split::SplitAc3View(d, n, t0, t, e);
      }) ||
      !load(lpcm, [&](const uint8_t* d, size_t n, Track* t, std::string* e) {
        // 3840 bytes are 960 samples of 4 bytes (16-bit stereo), or 20 ms at 48 kHz.
        return m2split::SplitWavView(d, n, t0, 3840, t, e);
      })) {
    return 1;
  }

  IStream* stream = nullptr;
  if (FAILED(vav::com::CreateFileStream(output, true, &stream))) {
    std::fprintf(stderr, "m2mux: cannot create %s\n", output.c_str());
    return 1;
  }
  KLD::CIStreamWriter writer;
  VAV::MPEG2Muxer muxer;
  m2split::MuxSetup setup;
  // Mapping and splitting are done by now, so the time covers set-up, feeding, shutdown and
  // commit.
  const auto start = std::chrono::steady_clock::now();
  VAV::eVAV_Status st = writer.Setup(stream);
  if (st == VAV::StatusSuccess) {
    // The records point into the formats held by setup, so setup has to outlive the muxer's use of
    // them.
    m2split::Describe(tracks, systemType, &writer, &setup);
    st = muxer.Setup(&setup.params);
  }
  if (st == VAV::StatusSuccess) st = m2split::Feed(muxer, tracks);
  // What the multiplexer has to say about the run (a track left out, a
  // stream it could not carry on time).
  for (std::string note; muxer.TakeNote(&note);) std::fprintf(stderr, "m2mux: %s\n", note.c_str());
  const uint64_t bytes = writer.Position();
  // Both shutdowns run after a failure too; st keeps the earliest error, and the writer's own is
  // reported only when st holds none.
  const VAV::eVAV_Status shut = muxer.Shutdown();
  if (st == VAV::StatusSuccess) st = shut;
  const VAV::eVAV_Status closed = writer.Shutdown();
  stream->Commit(0);
  const auto end = std::chrono::steady_clock::now();
  stream->Release();
  if (st != VAV::StatusSuccess || closed != VAV::StatusSuccess) {
    std::fprintf(stderr, "m2mux: multiplexing failed (status %d)\n", st != VAV::StatusSuccess ? st : closed);
    return 1;
  }
  const double seconds = std::chrono::duration<double>(end - start).count();
  std::printf("input %zu bytes, output %llu bytes, %.3f s\n", inputBytes, static_cast<unsigned long long>(bytes),
              seconds);
  std::printf("MBps=%.1f bytes=%llu\n", bytes / 1e6 / (seconds > 0 ? seconds : 1e-9),
              static_cast<unsigned long long>(bytes));
  return 0;
}
