// The file writer: a renderer of byte streams. Its input pin hands out an
// IStream over the output file; the file is created when the filter pauses
// from Stopped and stays open and writable after the writer's own Stop, since
// the filter upstream finishes its file (tables, truncation) in its Stop,
// which the graph calls after the writer's. The file closes at the next
// Pause, at SetFileName and at destruction.
#include <cstdio>
#include <mutex>
#include <new>
#include <string>

#include "com/com.h"
#include "com/streams.h"
#include "host/host.h"
#include "win32/system.h"

namespace vav::host {

namespace {

class FileWriter;

// The filter upstream can deliver samples here, or ask the pin for IStream and write, seek and
// read for itself. Both ways end in the owner's WithFile, so they share one file and one file
// position.
class FileWriterPin : public CBaseInputPin, public IStream {
 public:
  FileWriterPin(FileWriter* filter, CCritSec* lock, HRESULT* phr);

  DECLARE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IStream || riid == IID_ISequentialStream) return GetInterface(static_cast<IStream*>(this), ppv);
    return CBaseInputPin::NonDelegatingQueryInterface(riid, ppv);
  }

  // Any byte stream.
  HRESULT CheckMediaType(const CMediaType* mt) override {
    if (!mt) return E_POINTER;
    // A refusal is S_FALSE, a success code, so callers have to compare with S_OK instead of
    // testing SUCCEEDED.
    return *mt->Type() == MEDIATYPE_Stream ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Receive(IMediaSample* sample) override;
  HRESULT STDMETHODCALLTYPE EndOfStream() override;

  // IStream over the open file; E_UNEXPECTED while none is open.
  HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG size, ULONG* read) override;
  HRESULT STDMETHODCALLTYPE Write(const void* data, ULONG size, ULONG* written) override;
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override;
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER size) override;
  HRESULT STDMETHODCALLTYPE CopyTo(IStream* target, ULARGE_INTEGER size, ULARGE_INTEGER* read,
                                   ULARGE_INTEGER* written) override;
  HRESULT STDMETHODCALLTYPE Commit(DWORD flags) override;
  HRESULT STDMETHODCALLTYPE Revert() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD flags) override;
  HRESULT STDMETHODCALLTYPE Clone(IStream** clone) override {
    if (clone) *clone = nullptr;
    return E_NOTIMPL;
  }

 private:
  // Not counted: the filter creates this pin and deletes it in its destructor, so the pointer
  // holds for as long as the pin lives.
  FileWriter* owner_;
};

// Ties the file to the filter's states: Pause opens it, the pin reaches it through WithFile, and
// CloseFile commits and releases it. lock_ covers the state and the file name, file_lock_ the open
// stream.
class FileWriter : public CBaseFilter, public IFileSinkFilter {
 public:
  FileWriter(IUnknown* outer, HRESULT* phr) : CBaseFilter("file writer", outer, &lock_, CLSID_FileWriter, phr) {
    // The pin reports into a local result, so a failure the base class already left in *phr is not
    // overwritten by the pin's success.
    HRESULT hr = S_OK;
    pin_ = new (std::nothrow) FileWriterPin(this, &lock_, &hr);
    if (!pin_) hr = E_OUTOFMEMORY;
    if (FAILED(hr) && phr) *phr = hr;
  }
  ~FileWriter() override {
    // After a last run the file is normally still open here, so this is where its final commit
    // happens.
    CloseFile(true);
    delete pin_;
  }

  DECLARE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IFileSinkFilter) return GetInterface(static_cast<IFileSinkFilter*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? pin_ : nullptr; }

  HRESULT STDMETHODCALLTYPE Pause() override {
    CAutoLock lock(&lock_);
    // Pausing a running or already paused filter keeps the open file and its position; only the
    // step out of Stopped starts a new one.
    if (m_State == State_Stopped) {
      // A new run writes a new file.
      HRESULT hr = CloseFile();
      // A failed commit of the previous file fails this Pause. CloseFile has already let go of
      // that stream by then, so the next Pause finds nothing to close and goes on to open.
      if (SUCCEEDED(hr)) hr = OpenFile();
      if (FAILED(hr)) return hr;
    }
    return CBaseFilter::Pause();
  }

  // IFileSinkFilter
  HRESULT STDMETHODCALLTYPE SetFileName(LPCOLESTR file_name, const AM_MEDIA_TYPE* mt) override {
    if (!file_name) return E_POINTER;
    CAutoLock lock(&lock_);
    if (m_State != State_Stopped) return VFW_E_NOT_STOPPED;
    std::string path;
    // Checked before anything changes, so a refused name leaves the old file open and the old name
    // in place.
    if (!vav::win32::Utf16ToUtf8Strict(file_name, &path) || path.empty()) return E_INVALIDARG;
    // The new name is taken even when closing the old file fails; the caller still gets that
    // failure as the result.
    const HRESULT hr = CloseFile();
    name_ = file_name;
    path_ = path;
    type_.InitMediaType();
    if (mt) type_.Set(*mt);
    return hr;
  }
  HRESULT STDMETHODCALLTYPE GetCurFile(LPOLESTR* file_name, AM_MEDIA_TYPE* mt) override {
    if (!file_name) return E_POINTER;
    CAutoLock lock(&lock_);
    *file_name = nullptr;
    if (name_.empty()) return E_FAIL;
    // One more unit for the terminator: a name of 5 characters takes (5 + 1) * 2 = 12 bytes. The
    // caller frees the block with CoTaskMemFree.
    const size_t bytes = (name_.size() + 1) * sizeof(OLECHAR);
    *file_name = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
    if (!*file_name) return E_OUTOFMEMORY;
    std::char_traits<char16_t>::copy(*file_name, name_.c_str(), name_.size() + 1);
    if (mt) {
      *mt = AM_MEDIA_TYPE{};
      // SetFileName may have been given no type; the caller then gets the cleared structure.
      if (type_.IsValid()) CopyMediaType(mt, &type_);
    }
    return S_OK;
  }

  // The stream side, safe from any thread. The first failure of the file is
  // posted once to the graph.
  template <typename F>
  HRESULT WithFile(F&& f) {
    HRESULT hr;
    {
      // Held for the whole of f, so CloseFile cannot release the stream in the middle of a call,
      // and several steps inside one f are not split by another thread.
      std::lock_guard<std::mutex> guard(file_lock_);
      if (!file_) return E_UNEXPECTED;
      hr = f(file_);
      if (SUCCEEDED(hr) || failure_posted_) return hr;
      // Set under the lock, so of two threads that fail at the same time just one posts the event.
      // The other still returns its own error.
      failure_posted_ = true;
    }
    // Sent after file_lock_ is released, so whoever handles the event can use the stream without
    // waiting on this thread.
    NotifyEvent(EC_ERRORABORT, hr, 0);
    return hr;
  }

  HRESULT Complete() { return NotifyEvent(EC_COMPLETE, S_OK, 0); }

 private:
  // The caller closes the earlier file first, since file_ is overwritten here without a Release.
  HRESULT OpenFile() {
    if (path_.empty()) return E_FAIL;  // no file name given
    IStream* s = nullptr;
    const HRESULT hr = vav::com::CreateFileStream(path_, true, &s);
    if (FAILED(hr)) return hr;
    std::lock_guard<std::mutex> guard(file_lock_);
    file_ = s;
    // Each new file may report one failure of its own.
    failure_posted_ = false;
    return S_OK;
  }
  // Writes out what is buffered; the file's first failure, if any, is
  // returned (and printed when nobody can be told, at destruction).
  HRESULT CloseFile(bool print_failure = false) {
    IStream* s;
    {
      // The stream is detached under the lock and committed outside it. Calls that come later find
      // no file and get E_UNEXPECTED.
      std::lock_guard<std::mutex> guard(file_lock_);
      s = file_;
      file_ = nullptr;
    }
    if (!s) return S_OK;
    // Commit comes before Release because Release has no way to report that the last bytes could
    // not be written.
    const HRESULT hr = s->Commit(0);
    s->Release();
    if (FAILED(hr) && print_failure) std::fprintf(stderr, "file writer: writing %s failed (0x%08X)\n", path_.c_str(), unsigned(hr));
    return hr;
  }

  CCritSec lock_;
  FileWriterPin* pin_ = nullptr;
  // The same name twice: UTF-16 as it was given, for GetCurFile, and UTF-8 in path_ for opening
  // the file.
  std::u16string name_;
  std::string path_;
  CMediaType type_;
  std::mutex file_lock_;
  IStream* file_ = nullptr;
  bool failure_posted_ = false;
};

FileWriterPin::FileWriterPin(FileWriter* filter, CCritSec* lock, HRESULT* phr)
    : CBaseInputPin("file writer input", filter, lock, phr, u"in"), owner_(filter) {}

// Samples pushed to the writer are written where their start time points (a
// byte offset), or after the previous one when they carry no time.
HRESULT FileWriterPin::Receive(IMediaSample* sample) {
  HRESULT hr = CBaseInputPin::Receive(sample);
  // S_FALSE from the base is no error but still means the sample is not to be taken, so anything
  // except S_OK ends here.
  if (hr != S_OK) return hr;
  BYTE* data = nullptr;
  hr = sample->GetPointer(&data);
  if (FAILED(hr)) return hr;
  const LONG length = sample->GetActualDataLength();
  REFERENCE_TIME start = 0, stop = 0;
  const bool placed = SUCCEEDED(sample->GetTime(&start, &stop));
  if (placed && start < 0) return E_INVALIDARG;
  // Seek and write share one WithFile call, so no other use of the stream can move the position
  // between them. A sample with start 1000 and 188 bytes fills bytes 1000 to 1187 and leaves the
  // position at 1188 for a following sample without a time.
  return owner_->WithFile([&](IStream* s) {
    if (placed) {
      LARGE_INTEGER at;
      at.QuadPart = start;
      const HRESULT r = s->Seek(at, STREAM_SEEK_SET, nullptr);
      if (FAILED(r)) return r;
    }
    ULONG written = 0;
    // An empty sample writes nothing, but if it carries a time the seek above has already moved
    // the position.
    return length > 0 ? s->Write(data, static_cast<ULONG>(length), &written) : S_OK;
  });
}

HRESULT FileWriterPin::EndOfStream() {
  // No completion is reported when the pin is not streaming. The file stays open here, as the
  // filter upstream may still rewrite parts of it.
  const HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  return owner_->Complete();
}

HRESULT FileWriterPin::Read(void* buffer, ULONG size, ULONG* read) {
  return owner_->WithFile([&](IStream* s) { return s->Read(buffer, size, read); });
}
HRESULT FileWriterPin::Write(const void* data, ULONG size, ULONG* written) {
  return owner_->WithFile([&](IStream* s) { return s->Write(data, size, written); });
}
HRESULT FileWriterPin::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) {
  return owner_->WithFile([&](IStream* s) { return s->Seek(move, origin, position); });
}
HRESULT FileWriterPin::SetSize(ULARGE_INTEGER size) {
  return owner_->WithFile([&](IStream* s) { return s->SetSize(size); });
}
HRESULT FileWriterPin::CopyTo(IStream* target, ULARGE_INTEGER size, ULARGE_INTEGER* read,
                              ULARGE_INTEGER* written) {
  // file_lock_ stays held until the copy ends, including the time the target takes to write.
  return owner_->WithFile([&](IStream* s) { return s->CopyTo(target, size, read, written); });
}
HRESULT FileWriterPin::Commit(DWORD flags) {
  return owner_->WithFile([&](IStream* s) { return s->Commit(flags); });
}
HRESULT FileWriterPin::Stat(STATSTG* stat, DWORD flags) {
  return owner_->WithFile([&](IStream* s) { return s->Stat(stat, flags); });
}

}  // namespace

CUnknown* CreateFileWriterObject(IUnknown* outer, HRESULT* phr) {
  // If the constructor fails, the object is still returned, with the error in *phr, and the caller
  // has to dispose of it.
  auto* w = new (std::nothrow) FileWriter(outer, phr);
  if (!w && phr) *phr = E_OUTOFMEMORY;
  return w;
}

HRESULT CreateFileWriter(IBaseFilter** filter) {
  if (!filter) return E_POINTER;
  *filter = nullptr;
  HRESULT hr = S_OK;
  CUnknown* w = CreateFileWriterObject(nullptr, &hr);
  if (!w) return hr;
  // The object starts without references. This temporary one keeps it alive during the query; the
  // release below destroys it if the constructor or the query failed.
  w->NonDelegatingAddRef();
  if (SUCCEEDED(hr)) hr = w->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(filter));
  w->NonDelegatingRelease();
  return hr;
}

}  // namespace vav::host
