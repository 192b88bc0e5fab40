/*
 * Manages AM_MEDIA_TYPE values, which own a format block in COM task memory and may hold a
 * reference through pUnk. The free functions copy and release these parts, and CMediaType builds
 * its construction, assignment and destruction on them. Its buffer methods replace the format
 * block and update pbFormat and cbFormat together. Types are compared in two ways: operator==
 * between two full types, and MatchesPartial against one with unset fields.
 */
#include "dshow/media_type.h"

#include <cstring>

#include "com/com.h"

void FreeMediaType(AM_MEDIA_TYPE& mt) {
  if (mt.cbFormat != 0 || mt.pbFormat) {
    CoTaskMemFree(mt.pbFormat);
    mt.cbFormat = 0;
    mt.pbFormat = nullptr;
  }
  if (mt.pUnk) {
    mt.pUnk->Release();
    mt.pUnk = nullptr;
  }
}

// For structs that came from CoTaskMemAlloc themselves, as CreateMediaType makes them; a struct
// held by value needs FreeMediaType instead.
void DeleteMediaType(AM_MEDIA_TYPE* mt) {
  if (!mt) return;
  FreeMediaType(*mt);
  CoTaskMemFree(mt);
}

HRESULT CopyMediaType(AM_MEDIA_TYPE* target, const AM_MEDIA_TYPE* source) {
  if (!target || !source) return E_POINTER;
  *target = *source;
  if (source->cbFormat != 0 && source->pbFormat) {
    target->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(source->cbFormat));
    if (!target->pbFormat) {
      // The plain copy took pUnk without a reference, so it is cleared here; otherwise freeing the
      // half-made target would release one that was never taken.
      target->cbFormat = 0;
      target->pUnk = nullptr;
      return E_OUTOFMEMORY;
    }
    std::memcpy(target->pbFormat, source->pbFormat, source->cbFormat);
  } else {
    target->cbFormat = 0;
    target->pbFormat = nullptr;
  }
  if (target->pUnk) target->pUnk->AddRef();
  return S_OK;
}

AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* source) {
  if (!source) return nullptr;
  auto* mt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (!mt) return nullptr;
  if (FAILED(CopyMediaType(mt, source))) {
    CoTaskMemFree(mt);
    return nullptr;
  }
  return mt;
}

CMediaType::CMediaType() : AM_MEDIA_TYPE{} { InitMediaType(); }

CMediaType::CMediaType(const GUID* type) : AM_MEDIA_TYPE{} {
  InitMediaType();
  majortype = *type;
}

CMediaType::CMediaType(const AM_MEDIA_TYPE& source, HRESULT* phr) : AM_MEDIA_TYPE{} {
  const HRESULT hr = CopyMediaType(this, &source);
  // The failed copy still carries the source's GUIDs and sizes, so it is reset to an empty type.
  if (FAILED(hr)) InitMediaType();
  if (phr) *phr = hr;
}

CMediaType::CMediaType(const CMediaType& source, HRESULT* phr) : CMediaType(static_cast<const AM_MEDIA_TYPE&>(source), phr) {}

CMediaType::~CMediaType() { FreeMediaType(*this); }

CMediaType& CMediaType::operator=(const CMediaType& source) {
  Set(source);
  return *this;
}

CMediaType& CMediaType::operator=(const AM_MEDIA_TYPE& source) {
  Set(source);
  return *this;
}

// Sample size, the two flags and pUnk take no part in the comparison.
bool CMediaType::operator==(const CMediaType& other) const {
  if (majortype != other.majortype || subtype != other.subtype || formattype != other.formattype ||
      cbFormat != other.cbFormat)
    return false;
  if (cbFormat == 0) return true;
  if (!pbFormat || !other.pbFormat) return pbFormat == other.pbFormat;
  return std::memcmp(pbFormat, other.pbFormat, cbFormat) == 0;
}

HRESULT CMediaType::Set(const CMediaType& source) { return Set(static_cast<const AM_MEDIA_TYPE&>(source)); }

HRESULT CMediaType::Set(const AM_MEDIA_TYPE& source) {
  if (&source == this) return S_OK;
  // The plain assignment at the end moves the new block and reference into this object; copy is a
  // bare struct without a destructor, so they are not released twice.
  AM_MEDIA_TYPE copy{};
  const HRESULT hr = CopyMediaType(&copy, &source);
  if (FAILED(hr)) return hr;  // this type stays as it was
  FreeMediaType(*this);
  *static_cast<AM_MEDIA_TYPE*>(this) = copy;
  return S_OK;
}

BOOL CMediaType::IsValid() const { return majortype != GUID_NULL; }

void CMediaType::SetSampleSize(ULONG size) {
  if (size == 0) {
    SetVariableSize();
  } else {
    bFixedSizeSamples = TRUE;
    lSampleSize = size;
  }
}

// lSampleSize keeps its old value, so it means something only while bFixedSizeSamples is set.
void CMediaType::SetVariableSize() { bFixedSizeSamples = FALSE; }

BOOL CMediaType::SetFormat(const BYTE* format, ULONG length) {
  if (length == 0) {
    ResetFormatBuffer();
    return TRUE;
  }
  BYTE* block = static_cast<BYTE*>(CoTaskMemAlloc(length));
  if (!block) return FALSE;
  // The new block is filled before the old one is freed, so format may point into the current
  // buffer.
  if (format) std::memcpy(block, format, length); else std::memset(block, 0, length);
  CoTaskMemFree(pbFormat);
  pbFormat = block;
  cbFormat = length;
  return TRUE;
}

BYTE* CMediaType::AllocFormatBuffer(ULONG length) {
  if (length == 0) return nullptr;
  if (!SetFormat(nullptr, length)) return nullptr;
  return pbFormat;
}

BYTE* CMediaType::ReallocFormatBuffer(ULONG length) {
  if (length == 0) return nullptr;
  BYTE* block = static_cast<BYTE*>(CoTaskMemAlloc(length));
  if (!block) return nullptr;
  std::memset(block, 0, length);
  // Going from 40 bytes to 50 keeps all 40 and leaves ten zeros; going to 20 keeps the first 20.
  if (pbFormat) std::memcpy(block, pbFormat, cbFormat < length ? cbFormat : length);
  CoTaskMemFree(pbFormat);
  pbFormat = block;
  cbFormat = length;
  return pbFormat;
}

void CMediaType::ResetFormatBuffer() {
  CoTaskMemFree(pbFormat);
  pbFormat = nullptr;
  cbFormat = 0;
}

void CMediaType::InitMediaType() {
  FreeMediaType(*this);
  majortype = GUID_NULL;
  subtype = GUID_NULL;
  formattype = GUID_NULL;
  bFixedSizeSamples = TRUE;
  bTemporalCompression = FALSE;
  lSampleSize = 1;
}

// A null subtype alone does not make a type partial, though MatchesPartial does treat it as a
// wildcard.
BOOL CMediaType::IsPartiallySpecified() const {
  return majortype == GUID_NULL || formattype == GUID_NULL ? TRUE : FALSE;
}

BOOL CMediaType::MatchesPartial(const CMediaType* partial) const {
  if (partial->majortype != GUID_NULL && majortype != partial->majortype) return FALSE;
  if (partial->subtype != GUID_NULL && subtype != partial->subtype) return FALSE;
  if (partial->formattype != GUID_NULL) {
    // The format block counts only when the partial type names a format type.
    if (formattype != partial->formattype || cbFormat != partial->cbFormat) return FALSE;
    if (cbFormat != 0 && std::memcmp(pbFormat, partial->pbFormat, cbFormat) != 0) return FALSE;
  }
  return TRUE;
}
