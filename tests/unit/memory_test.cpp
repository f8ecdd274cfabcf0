#include "util/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(PushLargeTest, KeepsEveryElementWhenGrowingPastOneMebibyte) {
  constexpr std::size_t kFull = (std::size_t{1} << 20) / sizeof(int64_t);
  std::vector<int64_t> v;
  v.reserve(kFull);
  for (std::size_t i = 0; i < kFull; ++i) v.push_back(static_cast<int64_t>(i) + 1);
  ASSERT_EQ(v.size(), v.capacity()) << "the next push must grow the list";

  // The value pushed is an element of the list itself, whose block the growth frees.
  tarn::util::PushLarge(v, v.front());
  ASSERT_EQ(v.size(), kFull + 1);
  EXPECT_GE(v.capacity(), 2 * kFull);
  for (std::size_t i = 0; i < kFull; ++i) ASSERT_EQ(v[i], static_cast<int64_t>(i) + 1) << i;
  EXPECT_EQ(v.back(), 1);
}

}  // namespace
