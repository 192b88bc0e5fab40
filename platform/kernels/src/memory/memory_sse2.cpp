// sse2 variants of the memory family.
#include "memory_tables.h"

namespace vk::memory_detail {

const MemoryTable* sse2_table() { return nullptr; }

}  // namespace vk::memory_detail
