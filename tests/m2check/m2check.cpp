/*
 * Checks an MPEG-2 program or transport stream against a model of the decoder's buffers and
 * reports timing and overflow violations. Check runs Program or Transport first, which turn clock
 * references into byte arrival times and hand PES packets to Pes; that appends payload, deliveries
 * and time stamps to a per-stream record. Finish must come after them, because it cuts the
 * collected payload into access units, gives them decoding times and replays arrivals against
 * removals. Times are seconds on the stream's own clock, and offsets in deliveries, stamps and
 * units index the same elementary stream bytes.
 */
#include "m2check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace m2check {

namespace {

// One period of the 27 MHz system clock in seconds; comparisons allow two of these for rounding.
constexpr double kTick = 1.0 / 27000000.0;

// Big-endian reads with no bounds check, so callers make sure the bytes exist.
uint32_t B16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }
uint32_t B32(const uint8_t* p) { return (B16(p) << 16) | B16(p + 2); }

// The 33-bit time stamp is stored as 3, 15 and 15 bits, each group followed by a marker bit that
// the shifts drop. A count of 90000 gives 1.0 s.
double PesTime(const uint8_t* p) {
  const uint64_t t = (uint64_t{static_cast<uint8_t>(p[0] >> 1 & 7)} << 30) | (uint64_t{B16(p + 1) >> 1} << 15) |
                     (B16(p + 3) >> 1);
  return static_cast<double>(t) / 90000.0;
}

// The arguments are passed on as doubles, so the format may hold only floating conversions; counts
// go through %.0f. Text beyond 255 characters is cut.
std::string Fmt(const char* f, double a = 0, double b = 0, double c = 0) {
  char buf[256];
  std::snprintf(buf, sizeof buf, f, a, b, c);
  return buf;
}

std::string Hex(const char* what, int v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s0x%x", what, v);
  return buf;
}

// One piece of PES payload as it reaches its stream's buffer.
struct Delivery {
  // Offset into the stream's es. Deliveries are appended in payload order, so these offsets rise,
  // and Finish relies on that to search forward only.
  size_t esOffset;
  size_t bytes;
  double first;  // arrival of its first byte at the buffer input
  double last;   // its last byte leaves the input side (TB_n) for the buffer
};

// Part of a PES packet carried by one transport packet (the whole packet in
// a program stream): from this offset on, until the next piece.
struct Piece {
  // Counted from the start of the PES packet, header included; Pes clips the header away.
  size_t from;
  double first, last;
};

// Recorded only for packets that carry a PTS, so pts is not negative here.
struct Stamp {
  size_t esStart, esEnd;  // the PES packet's payload range
  double pts, dts;        // dts < 0: none
};

// Everything gathered about one elementary stream while parsing; Finish reads it once the whole
// input has been seen.
struct Stream {
  // The PID in a transport stream. In a program stream it is the stream_id shifted left by 8, with
  // the substream number in the low byte for private_stream_1, such as 0xBD80.
  int key = 0;
  int bufferKey = 0;  // streams sharing one P-STD buffer (private_stream_1) share this
  std::string kind = "other";
  double lpcmBytesPerSecond = 0;
  std::vector<uint8_t> es;
  std::vector<Delivery> deliveries;
  std::vector<Stamp> stamps;
  // transport streams
  double rx = 0;
  // Fill of TB_n in bytes just after the packet that arrived at tbTime; the drain since then is
  // worked out when the next packet comes.
  double tbLevel = 0, tbTime = 0;
  // In bytes; 0 means the size is not known and overflow is not counted.
  double bufferSize = 0;
  StreamReport report;
};

struct Unit {
  size_t begin, end;
  // Decoding time in seconds; negative means none could be derived, and the lateness check passes
  // over such a unit.
  double removal = -1;
};

// Whether the picture whose start code is at i is coded as a field: its
// picture coding extension, the next start code, names a top or bottom field.
bool IsFieldPicture(const std::vector<uint8_t>& es, size_t i) {
  // The search stops at the first start code after the picture header, whatever it is. A picture
  // without the extension, as in MPEG-1, or one cut off by the end of the data counts as a frame.
  for (size_t k = i + 4; k + 7 <= es.size(); ++k) {
    if (es[k] != 0 || es[k + 1] != 0 || es[k + 2] != 1) continue;
    // picture_structure: 1 is a top field, 2 a bottom field and 3 a whole frame.
    const int structure = es[k + 6] & 3;
    return es[k + 3] == 0xB5 && (es[k + 4] >> 4) == 8 && (structure == 1 || structure == 2);
  }
  return false;
}

// Access units of an MPEG-1/2 video stream (every picture: a field picture is
// one) with their picture start codes, and each unit's time to the next
// unit's decoding: a field period (half a frame period) for a field picture,
// else a frame period.
void SplitVideo(const std::vector<uint8_t>& es, std::vector<Unit>* units, std::vector<size_t>* pictures,
                std::vector<double>* durations, double* period, int* level) {
  *period = 1.0 / 25;
  *level = 8;
  // Start of the earliest sequence or GOP header since the last picture, or SIZE_MAX when none is
  // pending.
  size_t headerStart = SIZE_MAX;
  std::vector<size_t> begins;
  std::vector<bool> fields;
  for (size_t i = 0; i + 4 <= es.size(); ++i) {
    if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1) continue;
    const uint8_t c = es[i + 3];
    // Sequence header: the low four bits of its eighth byte are the frame rate code. Codes outside
    // 1 to 8 leave the period as it was, 25 Hz at first.
    if (c == 0xB3 && i + 8 <= es.size()) {
      static const double kRates[9] = {0, 24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50, 60000.0 / 1001, 60};
      const int code = es[i + 7] & 15;
      if (code >= 1 && code <= 8) *period = 1.0 / kRates[code];
    }
    if (c == 0xB5 && i + 6 <= es.size() && (es[i + 4] >> 4) == 1) *level = es[i + 5] >> 4;
    // Only the first header counts, so a sequence header followed by a GOP header starts the unit
    // at the sequence header. Those bytes are removed together with the picture they precede.
    if ((c == 0xB3 || c == 0xB8) && headerStart == SIZE_MAX) headerStart = i;
    if (c == 0x00) {
      begins.push_back(headerStart != SIZE_MAX ? headerStart : i);
      pictures->push_back(i);
      headerStart = SIZE_MAX;
      fields.push_back(IsFieldPicture(es, i));
    }
    // With the loop's own step this skips the four bytes of the start code just handled.
    i += 3;
  }
  // Done after the scan because it uses the final period: the last valid frame rate applies to all
  // pictures. At 25 Hz a frame lasts 40 ms and a field picture 20 ms.
  for (size_t k = 0; k < begins.size(); ++k) durations->push_back(fields[k] ? *period / 2 : *period);
  // Bytes ahead of the first header go to the first unit. The units then cover the stream without
  // gaps, each ending where the next begins, which the buffer replay needs when it treats a unit's
  // end as the total removed.
  if (!begins.empty()) begins[0] = 0;
  for (size_t k = 0; k < begins.size(); ++k) {
    units->push_back({begins[k], k + 1 < begins.size() ? begins[k + 1] : es.size()});
  }
}

// MPEG audio frames: size and duration from each header.
void SplitMpegAudio(const std::vector<uint8_t>& es, std::vector<Unit>* units, std::vector<double>* durations) {
  // Bit rates in kbit/s, indexed by MPEG-1 or MPEG-2, then layer, then the header's bit rate
  // index.
  static const int kRate[3][3][15] = {
      {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
       {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
       {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
      {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
      {{0}, {0}, {0}}};
  size_t at = 0;
  while (at + 4 <= es.size()) {
    const uint8_t* h = es.data() + at;
    // A frame must start exactly where the previous one ended. At the first mismatch the loop
    // stops, and the bytes after it form no units.
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) break;
    const int version = (h[1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2
    const int layer = 4 - ((h[1] >> 1) & 3);
    const int br = h[2] >> 4, sr = (h[2] >> 2) & 3, pad = (h[2] >> 1) & 1;
    // Rejecting these values keeps the table lookups in range and the size above zero, so the loop
    // moves on with each frame. Free format, index 0, is refused because its size is not in the
    // header.
    if (version < 2 || layer > 3 || br == 0 || br == 15 || sr == 3) break;
    static const int kSr[3] = {44100, 48000, 32000};
    const int fs = kSr[sr] / (version == 3 ? 1 : 2);
    const int kbps = kRate[version == 3 ? 0 : 1][layer - 1][br];
    size_t size;
    int samples;
    if (layer == 1) {
      size = static_cast<size_t>((12 * kbps * 1000 / fs + pad) * 4);
      samples = 384;
    } else {
      samples = (layer == 3 && version != 3) ? 576 : 1152;
      // The integer division drops the fraction, and the padding bit makes up for it. Layer II at
      // 192 kbit/s and 48 kHz gives 144 * 192000 / 48000 = 576 bytes for 1152 samples, or 24 ms.
      size = static_cast<size_t>(samples / 8 * kbps * 1000 / fs + pad);
    }
    // A last frame cut short by the end of the data still counts, ending at the last byte present.
    units->push_back({at, std::min(at + size, es.size())});
    durations->push_back(static_cast<double>(samples) / fs);
    at += size;
  }
}

// AC-3 syncframes: 1536 samples, size from fscod and frmsizecod.
void SplitAc3(const std::vector<uint8_t>& es, std::vector<Unit>* units, std::vector<double>* durations) {
  static const int kKbps[19] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};
  size_t at = 0;
  while (at + 5 <= es.size() && es[at] == 0x0B && es[at + 1] == 0x77) {
    const int fscod = es[at + 4] >> 6, code = es[at + 4] & 0x3F;
    // fscod 3 is reserved, and codes from 38 up would index past the 19 rates, since two codes
    // share one rate.
    if (fscod == 3 || code >= 38) break;
    const int kbps = kKbps[code >> 1];
    size_t words;
    double fs;
    if (fscod == 0) {
      // Sizes are in 16-bit words: 1536 samples at 48 kHz last 32 ms, so 448 kbit/s gives 896
      // words, or 1792 bytes.
      words = static_cast<size_t>(2 * kbps);
      fs = 48000;
    } else if (fscod == 2) {
      words = static_cast<size_t>(3 * kbps);
      fs = 32000;
    } else {
      // At 44.1 kHz the size is not a whole number of words, so the low bit of the code picks the
      // longer frame. At 448 kbit/s the quotient is 975.2, giving 975 or 976 words.
      words = static_cast<size_t>(kbps * 1000.0 * 1536 / 44100 / 16) + (code & 1);
      fs = 44100;
    }
    units->push_back({at, std::min(at + 2 * words, es.size())});
    durations->push_back(1536.0 / fs);
    at += 2 * words;
  }
}

// Decoding times: a PES time stamp belongs to the first unit whose start
// (the picture start code for video) lies in that PES packet's payload; units
// without one follow the previous at the frame period. Returns how many time
// stamps no unit starts under (they belong to nothing).
size_t AssignTimes(Stream& s, std::vector<Unit>& units, const std::vector<size_t>& anchors,
                   const std::vector<double>& durations, double period) {
  size_t k = 0;
  double prev = -1;
  size_t stamp = 0;
  size_t orphans = 0;
  for (size_t u = 0; u < units.size(); ++u) {
    // For video the picture start code decides, not the unit's begin, since the sequence and GOP
    // headers may lie in an earlier packet than the picture.
    const size_t anchor = anchors.empty() ? units[u].begin : anchors[u];
    // Stamps whose packets end at or before this anchor were not taken by an earlier unit, and no
    // later one can take them because anchors only rise.
    for (; stamp < s.stamps.size() && s.stamps[stamp].esEnd <= anchor; ++stamp) ++orphans;
    double t = -1;
    if (stamp < s.stamps.size() && s.stamps[stamp].esStart <= anchor && s.stamps[stamp].pts >= 0) {
      // Decoding happens at the DTS; a packet without one decodes at its PTS.
      t = s.stamps[stamp].dts >= 0 ? s.stamps[stamp].dts : s.stamps[stamp].pts;
      ++stamp;  // only the first unit starting in the packet
    }
    // A valid prev means there is an earlier unit, so u - 1 is in range. The step is the duration
    // of that earlier unit, not of this one.
    if (t < 0 && prev >= 0) t = prev + (durations.empty() ? period : durations[u - 1]);
    units[u].removal = t;
    prev = t;
    (void)k;
  }
  // Units ahead of the first time stamp go back from it.
  size_t first = 0;
  while (first < units.size() && units[first].removal < 0) ++first;
  // Runs backwards from the first timed unit, each one leaving its own duration before the next.
  // With no time stamp at all, first equals the unit count and nothing is changed.
  for (size_t u = first; u-- > 0 && first < units.size();) {
    units[u].removal = units[u + 1].removal - (durations.empty() ? period : durations[u]);
  }
  // Stamps left over after the last unit started are orphans too.
  return orphans + (s.stamps.size() - std::min(stamp, s.stamps.size()));
}

// Holds the state of one run. Program or Transport fills streams, then Finish evaluates it once.
struct Checker {
  // Held by reference, so the options must outlive the checker.
  const Options& opt;
  Report report;
  std::map<int, Stream> streams;
  std::map<int, double> sharedBufferSize;  // program streams: by stream_id

  explicit Checker(const Options& o) : opt(o) {}

  void Violation(const std::string& v) {
    // Capped so that a badly broken stream does not fill the report; later violations are dropped,
    // while counters in the stream reports go on.
    if (report.violations.size() < 200) report.violations.push_back(v);
  }

  // PES packet at p (length n bytes in all) arriving in pieces.
  void Pes(int key, int bufferKey, const uint8_t* p, size_t n, const std::vector<Piece>& pieces, bool program) {
    // Nine bytes is the fixed part of the header, whose last byte gives the length of the optional
    // fields that follow.
    if (n < 9) return;
    const size_t headerEnd = 9 + static_cast<size_t>(p[8]);
    if (headerEnd > n) {
      Violation("PES header longer than its packet");
      return;
    }
    size_t start = headerEnd;
    const int flags = p[7] >> 6;
    double pts = -1, dts = -1;
    // The high flag bit announces a PTS; a DTS follows it only when both bits are set.
    if (flags & 2) pts = PesTime(p + 9);
    if (flags == 3) dts = PesTime(p + 14);
    if (program && p[3] == 0xBD && start < n) {
      const int sub = p[start];
      // The substream number goes into the low byte of the key, so 0xBD00 becomes 0xBD80 for the
      // first AC-3 track. Each track gets its own record, while bufferKey keeps them in one shared
      // buffer.
      key |= sub;
      // Substreams 0x80 to 0x87 have a four-byte header: number, count of frames starting here and
      // a 16-bit pointer to the first of them. It is not part of the elementary stream and is
      // skipped.
      if ((sub & 0xF8) == 0x80 && start + 4 <= n) {
        const int count = p[start + 1];
        const int pointer = static_cast<int>(B16(p + start + 2));
        const size_t payload = start + 4;
        if (count > 0) {
          // Counted from 1: the first byte after the pointer field.
          const size_t at = payload + static_cast<size_t>(pointer) - 1;
          if (pointer < 1 || at + 1 >= n || p[at] != 0x0B || p[at + 1] != 0x77) {
            Violation(Fmt("AC-3 first_access_unit_pointer %.0f does not point at a syncword", pointer));
          }
        }
        start = payload;
      } else if ((sub & 0xF8) == 0xA0 && start + 7 <= n) {
        // Quantisation, sampling frequency and channels give the byte rate.
        const uint8_t f = p[start + 5];
        static const int kBits[4] = {16, 20, 24, 0};
        // For example 0x01 means 16 bits, 48 kHz and two channels: 48000 * 2 * 16 / 8 = 192000
        // bytes per second. The reserved sample size gives 0, and the stream is then not treated
        // as LPCM.
        const double bytesPerSecond = (f >> 4 & 1 ? 96000.0 : 48000.0) * ((f & 7) + 1) * kBits[f >> 6] / 8;
        streams[key | sub].lpcmBytesPerSecond = bytesPerSecond;
        start += 7;
      } else {
        start += 1;
      }
    }
    Stream& s = streams[key];
    s.key = key;
    s.bufferKey = bufferKey;
    if (start > n) return;
    const size_t bytes = n - start;
    // Must come before the payload is appended, because es.size() is still the offset at which
    // this packet's payload will start.
    if (pts >= 0) s.stamps.push_back({s.es.size(), s.es.size() + bytes, pts, dts});
    if (bytes == 0) return;
    for (size_t k = 0; k < pieces.size(); ++k) {
      // The first piece also holds the PES header, and its bytes are left out. With 14 header
      // bytes and a first piece of 184, the delivery has 170; a piece made only of header yields
      // none.
      const size_t from = std::max(pieces[k].from, start);
      const size_t to = k + 1 < pieces.size() ? pieces[k + 1].from : n;
      if (to <= from) continue;
      s.deliveries.push_back({s.es.size() + (from - start), to - from, pieces[k].first, pieces[k].last});
    }
    // Appended last, since the delivery offsets above count from the old size.
    s.es.insert(s.es.end(), p + start, p + n);
  }

  // Walks the program stream pack by pack and derives arrival times from each pack's SCR and mux
  // rate. Buffer sizes and stream kinds are settled after the walk.
  void Program(const uint8_t* d, size_t size) {
    size_t at = 0;
    double lastScr = -1, lastPackEnd = -1, lastSystemHeader = -1;
    bool sawEnd = false;
    int headers = 0;
    std::map<int, double> headerSizes;
    double rateBound = 0;
    while (at + 4 <= size) {
      const uint32_t code = B32(d + at);
      if (code == 0x000001B9) {
        if (at + 4 != size) Violation(Fmt("program end code at byte %.0f, before the end", static_cast<double>(at)));
        sawEnd = true;
        at += 4;
        continue;
      }
      if (code != 0x000001BA || at + 14 > size) {
        Violation(Fmt("no pack header at byte %.0f", static_cast<double>(at)));
        return;
      }
      const uint8_t* h = d + at;
      // The 33-bit base is spread over five bytes with marker bits in between; the nine-bit
      // extension counts 27 MHz ticks, 300 to one base step.
      const uint64_t base = (uint64_t{static_cast<uint8_t>(h[4] >> 3 & 7)} << 30) |
                            (uint64_t{static_cast<uint8_t>(h[4] & 3)} << 28) | (uint64_t{h[5]} << 20) |
                            (uint64_t{static_cast<uint8_t>(h[6] >> 3)} << 15) | (uint64_t{static_cast<uint8_t>(h[6] & 3)} << 13) |
                            (uint64_t{h[7]} << 5) | (h[8] >> 3);
      const uint32_t ext = ((h[8] & 3u) << 7) | (h[9] >> 1);
      const double scr = (static_cast<double>(base) * 300 + ext) / 27000000.0;
      // program_mux_rate is a 22-bit field in units of 50 bytes per second, so 25200 means 1260000
      // bytes per second.
      const double rate = 50.0 * ((uint32_t{h[10]} << 14) | (uint32_t{h[11]} << 6) | (h[12] >> 2));
      // The pack ends where the next pack header or the end code starts.
      size_t p = at + 14 + (h[13] & 7);
      size_t end = p;
      {
        size_t q = p;
        // Hops from packet to packet by their length fields. It also stops at bytes that are no
        // start code, which the next round of the outer loop then reports as a missing pack
        // header.
        while (q + 6 <= size && B32(d + q) >> 8 == 1 && B32(d + q) != 0x000001BA && B32(d + q) != 0x000001B9) {
          q += 6 + B16(d + q + 4);
        }
        // A length field may point past the data, so the end is clipped; the packet loop below
        // then drops that packet.
        end = std::min(q, size);
      }
      ++report.packets;
      // The arrival times divide by this rate.
      if (rate <= 0) {
        Violation("program_mux_rate 0");
        return;
      }
      report.minRate = report.packets == 1 ? rate : std::min(report.minRate, rate);
      report.maxRate = std::max(report.maxRate, rate);
      if (lastScr >= 0) {
        report.maxClockInterval = std::max(report.maxClockInterval, scr - lastScr);
        if (scr - lastScr > 0.7) Violation(Fmt("SCRs %.4f s apart at %.3f s", scr - lastScr, scr));
        // Byte 8 of this pack cannot arrive before the last byte of the previous one.
        if (scr + 2 * kTick < lastPackEnd) {
          Violation(Fmt("pack at SCR %.6f s starts before the previous pack has arrived (%.6f s)", scr, lastPackEnd));
        }
      }
      const double packStart = at;
      // The SCR is the time at which byte 8 of the pack arrives, and other bytes follow at the mux
      // rate. At 1260000 bytes per second, the end of a 2048-byte pack lies 2040 / 1260000 s,
      // about 1.62 ms, after the SCR.
      auto arrival = [&](size_t i) { return scr + (static_cast<double>(i) - (packStart + 8)) / rate; };
      lastScr = scr;
      lastPackEnd = arrival(end);
      while (p + 6 <= end) {
        const uint8_t* pes = d + p;
        const int id = pes[3];
        const size_t n = 6 + B16(pes + 4);
        if (p + n > end) break;
        if (id == 0xBB) {
          ++headers;
          if (lastSystemHeader >= 0) report.maxTableInterval = std::max(report.maxTableInterval, scr - lastSystemHeader);
          lastSystemHeader = scr;
          // rate_bound is a 22-bit field in the same 50-byte units as the mux rate; packs are
          // compared with the latest one seen.
          rateBound = 50.0 * (((pes[6] & 0x7Fu) << 15) | (uint32_t{pes[7]} << 7) | (pes[8] >> 1));
          // Three-byte entries follow the fixed part: stream id, then a scale bit and a 13-bit
          // size. Bytes E0 E0 E8 give stream 0xE0 a buffer of 232 * 1024 = 237568 bytes. A later
          // header overwrites an earlier size.
          for (size_t e = 12; e + 3 <= n; e += 3) {
            const int sid = pes[e];
            const double scale = (pes[e + 1] & 0x20) ? 1024 : 128;
            headerSizes[sid] = scale * (((pes[e + 1] & 0x1Fu) << 8) | pes[e + 2]);
          }
        } else if (id == 0xBD || (id >= 0xC0 && id <= 0xEF)) {
          // The packet arrives without a break inside its pack, so one piece describes it. The
          // shift leaves the low byte of the key free for the substream number.
          Pes(id << 8, id, pes, n, {{0, arrival(p), arrival(p + n - 1)}}, true);
        }
        p += n;
      }
      if (rateBound > 0 && rate > rateBound) Violation(Fmt("program_mux_rate %.0f above rate_bound %.0f", rate, rateBound));
      at = end;
    }
    if (!sawEnd) Violation("no program end code at the end");
    report.tables = headers;
    if (opt.requireSystemHeader && headers == 0) Violation("no system header");
    // Sizes from system headers replace those in the options as a whole, so a stream the headers
    // do not list ends up with size 0 and no overflow check.
    sharedBufferSize = headers > 0 ? headerSizes : opt.bufferSizes;
    for (auto& [key, s] : streams) {
      const int id = key >> 8;
      // The order matters: ids below 0xC0 can only be private_stream_1 here, so the low byte of
      // the key tells AC-3 from LPCM.
      if (id >= 0xE0) s.kind = "video";
      else if (id >= 0xC0) s.kind = "mpeg-audio";
      else if ((key & 0xF8) == 0x80) s.kind = "ac3";
      else if ((key & 0xF8) == 0xA0 && s.lpcmBytesPerSecond > 0) s.kind = "lpcm";
      auto it = sharedBufferSize.find(id);
      s.bufferSize = it != sharedBufferSize.end() ? it->second : 0;
    }
  }

  // Reads the packets twice: the first pass finds the tables, video levels and PCRs, and the
  // second needs them, since a byte's arrival depends on the PCR that follows it.
  void Transport(const uint8_t* d, size_t size, bool timestamped) {
    const size_t stride = timestamped ? 192 : 188;
    // The four extra bytes ahead of each packet are stepped over, and positions count 188 bytes
    // per packet, so they do not affect the rate.
    const size_t skip = timestamped ? 4 : 0;
    // Pass 1: PAT, PMT, PCRs.
    int pmtPid = -1, pcrPid = -1;
    std::map<int, int> types;
    std::map<int, int> videoLevel;
    std::vector<std::pair<double, double>> pcrs;  // byte index (188-byte packets), value
    const size_t count = size / stride;
    if (size % stride) Violation("transport stream not a whole number of packets");
    for (size_t k = 0; k < count; ++k) {
      const uint8_t* t = d + k * stride + skip;
      if (t[0] != 0x47) {
        Violation(Fmt("lost sync at packet %.0f", static_cast<double>(k)));
        return;
      }
      const int pid = static_cast<int>(B16(t + 1) & 0x1FFF);
      const int afc = t[3] >> 4 & 3;
      // The fixed offset takes the section to start right after a zero pointer field, with no
      // adaptation field; 15 is then the PID of the first program entry. Only the first PAT is
      // used.
      if (pid == 0 && (t[1] & 0x40) && pmtPid < 0) pmtPid = static_cast<int>(B16(t + 15) & 0x1FFF);
      if (pid == pmtPid && pmtPid >= 0 && (t[1] & 0x40) && types.empty()) {
        const uint8_t* s = t + 5;
        const size_t len = B16(s + 1) & 0xFFF;
        pcrPid = static_cast<int>(B16(s + 8) & 0x1FFF);
        size_t e = 12 + (B16(s + 10) & 0xFFF);
        // The section ends at 3 + len, and its last four bytes are the CRC. With len 23 and no
        // descriptors, entries at 12 and 17 are read and the loop stops at 22.
        while (e + 5 <= 3 + len - 4) {
          types[static_cast<int>(B16(s + e + 1) & 0x1FFF)] = s[e];
          e += 5 + (B16(s + e + 3) & 0xFFF);
        }
      }
      auto ty = types.find(pid);
      // Looks for the first sequence extension lying whole within one packet, as the payload is
      // not yet reassembled. A PID where none is found gets the default level in the second pass.
      if (ty != types.end() && (ty->second == 1 || ty->second == 2) && !videoLevel.count(pid) && (afc & 1)) {
        const size_t off = (afc & 2) ? 5u + t[4] : 4u;
        for (size_t i = off; i + 6 <= 188; ++i) {
          if (t[i] == 0 && t[i + 1] == 0 && t[i + 2] == 1 && t[i + 3] == 0xB5 && (t[i + 4] >> 4) == 1) {
            videoLevel[pid] = (t[i + 4] & 15) << 4 | t[i + 5] >> 4;  // profile_and_level_indication
            break;
          }
        }
      }
      if ((afc & 2) && t[4] >= 7 && (t[5] & 0x10) && pid == pcrPid) {
        const uint64_t base = (uint64_t{B32(t + 6)} << 1) | (t[10] >> 7);
        const uint32_t ext = ((t[10] & 1u) << 8) | t[11];
        // A PCR gives the arrival of the byte with the last bit of its base, which is byte 10 of
        // the packet.
        pcrs.emplace_back(static_cast<double>(k * 188 + 10), (static_cast<double>(base) * 300 + ext) / 27000000.0);
      }
    }
    if (pmtPid < 0 || types.empty()) {
      Violation("no PAT or PMT");
      return;
    }
    // Arrival times are interpolated, which takes at least one interval.
    if (pcrs.size() < 2) {
      Violation("fewer than two PCRs");
      return;
    }
    for (size_t i = 1; i < pcrs.size(); ++i) {
      const double dt = pcrs[i].second - pcrs[i - 1].second;
      report.maxClockInterval = std::max(report.maxClockInterval, dt);
      if (dt > 0.1) Violation(Fmt("PCRs %.4f s apart at %.3f s", dt, pcrs[i].second));
      // Stops here because a zero or negative interval would make the rate and the interpolation
      // meaningless.
      if (dt <= 0) {
        Violation(Fmt("PCR does not advance at %.6f s", pcrs[i].second));
        return;
      }
      const double rate = (pcrs[i].first - pcrs[i - 1].first) / dt;
      report.minRate = i == 1 ? rate : std::min(report.minRate, rate);
      report.maxRate = std::max(report.maxRate, rate);
    }
    if (opt.constantRate) {
      const auto& a = pcrs.front();
      const auto& z = pcrs.back();
      // The line through the first and last PCR is the reference; worst is the largest distance of
      // a PCR from it in time.
      const double rate = (z.first - a.first) / (z.second - a.second);
      double worst = 0;
      for (const auto& p : pcrs) worst = std::max(worst, std::fabs(p.second - (a.second + (p.first - a.first) / rate)));
      if (worst > 2 * kTick) Violation(Fmt("PCRs stray %.1f ticks from a constant rate", worst / kTick));
    }
    // Byte arrival: linear between neighbouring PCRs, extended at the ends.
    size_t seg = 0;
    // seg only moves forward, so bytes must be asked for in rising order, as the second pass does.
    // Bytes before the first or after the last PCR use the nearest interval's slope.
    auto arrival = [&](double byte) {
      while (seg + 2 < pcrs.size() && byte > pcrs[seg + 1].first) ++seg;
      const auto& a = pcrs[seg];
      const auto& b = pcrs[seg + 1];
      return a.second + (byte - a.first) * (b.second - a.second) / (b.first - a.first);
    };
    // Pass 2: TB_n and the PES payload.
    std::map<int, std::vector<uint8_t>> pesBuffer;
    std::map<int, std::vector<Piece>> pesPieces;
    // NaN until the first table: a table ahead of the first PCR arrives
    // before time 0 (the multiplexer may start its clock at 0 there).
    double lastPat = std::nan(""), lastPmt = std::nan("");
    // Hands over the PES packet collected for a PID and starts afresh. Payload from before the
    // PID's first packet start normally lacks the start code prefix and is dropped.
    auto flush = [&](int pid) {
      auto& b = pesBuffer[pid];
      auto& a = pesPieces[pid];
      if (b.size() >= 9 && B32(b.data()) >> 8 == 1) Pes(pid, pid, b.data(), b.size(), a, false);
      b.clear();
      a.clear();
    };
    for (size_t k = 0; k < count; ++k) {
      const uint8_t* t = d + k * stride + skip;
      const int pid = static_cast<int>(B16(t + 1) & 0x1FFF);
      const double first = arrival(static_cast<double>(k * 188));
      const double last = arrival(static_cast<double>(k * 188 + 187));
      ++report.packets;
      if (pid == 0 || pid == pmtPid) {
        double& prev = pid == 0 ? lastPat : lastPmt;
        if (!std::isnan(prev)) {
          report.maxTableInterval = std::max(report.maxTableInterval, first - prev);
          if (first - prev > 0.5) {
            Violation(std::string(pid == 0 ? "PAT" : "PMT") + Fmt(" %.3f s apart at %.3f s", first - prev, first));
          }
        }
        if (pid == 0) ++report.tables;
        prev = first;
        continue;
      }
      auto type = types.find(pid);
      if (type == types.end()) continue;
      Stream& s = streams[pid];
      // A zero rate marks a stream not yet set up. Configure must run before TransportBuffers,
      // which depends on the kind, and both before the division by rx below.
      if (s.rx == 0) {
        Configure(s, pid, type->second);
        auto lv = videoLevel.find(pid);
        TransportBuffers(s, lv != videoLevel.end() ? lv->second : 0x48);
      }
      // TB_n: the whole packet, emptied at Rx_n.
      s.tbLevel = std::max(0.0, s.tbLevel - s.rx * (last - s.tbTime)) + 188;
      // The level is that at the packet's last byte. At main level rx is 2250000 bytes per second,
      // so a second packet 50 µs after the first finds 188 - 112.5 bytes left and raises the level
      // to 263.5.
      s.tbTime = last;
      s.report.tbPeak = std::max(s.report.tbPeak, s.tbLevel);
      if (s.tbLevel > 512 + 1e-6) ++s.report.tbOverflows;
      // First in, first out: the packet's last byte leaves once everything in the buffer has
      // drained.
      const double leaves = last + s.tbLevel / s.rx;
      const int afc = t[3] >> 4 & 3;
      // Tested only after the TB_n update, because a packet with nothing but an adaptation field
      // still passes through that buffer.
      if (!(afc & 1)) continue;
      size_t off = 4;
      if (afc & 2) off += 1 + t[4];
      if (off > 188) continue;
      // A new PES packet starts here, so the collected one is complete; this must happen before
      // the new payload is added.
      if (t[1] & 0x40) flush(pid);
      auto& b = pesBuffer[pid];
      // Payload reaches the buffer on its way out of TB_n; the checks take
      // its arrival for overflow and its departure for lateness.
      pesPieces[pid].push_back({b.size(), first, leaves});
      b.insert(b.end(), t + off, t + 188);
    }
    // The last PES packet of each PID has no successor to trigger its flush. The entries already
    // exist, so flush does not alter the map during the loop.
    for (auto& [pid, b] : pesBuffer) flush(pid);
    if (std::isnan(lastPat)) Violation("no PAT");
  }

  // Sets the kind and the rate at which TB_n empties, in bytes per second. For other stream types
  // the huge rate empties it at once, and the kind stays "other", so no units are cut.
  void Configure(Stream& s, int pid, int type) {
    s.key = pid;
    s.bufferKey = pid;
    s.rx = 2.0e6 / 8;
    if (type == 1 || type == 2) s.kind = "video";
    else if (type == 3 || type == 4) s.kind = "mpeg-audio";
    else if (type == 0x81) s.kind = "ac3";
    else s.rx = 1e12;  // not modelled
  }

  // Rmax and the VBV maximum of the profile and level (13818-2 Tables 8-12
  // and 8-13); the main level for what is not known.
  void TransportBuffers(Stream& s, int profileAndLevel) {
    if (s.kind == "video") {
      const int profile = profileAndLevel >> 4 & 7, level = profileAndLevel & 15;
      // Both start at the main level values, in bits per second and bits; the cases below replace
      // them.
      double rmax = 15e6, vbv = 1835008;
      if (profileAndLevel == 0x85) {
        rmax = 50e6, vbv = 9437184;  // 4:2:2 profile
      } else if (profileAndLevel == 0x82) {
        rmax = 300e6, vbv = 47185920;
      } else if (!(profileAndLevel & 0x80) && profile == 1 && level == 4) {
        rmax = 100e6, vbv = 12222464;  // High profile
      } else if (!(profileAndLevel & 0x80) && profile == 1 && level == 6) {
        rmax = 80e6, vbv = 9781248;
      } else if (!(profileAndLevel & 0x80) && profile == 1 && level == 8) {
        rmax = 20e6, vbv = 2441216;
      } else if (!(profileAndLevel & 0x80)) {
        // From here the level alone decides, whatever the profile; level 8 keeps the defaults.
        if (level == 10) rmax = 4e6, vbv = 475136;
        if (level == 6) rmax = 60e6, vbv = 7340032;
        if (level == 4 || level == 2) rmax = 80e6, vbv = 9781248;
      }
      // The 1.2 is the margin over the maximum rate, and 8 turns bits into bytes. Main level gives
      // 2250000 bytes per second and, below, a buffer of (1835008 + 60000 + 20000) / 8 = 239376
      // bytes.
      s.rx = 1.2 * rmax / 8;
      // MB_n (BS_mux + BS_oh) and EB_n together.
      s.bufferSize = (vbv + 0.004 * rmax + rmax / 750) / 8;
    } else if (s.kind == "mpeg-audio") {
      s.bufferSize = 3584;
    } else if (s.kind == "ac3") {
      s.bufferSize = 2592;
    }
  }

  // Works in two steps: first each stream alone, for decoding times, lateness and lead, then each
  // buffer with the streams that share it.
  void Finish(bool transport) {
    // Per stream: access units and their decoding times.
    std::map<int, std::vector<Unit>> unitsByKey;
    for (auto& [key, s] : streams) {
      std::vector<Unit> units;
      std::vector<size_t> anchors;
      std::vector<double> durations;
      double period = 0;
      int level = 8;
      if (s.kind == "video") {
        SplitVideo(s.es, &units, &anchors, &durations, &period, &level);
      } else if (s.kind == "mpeg-audio") {
        SplitMpegAudio(s.es, &units, &durations);
      } else if (s.kind == "ac3") {
        SplitAc3(s.es, &units, &durations);
      } else if (s.kind == "lpcm") {
        // Audio frames of 1/600 s.
        const size_t frame = static_cast<size_t>(s.lpcmBytesPerSecond / 600);
        // A frame size of zero would never advance, hence the guard. At 192000 bytes per second a
        // frame has 320 bytes.
        for (size_t at = 0; frame > 0 && at < s.es.size(); at += frame) {
          units.push_back({at, std::min(at + frame, s.es.size())});
          durations.push_back(1.0 / 600);
        }
      }
      if (transport) {
        if (s.report.tbOverflows) {
          Violation(Hex("PID ", key) + Fmt(": TB overflows %.0f times (peak %.0f of 512 bytes)", s.report.tbOverflows,
                        s.report.tbPeak));
        }
      }
      const size_t orphans = AssignTimes(s, units, anchors, durations, period);
      // A time stamp refers to the first access unit that starts in its packet.
      if (orphans && s.kind != "lpcm" && s.kind != "other") {
        Violation(Hex("stream ", key) + Fmt(": %.0f time stamps in packets where no access unit starts",
                                            static_cast<double>(orphans)));
      }
      s.report.key = key;
      s.report.kind = s.kind;
      s.report.units = static_cast<int>(units.size());
      s.report.bufferSize = s.bufferSize;
      // Arrival of each unit's first and last byte.
      size_t dv = 0;
      for (const Unit& u : units) {
        if (u.removal < 0 || u.end <= u.begin) continue;
        while (dv < s.deliveries.size() && s.deliveries[dv].esOffset + s.deliveries[dv].bytes <= u.begin) ++dv;
        if (dv >= s.deliveries.size()) break;
        const Delivery& f = s.deliveries[dv];
        const double firstByte = f.first;
        // The search for the last byte starts at the delivery with the first one. dv itself stays
        // put, since the next unit may begin in the same delivery.
        size_t dl = dv;
        while (dl < s.deliveries.size() && s.deliveries[dl].esOffset + s.deliveries[dl].bytes < u.end) ++dl;
        // Falls back to the last delivery if the unit's end lies beyond what was delivered.
        if (dl >= s.deliveries.size()) dl = s.deliveries.size() - 1;
        const double lastByte = s.deliveries[dl].last;
        s.report.maxLead = std::max(s.report.maxLead, u.removal - firstByte);
        // A unit is late if its last byte comes after its decoding time; two ticks absorb
        // rounding.
        if (lastByte > u.removal + 2 * kTick) {
          ++s.report.lateUnits;
          s.report.worstLate = std::max(s.report.worstLate, lastByte - u.removal);
        }
      }
      // P-STD and T-STD: no data stays in the buffers longer than a second.
      if (s.report.maxLead > 1.0) {
        Violation(Hex("stream ", key) + Fmt(": a unit arrives %.3f s before its decoding time", s.report.maxLead));
      }
      if (s.report.lateUnits) {
        Violation(Hex("stream ", key) + ": access units arriving after their decoding time" +
                  Fmt(": %.0f of %.0f (worst %.1f ms)", s.report.lateUnits, s.report.units, s.report.worstLate * 1e3));
      }
      unitsByKey[key] = std::move(units);
    }
    // Buffers: occupancy when each delivery arrives, removal at decoding times.
    std::map<int, std::vector<int>> members;
    // Groups streams by buffer. In a program stream the private_stream_1 tracks form one group; in
    // a transport stream each PID is alone.
    for (auto& [key, s] : streams) members[s.bufferKey].push_back(key);
    for (auto& [bufferKey, keys] : members) {
      struct Event {
        double time;
        int key;
        size_t bytes;
      };
      std::vector<Event> arrivals;
      for (int key : keys) {
        for (const Delivery& dl : streams[key].deliveries) arrivals.push_back({dl.first, key, dl.bytes});
      }
      // Merges the streams' deliveries into one time line; deliveries at the same time keep the
      // order in which they were collected.
      std::stable_sort(arrivals.begin(), arrivals.end(), [](const Event& a, const Event& b) { return a.time < b.time; });
      std::map<int, size_t> next;       // next unit to remove, per stream
      std::map<int, double> delivered;  // bytes
      std::map<int, double> removed;
      // Members of a group have the same size, as it was looked up by the id they share.
      double size = streams[keys[0]].bufferSize;
      double peak = 0;
      int overflows = 0;
      for (const Event& e : arrivals) {
        double occupied = 0;
        for (int key : keys) {
          auto& units = unitsByKey[key];
          size_t& n = next[key];
          // Units due by this moment leave before the new bytes are counted. Occupancy only grows
          // at arrivals, so checking there finds the peak.
          while (n < units.size() && units[n].removal >= 0 && units[n].removal <= e.time) {
            removed[key] = static_cast<double>(units[n].end);
            ++n;
          }
          // Both totals count from the start of the stream: 10000 bytes delivered and a last
          // removed unit ending at 4000 leave 6000. A late unit can put removed ahead of
          // delivered, and the floor of 0 keeps it from hiding another stream's bytes.
          occupied += std::max(0.0, delivered[key] - removed[key]);
        }
        occupied += static_cast<double>(e.bytes);
        delivered[e.key] += static_cast<double>(e.bytes);
        peak = std::max(peak, occupied);
        if (size > 0 && occupied > size + 1e-6) ++overflows;
      }
      for (int key : keys) {
        // Peak and overflows belong to the buffer, so streams sharing it show the same figures.
        streams[key].report.bufferPeak = peak;
        streams[key].report.bufferOverflows = overflows;
      }
      if (overflows) {
        Violation(Hex("buffer of ", bufferKey) + Fmt(" overflows %.0f times (peak %.0f", overflows, peak) +
                  Fmt(" of %.0f bytes)", size));
      }
    }
    for (auto& [key, s] : streams) report.streams.push_back(s.report);
  }
};

}  // namespace

// nth counts from 0 among streams of that kind only, since the decrement runs only on a match. The
// pointer leads into this report's own list and holds only as long as that list is unchanged; too
// few matches give nullptr.
const StreamReport* Report::Stream(const std::string& kind, int nth) const {
  for (const StreamReport& s : streams) {
    if (s.kind == kind && nth-- == 0) return &s;
  }
  return nullptr;
}

std::string Report::Summary() const {
  std::ostringstream o;
  // Limits each formatted line to 319 characters; violations bypass it and are written in full.
  char buf[320];
  std::snprintf(buf, sizeof buf, "%lld packets, rate %.0f..%.0f bytes/s, clock references up to %.1f ms apart, "
                "tables up to %.3f s apart (%d)\n",
                static_cast<long long>(packets), minRate, maxRate, maxClockInterval * 1e3, maxTableInterval, tables);
  o << buf;
  for (const StreamReport& s : streams) {
    std::snprintf(buf, sizeof buf,
                  "  0x%04x %-10s units %6d late %5d (worst %.1f ms) lead up to %.3f s, buffer peak %.0f of %.0f "
                  "(%d over), TB peak %.0f (%d over)\n",
                  s.key, s.kind.c_str(), s.units, s.lateUnits, s.worstLate * 1e3, s.maxLead, s.bufferPeak,
                  s.bufferSize, s.bufferOverflows, s.tbPeak, s.tbOverflows);
    o << buf;
  }
  for (const std::string& v : violations) o << "  violation: " << v << "\n";
  return o.str();
}

Report Check(const uint8_t* data, size_t size, const Options& options) {
  Checker c(options);
  if (options.container == Container::Program) {
    c.Program(data, size);
  } else {
    c.Transport(data, size, options.container == Container::TimestampedTransport);
  }
  // Also runs when parsing stopped early, so the report covers the streams gathered up to that
  // point.
  c.Finish(options.container != Container::Program);
  return c.report;
}

Report CheckFile(const std::string& path, const Options& options) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The iterators read the stream's buffer directly and leave its state alone, so a failed open is
  // what shows here. An empty file goes on to Check, which reports the missing end code or tables.
  if (!f.good() && !f.eof()) {
    Report r;
    r.violations.push_back("cannot read " + path);
    return r;
  }
  return Check(b.data(), b.size(), options);
}

}  // namespace m2check
