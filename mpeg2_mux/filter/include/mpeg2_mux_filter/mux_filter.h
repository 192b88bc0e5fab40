// The MPEG-2 multiplexer filter: CMuxer on the multiplexer-filter layer
// (mux_filter/mux_filter.h) with MPEG2Muxer. One source is compiled once per
// output build; the includer (and the build) defines VAV_MUX_BUILD (1 PES,
// 2 program stream, 3 transport stream) and VAV_MUX_NS, the namespace of
// that build's classes.
#if !defined(VAV_MUX_BUILD) || !defined(VAV_MUX_NS)
#error "define VAV_MUX_BUILD (1 PES, 2 PS, 3 TS) and VAV_MUX_NS before including mux_filter.h"
#endif

#include <cstdint>

#include "mpeg2_mux/mpeg2_muxer.h"
#include "mpeg2_mux_filter/mux_build.h"
#include "mux_filter/mux_filter.h"

namespace VAV_MUX_NS {

inline constexpr MuxBuild kBuild = static_cast<MuxBuild>(VAV_MUX_BUILD);
inline constexpr const MuxBuildInfo& kInfo = BuildInfo(kBuild);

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

 private:
  // The program-stream build's system type (reset to 4736 when it is none
  // of the three builds' types).
  int32_t systemType_ = VAV::SystemTypeProgram;
};

// The About page of the build.
class CPropAbout : public muxfilter::CMuxAboutPage {
 public:
  static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr) {
    return muxfilter::CreateInstanceOf<CPropAbout>(outer, phr);
  }
  CPropAbout(IUnknown* outer, HRESULT* phr);
};

// Registration data of the build's filter.
extern const AMOVIESETUP_FILTER sudMuxer;

}  // namespace VAV_MUX_NS
