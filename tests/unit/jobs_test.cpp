/*
 * Checks the job query at three depths: the statement text alone, the query through a client
 * against a fake HTTP server, and the query against a real InfluxDB. The two client levels share
 * one fixture, whose Connect must run before Coverage because it builds the store that Coverage
 * queries. Coverage then gathers the jobs handed to its callback into a list, or returns the
 * error. The tests on the real database write their own points first and are skipped when the
 * environment names no InfluxDB.
 */
#include "store/jobs.h"

#include <gtest/gtest.h>
#include <simdjson.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "answer_test_support.h"
#include "db_test_support.h"
#include "store/job_rows.h"
#include "store/store.h"
#include "util/text.h"

namespace tarn::store {
namespace {

using db::testing::FakeHttpServer;
using db::testing::RunTask;
using models::Job;
using testing::SameJob;
using testing::Show;

util::Instant At(int64_t seconds) { return util::Instant(std::chrono::seconds(seconds)); }

// ---------------------------------------------------------------------------------------------
// The statement

TEST(JobsStatementTest, ConditionsAndParameters) {
  struct Case {
    std::vector<std::string> streams;
    std::string location;
    std::string tail;  // the statement after the object condition
    InfluxParams params;
  };
  // The shared head fixes both time bounds: 1714557600 prints as 10:00:00 on 1 May, and
  // 1714608059, 50459 seconds later, as 00:00:59 on 2 May.
  const std::string head =
      "SELECT *::field, \"location\", \"stream\" FROM \"jobs\" WHERE time >= "
      "'2024-05-01T10:00:00Z' AND time < "
      "'2024-05-02T00:00:59Z' AND \"objid\" = $objid";
  // A single stream id is bound as $stream, so even "7; DROP" stays out of the text. Two or more
  // are written into a regular expression in the order given and add nothing to the parameters.
  // Its anchors matter: without them, 2 would also match 20.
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

// InfluxDB keeps time as int64 nanoseconds, which reach about 9223372036.85 seconds either side of
// 1970. The end 9999999999 therefore becomes 9223372036, printed as 2262-04-11T23:47:16Z, and the
// start -9223372037 moves up one second to 1677-09-21T00:12:44Z. The bounds of 2^62 seconds would
// overflow int64 if multiplied into nanoseconds before being limited.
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

// Several ids go into the statement as text, so each must be a known id, compared as text: "01" is
// refused although it equals 1 as a number. The bad id comes second in each list because the
// message is built from streams[1].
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

// ---------------------------------------------------------------------------------------------
// Through the client: a stand-in server for the shapes only an intermediary produces, and the
// real InfluxDB for the rest.

class JobsStoreTest : public ::testing::Test {
 protected:
  void Connect(const db::InfluxConfig& config, const std::string& url) {
    // The Postgres and Redis settings stay at their defaults, as these tests use only Influx. A
    // second call replaces both the database and the store, which lets a test switch to another
    // configuration halfway.
    db_ = std::make_shared<db::Database>(ioc_.get_executor(), db::PostgresConfig{},
                                         db::RedisConfig{}, config);
    auto client = db::InfluxClient::Create(ioc_.get_executor(), url);
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    db_->Influx = *client;
    store_ = std::make_unique<Store>(db_);
  }
  // The job query with its jobs collected into a list.
  util::Result<std::vector<Job>> Coverage(std::string objID, int64_t start, int64_t end,
                                          std::vector<std::string> streams = {},
                                          std::string location = "") {
    // The callback appends to this local by reference, so the query must be finished before the
    // function returns; RunTask sees to that by handing back the final status. If the query fails,
    // jobs already collected are dropped and only the error is returned.
    std::vector<Job> jobs;
    util::Status status =
        RunTask(ioc_, store_->Jobs().Coverage(std::move(objID), At(start), At(end),
                                              std::move(streams), std::move(location),
                                              [&jobs](const Job& job) { jobs.push_back(job); }));
    if (!status) return util::Fail(status.error());
    return jobs;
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
  // The status and content type decide which message is built. A 502 or 504 is blamed on a
  // downstream server, and its body is quoted only if there is one. A 200 that isn't JSON reports
  // its content type, while a 404 with valid JSON reports just the status. The text for the
  // cut-off body is taken from simdjson, so the case follows the library's wording.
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
    // Exactly one request means that a failed answer is not retried. The target is compared only
    // up to "params=", and tarn_db in it comes from the default configuration.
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
  // The start and end of the message are checked separately because the rest of the request URL
  // lies between them.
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
    // Skipping here keeps the test body from running, but GoogleTest still calls TearDown, which
    // then finds p_ empty.
    if (!config) GTEST_SKIP() << db::testing::kNoStores;
    config_ = *config;
    Connect(config_, config_.URL());
    // The process id keeps runs that share a database from seeing or dropping each other's points.
    p_ = "unit-jobs-" + std::to_string(::getpid()) + "-";
  }
  void TearDown() override {
    // An empty prefix means SetUp was skipped and there is no client to use. It would also turn
    // the pattern below into /^/, which matches every objid.
    if (p_.empty()) return;
    // The database is named explicitly from config_, so the cleanup reaches the right one even
    // after a test has reconnected with a different setting.
    auto dropped = RunTask(
        ioc_, db_->Influx->Query("DROP SERIES FROM \"jobs\" WHERE \"objid\" =~ /^" + p_ + "/",
                                 config_.Database, "{}", {}, nullptr));
    EXPECT_TRUE(dropped.has_value());
  }

  void Write(const std::string& lines) {
    // The "s" precision makes InfluxDB read the times from Point as seconds. It answers a
    // successful write with 204 and no body.
    const auto [status, body] = db::testing::WriteInflux(config_, config_.Database, "s", lines);
    ASSERT_EQ(status, 204u) << body;
  }

  // A point of object `obj` (prefixed) at `t` with stream tag `stream` and field size `size`.
  std::string Point(const std::string& obj, const std::string& stream, const std::string& location,
                    int64_t t, int64_t size) {
    // Everything before the first space is the measurement and its tags; the fields follow, with
    // the "i" suffix marking integers. The closing newline lets several points be joined into one
    // Write.
    return "jobs,objid=" + p_ + obj + ",realmid=r1,poolid=p1,location=" + location +
           ",stream=" + stream + " size=" + std::to_string(size) + "i,codec=2i,length=4i " +
           std::to_string(t) + "\n";
  }

  db::InfluxConfig config_;
  std::string p_;
};

constexpr int64_t kT0 = 1714557600;  // 2024-05-01T10:00:00Z

TEST_F(JobsInfluxTest, Selection) {
  // Each size is 100 plus the stream number, so a list of sizes shows which streams came back: 120
  // is stream 20. Object b lies inside the time range, so a 999 in a result would mean the object
  // condition failed.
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
  // From kT0 + 10 to kT0 + 40 the points at 10, 20 and 30 seconds match, giving 102, 120 and 101;
  // the one at exactly 40 is left out. In the last case both bounds end up at the same limit, so
  // the range is empty.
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
  // The size is asserted before indexing. Element 1 is the stream 2 point, written 10 seconds
  // after kT0.
  ASSERT_EQ(all->size(), 5u);
  // "realmid" is not asked for: no report reads it.
  const Job want{p_ + "a", "", 2, 2, kT0 + 10, 4, 102, "local"};
  EXPECT_TRUE(SameJob((*all)[1], want)) << Show((*all)[1]);
}

TEST_F(JobsInfluxTest, ObjectIdTravelsAsAParameter) {
  // This point gives a widened condition something to find; without it, the empty result below
  // would prove nothing.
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
  // Only the database name differs, so the server is reached and the failure comes back inside its
  // answer. config_ itself stays unchanged for TearDown.
  Connect(missing, config_.URL());
  auto got = Coverage(p_ + "a", kT0, kT0 + 10);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "query failed: database not found: " + missing.Database);

  // A statement InfluxDB rejects answers 400 with a top-level error text.
  JobDecoder visitor([](const Job&) {});
  // The malformed text goes straight to influxQuery, since Coverage takes no statement of its own.
  // Only the start of the message is compared, leaving the parser's details free to vary.
  auto rejected = RunTask(ioc_, influxQuery(*db_->Influx, config_.Database, "SELECT FROM",
                                            InfluxParams{}, visitor, db::QueryForm{}));
  ASSERT_FALSE(rejected.has_value());
  EXPECT_TRUE(rejected.error().Message().starts_with("query failed: error parsing query: "))
      << rejected.error().Message();
}

}  // namespace
}  // namespace tarn::store
