// The picture loop: coding order and picture types through the reorder ring,
// per-picture set-up, headers, band coding on the worker threads, the join of
// the band bitstreams and re-encoding when a picture misses its bounds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "video_encoder/mpeg2_encoder.h"

namespace VAV {

int MPEG2VideoEncoderBase::RingIndex(int64_t i) const {
  const int64_t n = InputRingSize;
  return static_cast<int>(((i % n) + n) % n);
}

void MPEG2VideoEncoderBase::SetBlockGeometry(int W, int C) {
  const int32_t frame[12] = {0, 8, 8 * W, 8 * W + 8, 0, 0, 8 * C, 8 * C, 8, 8, 8 * C + 8, 8 * C + 8};
  const int32_t field[12] = {0, 8, W, W + 8, 0, 0, C, C, 8, 8, C + 8, C + 8};
  for (int b = 0; b < 12; ++b) {
    blockOffsetFrame_[b] = frame[b];
    blockStrideFrame_[b] = b < 4 ? W : C;
    if (b >= 4 && ChromaFieldShift == 0) {
      // 4:2:0 chroma blocks are frame blocks whatever the dct_type.
      blockOffsetField_[b] = frame[b];
      blockStrideField_[b] = C;
    } else {
      blockOffsetField_[b] = field[b];
      blockStrideField_[b] = b < 4 ? 2 * W : C << ChromaFieldShift;
    }
  }
  // The same arrangements in a macroblock's residual buffer: 16 values a row,
  // luma first, then Cb and Cr areas of up to 16x16.
  constexpr int s = 16;
  const int32_t bufFrame[12] = {0, 8, 128, 136, 256, 512, 8 * s + 256, 8 * s + 512, 264, 520, 8 * s + 264, 8 * s + 520};
  const int32_t bufField[12] = {0, 8, 16, 24, 256, 512, s + 256, s + 512, 264, 520, s + 264, s + 520};
  for (int b = 0; b < 12; ++b) {
    bufOffset_[0][b] = bufFrame[b];
    bufStride_[0][b] = 16;
    const bool fieldArranged = b < 4 || ChromaFieldShift != 0;
    bufOffset_[1][b] = fieldArranged ? bufField[b] : bufFrame[b];
    bufStride_[1][b] = b < 4 ? 32 : (16 << ChromaFieldShift);
  }
}

bool MPEG2VideoEncoderBase::HasRoomFor(const MediaData* output) const {
  const uint8_t* end = output->BufferStart() + output->BufferCapacity();
  const uint8_t* position = output->DataStart() + output->DataLength();
  return static_cast<double>(end - position) * 8 >= 2 * BitsPerPicture;
}

eVAV_Status MPEG2VideoEncoderBase::EncodeWithReorder(VideoData* input, MediaData* output, double* start,
                                                     double* end) {
  bytesThisFrame_ = 0;
  *end = -1;
  if (!ring_ || InputRingSize < 1) return StatusNotReady;
  if (SequenceHeaderPending) {
    RingReadIndex = 0;
    PendingBCount = 0;
    BufferedCount = -1;
    GopRemaining = 0;
    for (auto& data : ringUserData_) data.clear();
  }
  const int32_t M = params_.ipDistance;
  const int32_t N = params_.gopSize;
  // Too little room is answered before anything changes: the input is not
  // taken, and the caller gives it again with more room.
  if (WouldCode(input != nullptr) && !HasRoomFor(output)) return StatusNoRoom;
  if (input) {
    // Slots in use: the pending B pictures, the last reference and the
    // waiting pictures; the new one must not land on any of them.
    if (BufferedCount + PendingBCount + 2 > InputRingSize) return StatusNoRoom;
    const int slot = RingIndex(int64_t{RingReadIndex} + BufferedCount + 1);
    const PlaneSet planes = SlotPlanes(slot);
    const eVAV_Status s = CopyPicture(input, planes.plane[0]);
    if (s != StatusSuccess) return s;
    // Counted only once the picture is really in its slot.
    BufferedCount += 1;
    ringTimes_[slot] = *start;
    ringFieldOrder_[slot] = input->FieldStructure();
    // The user data given with this picture goes with it.
    ringUserData_[static_cast<size_t>(slot)].swap(pendingUserData_);
    pendingUserData_.clear();
    storedSlot_ = slot;
  }

  int slot = 0;
  int32_t type = PictureI;
  if (SequenceHeaderPending) {
    if (!input) return StatusNeedMoreData;
    slot = RingIndex(int64_t{RingReadIndex} + BufferedCount);
    *end = *start - 1.0 / params_.format.frameRate;
    type = PictureI;
  } else if (PendingBCount > 0) {
    slot = RingIndex(int64_t{RingReadIndex} - PendingBCount);
    PendingBCount -= 1;
    GopRemaining -= 1;
    *start = ringTimes_[slot];
    type = PictureB;
  } else {
    *end = ringTimes_[RingIndex(int64_t{RingReadIndex} + BufferedCount - M)];
    if (GopRemaining < 1) GopRemaining = N;
    int32_t n = std::min(GopRemaining, M);
    if (BufferedCount < n) {
      if (input) return StatusSuccess;
      n = BufferedCount;
      if (n < 1) return StatusNeedMoreData;
    }
    RingReadIndex = RingIndex(int64_t{RingReadIndex} + n);
    PendingBCount = n - 1;
    BufferedCount -= n;
    type = (n == GopRemaining) ? PictureI : PictureP;
    GopRemaining -= 1;
    slot = RingReadIndex;
    *start = ringTimes_[slot];
  }
  fieldOrder_ = ringFieldOrder_[slot];
  codedSlot_ = slot;
  auto& userData = ringUserData_[static_cast<size_t>(slot)];
  pictureUserData_ = userData.empty() ? nullptr : &userData;
  PlaneSet planes = SlotPlanes(slot);
  // The picture given is the one coded now (an I or P picture): read where
  // it lies rather than copied, when that is the same.
  if (slot == storedSlot_ && copyPending_ && SourceLaidAsSlot(&planes)) copyPending_ = false;
  return EncodeFrame(planes, type, output);
}

bool MPEG2VideoEncoderBase::WouldCode(bool withInput) const {
  if (SequenceHeaderPending) return withInput;
  if (PendingBCount > 0) return true;
  const int32_t remaining = GopRemaining < 1 ? params_.gopSize : GopRemaining;
  const int32_t n = std::min(remaining, params_.ipDistance);
  return withInput ? BufferedCount + 1 >= n : BufferedCount >= 1;
}

void MPEG2VideoEncoderBase::SaveLoopState(LoopState* s) const {
  s->params = params_;
  s->vbvDelay = VbvDelay, s->maxBits = MaxPictureBits, s->minBits = MinPictureBits;
  s->fullness = VbvFullness, s->interval = PictureInterval, s->pending = PendingInterval, s->deviation = Deviation;
  for (int t = 0; t < 4; ++t) s->quant[t] = Quant[t], s->bits[t] = Bits[t], s->prevQuant[t] = PrevQuant[t];
  for (int t = 0; t < 4; ++t) s->complexity[t] = complexity_[t];
  s->quantiserValue = QuantiserValue, s->qScaleType = QScaleType, s->quantiserScaleCode = QuantiserScaleCode;
  s->lastQuantiserValue = LastQuantiserValue, s->dcPrecision = DcPrecision;
  s->bIndex = BIndex, s->sequenceHeaderPending = SequenceHeaderPending, s->closedGop = ClosedGop;
  s->gopStart = GopStartFrame, s->prevGopStart = PrevGopStartFrame;
  s->ringRead = RingReadIndex, s->pendingB = PendingBCount, s->buffered = BufferedCount, s->gopRemaining = GopRemaining;
  s->forwardSet = forwardSet_, s->backwardSet = backwardSet_;
}

void MPEG2VideoEncoderBase::RestoreLoopState(const LoopState& s) {
  params_ = s.params;
  VbvDelay = s.vbvDelay, MaxPictureBits = s.maxBits, MinPictureBits = s.minBits;
  VbvFullness = s.fullness, PictureInterval = s.interval, PendingInterval = s.pending, Deviation = s.deviation;
  for (int t = 0; t < 4; ++t) Quant[t] = s.quant[t], Bits[t] = s.bits[t], PrevQuant[t] = s.prevQuant[t];
  for (int t = 0; t < 4; ++t) complexity_[t] = s.complexity[t];
  QuantiserValue = s.quantiserValue, QScaleType = s.qScaleType, QuantiserScaleCode = s.quantiserScaleCode;
  LastQuantiserValue = s.lastQuantiserValue, DcPrecision = s.dcPrecision;
  BIndex = s.bIndex, SequenceHeaderPending = s.sequenceHeaderPending, ClosedGop = s.closedGop;
  GopStartFrame = s.gopStart, PrevGopStartFrame = s.prevGopStart;
  RingReadIndex = s.ringRead, PendingBCount = s.pendingB, BufferedCount = s.buffered, GopRemaining = s.gopRemaining;
  // The reconstruction of the refused picture went into the set that held
  // the reference before last, which nothing needs any more.
  forwardSet_ = s.forwardSet, backwardSet_ = s.backwardSet;
}

eVAV_Status MPEG2VideoEncoderBase::EncodeFrame(const PlaneSet& picture, int32_t codingType, MediaData* output) {
  uint8_t* bufferEnd = output->BufferStart() + output->BufferCapacity();
  outputPosition_ = output->DataStart() + output->DataLength();
  outputRoom_ = static_cast<uint32_t>(bufferEnd - outputPosition_);
  if (!picture.plane[0] || !picture.plane[1] || !picture.plane[2]) return StatusNullArgument;
  // A picture still to be copied is copied by its first bands: each band
  // reads only its own rows of the picture, the rows its thread copies first.
  const auto& p = params_;

  // Field order: an order the picture states wins; otherwise the stream's.
  if (p.format.interlace == 0) {
    TopFieldFirst = 0;
  } else if (fieldOrder_ == 11) {
    TopFieldFirst = 0;
  } else if (fieldOrder_ == 7) {
    TopFieldFirst = 1;
  } else {
    TopFieldFirst = p.format.interlace == 3 ? 0 : 1;
  }

  bytesThisFrame_ = 0;
  if (!HasRoomFor(output)) return StatusNoRoom;

  PictureCodingType = codingType;
  switch (codingType) {
    case PictureI:
      CurrentMotionRange = nullptr;
      PrevGopStartFrame = GopStartFrame;
      GopStartFrame = p.pictureCount;
      BIndex = 0;
      std::swap(forwardSet_, backwardSet_);
      break;
    case PictureP:
      CurrentMotionRange = &MotionRangeTable[0];
      BIndex = 0;
      std::swap(forwardSet_, backwardSet_);
      break;
    case PictureB:
      // B pictures need a key distance of 2 or more (and its range records).
      if (p.ipDistance < 2 || MotionRangeTable.size() < 2) return StatusInvalidSettings;
      BIndex += 1;
      if (BIndex >= p.ipDistance) BIndex = 1;
      CurrentMotionRange = &MotionRangeTable[std::min<size_t>(BIndex, MotionRangeTable.size() - 1)];
      break;
    default:
      return StatusInvalidSettings;
  }

  const int t = codingType - 1;
  const bool fieldPictures = p.fieldPictures != 0;
  FramePredFrameDct = HeaderFramePredFrameDct = fieldPictures ? 1 : p.framePredFrameDct[t];
  if (FramePredFrameDct) params_.alternateScan[t] = p.fieldPictures;
  AlternateScan = p.alternateScan[t];
  IntraVlcFormat = p.intraVlcFormat[t];
  SecondFieldOfI = 0;

  const bool reconstruct = !IntraOnly;
  if (reconstruct) {
    // A frame I or P picture writes its whole reference set before anything
    // reads it; the sets a picture reads, and both sets when fields are
    // coded (a field reads the other field of its own frame), are filled
    // first unless a picture wrote them before.
    const bool writes = codingType != PictureB;
    SetUsed(backwardSet_, writes && !fieldPictures);
    if (codingType != PictureI || fieldPictures) SetUsed(forwardSet_, false);
  }
  int32_t frameType = codingType;
  eVAV_Status result = StatusSuccess;
  if (!fieldPictures) {
    PictureStructure = StructureFrame;
    BottomField = SecondField = 0;
    codedHeight_ = LumaHeight;
    lumaStride_ = LumaWidth;
    chromaStride_ = ChromaWidth;
    mbInfoOffset_ = 0;
    SetBlockGeometry(lumaStride_, chromaStride_);
    currentPlanes_ = picture;
    reconPlanes_ = reconstruct ? RefPlanes(backwardSet_) : PlaneSet{};
    result = EncodePicture();
    frameType = PictureCodingType;
  } else {
    codedHeight_ = LumaHeight / 2;
    lumaStride_ = 2 * LumaWidth;
    chromaStride_ = 2 * ChromaWidth;
    SetBlockGeometry(lumaStride_, chromaStride_);
    const PlaneSet recon = RefPlanes(backwardSet_);
    for (int k = 0; k < 2 && result == StatusSuccess; ++k) {
      SecondField = k;
      PictureStructure = (k == TopFieldFirst) ? StructureBottom : StructureTop;
      BottomField = PictureStructure == StructureBottom ? 1 : 0;
      if (k == 1 && PictureCodingType == PictureI) {
        // The second field of an I frame is a P field.
        SecondFieldOfI = 1;
        PictureCodingType = PictureP;
        CurrentMotionRange = &MotionRangeTable[0];
      }
      const int ly = BottomField ? LumaWidth : 0;
      const int cy = BottomField ? ChromaWidth : 0;
      currentPlanes_ = {{picture.plane[0] + ly, picture.plane[1] + cy, picture.plane[2] + cy}};
      reconPlanes_ = reconstruct ? PlaneSet{{recon.plane[0] + ly, recon.plane[1] + cy, recon.plane[2] + cy}}
                                 : PlaneSet{};
      mbInfoOffset_ = BottomField ? MbCount / 2 : 0;
      result = EncodePicture();
      if (k == 0) frameType = PictureCodingType;
    }
    PictureCodingType = frameType;
  }
  if (result != StatusSuccess) return result;

  if (p.adaptiveSearchRange && (frameType == PictureP || frameType == PictureB)) {
    const int distance = frameType == PictureP ? 0 : BIndex;
    for (int s = 0; s < (frameType == PictureP ? 1 : 2); ++s) {
      RangeUse use{};
      for (int i = 0; i < activeThreads_; ++i) {
        for (int k = 0; k < (fieldPictures ? 2 : 1); ++k) {
          const RangeUse& u = bands_[i]->rangeUse[k][s];
          use.vectors += u.vectors, use.nearEdge += u.nearEdge, use.beyondHalf += u.beyondHalf;
        }
      }
      AdaptSearchRange(distance, s, use);
    }
  }
  if (p.ipDistance > 1) ClosedGop = 0;
  params_.pictureCount += 1;
  if (const eVAV_Status length = output->SetDataLength(output->DataLength() + bytesThisFrame_);
      length != StatusSuccess) {
    return length;
  }
  static_cast<void>(output->SetCodingType(static_cast<uint32_t>(frameType)));  // 1 to 3, always a coding type
  return StatusSuccess;
}

void MPEG2VideoEncoderBase::StartThreadBitstreams() {
  threadShare_ = (outputRoom_ / static_cast<uint32_t>(activeThreads_)) & ~3u;
  for (int i = 0; i < activeThreads_; ++i) {
    bands_[i]->writer.Start(outputPosition_ + static_cast<size_t>(i) * threadShare_, threadShare_);
  }
}

bool MPEG2VideoEncoderBase::CodeLess() {
  // Coefficients kept per block at each step: the high frequencies go first.
  static constexpr int32_t kLimits[] = {64, 16, 8, 4, 2, 1, 0};
  constexpr int32_t kSteps = static_cast<int32_t>(sizeof kLimits / sizeof kLimits[0]);
  const bool intra = PictureCodingType == PictureI || intraField_ || intraB_;
  // An I picture (or a second field planned as one, or a B picture mostly
  // intra) ends with its DC terms, at 8 bits when the stream codes them
  // finer (a fixed quantiser below 8 chooses 9 or 10 bits for the whole
  // stream: over a picture of noise some ten thousand bits more); P and B
  // pictures with no coefficients and then with every macroblock skipped.
  const int32_t last = intra ? kSteps - 2 : kSteps;
  if (intra && codeLess_ == last && DcPrecision > 0 && streamDcPrecision_ < 0) {
    streamDcPrecision_ = DcPrecision;
    DcPrecision = 0;
    ++codeLess_;
    return true;
  }
  if (codeLess_ >= last) return false;
  ++codeLess_;
  coefficientLimit_ = kLimits[std::min(codeLess_, kSteps - 1)];
  skipAll_ = codeLess_ == kSteps;
  return true;
}

bool MPEG2VideoEncoderBase::IntraFits() const {
  const double least = PictureStructure != StructureFrame ? intraFloorBits_ / 2 : intraFloorBits_;
  return least <= MaxPictureBits;
}

int32_t MPEG2VideoEncoderBase::CutFieldBound() const {
  // As the bound of every picture (two ticks' bits spare at a constant rate),
  // the next I frame's second field left out of the reserve.
  const double R = static_cast<double>(static_cast<uint32_t>(params_.format.bitRate));
  const double ticks = params_.rateControl == RateConstant ? 2 * R / 90000 : 0;
  const double most = VbvFullness - ticks - std::max(0.0, IntraReserve() - intraFloorBits_ / 2);
  return static_cast<int32_t>(std::clamp(most, static_cast<double>(MaxPictureBits), 2147483647.0));
}

void MPEG2VideoEncoderBase::WarnBufferBreak(int64_t bits) {
  if (bufferWarned_) return;
  bufferWarned_ = bufferWarningPending_ = true;
  const char* kind = PictureCodingType == PictureI ? "I" : PictureCodingType == PictureP ? "P" : "B";
  // Numbered as the stream's coded pictures, fields one by one, as the
  // summary counts them.
  std::snprintf(bufferWarning_, sizeof bufferWarning_,
                "picture %lld (%s) takes %lld bits at its least, the buffer holds %.0f: the stream breaks its "
                "buffer at %.0f bit/s",
                static_cast<long long>(keptPictures_), kind, static_cast<long long>(bits),
                std::max(0.0, VbvFullness),
                static_cast<double>(static_cast<uint32_t>(params_.format.bitRate)));
}

void MPEG2VideoEncoderBase::WarnFieldCut(int64_t bits, int32_t most) {
  if (fieldCutWarned_ || bufferWarningPending_) return;
  fieldCutWarned_ = bufferWarningPending_ = true;
  std::snprintf(bufferWarning_, sizeof bufferWarning_,
                "picture %lld, a field at a cut, takes %lld bits intra at its least, the buffer holds %d: it is "
                "coded from its reference fields, the old scene",
                static_cast<long long>(keptPictures_), static_cast<long long>(bits), most);
}

std::string MPEG2VideoEncoderBase::BufferSummary() const {
  if (brokenPictures_ == 0 || keptSeconds_ <= 0) return {};
  char text[224];
  std::snprintf(text, sizeof text,
                "%lld of %lld pictures broke the buffer: the stream carries %.2f Mbit/s, its header %.2f Mbit/s",
                static_cast<long long>(brokenPictures_), static_cast<long long>(keptPictures_),
                keptBits_ / keptSeconds_ / 1e6, static_cast<uint32_t>(params_.format.bitRate) / 1e6);
  return text;
}

void MPEG2VideoEncoderBase::RestartAsI() {
  GopRemaining = 0;
  PictureCodingType = PictureI;
  CurrentMotionRange = nullptr;
  RestartedAsI = 1;
  PrevGopStartFrame = GopStartFrame;
  GopStartFrame = params_.pictureCount;
}

void MPEG2VideoEncoderBase::RunBand(int band) {
  switch (PictureCodingType) {
    case PictureI: EncodeBandI(band); break;
    case PictureP: EncodeBandP(band); break;
    case PictureB: EncodeBandB(band); break;
    default: break;
  }
  // The search ranges adapt to the vectors of P and B pictures: each band
  // counts its own macroblocks while they are at hand, not the caller all of
  // them after the join. A picture coded again counts again.
  const bool b = PictureCodingType == PictureB;
  if (params_.adaptiveSearchRange && (b || (PictureCodingType == PictureP && !SecondFieldOfI))) {
    int first = 0, end = 0;
    BandRowRange(band, &first, &end);
    const int firstMb = mbInfoOffset_ + first / 16 * MbWidth, endMb = mbInfoOffset_ + end / 16 * MbWidth;
    for (int s = 0; s < (b ? 2 : 1); ++s) {
      const int distance = b ? BIndex : 0;
      bands_[band]->rangeUse[SecondField][s] = CountRangeUse(distance, s, firstMb, endMb);
    }
  }
}

void MPEG2VideoEncoderBase::RunJob(int index) {
  if (workerJob_ == WorkerJob::CopyRows) {
    CopyRows(index);
    bands_[index]->completed = true;
  } else {
    if (copyWithBands_) CopyRows(index);
    if (workerJob_ == WorkerJob::ReconstructI) {
      ReconstructBandI(index);
      bands_[index]->completed = true;
    } else {
      RunBand(index);
    }
  }
}

namespace {

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// How long a worker polls for the next job, or the caller for the last
// bands of a job, before sleeping on its event.
// Waking a sleeping thread can take milliseconds, more than a band of a
// picture takes on many threads; polling takes the core from whoever else
// needs it. So a worker whose jobs come close together (an encoder fed from
// a file) polls a millisecond, one that waits longer between jobs (a
// decoder upstream sets the pace) only long enough to catch a job given
// right behind the last: a longer poll there mostly spins while the
// decoder's threads want the cores (a 1080p H.264 source: 0.5 s of
// processor time in 14 spent polling at 0.3 ms).
constexpr int64_t kShortPollNs = 30'000;
constexpr int64_t kLongPollNs = 1'000'000;

int64_t PollBudgetNs(int64_t meanWaitNs) { return meanWaitNs < kLongPollNs ? kLongPollNs : kShortPollNs; }

// Polls `value` until `done` holds for what it reads or `budgetNs` is
// spent; answers the last value read.
template <typename T, typename Done>
T PollUntil(const std::atomic<T>& value, Done done, int64_t budgetNs) {
  const int64_t start = SteadyNs();
  for (uint32_t i = 1;; ++i) {
    const T now = value.load(std::memory_order_acquire);
    if (done(now)) return now;
    if (i % 64 == 0) {
      if (SteadyNs() - start > budgetNs) return now;
      // Gives the core away when others wait for it.
      std::this_thread::yield();
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

}  // namespace

void MPEG2VideoEncoderBase::ClaimBands() {
  for (;;) {
    const int32_t band = nextBand_.fetch_add(1, std::memory_order_acq_rel);
    if (band >= activeThreads_) return;
    RunJob(band);
    if (bandsDone_.fetch_add(1, std::memory_order_acq_rel) + 1 == activeThreads_) {
      // Set-up created the event; the waiter also polls the count.
      static_cast<void>(SysEventSet(&bandsDoneEvent_));
    }
  }
}

bool MPEG2VideoEncoderBase::RunOnAllThreads(WorkerJob job) {
  workerJob_ = job;
  copyWithBands_ = job != WorkerJob::CopyRows && copyPending_;
  copyPending_ = false;
  for (int i = 0; i < activeThreads_; ++i) bands_[i]->completed = false;
  bandsDone_.store(0, std::memory_order_relaxed);
  // Publishes the job: a worker still on the last one claims from here on.
  nextBand_.store(1, std::memory_order_release);
  const uint32_t n = ++jobCount_;
  jobStartNs_.store(SteadyNs(), std::memory_order_relaxed);
  for (int i = 1; i < activeThreads_; ++i) {
    workers_[i - 1]->given.store(n, std::memory_order_release);
    // A worker left asleep loses nothing: the caller claims its band.
    static_cast<void>(SysEventSet(&workers_[i - 1]->start));
  }
  // Band 0 carries the picture's headers and is the caller's; the others go
  // to whoever is awake, the caller included.
  RunJob(0);
  if (bandsDone_.fetch_add(1, std::memory_order_acq_rel) + 1 != activeThreads_) {
    ClaimBands();
    // The last bands are being coded elsewhere. Bands of one picture mostly
    // end within a fraction of a millisecond of each other, less than waking
    // from a sleep takes on a busy machine: a poll first, then sleep; a long
    // poll only while the waits here stay short (with more threads than
    // cores they do not, and polling would hold a core the bands need). A
    // set event left from an earlier job only takes another turn.
    const int32_t all = activeThreads_;
    auto allDone = [all](int32_t done) { return done == all; };
    const int64_t waitFrom = SteadyNs();
    while (PollUntil(bandsDone_, allDone, PollBudgetNs(meanJoinWaitNs_)) != all) {
      static_cast<void>(SysEventWaitFor(&bandsDoneEvent_, 5));  // a time-out is one more poll
    }
    meanJoinWaitNs_ += (SteadyNs() - waitFrom - meanJoinWaitNs_) / 4;
  }
  bool failed = false;
  for (int i = 0; i < activeThreads_; ++i) failed = failed || !bands_[i]->completed;
  copyWithBands_ = false;
  return !failed;
}

uint32_t MPEG2VideoEncoderBase::SliceWorkerProc(void* argument) {
  auto* w = static_cast<WorkerRecord*>(argument);
  // The last job taken: a job given before this thread first ran is not
  // taken for seen.
  uint32_t seen = w->finished.load(std::memory_order_acquire);
  int64_t finishedAt = SteadyNs();
  for (;;) {
    uint32_t job = PollUntil(w->given, [seen](uint32_t given) { return given != seen; }, PollBudgetNs(w->meanGapNs));
    if (job == seen) {
      // A worker whose events fail stops; the caller and the others code
      // its share.
      if (SysEventWait(&w->start) != StatusSuccess) return 1;
      job = w->given.load(std::memory_order_acquire);
    }
    if (w->quit.load(std::memory_order_relaxed)) return 0;
    // A start left set for a job taken while polling.
    if (job == seen) continue;
    seen = job;
    w->finished.store(job, std::memory_order_release);
    const int64_t gap = std::max<int64_t>(0, w->encoder->jobStartNs_.load(std::memory_order_relaxed) - finishedAt);
    w->meanGapNs += (gap - w->meanGapNs) / 4;
    w->encoder->ClaimBands();
    finishedAt = SteadyNs();
  }
}

eVAV_Status MPEG2VideoEncoderBase::EncodePicture() {
  auto& p = params_;
  int retries = 0;
  int32_t lastQ = 0;
  Reencoding = RestartedAsI = DemotedToP = 0;
  intraField_ = false;
  intraB_ = false;
  int32_t intraByFar = 0;  // of the last B attempt that decided its macroblocks
  // A second field: its intra macroblocks as first decided, and whether it
  // is planned as an I field at a cut.
  int32_t firstIntra = -1;
  bool cut = false;
  codeLess_ = 0;
  coefficientLimit_ = 64;
  skipAll_ = false;
  int32_t previousType = 0;
  // Intra transforms stored from here on belong to this picture.
  ++intraSerial_;
  // The stream's DC precision returns once the picture is done with, kept
  // (reconstruction included) or not.
  struct DcPrecisionBack {
    MPEG2VideoEncoderBase* e;
    ~DcPrecisionBack() {
      if (e->streamDcPrecision_ >= 0) e->DcPrecision = e->streamDcPrecision_;
      e->streamDcPrecision_ = -1;
    }
  } dcPrecisionBack{this};

  for (;;) {
    // Decisions of the previous attempt stand only when it coded this
    // picture as the same type (not after a P picture was restarted as I),
    // and in P and B pictures not once they code less: no macroblock stays
    // intra then (but in a second field planned as an I field or a B
    // picture mostly intra).
    reusePass_ = Reencoding && previousType == PictureCodingType &&
                 (codeLess_ == 0 || PictureCodingType == PictureI || intraField_ || intraB_);
    previousType = PictureCodingType;
    if (PictureCodingType != PictureI) PrepareReferences();
    StartThreadBitstreams();
    EncoderBitWriter& w = bands_[0]->writer;
    const int t = PictureCodingType;
    if ((SequenceHeaderPending || t == PictureI) && !SecondField) {
      PutSequenceHeader(w);
      PutSequenceExtension(w);
      PutSequenceDisplayExtension(w);
      PutUserData(w, 0);
      PutGopHeader(w, p.pictureCount);
    }
    const uint64_t headerBits = w.BitsWritten();
    // Bits in front of the picture up to the end of its start code: the
    // headers, byte-aligned, and the 32-bit start code.
    const int32_t h = static_cast<int32_t>(8 * ((headerBits + 7) / 8) + 32);
    RateControlBeforePicture(h);
    if (DcPrecision < 0 || DcPrecision > 3) SetQuantiser(QuantiserValue);

    const uint32_t counter = p.pictureCount;
    TemporalReference = static_cast<int32_t>(
        (t == PictureB ? counter - 1 : counter + (ClosedGop ? 0 : static_cast<uint32_t>(PendingBCount))) -
        GopStartFrame);
    if (t == PictureI) {
      if (QuantiserValue < 5) p.intraVlcFormat[0] = 1;
      if (QuantiserValue > 15) p.intraVlcFormat[0] = 0;
      IntraVlcFormat = p.intraVlcFormat[0];
    }
    PutPictureHeader(w);
    PutPictureCodingExtension(w);
    if (!SecondField) PutUserData(w, 2);

    const bool field = PictureStructure != StructureFrame;
    // Mostly intra is coded as I only where an I picture fits, at its least,
    // in what the buffer can give this picture: else it stays P and codes
    // less.
    const bool restartable = t == PictureP && !SecondField && !DemotedToP && codeLess_ == 0 && IntraFits();
    restartIntra_ = restartable ? MbCount / (field ? 4 : 2) + 1 : INT32_MAX;
    pictureIntra_.store(0, std::memory_order_relaxed);
    // Deciding every macroblock before coding any costs a little when the
    // picture is kept and saves most of a picture's coding when it is
    // restarted: done unless the last few restartable pictures were all kept.
    decideFirst_ = t == PictureP && (decideFirstMode_ == DecideFirst::Always ||
                                     (decideFirstMode_ == DecideFirst::Adaptive && restartable &&
                                      keptInARow_ < kDecideFirstAfterKept));

    doomBits_ = t == PictureI && stopDoomedIntra_ ? DoomedIntraBits(retries == 0 || lastQ < QuantiserValue)
                                                  : INT64_MAX;
    attemptBits_.store(0, std::memory_order_relaxed);

    // Bands: 1.. on the workers, 0 here.
    if (!RunOnAllThreads(WorkerJob::CodeBand)) return StatusGeneralError;

    if (t == PictureB && !reusePass_) intraByFar = pictureIntra_.load(std::memory_order_relaxed);
    const bool restart = pictureIntra_.load(std::memory_order_relaxed) >= restartIntra_;
    if (restartable) keptInARow_ = restart ? 0 : std::min(keptInARow_ + 1, kDecideFirstAfterKept);
    if (restart) {
      // Mostly intra: coded again as I. The bands may have stopped anywhere,
      // so the temporal predictors stay those of the last P picture.
      RestartAsI();
      retries = 0;
      continue;
    }
    // A second field mostly intra (its scene is not the first field's nor
    // the last frame's) is coded as well as the first field: at its
    // quantiser, with an I field's target. Its decisions stand.
    if (field && t == PictureP && codeLess_ == 0 && !reusePass_ && firstIntra < 0) {
      firstIntra = pictureIntra_.load(std::memory_order_relaxed);
    }
    // A first field mostly intra where no I picture fits (a cut in the
    // reference frame or before this frame, on a tight buffer) is likewise
    // an I field at a cut when its last first P field predicted well: with
    // its intra macroblocks barred it would code less down to every
    // macroblock skipped, the old scene.
    if (field && !SecondField && t == PictureP && !intraField_ && codeLess_ == 0 && firstIntra > MbCount / 4 &&
        lastFirstFieldIntra_ >= 0 && firstIntra > 2 * lastFirstFieldIntra_) {
      intraField_ = cut = true;
    }
    if (field && SecondField && t == PictureP && !intraField_ && codeLess_ == 0 &&
        pictureIntra_.load(std::memory_order_relaxed) > MbCount / 4 && firstFieldQuantiser_ > 0) {
      intraField_ = true;
      cut = lastSecondFieldIntra_ >= 0 && firstIntra > 2 * lastSecondFieldIntra_;
      SetQuantiser(firstFieldQuantiser_);
      retries = 0;
      Reencoding = 1;
      continue;
    }

    // Join: each band's bytes follow the previous band's last byte.
    uint32_t total = 0;
    bool noRoom = false;
    int32_t vote = 0;
    for (int i = 0; i < activeThreads_; ++i) {
      BandContext& b = *bands_[i];
      const uint32_t bytes = b.writer.FlushBits();
      if (b.writer.Overflowed() || bytes > threadShare_) {
        noRoom = true;
        break;
      }
      if (i > 0) std::memmove(outputPosition_ + total, b.writer.BufferStart(), bytes);
      total += bytes;
      vote += b.dctVote;
    }
    if (!noRoom) {
      if (!FramePredFrameDct) p.alternateScan[t - 1] = vote > 0 ? 1 : 0;
      while (total & 3u) outputPosition_[total++] = 0;
    }
    const int64_t bits64 = static_cast<int64_t>(total) * 8;
    const int32_t bits = static_cast<int32_t>(std::min<int64_t>(bits64, 2147483647));
    int32_t target = bits;
    if (p.rateControl == RateConstant) {
      target = RateTarget(RateType());
      if (field) target /= 2;
    } else if (p.rateControl == RateVariable && IntraOnly && restrictedShort_) {
      // Restricted and intra only where no squeeze holds the plan: no
      // picture may take more than the peak brings in a picture's time.
      target = static_cast<int32_t>(BitsPerPicture / 2);
    }
    if (t == PictureI && !noRoom) p.intraVlcFormat[0] = bits > IntraVlcSwitchBits() ? 1 : 0;

    const int32_t q = QuantiserValue;
    const int32_t qPrev = lastQ;
    lastQ = q;
    Reencoding = 0;
    // Restricted and intra only: once coded, the picture's own cost is
    // known, and the plan made with it may call for a larger quantiser (the
    // first picture, or the first after a cut, was planned from other
    // pictures and could otherwise take most of the buffer).
    if (p.rateControl == RateVariable && IntraOnly && codeLess_ == 0 && !noRoom && bits > BitsPerPicture) {
      const double planned = complexity_[PictureI];
      complexity_[PictureI] = static_cast<double>(bits) * q;
      const double squeeze = RestrictedSqueeze(&restrictedShort_);
      complexity_[PictureI] = planned;
      const int32_t wanted = RestrictedQuantiser(PictureI, squeeze);
      if (wanted > q && SetQuantiser(wanted) != q) {
        ++retries;
        Reencoding = 1;
        continue;
      }
      if (restrictedShort_) target = static_cast<int32_t>(BitsPerPicture / 2);
    }
    // The buffer keeps room for the next I frame at its least, both its
    // fields; a field at a cut may take what the next I frame's
    // second field holds there, a P field that can skip every macroblock,
    // so the next I field still fits at its least.
    const int32_t most = cut && intraField_ ? CutFieldBound() : MaxPictureBits;
    const bool overBuffer = noRoom || bits > most;
    // A picture still over twice its target at the largest quantiser and
    // over the bits that enter the buffer in its time drains the buffer: a
    // run of them (noise, intra only) would empty it long before any one
    // picture stops fitting, so it codes less as well. One over twice its
    // target but within its time's bits (a B picture of a flash, coded
    // intra) drains nothing and is kept. So is a whole P or B picture that
    // the buffer carries with room left for the next I picture at its last
    // cost: coding less bars its intra macroblocks and shows its references
    // where they are wrong (a flash right after a cut), and the rate control
    // recovers over the pictures after it. (A B picture coding less with its
    // intra macroblocks, below, is carried so at every step.) An I picture
    // coding less stays its own scene, so a run of intra-only noise still
    // codes less at once, as does the P field of an I frame (intra only in
    // field pictures), and a P or B picture once coding less goes on down
    // the ladder. (Where the rate sets no target, the target is the
    // picture's own bits.)
    const bool carried = t != PictureI && !SecondFieldOfI && !intraField_ && (codeLess_ == 0 || intraB_) &&
                         !overBuffer &&
                         VbvFullness - bits + PictureInterval >= static_cast<double>(Bits[PictureI]);
    const bool overTarget = bits > 2 * static_cast<int64_t>(target);
    const bool drains = bits > PictureInterval && !carried;
    if (overBuffer || (overTarget && (codeLess_ > 0 || retries == 0 || qPrev < q))) {
      if (codeLess_ == 0 && SetQuantiser(q + 1) != q) {
        ++retries;
        Reencoding = 1;
        continue;
      }
      // Beyond the largest quantiser the picture codes less rather than
      // empty the buffer; an I picture stays I, so the GOP keeps its length.
      // A second field planned as an I field stays one while only its target
      // is passed; one the buffer cannot hold codes less as a P field does,
      // leaving the buffer to the pictures after it, unless it is a cut
      // (over twice the intra macroblocks of the last second P field): then
      // it stays an I field down to its DC terms while the buffer holds it,
      // since coding less as a P field ends with every macroblock skipped,
      // the old scene (on grain each step before costs more than the intra
      // field); one the buffer cannot hold even so is said. (Where no second
      // field predicts, as in noise, each is no cut but more of the same.)
      // A B picture mostly intra by far (a flash: no prediction comes within twice intra's
      // cost; noise, and a textured picture neither anchor shows, mostly
      // do) likewise codes less as an I picture does, down to its DC terms
      // and kept there while the buffer holds it: with its intra
      // macroblocks barred it would show the film of its anchors.
      if (t == PictureB && codeLess_ == 0 && intraByFar > MbCount / (field ? 4 : 2)) intraB_ = true;
      if (overBuffer) {
        intraB_ = false;
        if (!cut) intraField_ = false;
      }
      if ((overBuffer || (overTarget && drains)) && CodeLess()) {
        ++retries;
        Reencoding = 1;
        continue;
      }
      if (overBuffer && intraField_ && cut) {
        WarnFieldCut(bits, most);
        intraField_ = false;
        codeLess_ = 0;
        if (CodeLess()) {
          ++retries;
          Reencoding = 1;
          continue;
        }
      }
      // A truncated picture is never emitted.
      if (noRoom) return StatusNoRoom;
    } else if (bits < MinPictureBits) {
      if (retries == 0 || qPrev > q) {
        if (SetQuantiser(q - 1) != q) {
          ++retries;
          Reencoding = 1;
          continue;
        }
      }
      // Stuffing: zero words up to the bound, within the room there is.
      while (static_cast<int64_t>(total) * 8 < MinPictureBits && total + 4 <= outputRoom_) {
        std::memset(outputPosition_ + total, 0, 4);
        total += 4;
      }
    }

    // Keep the picture. One the buffer cannot hold has been coded at the
    // least it can be: said, once.
    if (static_cast<double>(total) * 8 > VbvFullness) {
      WarnBufferBreak(static_cast<int64_t>(total) * 8);
      ++brokenPictures_;
    }
    ++keptPictures_;
    keptBits_ += static_cast<double>(total) * 8;
    keptSeconds_ += (field ? 0.5 : 1.0) / params_.format.frameRate;
    if (PictureCodingType == PictureP) KeepTemporalPredictors();
    // The I band coder leaves the reconstruction to the attempt kept.
    if (PictureCodingType == PictureI && intraLevels_ && reconPlanes_.plane[0] &&
        !RunOnAllThreads(WorkerJob::ReconstructI)) {
      return StatusGeneralError;
    }
    // The least an I picture takes, learnt from one coded DC only (with a
    // margin: the next picture's DC terms may cost more).
    if (PictureCodingType == PictureI && coefficientLimit_ <= 1) {
      intraFloorBits_ = 1.25 * static_cast<double>(total) * 8 * (field ? 2 : 1);
    }
    SequenceHeaderPending = 0;
    Quant[RateType()] = QuantiserValue;
    if (!SecondField) firstFieldQuantiser_ = QuantiserValue;
    if (SecondField && PictureCodingType == PictureP) lastSecondFieldIntra_ = firstIntra;
    if (field && !SecondField && PictureCodingType == PictureP) lastFirstFieldIntra_ = firstIntra;
    outputPosition_ += total;
    outputRoom_ -= total;
    bytesThisFrame_ += total;
    RateControlAfterPicture(static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(total) * 8, 2147483647)));
    return StatusSuccess;
  }
}

}  // namespace VAV
