// The input pins' format blocks: a connection to each filter's input pins
// with a media type of a major type, subtype and format type from a table
// and format bytes from outside. The pins must accept or refuse, never read
// past the block or compute from values that cannot hold a picture or sound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

// The transport-stream build takes the widest set of types of the three
// MPEG-2 builds; all of them share the multiplexer-filter layer's pins.
#define VAV_MUX_BUILD 3
#define VAV_MUX_NS fenwrathe

#include "dshow/base.h"
#include "fake_filters.h"
#include "hollicrest_filter/filter.h"
#include "mpeg2_mux_filter/mux_filter.h"
#include "quorvale_filter/filter.h"
#include "video_encoder_filter/encoder_filter.h"

namespace {

struct TypeTriple {
  const GUID* major;
  const GUID* subtype;
  const GUID* format;
};

const TypeTriple kTypes[] = {
    {&MEDIATYPE_Video, &MEDIASUBTYPE_YUY2, &FORMAT_VideoInfo},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_YUY2, &FORMAT_VideoInfo2},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG2_VIDEO, &FORMAT_MPEG2Video},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG2_VIDEO, &FORMAT_VideoInfo2},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_H264, &FORMAT_MPEG2Video},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_AVC1, &FORMAT_MPEG2Video},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_H264, &FORMAT_VideoInfo2},
    {&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM, &FORMAT_WaveFormatEx},
    {&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG1AudioPayload, &FORMAT_WaveFormatEx},
    {&MEDIATYPE_Audio, &MEDIASUBTYPE_MP3, &FORMAT_WaveFormatEx},
    {&MEDIATYPE_Audio, &MEDIASUBTYPE_DOLBY_AC3, &FORMAT_WaveFormatEx},
    {&MEDIATYPE_Audio, &MEDIASUBTYPE_DVM, &FORMAT_WaveFormatEx},
    {&MEDIATYPE_Audio, &MEDIASUBTYPE_RAW_AAC1, &FORMAT_WaveFormatEx},
    {&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM, &FORMAT_None},
};
constexpr std::size_t kTypeCount = sizeof kTypes / sizeof kTypes[0];

using Create = CUnknown* (*)(IUnknown*, HRESULT*);
const Create kFilters[] = {
    &stravenne::CEncoder::CreateInstance,
    &quorvale_filter::CAEncoder::CreateInstance,
    &fenwrathe::CMuxer::CreateInstance,
    &hollicrest_filter::CMuxer::CreateInstance,
};
constexpr std::size_t kFilterCount = sizeof kFilters / sizeof kFilters[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const TypeTriple& t = kTypes[data[0] % kTypeCount];
  CMediaType mt(t.major);
  mt.SetSubtype(t.subtype);
  mt.SetFormatType(t.format);
  if (size > 2 && !mt.SetFormat(data + 2, static_cast<ULONG>(size - 2))) return 0;

  HRESULT hr = S_OK;
  CUnknown* unknown = kFilters[data[1] % kFilterCount](nullptr, &hr);
  if (!unknown) return 0;
  unknown->NonDelegatingAddRef();
  IBaseFilter* filter = nullptr;
  unknown->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&filter));
  CBaseFilter* base = filter ? static_cast<CBaseFilter*>(filter) : nullptr;

  dshow_fakes::CallLog log;
  dshow_fakes::FakeSource* source = new dshow_fakes::FakeSource(&log, &hr);
  source->AddRef();
  source->pin()->types.offered = {mt};
  source->pin()->types.accepted = {mt};
  for (int i = 0; base && i < base->GetPinCount(); ++i) {
    CBasePin* pin = base->GetPin(i);
    PIN_DIRECTION dir{};
    if (!pin || pin->QueryDirection(&dir) != S_OK || dir != PINDIR_INPUT) continue;
    if (source->pin()->Connect(pin, &mt) == S_OK) {
      source->pin()->Disconnect();
      pin->Disconnect();
    }
  }
  source->Release();
  if (filter) filter->Release();
  unknown->NonDelegatingRelease();
  return 0;
}
