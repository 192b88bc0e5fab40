/*
 * Turns a plug-in's template table into COM objects: a lookup by class id yields a CClassFactory
 * for the matching entry, and that factory calls the entry's CreateInstance on request. The
 * factory keeps a bare pointer to its table entry, so the table must outlive it. The unload check
 * reads two counts, the server locks kept here and the live CBaseObject instances.
 */
#include "dshow/factory.h"

namespace {
std::atomic<LONG> g_server_locks{0};
}

CClassFactory::CClassFactory(const CFactoryTemplate* factory_template)
    : CBaseObject("CClassFactory"), m_pTemplate(factory_template) {}

HRESULT CClassFactory::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IClassFactory) {
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG CClassFactory::AddRef() { return static_cast<ULONG>(m_cRef.fetch_add(1, std::memory_order_relaxed) + 1); }

ULONG CClassFactory::Release() {
  const LONG ref = m_cRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (ref == 0) delete this;
  return static_cast<ULONG>(ref < 0 ? 0 : ref);
}

HRESULT CClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // An aggregating outer must ask for IUnknown first, as it needs the inner object's own unknown
  // to control its lifetime.
  if (outer && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
  HRESULT hr = S_OK;
  CUnknown* obj = m_pTemplate->CreateInstance(outer, &hr);
  if (!obj) return FAILED(hr) ? hr : E_OUTOFMEMORY;
  // A constructor can report failure through hr and still leave an object; no reference has been
  // taken yet, so it is deleted directly.
  if (FAILED(hr)) {
    delete obj;
    return hr;
  }
  // The temporary reference deletes the object when the interface is refused.
  obj->NonDelegatingAddRef();
  hr = obj->NonDelegatingQueryInterface(riid, object);
  obj->NonDelegatingRelease();
  return hr;
}

HRESULT CClassFactory::LockServer(BOOL lock) {
  if (lock) g_server_locks.fetch_add(1); else g_server_locks.fetch_sub(1);
  return S_OK;
}

BOOL CClassFactory::IsLocked() { return g_server_locks.load() > 0 ? TRUE : FALSE; }

HRESULT GetClassObjectFromTemplates(const CFactoryTemplate* templates, int count, REFCLSID clsid, REFIID riid,
                                    void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
  for (int i = 0; i < count; ++i) {
    // An entry without a class id is passed over and cannot be created by this route.
    if (!templates[i].m_ClsID || !templates[i].IsClassID(clsid)) continue;
    auto* factory = new (std::nothrow) CClassFactory(&templates[i]);
    if (!factory) return E_OUTOFMEMORY;
    factory->AddRef();
    *ppv = static_cast<IClassFactory*>(factory);
    return S_OK;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT CanUnloadNowFromCounts() {
  return CClassFactory::IsLocked() || CBaseObject::ObjectsActive() > 0 ? S_FALSE : S_OK;
}
