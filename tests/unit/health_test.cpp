#include "service/health.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <optional>

#include "db/influx.h"
#include "db_test_support.h"

namespace tarn::service {
namespace {

using db::testing::FakeHttpServer;
using db::testing::RunConcurrently;
using db::testing::RunTask;

struct PingRoundsTest : ::testing::Test {
  std::shared_ptr<PingRounds> Make(const FakeHttpServer& server) {
    auto client = db::InfluxClient::Create(ioc.get_executor(), server.URL());
    EXPECT_TRUE(client.has_value());
    return std::make_shared<PingRounds>(ioc.get_executor(), *client, "5s");
  }
  std::vector<util::Status> PingAtOnce(PingRounds& pings, int callers) {
    std::vector<Task<util::Status>> tasks;
    for (int i = 0; i < callers; ++i) tasks.push_back(pings.Ping());
    // One thread: every caller has joined before the first ping's answer is read.
    return RunConcurrently(ioc, std::move(tasks), 1);
  }

  /// Rounds against a server that accepts connections (the kernel does, from its backlog) and
  /// never answers, like a frozen InfluxDB.
  std::shared_ptr<PingRounds> MakeSilent(
      std::chrono::milliseconds limit = PingRounds::kRoundLimit) {
    auto client = db::InfluxClient::Create(
        ioc.get_executor(), "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
    EXPECT_TRUE(client.has_value());
    return std::make_shared<PingRounds>(ioc.get_executor(), *client, "5s", limit);
  }

  asio::io_context ioc;  // first member: outlives the clients
  asio::io_context silentIoc;
  asio::ip::tcp::acceptor silent{silentIoc, {asio::ip::make_address("127.0.0.1"), 0}};
};

// The first caller's ping is under way when the others arrive, so they wait for one more ping
// sent after it is answered: two pings for eight callers, never one shared with an older ping.
TEST_F(PingRoundsTest, CallersThatWaitTogetherShareTheNextPing) {
  FakeHttpServer influx(204, "");
  auto pings = Make(influx);
  for (const util::Status& got : PingAtOnce(*pings, 8)) EXPECT_TRUE(got.has_value());
  EXPECT_EQ(influx.Requests().size(), 2u);
  EXPECT_EQ(pings->Sent(), 2u);

  // A caller after the answers gets a ping of its own.
  EXPECT_TRUE(RunTask(ioc, pings->Ping()).has_value());
  EXPECT_EQ(influx.Requests().size(), 3u);
  for (const auto& seen : influx.Requests()) EXPECT_EQ(seen.target, "/ping?wait_for_leader=5s");
}

TEST_F(PingRoundsTest, EveryCallerOfAFailedRoundGetsTheFailure) {
  FakeHttpServer influx(503, "no leader");
  auto pings = Make(influx);
  for (const util::Status& got : PingAtOnce(*pings, 5)) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "no leader");
  }
  EXPECT_EQ(pings->Sent(), 2u);
}

TEST_F(PingRoundsTest, AnUnreachableServerFailsEveryCallerAndLaterCallersTryAgain) {
  auto client = db::InfluxClient::Create(
      ioc.get_executor(), "http://127.0.0.1:" + std::to_string(db::testing::ClosedPort()));
  ASSERT_TRUE(client.has_value());
  auto pings = std::make_shared<PingRounds>(ioc.get_executor(), *client, "5s");
  for (const util::Status& got : PingAtOnce(*pings, 3)) {
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().Message().find("connection refused"), std::string::npos)
        << got.error().Message();
  }
  EXPECT_FALSE(RunTask(ioc, pings->Ping()).has_value());
  EXPECT_EQ(pings->Sent(), 3u);
}

// A probe whose request passes its deadline stops waiting at once, both while its own round's
// ping hangs and while it waits for the round after that one.
TEST_F(PingRoundsTest, AProbeCancelledWhileItsRoundHangsFailsAtOnce) {
  auto pings = MakeSilent();

  struct Probe {
    asio::cancellation_signal cancel;
    std::optional<util::Status> result;
  };
  Probe first, second;
  auto start = [&](Probe& probe) {
    asio::co_spawn(ioc, pings->Ping(),
                   asio::bind_cancellation_slot(probe.cancel.slot(),
                                                [&probe](std::exception_ptr e, util::Status got) {
                                                  ASSERT_FALSE(e);
                                                  probe.result = std::move(got);
                                                }));
  };

  // The first probe's ping goes out and hangs; the second waits for the round after it.
  start(first);
  while (pings->Sent() == 0) ioc.run_one();
  start(second);
  ioc.poll();
  ASSERT_FALSE(first.result.has_value());
  ASSERT_FALSE(second.result.has_value());

  first.cancel.emit(asio::cancellation_type::terminal);
  second.cancel.emit(asio::cancellation_type::terminal);
  while (!first.result || !second.result) ioc.run_one();
  // Released by the cancellation, not by the round's own limit, whose failure reads otherwise.
  for (Probe* probe : {&first, &second}) {
    ASSERT_FALSE(probe->result->has_value());
    EXPECT_EQ(probe->result->error().Message(), kDeadlineExceeded);
  }
  EXPECT_EQ(pings->Sent(), 1u);
  // The hung round is still pending here; it ends with the io_context.
}

// A ping that hangs is cut at the round's limit, and the cut does not carry over: the next
// probe's round sends a ping of its own and waits its own limit for it.
TEST_F(PingRoundsTest, AHangingPingIsCutAtTheRoundLimitAndTheNextRoundPingsAgain) {
  auto pings = MakeSilent(std::chrono::milliseconds(50));
  for (std::size_t round = 1; round <= 2; ++round) {
    util::Status got = RunTask(ioc, pings->Ping());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "ping influxdb: no answer within 50ms");
    EXPECT_EQ(pings->Sent(), round);
  }
}

}  // namespace
}  // namespace tarn::service
