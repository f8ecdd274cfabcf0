/*
 * Pins down the log formats byte for byte, using fixed inputs in place of the clock. LogValue
 * decides whether a value is written bare or quoted with escapes, and the expected text and
 * terminal lines show field values following the same rule. FormatText is given a time point and
 * renders it in the local zone, so its tests run on the LocalZone fixture. FormatTerminal is given
 * elapsed seconds instead and needs no zone, so its test is a plain one.
 */
#include "util/logging.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "zone_fixture.h"

namespace {

using namespace std::string_literals;
using tarn::util::Fields;
using tarn::util::Level;
using tarn::util::Logger;
using tarn::util::LogValue;

// 2023-11-14T22:13:20Z
const std::chrono::system_clock::time_point kNow{std::chrono::seconds{1700000000}};

TEST(LogValueTest, QuotesOnlyWhenNeeded) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"abcXYZ0189", "abcXYZ0189"},
      {"-._/@^+", "-._/@^+"},
      {"a-b.c_d/e@f^g+h", "a-b.c_d/e@f^g+h"},
      {"service started", R"("service started")"},
      {"a=b", R"("a=b")"},
      {"a:b", R"("a:b")"},
      {"x,y", R"("x,y")"},
      {"~", R"("~")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\b)", R"("a\\b")"},
      {"two\nlines", R"("two\nlines")"},
      {"tab\there", R"("tab\there")"},
      {"\a\b\f\r\v", R"("\a\b\f\r\v")"},
      {"\x01", R"("\x01")"},
      {"\x7f", R"("\x7f")"},
      {"a\u0085b", R"("a\u0085b")"},  // C1 control
      {"x\ntime=t msg=forged", R"("x\ntime=t msg=forged")"},
      {"k=v", R"("k=v")"},
      {"\x00"s, R"("\x00")"},
      {"bad\xff", R"("bad\xff")"},
      {"\xc3", R"("\xc3")"},
      {"a\u00a0b", R"("a\u00a0b")"},  // no-break space is not printable
      {"\u2028", R"("\u2028")"},
      {"café", R"("café")"},  // printable non-ASCII kept, but not bare
      {"日本", R"("日本")"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(LogValue(tc.in), tc.want);
  }
}

using FormatTextTest = LocalZone;

// These cases never call Use, so the Z in the expected times depends on the fixture starting in a
// zone with no offset from UTC.
TEST_F(FormatTextTest, WritesTimeLevelMessageAndSortedFields) {
  struct Case {
    const char* name;
    Level level;
    std::string msg;
    Fields fields;
    std::string want;
  };
  // Fields sort by byte value, not alphabetically without case: Zeta precedes error because Z is
  // 0x5A and e is 0x65. An empty message drops the whole msg key, whereas an empty field value
  // keeps its key and ends in a bare equals sign.
  const Case cases[] = {
      {"start message",
       Level::kInfo,
       "service started",
       {},
       R"(time="2023-11-14T22:13:20Z" level=info msg="service started")"},
      {"one word message is bare",
       Level::kInfo,
       "ready",
       {},
       R"(time="2023-11-14T22:13:20Z" level=info msg=ready)"},
      {"fields sorted by key",
       Level::kError,
       "get usage",
       {{"realmid", "r-17"}, {"error", "get storage buckets: no rows"}, {"Zeta", "1"}},
       R"(time="2023-11-14T22:13:20Z" level=error msg="get usage" Zeta=1 )"
       R"(error="get storage buckets: no rows" realmid=r-17)"},
      {"empty message left out",
       Level::kWarning,
       "",
       {{"k", "v"}},
       R"(time="2023-11-14T22:13:20Z" level=warning k=v)"},
      {"empty message and no fields",
       Level::kDebug,
       "",
       {},
       R"(time="2023-11-14T22:13:20Z" level=debug)"},
      {"empty value bare",
       Level::kTrace,
       "m",
       {{"k", ""}},
       R"(time="2023-11-14T22:13:20Z" level=trace msg=m k=)"},
      {"multi-line message stays on one line",
       Level::kFatal,
       "Error reading config: bad\nloading configuration",
       {},
       R"(time="2023-11-14T22:13:20Z" level=fatal )"
       R"(msg="Error reading config: bad\nloading configuration")"},
      {"panic", Level::kPanic, "p", {}, R"(time="2023-11-14T22:13:20Z" level=panic msg=p)"},
      {"values from a request cannot pass for fields or lines",
       Level::kError,
       "could not cache realm usage",
       {{"realmid", "x error=none\ntime=\"t\" level=info msg=\"service stopped\""}},
       R"(time="2023-11-14T22:13:20Z" level=error msg="could not cache realm usage" )"
       R"(realmid="x error=none\ntime=\"t\" level=info msg=\"service stopped\"")"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Logger::FormatText(kNow, tc.level, tc.msg, tc.fields), tc.want);
  }
}

TEST_F(FormatTextTest, TimeCarriesTheLocalZoneOffset) {
  struct Case {
    const char* tz;
    std::string want;
  };
  // POSIX zone strings count hours west of UTC, so their sign is the reverse of the printed
  // offset. EET-2 is two hours ahead, which moves 22:13:20 to 00:13:20 on the next day with
  // +02:00; XST+5:30 is behind, giving 16:43:20 with -05:30.
  const Case cases[] = {
      {"UTC", R"(time="2023-11-14T22:13:20Z" level=info msg=x)"},
      {"EET-2", R"(time="2023-11-15T00:13:20+02:00" level=info msg=x)"},
      {"XST+5:30", R"(time="2023-11-14T16:43:20-05:30" level=info msg=x)"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.tz);
    // The zone must be set before formatting, since FormatText has no zone parameter and the
    // expected offset differs from case to case.
    Use(tc.tz);
    EXPECT_EQ(Logger::FormatText(kNow, Level::kInfo, "x", {}), tc.want);
  }
}

TEST(FormatTerminalTest, ColouredLevelSecondsPaddedMessageAndFields) {
  // The message column is 44 characters wide; "service started" has 15, so 29 spaces follow it.
  const std::string pad44 = "service started" + std::string(44 - 15, ' ');
  struct Case {
    const char* name;
    std::chrono::seconds since;
    Level level;
    std::string msg;
    Fields fields;
    std::string want;
  };
  // A space follows the padded message and each field brings its own leading space, so two spaces
  // precede the first field and a line without fields ends in one. Keys share the colour of the
  // level. Padding is counted after escaping: "m\n\n" loses one newline, the other becomes two
  // characters, and 41 spaces fill the three up to 44. Seconds are padded with zeros to four
  // digits, but 12345 keeps all five.
  const Case cases[] = {
      {"info without fields",
       std::chrono::seconds{7},
       Level::kInfo,
       "service started",
       {},
       "\x1b[36mINFO\x1b[0m[0007] " + pad44 + " "},
      {"fields sorted, keys coloured, values quoted as logfmt",
       std::chrono::seconds{7},
       Level::kInfo,
       "service started",
       {{"realmid", "r1"}, {"error", "a b"}},
       "\x1b[36mINFO\x1b[0m[0007] " + pad44 + " " + " \x1b[36merror\x1b[0m=\"a b\"" +
           " \x1b[36mrealmid\x1b[0m=r1"},
      {"warning",
       std::chrono::seconds{0},
       Level::kWarning,
       "w",
       {},
       "\x1b[33mWARN\x1b[0m[0000] w" + std::string(43, ' ') + " "},
      {"error",
       std::chrono::seconds{12},
       Level::kError,
       "e",
       {{"k", "v"}},
       "\x1b[31mERRO\x1b[0m[0012] e" + std::string(43, ' ') + "  \x1b[31mk\x1b[0m=v"},
      {"fatal",
       std::chrono::seconds{3},
       Level::kFatal,
       "f",
       {},
       "\x1b[31mFATA\x1b[0m[0003] f" + std::string(43, ' ') + " "},
      {"panic",
       std::chrono::seconds{3},
       Level::kPanic,
       "p",
       {},
       "\x1b[31mPANI\x1b[0m[0003] p" + std::string(43, ' ') + " "},
      {"debug",
       std::chrono::seconds{3},
       Level::kDebug,
       "d",
       {},
       "\x1b[37mDEBU\x1b[0m[0003] d" + std::string(43, ' ') + " "},
      {"trace",
       std::chrono::seconds{3},
       Level::kTrace,
       "t",
       {},
       "\x1b[37mTRAC\x1b[0m[0003] t" + std::string(43, ' ') + " "},
      {"more than four digits of seconds",
       std::chrono::seconds{12345},
       Level::kInfo,
       "m",
       {},
       "\x1b[36mINFO\x1b[0m[12345] m" + std::string(43, ' ') + " "},
      {"one trailing newline removed",
       std::chrono::seconds{1},
       Level::kInfo,
       "m\n",
       {},
       "\x1b[36mINFO\x1b[0m[0001] m" + std::string(43, ' ') + " "},
      {"only one trailing newline removed",
       std::chrono::seconds{1},
       Level::kInfo,
       "m\n\n",
       {},
       "\x1b[36mINFO\x1b[0m[0001] m\\n" + std::string(41, ' ') + " "},
      {"controls in the message escaped, so it stays one line and drives no terminal",
       std::chrono::seconds{1},
       Level::kInfo,
       "a\r\nb\x1b[2J\u0085",
       {{"realmid", "r\n1"}},
       "\x1b[36mINFO\x1b[0m[0001] a\\r\\nb\\x1b[2J\\u0085" + std::string(25, ' ') + " " +
           " \x1b[36mrealmid\x1b[0m=\"r\\n1\""},
      {"long message not cut",
       std::chrono::seconds{1},
       Level::kInfo,
       std::string(50, 'x'),
       {},
       "\x1b[36mINFO\x1b[0m[0001] " + std::string(50, 'x') + " "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Logger::FormatTerminal(tc.since, tc.level, tc.msg, tc.fields), tc.want);
  }
}

}  // namespace
