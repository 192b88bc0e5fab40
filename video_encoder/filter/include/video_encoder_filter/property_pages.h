// The settings page (drives IMPEG2Enc; values reach the filter when the page
// is deactivated) and the About page, with the module's dialog resources.
#pragma once

#include "ui/property_page.h"
#include "video_encoder_filter/impeg2enc.h"

namespace stravenne {

// Dialog and string ids of the module.
inline constexpr int IDD_MPEG2ENC_SETTINGS = 102;
inline constexpr int IDD_MPEG2ENC_ABOUT = 136;
inline constexpr int IDS_VIDEO_TITLE = 133;
inline constexpr int IDS_ABOUT_TITLE = 134;

// List and label ids of the settings dialog.
inline constexpr int IDC_BITRATE = 1015, IDC_RATE_CONTROL = 1005, IDC_KEY_DISTANCE = 1007, IDC_GOP_SIZE = 1009,
                     IDC_DC_PRECISION = 1020, IDC_PROFILE = 1013, IDC_LEVEL = 1000, IDC_ASPECT = 1002,
                     IDC_OUTPUT_FORMAT = 1003, IDC_COLOR_FORMAT = 1023, IDC_INTERLACE = 1025,
                     IDC_SEARCH = 1011, IDC_THREADS = 1001, IDC_MAKER = 1019;

class CMPEG2EncProp : public CBasePropertyPage {
 public:
  static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);
  explicit CMPEG2EncProp(IUnknown* outer);
  ~CMPEG2EncProp() override;

  HRESULT OnConnect(IUnknown* object) override;
  HRESULT OnDisconnect() override;
  HRESULT OnActivate() override;
  HRESULT OnDeactivate() override;
  HRESULT OnApplyChanges() override;
  INT_PTR OnReceiveMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) override;
  HRESULT STDMETHODCALLTYPE IsPageDirty() override;

 private:
  void FillControls(HWND hwnd);
  void WriteControls(HWND hwnd);

  IMPEG2Enc* encoder_ = nullptr;
  // One value per list, between filling and writing.
  struct Cached {
    LONG bitRate = 0, rateControl = 0, keyDistance = 0, searchMethod = 0, gopSize = 0, profile = 0, level = 0,
         threads = 0, outputFormat = 0, colorFormat = 0, interlace = -1, dcPrecision = 0, aspect = 0;
  } cached_;
};

class CMPEG2EncPropAbout : public CBasePropertyPage {
 public:
  static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);
  explicit CMPEG2EncPropAbout(IUnknown* outer);

  HRESULT OnConnect(IUnknown* object) override;
  HRESULT OnDisconnect() override { return S_OK; }
  HRESULT OnActivate() override { return S_OK; }
  HRESULT OnDeactivate() override { return S_OK; }
  HRESULT OnApplyChanges() override { return S_OK; }
};

}  // namespace stravenne
