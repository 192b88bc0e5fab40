// The frame-constructor family as the MP4 plug-in builds it: every commit
// queues all the frames it completes (unless the caller asks for a single
// cut), and the MPEG-1/2 cutter keeps the first sequence header as the
// track's header and reads profile and level; a frame count of 0 is taken
// and a track without information gets its family's kind; all the free
// room is lent; a SplMediaData's flags word
// is its type word; aspect codes outside the tables are taken as square;
// the first MPEG audio header is kept in the format block.
#pragma once

#include "frame_constructors/frame_constructor.h"

namespace VAV {

inline void UseMp4BuildOptions(FrameConstructorParams* params) {
  params->severalCutsPerCommit = true;
  params->captureSequenceHeader = true;
  params->relaxedSetup = true;
  params->lendAllFreeRoom = true;
  params->typeFromFlagsWord = true;
  params->lenientAspectCodes = true;
  params->keepAudioHeaderWord = true;
}

}  // namespace VAV
