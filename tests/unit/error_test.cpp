/*
 * Exercises util::Error and util::Result: the short text from Message, the long text from
 * Detailed, the stacks that New and Wrap capture, and the function names that count as event-loop
 * frames. Helpers kept out of line create or wrap errors at known places and leave the line of the
 * call in two globals. A test cuts the known text off the front of Detailed, gives the remainder
 * to ParseStack and compares the frames with those lines. The globals hold just the latest call,
 * so a comparison must come before the same helper runs again.
 */
#include "util/error.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/async.h"

namespace tarn_error_test {

namespace util = tarn::util;

struct Frame {
  std::string function;
  std::string location;  // "file:line"
};

// Splits a stack text ("\nfunction\n\tfile:line" per frame) into its frames; fails the test when
// the text does not have that shape.
std::vector<Frame> ParseStack(std::string_view text) {
  // Each pass consumes one frame. For "\nf\n\ta.cpp:7\ng\n\tb.cpp:9" the first pass takes f and
  // a.cpp:7 and leaves "\ng\n\tb.cpp:9". Empty text gives no frames and no failure, so callers
  // check the count themselves.
  std::vector<Frame> frames;
  while (!text.empty()) {
    EXPECT_EQ(text.front(), '\n') << "frame must start with a newline: " << text;
    // EXPECT records a failure and carries on, so this break is what ends the loop on text that
    // cannot be split.
    if (text.front() != '\n') break;
    text.remove_prefix(1);
    const auto fnEnd = text.find("\n\t");
    EXPECT_NE(fnEnd, std::string_view::npos) << "frame without location: " << text;
    if (fnEnd == std::string_view::npos) break;
    Frame f;
    f.function = std::string(text.substr(0, fnEnd));
    text.remove_prefix(fnEnd + 2);
    const auto locEnd = text.find('\n');
    f.location = std::string(text.substr(0, locEnd));
    // The newline is left in place because it opens the next frame. The last location has none and
    // takes the rest of the text.
    text.remove_prefix(locEnd == std::string_view::npos ? text.size() : locEnd);
    EXPECT_FALSE(f.function.empty());
    EXPECT_NE(f.location.rfind(':'), std::string::npos) << f.location;
    frames.push_back(std::move(f));
  }
  return frames;
}

// Files of the source tree are named relative to it, whichever directory the build ran in.
bool LocationIs(const Frame& f, int line) {
  return f.location == "tests/unit/error_test.cpp:" + std::to_string(line);
}

// The source lines of the Error::New and Error::Wrap calls below, recorded as they run.
int createdLine = 0;
int wrappedLine = 0;

// The line is recorded right before the call, so nothing may come between the two statements, not
// even a comment. Being kept out of line gives the function its own frame, which the tests expect
// as frame 0.
[[gnu::noinline]] util::Error MakeCreated(std::string msg) {
  createdLine = __LINE__ + 1;
  return util::Error::New(std::move(msg));
}

// The recorded line and the call must stay adjacent here too. Both parameters are taken by value,
// so a test can pass a named error and still use it after the wrap.
[[gnu::noinline]] util::Error AddContext(util::Error inner, std::string context) {
  wrappedLine = __LINE__ + 1;
  return util::Error::Wrap(std::move(inner), std::move(context));
}

// Depth n puts n + 1 frames of this function on the stack: CreateDeep(40) has 41, more than the 32
// a stack may hold.
[[gnu::noinline]] util::Error CreateDeep(int depth) {
  if (depth == 0) return util::Error::New("deep");
  util::Error e = CreateDeep(depth - 1);
  return e;  // not a tail call: keeps every level on the stack
}

// Wrap runs at depth 0 only, so one context is added however deep the recursion goes. The local
// result serves the same purpose as in CreateDeep.
[[gnu::noinline]] util::Error WrapDeep(int depth, const util::Error& inner) {
  if (depth == 0) return util::Error::Wrap(inner, "deep context");
  util::Error e = WrapDeep(depth - 1, inner);
  return e;
}

TEST(ErrorTest, PlainErrorIsItsMessageInBothForms) {
  const util::Error e = util::Error::Plain("connection refused");
  EXPECT_EQ(e.Message(), "connection refused");
  EXPECT_EQ(e.Detailed(), "connection refused");
}

TEST(ErrorTest, CreatedErrorCarriesTheStackWhereItWasMade) {
  const util::Error e = MakeCreated("object not found");
  EXPECT_EQ(e.Message(), "object not found");

  const std::string detailed = e.Detailed();
  ASSERT_TRUE(detailed.starts_with("object not found\n")) << detailed;
  // The message is 16 characters long, so the cut leaves the newline that ParseStack needs before
  // the first frame.
  const auto frames = ParseStack(std::string_view(detailed).substr(16));
  // ASSERT ends the test here, because frames[0] and frames[1] are read below.
  ASSERT_GE(frames.size(), 2u) << detailed;
  EXPECT_LE(frames.size(), 32u);
  // The first frame is the function that called Error::New, at the line of the call.
  EXPECT_TRUE(frames[0].function.starts_with("tarn_error_test::MakeCreated")) << detailed;
  EXPECT_TRUE(LocationIs(frames[0], createdLine))
      << frames[0].location << " vs line " << createdLine;
  // Its caller (this test's body) comes next.
  EXPECT_NE(frames[1].function.find("CreatedErrorCarriesTheStackWhereItWasMade"), std::string::npos)
      << detailed;
  // The caller's frame is held to the right file only; its line is not compared.
  EXPECT_TRUE(frames[1].location.starts_with("tests/unit/error_test.cpp:")) << frames[1].location;

  // Made right here: the first frame is this test's body, at this line.
  const int line = __LINE__ + 1;
  const util::Error direct = util::Error::New("made here");
  const std::string directDetailed = direct.Detailed();
  // "made here" is 9 characters, so the text again starts at the first frame's newline.
  const auto directFrames = ParseStack(std::string_view(directDetailed).substr(9));
  ASSERT_FALSE(directFrames.empty()) << directDetailed;
  EXPECT_NE(directFrames[0].function.find(
                "ErrorTest_CreatedErrorCarriesTheStackWhereItWasMade_Test::TestBody"),
            std::string::npos)
      << directDetailed;
  EXPECT_TRUE(LocationIs(directFrames[0], line)) << directFrames[0].location;
}

TEST(ErrorTest, WrappedErrorsReadOutermostContextFirst) {
  struct Case {
    const char* name;
    util::Error inner;
    std::vector<std::string> contexts;  // innermost first
    std::string message;
  };
  const Case cases[] = {
      {"over plain",
       util::Error::Plain("dial tcp: refused"),
       {"create redis connection"},
       "create redis connection: dial tcp: refused"},
      {"over created",
       MakeCreated("no rows"),
       {"get realm", "check realm"},
       "check realm: get realm: no rows"},
      {"three layers", util::Error::Plain("x"), {"a", "b", "c"}, "c: b: a: x"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    util::Error e = tc.inner;
    // Each round puts its context in front: "no rows" becomes "get realm: no rows", then "check
    // realm: get realm: no rows".
    for (const auto& ctx : tc.contexts) e = AddContext(e, ctx);
    EXPECT_EQ(e.Message(), tc.message);
  }
}

TEST(ErrorTest, WrappedDetailedFormIsInnerThenContextThenStack) {
  // The same message without and with a stack of its own shows that wrapping keeps whatever
  // detailed form the inner error had.
  const util::Error inners[] = {util::Error::Plain("parse failure"), MakeCreated("parse failure")};
  for (const util::Error& inner : inners) {
    SCOPED_TRACE(inner.Detailed());
    const util::Error e = AddContext(inner, "parse timestamp string");
    const std::string detailed = e.Detailed();
    // Only the text after this head is the wrapper's own stack. The context line has no location
    // and would not parse as a frame.
    const std::string head = inner.Detailed() + "\nparse timestamp string";
    ASSERT_TRUE(detailed.starts_with(head)) << detailed;
    const auto frames = ParseStack(std::string_view(detailed).substr(head.size()));
    ASSERT_FALSE(frames.empty()) << detailed;
    EXPECT_LE(frames.size(), 32u);
    EXPECT_TRUE(frames[0].function.starts_with("tarn_error_test::AddContext")) << detailed;
    EXPECT_TRUE(LocationIs(frames[0], wrappedLine)) << frames[0].location;
  }
}

TEST(ErrorTest, DoubleWrapNestsDetailedForms) {
  const util::Error inner = MakeCreated("boom");
  const util::Error mid = AddContext(inner, "mid");
  const util::Error outer = AddContext(mid, "outer");
  EXPECT_EQ(outer.Message(), "outer: mid: boom");
  const std::string detailed = outer.Detailed();
  // The prefix holds the stacks of both inner and mid, so wrapping again must leave the earlier
  // text unchanged and append to it.
  ASSERT_TRUE(detailed.starts_with(mid.Detailed() + "\nouter\n")) << detailed;
}

TEST(ErrorTest, StacksStopAtThirtyTwoFrames) {
  {
    const util::Error e = CreateDeep(40);
    const std::string detailed = e.Detailed();
    ASSERT_TRUE(detailed.starts_with("deep\n"));
    const auto frames = ParseStack(std::string_view(detailed).substr(4));
    ASSERT_EQ(frames.size(), 32u) << detailed;
    // The limit drops the outer end of the stack: of 41 CreateDeep frames the innermost 32 remain,
    // and the test body is not among them.
    for (const Frame& f : frames) {
      EXPECT_TRUE(f.function.starts_with("tarn_error_test::CreateDeep")) << f.function;
    }
  }
  {
    const util::Error e = WrapDeep(40, util::Error::Plain("inner"));
    const std::string detailed = e.Detailed();
    ASSERT_TRUE(detailed.starts_with("inner\ndeep context\n"));
    // "inner\ndeep context" is 5 + 1 + 12 = 18 characters; the plain inner error adds no stack
    // before the context.
    const auto frames = ParseStack(std::string_view(detailed).substr(18));
    ASSERT_EQ(frames.size(), 32u) << detailed;
    EXPECT_TRUE(frames[0].function.starts_with("tarn_error_test::WrapDeep"));
  }
}

TEST(ErrorTest, CopiesShareTheSameValue) {
  const util::Error a = AddContext(MakeCreated("m"), "ctx");
  const util::Error b = a;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(a.Message(), b.Message());
  EXPECT_EQ(a.Detailed(), b.Detailed());
  // Symbolizing twice gives the same text (the frame cache must not change what is printed).
  EXPECT_EQ(a.Detailed(), a.Detailed());
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto half = [](int v) -> tarn::util::Result<int> {
    if (v % 2 != 0) return tarn::util::Fail(util::Error::Plain("odd"));
    return v / 2;
  };
  ASSERT_TRUE(half(4).has_value());
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().Message(), "odd");
}

[[gnu::noinline]] tarn::Task<util::Error> MakeInCoroutine() {
  co_return util::Error::New("in a coroutine");
}

TEST(ErrorTest, CoroutineStackEndsAtTheCoroutine) {
  boost::asio::io_context ioc;
  // The detached handler discards the coroutine's outcome, so the error comes back through this
  // variable. It stays empty if the coroutine throws, which the ASSERT after the run catches.
  std::optional<util::Error> made;
  boost::asio::co_spawn(
      ioc, [&]() -> tarn::Task<void> { made = co_await MakeInCoroutine(); }, boost::asio::detached);
  ioc.run();
  ASSERT_TRUE(made.has_value());
  const std::string detailed = made->Detailed();
  const std::string_view stack = std::string_view(detailed).substr(made->Message().size());
  auto frames = ParseStack(stack);
  ASSERT_FALSE(frames.empty()) << detailed;
  // Full equality, unlike the prefix checks elsewhere, also rules out a suffix or parameter list
  // after the coroutine's name.
  EXPECT_EQ(frames.front().function, "tarn_error_test::MakeInCoroutine") << detailed;
  for (const auto& f : frames) {
    EXPECT_EQ(f.function.find("boost::asio::detail"), std::string::npos) << detailed;
    EXPECT_EQ(f.function.find("[clone"), std::string::npos) << detailed;
  }
}

// The frame where a stack is cut, as each build names it: the unoptimised build reaches the loop
// through the coroutine handle, an optimised one through Asio's handler, whose demangled name
// starts with its return type. A return type never hides a function of the request's own.
TEST(ErrorTest, EventLoopFramesInEveryBuildsNaming) {
  // The match must look at the function itself: Asio names inside template arguments do not make a
  // frame part of the loop, and neither does the boost::asio::detail namespace alone, as
  // executor_function shows.
  const struct {
    std::string_view name;
    bool loop;
  } cases[] = {
      {"std::__n4861::coroutine_handle<void>::resume", true},
      {"std::coroutine_handle<void>::resume", true},
      {"boost::asio::detail::awaitable_thread<boost::asio::any_io_executor>::pump", true},
      {"void boost::asio::detail::awaitable_handler<boost::asio::any_io_executor, "
       "std::tuple<boost::system::error_code, unsigned long> >::operator()<std::tuple<"
       "boost::system::error_code, unsigned long> >",
       true},
      {"tarn::store::usageStatement", false},
      {"tarn::store::(anonymous namespace)::usage", false},
      {"void tarn::service::Service::run<boost::asio::detail::awaitable_handler<int> >", false},
      {"boost::beast::http::detail::read_op<boost::asio::detail::awaitable_handler<int> >", false},
      {"void boost::asio::detail::executor_function::complete<int>", false},
      {"???", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tarn::util::IsEventLoopFrame(c.name), c.loop) << c.name;
}

}  // namespace tarn_error_test
