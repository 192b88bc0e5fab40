// Encoder set-up, shut-down, parameter reports and the frame entry.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <numeric>
#include <type_traits>

#include "vav/mpeg_codes.h"
#include "vav/sys_file.h"
#include "video_encoder/mpeg2_encoder.h"
#include "video_encoder/mpeg2_tables.h"

namespace VAV {

namespace {

// Largest picture side the size fields (12 bits plus a 2-bit extension) carry.
constexpr int32_t kMaxPictureSide = 16383;
constexpr int32_t kMaxThreads = 64;

// The 86 distinct fractions n/d, n 1..4, d 1..32, ascending.
struct Fraction {
  int n, d;
  double value;
};

const std::vector<Fraction>& Fractions() {
  static const std::vector<Fraction> table = [] {
    std::vector<Fraction> f;
    for (int d = 1; d <= 32; ++d) {
      for (int n = 1; n <= 4; ++n) {
        if (std::gcd(n, d) == 1) f.push_back({n, d, static_cast<double>(n) / d});
      }
    }
    std::sort(f.begin(), f.end(), [](const Fraction& a, const Fraction& b) { return a.value < b.value; });
    return f;
  }();
  return table;
}

double Score(double a, double b) { return a > b ? a / b : b / a; }

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kExactReferencePlanes = true;
#else
constexpr bool kExactReferencePlanes = false;
#endif

int FcodeForRange(int range) {
  if (range <= 8) return 1;
  int f = 2;
  while (f < 16 && (4 << f) < range) ++f;
  return f;
}

}  // namespace

// ---------------------------------------------------------------------------
// Codes
// ---------------------------------------------------------------------------

int32_t MPEG2VideoEncoderBase::FindAspectRatioCode(int32_t& x, int32_t& y, int32_t width, int32_t height) {
  if (x <= 0 || y <= 0) return 1;
  const int64_t X = x, Y = y;
  if (3 * X == 4 * Y) {
    x = 4, y = 3;
    return 2;
  }
  if (9 * X == 16 * Y) {
    x = 16, y = 9;
    return 3;
  }
  if (100 * X == 221 * Y) {
    x = 221, y = 100;
    return 4;
  }
  const int32_t g = std::gcd(x, y);
  x /= g;
  y /= g;
  if (static_cast<int64_t>(height) * x != static_cast<int64_t>(width) * y) {
    const double r = static_cast<double>(x) / y;
    if (r > 1.25 && r < 1.4) return 2;
    if (r > 1.67 && r < 1.88) return 3;
    if (r > 2.1 && r < 2.3) return 4;
  }
  return 1;
}

eVAV_Status MPEG2VideoEncoderBase::FindFrameRateCode(double rate, bool mpeg1, int32_t* code, int32_t* extN,
                                                     int32_t* extD) {
  const int t = static_cast<int>(rate * 1001 + 0.5);
  for (int c = 1; c <= 8; ++c) {
    if (static_cast<int>(mpeg2::kFrameRateTable[c] * 1001 + 0.5) == t) {
      *code = c, *extN = 0, *extD = 0;
      return StatusSuccess;
    }
  }
  if (mpeg1 || !(rate >= 0.5244755244755245)) return StatusGeneralError;
  const auto& fr = Fractions();
  double best = 1.5;
  int bestCode = 0, bestN = 0, bestD = 0;
  for (int c = 1; c <= 8; ++c) {
    const double base = mpeg2::kFrameRateTable[c];
    if (std::fabs(base - rate) < 0.0001) {
      *code = c, *extN = 0, *extD = 0;
      return StatusSuccess;
    }
    size_t k = 0;
    while (k < fr.size() && base * fr[k].value <= rate) ++k;
    // Only neighbours that exist: below the smallest or above the largest
    // fraction there is one candidate.
    for (size_t j = (k > 0 ? k - 1 : 0); j <= k && j < fr.size(); ++j) {
      const double s = Score(base * fr[j].value, rate);
      if (s < best) {
        best = s;
        bestCode = c, bestN = fr[j].n, bestD = fr[j].d;
      }
    }
  }
  if (bestCode == 0 || best > 1.49) return StatusGeneralError;
  *code = bestCode, *extN = bestN - 1, *extD = bestD - 1;
  return StatusSuccess;
}

// ---------------------------------------------------------------------------
// Set-up
// ---------------------------------------------------------------------------

eVAV_Status MPEG2VideoEncoderBase::ConformParams(StravenneParams& p, ConformanceReport& report,
                                                 int32_t* frameRateCode, int32_t* extN, int32_t* extD) {
  const double askedFrameRate = p.format.frameRate;
  const bool rateCoded = FindFrameRateCode(p.format.frameRate, p.mpeg1 != 0, frameRateCode, extN, extD) ==
                         StatusSuccess;
  if (!rateCoded) {
    *frameRateCode = 5;
    *extN = *extD = 0;
  }
  p.format.frameRate = mpeg2::kFrameRateTable[*frameRateCode] * (*extN + 1) / (*extD + 1);

  if (p.CheckProfileLevel(&report) != StatusSuccess) return StatusInvalidSettings;
  // A rate no code carries is coded at the nearest one that does; said first,
  // as the rate the other settings were held to.
  if (std::fabs(p.format.frameRate - askedFrameRate) > 1e-4 * askedFrameRate) {
    char line[160];
    if (!rateCoded) {
      std::snprintf(line, sizeof line, "Frame rate %.4g frames/s becomes 30: no MPEG-2 frame rate is near it",
                    askedFrameRate);
    } else {
      std::snprintf(line, sizeof line,
                    "Frame rate %.4g frames/s becomes %.4g: the nearest an MPEG-2 stream carries (%.4g x %d/%d)",
                    askedFrameRate, p.format.frameRate, mpeg2::kFrameRateTable[*frameRateCode], *extN + 1,
                    *extD + 1);
    }
    report.notes.insert(report.notes.begin(), line);
  }
  if (const eVAV_Status normalised = p.NormaliseCodingFlags(); normalised != StatusSuccess) return normalised;
  // Bit rate within what the picture size can use, in 400 bit/s units (the
  // conformance check above already holds the rate to it, and says so).
  p.format.bitRate = p.CodedBitRate();
  return StatusSuccess;
}

int32_t MPEG2VideoEncoderBase::StreamBitRate(const StravenneParams& params) {
  StravenneParams p = params;
  ConformanceReport report;
  int32_t code = 0, extN = 0, extD = 0;
  const auto& f = p.format;
  if (f.width < 1 || f.height < 1 || f.width > kMaxPictureSide || f.height > kMaxPictureSide ||
      f.width % 4096 == 0 || f.height % 4096 == 0 || !(f.frameRate > 0.0) || !std::isfinite(f.frameRate) ||
      ConformParams(p, report, &code, &extN, &extD) != StatusSuccess)
    return params.format.bitRate;
  int32_t mode = p.rateControl;
  return HeaderBitRate(p, p.format.bitRate, &mode);
}

MPEG2VideoEncoderBase::MPEG2VideoEncoderBase() = default;

MPEG2VideoEncoderBase::~MPEG2VideoEncoderBase() {
  // Tear-down: there is no one left to tell of a failure.
  if (!bands_.empty()) static_cast<void>(Shutdown());
  StopThreads();
  ReleaseMemory();
  delete vlcWords_;
}

eVAV_Status MPEG2VideoEncoderBase::Setup(BaseCodecParams* params) {
  if (!params) {
    if (!initialised_) return StatusNullArgument;
    SequenceHeaderPending = 1;
    BIndex = 0;
    ClosedGop = 1;
    RingReadIndex = 0;
    PendingBCount = 0;
    BufferedCount = -1;
    GopRemaining = 0;
    return StatusSuccess;
  }

  setupReport_ = ConformanceReport{};
  StravenneParams next = params_;
  if (auto* sp = ::VAV::CheckedCast<StravenneParams>(params)) {
    next = *sp;
  } else if (auto* vp = ::VAV::CheckedCast<VideoEncoderParams>(params)) {
    static_cast<VideoEncoderParams&>(next) = *vp;
  } else {
    static_cast<BaseCodecParams&>(next) = *params;
  }
  const auto& fmt = next.format;
  if (fmt.width < 1 || fmt.height < 1) return StatusInvalidSettings;
  // The size fields of the headers cannot carry more than 16383, nor a side
  // that is a multiple of 4096 (its 12-bit field would be zero, which no
  // stream may carry). Such a picture is beyond every level too, and is
  // refused as such, with the levels' figures.
  if (fmt.width > kMaxPictureSide || fmt.height > kMaxPictureSide || fmt.width % 4096 == 0 ||
      fmt.height % 4096 == 0) {
    static_cast<void>(next.CheckProfileLevel(&setupReport_));
    if (setupReport_.refusal == ConformanceRefusal::None) {
      setupReport_.refusal = ConformanceRefusal::PictureSize;
      std::snprintf(setupReport_.reason, sizeof setupReport_.reason,
                    "%dx%d does not fit the size fields of the stream headers", fmt.width, fmt.height);
    }
    return StatusInvalidSettings;
  }
  if (!(fmt.frameRate > 0.0) || !std::isfinite(fmt.frameRate)) return StatusInvalidSettings;

  const bool rebuild = !initialised_ || fmt.width != params_.format.width || fmt.height != params_.format.height ||
                       fmt.colorFormat != params_.format.colorFormat || next.format.interlace != params_.format.interlace;

  const eVAV_Status base = BaseCodec::Setup(&next);
  if (base != StatusSuccess && !allocator_) return base;
  next.allocator = params->allocator;

  // Codes of the aspect and the frame rate; the frame rate becomes the code's exact value.
  AspectRatioCode = FindAspectRatioCode(next.format.aspectX, next.format.aspectY, fmt.width, fmt.height);
  if (const eVAV_Status conformed =
          ConformParams(next, setupReport_, &FrameRateCode, &FrameRateExtN, &FrameRateExtD);
      conformed != StatusSuccess)
    return conformed;
  // From here on the encoder changes; a set-up that fails below leaves it not
  // ready rather than half built.
  initialised_ = false;
  params_ = next;
  auto& p = params_;
  const int32_t M = p.ipDistance;

  // Motion range records, one per picture distance.
  MotionRangeTable.assign(static_cast<size_t>(M), MotionRangeRecord{});
  for (int i = 0; i < M; ++i) {
    MotionRangeRecord& r = MotionRangeTable[i];
    int fw[2], bw[2];
    if (i == 0) {
      fw[0] = p.searchRangeP[0], fw[1] = p.searchRangeP[1];
      bw[0] = bw[1] = 0;
    } else {
      for (int c = 0; c < 2; ++c) {
        const int nearR = p.searchRangeB[c], farR = p.searchRangeB[2 + c];
        fw[c] = ((M - i) * nearR + (i - 1) * farR) / (M - 1);
        bw[c] = ((M - i) * farR + (i - 1) * nearR) / (M - 1);
      }
    }
    for (int c = 0; c < 2; ++c) {
      r.fcode[0][c] = FcodeForRange(fw[c]);
      r.range[0][c] = 4 << r.fcode[0][c];
      if (i == 0) {
        r.fcode[1][c] = 15;
        r.range[1][c] = 0;
      } else {
        r.fcode[1][c] = FcodeForRange(bw[c]);
        r.range[1][c] = 4 << r.fcode[1][c];
      }
    }
  }
  CurrentMotionRange = nullptr;

  TopFieldFirst = (p.format.interlace != 0 && p.format.interlace != 3) ? 1 : 0;

  if (!vlcWords_) {
    vlcWords_ = new (std::nothrow) RunLevelWords;
    if (!vlcWords_) return StatusOutOfMemory;
    if (!BuildRunLevelWords(vlcWords_)) {
      delete vlcWords_;
      vlcWords_ = nullptr;
      return StatusGeneralError;
    }
  }

  // Chroma format.
  const int32_t cf = p.format.colorFormat;
  ChromaBlockStride = 16;
  ChromaMbHeight = cf == 7 ? 16 : 8;
  ChromaMbWidth = cf == 5 ? 8 : 16;
  ChromaFieldShift = cf == 5 ? 0 : 1;
  BlocksPerMb = cf == 5 ? 6 : cf == 6 ? 8 : 12;
  if (cf == 6) ChromaMbWidth = 8;

  // Geometry.
  MbWidth = (p.format.width + 15) / 16;
  MbHeight = (p.format.height + 15) / 16;
  if (p.format.interlace != 0) MbHeight = (MbHeight + 1) & ~1;
  MbCount = MbWidth * MbHeight;
  LumaWidth = 16 * MbWidth;
  ChromaWidth = cf == 7 ? LumaWidth : LumaWidth / 2;
  LumaHeight = 16 * MbHeight;
  ChromaHeight = cf == 5 ? LumaHeight / 2 : LumaHeight;
  LumaSize = static_cast<uint32_t>(LumaWidth) * static_cast<uint32_t>(LumaHeight);
  ChromaSize = static_cast<uint32_t>(ChromaWidth) * static_cast<uint32_t>(ChromaHeight);
  FrameSize = LumaSize + 2 * ChromaSize;
  slotStride_ = (FrameSize + 63u) & ~63u;
  p.suggestedInputSize = FrameSize;

  if (rebuild) {
    ReleaseMemory();
    mbInfo_.assign(static_cast<size_t>(MbCount), MacroblockInfo{});
    const size_t blocks = static_cast<size_t>(MbCount) * static_cast<size_t>(BlocksPerMb);
    // Picture-sized, so in large pages where the system has them. Not
    // cleared: an I picture writes every level before its reconstruction
    // reads them.
    const size_t blockBytes = blocks * 64 * sizeof(int16_t);
    intraTransforms_.reset(static_cast<int16_t*>(AllocateWorkingBlock(blockBytes)));
    intraLevels_.reset(static_cast<int16_t*>(AllocateWorkingBlock(blockBytes)));
    intraFlat_.reset(new (std::nothrow) uint16_t[static_cast<size_t>(MbCount)]);
    intraStamp_.reset(new (std::nothrow) uint64_t[static_cast<size_t>(MbCount)]());
    if (!intraTransforms_ || !intraLevels_ || !intraFlat_ || !intraStamp_) {
      intraTransforms_.reset();
      intraLevels_.reset();
      intraFlat_.reset();
      intraStamp_.reset();
    }
    // In large pages when large (a fresh page is cleared whole, so a small
    // array stays in small ones); nothing to construct.
    static_assert(std::is_trivially_default_constructible_v<MacroblockDecision>);
    decisions_.reset(static_cast<MacroblockDecision*>(
        AllocateBlock(static_cast<uint64_t>(MbCount) * sizeof(MacroblockDecision))));
    if (!decisions_) return StatusOutOfMemory;
    const uint64_t areaSize = 2ull * slotStride_ + 64;
    if (areaSize > MaxReservation) return StatusInvalidSettings;
    if (allocator_->Reserve(&frameAreaBlock_, static_cast<uint32_t>(areaSize), 1, 64) != StatusSuccess) {
      frameAreaBlock_ = 0;
      return StatusOutOfMemory;
    }
    // The reference frames are filled when a picture first uses them
    // (SetUsed), not here: most are written whole before anything reads
    // them, and untouched memory costs nothing until then.
    setFilled_[0] = setFilled_[1] = false;
    if (kExactReferencePlanes) {
      for (auto& set : exactPlanes_) {
        for (int plane = 0; plane < 3; ++plane) {
          const size_t size = plane == 0 ? LumaSize : ChromaSize;
          set[plane].reset(new (std::nothrow) uint8_t[size]);
          if (!set[plane]) return StatusOutOfMemory;
          std::memset(set[plane].get(), 128, size);
        }
      }
    }
    forwardSet_ = 0;
    backwardSet_ = 1;
    InputRingSize = 0;
  }

  // Threads: the allocated records may exceed what these settings use.
  int32_t threads = static_cast<int32_t>(p.threadCount);
  if (threads != 1) {
    if (threads == 0) threads = SysProcessorCount();
    threads = std::max(threads, 1);
    threads = std::min(threads, p.format.interlace != 0 ? MbHeight / 2 : MbHeight);
    threads = std::min(threads, kMaxThreads);
  }
  threads = std::max(threads, 1);
  const eVAV_Status ts = BuildThreads(threads);
  if (ts != StatusSuccess) return ts;
  const int u = p.format.interlace != 0 ? 32 : 16;
  for (int i = 0; i < threads; ++i) bands_[i]->startRow = ((LumaHeight / u) * i / threads) * u;

  // Matrices.
  for (int i = 0; i < 64; ++i) {
    const int w = std::clamp<int>(p.intraMatrix[i], 1, 255);
    intraMatrix8_[i] = static_cast<uint8_t>(w);
    intraReciprocals_[i] = p.customIntraMatrix ? 1.0f / static_cast<float>(w)
                                               : static_cast<float>(std::round(1e6 / w) / 1e6);
    const int nw = std::clamp<int>(p.nonIntraMatrix[i], 1, 255);
    nonIntraMatrix8_[i] = static_cast<uint8_t>(nw);
    nonIntraReciprocals_[i] = 1.0f / static_cast<float>(nw);
  }
  customNonIntra_ = p.customNonIntraMatrix != 0;
  for (int q = 1; q <= 112; ++q) {
    if (customNonIntra_) {
      vk::fdct_zero_limits_matrix(q, nonIntraReciprocals_, &zeroLimits_[q]);
    } else {
      vk::fdct_zero_limits_flat(q, &zeroLimits_[q]);
    }
  }

  // The title is copied: the parameters' own storage may go away.
  titleUserData_.assign(p.title, p.title + strnlen(p.title, sizeof p.title));
  pendingUserData_.clear();
  pictureUserData_ = nullptr;
  sequenceOpen_ = false;

  IntraOnly = (p.gopSize == 1 && M == 1 && !p.fieldPictures) ? 1 : 0;
  // A new sequence starts from a clean quantiser state.
  QuantiserValue = -1;
  bufferWarned_ = bufferWarningPending_ = fieldCutWarned_ = false;
  lastSecondFieldIntra_ = lastFirstFieldIntra_ = -1;
  keptPictures_ = brokenPictures_ = 0;
  keptBits_ = keptSeconds_ = 0;
  QScaleType = 0;
  QuantiserScaleCode = 1;
  for (int t = 0; t < 4; ++t) Quant[t] = PrevQuant[t] = Bits[t] = 0, TargetBits[t] = 0;
  if (const eVAV_Status rate = ChangeBitRate(p.format.bitRate); rate != StatusSuccess) return rate;
  GopStartFrame = PrevGopStartFrame = 0;
  BIndex = 0;
  SequenceHeaderPending = 1;
  ClosedGop = 1;

  // The reorder ring follows the geometry as well as M.
  if (InputRingSize < M + 1) {
    if (ringBlock_) {
      // Replaced below whatever the allocator says: a block it does not know is already gone.
      static_cast<void>(allocator_->Discard(ringBlock_));
      ringBlock_ = 0;
    }
    const uint64_t ringSize = static_cast<uint64_t>(M + 1) * slotStride_ + 64;
    if (ringSize > MaxReservation) return StatusInvalidSettings;
    if (allocator_->Reserve(&ringBlock_, static_cast<uint32_t>(ringSize), 1, 64) != StatusSuccess) {
      ringBlock_ = 0;
      return StatusOutOfMemory;
    }
  }
  InputRingSize = M + 1;
  ringTimes_.assign(static_cast<size_t>(InputRingSize), 0.0);
  ringFieldOrder_.assign(static_cast<size_t>(InputRingSize), 3);
  ringUserData_.assign(static_cast<size_t>(InputRingSize), {});
  RingReadIndex = 0;
  PendingBCount = 0;
  BufferedCount = -1;
  GopRemaining = 0;
  initialised_ = true;
  return StatusSuccess;
}

eVAV_Status MPEG2VideoEncoderBase::BuildThreads(int32_t threads) {
  if (threads > 1 && !SysEventIsReady(&bandsDoneEvent_) && SysEventCreate(&bandsDoneEvent_, 0, 0) != StatusSuccess) {
    return StatusOutOfMemory;
  }
  while (static_cast<int32_t>(bands_.size()) < threads) {
    auto* band = new (std::nothrow) BandContext{};
    if (!band) return StatusOutOfMemory;
    bands_.push_back(band);
    const int index = static_cast<int>(bands_.size()) - 1;
    if (index == 0) continue;
    auto* w = new (std::nothrow) WorkerRecord{};
    if (!w) return StatusOutOfMemory;
    w->index = index;
    w->encoder = this;
    SysThreadClear(&w->thread);
    if (SysEventCreate(&w->start, 0, 0) != StatusSuccess) {
      delete w;
      return StatusOutOfMemory;
    }
    workers_.push_back(w);
  }
  std::vector<WorkerRecord*> launch;
  for (WorkerRecord* w : workers_) {
    if (!w->launched) launch.push_back(w);
    w->launched = true;
  }
  if (!launch.empty()) {
    if (starter_.joinable()) starter_.join();
    auto start = [launch] {
      for (WorkerRecord* w : launch) SysThreadStart(&w->thread, &MPEG2VideoEncoderBase::SliceWorkerProc, w);
    };
    try {
      starter_ = std::thread(start);
    } catch (...) {
      start();
    }
  }
  // Only the first `threads` records take part in a picture; the others stay
  // parked on their start events.
  activeThreads_ = threads;
  return StatusSuccess;
}

void MPEG2VideoEncoderBase::StopThreads() {
  if (starter_.joinable()) starter_.join();
  // Every worker is told before any is joined, so they end side by side.
  for (WorkerRecord* w : workers_) {
    w->quit.store(true, std::memory_order_relaxed);
    w->given.fetch_add(1, std::memory_order_release);
    // Fails only for an event never created, on which no worker can be waiting.
    static_cast<void>(SysEventSet(&w->start));
  }
  for (WorkerRecord* w : workers_) {
    SysThreadDelete(&w->thread);
    SysEventDelete(&w->start);
    delete w;
  }
  workers_.clear();
  SysEventDelete(&bandsDoneEvent_);
  for (BandContext* b : bands_) delete b;
  bands_.clear();
  activeThreads_ = 1;
}

void MPEG2VideoEncoderBase::ReleaseMemory() {
  if (!allocator_) return;
  // Tear-down: a block the allocator does not know is already gone.
  if (frameAreaBlock_) static_cast<void>(allocator_->Discard(frameAreaBlock_));
  if (ringBlock_) static_cast<void>(allocator_->Discard(ringBlock_));
  if (copyBlock_) static_cast<void>(allocator_->Discard(copyBlock_));
  frameAreaBlock_ = ringBlock_ = copyBlock_ = 0;
  frameArea_ = ring_ = copyArea_ = nullptr;
  for (auto& set : exactPlanes_) {
    for (auto& plane : set) plane.reset();
  }
  InputRingSize = 0;
}

eVAV_Status MPEG2VideoEncoderBase::Shutdown() {
  if (bands_.empty()) return StatusNullArgument;
  StopThreads();
  mbInfo_.clear();
  mbInfo_.shrink_to_fit();
  intraTransforms_.reset();
  intraLevels_.reset();
  intraFlat_.reset();
  decisions_.reset();
  intraStamp_.reset();
  MotionRangeTable.clear();
  CurrentMotionRange = nullptr;
  delete vlcWords_;
  vlcWords_ = nullptr;
  ReleaseMemory();
  pendingUserData_.clear();
  pictureUserData_ = nullptr;
  InputConverter.reset();
  static_cast<void>(convertedInput_.FreeBuffer());  // cannot fail
  initialised_ = false;
  return BaseCodec::Shutdown();
}

eVAV_Status MPEG2VideoEncoderBase::ReportParams(BaseCodecParams* params) {
  if (!params) return StatusNullArgument;
  params_.format.streamCode = StreamCodeMpeg2Video;
  params_.quality = 100 - (Quant[PictureI] + Quant[PictureP] + Quant[PictureB]) * 100 / 336;
  if (auto* sp = ::VAV::CheckedCast<StravenneParams>(params)) {
    *sp = params_;
  } else if (auto* vp = ::VAV::CheckedCast<VideoEncoderParams>(params)) {
    *vp = static_cast<const VideoEncoderParams&>(params_);
  } else {
    *params = static_cast<const BaseCodecParams&>(params_);
  }
  return StatusSuccess;
}

// ---------------------------------------------------------------------------
// Frame entry
// ---------------------------------------------------------------------------

eVAV_Status MPEG2VideoEncoderBase::PinBuffers() {
  frameArea_ = ring_ = copyArea_ = nullptr;
  if (frameAreaBlock_) {
    auto* a = static_cast<uint8_t*>(allocator_->Pin(frameAreaBlock_));
    if (!a) return StatusOutOfMemory;
    frameArea_ = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(a) + 63) & ~uintptr_t{63});
  }
  if (ringBlock_) {
    auto* a = static_cast<uint8_t*>(allocator_->Pin(ringBlock_));
    if (!a) return StatusOutOfMemory;
    ring_ = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(a) + 63) & ~uintptr_t{63});
  }
  if (copyBlock_) {
    auto* a = static_cast<uint8_t*>(allocator_->Pin(copyBlock_));
    if (!a) return StatusOutOfMemory;
    copyArea_ = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(a) + 63) & ~uintptr_t{63});
  }
  return StatusSuccess;
}

void MPEG2VideoEncoderBase::UnpinBuffers() {
  // Only blocks this encoder pinned are unpinned; the allocator refuses nothing else.
  if (frameArea_) static_cast<void>(allocator_->Unpin(frameAreaBlock_));
  if (ring_) static_cast<void>(allocator_->Unpin(ringBlock_));
  if (copyArea_) static_cast<void>(allocator_->Unpin(copyBlock_));
  frameArea_ = ring_ = copyArea_ = nullptr;
}

PlaneSet MPEG2VideoEncoderBase::SlotPlanes(int slot) const {
  uint8_t* base = ring_ + static_cast<size_t>(slot) * slotStride_;
  return {{base, base + LumaSize, base + LumaSize + ChromaSize}};
}

void MPEG2VideoEncoderBase::SetUsed(int set, bool writtenWhole) {
  if (setFilled_[set]) return;
  setFilled_[set] = true;
  // Mid-grey, so nothing uninitialised is ever read.
  if (!writtenWhole) {
    const PlaneSet planes = RefPlanes(set);
    std::memset(planes.plane[0], 128, LumaSize);
    std::memset(planes.plane[1], 128, ChromaSize);
    std::memset(planes.plane[2], 128, ChromaSize);
  }
}

PlaneSet MPEG2VideoEncoderBase::RefPlanes(int set) const {
  if (kExactReferencePlanes && exactPlanes_[set][0]) {
    return {{exactPlanes_[set][0].get(), exactPlanes_[set][1].get(), exactPlanes_[set][2].get()}};
  }
  uint8_t* base = frameArea_ + static_cast<size_t>(set) * slotStride_;
  return {{base, base + LumaSize, base + LumaSize + ChromaSize}};
}

eVAV_Status MPEG2VideoEncoderBase::ConvertInput(const VideoData* input) {
  if (!InputConverter) {
    InputConverter.reset(new (std::nothrow) VideoProcessing);
    if (!InputConverter) return StatusOutOfMemory;
  }
  const int32_t w = params_.format.width, h = params_.format.height, cf = params_.format.colorFormat;
  if (convertedInput_.Width() != w || convertedInput_.Height() != h || convertedInput_.ColorFormat() != cf ||
      !convertedInput_.PlaneAddress(0)) {
    eVAV_Status s = convertedInput_.SetupFormat(w, h, cf, 0, 0);
    if (s == StatusSuccess) s = convertedInput_.AllocateImage();
    if (s != StatusSuccess) return s;
  }
  // Through a view: the chain marks its source consumed, and the caller's
  // picture is not ours to change.
  VideoData source(*input);
  return InputConverter->ProcessFrame(&source, &convertedInput_);
}

eVAV_Status MPEG2VideoEncoderBase::CopyPicture(const VideoData* input, uint8_t* frame) {
  const int32_t cf = params_.format.colorFormat;
  const int32_t inFormat = input->ColorFormat();
  const bool same = inFormat == cf || (cf == 5 && inFormat == 8);
  if (!same || input->PlaneCount() < 3 || input->Width() != params_.format.width ||
      input->Height() != params_.format.height || input->PlaneSampleBytes(0) != 1) {
    // Another layout or size: the processing chain brings the picture to ours first.
    const eVAV_Status s = ConvertInput(input);
    if (s != StatusSuccess) return s;
    input = &convertedInput_;
  }
  uint8_t* dst[3] = {frame, frame + LumaSize, frame + LumaSize + ChromaSize};
  const int dstW[3] = {LumaWidth, ChromaWidth, ChromaWidth};
  const int dstH[3] = {LumaHeight, ChromaHeight, ChromaHeight};
  for (int p = 0; p < 3; ++p) {
    const PlaneLayout* pl = input->Plane(p);
    if (!pl || !pl->address) return StatusNullArgument;
    // Samples present in the input: its plane size, never more than ours.
    const int w = std::min(pl->width, dstW[p]);
    const int h = std::min(pl->height, dstH[p]);
    if (w < 1 || h < 1 || pl->stride < w) return StatusCannotHandle;
    rowCopy_.from[p] = pl;
    rowCopy_.to[p] = dst[p];
    rowCopy_.width[p] = w;
    rowCopy_.height[p] = h;
  }
  // A large copy between pictures would hold every band thread back; the
  // threads share it, with the next bands when there are any.
  copyPending_ = true;
  return StatusSuccess;
}

bool MPEG2VideoEncoderBase::SourceLaidAsSlot(PlaneSet* planes) const {
  const int dstW[3] = {LumaWidth, ChromaWidth, ChromaWidth};
  const int dstH[3] = {LumaHeight, ChromaHeight, ChromaHeight};
  PlaneSet source{};
  for (int p = 0; p < 3; ++p) {
    const PlaneLayout* pl = rowCopy_.from[p];
    if (pl->stride != dstW[p] || rowCopy_.width[p] != dstW[p] || rowCopy_.height[p] != dstH[p]) return false;
    source.plane[p] = pl->address;
  }
  *planes = source;
  return true;
}

eVAV_Status MPEG2VideoEncoderBase::FinishCopy() {
  if (!copyPending_) return StatusSuccess;
  copyPending_ = false;
  return RunOnAllThreads(WorkerJob::CopyRows) ? StatusSuccess : StatusGeneralError;
}

void MPEG2VideoEncoderBase::CopyRows(int strip) {
  const int dstW[3] = {LumaWidth, ChromaWidth, ChromaWidth};
  const int dstH[3] = {LumaHeight, ChromaHeight, ChromaHeight};
  const int n = activeThreads_;
  // Strip i is band i's rows (frame rows, both fields), so a band coding the
  // picture copied with it reads only rows its own thread copied.
  const int lumaFirst = bands_[strip]->startRow;
  const int lumaEnd = strip + 1 < n ? bands_[strip + 1]->startRow : LumaHeight;
  for (int p = 0; p < 3; ++p) {
    const PlaneLayout* pl = rowCopy_.from[p];
    uint8_t* const to = rowCopy_.to[p];
    const int w = rowCopy_.width[p], h = rowCopy_.height[p];
    const int shift = p > 0 && ChromaHeight < LumaHeight ? 1 : 0;
    const int first = lumaFirst >> shift;
    const int end = std::min(lumaEnd >> shift, h);
    if (w == dstW[p] && pl->stride == w) {
      // Rows laid as ours: the strip in one copy (a large copy moves whole
      // cache lines, row copies do not).
      if (end > first) {
        std::memcpy(to + static_cast<size_t>(first) * w, pl->address + static_cast<size_t>(first) * w,
                    static_cast<size_t>(end - first) * w);
      }
    } else {
      for (int y = first; y < end; ++y) {
        uint8_t* d = to + static_cast<size_t>(y) * dstW[p];
        std::memcpy(d, pl->address + static_cast<size_t>(y) * pl->stride, static_cast<size_t>(w));
        // Padding columns repeat the edge sample.
        if (w < dstW[p]) std::memset(d + w, d[w - 1], static_cast<size_t>(dstW[p] - w));
      }
    }
    // Padding rows (fewer than a band has) repeat the last row, which the
    // last strip copied itself.
    if (strip != n - 1) continue;
    for (int y = h; y < dstH[p]; ++y) {
      std::memcpy(to + static_cast<size_t>(y) * dstW[p], to + static_cast<size_t>(h - 1) * dstW[p],
                  static_cast<size_t>(dstW[p]));
    }
  }
}

eVAV_Status MPEG2VideoEncoderBase::ProcessFrame(MediaData* in, MediaData* out) {
  if (!out) return StatusNullArgument;
  if (!initialised_) return StatusNotReady;
  VideoData* picture = nullptr;
  if (in) {
    picture = ::VAV::CheckedCast<VideoData>(in);
    if (!picture) {
      // User data for the next picture: the bytes are copied now.
      const uint8_t* d = in->DataStart();
      pendingUserData_.assign(d, d + (d ? in->DataLength() : 0));
      return StatusSuccess;
    }
  }
  // Without reordering the user data goes with the picture of this call;
  // with reordering it travels with its picture through the ring.
  const bool reorder = (params_.encoderFlags & EncoderFlagReorder) != 0;
  std::vector<uint8_t> pictureData;
  if (picture && !reorder && !pendingUserData_.empty()) {
    pictureData.swap(pendingUserData_);
    pictureUserData_ = &pictureData;
  }
  storedSlot_ = codedSlot_ = -1;
  LoopState before;
  SaveLoopState(&before);
  double start = picture ? picture->StartTime() : -1.0;
  if (start == 0) start = 0.0001;
  double end = -1.0;
  const uint32_t lengthBefore = out->DataLength();

  eVAV_Status result = PinBuffers();
  if (result == StatusSuccess) {
    if (params_.encoderFlags & EncoderFlagReorder) {
      result = EncodeWithReorder(picture, out, &start, &end);
    } else if (!picture) {
      result = StatusNeedMoreData;
    } else {
      const int32_t type = static_cast<int32_t>(picture->CodingType());
      if (type < PictureI || type > PictureB) {
        result = StatusInvalidSettings;
      } else {
        PlaneSet planes{};
        const bool direct = picture->ColorFormat() == params_.format.colorFormat && picture->PlaneCount() >= 3 &&
                            picture->PlaneStride(0) == LumaWidth && picture->PlaneStride(1) == ChromaWidth &&
                            picture->PlaneStride(2) == ChromaWidth && picture->Plane(0) &&
                            picture->Plane(0)->height >= LumaHeight &&
                            picture->Plane(1)->height >= ChromaHeight && picture->Plane(2)->height >= ChromaHeight;
        if (direct) {
          planes = {{picture->PlaneAddress(0), picture->PlaneAddress(1), picture->PlaneAddress(2)}};
          if (!planes.plane[0] || !planes.plane[1] || !planes.plane[2]) result = StatusNullArgument;
        } else {
          if (!copyBlock_) {
            if (allocator_->Reserve(&copyBlock_, slotStride_ + 64, 1, 64) != StatusSuccess) {
              copyBlock_ = 0;
              result = StatusOutOfMemory;
            } else {
              auto* a = static_cast<uint8_t*>(allocator_->Pin(copyBlock_));
              copyArea_ = a ? reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(a) + 63) & ~uintptr_t{63})
                            : nullptr;
              if (!copyArea_) result = StatusOutOfMemory;
            }
          }
          if (result == StatusSuccess) result = CopyPicture(picture, copyArea_);
          planes = {{copyArea_, copyArea_ + LumaSize, copyArea_ + LumaSize + ChromaSize}};
        }
        if (result == StatusSuccess) {
          fieldOrder_ = picture->FieldStructure();
          result = EncodeFrame(planes, type, out);
        }
      }
    }
  }
  // The caller's picture is copied in full before its buffer goes back.
  const eVAV_Status copied = FinishCopy();
  if (result == StatusSuccess) result = copied;
  UnpinBuffers();
  pictureUserData_ = nullptr;
  if (result == StatusNoRoom) {
    // Refused, before or after coding: everything is as before the call, so
    // the encoder and a decoder of what went out never drift apart.
    RestoreLoopState(before);
    if (storedSlot_ >= 0) {
      pendingUserData_.swap(ringUserData_[static_cast<size_t>(storedSlot_)]);
      ringUserData_[static_cast<size_t>(storedSlot_)].clear();
    }
  } else if (result == StatusSuccess && codedSlot_ >= 0) {
    ringUserData_[static_cast<size_t>(codedSlot_)].clear();
  }
  if (!reorder) {
    if (result == StatusSuccess) {
      pendingUserData_.clear();
    } else if (!pictureData.empty()) {
      // Not coded: the user data waits for the next picture.
      pendingUserData_.swap(pictureData);
    }
  }
  const bool coded = result == StatusSuccess && out->DataLength() != lengthBefore;
  if (coded) sequenceOpen_ = true;
  if (!picture && (result == StatusSuccess || result == StatusNeedMoreData)) {
    // The drain ends the sequence: the end code follows the last picture in
    // the same output, or comes on its own when that picture went out before.
    const bool last = !(params_.encoderFlags & EncoderFlagReorder) || (BufferedCount <= 0 && PendingBCount == 0);
    if (sequenceOpen_ && last && AppendSequenceEnd(out)) {
      if (!coded) static_cast<void>(out->SetCodingType(0));  // 0 is always a coding type
      result = StatusSuccess;
    } else if (!coded) {
      result = StatusNeedMoreData;
    }
  }
  // A refused picture is not taken: the caller gives it again.
  // Length 0 fails only without a buffer, where there is nothing to take.
  if (picture && result != StatusNoRoom) static_cast<void>(picture->SetDataLength(0));
  if (out->DataLength() != lengthBefore) out->SetTimeRange(start, end);
  return result;
}

bool MPEG2VideoEncoderBase::AppendSequenceEnd(MediaData* out) {
  const uint32_t used = static_cast<uint32_t>(out->DataStart() - out->BufferStart()) + out->DataLength();
  if (out->BufferCapacity() < used || out->BufferCapacity() - used < 4) return false;
  static constexpr uint8_t kSequenceEnd[4] = {0x00, 0x00, 0x01, kSequenceEndCode};
  std::memcpy(out->DataStart() + out->DataLength(), kSequenceEnd, sizeof kSequenceEnd);
  static_cast<void>(out->SetDataLength(out->DataLength() + 4));  // the room was checked above
  sequenceOpen_ = false;
  // Whatever comes next is a new sequence: headers, a closed GOP, an I picture.
  SequenceHeaderPending = 1;
  BIndex = 0;
  ClosedGop = 1;
  return true;
}

eVAV_Status MPEG2VideoEncoderBase::ReadReconstruction(std::vector<uint8_t>* frame) {
  if (!frame) return StatusNullArgument;
  if (!initialised_ || !frameAreaBlock_) return StatusNotReady;
  const eVAV_Status s = PinBuffers();
  if (s == StatusSuccess) {
    SetUsed(backwardSet_, false);
    const PlaneSet planes = RefPlanes(backwardSet_);
    frame->assign(planes.plane[0], planes.plane[0] + LumaSize);
    for (int p = 1; p < 3; ++p) frame->insert(frame->end(), planes.plane[p], planes.plane[p] + ChromaSize);
  }
  UnpinBuffers();
  return s;
}

uint32_t FrameSizeFromParams(const VideoEncoderParams& params) {
  const uint64_t w = static_cast<uint64_t>(std::max(params.format.width, 0));
  const uint64_t h = static_cast<uint64_t>(std::max(params.format.height, 0));
  const uint64_t cw = params.format.colorFormat == 7 ? w : (w + 1) / 2;
  const uint64_t ch = params.format.colorFormat == 5 ? (h + 1) / 2 : h;
  const uint64_t size = w * h + 2 * cw * ch;
  return size > 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(size);
}

// ---------------------------------------------------------------------------
// The codec wrapper
// ---------------------------------------------------------------------------

MPEG2VideoEncoder::MPEG2VideoEncoder() : encoder_(new (std::nothrow) MPEG2VideoEncoderBase) {}

MPEG2VideoEncoder::~MPEG2VideoEncoder() { delete encoder_; }

eVAV_Status MPEG2VideoEncoder::ProcessFrame(MediaData* in, MediaData* out) {
  return encoder_ ? encoder_->ProcessFrame(in, out) : StatusNotReady;
}
eVAV_Status MPEG2VideoEncoder::ReportParams(BaseCodecParams* params) {
  return encoder_ ? encoder_->ReportParams(params) : StatusNotReady;
}
eVAV_Status MPEG2VideoEncoder::Shutdown() { return encoder_ ? encoder_->Shutdown() : StatusNotReady; }
eVAV_Status MPEG2VideoEncoder::ResetState() { return encoder_ ? encoder_->ResetState() : StatusNotReady; }
eVAV_Status MPEG2VideoEncoder::ChangeParams(BaseCodecParams* params) {
  return encoder_ ? encoder_->ChangeParams(params) : StatusNotReady;
}
eVAV_Status MPEG2VideoEncoder::SetupWithDcPrecision(BaseCodecParams* params, int32_t dcPrecision) {
  if (!encoder_) return StatusNotReady;
  const eVAV_Status s = encoder_->Setup(params);
  encoder_->DcPrecision = dcPrecision;
  return s;
}

MPEG2VideoEncoder* CreateMPEG2VideoEncoder() {
  auto* e = new (std::nothrow) MPEG2VideoEncoder;
  if (e && !e->Encoder()) {
    delete e;
    return nullptr;
  }
  return e;
}

}  // namespace VAV
