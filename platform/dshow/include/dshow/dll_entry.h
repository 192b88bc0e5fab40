// The entry points of a plug-in module.
//
// A plug-in defines its template table at global scope in one source file and
// expands VAV_DSHOW_PLUGIN_ENTRY_POINTS() there:
//
//   CFactoryTemplate g_Templates[] = {{u"...", &CLSID_..., CMyFilter::CreateInstance, nullptr, &sudFilter}};
//   int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
//   VAV_DSHOW_PLUGIN_ENTRY_POINTS()
//
// That file must not be linked into anything else (tests link the filter classes,
// not the entry points).
#pragma once

#include "dshow/factory.h"
#include "dshow/registration.h"

// The module's factory templates, defined by the plug-in.
extern CFactoryTemplate g_Templates[];
extern int g_cTemplates;

// Registers (TRUE) or unregisters (FALSE) every template of g_Templates for the
// module that holds them, in the default registry store.
HRESULT AMovieDllRegisterServer2(BOOL do_register);
// Records the module handle; nothing else runs at load.
BOOL DllEntryPoint(HINSTANCE instance, ULONG reason, LPVOID reserved);

#define VAV_DLL_EXPORT extern "C" __attribute__((visibility("default")))

#define VAV_DSHOW_PLUGIN_ENTRY_POINTS()                                                   \
  VAV_DLL_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {     \
    return GetClassObjectFromTemplates(g_Templates, g_cTemplates, clsid, riid, ppv);      \
  }                                                                                       \
  VAV_DLL_EXPORT HRESULT DllCanUnloadNow() { return CanUnloadNowFromCounts(); }           \
  VAV_DLL_EXPORT HRESULT DllRegisterServer() { return AMovieDllRegisterServer2(TRUE); }   \
  VAV_DLL_EXPORT HRESULT DllUnregisterServer() { return AMovieDllRegisterServer2(FALSE); }
