/*
 * Pins the conversions between text and whole-second instants. ParseTimestampStr reads a number of
 * seconds and returns a result that carries an error, ParseRFC3339 reads a calendar text and
 * returns a bool with the seconds in an out parameter, and FormatRFC3339 writes UTC. The two
 * parsers treat fractions before 1970 differently: the number -1.5 becomes -1, toward zero,
 * whereas 23:59:59.9 on 1969-12-31 also becomes -1, because its fraction is cut from the text and
 * the instant moves back in time.
 */
#include "util/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "test_support.h"

namespace {

using tarn::unit_testing::At;
using tarn::util::FormatRFC3339;
using tarn::util::Instant;
using tarn::util::ParseRFC3339;
using tarn::util::ParseTimestampStr;

TEST(ParseTimestampStrTest, DropsTheFractionTowardZero) {
  struct Case {
    std::string in;
    int64_t seconds;
  };
  // Hexadecimal needs a binary exponent: `0x1p4` is 1 times 2 to the 4th, so 16, and `0X1.8P1` is
  // 1.5 times 2, so 3. In decimal, `17e-1` is 1.7 and gives 1.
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
  // The 64-bit limit is about 9.22e18, so 9.2e18 passes above and 9.3e18 fails here. The lowest
  // 64-bit value is refused too, although it would fit.
  const std::string cases[] = {// Not a number at all, or blanks around it.
                               "", "abc", " 1", "1 ", "1,5", "--1", "+-1", "1.2.3", "1e", "e5",
                               // Hexadecimal without its binary exponent.
                               "0x10", "0x", "0x1p",
                               // Outside the double range, or no 64-bit second count.
                               "1e400", "-1e400", "NaN", "nan", "inf", "+Inf", "-Infinity",
                               "9.3e18", "-9.3e18", "9223372036854775808", "-9223372036854775808",
                               "1e19"};
  for (const std::string& in : cases) {
    SCOPED_TRACE(in);
    const auto got = ParseTimestampStr(in);
    ASSERT_FALSE(got.has_value()) << got->time_since_epoch().count();
    const tarn::util::Error& err = got.error();
    // The detailed form puts the context on a line of its own, while the message joins it to the
    // cause with a colon.
    EXPECT_NE(err.Detailed().find("\nparse timestamp string\n"), std::string::npos);
    EXPECT_TRUE(err.Message().starts_with("parse timestamp string: ")) << err.Message();
    // Something must follow the context, so an error with an empty cause does not pass.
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
  // Rounding -1.5 down would give -2 and print 23:59:58; the expected 23:59:59 shows the cut
  // toward zero.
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

TEST(ParseRFC3339Test, Texts) {
  struct Case {
    std::string text;
    bool ok;
    int64_t want;
  };
  // An offset is subtracted to reach UTC: 12:00 at +02:00 and 07:30 at -02:30 are both 10:00Z.
  // Years divisible by 400 are leap years, so 0000 and 2000 have a February 29 and 1900 does not.
  // The layout is strict: capital T and Z, two-digit fields, a colon in the offset, at least one
  // digit after the fraction mark, and nothing after the zone. Second 60 is refused.
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", true, 1714557600},
      {"2024-05-01T10:00:00.999Z", true, 1714557600},
      {"2024-05-01T10:00:00,5Z", true, 1714557600},
      {"2024-05-01T12:00:00+02:00", true, 1714557600},
      {"2024-05-01T07:30:00.123456789-02:30", true, 1714557600},
      {"1970-01-01T00:00:00Z", true, 0},
      {"1969-12-31T23:59:59.9Z", true, -1},
      {"2024-02-29T00:00:00Z", true, 1709164800},
      {"0001-01-01T00:00:00Z", true, -62135596800},
      // The ends of four-digit years, and the leap years of the proleptic calendar.
      {"0000-02-29T00:00:00Z", true, -62162121600},
      {"0000-03-01T00:00:00Z", true, -62162035200},
      {"9999-12-31T23:59:59Z", true, 253402300799},
      {"2000-02-29T00:00:00Z", true, 951782400},
      {"1900-02-29T00:00:00Z", false, 0},
      {"2023-02-29T00:00:00Z", false, 0},  // no such day
      {"2024-04-31T00:00:00Z", false, 0},
      {"2024-13-01T00:00:00Z", false, 0},
      {"2024-00-01T00:00:00Z", false, 0},
      {"2024-05-00T00:00:00Z", false, 0},
      {"2024-05-01T24:00:00Z", false, 0},
      {"2024-05-01T10:60:00Z", false, 0},
      {"2024-05-01T10:00:60Z", false, 0},
      {"2024-05-01T10:00:00", false, 0},  // no zone
      {"2024-05-01T10:00:00z", false, 0},
      {"2024-05-01t10:00:00Z", false, 0},
      {"2024-05-01 10:00:00Z", false, 0},
      {"2024-05-01T10:00:00.Z", false, 0},
      {"2024-05-01T10:00:00+0200", false, 0},
      {"2024-05-01T10:00:00+24:00", false, 0},
      {"2024-05-01T10:00:00Z ", false, 0},
      {"2024-5-01T10:00:00Z", false, 0},
      {"1714557600", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t got = 0;
    EXPECT_EQ(ParseRFC3339(c.text, got), c.ok);
    // The out value is compared on success alone; the 0 in the failing rows is a filler.
    if (c.ok) {
      EXPECT_EQ(got, c.want);
    }
  }
}

}  // namespace
