// Memory family: allocation with alignment, block moves, byte swapping,
// pattern search and the CRC-32 of MPEG systems streams.
//
// Every function takes explicit byte or element counts and touches nothing
// outside the spans it is given. The public functions call the variant picked
// once for this processor (see vk/dispatch.h); memory_table() hands tests and
// benchmarks each variant.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vk/dispatch.h"

namespace vk {

// Largest alignment alloc_aligned() accepts.
inline constexpr std::size_t kMaxAlignment = 64;

// `size` bytes starting at a multiple of `alignment` (a power of two, at most
// kMaxAlignment). Returns nullptr when the alignment is not acceptable, when
// the size rounded up to the alignment overflows, or when memory runs out. A
// size of 0 still returns a distinct block. Release with free_aligned().
void* alloc_aligned(std::size_t size, std::size_t alignment);
void free_aligned(void* block);

// Copies `size` bytes; the spans must not overlap.
void copy_bytes(void* dst, const void* src, std::size_t size);
// Copies `size` bytes; the spans may overlap in either direction.
void move_bytes(void* dst, const void* src, std::size_t size);
void fill_bytes(void* dst, std::uint8_t value, std::size_t size);
void zero_bytes(void* dst, std::size_t size);

// Reverse the byte order of `count` 16-bit or 32-bit elements. Neither span
// needs any alignment; dst may equal src (in place) but must not otherwise
// overlap it.
void swap_bytes16(void* dst, const void* src, std::size_t count);
void swap_bytes32(void* dst, const void* src, std::size_t count);

// Index of the first occurrence of `pattern` (pattern_size bytes) inside
// data[0, size), or -1 when there is none. An empty pattern is found at 0.
std::ptrdiff_t find_pattern(const void* data, std::size_t size, const void* pattern,
                            std::size_t pattern_size);

// CRC-32 of MPEG systems streams: polynomial 0x04C11DB7, initial value
// 0xFFFFFFFF, most significant bit first, no reflection, no final xor.
// crc32_mpeg2("123456789", 9) == 0x0376E6E7.
inline constexpr std::uint32_t kCrc32Mpeg2Init = 0xFFFFFFFFu;
std::uint32_t crc32_mpeg2(const void* data, std::size_t size);
// Continues a running CRC: crc32_mpeg2_update(crc32_mpeg2(a), b) is the CRC of a
// followed by b; crc32_mpeg2_update(kCrc32Mpeg2Init, a) == crc32_mpeg2(a).
std::uint32_t crc32_mpeg2_update(std::uint32_t crc, const void* data, std::size_t size);

// One variant of every memory primitive (allocation has a single form).
struct MemoryTable {
  void (*copy)(void* dst, const void* src, std::size_t size);
  void (*move)(void* dst, const void* src, std::size_t size);
  void (*fill)(void* dst, std::uint8_t value, std::size_t size);
  void (*swap16)(void* dst, const void* src, std::size_t count);
  void (*swap32)(void* dst, const void* src, std::size_t count);
  std::ptrdiff_t (*find)(const void* data, std::size_t size, const void* pattern,
                         std::size_t pattern_size);
  std::uint32_t (*crc32)(std::uint32_t crc, const void* data, std::size_t size);
  const char* name;  // of the variant set, for benchmarks and test names
};

// The best table not above `level` (the scalar reference for Level::Scalar).
// Only call it with a level the processor runs (<= detected_level()).
const MemoryTable* memory_table(Level level);

}  // namespace vk
