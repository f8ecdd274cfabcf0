/*
 * Exercises a Redis connection pool from outside: it sends commands to running servers and
 * compares the replies, the error texts and the pool's counts of open and idle connections. Tests
 * build a pool on an io_context and drive it with RunTask one command at a time, or with
 * RunConcurrently where two callers must compete for a connection. The shared-server suite takes
 * its address from the environment, is skipped without one, and deletes the keys it registered.
 * The authentication suite starts a server of its own, and the refused dial needs no server at
 * all.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <regex>
#include <thread>

#include "db/redis.h"
#include "db_test_support.h"

// POSIX leaves this declaration to the program; PrivateRedis passes it on so that the spawned
// server inherits the test's environment.
extern char** environ;

namespace tarn::db {
namespace {

using namespace std::chrono_literals;
using testing::RunTask;
using Args = std::vector<std::string>;

// Base for the suites: an io_context and pools made on it.
class RedisTestBase : public ::testing::Test {
 protected:
  std::shared_ptr<RedisPool> Make(const RedisConfig& config, RedisOptions options = {}) {
    return std::make_shared<RedisPool>(ioc_.get_executor(), config, options);
  }
  util::Result<RedisReply> Do(RedisPool& pool, Args args) {
    return RunTask(ioc_, pool.Command(std::move(args)));
  }
  // The id the server gave the connection that ran the command. Redis does not hand out an id
  // twice, so equal ids from two calls mean the same connection was reused. A failed command is
  // recorded as a test failure and yields -1.
  long long ClientId(RedisPool& pool) {
    auto id = Do(pool, {"CLIENT", "ID"});
    EXPECT_TRUE(id.has_value()) << id.error().Message();
    return id ? id->integer : -1;
  }

  asio::io_context ioc_;  // first member: outlives the pools
};

// Against the shared test server.
class RedisPoolTest : public RedisTestBase {
 protected:
  void SetUp() override {
    auto config = testing::RedisFromEnv();
    if (!config) GTEST_SKIP() << testing::kNoStores;
    config_ = *config;
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when config_ was never filled in; no key is
    // registered then, and DEL without a key would be an error anyway.
    if (keys_.empty()) return;
    Args del{"DEL"};
    del.insert(del.end(), keys_.begin(), keys_.end());
    (void)Do(*Make(config_), del);
  }
  // A key of this test run, deleted afterwards.
  std::string Key(const std::string& name) {
    // Registered before the caller uses it, so the key is deleted even if an assertion ends the
    // test early; DEL ignores keys that were never created. The process id keeps simultaneous runs
    // apart.
    keys_.push_back("tarn-unit:" + std::to_string(::getpid()) + ":" + name);
    return keys_.back();
  }

  RedisConfig config_;
  std::vector<std::string> keys_;
};

TEST_F(RedisPoolTest, SetExGetAndMissingKey) {
  auto pool = Make(config_);
  const std::string key = Key("value");
  // The explicit length keeps the bytes after the embedded NUL. The literal has 21 characters, and
  // 22 takes in its terminating NUL too, so the value must survive a NUL in the middle and at the
  // end.
  const std::string value("binary \0 safe\r\n value", 22);

  auto set = RunTask(ioc_, pool->SetEx(key, value, 60));
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  auto got = RunTask(ioc_, pool->Get(key));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, value);

  // TTL answers -1 for a key without expiry and -2 for a missing key, so a value from 1 to 60
  // shows that SetEx stored the expiry with the value.
  auto ttl = Do(*pool, {"TTL", key});
  ASSERT_TRUE(ttl.has_value()) << ttl.error().Message();
  EXPECT_EQ(ttl->kind, RedisReply::Kind::Integer);
  EXPECT_GT(ttl->integer, 0);
  EXPECT_LE(ttl->integer, 60);

  // A missing key is a successful result holding no value, distinct from a failed command.
  auto missing = RunTask(ioc_, pool->Get(Key("missing")));
  ASSERT_TRUE(missing.has_value()) << missing.error().Message();
  EXPECT_EQ(*missing, std::nullopt);

  EXPECT_EQ(pool->OpenCount(), 1u) << "sequential commands share one connection";
}

TEST_F(RedisPoolTest, ErrorRepliesAreErrorsAndKeepTheConnection) {
  struct Case {
    const char* name;
    // Runs first on the same pool to create the key the command trips over; the unknown command
    // needs no key, so its setup is a plain PING.
    Args setup;
    Args command;
    std::string message;
  };
  const std::string list = Key("list");
  const std::string text = Key("text");
  const Case cases[] = {
      {"GET of a list",
       {"RPUSH", list, "a"},
       {"GET", list},
       "WRONGTYPE Operation against a key holding the wrong kind of value"},
      {"INCR of text",
       {"SET", text, "abc"},
       {"INCR", text},
       "ERR value is not an integer or out of range"},
      {"unknown command",
       {"PING"},
       {"TARNNOSUCHCMD", "x"},
       "ERR unknown command 'TARNNOSUCHCMD', with args beginning with: 'x' "},
  };
  auto pool = Make(config_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto setup = Do(*pool, c.setup);
    ASSERT_TRUE(setup.has_value()) << setup.error().Message();
    auto got = Do(*pool, c.command);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.message);
    // An error reply is a complete answer, so the connection is still in step with the server and
    // must be back in the pool: one open, and that one idle.
    EXPECT_EQ(pool->IdleCount(), 1u);
    EXPECT_EQ(pool->OpenCount(), 1u);
  }
  // Get must pass the server's error on and not report the key as missing. This relies on the list
  // pushed by the first case.
  auto get = RunTask(ioc_, pool->Get(list));
  ASSERT_FALSE(get.has_value());
  EXPECT_EQ(get.error().Message(),
            "WRONGTYPE Operation against a key holding the wrong kind of value");
}

TEST_F(RedisPoolTest, ReadTimeoutDropsTheConnection) {
  RedisOptions options;
  options.readTimeout = 200ms;
  auto pool = Make(config_, options);
  // The client's port differs from one connection to the next, so the text is matched by a
  // pattern; regex_match requires it to cover the whole message.
  const std::regex expected(R"(read tcp 127\.0\.0\.1:\d+->127\.0\.0\.1:)" +
                            std::to_string(config_.Port) + ": i/o timeout");

  // A caller on a strand (as every HTTP connection is) lends it to the command; any other
  // caller's command gets a strand of its own. The limit holds either way.
  for (bool callerOnStrand : {false, true}) {
    SCOPED_TRACE(callerOnStrand ? "caller on a strand" : "caller without a strand");
    Args blpop{"BLPOP", Key("never"), "0"};  // blocks until the client leaves
    // Starts as a failure whose text cannot match the pattern; both branches below overwrite it.
    util::Result<RedisReply> blocked = util::Fail(util::Error::Plain("not run"));
    if (callerOnStrand) {
      auto strand = asio::make_strand(ioc_);
      blocked = RunTask(ioc_,
                        [](auto strand, std::shared_ptr<RedisPool> p,
                           Args args) -> Task<util::Result<RedisReply>> {
                          co_return co_await asio::co_spawn(strand, p->Command(std::move(args)),
                                                            asio::use_awaitable);
                        }(strand, pool, blpop));
    } else {
      blocked = Do(*pool, blpop);
    }
    ASSERT_FALSE(blocked.has_value());
    EXPECT_TRUE(std::regex_match(blocked.error().Message(), expected)) << blocked.error().Message();
    // The answer to the abandoned BLPOP could still arrive and be taken for the next command's
    // reply, so the connection must be closed and not go back to the pool.
    EXPECT_EQ(pool->OpenCount(), 0u);
    EXPECT_TRUE(RunTask(ioc_, pool->Ping()).has_value()) << "a new connection serves the next one";
  }
}

TEST_F(RedisPoolTest, WaitsForAFreeConnectionUpToThePoolTimeout) {
  struct Case {
    std::chrono::milliseconds poolTimeout;
    bool succeeds;
  };
  // The blocker keeps the connection for about 1000 ms: a wait of 200 ms runs out before that, one
  // of 5000 ms outlasts it.
  for (const Case& c : {Case{200ms, false}, Case{5000ms, true}}) {
    SCOPED_TRACE(c.poolTimeout.count());
    RedisOptions options;
    options.poolSize = 1;
    options.poolTimeout = c.poolTimeout;
    auto pool = Make(config_, options);

    // The blocker holds the only connection for a second; the ping asks for one meanwhile.
    std::vector<Task<util::Status>> tasks;
    // The pool and key are parameters, not captures: a coroutine copies its parameters into its
    // frame, while captures would die with the temporary lambda before the task is run.
    tasks.push_back([](std::shared_ptr<RedisPool> p, std::string key) -> Task<util::Status> {
      Args blpop{"BLPOP", std::move(key), "1"};
      // BLPOP that runs out of time answers nil, which is a reply and not an error, so this task
      // succeeds.
      auto reply = co_await p->Command(std::move(blpop));
      if (!reply) co_return util::Fail(reply.error());
      co_return util::Status{};
    }(pool, Key("blocker")));
    tasks.push_back([](std::shared_ptr<RedisPool> p) -> Task<util::Status> {
      asio::steady_timer tick(co_await asio::this_coro::executor);
      // Waits until the blocker's connection is counted. Without this the ping could take the only
      // slot first and would never have to wait.
      while (p->OpenCount() == 0) {
        tick.expires_after(5ms);
        co_await tick.async_wait(kNoThrow);
      }
      co_return co_await p->Ping();
    }(pool));
    auto results = testing::RunConcurrently(ioc_, std::move(tasks));

    EXPECT_TRUE(results[0].has_value()) << results[0].error().Message();
    if (c.succeeds) {
      EXPECT_TRUE(results[1].has_value()) << results[1].error().Message();
    } else {
      ASSERT_FALSE(results[1].has_value());
      EXPECT_EQ(results[1].error().Message(), "redis: connection pool timeout");
    }
    EXPECT_EQ(pool->OpenCount(), 1u);
    EXPECT_TRUE(RunTask(ioc_, pool->Ping()).has_value());
  }
}

TEST_F(RedisPoolTest, IdleConnectionsAreReusedUntilTheyAreTooOld) {
  struct Case {
    std::chrono::milliseconds idleTimeout;
    bool reused;
  };
  // The pause between the two commands is 20 ms, well past the 1 ms limit of the second case,
  // while the first case keeps the default limit.
  for (const Case& c : {Case{RedisOptions{}.idleTimeout, true}, Case{1ms, false}}) {
    SCOPED_TRACE(c.idleTimeout.count());
    RedisOptions options;
    options.idleTimeout = c.idleTimeout;
    auto pool = Make(config_, options);
    long long first = ClientId(*pool);
    std::this_thread::sleep_for(20ms);
    long long second = ClientId(*pool);
    EXPECT_EQ(first == second, c.reused);
    // Holds in both cases: a connection that is too old is closed when it is replaced, not left
    // open beside the new one.
    EXPECT_EQ(pool->OpenCount(), 1u);
  }
}

TEST_F(RedisPoolTest, ConnectionClosedByTheServerWhileIdleIsReplaced) {
  auto pool = Make(config_);
  long long id = ClientId(*pool);
  // Sent from a second pool because CLIENT KILL spares the calling connection by default. The
  // reply is the number of clients killed, so 1 proves the idle connection was hit.
  auto killed = Do(*Make(config_), {"CLIENT", "KILL", "ID", std::to_string(id)});
  ASSERT_TRUE(killed.has_value()) << killed.error().Message();
  ASSERT_EQ(killed->integer, 1);

  long long next = ClientId(*pool);
  EXPECT_NE(next, id);
  EXPECT_EQ(pool->OpenCount(), 1u);
}

TEST(RedisPoolDial, RefusedConnectionReadsLikeADialError) {
  asio::io_context ioc;
  RedisConfig config;
  config.Host = "127.0.0.1";
  config.Port = testing::ClosedPort();
  auto pool = std::make_shared<RedisPool>(ioc.get_executor(), config);
  auto got = RunTask(ioc, pool->Ping());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "dial tcp 127.0.0.1:" + std::to_string(config.Port) + ": connect: connection refused");
  // A failed dial must give its place in the pool back, or repeated failures would use up the
  // pool.
  EXPECT_EQ(pool->OpenCount(), 0u);
}

// A redis-server of this test alone on a free loopback port, so that its password and command
// statistics can be changed without disturbing anybody.
class PrivateRedis {
 public:
  PrivateRedis() {
    port_ = testing::ClosedPort();
    std::string port = std::to_string(port_);
    const char* argv[] = {"redis-server", "--port",    port.c_str(), "--bind",
                          "127.0.0.1",    "--save",    "",           "--appendonly",
                          "no",           "--logfile", "/dev/null",  nullptr};
    // The argument list must end in a null pointer. The cast only satisfies the C signature.
    if (posix_spawnp(&pid_, "redis-server", nullptr, nullptr, const_cast<char**>(argv), environ) !=
        0) {
      // After a failed spawn the value of pid_ is unspecified; 0 tells the destructor that there
      // is no child.
      pid_ = 0;
      return;
    }
    // Ready once it accepts connections.
    for (int i = 0; i < 250 && !ready_; ++i) {
      asio::io_context ioc;
      asio::ip::tcp::socket s(ioc);
      boost::system::error_code ec;
      s.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
      ready_ = !ec;
      if (!ready_) std::this_thread::sleep_for(20ms);
    }
  }
  ~PrivateRedis() {
    // kill with pid 0 would signal the whole process group, the test included. Waiting after the
    // signal reaps the child, so no zombie is left.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Ready() const { return ready_; }
  RedisConfig Config(std::string password) const {
    RedisConfig c;
    c.Host = "127.0.0.1";
    c.Port = port_;
    c.Password = std::move(password);
    return c;
  }

 private:
  pid_t pid_ = 0;
  uint16_t port_ = 0;
  bool ready_ = false;
};

class RedisAuthTest : public RedisTestBase {
 protected:
  void SetUp() override {
    if (!server_.Ready()) GTEST_SKIP() << "redis-server could not be started";
    // Made before any password is set, so its one connection stays authenticated.
    admin_ = Make(server_.Config(""));
    ASSERT_TRUE(RunTask(ioc_, admin_->Ping()).has_value());
  }

  // "calls" of AUTH in the server's command statistics.
  int AuthCalls() {
    auto info = Do(*admin_, {"INFO", "commandstats"});
    EXPECT_TRUE(info.has_value()) << info.error().Message();
    if (!info) return -1;
    std::smatch m;
    // Redis lists a command here only once it has been called since the last reset, so no match
    // means zero calls. For "cmdstat_auth:calls=1" the captured group gives 1.
    if (!std::regex_search(info->str, m, std::regex(R"(cmdstat_auth:calls=(\d+))"))) return 0;
    return std::stoi(m[1]);
  }

  // Declared before admin_, so the pool is destroyed first and the server is stopped after it.
  PrivateRedis server_;
  std::shared_ptr<RedisPool> admin_;
};

TEST_F(RedisAuthTest, SendsAuthFirstOnEveryNewConnectionOnlyWithAPassword) {
  struct Case {
    const char* name;
    std::string serverPassword;
    std::string clientPassword;
    std::string error;  // empty: success
    int authCalls;      // AUTH commands the server saw for two pings (successful cases)
  };
  const Case cases[] = {
      {"no password anywhere: no AUTH", "", "", "", 0},
      {"right password: one AUTH for the one connection", "s3cret pass", "s3cret pass", "", 1},
      {"password required, none set", "s3cret pass", "", "NOAUTH Authentication required.", 0},
      {"wrong password", "s3cret pass", "wrong",
       "WRONGPASS invalid username-password pair or user is disabled.", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Do(*admin_, {"CONFIG", "SET", "requirepass", c.serverPassword}).has_value());
    // Clears the counts of earlier cases before the new pool connects. With the right password the
    // two pings share one connection, so the count is then 1, not 2.
    ASSERT_TRUE(Do(*admin_, {"CONFIG", "RESETSTAT"}).has_value());

    auto pool = Make(server_.Config(c.clientPassword));
    auto first = RunTask(ioc_, pool->Ping());
    auto second = RunTask(ioc_, pool->Ping());
    if (c.error.empty()) {
      EXPECT_TRUE(first.has_value()) << first.error().Message();
      EXPECT_TRUE(second.has_value()) << second.error().Message();
      EXPECT_EQ(AuthCalls(), c.authCalls);
    } else {
      ASSERT_FALSE(first.has_value());
      EXPECT_EQ(first.error().Message(), c.error);
    }
  }
  ASSERT_TRUE(Do(*admin_, {"CONFIG", "SET", "requirepass", ""}).has_value());
}

}  // namespace
}  // namespace tarn::db
