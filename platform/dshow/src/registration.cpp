/*
 * Turns DirectShow setup structures into registry records and writes or removes them through a
 * RegistryStore. RegisterTemplates walks the class templates, handles the class record first and
 * then, if the template has filter setup data, passes that to RegisterFilterRecord. No state is
 * kept between calls.
 */
#include "dshow/registration.h"

#include "dshow/dll_entry.h"
#include "win32/system.h"

namespace {

std::string Utf8(LPCWSTR text) { return text ? vav::win32::Utf16ToUtf8(text) : std::string(); }

}  // namespace

vav::com::FilterRecord FilterRecordFromSetup(const AMOVIESETUP_FILTER& setup) {
  vav::com::FilterRecord record;
  // A missing id becomes GUID_NULL here, but RegisterFilterRecord refuses such a setup before
  // converting it.
  record.clsid = setup.clsID ? *setup.clsID : GUID_NULL;
  record.category = CLSID_LegacyAmFilterCategory;
  record.name = Utf8(setup.strName);
  record.merit = setup.dwMerit;
  // A null pin list counts as empty whatever nPins says, and the media type loop below does the
  // same with lpMediaType.
  for (UINT p = 0; p < setup.nPins && setup.lpPin; ++p) {
    const AMOVIESETUP_PIN& pin = setup.lpPin[p];
    vav::com::FilterPinRecord out;
    out.name = Utf8(pin.strName);
    out.output = pin.bOutput != FALSE;
    out.rendered = pin.bRendered != FALSE;
    out.zero = pin.bZero != FALSE;
    out.many = pin.bMany != FALSE;
    out.connects_to_filter = pin.clsConnectsToFilter ? *pin.clsConnectsToFilter : GUID_NULL;
    out.connects_to_pin = Utf8(pin.strConnectsToPin);
    for (UINT t = 0; t < pin.nMediaTypes && pin.lpMediaType; ++t) {
      const AMOVIESETUP_MEDIATYPE& mt = pin.lpMediaType[t];
      out.media_types.push_back({mt.clsMajorType ? *mt.clsMajorType : GUID_NULL,
                                 mt.clsMinorType ? *mt.clsMinorType : GUID_NULL});
    }
    record.pins.push_back(std::move(out));
  }
  return record;
}

HRESULT RegisterFilterRecord(const AMOVIESETUP_FILTER& setup, BOOL do_register, const vav::com::RegistryStore& store) {
  if (!setup.clsID) return E_INVALIDARG;
  if (!do_register) {
    const HRESULT hr = store.RemoveFilter(*setup.clsID);
    // Folds other success codes, such as S_FALSE, into S_OK.
    return FAILED(hr) ? hr : S_OK;
  }
  return store.WriteFilter(FilterRecordFromSetup(setup));
}

HRESULT RegisterTemplates(const CFactoryTemplate* templates, int count, BOOL do_register,
                          const std::string& module_path, const vav::com::RegistryStore& store) {
  if (count > 0 && !templates) return E_POINTER;
  // Only registering needs the path, since removal goes by class id alone.
  if (do_register && module_path.empty()) return E_INVALIDARG;
  for (int i = 0; i < count; ++i) {
    const CFactoryTemplate& t = templates[i];
    if (!t.m_ClsID) return E_INVALIDARG;
    HRESULT hr;
    if (do_register) {
      vav::com::ClassRecord record;
      record.clsid = *t.m_ClsID;
      record.name = Utf8(t.m_Name);
      record.module_path = module_path;
      record.threading_model = "Both";
      hr = store.WriteClass(record);
    } else {
      hr = store.RemoveClass(*t.m_ClsID);
    }
    // Stops at the first failure without undoing earlier entries: if the second of three fails,
    // the first stays written or removed and the third is untouched.
    if (FAILED(hr)) return hr;
    if (t.m_pAMovieSetup_Filter) {
      hr = RegisterFilterRecord(*t.m_pAMovieSetup_Filter, do_register, store);
      if (FAILED(hr)) return hr;
    }
  }
  return S_OK;
}
