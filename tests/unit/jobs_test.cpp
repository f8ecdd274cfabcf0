#include "store/jobs.h"

#include <gtest/gtest.h>
#include <simdjson.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <limits>
#include <string>
#include <vector>

#include "db_test_support.h"
#include "store/store.h"
#include "util/logging.h"
#include "util/text.h"

namespace tarn::store {
namespace {

using db::testing::FakeHttpServer;
using db::testing::RunTask;
using models::Job;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

util::Instant At(int64_t seconds) { return util::Instant(std::chrono::seconds(seconds)); }

db::InfluxResponse Answer(std::string_view body, unsigned status = 200,
                          std::string contentType = "application/json", bool version = true) {
  db::InfluxResponse r;
  r.status = status;
  r.contentType = std::move(contentType);
  r.hasVersionHeader = version;
  EXPECT_TRUE(r.body.append(body.data(), body.size()));
  return r;
}

db::InfluxResponse Copy(const db::InfluxResponse& a) {
  db::InfluxResponse r;
  r.status = a.status;
  r.contentType = a.contentType;
  r.hasVersionHeader = a.hasVersionHeader;
  EXPECT_TRUE(r.body.append(a.body.data(), a.body.size()));
  return r;
}

// What influxQuery does with an answer that arrives in pieces of `piece` bytes (0: whole).
Status FoldStreamed(db::InfluxResponse answer, AnswerVisitor& visitor, std::size_t piece) {
  AnswerStream stream(visitor);
  if (!stream.Accept(answer)) return foldInfluxAnswer(std::move(answer), visitor);
  std::string_view body = answer.body.view();
  if (piece == 0) piece = std::max<std::size_t>(body.size(), 1);
  for (std::size_t at = 0; at < body.size(); at += piece) stream.Take(body.substr(at, piece));
  return stream.Finish(answer.status);
}

// foldInfluxAnswer with `visitor`, after checking that the answer read as it arrives, in pieces
// of any size, gives the same outcome and hands over the same series and rows.
Status Fold(db::InfluxResponse answer, AnswerVisitor& visitor);

// Decodes an answer body the way the job query does.
Result<std::vector<Job>> DecodeJobs(std::string_view body, unsigned status = 200) {
  std::vector<Job> jobs;
  JobDecoder decoder([&jobs](const Job& job) { jobs.push_back(job); });
  auto st = Fold(Answer(body, status), decoder);
  if (!st) return Fail(st.error());
  return jobs;
}

// A one-series answer with the given column names and rows (JSON texts).
std::string OneSeries(std::string_view columns, std::string_view rows) {
  return R"({"results":[{"statement_id":0,"series":[{"name":"jobs","columns":)" +
         std::string(columns) + R"(,"values":)" + std::string(rows) + "}]}]}";
}

// Writes down every series head and row it is handed, as one line each.
struct Recorder : AnswerVisitor {
  std::vector<std::string> seen;
  // Also the value the decoders take from a number cell (the quick reader reads it in its own
  // pass, the general reader leaves it to them).
  bool withValues = false;

  Recorder() = default;
  explicit Recorder(bool values) : withValues(values) {}
  Status Series(const SeriesHead& s) override {
    std::string line = "series " + std::to_string(s.result) + " " + std::string(s.name) + " {";
    for (auto& [k, v] : s.tags) line += std::string(k) + "=" + std::string(v) + ";";
    line += "} [";
    for (auto c : s.columns) line += std::string(c) + ",";
    seen.push_back(line + "]");
    return {};
  }
  Status Row(std::span<const Cell> cells) override {
    std::string line = "row";
    for (const Cell& c : cells) {
      line += " " + std::to_string(int(c.kind)) + ":" + std::string(c.text);
      if (withValues && c.kind == Cell::Kind::kNumber) line += "=" + std::to_string(parseInt(c));
    }
    seen.push_back(line);
    return {};
  }
};

std::string Outcome(const Status& st) { return st ? "ok" : st.error().Message(); }

Status Fold(db::InfluxResponse answer, AnswerVisitor& visitor) {
  // The general reader's reading is the reference; the quick reader of InfluxDB's compact form
  // must give the same, whole and in pieces.
  Recorder whole(/*values=*/true);
  SetQuickAnswerReader(false);
  const std::string want = Outcome(foldInfluxAnswer(Copy(answer), whole));
  SetQuickAnswerReader(true);
  {
    Recorder quick(/*values=*/true);
    EXPECT_EQ(Outcome(foldInfluxAnswer(Copy(answer), quick)), want);
    if (want == "ok") {
      EXPECT_EQ(quick.seen, whole.seen);
    }
  }
  for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
    Recorder streamed(/*values=*/true);
    EXPECT_EQ(Outcome(FoldStreamed(Copy(answer), streamed, piece)), want);
    // Rows handed over before a failure are discarded by the caller; only a success's count.
    if (want == "ok") {
      EXPECT_EQ(streamed.seen, whole.seen);
    }
  }
  return foldInfluxAnswer(std::move(answer), visitor);
}

bool SameJob(const Job& a, const Job& b) {
  return a.ID == b.ID && a.ObjID == b.ObjID && a.RealmID == b.RealmID && a.PoolID == b.PoolID &&
         a.Stream == b.Stream && a.Codec == b.Codec && a.Timestamp == b.Timestamp &&
         a.Length == b.Length && a.Size == b.Size && a.Location == b.Location;
}

std::string Show(const Job& j) {
  return "{ID=" + j.ID + " ObjID=" + j.ObjID + " RealmID=" + j.RealmID + " PoolID=" + j.PoolID +
         " Stream=" + std::to_string(j.Stream) + " Codec=" + std::to_string(j.Codec) +
         " Timestamp=" + std::to_string(j.Timestamp) + " Length=" + std::to_string(j.Length) +
         " Size=" + std::to_string(j.Size) + " Location=" + j.Location + "}";
}

// ---------------------------------------------------------------------------------------------
// The statement

TEST(JobsStatementTest, ConditionsAndParameters) {
  struct Case {
    std::vector<std::string> streams;
    std::string location;
    std::string tail;  // the statement after the object condition
    InfluxParams params;
  };
  const std::string head =
      "SELECT *::field, \"location\", \"stream\" FROM \"jobs\" WHERE time >= "
      "'2024-05-01T10:00:00Z' AND time < "
      "'2024-05-02T00:00:59Z' AND \"objid\" = $objid";
  const Case cases[] = {
      {{}, "", "", {{"objid", "cam 'x\""}}},
      {{"1"}, "", " AND \"stream\" = $stream", {{"objid", "cam 'x\""}, {"stream", "1"}}},
      {{"7; DROP"},
       "",
       " AND \"stream\" = $stream",
       {{"objid", "cam 'x\""}, {"stream", "7; DROP"}}},
      {{},
       "cloud",
       " AND \"location\" = $location",
       {{"objid", "cam 'x\""}, {"location", "cloud"}}},
      {{"0", "2"},
       "local",
       " AND \"location\" = $location AND \"stream\" =~ /^(0|2)$/",
       {{"objid", "cam 'x\""}, {"location", "local"}}},
      {{"10", "1", "0", "2", "-1"},
       "",
       " AND \"stream\" =~ /^(10|1|0|2|-1)$/",
       {{"objid", "cam 'x\""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    auto got = jobsStatement("cam 'x\"", At(1714557600), At(1714608059), c.streams, c.location);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->text, head + c.tail);
    EXPECT_EQ(got->params, c.params);
  }
}

TEST(JobsStatementTest, BoundsOutsideInfluxTimesAreMovedToItsLimits) {
  const struct {
    int64_t start, end;
    std::string_view bounds;
  } cases[] = {
      {0, 9999999999, "time >= '1970-01-01T00:00:00Z' AND time < '2262-04-11T23:47:16Z'"},
      {-9223372037, 9223372036, "time >= '1677-09-21T00:12:44Z' AND time < '2262-04-11T23:47:16Z'"},
      {-(int64_t{1} << 62), int64_t{1} << 62,
       "time >= '1677-09-21T00:12:44Z' AND time < '2262-04-11T23:47:16Z'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bounds);
    auto got = jobsStatement("cam", At(c.start), At(c.end), {}, "");
    ASSERT_TRUE(got.has_value());
    EXPECT_NE(got->text.find(c.bounds), std::string::npos) << got->text;
  }
}

TEST(JobsStatementTest, AlternationTakesOnlyKnownStreamIDs) {
  const std::vector<std::vector<std::string>> refused = {
      {"0", "3"}, {"0", "2)|.*|(0"}, {"0", ""}, {"1", "01"}};
  for (const auto& streams : refused) {
    SCOPED_TRACE(streams[1]);
    auto got = jobsStatement("cam", At(0), At(1), streams, "");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(),
              "job query: stream id " + util::Quote(streams[1]) + " is not a known stream id");
  }
}

TEST(JobsStatementTest, ParamsJson) {
  EXPECT_EQ(influxParamsJson({}), "{}");
  EXPECT_EQ(influxParamsJson({{"objid", "a\"b\\c<&>"}, {"location", "cloud"}}),
            R"({"location":"cloud","objid":"a\"b\\c\u003c\u0026\u003e"})");
}

// ---------------------------------------------------------------------------------------------
// Cells

TEST(JobsParseIntTest, Cells) {
  using K = Cell::Kind;
  struct Case {
    Cell cell;
    int64_t want;
  };
  const Case cases[] = {
      {{K::kNumber, "1048576"}, 1048576},
      {{K::kNumber, "-42"}, -42},
      {{K::kNumber, "0"}, 0},
      {{K::kNumber, "9223372036854775807"}, kMax},
      {{K::kNumber, "9223372036854775808"}, kMax},
      {{K::kNumber, "123456789012345678901234567890"}, kMax},
      {{K::kNumber, "-9223372036854775808"}, kMin},
      {{K::kNumber, "-9223372036854775809"}, kMin},
      {{K::kNumber, "1.5"}, 0},
      {{K::kNumber, "100.0"}, 0},
      {{K::kNumber, "2e3"}, 0},
      {{K::kString, "2048"}, 2048},
      {{K::kString, "+7"}, 7},
      {{K::kString, "-7"}, -7},
      {{K::kString, "007"}, 7},
      {{K::kString, "9223372036854775807"}, kMax},
      {{K::kString, "-9223372036854775808"}, kMin},
      {{K::kString, "9223372036854775808"}, 0},
      {{K::kString, "-9223372036854775809"}, 0},
      {{K::kString, "12 "}, 0},
      {{K::kString, " 12"}, 0},
      {{K::kString, ""}, 0},
      {{K::kString, "+"}, 0},
      {{K::kString, "1.5"}, 0},
      {{K::kString, "1e3"}, 0},
      {{K::kString, "0x10"}, 0},
      {{K::kString, "abc"}, 0},
      {{K::kNull, ""}, 0},
      {{K::kTrue, ""}, 0},
      {{K::kFalse, ""}, 0},
      {{K::kOther, ""}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cell.text) + " kind " + std::to_string(int(c.cell.kind)));
    EXPECT_EQ(parseInt(c.cell), c.want);
    EXPECT_EQ(parseInt64(c.cell), c.want);
  }
}

// ---------------------------------------------------------------------------------------------
// Rows

TEST(JobsRowTest, CellsToMembers) {
  const std::string columns =
      R"(["time","codec","id","length","location","objid","poolid","realmid","size","stream"])";
  struct Case {
    std::string row;
    Job want;
  };
  const Case cases[] = {
      {R"(["2024-05-01T10:00:00.999Z",7,"i1",4,"cloud","cam1","p1","r1",1048576,"10"])",
       {"", "cam1", "r1", "", 10, 7, 1714557600, 4, 1048576, "cloud"}},
      {R"(["2024-05-01T12:00:00+02:00","7","x","4","local","c\"\u00e9","p1","r1","2048","-1"])",
       {"", "c\"\xC3\xA9", "r1", "", -1, 7, 1714557600, 4, 2048, "local"}},
      // Nothing converts: every member stays at zero, and the row is still returned.
      {R"(["1714557600",1.5,null,2e3,null,null,null,null,"12 ","abc"])", {}},
      {R"([null,true,"i",false,1,2,"p",3,null,7])", {}},
      {R"(["2024-05-01T10:00:00Z",1,"i",1,"cloud","c","p","r",1.5,"99999999999999999999"])",
       {"", "c", "r", "", kMax, 1, 1714557600, 1, 0, "cloud"}},
      {R"(["2024-05-01T10:00:00Z",1,"i",1,"cloud","c","p","r",{"a":[1]},"-99999999999999999999"])",
       {"", "c", "r", "", kMin, 1, 1714557600, 1, 0, "cloud"}},
      // Cells past the last column are not read, whatever they hold.
      {R"(["2024-05-01T10:00:00Z",1,"i",1,"cloud","c","p","r",5,"+2",{"x":[]},"more"])",
       {"", "c", "r", "", 2, 1, 1714557600, 1, 5, "cloud"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    auto got = DecodeJobs(OneSeries(columns, "[" + c.row + "]"));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_TRUE(SameJob(got->front(), c.want)) << Show(got->front());
  }
}

// The job query's own form: integer nanosecond times, and no "objid" column (every row is of the
// asked object).
TEST(JobsRowTest, EpochTimesAndTheAskedObject) {
  struct Case {
    std::string columns;
    std::string row;
    int64_t timestamp;
    std::string objID;
  };
  const Case cases[] = {
      {R"(["time","size"])", "[1714557600999999999,1]", 1714557600, "asked"},
      {R"(["time","size"])", "[1714557600000000000,1]", 1714557600, "asked"},
      // Rounded down, as dropping the fraction of 1969-12-31T23:59:58.5Z does.
      {R"(["time","size"])", "[-1500000000,1]", -2, "asked"},
      {R"(["time","size"])", "[-1,1]", -1, "asked"},
      {R"(["time","size"])", "[-1000000000,1]", -1, "asked"},
      {R"(["time","size"])", "[-9223372036854775808,1]", -9223372037, "asked"},
      {R"(["time","size"])", "[1.5e9,1]", 0, "asked"},
      {R"(["time","size"])", R"(["2024-05-01T10:00:00.5Z",1])", 1714557600, "asked"},
      // Times of eight digits and around them, read eight at a time by the quick reader.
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
    auto st = Fold(Answer(OneSeries(c.columns, "[" + c.row + "," + c.row + "]")), decoder);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    ASSERT_EQ(jobs.size(), 2u);
    for (const Job& job : jobs) {
      EXPECT_EQ(job.Timestamp, c.timestamp);
      EXPECT_EQ(job.ObjID, c.objID);
    }
  }
}

// Integer cells of every length: whole within the range, clamped to its nearest limit outside it.
TEST(JobsRowTest, IntegerSizes) {
  struct Case {
    std::string cell;
    int64_t size;
  };
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"7", 7},
      {"12345678", 12345678},
      {"-123456789", -123456789},
      {"1234567812345678", 1234567812345678},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"18446744073709551616", kMax},
      {"-123456781234567812345678", kMin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    auto got = DecodeJobs(OneSeries(R"(["time","size"])", "[[0," + c.cell + "]]"));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front().Size, c.size);
  }
}

TEST(JobsRowTest, ColumnNames) {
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

TEST(JobsRowTest, RowsInAnswerOrder) {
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

TEST(JobsRowTest, EmptyAnswers) {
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

TEST(JobsRowTest, RowWithoutACellForAKnownColumnFails) {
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

// ---------------------------------------------------------------------------------------------
// The answer as a whole: folding of error texts and the failures before decoding

TEST(JobsFoldTest, Answers) {
  struct Case {
    std::string name;
    db::InfluxResponse answer;
    std::string message;  // empty: success
  };
  const std::string rows = OneSeries(R"(["objid"])", R"([["a"]])");
  std::vector<Case> cases;
  auto add = [&cases](std::string name, db::InfluxResponse answer, std::string message) {
    cases.push_back({std::move(name), std::move(answer), std::move(message)});
  };
  add("rows", Answer(rows), "");
  add("charset parameter", Answer(rows, 200, "Application/JSON; charset=utf-8"), "");
  add("top-level error", Answer(R"({"error":"timeout"})"), "query failed: timeout");
  add("top-level after results",
      Answer(R"({"results":[{"statement_id":0,"error":"second"}],"error":"first"})"),
      "query failed: first");
  add("statement error after rows of an earlier statement",
      Answer(R"({"results":[{"statement_id":0,"series":[{"columns":["objid"],"values":[["a"]]}]},)"
             R"({"statement_id":1,"error":""},{"statement_id":2,"error":"database not found"},)"
             R"({"statement_id":3,"error":"later"}]})"),
      "query failed: database not found");
  add("statement error before its series",
      Answer(R"({"results":[{"error":"e","series":[{"columns":["objid"],"values":[["a"]]}]}]})"),
      "query failed: e");
  add("error text with a non-200 status", Answer(R"({"error":"bad query"})", 400),
      "query failed: bad query");
  add("non-200 without error text", Answer(R"({"results":[]})", 404),
      "execute influxdb query: received status code 404 from server");
  add("non-200 empty body", Answer("", 403),
      "execute influxdb query: received status code 403 from server");
  add("500 from InfluxDB itself", Answer(R"({"error":"engine failed"})", 500),
      "query failed: engine failed");
  add("intermediary 502", Answer("<h1>Bad Gateway</h1>\n", 502, "text/html", false),
      "execute influxdb query: received status code 502 from downstream server, with response "
      "body: \"<h1>Bad Gateway</h1>\\n\"");
  add("intermediary 503 without body", Answer("", 503, "application/json", false),
      "execute influxdb query: received status code 503 from downstream server");
  add("not json", Answer("<html>\x01\xff</html>", 200, "text/html; charset=utf-8"),
      "execute influxdb query: expected json response, got \"text/html\", with status: 200 and "
      "response body: \"<html>\\x01\\xff</html>\"");
  add("no content type", Answer("{}", 200, ""),
      "execute influxdb query: expected json response, got \"\", with status: 200 and "
      "response body: \"{}\"");
  add("not json, empty", Answer("", 401, "text/plain"),
      "execute influxdb query: expected json response, got empty body, with status: 401");
  add("not json, long", Answer(std::string(2000, 'x'), 200, "text/plain"),
      "execute influxdb query: expected json response, got \"text/plain\", with status: 200 and "
      "response body: \"" +
          std::string(1024, 'x') + "\"");
  add("empty 200", Answer(""),
      "execute influxdb query: unable to decode json: received status code 200 err: empty body");
  add("truncated", Answer(R"({"results":[{"statement_id":0,"series":[)"),
      "execute influxdb query: unable to decode json: received status code 200 err: " +
          std::string(simdjson::error_message(simdjson::INCOMPLETE_ARRAY_OR_OBJECT)));
  add("broken 404", Answer("{", 404),
      "execute influxdb query: unable to decode json: received status code 404 err: " +
          std::string(simdjson::error_message(simdjson::INCOMPLETE_ARRAY_OR_OBJECT)));
  add("results of the wrong type", Answer(R"({"results":"none"})"),
      "execute influxdb query: unable to decode json: received status code 200 err: results: "
      "expected an array, got string");
  add("error of the wrong type", Answer(R"({"error":1})"),
      "execute influxdb query: unable to decode json: received status code 200 err: error: "
      "expected a string, got number");
  add("columns of the wrong type", Answer(OneSeries(R"(["objid",1])", "[]")),
      "execute influxdb query: unable to decode json: received status code 200 err: "
      "series.columns: expected strings, got number");
  add("row of the wrong type", Answer(OneSeries(R"(["objid"])", R"(["a"])")),
      "execute influxdb query: unable to decode json: received status code 200 err: "
      "series.values: expected arrays, got string");
  add("bad number", Answer(OneSeries(R"(["size"])", "[[01]]")),
      "execute influxdb query: unable to decode json: received status code 200 err: " +
          std::string(simdjson::error_message(simdjson::NUMBER_ERROR)));
  add("bad literal", Answer(OneSeries(R"(["size"])", "[[nul]]")),
      "execute influxdb query: unable to decode json: received status code 200 err: " +
          std::string(simdjson::error_message(simdjson::N_ATOM_ERROR)));
  add("array answer", Answer("[]"),
      "execute influxdb query: unable to decode json: received status code 200 err: answer: "
      "expected an object, got array");
  add("data after the answer", Answer(R"({"results":[]} 1)"),
      "execute influxdb query: unable to decode json: received status code 200 err: " +
          std::string(simdjson::error_message(simdjson::INCOMPLETE_ARRAY_OR_OBJECT)));
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobDecoder decoder([](const Job&) {});
    auto got = Fold(std::move(c.answer), decoder);
    if (c.message.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.message);
    }
  }
}

// What the usage report relies on: series tags, and cells as kind plus exact text.
TEST(JobsVisitorTest, SeriesHeadsAndCellsAsWritten) {
  const std::string body = R"({"results":[
    {"statement_id":0,"series":[
      {"name":"jobs","tags":{"poolid":"p\u00e91","x":null},"columns":["time","total"],
       "values":[["1970-01-01T00:00:00Z",1.50],[null,-0,"past"],[true,false],[{"a":1},[2]],["a\\b",12e3]]},
      {"name":"jobs","tags":{"poolid":""},"columns":["time","total"],"values":[]}]},
    {"statement_id":1,"series":[{"name":"other","columns":["total"],"values":[[9223372036854775808]]}]}
  ]})";
  Recorder r;
  auto st = Fold(Answer(body), r);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  const std::vector<std::string> want = {
      "series 0 jobs {poolid=p\xC3\xA9"
      "1;x=;} [time,total,]",
      "row 1:1970-01-01T00:00:00Z 2:1.50",
      "row 0: 2:-0",
      "row 3: 4:",
      "row 5: 5:",
      "row 1:a\\b 2:12e3",
      "series 0 jobs {poolid=;} [time,total,]",
      "series 1 other {} [total,]",
      "row 2:9223372036854775808",
  };
  EXPECT_EQ(r.seen, want);
}

// Members in any order, a member given twice taking its later value: every shape of the same
// series is handed over as InfluxDB's own order is, each row once.
TEST(JobsVisitorTest, MemberOrder) {
  // Answers that ran past the reader's string buffer: rows before columns, and member names
  // making up most of the answer (the second as a large answer, read by the other parser).
  const std::string overrun = R"({"results":[{"series":[{"values":[],")" + std::string(310, 'A') +
                              R"(":0,"columns":[]}]}]})";
  ASSERT_EQ(overrun.size(), 368u);
  std::string bigOverrun = R"({"results":[{"series":[{"values":[],)";
  for (int i = 0; i < 400; ++i)
    bigOverrun += "\"" + std::string(4000, 'A') + std::to_string(i) + "\":0,";
  bigOverrun += R"("columns":[]}]}]})";
  for (const std::string* body : {&overrun, static_cast<const std::string*>(&bigOverrun)}) {
    Recorder r;
    auto st = Fold(Answer(*body), r);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(r.seen, (std::vector<std::string>{"series 0  {} []"}));
  }

  const std::string name = R"("name":"jobs")";
  const std::string tags = R"("tags":{"poolid":"p1"})";
  const std::string columns = R"("columns":["time","total"])";
  const std::string values = R"("values":[["t1",1],["t2",2]])";
  auto answer = [](const std::string& series) {
    return R"({"results":[{"statement_id":0,"series":[{)" + series + "}]}]}";
  };
  auto members = [](std::initializer_list<std::string> list) {
    std::string out;
    for (const std::string& m : list) out += (out.empty() ? "" : ",") + m;
    return out;
  };
  const std::vector<std::string> want = {
      "series 0 jobs {poolid=p1;} [time,total,]",
      "row 1:t1 2:1",
      "row 1:t2 2:2",
  };
  const std::string longName(4000, 'A');
  std::string manyLongNames;
  for (int i = 0; i < 50; ++i)
    manyLongNames += "\"\\u0041" + longName + std::to_string(i) + "\":0,";
  struct Case {
    std::string name;
    std::string body;
  };
  const Case cases[] = {
      {"InfluxDB's order", answer(members({name, tags, columns, values}))},
      {"values first", answer(members({values, name, tags, columns}))},
      {"tags after values", answer(members({name, columns, values, tags}))},
      {"values between columns and name", answer(members({columns, values, tags, name}))},
      {"values twice", answer(members({name, tags, columns, R"("values":[["t0",7]])", values}))},
      {"values twice, the first not rows",
       answer(members({R"("values":"x")", name, tags, columns, values}))},
      {"values twice, the first null",
       answer(members({R"("values":null)", name, tags, columns, values}))},
      {"columns twice", answer(members({name, tags, R"("columns":["total"])", values, columns}))},
      {"tags twice", answer(members({name, R"("tags":{"poolid":"p0"})", columns, values, tags}))},
      {"names in other letter case", answer(members({R"("VALUES":[["t1",1],["t2",2]])", name, tags,
                                                     R"("Columns":["time","total"])"}))},
      {"escaped names", answer(members({R"("v\u0061lues":[["t1",1],["t2",2]])",
                                        R"("n\u0061me":"jobs")", R"("\u0074ags":{"poolid":"p1"})",
                                        R"("columns\u0000":1,"c\u006flumns":["time","total"])"}))},
      {"long escaped names before the columns",
       answer(values + "," + manyLongNames + members({name, tags, columns}))},
      {"results twice", R"({"results":[{"series":[{"columns":["x"],"values":[[1]]}]}],"results":)"
                        R"([{"statement_id":0,"series":[{)" +
                            members({name, tags, columns, values}) + "}]}]}"},
      {"series twice",
       R"({"results":[{"series":[{"columns":["x"],"values":[[1]]}],"statement_id":0,)"
       R"("series":[{)" +
           members({name, tags, columns, values}) + "}]}]}"},
      {"error given twice, the later empty",
       R"({"error":"early","results":[{"error":"e","statement_id":0,"series":[{)" +
           members({name, tags, columns, values}) + R"(}],"error":null}],"error":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.body.substr(0, 300));
    Recorder r;
    auto st = Fold(Answer(c.body), r);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(r.seen, want);
  }

  // A later error text replaces an earlier one; the first statement's error still wins over a
  // later statement's.
  const struct {
    std::string body;
    std::string message;
  } failures[] = {
      {R"({"error":"","results":[],"error":"late"})", "query failed: late"},
      {R"({"results":[{"error":"first","error":"second"},{"error":"third"}]})",
       "query failed: second"},
      {R"({"results":[{"series":[{"values":"x","columns":[]}]}]})",
       "execute influxdb query: unable to decode json: received status code 200 err: "
       "series.values: expected an array, got string"},
      {R"({"results":[{"series":[{"values":[[1]],"columns":[1]}]}]})",
       "execute influxdb query: unable to decode json: received status code 200 err: "
       "series.columns: expected strings, got number"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.body);
    Recorder fr;
    auto got = Fold(Answer(f.body), fr);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), f.message);
  }
}

// A chunked answer is a run of documents: rows come from each in order, error texts fold across
// them, and a document that fails fails the whole answer, whatever came before it.
TEST(JobsStreamTest, ChunkedAnswers) {
  auto doc = [](std::string_view rows, std::string_view extra = R"(,"partial":true)") {
    return R"({"results":[{"statement_id":0,"series":[{"name":"jobs","columns":["time","x"],)"
           R"("values":)" +
           std::string(rows) + "}]" + std::string(extra) + "}]}\n";
  };
  const std::string first = doc(R"([[1,"a{[\"}"],[2,"\\"]])");
  const std::string last = doc(R"([[3,"}]"]])", "");
  const std::vector<std::string> rows = {"series 0 jobs {} [time,x,]", "row 2:1 1:a{[\"}",
                                         "row 2:2 1:\\", "series 0 jobs {} [time,x,]",
                                         "row 2:3 1:}]"};
  const std::string statementError = R"({"results":[{"statement_id":0,"error":"boom"}]})"
                                     "\n";
  struct Case {
    std::string name;
    std::string body;
    std::string outcome;
    std::vector<std::string> seen;  // checked on success only
  };
  const std::string undecodable =
      "execute influxdb query: unable to decode json: received status "
      "code 200 err: ";
  // In InfluxDB's compact form (no escapes), read by the quick reader.
  const std::string compact = doc(R"([[1,"a{["],[2,"b"]])");
  const std::string compactLast = doc(R"([[3,null]])", "");
  const std::vector<std::string> compactRows = {"series 0 jobs {} [time,x,]", "row 2:1 1:a{[",
                                                "row 2:2 1:b", "series 0 jobs {} [time,x,]",
                                                "row 2:3 0:"};
  const Case cases[] = {
      {"compact documents", compact + compactLast, "ok", compactRows},
      {"compact documents without a newline between them",
       compact.substr(0, compact.size() - 1) + compactLast, "ok", compactRows},
      {"compact documents, the last without a newline",
       compact + compactLast.substr(0, compactLast.size() - 1), "ok", compactRows},
      {"compact, then pretty-printed",
       compact +
           "{\n\"results\": [{\"series\": [{\"name\": \"jobs\", \"columns\": [\"time\", \"x\"],\n"
           "\"values\": [[3, null]]}]}]}\n",
       "ok", compactRows},
      {"compact, cut short",
       compact + compactLast.substr(0, 30),
       undecodable + std::string(simdjson::error_message(simdjson::INCOMPLETE_ARRAY_OR_OBJECT)),
       {}},
      {"rows of every document in order", first + last, "ok", rows},
      {"documents not one per line", first + "\n \n" + last + "\n\n", "ok", rows},
      {"pretty-printed documents", "{\n \"results\": [\n]\n}\n" + first + last, "ok", rows},
      {"an error after rows", first + statementError, "query failed: boom", {}},
      {"the first error text counts",
       first + statementError + R"({"results":[{"statement_id":0,"error":"later"}]})",
       "query failed: boom",
       {}},
      {"a top-level text wins over a statement's",
       statementError + R"({"error":"top"})",
       "query failed: top",
       {}},
      {"a later null error clears nothing",
       statementError + R"({"results":[{"error":null}]})",
       "query failed: boom",
       {}},
      {"a later document that does not decode",
       first + doc(R"([[3,"x"]]])", ""),
       undecodable + std::string(simdjson::error_message(simdjson::INCOMPLETE_ARRAY_OR_OBJECT)),
       {}},
      {"a later document of the wrong shape",
       first + R"({"results":"none"})",
       undecodable + "results: expected an array, got string",
       {}},
      {"cut short in a later document",
       first + last.substr(0, 40),
       undecodable + std::string(simdjson::error_message(simdjson::INCOMPLETE_ARRAY_OR_OBJECT)),
       {}},
      {"not a document after a later one",
       first + last + "x",
       undecodable + "unexpected data after the answer",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{5}}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
      Recorder r;
      auto st = FoldStreamed(Answer(c.body), r, piece);
      EXPECT_EQ(Outcome(st), c.outcome);
      if (c.outcome == "ok") {
        EXPECT_EQ(r.seen, c.seen);
      }
    }
  }
}

// A usage answer with its rows given twice around the columns sums them once.
TEST(JobsVisitorTest, UsageRowsCountOnce) {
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

// ---------------------------------------------------------------------------------------------
// Through the client: a stand-in server for the shapes only an intermediary produces, and the
// real InfluxDB for the rest.

class JobsStoreTest : public ::testing::Test {
 protected:
  void Connect(const db::InfluxConfig& config, const std::string& url) {
    db_ = std::make_shared<db::Database>(ioc_.get_executor(), db::PostgresConfig{},
                                         db::RedisConfig{}, config);
    auto client = db::InfluxClient::Create(ioc_.get_executor(), url);
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    db_->Influx = *client;
    store_ = std::make_unique<Store>(db_, util::NewLogger());
  }
  Result<std::vector<Job>> Coverage(std::string objID, int64_t start, int64_t end,
                                    std::vector<std::string> streams = {},
                                    std::string location = "") {
    return RunTask(ioc_, store_->Jobs().Coverage(std::move(objID), At(start), At(end),
                                                 std::move(streams), std::move(location)));
  }

  asio::io_context ioc_;  // first member: outlives the clients
  std::shared_ptr<db::Database> db_;
  std::unique_ptr<Store> store_;
};

TEST_F(JobsStoreTest, IntermediaryAnswers) {
  struct Case {
    unsigned status;
    std::string body;
    std::string contentType;
    std::string message;
  };
  const Case cases[] = {
      {502, "upstream \"down\"\n", "text/plain",
       "execute influxdb query: received status code 502 from downstream server, with response "
       "body: \"upstream \\\"down\\\"\\n\""},
      {504, "", "text/plain",
       "execute influxdb query: received status code 504 from downstream server"},
      {200, "<html>login</html>", "text/html",
       "execute influxdb query: expected json response, got \"text/html\", with status: 200 and "
       "response body: \"<html>login</html>\""},
      {200, R"({"results":[{"statement_id":0,"series":[{"name":"jobs","columns":["objid"],)",
       "application/json",
       "execute influxdb query: unable to decode json: received status code 200 err: " +
           std::string(simdjson::error_message(simdjson::INCOMPLETE_ARRAY_OR_OBJECT))},
      {200, "", "application/json",
       "execute influxdb query: unable to decode json: received status code 200 err: empty body"},
      {404, R"({"results":[]})", "application/json",
       "execute influxdb query: received status code 404 from server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    FakeHttpServer server(c.status, c.body, c.contentType);
    db::InfluxConfig config;  // the database setting left at its default
    Connect(config, server.URL());
    auto got = Coverage("cam", 0, 10);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.message);
    auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].target.starts_with(
        "/query?db=tarn_db&chunked=true&chunk_size=10000&epoch=ns&params="))
        << seen[0].target;
  }
}

TEST_F(JobsStoreTest, TransportFailure) {
  const std::string port = std::to_string(db::testing::ClosedPort());
  Connect(db::InfluxConfig{}, "http://127.0.0.1:" + port);
  auto got = Coverage("cam", 0, 10);
  ASSERT_FALSE(got.has_value());
  const std::string message = got.error().Message();
  EXPECT_TRUE(
      message.starts_with("execute influxdb query: Post \"http://127.0.0.1:" + port +
                          "/query?db=tarn_db&chunked=true&chunk_size=10000&epoch=ns&params="))
      << message;
  EXPECT_TRUE(message.ends_with("\": dial tcp 127.0.0.1:" + port + ": connect: connection refused"))
      << message;
}

// Against the real InfluxDB. Each process writes points of objects of its own.
class JobsInfluxTest : public JobsStoreTest {
 protected:
  void SetUp() override {
    auto config = db::testing::InfluxFromEnv();
    if (!config) GTEST_SKIP() << db::testing::kNoStores;
    config_ = *config;
    Connect(config_, config_.URL());
    p_ = "unit-jobs-" + std::to_string(::getpid()) + "-";
  }
  void TearDown() override {
    if (p_.empty()) return;
    auto dropped = RunTask(
        ioc_, db_->Influx->Query("DROP SERIES FROM \"jobs\" WHERE \"objid\" =~ /^" + p_ + "/",
                                 config_.Database, "{}", {}, nullptr));
    EXPECT_TRUE(dropped.has_value());
  }

  // Writes line-protocol points through /write (the client has no write call).
  void Write(const std::string& lines) {
    namespace http = boost::beast::http;
    asio::io_context ioc;
    asio::ip::tcp::socket socket(ioc);
    asio::ip::tcp::resolver resolver(ioc);
    asio::connect(socket, resolver.resolve(config_.Host, std::to_string(config_.Port)));
    http::request<http::string_body> req(http::verb::post,
                                         "/write?db=" + config_.Database + "&precision=s", 11);
    req.set(http::field::host, config_.Host);
    req.body() = lines;
    req.prepare_payload();
    http::write(socket, req);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    ASSERT_EQ(res.result_int(), 204u) << res.body();
  }

  // A point of object `obj` (prefixed) at `t` with stream tag `stream` and field size `size`.
  std::string Point(const std::string& obj, const std::string& stream, const std::string& location,
                    int64_t t, int64_t size) {
    return "jobs,objid=" + p_ + obj + ",realmid=r1,poolid=p1,location=" + location +
           ",stream=" + stream + " size=" + std::to_string(size) + "i,codec=2i,length=4i " +
           std::to_string(t) + "\n";
  }

  db::InfluxConfig config_;
  std::string p_;
};

constexpr int64_t kT0 = 1714557600;  // 2024-05-01T10:00:00Z

TEST_F(JobsInfluxTest, Selection) {
  Write(Point("a", "0", "cloud", kT0, 100) + Point("a", "2", "local", kT0 + 10, 102) +
        Point("a", "20", "cloud", kT0 + 20, 120) + Point("a", "1", "cloud", kT0 + 30, 101) +
        Point("a", "10", "cloud", kT0 + 40, 110) + Point("b", "0", "cloud", kT0 + 5, 999));
  struct Case {
    std::string name;
    int64_t start, end;
    std::vector<std::string> streams;
    std::string location;
    std::vector<int64_t> sizes;  // in answer order (ascending time)
  };
  const Case cases[] = {
      {"all", kT0, kT0 + 41, {}, "", {100, 102, 120, 101, 110}},
      {"0 and 2, not 20", kT0, kT0 + 41, {"0", "2"}, "", {100, 102}},
      {"1 alone, not 10", kT0, kT0 + 41, {"1"}, "", {101}},
      {"2 alone, not 20", kT0, kT0 + 41, {"2"}, "", {102}},
      {"10 and 1", kT0, kT0 + 41, {"10", "1"}, "", {101, 110}},
      {"location", kT0, kT0 + 41, {}, "local", {102}},
      {"location and streams", kT0, kT0 + 41, {"0", "2", "10"}, "cloud", {100, 110}},
      {"start inclusive, end exclusive", kT0 + 10, kT0 + 40, {}, "", {102, 120, 101}},
      {"end equal to start", kT0 + 10, kT0 + 10, {}, "", {}},
      {"end before start", kT0 + 40, kT0, {}, "", {}},
      {"nothing there", kT0 + 1000, kT0 + 2000, {}, "", {}},
      // Bounds beyond the times InfluxDB can hold are moved to its limits, not refused.
      {"end 9999999999", kT0 + 30, 9999999999, {}, "", {101, 110}},
      {"bounds of 2^62 s", -(int64_t{1} << 62), int64_t{1} << 62, {"1"}, "", {101}},
      {"start beyond the latest time", 9999999999, int64_t{1} << 62, {}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Coverage(p_ + "a", c.start, c.end, c.streams, c.location);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    std::vector<int64_t> sizes;
    for (const Job& j : *got) sizes.push_back(j.Size);
    EXPECT_EQ(sizes, c.sizes);
  }

  auto all = Coverage(p_ + "a", kT0, kT0 + 41);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 5u);
  // "realmid" is not asked for: no report reads it.
  const Job want{"", p_ + "a", "", "", 2, 2, kT0 + 10, 4, 102, "local"};
  EXPECT_TRUE(SameJob((*all)[1], want)) << Show((*all)[1]);
}

TEST_F(JobsInfluxTest, ObjectIdTravelsAsAParameter) {
  Write(Point("a", "0", "cloud", kT0, 1));
  // An id that would change the statement if it were pasted into it.
  auto got = Coverage(p_ + "a' OR objid =~ /.*/ OR objid = '", kT0, kT0 + 10);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(got->empty());
}

TEST_F(JobsInfluxTest, StoreErrorsFold) {
  // The database setting names the database every query goes to.
  db::InfluxConfig missing = config_;
  missing.Database = "tarn_missing_" + std::to_string(::getpid());
  Connect(missing, config_.URL());
  auto got = Coverage(p_ + "a", kT0, kT0 + 10);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "query failed: database not found: " + missing.Database);

  // A statement InfluxDB rejects answers 400 with a top-level error text.
  JobDecoder visitor([](const Job&) {});
  auto rejected = RunTask(ioc_, influxQuery(*db_->Influx, config_.Database, "SELECT FROM",
                                            InfluxParams{}, visitor, db::QueryForm{}));
  ASSERT_FALSE(rejected.has_value());
  EXPECT_TRUE(rejected.error().Message().starts_with("query failed: error parsing query: "))
      << rejected.error().Message();
}

}  // namespace
}  // namespace tarn::store
