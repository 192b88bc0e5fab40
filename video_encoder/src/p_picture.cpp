// P picture coding: per macroblock the choice between intra, one and two
// forward vectors, the zero vector without motion compensation and skipping;
// the residual transform and the reconstruction the next pictures predict
// from. The helpers here serve the B coder too.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <type_traits>

#include "mb_coding.h"
#include "video_encoder/mpeg2_tables.h"

namespace VAV {

namespace {

// Stands in for the above neighbour's vector where there is none, and is the vector handed on for
// a zero-motion macroblock that carries coefficients.
constexpr int32_t kZero[2] = {0, 0};

}  // namespace

// Frame pictures go by the flag of the current picture, field pictures by the setting of their
// coding type. The type counts from 1, hence the - 1 in the index.
bool MPEG2VideoEncoderBase::TwoVectorsEnabled() const {
  if (PictureStructure == StructureFrame) return FramePredFrameDct == 0;
  return params_.framePredFrameDct[PictureCodingType - 1] == 0;
}

// Yields the half-open range of luminance rows [first, end) of a band, in lines of the picture
// being coded. Band starts are kept in frame lines, so a field picture halves them: 64 becomes 32.
// The last active band has no successor and runs to codedHeight_. The callers step by 16 and take
// y / 16 as the macroblock row, so a start must stay a multiple of 16 after halving.
void MPEG2VideoEncoderBase::BandRowRange(int band, int* first, int* end) const {
  int start = bands_[band]->startRow;
  int stop = band + 1 < activeThreads_ ? bands_[band + 1]->startRow : -1;
  if (PictureStructure != StructureFrame) {
    start /= 2;
    if (stop >= 0) stop /= 2;
  }
  *first = start;
  *end = stop >= 0 ? std::min(stop, codedHeight_) : codedHeight_;
}

// Fills the reference tables that the searches, the prediction and the skip copy read, so it has
// to run before them for each picture. The two tables are indexed differently: refs_[d][i] in a
// field picture is relative, 0 the field of the same parity and 1 the opposite one, while
// fieldRefs_[d][p] in a frame picture is absolute, 0 the top and 1 the bottom field.
void MPEG2VideoEncoderBase::PrepareReferences() {
  const PlaneSet fw = RefPlanes(forwardSet_), bw = RefPlanes(backwardSet_);
  const PlaneSet* anchor[2] = {&fw, &bw};
  const int W = LumaWidth, C = ChromaWidth;
  // A field is the frame's planes entered `parity` lines down; the caller's stride then has to
  // step over the other field's lines.
  auto field = [&](const PlaneSet& s, int parity, ptrdiff_t ls, ptrdiff_t cs) {
    return RefSet{{s.plane[0] + parity * W, s.plane[1] + parity * C, s.plane[2] + parity * C}, {ls, cs}};
  };
  if (PictureStructure == StructureFrame) {
    for (int d = 0; d < 2; ++d) {
      const PlaneSet& a = *anchor[d];
      // A whole frame has no parity to choose, so both entries are the same and either index gives
      // the frame.
      refs_[d][0] = refs_[d][1] = RefSet{{a.plane[0], a.plane[1], a.plane[2]}, {W, C}};
      for (int parity = 0; parity < 2; ++parity) fieldRefs_[d][parity] = field(a, parity, 2 * W, 2 * C);
    }
  } else {
    const int parity = BottomField;
    for (int d = 0; d < 2; ++d) {
      refs_[d][0] = field(*anchor[d], parity, lumaStride_, chromaStride_);
      refs_[d][1] = field(*anchor[d], parity ^ 1, lumaStride_, chromaStride_);
    }
    // The second field of a reference frame predicts from the first field of
    // the same frame, already reconstructed.
    if (PictureCodingType == PictureP && SecondField) refs_[0][1] = field(bw, parity ^ 1, lumaStride_, chromaStride_);
  }
}

// Gathers offsets and pointers for the macroblock at `column` in the row starting at luminance
// line y, which must be a multiple of 16. Column 32 at y 48 gives x 512 and the fourth macroblock
// row of this picture's part of mbInfo_.
MPEG2VideoEncoderBase::MbPosition MPEG2VideoEncoderBase::Position(int column, int y, int firstRow) const {
  MbPosition m{};
  // Only format 5 halves the chrominance height; the others keep 16 chrominance rows per
  // macroblock.
  const int chromaShiftY = params_.format.colorFormat == 5 ? 1 : 0;
  m.x = 16 * column;
  m.y = y;
  m.cx = ChromaMbWidth * column;
  m.cy = y >> chromaShiftY;
  m.column = column;
  m.index = mbInfoOffset_ + (y / 16) * MbWidth + column;
  m.first = column == 0;
  m.last = column == MbWidth - 1;
  const ptrdiff_t lo = static_cast<ptrdiff_t>(y) * lumaStride_ + m.x;
  const ptrdiff_t co = static_cast<ptrdiff_t>(m.cy) * chromaStride_ + m.cx;
  m.src = {{currentPlanes_.plane[0] + lo, currentPlanes_.plane[1] + co, currentPlanes_.plane[2] + co}};
  // Otherwise the reconstruction pointers stay null, so a caller may reconstruct through them only
  // in a P picture that has reconstruction planes.
  if (reconPlanes_.plane[0] && PictureCodingType == PictureP) {
    m.recon = {{reconPlanes_.plane[0] + lo, reconPlanes_.plane[1] + co, reconPlanes_.plane[2] + co}};
  }
  // Null in the band's first row, even where the picture has a row above: that row belongs to
  // another band, whose thread may still be writing its vectors.
  m.above = y > firstRow ? &mbInfo_[static_cast<size_t>(m.index - MbWidth)] : nullptr;
  return m;
}

// Forms the prediction of candidate c and either stores source minus prediction in `residual`, or,
// with `reconstruct`, adds `residual` to it and writes m.recon. Bit 0 of `planes` selects
// luminance, bit 1 both chrominance planes. The residual buffer has 16 entries per row and 256 per
// plane. The type must name at least one direction: with none, the two-reference branch would run
// on null pointers.
void MPEG2VideoEncoderBase::PredictMacroblock(const MbPosition& m, const MacroblockCandidate& c, int planes,
                                              bool reconstruct, int16_t* residual) const {
  const bool fieldPicture = PictureStructure != StructureFrame;
  const int parity = BottomField;
  const int cf = params_.format.colorFormat;
  const bool subX = cf != 7, subY = cf == 5;
  const bool luma = (planes & 1) != 0, chroma = (planes & 2) != 0;
  const int cw = ChromaMbWidth, ch = subY ? 8 : 16;
  // The parts of the macroblock (kLayout): 0 the whole block; 1 the upper
  // and lower halves (two vectors in field pictures); 2 the fields, every
  // other row (two vectors in frame pictures). Each layout is compiled on
  // its own, most calls being of the first. The two chrominance planes share
  // strides, offsets and vectors: each part's sources are found once for the
  // luminance and once for both.
  auto predict = [&](auto layout) {
    constexpr int kLayout = decltype(layout)::value;
    constexpr bool twoParts = kLayout != 0, halves = kLayout == 1, interleaved = kLayout == 2;
    for (int r = 0; r < (twoParts ? 2 : 1); ++r) {
      const int lumaRows = twoParts ? 8 : 16, chromaRows = twoParts ? ch / 2 : ch;
      const int lumaY = halves ? m.y + r * 8 : interleaved ? m.y / 2 : m.y;
      const int chromaY = halves ? m.cy + r * chromaRows : interleaved ? m.cy / 2 : m.cy;
      const ptrdiff_t lumaCur = halves ? r * 8 * lumaStride_ : interleaved ? r * lumaStride_ : 0;
      const ptrdiff_t chromaCur = halves ? r * chromaRows * chromaStride_ : interleaved ? r * chromaStride_ : 0;
      const ptrdiff_t lumaCurStride = interleaved ? 2 * lumaStride_ : lumaStride_;
      const ptrdiff_t chromaCurStride = interleaved ? 2 * chromaStride_ : chromaStride_;
      // The field layout writes part r from row r on at a stride of 32, so the two parts
      // interleave and the buffer keeps the macroblock's own line order. The transform can then
      // read it by frame or by field through bufOffset_ and bufStride_.
      const ptrdiff_t lumaRes = halves ? r * 8 * 16 : interleaved ? r * 16 : 0;
      const ptrdiff_t chromaRes = halves ? r * chromaRows * 16 : interleaved ? r * 16 : 0;
      const ptrdiff_t resStride = interleaved ? 32 : 16;
      const RefSet* set[2] = {};
      int vx[2] = {}, vy[2] = {};
      int n = 0;
      // Packs the directions in use to the front: a backward-only candidate lands at index 0, and
      // the one-reference kernels serve it unchanged.
      for (int s = 0; s < 2; ++s) {
        if (!(c.type & (s == 0 ? mpeg2::MbForward : mpeg2::MbBackward))) continue;
        const int sel = c.select[r][s];
        // In a field picture the select is an absolute parity, while refs_ is indexed relative to
        // the current field. In a bottom field (parity 1), select 0 for the top field gives index
        // 1, the opposite one.
        set[n] = fieldPicture ? &refs_[s][sel ^ parity] : twoParts ? &fieldRefs_[s][sel] : &refs_[s][0];
        vx[n] = c.vec[r][s][0];
        vy[n] = c.vec[r][s][1];
        ++n;
      }
      auto one = [&](const uint8_t* cur, ptrdiff_t curStride, const uint8_t* const ref[2], const ptrdiff_t rs[2],
                     const int hm[2], int w, int rows, int16_t* res, uint8_t* rec) {
        if (!reconstruct) {
          if (n == 1) {
            vk::pred_error(cur, curStride, ref[0], rs[0], hm[0], w, rows, res, resStride);
          } else {
            vk::pred_error_bi(cur, curStride, ref[0], rs[0], hm[0], ref[1], rs[1], hm[1], w, rows, res, resStride);
          }
        } else if (n == 1) {
          vk::reconstruct(ref[0], rs[0], hm[0], res, resStride, w, rows, rec, curStride);
        } else {
          vk::reconstruct_bi(ref[0], rs[0], hm[0], ref[1], rs[1], hm[1], res, resStride, w, rows, rec, curStride);
        }
      };
      const uint8_t* ref[2] = {};
      ptrdiff_t rs[2] = {};
      int hm[2] = {};
      if (luma) {
        // Vectors are in half samples. The arithmetic shift rounds down and the low bit adds the
        // half back, which holds for negative values too: -3 gives -2 whole plus a half, that is
        // -1.5.
        for (int k = 0; k < n; ++k) {
          rs[k] = set[k]->stride[0];
          ref[k] = set[k]->plane[0] + static_cast<ptrdiff_t>(lumaY + (vy[k] >> 1)) * rs[k] + m.x + (vx[k] >> 1);
          hm[k] = (vx[k] & 1) | ((vy[k] & 1) << 1);
        }
        one(m.src.plane[0] + lumaCur, lumaCurStride, ref, rs, hm, 16, lumaRows, residual + lumaRes,
            reconstruct ? m.recon.plane[0] + lumaCur : nullptr);
      }
      if (chroma) {
        ptrdiff_t off[2] = {};
        for (int k = 0; k < n; ++k) {
          // Halving uses division, which rounds towards zero as MPEG-2 prescribes. A shift would
          // differ for negative odd vectors: -3 / 2 is -1 where -3 >> 1 is -2, and the prediction
          // would drift from the decoder's.
          const int cvx = subX ? vx[k] / 2 : vx[k], cvy = subY ? vy[k] / 2 : vy[k];
          rs[k] = set[k]->stride[1];
          off[k] = static_cast<ptrdiff_t>(chromaY + (cvy >> 1)) * rs[k] + m.cx + (cvx >> 1);
          hm[k] = (cvx & 1) | ((cvy & 1) << 1);
        }
        for (int p = 1; p < 3; ++p) {
          for (int k = 0; k < n; ++k) ref[k] = set[k]->plane[p] + off[k];
          one(m.src.plane[p] + chromaCur, chromaCurStride, ref, rs, hm, cw, chromaRows,
              residual + 256 * p + chromaRes, reconstruct ? m.recon.plane[p] + chromaCur : nullptr);
        }
      }
    }
  };
  // Motion type 1 means two vectors; which two parts they cover depends on whether the picture is
  // a field or a frame. Any other value is predicted as one block.
  if (c.motionType != 1) {
    predict(std::integral_constant<int, 0>{});
  } else if (fieldPicture) {
    predict(std::integral_constant<int, 1>{});
  } else {
    predict(std::integral_constant<int, 2>{});
  }
}

void MPEG2VideoEncoderBase::SearchOneVector(BandContext& band, const MbPosition& m, int s, const int32_t* sums,
                                            MacroblockCandidate* out) const {
  const MotionRangeRecord& rec = *CurrentMotionRange;
  const int Rx = rec.range[s][0], Ry = rec.range[s][1];
  const bool fieldPicture = PictureStructure != StructureFrame;
  const bool onlyOpposite = SecondFieldOfI && PictureCodingType == PictureP;
  const MacroblockInfo& info = mbInfo_[static_cast<size_t>(m.index)];
  SearchRequest req{};
  req.cur = m.src.plane[0];
  req.curStride = lumaStride_;
  req.bx = m.x;
  req.by = m.y;
  req.height = 16;
  req.curSums = sums;
  // The window is the motion range clipped so that the block stays inside the picture: at x 32
  // with a range of 64, left is -32. The max with 0 on the right and bottom keeps zero
  // displacement in the window.
  req.left = std::max(-Rx, -m.x);
  req.right = std::max(0, std::min(Rx, LumaWidth - 16 - m.x));
  req.top = std::max(-Ry, -m.y);
  req.bottom = std::max(0, std::min(Ry, codedHeight_ - 16 - m.y));
  req.mbX = m.x;
  req.mbY = m.y;
  req.parity = fieldPicture ? BottomField : 0;
  // Starting points for the search: the band's running predictor, the vector already stored for
  // this macroblock, and that of the macroblock above. The stored one must therefore be read
  // before this macroblock is coded, which overwrites it.
  auto predictors = [&](int r) {
    req.predictors[0] = band.pmv[r][s];
    req.predictors[1] = info.vectors[r][s];
    req.predictors[2] = m.above ? m.above->vectors[r][s] : kZero;
  };
  SearchResult res{};
  const int firstIndex = fieldPicture && onlyOpposite ? 1 : 0;
  req.referenceIndex = firstIndex;
  req.ref = refs_[s][firstIndex].plane[0];
  req.refStride = refs_[s][firstIndex].stride[0];
  predictors(firstIndex);
  int32_t best = MotionSearch(req, &res, nullptr);
  // The second search gets the same result object and the value the first returned, so that both
  // reference fields are judged together and res.fieldSelect tells which one the vector belongs
  // to.
  if (fieldPicture && !onlyOpposite) {
    req.referenceIndex = 1;
    req.ref = refs_[s][1].plane[0];
    req.refStride = refs_[s][1].stride[0];
    predictors(1);
    MotionSearch(req, &res, &best);
  }
  // Every field set on its own: clearing the whole candidate first took a
  // string store, slow to start for 96 bytes.
  out->type = s == 0 ? mpeg2::MbForward : mpeg2::MbBackward;
  out->dctType = 0;
  out->motionType = 2;
  out->cost = res.cost;
  std::copy(res.var, res.var + 4, out->var);
  std::copy(res.mean, res.mean + 4, out->mean);
  const int32_t x = res.mv.x, y = res.mv.y, f = res.fieldSelect;
  // The vector goes into the slot of its direction in part 0; the other direction and part 1 are
  // zeroed, since `out` may hold anything on entry.
  const int32_t vec[2][2][2] = {{{s ? 0 : x, s ? 0 : y}, {s ? x : 0, s ? y : 0}}, {{0, 0}, {0, 0}}};
  const int32_t select[2][2] = {{s ? 0 : f, s ? f : 0}, {0, 0}};
  std::copy(&vec[0][0][0], &vec[0][0][0] + 8, &out->vec[0][0][0]);
  std::copy(&select[0][0], &select[0][0] + 4, &out->select[0][0]);
}

// Searches the two 16x8 parts separately and adds their costs. The parts are the upper and lower
// halves in a field picture and the two fields in a frame picture, where vertical components come
// out in field lines. The statistics then describe field blocks, which is why dctType is 1 there.
void MPEG2VideoEncoderBase::SearchTwoVectors(BandContext& band, const MbPosition& m, int s,
                                             const int32_t* frameSums, const int32_t* fieldSums,
                                             MacroblockCandidate* out) const {
  const MotionRangeRecord& rec = *CurrentMotionRange;
  const int Rx = rec.range[s][0], Ry = rec.range[s][1];
  const bool fieldPicture = PictureStructure != StructureFrame;
  const bool onlyOpposite = SecondFieldOfI && PictureCodingType == PictureP;
  const MacroblockInfo& info = mbInfo_[static_cast<size_t>(m.index)];
  // Every field set on its own, as in SearchOneVector (clearing the candidate
  // or the request whole took a string store, slow to start).
  out->type = s == 0 ? mpeg2::MbForward : mpeg2::MbBackward;
  out->motionType = 1;
  out->dctType = fieldPicture ? 0 : 1;
  out->cost = 0;
  std::fill(&out->vec[0][0][0], &out->vec[0][0][0] + 8, 0);
  std::fill(&out->select[0][0], &out->select[0][0] + 4, 0);
  for (int r = 0; r < 2; ++r) {
    // Left uninitialised, so a member added to SearchRequest has to be set in this loop for both
    // picture kinds.
    SearchRequest req;  // every field set below
    req.height = 8;
    req.left = std::max(-Rx, -m.x);
    req.right = std::max(0, std::min(Rx, LumaWidth - 16 - m.x));
    req.bx = m.x;
    req.mbX = m.x;
    req.mbY = m.y;
    req.predictors[0] = band.pmv[r][s];
    req.predictors[1] = info.vectors[r][s];
    req.predictors[2] = m.above ? m.above->vectors[r][s] : kZero;
    SearchResult res{};
    int32_t best = 0;
    if (fieldPicture) {
      const int y = m.y + 8 * r;
      req.cur = m.src.plane[0] + static_cast<ptrdiff_t>(8 * r) * lumaStride_;
      req.curStride = lumaStride_;
      req.by = y;
      req.curSums = frameSums + 2 * r;
      req.top = std::max(-Ry, -y);
      req.bottom = std::max(0, std::min(Ry, codedHeight_ - 8 - y));
      req.parity = BottomField;
      req.fieldOfFrame = false;
      const int firstIndex = onlyOpposite ? 1 : 0;
      req.referenceIndex = firstIndex;
      req.ref = refs_[s][firstIndex].plane[0];
      req.refStride = refs_[s][firstIndex].stride[0];
      best = MotionSearch(req, &res, nullptr);
      if (!onlyOpposite) {
        // The stride needs no change, since PrepareReferences gives both fields of a direction the
        // same one in a field picture.
        req.referenceIndex = 1;
        req.ref = refs_[s][1].plane[0];
        MotionSearch(req, &res, &best);
      }
    } else {
      req.cur = m.src.plane[0] + static_cast<ptrdiff_t>(r) * lumaStride_;
      req.curStride = 2 * lumaStride_;
      req.by = m.y / 2;
      req.curSums = fieldSums + 2 * r;
      req.top = std::max(-Ry, -m.y) >> 1;
      req.bottom = std::max(0, std::min(Ry, codedHeight_ - 16 - m.y)) >> 1;
      req.fieldOfFrame = true;
      req.parity = 0;
      req.referenceIndex = 0;
      // Here the reference index is the absolute parity, top first. Each part tries both, so
      // either field may be predicted from either field.
      req.ref = fieldRefs_[s][0].plane[0];
      req.refStride = fieldRefs_[s][0].stride[0];
      best = MotionSearch(req, &res, nullptr);
      req.referenceIndex = 1;
      req.ref = fieldRefs_[s][1].plane[0];
      MotionSearch(req, &res, &best);
    }
    out->cost += res.cost;
    // Each part covers two 8x8 blocks side by side, so part r fills entries 2r and 2r + 1, the
    // order in which QuantiseResidualBlocks tests the luminance blocks.
    out->var[2 * r] = res.var[0];
    out->var[2 * r + 1] = res.var[1];
    out->mean[2 * r] = res.mean[0];
    out->mean[2 * r + 1] = res.mean[1];
    out->vec[r][s][0] = res.mv.x;
    out->vec[r][s][1] = res.mv.y;
    out->select[r][s] = res.fieldSelect;
  }
}

// Leaves the luminance error of c in residual[1], over whatever an earlier candidate left there.
// DecideP tracks with lumaHeld whether that buffer still belongs to the winner.
void MPEG2VideoEncoderBase::TakeErrorStats(BandContext& band, const MbPosition& m, MacroblockCandidate* c,
                                           int rule) const {
  int16_t* err = band.residual[1];
  PredictMacroblock(m, *c, 1, false, err);
  SettleErrorStats(err, FramePredFrameDct != 0, rule, c);
}

// Returns the error of all planes of c. With lumaHeld, residual[1] must already hold the luminance
// error of this very candidate, and only the chrominance is added; otherwise everything is
// computed into residual[0]. The result is valid until the band's buffer is next written.
const int16_t* MPEG2VideoEncoderBase::PredictionError(BandContext& band, const MbPosition& m,
                                                     const MacroblockCandidate& c, bool lumaHeld) const {
  if (lumaHeld) {
    PredictMacroblock(m, c, 2, false, band.residual[1]);
    return band.residual[1];
  }
  PredictMacroblock(m, c, 3, false, band.residual[0]);
  return band.residual[0];
}

// Transforms and quantises each block and returns the coded block pattern, the first block in the
// highest bit: with six blocks, only block 0 coded gives 32 and only block 5 gives 1. Where
// counts[k] is 0 the coefficients of block k may be stale, so users have to look at the count
// first.
int32_t MPEG2VideoEncoderBase::QuantiseResidualBlocks(BandContext& band, const MacroblockCandidate& c,
                                                      const int16_t* residual, int32_t counts[12]) const {
  const int q = QuantiserValue;
  const int arrangement = c.dctType ? 1 : 0;
  // Every scale the quantiser codes lies in 1..112.
  const vk::FdctZeroLimits* zeroLimits = q >= 1 && q <= 112 ? &zeroLimits_[q] : nullptr;
  int32_t pattern = 0;
  for (int k = 0; k < BlocksPerMb; ++k) {
    pattern <<= 1;
    int16_t* coef = band.coefficients + 64 * k;
    // A luminance block whose error has both a small variance and a small mean is dropped without
    // a transform. Candidates carry statistics for the four luminance blocks only, hence k < 4.
    if (k < 4 && c.var[k] < q && -q < c.mean[k] && c.mean[k] < q) {
      counts[k] = 0;
      continue;
    }
    // Most blocks at low rates quantise to nothing; the transform sees it
    // before it stores.
    const int16_t* block = residual + bufOffset_[arrangement][k];
    if (!zeroLimits) {
      vk::fdct8x8_s16(block, bufStride_[arrangement][k], coef);
    } else if (vk::fdct8x8_s16_or_zero(block, bufStride_[arrangement][k], *zeroLimits, coef)) {
      counts[k] = 0;
      continue;
    }
    counts[k] = customNonIntra_ ? vk::quant_inter_matrix(coef, coef, q, nonIntraReciprocals_)
                                : vk::quant_inter_flat(coef, coef, q);
    // Dropping the high positions may remove every level left, so the count is taken again before
    // it decides the pattern bit.
    if (coefficientLimit_ < 64 && counts[k]) {
      counts[k] = TruncateLevels(coef, coefficientLimit_, 0);
    }
    if (counts[k]) pattern |= 1;
  }
  return pattern;
}

// Clears the levels from scan position firstPosition on and returns how many non-zero ones remain.
// countFrom is an index into the block, not a scan position; 1 leaves the DC level out of the
// count. With firstPosition 10, at most ten levels survive.
int MPEG2VideoEncoderBase::TruncateLevels(int16_t* levels, int firstPosition, int countFrom) const {
  const uint8_t* scan = mpeg2::kScan[AlternateScan ? 1 : 0];
  for (int i = firstPosition; i < 64; ++i) levels[scan[i]] = 0;
  int count = 0;
  for (int i = countFrom; i < 64; ++i) count += levels[i] != 0;
  return count;
}

// The table codes the pattern of the first six blocks; the bits of further blocks follow as they
// are. With eight blocks and pattern 10000001, extra is 2: entry 100000 is written, then the two
// bits 01. Pattern 0 writes nothing, as the macroblock type has already said that no blocks
// follow.
void MPEG2VideoEncoderBase::PutCodedBlocks(BandContext& band, int32_t pattern, const int32_t counts[12]) const {
  if (pattern == 0) return;
  const int extra = BlocksPerMb - 6;
  const mpeg2::VlcCode& c = mpeg2::kCodedBlockPattern[pattern >> extra];
  band.writer.WriteBits(c.code, c.length);
  if (extra) band.writer.WriteBits(static_cast<uint32_t>(pattern) & ((1u << extra) - 1), extra);
  PutInterBlocks(band.coefficients, counts, band);
}

// Writes the macroblock type, the motion type and, if needed, the DCT type. It goes after the
// address increment and before the vectors.
void MPEG2VideoEncoderBase::PutMotionHeader(BandContext& band, const MacroblockCandidate& c, int32_t pattern,
                                            int pictureIndex) const {
  EncoderBitWriter& w = band.writer;
  const int flags = c.type | (pattern ? mpeg2::MbPattern : 0);
  const mpeg2::VlcCode& code = mpeg2::kMacroblockType[pictureIndex][flags];
  w.WriteBits(code.code, code.length);
  if (PictureStructure != StructureFrame) {
    // The same internal type has different codes by picture kind: one vector is 1 in a field
    // picture and 2 in a frame picture, two vectors the reverse. With FramePredFrameDct set, a
    // frame picture sends neither field and the decoder assumes frame prediction and frame DCT.
    w.WriteBits(c.motionType == 2 ? 1 : 2, 2);
  } else if (!FramePredFrameDct) {
    w.WriteBits(c.motionType == 2 ? 2 : 1, 2);
    // Without coded blocks there is no transform to describe, and the syntax has no DCT type bit.
    if (pattern) w.WriteBits(c.dctType ? 1 : 0, 1);
  }
}

// Rebuilds the macroblock as the decoder will, from the quantised levels. Dequantisation works in
// place and destroys the levels, so they must be written to the stream first. It also overwrites
// residual[0], which may hold the prediction error.
void MPEG2VideoEncoderBase::ReconstructInter(BandContext& band, const MbPosition& m, const MacroblockCandidate& c,
                                             const int32_t counts[12]) {
  const int arrangement = c.dctType ? 1 : 0;
  int16_t* residual = band.residual[0];
  for (int k = 0; k < BlocksPerMb; ++k) {
    int16_t* dst = residual + bufOffset_[arrangement][k];
    const ptrdiff_t stride = bufStride_[arrangement][k];
    if (counts[k]) {
      int16_t* coef = band.coefficients + 64 * k;
      vk::dequant_inter(coef, coef, nonIntraMatrix8_, QuantiserValue);
      vk::idct8x8_s16(coef, dst, stride);
    } else {
      // The reconstruction adds the whole residual buffer, so a block without levels has to be
      // cleared or old values would be added to the prediction.
      vk::zero_block_s16(dst, stride, 8, 8);
    }
  }
  PredictMacroblock(m, c, 3, true, residual);
}

// Codes one intra macroblock within a P row. An intra macroblock resets the vector predictors, and
// its stored vectors become zero so that neighbours and later searches start from there. The
// caller writes the address increment first.
void MPEG2VideoEncoderBase::CodeIntraMacroblock(int bandIndex, const MbPosition& m, int32_t dc[3],
                                                int* lastIntraColumn, bool reconstruct) {
  BandContext& band = *bands_[bandIndex];
  ZeroVectors(band.pmv);
  MacroblockInfo& info = mbInfo_[static_cast<size_t>(m.index)];
  ZeroVectors(info.vectors);
  // The DC predictors restart after a macroblock that was not intra.
  if (m.column != *lastIntraColumn + 1) {
    const int32_t reset = mpeg2::kDcPredictorReset[DcPrecision & 3];
    dc[0] = dc[1] = dc[2] = reset;
  }
  *lastIntraColumn = m.column;
  EncodeMacroblock(bandIndex, m.index, m.src, dc, reconstruct ? m.recon : PlaneSet{});
  band.dctVote += info.dctType ? 1 : -1;
}

// Block sums and summed variances of the source luminance, by frame lines and, where field DCT is
// possible, by field lines. Otherwise the field figures stay 0 and must not be compared as real
// activity.
void MPEG2VideoEncoderBase::MeasureSource(const MbPosition& m, SourceStats* out) const {
  vk::BlockStats st[4];
  vk::mb_block_stats_u8(m.src.plane[0], lumaStride_, false, st);
  out->activity = out->fieldActivity = 0;
  for (int b = 0; b < 4; ++b) out->frameSums[b] = st[b].sum, out->activity += st[b].var, out->fieldSums[b] = 0;
  if (!FramePredFrameDct) {
    vk::mb_block_stats_u8(m.src.plane[0], lumaStride_, true, st);
    for (int b = 0; b < 4; ++b) out->fieldSums[b] = st[b].sum, out->fieldActivity += st[b].var;
  }
}

// Rebuilds the decision of an earlier pass from the macroblock's stored information, without a
// search. It leaves the luminance error in residual[1], which is why DecideP may set lumaHeld
// after it. An intra macroblock returns early with only its types set.
MacroblockCandidate MPEG2VideoEncoderBase::StoredCandidate(BandContext& band, const MbPosition& m,
                                                           const MacroblockInfo& info) const {
  MacroblockCandidate c{};
  c.type = info.type;
  c.dctType = info.dctType;
  c.motionType = info.motionType;
  if (info.type == mpeg2::MbIntra) return c;
  // Two-vector vertical components are kept in frame units in frame pictures.
  const int k = PictureStructure == StructureFrame ? 1 : 0;
  for (int r = 0; r < 2; ++r) {
    for (int s = 0; s < 2; ++s) {
      c.vec[r][s][0] = info.vectors[r][s][0];
      // The stored vertical component is in frame lines but prediction wants field lines: in a
      // frame picture with two vectors, 10 becomes 5.
      c.vec[r][s][1] = info.motionType == 1 ? info.vectors[r][s][1] >> k : info.vectors[r][s][1];
      c.select[r][s] = info.motionType == 1 ? info.fieldSelect2[r][s] : info.fieldSelect1[s];
    }
  }
  // Statistics in the arrangement the macroblock is coded in.
  PredictMacroblock(m, c, 1, false, band.residual[1]);
  vk::BlockStats st[4];
  vk::mb_block_stats_s16(band.residual[1], 16, c.dctType != 0, st);
  for (int b = 0; b < 4; ++b) c.var[b] = st[b].var, c.mean[b] = st[b].sum;
  return c;
}

// Each macroblock row starts a slice of its own, and a slice restarts the DC and vector
// predictors.
void MPEG2VideoEncoderBase::StartRow(BandContext& band, int y, int32_t dc[3]) const {
  PutSliceHeader(y / 16, band);
  dc[0] = dc[1] = dc[2] = mpeg2::kDcPredictorReset[DcPrecision & 3];
  ZeroVectors(band.pmv);
}

// The coding state along one row of a band.
struct MPEG2VideoEncoderBase::RowCoding {
  int32_t dc[3];
  // Distance to the last macroblock written: 1 right after one, and one more for each skipped
  // since.
  int increment;
  // Starts at -1, so that an intra macroblock in column 0 counts as consecutive and keeps the DC
  // values StartRow has just set.
  int lastIntraColumn;
};

// Chooses how a macroblock is coded without writing any bits. There are three ways: everything
// predicted from the zero vector when skipAll_ is set, a stored decision in a reuse pass, or the
// full choice. The full choice tries an early skip, then compares intra, one vector, field-DCT
// intra and two vectors by cost.
void MPEG2VideoEncoderBase::DecideP(BandContext& band, const MbPosition& m, MacroblockDecision* d) {
  const bool fieldPicture = PictureStructure != StructureFrame;
  const bool twoVectors = TwoVectorsEnabled();
  const int q = QuantiserValue;
  MacroblockInfo& info = mbInfo_[static_cast<size_t>(m.index)];
  MacroblockCandidate& best = d->best;
  bool skip = false;
  bool lumaHeld = false;

  if (skipAll_) {
    // Nothing but the zero vector: skipped where a macroblock may be, else
    // predicted and not coded (the second field of an I frame from the
    // first field, the only reference it is sure to have).
    best = MacroblockCandidate{};
    best.type = mpeg2::MbForward;
    best.motionType = 2;
    best.select[0][0] = fieldPicture ? (SecondFieldOfI ? 1 - BottomField : BottomField) : 0;
    // The first and last macroblock of a slice may not be skipped, and each row is a slice.
    skip = !m.first && !m.last && !SecondFieldOfI;
    // A skipped macroblock of a field shows the reference field of its own
    // parity: where that is another scene (a cut between the two fields of
    // the reference frame) and the other field far closer, it is predicted
    // from the other field instead, at a few bits more.
    if (fieldPicture && !SecondFieldOfI) {
      const RefSet& same = refs_[0][0];
      const RefSet& other = refs_[0][1];
      const ptrdiff_t at = static_cast<ptrdiff_t>(m.y) * same.stride[0] + m.x;
      const uint32_t sameSad = vk::sad16(m.src.plane[0], lumaStride_, same.plane[0] + at, same.stride[0], 16);
      const uint32_t otherSad = vk::sad16(m.src.plane[0], lumaStride_, other.plane[0] + at, other.stride[0], 16);
      // The other field must be more than twice as close: against a sum of 1000 for the same
      // parity, 499 switches and 500 does not.
      if (2 * otherSad < sameSad) {
        best.select[0][0] = 1 - BottomField;
        skip = false;
      }
    }
    info.type = best.type;
    info.dctType = 0;
    info.motionType = 2;
  } else if (reusePass_ && info.type != 0) {
    best = StoredCandidate(band, m, info);
    lumaHeld = true;
  } else {
    info.type = 0;
    SourceStats src;
    MeasureSource(m, &src);
    info.intraActivity = src.activity;

    // Early skip: the co-located block predicts well enough already.
    if (!m.first && !m.last && !SecondFieldOfI) {
      // The same-parity reference at the same position.
      const RefSet& ref = refs_[0][0];
      bool still = StillLumaFrom(m.src.plane[0], lumaStride_, ref.plane[0] + static_cast<ptrdiff_t>(m.y) * ref.stride[0] + m.x,
                                 ref.stride[0], 0, src.frameSums, q);
      if (still) {
        // Chrominance is looked at only once the luminance has passed; each plane's 8x8 difference
        // must stay below 8 * q, for instance 32 at q 4.
        const ptrdiff_t co = static_cast<ptrdiff_t>(m.cy) * ref.stride[1] + m.cx;
        still = static_cast<int>(vk::sad8x8(m.src.plane[1], chromaStride_, ref.plane[1] + co, ref.stride[1])) < 8 * q &&
                static_cast<int>(vk::sad8x8(m.src.plane[2], chromaStride_, ref.plane[2] + co, ref.stride[1])) < 8 * q;
      }
      skip = still;
    }

    if (skip) {
      best = MacroblockCandidate{};
    } else {
      const MacroblockInfo* left = m.first ? nullptr : &mbInfo_[static_cast<size_t>(m.index - 1)];
      // The winner so far is pointed at and copied once at the end (see
      // EncodeBandB).
      MacroblockCandidate intra = IntraCandidate(left, src.activity, 0);
      // Coding less, no macroblock is intra: it costs the most. (A second
      // field planned as an I field keeps its intra macroblocks.)
      const bool barIntra = codeLess_ > 0 && !intraField_;
      if (barIntra) intra.cost = INT32_MAX;
      MacroblockCandidate one, intraField, two;
      const MacroblockCandidate* winner = &intra;

      SearchOneVector(band, m, 0, src.frameSums, &one);
      if (!FramePredFrameDct) TakeErrorStats(band, m, &one, PreferFieldWhenLower);
      // The factors 16 here and 17 for two vectors ask the second vector to save more than a
      // seventeenth. If one vector costs 100 (1600), two at 95 (1615) lose and at 94 (1598) win.
      one.cost *= 16;
      // TakeErrorStats has just left this candidate's luminance error in residual[1], so coding
      // need not compute it again. With FramePredFrameDct set it did not run, and nothing is held.
      if (one.cost < winner->cost) winner = &one, lumaHeld = !FramePredFrameDct;

      const bool done = twoVectors && winner->type != mpeg2::MbIntra && Small(winner->var, winner->mean, q);
      if (!done) {
        if (!FramePredFrameDct) {
          intraField = IntraCandidate(left, src.fieldActivity, 1);
          if (barIntra) intraField.cost = INT32_MAX;
          if (intraField.cost < winner->cost) winner = &intraField;
        }
        // Two vectors are tried only where the single one moves; a macroblock best matched in
        // place is not searched further.
        if (twoVectors && (one.vec[0][0][0] != 0 || one.vec[0][0][1] != 0)) {
          SearchTwoVectors(band, m, 0, src.frameSums, src.fieldSums, &two);
          // In a frame picture the statistics of `two` overwrite the error held for `one`, so
          // lumaHeld falls even if `two` then loses. In a field picture they are not taken, the
          // buffer still belongs to `one`, and lumaHeld must drop only if `two` wins.
          if (!fieldPicture) {
            TakeErrorStats(band, m, &two, PreferFrameWhenLower);
            lumaHeld = false;
          }
          two.cost *= 17;
          if (two.cost < winner->cost) winner = &two, lumaHeld = !fieldPicture;
        }
      }
      best = *winner;
      info.type = best.type;
      info.dctType = best.dctType;
      info.motionType = best.motionType;
    }
  }
  d->skip = skip;
  d->lumaHeld = lumaHeld;
  // EncodeBandP adds this count to the picture's total, which decides whether the picture is coded
  // again as I.
  if (!skip && best.type == mpeg2::MbIntra) ++band.intraCount;
}

// Leaves what coding `d` would leave for the decisions after it: the band's
// vector predictors and the macroblock's kept vectors (the `above` of the
// next row). A zero vector leaves zero predictors whether it ends skipped or
// coded, so the quantised residual need not be known here.
void MPEG2VideoEncoderBase::FollowDecision(BandContext& band, const MbPosition& m,
                                           const MacroblockDecision& d) {
  // Only the forward direction is set below, as P pictures have no other.
  const MacroblockCandidate& c = d.best;
  if (d.skip || c.type == mpeg2::MbIntra) {
    ZeroVectors(band.pmv);
  } else {
    // As the vector writers leave them: two-vector vertical components in
    // frame units in frame pictures.
    const int k = c.motionType == 1 && PictureStructure == StructureFrame ? 1 : 0;
    // A single vector fills both predictors; two vectors fill one each. Multiplying scales
    // negative components without a left shift: -5 field lines become -10 frame lines.
    for (int r = 0; r < 2; ++r) {
      const int part = c.motionType == 1 ? r : 0;
      band.pmv[r][0][0] = c.vec[part][0][0];
      band.pmv[r][0][1] = c.vec[part][0][1] * (1 << k);
    }
  }
  KeepPredictors(band, mbInfo_[static_cast<size_t>(m.index)]);
}

// Writes one decided macroblock and reconstructs it. The bits go out in the order of the syntax:
// address increment, type, vectors, pattern, coefficients. A macroblock not marked as skipped may
// still become so here, once its residual quantises to nothing.
void MPEG2VideoEncoderBase::CodeP(int bandIndex, const MbPosition& m, const MacroblockDecision& d, RowCoding* row) {
  BandContext& band = *bands_[bandIndex];
  MacroblockInfo& info = mbInfo_[static_cast<size_t>(m.index)];
  const MacroblockCandidate& best = d.best;
  const bool fieldPicture = PictureStructure != StructureFrame;
  const int parity = fieldPicture ? BottomField : 0;
  bool skip = d.skip;

  if (!skip && best.type == mpeg2::MbIntra) {
    // Set before the call because CodeIntraMacroblock reads the macroblock's DCT type for the
    // band's vote.
    info.dctType = best.dctType;
    PutAddressIncrement(row->increment, band);
    row->increment = 1;
    CodeIntraMacroblock(bandIndex, m, row->dc, &row->lastIntraColumn, true);
    return;
  }
  int32_t counts[12] = {};
  int32_t pattern = 0;
  if (!skip) {
    pattern = QuantiseResidualBlocks(band, best, PredictionError(band, m, best, d.lumaHeld), counts);
    const bool zeroVector = best.motionType == 2 && best.vec[0][0][0] == 0 && best.vec[0][0][1] == 0;
    // Both skipping and the type without motion compensation imply the reference field of the same
    // parity. A zero vector from the other field therefore has to be sent as a vector.
    const bool sameParity = !fieldPicture || best.select[0][0] == parity;
    skip = zeroVector && sameParity && pattern == 0 && !m.first && !m.last;
    if (!skip && zeroVector && sameParity && pattern != 0) {
      // Zero vector with coefficients: no motion compensation.
      PutAddressIncrement(row->increment, band);
      row->increment = 1;
      const mpeg2::VlcCode& code = mpeg2::kMacroblockType[1][mpeg2::MbPattern];
      band.writer.WriteBits(code.code, code.length);
      if (!fieldPicture && !FramePredFrameDct) band.writer.WriteBits(best.dctType ? 1 : 0, 1);
      // Kept for a reuse pass: the zero vector from the same parity.
      info.fieldSelect1[0] = static_cast<uint8_t>(parity);
      PutSingleMotionVector(band, info, kZero, 0);
    } else if (!skip) {
      PutAddressIncrement(row->increment, band);
      row->increment = 1;
      PutMotionHeader(band, best, pattern, 1);
      if (best.motionType == 2) {
        // The field choice is kept beside the vectors so that StoredCandidate can restore the same
        // prediction in a reuse pass.
        info.fieldSelect1[0] = static_cast<uint8_t>(best.select[0][0]);
        PutSingleMotionVector(band, info, best.vec[0][0], mpeg2::MbForward);
      } else {
        info.fieldSelect2[0][0] = static_cast<uint8_t>(best.select[0][0]);
        info.fieldSelect2[1][0] = static_cast<uint8_t>(best.select[1][0]);
        PutDualMotionVectors(band, info, best.vec[0][0], best.vec[1][0], mpeg2::MbForward);
      }
    }
  }
  // A skipped macroblock writes no bits. The decoder copies the reference at the same position and
  // resets its vector predictors, so the same is done here; the next coded macroblock's increment
  // accounts for it.
  if (skip) {
    ZeroVectors(band.pmv);
    ZeroVectors(info.vectors);
    info.type = 0;
    const int chromaRows = params_.format.colorFormat == 5 ? 8 : 16;
    const RefSet& ref = refs_[0][0];
    const ptrdiff_t lo = static_cast<ptrdiff_t>(m.y) * ref.stride[0] + m.x;
    const ptrdiff_t co = static_cast<ptrdiff_t>(m.cy) * ref.stride[1] + m.cx;
    vk::copy_block_u8(ref.plane[0] + lo, ref.stride[0], m.recon.plane[0], lumaStride_, 16, 16);
    vk::copy_block_u8(ref.plane[1] + co, ref.stride[1], m.recon.plane[1], chromaStride_, ChromaMbWidth, chromaRows);
    vk::copy_block_u8(ref.plane[2] + co, ref.stride[1], m.recon.plane[2], chromaStride_, ChromaMbWidth, chromaRows);
    ++row->increment;
    return;
  }
  // The levels must be written before ReconstructInter, which dequantises them in place.
  PutCodedBlocks(band, pattern, counts);
  ReconstructInter(band, m, best, counts);
  KeepPredictors(band, info);
  info.dctType = best.dctType;
  band.dctVote += best.dctType ? 1 : -1;
}

// Codes the rows of one band, either deciding and coding each macroblock in turn or, with
// decideFirst_, deciding the whole band before coding it. All bands share the count pictureIntra_
// and stop once it reaches restartIntra_. `completed` is set on every way out, so it does not mean
// that all rows were coded.
void MPEG2VideoEncoderBase::EncodeBandP(int bandIndex) {
  BandContext& band = *bands_[bandIndex];
  band.dctVote = 0;
  band.intraCount = 0;
  int first = 0, end = 0;
  BandRowRange(bandIndex, &first, &end);
  const int M = std::max(1, params_.ipDistance);

  // Seeds the search with the vectors kept from an earlier P picture, rescaled to this distance. A
  // reuse pass must not do this: it would overwrite the vectors StoredCandidate needs.
  if (!reusePass_) {
    for (int y = first; y < end; y += 16) {
      for (int x = 0; x < MbWidth; ++x) {
        MacroblockInfo& info = mbInfo_[static_cast<size_t>(mbInfoOffset_ + (y / 16) * MbWidth + x)];
        for (int r = 0; r < 2; ++r) {
          info.vectors[r][0][0] = info.scaledP[r][0] * M / 256;
          info.vectors[r][0][1] = info.scaledP[r][1] * M / 256;
        }
      }
    }
  }
  // Every band stops once the picture will be coded again as I: coding at a
  // row start; deciding first, as soon as its own count settles it, before
  // it has coded anything.
  auto restarting = [this] { return pictureIntra_.load(std::memory_order_relaxed) >= restartIntra_; };
  const bool decideFirst = decideFirst_;
  if (decideFirst) {
    for (int y = first; y < end; y += 16) {
      if (restarting()) {
        band.completed = true;
        return;
      }
      // Deciding first writes no slice header, so the reset StartRow does at each row has to be
      // repeated here; otherwise the searches would start from other predictors than in the direct
      // order.
      ZeroVectors(band.pmv);
      const int32_t intraBefore = band.intraCount;
      for (int column = 0; column < MbWidth; ++column) {
        const MbPosition m = Position(column, y, first);
        MacroblockDecision& d = decisions_[static_cast<size_t>(m.index)];
        DecideP(band, m, &d);
        d.lumaHeld = false;  // the residual buffer is reused before it is coded
        FollowDecision(band, m, d);
        // Settled as soon as the count reaches the bound.
        if (!d.skip && d.best.type == mpeg2::MbIntra &&
            pictureIntra_.load(std::memory_order_relaxed) + band.intraCount - intraBefore >= restartIntra_) {
          break;
        }
      }
      // After an early break above, this addition brings the total to the bound. Both loops then
      // stop at their next test, so the undecided rest of the row is never coded.
      pictureIntra_.fetch_add(band.intraCount - intraBefore, std::memory_order_relaxed);
    }
  }

  for (int y = first; y < end; y += 16) {
    if (restarting()) break;
    RowCoding row{};
    StartRow(band, y, row.dc);
    row.increment = 1;
    row.lastIntraColumn = -1;
    const int32_t intraBefore = band.intraCount;
    for (int column = 0; column < MbWidth; ++column) {
      const MbPosition m = Position(column, y, first);
      MacroblockDecision now;
      // The decision and its coding must follow each other directly here: lumaHeld relies on
      // residual[1], which the next macroblock's decision overwrites.
      if (!decideFirst) DecideP(band, m, &now);
      CodeP(bandIndex, m, decideFirst ? decisions_[static_cast<size_t>(m.index)] : now, &row);
    }
    // Deciding first has already added its counts; adding them again would reach the bound too
    // early.
    if (!decideFirst) pictureIntra_.fetch_add(band.intraCount - intraBefore, std::memory_order_relaxed);
  }

  band.completed = true;
}

// Stores the vectors of the picture just coded as motion per picture of distance, in 1/256 units,
// for EncodeBandP to scale up again. Both steps truncate: at distance 3 the scale is 85, a
// component of 10 is kept as 850 and returns as 850 * 3 / 256 = 9. These are only starting points
// for the search, so the loss does not affect correctness.
void MPEG2VideoEncoderBase::KeepTemporalPredictors() {
  const int scale = 256 / std::max(1, params_.ipDistance);
  const size_t first = static_cast<size_t>(mbInfoOffset_);
  const size_t count = static_cast<size_t>((codedHeight_ + 15) / 16) * static_cast<size_t>(MbWidth);
  for (size_t i = first; i < first + count && i < mbInfo_.size(); ++i) {
    MacroblockInfo& info = mbInfo_[i];
    for (int r = 0; r < 2; ++r) {
      info.scaledP[r][0] = scale * info.vectors[r][0][0];
      info.scaledP[r][1] = scale * info.vectors[r][0][1];
    }
  }
}

}  // namespace VAV
