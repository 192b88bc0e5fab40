// A plug-in module that serves the six filter classes the program checks for,
// each as a filter without pins: enough for the start-up check.
#include "dshow/base.h"
#include "dshow/dll_entry.h"
#include "ids.h"

namespace brackwell_fake_plugin {

class EmptyFilter : public CBaseFilter {
 public:
  EmptyFilter(REFCLSID clsid, HRESULT* phr) : CBaseFilter("EmptyFilter", nullptr, &lock_, clsid, phr) {}
  int GetPinCount() override { return 0; }
  CBasePin* GetPin(int) override { return nullptr; }

 private:
  CCritSec lock_;
};

template <int N>
CUnknown* Create(IUnknown*, HRESULT* phr) {
  auto* f = new (std::nothrow) EmptyFilter(*brackwell::kRequiredFilters[N], phr);
  if (!f) *phr = E_OUTOFMEMORY;
  return f;
}

}  // namespace brackwell_fake_plugin

using brackwell::kRequiredFilters;
using brackwell_fake_plugin::Create;

CFactoryTemplate g_Templates[] = {
    {u"Fake 0", kRequiredFilters[0], Create<0>, nullptr, nullptr},
    {u"Fake 1", kRequiredFilters[1], Create<1>, nullptr, nullptr},
    {u"Fake 2", kRequiredFilters[2], Create<2>, nullptr, nullptr},
    {u"Fake 3", kRequiredFilters[3], Create<3>, nullptr, nullptr},
    {u"Fake 4", kRequiredFilters[4], Create<4>, nullptr, nullptr},
    {u"Fake 5", kRequiredFilters[5], Create<5>, nullptr, nullptr},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

VAV_DSHOW_PLUGIN_ENTRY_POINTS()
