// Motion search (local, logarithmic, their per-macroblock mix and full search
// with optional half-sample refinement) and the adaptation of the search
// ranges between pictures.
#include <algorithm>
#include <climits>

#include "video_encoder/mpeg2_encoder.h"

namespace VAV {

namespace {

enum SearchMethod { MethodLocal = 1, MethodLogarithmic = 2, MethodMixed = 3, MethodFull = 9 };

// The window in half samples and the visit map over it.
class Window {
 public:
  Window(BandContext& band, const SearchRequest& r)
      : xmin_(2 * r.left), xmax_(2 * r.right - 1), ymin_(2 * r.top), ymax_(2 * r.bottom - 1),
        cols_(2 * r.right - 2 * r.left + 1), map_(nullptr), generation_(0) {
    const size_t size = static_cast<size_t>(cols_) * static_cast<size_t>(2 * r.bottom - 2 * r.top + 1);
    if (band.visitMap.size() < size) {
      band.visitMap.assign(size, 0);
      band.generation = 0;
    }
    if (++band.generation == 0) {
      std::fill(band.visitMap.begin(), band.visitMap.end(), uint16_t{0});
      band.generation = 1;
    }
    map_ = band.visitMap.data();
    generation_ = band.generation;
  }
  bool Inside(int x, int y) const { return x >= xmin_ && x <= xmax_ && y >= ymin_ && y <= ymax_; }
  uint16_t& Mark(int x, int y) { return map_[(y - ymin_) * cols_ + (x - xmin_)]; }
  // True when (x, y) is inside and not yet visited; marks it.
  bool Take(int x, int y) {
    if (!Inside(x, y)) return false;
    uint16_t& m = Mark(x, y);
    if (m == generation_) return false;
    m = generation_;
    return true;
  }
  void Forget(int x, int y) {
    if (Inside(x, y)) Mark(x, y) = 0;
  }
  int xmin_, xmax_, ymin_, ymax_, cols_;

 private:
  uint16_t* map_;
  uint16_t generation_;
};

}  // namespace

int32_t MPEG2VideoEncoderBase::MotionSearch(BandContext& band, const SearchRequest& r, SearchResult* result,
                                            int32_t* bestCost) const {
  Window win(band, r);
  const ptrdiff_t stride = r.refStride;
  const uint8_t* origin = r.ref + static_cast<ptrdiff_t>(r.by) * stride + r.bx;
  auto at = [&](int x, int y) { return origin + static_cast<ptrdiff_t>(y >> 1) * stride + (x >> 1); };
  auto full = [&](int x, int y) { return vk::sad16(r.cur, r.curStride, at(x, y), stride, r.height); };
  auto half = [&](int x, int y) {
    return vk::sad16_half(r.cur, r.curStride, at(x, y), stride, r.height, (x & 1) | ((y & 1) << 1));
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
    method = (((r.mbX / 16) - (r.mbY / 16)) & 7) == 1 ? MethodLogarithmic : MethodLocal;
  }

  int bx = 0, by = 0;
  uint32_t best = UINT_MAX;
  if (method == MethodFull) {
    for (int y = win.ymin_ + (win.ymin_ & 1); y <= win.ymax_; y += 2) {
      for (int x = win.xmin_ + (win.xmin_ & 1); x <= win.xmax_; x += 2) {
        win.Take(x, y);
        const uint32_t d = full(x, y);
        if (d < best) best = d, bx = x, by = y;
      }
    }
    if (best == UINT_MAX) {
      // An empty window (one macroblock wide or high): the zero vector.
      bx = by = 0;
    } else if (refine) {
      win.Forget(bx, by);
      best = UINT_MAX;
      const int cx = bx, cy = by;
      for (int y = cy - 1; y <= cy + 1; ++y) {
        for (int x = cx - 1; x <= cx + 1; ++x) {
          if (!win.Take(x, y)) continue;
          const uint32_t d = half(x, y);
          if (d < best) best = d, bx = x, by = y;
        }
      }
    }
  } else {
    win.Take(0, 0);
    best = full(0, 0);
    for (const int32_t* p : r.predictors) {
      if (!p) continue;
      const int x = p[0] & ~1;
      const int y = r.fieldOfFrame ? (p[1] >> 2) * 2 : (p[1] & ~1);
      if (!win.Take(x, y)) continue;
      const uint32_t d = full(x, y);
      if (d < best) best = d, bx = x, by = y;
    }
    int step = 2;
    int limit = INT_MAX;
    if (method == MethodLogarithmic) {
      step = std::max({2, (2 * r.right - 2 * r.left) / 8, (2 * r.bottom - 2 * r.top) / 8});
      step += step & 1;
      limit = 2;
    }
    static constexpr int kDx[4] = {-1, 1, 0, 0};
    static constexpr int kDy[4] = {0, 0, -1, 1};
    for (;;) {
      for (int pass = 0; pass < limit; ++pass) {
        const int cx = bx, cy = by;
        bool improved = false;
        // The neighbours not yet visited, measured together when there are
        // several (an unused slot repeats a taken one), then compared in
        // their fixed order.
        const uint8_t* refs[4] = {};
        uint32_t d[4] = {};
        int taken = 0, last = 0;
        for (int k = 0; k < 4; ++k) {
          if (!win.Take(cx + kDx[k] * step, cy + kDy[k] * step)) continue;
          refs[k] = at(cx + kDx[k] * step, cy + kDy[k] * step);
          ++taken;
          last = k;
        }
        if (taken > 1) {
          const uint8_t* all[4];
          for (int k = 0; k < 4; ++k) all[k] = refs[k] ? refs[k] : refs[last];
          vk::sad16_x4(r.cur, r.curStride, all, stride, r.height, d);
        } else if (taken == 1) {
          d[last] = vk::sad16(r.cur, r.curStride, refs[last], stride, r.height);
        }
        for (int k = 0; k < 4; ++k) {
          if (refs[k] && d[k] < best) best = d[k], bx = cx + kDx[k] * step, by = cy + kDy[k] * step, improved = true;
        }
        if (!improved) break;
      }
      step /= 2;
      if (step <= 1) break;
      step += step & 1;
      limit = 1;
    }
    for (int pass = 0; pass < 2; ++pass) {
      const int cx = bx, cy = by;
      bool improved = false;
      for (int k = 0; k < 4; ++k) {
        const int x = cx + kDx[k], y = cy + kDy[k];
        if (!win.Take(x, y)) continue;
        const uint32_t d = half(x, y);
        if (d < best) best = d, bx = x, by = y, improved = true;
      }
      if (!improved) break;
    }
  }

  // Final cost: prediction-error variance of each 8x8 block.
  const int mode = (bx & 1) | ((by & 1) << 1);
  vk::PredStats ps[4];
  vk::pred_stats16(r.cur, r.curStride, at(bx, by), stride, r.height, mode, ps);
  const int blocks = r.height == 16 ? 4 : 2;
  int32_t var[4] = {}, mean[4] = {};
  int32_t cost = 0;
  for (int k = 0; k < blocks; ++k) {
    mean[k] = (r.curSums[k] - ps[k].pred_sum) / 8;
    var[k] = std::max(0, ps[k].sq_err - mean[k] * mean[k]) / 64;
    cost += var[k];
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

void MPEG2VideoEncoderBase::AdaptSearchRange(int distanceIndex, int direction) {
  if (distanceIndex < 0 || distanceIndex >= static_cast<int>(MotionRangeTable.size())) return;
  MotionRangeRecord& rec = MotionRangeTable[static_cast<size_t>(distanceIndex)];
  const int s = direction;
  int R = std::max(rec.range[s][0], rec.range[s][1]);
  const int flag = s == 0 ? mpeg2::MbForward : mpeg2::MbBackward;
  int n = 0, e = 0, d = 0;
  const int count = std::min(MbCount, static_cast<int32_t>(mbInfo_.size()));
  for (int i = 0; i < count; ++i) {
    const MacroblockInfo& mb = mbInfo_[static_cast<size_t>(i)];
    // Only macroblocks predicted in this direction carry a vector of it.
    if (mb.type == mpeg2::MbIntra || !(mb.type & flag)) continue;
    const int gx = mb.vectors[0][s][0], gy = mb.vectors[0][s][1];
    if (gx == 0 && gy == 0) continue;
    ++n;
    if (gx >= R - 4 || gx < 4 - R || gy >= R - 4 || gy < 4 - R) ++e;
    if (gx >= R / 2 - 4 || gx < 4 - R / 2 || gy >= R / 2 - 4 || gy < 4 - R / 2) ++d;
  }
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
