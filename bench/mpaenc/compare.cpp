// mpacompare: SNR and decoded bandwidth of a decoded stream against its input.
//   mpacompare INPUT.wav DECODED.wav
// Both 16-bit PCM WAV with the same channels and rate. The decoder delay is
// searched (0..3000 samples); SNR over all channels after the delay. Bandwidth:
// the highest frequency whose averaged power (2048-point Hann frames) lies
// within 60 dB of the spectrum's peak.
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Measures how faithfully a codec round trip kept the sound. Both WAV files are loaded whole as
// interleaved samples, the decoded one is aligned to the input by the lag with the largest
// cross-correlation, and signal and error energy are summed over the aligned part. Separately,
// spectra of the decoded samples alone are summed per frequency bin to find the highest one still
// in use. The lag has to be settled before the error sum, since a shift of one sample would count
// as noise.
struct Pcm {
  int channels = 0, rate = 0;
  std::vector<std::int16_t> s;
};

bool Read(const char* path, Pcm* p) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  std::vector<unsigned char> b;
  unsigned char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
  std::fclose(f);
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) || std::memcmp(b.data() + 8, "WAVE", 4)) return false;
  size_t pos = 12;
  while (pos + 8 <= b.size()) {
    // The top byte is widened to unsigned before the shift, because shifting it by 24 as an int
    // could reach the sign bit.
    const std::uint32_t len = b[pos + 4] | b[pos + 5] << 8 | b[pos + 6] << 16 | static_cast<std::uint32_t>(b[pos + 7]) << 24;
    const unsigned char* d = b.data() + pos + 8;
    if (!std::memcmp(b.data() + pos, "fmt ", 4) && len >= 16) {
      p->channels = d[2] | d[3] << 8;
      p->rate = static_cast<int>(d[4] | d[5] << 8 | d[6] << 16 | static_cast<std::uint32_t>(d[7]) << 24);
    } else if (!std::memcmp(b.data() + pos, "data", 4)) {
      // A declared length beyond the end of the file is cut to the bytes present, and an odd last
      // byte is dropped by the halving below.
      const size_t avail = std::min<size_t>(len, b.size() - pos - 8);
      p->s.resize(avail / 2);
      std::memcpy(p->s.data(), d, p->s.size() * 2);
      // The first data chunk ends the walk, so a format chunk must have come before it; otherwise
      // channels is still 0 and the read fails.
      return p->channels > 0;
    }
    pos += 8 + len + (len & 1);
  }
  return false;
}

void Fft(std::vector<std::complex<double>>& a) {
  const size_t n = a.size();
  // Puts the elements in bit-reversed order, with j counting upwards from its top bit. For n = 8,
  // i = 1 gives j = 4 and i = 3 gives j = 6. The i < j test swaps each pair once. The length must
  // be a power of two.
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> w = std::polar(1.0, -2 * M_PI / static_cast<double>(len));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> wn = 1;
      for (size_t k = 0; k < len / 2; ++k, wn *= w) {
        const auto u = a[i + k], v = a[i + k + len / 2] * wn;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Pcm ref, dec;
  if (argc != 3 || !Read(argv[1], &ref) || !Read(argv[2], &dec) || ref.channels != dec.channels) {
    std::fprintf(stderr, "usage: mpacompare INPUT.wav DECODED.wav (16-bit PCM, same channels)\n");
    return 1;
  }
  const int c = ref.channels;
  const long nr = static_cast<long>(ref.s.size()) / c, nd = static_cast<long>(dec.s.size()) / c;
  // Delay from the first channel's cross-correlation over a middle stretch.
  long bestLag = 0;
  double best = -1e300;
  // The stretch ends at three quarters of the shorter file at most, so the reference index stays
  // in range for any lag.
  const long from = std::min(nr, nd) / 4, span = std::min<long>(44100, std::min(nr, nd) / 2);
  for (long lag = 0; lag <= 3000; ++lag) {
    if (from + span + lag >= nd) break;
    double acc = 0;
    for (long i = from; i < from + span; i += 2) acc += static_cast<double>(ref.s[i * c]) * dec.s[(i + lag) * c];
    // Strictly greater, so the smallest lag wins a tie.
    if (acc > best) {
      best = acc;
      bestLag = lag;
    }
  }
  double sig = 0, err = 0;
  for (long i = 2048; i + bestLag < nd && i < nr - 2048; ++i) {
    for (int ch = 0; ch < c; ++ch) {
      const double a = ref.s[i * c + ch], b = dec.s[(i + bestLag) * c + ch];
      sig += a * a;
      err += (a - b) * (a - b);
    }
  }
  const int n = 2048;
  std::vector<double> power(n / 2 + 1, 0.0);
  std::vector<std::complex<double>> a(n);
  // Frames do not overlap, and a tail shorter than 2048 samples is left out. With no full frame
  // the power stays zero and the bandwidth prints as 0.
  for (long start = 0; start + n <= nd; start += n) {
    for (int ch = 0; ch < c; ++ch) {
      for (int i = 0; i < n; ++i) a[i] = dec.s[(start + i) * c + ch] * (0.5 - 0.5 * std::cos(2 * M_PI * (i + 0.5) / n));
      Fft(a);
      for (int k = 0; k <= n / 2; ++k) power[k] += std::norm(a[k]);
    }
  }
  double peak = 0;
  for (double v : power) peak = std::max(peak, v);
  int top = 0;
  for (int k = 0; k <= n / 2; ++k) {
    if (power[k] > peak * 1e-6) top = k;
  }
  // The floor on err keeps identical files from dividing by zero. A bin is rate / 2048 wide: at
  // 48000 Hz, bin 683 prints as 16008 Hz.
  std::printf("delay=%ld snr=%.2f dB bandwidth=%.0f Hz\n", bestLag, 10 * std::log10(sig / std::max(err, 1e-30)),
              static_cast<double>(top) * ref.rate / n);
  return 0;
}
