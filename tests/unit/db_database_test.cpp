/*
 * Runs Database against real stores taken from the environment: creation leaves the handles empty,
 * Connect sets all three or none, and Close ends PostgreSQL use while Redis stays usable. RunTask
 * drives each coroutine on the fixture's io_context and returns its result. The failure test
 * alters one setting per case and compares the error text, including the context of the step that
 * failed.
 */
#include <gtest/gtest.h>

#include <functional>

#include "db/database.h"
#include "db_test_support.h"

namespace tarn::db {
namespace {

using testing::FakeHttpServer;
using testing::RunTask;

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pg = testing::PostgresFromEnv();
    auto redis = testing::RedisFromEnv();
    auto influx = testing::InfluxFromEnv();
    // The skip returns from SetUp, so the dereferences below run only when all three
    // configurations exist, and the test body does not run at all.
    if (!pg || !redis || !influx) GTEST_SKIP() << testing::kNoStores;
    pg_ = *pg;
    redis_ = *redis;
    influx_ = *influx;
  }

  asio::io_context ioc_;  // first member: outlives the clients
  PostgresConfig pg_;
  RedisConfig redis_;
  InfluxConfig influx_;
};

TEST_F(DatabaseTest, ConnectSetsAllHandlesAndCloseEndsPostgres) {
  Database db(ioc_.get_executor(), pg_, redis_, influx_);
  EXPECT_FALSE(db.DB || db.Redis || db.Influx) << "nothing before Connect";

  auto connected = RunTask(ioc_, db.Connect());
  ASSERT_TRUE(connected.has_value()) << connected.error().Detailed();
  // An ASSERT, because the queries below dereference these handles.
  ASSERT_TRUE(db.DB && db.Redis && db.Influx);
  EXPECT_TRUE(RunTask(ioc_, db.DB->Query("SELECT 1", {})).has_value());
  EXPECT_TRUE(RunTask(ioc_, db.Influx->Ping("5s")).has_value());

  EXPECT_TRUE(db.Close().has_value());
  EXPECT_FALSE(RunTask(ioc_, db.DB->Query("SELECT 1", {})).has_value());
  EXPECT_TRUE(RunTask(ioc_, db.Redis->Ping()).has_value()) << "Redis stays open";
}

// With no Connect there is no PostgreSQL handle to end, and Close must still report success.
TEST_F(DatabaseTest, CloseBeforeConnectIsHarmless) {
  Database db(ioc_.get_executor(), pg_, redis_, influx_);
  EXPECT_TRUE(db.Close().has_value());
}

TEST_F(DatabaseTest, ConnectFailsWithTheContextOfTheFailingStep) {
  FakeHttpServer proxy(502, "no healthy upstream");
  const auto closed = testing::ClosedPort();
  const std::string port = std::to_string(closed);

  struct Case {
    const char* name;
    std::function<void(PostgresConfig&, RedisConfig&, InfluxConfig&)> change;
    std::string message;  // empty: success; a trailing "*" means "starts with"
  };
  // The first case has an empty message because Connect does not contact PostgreSQL; a closed port
  // there shows up at the first query. The star stands for the tail of a message that is not
  // pinned down, such as the server's own refusal of a password.
  const Case cases[] = {
      {"PostgreSQL down is found only by the first query",
       [&](auto& pg, auto&, auto&) { pg.Port = closed; }, ""},
      {"Redis down", [&](auto&, auto& redis, auto&) { redis.Port = closed; },
       "create redis connection: dial tcp 127.0.0.1:" + port + ": connect: connection refused"},
      {"Redis refuses the password",
       [&](auto&, auto& redis, auto&) { redis.Password = "tarn-unit-wrong-password"; },
       "create redis connection: *"},
      {"InfluxDB down", [&](auto&, auto&, auto& influx) { influx.Port = closed; },
       "ping influxdb cluster: Get \"http://127.0.0.1:" + port +
           "/ping?wait_for_leader=5s\": dial tcp 127.0.0.1:" + port +
           ": connect: connection refused"},
      {"InfluxDB behind a failing proxy",
       [&](auto&, auto&, auto& influx) { influx.Port = proxy.Port(); },
       "ping influxdb cluster: no healthy upstream"},
      {"InfluxDB address that does not parse",
       [&](auto&, auto&, auto& influx) { influx.Host = "bad host"; },
       "create influxdb client: parse \"http://bad host:" + std::to_string(influx_.Port) + "\": *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each case keep one case's change from leaking into the next.
    PostgresConfig pg = pg_;
    RedisConfig redis = redis_;
    InfluxConfig influx = influx_;
    c.change(pg, redis, influx);

    Database db(ioc_.get_executor(), pg, redis, influx);
    auto got = RunTask(ioc_, db.Connect());
    if (c.message.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_TRUE(db.DB && db.Redis && db.Influx);
      // Connect succeeded with the port closed, so the failure must surface here.
      EXPECT_FALSE(RunTask(ioc_, db.DB->Query("SELECT 1", {})).has_value());
      continue;
    }
    ASSERT_FALSE(got.has_value());
    if (c.message.ends_with('*')) {
      // The star is cut off before comparing: "create redis connection: *" requires only the text
      // up to and including the blank.
      EXPECT_TRUE(got.error().Message().starts_with(c.message.substr(0, c.message.size() - 1)))
          << got.error().Message();
    } else {
      EXPECT_EQ(got.error().Message(), c.message);
    }
    // This holds for the InfluxDB cases too, where the Redis settings are good: handles of steps
    // that worked must not be left behind.
    EXPECT_FALSE(db.DB || db.Redis || db.Influx) << "no handle is set by a failed Connect";
  }
}

}  // namespace
}  // namespace tarn::db
