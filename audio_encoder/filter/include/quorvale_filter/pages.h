// The filter's property pages: CEncoderProp (the settings, written to the
// filter through IMP3Enc when the page is deactivated) and CEPropAbout (static
// text only), with the plug-in's dialog and string resources.
#pragma once

#include "quorvale_filter/imp3enc.h"
#include "ui/property_page.h"

namespace quorvale_filter {

// Resource ids.
inline constexpr int IDS_ABOUT_TITLE = 134;
inline constexpr int IDD_ABOUT = 135;
inline constexpr int IDS_SETTINGS_TITLE = 136;
inline constexpr int IDD_SETTINGS = 137;
inline constexpr int IDC_BITRATE = 1000;
inline constexpr int IDC_LAYER = 1001;
inline constexpr int IDC_BITRATE_MODE = 1002;
inline constexpr int IDC_THREADS = 1003;
inline constexpr int IDC_MAKER = 1006;
inline constexpr int IDC_SETTINGS_GROUP = 1007;
inline constexpr int IDC_ABOUT_TEXT1 = 1000;
inline constexpr int IDC_ABOUT_TEXT2 = 1001;
inline constexpr int IDC_ABOUT_BRAND = 1002;

// The plug-in's dialogs and strings.
extern const vav::ui::ResourceTable kResources;

class CEncoderProp : public CBasePropertyPage {
 public:
  static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);
  explicit CEncoderProp(IUnknown* outer);
  ~CEncoderProp() override;

  HRESULT OnConnect(IUnknown* object) override;
  HRESULT OnDisconnect() override;
  INT_PTR OnReceiveMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) override;
  HRESULT OnDeactivate() override;
  HRESULT OnApplyChanges() override { return S_OK; }

 private:
  IMP3Enc* m_pEncoder = nullptr;
};

class CEPropAbout : public CBasePropertyPage {
 public:
  static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);
  explicit CEPropAbout(IUnknown* outer);

  HRESULT OnConnect(IUnknown* object) override { return object ? S_OK : E_POINTER; }
  HRESULT OnDisconnect() override { return S_OK; }
  HRESULT OnActivate() override { return S_OK; }
  HRESULT OnDeactivate() override { return S_OK; }
  HRESULT OnApplyChanges() override { return S_OK; }
};

}  // namespace quorvale_filter
