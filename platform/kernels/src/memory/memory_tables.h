// The memory family's variant tables, and the scalar pieces the SIMD variants
// reuse for their tails and for what no instruction set speeds up.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vk/memory.h"

namespace vk::memory_detail {

void copy_scalar(void* dst, const void* src, std::size_t size);
void move_scalar(void* dst, const void* src, std::size_t size);
void fill_scalar(void* dst, std::uint8_t value, std::size_t size);
void swap16_scalar(void* dst, const void* src, std::size_t count);
void swap32_scalar(void* dst, const void* src, std::size_t count);
std::ptrdiff_t find_scalar(const void* data, std::size_t size, const void* pattern,
                           std::size_t pattern_size);
std::uint32_t crc32_scalar(std::uint32_t crc, const void* data, std::size_t size);

// Slicing-by-8: eight bytes per step with eight tables, plain C++.
std::uint32_t crc32_slice8(std::uint32_t crc, const void* data, std::size_t size);

extern const MemoryTable kScalar;
const MemoryTable* sse2_table();
const MemoryTable* avx2_table();

// Continues a search that a SIMD loop stopped at `from`.
inline std::ptrdiff_t find_tail(const std::uint8_t* d, std::size_t size, std::size_t from,
                                const void* pattern, std::size_t pattern_size) {
  const std::ptrdiff_t r = find_scalar(d + from, size - from, pattern, pattern_size);
  return r < 0 ? -1 : static_cast<std::ptrdiff_t>(from) + r;
}

}  // namespace vk::memory_detail
