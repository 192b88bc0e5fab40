// The filter-graph interfaces and the plain structures they pass.
// Interfaces are pure-virtual structs in slot order; objects die by Release.
// IMediaPosition, IVideoWindow and IBasicAudio derive from IUnknown directly:
// there is no automation (IDispatch) on this platform.
#pragma once

#include "com/objidl.h"
#include "com/unknown.h"
#include "dshow/errors.h"
#include "dshow/formats.h"
#include "dshow/guids.h"

// Declares the contracts between filters, their pins, the graph and the host; behaviour lives in
// the classes that implement them. Two pins first agree on an AM_MEDIA_TYPE through IPin, then on
// an IMemAllocator through IMemInputPin. While streaming, the upstream side takes an IMediaSample
// from that allocator, fills it and passes it to Receive, while IMediaFilter drives the states and
// IQualityControl carries timing complaints back. Seeking, property pages, stream selection and
// registration are separate interfaces that an object offers through QueryInterface.
struct IBaseFilter;
struct IPin;
struct IFilterGraph;
struct IReferenceClock;
struct IMediaSample;
struct IMemAllocator;

// A media type. The format block (pbFormat, cbFormat bytes) and the type itself
// when handed out by enumerators are CoTaskMemAlloc memory.
struct AM_MEDIA_TYPE {
  GUID majortype;
  GUID subtype;
  BOOL bFixedSizeSamples;
  BOOL bTemporalCompression;
  ULONG lSampleSize;
  // Tells which structure pbFormat holds. Check it together with cbFormat before casting the
  // pointer, since the block may be absent or too short.
  GUID formattype;
  // Counts as a reference when set, so a plain structure copy duplicates this pointer, and
  // pbFormat too, without gaining ownership of either.
  IUnknown* pUnk;
  ULONG cbFormat;
  BYTE* pbFormat;
};
// The GUID at 44 ends at 60 and the pointer needs 64, which leaves 4 bytes of padding; 4 more sit
// between cbFormat and pbFormat. Compare types field by field, because memcmp over the 88 bytes
// would also compare the padding.
static_assert(offsetof(AM_MEDIA_TYPE, bFixedSizeSamples) == 32);
static_assert(offsetof(AM_MEDIA_TYPE, formattype) == 44);
static_assert(offsetof(AM_MEDIA_TYPE, pUnk) == 64);
static_assert(offsetof(AM_MEDIA_TYPE, cbFormat) == 72);
static_assert(offsetof(AM_MEDIA_TYPE, pbFormat) == 80);
static_assert(sizeof(AM_MEDIA_TYPE) == 88);

struct ALLOCATOR_PROPERTIES {
  LONG cBuffers;
  // Usable bytes of one buffer; the cbPrefix bytes in front of it are not included.
  LONG cbBuffer;
  LONG cbAlign;
  LONG cbPrefix;
};
static_assert(sizeof(ALLOCATOR_PROPERTIES) == 16);

// The fixed 32-bit type keeps the size of structures and out parameters that hold these enums the
// same in each module.
enum PIN_DIRECTION : int32_t { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 };
enum FILTER_STATE : int32_t { State_Stopped = 0, State_Paused = 1, State_Running = 2 };

// Counted in WCHARs with the terminator included, so a name has at most 127 units. The constant
// sets the size of PIN_INFO, so changing it breaks modules built with the old value.
constexpr int MAX_PIN_NAME = 128;
constexpr int MAX_FILTER_NAME = 128;

struct PIN_INFO {
  IBaseFilter* pFilter;  // AddRef'ed for the caller
  PIN_DIRECTION dir;
  WCHAR achName[MAX_PIN_NAME];
};

struct FILTER_INFO {
  WCHAR achName[MAX_FILTER_NAME];
  IFilterGraph* pGraph;  // AddRef'ed for the caller, or null
};

enum QualityMessageType : int32_t { Famine = 0, Flood = 1 };
struct Quality {
  QualityMessageType Type;
  // A request relative to the present rate: 500 asks for about half the data, 2000 for twice as
  // much.
  LONG Proportion;  // 1000 = as it should be
  REFERENCE_TIME Late;
  REFERENCE_TIME TimeStamp;
};

// Counted array of GUIDs; pElems is CoTaskMemAlloc memory the caller frees.
struct CAUUID {
  ULONG cElems;
  GUID* pElems;
};

struct PROPPAGEINFO {
  ULONG cb;
  LPOLESTR pszTitle;  // CoTaskMemAlloc memory the caller frees
  SIZE size;          // pixels
  LPOLESTR pszDocString;
  LPOLESTR pszHelpFile;
  DWORD dwHelpContext;
};

// Bits a page passes to IPropertyPageSite::OnStatusChange, for instance to tell the site that it
// now has changes for Apply.
constexpr DWORD PROPPAGESTATUS_DIRTY = 0x1;
constexpr DWORD PROPPAGESTATUS_VALIDATE = 0x2;
constexpr DWORD PROPPAGESTATUS_CLEAN = 0x4;

using LCID = DWORD;
using LPCRECT = const RECT*;
// Declared but not defined here, so this header lets code pass a message on by pointer and not
// look inside it.
struct MSG;
using LPMSG = MSG*;
using HEVENT = DWORD_PTR;
using HSEMAPHORE = DWORD_PTR;
using REFTIME = double;  // seconds
using OAFilterState = LONG;
using OAEVENT = LONG_PTR;
// All bits set, so it differs from TRUE, which is 1. Test such results against zero; a comparison
// with TRUE fails for a true value.
constexpr LONG OATRUE = -1;  // automation booleans (IMediaPosition::CanSeek*)
constexpr LONG OAFALSE = 0;

// IMediaSample flags of IMemAllocator::GetBuffer.
constexpr DWORD AM_GBF_PREVFRAMESKIPPED = 1;
constexpr DWORD AM_GBF_NOTASYNCPOINT = 2;
// Makes GetBuffer return with an error when no sample is free, instead of blocking the calling
// thread.
constexpr DWORD AM_GBF_NOWAIT = 4;

// IMediaSeeking capabilities and positioning flags.
constexpr DWORD AM_SEEKING_CanSeekAbsolute = 0x1;
constexpr DWORD AM_SEEKING_CanSeekForwards = 0x2;
constexpr DWORD AM_SEEKING_CanSeekBackwards = 0x4;
constexpr DWORD AM_SEEKING_CanGetCurrentPos = 0x8;
constexpr DWORD AM_SEEKING_CanGetStopPos = 0x10;
constexpr DWORD AM_SEEKING_CanGetDuration = 0x20;
constexpr DWORD AM_SEEKING_CanPlayBackwards = 0x40;
constexpr DWORD AM_SEEKING_CanDoSegments = 0x80;
constexpr DWORD AM_SEEKING_Source = 0x100;

// The low two bits form one number from 0 to 3. Incremental (3) has the bits of both Absolute and
// Relative, so mask before comparing: 0x5 & 0x3 = 1 means absolute, with SeekToKeyFrame added.
constexpr DWORD AM_SEEKING_NoPositioning = 0x0;
constexpr DWORD AM_SEEKING_AbsolutePositioning = 0x1;
constexpr DWORD AM_SEEKING_RelativePositioning = 0x2;
constexpr DWORD AM_SEEKING_IncrementalPositioning = 0x3;
constexpr DWORD AM_SEEKING_PositioningBitsMask = 0x3;
// From here on the values are independent flags that lie outside the mask and can be combined with
// a positioning mode.
constexpr DWORD AM_SEEKING_SeekToKeyFrame = 0x4;
constexpr DWORD AM_SEEKING_ReturnTime = 0x8;
constexpr DWORD AM_SEEKING_Segment = 0x10;
constexpr DWORD AM_SEEKING_NoFlush = 0x20;

struct IReferenceClock : public IUnknown {
  STDMETHOD(GetTime)(REFERENCE_TIME* time) PURE;
  // One-shot: the event is signalled when the clock reaches base_time + stream_time. The cookie
  // identifies the request for Unadvise.
  STDMETHOD(AdviseTime)(REFERENCE_TIME base_time, REFERENCE_TIME stream_time, HEVENT event, DWORD_PTR* cookie) PURE;
  // Keeps releasing the semaphore once per period until Unadvise is called with the cookie.
  STDMETHOD(AdvisePeriodic)(REFERENCE_TIME start_time, REFERENCE_TIME period, HSEMAPHORE semaphore,
                            DWORD_PTR* cookie) PURE;
  STDMETHOD(Unadvise)(DWORD_PTR cookie) PURE;
};

// Each pin that Next returns carries a reference the caller must release. A call that yields fewer
// than count returns S_FALSE, so a loop should test for S_OK and not for SUCCEEDED.
struct IEnumPins : public IUnknown {
  STDMETHOD(Next)(ULONG count, IPin** pins, ULONG* fetched) PURE;
  STDMETHOD(Skip)(ULONG count) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumPins** clone) PURE;
};

// Hands out allocated structures, not interfaces, so Release does not apply to its elements.
struct IEnumMediaTypes : public IUnknown {
  // Each type is CoTaskMemAlloc memory with its format block; free with DeleteMediaType.
  STDMETHOD(Next)(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) PURE;
  STDMETHOD(Skip)(ULONG count) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumMediaTypes** clone) PURE;
};

struct IPin : public IUnknown {
  // The type may be null or partial, which leaves the pins to find a full one; a full type is the
  // only one to be tried.
  STDMETHOD(Connect)(IPin* receive_pin, const AM_MEDIA_TYPE* mt) PURE;
  // Called by the connecting pin on its peer in the middle of Connect, not by the application.
  STDMETHOD(ReceiveConnection)(IPin* connector, const AM_MEDIA_TYPE* mt) PURE;
  STDMETHOD(Disconnect)() PURE;
  STDMETHOD(ConnectedTo)(IPin** pin) PURE;
  STDMETHOD(ConnectionMediaType)(AM_MEDIA_TYPE* mt) PURE;
  STDMETHOD(QueryPinInfo)(PIN_INFO* info) PURE;
  STDMETHOD(QueryDirection)(PIN_DIRECTION* dir) PURE;
  // The identifier is the one IBaseFilter::FindPin accepts, so a stored graph can find the pin
  // again.
  STDMETHOD(QueryId)(LPWSTR* id) PURE;
  STDMETHOD(QueryAccept)(const AM_MEDIA_TYPE* mt) PURE;
  STDMETHOD(EnumMediaTypes)(IEnumMediaTypes** types) PURE;
  STDMETHOD(QueryInternalConnections)(IPin** pins, ULONG* count) PURE;
  STDMETHOD(EndOfStream)() PURE;
  // Opens a flush that EndFlush must close. In between, an input pin based on CBaseInputPin
  // answers S_FALSE from CheckStreaming, so samples are turned away until the flush ends.
  STDMETHOD(BeginFlush)() PURE;
  STDMETHOD(EndFlush)() PURE;
  STDMETHOD(NewSegment)(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) PURE;
};

struct IMediaFilter : public IPersist {
  STDMETHOD(Stop)() PURE;
  STDMETHOD(Pause)() PURE;
  // The start argument is the clock time at which stream time is zero: a sample stamped 10,000,000
  // (one second) is due at start + 10,000,000.
  STDMETHOD(Run)(REFERENCE_TIME start) PURE;
  // A state change may still be completing; the call waits up to timeout_ms for it to finish.
  STDMETHOD(GetState)(DWORD timeout_ms, FILTER_STATE* state) PURE;
  STDMETHOD(SetSyncSource)(IReferenceClock* clock) PURE;
  STDMETHOD(GetSyncSource)(IReferenceClock** clock) PURE;
};

struct IBaseFilter : public IMediaFilter {
  STDMETHOD(EnumPins)(IEnumPins** pins) PURE;
  STDMETHOD(FindPin)(LPCWSTR id, IPin** pin) PURE;
  STDMETHOD(QueryFilterInfo)(FILTER_INFO* info) PURE;
  // A null graph means the filter is leaving. The graph owns its filters, so a counted reference
  // back to it would form a cycle that keeps both alive.
  STDMETHOD(JoinFilterGraph)(IFilterGraph* graph, LPCWSTR name) PURE;
  STDMETHOD(QueryVendorInfo)(LPWSTR* vendor_info) PURE;
};

struct IEnumFilters : public IUnknown {
  STDMETHOD(Next)(ULONG count, IBaseFilter** filters, ULONG* fetched) PURE;
  STDMETHOD(Skip)(ULONG count) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumFilters** clone) PURE;
};

struct IFilterGraph : public IUnknown {
  STDMETHOD(AddFilter)(IBaseFilter* filter, LPCWSTR name) PURE;
  STDMETHOD(RemoveFilter)(IBaseFilter* filter) PURE;
  STDMETHOD(EnumFilters)(IEnumFilters** filters) PURE;
  STDMETHOD(FindFilterByName)(LPCWSTR name, IBaseFilter** filter) PURE;
  STDMETHOD(ConnectDirect)(IPin* out, IPin* in, const AM_MEDIA_TYPE* mt) PURE;
  STDMETHOD(Reconnect)(IPin* pin) PURE;
  STDMETHOD(Disconnect)(IPin* pin) PURE;
  STDMETHOD(SetDefaultSyncSource)() PURE;
};

struct IMediaEventSink : public IUnknown {
  // The meaning of both parameters depends on the code; they are pointer-sized because some events
  // carry an object, as EC_COMPLETE does with the filter.
  STDMETHOD(Notify)(LONG event_code, LONG_PTR param1, LONG_PTR param2) PURE;
};

struct IMediaSample : public IUnknown {
  STDMETHOD(GetPointer)(BYTE** buffer) PURE;
  // Capacity of the buffer. The bytes that hold data are given by GetActualDataLength, which
  // consumers should use instead.
  STDMETHOD_(LONG, GetSize)() PURE;
  // S_OK; VFW_S_NO_STOP_TIME (stop = start + 1) without a stop; VFW_E_SAMPLE_TIME_NOT_SET.
  STDMETHOD(GetTime)(REFERENCE_TIME* start, REFERENCE_TIME* end) PURE;
  STDMETHOD(SetTime)(REFERENCE_TIME* start, REFERENCE_TIME* end) PURE;
  // Answers yes with S_OK and no with S_FALSE, as IsPreroll and IsDiscontinuity do. Both are
  // success codes, so compare with S_OK; SUCCEEDED is true either way.
  STDMETHOD(IsSyncPoint)() PURE;
  STDMETHOD(SetSyncPoint)(BOOL sync_point) PURE;
  STDMETHOD(IsPreroll)() PURE;
  STDMETHOD(SetPreroll)(BOOL preroll) PURE;
  STDMETHOD_(LONG, GetActualDataLength)() PURE;
  STDMETHOD(SetActualDataLength)(LONG length) PURE;
  // S_OK with a copy the caller frees with DeleteMediaType; S_FALSE (null) when unchanged.
  STDMETHOD(GetMediaType)(AM_MEDIA_TYPE** mt) PURE;
  STDMETHOD(SetMediaType)(AM_MEDIA_TYPE* mt) PURE;
  STDMETHOD(IsDiscontinuity)() PURE;
  STDMETHOD(SetDiscontinuity)(BOOL discontinuity) PURE;
  // Positions within the source's media, separate from the presentation times of GetTime.
  STDMETHOD(GetMediaTime)(LONGLONG* start, LONGLONG* end) PURE;
  STDMETHOD(SetMediaTime)(LONGLONG* start, LONGLONG* end) PURE;
};

// Order matters: SetProperties while decommitted, then Commit, and only then GetBuffer. Decommit
// also wakes a thread blocked in GetBuffer, which a stopping filter relies on.
struct IMemAllocator : public IUnknown {
  // The allocator may settle on other values than requested, so the caller must check the actual
  // ones before relying on count or size.
  STDMETHOD(SetProperties)(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) PURE;
  STDMETHOD(GetProperties)(ALLOCATOR_PROPERTIES* props) PURE;
  STDMETHOD(Commit)() PURE;
  STDMETHOD(Decommit)() PURE;
  STDMETHOD(GetBuffer)(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* end, DWORD flags) PURE;
  // Reached from the last Release of a sample, which returns to the pool instead of being
  // destroyed; users of a sample just release it.
  STDMETHOD(ReleaseBuffer)(IMediaSample* sample) PURE;
};

// GetAllocator and NotifyAllocator belong to connecting: the output side may take the offered
// allocator or another, and reports its choice with the second call. Receive then runs on the
// streaming thread.
struct IMemInputPin : public IUnknown {
  STDMETHOD(GetAllocator)(IMemAllocator** allocator) PURE;
  STDMETHOD(NotifyAllocator)(IMemAllocator* allocator, BOOL read_only) PURE;
  STDMETHOD(GetAllocatorRequirements)(ALLOCATOR_PROPERTIES* props) PURE;
  STDMETHOD(Receive)(IMediaSample* sample) PURE;
  STDMETHOD(ReceiveMultiple)(IMediaSample** samples, LONG count, LONG* processed) PURE;
  // S_OK if Receive may block and S_FALSE if it will not, so the answer again needs an exact
  // comparison.
  STDMETHOD(ReceiveCanBlock)() PURE;
};

struct IMediaSeeking : public IUnknown {
  STDMETHOD(GetCapabilities)(DWORD* capabilities) PURE;
  // In and out: the caller passes the bits it wants and gets back those that are present. S_FALSE
  // means only some of them are.
  STDMETHOD(CheckCapabilities)(DWORD* capabilities) PURE;
  STDMETHOD(IsFormatSupported)(const GUID* format) PURE;
  STDMETHOD(QueryPreferredFormat)(GUID* format) PURE;
  STDMETHOD(GetTimeFormat)(GUID* format) PURE;
  STDMETHOD(IsUsingTimeFormat)(const GUID* format) PURE;
  STDMETHOD(SetTimeFormat)(const GUID* format) PURE;
  STDMETHOD(GetDuration)(LONGLONG* duration) PURE;
  STDMETHOD(GetStopPosition)(LONGLONG* stop) PURE;
  STDMETHOD(GetCurrentPosition)(LONGLONG* current) PURE;
  STDMETHOD(ConvertTimeFormat)(LONGLONG* target, const GUID* target_format, LONGLONG source,
                               const GUID* source_format) PURE;
  // Positions are in the current time format. Each has its own flags, so one can move while the
  // other is passed with NoPositioning.
  STDMETHOD(SetPositions)(LONGLONG* current, DWORD current_flags, LONGLONG* stop, DWORD stop_flags) PURE;
  STDMETHOD(GetPositions)(LONGLONG* current, LONGLONG* stop) PURE;
  STDMETHOD(GetAvailable)(LONGLONG* earliest, LONGLONG* latest) PURE;
  STDMETHOD(SetRate)(double rate) PURE;
  STDMETHOD(GetRate)(double* rate) PURE;
  STDMETHOD(GetPreroll)(LONGLONG* preroll) PURE;
};

// Works in seconds as doubles, whereas reference times count 100 ns units: 1.5 here corresponds to
// 15,000,000 there.
struct IMediaPosition : public IUnknown {
  STDMETHOD(get_Duration)(REFTIME* length) PURE;
  STDMETHOD(put_CurrentPosition)(REFTIME time) PURE;
  STDMETHOD(get_CurrentPosition)(REFTIME* time) PURE;
  STDMETHOD(get_StopTime)(REFTIME* time) PURE;
  STDMETHOD(put_StopTime)(REFTIME time) PURE;
  STDMETHOD(get_PrerollTime)(REFTIME* time) PURE;
  STDMETHOD(put_PrerollTime)(REFTIME time) PURE;
  STDMETHOD(put_Rate)(double rate) PURE;
  STDMETHOD(get_Rate)(double* rate) PURE;
  STDMETHOD(CanSeekForward)(LONG* can) PURE;
  STDMETHOD(CanSeekBackward)(LONG* can) PURE;
};

struct IQualityControl : public IUnknown {
  STDMETHOD(Notify)(IBaseFilter* self, Quality q) PURE;
  STDMETHOD(SetSink)(IQualityControl* sink) PURE;
};

struct ISpecifyPropertyPages : public IUnknown {
  STDMETHOD(GetPages)(CAUUID* pages) PURE;
};

struct IPropertyPageSite : public IUnknown {
  STDMETHOD(OnStatusChange)(DWORD flags) PURE;
  STDMETHOD(GetLocaleID)(LCID* locale) PURE;
  STDMETHOD(GetPageContainer)(IUnknown** container) PURE;
  STDMETHOD(TranslateAccelerator)(LPMSG msg) PURE;
};

// The usual order is SetPageSite, SetObjects, Activate, then Apply when the page is dirty. On
// closing, Deactivate comes first, then SetObjects with a count of zero and SetPageSite with null,
// so the page drops its references.
struct IPropertyPage : public IUnknown {
  STDMETHOD(SetPageSite)(IPropertyPageSite* site) PURE;
  STDMETHOD(Activate)(HWND parent, LPCRECT rect, BOOL modal) PURE;
  STDMETHOD(Deactivate)() PURE;
  STDMETHOD(GetPageInfo)(PROPPAGEINFO* info) PURE;
  STDMETHOD(SetObjects)(ULONG count, IUnknown** objects) PURE;
  STDMETHOD(Show)(UINT cmd_show) PURE;
  STDMETHOD(Move)(LPCRECT rect) PURE;
  STDMETHOD(IsPageDirty)() PURE;
  STDMETHOD(Apply)() PURE;
  STDMETHOD(Help)(LPCOLESTR help_dir) PURE;
  STDMETHOD(TranslateAccelerator)(LPMSG msg) PURE;
};

struct IAMovieSetup : public IUnknown {
  STDMETHOD(Register)() PURE;
  STDMETHOD(Unregister)() PURE;
};

struct IFileSinkFilter : public IUnknown {
  STDMETHOD(SetFileName)(LPCOLESTR file_name, const AM_MEDIA_TYPE* mt) PURE;
  // The name is CoTaskMemAlloc memory the caller frees.
  STDMETHOD(GetCurFile)(LPOLESTR* file_name, AM_MEDIA_TYPE* mt) PURE;
};

// Marks a video renderer; only its visibility is modelled.
struct IVideoWindow : public IUnknown {
  STDMETHOD(put_Visible)(LONG visible) PURE;
  STDMETHOD(get_Visible)(LONG* visible) PURE;
};

// Marks an audio renderer.
// The streams a source or splitter holds, offered or not: what a program
// shows when it picks one. Groups: 0 video, 1 audio, 2 subtitles.
// AMSTREAMSELECTINFO_ENABLED marks the stream the file marks as its default
// in its group. Info hands out a name (CoTaskMemAlloc, "audio track 2 (eng)")
// and, for a stream offered on an output pin, that pin as the object; every
// out pointer may be null.
constexpr DWORD AMSTREAMSELECTINFO_ENABLED = 0x01;
constexpr DWORD AMSTREAMSELECTINFO_EXCLUSIVE = 0x02;
// Passed to Enable, while the AMSTREAMSELECTINFO_ values come back from Info. The two sets share
// numbers but not meanings.
constexpr DWORD AMSTREAMSELECTENABLE_ENABLE = 0x01;
constexpr DWORD AMSTREAMSELECTENABLE_ENABLEALL = 0x02;
struct IAMStreamSelect : public IUnknown {
  STDMETHOD(Count)(DWORD* streams) PURE;
  STDMETHOD(Info)(LONG index, AM_MEDIA_TYPE** mt, DWORD* flags, LCID* lcid, DWORD* group, WCHAR** name,
                  IUnknown** object, IUnknown** unk) PURE;
  STDMETHOD(Enable)(LONG index, DWORD flags) PURE;
};

struct IBasicAudio : public IUnknown {
  // In hundredths of a decibel, from -10,000 (silence) to 0 (full volume): -600 is -6 dB, about
  // half the amplitude.
  STDMETHOD(put_Volume)(LONG volume) PURE;
  STDMETHOD(get_Volume)(LONG* volume) PURE;
  STDMETHOD(put_Balance)(LONG balance) PURE;
  STDMETHOD(get_Balance)(LONG* balance) PURE;
};

// Registration data a filter gives for the filter mapper.
struct AMOVIESETUP_MEDIATYPE {
  const CLSID* clsMajorType;
  const CLSID* clsMinorType;
};

struct AMOVIESETUP_PIN {
  LPCWSTR strName;
  BOOL bRendered;
  BOOL bOutput;
  BOOL bZero;
  BOOL bMany;
  const CLSID* clsConnectsToFilter;
  LPCWSTR strConnectsToPin;
  // Number of entries at lpMediaType; nPins and lpPin in AMOVIESETUP_FILTER pair up in the same
  // way. A count that is too large makes a reader run past the table.
  UINT nMediaTypes;
  const AMOVIESETUP_MEDIATYPE* lpMediaType;
};

struct AMOVIESETUP_FILTER {
  // These structures hold plain pointers and own nothing, so the GUIDs, names and arrays must
  // outlive each use; tables of static lifetime meet this.
  const CLSID* clsID;
  LPCWSTR strName;
  DWORD dwMerit;
  UINT nPins;
  const AMOVIESETUP_PIN* lpPin;
};

// Higher merit is tried earlier when a graph is built automatically. The levels lie 0x200000
// apart, so MERIT_NORMAL + 1 ranks just above normal filters and still below preferred ones.
constexpr DWORD MERIT_PREFERRED = 0x800000;
constexpr DWORD MERIT_NORMAL = 0x600000;
constexpr DWORD MERIT_UNLIKELY = 0x400000;
// Filters at or below this merit are passed over by automatic graph building and have to be added
// explicitly.
constexpr DWORD MERIT_DO_NOT_USE = 0x200000;
