// IMPEG2Enc, the configuration interface of the MPEG-2 video encoder filter,
// and the class identifiers of the plug-in. Programs call the interface by
// its slot order: 12 setters, then 12 getters, every value a 32-bit integer.
#pragma once

#include "com/guid.h"
#include "com/unknown.h"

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
