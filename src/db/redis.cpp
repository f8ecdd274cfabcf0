#include "db/redis.h"

#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <thread>
#include <utility>
#include <variant>

#include "db/boundary.h"
#include "db/net.h"
#include "util/text.h"

namespace tarn::db {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kReadChunk = 16 * 1024;

// Runs `op` against a deadline on the calling coroutine's executor, which must be a strand (the
// two branches complete there). nullopt means the deadline passed first and `op` was cancelled.
template <class T>
Task<std::optional<T>> WithDeadline(Task<T> op, asio::steady_timer& deadline) {
  auto winner = co_await (std::move(op) || deadline.async_wait(kNoThrow));
  if (winner.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(winner));
}

// The time limit of one phase of a command (writing it, reading its reply), for I/O that runs
// on a strand: when the limit passes first, the socket's pending operation is cancelled and
// Expired() turns true. The coroutine must check Expired() before it starts each operation, since
// a limit passing between two reads cancels nothing. Cheaper than racing each operation against a
// timer in a parallel group, which spawns a coroutine for each side.
class PhaseDeadline {
 public:
  PhaseDeadline(const asio::any_io_executor& strand, tcp::socket& socket,
                std::chrono::milliseconds limit)
      : state_(std::make_shared<State>(strand, socket)) {
    state_->timer.expires_after(limit);
    state_->timer.async_wait([s = state_](boost::system::error_code ec) {
      if (ec || s->done) return;
      s->expired = true;
      boost::system::error_code ignored;
      s->socket.cancel(ignored);
    });
  }
  ~PhaseDeadline() {
    // Runs on the strand, so the handler either has run already or will see `done`.
    state_->done = true;
    state_->timer.cancel();
  }
  PhaseDeadline(const PhaseDeadline&) = delete;
  PhaseDeadline& operator=(const PhaseDeadline&) = delete;

  bool Expired() const { return state_->expired; }

 private:
  struct State {
    State(const asio::any_io_executor& ex, tcp::socket& s) : timer(ex), socket(s) {}
    asio::steady_timer timer;
    tcp::socket& socket;
    bool done = false;
    bool expired = false;
  };
  std::shared_ptr<State> state_;
};

RedisReply Convert(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.kind = RedisReply::Kind::String;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.kind = RedisReply::Kind::Status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.kind = RedisReply::Kind::Error;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = RedisReply::Kind::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = RedisReply::Kind::Array;
      out.elements.reserve(r->elements);
      for (std::size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      out.kind = RedisReply::Kind::Nil;
      break;
  }
  return out;
}

// The RESP form of one command.
std::string Format(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  char* raw = nullptr;
  int n = redisFormatCommandArgv(&raw, static_cast<int>(argv.size()), argv.data(), lens.data());
  if (n < 0 || raw == nullptr) throw std::bad_alloc();
  std::string out(raw, static_cast<std::size_t>(n));
  redisFreeCommand(raw);
  return out;
}

}  // namespace

namespace detail {

/// One connection: its socket and the hiredis reader that parses what arrives on it. Owned by
/// exactly one party at a time (the idle list or the command that borrowed it).
class RedisConn {
 public:
  explicit RedisConn(tcp::socket socket)
      : socket_(std::move(socket)), reader_(redisReaderCreate()) {
    if (!reader_) throw std::bad_alloc();
    boost::system::error_code ec;
    auto local = socket_.local_endpoint(ec);
    auto remote = socket_.remote_endpoint(ec);
    if (!ec) peers_ = EndpointText(local) + "->" + EndpointText(remote);
  }
  ~RedisConn() = default;
  RedisConn(const RedisConn&) = delete;
  RedisConn& operator=(const RedisConn&) = delete;

  tcp::socket& Socket() { return socket_; }
  redisReader* Reader() { return reader_.get(); }
  /// Where replies are read into before the reader parses them; kept with the connection so a
  /// command allocates nothing for it.
  asio::mutable_buffer ReadBuffer() { return asio::buffer(readBuf_.get(), kReadChunk); }
  /// "local->remote", for error texts.
  const std::string& Peers() const { return peers_; }

  /// True while the reader holds no unread bytes: a reply beyond the one asked for would
  /// desynchronise every later command.
  bool ReaderDrained() const { return reader_->pos >= reader_->len; }

  /// Whether an idle connection is still open and quiet: the server closing it (restart,
  /// CLIENT KILL, its own idle timeout) leaves a readable socket, seen here without blocking.
  bool StillUsable() {
    char byte;
    ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  Clock::time_point idleSince;

 private:
  struct ReaderDeleter {
    void operator()(redisReader* r) const { redisReaderFree(r); }
  };

  tcp::socket socket_;
  std::unique_ptr<redisReader, ReaderDeleter> reader_;
  std::unique_ptr<char[]> readBuf_ = std::make_unique_for_overwrite<char[]>(kReadChunk);
  std::string peers_;
};

}  // namespace detail

using detail::RedisConn;

/// A command waiting for a free connection. The grant is made under the pool's lock by the
/// command that frees a connection: it hands over its connection (or, when it closed its own, the
/// right to dial a new one) and makes the timer fire at once. The timer is only ever touched
/// under that lock.
struct RedisPool::Waiter {
  Waiter(RedisPool& p, const asio::any_io_executor& executor) : pool(p), timer(executor) {}
  ~Waiter() {
    // Reached with the waiter still queued or holding an unclaimed grant only when the waiting
    // coroutine was destroyed.
    std::unique_ptr<RedisConn> unclaimed;
    bool slot = false;
    {
      std::lock_guard lock(pool.mu_);
      if (auto it = std::find(pool.waiters_.begin(), pool.waiters_.end(), this);
          it != pool.waiters_.end()) {
        pool.waiters_.erase(it);
      }
      slot = granted;
      unclaimed = std::move(conn);
      granted = false;
    }
    if (unclaimed) {
      pool.putBack(std::move(unclaimed));
    } else if (slot) {
      pool.dropSlot(nullptr);
    }
  }

  RedisPool& pool;
  asio::steady_timer timer;
  bool granted = false;
  std::unique_ptr<RedisConn> conn;  // the connection granted, or null for a right to dial
};

/// One pool slot held by a command, with the connection it uses once it has one. Unless Keep()
/// was called, the destructor closes the connection and frees the slot; so a command that failed,
/// timed out or was abandoned never leaves a connection in an unknown state in the pool.
class RedisPool::Lease {
 public:
  explicit Lease(RedisPool& pool) : pool_(pool) {}
  ~Lease() {
    if (!held_) return;
    if (keep_ && conn_) {
      pool_.putBack(std::move(conn_));
    } else {
      pool_.dropSlot(std::move(conn_));
    }
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  void Hold(std::unique_ptr<RedisConn> conn) {
    held_ = true;
    conn_ = std::move(conn);
  }
  std::unique_ptr<RedisConn>& Conn() { return conn_; }
  void Keep() { keep_ = true; }

 private:
  RedisPool& pool_;
  std::unique_ptr<RedisConn> conn_;
  bool held_ = false;
  bool keep_ = false;
};

RedisPool::RedisPool(asio::any_io_executor executor, const RedisConfig& config,
                     RedisOptions options)
    : executor_(std::move(executor)),
      config_(config),
      options_(options),
      addr_(config.Host + ":" + std::to_string(config.Port)) {
  if (options_.poolSize == 0) {
    options_.poolSize = 10 * std::max(1u, std::thread::hardware_concurrency());
  }
  if (auto* m = metrics::Active()) {
    getCalls_ = &m->Store("redis", "get");
    setCalls_ = &m->Store("redis", "set");
    pingCalls_ = &m->Store("redis", "ping");
    otherCalls_ = &m->Store("redis", "other");
    poolWaits_ = &m->PoolWaits("redis");
    poolTimeouts_ = &m->PoolTimeouts("redis");
    poolWaitSeconds_ = &m->PoolWaitSeconds("redis");
  }
}

RedisPool::~RedisPool() = default;

std::size_t RedisPool::IdleCount() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

std::size_t RedisPool::OpenCount() const {
  std::lock_guard lock(mu_);
  return open_;
}

void RedisPool::putBack(std::unique_ptr<RedisConn> conn) {
  std::lock_guard lock(mu_);
  if (!waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->granted = true;
    w->conn = std::move(conn);
    w->timer.expires_at(Clock::time_point::min());  // wakes it now, or at once when it waits
    return;
  }
  conn->idleSince = Clock::now();
  idle_.push_back(std::move(conn));
}

void RedisPool::dropSlot(std::unique_ptr<RedisConn> conn) {
  {
    std::lock_guard lock(mu_);
    if (!waiters_.empty()) {
      Waiter* w = waiters_.front();
      waiters_.pop_front();
      w->granted = true;  // the slot passes on: the waiter dials
      w->timer.expires_at(Clock::time_point::min());
    } else {
      --open_;
    }
  }
  conn.reset();  // closed outside the lock
}

Task<util::Status> RedisPool::acquire(Lease& lease) {
  Waiter waiter(*this, co_await asio::this_coro::executor);
  for (;;) {
    std::vector<std::unique_ptr<RedisConn>> expired;
    std::unique_ptr<RedisConn> conn;
    bool mayDial = false;
    {
      std::lock_guard lock(mu_);
      auto now = Clock::now();
      while (!idle_.empty() && now - idle_.front()->idleSince >= options_.idleTimeout) {
        expired.push_back(std::move(idle_.front()));
        idle_.pop_front();
        --open_;
      }
      if (!idle_.empty()) {
        conn = std::move(idle_.back());  // the most recently used one
        idle_.pop_back();
      } else if (open_ < options_.poolSize) {
        ++open_;
        mayDial = true;
      } else {
        waiter.timer.expires_after(options_.poolTimeout);
        waiters_.push_back(&waiter);
      }
    }
    expired.clear();

    if (!conn && !mayDial) {
      const auto waitStart = Clock::now();
      if (poolWaits_ != nullptr) poolWaits_->Increment();
      // Wait for a grant or the pool timeout; the wait starts under the lock so that a grant
      // (which moves the timer's expiry) cannot slip in between.
      co_await asio::async_initiate<decltype(kNoThrow), void(boost::system::error_code)>(
          [this, &waiter](auto handler) {
            std::lock_guard lock(mu_);
            waiter.timer.async_wait(std::move(handler));
          },
          kNoThrow);
      if (poolWaitSeconds_ != nullptr) poolWaitSeconds_->Observe(Clock::now() - waitStart);
      std::lock_guard lock(mu_);
      if (!waiter.granted) {
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &waiter));
        if (poolTimeouts_ != nullptr) poolTimeouts_->Increment();
        co_return util::Fail(util::Error::Plain("redis: connection pool timeout"));
      }
      waiter.granted = false;
      conn = std::move(waiter.conn);
      mayDial = !conn;
    }

    if (mayDial) {
      lease.Hold(nullptr);
      co_return util::Status{};
    }
    if (conn->StillUsable()) {
      lease.Hold(std::move(conn));
      co_return util::Status{};
    }
    dropSlot(std::move(conn));  // the server closed it while idle: look again
  }
}

Task<util::Result<std::unique_ptr<RedisConn>>> RedisPool::dial() {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, options_.dialTimeout);
  const std::string timeoutText = "dial tcp " + addr_ + ": i/o timeout";

  tcp::resolver resolver(executor);
  auto resolved = co_await WithDeadline(
      resolver.async_resolve(config_.Host, std::to_string(config_.Port), kNoThrow), deadline);
  if (!resolved) co_return util::Fail(util::Error::Plain(timeoutText));
  auto [rec, endpoints] = std::move(*resolved);
  if (rec)
    co_return util::Fail(
        util::Error::Plain("dial tcp: lookup " + config_.Host + ": " + NetText(rec)));

  tcp::socket socket(executor_);
  auto connected =
      co_await WithDeadline(asio::async_connect(socket, endpoints, kNoThrow), deadline);
  if (!connected) co_return util::Fail(util::Error::Plain(timeoutText));
  if (auto [cec, ep] = *connected; cec) {
    co_return util::Fail(util::Error::Plain("dial tcp " + addr_ + ": connect: " + NetText(cec)));
  }

  // Keep-alive probes after keepAlive of silence, then every keepAlive; no Nagle delay.
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  int secs = static_cast<int>(options_.keepAlive.count());
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);

  auto conn = std::make_unique<RedisConn>(std::move(socket));
  if (!config_.Password.empty()) {
    std::vector<std::string> auth{"AUTH", config_.Password};
    auto reply = co_await roundTrip(*conn, Format(auth));
    if (!reply) co_return util::Fail(reply.error());
    if (reply->kind == RedisReply::Kind::Error)
      co_return util::Fail(util::Error::Plain(reply->str));
  }
  co_return conn;
}

Task<util::Result<RedisReply>> RedisPool::roundTrip(RedisConn& conn, const std::string& command) {
  auto executor = co_await asio::this_coro::executor;  // a strand: see Command
  {
    PhaseDeadline deadline(executor, conn.Socket(), options_.writeTimeout);
    auto [ec, n] = co_await asio::async_write(conn.Socket(), asio::buffer(command), kNoThrow);
    if (deadline.Expired())
      co_return util::Fail(util::Error::Plain("write tcp " + conn.Peers() + ": i/o timeout"));
    if (ec)
      co_return util::Fail(util::Error::Plain("write tcp " + conn.Peers() + ": " + NetText(ec)));
  }

  // Reads until the reader holds one whole reply; the read deadline covers the whole reply.
  PhaseDeadline deadline(executor, conn.Socket(), options_.readTimeout);
  const auto timedOut = [&] {
    return util::Fail(util::Error::Plain("read tcp " + conn.Peers() + ": i/o timeout"));
  };
  for (;;) {
    void* raw = nullptr;
    if (redisReaderGetReply(conn.Reader(), &raw) != REDIS_OK) {
      co_return util::Fail(
          util::Error::Plain(std::string("redis: protocol error: ") + conn.Reader()->errstr));
    }
    if (raw != nullptr) {
      RedisReply reply = Convert(static_cast<redisReply*>(raw));
      freeReplyObject(raw);
      if (!conn.ReaderDrained()) {
        co_return util::Fail(
            util::Error::Plain("redis: protocol error: unexpected data after reply"));
      }
      co_return reply;
    }
    if (deadline.Expired()) co_return timedOut();
    auto [ec, n] = co_await conn.Socket().async_read_some(conn.ReadBuffer(), kNoThrow);
    if (deadline.Expired()) co_return timedOut();
    if (ec == asio::error::eof) co_return util::Fail(util::Error::Plain("EOF"));
    if (ec)
      co_return util::Fail(util::Error::Plain("read tcp " + conn.Peers() + ": " + NetText(ec)));
    if (redisReaderFeed(conn.Reader(), static_cast<const char*>(conn.ReadBuffer().data()), n) !=
        REDIS_OK) {
      co_return util::Fail(
          util::Error::Plain(std::string("redis: protocol error: ") + conn.Reader()->errstr));
    }
  }
}

Task<util::Result<RedisReply>> RedisPool::run(std::vector<std::string> args) {
  if (args.empty()) co_return util::Fail(util::Error::Plain("redis: empty command"));
  std::string command = Format(args);

  // A command whose request passed its deadline is not started; one under way is cut short by
  // the cancellation of its wait, and its connection closed by the lease.
  // (Statements rather than co_await inside expressions: g++ 12 mishandles the temporaries of
  // those.)
  // Once the deadline has passed, every failure is its doing.
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  std::optional<util::Error> failure;
  Lease lease(*this);
  RedisReply reply;
  if (Cancelled(cancellation)) co_return util::Fail(util::Error::Plain(kDeadlineExceeded));
  if (auto st = co_await acquire(lease); !st) failure = st.error();
  if (!failure && !lease.Conn()) {
    auto conn = co_await dial();
    if (conn) {
      lease.Conn() = std::move(*conn);
    } else {
      failure = conn.error();
    }
  }
  if (!failure) {
    auto got = co_await roundTrip(*lease.Conn(), command);
    if (got) {
      reply = std::move(*got);
    } else {
      failure = got.error();  // the lease closes the connection
    }
  }
  if (failure)
    co_return util::Fail(Cancelled(cancellation) ? util::Error::Plain(kDeadlineExceeded)
                                                 : *failure);
  lease.Keep();
  if (reply.kind == RedisReply::Kind::Error) co_return util::Fail(util::Error::Plain(reply.str));
  co_return reply;
}

namespace {

// Whether handlers on `ex` never run concurrently: a strand over the io_context, as every HTTP
// connection has (the executor may carry the outstanding-work property).
bool IsStrand(const asio::any_io_executor& ex) {
  using Plain = asio::io_context::executor_type;
  using Tracked = asio::io_context::basic_executor_type<std::allocator<void>, 4>;
  return ex.target<asio::strand<Plain>>() != nullptr ||
         ex.target<asio::strand<Tracked>>() != nullptr ||
         ex.target<asio::strand<asio::any_io_executor>>() != nullptr;
}

}  // namespace

Task<util::Result<RedisReply>> RedisPool::Command(std::vector<std::string> args) {
  return Guarded("redis",
                 [this, args = std::move(args)]() mutable { return onStrand(std::move(args)); });
}

metrics::StoreCall* RedisPool::callsOf(const std::vector<std::string>& args) const {
  if (otherCalls_ == nullptr || args.empty()) return otherCalls_;
  if (util::EqualsIgnoreCase(args[0], "GET")) return getCalls_;
  if (util::EqualsIgnoreCase(args[0], "SET")) return setCalls_;
  if (util::EqualsIgnoreCase(args[0], "PING")) return pingCalls_;
  return otherCalls_;
}

Task<util::Result<RedisReply>> RedisPool::onStrand(std::vector<std::string> args) {
  auto self = shared_from_this();
  metrics::StoreTimer timer(callsOf(args));  // a failure unless Done(true)
  // A command's deadlines race its I/O, which needs a strand. A caller already on one lends it;
  // any other gets a strand of its own for the command.
  // Kept out of a conditional expression: with co_await inside ?: the g++ 12 build crashed.
  std::optional<util::Result<RedisReply>> reply;
  if (IsStrand(co_await asio::this_coro::executor)) {
    reply.emplace(co_await self->run(std::move(args)));
  } else {
    reply.emplace(co_await asio::co_spawn(asio::make_strand(executor_), self->run(std::move(args)),
                                          asio::use_awaitable));
  }
  timer.Done(reply->has_value());
  co_return std::move(*reply);
}

Task<util::Status> RedisPool::Ping() {
  std::vector<std::string> ping{"PING"};
  auto reply = co_await Command(std::move(ping));
  if (!reply) co_return util::Fail(reply.error());
  co_return util::Status{};
}

Task<util::Result<std::optional<std::string>>> RedisPool::Get(std::string key) {
  std::vector<std::string> get{"GET", std::move(key)};
  auto reply = co_await Command(std::move(get));
  if (!reply) co_return util::Fail(reply.error());
  switch (reply->kind) {
    case RedisReply::Kind::Nil:
      co_return std::optional<std::string>();
    case RedisReply::Kind::String:
    case RedisReply::Kind::Status:
      co_return std::optional<std::string>(std::move(reply->str));
    default:
      co_return util::Fail(util::Error::Plain("redis: unexpected reply to GET"));
  }
}

Task<util::Status> RedisPool::SetEx(std::string key, std::string value, int seconds) {
  std::vector<std::string> set{"SET", std::move(key), std::move(value), "EX",
                               std::to_string(seconds)};
  auto reply = co_await Command(std::move(set));
  if (!reply) co_return util::Fail(reply.error());
  co_return util::Status{};
}

}  // namespace tarn::db
