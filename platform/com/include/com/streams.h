// IStream implementations: a file-backed stream and an in-memory stream whose
// faults can be switched on for tests.
#pragma once

#include <cstdint>
#include <string>

#include "com/objidl.h"

namespace vav::com {

// Opens (or creates) a file as a read/write IStream with 64-bit offsets.
// Writes are buffered and flushed on seek, SetSize, Commit, Stat, a read and
// close; every write error or short write reaches the caller of the call that
// hits it. `truncate` empties an existing file. The stream is safe to call from
// several threads (one lock per stream). *stream gets one reference.
HRESULT CreateFileStream(const std::string& path, bool truncate, IStream** stream);

// The stream error a failed write's errno stands for: a full medium, access
// denied, else a write fault.
HRESULT WriteErrorFromErrno(int err);

// Faults an in-memory stream can be told to produce.
struct MemoryStreamFaults {
  // Bytes the stream accepts, counted from SetFaults, before a write comes up
  // short: the bytes that fit go in and the call answers STG_E_MEDIUMFULL (or
  // S_OK with the short count when short_write_succeeds). UINT64_MAX: no limit.
  uint64_t write_limit = UINT64_MAX;
  bool short_write_succeeds = false;
  bool fail_seek = false;     // every Seek answers STG_E_SEEKERROR
  bool fail_set_size = false; // every SetSize answers STG_E_MEDIUMFULL
  bool fail_write = false;    // every Write answers STG_E_WRITEFAULT, nothing written
};

// An in-memory IStream (reads, writes, seek, SetSize, Stat; Clone shares the
// bytes with its own position). At most 1 GiB; writing after a seek past the end
// fills the gap with zeros. The contents and faults are reached through
// `control`, valid while the stream lives.
class MemoryStream;
HRESULT CreateMemoryStream(IStream** stream, MemoryStream** control = nullptr);

// The test-side view of a memory stream created above (valid while the stream lives).
class MemoryStream {
 public:
  virtual std::string Contents() = 0;
  virtual void SetFaults(const MemoryStreamFaults& faults) = 0;
  virtual uint64_t Position() = 0;

 protected:
  ~MemoryStream() = default;
};

}  // namespace vav::com
