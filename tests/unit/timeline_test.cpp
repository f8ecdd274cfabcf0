/*
 * Checks the path from a time zone to an encoded timeline: zone names and loading, local bucket
 * starts, merging of chunks into spans, summing of buckets, parsing of request parameters, and the
 * InfluxQL text of a summary plan. Most tests walk a table of cases and name the current row with
 * SCOPED_TRACE, so a failure shows its input. The parts build on one another: stretches of
 * constant UTC offset decide how a plan splits its statements, and a SpanSet has to give the same
 * result whether its chunks arrive in one set or in two joined ones. Times are Unix seconds, and
 * current time is passed in, so results don't depend on the clock.
 */
#include "models/timeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "store/timeline.h"
#include "util/zone.h"

namespace {

using tarn::models::Bucket;
using tarn::models::BucketCounts;
using tarn::models::Span;
using tarn::models::SpanMerger;
using tarn::models::Spans;
using tarn::models::SpanSet;
using tarn::util::Interval;
using tarn::util::Zone;

Zone LoadZone(const std::string& name) {
  auto zone = Zone::Load(name);
  // EXPECT rather than ASSERT: a fatal assertion returns without a value, which a function
  // returning a Zone can't do. The test is marked failed and goes on in UTC, so the UTC zone
  // itself has to be loadable.
  EXPECT_TRUE(zone.has_value()) << name;
  return zone.has_value() ? *zone : *Zone::Load("UTC");
}

TEST(ZoneTest, NameRule) {
  struct Case {
    std::string name;
    bool ok;
  };
  // A plus or minus sign is accepted inside a name but not a minus at its start. Empty parts, dot
  // parts and a slash at either end are refused, and so are blanks, percent signs and a trailing
  // newline. The last two rows fix the length limit: 255 characters pass, 256 don't.
  const Case cases[] = {
      {"UTC", true},
      {"Europe/Berlin", true},
      {"America/Argentina/Buenos_Aires", true},
      {"Etc/GMT+5", true},
      {"Etc/GMT-14", true},
      {"America/Port-au-Prince", true},
      {"", false},
      {"/etc/passwd", false},
      {"../etc/passwd", false},
      {"Europe/../UTC", false},
      {"Europe/./Berlin", false},
      {"Europe//Berlin", false},
      {"Europe/Berlin/", false},
      {"-UTC", false},
      {"Europe/Berlin\n", false},
      {"Europe/Berlin%00", false},
      {"Europe/Ber lin", false},
      {std::string(256, 'A'), false},
      {std::string(255, 'A'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tarn::util::IsZoneName(c.name), c.ok);
  }
}

TEST(ZoneTest, LoadsOnlyZonesOfTheDatabase) {
  struct Case {
    std::string name;
    bool ok;
  };
  // A well-formed name isn't enough to load. Names that stand for the machine's own setting, for
  // the right and posix copies of the data, or for a table beside the zones have to fail just like
  // a zone that doesn't exist.
  const Case cases[] = {
      {"UTC", true},
      {"Europe/Berlin", true},
      {"Asia/Kolkata", true},
      {"Europe/Nowhere", false},
      {"localtime", false},
      {"right/UTC", false},
      {"posix/Europe/Berlin", false},
      {"zone1970.tab", false},
      {"../../etc/passwd", false},
      {"Europe", false},  // a directory
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto zone = Zone::Load(c.name);
    EXPECT_EQ(zone.has_value(), c.ok);
    // The error exists only when loading failed, so it is read under this check alone.
    if (!zone) {
      EXPECT_TRUE(zone.error().Message().starts_with("load time zone: "));
    }
  }
}

// Expected values from Python's zoneinfo over the same tzdata: the smallest second whose local
// date (and hour) equals that of the instant.
TEST(ZoneTest, BucketStartIsTheFirstInstantOfTheLocalDayOrHour) {
  struct Case {
    std::string zone;
    int64_t t;
    Interval interval;
    int64_t want;
  };
  // The spring rows start 82800 seconds apart, 23 hours; the autumn rows 90000 seconds apart, 25
  // hours. The two rows of the repeated hour lie 1800 seconds before and after the change at
  // 1792890000 and still share one start. In Kolkata an hour begins at half past in UTC, so
  // 1780310700 goes back 900 seconds. Times before 1970 round down, not toward zero: -1 belongs to
  // the day that starts at -86400.
  const Case cases[] = {
      // The 23-hour day of spring and the day after it.
      {"Europe/Berlin", 1774778400, Interval::kDay, 1774738800},
      {"Europe/Berlin", 1774864800, Interval::kDay, 1774821600},
      // The 25-hour day of autumn and the day after it.
      {"Europe/Berlin", 1792922400, Interval::kDay, 1792879200},
      {"Europe/Berlin", 1793008800, Interval::kDay, 1792969200},
      // The repeated hour 02:00 is one bucket of two hours.
      {"Europe/Berlin", 1792888200, Interval::kHour, 1792886400},
      {"Europe/Berlin", 1792891800, Interval::kHour, 1792886400},
      // Hours of a zone half an hour off the hours of UTC.
      {"Asia/Kolkata", 1780310700, Interval::kHour, 1780309800},
      // Midnight is skipped: the day begins where the clock jumps.
      {"America/Santiago", 1788696000, Interval::kDay, 1788667200},
      // A half-hour change of offset; before 1970.
      {"Australia/Lord_Howe", 1791115200, Interval::kDay, 1791034200},
      {"America/New_York", -14182940, Interval::kDay, -14241600},
      {"UTC", -1, Interval::kDay, -86400},
      {"UTC", 0, Interval::kHour, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone + " " + std::to_string(c.t));
    EXPECT_EQ(LoadZone(c.zone).BucketStart(c.t, c.interval), c.want);
  }
}

TEST(ZoneTest, StretchesCutAtEveryChangeOfOffset) {
  const Zone berlin = LoadZone("Europe/Berlin");
  // 2026-01-01 to 2027-01-01: winter, summer from 03-29T01:00Z, winter from 10-25T01:00Z.
  const auto stretches = berlin.Stretches(1767225600, 1798761600);
  // Fatal, because the checks below index three stretches. The request clips the outer two: the
  // first starts and the last ends exactly at the bounds passed in, although winter time runs on
  // beyond both.
  ASSERT_EQ(stretches.size(), 3u);
  EXPECT_EQ(stretches[0].from, 1767225600);
  EXPECT_EQ(stretches[0].to, 1774746000);
  EXPECT_EQ(stretches[0].offset, 3600);
  EXPECT_EQ(stretches[1].to, 1792890000);
  EXPECT_EQ(stretches[1].offset, 7200);
  EXPECT_EQ(stretches[2].to, 1798761600);
  EXPECT_EQ(stretches[2].offset, 3600);

  // A zone without changes of offset stays one stretch, even over the full range of seconds that
  // 64-bit nanoseconds can hold.
  EXPECT_EQ(LoadZone("UTC").Stretches(-9223372036, 9223372036).size(), 1u);
  EXPECT_TRUE(berlin.Stretches(10, 10).empty());
  // The whole of InfluxDB's times in a zone with summer time: bounded by its transitions.
  EXPECT_LT(berlin.Stretches(-9223372036, 9223372036).size(), 1300u);
}

TEST(SpanMergerTest, MergesByGapAndLargestEnd) {
  struct Chunk {
    int64_t start, length, size;
  };
  struct Case {
    std::string name;
    int64_t gap;
    std::vector<Chunk> chunks;
    std::vector<Span> want;
  };
  // A chunk joins when its start is at most the span's end plus the gap: with end 10, a start of
  // 11 splits at gap 0 and joins at gap 1. The end is the largest seen, so the chunk at 100 still
  // meets the long one and moves the end to 101, while 102 starts a new span. A negative length
  // counts as zero. A negative size counts as partial, a zero size doesn't, and neither adds
  // bytes. End and byte sum stop at INT64_MAX instead of wrapping. Expected spans read start, end,
  // chunks, partial, bytes.
  const Case cases[] = {
      {"touching chunks join", 0, {{0, 10, 5}, {10, 10, 5}}, {{0, 20, 2, 0, 10}}},
      {"a second apart split", 0, {{0, 10, 5}, {11, 10, 5}}, {{0, 10, 1, 0, 5}, {11, 21, 1, 0, 5}}},
      {"within the gap join", 1, {{0, 10, 5}, {11, 10, 5}}, {{0, 21, 2, 0, 10}}},
      {"a long chunk covers later short ones",
       0,
       {{0, 100, 1}, {10, 5, 1}, {50, 5, 1}, {100, 1, 1}, {102, 1, 1}},
       {{0, 101, 4, 0, 4}, {102, 103, 1, 0, 1}}},
      {"no length ends where it starts",
       0,
       {{0, 0, 1}, {0, -5, 1}, {1, 10, 1}},
       {{0, 0, 2, 0, 2}, {1, 11, 1, 0, 1}}},
      {"partial counts, adds no bytes",
       0,
       {{0, 10, -7}, {10, 10, 0}, {20, 10, 3}},
       {{0, 30, 3, 1, 3}}},
      {"duplicates", 0, {{5, 10, 1}, {5, 10, 1}}, {{5, 15, 2, 0, 2}}},
      {"saturates at the end of time",
       86400,
       {{INT64_MAX - 5, 100, INT64_MAX}, {INT64_MAX, 1, 1}},
       {{INT64_MAX - 5, INT64_MAX, 2, 0, INT64_MAX}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpanMerger merger(c.gap);
    // Chunks go in by ascending start, equal starts included; merging against the latest span
    // relies on that order.
    for (const Chunk& k : c.chunks) merger.Add(k.start, k.length, k.size);
    // Take also has to deliver the last span, which no later chunk has closed.
    const std::vector<Span> got = merger.Take();
    // Fatal on a different count, since the loop indexes both vectors by the same position.
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].Start, c.want[i].Start);
      EXPECT_EQ(got[i].End, c.want[i].End);
      EXPECT_EQ(got[i].Chunks, c.want[i].Chunks);
      EXPECT_EQ(got[i].Partial, c.want[i].Partial);
      EXPECT_EQ(got[i].Bytes, c.want[i].Bytes);
    }
  }
}

std::string Json(const Spans& record) {
  std::string out;
  // Comparing the encoded text covers nesting, key order and figures in one step.
  tarn::models::EncodeJSON(record, out);
  return out;
}

// Spans of two stretches of time joined at any cut are the spans of all the chunks: a span that
// ends past the cut, and one whose end reaches over several later ones, included.
TEST(SpanSetTest, AppendingTheSecondHalfGivesTheWhole) {
  // The fixed seed repeats the same chunks on each run, so a failing round can be reproduced. The
  // draws inside the braces below are evaluated left to right, which keeps their order fixed as
  // well.
  std::mt19937_64 random(27);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    struct Chunk {
      int64_t stream;
      std::string location;
      int64_t start, length, size;
    };
    std::vector<Chunk> chunks;
    int64_t t = -500;
    for (int i = 0; i < 60; ++i) {
      // Steps of 0 to 24 never go back, so the chunks are sorted by start and some starts repeat.
      t += static_cast<int64_t>(random() % 25);
      // Lengths run from -5 to 34 and sizes from -2 to 4. A chunk can therefore outlast the next
      // few starts, have no length, or count as partial, which are the cases a cut could get
      // wrong.
      chunks.push_back({static_cast<int64_t>(random() % 2), random() % 3 ? "cloud" : "local", t,
                        static_cast<int64_t>(random() % 40) - 5,
                        static_cast<int64_t>(random() % 7) - 2});
    }
    const int64_t gap = static_cast<int64_t>(random() % 8);
    // Puts the chunks before the cut into one set and the rest into another, then joins them. Both
    // sets need the same gap, and the earlier one has to be the receiver.
    auto spansOf = [&](std::size_t cut) {
      SpanSet first(gap), second(gap);
      for (std::size_t i = 0; i < chunks.size(); ++i) {
        const Chunk& k = chunks[i];
        (i < cut ? first : second).Add(k.stream, k.location, k.start, k.length, k.size);
      }
      // Append comes after both sets are filled; the second is given away here and not used again.
      first.Append(std::move(second));
      Spans record = tarn::models::NewSpans("cam", "-1", "");
      first.MoveInto(record);
      return Json(record);
    };
    // With the cut at the very end the second set stays empty, so this is the result of adding all
    // chunks to one set.
    const std::string whole = spansOf(chunks.size());
    // The cuts are 0, 7 and so on up to 56. At cut 0 the first set is empty, so appending to
    // nothing is covered too.
    for (std::size_t cut = 0; cut < chunks.size(); cut += 7) EXPECT_EQ(spansOf(cut), whole) << cut;
  }
}

TEST(SpansTest, PrefilledAndWrittenInOrder) {
  Spans record = tarn::models::NewSpans("cam-1", "2", "local");
  SpanSet set(0);
  set.Add(2, "local", 100, 10, 5);
  // A negative size gives one partial chunk and no bytes. The empty location is kept as a key of
  // its own in the output.
  set.Add(3, "", 7, 1, -1);
  set.MoveInto(record);
  EXPECT_EQ(Json(record), R"({"error":"","code":200,"objid":"cam-1","spans":{"2":{"local":[)"
                          R"({"start":100,"end":110,"chunks":1,"partial":0,"bytes":5}]},)"
                          R"("3":{"":[{"start":7,"end":8,"chunks":1,"partial":1,"bytes":0}]}}})");
  // A stream without a location prefills nothing, and spans is still written as an empty object.
  EXPECT_EQ(Json(tarn::models::NewSpans("c", "7", "")),
            R"({"error":"","code":200,"objid":"c","spans":{}})");
}

TEST(BucketCountsTest, CorrectionsAndEmptyBucketsDropped) {
  BucketCounts counts;
  // The key holds object, stream, location and bucket start; calls with an equal key add up. For
  // this bucket chunks are 3 - 1 = 2, seconds 25 - 10 = 15, bytes 9 + 0 + 4 = 13, with one
  // partial.
  counts.Add({"cam", 0, "cloud", 3600}, Bucket{.Chunks = 3, .Seconds = 25, .Bytes = 9});
  // Corrections of an old empty chunk and of a partial one, counted as sums first.
  counts.Add({"cam", 0, "cloud", 3600}, Bucket{.Chunks = -1, .Seconds = -10, .Bytes = 0});
  counts.Add({"cam", 0, "cloud", 3600}, Bucket{.Chunks = 0, .Partial = 1, .Bytes = 4});
  // A bucket that held only a chunk that does not count.
  counts.Add({"cam", 10, "local", 0}, Bucket{.Chunks = 1, .Seconds = 10});
  // Chunks and seconds are back at zero, so the bucket is left out, and stream 10 doesn't appear
  // in the output even as an empty key.
  counts.Add({"cam", 10, "local", 0}, Bucket{.Chunks = -1, .Seconds = -10});
  tarn::models::Summary record;
  record.Interval = "1h";
  record.TZ = "UTC";
  counts.MoveInto(record.Objects);
  std::string out;
  tarn::models::EncodeJSON(record, out);
  EXPECT_EQ(out, R"({"error":"","code":200,"interval":"1h","tz":"UTC","summary":{"cam":{"0":{)"
                 R"("cloud":[{"start":3600,"chunks":2,"partial":1,"seconds":15,"bytes":13}]}}}})");
}

TEST(TimelineParamsTest, GapAndInterval) {
  struct GapCase {
    std::string in;
    std::optional<int64_t> want;
  };
  // Only digits count: signs, blanks, fractions and exponents are refused. The value is limited to
  // 86400, one day, but the text isn't limited in length, so leading zeros pass. A number too
  // large for 64 bits has to fail rather than wrap into the allowed range. Empty text means 0.
  const GapCase gaps[] = {{"", 0},
                          {"0", 0},
                          {"30", 30},
                          {"86400", 86400},
                          {"086400", 86400},
                          {"86401", std::nullopt},
                          {"-1", std::nullopt},
                          {"+1", std::nullopt},
                          {"1.5", std::nullopt},
                          {" 1", std::nullopt},
                          {"1e3", std::nullopt},
                          {"99999", std::nullopt},
                          {"0000000000000000000000005", 5},
                          {"99999999999999999999999", std::nullopt}};
  for (const GapCase& c : gaps) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(tarn::models::ParseGap(c.in), c.want);
  }
  EXPECT_EQ(tarn::models::ParseInterval(""), Interval::kDay);
  EXPECT_EQ(tarn::models::ParseInterval("1d"), Interval::kDay);
  EXPECT_EQ(tarn::models::ParseInterval("1h"), Interval::kHour);
  // The match is exact: other case, a trailing blank or an equal duration such as 24h is refused.
  for (const char* bad : {"2d", "1H", "1m", "24h", "1d ", "d"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(tarn::models::ParseInterval(bad).has_value());
  }
}

TEST(SummaryPlanTest, OneStatementPerStretchAndNoTextOfTheRequest) {
  tarn::store::TimelineScope scope;
  // The quote makes the value easy to recognise: it may turn up in the parameters but not in the
  // statement text.
  scope.realmID = "realm\" OR 1=1";
  scope.stream = "0";
  scope.location = "cloud";
  using tarn::util::Instant;
  // 2026-03-28T00:00Z to 2026-03-31T00:00Z in Berlin, long before the horizon.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  const auto plan = tarn::store::summaryPlan(scope, Instant(std::chrono::seconds(1774656000)),
                                             Instant(std::chrono::seconds(1774915200)),
                                             LoadZone("Europe/Berlin"), Interval::kDay, now);
  // The range crosses the change of offset at 2026-03-29T01:00Z, so it needs two stretches, each
  // with a statement of its own.
  EXPECT_EQ(plan.stretches.size(), 2u);
  const std::string scopeText =
      "AND \"realmid\" = $realmid AND \"stream\" = $stream AND \"location\" = $location";
  // Only the counting statements are compared here; the text from the first SELECT of lengths on
  // is cut off. The number in a column name is the stretch's UTC offset. The second argument of
  // time() shifts the buckets to local midnight: 86400 - 3600 = 82800, or 23:00Z, in winter and
  // 86400 - 7200 = 79200, or 22:00Z, in summer.
  EXPECT_EQ(plan.aggregates.text.substr(0, plan.aggregates.text.find("; SELECT \"length\"")),
            "SELECT count(\"size\") AS \"count 3600\", sum(\"size\") AS \"bytes\" FROM \"jobs\" "
            "WHERE time >= '2026-03-28T00:00:00Z' AND time < '2026-03-29T01:00:00Z' " +
                scopeText +
                " GROUP BY time(86400s, 82800s), \"objid\", \"stream\", \"location\" fill(none); "
                "SELECT count(\"size\") AS \"count 7200\", sum(\"size\") AS \"bytes\" FROM "
                "\"jobs\" WHERE time >= '2026-03-29T01:00:00Z' AND time < '2026-03-31T00:00:00Z' " +
                scopeText +
                " GROUP BY time(86400s, 79200s), \"objid\", \"stream\", \"location\" fill(none)");
  // Lengths are summed in the other query and leave out chunks of size 0.
  EXPECT_NE(plan.details.text.find(
                "SELECT sum(\"length\") AS \"seconds 7200\" FROM \"jobs\" WHERE time >= "
                "'2026-03-29T01:00:00Z' AND time < '2026-03-31T00:00:00Z' " +
                scopeText +
                " AND \"size\" != 0 GROUP BY time(86400s, 79200s), \"objid\", \"stream\", "
                "\"location\" fill(none)"),
            std::string::npos);
  EXPECT_EQ(plan.aggregates.params.at("realmid"), scope.realmID);
  EXPECT_TRUE(plan.exceptions);
  // The range ends long before the last minute, so no chunks need to be read one by one.
  EXPECT_FALSE(plan.tail);
  // The first third of the exceptions' range with the counts, the rest with the lengths.
  EXPECT_NE(plan.aggregates.text.find("time >= '2026-03-28T00:00:00Z' AND time < "
                                      "'2026-03-29T00:00:00Z' " +
                                      scopeText + " AND (\"size\" <= 0 OR \"length\" <= 0)"),
            std::string::npos);
  EXPECT_NE(plan.details.text.find("time >= '2026-03-29T00:00:00Z' AND time < "
                                   "'2026-03-31T00:00:00Z' " +
                                   scopeText + " AND (\"size\" <= 0 OR \"length\" <= 0)"),
            std::string::npos);
  EXPECT_EQ(plan.details.text.find("realm\""), std::string::npos);
}

// InfluxDB answers time 0 for a bucket that begins before the earliest time it holds: the first
// bucket of the earliest times is asked for without grouping by time.
TEST(SummaryPlanTest, TheEarliestBucketAlone) {
  tarn::store::TimelineScope scope;
  scope.objID = "cam";
  using tarn::util::Instant;
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  // The start lies before -9223372036, the earliest second InfluxDB holds, and is moved up to it,
  // 1677-09-21T00:12:44Z. The bucket it falls in ends at the next midnight and gets a statement
  // without time() and fill; the grouped statement starts from there.
  const auto plan = tarn::store::summaryPlan(scope, Instant(std::chrono::seconds(-99999999999)),
                                             Instant(std::chrono::seconds(0)), LoadZone("UTC"),
                                             Interval::kDay, now);
  EXPECT_EQ(plan.aggregates.text.substr(0, plan.aggregates.text.find("; SELECT \"length\"")),
            "SELECT count(\"size\") AS \"count 0\", sum(\"size\") AS \"bytes\" FROM \"jobs\" "
            "WHERE time >= '1677-09-21T00:12:44Z' AND time < '1677-09-22T00:00:00Z' AND "
            "\"objid\" = $objid GROUP BY \"objid\", \"stream\", \"location\"; "
            "SELECT count(\"size\") AS \"count 0\", sum(\"size\") AS \"bytes\" FROM \"jobs\" "
            "WHERE time >= '1677-09-22T00:00:00Z' AND time < '1970-01-01T00:00:00Z' AND "
            "\"objid\" = $objid GROUP BY time(86400s, 0s), \"objid\", \"stream\", \"location\" "
            "fill(none)");
}

TEST(SummaryPlanTest, TheLastMinuteIsReadChunkByChunk) {
  tarn::store::TimelineScope scope;
  scope.objID = "cam";
  using tarn::util::Instant;
  // Half a second past 1000000: a minute earlier is 999940.5, and the horizon is the next whole
  // second, 999941, or 13:45:41Z.
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'000'000'500));
  EXPECT_EQ(tarn::store::zeroSizeHorizon(now), Instant(std::chrono::seconds(1'000'000 - 59)));
  const auto plan = tarn::store::summaryPlan(scope, Instant(std::chrono::seconds(999'000)),
                                             Instant(std::chrono::seconds(1'000'100)),
                                             LoadZone("UTC"), Interval::kHour, now);
  EXPECT_TRUE(plan.exceptions);
  EXPECT_TRUE(plan.tail);
  // Counting stops where reading single chunks begins. The end is exclusive and the start
  // inclusive, so a chunk exactly on the horizon is taken once. The end of the request, 13:48:20Z,
  // must therefore be missing from the aggregates.
  EXPECT_NE(plan.aggregates.text.find("time < '1970-01-12T13:45:41Z'"), std::string::npos);
  EXPECT_EQ(plan.aggregates.text.find("1970-01-12T13:48:20Z"), std::string::npos);
  EXPECT_NE(plan.details.text.find("SELECT *::field FROM \"jobs\" WHERE time >= "
                                   "'1970-01-12T13:45:41Z' AND time < '1970-01-12T13:48:20Z'"),
            std::string::npos);
}

}  // namespace
