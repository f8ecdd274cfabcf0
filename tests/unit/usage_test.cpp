/*
 * Checks how storage use is asked for, summed and stored: the InfluxQL statement with its
 * parameters, the decoder that adds up an answer by pool, and the record with its JSON form in the
 * cache. Bytes are added first and turned into mebibytes once at the end, so the order of these
 * two steps shapes many of the expected figures. The total and the pools are kept separately:
 * bytes without a pool count in the total alone, and each figure is checked for overflow and
 * truncated by itself.
 */
#include "models/usage.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "store/job_rows.h"
#include "store/jobs.h"
#include "test_support.h"

namespace tarn::store {
namespace {

using models::Usage;
using unit_testing::At;
using Pools = std::map<std::string, int64_t>;

constexpr int64_t kMiB = 1048576;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Wraps a body in an otherwise good answer, with status 200, JSON type and version header, so that
// a failure in these tests comes from the body.
db::InfluxResponse Answer(std::string_view body) {
  db::InfluxResponse r;
  r.status = 200;
  r.contentType = "application/json";
  r.hasVersionHeader = true;
  EXPECT_TRUE(r.body.append(body.data(), body.size()));
  return r;
}

// Sums an answer body the way the usage query does, then converts to mebibytes.
util::Result<Usage> Sum(std::string_view body) {
  Usage usage = models::NewUsage();
  // The decoder adds straight into this record, so the record has to outlive it.
  UsageDecoder decoder(usage);
  // On failure the error is returned and the partly summed record is dropped.
  if (auto st = readWholeAnswer(Answer(body), decoder); !st) return util::Fail(st.error());
  // Converted only after the whole answer is read; doing it per row would lose the remainders, and
  // two halves of a mebibyte would give 0 instead of 1.
  usage.ToMebibytes();
  return usage;
}

std::string Encode(const Usage& u) {
  std::string out;
  models::EncodeJSON(u, out);
  return out;
}

// ---------------------------------------------------------------------------------------------
// The statement

TEST(UsageStatementTest, ConditionsAndParameters) {
  struct Case {
    std::string obj, realm;
    int64_t stream;
    std::optional<util::Instant> start, end;
    std::string text;
    InfluxParams params;
  };
  // The statement is the same around its conditions, so each row below gives only the text between
  // head and tail.
  const std::string head = R"(SELECT sum("size") AS "total" FROM "jobs" WHERE )";
  const std::string tail = R"( GROUP BY "poolid")";
  const std::string quote = "cam' OR 'a'='a";  // never part of the statement text
  // Ids and the stream travel as parameters, the stream as text; only times are written into the
  // statement. The start is inclusive and the end exclusive, and an absent bound adds no
  // condition. kAllStreams adds none either, whereas 0 and -2 are ordinary stream values and do.
  const Case cases[] = {
      {quote, "", kAllStreams, {}, {}, R"("objid" = $objid)", {{"objid", quote}}},
      {"", quote, kAllStreams, {}, {}, R"("realmid" = $realmid)", {{"realmid", quote}}},
      {"cam",
       "",
       kAllStreams,
       At(1714557600),
       {},
       R"("objid" = $objid AND time >= '2024-05-01T10:00:00Z')",
       {{"objid", "cam"}}},
      {"",
       "r",
       kAllStreams,
       {},
       At(1714608059),
       R"("realmid" = $realmid AND time < '2024-05-02T00:00:59Z')",
       {{"realmid", "r"}}},
      {"",
       "r",
       5,
       At(0),
       At(1),
       R"("realmid" = $realmid AND time >= '1970-01-01T00:00:00Z' AND time < )"
       R"('1970-01-01T00:00:01Z' AND "stream" = $stream)",
       {{"realmid", "r"}, {"stream", "5"}}},
      {"cam",
       "",
       0,
       {},
       {},
       R"("objid" = $objid AND "stream" = $stream)",
       {{"objid", "cam"}, {"stream", "0"}}},
      {"cam",
       "",
       -2,
       {},
       {},
       R"("objid" = $objid AND "stream" = $stream)",
       {{"objid", "cam"}, {"stream", "-2"}}},
      // Bounds beyond what InfluxDB holds are moved to its limits.
      {"cam",
       "",
       kAllStreams,
       At(-(int64_t{1} << 62)),
       At(int64_t{1} << 62),
       R"("objid" = $objid AND time >= '1677-09-21T00:12:44Z' AND time < )"
       R"('2262-04-11T23:47:16Z')",
       {{"objid", "cam"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = usageStatement(c.obj, c.realm, c.stream, c.start, c.end);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->text, head + c.text + tail);
    // The whole map is compared, so a parameter that the statement doesn't use would fail as well.
    EXPECT_EQ(got->params, c.params);
  }
}

TEST(UsageStatementTest, ExactlyOneId) {
  // No id and two ids are both refused, each with its own message.
  auto none = usageStatement("", "", kAllStreams, {}, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "both objid and realmid cannot be empty");
  EXPECT_NE(none.error().Detailed(), none.error().Message());  // it records where it arose
  auto both = usageStatement("cam", "r", kAllStreams, {}, {});
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().Message(), "both objid and realmid cannot be sent");
}

// ---------------------------------------------------------------------------------------------
// The record

TEST(UsageRecordTest, MebibytesAreTruncatedPerFigure) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, int64_t>> sums;  // (pool, bytes)
    int64_t total;
    Pools pools;
  };
  // Each figure is cut on its own, so pools need not add up to the total: two pools of 1.5 show 1
  // each, yet the total of 3 MiB shows 3. Truncation goes toward zero, so -(kMiB + 1) gives -1,
  // not -2. Bytes with an empty pool name raise the total and create no pool.
  const Case cases[] = {
      {"one and a half", {{"a", kMiB + kMiB / 2}}, 1, {{"a", 1}}},
      {"one byte short", {{"a", kMiB - 1}}, 0, {{"a", 0}}},
      {"two pools of one and a half",
       {{"a", 3 * kMiB / 2}, {"b", 3 * kMiB / 2}},
       3,
       {{"a", 1}, {"b", 1}}},
      {"no pool: total only", {{"", 2 * kMiB}, {"a", kMiB}}, 3, {{"a", 1}}},
      {"negative toward zero", {{"a", -(kMiB + 1)}}, -1, {{"a", -1}}},
      {"same pool adds up", {{"a", kMiB / 2}, {"a", kMiB / 2}}, 1, {{"a", 1}}},
      {"largest sum", {{"a", kMax}}, kMax / kMiB, {{"a", kMax / kMiB}}},
      {"nothing", {}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Usage u = models::NewUsage();
    for (const auto& [pool, bytes] : c.sums) ASSERT_TRUE(u.AddBytes(pool, bytes).has_value());
    u.ToMebibytes();
    EXPECT_EQ(u.Total, c.total);
    // Fatal, because the optional is dereferenced right after.
    ASSERT_TRUE(u.Pools.has_value());
    EXPECT_EQ(*u.Pools, c.pools);
  }
}

TEST(UsageRecordTest, SumsBeyond64BitsFail) {
  Usage u = models::NewUsage();
  ASSERT_TRUE(u.AddBytes("a", kMax).has_value());
  auto st = u.AddBytes("", 1);  // the total overflows, no pool is touched
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "sum of chunk sizes out of the 64-bit range");
  Usage v = models::NewUsage();
  // Starting the total at -kMax lets the pool reach its limit first: after the next call the total
  // is 0 and the pool is kMax, so one more byte fits the total but not the pool.
  ASSERT_TRUE(v.AddBytes("", -kMax).has_value());
  ASSERT_TRUE(v.AddBytes("a", kMax).has_value());
  EXPECT_FALSE(v.AddBytes("a", 1).has_value());  // the total fits, the pool does not
}

TEST(UsageRecordTest, CacheEntryText) {
  Usage u = models::NewUsage();
  // A new record has an empty map, written as {}, which differs from the null written for absent
  // pools further down.
  EXPECT_EQ(Encode(u), R"({"totalUsage":0,"poolUsage":{}})");
  u.Total = 12;
  *u.Pools = {{"b", 2}, {"Z<&>", 9}, {"a", -1}};
  EXPECT_EQ(Encode(u), R"({"totalUsage":12,"poolUsage":{"Z\u003c\u0026\u003e":9,"a":-1,"b":2}})");
  u.Pools.reset();
  EXPECT_EQ(Encode(u), R"({"totalUsage":12,"poolUsage":null})");
}

TEST(UsageRecordTest, DecodingCacheEntries) {
  struct Case {
    std::string entry;
    int64_t total;
    std::optional<Pools> pools;
  };
  // Missing or null pools stay absent, while {} gives an empty map. Keys match regardless of case,
  // unknown members are skipped, and a null number reads as 0. The smallest 64-bit value is
  // accepted.
  const Case readable[] = {
      {R"({"totalUsage":18,"poolUsage":{"Zpool":10,"apool":8}})", 18,
       Pools{{"Zpool", 10}, {"apool", 8}}},
      {R"({"totalUsage":5})", 5, std::nullopt},
      {R"({"totalUsage":5,"poolUsage":null})", 5, std::nullopt},
      {R"({"TotalUsage":6,"POOLUSAGE":{"p":1},"other":[1,{}]})", 6, Pools{{"p", 1}}},
      {R"({"totalUsage":null,"poolUsage":{"p":null}})", 0, Pools{{"p", 0}}},
      {R"({"totalUsage":-9223372036854775808,"poolUsage":{}})", std::numeric_limits<int64_t>::min(),
       Pools{}},
      {"null", 0, std::nullopt},
      {"{}", 0, std::nullopt},
  };
  for (const auto& c : readable) {
    SCOPED_TRACE(c.entry);
    auto got = models::DecodeUsage(c.entry);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Total, c.total);
    EXPECT_EQ(got->Pools, c.pools);
  }
  // Numbers have to be plain integers: 1e3 is refused although it is whole, and so is a number in
  // quotes. 9223372036854775808 is one above the largest 64-bit value. Text after the first JSON
  // value, even another valid object, fails too.
  const std::string undecodable[] = {
      "",
      "not json",
      "[1]",
      R"("text")",
      "5",
      R"({"totalUsage":1.5})",
      R"({"totalUsage":1e3})",
      R"({"totalUsage":"3"})",
      R"({"totalUsage":9223372036854775808})",
      R"({"poolUsage":[1]})",
      R"({"poolUsage":{"p":"1"}})",
      R"({"poolUsage":{"p":0.5}})",
      R"({"totalUsage":1} {})",
  };
  for (const auto& entry : undecodable) {
    SCOPED_TRACE(entry);
    EXPECT_FALSE(models::DecodeUsage(entry).has_value());
  }
}

// ---------------------------------------------------------------------------------------------
// Summing answers

std::string Series(std::string_view tags, std::string_view columns, std::string_view rows) {
  std::string out = R"({"name":"jobs",)";
  // Without tags the member is left out altogether, which is a different input from a pool tag
  // with an empty value; both are tested below.
  if (!tags.empty()) out += R"("tags":)" + std::string(tags) + ",";
  return out + R"("columns":)" + std::string(columns) + R"(,"values":)" + std::string(rows) + "}";
}

TEST(UsageDecoderTest, SumsByPoolTag) {
  const std::string pa =
      Series(R"({"poolid":"pa"})", R"(["time","total"])", R"([["1970-01-01T00:00:00Z",3145728]])");
  const std::string pb =
      Series(R"({"poolid":"pb"})", R"(["time","total"])", R"([["1970-01-01T00:00:00Z",1572864]])");
  const std::string untagged =
      Series(R"({"poolid":""})", R"(["time","total"])", R"([["1970-01-01T00:00:00Z",2097152]])");
  const std::string noTags =
      Series("", R"(["time","total"])", R"([["1970-01-01T00:00:00Z",1048576]])");
  struct Case {
    std::string name;
    std::string body;
    int64_t total;
    Pools pools;
  };
  // The sample sums are 3, 1.5, 2 and 1 MiB. Two pools give 4.5, cut to 4, and the untagged mix
  // gives 2 + 3 + 1 = 6. In the column case both columns named exactly total count, and digits in
  // quotes do too: 1048576 + 2097152 + 1048576 + 0 is 4 MiB. Unlike in a cache entry, a fraction
  // or exponent isn't an error here; it adds nothing, but its pool is still listed with 0.
  const Case cases[] = {
      {"two pools",
       R"({"results":[{"statement_id":0,"series":[)" + pa + "," + pb + "]}]}",
       4,
       {{"pa", 3}, {"pb", 1}}},
      {"records without a pool tag count in the total only",
       R"({"results":[{"statement_id":0,"series":[)" + untagged + "," + pa + "," + noTags + "]}]}",
       6,
       {{"pa", 3}}},
      {"no series", R"({"results":[{"statement_id":0}]})", 0, {}},
      {"two results add up",
       R"({"results":[{"statement_id":0,"series":[)" + pa + R"(]},{"statement_id":1,"series":[)" +
           pa + "]}]}",
       6,
       {{"pa", 6}}},
      {"every column named total counts, other names do not",
       R"({"results":[{"series":[)" +
           Series(R"({"poolid":"pa"})", R"(["total","Total","sum","total"])",
                  R"([[1048576,99999999,99999999,"2097152"],[1048576,1,1,0]])") +
           "]}]}",
       4,
       {{"pa", 4}}},
      {"fractions, exponents and null add nothing",
       R"({"results":[{"series":[)" +
           Series(R"({"poolid":"pa"})", R"(["total"])", R"([[1.5e7],[2097152.5],[null],[true]])") +
           "]}]}",
       0,
       {{"pa", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Sum(c.body);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Total, c.total);
    EXPECT_EQ(got->Pools, c.pools);
  }
}

TEST(UsageDecoderTest, Failures) {
  struct Case {
    std::string body;
    std::string message;
  };
  // Rows and series are counted from 1 in the message. The first case fails only at its second
  // row, after a good one was added. In the last case the status is 200 and the error sits inside
  // the result, so it has to be found in the body.
  const Case cases[] = {
      {R"({"results":[{"series":[)" +
           Series(R"({"poolid":"pa"})", R"(["time","total"])",
                  R"([["1970-01-01T00:00:00Z",1],["1970-01-01T00:00:00Z"]])") +
           "]}]}",
       "decode usage sums: row 2 of series 1 has 1 cells for 2 columns"},
      {R"({"results":[{"series":[)" +
           Series(R"({"poolid":"pa"})", R"(["total"])", R"([[9223372036854775807],[1]])") + "]}]}",
       "sum of chunk sizes out of the 64-bit range"},
      {R"({"results":[{"statement_id":0,"error":"database not found: x"}]})",
       "query failed: database not found: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto got = Sum(c.body);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace tarn::store
