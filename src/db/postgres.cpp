#include "db/postgres.h"

#include <libpq-fe.h>
#include <poll.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cctype>
#include <limits>
#include <utility>

#include "db/boundary.h"

namespace tarn::db {

namespace {

using WaitType = asio::posix::descriptor_base::wait_type;

// libpq messages end in a newline and often carry a second, tab-indented line; an Error message
// is one line, so every run of white space becomes one blank.
std::string OneLine(const char* text) {
  std::string out;
  bool blank = false;
  for (const char* p = text ? text : ""; *p; ++p) {
    if (std::isspace(static_cast<unsigned char>(*p))) {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += *p;
  }
  return out;
}

util::Error LibpqError(std::string_view call, PGconn* conn) {
  return util::Error::Plain(std::string(call) + ": " + OneLine(PQerrorMessage(conn)));
}

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// A statement error as the server reported it, "ERROR: <message> (SQLSTATE <code>)"; errors that
// libpq made up itself (a lost connection) carry no primary message and name the call instead.
util::Error StatementError(const PGresult* res) {
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  if (primary == nullptr) {
    return util::Error::Plain("PQgetResult: " + OneLine(PQresultErrorMessage(res)));
  }
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  std::string text = severity ? std::string(severity) + ": " : std::string();
  text += primary;
  if (state) text += std::string(" (SQLSTATE ") + state + ")";
  return util::Error::Plain(std::move(text));
}

}  // namespace

namespace detail {

/// One libpq connection. Owned by exactly one party at a time (the pool's idle list or the
/// coroutine that borrowed it), so it needs no lock. While a coroutine waits on it, its socket is
/// watched through an Asio descriptor that never owns the file descriptor: libpq does.
class PgConn {
 public:
  PgConn(PGconn* conn, asio::any_io_executor executor)
      : conn_(conn), executor_(std::move(executor)) {}
  ~PgConn() {
    Untrack();  // Asio must forget the fd before libpq closes it
    PQfinish(conn_);
  }
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;

  PGconn* get() const { return conn_; }

  /// Starts watching the current PQsocket, dropping any earlier registration. Called after every
  /// connect step, since libpq may close its socket and open another with the same number.
  std::error_code Track() {
    Untrack();
    int fd = PQsocket(conn_);
    if (fd < 0) return std::make_error_code(std::errc::bad_file_descriptor);
    socket_.emplace(executor_);
    boost::system::error_code ec;
    socket_->assign(fd, ec);
    if (ec) socket_->release();  // assign failed: keep the fd out of Asio's hands
    return ec;
  }

  /// Stops watching the socket without closing it.
  void Untrack() {
    if (socket_ && socket_->is_open()) socket_->release();
    socket_.reset();
  }

  /// Suspends until the socket is ready for `type` (Track() must have succeeded).
  Task<boost::system::error_code> Wait(WaitType type) {
    auto [ec] = co_await socket_->async_wait(type, kNoThrow);
    co_return ec;
  }

  /// Whether an idle connection can still be used. An idle session receives nothing we asked
  /// for, so a readable socket means the server has ended it (restart, termination, idle
  /// timeout) or sent something unexpected; either way it is not reused. Does not block.
  bool StillUsable() const {
    if (PQstatus(conn_) != CONNECTION_OK) return false;
    pollfd p{PQsocket(conn_), POLLIN, 0};
    return p.fd >= 0 && ::poll(&p, 1, 0) == 0;
  }

  /// Whether the connection may go back to the pool after an exchange.
  bool Reusable() const {
    return !broken_ && PQstatus(conn_) == CONNECTION_OK &&
           PQtransactionStatus(conn_) == PQTRANS_IDLE;
  }

  /// Sends one statement and collects its result. Leaves the connection marked broken when the
  /// exchange did not run to its end.
  Task<util::Result<PgRows>> Exchange(const std::string& sql,
                                      const std::vector<std::optional<std::string>>& params);

 private:
  Task<util::Status> waitAndConsume();

  PGconn* conn_;
  asio::any_io_executor executor_;
  std::optional<asio::posix::stream_descriptor> socket_;
  bool broken_ = false;
};

Task<util::Status> PgConn::waitAndConsume() {
  if (auto ec = co_await Wait(WaitType::wait_read)) {
    co_return util::Fail(util::Error::Plain("wait for PostgreSQL socket: " + ec.message()));
  }
  if (PQconsumeInput(conn_) == 0) co_return util::Fail(LibpqError("PQconsumeInput", conn_));
  co_return util::Status{};
}

Task<util::Result<PgRows>> PgConn::Exchange(const std::string& sql,
                                            const std::vector<std::optional<std::string>>& params) {
  broken_ = true;  // until the exchange has run to its end
  if (params.size() > std::numeric_limits<uint16_t>::max()) {
    co_return util::Fail(util::Error::Plain("PQsendQueryParams: too many parameters"));
  }
  if (auto ec = Track()) {
    co_return util::Fail(util::Error::Plain("PQsocket: " + ec.message()));
  }

  // libpq reads a text-form parameter up to its first NUL byte, which would cut a request's
  // "id\0x" to "id". A value holding a NUL byte therefore goes in binary form as text, which
  // libpq sends by its length: the server sees the whole value and refuses the NUL byte as the
  // invalid UTF-8 it is, as it does from any driver. Every other value keeps the text form and a
  // type the server infers (a timestamp is compared as a timestamp).
  constexpr Oid kTextOid = 25;
  const std::size_t n = params.size();
  std::vector<const char*> values(n, nullptr);
  std::vector<Oid> types(n, 0);
  std::vector<int> lengths(n, 0);
  std::vector<int> formats(n, 0);
  bool binary = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!params[i]) continue;
    const std::string& value = *params[i];
    if (value.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
      co_return util::Fail(util::Error::Plain("PQsendQueryParams: parameter too long"));
    }
    values[i] = value.c_str();
    lengths[i] = static_cast<int>(value.size());
    if (value.find('\0') != std::string::npos) {
      types[i] = kTextOid;
      formats[i] = 1;
      binary = true;
    }
  }
  // Text results, the unnamed statement: parse, bind, execute and sync go out as one message
  // sequence.
  if (PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(n), binary ? types.data() : nullptr,
                        values.data(), lengths.data(), binary ? formats.data() : nullptr, 0) == 0) {
    co_return util::Fail(LibpqError("PQsendQueryParams", conn_));
  }
  for (;;) {
    int r = PQflush(conn_);
    if (r == 0) break;
    if (r < 0) co_return util::Fail(LibpqError("PQflush", conn_));
    if (auto ec = co_await Wait(WaitType::wait_write)) {
      co_return util::Fail(util::Error::Plain("wait for PostgreSQL socket: " + ec.message()));
    }
  }

  PgRows rows;
  std::optional<util::Error> failure;
  for (;;) {
    while (PQisBusy(conn_)) {
      if (auto st = co_await waitAndConsume(); !st) co_return util::Fail(st.error());
    }
    ResultPtr res(PQgetResult(conn_));
    if (!res) break;
    switch (PQresultStatus(res.get())) {
      case PGRES_TUPLES_OK: {
        int ncols = PQnfields(res.get());
        int nrows = PQntuples(res.get());
        rows.columns.clear();
        for (int c = 0; c < ncols; ++c) rows.columns.emplace_back(PQfname(res.get(), c));
        rows.rows.reserve(rows.rows.size() + nrows);
        for (int r = 0; r < nrows; ++r) {
          auto& row = rows.rows.emplace_back();
          row.reserve(ncols);
          for (int c = 0; c < ncols; ++c) {
            if (PQgetisnull(res.get(), r, c)) {
              row.emplace_back(std::nullopt);
            } else {
              row.emplace_back(std::in_place, PQgetvalue(res.get(), r, c),
                               static_cast<std::size_t>(PQgetlength(res.get(), r, c)));
            }
          }
        }
        break;
      }
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        // The connection is now inside a COPY that nobody will finish: give it up.
        co_return util::Fail(util::Error::Plain("PQgetResult: COPY is not supported"));
      default:
        if (!failure) failure = StatementError(res.get());
        break;
    }
  }
  Untrack();
  broken_ = false;
  if (failure) co_return util::Fail(*failure);
  co_return rows;
}

}  // namespace detail

using detail::PgConn;

/// A borrowed connection. Unless Keep() was called, the destructor closes the connection: a query
/// that failed, was cancelled or whose coroutine was destroyed never hands back a connection in
/// an unknown state.
class PgPool::Lease {
 public:
  Lease(PgPool& pool, std::unique_ptr<PgConn> conn) : pool_(pool), conn_(std::move(conn)) {}
  ~Lease() {
    if (keep_) pool_.giveBack(std::move(conn_));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  PgConn& operator*() const { return *conn_; }
  void Keep() { keep_ = true; }

 private:
  PgPool& pool_;
  std::unique_ptr<PgConn> conn_;
  bool keep_ = false;
};

PgPool::PgPool(asio::any_io_executor executor, const PostgresConfig& config)
    : executor_(std::move(executor)), config_(config) {
  if (auto* m = metrics::Active()) queryCalls_ = &m->Store("postgres", "query");
}

PgPool::~PgPool() = default;

util::Result<std::shared_ptr<PgPool>> PgPool::Open(asio::any_io_executor executor,
                                                   const PostgresConfig& config) {
  // Connections are used from every I/O thread.
  if (PQisthreadsafe() == 0)
    return util::Fail(util::Error::Plain("libpq is not built thread-safe"));
  return std::shared_ptr<PgPool>(new PgPool(std::move(executor), config));
}

std::size_t PgPool::IdleCount() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

util::Status PgPool::Close() {
  std::vector<std::unique_ptr<PgConn>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
  }
  return {};  // the connections close here, outside the lock
}

void PgPool::giveBack(std::unique_ptr<PgConn> conn) {
  {
    std::lock_guard lock(mu_);
    if (!closed_ && idle_.size() < kMaxIdle && conn->Reusable()) {
      idle_.push_back(std::move(conn));
      return;
    }
  }
  conn.reset();  // closed outside the lock
}

Task<util::Result<std::unique_ptr<PgConn>>> PgPool::acquire() {
  for (;;) {
    std::unique_ptr<PgConn> conn;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return util::Fail(util::Error::Plain("postgres: connection pool is closed"));
      if (idle_.empty()) break;
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
    if (conn->StillUsable()) co_return conn;
  }
  co_return co_await connect();
}

Task<util::Result<std::unique_ptr<PgConn>>> PgPool::connect() {
  // libpq would resolve a host name with a blocking getaddrinfo inside PQconnectPoll, so names
  // are resolved here, asynchronously, and handed over as hostaddr; libpq pairs the i-th host
  // with the i-th hostaddr and keeps the name for messages and certificate checks. Socket
  // directories, host lists and address literals go to libpq as they are.
  std::string hosts = config_.Host;
  std::string addrs;
  const std::string& host = config_.Host;
  boost::system::error_code notLiteral;
  asio::ip::make_address(host, notLiteral);
  if (!host.empty() && host.front() != '/' && host.front() != '@' &&
      host.find(',') == std::string::npos && notLiteral) {
    asio::ip::tcp::resolver resolver(executor_);
    auto [ec, results] =
        co_await resolver.async_resolve(host, std::to_string(config_.Port), kNoThrow);
    if (ec) co_return util::Fail(util::Error::Plain("lookup " + host + ": " + ec.message()));
    hosts.clear();
    for (const auto& entry : results) {
      if (!addrs.empty()) {
        hosts += ',';
        addrs += ',';
      }
      hosts += host;
      addrs += entry.endpoint().address().to_string();
    }
    if (addrs.empty())
      co_return util::Fail(util::Error::Plain("lookup " + host + ": no such host"));
  }

  std::vector<std::pair<const char*, std::string>> settings = {
      {"user", config_.User},
      {"password", config_.Password},
      {"dbname", config_.Database},
      {"host", hosts},
      {"port", std::to_string(config_.Port)},
      {"sslmode", config_.SslMode},
      {"client_encoding", "UTF8"},  // the service writes UTF-8, whatever the database holds
  };
  if (!addrs.empty()) settings.emplace_back("hostaddr", addrs);

  std::vector<const char*> keys, values;
  for (const auto& [key, value] : settings) {
    keys.push_back(key);
    values.push_back(value.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);

  PGconn* raw = PQconnectStartParams(keys.data(), values.data(), 0);
  if (raw == nullptr)
    co_return util::Fail(util::Error::Plain("PQconnectStartParams: out of memory"));
  auto conn = std::make_unique<PgConn>(raw, executor_);
  if (PQstatus(raw) == CONNECTION_BAD)
    co_return util::Fail(LibpqError("PQconnectStartParams", raw));

  // Before the first poll, libpq wants the socket writable.
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) co_return util::Fail(LibpqError("PQconnectPoll", raw));
    if (auto ec = conn->Track())
      co_return util::Fail(util::Error::Plain("PQsocket: " + ec.message()));
    auto wait = state == PGRES_POLLING_READING ? WaitType::wait_read : WaitType::wait_write;
    if (auto ec = co_await conn->Wait(wait)) {
      co_return util::Fail(util::Error::Plain("wait for PostgreSQL socket: " + ec.message()));
    }
    state = PQconnectPoll(raw);
  }
  conn->Untrack();
  if (PQsetnonblocking(raw, 1) != 0) co_return util::Fail(LibpqError("PQsetnonblocking", raw));
  co_return conn;
}

Task<util::Result<PgRows>> PgPool::Query(std::string sql,
                                         std::vector<std::optional<std::string>> params) {
  return Guarded("postgres", [this, sql = std::move(sql), params = std::move(params)]() mutable {
    return query(std::move(sql), std::move(params));
  });
}

Task<util::Result<PgRows>> PgPool::query(std::string sql,
                                         std::vector<std::optional<std::string>> params) {
  auto self = shared_from_this();
  metrics::StoreTimer timer(queryCalls_);  // a failure unless Done(true)
  // A query whose request passed its deadline is not started; one under way is cut short by the
  // cancellation of its socket wait, and its connection closed by the lease. Once the deadline
  // has passed, every failure is its doing.
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  const util::Error deadline = util::Error::Plain(kDeadlineExceeded);
  if (Cancelled(cancellation)) co_return util::Fail(deadline);
  auto conn = co_await acquire();
  if (!conn) co_return util::Fail(Cancelled(cancellation) ? deadline : conn.error());
  Lease lease(*this, std::move(*conn));
  auto rows = co_await (*lease).Exchange(sql, params);
  if (!rows && Cancelled(cancellation)) co_return util::Fail(deadline);
  if ((*lease).Reusable()) lease.Keep();
  timer.Done(rows.has_value());
  co_return rows;
}

}  // namespace tarn::db
