// Everything of the COM runtime.
#pragma once

#include "com/com.h"
#include "com/guid.h"
#include "com/objidl.h"
#include "com/registry_store.h"
#include "com/streams.h"
#include "com/unknown.h"
#include "win32/windows.h"
