/*
 * Checks gzip at three levels: which Accept-Encoding values admit it, what Gzip produces, and what
 * the compression layer does to answers served through a real Router. JsonBody makes plain bodies
 * of an exact size, and Gunzip turns compressed ones back so that they can be compared with the
 * original. ServeThroughLayer builds its own worker pool, router and I/O context for each request,
 * so the cases share no state.
 */
#include "http/compression.h"

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/router.h"
#include "util/text.h"

namespace {

using tarn::Task;
using tarn::http::AcceptsGzip;
using tarn::http::Context;
using tarn::http::Request;
using tarn::http::Router;
namespace bhttp = boost::beast::http;

// The body of a gzip text as one member that uses every byte of it; nullopt when it is not
// exactly one valid member.
std::optional<std::string> Gunzip(const std::string& gz, std::size_t plainSize) {
  // plainSize bounds the output: a text that unpacks to more fails and gives nullopt, one that
  // unpacks to less is cut to the bytes really written. The decompressor stops after the first
  // member, so `in` is compared with the whole size to catch bytes left behind it.
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  std::string out(plainSize, '\0');
  std::size_t in = 0, got = 0;
  auto r =
      libdeflate_gzip_decompress_ex(d, gz.data(), gz.size(), out.data(), out.size(), &in, &got);
  libdeflate_free_decompressor(d);
  if (r != LIBDEFLATE_SUCCESS || in != gz.size()) return std::nullopt;
  out.resize(got);
  return out;
}

// A report-like body of `size` bytes.
std::string JsonBody(std::size_t size) {
  // Only the length and the repetitive content matter; the final cut usually leaves broken JSON.
  // The opening is 20 bytes and each entry 18, so size 1 skips the loop and gives just "{".
  std::string s = "{\"code\":200,\"list\":[";
  for (int i = 0; s.size() < size; ++i)
    s += "{\"ts\":" + std::to_string(1797465180 + i * 10) + "},";
  s.resize(size);
  return s;
}

// Weights only decide between admitted and refused; they are not ranked against each other, so
// "deflate;q=0.5, *;q=0.1" admits gzip. A gzip entry overrides "*" in either order, and x-gzip
// counts as gzip: "gzip, x-gzip;q=0" is refused.
TEST(AcceptsGzipTest, ReadsCodingsAndWeights) {
  struct Case {
    const char* value;
    bool want;
  };
  const Case cases[] = {
      {"gzip", true},
      {"GZip", true},
      {"x-gzip", true},
      {"gzip, deflate, br", true},
      {"br,gzip", true},
      {"  deflate ,  gzip  ", true},
      {"gzip;q=1", true},
      {"gzip;q=1.000", true},
      {"gzip;q=0.001", true},
      {"gzip ; Q=0.5", true},
      {"gzip;q=1.", true},
      {"gzip;q=0.", false},
      {",,gzip,", true},
      {"gzip;q=0", false},
      {"gzip;q=0.000", false},
      {"x-gzip;q=0", false},
      {"*", true},
      {"*;q=0.2", true},
      {"*;q=0", false},
      {"*, gzip;q=0", false},
      {"gzip;q=0, *;q=1", false},
      {"gzip, x-gzip;q=0", false},
      {"deflate;q=0.5, *;q=0.1", true},
      {"deflate, br", false},
      {"identity", false},
      {"gzipx", false},
      {"", false},
      {" ", false},
      // Malformed values admit nothing, even where gzip is named.
      {"gzip;q=2", false},
      {"gzip;q=1.001", false},
      {"gzip;q=0.0001", false},
      {"gzip;q=", false},
      {"gzip;q", false},
      {"gzip;", false},
      {"gzip;q = 0.5", false},
      {"gzip;level=1", false},
      {"gzip;q=0.5;q=0.5", false},
      {"gzip;q=-1", false},
      {"gzip;q=.5", false},
      {"gzip deflate", false},
      {"gz\"ip, gzip", false},
      {";q=1, gzip", false},
  };
  for (const Case& tc : cases) {
    // The quotes keep the empty and the blank value visible in a failure.
    SCOPED_TRACE(std::string("\"") + tc.value + "\"");
    EXPECT_EQ(AcceptsGzip(tc.value), tc.want);
  }
}

// Two fields act like one value joined by a comma: "gzip" and "gzip;q=0" refuse as "gzip,
// gzip;q=0" would, and a malformed later field spoils a good earlier one.
TEST(AcceptsGzipTest, ReadsEveryFieldOfTheRequestAsOneList) {
  struct Case {
    const char* name;
    std::vector<std::string> fields;
    bool want;
  };
  const Case cases[] = {
      {"no field", {}, false},
      {"one field", {"gzip"}, true},
      {"gzip in the second field", {"br", "gzip"}, true},
      {"a refusal in the second field", {"gzip", "gzip;q=0"}, false},
      {"a malformed second field", {"gzip", "gzip;q=7"}, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Request req{bhttp::verb::get, "/", 11};
    // set would leave only the last field, and the cases with two fields would test nothing.
    for (const auto& value : tc.fields) req.insert(bhttp::field::accept_encoding, value);
    EXPECT_EQ(AcceptsGzip(req), tc.want);
  }
}

TEST(GzipTest, OneMemberThatDecodesToTheBody) {
  for (std::size_t size : {std::size_t{1}, std::size_t{1024}, std::size_t{3} << 20}) {
    SCOPED_TRACE(size);
    const std::string body = JsonBody(size);
    const std::string gz = tarn::http::Gzip(body);
    // A gzip member has a header of at least 10 bytes and a trailer of 8.
    ASSERT_GE(gz.size(), 18u);
    // The two gzip magic bytes, then 8 for the deflate method.
    EXPECT_EQ(gz.substr(0, 3), std::string("\x1f\x8b\x08", 3));
    EXPECT_EQ(Gunzip(gz, body.size()), body);
  }
}

struct Answer {
  unsigned status;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Serves one request through the compression layer (on a real worker pool) to a handler that
// answers `status` with `body`.
Answer ServeThroughLayer(
    unsigned status, const std::string& body, std::optional<std::string> acceptEncoding,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) {
  // Declared before the router and so destroyed after it, since the layer in the router is given
  // this pool.
  boost::asio::thread_pool workers(1);
  Router router;
  router.Use(tarn::http::Compression(workers));
  // The handler captures status and body by reference; that holds because io.run() finishes the
  // request before this function returns.
  router.Handle("GET", "/report", {[&](Context& c) -> Task<void> {
                  c.JSON(status, body);
                  co_return;
                }});
  router.Seal();
  Request req{bhttp::verb::get, "/report", 11};
  if (acceptEncoding) req.set(bhttp::field::accept_encoding, *acceptEncoding);
  Context c(req, "127.0.0.1");
  // Set before Serve so that the layer finds it; the default, the latest time point there is,
  // never passes.
  c.SetDeadline(deadline);
  boost::asio::io_context io;
  std::exception_ptr failure;
  // The completion handler keeps an exception of the coroutine, which is thrown again after the
  // run so that it fails the test.
  boost::asio::co_spawn(io, router.Serve(c), [&](std::exception_ptr e) { failure = e; });
  // Returns once the request is finished, including a part that waits for the worker pool.
  io.run();
  if (failure) std::rethrow_exception(failure);
  return {c.Status(), c.Body(), c.Headers()};
}

// Compression needs a 2xx status, a body of at least 1024 bytes and a caller that admits gzip;
// each refused case breaks just one of these. Headers are compared as a whole, so an untouched
// answer must not even carry Vary.
TEST(CompressionLayerTest, CompressesLargeSuccessAnswersForCallersThatAsk) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const Headers gzipped = {{"Content-Encoding", "gzip"}, {"Vary", "Accept-Encoding"}};
  struct Case {
    const char* name;
    unsigned status;
    std::size_t size;
    std::optional<std::string> acceptEncoding;
    bool compressed;
  };
  const Case cases[] = {
      {"inline, at the threshold", 200, 1024, "gzip", true},
      {"off the I/O thread", 200, 1 << 20, "gzip, deflate", true},
      {"another success status", 204, 4096, "*", true},
      {"one byte below the threshold", 200, 1023, "gzip", false},
      {"gzip refused", 200, 4096, "gzip;q=0", false},
      {"no Accept-Encoding", 200, 4096, std::nullopt, false},
      {"malformed Accept-Encoding", 200, 4096, "gzip;q=x", false},
      {"client error", 400, 4096, "gzip", false},
      {"redirect", 301, 4096, "gzip", false},
      {"server error", 500, 4096, "gzip", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string body = JsonBody(tc.size);
    const Answer a = ServeThroughLayer(tc.status, body, tc.acceptEncoding);
    EXPECT_EQ(a.status, tc.status);
    if (tc.compressed) {
      EXPECT_EQ(a.headers, gzipped);
      EXPECT_LT(a.body.size(), body.size());
      EXPECT_EQ(Gunzip(a.body, body.size()), body);
    } else {
      EXPECT_EQ(a.headers, Headers{});
      EXPECT_EQ(a.body, body);
    }
  }
}

// The deadline is reached by the time the layer looks at it. Status, size and coding are those of
// an answer that is compressed otherwise, so the deadline alone makes the difference.
TEST(CompressionLayerTest, LeavesAnAnswerPastItsDeadlineAsItIs) {
  const std::string body = JsonBody(1 << 20);
  const Answer a = ServeThroughLayer(200, body, "gzip", std::chrono::steady_clock::now());
  EXPECT_TRUE(a.headers.empty());
  EXPECT_EQ(a.body, body);
}

}  // namespace
