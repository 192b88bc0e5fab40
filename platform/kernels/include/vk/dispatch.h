// Processor levels and the rule every kernel family follows.
//
// A family (memory, video, image, audio) declares a table of function pointers,
// one scalar reference table and one table per SIMD level it implements. The
// family's public functions call through the table chosen once for the running
// processor. Tests fetch every table the processor can run and hold it to the
// scalar one.
#pragma once

#include <vector>

namespace vk {

enum class Level : int { Scalar = 0, SSE2 = 1, SSE41 = 2, AVX2 = 3 };

// Highest level this processor supports, read once from CPUID.
Level detected_level();

// Level the dispatcher uses: detected_level(), or Scalar when the environment
// variable VK_FORCE_SCALAR is set to anything but "0" or "".
Level active_level();

const char* level_name(Level level);

// Picks, from a family's tables indexed by Level (nullptr where a level has no
// variant of its own), the best one not above `max`. Table 0 must be the scalar one.
template <class Table>
const Table* pick_table(const Table* const (&tables)[4], Level max) {
  for (int i = static_cast<int>(max); i > 0; --i) {
    if (tables[i]) return tables[i];
  }
  return tables[0];
}

// Every distinct table of a family that this processor runs, lowest level first:
// what tests and benchmarks go through (e.g. runnable_tables(&memory_table)).
template <class Table>
std::vector<const Table*> runnable_tables(const Table* (*table_for)(Level)) {
  std::vector<const Table*> out;
  for (int l = 0; l <= static_cast<int>(detected_level()); ++l) {
    const Table* t = table_for(static_cast<Level>(l));
    bool seen = false;
    for (const Table* o : out) seen |= (o == t);
    if (!seen) out.push_back(t);
  }
  return out;
}

}  // namespace vk
