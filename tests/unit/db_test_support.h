#pragma once

// Helpers shared by the store client tests: the store settings from the environment, running a
// coroutine to its end, a port nobody listens on, and a stand-in HTTP server for answers that a
// real InfluxDB never gives.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.h"
#include "db/config.h"
#include "util/async.h"

namespace tarn::db::testing {

inline std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

inline constexpr const char* kNoStores =
    "store variables are not set; run the tests through scripts/test, which starts the stores";

/// A store variable. The ctest test "unit" runs without the stores (TARN_UNIT_NO_STORES is set
/// there): a test that asks for them there fails, since its suite belongs in the store suites
/// (TARN_STORE_SUITES in CMakeLists.txt), which run as "unit-store". The failure is an exception
/// so that it stops the test in its SetUp, as a fatal failure would (a fixture cannot return one
/// through a value-returning helper).
inline std::optional<std::string> StoreEnv(const char* name) {
  if (Env("TARN_UNIT_NO_STORES")) {
    throw std::logic_error(
        "this test uses the stores: add its suite to TARN_STORE_SUITES in CMakeLists.txt");
  }
  return Env(name);
}

/// The settings of the test stores as the service itself binds them from the process
/// environment (config::LoadConfig); a variable that does not convert fails the test.
inline config::Config StoreConfig() {
  auto c = config::LoadConfig("");
  if (!c) throw std::runtime_error("the store variables: " + c.error().Message());
  return *c;
}

/// PostgreSQL settings of the test stores, or nullopt when the variables are absent.
inline std::optional<PostgresConfig> PostgresFromEnv() {
  if (!StoreEnv("DB_MARIGOLD_DB_SERVICE_HOST") || !Env("DB_MARIGOLD_DB_SERVICE_PORT")) {
    return std::nullopt;
  }
  return StoreConfig().DB;
}

/// Redis settings of the test stores, or nullopt when the variables are absent.
inline std::optional<RedisConfig> RedisFromEnv() {
  if (!StoreEnv("REDIS_MARIGOLD_REDIS_SERVICE_HOST") || !Env("REDIS_MARIGOLD_REDIS_SERVICE_PORT")) {
    return std::nullopt;
  }
  return StoreConfig().Redis;
}

/// InfluxDB settings of the test stores, or nullopt when the variables are absent.
inline std::optional<InfluxConfig> InfluxFromEnv() {
  if (!StoreEnv("INFLUX_INFLUXDB_HOST") || !Env("INFLUX_INFLUXDB_PORT")) return std::nullopt;
  return StoreConfig().Influx;
}

/// Writes line-protocol `lines` into `database` through InfluxDB's /write at `precision` (the
/// client has no write call); InfluxDB's status and body.
inline std::pair<unsigned, std::string> WriteInflux(const InfluxConfig& config,
                                                    const std::string& database,
                                                    std::string_view precision,
                                                    const std::string& lines) {
  namespace http = boost::beast::http;
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  asio::ip::tcp::resolver resolver(ioc);
  asio::connect(socket, resolver.resolve(config.Host, std::to_string(config.Port)));
  http::request<http::string_body> req(
      http::verb::post, "/write?db=" + database + "&precision=" + std::string(precision), 11);
  req.set(http::field::host, config.Host);
  req.body() = lines;
  req.prepare_payload();
  http::write(socket, req);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  return {res.result_int(), res.body()};
}

/// Runs `task` on `ioc` served by `threads` threads until no work is left, and returns its
/// result. The io_context is ready for the next call afterwards.
template <class T>
T RunTask(asio::io_context& ioc, Task<T> task, int threads = 2) {
  std::optional<T> result;
  std::exception_ptr error;
  asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
  });
  std::vector<std::thread> helpers;
  for (int i = 1; i < threads; ++i) helpers.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : helpers) t.join();
  ioc.restart();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

/// Runs all `tasks` at once on `ioc` served by `threads` threads and returns their results in
/// the order of `tasks`.
template <class T>
std::vector<T> RunConcurrently(asio::io_context& ioc, std::vector<Task<T>> tasks, int threads = 2) {
  std::mutex mu;
  std::vector<std::optional<T>> results(tasks.size());
  std::exception_ptr error;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    asio::co_spawn(ioc, std::move(tasks[i]), [&, i](std::exception_ptr e, T value) {
      std::lock_guard lock(mu);
      if (e)
        error = e;
      else
        results[i].emplace(std::move(value));
    });
  }
  std::vector<std::thread> helpers;
  for (int i = 1; i < threads; ++i) helpers.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : helpers) t.join();
  ioc.restart();
  if (error) std::rethrow_exception(error);
  std::vector<T> out;
  for (auto& r : results) out.push_back(std::move(*r));
  return out;
}

/// A loopback port with no listener (bound once to get a free number, then released).
inline uint16_t ClosedPort() {
  asio::io_context ioc;
  asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

/// An HTTP server on 127.0.0.1 that answers every request with one fixed status and body and no
/// X-Influxdb-Version header: a proxy or load balancer standing in front of InfluxDB. It serves
/// on a thread of its own and records the requests it saw.
class FakeHttpServer {
 public:
  struct Seen {
    std::string method;
    std::string target;
    std::string userAgent;
    std::string contentLength;
  };

  /// `closeSilently`: drop every connection right after its answer without announcing it, as a
  /// server that ends idle keep-alive connections does.
  FakeHttpServer(unsigned status, std::string body, std::string contentType = "text/plain",
                 bool closeSilently = false)
      : status_(status),
        body_(std::move(body)),
        contentType_(std::move(contentType)),
        closeSilently_(closeSilently),
        acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(ioc_, accept(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~FakeHttpServer() {
    ioc_.stop();
    thread_.join();
  }

  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(Port()); }
  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int Connections() const {
    std::lock_guard lock(mu_);
    return connections_;
  }

 private:
  Task<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kNoThrow);
      if (ec) co_return;
      {
        std::lock_guard lock(mu_);
        ++connections_;
      }
      asio::co_spawn(ioc_, serve(std::move(socket)), asio::detached);
    }
  }

  Task<void> serve(asio::ip::tcp::socket socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto [rec, n] = co_await http::async_read(socket, buffer, req, kNoThrow);
      if (rec) co_return;
      {
        std::lock_guard lock(mu_);
        seen_.push_back({std::string(req.method_string()), std::string(req.target()),
                         std::string(req[http::field::user_agent]),
                         std::string(req[http::field::content_length])});
      }
      http::response<http::string_body> res(static_cast<http::status>(status_), 11);
      res.set(http::field::content_type, contentType_);
      res.body() = body_;
      res.prepare_payload();
      auto [wec, m] = co_await http::async_write(socket, res, kNoThrow);
      if (wec || closeSilently_) co_return;
    }
  }

  unsigned status_;
  std::string body_;
  std::string contentType_;
  bool closeSilently_;
  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  int connections_ = 0;
};

}  // namespace tarn::db::testing
