// The plug-in's entry points and its factory templates (the filter and the
// About page). Compiled into each of the three modules with its build's values.
#include "dshow/dll_entry.h"
#include "mpeg2_mux_filter/mux_filter.h"

CFactoryTemplate g_Templates[] = {
    {VAV_MUX_NS::kInfo.filterName, &VAV_MUX_NS::kInfo.filterClsid, VAV_MUX_NS::CMuxer::CreateInstance, nullptr,
     &VAV_MUX_NS::sudMuxer},
    {VAV_MUX_NS::kInfo.aboutName, &VAV_MUX_NS::kInfo.aboutClsid, VAV_MUX_NS::CPropAbout::CreateInstance, nullptr,
     nullptr},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

VAV_DSHOW_PLUGIN_ENTRY_POINTS()

// Nothing on this platform calls it; it forwards as the host's loader would.
extern "C" BOOL DllMain(HINSTANCE instance, ULONG reason, LPVOID reserved) {
  return DllEntryPoint(instance, reason, reserved);
}
