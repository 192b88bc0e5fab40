// The plug-in module's entry points over the filter's factory templates.
#include "dshow/dll_entry.h"
#include "quorvale_filter/registration.h"

CFactoryTemplate g_Templates[] = {
    quorvale_filter::kTemplates[0],
    quorvale_filter::kTemplates[1],
    quorvale_filter::kTemplates[2],
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

VAV_DSHOW_PLUGIN_ENTRY_POINTS()
