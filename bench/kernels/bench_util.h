// Helpers shared by the kernel benchmarks: the distinct tables of a family that
// this processor can run.
#pragma once

#include <vector>

#include "vk/dispatch.h"

namespace vkbench {

template <class Table>
std::vector<const Table*> runnable(const Table* (*get)(vk::Level)) {
  std::vector<const Table*> out;
  for (int l = 0; l <= static_cast<int>(vk::detected_level()); ++l) {
    const Table* t = get(static_cast<vk::Level>(l));
    bool seen = false;
    for (const Table* o : out) seen |= (o == t);
    if (!seen) out.push_back(t);
  }
  return out;
}

}  // namespace vkbench
