#pragma once

#include <cstddef>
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

/// The rows of one statement, every value in PostgreSQL's text form; NULL is std::nullopt.
struct PgRows {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
};

namespace detail {
class PgConn;
}

/// A pool of PostgreSQL connections driven by libpq's non-blocking API on Asio.
///
/// Connections are made on demand by the first query that finds no idle one; there is no limit on
/// the number open at once, and at most kMaxIdle are kept for reuse. A connection that saw a
/// transport failure, or whose query was abandoned part-way, is closed rather than pooled, so a
/// restarted server is reached again by later queries without any explicit reconnect.
///
/// Thread safety: every member may be called concurrently from any thread. A query keeps the pool
/// alive until it ends. The pool must not outlive the io_context of its executor.
class PgPool : public std::enable_shared_from_this<PgPool> {
 public:
  /// Idle connections kept for reuse; extra ones are closed when handed back.
  static constexpr std::size_t kMaxIdle = 2;

  ~PgPool();
  PgPool(const PgPool&) = delete;
  PgPool& operator=(const PgPool&) = delete;

  /// Opens a pool for `config`. Makes no connection and does not validate the settings: an
  /// unreachable server or a refused login shows as the error of the first query. Fails only when
  /// the linked libpq is not built thread-safe.
  static util::Result<std::shared_ptr<PgPool>> Open(asio::any_io_executor executor,
                                                    const PostgresConfig& config);

  /// Runs one statement with positional parameters ($1, $2, ...) sent as text (nullopt is NULL)
  /// through the unnamed statement, and returns its rows as text. A statement error becomes an
  /// Error carrying the server's message; a connection failure an Error naming the libpq call.
  /// Abandoning the awaitable part-way (cancellation, destruction) closes the connection it used.
  Task<util::Result<PgRows>> Query(std::string sql, std::vector<std::optional<std::string>> params);

  /// Closes the idle connections and refuses every later query. Connections still busy are
  /// closed when their query ends. Idempotent; currently never fails.
  util::Status Close();

  /// Number of idle connections kept for reuse (for tests and diagnostics).
  std::size_t IdleCount() const;

 private:
  class Lease;

  PgPool(asio::any_io_executor executor, const PostgresConfig& config);

  Task<util::Result<PgRows>> query(std::string sql, std::vector<std::optional<std::string>> params);
  Task<util::Result<std::unique_ptr<detail::PgConn>>> acquire();
  Task<util::Result<std::unique_ptr<detail::PgConn>>> connect();
  void giveBack(std::unique_ptr<detail::PgConn> conn);

  asio::any_io_executor executor_;
  PostgresConfig config_;
  metrics::StoreCall* queryCalls_ = nullptr;  // null while metrics are off

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<detail::PgConn>> idle_;  // guarded by mu_; newest last
  bool closed_ = false;                                // guarded by mu_
};

}  // namespace tarn::db
