/*
 * Provides wall clock time, arithmetic on second and microsecond pairs, sleeping, and a stopwatch.
 * Time values are turned into one signed 64-bit microsecond count, calculated there and split
 * again when stored. The stopwatch uses the monotonic clock instead, so its tick counts cannot be
 * mixed with times of day.
 */
#include "vav/sys_time.h"

#include <sched.h>
#include <time.h>

namespace VAV {

namespace {

constexpr std::int64_t MicrosecondsPerSecond = 1000000;
constexpr std::int64_t NanosecondsPerSecond = 1000000000;

// Splits the count, so 1500000 becomes 1 second and 500000 microseconds, and returns the seconds.
// A subtraction such as 1 s minus 2 s stores zero.
std::uint32_t Store(SysTimeValue* out, std::int64_t microseconds) {
  if (microseconds < 0) microseconds = 0;  // before 1970 cannot be told in an unsigned count
  out->seconds = static_cast<std::uint32_t>(microseconds / MicrosecondsPerSecond);
  out->microseconds = static_cast<std::int32_t>(microseconds % MicrosecondsPerSecond);
  return out->seconds;
}

}  // namespace

eVAV_Status SysGetTimeOfDay(SysTimeValue* value, const void* zone) {
  if (!value) return StatusNullArgument;
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  value->seconds = static_cast<std::uint32_t>(now.tv_sec);
  value->microseconds = static_cast<std::int32_t>(now.tv_nsec / 1000);
  // The time is filled in either way; a zone argument only changes the status.
  return zone ? StatusNotReady : StatusSuccess;
}

std::int64_t SysTimeValueMicroseconds(const SysTimeValue* value) {
  if (!value) return 0;
  return static_cast<std::int64_t>(value->seconds) * MicrosecondsPerSecond + value->microseconds;
}

std::uint32_t SysTimeValueAdd(SysTimeValue* out, const SysTimeValue* a, const SysTimeValue* b) {
  if (!out || !a || !b) return 0;
  return Store(out, SysTimeValueMicroseconds(a) + SysTimeValueMicroseconds(b));
}

std::uint32_t SysTimeValueSubtract(SysTimeValue* out, const SysTimeValue* a, const SysTimeValue* b) {
  if (!out || !a || !b) return 0;
  return Store(out, SysTimeValueMicroseconds(a) - SysTimeValueMicroseconds(b));
}

// Differences up to and including the tolerance count as equal: 2.0 s against 1.9 s with 0.1 s
// gives 0. A null tolerance demands an exact match, and a null a or b counts as time zero.
std::int32_t SysTimeValueCompare(const SysTimeValue* a, const SysTimeValue* b,
                                 const SysTimeValue* tolerance) {
  const std::int64_t d = SysTimeValueMicroseconds(a) - SysTimeValueMicroseconds(b);
  const std::int64_t slack = SysTimeValueMicroseconds(tolerance);
  if (d == 0 || (d < 0 ? -d : d) <= slack) return 0;
  return d > 0 ? 1 : -1;
}

std::int32_t SysSleep(std::uint32_t milliseconds) {
  // Zero gives up the processor once and returns 1 if that worked; a real sleep returns 0.
  if (milliseconds == 0) return ::sched_yield() == 0 ? 1 : 0;
  struct timespec wait;
  wait.tv_sec = milliseconds / 1000;
  wait.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  // An interrupted nanosleep writes the remaining time back into wait, so each retry sleeps only
  // for the rest.
  while (::nanosleep(&wait, &wait) != 0) {
  }
  return 0;
}

std::int64_t SysTickCount() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * NanosecondsPerSecond + now.tv_nsec;
}

std::int64_t SysTickFrequency() { return NanosecondsPerSecond; }

eVAV_Status SysTimerInit(SysTimer* timer) {
  if (!timer) return StatusNullArgument;
  timer->start = 0;
  timer->accumulated = 0;
  timer->frequency = SysTickFrequency();
  return StatusSuccess;
}

eVAV_Status SysTimerStart(SysTimer* timer) {
  if (!timer) return StatusNullArgument;
  timer->start = SysTickCount();
  return StatusSuccess;
}

double SysTimerStop(SysTimer* timer) {
  if (!timer) return StatusNullArgument;
  // Runs add up: 0.5 s followed by 0.25 s returns 0.75. The start is kept, so a second stop
  // without a new start counts the first interval again.
  timer->accumulated += SysTickCount() - timer->start;
  // Covers a zeroed record that was started without SysTimerInit, which would otherwise divide by
  // zero.
  if (timer->frequency == 0) timer->frequency = SysTickFrequency();
  return static_cast<double>(timer->accumulated) / static_cast<double>(timer->frequency);
}

std::int32_t SysPlaceholderQueryFirst(std::int32_t* out) {
  if (!out) return StatusNullArgument;
  *out = -1;
  return 0;
}

std::int32_t SysPlaceholderQuerySecond(std::int32_t* out) { return SysPlaceholderQueryFirst(out); }

}  // namespace VAV
