#include "service/health.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace tarn::service {

using namespace asio::experimental::awaitable_operators;

std::size_t PingRounds::Sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

Task<Status> PingRounds::Ping() {
  auto self = shared_from_this();
  if (co_await Cancelled()) co_return Fail(Error::Plain(kDeadlineExceeded));
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  waiter->wake.expires_at(asio::steady_timer::time_point::max());
  join(waiter);
  // Ends when the round's answer moves the expiry (also if that came first), or when this
  // probe's request is cancelled.
  co_await waiter->wake.async_wait(kNoThrow);
  if (waiter->result) co_return std::move(*waiter->result);
  co_return Fail(Error::Plain(kDeadlineExceeded));
}

void PingRounds::join(WaiterPtr waiter) {
  std::vector<WaiterPtr> round;
  {
    std::lock_guard lock(mu_);
    if (underWay_) {
      next_.push_back(std::move(waiter));
      return;
    }
    underWay_ = true;
    ++sent_;
  }
  round.push_back(std::move(waiter));
  // On a strand of its own: the ping and its time limit race, and complete, there.
  asio::co_spawn(asio::make_strand(executor_), run(std::move(round)), asio::detached);
}

Task<void> PingRounds::run(std::vector<WaiterPtr> round) {
  auto self = shared_from_this();
  asio::steady_timer limit(co_await asio::this_coro::executor);
  while (!round.empty()) {
    limit.expires_after(kRoundLimit);
    auto outcome = co_await (client_->Ping(waitForLeader_) || limit.async_wait(kNoThrow));
    Status result = outcome.index() == 0
                        ? std::get<0>(std::move(outcome))
                        : Fail(Error::Plain("ping influxdb: no answer within " +
                                            std::to_string(kRoundLimit.count()) + "s"));
    std::vector<WaiterPtr> answered = std::move(round);
    {
      std::lock_guard lock(mu_);
      round = std::move(next_);
      next_.clear();
      if (round.empty()) {
        underWay_ = false;
      } else {
        ++sent_;
      }
    }
    // Every probe resumes on its own executor; none runs inside this loop.
    for (WaiterPtr& waiter : answered) {
      auto resumeOn = waiter->wake.get_executor();
      asio::post(resumeOn, [w = std::move(waiter), result] {
        w->result = result;
        w->wake.expires_at(asio::steady_timer::time_point::min());
      });
    }
  }
}

}  // namespace tarn::service
