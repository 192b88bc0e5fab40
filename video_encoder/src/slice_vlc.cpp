// Slice and macroblock layer: slice headers, address increments, motion
// vectors and coefficient blocks, each written into one band's bit writer.
#include <bit>
#include <cstdlib>

#include "video_encoder/mpeg2_encoder.h"
#include "video_encoder/mpeg2_tables.h"

namespace VAV {

void MPEG2VideoEncoderBase::PutSliceHeader(int mbRow, BandContext& band) const {
  EncoderBitWriter& w = band.writer;
  const bool tall = params_.format.height > 2800;
  const int position = tall ? (mbRow % 128) + 1 : mbRow + 1;
  w.WriteStartCode(static_cast<uint32_t>(position));
  if (tall) w.WriteBits(static_cast<uint32_t>(mbRow / 128) & 7, 3);
  w.WriteBits(static_cast<uint32_t>(QuantiserScaleCode) << 1, 6);
}

void MPEG2VideoEncoderBase::PutAddressIncrement(int increment, BandContext& band) {
  EncoderBitWriter& w = band.writer;
  if (increment > 33) {
    const int escapes = (increment - 34) / 33 + 1;
    for (int i = 0; i < escapes; ++i) w.WriteBits(mpeg2::kAddressIncrement[34].code, 11);
    increment = ((increment - 34) % 33) + 1;
  }
  const auto& c = mpeg2::kAddressIncrement[increment];
  w.WriteBits(c.code, c.length);
}

namespace {

// A motion vector component's motion code and residual for `delta` (wrapped
// into the range f_code allows), as (code << 5) | length: 19 bits at most.
inline uint64_t MotionWord(int delta, int fcode) {
  const int rSize = fcode - 1;
  const int f = 1 << rSize;
  if (delta > 16 * f - 1) delta -= 32 * f;
  if (delta < -16 * f) delta += 32 * f;
  if (f == 1 || delta == 0) {
    const auto& c = mpeg2::kMotionCode[delta + 16];
    return (uint64_t{c.code} << 5) | c.length;
  }
  const int mag = std::abs(delta);
  int motionCode = (mag + f - 1) >> rSize;
  if (delta < 0) motionCode = -motionCode;
  const uint32_t residual = static_cast<uint32_t>(mag - 1) & static_cast<uint32_t>(f - 1);
  const auto& c = mpeg2::kMotionCode[motionCode + 16];
  return (((uint64_t{c.code} << rSize) | residual) << 5) | (c.length + static_cast<uint32_t>(rSize));
}

// The motion words of every delta in the wrapped range of each f_code 1..9
// (those a stream can carry), built as the library loads: 16 K words, of
// which a picture reads the few rows of its own f_codes.
struct MotionWords {
  static constexpr int kMaxFcode = 9;
  uint32_t word[32 * ((1 << kMaxFcode) - 1)];
  uint32_t centre[kMaxFcode + 1];  // index of delta 0 for each f_code
  MotionWords() {
    uint32_t at = 0;
    centre[0] = 0;
    for (int fcode = 1; fcode <= kMaxFcode; ++fcode) {
      const int f = 1 << (fcode - 1);
      centre[fcode] = at + 16 * static_cast<uint32_t>(f);
      for (int delta = -16 * f; delta < 16 * f; ++delta) word[at++] = static_cast<uint32_t>(MotionWord(delta, fcode));
    }
  }
};
const MotionWords kMotionWords;

// MotionWord from the table: a vector difference wraps at most once.
inline uint64_t MotionWordOf(int delta, int fcode) {
  if (fcode < 1 || fcode > MotionWords::kMaxFcode) return MotionWord(delta, fcode);
  const int f = 1 << (fcode - 1);
  if (delta > 16 * f - 1) delta -= 32 * f;
  if (delta < -16 * f) delta += 32 * f;
  if (delta > 16 * f - 1 || delta < -16 * f) return MotionWord(delta, fcode);
  return kMotionWords.word[static_cast<int64_t>(kMotionWords.centre[fcode]) + delta];
}

// Joins code words ((code << 5) | length) into one write of at most 56 bits.
struct Joined {
  uint64_t code = 0;
  int length = 0;
  void Add(uint64_t word) {
    const int n = static_cast<int>(word & 31);
    code = (code << n) | (word >> 5);
    length += n;
  }
  void Add(uint32_t bits, int n) {
    code = (code << n) | bits;
    length += n;
  }
};

}  // namespace

void MPEG2VideoEncoderBase::PutMotionComponent(int delta, int fcode, BandContext& band) {
  const uint64_t word = MotionWordOf(delta, fcode);
  band.writer.WriteBits(word >> 5, static_cast<int>(word & 31));
}

void MPEG2VideoEncoderBase::PutSingleMotionVector(BandContext& band, const MacroblockInfo& mb,
                                                  const int32_t vector[2], int direction) const {
  const int s = direction == mpeg2::MbBackward ? 1 : 0;
  if (direction != 0) {
    // Field select and both components in one write (39 bits at most).
    Joined j;
    if (PictureStructure != StructureFrame) j.Add(mb.fieldSelect1[s] & 1u, 1);
    j.Add(MotionWordOf(vector[0] - band.pmv[0][s][0], CurrentMotionRange->fcode[s][0]));
    j.Add(MotionWordOf(vector[1] - band.pmv[0][s][1], CurrentMotionRange->fcode[s][1]));
    band.writer.WriteBits(j.code, j.length);
  }
  band.pmv[0][s][0] = band.pmv[1][s][0] = vector[0];
  band.pmv[0][s][1] = band.pmv[1][s][1] = vector[1];
}

void MPEG2VideoEncoderBase::PutDualMotionVectors(BandContext& band, const MacroblockInfo& mb,
                                                 const int32_t first[2], const int32_t second[2],
                                                 int direction) const {
  const int s = direction == mpeg2::MbBackward ? 1 : 0;
  const int k = PictureStructure == StructureFrame ? 1 : 0;
  const auto& r = *CurrentMotionRange;
  // Each part's field select and components in one write (39 bits at most).
  Joined a, b;
  a.Add(mb.fieldSelect2[0][s] & 1u, 1);
  a.Add(MotionWordOf(first[0] - band.pmv[0][s][0], r.fcode[s][0]));
  a.Add(MotionWordOf(first[1] - (band.pmv[0][s][1] >> k), r.fcode[s][1]));
  band.writer.WriteBits(a.code, a.length);
  b.Add(mb.fieldSelect2[1][s] & 1u, 1);
  b.Add(MotionWordOf(second[0] - band.pmv[1][s][0], r.fcode[s][0]));
  b.Add(MotionWordOf(second[1] - (band.pmv[1][s][1] >> k), r.fcode[s][1]));
  band.writer.WriteBits(b.code, b.length);
  band.pmv[0][s][0] = first[0];
  band.pmv[0][s][1] = first[1] * (1 << k);
  band.pmv[1][s][0] = second[0];
  band.pmv[1][s][1] = second[1] * (1 << k);
}

bool MPEG2VideoEncoderBase::BuildRunLevelWords(RunLevelWords* out) {
  for (int t = 0; t < 2; ++t) {
    vk::RunLevelTable table;
    if (!vk::build_run_level_table(t, &table)) return false;
    for (int run = 0; run < 64; ++run) {
      for (int level = -64; level < 64; ++level) {
        out->word[t][run][level + 64] =
            table.has(run, level)
                ? table.entry[run][level + vk::RunLevelTable::kMaxLevel]
                : (vk::run_level_escape(run, level) << 5) | static_cast<uint32_t>(vk::kRunLevelEscapeLength);
      }
    }
  }
  return true;
}

namespace {

// The code word of one (run, level), run 0..63, with its length in the low 5
// bits; `words` points at level 0 of run 0 (rows of 128 levels). 64-bit
// arithmetic throughout: no sign extensions on the way to the table.
[[gnu::always_inline]] inline uint64_t RunLevelWord(int64_t level, int64_t run, const uint32_t* words) {
  if (static_cast<uint64_t>(level + 64) < 128u) return words[(run << 7) + level];
  return (uint64_t{vk::run_level_escape(static_cast<int>(run), static_cast<int>(level))} << 5) |
         vk::kRunLevelEscapeLength;
}

// The non-zero masks of the two scans (zigzag, alternate), built as the
// library loads.
struct ScanMasks {
  vk::ScanMask scan[2];
  ScanMasks() {
    vk::build_scan_mask(mpeg2::kScan[0], &scan[0]);
    vk::build_scan_mask(mpeg2::kScan[1], &scan[1]);
  }
};
const ScanMasks kScanMasks;

// The most a block's codes take: a DC code (21 bits at most), 63 escapes and
// the end of block, in whole bytes.
constexpr uint32_t kBlockBytes = (21 + 63 * vk::kRunLevelEscapeLength + 4 + 7) / 8;

// Writes `head` (length in the low 5 bits, 0 for none), the non-zero levels
// of `mask` (bit i = scan position i, the level at levels[scan[i]]) each with
// the run of zeros since scan position `from`, then the end of block `tail`,
// in as few writes as the accumulator allows: the head with the first level,
// then two levels a write (24 bits at most each), the tail with the last.
// The block writers give it a local copy of the band's writer, which stays
// in registers; kRoomy when the writer had room for a whole block; kLong for
// blocks of many levels (intra), where the pairs end without a branch.
template <bool kRoomy, bool kLong>
[[gnu::always_inline]] inline void PutRuns(uint64_t head, const int16_t* levels, const uint8_t* scan, uint64_t mask,
                                           int64_t from, uint64_t tail, EncoderBitWriter& w,
                                           const uint32_t* words) {
  uint64_t code = head >> 5;
  int length = static_cast<int>(head & 31);
  auto append = [&](uint64_t word) {
    const int n = static_cast<int>(word & 31);
    code = (code << n) | (word >> 5);
    length += n;
  };
  auto next = [&] {
    const int64_t i = __builtin_ctzll(mask);
    mask &= mask - 1;
    const uint64_t word = RunLevelWord(levels[scan[i]], i - from, words);
    from = i + 1;
    return word;
  };
  auto put = [&] {
    if constexpr (kRoomy) {
      w.WriteBitsRoomy(code, length);
    } else {
      w.WriteBits(code, length);
    }
  };
  if (mask) append(next());
  while (mask) {
    put();
    code = 0;
    length = 0;
    append(next());
    if constexpr (kLong) {
      // The second of the pair without a branch the loop's end would make
      // unpredictable: when there is none, a word of length 0 (looked up at
      // a harmless position).
      const uint64_t rest = mask;
      const int64_t j = __builtin_ctzll(rest | (uint64_t{1} << 63));
      mask = rest & (rest - 1);
      const uint64_t word = RunLevelWord(levels[scan[j]], (j - from) & 63, words);
      from = j + 1;
      append(rest ? word : 0);
    } else if (mask) {
      append(next());
    }
  }
  append(tail);
  put();
}

}  // namespace

namespace {

// The DC size code and the difference's bits, as (code << 5) | length.
// Without branches: the difference's sign is as good as random.
inline uint64_t DcWord(int d, const mpeg2::VlcCode* dcTable) {
  const int size = std::bit_width(static_cast<uint32_t>(std::abs(d)));
  // d itself when positive, d + 2^size - 1 when negative, 0 for 0.
  const uint32_t extra = static_cast<uint32_t>(d + ((d >> 31) & ((1 << size) - 1)));
  return (((uint64_t{dcTable[size].code} << size) | extra) << 5) | (dcTable[size].length + size);
}

}  // namespace

namespace {

// An intra block's codes after its DC: the non-zero AC levels of `mask` and
// the end of block of the picture's intra table; kRoomy when the writer had
// room for every block it is given.
// The end of block and the run-level words (at level 0 of run 0) of the
// picture's intra table: one pointer, which the block loops keep at hand
// (the table and its index apart cost a load each a level).
struct IntraTable {
  uint64_t tail;
  const uint32_t* words;
  IntraTable(bool table1, const MPEG2VideoEncoderBase::RunLevelWords& all)
      : tail(table1 ? (0x6 << 5) | 4 : (0x2 << 5) | 2), words(&all.word[table1 ? 1 : 0][0][64]) {}
};

template <bool kRoomy>
[[gnu::always_inline]] inline void PutIntraRuns(uint64_t head, const int16_t* levels, const vk::ScanMask& scan,
                                                uint64_t mask, const IntraTable& table, EncoderBitWriter& w) {
  PutRuns<kRoomy, true>(head, levels, scan.scan, mask, 1, table.tail, w, table.words);
}

}  // namespace

void MPEG2VideoEncoderBase::PutIntraBlock(const int16_t* coefficients, int dc, int32_t& dcPredictor,
                                          const mpeg2::VlcCode* dcTable, BandContext& band) const {
  const vk::ScanMask& scan = kScanMasks.scan[AlternateScan ? 1 : 0];
  const uint64_t mask = vk::scan_mask(coefficients, scan) & ~uint64_t{1};
  const uint64_t head = DcWord(dc - dcPredictor, dcTable);
  dcPredictor = dc;
  const IntraTable table(IntraVlcFormat != 0, *vlcWords_);
  EncoderBitWriter w = band.writer;
  if (w.Roomy(kBlockBytes)) {
    PutIntraRuns<true>(head, coefficients, scan, mask, table, w);
  } else {
    PutIntraRuns<false>(head, coefficients, scan, mask, table, w);
  }
  band.writer.ContinueFrom(w);
}

void MPEG2VideoEncoderBase::PutIntraBlocks(const int16_t* levels, const int32_t* dcs, const int32_t* acCounts,
                                           int count, int32_t dcPredictors[3], BandContext& band) const {
  const vk::ScanMask& scan = kScanMasks.scan[AlternateScan ? 1 : 0];
  uint64_t masks[12];
  for (int b = 0; b < count; ++b) {
    masks[b] = acCounts[b] ? vk::scan_mask(levels + 64 * b, scan) & ~uint64_t{1} : 0;
  }
  const IntraTable table(IntraVlcFormat != 0, *vlcWords_);
  EncoderBitWriter w = band.writer;
  const bool roomy = w.Roomy(kBlockBytes * static_cast<uint32_t>(count));
  for (int b = 0; b < count; ++b) {
    const int p = mpeg2::kBlockPlane[b];
    const uint64_t head = DcWord(dcs[b] - dcPredictors[p], p == 0 ? mpeg2::kDcSizeLuma : mpeg2::kDcSizeChroma);
    dcPredictors[p] = dcs[b];
    if (roomy) {
      PutIntraRuns<true>(head, levels + 64 * b, scan, masks[b], table, w);
    } else {
      PutIntraRuns<false>(head, levels + 64 * b, scan, masks[b], table, w);
    }
  }
  band.writer.ContinueFrom(w);
}

namespace {

// A non-intra block's codes: every non-zero level of the block (the first
// with its own short code for level +-1) and the end of block.
template <bool kRoomy>
[[gnu::always_inline]] inline void PutInterRuns(const int16_t* coefficients, const vk::ScanMask& scan,
                                                const uint32_t* words, EncoderBitWriter& w) {
  uint64_t mask = vk::scan_mask(coefficients, scan);
  // The first coefficient (raster 0 in both scans).
  const int first = coefficients[0];
  int from = 0;
  uint64_t head = 0;
  if ((mask & 1) && (first == 1 || first == -1)) {
    head = (uint64_t{first == 1 ? 2u : 3u} << 5) | 2;
    mask &= ~uint64_t{1};
    from = 1;
  }
  PutRuns<kRoomy, false>(head, coefficients, scan.scan, mask, from, (0x2 << 5) | 2, w, words);
}

}  // namespace

void MPEG2VideoEncoderBase::PutInterBlock(const int16_t* coefficients, BandContext& band) const {
  const vk::ScanMask& scan = kScanMasks.scan[AlternateScan ? 1 : 0];
  const uint32_t* words = &vlcWords_->word[0][0][64];
  EncoderBitWriter w = band.writer;
  if (w.Roomy(kBlockBytes)) {
    PutInterRuns<true>(coefficients, scan, words, w);
  } else {
    PutInterRuns<false>(coefficients, scan, words, w);
  }
  band.writer.ContinueFrom(w);
}

void MPEG2VideoEncoderBase::PutInterBlocks(const int16_t* coefficients, const int32_t counts[12],
                                           BandContext& band) const {
  const vk::ScanMask& scan = kScanMasks.scan[AlternateScan ? 1 : 0];
  const uint32_t* words = &vlcWords_->word[0][0][64];
  const int blocks = BlocksPerMb;
  EncoderBitWriter w = band.writer;
  if (w.Roomy(kBlockBytes * static_cast<uint32_t>(blocks))) {
    for (int k = 0; k < blocks; ++k) {
      if (counts[k]) PutInterRuns<true>(coefficients + 64 * k, scan, words, w);
    }
  } else {
    for (int k = 0; k < blocks; ++k) {
      if (counts[k]) PutInterRuns<false>(coefficients + 64 * k, scan, words, w);
    }
  }
  band.writer.ContinueFrom(w);
}

}  // namespace VAV
