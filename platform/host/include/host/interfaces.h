// The graph host's own interfaces: the graph builder, media control, media
// events and the capture graph builder, and the class ids of the host's own
// filters. Like the other interfaces of this platform they derive from IUnknown
// (no automation): where a Windows host hands out IDispatch, these hand out
// IUnknown, and BSTR arguments are plain UTF-16 strings.
#pragma once

#include "dshow/interfaces.h"

using BSTR = OLECHAR*;
using OAHWND = LONG_PTR;

struct IGraphBuilder : public IFilterGraph {
  // Connects two pins directly (no filters are inserted between them).
  STDMETHOD(Connect)(IPin* out, IPin* in) PURE;
  // Connects an output pin to a new null renderer of its major type.
  STDMETHOD(Render)(IPin* out) PURE;
  // Adds the host's source filter for the file and renders each of its pins.
  STDMETHOD(RenderFile)(LPCWSTR file, LPCWSTR playlist) PURE;
  STDMETHOD(AddSourceFilter)(LPCWSTR file, LPCWSTR filter_name, IBaseFilter** filter) PURE;
  STDMETHOD(SetLogFile)(DWORD_PTR file) PURE;
  STDMETHOD(Abort)() PURE;
  STDMETHOD(ShouldOperationContinue)() PURE;
};

struct IMediaControl : public IUnknown {
  STDMETHOD(Run)() PURE;
  STDMETHOD(Pause)() PURE;
  STDMETHOD(Stop)() PURE;
  STDMETHOD(GetState)(LONG timeout_ms, OAFilterState* state) PURE;
  STDMETHOD(RenderFile)(BSTR file) PURE;
  STDMETHOD(AddSourceFilter)(BSTR file, IUnknown** filter) PURE;
  STDMETHOD(get_FilterCollection)(IUnknown** collection) PURE;
  STDMETHOD(get_RegFilterCollection)(IUnknown** collection) PURE;
  STDMETHOD(StopWhenReady)() PURE;
};

struct IMediaEvent : public IUnknown {
  // A manual-reset event handle, signalled while events are queued.
  STDMETHOD(GetEventHandle)(OAEVENT* handle) PURE;
  // E_ABORT when no event arrives within the time-out (0: no wait; INFINITE).
  STDMETHOD(GetEvent)(LONG* code, LONG_PTR* param1, LONG_PTR* param2, LONG timeout_ms) PURE;
  STDMETHOD(WaitForCompletion)(LONG timeout_ms, LONG* code) PURE;
  STDMETHOD(CancelDefaultHandling)(LONG code) PURE;
  STDMETHOD(RestoreDefaultHandling)(LONG code) PURE;
  STDMETHOD(FreeEventParams)(LONG code, LONG_PTR param1, LONG_PTR param2) PURE;
};

struct IMediaEventEx : public IMediaEvent {
  STDMETHOD(SetNotifyWindow)(OAHWND window, LONG message, LONG_PTR instance) PURE;
  STDMETHOD(SetNotifyFlags)(LONG flags) PURE;
  STDMETHOD(GetNotifyFlags)(LONG* flags) PURE;
};

struct IAMCopyCaptureFileProgress : public IUnknown {
  STDMETHOD(Progress)(int percent) PURE;
};

struct ICaptureGraphBuilder2 : public IUnknown {
  STDMETHOD(SetFiltergraph)(IGraphBuilder* graph) PURE;
  STDMETHOD(GetFiltergraph)(IGraphBuilder** graph) PURE;
  STDMETHOD(SetOutputFileName)(const GUID* type, LPCOLESTR file, IBaseFilter** mux, IFileSinkFilter** sink) PURE;
  STDMETHOD(FindInterface)(const GUID* category, const GUID* type, IBaseFilter* filter, REFIID riid,
                           void** out) PURE;
  STDMETHOD(RenderStream)(const GUID* category, const GUID* type, IUnknown* source, IBaseFilter* compressor,
                          IBaseFilter* renderer) PURE;
  STDMETHOD(ControlStream)(const GUID* category, const GUID* type, IBaseFilter* filter, REFERENCE_TIME* start,
                           REFERENCE_TIME* stop, WORD start_cookie, WORD stop_cookie) PURE;
  STDMETHOD(AllocCapFile)(LPCOLESTR file, DWORDLONG size) PURE;
  STDMETHOD(CopyCaptureFile)(LPOLESTR old_file, LPOLESTR new_file, int allow_escape,
                             IAMCopyCaptureFileProgress* callback) PURE;
  // The num-th pin (from 0) of `source` (a filter, or a pin itself) in direction
  // `dir` whose major type is `type` (null: any): the connection's type when the
  // pin is connected, else the first type it enumerates. `unconnected` skips
  // connected pins. E_FAIL when there is none.
  STDMETHOD(FindPin)(IUnknown* source, PIN_DIRECTION dir, const GUID* category, const GUID* type,
                     BOOL unconnected, int num, IPin** pin) PURE;
};

DEFINE_GUID(IID_IGraphBuilder, 0x56A868A9, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
DEFINE_GUID(IID_IMediaControl, 0x56A868B1, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
DEFINE_GUID(IID_IMediaEvent, 0x56A868B6, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
DEFINE_GUID(IID_IMediaEventEx, 0x56A868C0, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
DEFINE_GUID(IID_ICaptureGraphBuilder2, 0x93E5A4E0, 0x2D50, 0x11D2, 0xAB, 0xFA, 0x00, 0xA0, 0xC9, 0xC6, 0xE3, 0x8D);

// The host's own filters.
inline constexpr CLSID CLSID_HostFileSource = vav::com::MakeGuid("{03BB8725-47BB-4759-A47A-E81219C3839F}");
inline constexpr CLSID CLSID_HostVideoRenderer = vav::com::MakeGuid("{0AEF1E29-6239-47A2-95FF-BC7990B3BE1E}");
inline constexpr CLSID CLSID_HostAudioRenderer = vav::com::MakeGuid("{EBC776A2-E3B9-4C44-BFFA-8A44F05CF3F2}");
