/*
 * Checks how VideoData turns a format, size, sample depth, padding and alignment into plane
 * strides, offsets and sizes, and how it binds that layout to memory. Fixed cases pin known
 * numbers; a sweep over the format table recomputes each layout and then writes and reads back the
 * image. The order matters: the alignment is set before the format because strides are rounded to
 * it, and a buffer is attached or allocated only once a layout exists. The remaining tests cover
 * refused input, placing planes by hand, assignment and field selection.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "vav/video_data.h"

namespace VAV {
namespace {

struct PlaneExpect {
  // Width counts pixel groups, not pixels, for packed formats: 7 pixels at two per group are 4
  // groups. Stride, offset and size are in bytes.
  std::int32_t width, height, stride, offset, size;
};

TEST(VideoData, KnownLayouts) {
  // Bits 0 selects the format's default sample depth. Packed rows: 4 groups of 4 bytes give a
  // stride of 16, and 7 pixels of 3 bytes are 21 bytes, rounded to 24 by the minimum alignment of
  // 4.
  struct Case {
    const char* what;
    std::int32_t w, h, format, padding, alignment;
    // 7x5 in format 5: luma is 7 * 5 = 35 bytes, chroma rounds up to 4 * 3 = 12 bytes, reserved
    // twice as 24, so the planes start at 0, 35 and 59 and end at 83.
    std::vector<PlaneExpect> planes;
    // 7x5 in format 0 with padding 6: luma rows need 7 + 6 = 13 bytes and round to 14, chroma rows
    // take half the padding, 4 + 3 = 7. The total is 70 + 21 + 21 = 112.
    std::uint32_t image;
    std::int32_t bits = 0;
  } cases[] = {
      {"4:2:0 reserves doubled chroma", 16, 16, 5, 0, 1,
       {{16, 16, 16, 0, 256}, {8, 8, 8, 256, 128}, {8, 8, 8, 384, 128}}, 512},
      {"4:2:2 chroma not doubled", 16, 16, 6, 0, 1,
       {{16, 16, 16, 0, 256}, {8, 16, 8, 256, 128}, {8, 16, 8, 384, 128}}, 512},
      {"odd width rounds chroma up", 7, 5, 5, 0, 1,
       {{7, 5, 7, 0, 35}, {4, 3, 4, 35, 24}, {4, 3, 4, 59, 24}}, 83},
      {"packed 4:2:2, two pixels per four bytes", 7, 3, 2, 0, 1, {{4, 3, 16, 0, 48}}, 48},
      {"luma rows aligned twice as coarsely, chroma padding halved", 7, 5, 0, 6, 1,
       {{7, 5, 14, 0, 70}, {4, 3, 7, 70, 21}, {4, 3, 7, 91, 21}}, 112},
      {"three bytes per pixel, minimum alignment 4", 7, 2, 12, 0, 1, {{7, 2, 24, 0, 48}}, 48},
      {"four pixels in six bytes", 7, 1, 9, 0, 1, {{2, 1, 12, 0, 12}}, 12},
      {"16-bit samples", 7, 1, 13, 0, 1, {{7, 1, 14, 0, 14}}, 14},
      {"address alignment rounds every stride", 7, 2, 6, 0, 16,
       {{7, 2, 16, 0, 32}, {4, 2, 16, 32, 32}, {4, 2, 16, 64, 32}}, 96},
      {"10-bit samples take two bytes each", 7, 2, 5, 0, 1,
       {{7, 2, 14, 0, 28}, {4, 1, 8, 28, 16}, {4, 1, 8, 44, 16}}, 60, 10},
  };
  for (const Case& c : cases) {
    VideoData v;
    v.SetAddressAlignment(c.alignment);
    ASSERT_EQ(v.SetupFormat(c.w, c.h, c.format, c.bits, c.padding), StatusSuccess) << c.what;
    ASSERT_EQ(v.PlaneCount(), static_cast<std::int32_t>(c.planes.size())) << c.what;
    for (std::size_t i = 0; i < c.planes.size(); ++i) {
      const PlaneLayout* p = v.Plane(static_cast<std::int32_t>(i));
      const PlaneExpect& e = c.planes[i];
      EXPECT_EQ(p->width, e.width) << c.what << " plane " << i;
      EXPECT_EQ(p->height, e.height) << c.what << " plane " << i;
      EXPECT_EQ(p->stride, e.stride) << c.what << " plane " << i;
      EXPECT_EQ(p->offset, e.offset) << c.what << " plane " << i;
      EXPECT_EQ(p->size, e.size) << c.what << " plane " << i;
    }
    EXPECT_EQ(v.ImageSize(), c.image) << c.what;
    EXPECT_EQ(v.ColorFormat(), c.format) << c.what;
  }
}

// Every format at odd sizes, alignments and paddings: each stride is the
// smallest multiple of the row alignment that holds a row and its padding,
// planes tile the image without gaps or overlap, and writing every sample of
// every plane stays inside the image and leaves the other planes intact.
TEST(VideoData, EveryFormatAtOddSizes) {
  for (const ColorFormatRecord& record : ColorFormatInfoTable) {
    for (std::int32_t w : {1, 3, 7, 33, 101}) {
      for (std::int32_t h : {1, 5, 17}) {
        for (std::int32_t alignment : {1, 4, 32}) {
          for (std::int32_t padding : {0, 3}) {
            SCOPED_TRACE(testing::Message() << "format " << record.code << " " << w << "x" << h
                                            << " align " << alignment << " pad " << padding);
            VideoData v;
            v.SetAddressAlignment(alignment);
            ASSERT_EQ(v.SetupFormat(w, h, record.code, 0, padding), StatusSuccess);
            ASSERT_EQ(v.PlaneCount(), record.planeCount);
            std::uint64_t offset = 0;
            for (std::int32_t i = 0; i < record.planeCount; ++i) {
              const PlaneLayout* p = v.Plane(i);
              const ColorFormatPlane& f = record.planes[i];
              EXPECT_EQ(p->width, (w + f.hDivisor - 1) / f.hDivisor);
              EXPECT_EQ(p->height, (h + f.vDivisor - 1) / f.vDivisor);
              EXPECT_EQ(p->sampleBits, record.defaultBits);
              const std::int64_t pixel = static_cast<std::int64_t>(f.samplesPerPixel) * p->sampleBytes;
              // Row alignment is the largest of address alignment, bytes per pixel group and the
              // format's minimum, times the plane's multiplier. With 1, 1, 1 and a multiplier of
              // 2, a row of 13 bytes becomes 14.
              std::int64_t a = std::max<std::int64_t>(alignment, pixel);
              a = std::max<std::int64_t>(a, record.minAlignment) * f.alignMultiplier;
              // Format 0 chroma is recognised by being narrower than the image and takes half the
              // padding, 3 / 2 = 1. At width 1 the chroma plane is also 1 wide, so it keeps the
              // full 3.
              const std::int64_t pad = (record.code == 0 && p->width < w) ? padding / 2 : padding;
              const std::int64_t need = pixel * p->width + pad;
              EXPECT_EQ(p->stride % a, 0);
              EXPECT_GE(p->stride, need);
              EXPECT_LT(p->stride - need, a);
              const std::int64_t factor = (record.code == 5 && i > 0) ? 2 : 1;
              EXPECT_EQ(p->size, static_cast<std::int64_t>(p->stride) * p->height * factor);
              EXPECT_EQ(static_cast<std::uint64_t>(p->offset), offset);
              offset += static_cast<std::uint64_t>(p->size);
            }
            EXPECT_EQ(v.ImageSize(), offset);

            ASSERT_EQ(v.AllocateImage(), StatusSuccess);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.DataStart()) % alignment, 0u);
            EXPECT_EQ(v.DataLength(), v.ImageSize());
            for (std::int32_t i = 0; i < v.PlaneCount(); ++i) {
              const PlaneLayout* p = v.Plane(i);
              EXPECT_EQ(p->address, v.DataStart() + p->offset);
              for (std::int32_t y = 0; y < p->height; ++y) {
                std::fill_n(p->address + static_cast<std::ptrdiff_t>(y) * p->stride,
                            p->samplesPerPixel * p->sampleBytes * p->width,
                            static_cast<std::uint8_t>(i + 1));
              }
            }
            // Reading back starts after all planes are written; checking each plane right after
            // its fill would miss a later plane overwriting it.
            for (std::int32_t i = 0; i < v.PlaneCount(); ++i) {
              const PlaneLayout* p = v.Plane(i);
              for (std::int32_t y = 0; y < p->height; ++y) {
                const std::uint8_t* row = p->address + static_cast<std::ptrdiff_t>(y) * p->stride;
                const auto n = p->samplesPerPixel * p->sampleBytes * p->width;
                EXPECT_EQ(std::count(row, row + n, static_cast<std::uint8_t>(i + 1)), n);
              }
            }
          }
        }
      }
    }
  }
}

TEST(VideoData, HugeGeometryIsRefused) {
  // 65536 * 65536 is 4294967296, which is 0 in 32 bits, and 46341 * 46341 is 2147488281, just
  // above the signed limit of 2147483647. Narrow arithmetic would let such sizes pass as small or
  // negative ones.
  struct Case {
    std::int32_t w, h, format, padding;
  } cases[] = {
      {65536, 65536, 5, 0},        // 4 GiB of luma alone
      {0x7FFFFFFF, 1, 11, 0},      // row bytes beyond 32 bits
      {46341, 46341, 7, 0},        // sum of planes beyond the cap
      {16, 16, 5, 0x7FFFFFFF},     // padding that wraps a 32-bit stride
  };
  for (const Case& c : cases) {
    VideoData v;
    EXPECT_EQ(v.SetupFormat(c.w, c.h, c.format, 0, c.padding), StatusBadValue)
        << c.w << "x" << c.h << " format " << c.format;
    EXPECT_EQ(v.ImageSize(), 0u);
    EXPECT_EQ(v.AllocateImage(), StatusBadValue);
  }
}

TEST(VideoData, AttachCountsTheAlignmentGap) {
  VideoData v;
  ASSERT_EQ(v.SetAddressAlignment(16), 0);
  ASSERT_EQ(v.SetupFormat(16, 16, 5, 0, 0), StatusSuccess);
  // Luma is 16 * 16 = 256 bytes; chroma rows of 8 are padded to 16, giving 16 * 8 * 2 = 256 for
  // each plane, so the image is 768 bytes.
  const std::uint32_t image = v.ImageSize();
  alignas(64) static std::uint8_t buffer[4096];

  // Aligned address, exactly the image size: fits.
  ASSERT_EQ(v.AttachBuffer(buffer, image), StatusSuccess);
  EXPECT_EQ(v.DataStart(), buffer);
  EXPECT_EQ(v.PlaneAddress(2), buffer + 512);  // chroma rows padded to 16 as well

  // One byte short.
  EXPECT_EQ(v.AttachBuffer(buffer, image - 1), StatusNoRoom);
  EXPECT_EQ(v.DataLength(), 0u);
  EXPECT_EQ(v.PlaneAddress(0), nullptr);  // no plane keeps the old buffer
  EXPECT_EQ(v.BufferStart(), nullptr);

  // Unaligned address: the image must fit after the gap of 15 bytes.
  EXPECT_EQ(v.AttachBuffer(buffer + 1, image), StatusNoRoom);
  EXPECT_EQ(v.PlaneAddress(1), nullptr);
  // 768 + 14 = 782 bytes is one short of gap plus image; 783 fits.
  EXPECT_EQ(v.AttachBuffer(buffer + 1, image + 14), StatusNoRoom);
  ASSERT_EQ(v.AttachBuffer(buffer + 1, image + 15), StatusSuccess);
  EXPECT_EQ(v.DataStart(), buffer + 16);
  EXPECT_EQ(v.PlaneAddress(0), buffer + 16);
  EXPECT_EQ(v.DataLength(), image);
  EXPECT_EQ(v.BufferStart(), buffer + 1);

  VideoData none;
  EXPECT_EQ(none.AttachBuffer(buffer, 100), StatusGeneralError);
}

TEST(VideoData, SetterRanges) {
  VideoData v;
  // 48 isn't a power of two: the call answers 1 and settles on 16. Zero is refused and leaves the
  // earlier value alone.
  EXPECT_EQ(v.SetAddressAlignment(48), 1);
  EXPECT_EQ(v.AddressAlignment(), 16);
  EXPECT_EQ(v.SetAddressAlignment(64), 0);
  EXPECT_EQ(v.AddressAlignment(), 64);
  EXPECT_EQ(v.SetAddressAlignment(0), StatusBadValue);
  EXPECT_EQ(v.AddressAlignment(), 64);

  for (std::int32_t code : {1, 2, 3, 7, 11}) EXPECT_EQ(v.SetFieldStructure(code), StatusSuccess);
  for (std::int32_t code : {0, 4, 5, 6, 12}) EXPECT_EQ(v.SetFieldStructure(code), StatusBadValue);

  EXPECT_EQ(v.SetupPlanes(16, 16, 3, 7), StatusBadValue);
  EXPECT_EQ(v.SetupPlanes(0, 16, 3, 8), StatusBadValue);
  EXPECT_EQ(v.SetupFormat(16, 16, 22, 0, 0), StatusBadValue);
  ASSERT_EQ(v.SetupPlanes(16, 16, 2, 10), StatusSuccess);
  EXPECT_EQ(v.PlaneSampleBytes(0), 2);
  // Bytes and bits per sample follow each other: setting 1 byte makes it 8 bits, and 12 bits round
  // up to 2 bytes.
  EXPECT_EQ(v.SetPlaneSampleBytes(1, 0), StatusSuccess);
  EXPECT_EQ(v.PlaneSampleBits(0), 8);
  EXPECT_EQ(v.SetPlaneSampleBits(12, 0), StatusSuccess);
  EXPECT_EQ(v.PlaneSampleBytes(0), 2);
  EXPECT_EQ(v.SetPlaneStride(40, 2), StatusGeneralError);
  EXPECT_EQ(v.SetPlaneAddress(nullptr, -1), StatusGeneralError);
  EXPECT_EQ(v.PlaneAddress(5), nullptr);
  EXPECT_EQ(v.PlaneStride(5), 0);
  EXPECT_EQ(v.CopyPlaneLayout(nullptr, 0), StatusNullArgument);
}

TEST(VideoData, PlacePlanesAndStrideForSize) {
  VideoData v;
  ASSERT_EQ(v.SetupFormat(16, 16, 5, 0, 0), StatusSuccess);
  std::vector<std::uint8_t> buffer(1024);
  // Chroma stride is half of luma's, and the planes are packed without the doubled reserve: 32 *
  // 16 = 512, then 16 * 8 = 128 twice, 768 in total.
  ASSERT_EQ(v.PlacePlanes(buffer.data(), 32), StatusSuccess);
  EXPECT_EQ(v.PlaneStride(0), 32);
  EXPECT_EQ(v.PlaneStride(1), 16);
  EXPECT_EQ(v.PlaneAddress(1), buffer.data() + 512);
  EXPECT_EQ(v.PlaneAddress(2), buffer.data() + 640);
  EXPECT_EQ(v.DataLength(), 768u);
  EXPECT_EQ(v.BufferCapacity(), 768u);
  EXPECT_EQ(v.StrideForSize(768), 32u);
  // The size is 24 bytes per unit of luma stride (16 rows plus two half-width planes of 8), so 767
  // / 24 rounds down to 31.
  EXPECT_EQ(v.StrideForSize(767), 31u);
  EXPECT_EQ(v.PlacePlanes(nullptr, 32), StatusNullArgument);
  VideoData empty;
  EXPECT_EQ(empty.PlacePlanes(buffer.data(), 32), StatusNotReady);
  EXPECT_EQ(empty.StrideForSize(768), 0u);
}

TEST(VideoData, AssignmentCopiesLayoutAndSharesImage) {
  VideoData source;
  ASSERT_EQ(source.SetupFormat(8, 8, 6, 0, 0), StatusSuccess);
  ASSERT_EQ(source.AllocateImage(), StatusSuccess);
  source.SetTimeRange(1, 2);
  {
    VideoData copy;
    ASSERT_EQ(copy.SetupFormat(4, 4, 5, 0, 0), StatusSuccess);
    ASSERT_EQ(copy.AllocateImage(), StatusSuccess);
    // The copy takes its own plane table but only borrows the image: both objects point at the
    // same memory, and source stays its owner and has to outlive the copy's use of it.
    copy = source;
    EXPECT_EQ(copy.Width(), 8);
    EXPECT_EQ(copy.ColorFormat(), 6);
    EXPECT_EQ(copy.PlaneAddress(1), source.PlaneAddress(1));
    EXPECT_EQ(copy.StartTime(), 1.0);
    ASSERT_EQ(source.SetPlaneStride(64, 0), StatusSuccess);
    EXPECT_EQ(copy.PlaneStride(0), 8);  // its own table
    VideoData& alias = copy;
    copy = alias;
    EXPECT_EQ(copy.PlaneCount(), 3);
  }  // the copy must not free the shared image (ASan)
  source.PlaneAddress(0)[0] = 1;
}

TEST(VideoData, SelectFieldRoundTrip) {
  VideoData v;
  ASSERT_EQ(v.SetupFormat(16, 16, 6, 0, 0), StatusSuccess);
  ASSERT_EQ(v.AllocateImage(), StatusSuccess);
  std::uint8_t* luma = v.PlaneAddress(0);
  // A field is every second row: stride doubles from 16 to 32 and height halves to 8. Field 2
  // starts one row down, at luma + 16, and 3 goes back to the full frame, so selecting fields in
  // turn must not halve or shift twice.
  ASSERT_EQ(v.SelectField(1), StatusSuccess);
  EXPECT_EQ(v.Height(), 8);
  EXPECT_EQ(v.PlaneStride(0), 32);
  EXPECT_EQ(v.PlaneAddress(0), luma);
  ASSERT_EQ(v.SelectField(2), StatusSuccess);
  EXPECT_EQ(v.PlaneAddress(0), luma + 16);
  ASSERT_EQ(v.SelectField(3), StatusSuccess);
  EXPECT_EQ(v.PlaneAddress(0), luma);
  EXPECT_EQ(v.PlaneStride(0), 16);
  EXPECT_EQ(v.Height(), 16);
  EXPECT_EQ(v.SelectField(4), StatusBadValue);
}

}  // namespace
}  // namespace VAV
