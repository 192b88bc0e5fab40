// Audio frame constructors: cut an audio elementary stream that arrives in
// time-stamped units into frames whose start times come from those units.
// BufferedAudioFrameConstructor groups units into frames of at least a given
// duration, starting at the first valid frame header of the track's kind.
#pragma once

#include "frame_constructors/frame_constructor.h"

namespace VAV {

class AudioFrameConstructor : public FrameConstructor {};

class BufferedAudioFrameConstructor : public AudioFrameConstructor {
 public:
  // A negative minimum duration is taken as 0.
  explicit BufferedAudioFrameConstructor(double minimumDuration);

  eVAV_Status Setup(MediaReceiverParams* params) override;
  eVAV_Status Clear() override;
  eVAV_Status DiscardPartialInput() override;
  eVAV_Status CutNextFrame(MediaData* output) override;

  double MinimumDuration() const { return minimumDuration_; }

 private:
  bool headerFound_ = false;
  bool collecting_ = false;  // current_ describes the frame being collected
  double minimumDuration_;
};

}  // namespace VAV
