#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/async.h"
#include "util/waiter.h"

namespace tarn::util {

/// One call per key at a time, shared by every caller that asks for the same key (compared
/// byte for byte) while it is under way: they all get its outcome. A caller that comes after
/// the call ended starts a new one.
///
/// A caller whose coroutine is cancelled (its request passed its write limit) stops waiting at
/// once and gets nullopt, while the call goes on for the others. When the last caller leaves
/// that way, the call itself is cancelled and that caller gets the cancelled call's outcome, as
/// if it had made the call alone; a later caller then starts a new call rather than join the
/// cancelled one. A caller that is already cancelled when it arrives makes the call itself, in
/// its own coroutine. The call runs with throw_if_cancelled(false), so a cancelled call ends
/// with the error values of its store calls; an exception that leaves it is rethrown to every
/// caller.
///
/// Thread safety: Join may be called from any thread and any executor; each caller resumes on
/// its own executor. Must be owned by a std::shared_ptr. The caller's coroutine must not throw
/// on cancellation (throw_if_cancelled(false), as the server's sessions run), and passes the
/// call as a named variable: g++ 12 corrupts a lambda converted to Call inside a co_await.
template <class T>
class SharedCalls : public std::enable_shared_from_this<SharedCalls<T>> {
 public:
  using Call = std::function<Task<T>()>;

  /// Calls run on strands of `executor`, one strand each.
  explicit SharedCalls(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  /// The outcome of the call under way for `key`, or of `call` started now when there is none
  /// (see the class comment); nullopt when the caller left before it.
  Task<std::optional<T>> Join(std::string key, Call call) {
    auto self = this->shared_from_this();
    // Awaited results are named, never awaited inside a condition or a call's arguments: g++ 12
    // miscompiles some of those forms (a resumed frame, a lambda argument moved bytewise).
    const bool cancelled = co_await Cancelled();
    if (cancelled) {
      T own = co_await call();
      co_return own;
    }
    auto waiter = std::make_shared<Waiter<Outcome>>(co_await asio::this_coro::executor);
    FlightPtr flight;
    bool start = false;
    {
      std::lock_guard lock(mu_);
      FlightPtr& slot = flights_[key];
      if (!slot) {
        slot = std::make_shared<Flight>(executor_);
        start = true;
        ++started_;
      }
      flight = slot;
      flight->waiters.push_back(waiter);
    }
    if (start) {
      // The slot is connected here, before the call can run, where nothing else touches it.
      auto& cut = flight->cut;
      asio::co_spawn(flight->strand, run(flight, key, std::move(call)),
                     asio::bind_cancellation_slot(cut.slot(), asio::detached));
    }
    const bool answered = co_await waiter->Wait();
    if (!answered) {
      if (!leave(key, flight, waiter)) co_return std::nullopt;
      co_await waiter->Wait();  // comes promptly: the call has ended or is being cut
    }
    Outcome& outcome = waiter->Result();
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return std::move(*outcome.value);
  }

  /// Shared calls started so far (for tests); the call of a caller that arrived cancelled is
  /// not one of them.
  std::size_t Started() const {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
  };
  using WaiterPtr = std::shared_ptr<Waiter<Outcome>>;

  struct Flight {
    explicit Flight(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}
    asio::strand<asio::any_io_executor> strand;  // the call runs here
    asio::cancellation_signal cut;               // emitted on strand only
    bool calling = true;                         // on strand only: the call has not returned
    std::vector<WaiterPtr> waiters;              // guarded by the owner's mu_
  };
  using FlightPtr = std::shared_ptr<Flight>;

  Task<void> run(FlightPtr flight, std::string key, Call call) {
    auto self = this->shared_from_this();
    co_await asio::this_coro::throw_if_cancelled(false);
    Outcome outcome;
    try {
      T value = co_await call();
      outcome.value.emplace(std::move(value));
    } catch (...) {
      outcome.error = std::current_exception();
    }
    flight->calling = false;
    std::vector<WaiterPtr> answered;
    {
      std::lock_guard lock(mu_);
      answered.swap(flight->waiters);
      forget(key, flight);
    }
    for (WaiterPtr& waiter : answered) Waiter<Outcome>::Deliver(std::move(waiter), outcome);
  }

  /// Takes a cancelled caller off its call. False when it may go; true when it is to await the
  /// outcome: it was the last caller (the call is cut now) or the outcome is already on its way.
  bool leave(const std::string& key, const FlightPtr& flight, const WaiterPtr& waiter) {
    std::lock_guard lock(mu_);
    auto& waiters = flight->waiters;
    auto it = std::find(waiters.begin(), waiters.end(), waiter);
    if (it == waiters.end()) return true;
    if (waiters.size() > 1) {
      waiters.erase(it);
      return false;
    }
    forget(key, flight);
    // A call that returned meanwhile has nothing left to cut.
    asio::post(flight->strand, [flight] {
      if (flight->calling) flight->cut.emit(asio::cancellation_type::terminal);
    });
    return true;
  }

  /// Removes `flight` from the calls under way, unless a newer call took its key. Under mu_.
  void forget(const std::string& key, const FlightPtr& flight) {
    if (auto it = flights_.find(key); it != flights_.end() && it->second == flight) {
      flights_.erase(it);
    }
  }

  const asio::any_io_executor executor_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, FlightPtr> flights_;  // guarded by mu_: the calls under way
  std::size_t started_ = 0;                             // guarded by mu_
};

}  // namespace tarn::util
