// The image family's row-variant tables and the scalar rows SIMD tails reuse.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vk/image.h"

namespace vk::image_detail {

void split422_scalar(const std::uint8_t* src, std::size_t width, int luma_offset, std::uint8_t* y,
                     std::uint8_t* u, std::uint8_t* v);
void luma422_scalar(const std::uint8_t* src, std::size_t width, int luma_offset, std::uint8_t* y);
void join422_scalar(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                    std::size_t width, int luma_offset, std::uint8_t* dst);

extern const ImageTable kScalar;
const ImageTable* sse2_table();
const ImageTable* avx2_table();

// The table the public conversions run through.
const ImageTable& active();

}  // namespace vk::image_detail
