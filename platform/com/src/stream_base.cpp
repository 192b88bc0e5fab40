/*
 * Supplies the reference counting, interface lookup and copying that concrete streams inherit,
 * plus the position arithmetic for their Seek. CopyTo works only through the virtual Read and the
 * target's Write, so it holds no lock of its own between the two. An object starts with one
 * reference and deletes itself when Release drops the last.
 */
#include "stream_base.h"

#include <vector>

namespace vav::com::detail {

HRESULT StreamBase::QueryInterface(REFIID riid, void** object) {
  if (!object) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_ISequentialStream || riid == IID_IStream) {
    *object = static_cast<IStream*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG StreamBase::AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG StreamBase::Release() {
  // The acquire-release order makes every thread's earlier use of the object complete before the
  // thread that reaches zero deletes it.
  const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

HRESULT StreamBase::CopyTo(IStream* target, ULARGE_INTEGER size, ULARGE_INTEGER* read, ULARGE_INTEGER* written) {
  if (read) read->QuadPart = 0;
  if (written) written->QuadPart = 0;
  if (!target) return STG_E_INVALIDPOINTER;
  std::vector<uint8_t> buffer(1 << 16);
  uint64_t left = size.QuadPart, total_read = 0, total_written = 0;
  HRESULT hr = S_OK;
  while (left > 0) {
    const ULONG chunk = static_cast<ULONG>(left < buffer.size() ? left : buffer.size());
    ULONG got = 0;
    hr = Read(buffer.data(), chunk, &got);
    if (FAILED(hr)) break;
    // Counted before the write, so a target that fails or takes less leaves the read total above
    // the written one.
    total_read += got;
    if (got == 0) break;
    ULONG put = 0;
    hr = target->Write(buffer.data(), got, &put);
    total_written += put;
    if (FAILED(hr)) break;
    if (put != got) {
      hr = STG_E_MEDIUMFULL;
      break;
    }
    left -= got;
    // A short read is taken as the end. Copying 100000 bytes asks for 65536 and then 34464.
    if (got < chunk) break;
  }
  if (read) read->QuadPart = total_read;
  if (written) written->QuadPart = total_written;
  return FAILED(hr) ? hr : S_OK;
}

HRESULT SeekTarget(int64_t move, DWORD origin, uint64_t current, uint64_t size, uint64_t* target) {
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  uint64_t base;
  switch (origin) {
    case STREAM_SEEK_SET: base = 0; break;
    case STREAM_SEEK_CUR: base = current; break;
    case STREAM_SEEK_END: base = size; break;
    default: return STG_E_INVALIDFUNCTION;
  }
  // Keeps kMax - base below from wrapping.
  if (base > kMax) return STG_E_INVALIDFUNCTION;
  if (move < 0) {
    const uint64_t back = static_cast<uint64_t>(-(move + 1)) + 1;  // no overflow at INT64_MIN
    if (back > base) return STG_E_INVALIDFUNCTION;
    *target = base - back;
  } else {
    if (static_cast<uint64_t>(move) > kMax - base) return STG_E_INVALIDFUNCTION;
    *target = base + static_cast<uint64_t>(move);
  }
  return S_OK;
}

}  // namespace vav::com::detail
