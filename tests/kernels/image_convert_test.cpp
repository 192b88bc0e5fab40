// Picture conversions among the YUV layouts: which bytes go where, which chroma
// rows are kept, every row and column written, nothing written outside.
#include <gtest/gtest.h>

#include <cstring>

#include "image_test_util.h"

namespace {

using imgtest::Buf;
using imgtest::half;
using imgtest::sizes;
using vk::ChromaRows;
using vk::Packed422;

// Byte offset of the first luma sample in a 4-byte group; the second lies two bytes further on.
// Chroma takes the other parity, so the tests find U at 1 - lo and V at 3 - lo.
int lo_of(Packed422 o) { return o == Packed422::YUY2 ? 0 : 1; }

// Picture row that 4:2:0 chroma row r comes from.
int source_row(int r, ChromaRows rows) {
  // Per field, two chroma rows come from every four picture rows: r = 3 gives 4 * 1 + 1 = 5, and r
  // = 4 gives 8. Progressive takes every second row, so r = 3 gives 6.
  return rows == ChromaRows::Progressive ? 2 * r : 4 * (r / 2) + r % 2;
}

// The enumerator's number is printed in the failure text as target=0 to target=3, so the order
// here is the key to reading a failed run.
enum class Target { Planar422, Planar420Progressive, Planar420Field, TwoPlaneField };

// The expected bytes are computed from the packed source by index alone, without a second
// conversion, so an error shared by two conversions can't hide here.
TEST(ImageConvert, Packed422ToPlanarTakesTheRightBytesAndRows) {
  std::mt19937 rng(31);
  for (auto [w, h] : sizes()) {
    for (Packed422 order : {Packed422::YUY2, Packed422::UYVY}) {
      const int lo = lo_of(order);
      Buf src = imgtest::packed422(w, h);
      src.randomize(rng);
      for (Target target : {Target::Planar422, Target::Planar420Progressive,
                            Target::Planar420Field, Target::TwoPlaneField}) {
        const bool is422 = target == Target::Planar422;
        // Planar422 also ends up with PerField, but the value goes unused there: its conversion
        // takes no row mode and the check below reads row r directly.
        const ChromaRows rows = target == Target::Planar420Progressive ? ChromaRows::Progressive
                                                                       : ChromaRows::PerField;
        const int cw = half(w), ch = is422 ? h : half(h);
        imgtest::Yuv dst(w, h, cw, ch);
        // Buf takes bytes per row, rows and plane width. The interleaved plane counts its width in
        // bytes, hence 2 * cw twice. It is made for every target, though only TwoPlaneField passes
        // it on, so that one guard check serves all four.
        Buf uv(2 * cw, half(h), 2 * cw);
        // Starts false so that a target added to the list without a case in the switch fails the
        // assertion below instead of passing unconverted.
        bool ok = false;
        switch (target) {
          case Target::Planar422:
            ok = vk::packed422_to_planar422(src.cplane(), order, dst.planes());
            break;
          case Target::Planar420Progressive:
          case Target::Planar420Field:
            ok = vk::packed422_to_planar420(src.cplane(), order, rows, dst.planes());
            break;
          case Target::TwoPlaneField:
            ok = vk::packed422_to_two_plane420(src.cplane(), order, rows, dst.y.plane(), uv.plane());
            break;
        }
        ASSERT_TRUE(ok);
        const std::string what = "w=" + std::to_string(w) + " h=" + std::to_string(h) +
                                 " lo=" + std::to_string(lo) +
                                 " target=" + std::to_string(static_cast<int>(target));
        // Guards are checked before the contents, so a write outside the planes is reported as
        // such and not as a wrong sample.
        ASSERT_TRUE(dst.guards_intact() && uv.guards_intact()) << what;
        for (int y = 0; y < h; ++y) {
          for (int x = 0; x < w; ++x) ASSERT_EQ(dst.y.get(x, y), src.get(2 * x + lo, y)) << what;
        }
        for (int r = 0; r < ch; ++r) {
          // 4:2:2 keeps the chroma of every picture row; the 4:2:0 targets keep only the rows that
          // source_row names.
          const int s = is422 ? r : source_row(r, rows);
          for (int i = 0; i < cw; ++i) {
            // For the pair i = 2, YUY2 (lo 0) has U at byte 9 and V at 11, while UYVY (lo 1) has
            // them at 8 and 10.
            const std::uint8_t u = src.get(4 * i + 1 - lo, s), v = src.get(4 * i + 3 - lo, s);
            if (target == Target::TwoPlaneField) {
              ASSERT_EQ(uv.get(2 * i, r), u) << what;
              ASSERT_EQ(uv.get(2 * i + 1, r), v) << what;
            } else {
              ASSERT_EQ(dst.u.get(i, r), u) << what << " r=" << r;
              ASSERT_EQ(dst.v.get(i, r), v) << what << " r=" << r;
            }
          }
        }
      }
    }
  }
}

// Per field, 4:2:0 chroma rows 0, 1, 2, 3 carry picture rows 0, 1, 4, 5; a
// height of 4k + 2 still gets its last chroma row and every luma row.
TEST(ImageConvert, PerFieldChromaRowsAndHeightsOfFourKPlusTwo) {
  for (int h : {8, 6, 10}) {
    const int w = 5;
    Buf src = imgtest::packed422(w, h);
    // Each sample encodes its picture row: U is y, V is 50 + y, luma is 100 + y. With ten rows at
    // most the three ranges can't overlap, so a wrong value tells both the row and the component
    // it was taken from.
    for (int y = 0; y < h; ++y) {
      for (int i = 0; i < half(w); ++i) {
        *src.at(4 * i, y) = static_cast<std::uint8_t>(100 + y);  // Y0
        *src.at(4 * i + 1, y) = static_cast<std::uint8_t>(y);    // U
        *src.at(4 * i + 2, y) = static_cast<std::uint8_t>(100 + y);
        *src.at(4 * i + 3, y) = static_cast<std::uint8_t>(50 + y);  // V
      }
    }
    imgtest::Yuv dst(w, h, half(w), half(h));
    ASSERT_TRUE(vk::packed422_to_planar420(src.cplane(), Packed422::YUY2, ChromaRows::PerField,
                                           dst.planes()));
    // Serves all three heights: 8 uses the first four entries, 6 the first three and 10 all five.
    // The last chroma row of heights 6 and 10 comes from picture rows 4 and 8.
    const int want[] = {0, 1, 4, 5, 8};
    for (int r = 0; r < half(h); ++r) {
      // U is read in its last column, which belongs to the group holding the unpaired fifth pixel,
      // and V in its first, so both ends of the chroma rows are covered.
      EXPECT_EQ(dst.u.get(half(w) - 1, r), want[r]) << "h=" << h << " r=" << r;
      EXPECT_EQ(dst.v.get(0, r), 50 + want[r]) << "h=" << h << " r=" << r;
    }
    EXPECT_EQ(dst.y.get(w - 1, h - 1), 100 + h - 1);
  }
}

TEST(ImageConvert, RefusesShortDestinationsAndWritesNothing) {
  const int w = 9, h = 6;
  Buf src = imgtest::packed422(w, h);
  // Names a plane (0 for Y, 1 for U, 2 for V) and the change to make to its width and height.
  struct Shrink {
    int plane, dw, dh;
  };
  for (Shrink s : {Shrink{0, -1, 0}, Shrink{0, 0, -1}, Shrink{1, -1, 0}, Shrink{2, 0, -1}}) {
    imgtest::Yuv dst(w, h, half(w), half(h));
    // Only this copy of the plane descriptions is made smaller. The memory behind it keeps its
    // full size, so a conversion that starts writing before it has checked all planes leaves marks
    // that untouched() finds.
    vk::Yuv planes = dst.planes();
    vk::Plane* p = s.plane == 0 ? &planes.y : s.plane == 1 ? &planes.u : &planes.v;
    p->width += s.dw;
    p->height += s.dh;
    EXPECT_FALSE(vk::packed422_to_planar420(src.cplane(), Packed422::YUY2,
                                            ChromaRows::Progressive, planes));
    EXPECT_TRUE(dst.untouched());
  }
  imgtest::Yuv dst(w, h, half(w), h);
  vk::Yuv planes = dst.planes();
  // Only V is null, so Y and U are still usable: the refusal has to come before either of them is
  // written.
  planes.v.data = nullptr;
  EXPECT_FALSE(vk::packed422_to_planar422(src.cplane(), Packed422::YUY2, planes));
  vk::ConstPlane no_source = src.cplane();
  no_source.data = nullptr;
  EXPECT_FALSE(vk::packed422_to_planar422(no_source, Packed422::YUY2, dst.planes()));
  EXPECT_TRUE(dst.untouched());
  // A negative width together with a null pointer must be refused too, not taken for an empty
  // picture that succeeds trivially.
  no_source.width = -2;
  EXPECT_FALSE(vk::packed422_to_planar422(no_source, Packed422::YUY2, dst.planes()));
}

// Conversions that lose nothing come back to where they started.
TEST(ImageConvert, LosslessRoundTrips) {
  std::mt19937 rng(32);
  for (auto [w, h] : sizes()) {
    const int cw = half(w), ch = half(h);
    for (Packed422 order : {Packed422::YUY2, Packed422::UYVY}) {
      // 4:2:2 chroma has the full picture height, so splitting and joining only move bytes and the
      // result must match exactly.
      imgtest::Yuv p422(w, h, cw, h), back(w, h, cw, h);
      p422.randomize(rng);
      Buf packed = imgtest::packed422(w, h), reordered = imgtest::packed422(w, h);
      ASSERT_TRUE(vk::planar422_to_packed422(p422.cplanes(), packed.plane(), order));
      ASSERT_TRUE(packed.guards_intact());
      if (w & 1) {  // the padding luma repeats the last pixel
        EXPECT_EQ(packed.get(4 * (cw - 1) + lo_of(order) + 2, h - 1), p422.y.get(w - 1, h - 1));
      }
      ASSERT_TRUE(vk::packed422_to_planar422(packed.cplane(), order, back.planes()));
      ASSERT_TRUE(back.same(p422)) << w << "x" << h;
      // Reordering equals joining in the other order.
      const Packed422 other = order == Packed422::YUY2 ? Packed422::UYVY : Packed422::YUY2;
      Buf joined_other = imgtest::packed422(w, h);
      ASSERT_TRUE(vk::packed422_reorder(packed.cplane(), reordered.plane()));
      ASSERT_TRUE(vk::planar422_to_packed422(p422.cplanes(), joined_other.plane(), other));
      // Whole buffers are compared, so the padding luma of odd widths has to agree as well as the
      // visible pixels.
      ASSERT_EQ(reordered.mem, joined_other.mem);
    }
    // Widening and narrowing must use the same row mode. Chroma rows 0, 1, 2 of a six-row picture
    // widen per field to 0, 1, 0, 1, 2, 1; narrowing that progressively would read picture rows 0,
    // 2, 4 and return 0, 0, 2.
    for (ChromaRows rows : {ChromaRows::Progressive, ChromaRows::PerField}) {
      imgtest::Yuv p420(w, h, cw, ch), widened(w, h, cw, h), back(w, h, cw, ch);
      p420.randomize(rng);
      ASSERT_TRUE(vk::planar420_to_planar422(p420.cplanes(), rows, widened.planes()));
      ASSERT_TRUE(vk::planar422_to_planar420(widened.cplanes(), rows, back.planes()));
      ASSERT_TRUE(back.same(p420)) << w << "x" << h;
      // Through packed 4:2:2 the same way.
      Buf packed = imgtest::packed422(w, h);
      imgtest::Yuv back2(w, h, cw, ch);
      ASSERT_TRUE(vk::planar420_to_packed422(p420.cplanes(), rows, packed.plane(), Packed422::UYVY));
      ASSERT_TRUE(vk::packed422_to_planar420(packed.cplane(), Packed422::UYVY, rows, back2.planes()));
      ASSERT_TRUE(back2.same(p420)) << w << "x" << h;
      ASSERT_TRUE(packed.guards_intact() && widened.guards_intact());
    }
    // Two-plane and back; two-plane to packed equals planar to packed.
    imgtest::Yuv p420(w, h, cw, ch), back(w, h, cw, ch);
    p420.randomize(rng);
    Buf luma(w, h, w), uv(2 * cw, ch, 2 * cw);
    ASSERT_TRUE(vk::planar420_to_two_plane420(p420.cplanes(), luma.plane(), uv.plane()));
    ASSERT_TRUE(vk::two_plane420_to_planar420(luma.cplane(), uv.cplane(), back.planes()));
    ASSERT_TRUE(back.same(p420));
    Buf a = imgtest::packed422(w, h), b = imgtest::packed422(w, h);
    ASSERT_TRUE(vk::two_plane420_to_packed422(luma.cplane(), uv.cplane(), a.plane(), Packed422::YUY2));
    // The two-plane conversion takes no row mode, and the match with Progressive fixes which one
    // it applies.
    ASSERT_TRUE(vk::planar420_to_packed422(p420.cplanes(), ChromaRows::Progressive, b.plane(),
                                           Packed422::YUY2));
    ASSERT_EQ(a.mem, b.mem);
  }
}

// Per field, picture row 4k + 3 of a 4k + 2 high picture has no chroma row of
// its own field pair: it repeats its field's last one.
TEST(ImageConvert, PerFieldChromaRepeatStaysInItsField) {
  // Two pixels share a single chroma column, so each row's chroma is one value that names the row
  // it came from.
  const int w = 2, h = 6;
  imgtest::Yuv p420(w, h, 1, 3);
  for (int r = 0; r < 3; ++r) *p420.u.at(0, r) = static_cast<std::uint8_t>(10 * r);
  imgtest::Yuv p422(w, h, 1, h);
  // Picture row 5 would need chroma row 3, but the plane ends at row 2. Falling back to row 2
  // would mix the fields, because that row belongs to the even lines; row 1 is the last one of the
  // odd lines.
  ASSERT_TRUE(vk::planar420_to_planar422(p420.cplanes(), ChromaRows::PerField, p422.planes()));
  const int want[] = {0, 10, 0, 10, 20, 10};  // fields: rows 0,2,4 -> 0,0,20; rows 1,3,5 -> 10
  for (int y = 0; y < h; ++y) EXPECT_EQ(p422.u.get(0, y), want[y]) << y;
}

TEST(ImageConvert, FourOneOneLayouts) {
  // 9 pixels: two packed 4:1:1 groups, the second padded from pixel 8.
  const int w = 9, h = 2;
  imgtest::Yuv src(w, h, 5, 1);
  for (int x = 0; x < w; ++x) {
    *src.y.at(x, 0) = static_cast<std::uint8_t>(x);
    *src.y.at(x, 1) = static_cast<std::uint8_t>(20 + x);
  }
  // U counts from 100 and V from 200, so each expected byte below shows its plane and column.
  for (int i = 0; i < 5; ++i) {
    *src.u.at(i, 0) = static_cast<std::uint8_t>(100 + i);
    *src.v.at(i, 0) = static_cast<std::uint8_t>(200 + i);
  }
  // A group is 12 bytes for 8 pixels, so 9 pixels need 24 bytes, while the plane width is still
  // given as 9.
  Buf packed(24, h, w);
  ASSERT_TRUE(vk::planar420_to_packed411(src.cplanes(), packed.plane()));
  // Each group is U Y V Y U Y V Y followed by four luma bytes. Chroma is taken from columns 0, 2
  // and 4 without averaging, so 101 and 103 don't appear.
  const std::uint8_t row0[24] = {100, 0, 200, 1, 102, 2, 202, 3, 4, 5, 6, 7,
                                 104, 8, 204, 8, 104, 8, 204, 8, 8, 8, 8, 8};
  for (int i = 0; i < 24; ++i) EXPECT_EQ(packed.get(i, 0), row0[i]) << i;
  EXPECT_EQ(packed.get(1, 1), 20);
  EXPECT_EQ(packed.get(0, 1), 100);  // each chroma row serves two picture rows
  ASSERT_TRUE(packed.guards_intact());

  imgtest::Yuv back(w, h, 5, 1);
  ASSERT_TRUE(vk::packed411_to_planar420(packed.cplane(), back.planes()));
  EXPECT_EQ(back.y.mem, src.y.mem);
  // The columns dropped on the way out are filled by repeating their left neighbour: 101 comes
  // back as 100 and 103 as 102. Only luma survives this trip unchanged.
  const std::uint8_t u_back[5] = {100, 100, 102, 102, 104};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(back.u.get(i, 0), u_back[i]) << i;
  ASSERT_TRUE(back.guards_intact());

  // Planar 4:2:0 -> 4:1:1 averages pairs; 4:1:1 -> 4:2:0 widens with (a + b) >> 1.
  imgtest::Yuv p411(w, h, 3, h);
  // Planar 4:1:1 has one chroma sample for four pixels at full height: three columns for 9 pixels
  // and two rows, both made from the single 4:2:0 row.
  ASSERT_TRUE(vk::planar420_to_planar411(src.cplanes(), p411.planes()));
  const std::uint8_t u411[3] = {101, 103, 104};  // (100+101+1)/2, (102+103+1)/2, 104 alone
  for (int y = 0; y < h; ++y) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(p411.u.get(i, y), u411[i]);
  }
  *p411.v.at(0, 0) = 10;
  *p411.v.at(1, 0) = 21;
  *p411.v.at(2, 0) = 40;
  imgtest::Yuv p420(w, h, 5, 1);
  ASSERT_TRUE(vk::planar411_to_planar420(p411.cplanes(), p420.planes()));
  // Even columns copy a sample and odd ones average their neighbours, rounding down: (10 + 21) >>
  // 1 = 15 and (21 + 40) >> 1 = 30. Only row 0 of V was overwritten above, so these values also
  // show that row 1 isn't mixed in.
  const std::uint8_t v420[5] = {10, 15, 21, 30, 40};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(p420.v.get(i, 0), v420[i]) << i;
  ASSERT_TRUE(p420.guards_intact() && p411.guards_intact());
}

TEST(ImageConvert, NarrowingRoundsSaturatesAndLeavesTheSourceAlone) {
  struct Case {
    int bits;
    bool round;
    std::uint16_t in;
    std::uint8_t out;
  };
  // Rounding adds half a step before the shift: for 10 bits, 1017 gives 1019 >> 2 = 254, while
  // 1023 gives 1025 >> 2 = 256 and has to saturate. In the 12-bit case the input exceeds its
  // stated depth, and 0xFFFF >> 4 = 4095 is limited to 255 as well.
  for (Case c : {Case{10, true, 1023, 255}, Case{10, true, 1018, 255}, Case{10, true, 1017, 254},
                 Case{10, true, 6, 2}, Case{10, true, 5, 1}, Case{10, false, 7, 1},
                 Case{16, true, 0x017F, 1}, Case{16, true, 0x0180, 2},
                 Case{12, false, 0xFFFF, 255}}) {
    // Odd width, two rows, a stride with room to spare.
    std::uint16_t src[2][4] = {{c.in, c.in, c.in, 7}, {c.in, c.in, c.in, 7}};
    Buf dst(3, 2, 3);
    // The braces give data, stride in bytes, width and height. Eight bytes hold four samples but
    // the width is 3, so the 7 at the end of each row is padding.
    ASSERT_TRUE(vk::narrow_to_8bit({reinterpret_cast<const std::uint8_t*>(src), 8, 3, 2}, c.bits,
                                   c.round, dst.plane()));
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 3; ++x) EXPECT_EQ(dst.get(x, y), c.out) << c.bits << " " << c.in;
      EXPECT_EQ(src[y][0], c.in);
    }
    EXPECT_TRUE(dst.guards_intact());
  }
  Buf dst(3, 2, 3);
  const std::uint16_t src[6] = {};
  // The depths just outside the usable ones: 8 leaves nothing to narrow, and 17 doesn't fit a
  // 16-bit sample.
  for (int bits : {8, 17}) {
    EXPECT_FALSE(vk::narrow_to_8bit({reinterpret_cast<const std::uint8_t*>(src), 6, 3, 2}, bits,
                                    true, dst.plane()));
  }
}

TEST(ImageConvert, RangeMapCopyExpandsAroundTheMiddle) {
  struct Case {
    int range, in, out;
  };
  // The expected values follow 128 + (in - 128) * (range + 9) / 8, clamped to a byte. Range 0 with
  // 200 gives 128 + 72 * 9 / 8 = 209; range 7 doubles the distance, so 100 gives 72 and 200 would
  // give 272.
  for (Case c : {Case{0, 200, 209}, Case{0, 128, 128}, Case{7, 200, 255}, Case{7, 100, 72},
                 Case{7, 0, 0}, Case{3, 10, 0}, Case{3, 60, 26}}) {
    Buf src(3, 2, 3), dst(3, 2, 3);
    for (int y = 0; y < 2; ++y) std::memset(src.at(0, y), c.in, 3);
    ASSERT_TRUE(vk::range_map_copy(src.cplane(), c.range, dst.plane()));
    EXPECT_EQ(dst.get(2, 1), c.out) << c.range << " " << c.in;
    EXPECT_TRUE(dst.guards_intact());
  }
  Buf src(3, 2, 3), dst(3, 2, 3);
  // 8 and -1 lie just beyond the two ends of the accepted range, 0 and 7, which both occur in the
  // cases above.
  EXPECT_FALSE(vk::range_map_copy(src.cplane(), 8, dst.plane()));
  EXPECT_FALSE(vk::range_map_copy(src.cplane(), -1, dst.plane()));
}

// Bottom-up destinations (negative strides) are written row by row upwards.
TEST(ImageConvert, NegativeStridesFlipRows) {
  const int w = 3, h = 3;
  Buf src = imgtest::packed422(w, h);
  // Three pixels take two groups, thus 8 bytes, all set to the same value, so luma and chroma of
  // row y both read 10 * y.
  for (int y = 0; y < h; ++y) std::memset(src.at(0, y), 10 * y, 8);
  imgtest::Yuv dst(w, h, 2, h);
  vk::Yuv planes = dst.planes();
  for (vk::Plane* p : {&planes.y, &planes.u, &planes.v}) {
    // The pointer must move while the stride is still positive. After the negation the same sum
    // would lead to two rows before the buffer instead of to its last row.
    p->data += (h - 1) * p->stride;
    p->stride = -p->stride;
  }
  ASSERT_TRUE(vk::packed422_to_planar422(src.cplane(), Packed422::YUY2, planes));
  for (int y = 0; y < h; ++y) {
    // get() counts rows in memory order, so picture row 0 is expected in memory row 2.
    EXPECT_EQ(dst.y.get(w - 1, h - 1 - y), 10 * y);
    EXPECT_EQ(dst.v.get(1, h - 1 - y), 10 * y);
  }
  EXPECT_TRUE(dst.guards_intact());
}

}  // namespace
