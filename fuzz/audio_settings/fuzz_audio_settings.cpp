// The audio encoder filter's persisted settings read back through
// IPersistStream::Load from outside bytes. A record it takes must leave the
// filter in a state it can save and load again to the same settings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "com/com.h"
#include "com/streams.h"
#include "quorvale_filter/filter.h"
#include "quorvale_filter/imp3enc.h"

using quorvale_filter::CAEncoder;

namespace {

// Holds three references to one encoder filter: its own, plus one each for the settings interface
// and the persistence interface. The destructor gives back the two interfaces before its own
// reference, so the filter outlives both pointers.
struct Filter {
  Filter() {
    HRESULT hr = S_OK;
    filter = static_cast<CAEncoder*>(CAEncoder::CreateInstance(nullptr, &hr));
    if (!filter) abort();
    filter->NonDelegatingAddRef();
    filter->NonDelegatingQueryInterface(IID_IMP3Enc, reinterpret_cast<void**>(&enc));
    filter->NonDelegatingQueryInterface(IID_IPersistStream, reinterpret_cast<void**>(&persist));
    if (!enc || !persist) abort();
  }
  ~Filter() {
    persist->Release();
    enc->Release();
    filter->NonDelegatingRelease();
  }
  // The slot order matters, as the range checks and the comparison index by it: 0 bit rate, 1 bit
  // rate mode, 2 layer, 3 thread count.
  void Settings(LONG out[4]) {
    enc->GetBitRate(&out[0]);
    enc->GetBitRateMode(&out[1]);
    enc->GetLayer(&out[2]);
    enc->GetThreadCount(&out[3]);
  }
  CAEncoder* filter = nullptr;
  IMP3Enc* enc = nullptr;
  IPersistStream* persist = nullptr;
};

// The caller owns the returned stream and must release it. Empty input skips the write and gives
// an empty stream.
IStream* StreamOf(const std::uint8_t* data, std::size_t size) {
  IStream* stream = nullptr;
  if (vav::com::CreateMemoryStream(&stream) != S_OK) abort();
  ULONG written = 0;
  if (size && (stream->Write(data, ULONG(size), &written) != S_OK || written != size)) abort();
  LARGE_INTEGER zero{};
  // Writing leaves the position after the last byte, so without this rewind Load would start at
  // the end.
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Filter a;
  IStream* in = StreamOf(data, size);
  const HRESULT hr = a.persist->Load(in);
  in->Release();
  if (hr != S_OK) return 0;
  LONG loaded[4];
  a.Settings(loaded);
  // Layer must be 1 to 3, mode 0 or 1 and threads 0 to 8; a loaded layer of 0 aborts.
  if (loaded[2] < 1 || loaded[2] > 3 || loaded[1] < 0 || loaded[1] > 1 || loaded[3] < 0 || loaded[3] > 8 ||
      loaded[0] < 0)
    abort();
  // What was taken saves and loads back unchanged.
  IStream* saved = nullptr;
  vav::com::MemoryStream* control = nullptr;
  if (vav::com::CreateMemoryStream(&saved, &control) != S_OK) abort();
  if (a.persist->Save(saved, TRUE) != S_OK) abort();
  LARGE_INTEGER zero{};
  saved->Seek(zero, STREAM_SEEK_SET, nullptr);
  // A fresh filter, so matching values come from the saved stream and not from state left in the
  // first one.
  Filter b;
  if (b.persist->Load(saved) != S_OK) abort();
  saved->Release();
  LONG again[4];
  b.Settings(again);
  for (int i = 0; i < 4; ++i)
    if (again[i] != loaded[i]) abort();
  return 0;
}
