// The MP4 multiplexer filter: CMuxer on the multiplexer-filter layer
// (mux_filter/mux_filter.h) with the Hollicrest multiplexer. One video input
// pin (MPEG-2 video, H.264), one audio input pin (MPEG audio, AAC) and an
// output pin that writes an MP4 file through the downstream pin's IStream.
// The multiplexer is built at Pause and again on the muxing thread once every
// track has a first sample; the second one overwrites the empty movie the
// first wrote from offset 0.
#pragma once

#include <cstdint>

#include "mp4_mux/hollicrest.h"
#include "mux_filter/mux_filter.h"

namespace hollicrest_filter {

DEFINE_GUID(CLSID_HollicrestMux, 0xB2ACA3EE, 0xFCE2, 0x45FF, 0xA8, 0xEC, 0x0F, 0xAC, 0x8F, 0xE8, 0x3E, 0x70);
DEFINE_GUID(CLSID_HollicrestAbout, 0x920E6FC5, 0xF8CA, 0x4C4B, 0x92, 0x2E, 0xE3, 0xDA, 0x01, 0xCD, 0x80, 0xA0);
inline constexpr const char16_t* kFilterName = u"Kestrune MP4 Mux";
inline constexpr const char16_t* kAboutName = u"Kestrune MP4 Mux About";

// Multiplexer options of this filter: fragments by size, movie box first,
// tracks lined up by decoding time (the pins hold pictures back by a
// reordering delay of their own, which the video's edit takes off).
inline constexpr int32_t kMuxFlags = 0x180 | VAV::Mp4LineUpByDecoding;
inline constexpr int32_t kSystemType = 0x1400;

// Stream types of the pins' information blocks.
inline constexpr uint32_t kStreamMpeg2Video = VAV::kStreamCodeMpeg2VideoMp4;  // 97
inline constexpr uint32_t kStreamH264 = 384;
inline constexpr uint32_t kStreamMpegAudio = 256;
inline constexpr uint32_t kStreamAac = 2048;

using muxfilter::TimeUnitsPerSecond;
using CVideoInputPin = muxfilter::CMuxVideoPin;
using CAudioInputPin = muxfilter::CMuxAudioPin;
using COutputPin = muxfilter::CMuxOutputPin;

class CMuxer : public muxfilter::CMuxFilter {
 public:
  static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr) {
    return muxfilter::CreateInstanceOf<CMuxer>(outer, phr);
  }
  CMuxer(IUnknown* outer, HRESULT* phr);

 protected:
  VAV::Muxer* CreateMuxer() override;
  VAV::MuxerParams* CreateMuxerParams() override;
  HRESULT SubmitFailure(VAV::Muxer* muxer, VAV::eVAV_Status st) override;
};

class CPropAbout : public muxfilter::CMuxAboutPage {
 public:
  static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr) {
    return muxfilter::CreateInstanceOf<CPropAbout>(outer, phr);
  }
  CPropAbout(IUnknown* outer, HRESULT* phr);
};

extern const AMOVIESETUP_FILTER sudMuxer;

}  // namespace hollicrest_filter
