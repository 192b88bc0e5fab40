// What the MP4 plug-in adds to the multiplexer-filter layer: its table, the
// Hollicrest multiplexer with flags 0x380 (kMuxFlags) and system type 0x1400,
// the About page text and the registration data.
#include "hollicrest_filter/filter.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "com/com.h"
#include "com/streams.h"
#include "win32/system.h"
#include "mp4_frame_constructors/mp4_build.h"

namespace hollicrest_filter {

namespace {

uint32_t VideoStreamType(const GUID& subtype) {
  if (subtype == MEDIASUBTYPE_MPEG2_VIDEO) return kStreamMpeg2Video;
  if (subtype == MEDIASUBTYPE_avc1 || subtype == MEDIASUBTYPE_AVC1) return kStreamH264;
  return 0;
}

uint32_t AudioStreamType(const GUID& subtype) {
  if (subtype == MEDIASUBTYPE_MP3 || subtype == MEDIASUBTYPE_MPEG1AudioPayload) return kStreamMpegAudio;
  if (subtype == MEDIASUBTYPE_RAW_AAC1) return kStreamAac;
  return 0;
}

const muxfilter::MuxFilterConfig kConfig = {
    .filterClsid = CLSID_HollicrestMux,
    .filterName = kFilterName,
    .aboutClsid = CLSID_HollicrestAbout,
    .logName = "Kestrune MP4 Mux",
    .videoStreamCode = VideoStreamType,
    .audioStreamCode = AudioStreamType,
    .divideRateAtConnect = true,
    .divideRateAtChange = false,
    .videoTimeStart = 0.0,
    .outputBufferSize = 100,
    .outputAlignment = 1,
    .queueLayout = &VAV::Mp4SampleLayout,
    .stamping = muxfilter::VideoStamping::Mp4,
    .frameConstructorForMpeg2Only = false,
    .frameConstructorOptions = VAV::UseMp4BuildOptions,
};

const muxfilter::AboutResources kAbout("Kestrune MP4 multiplexer",
                                       "MPEG-2 video, H.264, MPEG audio and AAC into MP4 files");

}  // namespace

CMuxer::CMuxer(IUnknown* outer, HRESULT* phr) : CMuxFilter("CMuxer", outer, phr, kConfig) {}

namespace {

// The folder of the file behind `stream` ("" when it has no name). A
// relative name ("out.mp4", "clips/out.mp4") lies in the current folder, as
// the writer opened it; it is made absolute now, while that still holds.
std::string FolderOf(IStream* stream) {
  STATSTG stat{};
  if (!stream || FAILED(stream->Stat(&stat, STATFLAG_DEFAULT)) || !stat.pwcsName) return {};
  std::string path = vav::win32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(stat.pwcsName));
  CoTaskMemFree(stat.pwcsName);
  if (path.empty()) return {};
  // A device (/dev/null) has no folder of its own to fill: the system's
  // temporary folder serves.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return {};
  const size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (folder[0] != '/') {
    if (char* absolute = realpath(folder.c_str(), nullptr)) {
      folder = absolute;
      std::free(absolute);
    }
  }
  return folder;
}

}  // namespace

VAV::Muxer* CMuxer::CreateMuxer() {
  VAV::Hollicrest* muxer = VAV::Hollicrest::Create();
  // The media data waits beside the output file, on the same file system.
  if (muxer) muxer->SetTempFolder(FolderOf(OutputPin()->Stream()));
  return muxer;
}

HRESULT CMuxer::SubmitFailure(VAV::Muxer* muxer, VAV::eVAV_Status st) {
  auto* mp4 = muxer ? VAV::CheckedCast<VAV::Hollicrest>(muxer) : nullptr;
  std::string folder;
  const int error = mp4 ? mp4->TempFileError(&folder) : 0;
  if (!error) return CMuxFilter::SubmitFailure(muxer, st);
  Tell("cannot keep the media data in " + folder + ": " + std::strerror(error));
  return vav::com::WriteErrorFromErrno(error);
}

VAV::MuxerParams* CMuxer::CreateMuxerParams() {
  auto* params = new (std::nothrow) VAV::MuxerParams();
  if (!params) return nullptr;
  params->systemType = kSystemType;
  params->flags = kMuxFlags;
  return params;
}

CPropAbout::CPropAbout(IUnknown* outer, HRESULT* phr) : CMuxAboutPage(outer, phr, &kAbout.Table()) {}

// --- registration data ---------------------------------------------------------

namespace {
const AMOVIESETUP_MEDIATYPE kVideoTypes[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG2_VIDEO}};
const AMOVIESETUP_MEDIATYPE kAudioTypes[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_MP3},
                                             {&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG1AudioPayload}};
const AMOVIESETUP_MEDIATYPE kOutputTypes[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_NULL}};
const AMOVIESETUP_PIN kPins[] = {
    {u"Input", FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, kVideoTypes},
    {u"Input", FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, nullptr, 2, kAudioTypes},
    {u"Output", FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, kOutputTypes},
};
}  // namespace

const AMOVIESETUP_FILTER sudMuxer = {&CLSID_HollicrestMux, kFilterName, MERIT_DO_NOT_USE, 3, kPins};

}  // namespace hollicrest_filter
