#include "db/influx.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/scheme.hpp>
#include <charconv>
#include <iterator>
#include <limits>
#include <type_traits>
#include <utility>

#include "db/boundary.h"
#include "db/net.h"
#include "util/signals.h"

namespace tarn::db {

namespace {

namespace http = boost::beast::http;
namespace urls = boost::urls;
using asio::ip::tcp;

constexpr const char* kUserAgent = "InfluxDBClient";

// The most Beast reads from the socket at a time while parsing a body.
constexpr std::size_t kBodyReadRoom = 64 * 1024;

// Percent-encodes everything but the unreserved characters. Stricter than the query grammar
// needs, on purpose: servers that decode form-style read a bare "+" as a blank.
std::string QueryValue(std::string_view value) {
  return urls::encode(value, urls::unreserved_chars);
}

// The head of an answer, without its body.
InfluxResponse HeadOf(const http::response_header<>& head) {
  InfluxResponse out;
  out.status = head.result_int();
  if (auto it = head.find(http::field::content_type); it != head.end()) {
    out.contentType = std::string(it->value());
  }
  out.hasVersionHeader = head.find("X-Influxdb-Version") != head.end();
  return out;
}

// What an answer's body is read into: a BodyBuffer, or the sink that accepted it.
struct AnswerBody {
  util::BodyBuffer kept;
  BodySink* sink = nullptr;
  bool asked = false;     // the sink has been asked about this answer
  bool streamed = false;  // and took its body
};

// A Beast body that reads into an AnswerBody. Kept bytes land in memory once, already padded for
// the JSON reader; a Content-Length, when the server sends one, sizes the buffer up front
// (InfluxDB mostly answers chunked, and then the buffer grows as chunks arrive).
struct PaddedBody {
  using value_type = AnswerBody;

  static std::uint64_t size(const value_type& body) { return body.kept.size(); }

  class reader {
   public:
    // Beast asks every body to be readable for requests too; only answers are read with it.
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>& head, value_type& body) : body_(body) {
      if constexpr (std::is_same_v<http::header<isRequest, Fields>, http::response_header<>>) {
        head_ = &head;
      }
    }

    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      ec = {};
      if (body_.sink != nullptr && head_ != nullptr && !body_.asked) {
        body_.asked = true;
        body_.streamed = body_.sink->Accept(HeadOf(*head_));
      }
      if (body_.streamed || !length) return;
      if (*length > std::numeric_limits<std::size_t>::max() - util::BodyBuffer::kPadding ||
          !body_.kept.reserve(static_cast<std::size_t>(*length))) {
        ec = http::error::buffer_overflow;
      }
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      ec = {};
      std::size_t n = 0;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
           ++it) {
        asio::const_buffer b = *it;
        const char* bytes = static_cast<const char*>(b.data());
        if (body_.streamed) {
          body_.sink->Take({bytes, b.size()});
        } else if (!body_.kept.append(bytes, b.size())) {
          ec = http::error::buffer_overflow;
          return n;
        }
        n += b.size();
      }
      return n;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    http::response_header<>* head_ = nullptr;
    value_type& body_;
  };
};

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
  std::string peers;                                // "local->remote", for error texts
  std::chrono::steady_clock::time_point idleSince;  // while in the idle list
};

}  // namespace detail

using detail::HttpConn;

InfluxClient::InfluxClient(asio::any_io_executor executor, Address address,
                           std::chrono::milliseconds idleLimit)
    : executor_(std::move(executor)), address_(std::move(address)), idleLimit_(idleLimit) {
  if (auto* m = metrics::Active()) {
    pingCalls_ = &m->Store("influxdb", "ping");
    queryCalls_ = &m->Store("influxdb", "query");
  }
}

InfluxClient::~InfluxClient() = default;

util::Result<std::shared_ptr<InfluxClient>> InfluxClient::Create(
    asio::any_io_executor executor, const std::string& baseUrl,
    std::chrono::milliseconds idleLimit) {
  auto parsed = urls::parse_uri(baseUrl);
  if (!parsed) {
    return util::Fail(util::Error::Plain("parse \"" + baseUrl + "\": " + parsed.error().message()));
  }
  const urls::url_view& url = *parsed;
  Address address;
  const urls::scheme scheme = url.scheme_id();  // known schemes match without regard to case
  if (scheme != urls::scheme::http && scheme != urls::scheme::https) {
    return util::Fail(util::Error::Plain("unsupported protocol scheme \"" +
                                         std::string(url.scheme()) +
                                         "\": the address must start with http:// or https://"));
  }
  address.https = scheme == urls::scheme::https;
  if (url.encoded_host().empty()) {
    return util::Fail(util::Error::Plain("parse \"" + baseUrl + "\": no host in the address"));
  }
  address.host = url.host_address();
  address.port = address.https ? "443" : "80";
  if (url.has_port()) {
    std::string_view p = url.port();
    unsigned value = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    if (p.empty() || ec != std::errc() || end != p.data() + p.size() || value == 0 ||
        value > 65535) {
      return util::Fail(
          util::Error::Plain("parse \"" + baseUrl + "\": invalid port \"" + std::string(p) + "\""));
    }
    address.port = std::to_string(value);
  }
  address.hostHeader = std::string(url.encoded_host_and_port());
  address.origin = std::string(urls::to_string(scheme)) + "://" + address.hostHeader;
  std::string_view path = url.encoded_path();
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  address.pathPrefix = std::string(path);
  return std::shared_ptr<InfluxClient>(
      new InfluxClient(std::move(executor), std::move(address), idleLimit));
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
      // The list stays ordered by idleSince, oldest first: the sweeper looks at its front only.
      conn->idleSince = std::chrono::steady_clock::now();
      idle_.push_back(std::move(conn));
      if (!sweeper_.joinable()) {
        // It takes no signals, so an interrupt always reaches the thread that waits for it.
        util::AllSignalsBlocked blocked;
        sweeper_ = std::jthread([this](std::stop_token stop) { sweep(std::move(stop)); });
      } else if (sweeperAsleep_) {
        // Only a sweeper with nothing to wait for needs waking: one that waits for the oldest
        // connection's limit looks again then. A wake-up per request that returns the only
        // connection would cost every request a switch to that thread.
        idleWake_.notify_one();
      }
      return;
    }
  }
  conn.reset();  // closed outside the lock
}

void InfluxClient::sweep(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (idle_.empty()) {
      sweeperAsleep_ = true;
      idleWake_.wait(lock, stop, [this] { return !idle_.empty(); });
      sweeperAsleep_ = false;
      continue;
    }
    // Requests take the newest connections, so the oldest one is due first; a wake-up that
    // finds it taken meanwhile just looks again.
    const Clock::time_point due = idle_.front()->idleSince + idleLimit_;
    if (Clock::now() < due) {
      idleWake_.wait_until(lock, stop, due, [] { return false; });
      continue;
    }
    const Clock::time_point now = Clock::now();
    auto fresh = std::find_if(idle_.begin(), idle_.end(),
                              [&](const auto& conn) { return now - conn->idleSince < idleLimit_; });
    std::vector<std::unique_ptr<HttpConn>> expired(std::make_move_iterator(idle_.begin()),
                                                   std::make_move_iterator(fresh));
    idle_.erase(idle_.begin(), fresh);
    lock.unlock();
    expired.clear();  // closed outside the lock
    lock.lock();
  }
}

Task<util::Result<std::unique_ptr<HttpConn>>> InfluxClient::dial() {
  const std::string addr = address_.hostHeader;
  tcp::resolver resolver(executor_);
  auto [rec, endpoints] = co_await resolver.async_resolve(address_.host, address_.port, kNoThrow);
  if (rec)
    co_return util::Fail(
        util::Error::Plain("dial tcp: lookup " + address_.host + ": " + NetText(rec)));
  tcp::socket socket(executor_);
  auto [cec, ep] = co_await asio::async_connect(socket, endpoints, kNoThrow);
  if (cec)
    co_return util::Fail(util::Error::Plain("dial tcp " + addr + ": connect: " + NetText(cec)));
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::make_unique<HttpConn>(std::move(socket));
}

Task<util::Result<InfluxResponse>> InfluxClient::request(Method method, std::string target,
                                                         std::string_view accept, BodySink* sink) {
  const char* verb = method == Method::kGet ? "Get" : "Post";
  // Once the request's deadline has passed, every failure is that deadline's doing: a cancelled
  // wait reports "operation aborted" or a closed socket, which would hide the cause.
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  auto fail = [&](const std::string& cause) {
    return util::Fail(
        util::Error::Plain(std::string(verb) + " \"" + address_.origin + target +
                           "\": " + (Cancelled(cancellation) ? kDeadlineExceeded : cause)));
  };
  if (address_.https) co_return fail("unsupported protocol scheme \"https\"");

  http::request<http::empty_body> req(method == Method::kGet ? http::verb::get : http::verb::post,
                                      target, 11);
  req.set(http::field::host, address_.hostHeader);
  req.set(http::field::user_agent, kUserAgent);
  if (!accept.empty()) req.set(http::field::accept, accept);
  if (method == Method::kPost) req.content_length(0);

  // A connection taken from the idle list may have been closed by the server a moment ago; such
  // a request is sent once more on a new connection, but only if no byte of an answer came back,
  // so the server cannot have acted on it twice.
  // A request whose deadline passed fails at once; its connection, whatever it was doing, is
  // closed with it (the unique_ptr going out of scope), never put back mid-answer.
  for (int attempt = 0;; ++attempt) {
    if (Cancelled(cancellation)) co_return fail(kDeadlineExceeded);
    std::unique_ptr<HttpConn> conn = attempt == 0 ? takeIdle() : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) {
      auto dialed = co_await dial();
      if (!dialed) co_return fail(dialed.error().Message());
      conn = std::move(*dialed);
    }

    auto [wec, written] = co_await http::async_write(conn->socket, req, kNoThrow);
    if (wec) {
      if (reused) continue;  // the loop's first step fails it if the deadline passed
      co_return fail("write tcp " + conn->peers + ": " + NetText(wec));
    }

    http::response_parser<PaddedBody> parser;
    parser.get().body().sink = sink;
    parser.body_limit(boost::none);  // answers of large reports run far past Beast's 8 MB
    auto [rec, read] =
        co_await http::async_read_header(conn->socket, conn->buffer, parser, kNoThrow);
    if (!rec && !parser.is_done()) {
      // Beast reads a body at most the buffer's free room at a time (512 bytes at least): the
      // room made here lets each read take up to kBodyReadRoom.
      if (conn->buffer.capacity() < kBodyReadRoom) conn->buffer.reserve(kBodyReadRoom);
      auto [bec, bodyRead] =
          co_await http::async_read(conn->socket, conn->buffer, parser, kNoThrow);
      rec = bec;
    }
    if (rec) {
      if (reused && !parser.got_some() && conn->buffer.size() == 0) continue;
      if (rec == http::error::end_of_stream || rec == http::error::partial_message ||
          rec == asio::error::eof) {
        co_return fail(NetText(rec));
      }
      co_return fail("read tcp " + conn->peers + ": " + NetText(rec));
    }

    auto& res = parser.get();
    InfluxResponse out = HeadOf(res);
    AnswerBody& body = res.body();
    // An answer without a body never reaches the body reader's init.
    if (sink != nullptr && !body.asked) body.streamed = sink->Accept(out);
    out.streamed = body.streamed;
    out.body = std::move(body.kept);
    bool keepAlive = parser.keep_alive();
    // The room made for a body is not kept by a connection that waits idle in the pool.
    if (conn->buffer.size() == 0 && conn->buffer.capacity() >= kBodyReadRoom) {
      conn->buffer.shrink_to_fit();
    }
    if (keepAlive) putBack(std::move(conn));
    co_return out;
  }
}

Task<util::Status> InfluxClient::Ping(std::string waitForLeader) {
  return Guarded("influxdb", [this, waitForLeader = std::move(waitForLeader)]() mutable {
    return ping(std::move(waitForLeader));
  });
}

Task<util::Status> InfluxClient::ping(std::string waitForLeader) {
  auto self = shared_from_this();
  metrics::StoreTimer timer(pingCalls_);  // a failure unless Done(true)
  auto res = co_await request(
      Method::kGet, address_.pathPrefix + "/ping?wait_for_leader=" + QueryValue(waitForLeader), {},
      nullptr);
  if (!res) co_return util::Fail(res.error());
  if (res->status != 204) co_return util::Fail(util::Error::Plain(std::string(res->body.view())));
  timer.Done(true);
  co_return util::Status{};
}

Task<util::Result<InfluxResponse>> InfluxClient::Query(std::string q, std::string db,
                                                       std::string paramsJson, QueryForm form,
                                                       BodySink* sink) {
  return Guarded("influxdb", [this, q = std::move(q), db = std::move(db),
                              paramsJson = std::move(paramsJson), form, sink]() mutable {
    return query(std::move(q), std::move(db), std::move(paramsJson), form, sink);
  });
}

Task<util::Result<InfluxResponse>> InfluxClient::query(std::string q, std::string db,
                                                       std::string paramsJson, QueryForm form,
                                                       BodySink* sink) {
  auto self = shared_from_this();
  std::string target = address_.pathPrefix + "/query?db=" + QueryValue(db);
  if (form.chunkSize != 0) {
    target += "&chunked=true&chunk_size=" + std::to_string(form.chunkSize);
  }
  if (!form.epoch.empty()) target += "&epoch=" + QueryValue(form.epoch);
  target += "&params=" + QueryValue(paramsJson) + "&q=" + QueryValue(q);
  metrics::StoreTimer timer(queryCalls_);
  auto res = co_await request(Method::kPost, std::move(target),
                              form.msgpack ? "application/x-msgpack" : "", sink);
  // An answer that is not 2xx (a statement or server error) counts as a failure too.
  timer.Done(res && res->status / 100 == 2);
  co_return res;
}

}  // namespace tarn::db
