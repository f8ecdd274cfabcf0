#pragma once

#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/async.h"
#include "util/error.h"

namespace tarn::metrics {
class RouteStats;
}

namespace tarn::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

class Context;
/// One link of a route's chain. A middleware runs the rest of the chain with `co_await c.Next()`.
using HandlerFunc = std::function<Task<void>(Context&)>;
using HandlersChain = std::vector<HandlerFunc>;

/// The state of one request while its chain runs: the request, the answer being built, attached
/// errors and the chain position. Belongs to one request; not shared.
class Context {
 public:
  Context(const Request& req, std::string peerAddress);

  const Request& Req() const { return req_; }
  std::string_view Method() const { return req_.method_string(); }
  /// The request path without the query, percent-decoded.
  std::string_view Path() const { return path_; }
  /// Whether the request target could not be read (a malformed escape in the path).
  bool BadTarget() const { return badTarget_; }
  /// The raw query (after "?"), empty when there is none.
  std::string_view RawQuery() const { return rawQuery_; }

  /// The first occurrence of a query parameter, percent-decoded with "+" as a blank; the empty
  /// text when absent. Pairs whose escapes are malformed are skipped.
  std::string Query(std::string_view name) const;
  /// The first value of a request header, its name matched without regard to case.
  std::optional<std::string_view> Header(std::string_view name) const;
  /// The value of the first well-formed cookie named exactly `name` in the request's Cookie
  /// headers, as browsers send them: "a=1; b=2", a value in double quotes has them removed. A
  /// pair whose name is not a token or whose value holds a byte outside printable ASCII, a
  /// double quote, ";" or a backslash is skipped. The value is returned undecoded; nullopt when
  /// there is no such cookie.
  std::optional<std::string> Cookie(std::string_view name) const;
  /// The caller's address: the left-most X-Forwarded-For entry when every entry is an address,
  /// else the X-Real-IP value under the same rule, else the peer's address.
  std::string ClientIP() const;

  /// When the answer must be ready: past it the server drops the answer, closes the connection
  /// and cancels the request's pending store calls. No limit unless the server sets one.
  std::chrono::steady_clock::time_point Deadline() const { return deadline_; }
  void SetDeadline(std::chrono::steady_clock::time_point t) { deadline_ = t; }

  /// Where the access-log layer counts this request: the stats of the matched route or of the
  /// unmatched label, set by the router; null while metrics are off.
  metrics::RouteStats* RouteStats() const { return routeStats_; }
  void SetRouteStats(metrics::RouteStats* stats) { routeStats_ = stats; }

  /// The access-log layer's timing of this request: when it began (wall clock and steady) and
  /// when the handlers inside it returned. The server writes the line once it knows what became
  /// of the answer (FinishAccessLine). Unset while no access-log layer has run.
  struct AccessTiming {
    std::chrono::system_clock::time_point wallStart;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point end;
  };
  std::optional<AccessTiming>& Access() { return access_; }

  /// Attaches an error to the request; the access log prints it under the request's line.
  void AddError(util::Error e) { errors_.push_back(std::move(e)); }
  const std::vector<util::Error>& Errors() const { return errors_; }

  /// Runs the handlers after the current one until the chain ends or is aborted.
  Task<void> Next();
  /// No handler after the current one runs; layers already running finish their work.
  void Abort() { index_ = kAborted; }
  bool IsAborted() const { return index_ >= kAborted; }
  void SetHandlers(const HandlersChain* chain) { chain_ = chain, index_ = -1; }

  /// Sets the answer: status, content type and body.
  void Write(unsigned status, std::string_view contentType, std::string body);
  void JSON(unsigned status, std::string body) {
    Write(status, "application/json; charset=utf-8", std::move(body));
  }
  /// Adds a header to the answer (beside Content-Type, which Write sets).
  void AddHeader(std::string name, std::string value) {
    headers_.emplace_back(std::move(name), std::move(value));
  }
  const std::vector<std::pair<std::string, std::string>>& Headers() const { return headers_; }
  unsigned Status() const { return status_; }
  const std::string& ContentType() const { return contentType_; }
  std::string& Body() { return body_; }
  bool Written() const { return written_; }
  /// Forgets any answer set so far (the recovery layer replaces it with an empty 500).
  void ResetAnswer(unsigned status);

 private:
  static constexpr int64_t kAborted = int64_t{1} << 40;

  const Request& req_;
  std::string peer_;
  std::string path_;
  std::string_view rawQuery_;
  bool badTarget_ = false;
  std::vector<util::Error> errors_;
  const HandlersChain* chain_ = nullptr;
  int64_t index_ = -1;
  unsigned status_ = 200;
  std::string contentType_;
  std::string body_;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool written_ = false;
  metrics::RouteStats* routeStats_ = nullptr;
  std::optional<AccessTiming> access_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

/// The address text of an IP, IPv4-mapped IPv6 addresses shown as IPv4; nullopt when `text` is
/// not an address.
std::optional<std::string> NormalizeIP(std::string_view text);

}  // namespace tarn::http
