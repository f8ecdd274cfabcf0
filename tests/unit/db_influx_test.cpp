#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <thread>
#include <vector>

#include "db/influx.h"
#include "db_test_support.h"

namespace tarn::db {
namespace {

using testing::FakeHttpServer;
using testing::RunTask;

TEST(InfluxCreate, AcceptsOnlyHttpAndHttpsAddresses) {
  struct Case {
    std::string url;
    std::string errorPrefix;  // empty: accepted
  };
  const Case cases[] = {
      {"http://127.0.0.1:8086", ""},
      {"HTTP://localhost:8086/prefix/", ""},
      {"http://[::1]:8086", ""},
      {"https://influx.internal:8086", ""},
      {"ftp://127.0.0.1:8086", "unsupported protocol scheme \"ftp\""},
      {"127.0.0.1:8086", "parse \"127.0.0.1:8086\": "},
      {"http://bad host:8086", "parse \"http://bad host:8086\": "},
      {"", "parse \"\": "},
      {"http://:8086", "parse \"http://:8086\": no host"},
      {"http://127.0.0.1:99999", "parse \"http://127.0.0.1:99999\": invalid port"},
  };
  asio::io_context ioc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto client = InfluxClient::Create(ioc.get_executor(), c.url);
    if (c.errorPrefix.empty()) {
      EXPECT_TRUE(client.has_value()) << client.error().Message();
    } else {
      ASSERT_FALSE(client.has_value());
      EXPECT_TRUE(client.error().Message().starts_with(c.errorPrefix)) << client.error().Message();
    }
  }
}

class InfluxClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<InfluxClient> Make(
      const std::string& url, std::chrono::milliseconds idleLimit = InfluxClient::kIdleLimit) {
    auto client = InfluxClient::Create(ioc_.get_executor(), url, idleLimit);
    EXPECT_TRUE(client.has_value()) << client.error().Message();
    return client ? *client : nullptr;
  }
  util::Status Ping(InfluxClient& client) { return RunTask(ioc_, client.Ping("5s")); }
  util::Result<InfluxResponse> Query(InfluxClient& client, std::string q, std::string db,
                                     std::string params = "{}") {
    return RunTask(ioc_, client.Query(std::move(q), std::move(db), std::move(params), {}, nullptr));
  }

  asio::io_context ioc_;  // first member: outlives the clients
};

// Answers that only something in front of InfluxDB gives.
TEST_F(InfluxClientTest, PingFailsWithTheBodyOfAnyOtherStatus) {
  struct Case {
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {502, "upstream connect error or disconnect/reset before headers\n"},
      {503, ""},
      {200, "{\"ok\":true}"},
      {404, "404 page not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeHttpServer server(c.status, c.body);
    auto client = Make(server.URL());
    auto got = Ping(*client);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.body);

    auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/ping?wait_for_leader=5s");
    EXPECT_EQ(seen[0].userAgent, "InfluxDBClient");
  }
}

TEST_F(InfluxClientTest, QueryReturnsTheRawAnswerOfAnIntermediary) {
  FakeHttpServer server(502, "<html>Bad Gateway</html>", "text/html; charset=utf-8");
  auto client = Make(server.URL() + "/influx/");
  auto got = Query(*client, "SHOW DATABASES", "tarn_db");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->status, 502u);
  EXPECT_EQ(got->contentType, "text/html; charset=utf-8");
  EXPECT_FALSE(got->hasVersionHeader);
  EXPECT_EQ(got->body.view(), "<html>Bad Gateway</html>");

  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/influx/query?db=tarn_db&params=%7B%7D&q=SHOW%20DATABASES");
  EXPECT_EQ(seen[0].contentLength, "0");
}

TEST_F(InfluxClientTest, IdleConnectionClosedByTheServerIsReplacedOnce) {
  // The server drops each connection after its answer without saying so; the client finds out
  // only when it uses the connection again.
  FakeHttpServer server(502, "gone", "text/plain", /*closeSilently=*/true);
  auto client = Make(server.URL());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto got = Ping(*client);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "gone");
  }
  EXPECT_EQ(server.Requests().size(), 3u) << "each request reached the server once";
  EXPECT_EQ(server.Connections(), 3);
}

TEST_F(InfluxClientTest, TransportFailuresNameTheRequest) {
  const std::string port = std::to_string(testing::ClosedPort());
  auto client = Make("http://127.0.0.1:" + port);
  auto ping = Ping(*client);
  ASSERT_FALSE(ping.has_value());
  EXPECT_EQ(ping.error().Message(), "Get \"http://127.0.0.1:" + port +
                                        "/ping?wait_for_leader=5s\": dial tcp 127.0.0.1:" + port +
                                        ": connect: connection refused");
  auto query = Query(*client, "SHOW DATABASES", "tarn_db");
  ASSERT_FALSE(query.has_value());
  EXPECT_TRUE(query.error().Message().starts_with("Post \"http://127.0.0.1:" + port + "/query?"))
      << query.error().Message();

  auto https = Make("https://127.0.0.1:" + port);
  auto refused = Ping(*https);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "Get \"https://127.0.0.1:" + port +
                                           "/ping?wait_for_leader=5s\": unsupported protocol "
                                           "scheme \"https\"");
  // The scheme matches without regard to case, and error texts name it in lower case.
  auto upper = Make("HTTPS://127.0.0.1:" + port);
  auto upperRefused = Ping(*upper);
  ASSERT_FALSE(upperRefused.has_value());
  EXPECT_EQ(upperRefused.error().Message(), refused.error().Message());
}

// Against the real InfluxDB.
class InfluxServerTest : public InfluxClientTest {
 protected:
  /// Descriptors this process holds open.
  static std::size_t OpenDescriptors() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                      std::filesystem::directory_iterator()));
  }
  void SetUp() override {
    auto config = testing::InfluxFromEnv();
    if (!config) GTEST_SKIP() << testing::kNoStores;
    config_ = *config;
    client_ = Make(config_.URL());
  }
  InfluxConfig config_;
  std::shared_ptr<InfluxClient> client_;
};

TEST_F(InfluxServerTest, PingSucceedsAndReusesTheConnection) {
  for (int i = 0; i < 3; ++i) {
    auto got = Ping(*client_);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(client_->IdleCount(), 1u);
  }
}

// Idle connections are closed once they have waited their limit, with no further request and
// without the io_context running: the sweeper needs neither.
TEST_F(InfluxServerTest, IdleConnectionsAreClosedAfterTheirLimitWithoutAnotherRequest) {
  constexpr auto kLimit = std::chrono::milliseconds(500);
  auto client = Make(config_.URL(), kLimit);
  // A first request sets up what the io_context keeps (its reactor, the resolver's thread).
  ASSERT_TRUE(Ping(*client_).has_value());
  const std::size_t descriptorsBefore = OpenDescriptors();
  // Pings at once on one thread: none finds an idle connection, each opens its own.
  std::vector<Task<util::Status>> pings;
  for (int i = 0; i < 4; ++i) pings.push_back(client->Ping("5s"));
  const auto start = std::chrono::steady_clock::now();
  for (const util::Status& got : testing::RunConcurrently(ioc_, std::move(pings), 1)) {
    ASSERT_TRUE(got.has_value()) << got.error().Message();
  }
  // Before the limit none can have gone (a slower run only skips this check).
  if (std::chrono::steady_clock::now() - start < kLimit) {
    EXPECT_EQ(client->IdleCount(), 4u);
    EXPECT_EQ(OpenDescriptors(), descriptorsBefore + 4);
  }

  // The sweeper takes the connections off the list first and closes them afterwards, outside
  // its lock: both are waited for.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((client->IdleCount() > 0 || OpenDescriptors() > descriptorsBefore) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(client->IdleCount(), 0u);
  EXPECT_EQ(OpenDescriptors(), descriptorsBefore) << "the sockets are closed, not only dropped";

  // The client goes on as before: the next request opens a connection, kept idle again.
  auto again = Ping(*client);
  EXPECT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(client->IdleCount(), 1u);
}

TEST_F(InfluxServerTest, QueryAnswersJsonWithTheVersionHeader) {
  auto got = Query(*client_, "SHOW DATABASES", config_.Database);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->status, 200u);
  EXPECT_TRUE(got->contentType.starts_with("application/json")) << got->contentType;
  EXPECT_TRUE(got->hasVersionHeader);
  EXPECT_TRUE(got->body.view().starts_with("{\"results\":[")) << got->body.view();
}

TEST_F(InfluxServerTest, StatementAndParametersArriveIntact) {
  // "+" would read as a blank and "&", "=", "#" would cut the statement short if they were sent
  // unencoded; a parameter that did not arrive makes the server answer "missing parameter".
  struct Case {
    std::string q;
    std::string params;
    std::string body;
  };
  const Case cases[] = {
      {"SELECT * FROM \"jobs\" WHERE \"objid\" = $o AND \"size\" > 1+1 AND \"location\" = "
       "'&#=% \xC3\xBC'",
       R"({"o":"a+b &c=d#e%"})", R"({"results":[{"statement_id":0}]})"},
      {"SELECT * FROM \"jobs\" WHERE \"objid\" = $o", "{}",
       R"({"error":"error parsing query: missing parameter: o"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q);
    auto got = Query(*client_, c.q, config_.Database, c.params);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    std::string_view body = got->body.view();
    EXPECT_EQ(body.substr(0, body.find_last_not_of('\n') + 1), c.body);
  }

  // A database name full of reserved characters makes the round trip unchanged.
  const std::string name = "tarn unit +#=%? \xC3\xBC " + std::to_string(::getpid());
  auto created = Query(*client_, "CREATE DATABASE \"" + name + "\"", "");
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  auto listed = Query(*client_, "SHOW DATABASES", "");
  auto dropped = Query(*client_, "DROP DATABASE \"" + name + "\"", "");
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  EXPECT_NE(listed->body.view().find("[\"" + name + "\"]"), std::string::npos)
      << listed->body.view();
  EXPECT_TRUE(dropped.has_value());
}

}  // namespace
}  // namespace tarn::db
