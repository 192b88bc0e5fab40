// Everything of the Win32 subset.
#pragma once

#include "win32/hresult.h"
#include "win32/sync.h"
#include "win32/system.h"
#include "win32/thread.h"
#include "win32/types.h"
