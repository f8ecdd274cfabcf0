#include "service/health.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

namespace tarn::service {
namespace {

// "10s", or "50ms" for a limit that is no whole number of seconds.
std::string LimitText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

}  // namespace

std::size_t PingRounds::Sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

Task<util::Status> PingRounds::Ping() {
  auto self = shared_from_this();
  if (co_await Cancelled()) co_return util::Fail(util::Error::Plain(kDeadlineExceeded));
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  join(waiter);
  const bool answered = co_await waiter->Wait();
  if (answered) co_return std::move(waiter->Result());
  co_return util::Fail(util::Error::Plain(kDeadlineExceeded));
}

void PingRounds::join(WaiterPtr waiter) {
  std::vector<WaiterPtr> round;
  {
    std::lock_guard lock(mu_);
    if (underWay_) {
      next_.push_back(std::move(waiter));
      if (metrics_) metrics_->HealthSharedProbes().Increment();
      return;
    }
    underWay_ = true;
    ++sent_;
  }
  if (metrics_) metrics_->HealthPings().Increment();
  round.push_back(std::move(waiter));
  // A signal of its own for each run: the slot is connected here, on the caller's thread, where
  // nothing else can touch it yet.
  auto cut = std::make_shared<Cut>();
  auto& signal = cut->signal;
  asio::co_spawn(strand_, run(std::move(cut), std::move(round)),
                 asio::bind_cancellation_slot(signal.slot(), asio::detached));
}

Task<void> PingRounds::run(CutPtr cut, std::vector<WaiterPtr> round) {
  auto self = shared_from_this();
  while (!round.empty()) {
    ++cut->round;
    cut->pinging = true;
    cut->done = false;
    limit_.expires_after(roundLimit_);
    limit_.async_wait([cut, round = cut->round](boost::system::error_code ec) {
      // Expiry and the ping's answer can be queued at once: only a ping still under way is cut.
      if (ec || round != cut->round || !cut->pinging) return;
      cut->done = true;
      cut->signal.emit(asio::cancellation_type::terminal);
    });
    util::Status result = co_await client_->Ping(waitForLeader_);
    cut->pinging = false;
    limit_.cancel();
    if (cut->done) {
      result = util::Fail(
          util::Error::Plain("ping influxdb: no answer within " + LimitText(roundLimit_)));
      // The cut stays in this coroutine's state; the next round's ping must not see it.
      co_await asio::this_coro::reset_cancellation_state();
    }
    if (metrics_ && !result) metrics_->HealthPingFailures().Increment();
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
    if (metrics_ && !round.empty()) metrics_->HealthPings().Increment();
    // Every probe resumes on its own executor; none runs inside this loop.
    for (WaiterPtr& waiter : answered) Waiter::Deliver(std::move(waiter), result);
  }
}

}  // namespace tarn::service
