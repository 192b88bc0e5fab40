// CBaseFilter, CBasePin, CBaseInputPin, CBaseOutputPin and the pin and media
// type enumerators.
//
// Connection: the connecting pin records its peer before SetMediaType, then
// calls the peer's ReceiveConnection, then its own CompleteConnect; any failure
// runs BreakConnect and drops the peer. Without a full media type the receiving
// pin's types are tried first, then the connecting pin's. A pin's enumeration
// of GetMediaType stops at the first result that is not S_OK.
//
// Pins are owned by their filter: their AddRef/Release count on the filter, so
// a filter must not keep references on its own pins (it deletes them).
#pragma once

#include <atomic>
#include <string>

#include "dshow/lock.h"
#include "dshow/media_type.h"
#include "dshow/unknown.h"

class CBaseFilter;

class CBasePin : public CUnknown, public IPin, public IQualityControl {
 public:
  CBasePin(const TCHAR* object_name, CBaseFilter* filter, CCritSec* lock, HRESULT* phr, LPCWSTR pin_name,
           PIN_DIRECTION dir);
  ~CBasePin() override;

  DECLARE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
  ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;

  // IPin
  HRESULT STDMETHODCALLTYPE Connect(IPin* receive_pin, const AM_MEDIA_TYPE* mt) override;
  HRESULT STDMETHODCALLTYPE ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) override;
  HRESULT STDMETHODCALLTYPE Disconnect() override;
  HRESULT STDMETHODCALLTYPE ConnectedTo(IPin** pin) override;
  HRESULT STDMETHODCALLTYPE ConnectionMediaType(AM_MEDIA_TYPE* mt) override;
  HRESULT STDMETHODCALLTYPE QueryPinInfo(PIN_INFO* info) override;
  HRESULT STDMETHODCALLTYPE QueryDirection(PIN_DIRECTION* dir) override;
  HRESULT STDMETHODCALLTYPE QueryId(LPWSTR* id) override;
  HRESULT STDMETHODCALLTYPE QueryAccept(const AM_MEDIA_TYPE* mt) override;
  HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes** types) override;
  HRESULT STDMETHODCALLTYPE QueryInternalConnections(IPin** pins, ULONG* count) override;
  HRESULT STDMETHODCALLTYPE EndOfStream() override;
  HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

  // IQualityControl
  HRESULT STDMETHODCALLTYPE Notify(IBaseFilter* sender, Quality q) override;
  HRESULT STDMETHODCALLTYPE SetSink(IQualityControl* sink) override;

  // What derived pins provide or refine.
  virtual HRESULT CheckMediaType(const CMediaType* mt) = 0;
  virtual HRESULT SetMediaType(const CMediaType* mt);
  virtual HRESULT CheckConnect(IPin* pin);
  virtual HRESULT BreakConnect();
  virtual HRESULT CompleteConnect(IPin* receive_pin);
  // The position-th preferred type; anything but S_OK ends the enumeration.
  virtual HRESULT GetMediaType(int position, CMediaType* mt);
  virtual LONG GetMediaTypeVersion();
  virtual HRESULT Active();
  virtual HRESULT Inactive();
  virtual HRESULT Run(REFERENCE_TIME start);

  BOOL IsConnected() const { return m_Connected.load() != nullptr; }
  IPin* GetConnected() const { return m_Connected.load(); }
  BOOL IsStopped() const;
  CMediaType& CurrentMediaType() { return m_mt; }
  REFERENCE_TIME CurrentStopTime() const { return m_tStop; }
  LPCWSTR Name() const { return m_name.c_str(); }
  PIN_DIRECTION Direction() const { return m_dir; }

 protected:
  HRESULT DisconnectInternal();
  HRESULT AgreeMediaType(IPin* receive_pin, const CMediaType* mt);
  HRESULT TryMediaTypes(IPin* receive_pin, const CMediaType* partial, IEnumMediaTypes* types);
  HRESULT AttemptConnection(IPin* receive_pin, const CMediaType* mt);
  void DropPeer();

  std::u16string m_name;
  std::atomic<IPin*> m_Connected{nullptr};
  const PIN_DIRECTION m_dir;
  CCritSec* m_pLock;
  std::atomic<bool> m_bRunTimeError{false};
  BOOL m_bCanReconnectWhenActive = FALSE;
  BOOL m_bTryMyTypesFirst = FALSE;  // false: the receiving pin's types first
  CBaseFilter* m_pFilter;
  IQualityControl* m_pQSink = nullptr;  // not AddRef'ed
  std::atomic<LONG> m_TypeVersion{1};
  CMediaType m_mt;
  REFERENCE_TIME m_tStart = 0;
  REFERENCE_TIME m_tStop = INT64_MAX;
  double m_dRate = 1.0;
};

class CBaseInputPin : public CBasePin, public IMemInputPin {
 public:
  CBaseInputPin(const TCHAR* object_name, CBaseFilter* filter, CCritSec* lock, HRESULT* phr, LPCWSTR pin_name);
  ~CBaseInputPin() override;

  DECLARE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IMemInputPin
  // Our allocator (a CMemAllocator made on first request).
  HRESULT STDMETHODCALLTYPE GetAllocator(IMemAllocator** allocator) override;
  HRESULT STDMETHODCALLTYPE NotifyAllocator(IMemAllocator* allocator, BOOL read_only) override;
  HRESULT STDMETHODCALLTYPE GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) override;
  // E_POINTER for null, then CheckStreaming; derived pins add the work.
  HRESULT STDMETHODCALLTYPE Receive(IMediaSample* sample) override;
  HRESULT STDMETHODCALLTYPE ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) override;
  HRESULT STDMETHODCALLTYPE ReceiveCanBlock() override;

  HRESULT STDMETHODCALLTYPE BeginFlush() override;
  HRESULT STDMETHODCALLTYPE EndFlush() override;
  // Hands quality messages upstream (to the sink if one was set, else to the peer).
  HRESULT STDMETHODCALLTYPE Notify(IBaseFilter* sender, Quality q) override;

  // VFW_E_NOT_CONNECTED, VFW_E_WRONG_STATE when stopped, S_FALSE while flushing,
  // VFW_E_RUNTIME_ERROR after a run-time error, else S_OK (in this order).
  virtual HRESULT CheckStreaming();
  virtual HRESULT PassNotify(const Quality& q);
  HRESULT BreakConnect() override;
  // Clears the run-time error and flushing, decommits the allocator. A filter may
  // call it directly.
  HRESULT Inactive() override;

  BOOL IsFlushing() const { return m_bFlushing.load() ? TRUE : FALSE; }
  void SetRunTimeError(BOOL error) { m_bRunTimeError = error != 0; }

 protected:
  IMemAllocator* m_pAllocator = nullptr;
  BOOL m_bReadOnly = FALSE;
  std::atomic<bool> m_bFlushing{false};
};

class CBaseOutputPin : public CBasePin {
 public:
  CBaseOutputPin(const TCHAR* object_name, CBaseFilter* filter, CCritSec* lock, HRESULT* phr, LPCWSTR pin_name);
  ~CBaseOutputPin() override;

  // Asks the peer for IMemInputPin (VFW_E_NO_TRANSPORT without it).
  HRESULT CheckConnect(IPin* pin) override;
  HRESULT BreakConnect() override;
  HRESULT CompleteConnect(IPin* receive_pin) override;

  // The peer's allocator first, then our own; DecideBufferSize sizes it and the
  // peer is told with NotifyAllocator.
  virtual HRESULT DecideAllocator(IMemInputPin* pin, IMemAllocator** allocator);
  virtual HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) = 0;
  virtual HRESULT InitAllocator(IMemAllocator** allocator);

  // Blocks until a sample is free (or the allocator is decommitted).
  virtual HRESULT GetDeliveryBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* end,
                                    DWORD flags);
  // Each VFW_E_NOT_CONNECTED when the pin is not connected.
  virtual HRESULT Deliver(IMediaSample* sample);
  virtual HRESULT DeliverEndOfStream();
  virtual HRESULT DeliverBeginFlush();
  virtual HRESULT DeliverEndFlush();
  virtual HRESULT DeliverNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate);

  // Commit and decommit the allocator (VFW_E_NO_ALLOCATOR without one).
  HRESULT Active() override;
  HRESULT Inactive() override;

  // Input-side calls; an output pin refuses them.
  HRESULT STDMETHODCALLTYPE EndOfStream() override;
  HRESULT STDMETHODCALLTYPE BeginFlush() override;
  HRESULT STDMETHODCALLTYPE EndFlush() override;

 protected:
  IMemAllocator* m_pAllocator = nullptr;
  IMemInputPin* m_pInputPin = nullptr;
};

class CBaseFilter : public CUnknown, public IBaseFilter, public IAMovieSetup {
 public:
  // `lock` is the filter lock; the filter's state changes and pin connections run under it.
  CBaseFilter(const TCHAR* name, IUnknown* outer, CCritSec* lock, REFCLSID clsid, HRESULT* phr = nullptr);
  ~CBaseFilter() override;

  DECLARE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IPersist
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* clsid) override;
  // IMediaFilter
  // Deactivates the connected pins, then records Stopped.
  HRESULT STDMETHODCALLTYPE Stop() override;
  // From Stopped: activates the connected pins in pin order; then records Paused.
  HRESULT STDMETHODCALLTYPE Pause() override;
  HRESULT STDMETHODCALLTYPE Run(REFERENCE_TIME start) override;
  HRESULT STDMETHODCALLTYPE GetState(DWORD timeout_ms, FILTER_STATE* state) override;
  HRESULT STDMETHODCALLTYPE SetSyncSource(IReferenceClock* clock) override;
  HRESULT STDMETHODCALLTYPE GetSyncSource(IReferenceClock** clock) override;
  // IBaseFilter
  HRESULT STDMETHODCALLTYPE EnumPins(IEnumPins** pins) override;
  HRESULT STDMETHODCALLTYPE FindPin(LPCWSTR id, IPin** pin) override;
  HRESULT STDMETHODCALLTYPE QueryFilterInfo(FILTER_INFO* info) override;
  HRESULT STDMETHODCALLTYPE JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) override;
  HRESULT STDMETHODCALLTYPE QueryVendorInfo(LPWSTR* vendor_info) override;
  // IAMovieSetup: writes or removes the mapper record of GetSetupData (S_FALSE without).
  HRESULT STDMETHODCALLTYPE Register() override;
  HRESULT STDMETHODCALLTYPE Unregister() override;

  virtual int GetPinCount() = 0;
  virtual CBasePin* GetPin(int n) = 0;
  virtual const AMOVIESETUP_FILTER* GetSetupData() { return nullptr; }

  // Posts an event to the graph's sink (E_NOTIMPL outside a graph). EC_COMPLETE
  // carries this filter as its second parameter.
  HRESULT NotifyEvent(LONG code, LONG_PTR param1, LONG_PTR param2);
  // Tells the application `text` (UTF-8) as an EC_OLE_EVENT of type "note"
  // (E_NOTIMPL outside a graph).
  HRESULT NotifyNote(const std::string& text);
  // Asks the graph to reconnect a pin (E_NOINTERFACE outside a graph).
  HRESULT ReconnectPin(IPin* pin, const AM_MEDIA_TYPE* mt);

  BOOL IsStopped() const { return m_State.load() == State_Stopped; }
  IFilterGraph* GetFilterGraph() const { return m_pGraph; }
  LONG GetPinVersion() const { return m_PinVersion.load(); }
  void IncrementPinVersion() { ++m_PinVersion; }

 protected:
  // Read without locks by streaming and worker threads.
  std::atomic<FILTER_STATE> m_State{State_Stopped};
  IReferenceClock* m_pClock = nullptr;
  REFERENCE_TIME m_tStart = 0;
  CLSID m_clsid;
  CCritSec* m_pLock;
  std::u16string m_name;
  IFilterGraph* m_pGraph = nullptr;      // not AddRef'ed: the graph owns the filter
  IMediaEventSink* m_pSink = nullptr;    // not AddRef'ed, likewise
  std::atomic<LONG> m_PinVersion{1};
};

class CEnumPins : public CUnknown, public IEnumPins {
 public:
  CEnumPins(CBaseFilter* filter, const CEnumPins* from);
  ~CEnumPins() override;
  DECLARE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  HRESULT STDMETHODCALLTYPE Next(ULONG count, IPin** pins, ULONG* fetched) override;
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override;
  HRESULT STDMETHODCALLTYPE Reset() override;
  HRESULT STDMETHODCALLTYPE Clone(IEnumPins** clone) override;

 private:
  CBaseFilter* m_pFilter;
  int m_Position = 0;
  LONG m_Version;
};

class CEnumMediaTypes : public CUnknown, public IEnumMediaTypes {
 public:
  CEnumMediaTypes(CBasePin* pin, const CEnumMediaTypes* from);
  ~CEnumMediaTypes() override;
  DECLARE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  HRESULT STDMETHODCALLTYPE Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) override;
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override;
  HRESULT STDMETHODCALLTYPE Reset() override;
  HRESULT STDMETHODCALLTYPE Clone(IEnumMediaTypes** clone) override;

 private:
  CBasePin* m_pPin;
  int m_Position = 0;
  LONG m_Version;
};
