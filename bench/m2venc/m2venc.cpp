// m2venc: encodes a raw planar or Y4M file to an MPEG-2 video elementary
// stream with the encoder directly, and prints its speed and bit rate.
//
//   m2venc [options] INPUT OUTPUT.m2v
//   INPUT: a .y4m file, or raw planar with --size WxH --rate N/D --chroma 420|422
//   --bitrate BPS --gop N --key-distance M --rate-control 1|2|3
//   --search-method N --profile P --level L --interlace -1|0|2|3 --threads N
//   --field-pictures 0|1 (frame or field pictures)
//   --read-ahead (frames are read on a thread of its own, the first while the
//   encoder is set up, the next while it codes, as a host's upstream filter
//   delivers; off by default)
// Each frame comes in with one read, with the next frame's header when it is
// the plain "FRAME" line; a last frame cut short is dropped, and said so.
// The coded pictures are written on a thread of their own, as a host hands
// them to its downstream filter, while the coder goes on.
// The last line printed is "fps=F kbps=K frames=N".
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "vav/memory_allocator.h"
#include "vav/video_data.h"
#include "video_encoder/mpeg2_encoder.h"

namespace {

struct Options {
  int width = 0, height = 0;
  int rateN = 0, rateD = 1;
  int chroma = 420;
  int interlace = -1;  // -1: from the input (Y4M) or the encoder's default
  long long bitrate = -1;
  int gop = -1, keyDistance = -1, rateControl = -1, searchMethod = -1;
  int quantiser = 0;  // fixed quantiser for every picture type (rate control 2)
  int profile = -1, level = -1, threads = -1, fieldPictures = -1;
  bool readAhead = false;
  std::string input, output;
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr, "m2venc: %s\n", why);
  std::fprintf(stderr,
               "usage: m2venc [options] INPUT OUTPUT.m2v\n"
               "  INPUT .y4m, or raw planar with --size WxH --rate N/D --chroma 420|422\n"
               "  --bitrate BPS --gop N --key-distance M --rate-control 1|2|3 --search-method N\n"
               "  --profile P --level L --interlace -1|0|2|3 --threads N --field-pictures 0|1\n"
               "  --read-ahead --quantiser Q (rate control 2 with Q for every picture type)\n");
  std::exit(2);
}

int ToInt(const char* s, const char* what) {
  char* end = nullptr;
  const long v = std::strtol(s, &end, 10);
  if (!end || *end || end == s || v < -1000000000L || v > 2000000000L) Usage(what);
  return static_cast<int>(v);
}

Options Parse(int argc, char** argv) {
  Options o;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Usage(("missing value for " + a).c_str());
      return argv[++i];
    };
    if (a == "--size") {
      if (std::sscanf(value(), "%dx%d", &o.width, &o.height) != 2) Usage("bad --size");
    } else if (a == "--rate") {
      const char* v = value();
      if (std::sscanf(v, "%d/%d", &o.rateN, &o.rateD) < 1) Usage("bad --rate");
    } else if (a == "--chroma") {
      o.chroma = ToInt(value(), "bad --chroma");
    } else if (a == "--bitrate") {
      o.bitrate = std::atoll(value());
    } else if (a == "--gop") {
      o.gop = ToInt(value(), "bad --gop");
    } else if (a == "--key-distance") {
      o.keyDistance = ToInt(value(), "bad --key-distance");
    } else if (a == "--rate-control") {
      o.rateControl = ToInt(value(), "bad --rate-control");
    } else if (a == "--quantiser") {
      o.quantiser = ToInt(value(), "bad --quantiser");
    } else if (a == "--search-method") {
      o.searchMethod = ToInt(value(), "bad --search-method");
    } else if (a == "--profile") {
      o.profile = ToInt(value(), "bad --profile");
    } else if (a == "--level") {
      o.level = ToInt(value(), "bad --level");
    } else if (a == "--interlace") {
      o.interlace = ToInt(value(), "bad --interlace");
    } else if (a == "--threads") {
      o.threads = ToInt(value(), "bad --threads");
    } else if (a == "--field-pictures") {
      o.fieldPictures = ToInt(value(), "bad --field-pictures");
    } else if (a == "--read-ahead") {
      o.readAhead = true;
    } else if (a.size() > 1 && a[0] == '-') {
      Usage(("unknown option " + a).c_str());
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2) Usage("need INPUT and OUTPUT");
  o.input = positional[0];
  o.output = positional[1];
  return o;
}

bool EndsWith(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Fills the parts in order from the file, across short reads (a pipe); the
// bytes read, fewer only at the end of the input or on an error. The parts
// are used up on the way.
size_t ReadFull(int fd, iovec* parts, int count) {
  size_t total = 0;
  while (count > 0) {
    const ssize_t n = ::readv(fd, parts, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    // The parts filled are done; the first one left goes on where it stopped.
    size_t left = static_cast<size_t>(n);
    for (; count > 0 && left >= parts->iov_len; --count, ++parts) left -= parts->iov_len;
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
  return total;
}

// One line of at most `size - 1` bytes into `line` (without its newline),
// a byte at a time so nothing after it is taken from the file.
enum class Line { Read, End, TooLong };
Line ReadLine(int fd, char* line, size_t size, size_t have = 0) {
  while (have + 1 < size) {
    char c = 0;
    iovec part{&c, 1};
    if (ReadFull(fd, &part, 1) != 1) return Line::End;
    if (c == '\n') {
      line[have] = 0;
      return Line::Read;
    }
    line[have++] = c;
  }
  return Line::TooLong;
}

// Reads the Y4M stream header into the options; false when it is not one we take.
bool ReadY4mHeader(int fd, Options& o) {
  char line[512];
  if (ReadLine(fd, line, sizeof line) != Line::Read || std::strncmp(line, "YUV4MPEG2", 9) != 0) return false;
  int y4mInterlace = 0;
  for (char* tok = std::strtok(line + 9, " "); tok; tok = std::strtok(nullptr, " ")) {
    switch (tok[0]) {
      case 'W': o.width = std::atoi(tok + 1); break;
      case 'H': o.height = std::atoi(tok + 1); break;
      case 'F': std::sscanf(tok + 1, "%d:%d", &o.rateN, &o.rateD); break;
      case 'I': y4mInterlace = tok[1] == 't' ? 2 : tok[1] == 'b' ? 3 : 0; break;
      case 'C':
        if (std::strncmp(tok + 1, "420", 3) == 0) {
          o.chroma = 420;
        } else if (std::strncmp(tok + 1, "422", 3) == 0) {
          o.chroma = 422;
        } else {
          return false;
        }
        break;
      default: break;
    }
  }
  if (o.interlace == -1) o.interlace = y4mInterlace;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  const int in = ::open(o.input.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) Usage(("cannot open " + o.input).c_str());
  const bool y4m = EndsWith(o.input, ".y4m");
  if (y4m && !ReadY4mHeader(in, o)) Usage("not a 4:2:0/4:2:2 Y4M file");
  if (o.width < 1 || o.height < 1 || o.rateN < 1 || o.rateD < 1) Usage("size and rate needed (--size, --rate)");
  if (o.chroma != 420 && o.chroma != 422) Usage("--chroma must be 420 or 422");

  VAV::StravenneParams params;
  params.format.width = o.width;
  params.format.height = o.height;
  params.format.colorFormat = o.chroma == 420 ? 5 : 6;
  params.format.frameRate = static_cast<double>(o.rateN) / o.rateD;
  if (o.interlace >= 0) params.format.interlace = o.interlace;
  if (o.bitrate >= 0) params.format.bitRate = static_cast<int32_t>(std::min<long long>(o.bitrate, 2147483647));
  if (o.gop > 0) params.gopSize = o.gop;
  if (o.keyDistance > 0) params.ipDistance = o.keyDistance;
  if (o.rateControl > 0) params.rateControl = o.rateControl;
  if (o.quantiser > 0) {
    params.rateControl = VAV::RateUnrestricted;
    for (auto& q : params.fixedQuantiser) q = o.quantiser;
  }
  if (o.searchMethod > 0) params.searchMethod = o.searchMethod;
  if (o.profile > 0) params.profile = static_cast<uint32_t>(o.profile);
  if (o.level > 0) params.level = static_cast<uint32_t>(o.level);
  if (o.threads >= 0) params.threadCount = static_cast<uint32_t>(o.threads);
  if (o.fieldPictures >= 0) params.fieldPictures = o.fieldPictures;
  params.format.aspectX = o.width;  // square samples unless told otherwise
  params.format.aspectY = o.height;

  // Two pictures with read-ahead: one read while the other is coded. Each
  // lies in one block, its planes one after the other as in the file, so a
  // frame comes in with one read; its rows are the encoder's own when the
  // size is a whole number of macroblocks, and it need not copy the picture
  // it codes at once.
  const int cw = (o.width + 1) / 2;
  const int ch = o.chroma == 420 ? (o.height + 1) / 2 : o.height;
  const int pw[3] = {o.width, cw, cw}, ph[3] = {o.height, ch, ch};
  const size_t planeBytes[3] = {static_cast<size_t>(pw[0]) * ph[0], static_cast<size_t>(pw[1]) * ph[1],
                                static_cast<size_t>(pw[2]) * ph[2]};
  const size_t frameBytes = planeBytes[0] + planeBytes[1] + planeBytes[2];
  VAV::VideoData pictures[2];
  std::unique_ptr<uint8_t[], VAV::BlockDeleter> images[2];
  for (int i = 0; i < 2; ++i) {
    images[i].reset(static_cast<uint8_t*>(VAV::AllocateBlock(frameBytes)));
    if (!images[i] || pictures[i].SetupFormat(o.width, o.height, params.format.colorFormat, 0, 0) != VAV::StatusSuccess) {
      return 1;
    }
    uint8_t* plane = images[i].get();
    for (int p = 0; p < 3; ++p) {
      if (pictures[i].SetPlaneAddress(plane, p) != VAV::StatusSuccess ||
          pictures[i].SetPlaneStride(pw[p], p) != VAV::StatusSuccess) {
        return 1;
      }
      plane += planeBytes[p];
    }
    // The block as the picture's data, its planes left where they are.
    if (pictures[i].MediaData::AttachBuffer(images[i].get(), static_cast<uint32_t>(frameBytes)) != VAV::StatusSuccess) {
      return 1;
    }
  }
  // Y4M: the bytes of the next frame's header read with the frame before
  // (the plain "FRAME\n" needs no read of its own).
  char header[256];
  size_t headerHave = 0;
  bool truncated = false;
  // The next frame into `picture`; false at the end of the input. A last
  // frame cut short is dropped, and said so.
  auto readFrame = [&](VAV::VideoData& picture) -> bool {
    constexpr size_t kTag = 6;  // "FRAME\n"
    if (y4m) {
      if (headerHave < kTag) {
        iovec part{header + headerHave, kTag - headerHave};
        headerHave += ReadFull(in, &part, 1);
        if (headerHave == 0) return false;
      }
      if (headerHave < 5 || std::strncmp(header, "FRAME", 5) != 0) Usage("bad Y4M frame header");
      // Parameters after the tag run to the end of the line.
      if (headerHave < kTag || header[5] != '\n') {
        const Line line = headerHave < kTag ? Line::End : ReadLine(in, header, sizeof header, headerHave);
        if (line == Line::TooLong) Usage("bad Y4M frame header");
        if (line == Line::End) {
          truncated = true;
          return false;
        }
      }
      headerHave = 0;
    }
    iovec parts[2] = {{images[&picture - pictures].get(), frameBytes}, {header, y4m ? kTag : 0}};
    const size_t got = ReadFull(in, parts, 2);
    if (got < frameBytes) {
      truncated = truncated || got > 0 || y4m;
      return false;
    }
    headerHave = got - frameBytes;
    return true;
  };

  // With read-ahead the reader starts before the encoder is set up, as an
  // upstream filter delivers its first picture while the encoder gets ready.
  // Picture n % 2 is full when the reader has read frame n into it and the
  // coder has not yet taken it; `last` is the count read once the input ends.
  std::mutex lock;
  std::condition_variable changed;
  bool full[2] = {false, false};
  long last = -1;
  std::thread reader;
  if (o.readAhead) {
    reader = std::thread([&] {
      for (long n = 0;; ++n) {
        const int i = static_cast<int>(n & 1);
        {
          std::unique_lock<std::mutex> l(lock);
          changed.wait(l, [&] { return !full[i]; });
        }
        const bool read = readFrame(pictures[i]);
        {
          std::lock_guard<std::mutex> l(lock);
          if (read) full[i] = true; else last = n;
        }
        changed.notify_all();
        if (!read) return;
      }
    });
  }

  // The coded pictures go to the file on a thread of their own, as a host
  // hands them to its downstream filter: the coder goes on with the next
  // pictures while some are written. Buffers (made once the encoder says how
  // large) cycle between the two. The file is opened here, and the
  // writer empties it while the encoder is set up: truncating an earlier
  // output of the same name took milliseconds.
  const int fd = ::open(o.output.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  FILE* dst = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
  if (!dst) Usage(("cannot create " + o.output).c_str());
  std::mutex outLock;
  std::condition_variable outChanged;
  std::deque<VAV::MediaData*> toWrite, spare;
  bool coded = false;  // no more pictures come to be written
  bool writeFailed = false;
  std::thread writer([&] {
    const bool emptied = ::ftruncate(fd, 0) == 0;
    {
      std::lock_guard<std::mutex> l(outLock);
      writeFailed = !emptied;
    }
    for (;;) {
      VAV::MediaData* next = nullptr;
      {
        std::unique_lock<std::mutex> l(outLock);
        outChanged.wait(l, [&] { return coded || !toWrite.empty(); });
        if (toWrite.empty()) return;
        next = toWrite.front();
        toWrite.pop_front();
      }
      const bool ok = std::fwrite(next->DataStart(), 1, next->DataLength(), dst) == next->DataLength();
      {
        std::lock_guard<std::mutex> l(outLock);
        writeFailed = writeFailed || !ok;
        spare.push_back(next);
      }
      outChanged.notify_all();
    }
  });

  VAV::MPEG2VideoEncoder* encoder = VAV::CreateMPEG2VideoEncoder();
  if (!encoder) std::exit(1);
  const VAV::eVAV_Status st = encoder->SetupWithDcPrecision(&params, -1);
  if (st != VAV::StatusSuccess) {
    const char* why = encoder->Encoder()->SetupReport().reason;
    std::fprintf(stderr, "m2venc: set-up refused (%d)%s%s\n", st, why[0] ? ": " : "", why);
    std::exit(1);
  }
  const VAV::ConformanceReport& report = encoder->Encoder()->SetupReport();
  for (const std::string& note : report.notes) std::fprintf(stderr, "m2venc: %s\n", note.c_str());
  VAV::StravenneParams effective;
  if (const VAV::eVAV_Status reported = encoder->ReportParams(&effective); reported != VAV::StatusSuccess) {
    std::fprintf(stderr, "m2venc: the encoder reports no parameters (%d)\n", reported);
    std::exit(1);
  }

  const uint32_t outCapacity = std::max<uint32_t>(effective.suggestedOutputSize, 4 * effective.suggestedInputSize);
  std::unique_ptr<VAV::MediaData> outs[3];
  {
    std::lock_guard<std::mutex> l(outLock);
    for (auto& out : outs) {
      out = std::make_unique<VAV::MediaData>(outCapacity);
      spare.push_back(out.get());
    }
  }

  double seconds = 0;
  uint64_t bytes = 0;
  long frames = 0;
  // The coder appends pictures to one buffer and hands it to the writer
  // once it holds kHandOver bytes, as a file writer buffers its output: at
  // low rates a wake-up of the writer and a write per picture cost more than
  // the writing (and large writes make the file's cache cheaper to fill).
  // A buffer holds several times kHandOver plus any picture.
  constexpr uint32_t kHandOver = 64 * 1024;
  VAV::MediaData* filling = nullptr;
  auto handOver = [&] {
    if (!filling) return;
    {
      std::lock_guard<std::mutex> l(outLock);
      (filling->DataLength() ? toWrite : spare).push_back(filling);
    }
    outChanged.notify_all();
    filling = nullptr;
  };
  auto encodeOne = [&](VAV::MediaData* input) -> VAV::eVAV_Status {
    if (!filling) {
      std::unique_lock<std::mutex> l(outLock);
      outChanged.wait(l, [&] { return !spare.empty(); });
      // The buffer written last: its pages are in memory and in the cache,
      // where one not used for a while may not be touched yet.
      filling = spare.back();
      spare.pop_back();
      l.unlock();
      static_cast<void>(filling->Clear());  // cannot fail
    }
    const uint32_t before = filling->DataLength();
    const auto t0 = std::chrono::steady_clock::now();
    const VAV::eVAV_Status s = encoder->ProcessFrame(input, filling);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (const char* warning = encoder->Encoder()->TakeBufferWarning(); warning[0])
      std::fprintf(stderr, "m2venc: warning: %s\n", warning);
    bytes += filling->DataLength() - before;
    if (filling->DataLength() >= kHandOver) handOver();
    return s;
  };
  auto encodePicture = [&](VAV::VideoData& picture) {
    picture.SetTimeRange(frames / params.format.frameRate, -1);
    ++frames;
    VAV::eVAV_Status s = picture.SetDataLength(picture.ImageSize());
    if (s == VAV::StatusSuccess) s = encodeOne(&picture);
    if (s != VAV::StatusSuccess) {
      std::fprintf(stderr, "m2venc: frame %ld failed (%d)\n", frames, s);
      std::exit(1);
    }
  };

  if (!o.readAhead) {
    while (readFrame(pictures[0])) encodePicture(pictures[0]);
  } else {
    for (long n = 0;; ++n) {
      const int i = static_cast<int>(n & 1);
      {
        std::unique_lock<std::mutex> l(lock);
        changed.wait(l, [&] { return full[i] || last == n; });
        if (!full[i]) break;
      }
      encodePicture(pictures[i]);
      {
        std::lock_guard<std::mutex> l(lock);
        full[i] = false;
      }
      changed.notify_all();
    }
    reader.join();
  }
  while (encodeOne(nullptr) == VAV::StatusSuccess) {
  }
  if (const std::string summary = encoder->Encoder()->BufferSummary(); !summary.empty())
    std::fprintf(stderr, "m2venc: warning: %s\n", summary.c_str());
  handOver();
  {
    std::lock_guard<std::mutex> l(outLock);
    coded = true;
  }
  outChanged.notify_all();
  writer.join();
  if (std::fclose(dst) != 0 || writeFailed) {
    std::fprintf(stderr, "m2venc: cannot write %s\n", o.output.c_str());
    return 1;
  }
  ::close(in);
  if (truncated) std::fprintf(stderr, "m2venc: the last frame is cut short; dropped\n");
  static_cast<void>(encoder->Shutdown());  // the output is written and closed: nothing left to lose
  delete encoder;

  const double rate = static_cast<double>(o.rateN) / o.rateD;
  const double kbps = frames ? bytes * 8.0 * rate / frames / 1000.0 : 0.0;
  const double fps = seconds > 0 ? frames / seconds : 0.0;
  std::printf("fps=%.2f kbps=%.1f frames=%ld\n", fps, kbps, frames);
  return 0;
}
