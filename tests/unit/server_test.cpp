#include "http/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/range/iterator_range.hpp>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "http/context.h"
#include "http/host_port.h"
#include "http/router.h"

namespace {

using namespace std::chrono_literals;
using tarn::Task;
using tarn::http::BuildResponse;
using tarn::http::Context;
using tarn::http::HostPort;
using tarn::http::Request;
using tarn::http::Router;
using tarn::http::Server;
using tarn::http::ServerOptions;
using tarn::http::SplitHostPort;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// ---------------------------------------------------------------------------------------------
// SplitHostPort

TEST(SplitHostPortTest, HostAndPortOrTheReason) {
  struct Case {
    std::string endpoint;
    std::optional<HostPort> want;  // nullopt: refused with `error`
    std::string error;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", HostPort{"127.0.0.1", 8080}, ""},
      {"localhost:80", HostPort{"localhost", 80}, ""},
      {":8080", HostPort{"", 8080}, ""},
      {"0.0.0.0:0", HostPort{"0.0.0.0", 0}, ""},
      {"[::1]:443", HostPort{"::1", 443}, ""},
      {"[]:80", HostPort{"", 80}, ""},
      {"[fe80::1%eth0]:65535", HostPort{"fe80::1%eth0", 65535}, ""},
      {"h:00080", HostPort{"h", 80}, ""},
      // The host is left to the lookup.
      {"]:80", HostPort{"]", 80}, ""},
      {"[::1:80", std::nullopt, "missing ']' in address"},
      {"[::1]", std::nullopt, "missing port in address"},
      {"[::1]80", std::nullopt, "missing port in address"},
      {"[a]b]:80", std::nullopt, "missing port in address"},
      {"localhost", std::nullopt, "missing port in address"},
      {"", std::nullopt, "missing port in address"},
      {"::1:80", std::nullopt, "too many colons in address"},
      {"a:b:80", std::nullopt, "too many colons in address"},
      {"[::1]:", std::nullopt, "invalid port"},
      {"[::1]:80]", std::nullopt, "invalid port"},
      {"h:", std::nullopt, "invalid port"},
      {"h:65536", std::nullopt, "invalid port"},
      {"h:99999", std::nullopt, "invalid port"},
      {"h:000080", std::nullopt, "invalid port"},
      {"h:-1", std::nullopt, "invalid port"},
      {"h:+80", std::nullopt, "invalid port"},
      {"h: 80", std::nullopt, "invalid port"},
      {"h:0x50", std::nullopt, "invalid port"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.endpoint);
    auto got = SplitHostPort(tc.endpoint);
    if (tc.want) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, *tc.want);
    } else {
      ASSERT_FALSE(got.has_value()) << got->host << " " << got->port;
      EXPECT_EQ(got.error().Message(), tc.error);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// BuildResponse

TEST(BuildResponseTest, TheContextsAnswerInTheRequestsVersion) {
  struct Case {
    std::string name;
    bhttp::verb method;
    unsigned version;
    bool keepAlive;
    std::string contentType;
    // Expected:
    std::string body;
    std::optional<std::string> contentLength;
    std::optional<std::string> connection;
  };
  const Case cases[] = {
      {"GET kept alive", bhttp::verb::get, 11, true, "text/plain", "hello", "5", std::nullopt},
      {"GET closing", bhttp::verb::get, 11, false, "text/plain", "hello", "5", "close"},
      {"HTTP/1.0 kept alive", bhttp::verb::get, 10, true, "text/plain", "hello", "5", "keep-alive"},
      {"HTTP/1.0 closing", bhttp::verb::get, 10, false, "text/plain", "hello", "5", std::nullopt},
      {"no content type", bhttp::verb::get, 11, true, "", "hello", "5", std::nullopt},
      // HEAD keeps the head only, and announces no length.
      {"HEAD", bhttp::verb::head, 11, true, "text/plain", "", std::nullopt, std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Request req{tc.method, "/x", tc.version};
    Context c(req, "192.0.2.10");
    c.Write(418, tc.contentType, "hello");
    c.AddHeader("X-One", "1");
    c.AddHeader("X-One", "2");
    const auto res = BuildResponse(req, c, tc.keepAlive);
    EXPECT_EQ(res.result_int(), 418u);
    EXPECT_EQ(res.version(), tc.version);
    EXPECT_EQ(res.body(), tc.body);
    EXPECT_TRUE(c.Body().empty());  // moved into the answer
    EXPECT_EQ(res.keep_alive(), tc.keepAlive);
    auto field = [&](bhttp::field f) -> std::optional<std::string> {
      auto it = res.find(f);
      if (it == res.end()) return std::nullopt;
      return std::string(it->value());
    };
    EXPECT_EQ(field(bhttp::field::content_length), tc.contentLength);
    EXPECT_EQ(field(bhttp::field::connection), tc.connection);
    EXPECT_EQ(field(bhttp::field::content_type),
              tc.contentType.empty() ? std::nullopt : std::optional(tc.contentType));
    EXPECT_TRUE(field(bhttp::field::date).has_value());
    // Added headers keep their order and repetitions.
    std::vector<std::string> added;
    for (const auto& f : boost::make_iterator_range(res.equal_range("X-One"))) {
      added.emplace_back(f.value());
    }
    EXPECT_EQ(added, (std::vector<std::string>{"1", "2"}));
  }
}

// ---------------------------------------------------------------------------------------------
// Server::Shutdown, against a server on loopback whose one slow route waits for the test.

// A blocking client connection; every receive gives up after a while, so a fault fails the test
// instead of hanging it.
class Client {
 public:
  explicit Client(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval limit{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return connected_; }

  void Send(const std::string& text) {
    ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }

  /// The next answer, or nullopt when the connection ends (or the receive times out) first.
  std::optional<bhttp::response<bhttp::string_body>> Receive() {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.eager(true);
    for (;;) {
      if (!pending_.empty()) {
        boost::system::error_code ec;
        std::size_t used = parser.put(asio::buffer(pending_), ec);
        pending_.erase(0, used);
        if (!ec && parser.is_done()) return parser.release();
        if (ec && ec != bhttp::error::need_more) return std::nullopt;
        if (!ec) continue;
      }
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  /// Whether the server has closed the connection: the next receive ends without data (and not
  /// because it timed out).
  bool Closed() {
    if (!pending_.empty()) return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string pending_;
};

class ServerShutdownTest : public ::testing::Test {
 protected:
  explicit ServerShutdownTest(ServerOptions options = {})
      : gate_(ioc_, asio::steady_timer::time_point::max()) {
    auto router = std::make_shared<Router>();
    router->Handle("GET", "/quick", {[](Context& c) -> Task<void> {
                     c.Write(200, "text/plain", "quick");
                     co_return;
                   }});
    router->Handle("GET", "/slow", {[this](Context& c) -> Task<void> {
                     slowStarted_.set_value();
                     co_await gate_.async_wait(tarn::kNoThrow);
                     c.Write(200, "text/plain", "slow");
                   }});
    router->Seal();
    server_ = std::make_shared<Server>(ioc_, router, options);
    auto listening = server_->Listen("127.0.0.1:0");
    EXPECT_TRUE(listening.has_value()) << listening.error().Message();
    server_->Serve([](tarn::util::Error e) { ADD_FAILURE() << e.Message(); });
    ioThread_ = std::thread([this] { ioc_.run(); });
  }

  ~ServerShutdownTest() override {
    // Ends what a test left running; a second stop after the test's own is harmless.
    OpenGate();
    (void)server_->Shutdown(std::chrono::steady_clock::now() + 10s);
    work_.reset();
    ioThread_.join();
  }

  /// Lets the slow route answer.
  void OpenGate() {
    asio::post(ioc_, [this] { gate_.cancel(); });
  }

  /// A connection that has had one answer and is now idle between requests.
  std::unique_ptr<Client> IdleConnection() {
    auto client = std::make_unique<Client>(server_->Port());
    client->Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
    auto answer = client->Receive();
    EXPECT_TRUE(answer && answer->keep_alive());
    return client;
  }

  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      ioc_.get_executor()};
  asio::steady_timer gate_;
  std::promise<void> slowStarted_;
  std::shared_ptr<Server> server_;
  std::thread ioThread_;
};

TEST_F(ServerShutdownTest, ClosesIdleConnectionsAndStopsAccepting) {
  auto idle = IdleConnection();
  const unsigned short port = server_->Port();
  auto stopped = server_->Shutdown(std::chrono::steady_clock::now() + 5s);
  EXPECT_TRUE(stopped.has_value()) << stopped.error().Message();
  EXPECT_TRUE(idle->Closed());
  EXPECT_FALSE(Client(port).Connected());
}

TEST_F(ServerShutdownTest, WaitsForTheRequestInProgressAndClosesItsConnection) {
  auto idle = IdleConnection();
  Client busy(server_->Port());
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  slowStarted_.get_future().wait();

  auto stop = std::async(std::launch::async, [this] {
    return server_->Shutdown(std::chrono::steady_clock::now() + 10s);
  });
  // The idle connection closing shows the stop has begun; it cannot end while the slow request
  // is registered.
  EXPECT_TRUE(idle->Closed());
  EXPECT_EQ(stop.wait_for(0s), std::future_status::timeout);

  OpenGate();
  auto answer = busy.Receive();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body(), "slow");
  EXPECT_FALSE(answer->keep_alive());  // a stopping server keeps no connection alive
  EXPECT_TRUE(busy.Closed());
  auto stopped = stop.get();
  EXPECT_TRUE(stopped.has_value()) << stopped.error().Message();
}

TEST_F(ServerShutdownTest, ARequestStillRunningAtTheDeadlineFailsTheStop) {
  Client busy(server_->Port());
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  slowStarted_.get_future().wait();
  auto stopped = server_->Shutdown(std::chrono::steady_clock::now() + 200ms);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Message(), "context deadline exceeded");
}

// After a refusal the server keeps reading (and dropping) what the client still sends, for a
// while; a stop does not wait for that.
TEST_F(ServerShutdownTest, ClosesAConnectionLingeringAfterARefusal) {
  Client refused(server_->Port());
  refused.Send("GET /quick HTTP/1.1\r\n\r\n");  // no Host
  auto answer = refused.Receive();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->result_int(), 400u);
  // The server's end of sending: it has answered and now lingers on the client's bytes.
  ASSERT_TRUE(refused.Closed());
  // Shorter than the linger: only closing the connection lets the stop succeed in time.
  auto stopped = server_->Shutdown(std::chrono::steady_clock::now() + 1s);
  EXPECT_TRUE(stopped.has_value()) << stopped.error().Message();
}

// ---------------------------------------------------------------------------------------------
// The idle limit between the requests of a keep-alive connection, apart from the read limit.

ServerOptions Limits(std::chrono::milliseconds read, std::chrono::milliseconds idle) {
  ServerOptions options;
  options.readTimeout = read;
  options.idleTimeout = idle;
  return options;
}

// The client's receives give up after 20 s, which Closed() does not take for a close: a limit
// far beyond that never ends a connection within a test.
class ShortIdleTest : public ServerShutdownTest {
 protected:
  ShortIdleTest() : ServerShutdownTest(Limits(60s, 200ms)) {}
};

class LongIdleTest : public ServerShutdownTest {
 protected:
  LongIdleTest() : ServerShutdownTest(Limits(200ms, 60s)) {}
};

TEST_F(ShortIdleTest, AnIdleConnectionIsClosedAtTheIdleLimit) {
  auto idle = IdleConnection();
  EXPECT_TRUE(idle->Closed());
}

// The first request of a connection has the read limit, counted from the accept.
TEST_F(ShortIdleTest, TheFirstRequestIsNotHeldToTheIdleLimit) {
  Client client(server_->Port());
  std::this_thread::sleep_for(400ms);  // twice the idle limit, far below the read limit
  client.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
  auto answer = client.Receive();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body(), "quick");
}

TEST_F(LongIdleTest, AConnectionIdleBeyondTheReadLimitIsStillServed) {
  auto idle = IdleConnection();
  std::this_thread::sleep_for(600ms);  // three read limits, idle
  idle->Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
  auto answer = idle->Receive();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body(), "quick");
}

// Once a request has begun, the read limit holds it, not the idle limit.
TEST_F(LongIdleTest, ARequestBegunAfterAnIdleWaitHasTheReadLimit) {
  auto idle = IdleConnection();
  idle->Send("GET /quick HTTP/1.1\r\n");  // never finished
  EXPECT_TRUE(idle->Closed());
}

}  // namespace
