// The plug-in's entry points and factory templates: the filter and its About page.
#include "dshow/dll_entry.h"
#include "hollicrest_filter/filter.h"

CFactoryTemplate g_Templates[] = {
    {hollicrest_filter::kFilterName, &hollicrest_filter::CLSID_HollicrestMux,
     hollicrest_filter::CMuxer::CreateInstance, nullptr, &hollicrest_filter::sudMuxer},
    {hollicrest_filter::kAboutName, &hollicrest_filter::CLSID_HollicrestAbout,
     hollicrest_filter::CPropAbout::CreateInstance, nullptr, nullptr},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

VAV_DSHOW_PLUGIN_ENTRY_POINTS()

// Nothing on this platform calls it; it forwards as the host's loader would.
extern "C" BOOL DllMain(HINSTANCE instance, ULONG reason, LPVOID reserved) {
  return DllEntryPoint(instance, reason, reserved);
}
