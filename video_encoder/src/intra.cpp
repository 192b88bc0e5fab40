// Intra macroblock coding: frame/field DCT decision, transform, quantisation,
// coefficient coding and the reconstruction later pictures predict from.
#include <algorithm>

#include "video_encoder/mpeg2_encoder.h"
#include "video_encoder/mpeg2_tables.h"

namespace VAV {

namespace {

// Asks for `rows` rows of a block ahead of their use.
inline void PrefetchRows(const uint8_t* p, ptrdiff_t stride, int rows) {
  for (int r = 0; r < rows; ++r) __builtin_prefetch(p + r * stride);
}

}  // namespace

int64_t MPEG2VideoEncoderBase::DoomedIntraBits(bool overTwiceTarget) const {
  // Sure only when the attempt's end changes nothing but its bits: the
  // quantiser can rise (so it is coded again as I), no dct_type vote (a full
  // attempt without room would not count it), and the next attempt's intra
  // VLC format is the same either way (1 already, or forced by its quantiser).
  int32_t next = 0, type = 0, code = 0;
  if (!FramePredFrameDct || !QuantiserFor(QuantiserValue + 1, &next, &type, &code)) return INT64_MAX;
  const bool vlcFree = next < 5 || next > 15;
  if (!vlcFree && params_.intraVlcFormat[0] != 1) return INT64_MAX;
  int64_t limit = MaxPictureBits;
  if (params_.rateControl == RateConstant && overTwiceTarget) {
    const int64_t target = PictureStructure != StructureFrame ? RateTarget(PictureI) / 2 : RateTarget(PictureI);
    if (2 * target <= INT32_MAX) limit = std::min(limit, 2 * target);
  }
  if (!vlcFree) limit = std::max<int64_t>(limit, IntraVlcSwitchBits());
  // The attempt's bits are counted up to 2^31 - 1.
  return limit < INT32_MAX ? limit : INT64_MAX;
}

void MPEG2VideoEncoderBase::EncodeBandI(int bandIndex) {
  BandContext& band = *bands_[bandIndex];
  band.dctVote = 0;
  band.intraCount = 0;
  int first = 0, end = 0;
  BandRowRange(bandIndex, &first, &end);
  const int chromaShiftY = params_.format.colorFormat == 5 ? 1 : 0;
  // An attempt at another quantiser keeps the dct_types of the first and
  // finds its transforms; without the stores every attempt codes the
  // macroblock in full, reconstruction included.
  const bool stored = intraTransforms_ != nullptr;
  const int blocks = BlocksPerMb;
  // A doomed attempt stops coding but still settles every macroblock's
  // record and vote, which the next attempt keeps.
  const int64_t doomBits = doomBits_;
  int64_t published = 0;  // of this band's bits, those in attemptBits_
  bool doomed = false;
  for (int y = first; y < end; y += 16) {
    const int32_t reset = mpeg2::kDcPredictorReset[DcPrecision & 3];
    int32_t dc[3] = {reset, reset, reset};
    band.pmv[0][0][0] = band.pmv[0][0][1] = band.pmv[0][1][0] = band.pmv[0][1][1] = 0;
    band.pmv[1][0][0] = band.pmv[1][0][1] = band.pmv[1][1][0] = band.pmv[1][1][1] = 0;
    if (!doomed) PutSliceHeader(y / 16, band);
    const int cy = y >> chromaShiftY;
    const int mbRow = y / 16;
    for (int x = 0; x < MbWidth; ++x) {
      const PlaneSet src = {{currentPlanes_.plane[0] + static_cast<ptrdiff_t>(y) * lumaStride_ + 16 * x,
                             currentPlanes_.plane[1] + static_cast<ptrdiff_t>(cy) * chromaStride_ + ChromaMbWidth * x,
                             currentPlanes_.plane[2] + static_cast<ptrdiff_t>(cy) * chromaStride_ + ChromaMbWidth * x}};
      const int mbIndex = mbInfoOffset_ + mbRow * MbWidth + x;
      MacroblockInfo& info = mbInfo_[mbIndex];
      info.type = mpeg2::MbIntra;
      info.motionType = 2;
      if (!reusePass_) {
        info.dctType = 0;
        if (!FramePredFrameDct) {
          const vk::Activity a = vk::activity16x16_u8(src.plane[0], lumaStride_);
          if (a.field < a.frame) info.dctType = 1;
        }
      }
      if (!FramePredFrameDct) band.dctVote += info.dctType ? 1 : -1;
      if (doomed) continue;
      if (doomBits != INT64_MAX) {
        const int64_t own = static_cast<int64_t>(band.writer.BitsWritten());
        if (attemptBits_.load(std::memory_order_relaxed) - published + own > doomBits) {
          attemptBits_.fetch_add(own - published, std::memory_order_relaxed);
          doomedIntraStops_.fetch_add(1, std::memory_order_relaxed);
          doomed = true;
          continue;
        }
      }
      if (!reusePass_ && x + 2 < MbWidth) {
        // The first attempt reads the source: its rows two macroblocks on
        // are asked for now (too many rows at once for the hardware's
        // stream prefetchers).
        PrefetchRows(src.plane[0] + 32, lumaStride_, 16);
        PrefetchRows(src.plane[1] + 2 * ChromaMbWidth, chromaStride_, 16 >> chromaShiftY);
        PrefetchRows(src.plane[2] + 2 * ChromaMbWidth, chromaStride_, 16 >> chromaShiftY);
      }
      PutAddressIncrement(1, band);
      ++band.intraCount;
      if (!stored) {
        PlaneSet rec{};
        if (reconPlanes_.plane[0]) {
          rec = {{reconPlanes_.plane[0] + static_cast<ptrdiff_t>(y) * lumaStride_ + 16 * x,
                  reconPlanes_.plane[1] + static_cast<ptrdiff_t>(cy) * chromaStride_ + ChromaMbWidth * x,
                  reconPlanes_.plane[2] + static_cast<ptrdiff_t>(cy) * chromaStride_ + ChromaMbWidth * x}};
        }
        EncodeMacroblock(bandIndex, mbIndex, src, dc, rec);
        continue;
      }
      PutIntraHeader(band, info);
      const int16_t* transform = IntraTransforms(mbIndex, src, info.dctType);
      // Levels are kept for the reconstruction only when there is one.
      int16_t* levels = reconPlanes_.plane[0] ? intraLevels_.get() + static_cast<size_t>(mbIndex) * blocks * 64
                                              : band.coefficients;
      intraFlat_[mbIndex] = static_cast<uint16_t>(PutIntraLevels(transform, levels, dc, band));
    }
    if (doomBits != INT64_MAX && !doomed) {
      const int64_t own = static_cast<int64_t>(band.writer.BitsWritten());
      attemptBits_.fetch_add(own - published, std::memory_order_relaxed);
      published = own;
    }
  }
  band.completed = true;
}

void MPEG2VideoEncoderBase::ReconstructBandI(int bandIndex) {
  int first = 0, end = 0;
  BandRowRange(bandIndex, &first, &end);
  const int chromaShiftY = params_.format.colorFormat == 5 ? 1 : 0;
  const int blocks = BlocksPerMb;
  for (int y = first; y < end; y += 16) {
    const int cy = y >> chromaShiftY;
    const int mbRow = y / 16;
    for (int x = 0; x < MbWidth; ++x) {
      uint8_t* const rec[3] = {
          reconPlanes_.plane[0] + static_cast<ptrdiff_t>(y) * lumaStride_ + 16 * x,
          reconPlanes_.plane[1] + static_cast<ptrdiff_t>(cy) * chromaStride_ + ChromaMbWidth * x,
          reconPlanes_.plane[2] + static_cast<ptrdiff_t>(cy) * chromaStride_ + ChromaMbWidth * x};
      const int mbIndex = mbInfoOffset_ + mbRow * MbWidth + x;
      const bool field = mbInfo_[mbIndex].dctType != 0;
      const int32_t* offsets = field ? blockOffsetField_ : blockOffsetFrame_;
      const int32_t* strides = field ? blockStrideField_ : blockStrideFrame_;
      const int16_t* levels = intraLevels_.get() + static_cast<size_t>(mbIndex) * blocks * 64;
      const uint32_t flat = intraFlat_[mbIndex];
      for (int b = 0; b < blocks; ++b, levels += 64) {
        ReconstructIntraBlock(levels, (flat >> b) & 1, rec[mpeg2::kBlockPlane[b]] + offsets[b], strides[b]);
      }
    }
  }
}

const int16_t* MPEG2VideoEncoderBase::IntraTransforms(int mbIndex, const PlaneSet& source, int dctType) {
  int16_t* transform = intraTransforms_.get() + static_cast<size_t>(mbIndex) * BlocksPerMb * 64;
  const uint64_t stamp = 2 * intraSerial_ + (dctType ? 1 : 0);
  if (intraStamp_[mbIndex] == stamp) return transform;
  const int32_t* offsets = dctType ? blockOffsetField_ : blockOffsetFrame_;
  const int32_t* strides = dctType ? blockStrideField_ : blockStrideFrame_;
  for (int b = 0; b < BlocksPerMb; ++b) {
    vk::fdct8x8_u8(source.plane[mpeg2::kBlockPlane[b]] + offsets[b], strides[b], transform + 64 * b);
  }
  intraStamp_[mbIndex] = stamp;
  return transform;
}

void MPEG2VideoEncoderBase::PutIntraHeader(BandContext& band, const MacroblockInfo& info) const {
  EncoderBitWriter& w = band.writer;
  if (PictureCodingType == PictureI) {
    w.WriteBits(1, 1);
  } else {
    w.WriteBits(0x3, 5);
  }
  if (!FramePredFrameDct) w.WriteBits(info.dctType ? 1 : 0, 1);
}

uint32_t MPEG2VideoEncoderBase::PutIntraLevels(const int16_t* transforms, int16_t* levels, int32_t dcPredictors[3],
                                               BandContext& band) const {
  const int precision = DcPrecision & 3;
  const int blocks = BlocksPerMb;
  int32_t dcs[12] = {}, acCounts[12] = {};
  uint32_t flat = 0;
  for (int b = 0; b < blocks; ++b) {
    dcs[b] = vk::quant_intra_dc(transforms[64 * b], precision);
    acCounts[b] = vk::quant_intra_ac(transforms + 64 * b, levels + 64 * b, QuantiserValue, intraReciprocals_);
    if (coefficientLimit_ < 64 && acCounts[b]) {
      acCounts[b] = TruncateLevels(levels + 64 * b, std::max(coefficientLimit_, 1), 1);
    }
    // A flat block whose DC is a multiple of 8 is reconstructed flat by a
    // decoder too (the mismatch toggle of coefficient 63 stays below half a
    // level); any other DC-only block takes the full inverse path.
    if (acCounts[b] == 0 && ((dcs[b] << (3 - precision)) & 7) == 0) flat |= 1u << b;
  }
  PutIntraBlocks(levels, dcs, acCounts, blocks, dcPredictors, band);
  for (int b = 0; b < blocks; ++b) levels[64 * b] = static_cast<int16_t>(dcs[b]);
  return flat;
}

void MPEG2VideoEncoderBase::ReconstructIntraBlock(const int16_t* levels, bool flat, uint8_t* dst,
                                                  ptrdiff_t stride) const {
  const int precision = DcPrecision & 3;
  if (flat) {
    vk::fill_block_u8(dst, stride, 8, 8, static_cast<uint8_t>((levels[0] << (3 - precision)) >> 3));
  } else {
    alignas(32) int16_t dequant[64];
    vk::dequant_intra(levels, dequant, intraMatrix8_, QuantiserValue, precision);
    vk::idct8x8_u8(dequant, dst, stride);
  }
}

void MPEG2VideoEncoderBase::EncodeMacroblock(int bandIndex, int mbIndex, const PlaneSet& source,
                                             int32_t dcPredictors[3], const PlaneSet& reconstruction) {
  BandContext& band = *bands_[bandIndex];
  const MacroblockInfo& info = mbInfo_[mbIndex];
  PutIntraHeader(band, info);
  const bool field = info.dctType != 0;
  const int32_t* offsets = field ? blockOffsetField_ : blockOffsetFrame_;
  const int32_t* strides = field ? blockStrideField_ : blockStrideFrame_;
  const bool reconstruct = reconstruction.plane[0] && PictureCodingType != PictureB;
  // Kept for another attempt at this picture when the stores exist.
  const int16_t* transform = intraTransforms_ ? IntraTransforms(mbIndex, source, info.dctType) : nullptr;
  int16_t* coef = band.coefficients;
  if (!transform) {
    for (int b = 0; b < BlocksPerMb; ++b) {
      vk::fdct8x8_u8(source.plane[mpeg2::kBlockPlane[b]] + offsets[b], strides[b], coef + 64 * b);
    }
  }
  const uint32_t flat = PutIntraLevels(transform ? transform : coef, coef, dcPredictors, band);
  if (!reconstruct) return;
  for (int b = 0; b < BlocksPerMb; ++b) {
    const int p = mpeg2::kBlockPlane[b];
    ReconstructIntraBlock(coef + 64 * b, (flat >> b) & 1, reconstruction.plane[p] + offsets[b], strides[b]);
  }
}

}  // namespace VAV
