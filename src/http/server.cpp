#include "http/server.h"

#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <ctime>
#include <future>
#include <sstream>

#include "http/host_port.h"
#include "http/layers.h"
#include "metrics/metrics.h"
#include "util/memory.h"

namespace tarn::http {

using tcp = asio::ip::tcp;

/// One connection as the shutdown and its watchdog see it. Its fields are touched only on the
/// connection's strand; the registry (conns_) only holds it under its lock.
///
/// Time limits: the session only writes the deadline of its current phase (reading a request,
/// writing an answer) into `deadline`, which costs nothing per operation. One timer per
/// connection, the watchdog, wakes when the deadline it last saw passes; if the deadline has
/// moved on meanwhile it sleeps again, else it closes the socket, which ends any pending
/// operation. While a handler runs, it also emits `cancel`, to which the session coroutine is
/// bound: the store call the handler waits on ends at once, and its connection is closed.
struct Server::Conn : std::enable_shared_from_this<Server::Conn> {
  using Clock = std::chrono::steady_clock;

  explicit Conn(asio::any_io_executor ex) : strand(ex), watchdog(ex) {}

  /// Starts watching `s` with `firstDeadline` as the limit of the first phase.
  void Watch(tcp::socket& s, Clock::time_point firstDeadline) {
    socket = &s;
    deadline = firstDeadline;
    StartWatchdog();
  }

  /// Ends the session's connection: shuts its send side, closes it and stops the watchdog.
  void End() {
    boost::system::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_send, ignored);
    socket->close(ignored);
    socket = nullptr;
    watchdog.cancel();
  }

  /// Closes the connection if it is between requests, which ends the read it waits on.
  void CloseIfIdle() {
    if (socket && !active) {
      boost::system::error_code ignored;
      socket->close(ignored);
    }
  }

  /// Sets the deadline of the current phase. A deadline later than the one the watchdog waits
  /// for needs no timer operation at all.
  void SetDeadline(Clock::time_point t) {
    deadline = t;
    if (t < watchdog.expiry()) watchdog.cancel();  // wakes it to wait for the earlier one
  }

  void StartWatchdog() {
    watchdog.expires_at(deadline);
    watchdog.async_wait([self = shared_from_this()](boost::system::error_code) {
      if (self->socket == nullptr) return;  // the session has ended
      if (Clock::now() < self->deadline) {
        self->StartWatchdog();
        return;
      }
      if (self->handling) self->cancel.emit(asio::cancellation_type::terminal);
      boost::system::error_code ignored;
      self->socket->close(ignored);
    });
  }

  asio::any_io_executor strand;
  tcp::socket* socket = nullptr;
  bool active = false;    // from the end of a request's head until its answer is written
  bool handling = false;  // a handler runs
  asio::cancellation_signal cancel;
  Clock::time_point deadline = Clock::time_point::max();
  asio::steady_timer watchdog;
};

namespace {

// The Date header value, formatted at most once a second per thread.
const std::string& HttpDate() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text.assign(buf, n);
    last = now;
  }
  return text;
}

std::string PeerAddress(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  }
  return addr.to_string();
}

Response PlainError(unsigned status, std::string_view text) {
  Response res{static_cast<bhttp::status>(status), 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  res.body() = std::to_string(status) + " " + std::string(text);
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

// What a refused client may still send before its connection is closed anyway: room for a
// body of a few times the limit, which a client that did not wait for the refusal may be
// sending in full.
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
constexpr std::chrono::seconds kLingerTime{2};

// What the first read of a request after an idle wait asks for: a whole head, as a rule.
constexpr std::size_t kFirstRead = 8 * 1024;

}  // namespace

// Answers a refusal and ends the connection's input. The client may still be sending a body
// nobody reads; closing with unread bytes would reset the connection and could destroy the
// refusal before the client reads it. So the send side is shut first and what still arrives is
// dropped until the client closes, for a bounded time and amount.
Task<void> Server::Refuse(tcp::socket& socket, Conn& conn, Refusal refusal,
                          std::chrono::steady_clock::time_point writeDeadline) {
  if (auto* metrics = metrics::Active()) metrics->Refusals(refusal.status).Increment();
  auto res = PlainError(refusal.status, refusal.reason);
  conn.SetDeadline(writeDeadline);
  auto [wec, wn] = co_await bhttp::async_write(socket, res, kNoThrow);
  if (wec) co_return;
  conn.active = false;  // answered: a shutdown may close it at once
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  // Idle from here on: a stopping server, which closes idle connections, does not linger.
  if (ec || closing_) co_return;
  conn.SetDeadline(std::chrono::steady_clock::now() + kLingerTime);
  std::array<char, 16 * 1024> sink;
  for (std::size_t dropped = 0; dropped < kLingerBytes;) {
    auto [rec, rn] = co_await socket.async_read_some(asio::buffer(sink), kNoThrow);
    if (rec) break;
    dropped += rn;
  }
}

namespace {

bool TemporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::interrupted || ec == asio::error::try_again;
}

/// Whether an answer whose write limit is `writeDeadline` is too late to be sent at all. Such an
/// answer is dropped with its connection: a timer that has expired would only fire after a
/// small write had gone out. The access-log layer shows it with status 504.
bool TooLate(std::chrono::steady_clock::time_point writeDeadline) {
  return std::chrono::steady_clock::now() >= writeDeadline;
}

}  // namespace

Response BuildResponse(const Request& req, Context& c, bool keepAlive) {
  Response res{static_cast<bhttp::status>(c.Status()), req.version()};
  res.set(bhttp::field::date, HttpDate());
  if (!c.ContentType().empty()) res.set(bhttp::field::content_type, c.ContentType());
  for (const auto& [name, value] : c.Headers()) res.insert(name, value);
  res.body() = std::move(c.Body());
  res.keep_alive(keepAlive);
  res.prepare_payload();
  if (req.method() == bhttp::verb::head) {
    // The head of the answer without its body. Content-Length is left out: HEAD is not routed,
    // so the body this answer would carry is not the one a GET would get, and a HEAD answer may
    // only announce the length of the latter.
    res.body().clear();
    res.erase(bhttp::field::content_length);
  }
  return res;
}

/// A session's entry in the registry (conns_), from the session's start to its end. The
/// registry is what Shutdown waits on: the last entry to leave wakes it.
class Server::Registration {
 public:
  Registration(Server& server, std::shared_ptr<Conn> conn) : server_(server) {
    std::lock_guard lock(server_.mu_);
    server_.conns_.push_front(std::move(conn));
    entry_ = server_.conns_.begin();
  }
  ~Registration() {
    std::lock_guard lock(server_.mu_);
    server_.conns_.erase(entry_);
    if (server_.conns_.empty()) server_.drained_.notify_all();
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  Server& server_;
  std::list<std::shared_ptr<Conn>>::iterator entry_;
};

/// What reading one request produced: a request to answer, or a refusal to send, or neither
/// when nobody is left to answer (the peer closed, a socket error, a time limit passed).
struct Server::Incoming {
  std::optional<Request> request;
  std::optional<Refusal> refusal;
  /// When the answer or the refusal must have been written.
  std::chrono::steady_clock::time_point writeDeadline;
};

Server::Server(asio::io_context& ioc, std::shared_ptr<const Router> router, ServerOptions options)
    : ioc_(ioc), router_(std::move(router)), options_(options) {}

unsigned short Server::Port() const {
  boost::system::error_code ec;
  return acceptor_ ? acceptor_->local_endpoint(ec).port() : 0;
}

util::Result<asio::ip::tcp::acceptor> OpenListener(asio::io_context& ioc,
                                                   const std::string& endpoint) {
  auto fail = [&](const std::string& what) {
    return util::Fail(util::Error::Plain("listen tcp " + endpoint + ": " + what));
  };
  auto split = SplitHostPort(endpoint);
  if (!split) return fail(split.error().Message());
  const auto& [host, port] = *split;

  boost::system::error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (host.empty() || host == "0.0.0.0") {
    // Every local address: a dual-stack socket where IPv6 exists, else IPv4.
    candidates.emplace_back(asio::ip::address_v6::any(), port);
    candidates.emplace_back(asio::ip::address_v4::any(), port);
  } else {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
    if (ec)
      return util::Fail(util::Error::Plain("listen tcp: lookup " + host + ": " + ec.message()));
    for (const auto& r : results) candidates.push_back(r.endpoint());
    if (candidates.empty())
      return util::Fail(util::Error::Plain("listen tcp: lookup " + host + ": no such host"));
    candidates.resize(1);
  }

  std::string lastError;
  for (const auto& ep : candidates) {
    tcp::acceptor acc(asio::make_strand(ioc));
    acc.open(ep.protocol(), ec);
    if (ec) {
      lastError = "socket: " + ec.message();
      continue;
    }
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ep.address().is_v6() && ep.address().is_unspecified()) {
      acc.set_option(asio::ip::v6_only(false), ec);
    }
    acc.bind(ep, ec);
    if (ec) {
      lastError = "bind: " + ec.message();
      if (ep.address().is_v6() && ep.address().is_unspecified() &&
          ec != asio::error::address_in_use) {
        continue;  // no IPv6 here: fall back to IPv4
      }
      break;
    }
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      lastError = "listen: " + ec.message();
      break;
    }
    return acc;
  }
  return fail(lastError);
}

util::Status Server::Listen(const std::string& endpoint) {
  endpoint_ = endpoint;
  auto acceptor = OpenListener(ioc_, endpoint);
  if (!acceptor) return util::Fail(acceptor.error());
  acceptor_.emplace(std::move(*acceptor));
  return {};
}

void Server::Serve(std::function<void(util::Error)> onFatal) {
  asio::co_spawn(acceptor_->get_executor(), AcceptLoop(std::move(onFatal)), asio::detached);
}

Task<void> Server::AcceptLoop(std::function<void(util::Error)> onFatal) {
  auto self = shared_from_this();
  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto [ec, socket] = co_await acceptor_->async_accept(asio::make_strand(ioc_), kNoThrow);
    if (closing_) co_return;
    if (ec) {
      if (TemporaryAcceptError(ec)) {
        // Out of descriptors or memory: wait a little and try again rather than give up.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        asio::steady_timer timer(acceptor_->get_executor(), backoff);
        co_await timer.async_wait(kNoThrow);
        continue;
      }
      onFatal(util::Error::Plain("accept tcp " + endpoint_ + ": " + ec.message()));
      co_return;
    }
    backoff = std::chrono::milliseconds(0);
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto ex = socket.get_executor();
    auto conn = std::make_shared<Conn>(ex);
    asio::cancellation_slot slot = conn->cancel.slot();
    asio::co_spawn(ex, RunSession(std::move(socket), std::move(conn)),
                   asio::bind_cancellation_slot(slot, asio::detached));
  }
}

// One connection: read a request or its refusal, answer it, write the answer, and go on while
// the connection is kept alive and the server is not stopping.
Task<void> Server::RunSession(tcp::socket socket, std::shared_ptr<Conn> conn) {
  auto self = shared_from_this();
  // A cancelled handler ends its store calls with errors, not exceptions: it then finishes as
  // after any failure, and the answer it builds is dropped.
  co_await asio::this_coro::throw_if_cancelled(false);
  Registration registration(*this, conn);
  const std::string peer = PeerAddress(socket);
  conn->Watch(socket, std::chrono::steady_clock::now() + options_.readTimeout);
  beast::flat_buffer buffer;

  try {
    for (bool first = true; !closing_; first = false) {
      if (!first && options_.idleTimeout && buffer.size() == 0) {
        // Idle until the next request's first bytes arrive; they go to the buffer, where the
        // parser starts from, so waiting for them costs no read of its own.
        conn->SetDeadline(std::chrono::steady_clock::now() + *options_.idleTimeout);
        auto [ec, n] = co_await socket.async_read_some(buffer.prepare(kFirstRead), kNoThrow);
        if (ec || closing_) break;
        buffer.commit(n);
      }
      conn->SetDeadline(std::chrono::steady_clock::now() + options_.readTimeout);
      Incoming in = co_await readRequest(socket, buffer, *conn);
      if (in.refusal) {
        co_await Refuse(socket, *conn, *in.refusal, in.writeDeadline);
        break;
      }
      if (!in.request) break;
      Context c(*in.request, peer);
      if (c.BadTarget()) {
        co_await Refuse(socket, *conn, {400, "Bad Request"}, in.writeDeadline);
        break;
      }
      co_await serveRequest(c, *conn, in.writeDeadline);
      Response res = BuildResponse(*in.request, c, in.request->keep_alive() && !closing_);
      if (TooLate(in.writeDeadline)) {
        FinishAccessLine(c, {.outcome = Delivery::Outcome::kDropped});
        break;
      }
      Delivery delivery;
      const bool written = co_await writeAnswer(socket, *conn, res, in.writeDeadline, delivery);
      FinishAccessLine(c, delivery);
      if (!written || !res.keep_alive()) break;
    }
  } catch (...) {
    // Faults inside handlers are answered by the recovery layer; anything else only loses
    // this connection.
  }
  conn->End();
}

/// Reads the next request under the read limit the caller set. A head whose body cannot be
/// framed for certain is refused before any of the body is read, so no byte of it is ever taken
/// for a request of its own. From the end of the head the connection is busy (`active`), and
/// the write limit counts from there.
Task<Server::Incoming> Server::readRequest(tcp::socket& socket, beast::flat_buffer& buffer,
                                           Conn& conn) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(options_.headerLimit));
  parser.body_limit(options_.bodyLimit);
  auto [ec, n] = co_await bhttp::async_read_header(socket, buffer, parser, kNoThrow);
  // The parser's own limit can let the request line through uncounted when the whole head
  // arrives at once; the bytes it consumed are the exact measure.
  if (!ec && n > options_.headerLimit) ec = bhttp::error::header_limit;
  if (auto refusal = ec ? RefusalFor(ec) : CheckRequestHead(parser.get())) {
    co_return Incoming{.refusal = refusal,
                       .writeDeadline = std::chrono::steady_clock::now() + options_.writeTimeout};
  }
  if (ec) co_return Incoming{};
  conn.active = true;
  const auto writeDeadline = std::chrono::steady_clock::now() + options_.writeTimeout;
  if (!parser.is_done()) {
    // Trailer fields are dropped rather than merged into the head: a caller could otherwise add
    // a Host, a cookie or a login after the head was checked.
    std::optional<bhttp::request_header<>> head;
    if (parser.chunked()) head.emplace(parser.get().base());
    auto [bec, bn] = co_await bhttp::async_read(socket, buffer, parser, kNoThrow);
    if (bec) co_return Incoming{.refusal = RefusalFor(bec), .writeDeadline = writeDeadline};
    if (head) parser.get().base() = std::move(*head);
  }
  co_return Incoming{.request = parser.release(), .writeDeadline = writeDeadline};
}

/// Runs the router on `c` under the write limit, which bounds the handler as well as the
/// write: when it passes, the watchdog cancels the handler's store calls and closes the
/// connection, so a hung store holds neither beyond it.
Task<void> Server::serveRequest(Context& c, Conn& conn,
                                std::chrono::steady_clock::time_point writeDeadline) {
  c.SetDeadline(writeDeadline);
  conn.handling = true;
  conn.SetDeadline(writeDeadline);
  co_await router_->Serve(c);
  conn.handling = false;
}

/// Writes an answer under the limit already set; the connection is idle again afterwards,
/// whether the write succeeded or not. False when it failed; `delivery` tells the access line
/// whether the write limit cut it, and how much of its body had gone out.
Task<bool> Server::writeAnswer(tcp::socket& socket, Conn& conn, Response& res,
                               std::chrono::steady_clock::time_point writeDeadline,
                               Delivery& delivery) {
  auto [ec, n] = co_await bhttp::async_write(socket, res, kNoThrow);
  conn.active = false;
  if (ec && TooLate(writeDeadline)) {
    // The failure path only: the head's length is what the bytes written begin with.
    std::ostringstream head;
    head << res.base();
    const std::size_t headSize = head.view().size();
    delivery = {.outcome = Delivery::Outcome::kCut,
                .bodyWritten = n > headSize ? n - headSize : 0,
                .bodyTotal = res.body().size(),
                .end = std::chrono::steady_clock::now()};
  }
  co_return !ec;
}

void Server::CloseIdle() {
  std::lock_guard lock(mu_);
  for (const auto& conn : conns_) {
    asio::post(conn->strand, [conn] { conn->CloseIfIdle(); });
  }
}

void Server::closeAcceptor() {
  if (!acceptor_) return;
  std::promise<void> closed;
  asio::post(acceptor_->get_executor(), [this, &closed] {
    boost::system::error_code ignored;
    acceptor_->close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
}

util::Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  closing_ = true;
  closeAcceptor();
  // Closing the idle connections once is enough: `closing_` is set before, so a session that
  // becomes idle later ends by itself, after its answer or before lingering after a refusal.
  CloseIdle();
  std::unique_lock lock(mu_);
  if (drained_.wait_until(lock, deadline, [this] { return conns_.empty(); })) return {};
  return util::Fail(util::Error::Plain("context deadline exceeded"));
}

}  // namespace tarn::http
