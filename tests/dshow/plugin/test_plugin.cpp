// A plug-in module built on the base classes: one filter with an input and an
// output pin, and its registration data.
#include "dshow/base.h"
#include "dshow/dll_entry.h"
#include "test_plugin_ids.h"

namespace dshow_test_plugin {

class PassPin;

class PassFilter : public CBaseFilter {
 public:
  explicit PassFilter(HRESULT* phr);
  ~PassFilter() override;
  int GetPinCount() override { return 2; }
  CBasePin* GetPin(int n) override;
  static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);

 private:
  CCritSec lock_;
  CBaseInputPin* in_ = nullptr;
  CBaseOutputPin* out_ = nullptr;
};

class InPin : public CBaseInputPin {
 public:
  InPin(PassFilter* f, CCritSec* lock, HRESULT* phr) : CBaseInputPin("in", f, lock, phr, u"Input") {}
  // Only the major type is checked, so any video subtype is taken.
  HRESULT CheckMediaType(const CMediaType* mt) override { return mt->majortype == MEDIATYPE_Video ? S_OK : S_FALSE; }
};

class OutPin : public CBaseOutputPin {
 public:
  OutPin(PassFilter* f, CCritSec* lock, HRESULT* phr) : CBaseOutputPin("out", f, lock, phr, u"Output") {}
  HRESULT CheckMediaType(const CMediaType* mt) override { return mt->majortype == MEDIATYPE_Stream ? S_OK : S_FALSE; }
  HRESULT DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* p) override {
    // Asks for a single 64-byte buffer without a prefix and keeps the alignment already requested.
    ALLOCATOR_PROPERTIES want{1, 64, p->cbAlign, 0}, got{};
    return a->SetProperties(&want, &got);
  }
};

PassFilter::PassFilter(HRESULT* phr) : CBaseFilter("PassFilter", nullptr, &lock_, CLSID_TestPluginFilter, phr) {
  in_ = new (std::nothrow) InPin(this, &lock_, phr);
  out_ = new (std::nothrow) OutPin(this, &lock_, phr);
  // A constructor has no return value, so a failed allocation is reported through phr. The filter
  // then exists with a null pin, which the destructor can handle because deleting null does
  // nothing.
  if ((!in_ || !out_) && phr) *phr = E_OUTOFMEMORY;
}

PassFilter::~PassFilter() {
  delete out_;
  delete in_;
}

// The cast gives both branches of the conditional a common type. An index outside 0 and 1 gives
// null.
CBasePin* PassFilter::GetPin(int n) { return n == 0 ? static_cast<CBasePin*>(in_) : n == 1 ? out_ : nullptr; }

CUnknown* PassFilter::CreateInstance(IUnknown*, HRESULT* phr) {
  auto* f = new (std::nothrow) PassFilter(phr);
  if (!f) *phr = E_OUTOFMEMORY;
  return f;
}

const AMOVIESETUP_MEDIATYPE kInTypes[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_YUY2}};
const AMOVIESETUP_MEDIATYPE kOutTypes[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_NULL}};
// Same order as GetPin: input first, then output, marked by TRUE in the second flag.
const AMOVIESETUP_PIN kPins[] = {
    {u"Input", FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, u"Output", 1, kInTypes},
    {u"Output", FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, u"Input", 1, kOutTypes},
};
// The pin count 2 must match kPins. MERIT_DO_NOT_USE keeps the filter out of automatic graph
// building.
const AMOVIESETUP_FILTER kFilter = {&CLSID_TestPluginFilter, u"Test Pass Filter", MERIT_DO_NOT_USE, 2, kPins};

}  // namespace dshow_test_plugin

// The entry points find this table and g_cTemplates by name, so both stay global and keep these
// names.
CFactoryTemplate g_Templates[] = {
    {u"Test Pass Filter", &CLSID_TestPluginFilter, dshow_test_plugin::PassFilter::CreateInstance, nullptr,
     &dshow_test_plugin::kFilter},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

VAV_DSHOW_PLUGIN_ENTRY_POINTS()
