#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "util/async.h"
#include "util/error.h"

namespace tarn::db {

/// The exception boundary of a store client. Calls `step` (a callable returning a
/// Task<Result<T>>) and awaits what it returns; an exception thrown on the way (Boost.System,
/// std::bad_alloc, std::bad_weak_ptr, ...) becomes the plain Error "<client>: <what()>" instead
/// of leaving the client. `client` names the client ("postgres"), a literal. `step` lives in this
/// coroutine's frame until the result is in.
template <class Step>
auto Guarded(std::string_view client, Step step) -> decltype(step()) {
  std::optional<util::Error> caught;  // a handler may not co_await, so the failure leaves below it
  try {
    co_return co_await step();
  } catch (const std::exception& e) {
    caught = util::Error::Plain(std::string(client) + ": " + e.what());
  }
  co_return util::Fail(*std::move(caught));
}

}  // namespace tarn::db
