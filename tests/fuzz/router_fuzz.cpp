// The request path, driven in process: a request head is read by the same HTTP parser the
// server uses, a Context is made of it, and the Router answers it with the service's routes and
// layers (access log, recovery). The route handlers stand in for the real ones: they read and
// check the query parameters as the reports do before they ask a store, then answer from
// empty records, so every path, query and trailing-slash redirect is exercised without sockets.
//
// The input is a request line ("METHOD TARGET", or a bare target for GET) and header lines.
#include <fcntl.h>
#include <simdjson.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <exception>
#include <set>

#include "fuzz_support.h"
#include "http/layers.h"
#include "http/router.h"
#include "models/coverage.h"
#include "models/usage.h"
#include "service/responses.h"
#include "store/influx_query.h"
#include "store/jobs.h"
#include "util/text.h"
#include "util/time.h"

using namespace tarn;
using http::Context;
namespace bhttp = boost::beast::http;

namespace {

using Report = Task<void> (*)(Context&);

// The session layer without Redis: a PHPSESSID cookie or an X-session header admits the request
// to its report, which runs in the same link of the chain, as the service binds them.
Task<void> Admit(Context& c, Report report) {
  const bool cookie = c.Cookie("PHPSESSID").has_value();
  const auto internal = c.Header("X-session");
  if (!cookie && !(internal && !internal->empty())) {
    service::ErrorResponseAuth(c, util::Error::New("empty session object"));
    co_return;
  }
  co_await report(c);
}

http::HandlersChain WithSession(Report report) {
  return {[report](Context& c) { return Admit(c, report); }};
}

Task<void> Coverage(Context& c, bool extended) {
  const std::string objID = c.Query("obj");
  const std::string location = c.Query("location");
  if (objID.empty()) {
    service::ErrorResponseParams(c, nullptr, {"objid"});
    co_return;
  }
  auto start = util::ParseTimestampStr(c.Query("startTime"));
  if (!start) {
    service::ErrorResponseParams(c, &start.error(), {"startTime"});
    co_return;
  }
  auto end = util::ParseTimestampStr(c.Query("endTime"));
  if (!end) {
    service::ErrorResponseParams(c, &end.error(), {"endTime"});
    co_return;
  }
  if (!location.empty() && !models::IsDefaultLocation(location)) {
    service::ErrorResponseParams(c, nullptr, {"location"});
    co_return;
  }
  std::vector<std::string> streams;
  std::string stream = "-1";
  if (extended) {
    stream = c.Query("streamNumber");
    if (stream.empty()) stream = "-1";
    if (stream != "-1") streams.push_back(stream);
  } else {
    streams = models::ParseStreamList(c.Query("streams"));
  }
  auto statement = store::jobsStatement(objID, *start, *end, streams, location);
  FUZZ_CHECK(statement.has_value(), c.RawQuery());
  (void)store::influxParamsJson(statement->params);
  std::string body;
  if (extended) {
    models::EncodeJSON(models::NewCoverageX(objID, stream, location), body);
  } else {
    models::EncodeJSON(models::NewCoverage({objID}), body);
  }
  service::CoverageOK(c, std::move(body));
}

Task<void> Usage(Context& c) {
  const std::string objID = c.Query("obj");
  const std::string realmID = c.Query("realmId");
  std::string streamText = c.Query("streamNumber");
  if (!objID.empty() && !realmID.empty()) {
    service::ErrorResponseParams(c, nullptr, {"obj", "realmId"});
    co_return;
  }
  std::optional<util::Instant> start, end;
  if (!service::optionalTimestamp(c, c.Query("startTime"), "startTime", start)) co_return;
  if (!service::optionalTimestamp(c, c.Query("endTime"), "endTime", end)) co_return;
  if (streamText.empty()) streamText = "-1";
  auto stream = util::ReadDecimalInt64("streamNumber", streamText);
  if (!stream) {
    service::ErrorResponseParams(c, &stream.error(), {"streamNumber"});
    co_return;
  }
  auto statement = store::usageStatement(objID, realmID, *stream, start, end);
  if (!statement) {
    service::ErrorResponseDB(c, statement.error());
    co_return;
  }
  const models::Usage usage = models::NewUsage();
  service::UsageOK(c, usage.Total, &*usage.Pools);
}

Task<void> Stream(Context& c) {
  const std::string realmID = c.Query("realmId");
  if (realmID.empty()) {
    service::ErrorResponseParams(c, nullptr, {"realmId"});
    co_return;
  }
  std::optional<util::Instant> start, end;
  if (!service::optionalTimestamp(c, c.Query("from"), "startTime", start)) co_return;
  if (!service::optionalTimestamp(c, c.Query("to"), "endTime", end)) co_return;
  if (start && end && *end < *start) {
    service::ErrorResponseParams(c, nullptr, {"startTime", "endTime"});
    co_return;
  }
  const std::map<std::string, int64_t> pools;
  service::BandwidthUsageOK(c, 0, &pools);
}

Task<void> Health(Context& c) {
  service::StatusOK(
      c, "data",
      service::JsonMap{{"checkid", service::JsonString(c.Query("checkid"))}, {"error", "\"\""}});
  co_return;
}

const std::set<std::string> kRoutes = {"/api/tarn/coverage", "/api/tarn/coveragex",
                                       "/api/tarn/usage", "/api/tarn/stream", "/health"};

// The routes and layers of Service::setHandlers, with the stand-in handlers.
const http::Router& TheRouter() {
  static const http::Router* router = [] {
    auto* r = new http::Router;
    r->Use(http::AccessLog());
    r->Use(http::Recovery());
    http::RouteGroup api(*r, "/api/tarn");
    api.GET("/coverage", WithSession([](Context& c) { return Coverage(c, false); }));
    api.GET("/coveragex", WithSession([](Context& c) { return Coverage(c, true); }));
    api.GET("/usage", WithSession(Usage));
    api.GET("/stream", WithSession(Stream));
    r->Handle("GET", "/health", {Health});
    r->Seal();
    return r;
  }();
  return *router;
}

// No blank and no control byte: nothing that could end the header line or split it.
bool OneToken(std::string_view s) {
  for (unsigned char b : s) {
    if (b < 0x21 || b == 0x7f) return false;
  }
  return true;
}

void CheckAnswer(Context& c, const http::Request& req) {
  const std::string detail = std::string(req.method_string()) + " " + std::string(req.target());
  FUZZ_CHECK(c.Written(), detail);
  const bool route = req.method() == bhttp::verb::get && kRoutes.contains(std::string(c.Path()));
  switch (c.Status()) {
    case 200:
    case 400:
    case 401:
      FUZZ_CHECK(route, detail);
      break;
    case 500:
      // Only the usage report's own refusal; an empty 500 is a fault the recovery layer caught.
      FUZZ_CHECK(route && c.Path() == "/api/tarn/usage" && !c.Body().empty(), detail);
      break;
    case 404:
      FUZZ_CHECK(!route && c.Body() == "404 page not found", detail);
      break;
    case 301: {
      FUZZ_CHECK(!route && req.method() == bhttp::verb::get && c.Path().ends_with('/'), detail);
      const std::string_view bare = c.Path().substr(0, c.Path().size() - 1);
      FUZZ_CHECK(kRoutes.contains(std::string(bare)), detail);
      FUZZ_CHECK(c.Headers().size() == 1 && c.Headers()[0].first == "Location", detail);
      const std::string& location = c.Headers()[0].second;
      // A local path: one leading slash, never a scheme or a host of someone else's.
      FUZZ_CHECK(
          location.starts_with('/') && !location.starts_with("//") && !location.starts_with("/\\"),
          location);
      FUZZ_CHECK(OneToken(location), location);
      std::string_view path = location;
      if (!c.RawQuery().empty()) {
        const std::string query = "?" + std::string(c.RawQuery());
        FUZZ_CHECK(location.ends_with(query), location);
        path.remove_suffix(query.size());
      }
      FUZZ_CHECK(path.ends_with(bare), location);
      const std::string& body = c.Body();
      const std::string_view href = std::string_view(body).substr(
          9, body.size() - 9 - std::strlen("\">Moved Permanently</a>.\n\n"));
      FUZZ_CHECK(
          body.starts_with("<a href=\"") && href.find_first_of("<>\"'") == std::string_view::npos,
          body);
      return;
    }
    default:
      FUZZ_CHECK(false, detail + " answered " + std::to_string(c.Status()));
  }
  if (c.ContentType().starts_with("application/json")) {
    simdjson::dom::parser parser;
    FUZZ_CHECK(!parser.parse(c.Body()).error(), c.Body());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The access lines would flood the fuzzer's output.
  const int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) ::dup2(null, STDOUT_FILENO);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = fuzz::AsText(data, size);
  std::string_view line = fuzz::TakeField(rest, '\n');
  std::string head;
  if (line.find(' ') == std::string_view::npos) head = "GET ";
  head += line;
  head += " HTTP/1.1\r\nHost: tarn\r\n";
  while (!rest.empty()) {
    head += fuzz::TakeField(rest, '\n');
    head += "\r\n";
  }
  head += "\r\n";

  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(64 * 1024);
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(head), ec);
  if (ec || !parser.is_done()) return 0;
  const http::Request req = parser.release();
  Context c(req, "192.0.2.1");
  if (c.BadTarget()) return 0;  // the server answers 400 before routing

  static boost::asio::io_context io;
  std::exception_ptr escaped;
  bool finished = false;
  io.restart();
  boost::asio::co_spawn(io, TheRouter().Serve(c), [&](std::exception_ptr e) {
    escaped = e;
    finished = true;
  });
  io.run();
  FUZZ_CHECK(finished && !escaped, std::string(req.target()));
  CheckAnswer(c, req);
  return 0;
}
