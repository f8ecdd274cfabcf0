/*
 * Checks how the configuration is built from environment variables, how texts become integers and
 * booleans, and how the result is dumped with its secrets masked. LoadConfig never touches the
 * real environment here: LookupIn turns a map into the lookup it asks for each variable. The
 * Settings table drives the check of first-choice and second-choice names, while the other tests
 * carry their own tables. The parsers are also called directly, because their finer rules are
 * easier to pin down without a setting around them.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/config.h"

namespace {

using tarn::config::Config;
using tarn::config::Encode;
using tarn::config::EnvLookup;
using tarn::config::LoadConfig;
using tarn::config::ParseSettingBool;
using tarn::config::ParseSettingInt;

using Env = std::map<std::string, std::string>;

// The map is captured by copy, so the lookup stays usable after a temporary such as LookupIn({})
// is gone. A variable set to the empty text gives "", not nullopt; LoadConfig has to tell the two
// apart.
EnvLookup LookupIn(const Env& env) {
  return [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Every setting: its first- and second-choice variable and how to read it back as text.
struct Setting {
  // The names as they are without a prefix. DEBUG, HOST and PORT have the same name for both
  // choices.
  const char* first;
  const char* second;
  // Gives text for every type, so that one table can hold strings, integers and booleans; a bool
  // reads as "0" or "1".
  std::function<std::string(const Config&)> get;
  // It must also differ from the setting's default and from "9", or the inequalities in
  // EachSettingReadsFirstChoiceThenSecondChoice would fail.
  const char* sample;  // a value that converts for this setting
};

// DB.Debug has no row here; ConvertsIntegersAndBooleans covers it, since its second choice, DEBUG,
// feeds another setting too.
const std::vector<Setting>& Settings() {
  static const std::vector<Setting> settings = {
      {"DEBUG", "DEBUG", [](const Config& c) { return std::to_string(c.Debug); }, "0"},
      {"HOST", "HOST", [](const Config& c) { return c.ServiceHost; }, "10.1.2.3"},
      {"PORT", "PORT", [](const Config& c) { return std::to_string(c.ServicePort); }, "9001"},
      {"DB_MARIGOLD_DB_SERVICE_HOST", "MARIGOLD_DB_SERVICE_HOST",
       [](const Config& c) { return c.DB.Host; }, "pg.example"},
      {"DB_MARIGOLD_DB_SERVICE_PORT", "MARIGOLD_DB_SERVICE_PORT",
       [](const Config& c) { return std::to_string(c.DB.Port); }, "5544"},
      {"DB_MARIGOLD_DB_SERVICE_USER", "MARIGOLD_DB_SERVICE_USER",
       [](const Config& c) { return c.DB.User; }, "reader"},
      {"DB_MARIGOLD_DB_SERVICE_PASS", "MARIGOLD_DB_SERVICE_PASS",
       [](const Config& c) { return c.DB.Password; }, "s3cret"},
      {"DB_MARIGOLD_DB_SERVICE_DATABASE", "MARIGOLD_DB_SERVICE_DATABASE",
       [](const Config& c) { return c.DB.Database; }, "objects"},
      {"DB_PGSSLMODE", "PGSSLMODE", [](const Config& c) { return c.DB.SslMode; }, "require"},
      {"REDIS_MARIGOLD_REDIS_SERVICE_HOST", "MARIGOLD_REDIS_SERVICE_HOST",
       [](const Config& c) { return c.Redis.Host; }, "redis.example"},
      {"REDIS_MARIGOLD_REDIS_SERVICE_PORT", "MARIGOLD_REDIS_SERVICE_PORT",
       [](const Config& c) { return std::to_string(c.Redis.Port); }, "6390"},
      {"REDIS_MARIGOLD_REDIS_SERVICE_PASS", "MARIGOLD_REDIS_SERVICE_PASS",
       [](const Config& c) { return c.Redis.Password; }, "pw"},
      {"INFLUX_INFLUXDB_HOST", "INFLUXDB_HOST", [](const Config& c) { return c.Influx.Host; },
       "influx.example"},
      {"INFLUX_INFLUXDB_PORT", "INFLUXDB_PORT",
       [](const Config& c) { return std::to_string(c.Influx.Port); }, "8087"},
      {"INFLUX_INFLUX_TOKEN", "INFLUX_TOKEN", [](const Config& c) { return c.Influx.Token; },
       "tok"},
      {"INFLUX_INFLUXDB_DBNAME", "INFLUXDB_DBNAME",
       [](const Config& c) { return c.Influx.Database; }, "jobs_db"},
  };
  return settings;
}

// Whether `text` holds `parts` in this order.
::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& parts) {
  std::size_t at = 0;
  for (const auto& p : parts) {
    const auto found = text.find(p, at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure() << "\"" << p << "\" not found (in order) in: " << text;
    }
    // Searching on from the end of the match keeps one place in the text from serving two parts.
    // The search minds case, so "Port" is not found inside "PORT".
    at = found + p.size();
  }
  return ::testing::AssertionSuccess();
}

// Debug and DB.Debug start out different, true and false, although DEBUG can set both.
TEST(LoadConfigTest, DefaultsWhenNothingIsSet) {
  const auto got = LoadConfig("", LookupIn({}));
  ASSERT_TRUE(got.has_value()) << got.error().Detailed();
  const Config& c = *got;
  EXPECT_TRUE(c.Debug);
  EXPECT_EQ(c.ServiceHost, "0.0.0.0");
  EXPECT_EQ(c.ServicePort, 8081);
  EXPECT_EQ(c.DB.Host, "localhost");
  EXPECT_EQ(c.DB.Port, 5432);
  EXPECT_EQ(c.DB.User, "vell");
  EXPECT_EQ(c.DB.Password, "");
  EXPECT_EQ(c.DB.Database, "vell");
  EXPECT_FALSE(c.DB.Debug);
  EXPECT_EQ(c.DB.SslMode, "disable");
  EXPECT_EQ(c.Redis.Host, "localhost");
  EXPECT_EQ(c.Redis.Port, 6379);
  EXPECT_EQ(c.Redis.Password, "");
  EXPECT_EQ(c.Influx.Host, "localhost");
  EXPECT_EQ(c.Influx.Port, 8086);
  EXPECT_EQ(c.Influx.Token, "");
  EXPECT_EQ(c.Influx.Database, "tarn_db");
}

// For each row, the second-choice variable alone must give what the first-choice one alone gives,
// and with both set the first must win.
TEST(LoadConfigTest, EachSettingReadsFirstChoiceThenSecondChoice) {
  const auto defaults = LoadConfig("", LookupIn({}));
  ASSERT_TRUE(defaults.has_value());
  for (const Setting& s : Settings()) {
    SCOPED_TRACE(s.first);
    {
      SCOPED_TRACE("second choice only");
      const auto got = LoadConfig("", LookupIn({{s.second, s.sample}}));
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      const auto want = LoadConfig("", LookupIn({{s.first, s.sample}}));
      ASSERT_TRUE(want.has_value());
      // Without this check, a variable that is never read would pass: both configurations would
      // hold the default and compare equal.
      EXPECT_NE(s.get(*got), s.get(*defaults));
      EXPECT_EQ(s.get(*got), s.get(*want));
    }
    // With one name for both choices, the map below would hold a single entry and there would be
    // nothing to choose between.
    if (std::string(s.first) == s.second) continue;
    {
      SCOPED_TRACE("both set: first choice wins");
      // "9" serves as the losing value because it is valid for text and integer settings alike;
      // the one boolean row has been skipped above.
      const auto got = LoadConfig("", LookupIn({{s.first, s.sample}, {s.second, "9"}}));
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_NE(s.get(*got), s.get(*defaults));
      // Shows what the losing value would have given, so that the result is known to come from the
      // first choice and not merely to differ from the default.
      const auto secondOnly = LoadConfig("", LookupIn({{s.second, "9"}}));
      if (secondOnly.has_value()) {
        EXPECT_NE(s.get(*got), s.get(*secondOnly));
      }
    }
  }
}

// A variable that is set counts even when it is empty: it hides the second choice or the default.
// Blanks, quotes and backslashes pass through unchanged.
TEST(LoadConfigTest, TextSettingsAreTakenVerbatim) {
  struct Case {
    const char* name;
    Env env;
    std::function<std::string(const Config&)> get;
    std::string want;
  };
  const Case cases[] = {
      {"first choice set to empty wins over second",
       {{"DB_MARIGOLD_DB_SERVICE_HOST", ""}, {"MARIGOLD_DB_SERVICE_HOST", "pg"}},
       [](const Config& c) { return c.DB.Host; },
       ""},
      {"second choice set to empty wins over default",
       {{"MARIGOLD_DB_SERVICE_USER", ""}},
       [](const Config& c) { return c.DB.User; },
       ""},
      {"no trimming",
       {{"HOST", " 127.0.0.1 "}},
       [](const Config& c) { return c.ServiceHost; },
       " 127.0.0.1 "},
      {"first choice of Redis host",
       {{"REDIS_MARIGOLD_REDIS_SERVICE_HOST", "r1"}, {"MARIGOLD_REDIS_SERVICE_HOST", "r2"}},
       [](const Config& c) { return c.Redis.Host; },
       "r1"},
      {"second choice of Influx database",
       {{"INFLUXDB_DBNAME", "other"}},
       [](const Config& c) { return c.Influx.Database; },
       "other"},
      {"password with quotes and blanks",
       {{"MARIGOLD_DB_SERVICE_PASS", "a b'c\\"}},
       [](const Config& c) { return c.DB.Password; },
       "a b'c\\"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto got = LoadConfig("", LookupIn(tc.env));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(tc.get(*got), tc.want);
  }
}

// Ports are plain 64-bit integers without a range check, so -2 and the lowest integer are
// accepted. In the usual prefix forms, 0x1F92 is 4096 + 3840 + 144 + 2 = 8082, 010 is octal 8, and
// -0b1_0 is binary 10 with a minus sign, -2.
TEST(LoadConfigTest, ConvertsIntegersAndBooleans) {
  struct Case {
    const char* name;
    Env env;
    int64_t servicePort, dbPort;
    // With DEBUG unset these stay at true and false. "T" makes both true and "false" makes both
    // false, while DB_DEBUG overrides DEBUG for DB.Debug only.
    bool debug, dbDebug;
  };
  const Case cases[] = {
      {"hexadecimal port", {{"PORT", "0x1F92"}}, 8082, 5432, true, false},
      {"octal port", {{"PORT", "010"}}, 8, 5432, true, false},
      {"DEBUG feeds both Debug members", {{"DEBUG", "false"}}, 8081, 5432, false, false},
      {"DEBUG=true reaches DB.Debug", {{"DEBUG", "T"}}, 8081, 5432, true, true},
      {"DB_DEBUG first for DB.Debug", {{"DEBUG", "0"}, {"DB_DEBUG", "1"}}, 8081, 5432, false, true},
      {"second-choice port", {{"MARIGOLD_DB_SERVICE_PORT", "-0b1_0"}}, 8081, -2, true, false},
      {"lowest integer", {{"PORT", "-9223372036854775808"}}, INT64_MIN, 5432, true, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto got = LoadConfig("", LookupIn(tc.env));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->ServicePort, tc.servicePort);
    EXPECT_EQ(got->DB.Port, tc.dbPort);
    EXPECT_EQ(got->Debug, tc.debug);
    EXPECT_EQ(got->DB.Debug, tc.dbDebug);
  }
}

// The prefix "P" is joined to the first-choice name with an underscore.
// DB_MARIGOLD_DB_SERVICE_USER is ignored because, under a prefix, it is neither the first-choice
// name, which now starts with P_, nor the second-choice one.
TEST(LoadConfigTest, PrefixGoesBeforeFirstChoiceNamesOnly) {
  const auto got = LoadConfig("P", LookupIn({{"P_HOST", "10.0.0.1"},
                                             {"PORT", "9000"},
                                             {"P_DB_MARIGOLD_DB_SERVICE_HOST", "pg-first"},
                                             {"MARIGOLD_DB_SERVICE_HOST", "pg-second"},
                                             {"DB_MARIGOLD_DB_SERVICE_USER", "ignored"},
                                             {"MARIGOLD_DB_SERVICE_USER", "user-second"},
                                             {"P_INFLUX_INFLUXDB_PORT", "1"}}));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->ServiceHost, "10.0.0.1");
  EXPECT_EQ(got->ServicePort, 9000);  // the second-choice name carries no prefix
  EXPECT_EQ(got->DB.Host, "pg-first");
  EXPECT_EQ(got->DB.User, "user-second");
  // Comes from the prefixed first-choice name with no second choice set.
  EXPECT_EQ(got->Influx.Port, 1);

  // A failure names the prefixed first-choice variable, also for a second-choice value.
  const auto bad = LoadConfig("P", LookupIn({{"MARIGOLD_REDIS_SERVICE_PORT", "x"}}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(InOrder(bad.error().Message(),
                      {"loading configuration: ", "P_REDIS_MARIGOLD_REDIS_SERVICE_PORT", "Port",
                       "'x'", "int", "invalid syntax"}));
}

// The message gives, in order, the first-choice variable, the member, the quoted value, the type
// and the reason. For a value found under the second-choice name it still gives the first-choice
// variable, so MARIGOLD_DB_SERVICE_PORT=abc is reported as DB_MARIGOLD_DB_SERVICE_PORT.
TEST(LoadConfigTest, ConversionFailureNamesTheSetting) {
  struct Case {
    const char* name;
    Env env;
    // Only the order is checked, not the words between the parts, so the wording around them may
    // change without breaking a case.
    std::vector<std::string> parts;  // in this order in the binding message
  };
  const Case cases[] = {
      {"empty port", {{"PORT", ""}}, {"PORT", "ServicePort", "''", "int", "invalid syntax"}},
      {"second-choice value named by first-choice variable",
       {{"MARIGOLD_DB_SERVICE_PORT", "abc"}},
       {"DB_MARIGOLD_DB_SERVICE_PORT", "Port", "'abc'", "int", "invalid syntax"}},
      {"out of range",
       {{"INFLUXDB_PORT", "9223372036854775808"}},
       {"INFLUX_INFLUXDB_PORT", "Port", "'9223372036854775808'", "int", "value out of range"}},
      {"boolean word", {{"DEBUG", "yes"}}, {"DEBUG", "Debug", "'yes'", "bool", "invalid syntax"}},
      {"empty boolean", {{"DB_DEBUG", ""}}, {"DB_DEBUG", "Debug", "''", "bool", "invalid syntax"}},
      {"binding stops at the first failure",
       {{"DEBUG", "yes"}, {"PORT", "abc"}},
       {"DEBUG", "Debug", "'yes'", "bool"}},
      {"Redis port",
       {{"REDIS_MARIGOLD_REDIS_SERVICE_PORT", "1__0"}},
       {"REDIS_MARIGOLD_REDIS_SERVICE_PORT", "Port", "'1__0'", "int", "invalid syntax"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto got = LoadConfig("", LookupIn(tc.env));
    ASSERT_FALSE(got.has_value());
    const tarn::util::Error& err = got.error();
    const std::string msg = err.Message();
    // An ASSERT, because the cuts below count on this start being there.
    ASSERT_TRUE(msg.starts_with("loading configuration: ")) << msg;
    // 23 is the length of "loading configuration: ", so only the binding message is searched.
    EXPECT_TRUE(InOrder(msg.substr(23), tc.parts));
    // Detailed form: the binding message (a plain error, no stack), then the context, then the
    // stack where the context was added.
    const std::string detailed = err.Detailed();
    EXPECT_TRUE(detailed.starts_with(msg.substr(23) + "\nloading configuration\n")) << detailed;
  }
  // The failing setting is named, not the one after it.
  const auto got = LoadConfig("", LookupIn({{"DEBUG", "yes"}, {"PORT", "abc"}}));
  ASSERT_FALSE(got.has_value());
  // DEBUG is bound before PORT, and the first failure ends the binding, so the bad port's value
  // must not show up.
  EXPECT_EQ(got.error().Message().find("abc"), std::string::npos);
}

// A leading 0 alone already means octal: "010" is 8 and "0777" is 448 + 56 + 7 = 511. A single
// underscore may stand between digits or right after a prefix, as in "0x_1F"; that is why "0_10"
// is octal 10, which is 8. The magnitude 0x8000000000000000 fits only with a minus sign, so the
// range check has to take the sign into account.
TEST(ParseSettingIntTest, AcceptsSignsPrefixesAndUnderscores) {
  struct Case {
    std::string in;
    int64_t want;
  };
  const Case cases[] = {
      {"0", 0},
      {"8081", 8081},
      {"+5", 5},
      {"-5", -5},
      {"-0", 0},
      {"00", 0},
      {"010", 8},
      {"0777", 511},
      {"0x1F92", 8082},
      {"0X1f", 31},
      {"-0x10", -16},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"0B11", 3},
      {"1_000", 1000},
      {"+1_000", 1000},
      {"1_2_3", 123},
      {"0x_1F", 31},
      {"0b_1", 1},
      {"0o_7", 7},
      {"0_10", 8},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
      {"-0x8000000000000000", INT64_MIN},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in);
    // No case wants 12345, so a call that reports success without writing the result is caught.
    int64_t out = 12345;
    std::string reason;
    EXPECT_TRUE(ParseSettingInt(tc.in, out, reason)) << reason;
    EXPECT_EQ(out, tc.want);
  }
}

// "08" fails because the leading 0 makes it octal, where 8 is no digit. Underscores may not come
// first, last or doubled. 0x8000000000000000 is a positive number one above the highest, not a bit
// pattern for the lowest. The 23 nines exceed even an unsigned 64-bit integer, so overflow has to
// be noticed while the digits are read and must not wrap.
TEST(ParseSettingIntTest, RejectsBadSyntaxAndOutOfRange) {
  struct Case {
    std::string in;
    std::string reason;
  };
  const Case cases[] = {
      {"", "invalid syntax"},
      {"+", "invalid syntax"},
      {"-", "invalid syntax"},
      {"abc", "invalid syntax"},
      {" 1", "invalid syntax"},
      {"1 ", "invalid syntax"},
      {"++1", "invalid syntax"},
      {"+-1", "invalid syntax"},
      {"1.0", "invalid syntax"},
      {"1e3", "invalid syntax"},
      {"08", "invalid syntax"},
      {"0x", "invalid syntax"},
      {"0xg", "invalid syntax"},
      {"0b2", "invalid syntax"},
      {"0o8", "invalid syntax"},
      {"1__0", "invalid syntax"},
      {"_1", "invalid syntax"},
      {"1_", "invalid syntax"},
      {"-_1", "invalid syntax"},
      {"_", "invalid syntax"},
      {"0x_", "invalid syntax"},
      {"0x1_", "invalid syntax"},
      {"0x__1", "invalid syntax"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"0x8000000000000000", "value out of range"},
      {"99999999999999999999999", "value out of range"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in);
    int64_t out = 0;
    std::string reason;
    // What `out` holds after a failure is left open; only the result and the reason are checked.
    EXPECT_FALSE(ParseSettingInt(tc.in, out, reason));
    EXPECT_EQ(reason, tc.reason);
  }
}

// Upper, lower and capitalised spellings pass, but other mixtures such as "tRUE" do not. Nothing
// is trimmed, and the digits are words rather than numbers: "00" and "2" fail although they are
// valid integers.
TEST(ParseSettingBoolTest, AcceptsOnlyTheListedWords) {
  struct Case {
    std::string in;
    std::optional<bool> want;
  };
  const Case cases[] = {
      {"1", true},
      {"t", true},
      {"T", true},
      {"TRUE", true},
      {"true", true},
      {"True", true},
      {"0", false},
      {"f", false},
      {"F", false},
      {"FALSE", false},
      {"false", false},
      {"False", false},
      {"", std::nullopt},
      {"yes", std::nullopt},
      {"no", std::nullopt},
      {"tRUE", std::nullopt},
      {"TRue", std::nullopt},
      {"2", std::nullopt},
      {" true", std::nullopt},
      {"true ", std::nullopt},
      {"on", std::nullopt},
      {"00", std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in);
    // Starts as the opposite of the wanted value, so the call must really write it: for a wanted
    // true it begins as false. For rejected texts the value is not looked at.
    bool out = !tc.want.value_or(false);
    EXPECT_EQ(ParseSettingBool(tc.in, out), tc.want.has_value());
    if (tc.want) {
      EXPECT_EQ(out, *tc.want);
    }
  }
}

// The whole text is compared, so the member order, the tab indentation and the missing newline at
// the end are all fixed; a member added to the dump needs a line here too. Empty secrets appear as
// "" and not masked, which shows that they are unset.
TEST(EncodeTest, DumpOfDefaults) {
  const std::string want =
      "{\n"
      "\t\"Debug\": true,\n"
      "\t\"ServiceHost\": \"0.0.0.0\",\n"
      "\t\"ServicePort\": 8081,\n"
      "\t\"DB\": {\n"
      "\t\t\"Host\": \"localhost\",\n"
      "\t\t\"Port\": 5432,\n"
      "\t\t\"User\": \"vell\",\n"
      "\t\t\"Password\": \"\",\n"
      "\t\t\"Database\": \"vell\",\n"
      "\t\t\"Debug\": false,\n"
      "\t\t\"SslMode\": \"disable\"\n"
      "\t},\n"
      "\t\"Redis\": {\n"
      "\t\t\"Host\": \"localhost\",\n"
      "\t\t\"Port\": 6379,\n"
      "\t\t\"Password\": \"\"\n"
      "\t},\n"
      "\t\"Influx\": {\n"
      "\t\t\"Host\": \"localhost\",\n"
      "\t\t\"Port\": 8086,\n"
      "\t\t\"Token\": \"\",\n"
      "\t\t\"Database\": \"tarn_db\"\n"
      "\t}\n"
      "}";
  EXPECT_EQ(Encode(Config{}), want);
}

TEST(EncodeTest, DumpMasksSecretsAndEscapesTexts) {
  Config c;
  c.Debug = false;
  c.ServiceHost = "<a&b>";
  c.ServicePort = -1;
  c.DB.Password = "x";
  // Holds a quote, a backslash, a newline and a tab, each of which needs its own escape in JSON.
  c.DB.User = "q\"b\\\n\t";
  c.DB.Debug = true;
  c.Redis.Password = std::string(100, 'p');
  c.Influx.Token = "token";
  c.Influx.Database = "日本";
  const std::string want =
      "{\n"
      "\t\"Debug\": false,\n"
      "\t\"ServiceHost\": \"\\u003ca\\u0026b\\u003e\",\n"
      "\t\"ServicePort\": -1,\n"
      "\t\"DB\": {\n"
      "\t\t\"Host\": \"localhost\",\n"
      "\t\t\"Port\": 5432,\n"
      "\t\t\"User\": \"q\\\"b\\\\\\n\\t\",\n"
      "\t\t\"Password\": \"********\",\n"
      "\t\t\"Database\": \"vell\",\n"
      "\t\t\"Debug\": true,\n"
      "\t\t\"SslMode\": \"disable\"\n"
      "\t},\n"
      "\t\"Redis\": {\n"
      "\t\t\"Host\": \"localhost\",\n"
      "\t\t\"Port\": 6379,\n"
      "\t\t\"Password\": \"********\"\n"
      "\t},\n"
      "\t\"Influx\": {\n"
      "\t\t\"Host\": \"localhost\",\n"
      "\t\t\"Port\": 8086,\n"
      "\t\t\"Token\": \"********\",\n"
      "\t\t\"Database\": \"日本\"\n"
      "\t}\n"
      "}";
  EXPECT_EQ(Encode(c), want);
  // The configuration itself keeps the secrets.
  EXPECT_EQ(c.DB.Password, "x");
}

// The URL follows the members as they are at the call: changing Host and Port after a first call
// changes the next result. The scheme is http in both cases.
TEST(InfluxConfigTest, URLIsHostAndPort) {
  tarn::db::InfluxConfig c;
  EXPECT_EQ(c.URL(), "http://localhost:8086");
  c.Host = "10.0.0.5";
  c.Port = 18086;
  EXPECT_EQ(c.URL(), "http://10.0.0.5:18086");
}

}  // namespace
