// Intra macroblock coding: frame/field DCT decision, transform, quantisation,
// coefficient coding and the reconstruction later pictures predict from.
#include "video_encoder/mpeg2_encoder.h"
#include "video_encoder/mpeg2_tables.h"

namespace VAV {


void MPEG2VideoEncoderBase::EncodeBandI(int bandIndex) {
  BandContext& band = *bands_[bandIndex];
  band.dctVote = 0;
  band.intraCount = 0;
  int first = 0, end = 0;
  BandRowRange(bandIndex, &first, &end);
  const int chromaShiftY = params_.format.colorFormat == 5 ? 1 : 0;
  for (int y = first; y < end; y += 16) {
    const int32_t reset = mpeg2::kDcPredictorReset[DcPrecision & 3];
    int32_t dc[3] = {reset, reset, reset};
    band.pmv[0][0][0] = band.pmv[0][0][1] = band.pmv[0][1][0] = band.pmv[0][1][1] = 0;
    band.pmv[1][0][0] = band.pmv[1][0][1] = band.pmv[1][1][0] = band.pmv[1][1][1] = 0;
    PutSliceHeader(y / 16, band);
    const int cy = y >> chromaShiftY;
    const int mbRow = y / 16;
    for (int x = 0; x < MbWidth; ++x) {
      const PlaneSet src = {{currentPlanes_.plane[0] + static_cast<ptrdiff_t>(y) * lumaStride_ + 16 * x,
                             currentPlanes_.plane[1] + static_cast<ptrdiff_t>(cy) * chromaStride_ + ChromaMbWidth * x,
                             currentPlanes_.plane[2] + static_cast<ptrdiff_t>(cy) * chromaStride_ + ChromaMbWidth * x}};
      PlaneSet rec{};
      if (reconPlanes_.plane[0]) {
        rec = {{reconPlanes_.plane[0] + static_cast<ptrdiff_t>(y) * lumaStride_ + 16 * x,
                reconPlanes_.plane[1] + static_cast<ptrdiff_t>(cy) * chromaStride_ + ChromaMbWidth * x,
                reconPlanes_.plane[2] + static_cast<ptrdiff_t>(cy) * chromaStride_ + ChromaMbWidth * x}};
      }
      const int mbIndex = mbInfoOffset_ + mbRow * MbWidth + x;
      MacroblockInfo& info = mbInfo_[mbIndex];
      info.type = mpeg2::MbIntra;
      info.dctType = 0;
      info.motionType = 2;
      if (!FramePredFrameDct) {
        const vk::Activity a = vk::activity16x16_u8(src.plane[0], lumaStride_);
        if (a.field < a.frame) {
          info.dctType = 1;
          ++band.dctVote;
        } else {
          --band.dctVote;
        }
      }
      PutAddressIncrement(1, band);
      EncodeMacroblock(bandIndex, mbIndex, src, dc, rec);
      ++band.intraCount;
    }
  }
  band.completed = true;
}

void MPEG2VideoEncoderBase::EncodeMacroblock(int bandIndex, int mbIndex, const PlaneSet& source,
                                             int32_t dcPredictors[3], const PlaneSet& reconstruction) {
  BandContext& band = *bands_[bandIndex];
  EncoderBitWriter& w = band.writer;
  const MacroblockInfo& info = mbInfo_[mbIndex];
  if (PictureCodingType == PictureI) {
    w.WriteBits(1, 1);
  } else {
    w.WriteBits(0x3, 5);
  }
  if (!FramePredFrameDct) w.WriteBits(info.dctType ? 1 : 0, 1);

  const bool field = info.dctType != 0;
  const int32_t* offsets = field ? blockOffsetField_ : blockOffsetFrame_;
  const int32_t* strides = field ? blockStrideField_ : blockStrideFrame_;
  const bool reconstruct = reconstruction.plane[0] && PictureCodingType != PictureB;
  const int precision = DcPrecision & 3;
  const int shift = 3 - precision;
  const int q = QuantiserValue;
  int16_t* coef = band.coefficients;
  alignas(32) int16_t dequant[64];

  for (int b = 0; b < BlocksPerMb; ++b, coef += 64) {
    const int p = mpeg2::kBlockPlane[b];
    const uint8_t* src = source.plane[p] + offsets[b];
    const ptrdiff_t stride = strides[b];
    vk::fdct8x8_u8(src, stride, coef);
    const int dc = vk::quant_intra_dc(coef[0], precision);
    const int acCount = vk::quant_intra_ac(coef, coef, q, intraReciprocals_);
    coef[0] = static_cast<int16_t>(dc);
    PutIntraBlock(coef, dcPredictors[p], p == 0 ? mpeg2::kDcSizeLuma : mpeg2::kDcSizeChroma, band);
    if (!reconstruct) continue;
    uint8_t* dst = reconstruction.plane[p] + offsets[b];
    const int dcValue = dc << shift;
    if (acCount == 0 && (dcValue & 7) == 0) {
      // A flat block whose DC is a multiple of 8 is reconstructed flat by a
      // decoder too (the mismatch toggle of coefficient 63 stays below half a
      // level); any other DC-only block takes the full inverse path.
      vk::fill_block_u8(dst, stride, 8, 8, static_cast<uint8_t>(dcValue >> 3));
    } else {
      vk::dequant_intra(coef, dequant, intraMatrix8_, q, precision);
      vk::idct8x8_u8(dequant, dst, stride);
    }
  }
}

}  // namespace VAV
