// Media samples and allocators: CMediaSample, CBaseAllocator, CMemAllocator.
//
// GetBuffer blocks while every sample is out; Decommit wakes every blocked
// GetBuffer with VFW_E_NOT_COMMITTED and frees the memory only once every
// sample is back. Releasing a sample's last reference clears its times, flags
// and attached media type before it returns to the free list.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "dshow/interfaces.h"
#include "dshow/unknown.h"

class CBaseAllocator;

class CMediaSample : public IMediaSample {
 public:
  // `buffer`/`length` may be null/0.
  CMediaSample(const TCHAR* name, CBaseAllocator* allocator, HRESULT* phr, BYTE* buffer = nullptr,
               LONG length = 0);
  CMediaSample(const CMediaSample&) = delete;
  CMediaSample& operator=(const CMediaSample&) = delete;
  virtual ~CMediaSample();

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  // The last release hands the sample back to its allocator.
  ULONG STDMETHODCALLTYPE Release() override;

  HRESULT STDMETHODCALLTYPE GetPointer(BYTE** buffer) override;
  LONG STDMETHODCALLTYPE GetSize() override;
  HRESULT STDMETHODCALLTYPE GetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) override;
  // A stop before the start is stored as given.
  HRESULT STDMETHODCALLTYPE SetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) override;
  HRESULT STDMETHODCALLTYPE IsSyncPoint() override;
  HRESULT STDMETHODCALLTYPE SetSyncPoint(BOOL sync_point) override;
  HRESULT STDMETHODCALLTYPE IsPreroll() override;
  HRESULT STDMETHODCALLTYPE SetPreroll(BOOL preroll) override;
  LONG STDMETHODCALLTYPE GetActualDataLength() override;
  // VFW_E_BUFFER_OVERFLOW for a length below 0 or above the buffer size.
  HRESULT STDMETHODCALLTYPE SetActualDataLength(LONG length) override;
  HRESULT STDMETHODCALLTYPE GetMediaType(AM_MEDIA_TYPE** mt) override;
  HRESULT STDMETHODCALLTYPE SetMediaType(AM_MEDIA_TYPE* mt) override;
  HRESULT STDMETHODCALLTYPE IsDiscontinuity() override;
  HRESULT STDMETHODCALLTYPE SetDiscontinuity(BOOL discontinuity) override;
  HRESULT STDMETHODCALLTYPE GetMediaTime(LONGLONG* start, LONGLONG* end) override;
  HRESULT STDMETHODCALLTYPE SetMediaTime(LONGLONG* start, LONGLONG* end) override;

 protected:
  friend class CBaseAllocator;
  friend class CMemAllocator;

  enum : DWORD {
    Sample_SyncPoint = 0x01,
    Sample_Preroll = 0x02,
    Sample_Discontinuity = 0x04,
    Sample_TypeChanged = 0x08,
    Sample_TimeValid = 0x10,
    Sample_MediaTimeValid = 0x20,
    Sample_StopValid = 0x100,
  };
  // Clears everything a user of the sample set (before it goes back to the pool).
  void ResetProperties();

  DWORD m_dwFlags = 0;
  BYTE* m_pBuffer;
  LONG m_lActual = 0;
  LONG m_cbBuffer;
  CBaseAllocator* m_pAllocator;
  REFERENCE_TIME m_Start = 0;
  REFERENCE_TIME m_End = 0;
  LONGLONG m_MediaStart = 0;
  LONGLONG m_MediaEnd = 0;
  AM_MEDIA_TYPE* m_pMediaType = nullptr;
  std::atomic<LONG> m_cRef{0};
};

class CBaseAllocator : public CUnknown, public IMemAllocator {
 public:
  CBaseAllocator(const TCHAR* name, IUnknown* outer, HRESULT* phr);
  ~CBaseAllocator() override;

  DECLARE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  HRESULT STDMETHODCALLTYPE SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) override;
  HRESULT STDMETHODCALLTYPE GetProperties(ALLOCATOR_PROPERTIES* props) override;
  HRESULT STDMETHODCALLTYPE Commit() override;
  HRESULT STDMETHODCALLTYPE Decommit() override;
  // Blocks while no sample is free (AM_GBF_NOWAIT: VFW_E_TIMEOUT instead);
  // VFW_E_NOT_COMMITTED when not committed or decommitted while waiting.
  HRESULT STDMETHODCALLTYPE GetBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* end,
                                      DWORD flags) override;
  HRESULT STDMETHODCALLTYPE ReleaseBuffer(IMediaSample* sample) override;

  // For tests and diagnostics.
  bool IsCommitted();
  int FreeCount();
  int WaitingCount();

 protected:
  // Called with m_mutex held. Alloc creates the samples (m_lAllocated of them,
  // put on m_free); Free releases them and their memory.
  virtual HRESULT Alloc();
  virtual void Free() = 0;
  // With m_mutex held: VFW_E_ALREADY_COMMITTED or VFW_E_BUFFERS_OUTSTANDING
  // while the properties may not change.
  HRESULT CanChangePropertiesLocked() const;

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<CMediaSample*> m_free;
  LONG m_lAllocated = 0;  // samples in existence
  LONG m_lCount = 0;
  LONG m_lSize = 0;
  LONG m_lAlignment = 0;
  LONG m_lPrefix = 0;
  bool m_bChanged = false;
  bool m_bCommitted = false;
  bool m_bDecommitInProgress = false;
  bool m_bSelfRef = false;  // a reference held while committed or while samples are out after Decommit
  int m_lWaiting = 0;

 private:
  // With m_mutex held: frees when a Decommit waits for the last sample; returns
  // whether the self reference must be dropped (outside the lock).
  bool FinishDecommitLocked();
};

class CMemAllocator : public CBaseAllocator {
 public:
  CMemAllocator(const TCHAR* name, IUnknown* outer, HRESULT* phr);
  ~CMemAllocator() override;

  // The factory function of the host's memory allocator class.
  static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);

  // VFW_E_BADALIGN unless the alignment is a power of two; E_INVALIDARG for
  // negative counts or sizes or a total above 2 GiB. The granted buffer size is
  // rounded up so every buffer starts aligned.
  HRESULT STDMETHODCALLTYPE SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) override;

 protected:
  HRESULT Alloc() override;
  void Free() override;

 private:
  void ReallyFree();
  BYTE* m_pBuffer = nullptr;
};
