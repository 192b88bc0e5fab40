#include "mp4_frame_constructors/audio_frame_constructor.h"

namespace VAV {

BufferedAudioFrameConstructor::BufferedAudioFrameConstructor(double minimumDuration)
    : minimumDuration_(minimumDuration > 0.0 ? minimumDuration : 0.0) {}

eVAV_Status BufferedAudioFrameConstructor::Setup(MediaReceiverParams* params) {
  const eVAV_Status st = FrameConstructor::Setup(params);
  headerFound_ = false;
  collecting_ = false;
  return st;
}

eVAV_Status BufferedAudioFrameConstructor::Clear() {
  ScopedMutexLock hold(&mutex_);
  headerFound_ = false;
  collecting_ = false;
  return FrameConstructor::Clear();
}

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
  if (current_.startTime >= 0 && !endOfStream_) {
    const double ahead = latestInput_.startTime - current_.startTime;
    if (latestInput_.startTime < 0 || (ahead >= 0 && ahead <= minimumDuration_)) return StatusNeedMoreData;
  }
  const uint32_t end = endOfStream_ ? writeOffset_ : latestInput_.offset;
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
