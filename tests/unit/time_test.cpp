#include "util/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace {

using tarn::util::FormatRFC3339;
using tarn::util::Instant;
using tarn::util::ParseTimestampStr;

Instant At(int64_t seconds) { return Instant{std::chrono::seconds{seconds}}; }

TEST(ParseTimestampStrTest, DropsTheFractionTowardZero) {
  struct Case {
    std::string in;
    int64_t seconds;
  };
  const Case cases[] = {
      {"0", 0},
      {"1700000000", 1700000000},
      {"1700000000.999", 1700000000},
      {"1700000000.9", 1700000000},
      {"+1700000000", 1700000000},
      {"-1.5", -1},
      {"-0.5", 0},
      {".5", 0},
      {"5.", 5},
      {"1e3", 1000},
      {"1E3", 1000},
      {"1.7e9", 1700000000},
      {"17e-1", 1},
      {"1e-400", 0},  // underflows to zero: still a number
      {"0x1p4", 16},
      {"0X1.8P1", 3},
      {"-0x1p4", -16},
      {"9.2e18", 9200000000000000000},
      {"-9.2e18", -9200000000000000000},
      {"00012", 12},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in);
    const auto got = ParseTimestampStr(tc.in);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->time_since_epoch().count(), tc.seconds);
  }
}

TEST(ParseTimestampStrTest, FailuresCarryTheContext) {
  const std::string cases[] = {// Not a number at all, or blanks around it.
                               "", "abc", " 1", "1 ", "1,5", "--1", "+-1", "1.2.3", "1e", "e5",
                               // Hexadecimal without its binary exponent.
                               "0x10", "0x", "0x1p",
                               // Outside the double range, or no 64-bit second count.
                               "1e400", "-1e400", "NaN", "nan", "inf", "+Inf", "-Infinity",
                               "9.3e18", "-9.3e18", "9223372036854775808", "-9223372036854775808", "1e19"};
  for (const std::string& in : cases) {
    SCOPED_TRACE(in);
    const auto got = ParseTimestampStr(in);
    ASSERT_FALSE(got.has_value()) << got->time_since_epoch().count();
    const tarn::Error& err = got.error();
    EXPECT_NE(err.Detailed().find("\nparse timestamp string\n"), std::string::npos);
    EXPECT_TRUE(err.Message().starts_with("parse timestamp string: ")) << err.Message();
    EXPECT_GT(err.Message().size(), std::string("parse timestamp string: ").size());
  }
}

TEST(FormatRFC3339Test, WritesUtcWithZ) {
  struct Case {
    int64_t seconds;
    std::string want;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1700000000, "2023-11-14T22:13:20Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.want);
    EXPECT_EQ(FormatRFC3339(At(tc.seconds)), tc.want);
  }
}

TEST(ParseTimestampStrTest, ParsedInstantFormatsAsUtc) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"1700000000.999", "2023-11-14T22:13:20Z"},
      {"-1.5", "1969-12-31T23:59:59Z"},
      {"0x1p4", "1970-01-01T00:00:16Z"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in);
    const auto got = ParseTimestampStr(tc.in);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(FormatRFC3339(*got), tc.want);
  }
}

}  // namespace
