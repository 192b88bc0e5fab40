// Image row primitives: every variant this processor runs against the scalar
// rows, at every width up to a few vectors, misaligned, without a byte written
// past the row.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "vk/image.h"

namespace {

using vk::ImageTable;
using vk::Level;

// Passes the image table lookup to the shared helper, so each test below loops over all variants
// it returns.
std::vector<const ImageTable*> runnable_tables() {
  return vk::runnable_tables(&vk::image_table);
}

constexpr std::uint8_t kGuard = 0xE7;
// More than a 32-byte vector, so one such store begun right at a row's end still lands in bytes
// that are compared.
constexpr std::size_t kSlack = 40;  // guard bytes after every output

std::vector<std::uint8_t> random_bytes(std::mt19937& rng, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// Each vector holds off leading bytes, the row and the slack, all preset to the guard value.
// Comparing whole vectors therefore checks the row and the bytes on both sides of it at once.
struct Out {
  std::vector<std::uint8_t> y, u, v;
  Out(std::size_t ny, std::size_t nc, std::size_t off)
      : y(ny + off + kSlack, kGuard), u(nc + off + kSlack, kGuard), v(nc + off + kSlack, kGuard) {}
};

TEST(ImageRows, SplitAndLumaMatchScalarAtEveryWidth) {
  const ImageTable& ref = *vk::image_table(Level::Scalar);
  std::mt19937 rng(21);
  for (const ImageTable* t : runnable_tables()) {
    // Width 0 is included: it has no pairs, so every output must keep its guard bytes.
    for (std::size_t width = 0; width <= 140; ++width) {
      for (int lo : {0, 1}) {
        const std::size_t pairs = (width + 1) / 2;
        const std::size_t off = width % 5;  // misaligned sources and destinations
        // An odd width still reads a whole last group, so the source holds 4 * pairs bytes, with
        // nothing to spare behind them.
        const auto src = random_bytes(rng, 4 * pairs + off);
        Out want(width, pairs, off), got(width, pairs, off);
        ref.split422(src.data() + off, width, lo, want.y.data() + off, want.u.data() + off,
                     want.v.data() + off);
        t->split422(src.data() + off, width, lo, got.y.data() + off, got.u.data() + off,
                    got.v.data() + off);
        ASSERT_EQ(got.y, want.y) << t->name << " split w=" << width << " lo=" << lo;
        ASSERT_EQ(got.u, want.u) << t->name << " split w=" << width << " lo=" << lo;
        ASSERT_EQ(got.v, want.v) << t->name << " split w=" << width << " lo=" << lo;
        std::vector<std::uint8_t> luma(width + off + kSlack, kGuard);
        t->luma422(src.data() + off, width, lo, luma.data() + off);
        // luma422 has to write exactly what split422 writes to its luma row, so the scalar split
        // serves as reference for both.
        ASSERT_EQ(luma, want.y) << t->name << " luma w=" << width << " lo=" << lo;
      }
    }
  }
}

TEST(ImageRows, JoinMatchesScalarAtEveryWidth) {
  const ImageTable& ref = *vk::image_table(Level::Scalar);
  std::mt19937 rng(22);
  for (const ImageTable* t : runnable_tables()) {
    for (std::size_t width = 0; width <= 140; ++width) {
      for (int lo : {0, 1}) {
        const std::size_t pairs = (width + 1) / 2;
        const std::size_t off = (width * 7) % 5;
        const auto y = random_bytes(rng, width + off);
        const auto u = random_bytes(rng, pairs + off);
        const auto v = random_bytes(rng, pairs + off);
        // got is copied before either join runs, so both start from the same guard bytes.
        std::vector<std::uint8_t> want(4 * pairs + off + kSlack, kGuard), got(want);
        ref.join422(y.data() + off, u.data() + off, v.data() + off, width, lo, want.data() + off);
        t->join422(y.data() + off, u.data() + off, v.data() + off, width, lo, got.data() + off);
        ASSERT_EQ(got, want) << t->name << " join w=" << width << " lo=" << lo;
      }
    }
  }
}

// The scalar rows themselves against the byte layout.
TEST(ImageRows, ScalarRowsFollowTheByteLayout) {
  const ImageTable& ref = *vk::image_table(Level::Scalar);
  // Three groups for five pixels. The 99 is the padding luma: it may not show up in y, and the
  // join has to put pixel 4's 14 in its place.
  const std::uint8_t yuy2[] = {10, 20, 11, 30, 12, 21, 13, 31, 14, 22, 99, 32};  // 5 pixels
  std::uint8_t y[5], u[3], v[3];
  // The arrays have exactly five luma and three chroma entries, the most that a width of 5 may
  // write.
  ref.split422(yuy2, 5, 0, y, u, v);
  EXPECT_EQ(std::vector<std::uint8_t>(y, y + 5), (std::vector<std::uint8_t>{10, 11, 12, 13, 14}));
  EXPECT_EQ(std::vector<std::uint8_t>(u, u + 3), (std::vector<std::uint8_t>{20, 21, 22}));
  EXPECT_EQ(std::vector<std::uint8_t>(v, v + 3), (std::vector<std::uint8_t>{30, 31, 32}));
  std::uint8_t back[12];
  ref.join422(y, u, v, 5, 1, back);  // to UYVY; the padding luma repeats pixel 4
  const std::uint8_t uyvy[] = {20, 10, 30, 11, 21, 12, 31, 13, 22, 14, 32, 14};
  EXPECT_EQ(std::vector<std::uint8_t>(back, back + 12), std::vector<std::uint8_t>(uyvy, uyvy + 12));
}

}  // namespace
