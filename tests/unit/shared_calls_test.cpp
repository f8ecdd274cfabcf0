#include "util/shared_calls.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarn::util {
namespace {

using Calls = SharedCalls<std::string>;

/// A call that waits until the test opens its gate, and tells whether it was cut short. A cut
/// call ends when `stopping` expires: at once, unless the test holds it.
struct Gate {
  explicit Gate(asio::io_context& ioc)
      : open(ioc, asio::steady_timer::time_point::max()),
        stopping(ioc, asio::steady_timer::time_point::min()) {}

  Calls::Call Call(std::string answer) {
    return [this, answer] { return Run(answer); };
  }
  Task<std::string> Run(std::string answer) {
    ++started;
    co_await open.async_wait(kNoThrow);
    const bool cancelled = co_await Cancelled();
    if (cancelled) {
      ++cut;
      co_await stopping.async_wait(kNoThrow);
      co_return "cut";
    }
    co_return answer;
  }

  /// Lets every call through, those waiting and those to come.
  void Open() { open.expires_at(asio::steady_timer::time_point::min()); }

  asio::steady_timer open;
  asio::steady_timer stopping;  // how long a cut call takes to end
  int started = 0;
  int cut = 0;
};

/// One caller: its coroutine is cancelled through `cancel`, as the server cancels a request at
/// its write limit, and does not throw on cancellation, as the server's sessions do.
struct Caller {
  asio::cancellation_signal cancel;
  std::optional<std::optional<std::string>> result;  // set when Join returned
  std::string thrown;                                // what an exception said
};

struct SharedCallsTest : ::testing::Test {
  /// Starts `caller`; with `cancelledFirst`, it asks only once its cancellation has come.
  void Start(Caller& caller, const std::string& key, Calls::Call call,
             bool cancelledFirst = false) {
    auto join = [](std::shared_ptr<Calls> calls, std::string key, Calls::Call call,
                   bool cancelledFirst) -> Task<std::optional<std::string>> {
      co_await asio::this_coro::throw_if_cancelled(false);
      if (cancelledFirst) {
        asio::steady_timer hold(co_await asio::this_coro::executor,
                                asio::steady_timer::time_point::max());
        co_await hold.async_wait(kNoThrow);
      }
      auto got = co_await calls->Join(std::move(key), std::move(call));
      co_return got;
    };
    asio::co_spawn(
        ioc, join(calls, key, std::move(call), cancelledFirst),
        asio::bind_cancellation_slot(
            caller.cancel.slot(), [&caller](std::exception_ptr e, std::optional<std::string> got) {
              if (e) {
                try {
                  std::rethrow_exception(e);
                } catch (const std::exception& ex) {
                  caller.thrown = ex.what();
                }
              }
              caller.result = std::move(got);
            }));
  }

  asio::io_context ioc;
  std::shared_ptr<Calls> calls = std::make_shared<Calls>(ioc.get_executor());
};

TEST_F(SharedCallsTest, CallersOfOneKeyShareTheCallUnderWay) {
  Gate gate(ioc);
  std::deque<Caller> callers(5);
  for (Caller& c : callers) Start(c, "realm-a", gate.Call("a"));
  ioc.poll();
  EXPECT_EQ(gate.started, 1);
  EXPECT_EQ(calls->Started(), 1u);
  for (const Caller& c : callers) EXPECT_FALSE(c.result.has_value()) << "before the answer";

  gate.Open();
  ioc.run();
  for (const Caller& c : callers) EXPECT_EQ(c.result, std::optional<std::string>("a"));
  EXPECT_EQ(gate.cut, 0);

  // A caller after the answer starts a call of its own.
  ioc.restart();
  Caller later;
  Start(later, "realm-a", gate.Call("a2"));
  ioc.run();
  EXPECT_EQ(later.result, std::optional<std::string>("a2"));
  EXPECT_EQ(calls->Started(), 2u);
}

TEST_F(SharedCallsTest, KeysAreComparedByteForByte) {
  Gate gate(ioc);
  const std::string keys[] = {"realm", "Realm", "realm ", std::string("realm\0", 6), "realm"};
  std::deque<Caller> callers(std::size(keys));
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    Start(callers[i], keys[i], gate.Call(std::to_string(i)));
  }
  ioc.poll();
  EXPECT_EQ(gate.started, 4);
  gate.Open();
  ioc.run();
  const char* want[] = {"0", "1", "2", "3", "0"};  // the last joined the first
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    EXPECT_EQ(callers[i].result, std::optional<std::string>(want[i])) << i;
  }
}

// A caller cancelled while others wait leaves at once; the call goes on, uncut, for the rest.
TEST_F(SharedCallsTest, ACancelledCallerLeavesWithoutCuttingTheCallOfTheOthers) {
  Gate gate(ioc);
  std::deque<Caller> callers(3);
  for (Caller& c : callers) Start(c, "k", gate.Call("answer"));
  ioc.poll();

  callers[1].cancel.emit(asio::cancellation_type::terminal);
  ioc.poll();
  ASSERT_TRUE(callers[1].result.has_value()) << "left at once";
  EXPECT_EQ(*callers[1].result, std::nullopt);
  EXPECT_FALSE(callers[0].result.has_value());

  gate.Open();
  ioc.run();
  EXPECT_EQ(gate.cut, 0);
  EXPECT_EQ(callers[0].result, std::optional<std::string>("answer"));
  EXPECT_EQ(callers[2].result, std::optional<std::string>("answer"));
}

// When the last caller leaves, the call is cut and that caller gets the cut call's outcome, as
// if it had made the call alone; a caller that comes meanwhile starts afresh.
TEST_F(SharedCallsTest, TheLastCallerToLeaveCutsTheCallAndALaterCallerStartsAgain) {
  Gate gate(ioc);
  std::deque<Caller> callers(2);
  for (Caller& c : callers) Start(c, "k", gate.Call("answer"));
  ioc.poll();
  callers[0].cancel.emit(asio::cancellation_type::terminal);
  ioc.poll();
  ASSERT_TRUE(callers[0].result.has_value()) << "left at once";
  EXPECT_EQ(*callers[0].result, std::nullopt);

  // The cut call takes a while to end; a caller that comes meanwhile does not join it.
  gate.stopping.expires_at(asio::steady_timer::time_point::max());
  callers[1].cancel.emit(asio::cancellation_type::terminal);
  ioc.poll();
  EXPECT_EQ(gate.cut, 1);
  EXPECT_FALSE(callers[1].result.has_value()) << "waits for the cut call's outcome";
  Gate fresh(ioc);
  Caller later;
  Start(later, "k", fresh.Call("fresh"));
  ioc.poll();
  EXPECT_EQ(fresh.started, 1);
  EXPECT_EQ(calls->Started(), 2u);

  gate.stopping.cancel();
  ioc.poll();
  EXPECT_EQ(callers[1].result, std::optional<std::string>("cut"));
  EXPECT_FALSE(later.result.has_value());
  fresh.Open();
  ioc.run();
  EXPECT_EQ(later.result, std::optional<std::string>("fresh"));
  EXPECT_EQ(fresh.cut, 0);
}

// A caller whose request is already cancelled makes the call itself, which fails at once in
// its coroutine, as it would alone.
TEST_F(SharedCallsTest, ACallerCancelledBeforeItArrivesMakesTheCallItself) {
  Gate gate(ioc);
  Caller waiting, late;
  Start(waiting, "k", gate.Call("shared"));
  ioc.poll();
  Start(late, "k", gate.Call("own"), /*cancelledFirst=*/true);
  ioc.poll();
  late.cancel.emit(asio::cancellation_type::terminal);
  ioc.poll();
  EXPECT_EQ(gate.started, 2);
  EXPECT_EQ(calls->Started(), 1u);

  gate.Open();
  ioc.run();
  EXPECT_EQ(late.result, std::optional<std::string>("cut"));
  EXPECT_EQ(waiting.result, std::optional<std::string>("shared"));
}

TEST_F(SharedCallsTest, AnExceptionOfTheCallReachesEveryCaller) {
  Gate gate(ioc);
  auto failing = [&gate]() -> Task<std::string> {
    co_await gate.open.async_wait(kNoThrow);
    throw std::runtime_error("broken call");
  };
  std::deque<Caller> callers(3);
  for (Caller& c : callers) Start(c, "k", failing);
  ioc.poll();
  gate.Open();
  ioc.run();
  for (const Caller& c : callers) EXPECT_EQ(c.thrown, "broken call");
}

// Callers on strands of their own, served by several threads, for a few keys at once: each gets
// the answer of its own key's call. The sanitizers watch the hand-overs between the threads.
TEST_F(SharedCallsTest, CallersOnManyThreadsGetTheAnswerOfTheirKey) {
  constexpr int kRounds = 20;
  constexpr int kCallers = 24;
  auto answer = [](std::string key) -> Task<std::string> {
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::microseconds(200));
    co_await pause.async_wait(kNoThrow);
    co_return "sum of " + key;
  };
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::optional<std::string>> got(kCallers);
    for (int i = 0; i < kCallers; ++i) {
      std::string key = "realm-" + std::to_string(i % 3);
      Calls::Call call = [answer, key] { return answer(key); };
      asio::co_spawn(asio::make_strand(ioc), calls->Join(key, std::move(call)),
                     [&got, i](std::exception_ptr e, std::optional<std::string> r) {
                       ASSERT_FALSE(e);
                       got[i] = std::move(r).value_or("left");
                     });
    }
    std::thread helper([this] { ioc.run(); });
    ioc.run();
    helper.join();
    ioc.restart();
    for (int i = 0; i < kCallers; ++i) {
      EXPECT_EQ(got[i], "sum of realm-" + std::to_string(i % 3)) << round << " " << i;
    }
  }
  EXPECT_LE(calls->Started(), std::size_t{kRounds * kCallers});
  EXPECT_GE(calls->Started(), std::size_t{kRounds * 3});
}

}  // namespace
}  // namespace tarn::util
