// Image family: conversions between packed and planar YUV and RGB layouts,
// 16-bit to 8-bit narrowing, resizing and deinterlacing of sample planes.
//
// Every call names its source picture size and each destination plane with its
// own width and height. A call writes exactly the samples the picture defines
// (every row and every column, odd sizes included) and returns false, writing
// nothing, when a pointer is null, a size is negative or a destination plane is
// smaller than what it must hold. Strides are in bytes and may be negative.
//
// Chroma sizes follow the picture size rounded up: a 4:2:2 or 4:2:0 chroma plane
// of a W-wide picture is (W + 1) / 2 wide, a 4:2:0 one (H + 1) / 2 high, a 4:1:1
// one (W + 3) / 4 wide. Packed 4:2:2 rows hold (W + 1) / 2 four-byte pairs; in
// an odd-wide picture the second luma sample of the last pair lies outside the
// picture and is read as padding (written as a copy of the first).
//
// Chroma resampling between 4:2:2 and 4:2:0 does no filtering: 4:2:2 to 4:2:0
// keeps the chroma of one row of each row pair and drops the other; 4:2:0 to
// 4:2:2 repeats each chroma row for both rows of its pair. Which rows pair up
// (see ChromaRows):
//   Progressive: 4:2:0 chroma row k <-> picture rows 2k, 2k + 1 (taken from 2k).
//   PerField:    each field on its own, so 4:2:0 chroma row 2k <-> picture rows
//                4k, 4k + 2 (taken from 4k) and row 2k + 1 <-> 4k + 1, 4k + 3
//                (taken from 4k + 1). A picture row whose pair partner lies past
//                the chroma plane uses the nearest chroma row of its own field.
//
// YCbCr <-> RGB is BT.601 limited range (Y 16..235, Cb/Cr 16..240) in 16-bit
// fixed point, rounded half up and clamped to 0..255. 4:2:2 chroma from RGB is
// computed from the sum of the two pixels of each pair.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vk/dispatch.h"

namespace vk {

// A rectangle of samples: `width` x `height` samples (of the type the call
// names), rows `stride` bytes apart.
struct Plane {
  std::uint8_t* data;
  std::ptrdiff_t stride;
  int width;
  int height;
};
struct ConstPlane {
  const std::uint8_t* data;
  std::ptrdiff_t stride;
  int width;
  int height;
};

// The planes of a planar YUV picture (Y, U = Cb, V = Cr).
struct Yuv {
  Plane y, u, v;
};
struct ConstYuv {
  ConstPlane y, u, v;
};

// Byte order of a packed 4:2:2 pair.
enum class Packed422 {
  YUY2,  // Y0 U Y1 V
  UYVY,  // U Y0 V Y1
};

// How 4:2:0 chroma rows pair with picture rows (see the top of this header).
enum class ChromaRows { Progressive, PerField };

// Packed RGB layouts, little-endian as stored.
enum class Rgb {
  Rgb32,   // bytes B, G, R, X (X written as 0)
  Rgb24,   // bytes B, G, R
  Rgb565,  // 16-bit value: R in bits 15-11, G 10-5, B 4-0
  Rgb555,  // 16-bit value: R in bits 14-10, G 9-5, B 4-0 (bit 15 written as 0)
  Rgb444,  // 16-bit value: R in bits 11-8, G 7-4, B 3-0 (bits 15-12 written as 0)
};
int rgb_pixel_bytes(Rgb format);

// Packed pictures are passed as one plane whose width and height are the
// picture's size in pixels.

// --- packed 4:2:2 ---------------------------------------------------------------
// Exact repack: Y from the luma bytes, U and V from each pair.
bool packed422_to_planar422(ConstPlane src, Packed422 order, const Yuv& dst);
// Chroma rows chosen by `rows`; no filtering.
bool packed422_to_planar420(ConstPlane src, Packed422 order, ChromaRows rows, const Yuv& dst);
// Two-plane 4:2:0 (full luma plane, then one plane of U, V byte pairs at half
// height). `uv.width` counts bytes and must hold 2 x ((W + 1) / 2).
bool packed422_to_two_plane420(ConstPlane src, Packed422 order, ChromaRows rows, Plane y,
                               Plane uv);
// YUY2 <-> UYVY: the bytes of every 16-bit unit exchanged.
bool packed422_reorder(ConstPlane src, Plane dst);
bool packed422_to_rgb(ConstPlane src, Packed422 order, Plane dst, Rgb format);

// --- planar 4:2:2 / 4:2:0 ---------------------------------------------------------
bool planar422_to_packed422(const ConstYuv& src, Plane dst, Packed422 order);
bool planar422_to_planar420(const ConstYuv& src, ChromaRows rows, const Yuv& dst);
bool planar420_to_planar422(const ConstYuv& src, ChromaRows rows, const Yuv& dst);
bool planar420_to_packed422(const ConstYuv& src, ChromaRows rows, Plane dst, Packed422 order);
bool planar420_to_rgb(const ConstYuv& src, ChromaRows rows, Plane dst, Rgb format);
bool planar420_to_two_plane420(const ConstYuv& src, Plane y, Plane uv);
bool two_plane420_to_planar420(ConstPlane y, ConstPlane uv, const Yuv& dst);
bool two_plane420_to_packed422(ConstPlane y, ConstPlane uv, Plane dst, Packed422 order);

// --- 4:1:1 ------------------------------------------------------------------------
// Planar 4:2:0 -> planar 4:1:1: each chroma row serves both rows of its pair
// (progressive); 4:1:1 sample i is the rounded mean (a + b + 1) >> 1 of 4:2:0
// samples 2i and 2i + 1 (the last one alone when 2i + 1 is outside).
bool planar420_to_planar411(const ConstYuv& src, const Yuv& dst);
// Planar 4:1:1 -> planar 4:2:0: luma copied; 4:2:0 chroma row k from 4:1:1 row
// 2k, widened: sample 2i = s[i], 2i + 1 = (s[i] + s[i + 1]) >> 1, the last
// sample repeated where s[i + 1] is outside.
bool planar411_to_planar420(const ConstYuv& src, const Yuv& dst);
// Packed 4:1:1, 12 bytes per 8 pixels: U0 Y0 V0 Y1 U4 Y2 V4 Y3 Y4 Y5 Y6 Y7, where
// U0/V0 and U4/V4 are 4:2:0 chroma samples 4g and 4g + 2 of group g; each
// chroma row serves two picture rows. A picture whose width is not a multiple of
// 8 gets a whole last group, the missing pixels copied from the last one.
bool planar420_to_packed411(const ConstYuv& src, Plane dst);
// The reverse: luma gathered; 4:2:0 chroma row k from picture row 2k, U0 and U4
// (and V0, V4) each written to two neighbouring chroma samples.
bool packed411_to_planar420(ConstPlane src, const Yuv& dst);

// --- RGB --------------------------------------------------------------------------
bool rgb_to_packed422(ConstPlane src, Rgb format, Plane dst, Packed422 order);
bool rgb_to_planar422(ConstPlane src, Rgb format, const Yuv& dst);
// 4:2:2 chroma from each pixel pair, then the chroma rows chosen by `rows`.
bool rgb_to_planar420(ConstPlane src, Rgb format, ChromaRows rows, const Yuv& dst);
// Between RGB layouts. Expanding a 16-bit layout shifts each field to the top of
// its byte without replicating bits (565: B = v << 3, G = (v >> 3) & 0xFC,
// R = (v >> 8) & 0xF8); narrowing keeps the top bits of each byte.
bool rgb_to_rgb(ConstPlane src, Rgb src_format, Plane dst, Rgb dst_format);

// --- sample planes -------------------------------------------------------------------
// Copies `row_bytes` bytes of each of `rows` rows.
bool copy_rows(const void* src, std::ptrdiff_t src_stride, void* dst, std::ptrdiff_t dst_stride,
               std::size_t row_bytes, int rows);
// 16-bit samples of `bits` significant bits (9..16) to 8 bits: rounded,
// (v + 2^(bits - 9)) >> (bits - 8), or truncated, v >> (bits - 8); both
// saturate at 255. Widths count samples. The source is never modified.
bool narrow_to_8bit(ConstPlane src, int bits, bool round, Plane dst);

// Copy with range expansion (a decoder's reduced-range pictures back to full
// range): v' = clamp((((v - 128) * (range + 9) + 4) >> 3) + 128), range 0..7
// (range 7 doubles the distance from 128). 8-bit samples.
bool range_map_copy(ConstPlane src, int range, Plane dst);

// Resampling filters. Sample centres are aligned: destination sample x sits at
// source position (x + 0.5) * src_width / dst_width - 0.5.
enum class ResizeFilter {
  Nearest,  // the source sample whose area holds the destination centre
  Linear,   // bilinear, weights in 1/256, rounded half up
};
// Resizes a plane of interleaved `channels` (1..4) 8-bit or 16-bit samples;
// plane widths count pixels. The scale factors are the two size ratios.
bool resize_plane8(ConstPlane src, Plane dst, int channels, ResizeFilter filter);
bool resize_plane16(ConstPlane src, Plane dst, int channels, ResizeFilter filter);
// Packed 4:2:2: luma and each chroma component resized on their own grids.
bool resize_packed422(ConstPlane src, Packed422 order, Plane dst, ResizeFilter filter);

// Deinterlacing of one plane; widths count bytes (the two plane functions work
// on any sample size) except where noted.
// Vertical 1-2-1 filter: (up + 2·centre + down + 2) >> 2 on 8-bit samples, the
// missing neighbour of the first and last rows mirrored from the other side.
bool deinterlace_blend8(ConstPlane src, Plane dst);
// The same on 16-bit samples (widths count samples).
bool deinterlace_blend16(ConstPlane src, Plane dst);
// Line doubling of the second field: rows 2k and 2k + 1 both receive source row
// 2k + 1; the last row of an odd-high plane receives the last odd row (a
// one-row plane is copied).
bool deinterlace_double_lines(ConstPlane src, Plane dst);
// Edge-based line averaging on 8-bit samples: even rows and row 1 are kept; an
// odd last row receives the row above; every other odd row keeps its first and
// last samples and averages ((a + b) >> 1) the pair among up-left/down-right,
// up-right/down-left and up/down whose absolute difference is smallest
// (up/down wins every tie, then up-left/down-right).
bool deinterlace_edge_average(ConstPlane src, Plane dst);

// Row primitives the picture conversions run through, one variant per level.
// `luma_offset` is 0 for YUY2 and 1 for UYVY; a row of `width` pixels holds
// (width + 1) / 2 pairs.
struct ImageTable {
  // Packed 4:2:2 row to `width` luma and (width + 1) / 2 U and V samples.
  void (*split422)(const std::uint8_t* src, std::size_t width, int luma_offset, std::uint8_t* y,
                   std::uint8_t* u, std::uint8_t* v);
  // Luma only.
  void (*luma422)(const std::uint8_t* src, std::size_t width, int luma_offset, std::uint8_t* y);
  // The reverse of split422; an odd width repeats the last luma sample.
  void (*join422)(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                  std::size_t width, int luma_offset, std::uint8_t* dst);
  const char* name;
};

// The best table not above `level` (<= detected_level()).
const ImageTable* image_table(Level level);

}  // namespace vk
