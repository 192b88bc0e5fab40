#include "dshow/allocator.h"

#include <cstdlib>

#include "dshow/media_type.h"

// ---------------------------------------------------------------------------
// CMediaSample

CMediaSample::CMediaSample(const TCHAR*, CBaseAllocator* allocator, HRESULT* phr, BYTE* buffer, LONG length)
    : m_pBuffer(buffer), m_cbBuffer(length), m_pAllocator(allocator) {
  if (length < 0 && phr) *phr = VFW_E_BUFFER_OVERFLOW;
  if (length < 0) m_cbBuffer = 0;
}

CMediaSample::~CMediaSample() { DeleteMediaType(m_pMediaType); }

HRESULT CMediaSample::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IMediaSample) {
    *ppv = static_cast<IMediaSample*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG CMediaSample::AddRef() { return static_cast<ULONG>(m_cRef.fetch_add(1, std::memory_order_relaxed) + 1); }

ULONG CMediaSample::Release() {
  const LONG ref = m_cRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (ref == 0) {
    // Whoever gets this sample next must not see this user's times or type.
    ResetProperties();
    if (m_pAllocator) m_pAllocator->ReleaseBuffer(this); else delete this;
  }
  return static_cast<ULONG>(ref < 0 ? 0 : ref);
}

void CMediaSample::ResetProperties() {
  DeleteMediaType(m_pMediaType);
  m_pMediaType = nullptr;
  m_dwFlags = 0;
  m_Start = m_End = 0;
  m_MediaStart = m_MediaEnd = 0;
  m_lActual = m_cbBuffer;
}

HRESULT CMediaSample::GetPointer(BYTE** buffer) {
  if (!buffer) return E_POINTER;
  *buffer = m_pBuffer;
  return S_OK;
}

LONG CMediaSample::GetSize() { return m_cbBuffer; }

HRESULT CMediaSample::GetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) {
  if (!start || !end) return E_POINTER;
  if (!(m_dwFlags & Sample_TimeValid)) return VFW_E_SAMPLE_TIME_NOT_SET;
  *start = m_Start;
  if (m_dwFlags & Sample_StopValid) {
    *end = m_End;
    return S_OK;
  }
  *end = m_Start + 1;
  return VFW_S_NO_STOP_TIME;
}

HRESULT CMediaSample::SetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) {
  if (!start) {
    if (end) return E_POINTER;  // a stop without a start means nothing
    m_dwFlags &= ~(Sample_TimeValid | Sample_StopValid);
    return S_OK;
  }
  m_Start = *start;
  m_dwFlags |= Sample_TimeValid;
  if (end) {
    m_End = *end;
    m_dwFlags |= Sample_StopValid;
  } else {
    m_dwFlags &= ~Sample_StopValid;
  }
  return S_OK;
}

HRESULT CMediaSample::IsSyncPoint() { return (m_dwFlags & Sample_SyncPoint) ? S_OK : S_FALSE; }
HRESULT CMediaSample::SetSyncPoint(BOOL v) {
  if (v) m_dwFlags |= Sample_SyncPoint; else m_dwFlags &= ~Sample_SyncPoint;
  return S_OK;
}
HRESULT CMediaSample::IsPreroll() { return (m_dwFlags & Sample_Preroll) ? S_OK : S_FALSE; }
HRESULT CMediaSample::SetPreroll(BOOL v) {
  if (v) m_dwFlags |= Sample_Preroll; else m_dwFlags &= ~Sample_Preroll;
  return S_OK;
}
HRESULT CMediaSample::IsDiscontinuity() { return (m_dwFlags & Sample_Discontinuity) ? S_OK : S_FALSE; }
HRESULT CMediaSample::SetDiscontinuity(BOOL v) {
  if (v) m_dwFlags |= Sample_Discontinuity; else m_dwFlags &= ~Sample_Discontinuity;
  return S_OK;
}

LONG CMediaSample::GetActualDataLength() { return m_lActual; }

HRESULT CMediaSample::SetActualDataLength(LONG length) {
  if (length < 0 || length > m_cbBuffer) return VFW_E_BUFFER_OVERFLOW;
  m_lActual = length;
  return S_OK;
}

HRESULT CMediaSample::GetMediaType(AM_MEDIA_TYPE** mt) {
  if (!mt) return E_POINTER;
  *mt = nullptr;
  if (!(m_dwFlags & Sample_TypeChanged) || !m_pMediaType) return S_FALSE;
  *mt = CreateMediaType(m_pMediaType);
  return *mt ? S_OK : E_OUTOFMEMORY;
}

HRESULT CMediaSample::SetMediaType(AM_MEDIA_TYPE* mt) {
  DeleteMediaType(m_pMediaType);
  m_pMediaType = nullptr;
  m_dwFlags &= ~Sample_TypeChanged;
  if (!mt) return S_OK;
  m_pMediaType = CreateMediaType(mt);
  if (!m_pMediaType) return E_OUTOFMEMORY;
  m_dwFlags |= Sample_TypeChanged;
  return S_OK;
}

HRESULT CMediaSample::GetMediaTime(LONGLONG* start, LONGLONG* end) {
  if (!start || !end) return E_POINTER;
  if (!(m_dwFlags & Sample_MediaTimeValid)) return VFW_E_MEDIA_TIME_NOT_SET;
  *start = m_MediaStart;
  *end = m_MediaEnd;
  return S_OK;
}

HRESULT CMediaSample::SetMediaTime(LONGLONG* start, LONGLONG* end) {
  if (!start) {
    if (end) return E_POINTER;
    m_dwFlags &= ~Sample_MediaTimeValid;
    return S_OK;
  }
  if (!end) return E_POINTER;
  m_MediaStart = *start;
  m_MediaEnd = *end;
  m_dwFlags |= Sample_MediaTimeValid;
  return S_OK;
}

// ---------------------------------------------------------------------------
// CBaseAllocator

CBaseAllocator::CBaseAllocator(const TCHAR* name, IUnknown* outer, HRESULT* phr) : CUnknown(name, outer, phr) {}

CBaseAllocator::~CBaseAllocator() = default;

HRESULT CBaseAllocator::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMemAllocator) return GetInterface(static_cast<IMemAllocator*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CBaseAllocator::SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) {
  if (!request || !actual) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_mutex);
  const HRESULT hr = CanChangePropertiesLocked();
  if (FAILED(hr)) return hr;
  m_lCount = request->cBuffers;
  m_lSize = request->cbBuffer;
  m_lAlignment = request->cbAlign;
  m_lPrefix = request->cbPrefix;
  m_bChanged = true;
  *actual = *request;
  return S_OK;
}

HRESULT CBaseAllocator::CanChangePropertiesLocked() const {
  if (m_bCommitted) return VFW_E_ALREADY_COMMITTED;
  if (m_lAllocated != static_cast<LONG>(m_free.size())) return VFW_E_BUFFERS_OUTSTANDING;
  return S_OK;
}

HRESULT CBaseAllocator::GetProperties(ALLOCATOR_PROPERTIES* props) {
  if (!props) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_mutex);
  props->cBuffers = m_lCount;
  props->cbBuffer = m_lSize;
  props->cbAlign = m_lAlignment;
  props->cbPrefix = m_lPrefix;
  return S_OK;
}

HRESULT CBaseAllocator::Alloc() {
  if (m_lCount <= 0 || m_lSize <= 0 || m_lAlignment <= 0) return VFW_E_SIZENOTSET;
  if (!m_bChanged && m_lAllocated > 0) return S_FALSE;  // the samples there are still right
  return S_OK;
}

HRESULT CBaseAllocator::Commit() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_bCommitted) return S_OK;
  if (m_lCount <= 0 || m_lSize <= 0) return VFW_E_SIZENOTSET;
  m_bDecommitInProgress = false;
  const HRESULT hr = Alloc();
  if (FAILED(hr)) return hr;
  m_bCommitted = true;
  if (!m_bSelfRef) {
    // Kept alive while committed and until the last sample comes back.
    m_bSelfRef = true;
    NonDelegatingAddRef();
  }
  return S_OK;
}

bool CBaseAllocator::FinishDecommitLocked() {
  if (!m_bDecommitInProgress || static_cast<LONG>(m_free.size()) != m_lAllocated) return false;
  Free();
  m_bDecommitInProgress = false;
  if (!m_bSelfRef) return false;
  m_bSelfRef = false;
  return true;
}

HRESULT CBaseAllocator::Decommit() {
  bool drop = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_bCommitted) return S_OK;
    m_bCommitted = false;
    m_bDecommitInProgress = true;
    drop = FinishDecommitLocked();
    m_cv.notify_all();  // every blocked GetBuffer returns VFW_E_NOT_COMMITTED
  }
  if (drop) NonDelegatingRelease();
  return S_OK;
}

HRESULT CBaseAllocator::GetBuffer(IMediaSample** sample, REFERENCE_TIME*, REFERENCE_TIME*, DWORD flags) {
  if (!sample) return E_POINTER;
  *sample = nullptr;
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    if (!m_bCommitted) return VFW_E_NOT_COMMITTED;
    if (!m_free.empty()) break;
    if (flags & AM_GBF_NOWAIT) return VFW_E_TIMEOUT;
    ++m_lWaiting;
    m_cv.wait(lock);
    --m_lWaiting;
  }
  CMediaSample* s = m_free.back();
  m_free.pop_back();
  s->m_cRef.store(1, std::memory_order_relaxed);
  *sample = s;
  return S_OK;
}

HRESULT CBaseAllocator::ReleaseBuffer(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  bool drop = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_free.push_back(static_cast<CMediaSample*>(sample));
    if (m_lWaiting > 0) m_cv.notify_one();
    drop = FinishDecommitLocked();
  }
  if (drop) NonDelegatingRelease();
  return S_OK;
}

bool CBaseAllocator::IsCommitted() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_bCommitted;
}

int CBaseAllocator::FreeCount() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return static_cast<int>(m_free.size());
}

int CBaseAllocator::WaitingCount() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lWaiting;
}

// ---------------------------------------------------------------------------
// CMemAllocator

namespace {
constexpr int64_t kMaxAllocatorBytes = int64_t{1} << 31;
}

CMemAllocator::CMemAllocator(const TCHAR* name, IUnknown* outer, HRESULT* phr) : CBaseAllocator(name, outer, phr) {}

CMemAllocator::~CMemAllocator() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ReallyFree();
}

CUnknown* CMemAllocator::CreateInstance(IUnknown* outer, HRESULT* phr) {
  HRESULT hr = S_OK;
  auto* a = new (std::nothrow) CMemAllocator("CMemAllocator", outer, &hr);
  if (!a && phr) *phr = E_OUTOFMEMORY;
  return a;
}

HRESULT CMemAllocator::SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) {
  if (!request || !actual) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_mutex);
  const HRESULT hr = CanChangePropertiesLocked();
  if (FAILED(hr)) return hr;
  const int64_t align = request->cbAlign;
  if (align <= 0 || (align & (align - 1)) != 0) return VFW_E_BADALIGN;
  if (request->cBuffers < 0 || request->cbBuffer < 0 || request->cbPrefix < 0) return E_INVALIDARG;
  const int64_t block = (int64_t{request->cbBuffer} + request->cbPrefix + align - 1) / align * align;
  if (block * request->cBuffers > kMaxAllocatorBytes || block > kMaxAllocatorBytes) return E_INVALIDARG;
  m_lCount = request->cBuffers;
  m_lSize = static_cast<LONG>(block - request->cbPrefix);
  m_lAlignment = request->cbAlign;
  m_lPrefix = request->cbPrefix;
  m_bChanged = true;
  actual->cBuffers = m_lCount;
  actual->cbBuffer = m_lSize;
  actual->cbAlign = m_lAlignment;
  actual->cbPrefix = m_lPrefix;
  return S_OK;
}

HRESULT CMemAllocator::Alloc() {
  HRESULT hr = CBaseAllocator::Alloc();
  if (FAILED(hr)) return hr;
  if (hr == S_FALSE) return S_OK;
  if (m_lAllocated != static_cast<LONG>(m_free.size())) return VFW_E_BUFFERS_OUTSTANDING;
  ReallyFree();
  const int64_t block = int64_t{m_lSize} + m_lPrefix;  // a multiple of the alignment
  const int64_t total = block * m_lCount;
  size_t alignment = static_cast<size_t>(m_lAlignment);
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  void* memory = nullptr;
  if (posix_memalign(&memory, alignment, static_cast<size_t>(total)) != 0) return E_OUTOFMEMORY;
  m_pBuffer = static_cast<BYTE*>(memory);
  m_free.reserve(static_cast<size_t>(m_lCount));
  for (LONG i = 0; i < m_lCount; ++i) {
    hr = S_OK;
    auto* s = new (std::nothrow) CMediaSample("CMediaSample", this, &hr, m_pBuffer + block * i + m_lPrefix, m_lSize);
    if (!s) {
      ReallyFree();
      return E_OUTOFMEMORY;
    }
    m_free.push_back(s);
    ++m_lAllocated;
  }
  m_bChanged = false;
  return S_OK;
}

void CMemAllocator::Free() { ReallyFree(); }

void CMemAllocator::ReallyFree() {
  for (CMediaSample* s : m_free) delete s;
  m_free.clear();
  m_lAllocated = 0;
  std::free(m_pBuffer);
  m_pBuffer = nullptr;
}
