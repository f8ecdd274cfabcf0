#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "db/influx.h"
#include "metrics/metrics.h"
#include "util/async.h"
#include "util/error.h"
#include "util/waiter.h"

namespace tarn::service {

/// The health probe's InfluxDB pings, shared between probes that wait at the same time.
///
/// A probe is answered by a ping that was sent after the probe arrived, never by an older one:
/// when no ping is under way, the probe sends one at once; when one is under way, the probe waits
/// for the ping that goes out as soon as the current one is answered, together with every other
/// probe that arrived meanwhile. Each answer thus tells the state of InfluxDB at a moment after
/// its request came in, as a ping of its own would, while a load balancer's burst of probes
/// costs InfluxDB one ping per round trip instead of one per probe.
///
/// A probe whose request passes its deadline (its coroutine is cancelled) stops waiting at once
/// and fails; the round goes on for the others. A round's ping waits at most kRoundLimit, the
/// service's write limit: no probe waiting on it could be answered later than that, and a ping
/// that hangs must not keep every later probe from a ping of its own.
///
/// Thread safety: Ping may be called from any thread and any executor; each caller resumes on
/// its own executor.
class PingRounds : public std::enable_shared_from_this<PingRounds> {
 public:
  static constexpr std::chrono::milliseconds kRoundLimit{10'000};

  /// Pings run on a strand of `executor`; each round's ping waits at most `roundLimit`.
  PingRounds(const asio::any_io_executor& executor, std::shared_ptr<db::InfluxClient> client,
             std::string waitForLeader, std::chrono::milliseconds roundLimit = kRoundLimit)
      : strand_(asio::make_strand(executor)),
        limit_(strand_),
        roundLimit_(roundLimit),
        client_(std::move(client)),
        waitForLeader_(std::move(waitForLeader)),
        metrics_(metrics::Active()) {}

  /// The outcome of a ping sent after this call began (see the class comment).
  Task<util::Status> Ping();

  /// Pings sent so far (for tests).
  std::size_t Sent() const;

 private:
  /// One waiting probe, shared by the probe and its round, which delivers its answer.
  using Waiter = util::Waiter<util::Status>;
  using WaiterPtr = std::shared_ptr<Waiter>;

  /// What a run of rounds shares with its limit timer. A round's ping is cut short by emitting
  /// on `signal`, which the run's cancellation slot listens to, when the limit expires first.
  /// Touched only on strand_.
  struct Cut {
    asio::cancellation_signal signal;
    std::size_t round = 0;  // the round whose ping is under way, counted from 1
    bool pinging = false;   // its ping has not returned yet
    bool done = false;      // the limit cut it short
  };
  using CutPtr = std::shared_ptr<Cut>;

  void join(WaiterPtr waiter);
  Task<void> run(CutPtr cut, std::vector<WaiterPtr> round);

  // Rounds run one after another, in one coroutine at a time, on strand_; limit_ is theirs.
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer limit_;
  const std::chrono::milliseconds roundLimit_;

  std::shared_ptr<db::InfluxClient> client_;
  const std::string waitForLeader_;
  metrics::Metrics* const metrics_;  // null while metrics are off

  mutable std::mutex mu_;
  bool underWay_ = false;        // guarded by mu_: a round's ping has been sent, not yet answered
  std::vector<WaiterPtr> next_;  // guarded by mu_: the probes for the round after it
  std::size_t sent_ = 0;         // guarded by mu_
};

}  // namespace tarn::service
