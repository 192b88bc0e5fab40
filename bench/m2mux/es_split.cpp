/*
 * Cuts elementary streams into timed access units and feeds them to an MPEG-2 multiplexer. Each
 * splitter fills a Track with its stream parameters and a list of units, given as offsets into
 * bytes the track either owns or borrows. Describe turns the tracks into the multiplexer's setup,
 * and Feed then submits the units of all tracks in decoding order. Both rely on the same track
 * order, since a track's index is its number in the multiplexer. Borrowed data, such as a mapped
 * file, must stay alive until feeding is done.
 */
#include "es_split.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mpa_tables.h"  // the audio encoder's Layer II allocation tables
#include "mpeg2_mux/ps_writer.h"
#include "vav/mpa/mpaenc.h"
#include "vk/memory.h"

namespace m2split {

using namespace VAV;

// Gets the size by seeking to the end, so the file must be seekable. An empty file succeeds with
// an empty vector; a failed or short read returns false, and out may then hold partial data.
bool ReadFile(const std::string& path, std::vector<uint8_t>* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  out->clear();
  bool ok = std::fseek(f, 0, SEEK_END) == 0;
  const long size = ok ? std::ftell(f) : -1;
  ok = ok && size >= 0 && std::fseek(f, 0, SEEK_SET) == 0;
  if (ok) {
    out->resize(static_cast<size_t>(size));
    ok = std::fread(out->data(), 1, out->size(), f) == out->size();
  }
  std::fclose(f);
  return ok;
}


namespace {

// Finds the next 00 00 01 at or after `from`; n when there is none.
size_t NextCode(const uint8_t* d, size_t n, size_t from) {
  static const uint8_t kPrefix[3] = {0, 0, 1};
  // Callers step past a code with at + 3, which can go beyond the end; that counts as nothing
  // found.
  if (from >= n) return n;
  const std::ptrdiff_t k = vk::find_pattern(d + from, n - from, kPrefix, 3);
  return k < 0 ? n : from + static_cast<size_t>(k);
}

// Scans the start codes once to list the pictures, then derives sizes and times from that list. A
// unit begins at the first header before its picture, so sequence and GOP headers travel with the
// picture they precede. Fails if the first start code is not a sequence header, the frame rate is
// unknown or there is no picture.
bool SplitVideoImpl(const uint8_t* b, size_t n, double t0, Track* out, std::string* error) {
  // Codes 0 and 9 to 15 map to 0 and are rejected below.
  static const double kRates[16] = {0, 24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50, 60000.0 / 1001, 60};
  out->kind = Kind::Video;
  out->units.clear();
  size_t pos = NextCode(b, n, 0);
  // The length test must come first: without a start code pos equals n, and b[pos + 3] would lie
  // outside the buffer.
  if (pos + 12 > n || b[pos + 3] != 0xB3) {
    *error = "no sequence header at the start";
    return false;
  }
  out->frameRate = kRates[b[pos + 7] & 15];
  if (out->frameRate <= 0) {
    *error = "bad frame_rate_code";
    return false;
  }
  // An 18-bit field in units of 400 bit/s. The bytes 13 88 00 (hex) give 20000, which is 8000000
  // bit/s.
  out->bitRate = static_cast<int32_t>(((b[pos + 8] << 10) | (b[pos + 9] << 2) | (b[pos + 10] >> 6)) * 400);
  out->streamCode = 17;

  struct Pic {
    size_t start;
    int tr = 0, type = 0;
    bool picture = false;
    int fields = 0;  // 1 for a field picture
  };
  std::vector<Pic> pics;
  std::vector<double> gopBase;  // frames decoded before each picture's GOP
  Pic cur{pos};
  double decoded = 0, base = 0;  // frames: a field picture counts half
  bool anyB = false;
  for (size_t at = pos; at < n; at = NextCode(b, n, at + 3)) {
    if (at + 3 >= n) break;
    const uint8_t code = b[at + 3];
    // Extension 1 is the sequence extension, which marks the stream as MPEG-2 and changes the code
    // from 17 to 18.
    if (code == 0xB5 && at + 4 < n && (b[at + 4] >> 4) == 1) out->streamCode = 18;
    // Extension 8 is the picture coding extension. The low two bits of its third byte hold the
    // picture structure, where 3 means a whole frame and other values a single field.
    if (code == 0xB5 && at + 6 < n && (b[at + 4] >> 4) == 8 && cur.picture && (b[at + 6] & 3) != 3) cur.fields = 1;
    if (code == 0xB3 || code == 0xB8 || code == 0x00) {
      // Any of these headers ends the picture before it. While no picture has been seen, cur keeps
      // its start, so several headers in a row stay in one unit.
      if (cur.picture) {
        pics.push_back(cur);
        gopBase.push_back(base);
        decoded += cur.fields ? 0.5 : 1;
        cur = Pic{at};
      }
      // Must follow the closing step above, so that the last picture of the old GOP is already
      // counted in the new base.
      if (code == 0xB8) base = decoded;
      if (code == 0x00) {
        if (at + 6 > n) break;
        cur.picture = true;
        // The temporal reference is 10 bits across two bytes, followed by the 3-bit type: 01 48
        // (hex) gives reference 5 and type 1.
        cur.tr = (b[at + 4] << 2) | (b[at + 5] >> 6);
        cur.type = (b[at + 5] >> 3) & 7;
        if (cur.type == 3) anyB = true;
      }
    }
  }
  if (cur.picture) {
    pics.push_back(cur);
    gopBase.push_back(base);
    decoded += cur.fields ? 0.5 : 1;
  }
  if (pics.empty()) {
    *error = "no pictures";
    return false;
  }
  const double dur = 1.0 / out->frameRate;
  // With B pictures, decoding runs one frame ahead of display, so decoding times start one frame
  // before t0.
  const int delay = anyB ? 1 : 0;
  if (out->bitRate == 0x3FFFF * 400) {
    // A variable-rate stream names no rate: declare its average.
    out->bitRate = static_cast<int32_t>(static_cast<double>(n - pos) * 8 / (decoded * dur));
  }
  // A field picture is an access unit of its own, half a frame long; the
  // second field of a frame (its temporal_reference) comes half a frame later.
  double frames = 0;  // decoded before this picture
  for (size_t k = 0; k < pics.size(); ++k) {
    AccessUnit u;
    u.offset = pics[k].start;
    u.size = (k + 1 < pics.size() ? pics[k + 1].start : n) - u.offset;
    const bool second = pics[k].fields && k > 0 && pics[k - 1].fields && pics[k - 1].tr == pics[k].tr &&
                        gopBase[k - 1] == gopBase[k];
    // Temporal references restart in each GOP, so the GOP's base is added. At 25 frames per second
    // with t0 = 1, the decoding order I0 P3 B1 gives display times 1.00, 1.12 and 1.04 and
    // decoding times 0.96, 1.00 and 1.04.
    u.pts = t0 + (gopBase[k] + pics[k].tr + (second ? 0.5 : 0)) * dur;
    const double dts = t0 + (frames - delay) * dur;
    // A dts of -1 means it equals the display time, as for the B picture above; the small margin
    // absorbs rounding.
    u.dts = dts < u.pts - 1e-9 ? dts : -1;
    u.duration = pics[k].fields ? dur / 2 : dur;
    frames += pics[k].fields ? 0.5 : 1;
    out->units.push_back(u);
  }
  out->units.front().offset = 0;  // anything before the first header goes with it
  out->units.front().size = (pics.size() > 1 ? pics[1].start : n);
  return true;
}


struct MpaHeader {
  int version = 0;  // 1, 2 (and 2.5 as 2)
  int layer = 0;
  int bitRate = 0;
  int sampleRate = 0;
  int channels = 0;
  size_t length = 0;
  int samples = 0;
};

// Decodes one frame header and works out the frame length from it. False means no usable header at
// p; h is then to be ignored.
bool ParseMpa(const uint8_t* p, size_t avail, MpaHeader* h) {
  if (avail < 4 || p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return false;
  static const int kBr[2][3][15] = {
      {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
       {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
       {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
      {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
  static const int kSr[3] = {44100, 48000, 32000};
  const int v = (p[1] >> 3) & 3;
  const int l = (p[1] >> 1) & 3;
  const int bri = p[2] >> 4;
  const int sri = (p[2] >> 2) & 3;
  // Refuses reserved version, layer and sampling codes and bit rate index 15. Index 0, free
  // format, is refused too, because it gives no rate to compute a length from.
  if (v == 1 || l == 0 || bri == 0 || bri == 15 || sri == 3) return false;
  const int pad = (p[2] >> 1) & 1;
  h->version = v == 3 ? 1 : 2;
  h->layer = 4 - l;
  h->bitRate = kBr[h->version - 1][h->layer - 1][bri] * 1000;
  // MPEG-2 halves the base rate and 2.5 quarters it: 44100 becomes 22050 or 11025.
  h->sampleRate = kSr[sri] >> (v == 3 ? 0 : (v == 2 ? 1 : 2));
  h->channels = (p[3] >> 6) == 3 ? 1 : 2;
  if (h->layer == 1) {
    h->length = static_cast<size_t>((12 * h->bitRate / h->sampleRate + pad) * 4);
    h->samples = 384;
  } else if (h->layer == 2 || h->version == 1) {
    // For example, 192 kbit/s at 48000 Hz gives 576 bytes.
    h->length = static_cast<size_t>(144 * h->bitRate / h->sampleRate + pad);
    h->samples = 1152;
  } else {
    h->length = static_cast<size_t>(72 * h->bitRate / h->sampleRate + pad);
    h->samples = 576;
  }
  return h->length >= 4;
}

// Channels of a Layer II frame in the MPEG-1 syntax counted with its MPEG-2
// multichannel extension: the extension's header follows the basic part's
// samples, and its centre, surround and LFE fields add to the basic part's
// one or two channels (none when there is no extension: the bits read 0).
int Layer2Channels(const uint8_t* p, size_t length, int basic) {
  size_t at = 0;  // bits read
  // Reads beyond the frame return 0 and set this flag, so the function can finish its walk and
  // fall back to the basic count at the end.
  bool past = false;
  auto get = [&](int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++at) {
      if (at >= length * 8) {
        past = true;
        return 0u;
      }
      v = (v << 1) | ((p[at >> 3] >> (7 - (at & 7))) & 1u);
    }
    return v;
  };
  const bool crc = (p[1] & 1) == 0;
  const int bitRateIndex = p[2] >> 4, samplingIndex = (p[2] >> 2) & 3;
  const int mode = p[3] >> 6, modeExt = (p[3] >> 4) & 3;
  int32_t table = 0, sblimit = 0;
  const int* nbal = nullptr;
  if (!L2SelectAllocTable(1, 2, bitRateIndex, samplingIndex, basic, &table, &nbal, &sblimit)) return basic;
  const mpa::L2AllocTable& t = mpa::kL2AllocTables[table];
  // Skips the 32-bit header and, if present, the 16-bit CRC.
  at = crc ? 48 : 32;
  // In joint stereo, subbands from bound upwards carry one allocation and one set of samples for
  // both channels; a mode extension of 1 puts the bound at 8.
  const int bound = mode == 1 ? std::min((modeExt + 1) * 4, sblimit) : sblimit;
  int alloc[2][32] = {};
  for (int sb = 0; sb < sblimit; ++sb) {
    for (int ch = 0; ch < (sb < bound ? basic : 1); ++ch) alloc[ch][sb] = int(get(t.nbal[sb]));
    // Scalefactors are still sent per channel above the bound, so the second channel needs a copy
    // of the allocation.
    if (sb >= bound && basic == 2) alloc[1][sb] = alloc[0][sb];
  }
  int scfsi[2][32] = {};
  for (int sb = 0; sb < sblimit; ++sb)
    for (int ch = 0; ch < basic; ++ch)
      if (alloc[ch][sb]) scfsi[ch][sb] = int(get(2));
  // Scalefactors take 6 bits each: code 0 sends three, code 2 sends one and the others send two.
  for (int sb = 0; sb < sblimit; ++sb)
    for (int ch = 0; ch < basic; ++ch)
      if (alloc[ch][sb]) at += scfsi[ch][sb] == 0 ? 18 : scfsi[ch][sb] == 2 ? 6 : 12;
  // Samples come in 12 groups of three per subband. A grouped class packs the three into one
  // codeword; otherwise each takes nb bits.
  for (int gr = 0; gr < 12; ++gr) {
    for (int sb = 0; sb < sblimit; ++sb) {
      for (int ch = 0; ch < (sb < bound ? basic : 1); ++ch) {
        if (!alloc[ch][sb]) continue;
        const int cls = t.cls[sb][alloc[ch][sb]];
        if (cls < 0) return basic;  // not a Layer II frame this table describes
        const mpa::QuantClass& q = mpa::kQuantClasses[cls];
        at += size_t(q.grouped ? q.codeBits : 3 * q.nb);
      }
    }
  }
  if (get(1)) get(8);  // ext_bit_stream_present, n_ad_bytes
  const int centre = int(get(2)), surround = int(get(2)), lfe = int(get(1));
  if (past) return basic;
  // Stereo with centre, two surround channels and LFE gives 2 + 1 + 2 + 1 = 6.
  return basic + (centre ? 1 : 0) + (surround == 1 ? 1 : surround ? 2 : 0) + lfe;
}

// Searches byte by byte for the first frame, then follows the frame lengths. The first position
// that holds no complete frame ends the list without an error, so a trailing tag or a cut last
// frame is left out. The track's parameters come from the first frame alone.
bool SplitAudioImpl(const uint8_t* b, size_t n, double t0, Track* out, std::string* error) {
  out->kind = Kind::MpegAudio;
  out->units.clear();
  size_t pos = 0;
  double t = t0;
  bool first = true;
  while (pos + 4 <= n) {
    MpaHeader h;
    if (!ParseMpa(&b[pos], n - pos, &h) || pos + h.length > n) {
      if (first) {
        ++pos;  // skip a tag or junk before the first frame
        continue;
      }
      break;
    }
    if (first) {
      out->sampleRate = h.sampleRate;
      out->channels = h.version == 1 && h.layer == 2 ? Layer2Channels(&b[pos], h.length, h.channels) : h.channels;
      out->bitRate = h.bitRate;
      out->mpegVersion = h.version;
      // Combines version and layer: MPEG-1 Layer II gives 0x120.
      out->streamCode = (h.version == 1 ? 0x100u : 0x200u) | (h.layer == 1 ? 0x10u : h.layer == 2 ? 0x20u : 0x40u);
      first = false;
    }
    AccessUnit u;
    u.offset = pos;
    u.size = h.length;
    u.pts = t;
    u.duration = static_cast<double>(h.samples) / h.sampleRate;
    t += u.duration;
    out->units.push_back(u);
    pos += h.length;
  }
  if (out->units.empty()) {
    *error = "no MPEG audio frames";
    return false;
  }
  return true;
}

// Stricter than the MPEG audio splitter: frames must start at byte 0 and follow one another
// exactly to the end, otherwise the input is rejected.
bool SplitAc3Impl(const uint8_t* b, size_t n, double t0, Track* out, std::string* error) {
  out->kind = Kind::Ac3;
  out->units.clear();
  size_t pos = 0;
  double t = t0;
  while (pos + 6 <= n && b[pos] == 0x0B && b[pos + 1] == 0x77) {
    const int size = Ac3FrameBytes(b[pos + 4]);
    if (size <= 0 || pos + static_cast<size_t>(size) > n) break;
    static const int kSr[3] = {48000, 44100, 32000};
    const int sr = kSr[b[pos + 4] >> 6];
    if (out->units.empty()) {
      out->sampleRate = sr;
      out->channels = 2;
      // Derived from the frame size, as a frame holds 1536 samples: 768 bytes at 48000 Hz is
      // 192000 bit/s.
      out->bitRate = static_cast<int32_t>(static_cast<int64_t>(size) * 8 * sr / 1536);
      out->streamCode = 4;
    }
    AccessUnit u;
    u.offset = pos;
    u.size = static_cast<size_t>(size);
    u.pts = t;
    u.duration = 1536.0 / sr;
    t += u.duration;
    out->units.push_back(u);
    pos += static_cast<size_t>(size);
  }
  if (out->units.empty() || pos != n) {
    *error = "not a clean AC-3 stream";
    return false;
  }
  return true;
}

// Finds the PCM data of a 48 kHz stereo 16-bit WAV file.
bool FindWavData(const uint8_t* f, size_t size, const uint8_t** data, size_t* dataSize, std::string* error) {
  auto le16 = [&](size_t i) { return static_cast<uint32_t>(f[i] | (f[i + 1] << 8)); };
  auto le32 = [&](size_t i) { return le16(i) | (le16(i + 2) << 16); };
  if (size < 12 || std::memcmp(f, "RIFF", 4) != 0 || std::memcmp(f + 8, "WAVE", 4) != 0) {
    *error = "not a WAV file";
    return false;
  }
  size_t pos = 12;
  int channels = 0, rate = 0, bits = 0;
  *data = nullptr;
  while (pos + 8 <= size) {
    const uint32_t len = le32(pos + 4);
    const size_t body = pos + 8;
    // A chunk may claim more bytes than the file has left. This bound guards the format fields and
    // limits the audio data, which is also cut to whole 4-byte stereo frames: 1003 bytes become
    // 1000.
    const size_t avail = size - body;
    if (std::memcmp(f + pos, "fmt ", 4) == 0 && len >= 16 && avail >= 16) {
      channels = static_cast<int>(le16(body + 2));
      rate = static_cast<int>(le32(body + 4));
      bits = static_cast<int>(le16(body + 14));
    } else if (std::memcmp(f + pos, "data", 4) == 0) {
      *data = f + body;
      *dataSize = (len < avail ? len : avail) & ~size_t{3};
      // The walk stops at the data chunk, so the format chunk must come before it for the checks
      // below to pass.
      break;
    }
    // Chunks are padded to an even length: after a body of 5 bytes the next one starts 6 bytes on.
    pos = body + len + (len & 1);
  }
  if (!*data || channels != 2 || rate != 48000 || bits != 16) {
    *error = "LPCM input must be 48 kHz stereo 16-bit WAV";
    return false;
  }
  return true;
}

// Cuts the samples into blocks of blockBytes, which must not be 0 or the loop would never advance.
// The last block may be shorter, and its duration shrinks with it.
void SplitPcmImpl(size_t n, double t0, size_t blockBytes, Track* out) {
  out->kind = Kind::Lpcm;
  out->units.clear();
  out->sampleRate = 48000;
  out->channels = 2;
  out->bitRate = 48000 * 2 * 16;
  out->streamCode = 2;
  const double bytesPerSecond = 48000 * 2 * 2.0;
  for (size_t at = 0; at < n; at += blockBytes) {
    AccessUnit u;
    u.offset = at;
    u.size = std::min(blockBytes, n - at);
    // Computed from the offset, not summed, so rounding errors do not build up. At 192000 bytes
    // per second, offset 1920 lies 10 ms after t0.
    u.pts = t0 + at / bytesPerSecond;
    u.duration = u.size / bytesPerSecond;
    out->units.push_back(u);
  }
}

}  // namespace

// Copies the units back to back, so bytes that belong to no unit, such as junk before the first
// audio frame, are dropped.
std::vector<uint8_t> Track::Payload() const {
  std::vector<uint8_t> v;
  const uint8_t* d = Data();
  for (const AccessUnit& u : units) v.insert(v.end(), d + u.offset, d + u.offset + u.size);
  return v;
}

MappedFile::MappedFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    close(fd);
    return;
  }
  // A zero-length mapping is refused by mmap, so an empty file is marked good here and keeps no
  // data pointer.
  ok_ = st.st_size == 0;  // an empty file is a stream without units
  if (st.st_size > 0) {
    void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p != MAP_FAILED) {
      data_ = static_cast<uint8_t*>(p);
      size_ = static_cast<size_t>(st.st_size);
      ok_ = true;
    }
  }
  // The mapping stays valid after its descriptor is closed.
  close(fd);
}

MappedFile::~MappedFile() {
  // Tracks that view this memory must not be used after this point.
  if (data_) munmap(data_, size_);
}

// Defines two entry points per splitter. The plain one moves the bytes into the track, which then
// owns them; the View one stores only the pointer, so the caller must keep the data alive. Each
// resets the other's fields, so a reused track never mixes two sources.
#define M2_SPLIT_PAIR(Name, Impl)                                                                   \
  bool Name(std::vector<uint8_t> bytes, double t0, Track* out, std::string* error) {               \
    out->bytes = std::move(bytes);                                                                  \
    out->view = nullptr;                                                                            \
    out->viewSize = 0;                                                                              \
    return Impl(out->bytes.data(), out->bytes.size(), t0, out, error);                             \
  }                                                                                                 \
  bool Name##View(const uint8_t* data, size_t size, double t0, Track* out, std::string* error) {   \
    out->bytes.clear();                                                                             \
    out->view = data;                                                                               \
    out->viewSize = size;                                                                           \
    return Impl(data, size, t0, out, error);                                                        \
  }
M2_SPLIT_PAIR(SplitMpeg2Video, SplitVideoImpl)
M2_SPLIT_PAIR(SplitMpegAudio, SplitAudioImpl)
M2_SPLIT_PAIR(SplitAc3, SplitAc3Impl)
#undef M2_SPLIT_PAIR

bool SplitWav(std::vector<uint8_t> file, double t0, size_t blockBytes, Track* out, std::string* error) {
  const uint8_t* data = nullptr;
  size_t n = 0;
  if (!FindWavData(file.data(), file.size(), &data, &n, error)) return false;
  // Copies only the sample data, so unit offsets count from the first sample and not from the file
  // header.
  out->bytes.assign(data, data + n);
  out->view = nullptr;
  out->viewSize = 0;
  SplitPcmImpl(n, t0, blockBytes, out);
  return true;
}

// As SplitWav, but the track points into the caller's file image just past the headers, so that
// image must outlive the track.
bool SplitWavView(const uint8_t* file, size_t size, double t0, size_t blockBytes, Track* out, std::string* error) {
  const uint8_t* data = nullptr;
  size_t n = 0;
  if (!FindWavData(file, size, &data, &n, error)) return false;
  out->bytes.clear();
  out->view = data;
  out->viewSize = n;
  SplitPcmImpl(n, t0, blockBytes, out);
  return true;
}

void Describe(const std::vector<Track>& tracks, int32_t systemType, KLD::DataWriter* writer, MuxSetup* s) {
  // The records keep pointers to elements of these vectors. Without the reserve, a growing vector
  // would move its elements and leave those pointers dangling.
  s->video.reserve(tracks.size());
  s->audio.reserve(tracks.size());
  s->records.clear();
  for (const Track& t : tracks) {
    MuxerTrackRecord r;
    r.bufferParams.sampleCount = 20;
    if (t.kind == Kind::Video) {
      VideoStreamFormat v{};
      v.streamCode = t.streamCode;
      v.bitRate = t.bitRate;
      v.frameRate = t.frameRate;
      v.colorFormat = 5;
      s->video.push_back(v);
      r.trackType = MuxerTrackVideo;
      r.format = &s->video.back();
    } else {
      AudioStreamFormat a{};
      a.streamCode = t.streamCode;
      a.bitRate = t.bitRate;
      a.sampleRate = t.sampleRate;
      a.channels = t.channels;
      a.bitsPerSample = 16;
      s->audio.push_back(a);
      r.trackType = MuxerTrackAudio;
      r.format = &s->audio.back();
    }
    s->records.push_back(r);
  }
  s->params.systemType = systemType;
  s->params.trackCount = static_cast<int32_t>(s->records.size());
  // Taken after the last push_back, since growth could move the records. The setup must stay in
  // place and unchanged while the multiplexer reads through these pointers.
  s->params.tracks = s->records.data();
  s->params.dataWriter = writer;
  s->params.systemTimeDelay = 0.3;
  s->params.alignment = 2048;
}

// Merges the tracks by repeatedly submitting the unit with the earliest decoding time, which needs
// the units of each track to be in order. Stops at the first failing status and returns it.
eVAV_Status Feed(MPEG2Muxer& muxer, const std::vector<Track>& tracks) {
  std::vector<size_t> next(tracks.size(), 0);
  // A track without units ends at once: the multiplexer then knows it is
  // empty before it first writes, whatever the others fill meanwhile.
  for (size_t i = 0; i < tracks.size(); ++i) {
    if (!tracks[i].units.empty()) continue;
    const eVAV_Status st = muxer.EndTrack(static_cast<int>(i));
    if (st != StatusSuccess) return st;
  }
  MediaData d;
  for (;;) {
    int pick = -1;
    double best = 0;
    for (size_t i = 0; i < tracks.size(); ++i) {
      if (next[i] >= tracks[i].units.size()) continue;
      const double t = tracks[i].units[next[i]].Decode();
      // The strict comparison lets the lower track index win a tie.
      if (pick < 0 || t < best) {
        pick = static_cast<int>(i);
        best = t;
      }
    }
    if (pick < 0) break;
    const Track& t = tracks[static_cast<size_t>(pick)];
    const AccessUnit& u = t.units[next[static_cast<size_t>(pick)]++];
    eVAV_Status viewed = d.AttachBuffer(const_cast<uint8_t*>(t.Data() + u.offset), static_cast<uint32_t>(u.size));
    if (viewed == StatusSuccess) viewed = d.SetDataLength(static_cast<uint32_t>(u.size));
    if (viewed != StatusSuccess) return viewed;
    // Video: (PTS, DTS), a DTS only when it comes first; audio: (PTS, end).
    if (t.kind == Kind::Video) {
      d.SetTimeRange(u.pts, u.dts >= 0 ? u.dts : u.pts);
    } else {
      d.SetTimeRange(u.pts, u.pts + u.duration);
    }
    const eVAV_Status st = muxer.SubmitSample(&d, pick);
    if (st != StatusSuccess) return st;
  }
  for (size_t i = 0; i < tracks.size(); ++i) {
    // Empty tracks were ended at the start and must not be ended twice.
    if (tracks[i].units.empty()) continue;
    const eVAV_Status st = muxer.EndTrack(static_cast<int>(i));
    if (st != StatusSuccess) return st;
  }
  const eVAV_Status st = muxer.DrainAll();
  // Draining reports its normal end as StatusStreamFinished, which callers of Feed see as success.
  return st == StatusStreamFinished ? StatusSuccess : st;
}

}  // namespace m2split
