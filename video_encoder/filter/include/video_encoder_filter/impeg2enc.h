// IMPEG2Enc, the configuration interface of the MPEG-2 video encoder filter,
// and the class identifiers of the plug-in. Programs call the interface by
// its slot order: 12 setters, then 12 getters, every value a 32-bit integer.
#pragma once

#include "com/guid.h"
#include "com/unknown.h"
#include "win32/hresult.h"

inline constexpr IID IID_IMPEG2Enc = vav::com::MakeGuid("{5065E908-8DA2-43AE-9962-1B80EF8A9CD5}");
inline constexpr CLSID CLSID_KestruneMPEG2Enc = vav::com::MakeGuid("{52A11B3F-E8C2-44C2-8C4C-214EAF764E65}");
inline constexpr CLSID CLSID_KestruneMPEG2EncProp = vav::com::MakeGuid("{5DD8315D-E935-4BCA-8055-C0A948612810}");
inline constexpr CLSID CLSID_KestruneMPEG2EncAbout = vav::com::MakeGuid("{6F60B064-5714-4E6E-AE14-37D751729835}");

struct IMPEG2Enc : public IUnknown {
  STDMETHOD(SetBitRate)(LONG bitRate) PURE;
  STDMETHOD(SetRateControl)(LONG mode) PURE;
  STDMETHOD(SetKeyDistance)(LONG distance) PURE;
  STDMETHOD(SetSearchMethod)(LONG method) PURE;
  STDMETHOD(SetGopSize)(LONG size) PURE;
  STDMETHOD(SetProfileLevel)(LONG profile, LONG level) PURE;
  STDMETHOD(SetDcPrecision)(LONG precision) PURE;
  STDMETHOD(SetThreadCount)(LONG threads) PURE;
  STDMETHOD(SetAspectRatio)(LONG x, LONG y) PURE;
  STDMETHOD(SetOutputFormat)(LONG format) PURE;
  STDMETHOD(SetColorFormat)(LONG format) PURE;
  STDMETHOD(SetInterlace)(LONG interlace) PURE;
  STDMETHOD(GetBitRate)(LONG* bitRate) PURE;
  STDMETHOD(GetRateControl)(LONG* mode) PURE;
  STDMETHOD(GetKeyDistance)(LONG* distance) PURE;
  STDMETHOD(GetSearchMethod)(LONG* method) PURE;
  STDMETHOD(GetGopSize)(LONG* size) PURE;
  STDMETHOD(GetProfileLevel)(LONG* profile, LONG* level) PURE;
  STDMETHOD(GetDcPrecision)(LONG* precision) PURE;
  STDMETHOD(GetThreadCount)(LONG* threads) PURE;
  STDMETHOD(GetAspectRatio)(LONG* x, LONG* y) PURE;
  STDMETHOD(GetOutputFormat)(LONG* format) PURE;
  STDMETHOD(GetColorFormat)(LONG* format) PURE;
  STDMETHOD(GetInterlace)(LONG* interlace) PURE;
};

// What the filter's Pause answers when the encoder refuses its settings; the
// filter also prints the reason with its figures on standard error.
inline constexpr HRESULT MPEG2ENC_E_SNR_SCALABLE = MAKE_HRESULT(1, 4 /* FACILITY_ITF */, 0x0201);
inline constexpr HRESULT MPEG2ENC_E_SPATIALLY_SCALABLE = MAKE_HRESULT(1, 4, 0x0202);
inline constexpr HRESULT MPEG2ENC_E_PICTURE_SIZE = MAKE_HRESULT(1, 4, 0x0203);
inline constexpr HRESULT MPEG2ENC_E_FRAME_RATE = MAKE_HRESULT(1, 4, 0x0204);
inline constexpr HRESULT MPEG2ENC_E_SAMPLE_RATE = MAKE_HRESULT(1, 4, 0x0205);
inline constexpr HRESULT MPEG2ENC_E_BIT_RATE = MAKE_HRESULT(1, 4, 0x0206);

// For a program's message: which limit refused the settings and what the
// user can change; null for any other result.
inline const char* MPEG2EncRefusalText(HRESULT hr) {
  switch (hr) {
    case MPEG2ENC_E_SNR_SCALABLE:
      return "The video encoder does not code the SNR Scalable profile: choose Profile Main, High or Simple";
    case MPEG2ENC_E_SPATIALLY_SCALABLE:
      return "The video encoder does not code the Spatially Scalable profile: choose Profile Main, High or Simple";
    case MPEG2ENC_E_PICTURE_SIZE:
      return "The picture is larger than any MPEG-2 level allows (1920x1152): use a smaller source";
    case MPEG2ENC_E_FRAME_RATE:
      return "The frame rate is above the 60 frames/s of any MPEG-2 level: use a source of at most 60 frames/s";
    case MPEG2ENC_E_SAMPLE_RATE:
      return "The picture size at this frame rate is beyond every level of the profile: choose Profile Main and "
             "Color format YUV 4:2:0 (up to 1920x1080 at 60 frames/s), or use a smaller or slower source";
    case MPEG2ENC_E_BIT_RATE:
      return "The video bit rate is above every level of the profile: choose a lower Bitrate (at most 80 Mbit/s, "
             "100 Mbit/s with Profile High)";
    default: return nullptr;
  }
}
