/*
 * Checks that Guarded hands a step's value or error on unchanged and turns an exception into an
 * error prefixed with the client's name. The small coroutines above the test supply the outcomes;
 * each suspends in Yield first, so its result or exception arrives on a resumption run by the
 * io_context.
 */
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <functional>
#include <new>
#include <string>

#include "db/boundary.h"
#include "db_test_support.h"

namespace tarn::db {
namespace {

using testing::RunTask;

// Suspends once, so that what follows runs after a resumption, as a client's steps do.
Task<void> Yield() {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
}

Task<util::Result<int>> Answer(int value) {
  co_await Yield();
  co_return value;
}

Task<util::Result<int>> Refusal() {
  co_await Yield();
  co_return util::Fail(util::Error::Plain("refused"));
}

boost::system::system_error OutOfMemory() {
  // The test takes the wanted text from what() of this same exception, so it does not depend on
  // the library's wording.
  return boost::system::system_error(
      boost::system::errc::make_error_code(boost::system::errc::not_enough_memory), "reserve");
}

Task<util::Result<int>> ThrowAfterResuming() {
  co_await Yield();
  throw OutOfMemory();
}

TEST(GuardedTest, PassesResultsThroughAndTurnsExceptionsIntoErrorsNamingTheClient) {
  struct Case {
    const char* name;
    // A step is a callable, not a ready task. The last case throws during the call itself, when no
    // task exists yet, so Guarded must make the call where it can still catch.
    std::function<Task<util::Result<int>>()> step;
    std::string want;  // the error message; empty: the value 7
  };
  const Case cases[] = {
      {"value", [] { return Answer(7); }, ""},
      {"error as it is", [] { return Refusal(); }, "refused"},
      {"thrown by the coroutine after it resumed", [] { return ThrowAfterResuming(); },
       std::string("postgres: ") + OutOfMemory().what()},
      {"thrown before the step is a coroutine",
       []() -> Task<util::Result<int>> { throw std::bad_alloc(); }, "postgres: std::bad_alloc"},
  };
  asio::io_context ioc;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto got = RunTask(ioc, Guarded("postgres", tc.step), 1);
    if (tc.want.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, 7);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), tc.want);
    }
  }
}

}  // namespace
}  // namespace tarn::db
