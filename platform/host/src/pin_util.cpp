/*
 * Answers simple questions about pins and filters through their COM interfaces; the interface
 * pointers it returns carry a reference that the caller must release.
 */
#include "pin_util.h"

namespace vav::host {

std::vector<IPin*> PinsOf(IBaseFilter* filter) {
  std::vector<IPin*> pins;
  IEnumPins* e = nullptr;
  if (FAILED(filter->EnumPins(&e)) || !e) return pins;
  IPin* pin = nullptr;
  while (e->Next(1, &pin, nullptr) == S_OK && pin) pins.push_back(pin);
  e->Release();
  return pins;
}

IBaseFilter* FilterOfPin(IPin* pin) {
  PIN_INFO info{};
  if (FAILED(pin->QueryPinInfo(&info))) return nullptr;
  // QueryPinInfo has already added a reference to pFilter, which passes to the caller here.
  return info.pFilter;
}

bool FirstMajorType(IPin* pin, GUID* major) {
  AM_MEDIA_TYPE connection{};
  if (SUCCEEDED(pin->ConnectionMediaType(&connection))) {
    *major = connection.majortype;
    // A successful ConnectionMediaType allocates the format block, so it is freed once majortype
    // is copied out.
    FreeMediaType(connection);
    return true;
  }
  IEnumMediaTypes* types = nullptr;
  if (FAILED(pin->EnumMediaTypes(&types)) || !types) return false;
  AM_MEDIA_TYPE* first = nullptr;
  const bool found = types->Next(1, &first, nullptr) == S_OK && first;
  if (found) {
    *major = first->majortype;
    DeleteMediaType(first);
  }
  types->Release();
  return found;
}

}  // namespace vav::host
