// Run-level lookup built once at encoder set-up from the code tables' rows.
#include <cstring>

#include "video_internal.h"

namespace vk {

const RunLevelRow* dct_coefficient_rows(int table, std::size_t* count) {
  if (table != 0 && table != 1) {
    if (count) *count = 0;
    return nullptr;
  }
  if (count) *count = 111;
  return table == 0 ? video_detail::kCoefficientTableZero : video_detail::kCoefficientTableOne;
}

bool build_run_level_table(const RunLevelRow* rows, std::size_t count, RunLevelTable* out) {
  if (!out) return false;
  std::memset(out, 0, sizeof *out);
  if (!rows && count) return false;
  constexpr int kMax = RunLevelTable::kMaxLevel;
  for (std::size_t i = 0; i < count; ++i) {
    const RunLevelRow& r = rows[i];
    const bool valid = r.run <= RunLevelTable::kMaxRun && r.level >= 1 && r.level <= kMax && r.length >= 1 &&
                       r.length <= 16 && (r.code >> r.length) == 0 && out->entry[r.run][kMax + r.level] == 0;
    if (!valid) {
      std::memset(out, 0, sizeof *out);
      return false;
    }
    const std::uint32_t code = r.code, len = r.length + 1u;  // the sign bit follows the code word
    out->entry[r.run][kMax + r.level] = ((code << 1) << 5) | len;
    out->entry[r.run][kMax - r.level] = (((code << 1) | 1u) << 5) | len;
    if (r.level > out->max_level[r.run]) out->max_level[r.run] = r.level;
  }
  // Every level up to a run's largest needs a code: the writer escapes only above it.
  for (int run = 0; run <= RunLevelTable::kMaxRun; ++run)
    for (int level = 1; level <= out->max_level[run]; ++level)
      if (out->entry[run][kMax + level] == 0) {
        std::memset(out, 0, sizeof *out);
        return false;
      }
  return true;
}

bool build_run_level_table(int table, RunLevelTable* out) {
  std::size_t count = 0;
  const RunLevelRow* rows = dct_coefficient_rows(table, &count);
  if (!rows) {
    if (out) std::memset(out, 0, sizeof *out);
    return false;
  }
  return build_run_level_table(rows, count, out);
}

}  // namespace vk
