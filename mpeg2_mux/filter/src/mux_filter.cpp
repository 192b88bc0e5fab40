// What the build adds to the multiplexer-filter layer: its table, the
// MPEG2Muxer with the build's system type, the About page text and the
// registration data.
#include "mpeg2_mux_filter/mux_filter.h"

namespace VAV_MUX_NS {

namespace {

// Returns 0 for a subtype that the build does not take. It must agree with IsVideoSubtype in the
// pin code, or a pin could accept a type that has no stream code here.
uint32_t VideoStreamCode(const GUID& subtype) {
  if (subtype == MEDIASUBTYPE_MPEG2_VIDEO) return VAV::StreamCodeMpeg2Video;
  if (kInfo.acceptsH264 && subtype == MEDIASUBTYPE_H264) return VAV::StreamCodeH264;
  return 0;
}

// Repeats the mapping the audio pin uses for its own checks, so a subtype added to one has to be
// added to the other.
uint32_t AudioStreamCode(const GUID& subtype) {
  if (subtype == MEDIASUBTYPE_MP3 || subtype == MEDIASUBTYPE_MPEG1AudioPayload) return VAV::StreamCodeMpeg1Audio;
  if (subtype == MEDIASUBTYPE_DOLBY_AC3_SPDIF || subtype == MEDIASUBTYPE_DOLBY_AC3 || subtype == MEDIASUBTYPE_DVM)
    return VAV::StreamCodeAc3;
  if (kInfo.acceptsAac && subtype == MEDIASUBTYPE_RAW_AAC1) return kInfo.aacStreamCode;
  return 0;
}

// Hands the build's table to the shared layer. The frame constructor is limited to MPEG-2 in the
// transport build, the one that also takes H.264, matching WantsFrameConstructor. The output
// buffer size of 64 is the one COutputPin asks for.
const muxfilter::MuxFilterConfig kConfig = {
    .filterClsid = kInfo.filterClsid,
    .filterName = kInfo.filterName,
    .aboutClsid = kInfo.aboutClsid,
    .logName = "Kestrune MPEG2 Mux",
    .videoStreamCode = VideoStreamCode,
    .audioStreamCode = AudioStreamCode,
    .divideRateAtConnect = kInfo.divideRateAtConnect,
    .divideRateAtChange = kInfo.divideRateAtChange,
    .videoTimeStart = kInfo.videoTimeStart,
    .outputBufferSize = 64,
    .outputAlignment = kInfo.outputAlignment,
    .queueLayout = &VAV::StandardSampleLayout,
    .stamping = muxfilter::VideoStamping::Systems,
    .frameConstructorForMpeg2Only = kBuild == MuxBuild::Transport,
    .frameConstructorOptions = nullptr,
};

// Kept at namespace scope because CPropAbout passes on a pointer into it, which has to stay valid
// as long as a page exists.
const muxfilter::AboutResources kAbout("Kestrune MPEG-2 systems multiplexer",
                                       "PES, program stream and transport stream output");

}  // namespace

CMuxer::CMuxer(IUnknown* outer, HRESULT* phr) : CMuxFilter("CMuxer", outer, phr, kConfig) {}

// Gives null when memory runs out, instead of throwing across the COM boundary.
VAV::Muxer* CMuxer::CreateMuxer() { return new (std::nothrow) VAV::MPEG2Muxer(); }

VAV::MuxerParams* CMuxer::CreateMuxerParams() {
  auto* params = new (std::nothrow) VAV::MPEG2MuxerParams();
  if (!params) return nullptr;
  // Comes from the build table: 4672 for PES, 4800 for the transport stream.
  int32_t systemType = kInfo.systemType;
  if constexpr (kBuild == MuxBuild::Program) {
    if (systemType_ != VAV::SystemTypePes && systemType_ != VAV::SystemTypeProgram &&
        systemType_ != VAV::SystemTypeTransport) {
      systemType_ = VAV::SystemTypeProgram;
    }
    systemType = VAV::SystemTypeProgram;
  }
  params->systemType = systemType;
  params->flags = 0;
  params->chunkMask = 0;
  params->systemTimeDelay = 0;
  params->alignment = 2048;
  return params;
}

CPropAbout::CPropAbout(IUnknown* outer, HRESULT* phr) : CMuxAboutPage(outer, phr, &kAbout.Table()) {}

// --- registration data ---------------------------------------------------------

namespace {
// H.264 stands last because kPins leaves it out by passing a smaller count; a new type that each
// build registers must go before it.
const AMOVIESETUP_MEDIATYPE kVideoTypes[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG2_VIDEO},
                                             {&MEDIATYPE_Video, &MEDIASUBTYPE_H264}};
// AAC is last for the same reason: a count of 5 stops before it, 6 includes it.
const AMOVIESETUP_MEDIATYPE kAudioTypes[] = {
    {&MEDIATYPE_Audio, &MEDIASUBTYPE_MP3},
    {&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG1AudioPayload},
    {&MEDIATYPE_Audio, &MEDIASUBTYPE_DOLBY_AC3_SPDIF},
    {&MEDIATYPE_Audio, &MEDIASUBTYPE_DOLBY_AC3},
    {&MEDIATYPE_Audio, &MEDIASUBTYPE_DVM},
    {&MEDIATYPE_Audio, &MEDIASUBTYPE_RAW_AAC1},
};
const AMOVIESETUP_MEDIATYPE kOutputTypes[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_NULL}};
// Only the transport-stream build registers H.264 and AAC.
constexpr UINT kRegisteredExtra = kBuild == MuxBuild::Transport ? 1 : 0;
const AMOVIESETUP_PIN kPins[] = {
    {u"Input", FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, nullptr, 1 + kRegisteredExtra, kVideoTypes},
    {u"Input", FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, nullptr, 5 + kRegisteredExtra, kAudioTypes},
    {u"Output", FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, kOutputTypes},
};
}  // namespace

// With MERIT_DO_NOT_USE, automatic graph building passes the filter over, so an application has to
// add it by name or class id. The 3 must match the number of entries in kPins.
const AMOVIESETUP_FILTER sudMuxer = {&kInfo.filterClsid, kInfo.filterName, MERIT_DO_NOT_USE, 3, kPins};

}  // namespace VAV_MUX_NS
