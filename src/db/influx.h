#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "metrics/metrics.h"
#include "util/async.h"
#include "util/body_buffer.h"
#include "util/error.h"

namespace tarn::db {

/// One HTTP answer of InfluxDB (or of whatever stands in front of it), as received.
struct InfluxResponse {
  unsigned status = 0;
  std::string contentType;        // the whole Content-Type value, parameters included
  bool hasVersionHeader = false;  // whether X-Influxdb-Version was present
  bool streamed = false;          // the body went to a BodySink and `body` is empty
  util::BodyBuffer body;
};

/// Takes an answer's body piece by piece while it arrives, in place of InfluxResponse::body, so
/// that a large answer is read without being held whole.
class BodySink {
 public:
  virtual ~BodySink() = default;
  /// Called once the head of the answer is read (`head.body` is empty): whether its body goes
  /// to Take. When false, the body is kept in the response as without a sink.
  virtual bool Accept(const InfluxResponse& head) = 0;
  /// The next bytes of an accepted body, in order; valid only during the call.
  virtual void Take(std::string_view bytes) = 0;
};

/// How the answer of a query is asked for, besides its statement. A plain value (coroutines take
/// it by copy).
struct QueryForm {
  /// The "epoch" parameter: times as integers of this unit ("ns", "s", ...; a literal); empty:
  /// RFC 3339 texts.
  std::string_view epoch;
  /// Rows per document of a chunked answer ("chunked" and "chunk_size"); 0: one document.
  std::size_t chunkSize = 0;
  /// Ask for the answer as MessagePack ("Accept: application/x-msgpack"); otherwise no Accept
  /// header is sent.
  bool msgpack = false;
};

namespace detail {
struct HttpConn;
}

/// A client of the InfluxDB 1.x HTTP API at one base address.
///
/// Requests are HTTP/1.1 over keep-alive connections that are reused, the most recently used
/// first; a connection whose exchange failed is closed. At most kMaxIdle connections wait idle,
/// and each is closed once it has waited its idle limit unused, whether or not another request
/// comes: a sweeper thread, started with the first idle connection and asleep while none is
/// idle, closes them (it never delays the io_context, whose run() it does not keep busy, and is
/// stopped and joined by the destructor). When a reused connection fails before any byte of the
/// answer arrived (the server had closed it while idle), the request is sent once more on a new
/// connection. Every request carries "User-Agent: InfluxDBClient" and no credentials, and goes
/// straight to the server: proxy settings in the environment are ignored. There is no time limit
/// and no limit on the size of an answer's body. Only plain http is spoken: an https address is
/// accepted by Create, and each request to it fails.
///
/// Thread safety: every member may be called concurrently from any thread. Must be owned by a
/// std::shared_ptr and must not outlive the io_context of its executor.
class InfluxClient : public std::enable_shared_from_this<InfluxClient> {
 public:
  /// Idle connections kept for reuse; extra ones are closed after their answer.
  static constexpr std::size_t kMaxIdle = 128;
  /// How long a connection may wait idle before it is closed.
  static constexpr std::chrono::milliseconds kIdleLimit{60'000};

  /// A client for `baseUrl` ("http://host:port", optionally with a path prefix) whose idle
  /// connections are closed after `idleLimit` (positive) unused. Fails when the address does
  /// not parse, has no host or a bad port, or its scheme is not http or https.
  static util::Result<std::shared_ptr<InfluxClient>> Create(
      asio::any_io_executor executor, const std::string& baseUrl,
      std::chrono::milliseconds idleLimit = kIdleLimit);

  /// GET {base}/ping?wait_for_leader=<waitForLeader>. Success on status 204; any other status is
  /// an Error whose text is exactly the answer's body (possibly empty); a transport failure is an
  /// Error with the transport's text.
  Task<util::Status> Ping(std::string waitForLeader);

  /// POST {base}/query with the URL parameters db, params and q (and those of `form`) and an
  /// empty body. Returns the answer whatever its status; only a transport failure is an Error.
  /// With a `sink`, the body goes to it if it accepts the head; the sink must outlive the
  /// awaiting.
  Task<util::Result<InfluxResponse>> Query(std::string q, std::string db, std::string paramsJson,
                                           QueryForm form, BodySink* sink);

  /// Idle keep-alive connections (for tests and diagnostics).
  std::size_t IdleCount() const;

  ~InfluxClient();
  InfluxClient(const InfluxClient&) = delete;
  InfluxClient& operator=(const InfluxClient&) = delete;

 private:
  struct Address {
    bool https = false;
    std::string origin;      // "scheme://host[:port]", for error texts
    std::string host;        // to connect to (IP literals without brackets)
    std::string port;        // decimal
    std::string hostHeader;  // host[:port] as given
    std::string pathPrefix;  // encoded, without a trailing "/"
  };
  InfluxClient(asio::any_io_executor executor, Address address,
               std::chrono::milliseconds idleLimit);

  enum class Method { kGet, kPost };

  Task<util::Status> ping(std::string waitForLeader);
  Task<util::Result<InfluxResponse>> query(std::string q, std::string db, std::string paramsJson,
                                           QueryForm form, BodySink* sink);
  /// `accept`: the Accept header's value; empty: none.
  Task<util::Result<InfluxResponse>> request(Method method, std::string target,
                                             std::string_view accept, BodySink* sink);
  Task<util::Result<std::unique_ptr<detail::HttpConn>>> dial();
  std::unique_ptr<detail::HttpConn> takeIdle();
  void putBack(std::unique_ptr<detail::HttpConn> conn);
  /// The sweeper thread: closes the connections that waited idle for idleLimit_.
  void sweep(std::stop_token stop);

  asio::any_io_executor executor_;
  Address address_;
  const std::chrono::milliseconds idleLimit_;
  metrics::StoreCall* pingCalls_ = nullptr;  // null while metrics are off
  metrics::StoreCall* queryCalls_ = nullptr;

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<detail::HttpConn>> idle_;  // guarded by mu_; newest last
  std::condition_variable_any idleWake_;  // tells the sweeper that idle_ is no longer empty
  bool sweeperAsleep_ = false;            // guarded by mu_: it waits for idle_ to fill
  std::jthread sweeper_;                  // guarded by mu_; last: stopped before the rest goes
};

}  // namespace tarn::db
