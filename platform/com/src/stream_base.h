// What the two IStream implementations share: reference counting, interface
// lookup, seek arithmetic and the generic CopyTo.
#pragma once

#include <atomic>
#include <cstdint>

#include "com/objidl.h"

namespace vav::com::detail {

class StreamBase : public IStream {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  HRESULT STDMETHODCALLTYPE CopyTo(IStream* target, ULARGE_INTEGER size, ULARGE_INTEGER* read,
                                   ULARGE_INTEGER* written) override;
  HRESULT STDMETHODCALLTYPE Revert() override { return S_OK; }  // nothing is transacted
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }

 protected:
  StreamBase() = default;
  virtual ~StreamBase() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

// The position a seek lands on: origin base + move, refused (STG_E_INVALIDFUNCTION)
// for an unknown origin, a position before the start or beyond 2^63 - 1.
HRESULT SeekTarget(int64_t move, DWORD origin, uint64_t current, uint64_t size, uint64_t* target);

}  // namespace vav::com::detail
