#include "service/health.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

namespace tarn::service {

std::size_t PingRounds::Sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

Task<Status> PingRounds::Ping() {
  // `self` keeps this object alive until the answer; the initiation is a named local because
  // g++ 12 destroys temporaries of a co_await expression twice (a captured shared_ptr lost its
  // count that way).
  auto self = shared_from_this();
  auto initiation = [this](auto handler) {
    asio::any_io_executor resumeOn = asio::get_associated_executor(handler, executor_);
    join(Waiter{std::move(resumeOn), std::move(handler)});
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Status)>(
      initiation, asio::use_awaitable);
}

void PingRounds::join(Waiter waiter) {
  std::vector<Waiter> round;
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
  asio::co_spawn(executor_, run(std::move(round)), asio::detached);
}

Task<void> PingRounds::run(std::vector<Waiter> round) {
  auto self = shared_from_this();
  while (!round.empty()) {
    Status result = co_await client_->Ping(waitForLeader_);
    std::vector<Waiter> answered = std::move(round);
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
    for (Waiter& waiter : answered) {
      asio::post(waiter.resumeOn,
                 [h = std::move(waiter.handler), result]() mutable { std::move(h)(result); });
    }
  }
}

}  // namespace tarn::service
