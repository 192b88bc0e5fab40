// Factory templates, the class factory built from one, and the two entry points
// every plug-in answers from its template table.
#pragma once

#include "dshow/interfaces.h"
#include "dshow/unknown.h"

// Creates an object (reference count 0); on failure returns null or sets *phr.
using LPFNNewCOMObject = CUnknown* (*)(IUnknown* outer, HRESULT* phr);
// Called with TRUE when the module loads and FALSE when it unloads (unused on this platform).
using LPFNInitRoutine = void (*)(BOOL loading, const CLSID* clsid);

class CFactoryTemplate {
 public:
  LPCWSTR m_Name;
  const CLSID* m_ClsID;
  LPFNNewCOMObject m_lpfnNew;
  LPFNInitRoutine m_lpfnInit;
  const AMOVIESETUP_FILTER* m_pAMovieSetup_Filter;  // null for a class that is no filter

  BOOL IsClassID(REFCLSID clsid) const { return *m_ClsID == clsid ? TRUE : FALSE; }
  CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr) const { return m_lpfnNew(outer, phr); }
};

class CClassFactory : public IClassFactory, public CBaseObject {
 public:
  explicit CClassFactory(const CFactoryTemplate* factory_template);

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  // Aggregation asks for IUnknown only (CLASS_E_NOAGGREGATION otherwise).
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) override;
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

  // Server locks of this module.
  static BOOL IsLocked();

 private:
  const CFactoryTemplate* m_pTemplate;
  std::atomic<LONG> m_cRef{0};
};

// DllGetClassObject over a template table: a class factory for the class
// (IUnknown or IClassFactory), CLASS_E_CLASSNOTAVAILABLE for a class not in it.
HRESULT GetClassObjectFromTemplates(const CFactoryTemplate* templates, int count, REFCLSID clsid, REFIID riid,
                                    void** ppv);
// DllCanUnloadNow: S_OK when no object of the module lives and no server lock is held.
HRESULT CanUnloadNowFromCounts();
