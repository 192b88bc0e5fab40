// The MPEG-2 video encoder: planar 4:2:0 / 4:2:2 pictures in, an MPEG-2 video
// elementary stream out, one coded picture per call at most. Pictures are
// coded in bands of macroblock rows, band 0 on the caller's thread and band i
// on worker thread i.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "vav/base_codec.h"
#include "vav/media_data.h"
#include "vav/memory_allocator.h"
#include "vav/sys_sync.h"
#include "vav/video_data.h"
#include "vav/video_processing.h"
#include "video_encoder/bit_writer.h"
#include "video_encoder/mpeg2_tables.h"
#include "video_encoder/stravenne_params.h"
#include "vk/video.h"

namespace VAV {

class MPEG2VideoEncoderBase;

enum PictureType : int32_t { PictureI = 1, PictureP = 2, PictureB = 3 };
enum PictureStructureCode : int32_t { StructureTop = 1, StructureBottom = 2, StructureFrame = 3 };

// Search ranges and f_codes of one picture distance: [direction][h, v],
// direction 0 forward, 1 backward.
struct MotionRangeRecord {
  int32_t fcode[2][2];
  int32_t range[2][2];
};

// What the coders know of one macroblock; kept from picture to picture.
struct MacroblockInfo {
  int32_t type;        // 0 skipped, 1 intra, 8 forward, 4 backward, 12 both
  int32_t dctType;     // 0 frame, 1 field
  int32_t motionType;  // 2 one vector per direction, 1 two
  int32_t intraActivity;
  int32_t vectors[2][2][2];     // PMV[r][s][t] after the macroblock
  int32_t scaledP[2][2];        // first and second forward vector x 256 / M
  uint8_t fieldSelect2[2][2];   // [r][s] for two-vector prediction
  uint8_t fieldSelect1[2];      // [s] for one-vector prediction
};

// Macroblocks with a vector of one direction that is not zero, and of those
// the ones near the edge of the search range and beyond its half.
struct RangeUse {
  int32_t vectors, nearEdge, beyondHalf;
};

// Storage in blocks of whole large pages (AllocateBlock), for working arrays
// touched soon after they are made: one fault per large page, and a release
// at once (an array touched over some 33 small pages was invalidated a page
// at a time on release: ~3 ms an array at shutdown on a virtual machine).
// Small arrays (small pictures) stay on the heap.
inline void* AllocateWorkingBlock(uint64_t bytes) {
  return AllocateBlock(bytes < 65536 ? bytes : std::max<uint64_t>(bytes, LargePageSize));
}

template <class T>
struct LargePageAllocator {
  using value_type = T;
  LargePageAllocator() = default;
  template <class U>
  LargePageAllocator(const LargePageAllocator<U>&) {}
  T* allocate(size_t n) {
    void* block = AllocateWorkingBlock(static_cast<uint64_t>(n) * sizeof(T));
    if (!block) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* block, size_t) { FreeBlock(block); }
  bool operator==(const LargePageAllocator&) const { return true; }
};

// Per-thread state of one band.
struct BandContext {
  EncoderBitWriter writer;
  alignas(32) int16_t coefficients[12 * 64];
  alignas(32) int16_t residual[2][768];
  int32_t pmv[2][2][2];
  int32_t startRow;        // first luma row of the band in frame rows
  int32_t intraCount;      // intra macroblocks in the band's picture
  int32_t dctVote;         // + field DCT, - frame DCT
  bool completed;          // the band coder ran to its end this picture
  RangeUse rangeUse[2][2];  // [field][direction] of the band's rows, last coded
};

// Result of one motion search: the vector in half samples and its
// half-sample mode (kHalfX when x is odd, kHalfY when y is odd).
struct MotionVectorInfo {
  int32_t x, y;
  int32_t half;
};

// One reference picture or field as the searches and predictions read it:
// plane origins (a field's first line) and row strides.
struct RefSet {
  const uint8_t* plane[3];
  ptrdiff_t stride[2];  // luma, chroma
};

// What a search needs to know of the block it places.
struct SearchRequest {
  const uint8_t* ref;       // reference luma plane origin
  ptrdiff_t refStride;
  const uint8_t* cur;       // the block in the source
  ptrdiff_t curStride;
  int32_t bx, by;           // block position in the reference plane
  int32_t height;           // 16 or 8
  const int32_t* curSums;   // sums of the block's 8x8 source blocks
  int32_t left, right, top, bottom;  // window, samples relative to the block
  const int32_t* predictors[3];      // (x, y) half samples
  bool fieldOfFrame;        // predictors are frame vectors of a field search
  int32_t mbX, mbY;         // macroblock position, samples (method 3 choice)
  int32_t referenceIndex;   // 0 first reference passed, 1 second
  int32_t parity;           // of the field coded (0 for frame pictures)
};

struct SearchResult {
  MotionVectorInfo mv;
  int32_t cost;
  int32_t var[4];
  int32_t mean[4];
  int32_t fieldSelect;
};

// One candidate coding of a macroblock.
struct MacroblockCandidate {
  int32_t type, dctType, motionType;
  int32_t cost;
  int32_t var[4], mean[4];
  int32_t vec[2][2][2];  // [part r][direction s][x, y], field units for two-vector parts
  int32_t select[2][2];  // field select [r][s]
};

// What the decision for one P macroblock chose, kept until it is coded.
struct MacroblockDecision {
  MacroblockCandidate best;
  bool skip;      // skipped without coding a candidate
  bool lumaHeld;  // the band's residual[1] still holds best's luminance error
};

struct WorkerRecord {
  int32_t index;  // 1..threads-1
  MPEG2VideoEncoderBase* encoder;
  SysEvent start;
  SysThread thread;
  bool launched = false;  // handed to the thread that starts the workers
  // Set before the worker's last `given` change: the worker ends when it
  // sees the change, polling or woken, without waiting out its poll.
  std::atomic<bool> quit{false};
  // Jobs given and jobs taken, counted. A worker polls `given` for a short
  // while before sleeping on its start event: waking a sleeping thread can
  // take milliseconds. The event stays the way to sleep, so it may be found
  // set for a job already seen here.
  std::atomic<uint32_t> given{0};
  std::atomic<uint32_t> finished{0};
  // The worker's own running mean of the time from finishing one job to
  // the next job's start, in nanoseconds: it sets how long the worker polls.
  int64_t meanGapNs = 0;
};

// Plane addresses of one picture (or field).
struct PlaneSet {
  uint8_t* plane[3];
};

class MPEG2VideoEncoderBase : public VideoEncoder {
  VAV_IDENTITY(MPEG2VideoEncoderBase, VideoEncoder)

 public:
  MPEG2VideoEncoderBase();
  ~MPEG2VideoEncoderBase() override;

  eVAV_Status Setup(BaseCodecParams* params) override;
  eVAV_Status ProcessFrame(MediaData* in, MediaData* out) override;
  eVAV_Status ReportParams(BaseCodecParams* params) override;
  eVAV_Status Shutdown() override;
  eVAV_Status ResetState() override { return ChangeParams(nullptr); }
  eVAV_Status ChangeParams(BaseCodecParams* params) override { return Setup(params); }
  virtual eVAV_Status ChangeBitRate(int32_t bitRate);
  // The rate ChangeBitRate(bitRate) codes with `p` and the mode it codes it
  // in: none asked gives unrestricted coding at a rate the picture size
  // suggests; unrestricted coding carries its level's most; no rate above it.
  static int32_t HeaderBitRate(const StravenneParams& p, int32_t bitRate, int32_t* mode);

  // ---- rate control ----
  int32_t SetQuantiser(int32_t q);
  // The quantiser value, scale type and code SetQuantiser(q) moves to;
  // false when it keeps the present one.
  bool QuantiserFor(int32_t q, int32_t* value, int32_t* type, int32_t* code) const;
  // A type's constant-rate target for the picture being coded, in frame bits.
  int32_t RateTarget(int32_t t) const;
  // The bits past which an I attempt is coded again whatever its remaining
  // macroblocks hold (INT64_MAX when none is sure); `overTwiceTarget` when
  // twice the target counts.
  int64_t DoomedIntraBits(bool overTwiceTarget) const;
  // An I picture of more bits than this takes the intra VLC format 1 next.
  int32_t IntraVlcSwitchBits() const { return PictureStructure != StructureFrame ? MbCount * 64 : MbCount * 128; }
  int32_t LookupQuantiser(int32_t q) const;
  int32_t RateControlBeforePicture(int32_t headerBits);
  void RateControlAfterPicture(int32_t bits);

  // ---- headers (thread 0's writer, or any writer in tests) ----
  void PutSequenceHeader(EncoderBitWriter& w) const;
  void PutSequenceExtension(EncoderBitWriter& w) const;
  void PutSequenceDisplayExtension(EncoderBitWriter& w) const;
  void PutUserData(EncoderBitWriter& w, int kind) const;
  void PutGopHeader(EncoderBitWriter& w, uint32_t pictureCount) const;
  void PutPictureHeader(EncoderBitWriter& w) const;
  void PutPictureCodingExtension(EncoderBitWriter& w) const;
  static void PutSequenceEnd(EncoderBitWriter& w);
  uint32_t TimeCode(uint32_t count) const;

  // ---- slice and macroblock layer ----
  void PutSliceHeader(int mbRow, BandContext& band) const;
  static void PutAddressIncrement(int increment, BandContext& band);
  static void PutMotionComponent(int delta, int fcode, BandContext& band);
  void PutSingleMotionVector(BandContext& band, const MacroblockInfo& mb, const int32_t vector[2],
                             int direction) const;
  void PutDualMotionVectors(BandContext& band, const MacroblockInfo& mb, const int32_t first[2],
                            const int32_t second[2], int direction) const;
  // Both code every non-zero level of the block (raster order). The intra
  // form codes `dc` as the DC level and never reads coefficients[0], so a
  // caller may store the DC after the call (a store just before would stall
  // the wide loads of the level scan).
  void PutIntraBlock(const int16_t* coefficients, int dc, int32_t& dcPredictor, const mpeg2::VlcCode* dcTable,
                     BandContext& band) const;
  void PutInterBlock(const int16_t* coefficients, BandContext& band) const;
  // The non-intra blocks k of a macroblock whose counts[k] is not 0, block k
  // at coefficients + 64 k, in one pass of the writer.
  void PutInterBlocks(const int16_t* coefficients, const int32_t counts[12], BandContext& band) const;
  // The intra blocks of one macroblock: block b's DC level dcs[b] against
  // the predictor of its plane, then its AC levels (raster order, coefficient
  // 0 not read; none read when acCounts[b] is 0), all in one pass of the
  // writer.
  void PutIntraBlocks(const int16_t* levels, const int32_t* dcs, const int32_t* acCounts, int count,
                      int32_t dcPredictors[3], BandContext& band) const;
  // The code word of every (run, level) a block can hold with |level| < 64,
  // for both coefficient tables: (code << 5) | length, the escape where the
  // table has none, so the block writers look up without a bounds test on
  // the run. False when a table does not build.
  struct RunLevelWords {
    uint32_t word[2][64][128];  // [table][run][level + 64]
  };
  static bool BuildRunLevelWords(RunLevelWords* out);

  // ---- picture coding ----
  void EncodeBandI(int band);
  void EncodeBandP(int band);
  void EncodeBandB(int band);
  void EncodeMacroblock(int band, int mbIndex, const PlaneSet& source, int32_t dcPredictors[3],
                        const PlaneSet& reconstruction);
  // Reconstructs the band's rows of the intra picture just kept from the
  // levels its coding left in intraLevels_.
  void ReconstructBandI(int band);
  // Motion search over the request's window; answers the cost (sum of the
  // prediction-error variances of the 8x8 blocks at the chosen vector). With
  // `bestCost`, the result is written only when strictly cheaper than it.
  int32_t MotionSearch(const SearchRequest& request, SearchResult* result, int32_t* bestCost) const;
  // How macroblocks [first, end) of mbInfo_ used one direction of one
  // search range record; the bands count their own rows as they end.
  RangeUse CountRangeUse(int distanceIndex, int direction, int first, int end) const;
  // Adapts one direction of one search range record from how the picture
  // just coded used it.
  void AdaptSearchRange(int distanceIndex, int direction, const RangeUse& use);
  // Transforms and quantises the candidate's residual (band.residual[0]);
  // fills one non-zero count per block; answers the coded block pattern.
  // Transforms and quantises the prediction error in `residual` (one of the
  // band's two buffers) into the band's coefficients.
  int32_t QuantiseResidualBlocks(BandContext& band, const MacroblockCandidate& candidate, const int16_t* residual,
                                 int32_t counts[12]) const;

  // The body of each extra thread: codes band `index` whenever its start
  // event is set, until its quit event is set.
  static uint32_t SliceWorkerProc(void* worker);

  // ---- state, read by tests and the codec wrapper ----
  const StravenneParams& Params() const { return params_; }
  StravenneParams& MutableParams() { return params_; }
  // The last set-up's conformance outcome: why it refused the settings, or
  // what it could not keep as asked.
  const ConformanceReport& SetupReport() const { return setupReport_; }
  int32_t ActiveThreads() const { return activeThreads_; }
  int32_t BandStartRow(int band) const { return bands_[band]->startRow; }
  // When a P band decides all its macroblocks before coding any (so a picture
  // restarted as I has coded nothing in vain): while P pictures are being
  // restarted (the default), never or always. The stream is the same either
  // way.
  enum class DecideFirst { Adaptive, Never, Always };
  void SetDecideFirst(DecideFirst mode) { decideFirstMode_ = mode; }
  // Whether an I attempt sure to be coded again stops coding early (the
  // default), and how many bands have stopped so; the stream is the same.
  void SetStopDoomedIntra(bool on) { stopDoomedIntra_ = on; }
  int32_t DoomedIntraStops() const { return doomedIntraStops_.load(std::memory_order_relaxed); }
  // Set once a set-up's stream had to keep a picture its buffer cannot hold
  // even coded at the least it can be: names that picture and the rate.
  // Answered once (then empty), so a caller says it once.
  const char* TakeBufferWarning() {
    if (!bufferWarningPending_) return "";
    bufferWarningPending_ = false;
    return bufferWarning_;
  }
  // Once a picture of this set-up's stream broke its buffer: how many did,
  // of how many, and the rate the stream carries against its header's, for
  // the caller to say at the stream's end. Empty while every picture held.
  std::string BufferSummary() const;
  // Copies the newest reference reconstruction (Y, then Cb, then Cr, each
  // plane in its padded size) into `frame`; what a decoder holds after the
  // last I or P picture.
  eVAV_Status ReadReconstruction(std::vector<uint8_t>* frame);

  // The conformance steps of a set-up, on a copy of the parameters: the
  // frame rate's code (the rate becomes the code's exact one), the profile
  // and level check with its notes (the frame rate's first), the coding flags
  // normalised, and the bit rate within what the pictures can use.
  // StatusInvalidSettings where the set-up would refuse the settings.
  static eVAV_Status ConformParams(StravenneParams& p, ConformanceReport& report, int32_t* frameRateCode,
                                   int32_t* extN, int32_t* extD);
  // The bit rate the headers of a stream set up with `params` carry, for a
  // caller that must state it before the set-up (an output media type); the
  // rate asked where the set-up would refuse the settings.
  static int32_t StreamBitRate(const StravenneParams& params);

  // Found codes (public for tests).
  static int32_t FindAspectRatioCode(int32_t& x, int32_t& y, int32_t width, int32_t height);
  static eVAV_Status FindFrameRateCode(double rate, bool mpeg1, int32_t* code, int32_t* extN,
                                       int32_t* extD);

  // Picture in progress.
  int32_t PictureCodingType = PictureI;
  int32_t DcPrecision = -1;

  // Geometry.
  int32_t MbWidth = 0, MbHeight = 0, MbCount = 0;
  int32_t LumaWidth = 0, ChromaWidth = 0, LumaHeight = 0, ChromaHeight = 0;
  uint32_t LumaSize = 0, ChromaSize = 0, FrameSize = 0;
  int32_t AspectRatioCode = 1, FrameRateCode = 3, FrameRateExtN = 0, FrameRateExtD = 0;

  // Picture-level syntax values.
  int32_t PictureStructure = StructureFrame;
  int32_t TopFieldFirst = 0;
  int32_t RepeatFirstField = 0;
  int32_t SecondFieldOfI = 0;
  int32_t TemporalReference = 0;
  int32_t ClosedGop = 1;
  std::vector<MotionRangeRecord> MotionRangeTable;
  const MotionRangeRecord* CurrentMotionRange = nullptr;
  int32_t FramePredFrameDct = 0, HeaderFramePredFrameDct = 0, IntraVlcFormat = 0, AlternateScan = 0;

  // Rate control.
  int32_t VbvDelay = 0;
  int32_t MaxPictureBits = 0, MinPictureBits = 0;
  double VbvFullness = 0, PictureInterval = 0, PendingInterval = 0, BitsPerPicture = 0;
  int32_t Quant[4] = {0, 0, 0, 0};  // indexed by picture type 1..3
  int32_t Bits[4] = {0, 0, 0, 0};
  int32_t PrevQuant[4] = {0, 0, 0, 0};
  double TargetBits[4] = {0, 0, 0, 0};
  int32_t QuantiserValue = -1, QScaleType = 0, QuantiserScaleCode = 1, LastQuantiserValue = 0;
  int32_t Reencoding = 0, RestartedAsI = 0, DemotedToP = 0;
  double Deviation = 0;
  // A second field whose prediction failed (mostly intra: a cut between
  // the fields) is planned as an I field: the first field's quantiser, an I
  // field's target, counted with the I pictures by the rate control.
  bool intraField_ = false;
  // The intra macroblocks, as first decided, of the last second field kept
  // as a P field (-1 before any): a second field is at a cut where it has
  // over twice as many, not where none predicts (noise). B fields, which
  // average two references, do not say.
  int32_t lastSecondFieldIntra_ = -1;
  // The same of the last first field kept as a P field.
  int32_t lastFirstFieldIntra_ = -1;
  int32_t firstFieldQuantiser_ = 0;
  // A B picture mostly intra by far (a flash): neither anchor shows it, so
  // it codes less as an I picture does, keeping its intra macroblocks,
  // while the buffer holds it.
  bool intraB_ = false;
  // The picture type the rate control plans the current picture as.
  int32_t RateType() const { return intraField_ ? int32_t{PictureI} : PictureCodingType; }

  // Sequence state.
  int32_t IntraOnly = 0;
  int32_t BIndex = 0;
  uint32_t GopStartFrame = 0, PrevGopStartFrame = 0;
  int32_t SequenceHeaderPending = 1;
  int32_t BottomField = 0, SecondField = 0;
  int32_t BlocksPerMb = 6;
  int32_t ChromaMbHeight = 8, ChromaMbWidth = 8, ChromaBlockStride = 16, ChromaFieldShift = 0;

  // Reorder buffer.
  int32_t InputRingSize = 0, RingReadIndex = 0, PendingBCount = 0, BufferedCount = -1, GopRemaining = 0;

 private:
  ConformanceReport setupReport_;
  // What the workers run when started: a band of the current picture, a
  // strip of rows of the input copy, or the reconstruction of a band of the
  // intra picture kept.
  enum class WorkerJob { CodeBand, CopyRows, ReconstructI };
  // Runs `job` for index 0 here and 1.. on the workers, back when all are
  // done; false when one could not run it to its end.
  bool RunOnAllThreads(WorkerJob job);
  void RunJob(int index);
  // Codes unclaimed bands of the current job until none is left.
  void ClaimBands();
  void RunBand(int band);
  void CopyRows(int strip);

  eVAV_Status EncodeWithReorder(VideoData* input, MediaData* output, double* start, double* end);
  eVAV_Status EncodeFrame(const PlaneSet& picture, int32_t codingType, MediaData* output);
  eVAV_Status EncodePicture();
  void RestartAsI();
  void StartThreadBitstreams();
  bool HasRoomFor(const MediaData* output) const;
  // Appends sequence_end_code to the output when 4 bytes are free; the next
  // picture then opens a new sequence.
  bool AppendSequenceEnd(MediaData* out);
  // Whether a call with or without an input picture codes one.
  bool WouldCode(bool withInput) const;
  // What a picture refused after coding must not leave changed: rate
  // control, the GOP and ring counters, the reference sets and the coding
  // flags the parameters carry from picture to picture.
  struct LoopState {
    StravenneParams params;
    int32_t vbvDelay, maxBits, minBits;
    double fullness, interval, pending, deviation;
    int32_t quant[4], bits[4], prevQuant[4];
    double complexity[4];
    int32_t quantiserValue, qScaleType, quantiserScaleCode, lastQuantiserValue, dcPrecision;
    int32_t bIndex, sequenceHeaderPending, closedGop;
    uint32_t gopStart, prevGopStart;
    int32_t ringRead, pendingB, buffered, gopRemaining;
    int forwardSet, backwardSet;
  };
  void SaveLoopState(LoopState* s) const;
  void RestoreLoopState(const LoopState& s);
  eVAV_Status CopyPicture(const VideoData* input, uint8_t* frame);
  // The copy CopyRows strips run: checked planes of the input and the slot.
  struct RowCopy {
    const PlaneLayout* from[3];
    uint8_t* to[3];
    int32_t width[3], height[3];  // present in the input
  };
  RowCopy rowCopy_{};
  WorkerJob workerJob_ = WorkerJob::CodeBand;
  // A picture copy waits to run with the next bands (each thread copies its
  // strip, the rows of its band, then codes its band: one start and one join
  // for both, also when the picture coded is the copy itself), unless no
  // picture is coded before the caller's buffer is given back (FinishCopy).
  bool copyPending_ = false;
  bool copyWithBands_ = false;
  eVAV_Status FinishCopy();
  // The pending copy's source planes when they are laid exactly as a slot
  // (no padding to add): a picture coded in the call that gives it is read
  // where it lies and never copied.
  bool SourceLaidAsSlot(PlaneSet* planes) const;
  // Converts a picture of another layout or size into convertedInput_.
  eVAV_Status ConvertInput(const VideoData* input);
  eVAV_Status PinBuffers();
  void UnpinBuffers();
  eVAV_Status BuildThreads(int32_t threads);
  void StopThreads();
  void ReleaseMemory();
  PlaneSet SlotPlanes(int slot) const;
  PlaneSet RefPlanes(int set) const;
  // Marks reference set `set` in use; a set first used by a picture that
  // does not write it whole is filled mid-grey.
  void SetUsed(int set, bool writtenWhole);
  int RingIndex(int64_t i) const;
  void SetBlockGeometry(int lumaStride, int chromaStride);
  void BandRowRange(int band, int* first, int* end) const;

  // ---- intra blocks ----
  void PutIntraHeader(BandContext& band, const MacroblockInfo& info) const;
  // Quantises a macroblock's block transforms into `levels` (may be the
  // same array) and writes them; bit b of the answer is set when a decoder
  // reconstructs block b flat.
  uint32_t PutIntraLevels(const int16_t* transforms, int16_t* levels, int32_t dcPredictors[3],
                          BandContext& band) const;
  void ReconstructIntraBlock(const int16_t* levels, bool flat, uint8_t* dst, ptrdiff_t stride) const;

  // ---- motion-compensated coding (P and B) ----
  struct MbPosition;
  void PrepareReferences();
  // Leaves the whole prediction error of `c` in a band buffer and answers
  // it: only the chrominance when residual[1] already holds c's luminance
  // error (`lumaHeld`), which a decision computed.
  const int16_t* PredictionError(BandContext& band, const MbPosition& m, const MacroblockCandidate& c,
                                 bool lumaHeld) const;
  void PredictMacroblock(const MbPosition& m, const MacroblockCandidate& c, int planes, bool reconstruct,
                         int16_t* residual) const;
  void SearchOneVector(BandContext& band, const MbPosition& m, int direction, const int32_t* sums,
                       MacroblockCandidate* out) const;
  void SearchTwoVectors(BandContext& band, const MbPosition& m, int direction, const int32_t* frameSums,
                        const int32_t* fieldSums, MacroblockCandidate* out) const;
  void TakeErrorStats(BandContext& band, const MbPosition& m, MacroblockCandidate* c, int rule) const;
  void PutCodedBlocks(BandContext& band, int32_t pattern, const int32_t counts[12]) const;
  void PutMotionHeader(BandContext& band, const MacroblockCandidate& c, int32_t pattern, int pictureIndex) const;
  void ReconstructInter(BandContext& band, const MbPosition& m, const MacroblockCandidate& c,
                        const int32_t counts[12]);
  void CodeIntraMacroblock(int bandIndex, const MbPosition& m, int32_t dc[3], int* lastIntraColumn,
                           bool reconstruct);
  MbPosition Position(int x, int y, int first) const;
  struct SourceStats {
    int32_t frameSums[4], fieldSums[4];
    int32_t activity, fieldActivity;
  };
  void MeasureSource(const MbPosition& m, SourceStats* out) const;
  MacroblockCandidate StoredCandidate(BandContext& band, const MbPosition& m, const MacroblockInfo& info) const;
  void StartRow(BandContext& band, int y, int32_t dc[3]) const;
  // P macroblocks in two steps: the choice (which counts intra macroblocks),
  // then the coding of that choice along a row.
  struct RowCoding;
  void DecideP(BandContext& band, const MbPosition& m, MacroblockDecision* d);
  void FollowDecision(BandContext& band, const MbPosition& m, const MacroblockDecision& d);
  void CodeP(int bandIndex, const MbPosition& m, const MacroblockDecision& d, RowCoding* row);
  // The vectors of the P picture (or field) just kept become the temporal
  // predictors of the next pictures, scaled to one picture distance.
  void KeepTemporalPredictors();
  bool TwoVectorsEnabled() const;

  StravenneParams params_;
  bool initialised_ = false;

  // Memory: two reference frames in one block, the input ring in another.
  BlockId frameAreaBlock_ = 0;
  uint8_t* frameArea_ = nullptr;
  BlockId ringBlock_ = 0;
  uint8_t* ring_ = nullptr;
  std::vector<double> ringTimes_;
  std::vector<int32_t> ringFieldOrder_;  // field structure of each slot's picture
  int32_t fieldOrder_ = 3;               // of the picture being coded
  BlockId copyBlock_ = 0;
  uint8_t* copyArea_ = nullptr;
  std::unique_ptr<VideoProcessing> InputConverter;  // created on first need
  VideoData convertedInput_;                         // its output, in the encoder's format and size
  int forwardSet_ = 0, backwardSet_ = 1;
  bool setFilled_[2] = {false, false};  // written or filled since the frame area was made
  // Builds with AddressSanitizer keep each reference plane in an allocation
  // of its exact size, so a prediction read outside a plane is caught.
  std::unique_ptr<uint8_t[]> exactPlanes_[2][3];
  uint32_t slotStride_ = 0;  // bytes per ring slot / frame area entry

  // Picture being coded.
  PlaneSet currentPlanes_{};
  PlaneSet reconPlanes_{};
  int32_t codedHeight_ = 0;   // rows of the picture (field) being coded
  int32_t lumaStride_ = 0, chromaStride_ = 0;
  int32_t mbInfoOffset_ = 0;  // first MacroblockInfo of the field
  int32_t blockOffsetFrame_[12] = {}, blockOffsetField_[12] = {};
  int32_t blockStrideFrame_[12] = {}, blockStrideField_[12] = {};
  // Residual-buffer block positions and strides (16-bit values), frame and
  // field arrangement.
  int32_t bufOffset_[2][12] = {}, bufStride_[2][12] = {};
  // References of the picture being coded: [direction][reference index]
  // (field pictures: index 0 the same parity, 1 the opposite; frame pictures:
  // index 0 the frame), and for frame pictures the fields [direction][parity].
  RefSet refs_[2][2] = {};
  RefSet fieldRefs_[2][2] = {};
  bool reusePass_ = false;  // the picture is coded again: first-pass decisions stand
  // Coding less than the largest quantiser leaves, for a picture the buffer
  // cannot hold even so: codeLess_ counts the steps taken for the picture
  // being coded (0: everything coded). Each block keeps its first
  // coefficientLimit_ coefficients in scan order (an intra block at least its
  // DC); in P and B pictures no macroblock is coded intra from the first step
  // on, and at the last step every macroblock is skipped (or coded with the
  // zero vector and nothing else where it cannot be skipped); a second field
  // planned as an I field (intraField_) and a B picture mostly intra
  // (intraB_) code less as an I picture does.
  int32_t codeLess_ = 0;
  int32_t coefficientLimit_ = 64;
  bool skipAll_ = false;
  // Bits an I picture takes at its least (DC only at the largest quantiser),
  // kept free for the next one; measured once an I picture was coded so.
  double intraFloorBits_ = 0;
  // The stream's intra_dc_precision while the last step codes an I picture
  // at 8 bits (-1: not lowered).
  int32_t streamDcPrecision_ = -1;
  // A picture kept beyond the buffer: said once per set-up.
  char bufferWarning_[192] = {};
  bool bufferWarned_ = false, bufferWarningPending_ = false;
  // A field at a cut that the buffer could not hold as an intra field even
  // at its least, coded less as a P field: said once per set-up.
  bool fieldCutWarned_ = false;
  // Since set-up: pictures kept (a field counts one), those the buffer could
  // not hold, their bits and the seconds they are shown.
  int64_t keptPictures_ = 0, brokenPictures_ = 0;
  double keptBits_ = 0, keptSeconds_ = 0;
  bool CodeLess();
  // Whether an I picture here fits the bound of the picture being coded
  // even at its least.
  bool IntraFits() const;
  void WarnBufferBreak(int64_t bits);
  void WarnFieldCut(int64_t bits, int32_t most);
  // The most a field at a cut, planned as an I field, may take.
  int32_t CutFieldBound() const;
  // Zeroes a block's levels from scan position `firstPosition` on; the count of
  // non-zero levels left at raster index `countFrom` and after.
  int TruncateLevels(int16_t* levels, int firstPosition, int countFrom) const;
  double IntraReserve() const;
  // Pictures coded after the current one and before the next I picture.
  int32_t PicturesBeforeNextIntra() const;
  // "Bitrate restricted": bits (of a frame) times quantiser of the last
  // picture of each type, 0 before the first. From them the quantisers are
  // planned up to and with the next I picture: the fixed ones while the peak
  // rate carries them, raised together (B and P pictures more than I) while
  // it does not.
  double complexity_[4] = {0, 0, 0, 0};
  // Whether even the most squeeze leaves the plan short: intra-only
  // pictures then code less down to the peak's share.
  bool restrictedShort_ = false;
  // The least squeeze that holds the plan; `short_` says whether even the
  // most does not.
  double RestrictedSqueeze(bool* short_ = nullptr) const;
  int32_t RestrictedQuantiser(int32_t t, double squeeze) const;
  // Intra macroblocks of the P picture being coded (of a B picture: those
  // intra by far, see EncodeBandB), summed over the bands as their rows
  // end. From restartIntra_ on, the picture is coded again as I whatever its
  // other macroblocks hold, so every band stops there.
  std::atomic<int32_t> pictureIntra_{0};
  int32_t restartIntra_ = 0;
  // The I attempt being coded is coded again once its bands' bits pass
  // doomBits_, so every band stops coding there; each band adds its bits to
  // attemptBits_ as its rows end.
  int64_t doomBits_ = INT64_MAX;
  std::atomic<int64_t> attemptBits_{0};
  bool stopDoomedIntra_ = true;
  std::atomic<int32_t> doomedIntraStops_{0};
  // The P picture being coded decides before it codes (decisions_ holds the
  // choices, one per macroblock); chosen per picture from decideFirstMode_
  // and the restartable P pictures kept since the last restart.
  bool decideFirst_ = false;
  static constexpr int32_t kDecideFirstAfterKept = 16;
  int32_t keptInARow_ = 0;
  DecideFirst decideFirstMode_ = DecideFirst::Adaptive;
  // Not cleared: a band codes only the macroblocks its decision pass wrote.
  std::unique_ptr<MacroblockDecision[], BlockDeleter> decisions_;

  // Output.
  uint8_t* outputPosition_ = nullptr;
  uint32_t outputRoom_ = 0;
  uint32_t bytesThisFrame_ = 0;
  uint32_t threadShare_ = 0;

  // Coding resources.
  // In large pages: cleared at set-up, where a fault per small page cost
  // milliseconds before the first picture.
  std::vector<MacroblockInfo, LargePageAllocator<MacroblockInfo>> mbInfo_;
  // Intra macroblocks: the forward transform of every block coded intra,
  // stamped per macroblock with the picture (intraSerial_, one per
  // EncodePicture) and the dct_type it was made for, so another attempt at
  // the same picture (another quantiser, a P picture restarted as I) reuses
  // it. For I pictures also the levels of the latest attempt and, per
  // macroblock, its blocks reconstructed flat (bit b): the reconstruction is
  // made once, from the attempt kept. Empty when set-up found no memory for
  // them; each attempt then does all of it.
  std::unique_ptr<int16_t[], BlockDeleter> intraTransforms_;
  std::unique_ptr<uint64_t[]> intraStamp_;  // serial * 2 + dct_type, 0: none
  uint64_t intraSerial_ = 0;
  std::unique_ptr<int16_t[], BlockDeleter> intraLevels_;
  std::unique_ptr<uint16_t[]> intraFlat_;
  // The stored transform of macroblock `mbIndex` for its dct_type, made now
  // unless an earlier attempt at this picture left it.
  const int16_t* IntraTransforms(int mbIndex, const PlaneSet& source, int dctType);
  float intraReciprocals_[64] = {};
  uint8_t intraMatrix8_[64] = {};
  uint8_t nonIntraMatrix8_[64] = {};
  float nonIntraReciprocals_[64] = {};
  bool customNonIntra_ = false;
  // Per quantiser scale 1..112: the non-intra quantiser's zero range, for
  // the transform's zero-block test.
  vk::FdctZeroLimits zeroLimits_[113] = {};
  RunLevelWords* vlcWords_ = nullptr;
  bool sequenceOpen_ = false;  // pictures went out since the last sequence end
  std::vector<std::vector<uint8_t>> ringUserData_;  // user data given with each slot's picture
  int storedSlot_ = -1;  // the slot this call's input went into
  int codedSlot_ = -1;   // the slot this call coded
  std::vector<uint8_t> titleUserData_;
  std::vector<uint8_t> pendingUserData_;
  const std::vector<uint8_t>* pictureUserData_ = nullptr;

  // Threads: records allocated vs. used for the current settings.
  std::vector<BandContext*> bands_;
  std::vector<WorkerRecord*> workers_;
  // Starts the workers' threads while set-up returns and the first picture
  // is coded: creating one took most of a millisecond here, and a picture
  // needs none of them (its bands go to whichever thread claims them).
  std::thread starter_;
  int32_t activeThreads_ = 1;
  uint32_t jobCount_ = 0;  // jobs given to the workers so far
  std::atomic<int64_t> jobStartNs_{0};  // steady-clock time the last job was given
  int64_t meanJoinWaitNs_ = 0;  // running mean of the caller's wait for the last bands of a job
  // The bands of a job go to whichever thread claims them first, so a worker
  // that wakes late holds no band back; the thread finishing the last band
  // sets bandsDoneEvent_ for the caller.
  std::atomic<int32_t> nextBand_{0};
  std::atomic<int32_t> bandsDone_{0};
  SysEvent bandsDoneEvent_{};
  int32_t bandRows_[65] = {};
};

// The codec the filter creates: a thin wrapper owning the encoder.
class MPEG2VideoEncoder : public VideoEncoder {
  VAV_IDENTITY(MPEG2VideoEncoder, VideoEncoder)

 public:
  MPEG2VideoEncoder();
  ~MPEG2VideoEncoder() override;

  eVAV_Status Setup(BaseCodecParams* params) override { return BaseCodec::Setup(params); }
  eVAV_Status ProcessFrame(MediaData* in, MediaData* out) override;
  eVAV_Status ReportParams(BaseCodecParams* params) override;
  eVAV_Status Shutdown() override;
  eVAV_Status ResetState() override;
  eVAV_Status ChangeParams(BaseCodecParams* params) override;
  virtual eVAV_Status SetupWithDcPrecision(BaseCodecParams* params, int32_t dcPrecision);

  MPEG2VideoEncoderBase* Encoder() { return encoder_; }

 private:
  MPEG2VideoEncoderBase* encoder_ = nullptr;
};

// Creates an encoder; nullptr when memory runs out.
MPEG2VideoEncoder* CreateMPEG2VideoEncoder();
// Bytes of one planar picture of the parameters' size and colour format.
uint32_t FrameSizeFromParams(const VideoEncoderParams& params);

}  // namespace VAV
