#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/config.h"
#include "metrics/metrics.h"
#include "util/async.h"
#include "util/error.h"

namespace tarn::db {

/// One Redis (RESP2) reply.
struct RedisReply {
  enum class Kind { String, Status, Integer, Nil, Array, Error };
  Kind kind = Kind::Nil;
  std::string str;                   // String, Status and Error
  long long integer = 0;             // Integer
  std::vector<RedisReply> elements;  // Array
};

/// Client settings. The defaults are the service's; tests shorten them.
struct RedisOptions {
  std::chrono::milliseconds dialTimeout{5000};
  std::chrono::milliseconds readTimeout{3000};    // for one whole reply
  std::chrono::milliseconds writeTimeout{3000};   // for one whole command
  std::chrono::milliseconds poolTimeout{4000};    // waiting for a free connection
  std::chrono::milliseconds idleTimeout{300000};  // idle connections older than this are closed
  std::chrono::seconds keepAlive{300};            // TCP keep-alive idle time and interval
  std::size_t poolSize = 0;                       // 0: ten per processor
};

namespace detail {
class RedisConn;
}

/// A Redis client over a bounded pool of TCP connections (database 0, plain TCP).
///
/// hiredis only formats commands and parses replies; the sockets are Asio's and every time limit
/// is an Asio timer. Each command borrows a connection of its own; when all poolSize connections
/// are busy it waits up to poolTimeout for one. When a password is set, every new connection
/// sends AUTH before its first command. A connection that saw an I/O error or a timeout is
/// closed, never reused; idle connections older than idleTimeout are closed when the pool next
/// looks at them. Failed commands are not retried.
///
/// Error texts name the step, the addresses and the socket error: "dial tcp 127.0.0.1:6390:
/// connect: connection refused", "read tcp 127.0.0.1:40012->127.0.0.1:6379: i/o timeout", "EOF",
/// "redis: connection pool timeout"; an error reply is an Error with the server's text ("NOAUTH
/// Authentication required.").
///
/// Thread safety: every member may be called concurrently from any thread. Must be owned by a
/// std::shared_ptr and must not outlive the io_context of its executor.
class RedisPool : public std::enable_shared_from_this<RedisPool> {
 public:
  RedisPool(asio::any_io_executor executor, const RedisConfig& config, RedisOptions options = {});
  ~RedisPool();
  RedisPool(const RedisPool&) = delete;
  RedisPool& operator=(const RedisPool&) = delete;

  /// Sends one command (name and arguments as binary-safe strings) and returns its reply. An
  /// error reply becomes an Error with the server's text; the connection stays in the pool then.
  Task<util::Result<RedisReply>> Command(std::vector<std::string> args);

  /// PING; any reply but an error is success.
  Task<util::Status> Ping();

  /// GET: the value, or nullopt when the key does not exist (a nil reply).
  Task<util::Result<std::optional<std::string>>> Get(std::string key);

  /// SET key value EX seconds.
  Task<util::Status> SetEx(std::string key, std::string value, int seconds);

  /// Connections kept idle (for tests and diagnostics).
  std::size_t IdleCount() const;
  /// Connections open or being dialled, idle ones included.
  std::size_t OpenCount() const;

 private:
  struct Waiter;
  class Lease;

  Task<util::Result<RedisReply>> onStrand(std::vector<std::string> args);
  /// The calls `args` count under (by command name); null while metrics are off.
  metrics::StoreCall* callsOf(const std::vector<std::string>& args) const;
  Task<util::Result<RedisReply>> run(std::vector<std::string> args);
  Task<util::Status> acquire(Lease& lease);
  Task<util::Result<std::unique_ptr<detail::RedisConn>>> dial();
  Task<util::Result<RedisReply>> roundTrip(detail::RedisConn& conn, const std::string& command);
  void putBack(std::unique_ptr<detail::RedisConn> conn);
  void dropSlot(std::unique_ptr<detail::RedisConn> conn);

  asio::any_io_executor executor_;
  RedisConfig config_;
  RedisOptions options_;
  std::string addr_;  // "host:port" as dialled, for error texts

  // Null while metrics are off. Commands are counted by name: get, set, ping, other.
  metrics::StoreCall* getCalls_ = nullptr;
  metrics::StoreCall* setCalls_ = nullptr;
  metrics::StoreCall* pingCalls_ = nullptr;
  metrics::StoreCall* otherCalls_ = nullptr;
  prometheus::Counter* poolWaits_ = nullptr;
  prometheus::Counter* poolTimeouts_ = nullptr;
  metrics::Histogram* poolWaitSeconds_ = nullptr;

  mutable std::mutex mu_;
  std::deque<std::unique_ptr<detail::RedisConn>> idle_;  // guarded by mu_; oldest first
  std::deque<Waiter*> waiters_;                          // guarded by mu_; first come first
  std::size_t open_ = 0;  // guarded by mu_; connections plus dials in progress
};

}  // namespace tarn::db
