#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "util/async.h"
#include "util/error.h"

namespace tarn::http {

/// The metrics listener: a small HTTP/1.1 server of its own, apart from the service's Server, so
/// that scrapes share none of the service port's routing, access lines or limits. `GET /metrics`
/// (any query) answers 200 with the text `render` returns, as
/// "text/plain; version=0.0.4; charset=utf-8"; any other method or path answers 404. A request
/// must be read whole within kReadLimit, its head within 8 KiB and without a body; anything else
/// closes the connection without an answer. Everything runs on one strand: scrapes are rare.
class MetricsServer : public std::enable_shared_from_this<MetricsServer> {
 public:
  static constexpr std::chrono::seconds kReadLimit{10};

  MetricsServer(asio::io_context& ioc, std::function<std::string()> render);

  /// Binds and listens on "host:port" (as Server::Listen).
  util::Status Listen(const std::string& endpoint);
  /// Starts accepting in the background.
  void Serve();
  /// Closes the listener and every connection. Blocks: call it from a thread that is not running
  /// the io_context.
  void Stop();
  /// The bound local port (after Listen).
  unsigned short Port() const;

 private:
  Task<void> acceptLoop();
  Task<void> session(std::shared_ptr<asio::ip::tcp::socket> socket);

  asio::io_context& ioc_;
  asio::strand<asio::io_context::executor_type> strand_;
  std::function<std::string()> render_;
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  bool stopped_ = false;                                      // on strand_
  std::set<std::shared_ptr<asio::ip::tcp::socket>> sockets_;  // on strand_
};

}  // namespace tarn::http
