// Motion search (local, logarithmic, their per-macroblock mix and full search
// with optional half-sample refinement) and the adaptation of the search
// ranges between pictures.
#include <algorithm>
#include <climits>

#include "mb_coding.h"

namespace VAV {

namespace {

enum SearchMethod { MethodLocal = 1, MethodLogarithmic = 2, MethodMixed = 3, MethodFull = 9 };

// The window in half samples. A search keeps no record of the positions it
// has measured: each one measured has a distortion no lower than the best
// found since, so measuring it again can neither lower the best nor come
// first among equals below it. Where the search knows a neighbour was
// measured (the centre a step came from) it leaves it out to save the work.
struct Window {
  explicit Window(const SearchRequest& r)
      : xmin(2 * r.left), xmax(2 * r.right - 1), ymin(2 * r.top), ymax(2 * r.bottom - 1) {}
  bool Inside(int x, int y) const { return (x >= xmin) & (x <= xmax) & (y >= ymin) & (y <= ymax); }
  // True when the four neighbours `step` away from (x, y) all lie inside.
  bool Around(int x, int y, int step) const {
    return (x - step >= xmin) & (x + step <= xmax) & (y - step >= ymin) & (y + step <= ymax);
  }
  int xmin, xmax, ymin, ymax;
};

// Walks four measured positions in their fixed order, lowering best at each
// one below it; returns the last that did (the lowest, the first of equals),
// -1 when none did. Formed as the minimum and the first that equals it, the
// same answer with fewer dependent steps. A slot left out holds UINT32_MAX; one
// that holds the centre (for a neighbour outside the window) or a position
// measured before is not below best.
int Lower(const uint32_t d[4], uint32_t* best) {
  const uint32_t m = std::min(std::min(d[0], d[1]), std::min(d[2], d[3]));
  if (m >= *best) return -1;
  *best = m;
  return d[0] == m ? 0 : d[1] == m ? 1 : d[2] == m ? 2 : 3;
}

}  // namespace

int32_t MPEG2VideoEncoderBase::MotionSearch(const SearchRequest& r, SearchResult* result, int32_t* bestCost) const {
  // Held once: the search calls the kernels many times.
  const vk::VideoTable& kt = vk::video_active();
  const Window win(r);
  const ptrdiff_t stride = r.refStride;
  const uint8_t* origin = r.ref + static_cast<ptrdiff_t>(r.by) * stride + r.bx;
  auto at = [&](int x, int y) { return origin + static_cast<ptrdiff_t>(y >> 1) * stride + (x >> 1); };
  auto full = [&](int x, int y) { return kt.sad16(r.cur, r.curStride, at(x, y), stride, r.height); };
  auto half = [&](int x, int y) {
    return kt.sad16_half(r.cur, r.curStride, at(x, y), stride, r.height, (x & 1) | ((y & 1) << 1));
  };

  int method = params_.searchMethod;
  bool refine = true;
  if (method >= 10) {
    method -= 10;
    refine = false;
  }
  // Values that name no method take the per-macroblock mix.
  if (method != MethodLocal && method != MethodLogarithmic && method != MethodFull) method = MethodMixed;
  if (method == MethodMixed) {
    // Positions are never negative: unsigned division is a shift.
    const unsigned mx = static_cast<unsigned>(r.mbX) / 16, my = static_cast<unsigned>(r.mbY) / 16;
    method = ((mx - my) & 7) == 1 ? MethodLogarithmic : MethodLocal;
  }

  int bx = 0, by = 0;
  uint32_t best = UINT_MAX;
  if (method == MethodFull) {
    for (int y = win.ymin + (win.ymin & 1); y <= win.ymax; y += 2) {
      for (int x = win.xmin + (win.xmin & 1); x <= win.xmax; x += 2) {
        const uint32_t d = full(x, y);
        if (d < best) best = d, bx = x, by = y;
      }
    }
    if (best == UINT_MAX) {
      // An empty window (one macroblock wide or high): the zero vector.
      bx = by = 0;
    } else if (refine) {
      // The 3x3 half-sample neighbourhood, the centre measured again: its
      // only full-sample position.
      best = UINT_MAX;
      const int cx = bx, cy = by;
      for (int y = cy - 1; y <= cy + 1; ++y) {
        for (int x = cx - 1; x <= cx + 1; ++x) {
          if (!win.Inside(x, y)) continue;
          const uint32_t d = half(x, y);
          if (d < best) best = d, bx = x, by = y;
        }
      }
    }
  } else {
    // The zero vector and the predictors, measured together (a slot for a
    // predictor that is absent or outside reads the zero vector's block).
    const uint8_t* zero = at(0, 0);
    const uint8_t* refs[4] = {zero, zero, zero, zero};
    int px[4] = {}, py[4] = {};
    const int rowShift = r.fieldOfFrame ? 2 : 1;
    for (int k = 1; k < 4; ++k) {
      const int32_t* p = r.predictors[k - 1];
      if (!p) continue;
      // Whole samples: a frame vector's rows halved for a field search.
      const int col = p[0] >> 1, row = p[1] >> rowShift;
      px[k] = 2 * col;
      py[k] = 2 * row;
      if (win.Inside(px[k], py[k])) refs[k] = origin + static_cast<ptrdiff_t>(row) * stride + col;
    }
    uint32_t d[4];
    kt.sad16_x4(r.cur, r.curStride, refs, stride, r.height, d);
    best = d[0];
    const int picked = Lower(d, &best);
    if (picked > 0) bx = px[picked], by = py[picked];

    static constexpr int kDx[4] = {-1, 1, 0, 0};
    static constexpr int kDy[4] = {0, 0, -1, 1};
    const uint8_t* centre = at(bx, by);
    // Passes of the one-sample step: until nothing lowers, or after the
    // logarithmic steps a set number.
    int limit = INT_MAX;
    if (method == MethodLogarithmic) {
      int step = std::max({2, (2 * r.right - 2 * r.left) / 8, (2 * r.bottom - 2 * r.top) / 8});
      step += step & 1;
      limit = 2;
      // Steps longer than one sample, each halved (rounded up to whole samples)
      // after its passes. The four neighbours measured together, then
      // compared in their fixed order; a neighbour outside reads the centre.
      while (step > 2) {
        const int h = step >> 1;
        const ptrdiff_t v = static_cast<ptrdiff_t>(h) * stride;
        const ptrdiff_t offset[4] = {-h, h, -v, v};
        for (int pass = 0; pass < limit; ++pass) {
          const bool around = win.Around(bx, by, step);
          for (int k = 0; k < 4; ++k) {
            refs[k] = around || win.Inside(bx + kDx[k] * step, by + kDy[k] * step) ? centre + offset[k] : centre;
          }
          kt.sad16_x4(r.cur, r.curStride, refs, stride, r.height, d);
          const int pick = Lower(d, &best);
          if (pick < 0) break;
          bx += kDx[pick] * step;
          by += kDy[pick] * step;
          centre += offset[pick];
        }
        step /= 2;
        step += step & 1;
        limit = 1;
      }
    }
    // One-sample steps: full-sample positions only, the reads need no
    // interpolation. True when the last pass lowered nothing: then every
    // full-sample neighbour of the centre inside the window is measured.
    bool settled = false;
    {
      const ptrdiff_t offset[4] = {-1, 1, -stride, stride};
      int came = -1;  // the slot of the centre the step came from
      for (int pass = 0; pass < limit; ++pass) {
        if (win.Around(bx, by, 2)) {
          // One pass over the rows the neighbours share (without those of
          // the centre the step came from).
          if (came < 0) {
            kt.sad16_cross_full(r.cur, r.curStride, centre, stride, r.height, d);
          } else {
            kt.sad16_cross_full3(r.cur, r.curStride, centre, stride, r.height, came, d);
          }
        } else {
          for (int k = 0; k < 4; ++k) {
            refs[k] = win.Inside(bx + 2 * kDx[k], by + 2 * kDy[k]) ? centre + offset[k] : centre;
          }
          kt.sad16_x4(r.cur, r.curStride, refs, stride, r.height, d);
        }
        const int pick = Lower(d, &best);
        if (pick < 0) {
          settled = true;
          break;
        }
        bx += 2 * kDx[pick];
        by += 2 * kDy[pick];
        centre += offset[pick];
        came = pick ^ 1;
      }
    }
    // Half-sample refinement: the four neighbours in one sweep when all lie
    // inside the window (then every read of the sweep does); neighbours
    // outside are not read and never lower. The first pass is about the
    // full-sample centre the steps reached. The second starts one half sample
    // from it: that centre and the full-sample position beyond are measured
    // when the steps settled, so only the two four-sample neighbours remain.
    auto edge = [&](int cx, int cy, int came) {
      for (int k = 0; k < 4; ++k) {
        const int x = cx + kDx[k], y = cy + kDy[k];
        d[k] = k != came && win.Inside(x, y) ? half(x, y) : UINT_MAX;
      }
    };
    if (win.Around(bx, by, 1)) {
      kt.sad16_cross(r.cur, r.curStride, centre, stride, r.height, 0, d);
    } else {
      edge(bx, by, -1);
    }
    const int pick = Lower(d, &best);
    if (pick >= 0) {
      bx += kDx[pick];
      by += kDy[pick];
      // The half-sample position's top-left sample: left of and above the
      // centre, or the centre itself.
      static constexpr int kBackX[4] = {-1, 0, 0, 0};
      const ptrdiff_t back = pick == 2 ? -stride : kBackX[pick];
      const int mode = pick < 2 ? vk::kHalfX : vk::kHalfY;
      if (!win.Around(bx, by, 1)) {
        edge(bx, by, pick ^ 1);
      } else if (settled) {
        kt.sad16_cross_hv(r.cur, r.curStride, centre + back, stride, r.height, mode, d);
      } else {
        kt.sad16_cross(r.cur, r.curStride, centre + back, stride, r.height, mode, d);
      }
      const int next = Lower(d, &best);
      if (next >= 0) bx += kDx[next], by += kDy[next];
    }
  }

  // Final cost: prediction-error variance of each 8x8 block, and its mean
  // where that is large (the search itself compares whole differences).
  const int mode = (bx & 1) | ((by & 1) << 1);
  vk::PredStats ps[4];
  kt.pred_stats16(r.cur, r.curStride, at(bx, by), stride, r.height, mode, ps);
  const int blocks = r.height == 16 ? 4 : 2;
  int32_t var[4] = {}, mean[4] = {};
  int32_t cost = 0;
  for (int k = 0; k < blocks; ++k) {
    mean[k] = (r.curSums[k] - ps[k].pred_sum) / 8;
    var[k] = std::max(0, ps[k].sq_err - mean[k] * mean[k]) / 64;
    cost += var[k] + MeanCost(mean[k]);
  }
  if (bestCost) {
    if (cost >= *bestCost) return cost;
    *bestCost = cost;
  }
  result->mv = {bx, by, mode};
  result->cost = cost;
  for (int k = 0; k < 4; ++k) result->var[k] = var[k], result->mean[k] = mean[k];
  result->fieldSelect = r.referenceIndex ^ r.parity;
  return cost;
}

RangeUse MPEG2VideoEncoderBase::CountRangeUse(int distanceIndex, int direction, int first, int end) const {
  RangeUse use{};
  if (distanceIndex < 0 || distanceIndex >= static_cast<int>(MotionRangeTable.size())) return use;
  const MotionRangeRecord& rec = MotionRangeTable[static_cast<size_t>(distanceIndex)];
  const int s = direction;
  const int R = std::max(rec.range[s][0], rec.range[s][1]);
  const int flag = s == 0 ? mpeg2::MbForward : mpeg2::MbBackward;
  end = std::min(end, static_cast<int>(mbInfo_.size()));
  // Counted without branches: which macroblocks count follows the picture,
  // and mispredicted branches took most of the time. A component is near
  // the edge unless it lies in [4 - R, R - 4): one unsigned test (below the
  // low end wraps to above any span; an empty span holds nothing).
  const int lo = 4 - R, loHalf = 4 - R / 2;
  const unsigned span = static_cast<unsigned>(std::max(0, 2 * R - 8));
  const unsigned spanHalf = static_cast<unsigned>(std::max(0, 2 * (R / 2) - 8));
  auto outside = [](int g, int low, unsigned width) { return static_cast<int>(static_cast<unsigned>(g - low) >= width); };
  for (int i = std::max(first, 0); i < end; ++i) {
    const MacroblockInfo& mb = mbInfo_[static_cast<size_t>(i)];
    const int gx = mb.vectors[0][s][0], gy = mb.vectors[0][s][1];
    // Only macroblocks predicted in this direction carry a vector of it.
    const int counted = (mb.type != mpeg2::MbIntra) & ((mb.type & flag) != 0) & ((gx | gy) != 0);
    use.vectors += counted;
    use.nearEdge += counted & (outside(gx, lo, span) | outside(gy, lo, span));
    use.beyondHalf += counted & (outside(gx, loHalf, spanHalf) | outside(gy, loHalf, spanHalf));
  }
  return use;
}

void MPEG2VideoEncoderBase::AdaptSearchRange(int distanceIndex, int direction, const RangeUse& use) {
  if (distanceIndex < 0 || distanceIndex >= static_cast<int>(MotionRangeTable.size())) return;
  MotionRangeRecord& rec = MotionRangeTable[static_cast<size_t>(distanceIndex)];
  const int s = direction;
  int R = std::max(rec.range[s][0], rec.range[s][1]);
  const int n = use.vectors, e = use.nearEdge, d = use.beyondHalf;
  if (n == 0) return;
  if (e * 100 < n) {
    if (d * 100 < n && R > 4) R /= 2;
  } else if (R <= 32) {
    R *= 2;
  }
  const LevelLimits& limits = LevelRow(params_.level);
  const int maxF[2] = {limits.fcodeH, limits.fcodeV};
  for (int c = 0; c < 2; ++c) {
    int k = 1;
    while ((4 << k) < R) ++k;
    // The level bounds each component's f_code; the range follows it.
    k = std::min(k, maxF[c]);
    rec.fcode[s][c] = k;
    rec.range[s][c] = std::min(R, 4 << k);
  }
}

}  // namespace VAV
