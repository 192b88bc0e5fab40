// Multichannel extension: weighting and matrixing of the subband samples into
// the compatible stereo pair, and the LFE low-pass.
#include <cmath>

#include "vav/mpa/mpaenc.h"
#include "vk/audio.h"

namespace VAV {
namespace {

struct Weights {
  float w, centre, surround;
};

Weights WeightsOf(int procedure) {
  switch (procedure) {
    case 0:
    case 2: return {0.41421357f, 0.70710677f, 0.70710677f};
    case 1: return {0.45308185f, 0.70710677f, 0.5f};
    default: return {1.0f, 1.0f, 1.0f};
  }
}

// Channel roles in the coded order L, R, then the extension channels.
enum Role { kBase, kCentre, kSurround, kSecond };

int Roles(const MpaEncState* s, Role* roles) {
  int n = 0;
  roles[n++] = kBase;
  if (s->baseChannels == 2) roles[n++] = kBase;
  if (s->centre) roles[n++] = kCentre;
  if (s->surround == 1) roles[n++] = kSurround;
  if (s->surround == 2) {
    roles[n++] = kSurround;
    roles[n++] = kSurround;
  }
  if (s->surround == 3) {
    roles[n++] = kSecond;
    roles[n++] = kSecond;
  }
  return n;
}

struct LfeFilter {
  float taps[480];
  LfeFilter() {
    // Hamming-windowed sinc, cut-off 0.006 of the sampling rate (gain 0.91 at
    // 0.004, below -50 dB from 0.01 on), scaled to unit gain at DC so the LFE
    // keeps its level.
    const double fc = 0.006;
    double sum = 0.0;
    double t[480];
    for (int i = 0; i < 480; ++i) {
      const double m = i - 239.5;
      const double sinc = std::sin(2.0 * M_PI * fc * m) / (M_PI * m);
      const double win = 0.54 - 0.46 * std::cos(2.0 * M_PI * (i + 0.5) / 480.0);
      t[i] = sinc * win;
      sum += t[i];
    }
    for (int i = 0; i < 480; ++i) taps[i] = static_cast<float>(t[i] / sum);
  }
};

}  // namespace

const float* MpaLfeFilter() {
  static const LfeFilter f;
  return f.taps;
}

void McWeightPlanes(const MpaEncState* s, float* const* planes, int n) {
  if (s->matrixProcedure == 3) return;
  const Weights w = WeightsOf(s->matrixProcedure);
  Role roles[kMpaCodedChannels];
  const int count = Roles(s, roles);
  for (int ch = 0; ch < count; ++ch) {
    float g = 1.0f;
    switch (roles[ch]) {
      case kBase: g = w.w; break;
      case kCentre: g = w.w * w.centre; break;
      case kSurround: g = w.w * w.surround; break;
      case kSecond: continue;
    }
    vk::vscale(planes[ch], g, planes[ch], n);
  }
}

void McMatrixPlanes(const MpaEncState* s, float* const* planes, int n) {
  const int proc = s->matrixProcedure;
  if (proc == 3) return;
  float* L = planes[0];
  float* R = planes[1];
  switch (s->mcConfig) {
    case 320: {
      const float* C = planes[2];
      const float* LS = planes[3];
      const float* RS = planes[4];
      for (int i = 0; i < n; ++i) {
        if (proc == 2) {
          const float sm = 0.5f * (LS[i] + RS[i]);
          L[i] = L[i] + C[i] - sm;
          R[i] = R[i] + C[i] + sm;
        } else {
          L[i] = L[i] + C[i] + LS[i];
          R[i] = R[i] + C[i] + RS[i];
        }
      }
      break;
    }
    case 310: {
      const float* C = planes[2];
      const float* S = planes[3];
      for (int i = 0; i < n; ++i) {
        L[i] = L[i] + C[i] + (proc == 2 ? -S[i] : S[i]);
        R[i] = R[i] + C[i] + S[i];
      }
      break;
    }
    case 300:
    case 302:
    case 220:
    case 210: {
      if (proc == 2) break;
      // 3/0: both get C; 2/2: L gets LS and R gets RS; 2/1: both get S.
      const float* toL = planes[2];
      const float* toR = s->mcConfig == 220 ? planes[3] : planes[2];
      for (int i = 0; i < n; ++i) {
        L[i] += toL[i];
        R[i] += toR[i];
      }
      break;
    }
    default: break;
  }
}

void McWeight(MpaEncState* s) {
  float* planes[kMpaCodedChannels];
  for (int ch = 0; ch < kMpaCodedChannels; ++ch) planes[ch] = &s->subband[ch][0][0];
  McWeightPlanes(s, planes, 36 * 32);
}

void McMatrix(MpaEncState* s) {
  float* planes[kMpaCodedChannels];
  for (int ch = 0; ch < kMpaCodedChannels; ++ch) planes[ch] = &s->subband[ch][0][0];
  McMatrixPlanes(s, planes, 36 * 32);
}

}  // namespace VAV
