// Quantiser choice and the video buffering verifier (VBV): constant bit rate
// with per-type targets and a buffer-deviation feedback; unrestricted bit
// rate with fixed quantisers in the level's buffer; restricted (variable)
// bit rate with the fixed quantisers while the peak rate carries them, raised
// as planned up to the next I picture where it does not.
#include <algorithm>
#include <cmath>

#include "video_encoder/mpeg2_encoder.h"
#include "video_encoder/mpeg2_tables.h"

namespace VAV {

namespace {

// Code and scale type SetQuantiser picks first for q.
void FirstCode(int32_t q, bool mpeg1, int32_t* type, int32_t* code) {
  if (!mpeg1 && (q < 8 || q > 62)) {
    *type = 1;
    *code = q <= 8 ? q : ((q - 60) >> 3) + 25;
  } else {
    *type = 0;
    *code = (q + 1) >> 1;
  }
  *code = std::clamp(*code, 1, 31);
}

}  // namespace

int32_t MPEG2VideoEncoderBase::LookupQuantiser(int32_t q) const {
  int32_t type = 0, code = 1;
  FirstCode(q, params_.mpeg1 != 0, &type, &code);
  return mpeg2::kQuantiserScale[type][code];
}

bool MPEG2VideoEncoderBase::QuantiserFor(int32_t q, int32_t* value, int32_t* type, int32_t* code) const {
  if (q == QuantiserValue) return false;
  FirstCode(q, params_.mpeg1 != 0, type, code);
  *value = mpeg2::kQuantiserScale[*type][*code];
  if (*value == QuantiserValue) {
    // The next code towards q, when there is one.
    if (q > *value) {
      if (*code == 31) return false;
      ++*code;
    } else {
      if (*code == 1) return false;
      --*code;
    }
    *value = mpeg2::kQuantiserScale[*type][*code];
  }
  return true;
}

int32_t MPEG2VideoEncoderBase::RateTarget(int32_t t) const {
  return static_cast<int32_t>(TargetBits[t] * (1 - Deviation / (3 * TargetBits[PictureI])));
}

int32_t MPEG2VideoEncoderBase::SetQuantiser(int32_t q) {
  if (q == QuantiserValue) {
    // The automatic DC precision is resolved even when the quantiser stays:
    // a re-setup may have asked for it again.
    if (DcPrecision < 0 || DcPrecision > 3) {
      DcPrecision = QuantiserValue < 4 ? 2 : QuantiserValue < 8 ? 1 : 0;
      if (params_.profile == ProfileHigh && QuantiserValue == 1) DcPrecision = 3;
    }
    return QuantiserValue;
  }
  int32_t value = 0, type = 0, code = 1;
  if (!QuantiserFor(q, &value, &type, &code)) return QuantiserValue;
  QuantiserValue = value;
  QuantiserScaleCode = code;
  QScaleType = type;
  if (DcPrecision < 0 || DcPrecision > 3) {
    DcPrecision = (value < 4) ? 2 : (value < 8 && !params_.mpeg1) ? 1 : 0;
    if (params_.profile == ProfileHigh && value == 1) DcPrecision = 3;
  }
  LastQuantiserValue = value;
  return value;
}

int32_t MPEG2VideoEncoderBase::HeaderBitRate(const StravenneParams& p, int32_t bitRate, int32_t* mode) {
  if (bitRate == 0) {
    *mode = RateUnrestricted;
    // At least one unit of the coded bit rate: a picture of a few samples
    // would otherwise get 0, which no header can carry and nothing divides by.
    bitRate = static_cast<int32_t>(std::clamp<int64_t>(
        static_cast<int64_t>(p.format.width) * p.format.height / 8 * 400, 400, 0x7FFFFC00));
  }
  // No rate, asked for or derived, above what the stream's level allows.
  // Unrestricted coding is bounded by nothing else: its buffer fills at the
  // level's most, and its header says so.
  const LevelLimits* row = ProfileLevelRow(static_cast<int32_t>(p.profile), static_cast<int32_t>(p.level));
  const bool levelBound = *mode == RateUnrestricted && row && !p.mpeg1;
  if (row) {
    const uint32_t most = std::min(static_cast<uint32_t>(row->maxMbitRate) * 1000000u, 0x7FFFFC00u);
    bitRate = static_cast<int32_t>(levelBound ? most : std::min(static_cast<uint32_t>(bitRate), most));
  }
  return bitRate;
}

eVAV_Status MPEG2VideoEncoderBase::ChangeBitRate(int32_t bitRate) {
  auto& p = params_;
  const double f = p.format.frameRate;
  int32_t mode = p.rateControl;
  if (bitRate == 0) {
    p.rateControl = RateUnrestricted;
    VbvDelay = 65535;
  }
  bitRate = HeaderBitRate(p, bitRate, &mode);
  const LevelLimits* row = ProfileLevelRow(static_cast<int32_t>(p.profile), static_cast<int32_t>(p.level));
  const bool levelBound = mode == RateUnrestricted && row && !p.mpeg1;
  p.format.bitRate = bitRate;
  const double R = static_cast<double>(static_cast<uint32_t>(bitRate));
  if (mode != RateConstant) {
    if (p.fixedQuantiser[0] < 1) p.fixedQuantiser[0] = 4;
    if (p.fixedQuantiser[1] < 1) p.fixedQuantiser[1] = p.fixedQuantiser[0] + 1;
    if (p.fixedQuantiser[2] < 1) p.fixedQuantiser[2] = p.fixedQuantiser[1] + 1;
    for (int t = 1; t <= 3; ++t) Quant[t] = p.fixedQuantiser[t - 1];
  }
  BitsPerPicture = PendingInterval = R / f;

  // ... and so its buffer is the largest the level allows.
  int32_t vbv = levelBound ? row->maxVbvSize : p.vbvBufferSize;
  if (vbv <= static_cast<int32_t>(4 * BitsPerPicture / 16384)) {
    int32_t larger = static_cast<int32_t>(8 * BitsPerPicture / 16384);
    // At a variable rate the decoder waits for a full buffer, which a
    // multiplexer delivers at the peak rate ahead of the first picture: the
    // larger buffer fills within the time a vbv_delay can state (systems
    // streams hold no byte more than a second), the one asked for stays.
    if (mode != RateConstant)
      larger = std::max(vbv, std::min(larger, ConstantRateMaxVbvSize(static_cast<uint32_t>(bitRate))));
    vbv = larger;
  }
  vbv = std::min(vbv, p.mpeg1 ? 1022 : 262142);
  // The larger buffer must still be one the level allows.
  vbv = std::min(vbv, p.LimitsRow().maxVbvSize);
  if (mode == RateConstant) {
    // A constant-rate stream codes every vbv_delay; 0xFFFF would mark it as
    // variable rate, so a full buffer must drain in fewer than 65535 ticks.
    vbv = std::min(vbv, ConstantRateMaxVbvSize(static_cast<uint32_t>(bitRate)));
  }
  p.vbvBufferSize = vbv;
  // A picture is started only with twice its share of the rate free in the
  // output (`HasRoomFor`): at a variable rate and a low frame rate that share
  // outgrows the buffer, and the size suggested to callers must still hold it
  // (with room for a caller's earlier output and the headers).
  p.suggestedOutputSize = static_cast<uint32_t>(
      std::min(std::max(static_cast<double>(vbv) * 4096, std::ceil(2 * BitsPerPicture / 8) + 65536), 4294967295.0));
  const double V = static_cast<double>(vbv) * 16384.0;

  const int32_t M = p.ipDistance, N = p.gopSize;
  if (mode == RateConstant) {
    const int32_t Ki = p.fieldPictures ? 85 : 120;
    const int32_t np = N / M;
    const double S = Ki + 50.0 * (np - 1) + 25.0 * np * (M - 1);
    const double k = N * BitsPerPicture / S;
    TargetBits[PictureI] = 120 * k;
    TargetBits[PictureP] = 50 * k;
    TargetBits[PictureB] = 25 * k;
    VbvFullness = static_cast<double>(static_cast<int64_t>(V) / 2) + Ki * k / 2 + (BitsPerPicture - 25 * k) * (M - 1);
    // The buffer cannot start fuller than it is large.
    VbvFullness = std::min(VbvFullness, V);
    VbvDelay = static_cast<int32_t>(VbvFullness * 90000 / R);
    Deviation = 0;
    const double X = (BlocksPerMb - 2) * static_cast<double>(p.format.width) * p.format.height * f / R;
    const double c = S / (120.0 * N);
    Quant[PictureI] = static_cast<int32_t>(6 * c * X / 4);
    Quant[PictureP] = static_cast<int32_t>(9 * c * X / 4);
    Quant[PictureB] = static_cast<int32_t>(12 * c * X / 4);
  } else {
    // Variable rate: the buffer fills at the peak rate until full, and every
    // picture says so with a vbv_delay of 0xFFFF.
    VbvFullness = V;
    VbvDelay = 65535;
  }
  // An I picture's DC terms, a generous few bits a block, and its slice
  // headers: the least it can take until one coded so says.
  intraFloorBits_ = static_cast<double>(MbCount) * (4 + 14 * BlocksPerMb) + 48.0 * MbHeight + 1024;
  for (int t = 1; t <= 3; ++t) {
    complexity_[t] = 0;
    Quant[t] = std::clamp(Quant[t], 1, 63);
    if (PrevQuant[t] == 0) PrevQuant[t] = Quant[t];
    if (Bits[t] == 0) Bits[t] = static_cast<int32_t>(TargetBits[t]);
  }
  return StatusSuccess;
}

int32_t MPEG2VideoEncoderBase::PicturesBeforeNextIntra() const {
  // The GOP counts down to the key distance; an I picture and the B pictures
  // after it wait for the next GOP.
  const int32_t M = std::max(1, params_.ipDistance), N = std::max(1, params_.gopSize);
  return std::max(0, GopRemaining >= M ? GopRemaining - M : GopRemaining + N - M);
}

double MPEG2VideoEncoderBase::IntraReserve() const {
  const double between = PicturesBeforeNextIntra();
  // Each of them takes at least a picture with every macroblock skipped.
  const double skipped = 100.0 * MbHeight + 512;
  const bool field = PictureStructure != StructureFrame;
  const double refill = (between + (field ? 0.5 : 1.0)) * BitsPerPicture - between * skipped;
  return intraFloorBits_ - refill;
}

namespace {

// How much of a squeeze each picture type takes (I, P, B): a B picture,
// which nothing refers to, gives up most; an I picture, which the whole GOP
// refers to, least.
constexpr double kSqueezeShare[4] = {0, 0.6, 0.85, 1.0};
// Steps in which the planned squeeze grows, and its most (every type at the
// largest quantiser well before).
constexpr double kSqueezeStep = 1.04;
constexpr double kMostSqueeze = 64.0;
// What a picture may cost above its estimate before the buffer holds it no
// longer: the estimates come from the last picture of each type.
constexpr double kEstimateMargin = 1.15;

}  // namespace

int32_t MPEG2VideoEncoderBase::RestrictedQuantiser(int32_t t, double squeeze) const {
  const int32_t fixed = params_.fixedQuantiser[t - 1];
  if (squeeze <= 1) return fixed;
  return static_cast<int32_t>(std::lround(std::min(112.0, fixed * std::pow(squeeze, kSqueezeShare[t]))));
}

double MPEG2VideoEncoderBase::RestrictedSqueeze(bool* short_) const {
  if (short_) *short_ = false;
  // Nothing is known before the first I picture, and it finds a full buffer.
  if (complexity_[PictureI] <= 0) return 1;
  const double V = static_cast<double>(params_.vbvBufferSize) * 16384.0;
  const int32_t M = std::max(1, params_.ipDistance);
  // Types not coded yet: a P picture about half an I picture's bits, a B
  // picture half a P picture's.
  double X[4] = {0, complexity_[PictureI], complexity_[PictureP], complexity_[PictureB]};
  if (X[PictureP] <= 0) X[PictureP] = X[PictureI] / 2;
  if (X[PictureB] <= 0) X[PictureB] = X[PictureP] / 2;
  const int32_t t = PictureCodingType;
  const bool field = PictureStructure != StructureFrame;
  // Intra only, the next I picture is the next picture: planned that far,
  // the fixed quantisers would spend the buffer in a few pictures and leave
  // nothing for a run of pictures that cost more than the peak brings even
  // at their least (noise). A second of pictures is planned instead.
  const int32_t between =
      IntraOnly ? std::max<int32_t>(1, static_cast<int32_t>(std::lround(params_.format.frameRate))) - 1
                : PicturesBeforeNextIntra();
  // B pictures coded before the next reference picture.
  const int32_t bLeft = t == PictureB ? std::max(0, M - 1 - BIndex) : M - 1;
  // The buffer from this picture up to and with the next I picture, each
  // picture at its type's estimate: every one must find its bits there.
  auto holds = [&](double squeeze) {
    double fullness = VbvFullness;
    int32_t bs = bLeft;
    for (int32_t k = 0; k <= between + 1; ++k) {
      int32_t type = PictureI;
      if (k == 0) {
        type = t;
      } else if (k <= between && !IntraOnly) {
        type = bs > 0 ? PictureB : PictureP;
        bs = bs > 0 ? bs - 1 : M - 1;
      }
      const double q = std::max(1, RestrictedQuantiser(type, squeeze));
      const double part = k == 0 && field ? 0.5 : 1.0;
      const double bits = X[type] / q * part;
      if (bits * kEstimateMargin > fullness) return false;
      fullness = std::min(V, fullness - bits + (k == 0 ? PictureInterval : BitsPerPicture));
    }
    return true;
  };
  if (holds(1)) return 1;
  // The least step that holds: a larger squeeze never costs more.
  int32_t low = 0, high = static_cast<int32_t>(std::ceil(std::log(kMostSqueeze) / std::log(kSqueezeStep)));
  while (high - low > 1) {
    const int32_t mid = (low + high) / 2;
    (holds(std::pow(kSqueezeStep, mid)) ? high : low) = mid;
  }
  if (short_) *short_ = !holds(std::pow(kSqueezeStep, high));
  return std::pow(kSqueezeStep, high);
}

int32_t MPEG2VideoEncoderBase::RateControlBeforePicture(int32_t h) {
  const auto& p = params_;
  const double R = static_cast<double>(static_cast<uint32_t>(p.format.bitRate));
  const double V = static_cast<double>(p.vbvBufferSize) * 16384.0;
  const int32_t t = PictureCodingType;
  const bool field = PictureStructure != StructureFrame;
  if (p.rateControl == RateConstant) {
    VbvDelay = static_cast<int32_t>(std::clamp((VbvFullness - h) * 90000 / R, 0.0, 65534.0));
  }
  if (p.format.interlace == 0) {
    PictureInterval = BitsPerPicture * (1 + RepeatFirstField + TopFieldFirst);
  } else {
    PictureInterval = BitsPerPicture * (1 + RepeatFirstField);
    if (field) PictureInterval /= 2;
  }
  if (t != PictureB && !Reencoding && !RestartedAsI) {
    if (!field) {
      std::swap(PictureInterval, PendingInterval);
    } else if (SecondField) {
      const double own = PictureInterval;
      PictureInterval = PendingInterval - own;
      PendingInterval = 2 * own;
    }
  }
  if (p.rateControl == RateConstant && t == PictureI && !SequenceHeaderPending) {
    const double T = field ? (TargetBits[PictureI] + TargetBits[PictureP]) / 2 : TargetBits[PictureI];
    Deviation = V / 2 + T / 2 - VbvFullness;
  }
  if (Reencoding) return QuantiserValue;
  // The buffer keeps room for the next I picture at its least, so that it
  // stays an I picture however little the rate leaves.
  // In constant rate the first vbv_delay, a whole number of 90 kHz ticks,
  // may start the decoder's schedule up to a tick before the model's: the
  // bound keeps two ticks' bits spare.
  const double ticks = p.rateControl == RateConstant ? 2 * R / 90000 : 0;
  const double most = VbvFullness - ticks - std::max(0.0, IntraReserve());
  MaxPictureBits = static_cast<int32_t>(std::clamp(most, 0.0, 2147483647.0));
  if (p.rateControl != RateConstant) {
    MinPictureBits = 0;
    restrictedShort_ = false;
    const double squeeze = p.rateControl == RateVariable ? RestrictedSqueeze(&restrictedShort_) : 1;
    const int32_t q = p.rateControl == RateVariable ? RestrictedQuantiser(t, squeeze) : p.fixedQuantiser[t - 1];
    Quant[t] = SetQuantiser(q);
    return QuantiserValue;
  }
  MinPictureBits = static_cast<int32_t>(VbvFullness - (V - PictureInterval));
  MaxPictureBits = std::max(MaxPictureBits, MinPictureBits);
  const int32_t target = RateTarget(t);
  int32_t q = PrevQuant[t];
  const int32_t b = Bits[t];
  if (b > 2 * target) {
    q = 3 * q / 2 + 1;
  } else if (b > target + 100) {
    q = q + 1;
  } else if (2 * b < target) {
    q = 3 * q / 4;
  } else if (b < target - 100 && q > 2) {
    q = q - 1;
  }
  q = Deviation <= 0 ? std::min(q, Quant[t]) : std::max(q, Quant[t]);
  Quant[t] = SetQuantiser(q);
  return QuantiserValue;
}

void MPEG2VideoEncoderBase::RateControlAfterPicture(int32_t bits) {
  const auto& p = params_;
  const double V = static_cast<double>(p.vbvBufferSize) * 16384.0;
  const int32_t t = RateType();
  const bool field = PictureStructure != StructureFrame;
  Bits[t] = field ? bits * 2 : bits;
  PrevQuant[t] = Quant[t];
  complexity_[t] = static_cast<double>(Bits[t]) * QuantiserValue;
  VbvFullness = VbvFullness - bits + PictureInterval;
  if (p.rateControl != RateConstant) {
    VbvFullness = std::min(VbvFullness, V);
    return;
  }
  const double T = field ? TargetBits[t] / 2 : TargetBits[t];
  Deviation += bits - T;
  int32_t target = RateTarget(t);
  if (field) target /= 2;
  const int32_t q = Quant[t];
  int32_t np = q;
  if (bits > target) np = q + 1;
  if (bits > 2 * target) np = 3 * q / 2 + 1;
  if (bits < target && q > 2) np = q - 1;
  if (2 * bits < target) np = 3 * q / 4;
  int32_t q2 = SetQuantiser(np);
  switch (t) {
    case PictureI:
      Quant[PictureP] = std::max(Quant[PictureP], q2 + 1);
      Quant[PictureB] = std::max(Quant[PictureB], q2 + 2);
      break;
    case PictureP:
      if (q2 < Quant[PictureI]) {
        Quant[PictureI] = Quant[PictureI] - (Quant[PictureI] - q2) / 2;
        q2 = SetQuantiser(Quant[PictureI]);
      }
      Quant[PictureB] = std::max(Quant[PictureB], q2 + 1);
      break;
    default:
      if (q2 < Quant[PictureP]) {
        Quant[PictureP] = Quant[PictureP] - (Quant[PictureP] - q2) / 2;
        q2 = SetQuantiser(Quant[PictureP]);
        Quant[PictureI] = std::min(Quant[PictureI], Quant[PictureP]);
      }
      break;
  }
  Quant[t] = q2;
}

}  // namespace VAV
