/*
 * Holds the class id shared by the plug-in and the registration test.
 */
#pragma once

#include "com/guid.h"

inline constexpr CLSID CLSID_TestPluginFilter = vav::com::MakeGuid("{3B0F6A12-7C44-4E1B-9D2A-6E5F4C3B2A19}");
