// The in-memory IStream with switchable faults, for tests of stream writers.
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "com/com.h"
#include "com/streams.h"
#include "stream_base.h"

namespace vav::com {
namespace {

// Larger streams are refused as a full medium rather than exhausting memory.
constexpr uint64_t kMaxMemoryStream = uint64_t{1} << 30;

// The bytes and their lock live apart from any one stream so that clones can share them. The same
// mutex also covers each stream's own position and fault fields. It is not recursive, so a method
// holding it must not call another method that locks.
struct SharedBytes {
  std::mutex mutex;
  std::string bytes;
};

class MemoryStreamImpl final : public detail::StreamBase, public MemoryStream {
 public:
  explicit MemoryStreamImpl(std::shared_ptr<SharedBytes> data) : data_(std::move(data)) {}

  HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG size, ULONG* read) override {
    if (read) *read = 0;
    if (!buffer && size) return STG_E_INVALIDPOINTER;
    std::lock_guard<std::mutex> lock(data_->mutex);
    const uint64_t length = data_->bytes.size();
    // Seek can leave the position past the end, so that case is tested before the subtraction,
    // which would otherwise wrap. Reading there gives S_OK with a count of 0, which is how a
    // caller recognizes the end. With 10 bytes stored and position 8, a request for 5 yields 2.
    const uint64_t n = position_ >= length ? 0 : std::min<uint64_t>(size, length - position_);
    if (n) std::memcpy(buffer, data_->bytes.data() + position_, n);
    position_ += n;
    if (read) *read = static_cast<ULONG>(n);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Write(const void* data, ULONG size, ULONG* written) override {
    if (written) *written = 0;
    if (!data && size) return STG_E_INVALIDPOINTER;
    std::lock_guard<std::mutex> lock(data_->mutex);
    if (faults_.fail_write) return STG_E_WRITEFAULT;
    uint64_t n = size;
    // With write_limit 10, 8 bytes already accepted and a size of 5, room is 2: two bytes are
    // stored and reported through written, and the result is STG_E_MEDIUMFULL, or S_OK if
    // short_write_succeeds is set. The next write then has no room at all.
    const uint64_t room = faults_.write_limit > accepted_ ? faults_.write_limit - accepted_ : 0;
    const bool short_write = n > room;
    if (short_write) n = room;
    // Tested on the already shortened count and before anything changes, so a refusal here leaves
    // the bytes, the position and the accepted count as they were.
    if (position_ + n > kMaxMemoryStream) return STG_E_MEDIUMFULL;
    std::string& bytes = data_->bytes;
    if (position_ + n > bytes.size()) bytes.resize(position_ + n);  // a gap after a seek reads as zeros
    if (n) std::memcpy(bytes.data() + position_, data, n);
    position_ += n;
    accepted_ += n;
    if (written) *written = static_cast<ULONG>(n);
    if (short_write && !faults_.short_write_succeeds) return STG_E_MEDIUMFULL;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* new_position) override {
    std::lock_guard<std::mutex> lock(data_->mutex);
    if (faults_.fail_seek) return STG_E_SEEKERROR;
    uint64_t target;
    if (HRESULT hr = detail::SeekTarget(move.QuadPart, origin, position_, data_->bytes.size(), &target); FAILED(hr))
      return hr;
    position_ = target;
    if (new_position) new_position->QuadPart = position_;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER new_size) override {
    std::lock_guard<std::mutex> lock(data_->mutex);
    if (faults_.fail_set_size) return STG_E_MEDIUMFULL;
    if (new_size.QuadPart > kMaxMemoryStream) return STG_E_MEDIUMFULL;
    // Growing adds zero bytes. The position is not moved, so after shrinking it may lie beyond the
    // end, which Read and Write both handle.
    data_->bytes.resize(new_size.QuadPart);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }

  HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD) override {
    if (!stat) return STG_E_INVALIDPOINTER;
    std::lock_guard<std::mutex> lock(data_->mutex);
    std::memset(stat, 0, sizeof *stat);
    stat->type = STGTY_STREAM;
    stat->cbSize.QuadPart = data_->bytes.size();
    stat->grfMode = STGM_READWRITE;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Clone(IStream** clone) override {
    if (!clone) return STG_E_INVALIDPOINTER;
    // The clone shares the bytes and mutex through data_, so writes by either stream show in both.
    // Only the position is carried over; faults and the accepted count start fresh, and the two
    // positions move independently afterwards.
    auto* copy = new (std::nothrow) MemoryStreamImpl(data_);
    if (!copy) {
      *clone = nullptr;
      return STG_E_INSUFFICIENTMEMORY;
    }
    std::lock_guard<std::mutex> lock(data_->mutex);
    copy->position_ = position_;
    *clone = copy;
    return S_OK;
  }

  std::string Contents() override {
    std::lock_guard<std::mutex> lock(data_->mutex);
    return data_->bytes;
  }

  void SetFaults(const MemoryStreamFaults& faults) override {
    std::lock_guard<std::mutex> lock(data_->mutex);
    faults_ = faults;
    accepted_ = 0;
  }

  uint64_t Position() override {
    std::lock_guard<std::mutex> lock(data_->mutex);
    return position_;
  }

 private:
  std::shared_ptr<SharedBytes> data_;
  uint64_t position_ = 0;
  MemoryStreamFaults faults_;
  uint64_t accepted_ = 0;  // bytes written since the faults were set
};

}  // namespace

// Both out pointers name the same object, which starts with a single reference owned by the caller
// through `stream`. No reference is added for `control`, so it must not be used after the last
// release of the stream.
HRESULT CreateMemoryStream(IStream** stream, MemoryStream** control) {
  if (!stream) return STG_E_INVALIDPOINTER;
  *stream = nullptr;
  if (control) *control = nullptr;
  auto data = std::make_shared<SharedBytes>();
  auto* s = new (std::nothrow) MemoryStreamImpl(std::move(data));
  if (!s) return STG_E_INSUFFICIENTMEMORY;
  *stream = s;
  if (control) *control = s;
  return S_OK;
}

}  // namespace vav::com
