/*
 * Serves a rendered text over HTTP from coroutines that share one strand. The accept loop starts a
 * session per connection and records its socket, and the session removes the socket when it ends.
 * Stop posts its work to the same strand, so stopped_ and sockets_ need no lock. Listen must
 * succeed before Serve, because the loop uses the acceptor unchecked. The object must be owned by
 * a shared_ptr, since each coroutine holds one to keep it alive.
 */
#include "http/metrics_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <future>

#include "http/server.h"

namespace tarn::http {

using tcp = asio::ip::tcp;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::uint32_t kHeaderLimit = 8 * 1024;
constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

bool IsScrape(const bhttp::request<bhttp::empty_body>& req) {
  if (req.method() != bhttp::verb::get) return false;
  std::string_view target = req.target();
  // Without a '?' find gives npos and substr keeps the whole target; "/metrics?x=1" compares as
  // "/metrics".
  return target.substr(0, target.find('?')) == "/metrics";
}

}  // namespace

MetricsServer::MetricsServer(asio::io_context& ioc, std::function<std::string()> render)
    : ioc_(ioc), strand_(asio::make_strand(ioc)), render_(std::move(render)) {}

util::Status MetricsServer::Listen(const std::string& endpoint) {
  auto acceptor = OpenListener(ioc_, endpoint);
  if (!acceptor) return util::Fail(acceptor.error());
  acceptor_.emplace(std::move(*acceptor));
  return {};
}

unsigned short MetricsServer::Port() const {
  boost::system::error_code ec;
  return acceptor_ ? acceptor_->local_endpoint(ec).port() : 0;
}

void MetricsServer::Serve() { asio::co_spawn(strand_, acceptLoop(), asio::detached); }

Task<void> MetricsServer::acceptLoop() {
  auto self = shared_from_this();
  while (!stopped_) {
    auto socket = std::make_shared<tcp::socket>(strand_);
    auto [ec] = co_await acceptor_->async_accept(*socket, kNoThrow);
    // Stop may have run during the wait. A socket accepted just then must not enter sockets_,
    // which Stop has already gone through.
    if (stopped_) co_return;
    if (ec) {
      // Out of descriptors and the like: try again a little later; scrapes can wait.
      asio::steady_timer pause(strand_, std::chrono::milliseconds(100));
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    sockets_.insert(socket);
    asio::co_spawn(strand_, session(socket), asio::detached);
  }
}

// One connection: requests one after another while the client keeps it alive. Each request
// must arrive whole within kReadLimit; a timer closes the socket otherwise.
Task<void> MetricsServer::session(std::shared_ptr<tcp::socket> socket) {
  auto self = shared_from_this();
  boost::beast::flat_buffer buffer;
  asio::steady_timer limit(strand_);
  // Closes the socket unless the next read or write ends within kReadLimit.
  auto startLimit = [&limit, &socket] {
    limit.expires_after(kReadLimit);
    // A cancelled wait completes with an error and leaves the socket open. The handler holds its
    // own reference, so the socket outlives the session if need be.
    limit.async_wait([socket](boost::system::error_code ec) {
      if (!ec) socket->close(ec);
    });
  };
  for (;;) {
    startLimit();
    // A parser reads one message, so each request gets a new one. The buffer lives outside the
    // loop because it may already hold the start of the next request.
    bhttp::request_parser<bhttp::empty_body> parser;
    parser.header_limit(kHeaderLimit);
    auto [ec, n] = co_await bhttp::async_read(*socket, buffer, parser, kNoThrow);
    limit.cancel();
    if (ec || stopped_) break;
    const auto& req = parser.get();
    bhttp::response<bhttp::string_body> res;
    res.version(req.version());
    if (IsScrape(req)) {
      res.result(bhttp::status::ok);
      res.set(bhttp::field::content_type, kMetricsType);
      res.body() = render_();
    } else {
      res.result(bhttp::status::not_found);
      res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      res.body() = "404 page not found";
    }
    res.keep_alive(req.keep_alive());
    // Sets Content-Length while the body is still there: the 404 to a HEAD announces 18 bytes and
    // sends none.
    res.prepare_payload();
    if (req.method() == bhttp::verb::head) res.body().clear();  // the head of the 404 alone
    startLimit();
    auto [wec, wn] = co_await bhttp::async_write(*socket, res, kNoThrow);
    limit.cancel();
    if (wec || !res.keep_alive()) break;
  }
  // The timer or Stop may have closed the socket already, so errors here mean nothing.
  boost::system::error_code ignored;
  socket->shutdown(tcp::socket::shutdown_send, ignored);
  socket->close(ignored);
  sockets_.erase(socket);
}

void MetricsServer::Stop() {
  // The posted work refers to this local promise, so the wait must last until it is set. It covers
  // the closing only: sessions see their pending operations fail and finish afterwards.
  std::promise<void> stopped;
  asio::post(strand_, [this, &stopped] {
    stopped_ = true;
    boost::system::error_code ignored;
    if (acceptor_) acceptor_->close(ignored);
    for (const auto& socket : sockets_) socket->close(ignored);
    stopped.set_value();
  });
  stopped.get_future().wait();
}

}  // namespace tarn::http
