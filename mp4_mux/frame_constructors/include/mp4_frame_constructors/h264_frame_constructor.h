// H264FrameConstructor: cuts an H.264 byte stream (start-code form) into
// access units, using the parameter sets and slice headers to find where one
// primary coded picture ends; fills the track format and header from the
// first active sequence and picture parameter sets.
#pragma once

#include "frame_constructors/video_frame_constructor.h"
#include "frame_constructors/h264_parser.h"

namespace VAV {

class H264FrameConstructor : public VideoFrameConstructor {
 public:
  eVAV_Status Setup(MediaReceiverParams* params) override;
  eVAV_Status Clear() override;
  eVAV_Status DiscardPartialInput() override;
  eVAV_Status CutNextFrame(MediaData* output) override;

 private:
  // First 00 00 01 at or after `from` whose three bytes are buffered; -1 none.
  int64_t NextStart(uint32_t from) const;
  void ResetAccessUnit();
  // Waits for the rest of the unit at `boundary` (StatusNeedMoreData).
  eVAV_Status WaitFrom(uint32_t boundary);
  // The first sequence and first picture parameter set units in [from, to)
  // become the track's header; false when either is missing.
  bool TakeHeader(uint32_t from, uint32_t to);
  // Cuts the open picture at `end`; true when a frame was given out.
  bool EndPicture(uint32_t end, MediaData* output);

  H264ParameterSets sets_;
  H264SliceHeader first_;
  bool inPicture_ = false;
  int openType_ = 0;
  // Where the open picture's first slice lies, from the frame start: the
  // base moves the uncut data (frame start included) to the buffer start.
  uint32_t firstSliceFromStart_ = 0;
};

}  // namespace VAV
