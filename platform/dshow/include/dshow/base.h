// Everything of the DirectShow layer.
#pragma once

#include "dshow/allocator.h"
#include "dshow/errors.h"
#include "dshow/factory.h"
#include "dshow/filter.h"
#include "dshow/formats.h"
#include "dshow/guids.h"
#include "dshow/interfaces.h"
#include "dshow/list.h"
#include "dshow/lock.h"
#include "dshow/media_type.h"
#include "dshow/pos_pass_thru.h"
#include "dshow/registration.h"
#include "dshow/unknown.h"
