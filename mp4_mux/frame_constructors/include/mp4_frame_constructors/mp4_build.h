// The frame-constructor family as the MP4 plug-in builds it: every commit
// queues all the frames it completes (unless the caller asks for a single
// cut), and the MPEG-1/2 cutter keeps the first sequence header as the
// track's header and reads profile and level.
#pragma once

#include "frame_constructors/frame_constructor.h"

namespace VAV {

inline void UseMp4BuildOptions(FrameConstructorParams* params) {
  params->severalCutsPerCommit = true;
  params->captureSequenceHeader = true;
}

}  // namespace VAV
