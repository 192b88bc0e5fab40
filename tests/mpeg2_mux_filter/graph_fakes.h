// Around the multiplexer: the shared fake source and stream sink
// (tests/support), the media types the sources offer, and synthetic MPEG-2
// pictures and MPEG audio frames for them to push.
#pragma once

#include <cstdint>
#include <vector>

#include "dshow/base.h"
#include "test_support/fake_filters.h"

namespace muxfilter_fakes {

inline CMediaType Mpeg2VideoType(LONG width, LONG height, REFERENCE_TIME avg, DWORD interlace = 0, DWORD aspectX = 0,
                                 DWORD aspectY = 0, const GUID& subtype = MEDIASUBTYPE_MPEG2_VIDEO) {
  return test_support::Mpeg2VideoInfoType(subtype, width, height, avg, 4000000, interlace, aspectX, aspectY);
}

using test_support::AudioType;
using test_support::GatedStream;
using test_support::Source;
using test_support::SourcePin;
using Sink = test_support::StreamSink;

// Synthetic MPEG-2 video access units: a sequence header before the first,
// then a picture header of the given type and a payload free of start codes.
inline std::vector<std::vector<uint8_t>> SyntheticPictures(int count, size_t payload) {
  static const uint8_t kSequence[] = {0, 0, 1, 0xB3, 0x16, 0x01, 0x20, 0x13, 0xFF, 0xFF, 0xE0, 0x18};
  std::vector<std::vector<uint8_t>> units;
  for (int i = 0; i < count; ++i) {
    const size_t head = i == 0 ? sizeof kSequence : 0;
    std::vector<uint8_t> u(head + 8 + payload, static_cast<uint8_t>(0x55 + i));
    for (size_t k = 0; k < head; ++k) u[k] = kSequence[k];
    const int type = i % 3 == 0 ? 1 : 2;
    const uint8_t pic[8] = {0, 0, 1, 0, static_cast<uint8_t>(i >> 2), static_cast<uint8_t>((i << 6) | (type << 3)),
                            0xFF, 0xF8};
    for (size_t k = 0; k < 8; ++k) u[head + k] = pic[k];
    units.push_back(std::move(u));
  }
  return units;
}

// Synthetic MPEG-1 Layer II frames of 384 bytes (128 kbit/s, 48 kHz).
inline std::vector<std::vector<uint8_t>> SyntheticAudioFrames(int count) {
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> f(384, static_cast<uint8_t>(0x21 + i));
    f[0] = 0xFF;
    f[1] = 0xFD;
    f[2] = 0x84;
    f[3] = 0x04;
    frames.push_back(std::move(f));
  }
  return frames;
}

}  // namespace muxfilter_fakes
