#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "db/influx.h"
#include "util/async.h"
#include "util/error.h"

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
  /// Pings run on `executor`.
  PingRounds(asio::any_io_executor executor, std::shared_ptr<db::InfluxClient> client,
             std::string waitForLeader)
      : executor_(std::move(executor)),
        client_(std::move(client)),
        waitForLeader_(std::move(waitForLeader)) {}

  static constexpr std::chrono::seconds kRoundLimit{10};

  /// The outcome of a ping sent after this call began (see the class comment).
  Task<Status> Ping();

  /// Pings sent so far (for tests).
  std::size_t Sent() const;

 private:
  /// One waiting probe, shared by the probe and its round. Touched only on the probe's own
  /// executor: the round posts its answer there.
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : wake(executor) {}
    asio::steady_timer wake;  // expires when the answer is in
    std::optional<Status> result;
  };
  using WaiterPtr = std::shared_ptr<Waiter>;

  void join(WaiterPtr waiter);
  Task<void> run(std::vector<WaiterPtr> round);

  asio::any_io_executor executor_;
  std::shared_ptr<db::InfluxClient> client_;
  const std::string waitForLeader_;

  mutable std::mutex mu_;
  bool underWay_ = false;        // guarded by mu_: a round's ping has been sent, not yet answered
  std::vector<WaiterPtr> next_;  // guarded by mu_: the probes for the round after it
  std::size_t sent_ = 0;         // guarded by mu_
};

}  // namespace tarn::service
