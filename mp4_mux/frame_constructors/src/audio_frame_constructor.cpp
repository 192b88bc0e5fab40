/*
 * Cuts buffered audio input into output frames by four policies: one frame per committed unit,
 * everything buffered at once, one frame per input record, or units gathered until a minimum
 * duration has passed. The cutters work from the records of the previous and latest input, and all
 * but the per-record one first parse an audio header, once, to fix where the first frame starts.
 * Bytes between parseOffset_ and writeOffset_ are still to be cut, and a cut moves parseOffset_
 * forward. Without a frame to give, a cutter asks for more data, or reports the stream finished
 * once endOfStream_ is set.
 */
#include "mp4_frame_constructors/audio_frame_constructor.h"

#include <algorithm>

namespace VAV {

// Written as a test for greater than zero, so a negative or NaN duration also becomes 0.
BufferedAudioFrameConstructor::BufferedAudioFrameConstructor(double minimumDuration)
    : minimumDuration_(minimumDuration > 0.0 ? minimumDuration : 0.0) {}

eVAV_Status AudioFrameConstructor::Setup(MediaReceiverParams* params) {
  const eVAV_Status st = FrameConstructor::Setup(params);
  headerFound_ = false;
  return st;
}

eVAV_Status AudioFrameConstructor::Clear() {
  // The mutex has to be re-entrant: BufferedAudioFrameConstructor::Clear already holds it when it
  // calls this.
  ScopedMutexLock hold(&mutex_);
  headerFound_ = false;
  return FrameConstructor::Clear();
}

// A failed parse leaves headerFound_ false, so the next cut tries again. On success the frame
// start moves to the header, which gives up the bytes before it.
eVAV_Status AudioFrameConstructor::FindFirstHeader() {
  if (headerFound_) return StatusSuccess;
  const eVAV_Status st = ParseAudioHeader();
  if (st != StatusSuccess) return st;
  headerFound_ = true;
  current_.offset = parseOffset_;
  return StatusSuccess;
}

// Outside playback rates 0 to 1, a unit whose coding type is not 1 is dropped. The offsets move to
// `to` either way, so false means consumed without output, not to be retried.
bool AudioFrameConstructor::GiveOut(const BufferedSample& unit, std::uint32_t from, std::uint32_t to,
                                    MediaData* output) {
  const bool kept = unit.CodingType() == 1 || (playbackRate_ >= 0.0 && playbackRate_ <= 1.0);
  if (kept) {
    BufferedSample frame = unit;
    frame.offset = from;
    frame.size = to - from;
    frame.FillMediaData(output, buffer_);
  }
  current_.offset = parseOffset_ = to;
  return kept;
}

namespace {

// The record holding offset o among the two input records; null when o lies
// before both (in a unit the records no longer describe).
const BufferedSample* RecordHolding(const BufferedSample& previous, const BufferedSample& latest, std::uint32_t o) {
  if (previous.ContainsOffset(o)) return &previous;
  if (latest.ContainsOffset(o)) return &latest;
  return nullptr;
}

}  // namespace

// With records at 0 to 100 and 100 to 180 and the header at 4, the first frame is bytes 4 to 100.
// The second unit reaches writeOffset_ (180), so it waits for a later commit or the end of the
// stream.
eVAV_Status UnitPerFrameAudioFrameConstructor::CutNextFrame(MediaData* output) {
  ScopedMutexLock hold(&mutex_);
  if (!buffer_) return StatusNotReady;
  for (;;) {
    const eVAV_Status idle = endOfStream_ ? StatusStreamFinished : StatusNeedMoreData;
    if (parseOffset_ >= writeOffset_) return idle;
    const eVAV_Status header = FindFirstHeader();
    if (header != StatusSuccess) return endOfStream_ ? StatusStreamFinished : header;
    const std::uint32_t from = parseOffset_;
    BufferedSample unit;
    std::uint32_t to = writeOffset_;
    if (const BufferedSample* r = RecordHolding(previousInput_, latestInput_, from)) {
      unit = *r;
      to = static_cast<std::uint32_t>(std::min<std::uint64_t>(r->End(), writeOffset_));
    } else {
      // Older bytes than either record: up to the first unit still described.
      for (const BufferedSample* later : {&previousInput_, &latestInput_}) {
        // Keeps the nearest record start beyond `from`; empty records are ignored.
        if (later->size > 0 && later->offset > from && later->offset < to) to = later->offset;
      }
    }
    // A unit is whole once a later one has been committed.
    if (to >= writeOffset_ && !endOfStream_) return StatusNeedMoreData;
    if (GiveOut(unit, from, to, output)) return StatusSuccess;
  }
}

eVAV_Status AllBufferedAudioFrameConstructor::CutNextFrame(MediaData* output) {
  ScopedMutexLock hold(&mutex_);
  if (!buffer_) return StatusNotReady;
  const eVAV_Status idle = endOfStream_ ? StatusStreamFinished : StatusNeedMoreData;
  if (parseOffset_ >= writeOffset_) return idle;
  const eVAV_Status header = FindFirstHeader();
  if (header != StatusSuccess) return endOfStream_ ? StatusStreamFinished : header;
  // Parsing the header may have moved parseOffset_, so the check is repeated to avoid an empty
  // frame.
  if (parseOffset_ >= writeOffset_) return idle;
  return GiveOut(latestInput_, parseOffset_, writeOffset_, output) ? StatusSuccess : idle;
}

eVAV_Status RecordPerFrameAudioFrameConstructor::CutNextFrame(MediaData* output) {
  ScopedMutexLock hold(&mutex_);
  if (!buffer_) return StatusNotReady;
  for (BufferedSample* r : {&previousInput_, &latestInput_}) {
    // The latest record is held back until the stream ends.
    if (r == &latestInput_ && !endOfStream_) break;
    if (r->size == 0) continue;
    // Copied before the size is cleared, since the frame's end is still needed from it.
    const BufferedSample unit = *r;
    r->size = 0;  // handed on
    if (GiveOut(unit, unit.offset, static_cast<std::uint32_t>(unit.End()), output)) return StatusSuccess;
  }
  return endOfStream_ ? StatusStreamFinished : StatusNeedMoreData;
}

eVAV_Status BufferedAudioFrameConstructor::Setup(MediaReceiverParams* params) {
  collecting_ = false;
  return AudioFrameConstructor::Setup(params);
}

eVAV_Status BufferedAudioFrameConstructor::Clear() {
  ScopedMutexLock hold(&mutex_);
  collecting_ = false;
  return AudioFrameConstructor::Clear();
}

// headerFound_ is not reset here, so cutting resumes without a new header search.
eVAV_Status BufferedAudioFrameConstructor::DiscardPartialInput() {
  ScopedMutexLock hold(&mutex_);
  collecting_ = false;
  return FrameConstructor::DiscardPartialInput();
}

eVAV_Status BufferedAudioFrameConstructor::CutNextFrame(MediaData* output) {
  ScopedMutexLock hold(&mutex_);
  if (!buffer_) return StatusNotReady;
  const eVAV_Status idle = endOfStream_ ? StatusStreamFinished : StatusNeedMoreData;
  if (parseOffset_ >= writeOffset_) return idle;
  if (!headerFound_) {
    if (previousInput_.size == 0 || previousInput_.startTime < 0) return idle;
    const eVAV_Status st = ParseAudioHeader();
    if (st != StatusSuccess) return endOfStream_ ? StatusStreamFinished : st;
    headerFound_ = true;
    const uint32_t p = parseOffset_;
    if (previousInput_.ContainsOffset(p)) {
      // The unit's bytes before the header are given up.
      current_ = previousInput_;
      // The size shrinks before the offset changes, which keeps the end in place: offset 100, size
      // 50 and a header at 110 give size 40 and still end at 150.
      current_.size -= p - current_.offset;
      current_.offset = p;
      collecting_ = true;
    } else {
      const double previousStart = previousInput_.startTime;
      current_ = latestInput_;
      if (current_.ContainsOffset(p)) {
        current_.size -= p - current_.offset;
        current_.offset = p;
      }
      // Without a start time the duration test below would be skipped, so the previous unit's time
      // stands in.
      if (current_.startTime < 0) current_.startTime = previousStart;
      previousInput_.size = 0;
      collecting_ = true;
      // The frame starts in the latest unit: nothing to give out yet, and the
      // stream goes on (not "finished", which would say otherwise).
      return idle;
    }
  }
  if (!collecting_) {
    if (previousInput_.size == 0) return idle;
    current_ = previousInput_;
    collecting_ = true;
  }
  // With a minimum of 0.5, a frame starting at 0 waits while the latest unit starts at 0.3 and is
  // cut when one starts at 0.6. A start time that runs backwards cuts at once.
  if (current_.startTime >= 0 && !endOfStream_) {
    const double ahead = latestInput_.startTime - current_.startTime;
    if (latestInput_.startTime < 0 || (ahead >= 0 && ahead <= minimumDuration_)) return StatusNeedMoreData;
  }
  // The latest unit stays out of the frame and opens the next one, except at the end of the
  // stream, when everything left is taken.
  const uint32_t end = endOfStream_ ? writeOffset_ : latestInput_.offset;
  // After a cut, current_ is the latest unit itself; if it has no start time, this check is what
  // prevents an empty frame.
  if (end <= current_.offset) return idle;
  current_.size = end - current_.offset;
  TakePositionFor(current_.offset);
  current_.FillMediaData(output, buffer_);
  previousInput_.size = 0;
  if (endOfStream_) {
    collecting_ = false;
    parseOffset_ = writeOffset_;
  } else {
    current_ = latestInput_;
    parseOffset_ = current_.offset;
  }
  return StatusSuccess;
}

}  // namespace VAV
