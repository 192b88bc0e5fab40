// IMP3Enc, the audio encoder filter's configuration interface, and the class
// identifiers of the plug-in. Programs call IMP3Enc by slot, so the order of
// its methods is fixed.
#pragma once

#include "com/guid.h"
#include "com/unknown.h"

inline constexpr IID IID_IMP3Enc = vav::com::MakeGuid("{6F8B3879-16AF-4D13-B080-63FD6AFD57A5}");

struct IMP3Enc : public IUnknown {
  // Settings are taken at the next Pause out of Stopped; every setter answers
  // E_FAIL while the filter is not stopped.
  STDMETHOD(SetBitRate)(LONG bit_rate) PURE;           // bit/s, snapped to the layer's row
  STDMETHOD(SetBitRateMode)(LONG mode) PURE;           // 0 constant, 1 variable
  STDMETHOD(SetLayer)(LONG layer) PURE;                // 1..3
  STDMETHOD(SetThreadCount)(LONG threads) PURE;        // 0 automatic, 1..8
  STDMETHOD(GetBitRate)(LONG* bit_rate) PURE;
  STDMETHOD(GetBitRateMode)(LONG* mode) PURE;
  STDMETHOD(GetLayer)(LONG* layer) PURE;
  STDMETHOD(GetThreadCount)(LONG* threads) PURE;

};

namespace quorvale_filter {

inline constexpr CLSID CLSID_AudioEncoderFilter = vav::com::MakeGuid("{90719B88-5A3A-4E0C-98C7-5D9081F08AF5}");
inline constexpr CLSID CLSID_AudioEncoderSettingsPage = vav::com::MakeGuid("{0032CC32-5CAF-4E45-B8BA-AB1DFFF59940}");
inline constexpr CLSID CLSID_AudioEncoderAboutPage = vav::com::MakeGuid("{D278E535-4DEF-4411-B47D-881C8C9F5850}");

inline constexpr const char16_t* kFilterName = u"Kestrune MP3 Enc";
inline constexpr const char16_t* kSettingsPageName = u"Kestrune MP3 Enc";
inline constexpr const char16_t* kAboutPageName = u"Kestrune MP3 Enc About";

}  // namespace quorvale_filter
