// B picture coding: per macroblock the choice between skipping, intra and
// forward, backward or interpolated prediction with one or two vectors per
// direction. B pictures are never referenced, so nothing is reconstructed.
#include <algorithm>

#include "mb_coding.h"
#include "video_encoder/mpeg2_tables.h"

namespace VAV {

namespace {

int DirectionFlag(int s) { return s == 0 ? mpeg2::MbForward : mpeg2::MbBackward; }

}  // namespace

void MPEG2VideoEncoderBase::EncodeBandB(int bandIndex) {
  BandContext& band = *bands_[bandIndex];
  band.dctVote = 0;
  band.intraCount = 0;
  int first = 0, end = 0;
  BandRowRange(bandIndex, &first, &end);
  const int M = std::max(1, params_.ipDistance);
  const int d = BIndex;
  const bool fieldPicture = PictureStructure != StructureFrame;
  const int parity = fieldPicture ? BottomField : 0;
  const bool twoVectors = TwoVectorsEnabled();
  const int q = QuantiserValue;
  const int W = LumaWidth, H = codedHeight_;

  if (!reusePass_) {
    for (int y = first; y < end; y += 16) {
      for (int x = 0; x < MbWidth; ++x) {
        MacroblockInfo& info = mbInfo_[static_cast<size_t>(mbInfoOffset_ + (y / 16) * MbWidth + x)];
        for (int r = 0; r < 2; ++r) {
          for (int c = 0; c < 2; ++c) {
            info.vectors[r][0][c] = info.scaledP[r][c] * d / 256;
            info.vectors[r][1][c] = info.scaledP[r][c] * (d - M) / 256;
          }
        }
      }
    }
  }
  // The nearer anchor is searched first.
  const int firstDirection = M < 2 * d ? 1 : 0;
  const bool framePredFrameDct = FramePredFrameDct != 0;
  // Luminance prediction errors of the candidates, each kept where it was
  // measured so the interpolated ones are formed from them and the winner's
  // is not predicted again: one and two vectors per direction, then the
  // interpolated one with two vectors per direction. The interpolated one
  // with one vector, most often the winner, goes straight to residual[1].
  alignas(32) int16_t lumaError[5][256];

  for (int y = first; y < end; y += 16) {
    int32_t dc[3];
    StartRow(band, y, dc);
    int increment = 1;
    int lastIntraColumn = -1;
    // Coding less with every macroblock skipped, a field's row repeats the
    // backward zero vector instead where the forward reference field shows
    // another scene and the backward one is far closer (a cut between the
    // anchors): skipped from the forward one it would show the old scene.
    int skipDirection = 0;
    if (skipAll_ && fieldPicture) {
      uint32_t sad[2] = {0, 0};
      for (int s = 0; s < 2; ++s) {
        const RefSet& ref = refs_[s][0];
        for (int column = 0; column < MbWidth; ++column) {
          const MbPosition m = Position(column, y, first);
          sad[s] += vk::sad16(m.src.plane[0], lumaStride_,
                              ref.plane[0] + static_cast<ptrdiff_t>(m.y) * ref.stride[0] + m.x, ref.stride[0], 16);
        }
      }
      skipDirection = 2 * static_cast<uint64_t>(sad[1]) < sad[0] ? 1 : 0;
    }
    for (int column = 0; column < MbWidth; ++column) {
      const MbPosition m = Position(column, y, first);
      MacroblockInfo& info = mbInfo_[static_cast<size_t>(m.index)];
      const MacroblockInfo* left = m.first ? nullptr : &mbInfo_[static_cast<size_t>(m.index - 1)];
      // Set on every path that codes the macroblock.
      MacroblockCandidate best;
      bool skip = false;
      bool lumaHeld = false;  // residual[1] holds best's luminance error

      if (skipAll_) {
        // Nothing but the forward zero vector: every macroblock after the
        // first of its row repeats it and is skipped, up to the last.
        best = MacroblockCandidate{};
        best.type = skipDirection ? mpeg2::MbBackward : mpeg2::MbForward;
        best.motionType = 2;
        best.select[skipDirection][0] = parity;
        info.type = best.type;
        info.dctType = 0;
        info.motionType = 2;
      } else if (reusePass_ && info.type != 0) {
        best = StoredCandidate(band, m, info);
        lumaHeld = true;
      } else {
        info.type = 0;
        info.dctType = 0;
        info.motionType = 2;
        SourceStats src;
        MeasureSource(m, &src);
        info.intraActivity = src.activity;

        // Skip first: the left neighbour's directions with the current
        // predictors, when every block they predict lies inside the picture.
        if (!m.first && !m.last && left->type != mpeg2::MbIntra && (left->type & 12) != 0) {
          MacroblockCandidate pred{};
          pred.type = left->type & 12;
          pred.motionType = 2;
          bool inside = true;
          for (int s = 0; s < 2; ++s) {
            if (!(pred.type & DirectionFlag(s))) continue;
            const int vx = band.pmv[0][s][0], vy = band.pmv[0][s][1];
            const int x0 = m.x + (vx >> 1), y0 = m.y + (vy >> 1);
            inside = inside && x0 >= 0 && y0 >= 0 && x0 + 16 + (vx & 1) <= W && y0 + 16 + (vy & 1) <= H;
            pred.vec[0][s][0] = vx;
            pred.vec[0][s][1] = vy;
            pred.select[0][s] = parity;
          }
          if (inside) {
            // Chrominance only once the luminance is close enough; from one
            // direction the luminance error itself is not needed.
            bool still = false;
            if (pred.type == (mpeg2::MbForward | mpeg2::MbBackward)) {
              PredictMacroblock(m, pred, 1, false, band.residual[1]);
              still = StillLuma(band.residual[1], q);
            } else {
              const int s = pred.type == mpeg2::MbForward ? 0 : 1;
              const int vx = pred.vec[0][s][0], vy = pred.vec[0][s][1];
              const RefSet& ref = refs_[s][0];
              const uint8_t* at = ref.plane[0] + static_cast<ptrdiff_t>(m.y + (vy >> 1)) * ref.stride[0] + m.x + (vx >> 1);
              still = StillLumaFrom(m.src.plane[0], lumaStride_, at, ref.stride[0], (vx & 1) | ((vy & 1) << 1),
                                    src.frameSums, q);
            }
            if (still) PredictMacroblock(m, pred, 2, false, band.residual[1]);
            for (int b = 4; b < BlocksPerMb && still; ++b) {
              still = StillBlock(vk::block_stats8x8_s16(band.residual[1] + bufOffset_[0][b], bufStride_[0][b]), q);
            }
            if (still) {
              skip = true;
              info.type = pred.type;
              info.fieldSelect1[0] = info.fieldSelect1[1] = static_cast<uint8_t>(parity);
            }
          }
        }

        if (!skip) {
          // The winner so far is pointed at and copied once at the end: a
          // candidate copied right after it was written stalls on the
          // stores still in flight.
          MacroblockCandidate intra = IntraCandidate(left, src.activity, 0);
          // Coding less, no macroblock is intra: it costs the most (but in
          // a picture mostly intra by far).
          const bool barIntra = codeLess_ > 0 && !intraB_;
          if (barIntra) intra.cost = INT32_MAX;
          // The least cost of a prediction, whether it won or not.
          int32_t interLeast = INT32_MAX;
          MacroblockCandidate intraField;
          const MacroblockCandidate* winner = &intra;
          MacroblockCandidate one[2], two[2];
          const int16_t* bestLuma = nullptr;  // best's luminance error, when measured
          bool oneHeld = false, twoHeld = false;  // both directions' errors measured
          bool haveTwo = false;
          bool done = false;
          for (int pass = 0; pass < 2 && !done; ++pass) {
            const int s = pass == 0 ? firstDirection : firstDirection ^ 1;
            SearchOneVector(band, m, s, src.frameSums, &one[s]);
            if (!framePredFrameDct) {
              PredictMacroblock(m, one[s], 1, false, lumaError[s]);
              SettleErrorStats(lumaError[s], framePredFrameDct, PreferFieldWhenLower, &one[s]);
              oneHeld = pass == 1;
            }
            one[s].cost *= 16;
            interLeast = std::min(interLeast, one[s].cost);
            bool won = false;
            if (one[s].cost < winner->cost) {
              winner = &one[s], won = true;
              bestLuma = framePredFrameDct ? nullptr : lumaError[s];
            }
            if ((pass == 0 || won) && winner->type != mpeg2::MbIntra && Small(winner->var, winner->mean, q)) {
              done = true;
              break;
            }
            if (pass == 0 && !FramePredFrameDct) {
              intraField = IntraCandidate(left, src.fieldActivity, 1);
              if (barIntra) intraField.cost = INT32_MAX;
              if (intraField.cost < winner->cost) winner = &intraField, bestLuma = nullptr;
            }
            if (twoVectors) {
              SearchTwoVectors(band, m, s, src.frameSums, src.fieldSums, &two[s]);
              if (!fieldPicture) {
                PredictMacroblock(m, two[s], 1, false, lumaError[2 + s]);
                SettleErrorStats(lumaError[2 + s], framePredFrameDct, PreferFrameWhenLower, &two[s]);
                twoHeld = pass == 1;
              }
              two[s].cost *= 17;
              interLeast = std::min(interLeast, two[s].cost);
              if (two[s].cost < winner->cost) winner = &two[s], bestLuma = fieldPicture ? nullptr : lumaError[2 + s];
              haveTwo = pass == 1;
            }
          }
          MacroblockCandidate bi, bi2;
          if (!done) {
            // Interpolated: both directions' results averaged.
            bi = one[0];
            bi.type = mpeg2::MbForward | mpeg2::MbBackward;
            for (int c = 0; c < 2; ++c) bi.vec[0][1][c] = one[1].vec[0][1][c];
            bi.select[0][1] = one[1].select[0][1];
            if (oneHeld) {
              AverageLumaErrors(lumaError[0], lumaError[1], band.residual[1]);
            } else {
              PredictMacroblock(m, bi, 1, false, band.residual[1]);
            }
            SettleErrorStats(band.residual[1], framePredFrameDct, ByActivity, &bi);
            bi.cost *= 16;
            interLeast = std::min(interLeast, bi.cost);
            if (bi.cost < winner->cost) winner = &bi, bestLuma = band.residual[1];
            if (haveTwo) {
              bi2 = two[0];
              bi2.type = mpeg2::MbForward | mpeg2::MbBackward;
              for (int r = 0; r < 2; ++r) {
                for (int c = 0; c < 2; ++c) bi2.vec[r][1][c] = two[1].vec[r][1][c];
                bi2.select[r][1] = two[1].select[r][1];
              }
              if (twoHeld) {
                AverageLumaErrors(lumaError[2], lumaError[3], lumaError[4]);
              } else {
                PredictMacroblock(m, bi2, 1, false, lumaError[4]);
              }
              SettleErrorStats(lumaError[4], framePredFrameDct, ByActivity, &bi2);
              bi2.cost *= 17;
              interLeast = std::min(interLeast, bi2.cost);
              if (bi2.cost < winner->cost) winner = &bi2, bestLuma = lumaError[4];
            }
          }
          best = *winner;
          // Intra by far: no prediction comes within twice its cost (a
          // flash; noise predicted from noise, and a textured picture from
          // an unrelated one, mostly come within it).
          if (best.type == mpeg2::MbIntra && 2 * static_cast<int64_t>(best.cost) < interLeast) ++band.intraCount;
          if (bestLuma && best.type != mpeg2::MbIntra) {
            if (bestLuma != band.residual[1]) std::copy(bestLuma, bestLuma + 256, band.residual[1]);
            lumaHeld = true;
          }
          info.type = best.type;
          info.dctType = best.dctType;
          info.motionType = best.motionType;
        }
      }

      if (skip) {
        ++increment;
        KeepPredictors(band, info);
        continue;
      }
      if (best.type == mpeg2::MbIntra) {
        info.dctType = best.dctType;
        PutAddressIncrement(increment, band);
        increment = 1;
        CodeIntraMacroblock(bandIndex, m, dc, &lastIntraColumn, false);
        continue;
      }

      int32_t counts[12] = {};
      const int32_t pattern = QuantiseResidualBlocks(band, best, PredictionError(band, m, best, lumaHeld), counts);
      if (best.motionType == 2 && !m.first && !m.last && pattern == 0 && left && (left->type & 12) == best.type) {
        bool same = true;
        for (int s = 0; s < 2; ++s) {
          if (!(best.type & DirectionFlag(s))) continue;
          same = same && best.vec[0][s][0] == band.pmv[0][s][0] && best.vec[0][s][1] == band.pmv[0][s][1] &&
                 best.select[0][s] == parity;
        }
        if (same) {
          ++increment;
          info.fieldSelect1[0] = info.fieldSelect1[1] = static_cast<uint8_t>(parity);
          KeepPredictors(band, info);
          continue;
        }
      }
      PutAddressIncrement(increment, band);
      increment = 1;
      PutMotionHeader(band, best, pattern, 2);
      for (int s = 0; s < 2; ++s) {
        if (!(best.type & DirectionFlag(s))) continue;
        if (best.motionType == 2) {
          info.fieldSelect1[s] = static_cast<uint8_t>(best.select[0][s]);
          PutSingleMotionVector(band, info, best.vec[0][s], DirectionFlag(s));
        } else {
          info.fieldSelect2[0][s] = static_cast<uint8_t>(best.select[0][s]);
          info.fieldSelect2[1][s] = static_cast<uint8_t>(best.select[1][s]);
          PutDualMotionVectors(band, info, best.vec[0][s], best.vec[1][s], DirectionFlag(s));
        }
      }
      PutCodedBlocks(band, pattern, counts);
      KeepPredictors(band, info);
      band.dctVote += best.dctType ? 1 : -1;
    }
  }
  pictureIntra_.fetch_add(band.intraCount, std::memory_order_relaxed);
  band.completed = true;
}

}  // namespace VAV
