// The HRESULT a filter returns for a media-class status: the nearest Win32
// code, so that a caller can tell a refused setting from a full buffer or a
// lack of memory. Only StatusGeneralError (and a value outside the enumeration)
// becomes the bare E_FAIL.
#pragma once

#include "vav/status.h"
#include "win32/hresult.h"

namespace VAV {

constexpr HRESULT HResultFromStatus(eVAV_Status status) {
  switch (status) {
    case StatusSuccess: return S_OK;
    case StatusGeneralError: return E_FAIL;
    case StatusNotReady: return E_UNEXPECTED;  // called before set-up or after shut-down
    case StatusNeedMoreData: return E_PENDING;
    case StatusNullArgument: return E_POINTER;
    case StatusTimedOut: return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    case StatusSetupRefused: return E_INVALIDARG;
    case StatusSyncNotFound: return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    case StatusNoRoom: return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    case StatusStreamFinished: return HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
    case StatusCannotOpen: return HRESULT_FROM_WIN32(ERROR_OPEN_FAILED);
    case StatusOutOfMemory: return E_OUTOFMEMORY;
    case StatusBadValue: return E_INVALIDARG;
    case StatusCannotHandle: return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
    case StatusNoImplementation: return E_NOTIMPL;
    case StatusInvalidSettings: return E_INVALIDARG;
  }
  return E_FAIL;
}

}  // namespace VAV
