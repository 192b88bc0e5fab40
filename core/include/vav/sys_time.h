// System layer: wall-clock time values, sleeps, the high-resolution counter
// and interval timers (the MP4 multiplexer stamps its files with them).
#pragma once

#include <cstdint>

#include "vav/status.h"

namespace VAV {

struct SysTimeValue {
  std::uint32_t seconds;
  std::int32_t microseconds;  // 0 .. 999999 once normalised
};

// Seconds and microseconds since 1970-01-01 00:00 UTC. A time zone is not
// supported: with a non-null zone the value is filled and StatusNotReady returned.
eVAV_Status SysGetTimeOfDay(SysTimeValue* value, const void* zone);
std::int64_t SysTimeValueMicroseconds(const SysTimeValue* value);
// out = a + b and out = a - b, normalised; the result is out's seconds
// (0 and nothing written for a null argument).
std::uint32_t SysTimeValueAdd(SysTimeValue* out, const SysTimeValue* a, const SysTimeValue* b);
std::uint32_t SysTimeValueSubtract(SysTimeValue* out, const SysTimeValue* a, const SysTimeValue* b);
// 0 when equal (or no further apart than tolerance, when given), 1 when a is
// later, -1 when b is later.
std::int32_t SysTimeValueCompare(const SysTimeValue* a, const SysTimeValue* b,
                                 const SysTimeValue* tolerance);

// 0 ms yields the processor (the result says whether it did); otherwise sleeps
// that long and answers 0.
std::int32_t SysSleep(std::uint32_t milliseconds);
std::int64_t SysTickCount();      // monotonic counter
std::int64_t SysTickFrequency();  // its ticks per second

struct SysTimer {
  std::int64_t start;
  std::int64_t accumulated;
  std::int64_t frequency;
};
eVAV_Status SysTimerInit(SysTimer* timer);
eVAV_Status SysTimerStart(SysTimer* timer);
// Adds the time since SysTimerStart; answers the accumulated seconds
// (StatusNullArgument, as a double, for a null timer).
double SysTimerStop(SysTimer* timer);

// Two queries that have no value to give: each writes -1 to *out and answers
// 0 (StatusNullArgument without out).
std::int32_t SysPlaceholderQueryFirst(std::int32_t* out);
std::int32_t SysPlaceholderQuerySecond(std::int32_t* out);

}  // namespace VAV
