// RGB conversions, resizing and deinterlacing of planes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "image_test_util.h"

namespace {

using imgtest::Buf;
using imgtest::half;
using vk::ChromaRows;
using vk::Packed422;
using vk::Rgb;

// One colour in both forms, so the same table serves as input and expected output in each
// direction.
struct Color {
  int r, g, b;   // 8-bit RGB
  int y, u, v;   // BT.601 limited range
};
// Reference values of the BT.601 limited-range matrix, rounded.
const Color kColors[] = {
    {0, 0, 0, 16, 128, 128},       {255, 255, 255, 235, 128, 128}, {255, 0, 0, 81, 90, 240},
    {0, 255, 0, 145, 54, 34},      {0, 0, 255, 41, 240, 110},      {128, 128, 128, 126, 128, 128},
    {255, 255, 0, 210, 16, 146},
};

TEST(ImageRgb, KnownColoursBothWays) {
  for (const Color& c : kColors) {
    // RGB24, two identical pixels -> packed 4:2:2.
    Buf rgb(6, 1, 2), packed = imgtest::packed422(2, 1);
    // RGB24 is stored as B, G, R. Both pixels of the pair are equal, so the chroma they share must
    // be the colour's own, however the two are combined.
    for (int x = 0; x < 2; ++x) {
      *rgb.at(3 * x, 0) = static_cast<std::uint8_t>(c.b);
      *rgb.at(3 * x + 1, 0) = static_cast<std::uint8_t>(c.g);
      *rgb.at(3 * x + 2, 0) = static_cast<std::uint8_t>(c.r);
    }
    ASSERT_TRUE(vk::rgb_to_packed422(rgb.cplane(), Rgb::Rgb24, packed.plane(), Packed422::YUY2));
    EXPECT_EQ(packed.get(0, 0), c.y) << c.r << "," << c.g << "," << c.b;
    EXPECT_EQ(packed.get(2, 0), c.y);
    EXPECT_EQ(packed.get(1, 0), c.u) << c.r << "," << c.g << "," << c.b;
    EXPECT_EQ(packed.get(3, 0), c.v) << c.r << "," << c.g << "," << c.b;
    // And back to RGB32, within one step (the matrix values are rounded).
    Buf out(8, 1, 2);
    // The input is the packed result just checked, not the table itself, so the tolerance of one
    // covers the rounding of both directions. The fourth byte of each RGB32 pixel has to be 0.
    ASSERT_TRUE(vk::packed422_to_rgb(packed.cplane(), Packed422::YUY2, out.plane(), Rgb::Rgb32));
    EXPECT_LE(std::abs(out.get(0, 0) - c.b), 1);
    EXPECT_LE(std::abs(out.get(1, 0) - c.g), 1);
    EXPECT_LE(std::abs(out.get(2, 0) - c.r), 1);
    EXPECT_EQ(out.get(3, 0), 0);
  }
  // Out-of-range YCbCr clamps instead of wrapping.
  Buf packed = imgtest::packed422(2, 1), out(6, 1, 2);
  const std::uint8_t extreme[4] = {255, 255, 255, 255};
  std::memcpy(packed.at(0, 0), extreme, 4);
  // With all four bytes at 255 the packed order has no influence. Blue and red overshoot: red is
  // about 1.164 * 239 + 1.596 * 127 = 481 and must stop at 255, where keeping the low byte would
  // give 225.
  ASSERT_TRUE(vk::packed422_to_rgb(packed.cplane(), Packed422::UYVY, out.plane(), Rgb::Rgb24));
  EXPECT_EQ(out.get(0, 0), 255);  // B
  EXPECT_EQ(out.get(1, 0), 125);  // G: 1.164*239 - 0.392*127 - 0.813*127 = 125.1
  EXPECT_EQ(out.get(2, 0), 255);  // R
}

TEST(ImageRgb, SixteenBitLayoutsAndRgbToRgb) {
  // 5-6-5 and 5-5-5 expand by shifting each field to the top of its byte.
  const std::uint16_t v565 = 0xF81F | (0x2A << 5), v555 = 0x7C00 | (0x15 << 5) | 0x01;
  // Two 16-bit pixels take four bytes; the plane width stays 2, counted in pixels.
  Buf src(4, 1, 2), dst(6, 1, 2);
  std::memcpy(src.at(0, 0), &v565, 2);
  std::memcpy(src.at(2, 0), &v565, 2);
  ASSERT_TRUE(vk::rgb_to_rgb(src.cplane(), Rgb::Rgb565, dst.plane(), Rgb::Rgb24));
  EXPECT_EQ(dst.get(0, 0), static_cast<std::uint8_t>(v565 << 3));
  // v565 is 0xFD5F, whose six green bits are 0x2A. Moved to the top of the byte they read 0xA8,
  // with the low two bits left 0 and not filled from the high ones.
  EXPECT_EQ(dst.get(1, 0), (v565 >> 3) & 0xFC);
  EXPECT_EQ(dst.get(2, 0), (v565 >> 8) & 0xF8);
  // Only the first pixel is replaced, and only the first one is checked below.
  std::memcpy(src.at(0, 0), &v555, 2);
  ASSERT_TRUE(vk::rgb_to_rgb(src.cplane(), Rgb::Rgb555, dst.plane(), Rgb::Rgb24));
  EXPECT_EQ(dst.get(0, 0), static_cast<std::uint8_t>(v555 << 3));
  // v555 is 0x7EA1: its green field 0x15 becomes 0xA8, red 0x1F becomes 0xF8 and blue 0x01 becomes
  // 0x08.
  EXPECT_EQ(dst.get(1, 0), (v555 >> 2) & 0xF8);
  EXPECT_EQ(dst.get(2, 0), (v555 >> 7) & 0xF8);
  // Back to 16 bits loses nothing that the expansion kept.
  Buf again(4, 1, 2);
  for (Rgb f : {Rgb::Rgb565, Rgb::Rgb555, Rgb::Rgb444}) {
    std::mt19937 rng(static_cast<unsigned>(f));
    src.randomize(rng);
    // Bytes 1 and 3 are the high bytes of the two little-endian pixels. The masks leave 15 or 12
    // used bits; without them a random top bit would be lost on the way back and the memory
    // comparison would fail.
    if (f != Rgb::Rgb565) {  // unused top bits are written as 0
      *src.at(1, 0) &= f == Rgb::Rgb555 ? 0x7F : 0x0F;
      *src.at(3, 0) &= f == Rgb::Rgb555 ? 0x7F : 0x0F;
    }
    Buf wide(8, 1, 2);
    ASSERT_TRUE(vk::rgb_to_rgb(src.cplane(), f, wide.plane(), Rgb::Rgb32));
    ASSERT_TRUE(vk::rgb_to_rgb(wide.cplane(), Rgb::Rgb32, again.plane(), f));
    EXPECT_EQ(again.mem, src.mem) << static_cast<int>(f);
  }
  // 32 -> 24 drops the fourth byte, 24 -> 32 adds a zero one.
  Buf rgb32(12, 1, 3), rgb24(9, 1, 3), back32(12, 1, 3);
  std::mt19937 rng(3);
  rgb32.randomize(rng);
  ASSERT_TRUE(vk::rgb_to_rgb(rgb32.cplane(), Rgb::Rgb32, rgb24.plane(), Rgb::Rgb24));
  ASSERT_TRUE(vk::rgb_to_rgb(rgb24.cplane(), Rgb::Rgb24, back32.plane(), Rgb::Rgb32));
  for (int x = 0; x < 3; ++x) {
    // The random fourth byte of the source is left out of this comparison, because it can't
    // survive the 24-bit step.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(back32.get(4 * x + k, 0), rgb32.get(4 * x + k, 0));
    EXPECT_EQ(back32.get(4 * x + 3, 0), 0);
  }
  EXPECT_TRUE(rgb24.guards_intact() && back32.guards_intact());
}

// Every RGB path agrees with the packed 4:2:2 one it is built like, at odd
// sizes, and writes nothing outside.
TEST(ImageRgb, PlanarAndPackedPathsAgree) {
  std::mt19937 rng(41);
  for (auto [w, h] : imgtest::sizes()) {
    for (Rgb f : {Rgb::Rgb32, Rgb::Rgb24, Rgb::Rgb565, Rgb::Rgb555, Rgb::Rgb444}) {
      const int pb = vk::rgb_pixel_bytes(f);
      Buf rgb(pb * w, h, w);
      rgb.randomize(rng);
      Buf packed = imgtest::packed422(w, h);
      ASSERT_TRUE(vk::rgb_to_packed422(rgb.cplane(), f, packed.plane(), Packed422::YUY2));
      imgtest::Yuv p422(w, h, half(w), h), via(w, h, half(w), h);
      ASSERT_TRUE(vk::rgb_to_planar422(rgb.cplane(), f, p422.planes()));
      // Splitting the packed result must give what the direct planar conversion wrote, so both
      // have to derive chroma from a pixel pair with identical rounding, and treat the unpaired
      // last pixel of odd widths alike.
      ASSERT_TRUE(vk::packed422_to_planar422(packed.cplane(), Packed422::YUY2, via.planes()));
      ASSERT_TRUE(p422.same(via)) << w << "x" << h;
      for (ChromaRows rows : {ChromaRows::Progressive, ChromaRows::PerField}) {
        imgtest::Yuv p420(w, h, half(w), half(h)), via420(w, h, half(w), half(h));
        ASSERT_TRUE(vk::rgb_to_planar420(rgb.cplane(), f, rows, p420.planes()));
        // The 4:2:0 reference is made by picking rows from the 4:2:2 planes, so the direct RGB
        // conversion has to select chroma rows in the same way and may not average them.
        ASSERT_TRUE(vk::planar422_to_planar420(p422.cplanes(), rows, via420.planes()));
        ASSERT_TRUE(p420.same(via420)) << w << "x" << h;
        // 4:2:0 -> RGB equals 4:2:0 -> 4:2:2 (same rows) -> packed -> RGB.
        Buf out(pb * w, h, w), out2(pb * w, h, w), packed2 = imgtest::packed422(w, h);
        // The row mode used for p420 has to be passed again here and to the packed detour, or the
        // two would spread the chroma rows differently.
        ASSERT_TRUE(vk::planar420_to_rgb(p420.cplanes(), rows, out.plane(), f));
        ASSERT_TRUE(vk::planar420_to_packed422(p420.cplanes(), rows, packed2.plane(), Packed422::YUY2));
        ASSERT_TRUE(vk::packed422_to_rgb(packed2.cplane(), Packed422::YUY2, out2.plane(), f));
        ASSERT_EQ(out.mem, out2.mem);
        ASSERT_TRUE(out.guards_intact() && p420.guards_intact());
      }
      ASSERT_TRUE(packed.guards_intact() && p422.guards_intact());
    }
  }
}

// --- resizing ---------------------------------------------------------------------

TEST(ImageResize, SameSizeCopiesAndKnownScales) {
  std::mt19937 rng(51);
  for (auto filter : {vk::ResizeFilter::Nearest, vk::ResizeFilter::Linear}) {
    // Row bytes grow with the channel count while the plane width stays 7 pixels. At equal size
    // each output centre falls exactly on a source sample, so even the linear filter has to return
    // the input unchanged.
    for (int channels : {1, 3, 4}) {
      Buf src(7 * channels, 5, 7), dst(7 * channels, 5, 7);
      src.randomize(rng);
      ASSERT_TRUE(vk::resize_plane8(src.cplane(), dst.plane(), channels, filter));
      EXPECT_EQ(dst.mem, src.mem);
      // Two bytes per sample make 14 bytes per channel for the same 7 pixels.
      Buf src16(14 * channels, 5, 7), dst16(14 * channels, 5, 7);
      src16.randomize(rng);
      ASSERT_TRUE(vk::resize_plane16(src16.cplane(), dst16.plane(), channels, filter));
      EXPECT_EQ(dst16.mem, src16.mem);
    }
    Buf packed = imgtest::packed422(9, 4), out = imgtest::packed422(9, 4);
    packed.randomize(rng);
    // Nine pixels fill four groups and half of a fifth, whose second luma, byte 18, is padding.
    // The output repeats the last pixel there, so the random source byte is set to match before
    // the buffers are compared.
    for (int y = 0; y < 4; ++y) *packed.at(4 * 4 + 2, y) = packed.get(4 * 4, y);
    ASSERT_TRUE(vk::resize_packed422(packed.cplane(), Packed422::YUY2, out.plane(), filter));
    EXPECT_EQ(out.mem, packed.mem);
  }
  // Doubling a ramp 0, 100, 200 linearly: centres at -0.25, 0.25, 0.75, ...
  Buf ramp(3, 1, 3), wide(6, 2, 6);
  *ramp.at(0, 0) = 0;
  *ramp.at(1, 0) = 100;
  *ramp.at(2, 0) = 200;
  ASSERT_TRUE(vk::resize_plane8(ramp.cplane(), wide.plane(), 1, vk::ResizeFilter::Linear));
  // Output x looks at (x + 0.5) / 2 - 0.5: x = 1 gives 0.25, hence 25, and x = 2 gives 0.75, hence
  // 75. Positions -0.25 and 2.25 lie outside the samples and take the end values. The source has
  // one row, so both output rows are equal.
  const int want[6] = {0, 25, 75, 125, 175, 200};
  for (int x = 0; x < 6; ++x) {
    EXPECT_EQ(wide.get(x, 0), want[x]) << x;
    EXPECT_EQ(wide.get(x, 1), want[x]) << x;
  }
  ASSERT_TRUE(vk::resize_plane8(ramp.cplane(), wide.plane(), 1, vk::ResizeFilter::Nearest));
  const int nearest[6] = {0, 0, 100, 100, 200, 200};
  for (int x = 0; x < 6; ++x) EXPECT_EQ(wide.get(x, 0), nearest[x]) << x;
  EXPECT_TRUE(wide.guards_intact());
  // Halving 16-bit samples linearly averages pairs.
  const std::uint16_t s16[4] = {1000, 3000, 60000, 65535};
  std::uint16_t d16[2] = {};
  // The braces give data, stride in bytes, width and height: four samples in 8 bytes become two in
  // 4.
  ASSERT_TRUE(vk::resize_plane16({reinterpret_cast<const std::uint8_t*>(s16), 8, 4, 1},
                                 {reinterpret_cast<std::uint8_t*>(d16), 4, 2, 1}, 1,
                                 vk::ResizeFilter::Linear));
  EXPECT_EQ(d16[0], 2000);
  EXPECT_EQ(d16[1], 62768);  // 62767.5 rounded half up
  // Five channels are more than the four used above and must be refused.
  EXPECT_FALSE(vk::resize_plane8(ramp.cplane(), wide.plane(), 5, vk::ResizeFilter::Linear));
}

// Covers both directions up to 1 to 33 and 17 to 1, with heights scaled by a different ratio than
// widths. Only the guards are checked here, not the picture.
TEST(ImageResize, StaysInsideBothPlanesAtAnyScale) {
  std::mt19937 rng(52);
  for (int sw : {1, 2, 5, 17}) {
    for (int dw : {1, 3, 8, 33}) {
      for (auto filter : {vk::ResizeFilter::Nearest, vk::ResizeFilter::Linear}) {
        Buf src(3 * sw, sw + 1, sw), dst(3 * dw, dw + 2, dw);
        src.randomize(rng);
        ASSERT_TRUE(vk::resize_plane8(src.cplane(), dst.plane(), 3, filter));
        ASSERT_TRUE(dst.guards_intact()) << sw << "->" << dw;
        Buf psrc = imgtest::packed422(sw, 3), pdst = imgtest::packed422(dw, 2);
        psrc.randomize(rng);
        ASSERT_TRUE(vk::resize_packed422(psrc.cplane(), Packed422::UYVY, pdst.plane(), filter));
        ASSERT_TRUE(pdst.guards_intact()) << sw << "->" << dw;
      }
    }
  }
}

// --- deinterlacing ------------------------------------------------------------------

Buf column(std::initializer_list<int> values) {
  // A plane one byte wide with a row for each listed value, so that vertical filters can be tested
  // on plain number lists.
  Buf b(1, static_cast<int>(values.size()), 1);
  int y = 0;
  for (int v : values) *b.at(0, y++) = static_cast<std::uint8_t>(v);
  return b;
}

TEST(ImageDeinterlace, LineDoublingTakesTheSecondFieldAtEveryHeight) {
  for (int h = 1; h <= 6; ++h) {
    Buf src(3, h, 3, 0), dst(3, h, 3);  // no slack after the source: a read of row h would show
    for (int y = 0; y < h; ++y) std::memset(src.at(0, y), 10 * y, 3);
    ASSERT_TRUE(vk::deinterlace_double_lines(src.cplane(), dst.plane()));
    for (int y = 0; y < h; ++y) {
      // Rows pair up on their odd member: 0 and 1 show row 1, 2 and 3 show row 3. Running past the
      // end happens only at odd heights, where h - 2 is the last odd row: for h = 5, row 4 shows
      // row 3. A single row can only show itself.
      int want = y | 1;
      if (want >= h) want = h >= 2 ? h - 2 : 0;
      EXPECT_EQ(dst.get(2, y), 10 * want) << "h=" << h << " y=" << y;
    }
    EXPECT_TRUE(dst.guards_intact());
  }
}

TEST(ImageDeinterlace, BlendIsOneTwoOneWithMirroredEdges) {
  Buf src = column({0, 100, 50, 255}), dst(1, 4, 1);
  ASSERT_TRUE(vk::deinterlace_blend8(src.cplane(), dst.plane()));
  // Each result is (above + 2 * own + below + 2) / 4, where an edge row uses its one neighbour
  // twice. Row 1 gives (0 + 200 + 50 + 2) / 4 = 63.
  const int want[4] = {50, 63, 114, 153};  // (100+0+100+2)/4, ..., (50+510+50+2)/4
  for (int y = 0; y < 4; ++y) EXPECT_EQ(dst.get(0, y), want[y]) << y;
  const std::uint16_t s16[3] = {60000, 1000, 65535};
  std::uint16_t d16[3] = {};
  ASSERT_TRUE(vk::deinterlace_blend16({reinterpret_cast<const std::uint8_t*>(s16), 2, 1, 3},
                                      {reinterpret_cast<std::uint8_t*>(d16), 2, 1, 3}));
  // (1000 + 120000 + 1000 + 2) / 4 is 30500.5, cut to 30500. The sums exceed 16 bits, so they have
  // to be formed in a wider type.
  EXPECT_EQ(d16[0], 30500);
  EXPECT_EQ(d16[1], (60000 + 2000 + 65535 + 2) / 4);
  EXPECT_EQ(d16[2], 33268);
}

TEST(ImageDeinterlace, EdgeAverageFollowsTheEdge) {
  // Rows 0 and 2 carry a diagonal edge; row 3 is the last odd row.
  const int w = 5, h = 4;
  Buf src(w, h, w);
  const std::uint8_t r0[w] = {0, 0, 200, 200, 200};
  const std::uint8_t r2[w] = {0, 0, 0, 0, 200};
  std::memcpy(src.at(0, 0), r0, w);
  std::memset(src.at(0, 1), 77, w);
  std::memcpy(src.at(0, 2), r2, w);
  std::memset(src.at(0, 3), 99, w);
  Buf dst(w, h, w);
  // Four rows leave nothing to interpolate: even rows are copied, row 1 is kept, and row 3 has no
  // row below it.
  ASSERT_TRUE(vk::deinterlace_edge_average(src.cplane(), dst.plane()));
  for (int x = 0; x < w; ++x) {
    EXPECT_EQ(dst.get(x, 0), r0[x]);
    EXPECT_EQ(dst.get(x, 1), 77);     // row 1 kept
    EXPECT_EQ(dst.get(x, 3), r2[x]);  // the last row repeats the one above
  }
  // Row 3 of a 5-row plane is interpolated from rows 2 and 4; the middle
  // column shows which pair wins.
  struct Case {
    // The three samples above and below the row being filled, which go into rows 2 and 4.
    std::uint8_t up[3], down[3];
    int want;
  };
  // The pair with the smallest difference is averaged. In the second case the differences are 200
  // straight, 100 up-left/down-right and 0 up-right/down-left, so (200 + 200) / 2 wins. On ties
  // straight comes first, then up-left/down-right: the last case has 40 on both diagonals and
  // takes (10 + 50) / 2 = 30, not (40 + 0) / 2 = 20.
  for (Case c : {Case{{0, 0, 0}, {200, 0, 200}, 0},        // straight up/down
                 Case{{0, 0, 200}, {200, 200, 100}, 200},  // up-right/down-left 200/200
                 Case{{0, 50, 40}, {0, 90, 40}, 70},       // a three-way tie: up/down
                 Case{{10, 50, 40}, {0, 200, 50}, 30}}) {  // diagonals tie: up-left/down-right
    Buf tall(3, 5, 3), out(3, 5, 3);
    // Fills row 3 with 9 too, so the checks on its outer columns can tell a kept sample from an
    // interpolated one.
    std::memset(tall.mem.data(), 9, tall.mem.size());
    std::memcpy(tall.at(0, 2), c.up, 3);
    std::memcpy(tall.at(0, 4), c.down, 3);
    ASSERT_TRUE(vk::deinterlace_edge_average(tall.cplane(), out.plane()));
    EXPECT_EQ(out.get(1, 3), c.want);
    EXPECT_EQ(out.get(0, 3), 9);  // first and last samples kept
    EXPECT_EQ(out.get(2, 3), 9);
    EXPECT_EQ(out.get(1, 4), c.down[1]);
    EXPECT_TRUE(out.guards_intact());
  }
}

}  // namespace
