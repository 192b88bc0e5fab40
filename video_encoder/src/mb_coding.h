// Internal to the P and B coders: where a macroblock lies and what it reads.
#pragma once

#include "video_encoder/mpeg2_encoder.h"
#include "video_encoder/mpeg2_tables.h"

namespace VAV {

struct MPEG2VideoEncoderBase::MbPosition {
  int x, y;               // luma sample position in the coded picture (field rows in field pictures)
  int cx, cy;             // chroma sample position
  int column;             // x / 16
  int index;              // MacroblockInfo record
  bool first, last;       // of its row
  PlaneSet src;           // source at the macroblock
  PlaneSet recon;         // reconstruction target at the macroblock (none for B)
  const MacroblockInfo* above;  // same band only, else null
};

// What a block's prediction-error mean (`mean`, the block's sum / 8, its DC
// coefficient) adds to the variance the decisions compare. The variance
// leaves the mean out, as it should while the mean is moderate: an inter
// block carries its DC in a level of a few bits. But a reference of another
// brightness (black for white, a flash, a cut) then ties with the right one
// or beats intra coding, and every block it predicts carries a large DC
// level where intra coding pays a small DC difference. So the mean counts
// beyond kMeanFree, a quarter of the sample range (64 levels), in the
// variance's units (squared samples). Counted from a few quantiser steps on
// instead, it changed many decisions on clean synthetic pictures for the
// worse (one intra macroblock in a flat area draws its flat neighbours to
// intra after it); from here on only those whose reference is plainly of
// the wrong brightness.
constexpr int32_t kMeanFree = 512;
inline int32_t MeanCost(int32_t mean) {
  const int32_t excess = (mean < 0 ? -mean : mean) - kMeanFree;
  return excess > 0 ? excess * excess / 64 : 0;
}

// Ways TakeErrorStats settles the dct_type of a candidate from its luminance
// prediction error.
enum ErrorStatsRule {
  PreferFieldWhenLower = 0,  // one vector: field DCT when the field activity is lower
  PreferFrameWhenLower = 1,  // two vectors in frame pictures: frame DCT when the frame activity is lower
  ByActivity = 2,            // interpolated: the lower activity, frame DCT on a tie
};

// Settles a candidate's dct_type, luminance block statistics and cost from
// its luminance prediction error (16 values a row) by `rule`; a rule that
// keeps the frame arrangement leaves the search's statistics and cost as
// they are. (The statistics keep plain sums; the cost counts their means.)
inline void SettleErrorStats(const int16_t* err, bool framePredFrameDct, int rule, MacroblockCandidate* c) {
  // Without field DCT the interpolated candidates need no activities.
  const bool measure = !(framePredFrameDct && rule == ByActivity);
  const vk::Activity a = measure ? vk::activity16x16_s16(err, 16) : vk::Activity{};
  bool field = false;
  switch (rule) {
    case PreferFieldWhenLower:
      if (!(a.field < a.frame)) return;
      field = true;
      break;
    case PreferFrameWhenLower:
      if (!(a.frame < a.field)) return;
      field = false;
      break;
    default:
      field = measure && a.field < a.frame;
      break;
  }
  vk::BlockStats st[4];
  vk::mb_block_stats_s16(err, 16, field, st);
  c->dctType = field ? 1 : 0;
  c->cost = 0;
  for (int k = 0; k < 4; ++k) {
    c->var[k] = st[k].var;
    c->mean[k] = st[k].sum;
    c->cost += st[k].var + MeanCost(st[k].sum / 8);
  }
}

// The interpolated luminance prediction error from the two directions'
// errors over the same source: cur - ((a + b + 1) >> 1) equals
// ((cur - a) + (cur - b)) >> 1 exactly, so no reference is read again.
inline void AverageLumaErrors(const int16_t* forward, const int16_t* backward, int16_t* out) {
  for (int i = 0; i < 256; ++i) out[i] = static_cast<int16_t>((forward[i] + backward[i]) >> 1);
}

// The intra candidate: 16 x (source variance sum + bias), where the bias
// favours a run of intra macroblocks (1 first in the row, 2 after a non-intra
// neighbour, 0 after an intra one).
inline MacroblockCandidate IntraCandidate(const MacroblockInfo* left, int32_t activity, int32_t dctType) {
  MacroblockCandidate c{};
  c.type = mpeg2::MbIntra;
  c.dctType = dctType;
  c.motionType = 2;
  c.cost = 16 * (activity + (!left ? 1 : left->type != mpeg2::MbIntra ? 2 : 0));
  return c;
}

// All eight vector predictors to zero.
inline void ZeroVectors(int32_t v[2][2][2]) {
  for (int r = 0; r < 2; ++r) {
    for (int s = 0; s < 2; ++s) v[r][s][0] = v[r][s][1] = 0;
  }
}

// The band's predictors after a macroblock, kept in its record.
inline void KeepPredictors(const BandContext& band, MacroblockInfo& info) {
  for (int r = 0; r < 2; ++r) {
    for (int s = 0; s < 2; ++s) {
      info.vectors[r][s][0] = band.pmv[r][s][0];
      info.vectors[r][s][1] = band.pmv[r][s][1];
    }
  }
}

// True when every luminance block of a candidate is so close to its
// prediction that no other mode needs to be tried.
inline bool Small(const int32_t var[4], const int32_t mean[4], int q) {
  for (int k = 0; k < 4; ++k) {
    if (var[k] > q || mean[k] <= -q || mean[k] >= q) return false;
  }
  return true;
}

// True when a block's prediction error is too small to be worth coding:
// variance and mean (sum / 8) within the quantiser.
inline bool StillBlock(const vk::BlockStats& s, int q) {
  const int mean = s.sum / 8;
  return s.var <= q && -q < mean && mean < q;
}

// The same for all four luminance blocks of a macroblock's prediction error
// (frame arrangement, 16 values a row).
inline bool StillLuma(const int16_t* error, int q) {
  vk::BlockStats st[4];
  vk::mb_block_stats_s16(error, 16, false, st);
  for (const vk::BlockStats& s : st) {
    if (!StillBlock(s, q)) return false;
  }
  return true;
}

// StillLuma for a prediction from one reference (`ref` at the macroblock's
// predicted position, half-sample mode `half`) without forming the error:
// each block's error sum and variance follow exactly from the source's sums
// (`curSums`, frame arrangement) and the prediction's sums and squared
// errors.
inline bool StillLumaFrom(const uint8_t* cur, ptrdiff_t curStride, const uint8_t* ref, ptrdiff_t refStride,
                          int half, const int32_t curSums[4], int q) {
  vk::PredStats ps[4];
  vk::pred_stats16(cur, curStride, ref, refStride, 16, half, ps);
  for (int k = 0; k < 4; ++k) {
    const int64_t sum = curSums[k] - ps[k].pred_sum;
    // As block statistics have it: floor(sum_sq / 64 - (sum / 64)^2).
    const vk::BlockStats st{static_cast<int32_t>(sum),
                            static_cast<int32_t>((64 * static_cast<int64_t>(ps[k].sq_err) - sum * sum) / 4096)};
    if (!StillBlock(st, q)) return false;
  }
  return true;
}

}  // namespace VAV
