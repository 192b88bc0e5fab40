// The dispatcher: VK_FORCE_SCALAR selects the scalar references for a whole
// process. The level is read once at load, so each case runs in a fresh child.
#include <gtest/gtest.h>

#include <cstdlib>

#include "vk/dispatch.h"
#include "vk/image.h"
#include "vk/memory.h"

namespace {

using vk::Level;

int child_level_code() {
  // The families follow the dispatcher: their scalar tables answer exactly
  // when the active level is scalar.
  const bool scalar = vk::active_level() == Level::Scalar;
  if (vk::detected_level() != Level::Scalar) {
    if ((vk::memory_table(vk::active_level()) == vk::memory_table(Level::Scalar)) != scalar) {
      return 3;
    }
    if ((vk::image_table(vk::active_level()) == vk::image_table(Level::Scalar)) != scalar) {
      return 4;
    }
  }
  return scalar ? 10 : 11;
}

struct Case {
  const char* value;  // nullptr: unset
  bool scalar;
};

TEST(Dispatch, ForceScalarEnvironmentVariable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // re-executes the binary
  const bool has_simd = vk::detected_level() != Level::Scalar;
  for (Case c : {Case{nullptr, false}, Case{"1", true}, Case{"yes", true}, Case{"0", false},
                 Case{"", false}}) {
    if (c.value) {
      setenv("VK_FORCE_SCALAR", c.value, 1);
    } else {
      unsetenv("VK_FORCE_SCALAR");
    }
    const int want = (c.scalar || !has_simd) ? 10 : 11;
    EXPECT_EXIT(std::exit(child_level_code()), testing::ExitedWithCode(want), "")
        << "VK_FORCE_SCALAR=" << (c.value ? c.value : "(unset)");
  }
  unsetenv("VK_FORCE_SCALAR");
}

TEST(Dispatch, LevelsAndTablePicking) {
  EXPECT_LE(static_cast<int>(vk::active_level()), static_cast<int>(vk::detected_level()));
#if defined(__x86_64__)
  EXPECT_GE(vk::detected_level(), Level::SSE2);  // the x86-64 baseline
#endif
  static const int a = 0, b = 1, d = 3;
  const int* const tables[4] = {&a, &b, nullptr, &d};
  EXPECT_EQ(vk::pick_table(tables, Level::Scalar), &a);
  EXPECT_EQ(vk::pick_table(tables, Level::SSE2), &b);
  EXPECT_EQ(vk::pick_table(tables, Level::SSE41), &b);
  EXPECT_EQ(vk::pick_table(tables, Level::AVX2), &d);
  EXPECT_STREQ(vk::level_name(Level::AVX2), "avx2");
}

}  // namespace
