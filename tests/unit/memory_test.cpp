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

using tarn::util::TextKeeper;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// A text of exactly `bytes` room (a new text's room is what was asked for), written to once so
// that its block is its own.
std::string TextOfRoom(std::size_t bytes) {
  std::string text;
  text.reserve(bytes);
  text.assign("kept");
  return text;
}

TEST(TextKeeperTest, HandsOutAKeptTextOnlyWhenItFits) {
  struct Case {
    const char* name;
    std::size_t kept;   // room of the text given back
    std::size_t asked;  // room asked for afterwards
    bool reused;
  };
  const Case cases[] = {
      {"the same room", 8 * kMiB, 8 * kMiB, true},
      {"half the room", 16 * kMiB, 8 * kMiB, true},
      {"less than half: a new text", 16 * kMiB, 8 * kMiB - 1, false},
      {"more than the room: a new text", 8 * kMiB, 8 * kMiB + 1, false},
      {"below the smallest kept room: a new text", TextKeeper::kMin, TextKeeper::kMin - 1, false},
      {"the smallest kept room", TextKeeper::kMin, TextKeeper::kMin, true},
      {"the largest kept room", TextKeeper::kMax, TextKeeper::kMax, true},
      {"too large to be kept", TextKeeper::kMax + kMiB, TextKeeper::kMax, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextKeeper keeper;
    std::string given = TextOfRoom(c.kept);
    const char* block = given.data();
    keeper.Keep(std::move(given));
    const std::string taken = keeper.Take(c.asked);
    EXPECT_TRUE(taken.empty());
    EXPECT_GE(taken.capacity(), c.asked);
    if (c.reused) {
      EXPECT_EQ(taken.data(), block);
      // Handed out once only.
      EXPECT_EQ(keeper.Take(c.asked).capacity(), c.asked);
    } else {
      EXPECT_EQ(taken.capacity(), c.asked) << "a new text";
    }
  }
}

TEST(TextKeeperTest, KeepsTheTwoLargestAndHandsOutTheSmallestThatFits) {
  TextKeeper keeper;
  std::string twelve = TextOfRoom(12 * kMiB);
  std::string twenty = TextOfRoom(20 * kMiB);
  const char* twelveBlock = twelve.data();
  const char* twentyBlock = twenty.data();
  keeper.Keep(TextOfRoom(8 * kMiB));
  keeper.Keep(std::move(twenty));
  keeper.Keep(std::move(twelve));      // in place of the 8 MiB text, the smaller one
  keeper.Keep(TextOfRoom(10 * kMiB));  // smaller than both kept ones: freed

  // 5 MiB fits neither kept text, and the 8 MiB and 10 MiB ones are gone.
  EXPECT_EQ(keeper.Take(5 * kMiB).capacity(), 5 * kMiB);
  // Just over 10 MiB fits both: the smaller goes first, the larger stays for a larger answer.
  EXPECT_EQ(keeper.Take(10 * kMiB + 1).data(), twelveBlock);
  EXPECT_EQ(keeper.Take(10 * kMiB + 1).data(), twentyBlock);
  EXPECT_EQ(keeper.Take(10 * kMiB + 1).capacity(), 10 * kMiB + 1);
}

}  // namespace
