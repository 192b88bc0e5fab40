// CBaseObject (live-object count) and CUnknown (reference counting with
// aggregation: QueryInterface/AddRef/Release of an aggregated object go to its
// outer object, the non-delegating ones to the object itself).
#pragma once

#include <atomic>

#include "com/unknown.h"

class CBaseObject {
 public:
  explicit CBaseObject(const TCHAR* name);
  CBaseObject(const CBaseObject&) = delete;
  CBaseObject& operator=(const CBaseObject&) = delete;
  virtual ~CBaseObject();

  // Objects of this module alive now (DllCanUnloadNow answers from it).
  static LONG ObjectsActive();

 protected:
  const TCHAR* m_pName;  // for diagnostics only, not copied
};

struct INonDelegatingUnknown {
  virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;

 protected:
  ~INonDelegatingUnknown() = default;
};

class CUnknown : public INonDelegatingUnknown, public CBaseObject {
 public:
  // `outer` is the aggregating object, or null for a stand-alone object. The
  // reference count starts at 0; the creator takes the first reference.
  CUnknown(const TCHAR* name, IUnknown* outer, HRESULT* phr = nullptr);
  ~CUnknown() override;

  // Where QueryInterface/AddRef/Release go: the outer object, or this one.
  IUnknown* GetOwner() const { return m_pUnknown; }
  // The object's own IUnknown (its non-delegating one), for an aggregator to keep.
  IUnknown* NonDelegatingUnknown() { return &m_inner; }

  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
  // Deletes the object when the count reaches 0.
  ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;

 protected:
  std::atomic<LONG> m_cRef{0};

 private:
  // The non-delegating IUnknown as a real IUnknown object.
  struct Inner final : IUnknown {
    CUnknown* self;
    explicit Inner(CUnknown* s) : self(s) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
      return self->NonDelegatingQueryInterface(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return self->NonDelegatingAddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return self->NonDelegatingRelease(); }
  };
  Inner m_inner{this};
  IUnknown* const m_pUnknown;
};

// Hands out an interface pointer: AddRef on it, then *ppv = it. E_POINTER for null ppv.
HRESULT GetInterface(IUnknown* unk, void** ppv);

// The IUnknown methods of a class derived from CUnknown and from interfaces.
#define DECLARE_IUNKNOWN                                                                 \
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {           \
    return GetOwner()->QueryInterface(riid, ppv);                                        \
  }                                                                                      \
  ULONG STDMETHODCALLTYPE AddRef() override { return GetOwner()->AddRef(); }             \
  ULONG STDMETHODCALLTYPE Release() override { return GetOwner()->Release(); }
