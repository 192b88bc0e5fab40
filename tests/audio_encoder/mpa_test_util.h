// Helpers of the audio encoder tests: signals, running the core, running the
// reference decoders, SNR, and a frame parser written from the standard's
// syntax (it shares nothing with the encoder's writer or tables).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vav/mpa/mpaenc.h"

namespace mpatest {

// Bit rates (kbit/s) by [MPEG-1][layer - 1][bitrate_index] and sampling rates
// by [MPEG-1][sampling_frequency]: the tables of ISO/IEC 11172-3 and 13818-3,
// written out here apart from the encoder's.
extern const int kStdKbps[2][3][15];
extern const int kStdRates[2][3];

struct EncodeParams {
  int rate = 48000;
  int channels = 2;
  unsigned flags = 0;
  int layer = 2;
  int kbps = 192;
  int stereoMode = 1;
  int mpeg1Syntax = 0;
  int matrix = 0;
  int lfeDirect = 0;
  int vbr = 0;
  int ratio = 0;  // Layer III: scalefactors from the model's band ratios
};

// A caller-owned, 64-byte aligned state block.
struct Encoder {
  explicit Encoder(const EncodeParams& p);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  int init_result = -1;
  std::size_t size = 0;
  VAV::MpaEncState* st = nullptr;
  int channels = 0;
  // Encodes whole frames of interleaved PCM (padded with silence); returns the stream.
  std::vector<std::uint8_t> encode(const std::vector<std::int16_t>& pcm, int* frames = nullptr);
};

// Zero-stuffs interleaved PCM by 2^shift (each sample followed by 2^shift - 1 zeros).
std::vector<std::int16_t> Stuff(const std::vector<std::int16_t>& x, int channels, int shift);

// Interleaved test signal: per channel a few tones and a little noise.
std::vector<std::int16_t> MakeSignal(int channels, int rate, int samples, unsigned seed, double level = 0.3);
std::vector<std::int16_t> Tone(int channels, int rate, int samples, const std::vector<double>& freqPerChannel,
                               const std::vector<double>& ampPerChannel);

struct Decoded {
  bool ok = false;
  std::string log;  // decoder complaints
  int channels = 0;
  std::vector<std::int16_t> pcm;
};
// ffmpeg with CRC checking, or mpg123; the stream's channel count is given.
Decoded DecodeFfmpeg(const std::vector<std::uint8_t>& stream, int channels);
Decoded DecodeMpg123(const std::vector<std::uint8_t>& stream, int channels);

// SNR in dB of `out` against `ref` (interleaved, `channels`), searching the
// decoder delay in 0..maxLag, skipping `skip` samples at both ends.
double Snr(const std::vector<std::int16_t>& ref, const std::vector<std::int16_t>& out, int channels, int* lagOut,
           int maxLag = 1400, int skip = 1200, int minLag = 0);
// One channel low-passed (windowed sinc, 511 taps) at `cutoff` x the sampling
// rate, times `gain` (2^shift turns a zero-stuffed signal into the interpolated one).
std::vector<double> LowPass(const std::vector<std::int16_t>& pcm, int channels, int ch, double cutoff,
                            double gain = 1.0);
// Same over floats.
double SnrF(const std::vector<double>& ref, const std::vector<double>& out, int* lagOut, int maxLag, int skip);

// Independent parse of one frame at `p` (n bytes available).
struct ParsedFrame {
  bool ok = false;
  std::string error;
  int id = 0, layer = 0, protection = 0, bitrateIndex = 0, samplingIndex = 0, padding = 0, mode = 0, modeExt = 0;
  int bitrateKbps = 0, sampleRate = 0, length = 0, channels = 0, bound = 0, sblimit = 0;
  int crcStored = 0, crcComputed = 0;
  int alloc[2][32] = {};
  int scfsi[2][32] = {};
  int scf[2][3][32] = {};
  int dataBits = 0;  // bits used by header, CRC, side info and samples (basic part)
  // samples dequantised (scalefactor applied), [ch][block 0..35 or 0..11][sb]
  std::vector<float> samples[2];
  // multichannel extension (Layer II, MPEG-1 only)
  bool mc = false;
  int mcCentre = 0, mcSurround = 0, mcLfe = 0, mcDematrix = 0, mcChannels = 0;
  int mcCrcStored = 0, mcCrcComputed = 0, lfeAlloc = 0, lfeScf = 0;
  int mcAlloc[3][32] = {};
  int mcScf[3][3][32] = {};
  std::vector<float> mcSamples[3];
  float lfe[12] = {};
  int totalBits = 0;
  bool tailZero = true;
  bool allOnesSample = false;
};
ParsedFrame ParseFrame(const std::uint8_t* p, std::size_t n, bool expectMc);

// A Layer I/II stream parsed frame by frame, each frame where the one before
// ends by its header's length (the padding slot included); ok when the frames
// parse and cover the stream exactly.
struct ParsedStream {
  bool ok = false;
  std::string error;
  std::vector<ParsedFrame> frames;
};
ParsedStream ParseStream(const std::vector<std::uint8_t>& stream, bool expectMc);

// Whether a constant-rate stream keeps its header's rate: after every frame
// the bytes so far lie within one slot (4 bytes in Layer I, 1 in Layers II and
// III) of what the header's bit rate gives for the samples so far.
// `lengths` are the frames' lengths, header to header.
testing::AssertionResult KeepsHeaderRate(const std::vector<int>& lengths, int layer, int id, int kbps, int sampleRate);
testing::AssertionResult KeepsHeaderRate(const ParsedStream& stream);

// CRC-16 (0x8005, preset 0xFFFF) over bits [from, from + count) of p, bit by bit.
unsigned CrcBits(const std::uint8_t* p, long from, long count, unsigned reg = 0xFFFF);

}  // namespace mpatest
