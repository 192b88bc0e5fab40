/*
 * Finds the highest instruction level the processor and operating system support and lets an
 * environment variable force the scalar one. Both answers are cached on first use, and a static at
 * the end triggers that while the library loads.
 */
#include "vk/dispatch.h"

#include <cpuid.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vk {
namespace {

std::uint64_t xgetbv0() {
  std::uint32_t lo = 0, hi = 0;
  // This instruction faults unless the system has enabled it, so probe() tests OSXSAVE first.
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

Level probe() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return Level::Scalar;
  if (!(d & bit_SSE2)) return Level::Scalar;
  Level level = Level::SSE2;
  if ((c & bit_SSE4_1) && (c & bit_SSSE3)) level = Level::SSE41;
  const bool osxsave = (c & bit_OSXSAVE) != 0;
  const bool avx = (c & bit_AVX) != 0;
  const bool fma = (c & bit_FMA) != 0;
  // Bits 1 and 2 show that the system saves both XMM and YMM registers; without that, AVX state
  // would not survive a context switch.
  if (level == Level::SSE41 && osxsave && avx && fma && (xgetbv0() & 0x6) == 0x6) {
    unsigned a7 = 0, b7 = 0, c7 = 0, d7 = 0;
    if (__get_cpuid_count(7, 0, &a7, &b7, &c7, &d7) && (b7 & bit_AVX2) && (b7 & bit_BMI) &&
        (b7 & bit_BMI2)) {
      level = Level::AVX2;
    }
  }
  return level;
}

bool scalar_forced() {
  const char* v = std::getenv("VK_FORCE_SCALAR");
  // Unset, empty and "0" leave detection alone; other text, even "false", forces scalar.
  return v && *v && std::strcmp(v, "0") != 0;
}

}  // namespace

Level detected_level() {
  static const Level level = probe();
  return level;
}

Level active_level() {
  static const Level level = scalar_forced() ? Level::Scalar : detected_level();
  return level;
}

const char* level_name(Level level) {
  switch (level) {
    case Level::Scalar: return "scalar";
    case Level::SSE2: return "sse2";
    case Level::SSE41: return "sse4.1";
    case Level::AVX2: return "avx2";
  }
  return "unknown";
}

// Read the processor and the environment once while the library loads.
[[maybe_unused]] static const Level g_level_at_load = active_level();

}  // namespace vk
