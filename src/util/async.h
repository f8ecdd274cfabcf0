#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarn {

namespace asio = boost::asio;

/// Awaitables of the service's one io_context.
template <class T>
using Task = asio::awaitable<T>;

/// Completion token for operations whose error code the caller inspects itself:
/// `auto [ec, n] = co_await sock.async_read_some(buf, kNoThrow);`
inline constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

/// Whether a coroutine's cancellation state says it has been cancelled: the request it serves
/// passed its deadline. A pending operation is cancelled by the signal itself; an operation
/// started afterwards is not, so a store call looks here before each step that could wait, and
/// fails at once instead. A store call reads its state once
/// (`auto state = co_await asio::this_coro::cancellation_state;`): the state is a handle, and
/// shows a cancellation that comes later.
inline bool Cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

/// Whether the calling coroutine has been cancelled (see above). Completes without suspending.
inline Task<bool> Cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return Cancelled(state);
}

/// The text of a store call cut short by its request's deadline.
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

}  // namespace tarn
