// mpaenc: encodes a 16-bit PCM WAV file with the MPEG audio encoder core and
// prints the speed as a multiple of real time. A measuring tool.
//
//   mpaenc [--layer 1|2|3] [--bitrate BPS] [--mode stereo|joint|ms|dual|mono] [--vbr] [--ratio] INPUT.wav OUTPUT
//
// Defaults are the encoder filter's: Layer II, 224000 bit/s, stereo (mono for
// one channel). "joint" asks for intensity coding (Layers I/II); the encoder
// never writes dual-channel frames, so "dual" codes plain stereo. "mono" mixes
// a stereo input down to one channel first. The PCM is read in place (a
// little-endian host, as the x86 builds are); multichannel WAV order (the LFE
// fourth) is moved to the core's (the LFE last) as the codec class does. The
// stream ends once every input sample is inside it, the encoder delay included.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vav/audio_codec.h"
#include "vav/mpa/mpaenc.h"

namespace {

struct Wav {
  int channels = 0, rate = 0;
  std::uint32_t mask = 0;                 // speaker mask (WAVE_FORMAT_EXTENSIBLE), 0 without
  std::vector<unsigned char> bytes;   // the whole file
  const std::int16_t* samples = nullptr;  // its data chunk (little-endian host)
  std::size_t count = 0;                  // samples in the data chunk
  std::vector<std::int16_t> mono;         // the data mixed down, when asked
  std::vector<std::int16_t> reordered;    // the data in the core's channel order, when it differs
};

std::uint32_t Le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24; }
std::uint16_t Le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

bool ReadWav(const char* path, Wav* w, std::string* err) {
  FILE* f = std::fopen(path, "rb");
  if (!f) {
    *err = "cannot open input";
    return false;
  }
  std::vector<unsigned char>& data = w->bytes;
  // One read into a buffer of the file's size where the size is known.
  long fileSize = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) {
    fileSize = std::ftell(f);
    std::rewind(f);
  }
  if (fileSize > 0) {
    data.resize(static_cast<size_t>(fileSize));
    data.resize(std::fread(data.data(), 1, data.size(), f));
  } else {
    unsigned char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
  }
  std::fclose(f);
  if (data.size() < 12 || std::memcmp(data.data(), "RIFF", 4) || std::memcmp(data.data() + 8, "WAVE", 4)) {
    *err = "not a RIFF/WAVE file";
    return false;
  }
  size_t pos = 12;
  bool fmt = false;
  while (pos + 8 <= data.size()) {
    const std::uint32_t size = Le32(&data[pos + 4]);
    const size_t body = pos + 8;
    const size_t avail = data.size() - body;
    const size_t len = size > avail ? avail : size;
    if (!std::memcmp(&data[pos], "fmt ", 4) && len >= 16) {
      const int tag = Le16(&data[body]);
      w->channels = Le16(&data[body + 2]);
      w->rate = static_cast<int>(Le32(&data[body + 4]));
      const int bits = Le16(&data[body + 14]);
      if ((tag != 1 && tag != 0xFFFE) || bits != 16 || w->channels < 1) {
        *err = "only 16-bit PCM is supported";
        return false;
      }
      if (tag == 0xFFFE && len >= 24) w->mask = Le32(&data[body + 20]);
      fmt = true;
    } else if (!std::memcmp(&data[pos], "data", 4) && fmt) {
      if (body % 2) {
        *err = "misaligned data chunk";
        return false;
      }
      w->samples = reinterpret_cast<const std::int16_t*>(&data[body]);
      w->count = len / 2;
      return true;
    }
    pos = body + len + (len & 1);
  }
  *err = "no fmt or data chunk";
  return false;
}

int Usage() {
  std::fprintf(stderr, "usage: mpaenc [--layer 1|2|3] [--bitrate BPS] [--mode stereo|joint|ms|dual|mono] [--vbr] [--ratio] INPUT.wav OUTPUT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int layer = 2, bitrate = 224000, vbr = 0, ratio = 0;
  std::string mode;
  std::vector<const char*> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--layer" && i + 1 < argc) {
      layer = std::atoi(argv[++i]);
    } else if (a == "--bitrate" && i + 1 < argc) {
      bitrate = std::atoi(argv[++i]);
    } else if (a == "--mode" && i + 1 < argc) {
      mode = argv[++i];
    } else if (a == "--vbr") {
      vbr = 1;
    } else if (a == "--ratio") {
      ratio = 1;
    } else if (a.size() > 1 && a[0] == '-' ) {
      return Usage();
    } else {
      files.push_back(argv[i]);
    }
  }
  if (files.size() != 2) return Usage();
  Wav wav;
  std::string err;
  if (!ReadWav(files[0], &wav, &err)) {
    std::fprintf(stderr, "mpaenc: %s: %s\n", files[0], err.c_str());
    return 1;
  }
  int stereoMode = wav.channels == 1 ? 0 : 1;
  if (mode == "joint") {
    stereoMode = 3;
  } else if (mode == "ms") {
    stereoMode = 2;
  } else if (mode == "mono") {
    stereoMode = 0;
    if (wav.channels == 2) {
      wav.mono.resize(wav.count / 2);
      for (size_t i = 0; i < wav.mono.size(); ++i) {
        wav.mono[i] = static_cast<std::int16_t>((wav.samples[2 * i] + wav.samples[2 * i + 1]) / 2);
      }
      wav.samples = wav.mono.data();
      wav.count = wav.mono.size();
      wav.channels = 1;
    }
  } else if (!mode.empty() && mode != "stereo" && mode != "dual") {
    return Usage();
  }
  const std::int32_t lfeIndex = VAV::Quorvale::LfeInputIndex(wav.mask, wav.channels);
  if (lfeIndex >= 0) {
    wav.reordered.assign(wav.samples, wav.samples + wav.count);
    VAV::Quorvale::MoveLfeLast(wav.reordered.data(), wav.count / wav.channels, wav.channels, lfeIndex);
    wav.samples = wav.reordered.data();
  }
  const std::uint32_t flags = layer == 2 ? VAV::Quorvale::ChannelFlags(wav.mask) : 0;
  size_t size = 0;
  std::int32_t r = VAV::MpaEncInit(nullptr, wav.rate, wav.channels, flags, layer, bitrate / 1000, vbr, stereoMode, ratio, 0,
                                   0, 0, &size);
  if (r != 0) {
    std::fprintf(stderr, "mpaenc: the encoder refuses these settings (result %d)\n", r);
    return 1;
  }
  void* block = std::aligned_alloc(64, (size + 63) & ~size_t{63});
  auto* st = static_cast<VAV::MpaEncState*>(block);
  r = VAV::MpaEncInit(st, wav.rate, wav.channels, flags, layer, bitrate / 1000, vbr, stereoMode, ratio, 0, 0, 0, &size);
  if (r != 0) {
    std::fprintf(stderr, "mpaenc: init failed (result %d)\n", r);
    return 1;
  }
  std::int32_t frameBytes = 0;
  static_cast<void>(VAV::MpaGetFrameBytes(st, &frameBytes));  // refuses only null pointers
  const size_t perFrame = static_cast<size_t>(st->samplesPerFrame) * wav.channels;
  const size_t inputFrames = (wav.count + perFrame - 1) / perFrame;
  const size_t frames = static_cast<size_t>(VAV::MpaFramesToCover(st, static_cast<std::int64_t>(wav.count / wav.channels)));
  std::vector<std::int16_t> last(perFrame, 0);  // the last frame completed with silence, then silence
  if (inputFrames)
    std::memcpy(last.data(), wav.samples + (inputFrames - 1) * perFrame, (wav.count - (inputFrames - 1) * perFrame) * 2);
  const std::vector<std::int16_t> silence(perFrame, 0);
  std::vector<std::uint8_t> out;
  out.reserve(frames * static_cast<size_t>(frameBytes));
  std::int32_t room = 0;
  static_cast<void>(VAV::MpaGetMaxOutputBytes(st, &room));  // refuses only null pointers
  std::vector<std::uint8_t> frame(static_cast<size_t>(room));
  const auto t0 = std::chrono::steady_clock::now();
  for (size_t f = 0; f < frames; ++f) {
    std::int32_t len = 0;
    const std::int16_t* in = f + 1 < inputFrames ? wav.samples + f * perFrame : f + 1 == inputFrames ? last.data() : silence.data();
    r = VAV::MpaEncGetFrame(in, &len, frame.data(), st);
    if (r != 0) {
      std::fprintf(stderr, "mpaenc: frame %zu failed (result %d)\n", f, r);
      return 1;
    }
    out.insert(out.end(), frame.begin(), frame.begin() + len);
  }
  std::int32_t tail = 0;
  r = VAV::MpaEncFlush(frame.data(), &tail, st);
  if (r != 0) {
    std::fprintf(stderr, "mpaenc: the end of the stream failed (result %d)\n", r);
    return 1;
  }
  out.insert(out.end(), frame.begin(), frame.begin() + tail);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  static_cast<void>(VAV::MpaEncClose(st));  // releases nothing, always succeeds
  std::free(block);
  FILE* o = std::fopen(files[1], "wb");
  const size_t written = out.size();
  if (!o || std::fwrite(out.data(), 1, written, o) != written || std::fclose(o) != 0) {
    std::fprintf(stderr, "mpaenc: cannot write %s\n", files[1]);
    return 1;
  }
  const double audio = static_cast<double>(wav.count / wav.channels) / wav.rate;
  std::printf("input: %d Hz, %d channels, %.2f s; output: %zu bytes\n", wav.rate, wav.channels, audio, written);
  std::printf("speed=%.1fx kbps=%d frames=%zu\n", secs > 0 ? audio / secs : 0.0, bitrate / 1000, frames);
  return 0;
}
