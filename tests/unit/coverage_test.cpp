/*
 * Checks the records that hold chunk times per stream, their JSON text, the parsers for a stream
 * list and a number of hours, and the age rule for zero-size jobs. The parsers and the age rule
 * run over tables of inputs and wanted results. The record tests create a record, fill it through
 * AddChunk or an appender, sort it where order matters, and compare the text from Json with an
 * exact string. Json runs both encoders on each record it is given, so a test that compares text
 * also checks the consuming encoder and the memory it releases.
 */
#include "models/coverage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tarn::models::ChunkEx;
using tarn::models::Coverage;
using tarn::models::CoverageAppender;
using tarn::models::CoverageX;
using tarn::models::CoverageXAppender;
using tarn::models::EncodeJSON;
using tarn::models::NewCoverage;
using tarn::models::NewCoverageX;
using tarn::models::ParseStreamList;
using tarn::models::ParseTTLHours;
using tarn::models::ZeroSizeExpired;

// Every list of a record, in order, for checking that the consuming encoder freed them all.
std::size_t Held(const Coverage& r) {
  std::size_t n = 0;
  for (const auto* objects : {&r.Coverage, &r.Partial}) {
    for (const auto& [obj, streams] : *objects) {
      // Capacity is summed, not size: a vector that was only cleared has size 0 but still owns its
      // buffer, and a sum of sizes would miss it.
      for (const auto& [stream, times] : streams) n += times.capacity();
    }
  }
  return n;
}
// The same sum for the record keyed by stream and then location, which has a single map to walk.
std::size_t Held(const CoverageX& r) {
  std::size_t n = 0;
  for (const auto& [stream, locations] : r.Coverage) {
    for (const auto& [location, chunks] : locations) n += chunks.capacity();
  }
  return n;
}

// The answer text of `r`; the encoder that gives the record up writes the same text and leaves
// no list holding memory.
template <class Record>
std::string Json(const Record& r) {
  std::string out;
  EncodeJSON(r, out);
  // The record is const, and moving a const object cannot bind to an rvalue parameter, so a copy
  // is made for the consuming encoder to empty. The caller's record stays as it was.
  Record copy = r;
  std::string consumed;
  EncodeJSON(std::move(copy), consumed);
  EXPECT_EQ(consumed, out);
  EXPECT_EQ(Held(copy), 0u);  // NOLINT(bugprone-use-after-move): the lists are left empty
  return out;
}

// The results are those of removing the brackets, splitting at commas and keeping a piece only
// when it equals a known id character for character. "[[2]],]0[" becomes "2,0" and gives "2" and
// "0"; "02", "+1" and " 1" equal no id and are dropped without an error. Duplicates stay.
TEST(ParseStreamListTest, KeepsKnownIdsInOrder) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"[0,2]", {"0", "2"}},
      {"0,2", {"0", "2"}},
      {"[10,1]", {"10", "1"}},
      {"-1", {}},
      {"[-1,1]", {"1"}},
      {"[]", {}},
      {"abc", {}},
      {"[a,b]", {}},
      {"0, 1", {"0"}},  // a blank before an id drops it
      {" 0,1 ", {}},
      {"1,1", {"1", "1"}},
      {"[[2]],]0[", {"2", "0"}},  // brackets are removed wherever they stand
      {"0,,2,", {"0", "2"}},
      {"3,20,02,+1,00", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("streams=" + c.in);
    EXPECT_EQ(ParseStreamList(c.in), c.want);
  }
}

// A failure is the conversion error as it is, the report's answer included: its own text, no
// context, no stack.
TEST(ParseTTLHoursTest, DecimalIntegersOnly) {
  const std::string syntax = " is not a decimal integer";
  const std::string range = " is out of the 64-bit range";
  struct Case {
    std::string in;
    int64_t want;
    std::string error;  // empty: converts to `want`
  };
  // Both 64-bit limits convert, and the next integer beyond either one is a range error, not a
  // wrapped or clamped value. Text that is not wholly an optional sign and digits is a syntax
  // error, which covers blanks on either side, a lone sign and the empty text. The message quotes
  // the input unchanged.
  const Case cases[] = {
      {"72", 72, ""},
      {"+72", 72, ""},
      {"-5", -5, ""},
      {"0007", 7, ""},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), ""},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), ""},
      {"9223372036854775808", 0, R"(ttlHrs "9223372036854775808")" + range},
      {"-9223372036854775809", 0, R"(ttlHrs "-9223372036854775809")" + range},
      {"99999999999999999999999", 0, R"(ttlHrs "99999999999999999999999")" + range},
      {"", 0, R"(ttlHrs "")" + syntax},
      {"+", 0, R"(ttlHrs "+")" + syntax},
      {" 72", 0, R"(ttlHrs " 72")" + syntax},
      {"72 ", 0, R"(ttlHrs "72 ")" + syntax},
      {"7.5", 0, R"(ttlHrs "7.5")" + syntax},
      {"1e3", 0, R"(ttlHrs "1e3")" + syntax},
      {"0x10", 0, R"(ttlHrs "0x10")" + syntax},
      {"abc", 0, R"(ttlHrs "abc")" + syntax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("ttlHrs=" + c.in);
    auto got = ParseTTLHours(c.in);
    // This has to be an ASSERT: the lines below read the value or the error according to the
    // wanted outcome, and reading the one that is not there is invalid.
    ASSERT_EQ(got.has_value(), c.error.empty());
    if (c.error.empty()) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().Message(), c.error);
      EXPECT_EQ(got.error().Detailed(), c.error);
    }
  }
}

// The limit is exclusive and finer than a second: an age of exactly 60 s is not expired, but 60 s
// and 1 ns is. The 1 ns case compiles only where the system clock ticks in nanoseconds, because a
// coarser time_point does not accept the sum implicitly.
TEST(ZeroSizeExpiredTest, StrictlyMoreThanSixtySeconds) {
  const int64_t ts = 1700000000;
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(ts));
  struct Case {
    std::chrono::system_clock::time_point now;
    int64_t ts;
    bool want;
  };
  // The two int64 limits as ts guard against overflow: now minus the minimum does not fit in 64
  // bits, nor does either limit converted to nanoseconds. In the last rows the ages are 60, 61,
  // 60.5 and 59.5 s, so only the middle two are expired. Rounding -89.5 s toward zero would give
  // -89, which is 60 whole seconds after -149 and could turn the last row into true.
  const Case cases[] = {
      {at + 30s, ts, false},
      {at + 60s, ts, false},
      {at + 60s + 1ns, ts, true},
      {at + 60s + 500ms, ts, true},
      {at + 61s, ts, true},
      {at, ts, false},
      {at - 3600s, ts, false},  // a job in the future
      {at, std::numeric_limits<int64_t>::min(), true},
      {at, std::numeric_limits<int64_t>::max(), false},
      // Before 1970 the whole second is the one below: -89.5 s is 0.5 s after -90 s.
      {std::chrono::system_clock::time_point(-90s), -150, false},
      {std::chrono::system_clock::time_point(-90s), -151, true},
      {std::chrono::system_clock::time_point(-89500ms), -150, true},
      {std::chrono::system_clock::time_point(-89500ms), -149, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.ts) + " at " + std::to_string(c.now.time_since_epoch().count()));
    EXPECT_EQ(ZeroSizeExpired(c.ts, c.now), c.want);
  }
}

TEST(CoverageTest, WorkedShapeWithStandardStreams) {
  // The handler's steps for two complete chunks of stream 0 and one partial of stream 1, on an
  // object whose last bucket keeps 72 hours.
  Coverage answer = NewCoverage({"cam"});
  answer.TTLHours["cam"] = 72;
  CoverageAppender add(answer, "cam");
  // The last argument chooses the map: false puts the time under "coverage", true under
  // "partial_coverage".
  add.Add(0, 1700000010, false);
  add.Add(1, 1700000005, true);
  add.Add(0, 1700000000, false);  // query order is kept, not sorted
  for (auto s : tarn::models::StreamIDsStr) {
    // try_emplace leaves an existing key alone, so the lists filled above survive and only the
    // absent streams get an empty one. Assigning an empty list here would wipe the times just
    // added.
    answer.Coverage["cam"].try_emplace(std::string(s));
    answer.Partial["cam"].try_emplace(std::string(s));
  }
  EXPECT_EQ(Json(answer),
            R"({"error":"","code":200,)"
            R"("coverage":{"cam":{"0":[1700000010,1700000000],"1":[],"10":[],"2":[]}},)"
            R"("ttl_hours":{"cam":72},)"
            R"("partial_coverage":{"cam":{"0":[],"1":[1700000005],"10":[],"2":[]}}})");
}

TEST(CoverageTest, NewRecordAndEmptyMaps) {
  EXPECT_EQ(Json(NewCoverage({})),
            R"({"error":"","code":200,"coverage":{},"ttl_hours":{},"partial_coverage":{}})");
  EXPECT_EQ(Json(NewCoverage({"b", "a<&>"})),
            R"({"error":"","code":200,"coverage":{"a\u003c\u0026\u003e":{},"b":{}},)"
            R"("ttl_hours":{},"partial_coverage":{"a\u003c\u0026\u003e":{},"b":{}}})");
}

// Keys compare as text, so "10" and "20" come before "2" and "3" respectively only where the bytes
// say so: the order is 0, 1, 10, 2, 20, 3. AddChunk takes any of these stream numbers, including 3
// and 20, which ParseStreamList drops.
TEST(CoverageTest, StreamKeysAreDecimalAndSortedByBytes) {
  Coverage c = NewCoverage({"o"});
  for (int64_t s : {int64_t{20}, int64_t{3}, int64_t{10}, int64_t{0}, int64_t{2}, int64_t{1},
                    std::numeric_limits<int64_t>::max()}) {
    c.AddChunk("o", s, s, false);
  }
  EXPECT_EQ(Json(c), R"({"error":"","code":200,"coverage":{"o":{"0":[0],"1":[1],"10":[10],"2":[2],)"
                     R"("20":[20],"3":[3],"9223372036854775807":[9223372036854775807]}},)"
                     R"("ttl_hours":{},"partial_coverage":{"o":{}}})");
}

// The appenders the reports use give exactly the records AddChunk gives, also past the lists
// they remember and with lists they did not make.
TEST(CoverageTest, AppendersAddAsAddChunkDoes) {
  struct Chunk {
    int64_t stream;
    std::string location;
    int64_t start, size;
  };
  std::vector<Chunk> chunks;
  for (int64_t i = 0; i < 200; ++i) {
    // Streams run from -1 to 21, 23 different lists to switch between, and the location cycles
    // through "cloud", "local" and the empty name. Sizes run from -1 to 3; a negative one marks
    // the chunk as partial for the first record type, which happens for each i divisible by 5.
    chunks.push_back(
        {i % 23 - 1, i % 3 == 0 ? "cloud" : (i % 3 == 1 ? "local" : ""), 1000 - i, i % 5 - 1});
  }
  Coverage byKeys = NewCoverage({"o"});
  Coverage appended = NewCoverage({"o"});
  appended.AddChunk("o", 0, 7, false);  // a list the appender did not make
  byKeys.AddChunk("o", 0, 7, false);
  CoverageAppender add(appended, "o");
  CoverageX xByKeys = NewCoverageX("o", "-1", "");
  CoverageX xAppended = NewCoverageX("o", "-1", "");
  CoverageXAppender addX(xAppended);
  for (const Chunk& c : chunks) {
    byKeys.AddChunk("o", c.stream, c.start, c.size < 0);
    add.Add(c.stream, c.start, c.size < 0);
    xByKeys.AddChunk(c.stream, c.location, c.start, c.size);
    addX.Add(c.stream, c.location, c.start, c.size);
  }
  // Comparing the JSON compares keys, list order and values at once, since all of them show in the
  // text.
  EXPECT_EQ(Json(appended), Json(byKeys));
  EXPECT_EQ(Json(xAppended), Json(xByKeys));
}

// Long lists (written a block at a time) of every digit count, both signs and both limits give
// the decimal texts std::to_string gives, in order, comma-separated.
TEST(CoverageTest, ListsOfEveryDigitCount) {
  // The minimum appears only here and is never negated below, because its negation does not fit in
  // int64_t.
  std::vector<int64_t> values = {0, std::numeric_limits<int64_t>::min(),
                                 std::numeric_limits<int64_t>::max()};
  // p takes the powers of ten from 1 to 10^17, since 10^18 is above the bound of max / 10. So 10 *
  // p - 1 reaches at most 10^18 - 1 and the last p *= 10 gives 10^18, both within range. Numbers
  // of 19 digits come from the two limits above.
  for (int64_t p = 1; p <= std::numeric_limits<int64_t>::max() / 10; p *= 10) {
    for (int64_t v : {p - 1, p, p + 1, 10 * p - 1}) {
      values.push_back(v);
      values.push_back(-v);
    }
  }
  while (values.size() < 2600) values.push_back(1700000000 + static_cast<int64_t>(values.size()));
  std::string times, chunks;
  Coverage c = NewCoverage({"o"});
  CoverageX x = NewCoverageX("o", "0", "cloud");
  for (int64_t v : values) {
    c.AddChunk("o", 0, v, false);
    x.AddChunk(0, "cloud", 1700000000, v);
    // The wanted text is built beside the record with std::to_string, independent of the encoder's
    // own number writing.
    times += (times.empty() ? "" : ",") + std::to_string(v);
    chunks += (chunks.empty() ? "" : ",") + std::string(R"({"ts":1700000000,"size":)") +
              std::to_string(v) + "}";
  }
  EXPECT_EQ(Json(c), R"({"error":"","code":200,"coverage":{"o":{"0":[)" + times +
                         R"(]}},"ttl_hours":{},"partial_coverage":{"o":{}}})");
  EXPECT_EQ(Json(x),
            R"({"error":"","code":200,"objid":"o","coverage":{"0":{"cloud":[)" + chunks + "]}}}");
}

TEST(NewCoverageXTest, PreFillsSelectedStreamsAndLocations) {
  struct Case {
    std::string stream, location, want;
  };
  // Both "-1" and the empty stream select all four standard streams, and an empty location selects
  // both "cloud" and "local". An unknown stream, "02" included, leaves the map empty, whereas an
  // unknown location such as "Cloud" still leaves its stream with no lists.
  const Case cases[] = {
      {"-1", "",
       R"({"0":{"cloud":[],"local":[]},"1":{"cloud":[],"local":[]},)"
       R"("10":{"cloud":[],"local":[]},"2":{"cloud":[],"local":[]}})"},
      {"", "",
       R"({"0":{"cloud":[],"local":[]},"1":{"cloud":[],"local":[]},)"
       R"("10":{"cloud":[],"local":[]},"2":{"cloud":[],"local":[]}})"},
      {"-1", "cloud", R"({"0":{"cloud":[]},"1":{"cloud":[]},"10":{"cloud":[]},"2":{"cloud":[]}})"},
      {"2", "local", R"({"2":{"local":[]}})"},
      {"10", "", R"({"10":{"cloud":[],"local":[]}})"},
      {"3", "", R"({})"},
      {"3", "cloud", R"({})"},
      {"02", "", R"({})"},
      {"1", "Cloud", R"({"1":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("stream=" + c.stream + " location=" + c.location);
    EXPECT_EQ(Json(NewCoverageX("cam", c.stream, c.location)),
              R"({"error":"","code":200,"objid":"cam","coverage":)" + c.want + "}");
  }
}

TEST(CoverageXTest, WorkedShapeSortedWithOtherLocations) {
  // The quote in the id must come out escaped. Stream 3, the location "nas" and the empty location
  // are not pre-filled, so AddChunk has to create them.
  CoverageX x = NewCoverageX("cam\"1", "-1", "");
  x.AddChunk(1, "cloud", 1700000020, 2048);
  x.AddChunk(1, "cloud", 1700000010, 1048576);
  x.AddChunk(3, "", 5, 0);
  x.AddChunk(0, "nas", 7, -1);
  x.AddChunk(0, "nas", 6, std::numeric_limits<int64_t>::min());
  x.Sort();
  EXPECT_EQ(Json(x),
            R"({"error":"","code":200,"objid":"cam\"1","coverage":{)"
            R"("0":{"cloud":[],"local":[],"nas":[{"ts":6,"size":-9223372036854775808},)"
            R"({"ts":7,"size":-1}]},)"
            R"("1":{"cloud":[{"ts":1700000010,"size":1048576},{"ts":1700000020,"size":2048}],)"
            R"("local":[]},)"
            R"("10":{"cloud":[],"local":[]},"2":{"cloud":[],"local":[]},)"
            R"("3":{"":[{"ts":5,"size":0}]}}})");
}

TEST(CoverageXTest, SortOrdersEveryListByTime) {
  CoverageX x = NewCoverageX("o", "-1", "");
  // 5 and -3 occur twice, so neighbours may be equal and the check below is less-or-equal. Equal
  // times carry equal sizes here, so the test says nothing about the order of ties.
  const int64_t times[] = {5, -3, 9, 5, 0, 1700000000, -3, 2};
  for (int64_t t : times) {
    x.AddChunk(0, "cloud", t, t * 10);
    x.AddChunk(2, "local", -t, t);
  }
  x.Sort();
  for (const auto& [stream, locations] : x.Coverage) {
    for (const auto& [location, chunks] : locations) {
      SCOPED_TRACE(stream + "/" + location);
      for (std::size_t i = 1; i < chunks.size(); ++i) {
        EXPECT_LE(chunks[i - 1].Unix, chunks[i].Unix);
      }
    }
  }
  const auto& cloud = x.Coverage["0"]["cloud"];
  // The order check alone would pass if entries were lost, so the count is compared as well.
  ASSERT_EQ(cloud.size(), std::size(times));
  for (const ChunkEx& c : cloud) EXPECT_EQ(c.Size, c.Unix * 10);  // entries move whole
}

}  // namespace
