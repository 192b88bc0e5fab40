/*
 * Builds test PCM, drives the encoder core over it, and checks the resulting stream in two ways:
 * through command-line decoders and through a bit-level frame parser. A typical path runs from
 * MakeSignal or Tone through Encoder::encode to a decoder, whose PCM goes to Snr or, after
 * LowPass, to SnrF. The other path hands the same bytes to ParseStream, which calls ParseFrame at
 * each frame start and feeds KeepsHeaderRate. The parser works from its own tables and a
 * sticky-error bit reader, and stores both the read and the computed CRC for the caller to
 * compare.
 */
#include "mpa_test_util.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <utility>

namespace mpatest {

// The first index is the header's id bit, so the lower-rate family comes first. Bitrate index 15
// and sampling index 3 have no column; ParseFrame rejects them before it looks anything up.
const int kStdKbps[2][3][15] = {
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}}};
const int kStdRates[2][3] = {{22050, 24000, 16000}, {44100, 48000, 32000}};

Encoder::Encoder(const EncodeParams& p) {
  channels = p.channels;
  // Initialisation takes two passes: this call gets a null state and only has to report the block
  // size, and the second call sets up the allocated block with the same arguments. If this one
  // fails, st stays null and encode returns an empty stream.
  init_result = VAV::MpaEncInit(nullptr, p.rate, p.channels, p.flags, p.layer, p.kbps, p.vbr, p.stereoMode, p.ratio, p.mpeg1Syntax,
                                p.matrix, p.lfeDirect, &size);
  if (init_result != 0) return;
  // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up to
  // the next 64: 1000 becomes 1024.
  st = static_cast<VAV::MpaEncState*>(std::aligned_alloc(64, (size + 63) & ~std::size_t{63}));
  init_result = VAV::MpaEncInit(st, p.rate, p.channels, p.flags, p.layer, p.kbps, p.vbr, p.stereoMode, p.ratio, p.mpeg1Syntax,
                                p.matrix, p.lfeDirect, &size);
}

// The block comes from aligned_alloc, so free is its match; a null st after a failed size query is
// harmless here.
Encoder::~Encoder() { std::free(st); }

// Any failure yields an empty vector, never a partial stream, and leaves *frames unwritten.
std::vector<std::uint8_t> Encoder::encode(const std::vector<std::int16_t>& pcm, int* frames) {
  std::vector<std::uint8_t> out;
  if (!st) return out;
  const std::size_t per = static_cast<std::size_t>(st->samplesPerFrame) * channels;
  std::vector<std::int16_t> in(pcm);
  // Rounds up to whole frames: with 2304 values per frame, 5000 input values give n = 3, and the
  // resize below pads them with zeros to 6912.
  const std::size_t n = (in.size() + per - 1) / per;
  in.resize(n * per, 0);
  std::int32_t room = 0;
  EXPECT_EQ(VAV::MpaGetMaxOutputBytes(st, &room), 0);
  std::vector<std::uint8_t> frame(room);
  for (std::size_t f = 0; f < n; ++f) {
    std::int32_t len = 0;
    if (VAV::MpaEncGetFrame(&in[f * per], &len, frame.data(), st) != 0) return {};
    // The length is checked before the copy, since a value outside 0..room would build an iterator
    // range beyond the buffer. A length of 0 is accepted and adds nothing.
    if (len < 0 || len > room) return {};
    out.insert(out.end(), frame.begin(), frame.begin() + len);
  }
  // Bytes the encoder still holds come out after the last frame. They join the stream but do not
  // count in *frames.
  std::int32_t tail = 0;
  if (VAV::MpaEncFlush(frame.data(), &tail, st) != 0 || tail < 0 || tail > room) return {};
  out.insert(out.end(), frame.begin(), frame.begin() + tail);
  if (frames) *frames = static_cast<int>(n);
  return out;
}

// Zero-stuffs interleaved PCM by 2^shift.
std::vector<std::int16_t> Stuff(const std::vector<std::int16_t>& x, int channels, int shift) {
  // Whole sample frames move apart, not single values: with two channels and shift 1, {a, b, c, d}
  // becomes {a, b, 0, 0, c, d, 0, 0}.
  const int k = 1 << shift;
  std::vector<std::int16_t> out(x.size() * k, 0);
  for (std::size_t i = 0; i < x.size() / channels; ++i) {
    for (int c = 0; c < channels; ++c) out[(i * k) * channels + c] = x[i * channels + c];
  }
  return out;
}

std::vector<std::int16_t> MakeSignal(int channels, int rate, int samples, unsigned seed, double level) {
  // One generator serves all channels in turn, so each gets different noise while the same seed
  // repeats the whole signal.
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<std::int16_t> out(static_cast<std::size_t>(samples) * channels);
  for (int c = 0; c < channels; ++c) {
    // The first two tones have fixed frequencies, while f3 follows the sampling rate to stay high
    // in the band: at 48000 Hz it is 9120 Hz for channel 0. The offsets by c keep the channels
    // distinct.
    const double f1 = 220.0 * (c + 1) + 31.0 * c, f2 = 1250.0 + 370.0 * c, f3 = 0.19 * rate * (1.0 + 0.07 * c);
    for (int i = 0; i < samples; ++i) {
      const double t = static_cast<double>(i) / rate;
      double v = 0.5 * std::sin(2 * M_PI * f1 * t) + 0.3 * std::sin(2 * M_PI * f2 * t + c) +
                 0.1 * std::sin(2 * M_PI * f3 * t) + 0.02 * noise(rng);
      // The tone amplitudes add up to 0.9, so at level 0.3 the tones peak below 0.27 of full
      // scale. A much higher level leaves less room for the noise before the 16-bit conversion.
      v *= level * 32767.0;
      out[static_cast<std::size_t>(i) * channels + c] = static_cast<std::int16_t>(std::lround(v));
    }
  }
  return out;
}

// freq and amp need an entry for every channel. An amplitude of 1.0 peaks at 32767, the largest
// 16-bit value.
std::vector<std::int16_t> Tone(int channels, int rate, int samples, const std::vector<double>& freq,
                               const std::vector<double>& amp) {
  std::vector<std::int16_t> out(static_cast<std::size_t>(samples) * channels);
  for (int c = 0; c < channels; ++c) {
    for (int i = 0; i < samples; ++i) {
      const double v = amp[c] * 32767.0 * std::sin(2 * M_PI * freq[c] * i / rate);
      out[static_cast<std::size_t>(i) * channels + c] = static_cast<std::int16_t>(std::lround(v));
    }
  }
  return out;
}

namespace {

// Creates an empty file with a unique name and returns its path, or an empty string on failure.
// The file stays on disk to reserve the name, so the caller must remove it.
std::string TempPath(const char* suffix) {
  const char* dir = std::getenv("TMPDIR");
  std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/mpatestXXXXXX" + suffix;
  // mkstemps overwrites the six X characters in place, so it needs a writable, null-terminated
  // copy; the suffix length tells it where they end.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  const int fd = mkstemps(buf.data(), static_cast<int>(std::strlen(suffix)));
  if (fd < 0) return {};
  close(fd);
  return buf.data();
}

// A file that can't be opened reads as an empty string, just like an empty file.
std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Sends the stream through a decoder process by way of three temporary files. Success means a
// silent decoder as well as a zero exit status: whatever ends up in d.log makes the result not ok.
Decoded Run(const std::vector<std::uint8_t>& stream, int channels, bool ffmpeg) {
  Decoded d;
  d.channels = channels;
  const std::string in = TempPath(".mp2"), out = TempPath(".raw"), err = TempPath(".log");
  {
    // The inner scope closes the file, which flushes it, before the decoder starts reading.
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
  }
  std::string cmd;
  if (ffmpeg) {
    // The error log level keeps normal output quiet, so whatever is left in the log is a
    // complaint. crccheck+explode turns a CRC mismatch into an error, and -y is needed because
    // TempPath has already created the output file.
    cmd = "ffmpeg -nostdin -v error -err_detect crccheck+explode -f mp3 -i '" + in + "' -f s16le -acodec pcm_s16le -y '" +
          out + "' 2>'" + err + "'";
  } else {
    // With -s the samples go to standard output, so messages must be kept apart on standard error.
    cmd = "mpg123 -s '" + in + "' >'" + out + "' 2>'" + err + "'";
  }
  const int rc = std::system(cmd.c_str());
  std::string log = ReadFile(err);
  const std::string raw = ReadFile(out);
  // Integer division drops an odd last byte: 5 bytes give 2 samples.
  d.pcm.resize(raw.size() / 2);
  std::memcpy(d.pcm.data(), raw.data(), d.pcm.size() * 2);
  if (ffmpeg) {
    d.log = log;
  } else {
    // mpg123 prints its banner; only complaints count.
    std::istringstream ls(log);
    std::string line;
    while (std::getline(ls, line)) {
      // Leaving out the first letter matches both capitalised and lower-case spellings, as in
      // "Error" and "error".
      if (line.find("rror") != std::string::npos || line.find("arning") != std::string::npos ||
          line.find("Skipped") != std::string::npos || line.find("Note") != std::string::npos ||
          line.find("bad") != std::string::npos) {
        d.log += line + "\n";
      }
    }
  }
  // Catches a decoder that fails without a message. On POSIX systems rc is a wait status, so exit
  // code 1 shows up as 256.
  if (rc != 0) d.log += "exit status " + std::to_string(rc) + "\n";
  d.ok = d.log.empty();
  std::remove(in.c_str());
  std::remove(out.c_str());
  std::remove(err.c_str());
  return d;
}

}  // namespace

Decoded DecodeFfmpeg(const std::vector<std::uint8_t>& stream, int channels) { return Run(stream, channels, true); }
Decoded DecodeMpg123(const std::vector<std::uint8_t>& stream, int channels) { return Run(stream, channels, false); }

// The filter is centred on each sample, so output i lines up with input i and adds no delay.
// Samples outside the signal count as zero, which makes the first and last 255 outputs inexact;
// leave them out of a comparison.
std::vector<double> LowPass(const std::vector<std::int16_t>& pcm, int channels, int ch, double cutoff, double gain) {
  const int taps = 511, half = taps / 2;
  std::vector<double> h(taps);
  double sum = 0;
  for (int i = 0; i < taps; ++i) {
    const double m = i - half;
    // The centre tap uses the limit of the sinc, since the formula would divide zero by zero
    // there.
    const double sinc = m == 0 ? 2 * cutoff : std::sin(2 * M_PI * cutoff * m) / (M_PI * m);
    const double w = 0.42 - 0.5 * std::cos(2 * M_PI * i / (taps - 1)) + 0.08 * std::cos(4 * M_PI * i / (taps - 1));
    h[i] = sinc * w;
    sum += h[i];
  }
  const long n = static_cast<long>(pcm.size()) / channels;
  std::vector<double> out(n, 0.0);
  for (long i = 0; i < n; ++i) {
    double acc = 0;
    for (int k = 0; k < taps; ++k) {
      const long j = i + k - half;
      if (j >= 0 && j < n) acc += h[k] * pcm[j * channels + ch];
    }
    // Dividing by the tap sum makes the gain for a constant input exactly `gain`, whatever the
    // window did to the taps.
    out[i] = gain * acc / sum;
  }
  return out;
}

// Computes the full SNR at every lag and keeps the best; on a tie the smaller lag wins. If no lag
// leaves samples to compare, it returns -1e9 with lag 0.
double SnrF(const std::vector<double>& ref, const std::vector<double>& out, int* lagOut, int maxLag, int skip) {
  const long n = static_cast<long>(ref.size());
  double best = -1e9;
  int bestLag = 0;
  for (int lag = 0; lag <= maxLag; ++lag) {
    // Stops at whichever signal ends first: with 10000 reference samples, 9000 output samples,
    // skip 1200 and lag 500, end is min(8800, 8500) = 8500. It never grows with the lag, so the
    // first empty range ends the search.
    const long end = std::min(n - skip, static_cast<long>(out.size()) - lag);
    if (end <= skip) break;
    double s = 0, e = 0;
    for (long i = skip; i < end; ++i) {
      const double d = ref[i] - out[i + lag];
      s += ref[i] * ref[i];
      e += d * d;
    }
    // The floor on the error energy keeps the result finite when both signals are identical.
    const double snr = 10.0 * std::log10(s / std::max(e, 1e-9));
    if (snr > best) {
      best = snr;
      bestLag = lag;
    }
  }
  if (lagOut) *lagOut = bestLag;
  return best;
}

double Snr(const std::vector<std::int16_t>& ref, const std::vector<std::int16_t>& out, int channels, int* lagOut,
           int maxLag, int skip, int minLag) {
  // Delay from channel 0 over a stretch, then the SNR of all channels at that delay.
  const long frames = static_cast<long>(ref.size()) / channels;
  const long outFrames = static_cast<long>(out.size()) / channels;
  // The search window shrinks for short signals: 5000 frames with skip 1200 leave 2600. At zero or
  // below, the search is skipped, the lag stays at minLag, and the empty sums below give minus
  // infinity.
  const long win = std::min<long>(4096, frames - 2 * skip);
  int lag = minLag;
  double best = -1e300;
  for (int l = minLag; l <= maxLag && win > 0; ++l) {
    if (skip + win + l > outFrames) break;
    double e = 0;
    for (long i = skip; i < skip + win; ++i) {
      const double d = ref[i * channels] - out[(i + l) * channels];
      e += d * d;
    }
    // The error is negated so that the smallest one wins; the window has the same length at every
    // lag, so the raw sums compare directly.
    if (-e > best) {
      best = -e;
      lag = l;
    }
  }
  double s = 0, e = 0;
  const long end = std::min(frames - skip, outFrames - lag);
  for (long i = skip; i < end; ++i) {
    for (int c = 0; c < channels; ++c) {
      const double r = ref[i * channels + c], d = r - out[(i + lag) * channels + c];
      s += r * r;
      e += d * d;
    }
  }
  if (lagOut) *lagOut = lag;
  return 10.0 * std::log10(s / std::max(e, 1e-9));
}

// Bits are taken from the top of each byte down. Passing a returned value back as reg continues
// the same CRC over a separate range, which is how ParseFrame jumps over the stored CRC word.
unsigned CrcBits(const std::uint8_t* p, long from, long count, unsigned reg) {
  for (long i = from; i < from + count; ++i) {
    const unsigned bit = (p[i / 8] >> (7 - i % 8)) & 1;
    const unsigned top = (reg >> 15) & 1;
    reg = (reg << 1) & 0xFFFF;
    // From 0xFFFF, a 0 bit shifts to 0xFFFE and, as the top bit was 1, the XOR gives 0x7FFB; a 1
    // bit would leave 0xFFFE.
    if (top ^ bit) reg ^= 0x8005;
  }
  return reg;
}

namespace {

// The standard's tables as this parser knows them.
const auto& kBitrate = kStdKbps;
const auto& kRate = kStdRates;

// Quantisation steps by allocation index (index 0 = nothing) of each row kind.
const std::vector<int> kRowA = {0, 3, 7, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 16383, 32767, 65535};
// Row sizes are powers of two (16, 8 or 4), because NbalOf derives the width of the allocation
// field from them. Adding or removing an entry changes how many bits the parser reads.
const std::vector<int> kRowB = {0, 3, 5, 7, 9, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 65535};
const std::vector<int> kRowC = {0, 3, 5, 7, 9, 15, 31, 65535};
const std::vector<int> kRowD = {0, 3, 5, 65535};
const std::vector<int> kRowE = {0, 3, 5, 9, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 16383, 32767};
const std::vector<int> kRowF = {0, 3, 5, 9, 15, 31, 63, 127};
const std::vector<int> kRowG = {0, 3, 5, 7, 9, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 16383};
const std::vector<int> kRowH = {0, 3, 5, 9, 15, 31, 63, 127};
const std::vector<int> kRowI = {0, 3, 5, 9};

// The rows point at the constant vectors above and are not owned, so a Table can be copied freely.
struct Table {
  int sblimit;
  const std::vector<int>* rows[32];
};

// Fills all 32 rows, though the parser reads only those below sblimit. 'a' and 'b' share their
// rows and differ in sblimit alone, as do 'c' and 'd'; any other letter selects the low-rate
// layout.
Table MakeTable(char which) {
  Table t{};
  for (int sb = 0; sb < 32; ++sb) {
    switch (which) {
      case 'a': case 'b':
        t.sblimit = which == 'a' ? 27 : 30;
        t.rows[sb] = sb < 3 ? &kRowA : sb < 11 ? &kRowB : sb < 23 ? &kRowC : &kRowD;
        break;
      case 'c': case 'd':
        t.sblimit = which == 'c' ? 8 : 12;
        t.rows[sb] = sb < 2 ? &kRowE : &kRowF;
        break;
      default:
        t.sblimit = 30;
        t.rows[sb] = sb < 4 ? &kRowG : sb < 11 ? &kRowH : &kRowI;
    }
  }
  return t;
}

// Finds the smallest n with 2^n at least the row size: 16 entries need 4 bits, 4 entries need 2.
int NbalOf(const std::vector<int>& row) {
  int n = 0;
  while ((1u << n) < row.size()) ++n;
  return n;
}

bool Grouped(int steps) { return steps == 3 || steps == 5 || steps == 9; }
// For grouped steps this is the width of one code holding three samples: 27 combinations fit 5
// bits, 125 fit 7 and 729 fit 10. Otherwise it is the width of a single sample: 7 steps take 3
// bits, 65535 take 16.
int CodeBits(int steps) {
  if (steps == 3) return 5;
  if (steps == 5) return 7;
  if (steps == 9) return 10;
  int n = 0;
  while ((1 << n) < steps + 1) ++n;
  return n;
}

// Reading past the limit returns zero bits and sets `over`, which is never cleared, so parsing
// code can read on and test it once at the end. pos keeps advancing even then.
struct Reader {
  const std::uint8_t* p;
  long limit;  // bits
  long pos = 0;
  bool over = false;
  unsigned get(int n) {
    unsigned v = 0;
    for (int i = 0; i < n; ++i) {
      unsigned bit = 0;
      if (pos < limit) {
        bit = (p[pos / 8] >> (7 - pos % 8)) & 1;
      } else {
        over = true;
      }
      v = (v << 1) | bit;
      ++pos;
    }
    return v;
  }
};

// Index 0 gives 2.0, and every three steps halve the value: 3 gives 1.0, 6 gives 0.5.
double Scalefactor(int idx) { return 2.0 * std::pow(2.0, -idx / 3.0); }

// Reads the three codes of one granule; false on an invalid code.
bool ReadGranule(Reader& r, int steps, int out[3], bool* allOnes) {
  if (Grouped(steps)) {
    const unsigned c = r.get(CodeBits(steps));
    // Some grouped codes have no meaning: for 3 steps, 27 to 31 fit the 5 bits but name no triple.
    if (c >= static_cast<unsigned>(steps * steps * steps)) return false;
    // The code is a base-`steps` number with the first sample as its lowest digit: for 3 steps, 14
    // splits into 2, 1, 1, since 2 + 1*3 + 1*9 = 14.
    out[0] = static_cast<int>(c % steps);
    out[1] = static_cast<int>(c / steps % steps);
    out[2] = static_cast<int>(c / steps / steps);
    return true;
  }
  const int bits = CodeBits(steps);
  for (int i = 0; i < 3; ++i) {
    out[i] = static_cast<int>(r.get(bits));
    // Set before the range check returns, so the caller can tell this cause from other failures.
    // The flag is only ever raised here, never cleared.
    if (out[i] == (1 << bits) - 1) *allOnes = true;
    if (out[i] >= steps) return false;
  }
  return true;
}

// Maps codes to levels symmetric around zero: with 3 steps and scalefactor index 3 (factor 1.0),
// codes 0, 1 and 2 give -2/3, 0 and 2/3.
float Dequant(int code, int steps, int scf) {
  return static_cast<float>(Scalefactor(scf) * (2.0 * code - (steps - 1)) / steps);
}

}  // namespace

ParsedFrame ParseFrame(const std::uint8_t* p, std::size_t n, bool expectMc) {
  ParsedFrame f;
  // Returns a copy of the partly filled frame, so fields read before the error remain available
  // for diagnosis.
  auto fail = [&f](const std::string& e) {
    f.ok = false;
    f.error = e;
    return f;
  };
  if (n < 6) return fail("short");
  Reader r{p, static_cast<long>(n) * 8};
  if (r.get(12) != 0xFFF) return fail("no sync");
  f.id = static_cast<int>(r.get(1));
  const int lay = static_cast<int>(r.get(2));
  f.layer = 4 - lay;
  // The bit is inverted: 0 means a CRC word follows the header.
  f.protection = r.get(1) == 0;
  f.bitrateIndex = static_cast<int>(r.get(4));
  f.samplingIndex = static_cast<int>(r.get(2));
  f.padding = static_cast<int>(r.get(1));
  r.get(1);
  f.mode = static_cast<int>(r.get(2));
  f.modeExt = static_cast<int>(r.get(2));
  r.get(4);
  if (lay == 0 || f.layer == 3) return fail("layer");
  // Must come before the lookups below, as these values have no usable table entry. Index 0 has a
  // rate of 0, from which no frame length follows.
  if (f.bitrateIndex == 0 || f.bitrateIndex == 15 || f.samplingIndex == 3) return fail("header field");
  f.bitrateKbps = kBitrate[f.id][f.layer - 1][f.bitrateIndex];
  f.sampleRate = kRate[f.id][f.samplingIndex];
  f.length = f.layer == 1 ? (12000 * f.bitrateKbps / f.sampleRate + f.padding) * 4
                          : 144000 * f.bitrateKbps / f.sampleRate + f.padding;
  if (static_cast<std::size_t>(f.length) > n) return fail("frame runs past the data");
  // Until here the limit was all available data; now reading into the next frame counts as an
  // overrun.
  r.limit = f.length * 8L;
  if (f.protection) f.crcStored = static_cast<int>(r.get(16));
  f.channels = f.mode == 3 ? 1 : 2;
  const int nch = f.channels;
  long sideEnd = 0;
  if (f.layer == 1) {
    f.sblimit = 32;
    // From the bound upwards, joint stereo sends one allocation and one sample code for both
    // channels: modeExt 0 puts it at subband 4. Other modes have no shared subbands.
    f.bound = f.mode == 1 ? (f.modeExt + 1) * 4 : 32;
    for (int sb = 0; sb < 32; ++sb) {
      for (int ch = 0; ch < (sb < f.bound ? nch : 1); ++ch) {
        f.alloc[ch][sb] = static_cast<int>(r.get(4));
        if (f.alloc[ch][sb] == 15) return fail("allocation 15");
      }
      // Copying the shared allocation lets the scalefactor loop treat both channels alike; each
      // still has its own scalefactor.
      if (sb >= f.bound && nch == 2) f.alloc[1][sb] = f.alloc[0][sb];
    }
    // The CRC-protected side information ends here in Layer I, before the scalefactors. In Layer
    // II it also takes in the scfsi fields.
    sideEnd = r.pos;
    for (int sb = 0; sb < 32; ++sb) {
      for (int ch = 0; ch < nch; ++ch) {
        if (f.alloc[ch][sb]) {
          f.scf[ch][0][sb] = static_cast<int>(r.get(6));
          if (f.scf[ch][0][sb] == 63) return fail("scalefactor 63");
        }
      }
    }
    for (int ch = 0; ch < nch; ++ch) f.samples[ch].assign(12 * 32, 0.0f);
    for (int b = 0; b < 12; ++b) {
      for (int sb = 0; sb < 32; ++sb) {
        for (int ch = 0; ch < (sb < f.bound ? nch : 1); ++ch) {
          const int a = f.alloc[ch][sb];
          if (!a) continue;
          // Allocation 1 means 2-bit codes with 3 steps. The all-ones code equals `steps` and is
          // not a valid sample.
          const int bits = a + 1, steps = (1 << bits) - 1;
          const int code = static_cast<int>(r.get(bits));
          if (code == steps) {
            f.allOnesSample = true;
            return fail("all-ones sample code");
          }
          // Above the bound the single code is stored for both channels, each scaled by its own
          // scalefactor.
          for (int c = ch; c < (sb < f.bound ? ch + 1 : nch); ++c) f.samples[c][b * 32 + sb] = Dequant(code, steps, f.scf[c][0][sb]);
        }
      }
    }
  } else {
    Table t;
    if (f.id == 0) {
      t = MakeTable('l');
    } else {
      // The table depends on the rate per channel. Stereo at 192 kbit/s is 96 per channel: 'a' at
      // 48000 Hz but 'b' at 44100 Hz. Given the rates in kStdKbps, only 32000 Hz at 48 or less per
      // channel reaches the last branch.
      const int per = f.bitrateKbps / (nch == 1 ? 1 : 2);
      const int fs = f.sampleRate;
      if ((fs == 48000 && per >= 56) || (per >= 56 && per <= 80)) {
        t = MakeTable('a');
      } else if (fs != 48000 && per >= 96) {
        t = MakeTable('b');
      } else if (fs != 32000 && per <= 48) {
        t = MakeTable('c');
      } else {
        t = MakeTable('d');
      }
    }
    f.sblimit = t.sblimit;
    // The clamp matters for small tables: modeExt 3 asks for 16, but with sblimit 8 the bound
    // becomes 8 and nothing is shared.
    f.bound = f.mode == 1 ? std::min((f.modeExt + 1) * 4, t.sblimit) : t.sblimit;
    for (int sb = 0; sb < t.sblimit; ++sb) {
      const int nb = NbalOf(*t.rows[sb]);
      for (int ch = 0; ch < (sb < f.bound ? nch : 1); ++ch) {
        f.alloc[ch][sb] = static_cast<int>(r.get(nb));
        if (f.alloc[ch][sb] >= static_cast<int>(t.rows[sb]->size())) return fail("allocation outside the table");
      }
      if (sb >= f.bound && nch == 2) f.alloc[1][sb] = f.alloc[0][sb];
    }
    for (int sb = 0; sb < t.sblimit; ++sb) {
      for (int ch = 0; ch < nch; ++ch) {
        if (f.alloc[ch][sb]) f.scfsi[ch][sb] = static_cast<int>(r.get(2));
      }
    }
    sideEnd = r.pos;
    for (int sb = 0; sb < t.sblimit; ++sb) {
      for (int ch = 0; ch < nch; ++ch) {
        if (!f.alloc[ch][sb]) continue;
        // scf is laid out as [part][subband], so offsets 0, 32 and 64 reach the three parts of one
        // subband.
        int* s = &f.scf[ch][0][sb];
        auto rd = [&]() { return static_cast<int>(r.get(6)); };
        // The selector says which parts share a value: three, two, one or two scalefactors are
        // read for 0 to 3. Each chained assignment reads the stream once.
        switch (f.scfsi[ch][sb]) {
          case 0: s[0] = rd(); s[32] = rd(); s[64] = rd(); break;
          case 1: s[0] = s[32] = rd(); s[64] = rd(); break;
          case 2: s[0] = s[32] = s[64] = rd(); break;
          default: s[0] = rd(); s[32] = s[64] = rd(); break;
        }
        if (s[0] == 63 || s[32] == 63 || s[64] == 63) return fail("scalefactor 63");
      }
    }
    for (int ch = 0; ch < nch; ++ch) f.samples[ch].assign(36 * 32, 0.0f);
    for (int gr = 0; gr < 12; ++gr) {
      for (int sb = 0; sb < t.sblimit; ++sb) {
        for (int ch = 0; ch < (sb < f.bound ? nch : 1); ++ch) {
          const int a = f.alloc[ch][sb];
          if (!a) continue;
          const int steps = (*t.rows[sb])[a];
          int codes[3];
          if (!ReadGranule(r, steps, codes, &f.allOnesSample)) return fail("invalid sample code");
          for (int c = ch; c < (sb < f.bound ? ch + 1 : nch); ++c) {
            for (int i = 0; i < 3; ++i) {
              // Each scalefactor part covers four granules of three samples: granule 5 uses part
              // 1, and its last sample goes to block 17.
              f.samples[c][(3 * gr + i) * 32 + sb] = Dequant(codes[i], steps, f.scf[c][gr / 4][sb]);
            }
          }
        }
      }
    }
    f.dataBits = static_cast<int>(r.pos);
    if (expectMc) {
      if (f.id != 1) return fail("multichannel needs the MPEG-1 syntax");
      f.mc = true;
      const long hdr = r.pos;
      if (r.get(1) != 0) return fail("ext_bit_stream_present");
      f.mcCentre = static_cast<int>(r.get(2));
      f.mcSurround = static_cast<int>(r.get(2));
      f.mcLfe = static_cast<int>(r.get(1));
      r.get(1);  // audio_mix
      f.mcDematrix = static_cast<int>(r.get(2));
      if (r.get(3) != 0) return fail("multilingual channels");
      r.get(4);
      // Covers the 16 extension header bits just read. The CRC continues from `status` further
      // down, leaving out the stored word in between.
      unsigned crc = CrcBits(p, hdr, 16);
      f.mcCrcStored = static_cast<int>(r.get(16));
      const long status = r.pos;
      const int tcSelect = static_cast<int>(r.get(1));
      const int dynCross = static_cast<int>(r.get(1));
      const int prediction = static_cast<int>(r.get(1));
      // These flags change which fields follow, so the parser stops instead of misreading the
      // rest.
      if (!tcSelect || dynCross || prediction) return fail("composite status not handled by this parser");
      const int front = f.mcCentre ? 3 : 2;
      // Packs the layout into one number: centre with mcSurround 2 gives 320, with 3 gives 302,
      // and no centre with 1 gives 210. The layouts not listed below, 200 and 202, have no
      // tc_allocation field; get(0) then returns 0 and passes.
      const int cfg = front * 100 + (f.mcSurround == 3 ? 2 : f.mcSurround * 10);
      int tcBits = 0;
      if (cfg == 320 || cfg == 310) tcBits = 3;
      if (cfg == 300 || cfg == 302 || cfg == 220 || cfg == 210) tcBits = 2;
      if (r.get(tcBits) != 0) return fail("tc_allocation");
      f.mcChannels = (f.mcCentre ? 1 : 0) + (f.mcSurround == 1 ? 1 : f.mcSurround ? 2 : 0);
      if (f.mcLfe) f.lfeAlloc = static_cast<int>(r.get(4));
      int mcScfsi[3][32] = {};
      for (int sb = 0; sb < t.sblimit; ++sb) {
        for (int ch = 0; ch < f.mcChannels; ++ch) {
          f.mcAlloc[ch][sb] = static_cast<int>(r.get(NbalOf(*t.rows[sb])));
          if (f.mcAlloc[ch][sb] >= static_cast<int>(t.rows[sb]->size())) return fail("mc allocation outside the table");
        }
      }
      for (int sb = 0; sb < t.sblimit; ++sb) {
        for (int ch = 0; ch < f.mcChannels; ++ch) {
          if (f.mcAlloc[ch][sb]) mcScfsi[ch][sb] = static_cast<int>(r.get(2));
        }
      }
      // Has to run before the next read, because r.pos marks the end of the range this CRC covers.
      f.mcCrcComputed = static_cast<int>(CrcBits(p, status, r.pos - status, crc));
      int lfeSteps = 0;
      if (f.mcLfe && f.lfeAlloc) {
        if (f.lfeAlloc >= static_cast<int>(t.rows[0]->size())) return fail("lfe allocation");
        lfeSteps = (*t.rows[0])[f.lfeAlloc];
        // The LFE channel has one sample per granule, so a code that packs three samples can't
        // apply to it.
        if (Grouped(lfeSteps)) return fail("grouped lfe class");
        f.lfeScf = static_cast<int>(r.get(6));
      }
      for (int sb = 0; sb < t.sblimit; ++sb) {
        for (int ch = 0; ch < f.mcChannels; ++ch) {
          if (!f.mcAlloc[ch][sb]) continue;
          int* s = &f.mcScf[ch][0][sb];
          auto rd = [&]() { return static_cast<int>(r.get(6)); };
          switch (mcScfsi[ch][sb]) {
            case 0: s[0] = rd(); s[32] = rd(); s[64] = rd(); break;
            case 1: s[0] = s[32] = rd(); s[64] = rd(); break;
            case 2: s[0] = s[32] = s[64] = rd(); break;
            default: s[0] = rd(); s[32] = s[64] = rd(); break;
          }
          if (s[0] == 63 || s[32] == 63 || s[64] == 63) return fail("mc scalefactor 63");
        }
      }
      for (int ch = 0; ch < f.mcChannels; ++ch) f.mcSamples[ch].assign(36 * 32, 0.0f);
      for (int gr = 0; gr < 12; ++gr) {
        // Within each granule the LFE sample comes ahead of the subband samples.
        if (lfeSteps) {
          const int bits = CodeBits(lfeSteps);
          const int code = static_cast<int>(r.get(bits));
          if (code >= lfeSteps) {
            f.allOnesSample = code == (1 << bits) - 1;
            return fail("invalid lfe code");
          }
          f.lfe[gr] = Dequant(code, lfeSteps, f.lfeScf);
        }
        for (int sb = 0; sb < t.sblimit; ++sb) {
          for (int ch = 0; ch < f.mcChannels; ++ch) {
            const int a = f.mcAlloc[ch][sb];
            if (!a) continue;
            const int steps = (*t.rows[sb])[a];
            int codes[3];
            if (!ReadGranule(r, steps, codes, &f.allOnesSample)) return fail("invalid mc sample code");
            for (int i = 0; i < 3; ++i) f.mcSamples[ch][(3 * gr + i) * 32 + sb] = Dequant(codes[i], steps, f.mcScf[ch][gr / 4][sb]);
          }
        }
      }
    }
  }
  if (r.over) return fail("frame data runs past the frame length");
  f.totalBits = static_cast<int>(r.pos);
  // Takes header bits 16 to 31, then carries on at bit 48, skipping the stored CRC in bits 32 to
  // 47. A mismatch does not fail the parse; the caller compares the two values.
  if (f.protection) f.crcComputed = static_cast<int>(CrcBits(p, 48, sideEnd - 48, CrcBits(p, 16, 16)));
  // Looks at what is left between the parsed data and the frame's end. A set bit only clears
  // tailZero, and the frame still counts as ok.
  for (long i = r.pos; i < f.length * 8L; ++i) {
    if ((p[i / 8] >> (7 - i % 8)) & 1) {
      f.tailZero = false;
      break;
    }
  }
  f.ok = true;
  return f;
}

ParsedStream ParseStream(const std::vector<std::uint8_t>& stream, bool expectMc) {
  ParsedStream out;
  std::size_t off = 0;
  while (off < stream.size()) {
    // An accepted frame has a positive length that fits the remaining bytes, so off always
    // advances and can't overshoot. Stray bytes at the end are parsed as another frame and
    // reported as an error.
    ParsedFrame f = ParseFrame(&stream[off], stream.size() - off, expectMc);
    if (!f.ok) {
      out.error = "frame " + std::to_string(out.frames.size()) + " at byte " + std::to_string(off) + ": " + f.error;
      // Frames parsed before the error stay in the result, with ok left false.
      return out;
    }
    off += static_cast<std::size_t>(f.length);
    out.frames.push_back(std::move(f));
  }
  out.ok = !out.frames.empty();
  if (!out.ok) out.error = "no frames";
  return out;
}

testing::AssertionResult KeepsHeaderRate(const std::vector<int>& lengths, int layer, int id, int kbps, int sampleRate) {
  const std::int64_t samples = layer == 1 ? 384 : (layer == 3 && id == 0) ? 576 : 1152;
  const std::int64_t slot = layer == 1 ? 4 : 1;
  // In 1/(8 x sampleRate) bytes: k frames at the header's rate are
  // k x samples x kbps x 1000 of them.
  const std::int64_t unit = 8 * static_cast<std::int64_t>(sampleRate);
  std::int64_t bytes = 0;
  for (std::size_t k = 0; k < lengths.size(); ++k) {
    bytes += lengths[k];
    // Whole-number arithmetic avoids rounding drift over long streams. For Layer II, 128 kbit/s at
    // 44100 Hz, a frame is due about 417.96 bytes: a first frame of 417 is 0.96 short and passes,
    // while a second 417 makes it 1.92 short and fails.
    const std::int64_t off = bytes * unit - static_cast<std::int64_t>(k + 1) * samples * kbps * 1000;
    if (off >= slot * unit || off <= -slot * unit) {
      return testing::AssertionFailure() << "after frame " << k << " the stream is " << static_cast<double>(off) / unit
                                         << " bytes off the header's " << kbps << " kbit/s (" << bytes << " bytes)";
    }
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult KeepsHeaderRate(const ParsedStream& stream) {
  // Also guards front() below, since a stream that is ok holds at least one frame.
  if (!stream.ok) return testing::AssertionFailure() << stream.error;
  std::vector<int> lengths;
  for (const ParsedFrame& f : stream.frames) lengths.push_back(f.length);
  // The first frame's header stands for the whole stream; later headers are not compared with it.
  const ParsedFrame& first = stream.frames.front();
  return KeepsHeaderRate(lengths, first.layer, first.id, first.bitrateKbps, first.sampleRate);
}

}  // namespace mpatest
