/*
 * Walks a Layer III stream frame by frame, decoding header and side information but no scalefactor
 * or Huffman data, and stops at the first broken rule. Each frame's computed length gives the
 * offset of the next header, while block types and the main-data position carry over from frame to
 * frame. Once all frames are read, a second pass checks that no frame's main data overlaps that of
 * the next.
 */
#include "mpa_l3_parser.h"

#include <sstream>

#include "mpa_test_util.h"

namespace mpatest {
namespace {

// Reads most significant bit first. Past the end it yields zero bits and still advances pos.
struct Bits {
  const std::uint8_t* p;
  std::size_t n;  // bytes
  long pos = 0;
  unsigned get(int k) {
    unsigned v = 0;
    for (int i = 0; i < k; ++i, ++pos) {
      const std::size_t byte = static_cast<std::size_t>(pos >> 3);
      const unsigned bit = byte < n ? (p[byte] >> (7 - (pos & 7))) & 1u : 0u;
      v = (v << 1) | bit;
    }
    return v;
  }
};

// Layer III bit rates (kbit/s) by index: MPEG-1, then the lower sampling frequencies.
const int kKbps[2][15] = {{0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
                          {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}};
// The first index is the header's ID bit (1 for MPEG-1), as in kKbps.
const int kRates[2][3] = {{22050, 24000, 16000}, {44100, 48000, 32000}};
const int kSlen1[16] = {0, 0, 0, 0, 3, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4};
const int kSlen2[16] = {0, 1, 2, 3, 0, 1, 2, 3, 1, 2, 3, 1, 2, 3, 2, 3};

// Scalefactor bits of the lower-rate syntax (not the intensity right channel):
// scalefac_compress gives slen[4] and the table of band counts per partition.
int LsfPart2(int sfc, bool shortBlock, int* preflag) {
  // Indexed by table, long or short blocks, then partition. Short counts cover all three windows.
  static const int kNr[3][2][4] = {{{6, 5, 5, 5}, {9, 9, 9, 9}}, {{6, 5, 7, 3}, {9, 9, 12, 6}}, {{11, 10, 0, 0}, {18, 18, 0, 0}}};
  int slen[4] = {}, table;
  *preflag = 0;
  // Example: sfc 181 gives 181 >> 4 = 11, so slen is {2, 1, 1, 1}, and a long block takes 6*2 + 5
  // + 5 + 5 = 27 bits.
  if (sfc < 400) {
    slen[0] = (sfc >> 4) / 5;
    slen[1] = (sfc >> 4) % 5;
    slen[2] = (sfc & 15) >> 2;
    slen[3] = sfc & 3;
    table = 0;
  } else if (sfc < 500) {
    const int s = sfc - 400;
    slen[0] = (s >> 2) / 5;
    slen[1] = (s >> 2) % 5;
    slen[2] = s & 3;
    table = 1;
  } else {
    const int s = sfc - 500;
    slen[0] = s / 3;
    slen[1] = s % 3;
    table = 2;
    *preflag = 1;
  }
  int bits = 0;
  for (int i = 0; i < 4; ++i) bits += kNr[table][shortBlock ? 1 : 0][i] * slen[i];
  return bits;
}

}  // namespace

L3Stream ParseL3Stream(const std::vector<std::uint8_t>& s) {
  L3Stream out;
  std::size_t off = 0;
  long mainBefore = 0;  // main-data bytes of all frames so far
  int prevType[2] = {0, 0};
  // Returns a copy of the result so far, so frames accepted before the failure stay in it.
  auto fail = [&out](const std::string& e) {
    out.ok = false;
    out.error = e;
    return out;
  };
  // Main-data space: frame i's area starts at areaStart[i]; its data at areaStart[i] - main_data_begin.
  std::vector<long> dataStart, dataBits, areaEnd;
  while (off < s.size()) {
    std::ostringstream where;
    where << "frame " << out.frames.size() << " at " << off << ": ";
    if (s.size() - off < 4) return fail(where.str() + "truncated header");
    Bits b{&s[off], s.size() - off};
    L3Frame f;
    f.offset = off;
    if (b.get(12) != 0xFFF) return fail(where.str() + "no sync");
    f.id = static_cast<int>(b.get(1));
    if (b.get(2) != 1) return fail(where.str() + "not Layer III");
    // A protection bit of 0 means that a CRC follows the header.
    if (b.get(1) != 0) return fail(where.str() + "no CRC");
    f.bitrateIndex = static_cast<int>(b.get(4));
    f.samplingIndex = static_cast<int>(b.get(2));
    f.padding = static_cast<int>(b.get(1));
    b.get(1);
    f.mode = static_cast<int>(b.get(2));
    f.modeExt = static_cast<int>(b.get(2));
    b.get(4);
    // Must come before the lookups: 15 and 3 lie outside the tables, and index 0 has rate 0, which
    // could leave the length at 0 and the loop stuck.
    if (f.bitrateIndex == 0 || f.bitrateIndex == 15 || f.samplingIndex == 3) return fail(where.str() + "bad header");
    f.kbps = kKbps[f.id][f.bitrateIndex];
    f.sampleRate = kRates[f.id][f.samplingIndex];
    // Integer division drops the fraction: 128 kbit/s at 44100 Hz gives 18432000 / 44100 = 417
    // bytes, or 418 with padding.
    f.length = (f.id ? 144000 : 72000) * f.kbps / f.sampleRate + f.padding;
    f.channels = f.mode == 3 ? 1 : 2;
    f.granules = f.id ? 2 : 1;
    if (f.mode == 1 && (f.modeExt & 1)) return fail(where.str() + "intensity stereo not expected");
    if (off + f.length > s.size()) return fail(where.str() + "truncated frame");
    f.crcStored = b.get(16);
    const int sideBits = f.id ? (f.channels == 2 ? 256 : 136) : (f.channels == 2 ? 136 : 72);
    f.sideBytes = 6 + sideBits / 8;
    // The CRC runs over the last 16 header bits, then over the side information from bit 48,
    // skipping the stored CRC in between.
    f.crcComputed = CrcBits(&s[off], 48, sideBits, CrcBits(&s[off], 16, 16));
    if (f.crcStored != f.crcComputed) return fail(where.str() + "CRC mismatch");
    f.mainDataBegin = static_cast<int>(b.get(f.id ? 9 : 8));
    f.privateBits = static_cast<int>(b.get(f.id ? (f.channels == 1 ? 5 : 3) : (f.channels == 1 ? 1 : 2)));
    if (f.id) {
      for (int c = 0; c < f.channels; ++c) {
        for (int i = 0; i < 4; ++i) f.scfsi[c][i] = static_cast<int>(b.get(1));
      }
    }
    for (int g = 0; g < f.granules; ++g) {
      for (int c = 0; c < f.channels; ++c) {
        L3Granule& gi = f.gr[g][c];
        gi.part23 = static_cast<int>(b.get(12));
        gi.bigValues = static_cast<int>(b.get(9));
        gi.globalGain = static_cast<int>(b.get(8));
        gi.sfc = static_cast<int>(b.get(f.id ? 4 : 9));
        gi.wsf = static_cast<int>(b.get(1));
        // Both branches consume 22 bits, so the fields after them sit at the same position either
        // way.
        if (gi.wsf) {
          gi.blockType = static_cast<int>(b.get(2));
          gi.mixed = static_cast<int>(b.get(1));
          gi.table[0] = static_cast<int>(b.get(5));
          gi.table[1] = static_cast<int>(b.get(5));
          for (int& v : gi.subblockGain) v = static_cast<int>(b.get(3));
          if (gi.blockType == 0) return fail(where.str() + "window switching with block type 0");
        } else {
          for (int& t : gi.table) t = static_cast<int>(b.get(5));
          gi.region0 = static_cast<int>(b.get(4));
          gi.region1 = static_cast<int>(b.get(3));
        }
        if (f.id) gi.preflag = static_cast<int>(b.get(1));
        gi.sfScale = static_cast<int>(b.get(1));
        gi.count1Table = static_cast<int>(b.get(1));
        // Big values are coded in pairs, so 288 already covers the granule's 576 lines.
        if (gi.bigValues > 288) return fail(where.str() + "big_values above 288");
        for (int t : gi.table) {
          if (t == 4 || t == 14) return fail(where.str() + "reserved Huffman table");
        }
        const bool shortBlock = gi.wsf && gi.blockType == 2;
        if (f.id) {
          const int s1 = kSlen1[gi.sfc], s2 = kSlen2[gi.sfc];
          if (shortBlock) {
            // A mixed block has 8 long bands plus 3 short bands in 3 windows at the first width,
            // hence 17.
            gi.part2 = gi.mixed ? 17 * s1 + 18 * s2 : 18 * s1 + 18 * s2;
          } else {
            const int groups[4] = {6 * s1, 5 * s1, 5 * s2, 5 * s2};
            // In granule 1 a set scfsi bit reuses granule 0's group at no cost. With sfc 5 both
            // widths are 1: 21 bits in full, 15 if group 0 is shared.
            for (int i = 0; i < 4; ++i) gi.part2 += (g == 0 || !f.scfsi[c][i]) ? groups[i] : 0;
          }
        } else {
          int pf = 0;
          // The lower-rate syntax has no preflag bit; sfc values from 500 up imply it.
          gi.part2 = LsfPart2(gi.sfc, shortBlock, &pf);
          gi.preflag = pf;
        }
        if (gi.part2 > gi.part23) return fail(where.str() + "scalefactors longer than part2_3_length");
        // Block-type sequence of the channel: a start block leads into short
        // blocks, short blocks end with a stop block.
        const int t = gi.wsf ? gi.blockType : 0;
        const int p = prevType[c];
        // 0, 1, 2, 2, 3, 0 passes, while 0 to 2 fails. prevType starts at 0 and outlives the
        // frame, so the rule also holds across frame borders.
        const bool legal = (p == 0 || p == 3) ? (t == 0 || t == 1) : (p == 1 ? t == 2 : (t == 2 || t == 3));
        if (!legal) {
          std::ostringstream e;
          e << where.str() << "block type " << t << " after " << p << " (granule " << g << ", channel " << c << ")";
          return fail(e.str());
        }
        prevType[c] = t;
        f.mainBits += gi.part23;
      }
    }
    if (f.mainDataBegin > (f.id ? 511 : 255)) return fail(where.str() + "main_data_begin out of range");
    if (f.mainDataBegin > mainBefore) return fail(where.str() + "main_data_begin reaches before the stream");
    // Positions count main-data bytes only, without headers, CRC and side information. A 417-byte
    // MPEG-1 stereo frame adds 417 - 38 = 379.
    const long area = f.length - f.sideBytes;
    dataStart.push_back(mainBefore - f.mainDataBegin);
    dataBits.push_back(f.mainBits);
    areaEnd.push_back(mainBefore + area);
    mainBefore += area;
    out.maxMainDataBegin = f.mainDataBegin > out.maxMainDataBegin ? f.mainDataBegin : out.maxMainDataBegin;
    out.frames.push_back(f);
    off += f.length;
  }
  // Needs all frames, since a frame's limit is where the next one's data starts. If frame 0 has
  // 379 bytes and frame 1 reaches back 100, frame 0's data must end by byte 279. The last frame is
  // bound by its own area.
  for (std::size_t i = 0; i < dataStart.size(); ++i) {
    const long end = dataStart[i] + (dataBits[i] + 7) / 8;
    const long limit = i + 1 < dataStart.size() ? dataStart[i + 1] : areaEnd[i];
    if (end > limit) {
      std::ostringstream e;
      e << "frame " << i << ": main data (" << dataBits[i] << " bits from " << dataStart[i]
        << ") runs into the next frame's main data at " << limit;
      return fail(e.str());
    }
  }
  if (out.frames.empty()) return fail("no frames");
  out.ok = true;
  return out;
}

}  // namespace mpatest
