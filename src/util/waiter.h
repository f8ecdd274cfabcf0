#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "util/async.h"

namespace tarn::util {

/// One coroutine waiting for a result that another coroutine, possibly on another thread,
/// produces: the waiting side of "many requests wait on one store call".
///
/// The waiter lives on the executor of the coroutine that waits (a connection's strand, say):
/// Deliver posts the result there, so the result and the wait are touched on that executor
/// only. A waiter whose coroutine is cancelled (its request passed its write limit) stops
/// waiting at once; the producer is not told, and delivers to it all the same.
///
/// Thread safety: Deliver may be called from any thread, once; everything else only on the
/// waiter's executor. Owned by a std::shared_ptr shared by the waiting and the delivering side.
template <class T>
class Waiter {
 public:
  /// A waiter for a coroutine that runs on `executor`.
  explicit Waiter(const asio::any_io_executor& executor)
      : wake_(executor, asio::steady_timer::time_point::max()) {}

  /// Waits until the result is in: true then, false when the calling coroutine was cancelled
  /// first. After false it may be awaited again, and then ends only with the delivery (a
  /// cancellation is signalled once). Completes at once when the result is already in.
  Task<bool> Wait() {
    // Ends when the delivery moves the expiry (also if that came first), or when the caller
    // is cancelled.
    if (!result_) co_await wake_.async_wait(kNoThrow);
    co_return result_.has_value();
  }

  /// The delivered result; only after Wait returned true.
  T& Result() { return *result_; }

  /// Hands `result` to `waiter` on the waiter's own executor; returns at once.
  static void Deliver(std::shared_ptr<Waiter> waiter, T result) {
    auto resumeOn = waiter->wake_.get_executor();
    asio::post(resumeOn, [w = std::move(waiter), r = std::move(result)]() mutable {
      w->result_ = std::move(r);
      w->wake_.expires_at(asio::steady_timer::time_point::min());
    });
  }

 private:
  asio::steady_timer wake_;  // expires when the result is in
  std::optional<T> result_;
};

}  // namespace tarn::util
