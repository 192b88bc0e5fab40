// The interface of the trivial COM class in the test modules.
#pragma once

#include "com/unknown.h"

inline constexpr IID IID_ITestObject = vav::com::MakeGuid("{5b2f8a41-93c6-4d1e-8f0a-2c7e61d4b953}");
inline constexpr CLSID CLSID_TestObjectA = vav::com::MakeGuid("{0e7d3c9a-41b5-4f62-a8d7-9b13c5e2f4a1}");
inline constexpr CLSID CLSID_TestObjectB = vav::com::MakeGuid("{7a91e4c2-5d38-46b0-bf1e-83d2a6c90e57}");

struct ITestObject : public IUnknown {
  // Which module made the object (1 or 2).
  virtual HRESULT STDMETHODCALLTYPE GetVariant(LONG* variant) = 0;
  // Objects of this module alive now.
  virtual HRESULT STDMETHODCALLTYPE GetLiveObjects(LONG* count) = 0;
};
