/*
 * Writes bytes to an IStream and keeps its own 64-bit count of the current offset, plus a small
 * critical section wrapper with a scoped lock. Setup must succeed before writing; writes and seeks
 * then move position_, and Shutdown cuts the stream to that value. The last position therefore
 * decides the final length.
 */
#include "mux_common/data_writer.h"

#include "win32/hresult.h"
#include "win32/system.h"

namespace KLD {

using namespace VAV;

eVAV_Status DataWriter::SeekTo(uint32_t, const int32_t*, int) { return StatusGeneralError; }
eVAV_Status DataWriter::Tell(uint32_t*, uint32_t*) { return StatusGeneralError; }

// A destructor has no one to tell; the owner calls Shutdown itself to learn
// whether the stream was truncated.
CIStreamWriter::~CIStreamWriter() { static_cast<void>(Shutdown()); }

eVAV_Status CIStreamWriter::Setup(IStream* stream) {
  stream_ = stream;
  if (!stream) return StatusNullArgument;
  // The probe shows that the stream really accepts data. The seek back lets real output overwrite
  // it, and if only 3 bytes follow, Shutdown sets the size to 3 and drops the leftover two.
  static const uint8_t kProbe[5] = {1, 2, 3, 4, 5};
  ULONG written = 0;
  if (FAILED(stream->Write(kProbe, 5, &written)) || written != 5) return StatusGeneralError;
  LARGE_INTEGER zero{};
  if (FAILED(stream->Seek(zero, STREAM_SEEK_SET, nullptr))) return StatusGeneralError;
  position_ = 0;
  return StatusSuccess;
}

eVAV_Status CIStreamWriter::Shutdown() {
  eVAV_Status st = StatusSuccess;
  if (stream_) {
    ULARGE_INTEGER size{};
    size.QuadPart = position_;
    if (FAILED(stream_->SetSize(size))) st = StatusGeneralError;
  }
  // With stream_ cleared, a second call skips SetSize and succeeds, so the destructor can follow
  // an explicit Shutdown.
  stream_ = nullptr;
  position_ = 0;
  return st;
}

eVAV_Status CIStreamWriter::Rewind() {
  position_ = 0;
  if (stream_) {
    LARGE_INTEGER zero{};
    stream_->Seek(zero, STREAM_SEEK_SET, nullptr);
  }
  return StatusSuccess;
}

eVAV_Status CIStreamWriter::WriteBytes(const void* data, int* size) { return StreamWrite(data, size); }

eVAV_Status CIStreamWriter::StreamWrite(const void* data, int* size) {
  if (!stream_) return StatusNotReady;
  if (!size) return StatusNullArgument;
  if (*size <= 0) return StatusSuccess;
  if (!data) return StatusNullArgument;
  // A stream may take fewer bytes than asked; carry on with the rest until it
  // either takes everything or stops taking anything.
  const auto* p = static_cast<const uint8_t*>(data);
  const ULONG wanted = static_cast<ULONG>(*size);
  ULONG done = 0;
  eVAV_Status st = StatusSuccess;
  while (done < wanted) {
    ULONG written = 0;
    const HRESULT hr = stream_->Write(p + done, wanted - done, &written);
    if (written > wanted - done) written = wanted - done;
    done += written;
    // A successful write of zero bytes would otherwise loop forever. If 10 bytes are asked for and
    // the stream takes 6, then none, the caller gets an error with *size set to 6.
    if (FAILED(hr) || written == 0) {
      st = StatusGeneralError;
      break;
    }
  }
  // Advanced on failure too, since those bytes did reach the stream.
  position_ += done;
  *size = static_cast<int>(done);
  return st;
}

eVAV_Status CIStreamWriter::SeekTo(uint32_t low, const int32_t* high, int /*origin*/) {
  if (!stream_) return StatusNotReady;
  LARGE_INTEGER to{};
  const uint64_t hi = high ? static_cast<uint32_t>(*high) : 0u;
  // High 1 and low 0x10 give offset 0x100000010, counted from the start of the stream. A failed
  // seek leaves position_ unchanged.
  to.QuadPart = static_cast<int64_t>((hi << 32) | low);
  if (stream_->Seek(to, STREAM_SEEK_SET, nullptr) != S_OK) return StatusGeneralError;
  position_ = static_cast<uint64_t>(to.QuadPart);
  return StatusSuccess;
}

eVAV_Status CIStreamWriter::Tell(uint32_t* low, uint32_t* high) {
  if (low) *low = static_cast<uint32_t>(position_);
  if (high) *high = static_cast<uint32_t>(position_ >> 32);
  return StatusSuccess;
}

COwnCritSec::COwnCritSec() { InitializeCriticalSection(&section_); }
COwnCritSec::~COwnCritSec() { DeleteCriticalSection(&section_); }
void COwnCritSec::Enter() { EnterCriticalSection(&section_); }
void COwnCritSec::Leave() {
  // The section is released before Sleep(0), which offers the rest of the time slice to a thread
  // that may be waiting.
  LeaveCriticalSection(&section_);
  Sleep(0);
}
bool COwnCritSec::TryEnter() { return TryEnterCriticalSection(&section_) != 0; }

COwnAutoLock::COwnAutoLock(COwnCritSec* lock) : lock_(lock) {
  if (lock_) lock_->Enter();
}
COwnAutoLock::~COwnAutoLock() {
  if (lock_) lock_->Leave();
}

}  // namespace KLD
