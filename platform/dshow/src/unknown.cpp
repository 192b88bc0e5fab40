/*
 * Implements COM reference counting and aggregation, plus a process-wide count of live objects
 * that constructors raise and destructors lower.
 */
#include "dshow/unknown.h"

namespace {
std::atomic<LONG> g_objects{0};
}

CBaseObject::CBaseObject(const TCHAR* name) : m_pName(name) { g_objects.fetch_add(1, std::memory_order_relaxed); }
CBaseObject::~CBaseObject() { g_objects.fetch_sub(1, std::memory_order_acq_rel); }
LONG CBaseObject::ObjectsActive() { return g_objects.load(std::memory_order_acquire); }

CUnknown::CUnknown(const TCHAR* name, IUnknown* outer, HRESULT* /*phr*/)
    : CBaseObject(name), m_pUnknown(outer ? outer : static_cast<IUnknown*>(&m_inner)) {}

CUnknown::~CUnknown() = default;

HRESULT CUnknown::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  // IUnknown has to be the inner one: an outer object needs it to control this object's lifetime.
  if (riid == IID_IUnknown) return GetInterface(&m_inner, ppv);
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG CUnknown::NonDelegatingAddRef() { return static_cast<ULONG>(m_cRef.fetch_add(1, std::memory_order_relaxed) + 1); }

ULONG CUnknown::NonDelegatingRelease() {
  // Release ordering publishes this thread's writes, and acquire lets the deleting thread see the
  // others' before it destroys the object.
  const LONG ref = m_cRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (ref == 0) {
    // A count above 0 while the destructor runs keeps an AddRef/Release pair made
    // by a destructor from deleting the object a second time.
    m_cRef.store(1, std::memory_order_relaxed);
    delete this;
    return 0;
  }
  // Only a negative count reaches the clamp, as zero returned above.
  return static_cast<ULONG>(ref < 1 ? 1 : ref);
}

HRESULT GetInterface(IUnknown* unk, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = unk;
  unk->AddRef();
  return S_OK;
}
