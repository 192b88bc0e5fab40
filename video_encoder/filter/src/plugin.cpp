// The plug-in's entry points and its table of factory templates: the filter,
// the settings page, the About page. Built only into Stravenne.so.
#include "dshow/dll_entry.h"
#include "video_encoder_filter/encoder_filter.h"
#include "video_encoder_filter/property_pages.h"

CFactoryTemplate g_Templates[] = {
    {stravenne::FilterName, &CLSID_KestruneMPEG2Enc, stravenne::CEncoder::CreateInstance, nullptr,
     &stravenne::sudKestruneMPEG2Enc},
    {stravenne::SettingsPageName, &CLSID_KestruneMPEG2EncProp, stravenne::CMPEG2EncProp::CreateInstance, nullptr,
     nullptr},
    {stravenne::AboutPageName, &CLSID_KestruneMPEG2EncAbout, stravenne::CMPEG2EncPropAbout::CreateInstance, nullptr,
     nullptr},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

VAV_DSHOW_PLUGIN_ENTRY_POINTS()

// Nothing on this platform calls it; it forwards as the host's loader would.
extern "C" BOOL DllMain(HINSTANCE instance, ULONG reason, LPVOID reserved) {
  return DllEntryPoint(instance, reason, reserved);
}
