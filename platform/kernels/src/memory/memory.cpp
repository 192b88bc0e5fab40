// Public memory functions: allocation, and the calls through the table picked
// once for this processor.
#include <cstdint>
#include <cstdlib>

#include "memory_tables.h"

namespace vk {
namespace {

// A function-local static, so calls from other libraries' static initialisers
// still find the table set up.
const MemoryTable& active() {
  static const MemoryTable* const table = memory_table(active_level());
  return *table;
}

}  // namespace

const MemoryTable* memory_table(Level level) {
  // A table built for a level is touched only on a processor that has it: its
  // file may hold instructions of that level anywhere.
  static const MemoryTable* const tables[4] = {
      &memory_detail::kScalar, memory_detail::sse2_table(), nullptr,
      detected_level() >= Level::AVX2 ? memory_detail::avx2_table() : nullptr};
  return pick_table(tables, level);
}

void* alloc_aligned(std::size_t size, std::size_t alignment) {
  if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment > kMaxAlignment) {
    return nullptr;
  }
  // Never below what malloc guarantees, so the block suits any object type.
  if (alignment < alignof(std::max_align_t)) alignment = alignof(std::max_align_t);
  if (size == 0) size = 1;
  // No object may be larger than PTRDIFF_MAX: pointer differences within it
  // must be representable.
  if (size > static_cast<std::size_t>(PTRDIFF_MAX) - (alignment - 1)) return nullptr;
  const std::size_t rounded = (size + alignment - 1) & ~(alignment - 1);
  return std::aligned_alloc(alignment, rounded);
}

void free_aligned(void* block) { std::free(block); }

void copy_bytes(void* dst, const void* src, std::size_t size) { active().copy(dst, src, size); }
void move_bytes(void* dst, const void* src, std::size_t size) { active().move(dst, src, size); }
void fill_bytes(void* dst, std::uint8_t value, std::size_t size) {
  active().fill(dst, value, size);
}
void zero_bytes(void* dst, std::size_t size) { active().fill(dst, 0, size); }

void swap_bytes16(void* dst, const void* src, std::size_t count) {
  active().swap16(dst, src, count);
}
void swap_bytes32(void* dst, const void* src, std::size_t count) {
  active().swap32(dst, src, count);
}

std::ptrdiff_t find_pattern(const void* data, std::size_t size, const void* pattern,
                            std::size_t pattern_size) {
  return active().find(data, size, pattern, pattern_size);
}

std::uint32_t crc32_mpeg2(const void* data, std::size_t size) {
  return active().crc32(kCrc32Mpeg2Init, data, size);
}
std::uint32_t crc32_mpeg2_update(std::uint32_t crc, const void* data, std::size_t size) {
  return active().crc32(crc, data, size);
}

}  // namespace vk
