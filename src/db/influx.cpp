#include "db/influx.h"

#include "db/net.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <cctype>
#include <charconv>
#include <exception>
#include <utility>

namespace tarn::db {

namespace {

namespace http = boost::beast::http;
namespace urls = boost::urls;
using asio::ip::tcp;

constexpr const char* kUserAgent = "InfluxDBClient";


// Percent-encodes everything but the unreserved characters. Stricter than the query grammar
// needs, on purpose: servers that decode form-style read a bare "+" as a blank.
std::string QueryValue(std::string_view value) {
  return urls::encode(value, urls::unreserved_chars);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

namespace detail {

/// A keep-alive connection with the bytes read past the last answer. Owned by exactly one party
/// at a time (the idle list or the request that borrowed it).
struct HttpConn {
  explicit HttpConn(tcp::socket s) : socket(std::move(s)) {
    boost::system::error_code ec;
    auto local = socket.local_endpoint(ec);
    auto remote = socket.remote_endpoint(ec);
    if (!ec) peers = EndpointText(local) + "->" + EndpointText(remote);
  }


  tcp::socket socket;
  boost::beast::flat_buffer buffer;
  std::string peers;  // "local->remote", for error texts
};

}  // namespace detail

using detail::HttpConn;

InfluxClient::InfluxClient(asio::any_io_executor executor, Address address)
    : executor_(std::move(executor)), address_(std::move(address)) {}

InfluxClient::~InfluxClient() = default;

Result<std::shared_ptr<InfluxClient>> InfluxClient::Create(asio::any_io_executor executor,
                                                           const std::string& baseUrl) {
  auto parsed = urls::parse_uri(baseUrl);
  if (!parsed) {
    return Fail(Error::Plain("parse \"" + baseUrl + "\": " + parsed.error().message()));
  }
  const urls::url_view& url = *parsed;
  Address address;
  std::string scheme = Lower(url.scheme());
  if (scheme != "http" && scheme != "https") {
    return Fail(Error::Plain("unsupported protocol scheme \"" + std::string(url.scheme()) +
                             "\": the address must start with http:// or https://"));
  }
  address.https = scheme == "https";
  if (url.encoded_host().empty()) {
    return Fail(Error::Plain("parse \"" + baseUrl + "\": no host in the address"));
  }
  address.host = url.host_address();
  address.port = address.https ? "443" : "80";
  if (url.has_port()) {
    std::string_view p = url.port();
    unsigned value = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    if (p.empty() || ec != std::errc() || end != p.data() + p.size() || value == 0 ||
        value > 65535) {
      return Fail(
          Error::Plain("parse \"" + baseUrl + "\": invalid port \"" + std::string(p) + "\""));
    }
    address.port = std::to_string(value);
  }
  address.hostHeader = std::string(url.encoded_host_and_port());
  address.origin = scheme + "://" + address.hostHeader;
  std::string_view path = url.encoded_path();
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  address.pathPrefix = std::string(path);
  return std::shared_ptr<InfluxClient>(new InfluxClient(std::move(executor), std::move(address)));
}

std::size_t InfluxClient::IdleCount() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

std::unique_ptr<HttpConn> InfluxClient::takeIdle() {
  for (;;) {
    std::unique_ptr<HttpConn> conn;
    {
      std::lock_guard lock(mu_);
      if (idle_.empty()) return nullptr;
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
    // No probe of the socket here (a syscall on every request): a connection the server closed
    // while idle fails before any byte of an answer, and request() then sends once more.
    if (conn->buffer.size() == 0) return conn;
  }
}

void InfluxClient::putBack(std::unique_ptr<HttpConn> conn) {
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(std::move(conn));
      return;
    }
  }
  conn.reset();  // closed outside the lock
}

Task<Result<std::unique_ptr<HttpConn>>> InfluxClient::dial() {
  const std::string addr = address_.hostHeader;
  tcp::resolver resolver(executor_);
  auto [rec, endpoints] = co_await resolver.async_resolve(address_.host, address_.port, kNoThrow);
  if (rec) co_return Fail(Error::Plain("dial tcp: lookup " + address_.host + ": " + NetText(rec)));
  tcp::socket socket(executor_);
  auto [cec, ep] = co_await asio::async_connect(socket, endpoints, kNoThrow);
  if (cec) co_return Fail(Error::Plain("dial tcp " + addr + ": connect: " + NetText(cec)));
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::make_unique<HttpConn>(std::move(socket));
}

Task<Result<InfluxResponse>> InfluxClient::request(Method method, std::string target) {
  const char* verb = method == Method::kGet ? "Get" : "Post";
  auto fail = [&](const std::string& cause) {
    return Fail(
        Error::Plain(std::string(verb) + " \"" + address_.origin + target + "\": " + cause));
  };
  if (address_.https) co_return fail("unsupported protocol scheme \"https\"");

  http::request<http::empty_body> req(method == Method::kGet ? http::verb::get : http::verb::post,
                                      target, 11);
  req.set(http::field::host, address_.hostHeader);
  req.set(http::field::user_agent, kUserAgent);
  if (method == Method::kPost) req.content_length(0);

  // A connection taken from the idle list may have been closed by the server a moment ago; such
  // a request is sent once more on a new connection, but only if no byte of an answer came back,
  // so the server cannot have acted on it twice.
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<HttpConn> conn = attempt == 0 ? takeIdle() : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) {
      auto dialed = co_await dial();
      if (!dialed) co_return fail(dialed.error().Message());
      conn = std::move(*dialed);
    }

    auto [wec, written] = co_await http::async_write(conn->socket, req, kNoThrow);
    if (wec) {
      if (reused) continue;
      co_return fail("write tcp " + conn->peers + ": " + NetText(wec));
    }

    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);  // answers of large reports run far past Beast's 8 MB
    auto [rec, read] = co_await http::async_read(conn->socket, conn->buffer, parser, kNoThrow);
    if (rec) {
      if (reused && !parser.got_some() && conn->buffer.size() == 0) continue;
      if (rec == http::error::end_of_stream || rec == http::error::partial_message ||
          rec == asio::error::eof) {
        co_return fail(NetText(rec));
      }
      co_return fail("read tcp " + conn->peers + ": " + NetText(rec));
    }

    auto& res = parser.get();
    InfluxResponse out;
    out.status = res.result_int();
    if (auto it = res.find(http::field::content_type); it != res.end()) {
      out.contentType = std::string(it->value());
    }
    out.hasVersionHeader = res.find("X-Influxdb-Version") != res.end();
    bool keepAlive = parser.keep_alive();
    out.body = std::move(res.body());
    if (keepAlive) putBack(std::move(conn));
    co_return out;
  }
}

Task<Status> InfluxClient::Ping(std::string waitForLeader) {
  std::optional<Error> caught;
  try {
    auto self = shared_from_this();
    auto res = co_await request(
        Method::kGet, address_.pathPrefix + "/ping?wait_for_leader=" + QueryValue(waitForLeader));
    if (!res) co_return Fail(res.error());
    if (res->status != 204) co_return Fail(Error::Plain(std::move(res->body)));
    co_return Status{};
  } catch (const std::exception& e) {
    caught = Error::Plain(std::string("influxdb: ") + e.what());
  }
  co_return Fail(*caught);
}

Task<Result<InfluxResponse>> InfluxClient::Query(std::string q, std::string db,
                                                 std::string paramsJson) {
  std::optional<Error> caught;
  try {
    auto self = shared_from_this();
    co_return co_await request(Method::kPost, address_.pathPrefix + "/query?db=" + QueryValue(db) +
                                                  "&params=" + QueryValue(paramsJson) +
                                                  "&q=" + QueryValue(q));
  } catch (const std::exception& e) {
    caught = Error::Plain(std::string("influxdb: ") + e.what());
  }
  co_return Fail(*caught);
}

}  // namespace tarn::db
