#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarn {

namespace asio = boost::asio;

/// Awaitables of the service's one io_context.
template <class T>
using Task = asio::awaitable<T>;

/// Completion token for operations whose error code the caller inspects itself:
/// `auto [ec, n] = co_await sock.async_read_some(buf, kNoThrow);`
inline constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

}  // namespace tarn
