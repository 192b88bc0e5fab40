// Checks and row arithmetic shared by the picture conversions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vk/image.h"

namespace vk::image_detail {

inline int half(int n) { return (n + 1) / 2; }
inline int quarter(int n) { return (n + 3) / 4; }

// A plane that can hold w x h samples.
inline bool fits(const Plane& p, int w, int h) {
  return p.data != nullptr && p.width >= w && p.height >= h;
}
inline bool fits(const ConstPlane& p, int w, int h) {
  return p.data != nullptr && p.width >= w && p.height >= h;
}
inline bool fits(const Yuv& p, int w, int h, int cw, int ch) {
  return fits(p.y, w, h) && fits(p.u, cw, ch) && fits(p.v, cw, ch);
}
inline bool fits(const ConstYuv& p, int w, int h, int cw, int ch) {
  return fits(p.y, w, h) && fits(p.u, cw, ch) && fits(p.v, cw, ch);
}
inline bool valid_size(int w, int h) { return w >= 0 && h >= 0; }

// How a conversion of a w x h picture begins: refused for a negative size or
// when `bad` (a null pointer, a short plane, an unknown layout), done at once
// for an empty picture, else converted.
enum class Start { Refuse, Empty, Go };
inline Start start(int w, int h, bool bad) {
  if (!valid_size(w, h) || bad) return Start::Refuse;
  return (w == 0 || h == 0) ? Start::Empty : Start::Go;
}

inline std::uint8_t* row(const Plane& p, int r) { return p.data + r * p.stride; }
inline const std::uint8_t* row(const ConstPlane& p, int r) { return p.data + r * p.stride; }

inline int luma_offset(Packed422 order) { return order == Packed422::YUY2 ? 0 : 1; }

// Row of a full-height (4:2:2) chroma plane, or picture row, that 4:2:0 chroma
// row r is taken from.
inline int source_row_of_chroma(int r, ChromaRows rows) {
  return rows == ChromaRows::Progressive ? 2 * r : 4 * (r / 2) + (r & 1);
}

// 4:2:0 chroma row that picture row y is taken for, or -1 when y only feeds luma.
inline int chroma_taken_from(int y, ChromaRows rows, int chroma_height) {
  int r = -1;
  if (rows == ChromaRows::Progressive) {
    if ((y & 1) == 0) r = y / 2;
  } else if ((y & 3) < 2) {
    r = 2 * (y / 4) + (y & 1);
  }
  return r < chroma_height ? r : -1;
}

// 4:2:0 chroma row that serves picture row y when chroma rows are repeated.
inline int chroma_row_for(int y, ChromaRows rows, int chroma_height) {
  if (rows == ChromaRows::Progressive) return y / 2;
  const int r = 2 * (y / 4) + (y & 1);
  if (r < chroma_height) return r;
  // The pair's own chroma row lies past the plane: the nearest one of this field.
  return r >= 2 ? r - 2 : chroma_height - 1;
}

}  // namespace vk::image_detail
