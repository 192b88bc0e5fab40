// Internal to the P and B coders: where a macroblock lies and what it reads.
#pragma once

#include "video_encoder/mpeg2_encoder.h"

namespace VAV {

struct MPEG2VideoEncoderBase::MbPosition {
  int x, y;               // luma sample position in the coded picture (field rows in field pictures)
  int cx, cy;             // chroma sample position
  int column;             // x / 16
  int index;              // MacroblockInfo record
  bool first, last;       // of its row
  PlaneSet src;           // source at the macroblock
  PlaneSet recon;         // reconstruction target at the macroblock (none for B)
  const MacroblockInfo* above;  // same band only, else null
};

// Ways TakeErrorStats settles the dct_type of a candidate from its luminance
// prediction error.
enum ErrorStatsRule {
  PreferFieldWhenLower = 0,  // one vector: field DCT when the field activity is lower
  PreferFrameWhenLower = 1,  // two vectors in frame pictures: frame DCT when the frame activity is lower
  ByActivity = 2,            // interpolated: the lower activity, frame DCT on a tie
};

// True when every luminance block of a candidate is so close to its
// prediction that no other mode needs to be tried.
inline bool Small(const int32_t var[4], const int32_t mean[4], int q) {
  for (int k = 0; k < 4; ++k) {
    if (var[k] > q || mean[k] <= -q || mean[k] >= q) return false;
  }
  return true;
}

}  // namespace VAV
