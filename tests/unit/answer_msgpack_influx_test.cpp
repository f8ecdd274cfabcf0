// The MessagePack answers of the real InfluxDB read as its JSON answers to the same statements.
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "answer_test_support.h"
#include "db/influx.h"
#include "db_test_support.h"
#include "msgpack_test_support.h"
#include "store/answer_msgpack.h"

namespace tarn::store {
namespace {

using db::testing::RunTask;
using testing::FoldStreamed;
using testing::ReadMsgpackBody;
using testing::Recorder;
using testing::Said;

class MsgpackInfluxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = db::testing::InfluxFromEnv();
    if (!config) GTEST_SKIP() << db::testing::kNoStores;
    config_ = *config;
    auto client = db::InfluxClient::Create(ioc_.get_executor(), config_.URL());
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    client_ = *client;
    database_ = "unit_msgpack_" + std::to_string(::getpid());
    ASSERT_EQ(Query("CREATE DATABASE " + database_, {}, "").status, 200u);
  }
  void TearDown() override {
    if (client_) Query("DROP DATABASE " + database_, {}, "");
  }

  db::InfluxResponse Query(const std::string& q, db::QueryForm form, std::string database) {
    auto got = RunTask(ioc_, client_->Query(q, std::move(database), "{}", form, nullptr));
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    return got ? std::move(*got) : db::InfluxResponse{};
  }

  void Write(const std::string& lines) {
    const auto [status, body] = db::testing::WriteInflux(config_, database_, "ns", lines);
    ASSERT_EQ(status, 204u) << body;
  }

  // Asks `q` in JSON and in MessagePack, whole and in chunks of 1 and 2 rows, and checks that
  // both answers give the same outcome and hand over the same series and rows, the MessagePack
  // one read whole and in pieces. Returns what the JSON answers handed over, one list per chunk
  // size.
  std::vector<std::vector<std::string>> ExpectSameAnswers(const std::string& q,
                                                          std::string_view epoch) {
    std::vector<std::vector<std::string>> seenByChunk;
    for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
      SCOPED_TRACE(q + " in chunks of " + std::to_string(chunk));
      db::InfluxResponse json = Query(q, {.epoch = epoch, .chunkSize = chunk}, database_);
      db::InfluxResponse msgpack =
          Query(q, {.epoch = epoch, .chunkSize = chunk, .msgpack = true}, database_);
      EXPECT_EQ(msgpack.contentType, "application/x-msgpack");
      EXPECT_EQ(msgpack.status, json.status);
      const std::string body(msgpack.body.view());
      Recorder jsonSeen(/*values=*/true);
      const std::string want = Said(FoldStreamed(std::move(json), jsonSeen, 0));
      for (std::size_t piece : {std::size_t{0}, std::size_t{7}}) {
        Recorder seen(/*values=*/true);
        EXPECT_EQ(ReadMsgpackBody(body, seen, piece), want);
        EXPECT_EQ(seen.seen, jsonSeen.seen);
      }
      seenByChunk.push_back(std::move(jsonSeen.seen));
    }
    return seenByChunk;
  }

  asio::io_context ioc_;
  db::InfluxConfig config_;
  std::shared_ptr<db::InfluxClient> client_;
  std::string database_;
};

// Integers at the 64-bit limits, floats InfluxDB writes in either form, texts with quotes,
// backslashes, line breaks, non-ASCII and a byte that is not UTF-8, booleans, tags and missing
// values; asked whole and chunked, in several statements, with errors of the whole query and of
// one statement. Both answers give the same outcome and hand over the same series and rows.
TEST_F(MsgpackInfluxTest, SameAsJson) {
  Write(
      "m,stream=0,location=cloud i=10i,big=9223372036854775807i,neg=-9223372036854775808i,"
      "f=1e21,g=1e-7,h=100.0,k=2.5,z=-0.0,t=0.000001,tiny=5e-324,max=1.7976931348623157e308,"
      "s=\"quote \\\" back \\\\ new\nline \xC3\xA9\",b=true 1000000000000000000\n"
      "m,stream=1,location=local i=-5i,f=123456789012345680000.0,g=0.1,s=\"x\xFFy\",b=false "
      "1000000000000000001\n"
      "m,stream=2 i=0i,s=\"\",b=true,g=-1e-300 1500000000000000000\n"
      "m,stream=1,location=cloud i=7i,s=\"12\",k=-2.5e-7 1600000000000000000\n");
  const std::string statements[] = {
      "SELECT * FROM m",
      "SELECT * FROM m GROUP BY *",
      "SELECT count(i), sum(i), mean(k), max(f) FROM m GROUP BY stream",
      "SELECT * FROM m WHERE stream = '9'",
      "SHOW TAG KEYS FROM m; SHOW FIELD KEYS FROM m",
      "SELECT * FROM nothere; SELECT s, b FROM m",
      "SELECT i FROM m; SELECT mean(s) FROM m",
      "SELECT nope FROM",
  };
  std::size_t rows = 0;
  for (const std::string& q : statements) {
    for (const auto& seen : ExpectSameAnswers(q, "ns")) rows += seen.size();
  }
  EXPECT_GT(rows, 50u);  // the statements did read rows
}

// Asked without epoch, InfluxDB writes times as RFC 3339 texts in JSON and as extension values in
// MessagePack: both are handed over as the JSON text, for times before and after 1970, with and
// without fractions, of points and of the buckets and selectors of aggregates.
TEST_F(MsgpackInfluxTest, TimesWithoutEpoch) {
  Write(
      "m,stream=0 v=1i -9223372036854775806\n"
      "m,stream=0 v=2i -9000000000000000000\n"
      "m,stream=1 v=3i -1500000000\n"
      "m,stream=1 v=4i -1\n"
      "m,stream=0 v=5i 0\n"
      "m,stream=1 v=6i 123456789\n"
      "m,stream=0 v=7i 500000000\n"
      "m,stream=1 v=8i 1000000000000000000\n"
      "m,stream=0 v=9i 1700000000120000000\n");
  const std::vector<std::vector<std::string>> points =
      ExpectSameAnswers("SELECT time, v FROM m", "");
  const std::vector<std::string> want = {
      "series 0 m {} [time,v,]",
      "row 1:1677-09-21T00:12:43.145224194Z 2:1=1",
      "row 1:1684-10-19T08:00:00Z 2:2=2",
      "row 1:1969-12-31T23:59:58.5Z 2:3=3",
      "row 1:1969-12-31T23:59:59.999999999Z 2:4=4",
      "row 1:1970-01-01T00:00:00Z 2:5=5",
      "row 1:1970-01-01T00:00:00.123456789Z 2:6=6",
      "row 1:1970-01-01T00:00:00.5Z 2:7=7",
      "row 1:2001-09-09T01:46:40Z 2:8=8",
      "row 1:2023-11-14T22:13:20.12Z 2:9=9",
  };
  EXPECT_EQ(points.front(), want);
  const std::string statements[] = {
      "SELECT * FROM m GROUP BY stream",
      "SELECT count(v) FROM m WHERE time >= '1969-12-31T23:59:58Z' AND "
      "time < '1970-01-01T00:00:01Z' GROUP BY time(250ms)",
      "SELECT first(v), last(v), max(v) FROM m GROUP BY stream",
      "SELECT count(v) FROM m",
  };
  for (const std::string& q : statements) (void)ExpectSameAnswers(q, "");
}

}  // namespace
}  // namespace tarn::store
