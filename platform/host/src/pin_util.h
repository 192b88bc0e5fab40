// Small helpers over pins and filters shared by the graph and the builders.
#pragma once

#include <vector>

#include "dshow/base.h"

namespace vav::host {

// The filter's pins in enumeration order, each AddRef'ed.
std::vector<IPin*> PinsOf(IBaseFilter* filter);
// The filter that owns the pin (AddRef'ed), or null.
IBaseFilter* FilterOfPin(IPin* pin);
// The major type of the pin: its connection's when connected, else the first
// type it enumerates. False when it has neither.
bool FirstMajorType(IPin* pin, GUID* major);

}  // namespace vav::host
