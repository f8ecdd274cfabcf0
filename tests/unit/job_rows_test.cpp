#include "store/job_rows.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "answer_test_support.h"

namespace tarn::store {
namespace {

using models::Job;
using testing::Answer;
using testing::Fold;
using testing::OneSeries;
using testing::SameJob;
using testing::Show;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Decodes an answer body the way the job query does.
util::Result<std::vector<Job>> DecodeJobs(std::string_view body, unsigned status = 200,
                                          testing::Forms forms = {}) {
  std::vector<Job> jobs;
  JobDecoder decoder([&jobs](const Job& job) { jobs.push_back(job); });
  auto st = Fold(Answer(body, status), decoder, forms);
  if (!st) return util::Fail(st.error());
  return jobs;
}

// ---------------------------------------------------------------------------------------------
// Rows

TEST(JobRowsTest, CellsToMembers) {
  const std::string columns =
      R"(["time","codec","id","length","location","objid","poolid","realmid","size","stream"])";
  struct Case {
    std::string row;
    Job want;
    testing::Forms forms = {};
  };
  const Case cases[] = {
      {R"(["2024-05-01T10:00:00.999Z",7,"i1",4,"cloud","cam1","p1","r1",1048576,"10"])",
       {"cam1", "r1", 10, 7, 1714557600, 4, 1048576, "cloud"}},
      {R"(["2024-05-01T12:00:00+02:00","7","x","4","local","c\"\u00e9","p1","r1","2048","-1"])",
       {"c\"\xC3\xA9", "r1", -1, 7, 1714557600, 4, 2048, "local"}},
      // Nothing converts: every member stays at zero, and the row is still returned.
      // 2e3: MessagePack holds 2000.
      {R"(["1714557600",1.5,null,2e3,null,null,null,null,"12 ","abc"])", {}, testing::kNumberTexts},
      {R"([null,true,"i",false,1,2,"p",3,null,7])", {}},
      {R"(["2024-05-01T10:00:00Z",1,"i",1,"cloud","c","p","r",1.5,"99999999999999999999"])",
       {"c", "r", kMax, 1, 1714557600, 1, 0, "cloud"}},
      {R"(["2024-05-01T10:00:00Z",1,"i",1,"cloud","c","p","r",{"a":[1]},"-99999999999999999999"])",
       {"c", "r", kMin, 1, 1714557600, 1, 0, "cloud"}},
      // Cells past the last column are not read, whatever they hold.
      {R"(["2024-05-01T10:00:00Z",1,"i",1,"cloud","c","p","r",5,"+2",{"x":[]},"more"])",
       {"c", "r", 2, 1, 1714557600, 1, 5, "cloud"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    auto got = DecodeJobs(OneSeries(columns, "[" + c.row + "]"), 200, c.forms);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_TRUE(SameJob(got->front(), c.want)) << Show(got->front());
  }
}

// The job query's own form: integer nanosecond times, and no "objid" column (every row is of the
// asked object).
TEST(JobRowsTest, EpochTimesAndTheAskedObject) {
  struct Case {
    std::string columns;
    std::string row;
    int64_t timestamp;
    std::string objID;
    testing::Forms forms = {};
  };
  const Case cases[] = {
      {R"(["time","size"])", "[1714557600999999999,1]", 1714557600, "asked"},
      {R"(["time","size"])", "[1714557600000000000,1]", 1714557600, "asked"},
      // Rounded down, as dropping the fraction of 1969-12-31T23:59:58.5Z does.
      {R"(["time","size"])", "[-1500000000,1]", -2, "asked"},
      {R"(["time","size"])", "[-1,1]", -1, "asked"},
      {R"(["time","size"])", "[-1000000000,1]", -1, "asked"},
      {R"(["time","size"])", "[-9223372036854775808,1]", -9223372037, "asked"},
      // MessagePack holds 1500000000.
      {R"(["time","size"])", "[1.5e9,1]", 0, "asked", testing::kNumberTexts},
      {R"(["time","size"])", R"(["2024-05-01T10:00:00.5Z",1])", 1714557600, "asked"},
      // Times of eight digits and around them.
      {R"(["time","size"])", "[99999999999999999,1]", 99999999, "asked"},
      {R"(["time","size"])", "[100000000000000000,1]", 100000000, "asked"},
      {R"(["time","size"])", "[-12345678912345678,1]", -12345679, "asked"},
      {R"(["time","size"])", "[9223372036854775807,1]", 9223372036, "asked"},
      // An "objid" column, when there is one, is read as it stands.
      {R"(["time","objid"])", R"([0,"other"])", 0, "other"},
      {R"(["time","objid"])", "[0,null]", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns + " " + c.row);
    std::vector<Job> jobs;
    JobDecoder decoder([&jobs](const Job& job) { jobs.push_back(job); }, "asked");
    auto st = Fold(Answer(OneSeries(c.columns, "[" + c.row + "," + c.row + "]")), decoder, c.forms);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    ASSERT_EQ(jobs.size(), 2u);
    for (const Job& job : jobs) {
      EXPECT_EQ(job.Timestamp, c.timestamp);
      EXPECT_EQ(job.ObjID, c.objID);
    }
  }
}

// Integer cells of every length: whole within the range, clamped to its nearest limit outside it.
TEST(JobRowsTest, IntegerSizes) {
  struct Case {
    std::string cell;
    int64_t size;
    // The texts InfluxDB never writes: MessagePack holds the integer or the float64 they read as.
    testing::Forms forms = {};
  };
  const Case cases[] = {
      {"0", 0},
      {"-0", 0, testing::kNumberTexts},
      {"7", 7},
      {"42", 42},
      {"1234567", 1234567},
      {"-7654321", -7654321},
      {"12345678", 12345678},
      {"123456789", 123456789},
      {"-123456789", -123456789},
      {"1234567812345678", 1234567812345678},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin, testing::kNumberTexts},
      {"18446744073709551616", kMax, testing::kNumberTexts},
      {"-123456781234567812345678", kMin, testing::kNumberTexts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    // Twice: a cell with the rest of the answer after it and one near the answer's end.
    auto got = DecodeJobs(
        OneSeries(R"(["time","size"])", "[[0," + c.cell + "],[0," + c.cell + "]]"), 200, c.forms);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ(got->front().Size, c.size);
    EXPECT_EQ(got->back().Size, c.size);
  }
}

TEST(JobRowsTest, ColumnNames) {
  struct Case {
    std::string columns;
    std::string row;
    Job want;
  };
  const Case cases[] = {
      // Names match exactly, letter case included.
      {R"(["Size","OBJID","size"])", R"([1,"c",2])", {.Size = 2}},
      // A name given twice takes the later cell.
      {R"(["size","objid","size","objid"])", R"([1,"a",2,"b"])", {.ObjID = "b", .Size = 2}},
      {R"(["size","size"])", R"([1,null])", {}},
      // Unknown columns need no cells of their own.
      {R"(["objid","poolid","id"])", R"(["c"])", {.ObjID = "c"}},
      {R"([])", R"([1,2])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns);
    auto got = DecodeJobs(OneSeries(c.columns, "[" + c.row + "]"));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_TRUE(SameJob(got->front(), c.want)) << Show(got->front());
  }
}

TEST(JobRowsTest, RowsInAnswerOrder) {
  // Two statement results, the first with two series; one series lists its rows before its
  // columns, one is null, one has no rows.
  const std::string body = R"({"results":[
    {"statement_id":0,"series":[
      {"name":"jobs","columns":["objid","size"],"values":[["a",1],["a",2]]},
      {"values":[[3,"b"]],"name":"jobs","columns":["size","objid"]},
      null,
      {"name":"jobs","columns":["objid"],"values":null}]},
    {"statement_id":1,"series":[{"name":"jobs","columns":["objid","size"],"values":[["c",4]]}]},
    {"statement_id":2}
  ]})";
  auto got = DecodeJobs(body);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  std::vector<std::string> order;
  for (const Job& j : *got) order.push_back(j.ObjID + std::to_string(j.Size));
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "a2", "b3", "c4"}));
}

TEST(JobRowsTest, EmptyAnswers) {
  const char* bodies[] = {
      R"({"results":[{"statement_id":0}]})",
      R"({"results":[]})",
      R"({"results":null})",
      R"({})",
      "null",
      R"({"results":[{"statement_id":0,"series":[]}]})",
      R"({"results":[{"statement_id":0,"series":[{"name":"jobs","columns":["objid"],"values":[]}]}]})",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    auto got = DecodeJobs(body);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_TRUE(got->empty());
  }
}

TEST(JobRowsTest, RowWithoutACellForAKnownColumnFails) {
  struct Case {
    std::string rows;
    std::string message;
  };
  const Case cases[] = {
      {R"([["c","r",1,"cloud"],["c","r"]])",
       "decode job records: row 2 of series 1 has 2 cells for 4 columns"},
      {R"([null])", "decode job records: row 1 of series 1 has 0 cells for 4 columns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    auto got = DecodeJobs(OneSeries(R"(["objid","realmid","size","location"])", c.rows));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.message);
  }
  // A short row fails even when the answer's status would fail on its own later.
  auto both = DecodeJobs(OneSeries(R"(["objid"])", "[[]]"), 404);
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().Message(), "execute influxdb query: received status code 404 from server")
      << "the answer's own failure comes first";
}

// A usage answer with its rows given twice around the columns sums them once.
TEST(UsageRowsTest, RowsCountOnce) {
  models::Usage usage = models::NewUsage();
  UsageDecoder decoder(usage);
  const std::string body =
      R"({"results":[{"statement_id":0,"series":[{"name":"jobs","tags":{"poolid":"p"},)"
      R"("values":[["1970-01-01T00:00:00Z",5242880]],"columns":["time","total"],)"
      R"("values":[["1970-01-01T00:00:00Z",6291456]]}]}]})";
  auto st = Fold(Answer(body), decoder);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  usage.ToMebibytes();
  std::string encoded;
  models::EncodeJSON(usage, encoded);
  EXPECT_EQ(encoded, R"({"totalUsage":6,"poolUsage":{"p":6}})");
}

}  // namespace
}  // namespace tarn::store
