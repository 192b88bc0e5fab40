// Everything of the media core.
#pragma once

#include "vav/base_codec.h"
#include "vav/media_buffer.h"
#include "vav/media_data.h"
#include "vav/memory_allocator.h"
#include "vav/mpeg_codes.h"
#include "vav/sample_buffer.h"
#include "vav/status.h"
#include "vav/stream_format.h"
#include "vav/sys_file.h"
#include "vav/sys_sync.h"
#include "vav/sys_time.h"
#include "vav/video_data.h"
