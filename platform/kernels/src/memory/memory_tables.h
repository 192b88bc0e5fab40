// The memory family's variant tables, one per file; nullptr where a level adds
// nothing of its own.
#pragma once

#include "vk/memory.h"

namespace vk::memory_detail {

extern const MemoryTable kScalar;
const MemoryTable* sse2_table();
const MemoryTable* sse41_table();
const MemoryTable* avx2_table();

}  // namespace vk::memory_detail
