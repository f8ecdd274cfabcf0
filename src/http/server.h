#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "http/framing.h"
#include "http/layers.h"
#include "http/router.h"
#include "util/async.h"
#include "util/error.h"

namespace tarn::http {

struct ServerOptions {
  /// Whole request (headers and body) from the start of reading. Between the requests of a
  /// keep-alive connection it also bounds the wait for the next one, unless `idleTimeout` is set.
  std::chrono::milliseconds readTimeout{10'000};
  /// How long a keep-alive connection may wait for its next request; the read limit then counts
  /// from that request's first byte. Unset: the read limit counts from the end of the last answer.
  std::optional<std::chrono::milliseconds> idleTimeout;
  /// From the end of reading a request's headers to the end of writing its answer.
  std::chrono::milliseconds writeTimeout{10'000};
  /// Request line plus headers; beyond it the answer is 431.
  std::size_t headerLimit = 64 * 1024;
  /// Request body, declared or received; beyond it the answer is 413.
  std::size_t bodyLimit = 1024 * 1024;
};

/// The answer to `req` as `c` holds it, ready to write: status, Date, Content-Type, the added
/// headers and the body (moved out of `c`), in the request's HTTP version, with "Connection:
/// close" unless `keepAlive`. The answer to HEAD keeps only its head, without Content-Length.
Response BuildResponse(const Request& req, Context& c, bool keepAlive);

/// A listening socket bound to "host:port" (an empty host or 0.0.0.0 means every local address),
/// on a strand of `ioc`. Errors read "listen tcp <endpoint>: <reason>" or "listen tcp: lookup
/// <host>: <reason>".
util::Result<asio::ip::tcp::acceptor> OpenListener(asio::io_context& ioc,
                                                   const std::string& endpoint);

/// The HTTP/1.1 server: one coroutine per connection on a strand of its own, keep-alive, the time
/// limits of ServerOptions, and an orderly shutdown under a deadline.
class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(asio::io_context& ioc, std::shared_ptr<const Router> router, ServerOptions options = {});

  /// Binds and listens on "host:port" (an empty host or 0.0.0.0 means every local address).
  util::Status Listen(const std::string& endpoint);
  /// Starts accepting in the background. `onFatal` runs once if accepting fails for good (never
  /// because of Shutdown).
  void Serve(std::function<void(util::Error)> onFatal);
  /// Stops accepting, closes idle connections and waits until every request in progress has been
  /// answered, or until `deadline` (then an error). Blocks: call it from a thread that is not
  /// running the io_context.
  util::Status Shutdown(std::chrono::steady_clock::time_point deadline);

  /// The bound local port (after Listen).
  unsigned short Port() const;

 private:
  struct Conn;
  class Registration;
  struct Incoming;

  Task<void> AcceptLoop(std::function<void(util::Error)> onFatal);
  Task<void> RunSession(asio::ip::tcp::socket socket, std::shared_ptr<Conn> conn);
  Task<Incoming> readRequest(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer, Conn& conn);
  Task<void> serveRequest(Context& c, Conn& conn,
                          std::chrono::steady_clock::time_point writeDeadline);
  Task<bool> writeAnswer(asio::ip::tcp::socket& socket, Conn& conn, Response& res,
                         std::chrono::steady_clock::time_point writeDeadline, Delivery& delivery);
  Task<void> Refuse(asio::ip::tcp::socket& socket, Conn& conn, Refusal refusal,
                    std::chrono::steady_clock::time_point writeDeadline);
  void closeAcceptor();
  void CloseIdle();

  asio::io_context& ioc_;
  std::shared_ptr<const Router> router_;
  ServerOptions options_;
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  std::string endpoint_;
  std::atomic<bool> closing_{false};

  /// Guards the registry of sessions; `drained_` is notified when its last session leaves.
  std::mutex mu_;
  std::list<std::shared_ptr<Conn>> conns_;
  std::condition_variable drained_;
};

}  // namespace tarn::http
