#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <set>

#include "db/postgres.h"
#include "db_test_support.h"

namespace tarn::db {
namespace {

using testing::RunTask;
using Params = std::vector<std::optional<std::string>>;
using Row = std::vector<std::optional<std::string>>;

class PgPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = testing::PostgresFromEnv();
    if (!config) GTEST_SKIP() << testing::kNoStores;
    config_ = *config;
    pool_ = Open(config_);
  }

  std::shared_ptr<PgPool> Open(const PostgresConfig& config) {
    auto pool = PgPool::Open(ioc_.get_executor(), config);
    EXPECT_TRUE(pool.has_value());
    return *pool;
  }

  util::Result<PgRows> Query(PgPool& pool, std::string sql, Params params = {}) {
    return RunTask(ioc_, pool.Query(std::move(sql), std::move(params)));
  }
  util::Result<PgRows> Query(std::string sql, Params params = {}) {
    return Query(*pool_, std::move(sql), std::move(params));
  }

  // The server process id behind the connection the next query gets.
  std::string BackendPid(PgPool& pool) {
    auto rows = Query(pool, "SELECT pg_backend_pid()::text");
    EXPECT_TRUE(rows.has_value()) << rows.error().Message();
    return rows ? *rows->rows.at(0).at(0) : "";
  }

  asio::io_context ioc_;  // first member: outlives the pools
  PostgresConfig config_;
  std::shared_ptr<PgPool> pool_;
};

TEST_F(PgPoolTest, ReturnsRowsAsTextWithBoundParameters) {
  struct Case {
    const char* name;
    std::string sql;
    Params params;
    std::vector<std::string> columns;
    std::vector<Row> rows;
  };
  const std::string awkward = "it's \"quoted\" \\ back; DROP TABLE x; -- $1 \xC3\xBC";
  const Case cases[] = {
      {"text needing quoting, NULL and a number",
       "SELECT $1::text AS a, $2::text AS b, $3::int + 1 AS c",
       {awkward, std::nullopt, "41"},
       {"a", "b", "c"},
       {{awkward, std::nullopt, "42"}}},
      {"empty text is not NULL", "SELECT $1::text AS e", {""}, {"e"}, {{""}}},
      {"several rows",
       "SELECT g FROM generate_series(1, $1::int) AS g",
       {"3"},
       {"g"},
       {{"1"}, {"2"}, {"3"}}},
      {"no rows", "SELECT 1 AS x WHERE false", {}, {"x"}, {}},
      {"a command without rows", "DO $$BEGIN END$$", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Query(c.sql, c.params);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->columns, c.columns);
    EXPECT_EQ(got->rows, c.rows);
  }
}

TEST_F(PgPoolTest, StatementErrorCarriesServerMessageAndKeepsConnection) {
  struct Case {
    const char* sql;
    Params params;
    std::string message;
  };
  const Case cases[] = {
      {"SELECT * FROM tarn_no_such_table",
       {},
       "ERROR: relation \"tarn_no_such_table\" does not exist (SQLSTATE 42P01)"},
      {"SELECT 1/0", {}, "ERROR: division by zero (SQLSTATE 22012)"},
      // The server sends the rows for 1 and 2, then fails: the rows already read are not an
      // answer, the failure is.
      {"SELECT 1/(3-g) FROM generate_series(1, 5) AS g",
       {},
       "ERROR: division by zero (SQLSTATE 22012)"},
      {"SELEC 1", {}, "ERROR: syntax error at or near \"SELEC\" (SQLSTATE 42601)"},
      {"SELECT $1::int",
       {"abc"},
       "ERROR: invalid input syntax for type integer: \"abc\" (SQLSTATE 22P02)"},
      {"SELECT $1::text",
       {"a", "b"},
       "ERROR: bind message supplies 2 parameters, but prepared statement \"\" requires 1 "
       "(SQLSTATE 08P01)"},
  };
  std::string pid = BackendPid(*pool_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto got = Query(c.sql, c.params);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.message);
    // A statement error leaves the session usable: the same connection serves the next query.
    EXPECT_EQ(pool_->IdleCount(), 1u);
    EXPECT_EQ(BackendPid(*pool_), pid);
  }
}

TEST_F(PgPoolTest, KeepsAtMostTwoIdleConnectionsAndOpensAsManyAsNeeded) {
  std::vector<Task<util::Result<PgRows>>> queries;
  for (int i = 0; i < 5; ++i) {
    queries.push_back(pool_->Query("SELECT pg_backend_pid()::text, pg_sleep(0.3)", {}));
  }
  auto all = testing::RunConcurrently(ioc_, std::move(queries));

  std::set<std::string> pids;
  for (const auto& r : all) {
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    pids.insert(*r->rows.at(0).at(0));
  }
  EXPECT_EQ(pids.size(), 5u) << "five concurrent queries, five connections";
  EXPECT_EQ(pool_->IdleCount(), PgPool::kMaxIdle);
  EXPECT_TRUE(pids.contains(BackendPid(*pool_))) << "an idle connection is reused";
}

TEST_F(PgPoolTest, ClosedPoolRefusesQueries) {
  ASSERT_TRUE(Query("SELECT 1").has_value());
  ASSERT_EQ(pool_->IdleCount(), 1u);

  EXPECT_TRUE(pool_->Close().has_value());
  EXPECT_EQ(pool_->IdleCount(), 0u);
  auto got = Query("SELECT 1");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "postgres: connection pool is closed");
  EXPECT_TRUE(pool_->Close().has_value()) << "closing twice is harmless";
}

TEST_F(PgPoolTest, ConnectionsEndedByTheServerAreNotReused) {
  // Ended while in use: the query fails and its connection is dropped.
  auto killed = Query("SELECT pg_terminate_backend(pg_backend_pid())");
  ASSERT_FALSE(killed.has_value());
  EXPECT_NE(killed.error().Message().find("terminating connection"), std::string::npos)
      << killed.error().Message();
  EXPECT_EQ(pool_->IdleCount(), 0u);

  // Ended while idle (as by a server restart): the next query quietly takes a new connection.
  std::string idlePid = BackendPid(*pool_);
  ASSERT_EQ(pool_->IdleCount(), 1u);
  auto other = Open(config_);
  auto terminated = Query(*other, "SELECT pg_terminate_backend($1::int, 5000)::text", {idlePid});
  ASSERT_TRUE(terminated.has_value()) << terminated.error().Message();
  ASSERT_EQ(terminated->rows.at(0).at(0), "true");

  std::string freshPid = BackendPid(*pool_);
  EXPECT_FALSE(freshPid.empty());
  EXPECT_NE(freshPid, idlePid);
}

TEST_F(PgPoolTest, AbandonedQueryDropsItsConnection) {
  using namespace asio::experimental::awaitable_operators;
  ASSERT_TRUE(Query("SELECT 1").has_value());
  ASSERT_EQ(pool_->IdleCount(), 1u);

  // The timer wins the race; the query is cancelled while it waits for its answer. One thread:
  // the race's two branches must not complete concurrently.
  auto raced = RunTask(
      ioc_,
      [this]() -> Task<bool> {
        asio::steady_timer timer(co_await asio::this_coro::executor,
                                 std::chrono::milliseconds(200));
        auto winner = co_await (pool_->Query("SELECT pg_sleep(30)", {}) ||
                                timer.async_wait(asio::use_awaitable));
        co_return winner.index() == 1;
      }(),
      1);
  EXPECT_TRUE(raced) << "the query should not have finished first";
  EXPECT_EQ(pool_->IdleCount(), 0u) << "a connection in an unknown state must not be pooled";
  EXPECT_TRUE(Query("SELECT 1").has_value());
}

TEST_F(PgPoolTest, ConnectsThroughAResolvedHostName) {
  if (config_.Host != "127.0.0.1" && config_.Host != "localhost") {
    GTEST_SKIP() << "the test server is not on the loopback address";
  }
  // "localhost" resolves to ::1 and 127.0.0.1; whichever the server does not listen on is
  // passed over.
  PostgresConfig byName = config_;
  byName.Host = "localhost";
  auto got = Query(*Open(byName), "SELECT current_user");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->rows, std::vector<Row>{{config_.User}});
}

TEST_F(PgPoolTest, UserAndPasswordWithBlanksQuotesAndBackslashesReachTheServerUnchanged) {
  // scripts/stores creates this login beside the service's own.
  PostgresConfig odd = config_;
  odd.User = "tarn odd'user";
  odd.Password = "pa ss'wo\"rd\\x";
  auto got = Query(*Open(odd), "SELECT current_user::text");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->rows, std::vector<Row>{{"tarn odd'user"}});

  // A password that differs in one character is refused: the value is compared, not ignored.
  odd.Password = "pa ss'wo\"rd\\X";
  auto refused = Query(*Open(odd), "SELECT 1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("password authentication failed"), std::string::npos)
      << refused.error().Message();
}

TEST_F(PgPoolTest, EmptySettingsLeaveLibpqDefaults) {
  // An empty setting leaves libpq's default: an empty SslMode connects as libpq's "prefer",
  // which falls back to a plain connection where the server offers no TLS.
  PostgresConfig noMode = config_;
  noMode.SslMode = "";
  auto got = Query(*Open(noMode), "SELECT 1");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
}

// No server is needed: opening makes no connection, the first query makes it and fails.
TEST(PgPoolOpen, OpensWithoutConnectingAndFailsOnFirstQuery) {
  const uint16_t port = testing::ClosedPort();
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    asio::io_context ioc;
    PostgresConfig config;
    config.Host = host;
    config.Port = port;
    auto pool = PgPool::Open(ioc.get_executor(), config);
    ASSERT_TRUE(pool.has_value()) << pool.error().Message();
    EXPECT_EQ((*pool)->IdleCount(), 0u);

    auto got = RunTask(ioc, (*pool)->Query("SELECT 1", {}));
    ASSERT_FALSE(got.has_value());
    const std::string message = got.error().Message();
    EXPECT_TRUE(message.starts_with("PQconnectPoll: ")) << message;
    EXPECT_NE(message.find("port " + std::to_string(port) + " failed: Connection refused"),
              std::string::npos)
        << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << "one line";
  }
}

}  // namespace
}  // namespace tarn::db
