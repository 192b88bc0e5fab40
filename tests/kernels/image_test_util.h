// Test pictures with guard bytes: every plane row is followed by bytes that a
// conversion must never touch, so overruns show as changed guards.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "vk/image.h"

namespace imgtest {

constexpr std::uint8_t kGuard = 0xE7;

struct Buf {
  int row_bytes = 0, rows = 0, units = 0;
  std::ptrdiff_t stride = 0;
  std::vector<std::uint8_t> mem;

  // `units`: the width the plane descriptor carries (pixels or samples).
  Buf(int row_bytes_, int rows_, int units_, int pad = 7)
      : row_bytes(row_bytes_), rows(rows_), units(units_), stride(row_bytes_ + pad),
        mem(static_cast<std::size_t>(stride) * rows_ + pad, kGuard) {}
  std::uint8_t* at(int x, int y) { return mem.data() + y * stride + x; }
  std::uint8_t get(int x, int y) const { return mem[y * stride + x]; }
  vk::Plane plane() { return {mem.data(), stride, units, rows}; }
  vk::ConstPlane cplane() const { return {mem.data(), stride, units, rows}; }
  void randomize(std::mt19937& rng) {
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < row_bytes; ++x) *at(x, y) = static_cast<std::uint8_t>(rng());
    }
  }
  bool guards_intact() const {
    for (std::size_t i = 0; i < mem.size(); ++i) {
      const std::ptrdiff_t in_row = static_cast<std::ptrdiff_t>(i) % stride;
      const bool inside = static_cast<std::ptrdiff_t>(i) / stride < rows && in_row < row_bytes;
      if (!inside && mem[i] != kGuard) return false;
    }
    return true;
  }
  bool untouched() const {
    for (auto b : mem) {
      if (b != kGuard) return false;
    }
    return true;
  }
};

inline int half(int n) { return (n + 1) / 2; }

// A planar 8-bit YUV picture with chroma cw x ch.
struct Yuv {
  Buf y, u, v;
  Yuv(int w, int h, int cw, int ch) : y(w, h, w, 3), u(cw, ch, cw, 5), v(cw, ch, cw, 1) {}
  vk::Yuv planes() { return {y.plane(), u.plane(), v.plane()}; }
  vk::ConstYuv cplanes() const { return {y.cplane(), u.cplane(), v.cplane()}; }
  void randomize(std::mt19937& rng) {
    y.randomize(rng);
    u.randomize(rng);
    v.randomize(rng);
  }
  bool guards_intact() const { return y.guards_intact() && u.guards_intact() && v.guards_intact(); }
  bool untouched() const { return y.untouched() && u.untouched() && v.untouched(); }
  bool same(const Yuv& o) const { return y.mem == o.y.mem && u.mem == o.u.mem && v.mem == o.v.mem; }
};

// A packed 4:2:2 picture of w x h pixels.
inline Buf packed422(int w, int h) { return Buf(4 * half(w), h, w, 9); }

struct Size {
  int w, h;
};
// Odd and even widths around the vector widths; heights of every residue mod 4.
inline const std::vector<Size>& sizes() {
  static const std::vector<Size> s = {{1, 1},  {2, 2},  {3, 5},   {7, 6},  {16, 4},
                                      {33, 10}, {64, 7}, {65, 13}, {97, 9}, {130, 3}};
  return s;
}

}  // namespace imgtest
