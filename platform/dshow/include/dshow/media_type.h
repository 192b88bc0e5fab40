// CMediaType: an AM_MEDIA_TYPE that owns its format block (CoTaskMemAlloc memory)
// and its pUnk reference, with the media-type helpers.
#pragma once

#include "dshow/interfaces.h"

// Frees the format block and releases pUnk; the structure itself stays.
void FreeMediaType(AM_MEDIA_TYPE& mt);
// Frees a type that was allocated with CreateMediaType (or by an enumerator).
void DeleteMediaType(AM_MEDIA_TYPE* mt);
// Deep copy into `target` (which must hold no format block); E_OUTOFMEMORY.
HRESULT CopyMediaType(AM_MEDIA_TYPE* target, const AM_MEDIA_TYPE* source);
// A new CoTaskMemAlloc copy, or null when memory runs out.
AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* source);

class CMediaType : public AM_MEDIA_TYPE {
 public:
  CMediaType();
  explicit CMediaType(const GUID* majortype);
  CMediaType(const AM_MEDIA_TYPE& source, HRESULT* phr = nullptr);
  CMediaType(const CMediaType& source, HRESULT* phr = nullptr);
  ~CMediaType();

  CMediaType& operator=(const CMediaType& source);
  CMediaType& operator=(const AM_MEDIA_TYPE& source);
  // Equal when major type, subtype, format type and the format bytes are equal.
  bool operator==(const CMediaType& other) const;
  bool operator!=(const CMediaType& other) const { return !(*this == other); }

  HRESULT Set(const CMediaType& source);
  HRESULT Set(const AM_MEDIA_TYPE& source);
  BOOL IsValid() const;  // a major type is set

  const GUID* Type() const { return &majortype; }
  void SetType(const GUID* type) { majortype = *type; }
  const GUID* Subtype() const { return &subtype; }
  void SetSubtype(const GUID* type) { subtype = *type; }
  const GUID* FormatType() const { return &formattype; }
  void SetFormatType(const GUID* type) { formattype = *type; }

  // A non-zero size makes the samples fixed-size, 0 variable.
  void SetSampleSize(ULONG size);
  void SetVariableSize();
  void SetTemporalCompression(BOOL compressed) { bTemporalCompression = compressed; }

  BYTE* Format() const { return pbFormat; }
  ULONG FormatLength() const { return cbFormat; }
  // Copies `length` bytes as the new format block; FALSE when memory runs out.
  BOOL SetFormat(const BYTE* format, ULONG length);
  // A zeroed format block of `length` bytes (the old one freed); null on failure.
  BYTE* AllocFormatBuffer(ULONG length);
  // Resizes the block keeping its bytes (new bytes zeroed); null on failure
  // (the old block then stays).
  BYTE* ReallocFormatBuffer(ULONG length);
  void ResetFormatBuffer();
  // Back to an empty type: no major type, no format, fixed-size samples of 1 byte.
  void InitMediaType();

  // A type with a null major type or null format type matches more than one type.
  BOOL IsPartiallySpecified() const;
  // True when every field that `partial` sets equals this type's.
  BOOL MatchesPartial(const CMediaType* partial) const;
};
