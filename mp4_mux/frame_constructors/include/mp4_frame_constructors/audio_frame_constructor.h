// Audio frame constructors: cut an audio elementary stream that arrives in
// time-stamped units into frames whose start times come from those units.
// BufferedAudioFrameConstructor groups units into frames of at least a given
// duration, starting at the first valid frame header of the track's kind.
// Three simpler rules for callers that install them: one frame per
// committed unit, all buffered bytes as one frame, and the input records
// handed on as they are. Frames of these three are dropped at a playback
// rate outside 0..1 unless their coding type is 1.
#pragma once

#include "frame_constructors/frame_constructor.h"

namespace VAV {

class AudioFrameConstructor : public FrameConstructor {
 public:
  eVAV_Status Setup(MediaReceiverParams* params) override;
  eVAV_Status Clear() override;
  std::uint32_t DefaultTrackKind() const override { return TrackKindAudioMask; }  // any audio

 protected:
  // Looks for the first valid frame header of the track's kind once; from
  // then on StatusSuccess. The bytes before it are given up.
  eVAV_Status FindFirstHeader();
  // Gives out [from, to) with `unit`'s times, coding type and position, or
  // drops it for the playback rate; the frame start and parse offset move
  // to `to` either way. True when a frame was given out.
  bool GiveOut(const BufferedSample& unit, std::uint32_t from, std::uint32_t to, MediaData* output);

  bool headerFound_ = false;
};

// Each committed unit (from the first header on) is one frame, given out
// once a later unit has arrived, or at end of stream.
class UnitPerFrameAudioFrameConstructor : public AudioFrameConstructor {
 public:
  eVAV_Status CutNextFrame(MediaData* output) override;
};

// From the first header on, all bytes not yet cut are one frame with the
// latest unit's times.
class AllBufferedAudioFrameConstructor : public AudioFrameConstructor {
 public:
  eVAV_Status CutNextFrame(MediaData* output) override;
};

// The previous unit's bytes as a frame, then at end of stream the latest
// unit's, each with its own record; no header search.
class RecordPerFrameAudioFrameConstructor : public AudioFrameConstructor {
 public:
  eVAV_Status CutNextFrame(MediaData* output) override;
};

class BufferedAudioFrameConstructor : public AudioFrameConstructor {
 public:
  // A negative minimum duration is taken as 0.
  explicit BufferedAudioFrameConstructor(double minimumDuration);

  eVAV_Status Setup(MediaReceiverParams* params) override;
  eVAV_Status Clear() override;
  eVAV_Status DiscardPartialInput() override;
  eVAV_Status CutNextFrame(MediaData* output) override;

 private:
  bool collecting_ = false;  // current_ describes the frame being collected
  double minimumDuration_;
};

}  // namespace VAV
