/*
 * Pins what the answer functions leave in a Context: status, content type, exact JSON text, abort
 * flag and attached errors. The JSON helpers beneath them (JsonString, EncodeMap, errDebug) are
 * tested first, because later tests build their expected bodies with them. Bodies are compared as
 * text and not parsed, so member order and escaping count as part of the result. Table tests make
 * a new Context from the fixture's request for each case, let one function answer, then inspect
 * it.
 */
#include "service/responses.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "http/context.h"
#include "models/usage.h"
#include "util/error.h"

namespace {

using namespace std::string_literals;
namespace util = tarn::util;
using tarn::http::Context;
using tarn::http::Request;
using namespace tarn::service;
namespace bhttp = boost::beast::http;

constexpr char kJson[] = "application/json; charset=utf-8";
// Appears both as the entry for 11031 and inside the body wanted from a store failure. It has no
// character that JSON escapes, so the tests can paste it between quotes unencoded.
constexpr char kStoreMessage[] = "Error in critical subsystem, contact Hosting Support";

// One request to answer, and what was answered.
class ResponsesTest : public ::testing::Test {
 protected:
  // 11 is Beast's number for HTTP/1.1: major version times ten plus minor.
  ResponsesTest() : req_(bhttp::verb::get, "/api/tarn/usage?obj=1", 11), c_(req_, "127.0.0.1") {}

  // Must stay declared ahead of c_, which is constructed from it; members are initialised in
  // declaration order.
  Request req_;
  // For tests that answer once. Table tests build their own Context per case, so that status,
  // abort flag and errors do not carry over.
  Context c_;
};

// Kept out of line so that it has a stack frame of its own: ErrDebugTest looks for this function's
// name in the "stack" text, and inlining could remove it.
[[gnu::noinline]] util::Error CreatedError() { return util::Error::New("no rows in result set"); }

TEST(ErrMessagesTest, HoldsTheStoreFailureCode) {
  const std::map<int, std::string> want = {{11031, kStoreMessage}};
  // Compares the whole map, so an additional code fails the test as well as a changed message.
  EXPECT_EQ(errMessages(), want);
}

TEST(ServiceJsonStringTest, HtmlSafeEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The inputs are mostly ordinary literals, where \n is one byte, while the raw literals hold the
  // escape as it stands in the JSON, backslash included. The last case shows that a non-ASCII
  // letter passes through unescaped.
  const Case cases[] = {
      {"", R"("")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"l1\nl2\tx", R"("l1\nl2\tx")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"é", "\"é\""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(JsonString(tc.in), tc.want);
  }
  // Invalid UTF-8 becomes U+FFFD, as the escape or the character itself.
  const std::string bad = JsonString("a\xff");
  EXPECT_TRUE(bad == "\"a\\ufffd\"" || bad == "\"a\ufffd\"") << bad;
}

TEST(EncodeMapTest, SortsMembersByKeyBytes) {
  EXPECT_EQ(EncodeMap({}), "{}");
  // Values are JSON already and go in as they are, which is why "x" brings its own quotes. Keys
  // are sorted before escaping: < (0x3C) comes ahead of B (0x42), whereas its escaped form starts
  // with a backslash (0x5C) and would land after B.
  EXPECT_EQ(EncodeMap({{"b", "1"}, {"a", R"("x")"}, {"B", "null"}, {"<", "[]"}}),
            R"({"\u003c":[],"B":null,"a":"x","b":1})");
}

TEST(ErrDebugTest, ShapesOfEachErrorForm) {
  EXPECT_EQ(errDebug(nullptr), "null");

  // A plain error's detailed form is just its message, so both members carry the same text.
  const util::Error plain = util::Error::Plain("dial tcp 127.0.0.1:8086: connection refused");
  EXPECT_EQ(errDebug(&plain), R"({"message":"dial tcp 127.0.0.1:8086: connection refused",)"
                              R"("stack":"dial tcp 127.0.0.1:8086: connection refused"})");

  const util::Error html = util::Error::Plain("bad <tag> & \"x\"\n");
  EXPECT_EQ(errDebug(&html), R"({"message":"bad \u003ctag\u003e \u0026 \"x\"\n",)"
                             R"("stack":"bad \u003ctag\u003e \u0026 \"x\"\n"})");

  // Created and wrapped errors: "stack" is the detailed form, written as a JSON string.
  const util::Error created = CreatedError();
  // The message puts the new text ahead of its cause, "get storage buckets: no rows in result
  // set", while the detailed form starts with the cause.
  const util::Error wrapped = util::Error::Wrap(created, "get storage buckets");
  struct Case {
    const char* name;
    const util::Error* err;
    std::string message;
  };
  const Case cases[] = {
      {"created", &created, "no rows in result set"},
      {"wrapped", &wrapped, "get storage buckets: no rows in result set"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string detailed = tc.err->Detailed();
    // Without this difference the comparison below could pass even if "stack" merely repeated the
    // message.
    ASSERT_NE(detailed, tc.message);
    const std::string got = errDebug(tc.err);
    EXPECT_EQ(
        got, "{\"message\":" + JsonString(tc.message) + ",\"stack\":" + JsonString(detailed) + "}");
    EXPECT_NE(got.find("CreatedError"), std::string::npos) << got;
  }
  // The doubled backslash searches for the two characters of the JSON escape. In "message" this
  // text is followed by the closing quote, so a match can only come from "stack".
  EXPECT_NE(errDebug(&wrapped).find("no rows in result set\\n"), std::string::npos);
  EXPECT_NE(errDebug(&wrapped).find("\\nget storage buckets\\n"), std::string::npos);
}

TEST_F(ResponsesTest, StatusOKEnvelopes) {
  struct Case {
    const char* name;
    std::function<void(Context&)> answer;
    // The exact text wanted. Maps come out sorted by key, but the coverage record keeps the order
    // it was given: ttl_hours, error, code.
    std::string body;
  };
  const Case cases[] = {
      {"ready-made object replaces the envelope",
       [](Context& c) {
         // A JsonMap becomes the whole body: neither the name "data" nor a "code" member appears.
         // "error" is listed first here yet written after "checkid".
         StatusOK(c, "data", JsonMap{{"error", R"("")"}, {"checkid", JsonString("abc")}});
       },
       R"({"checkid":"abc","error":""})"},
      {"ready-made health object with html characters",
       [](Context& c) {
         StatusOK(c, "data", JsonMap{{"error", R"("")"}, {"checkid", JsonString("<&>")}});
       },
       R"({"checkid":"\u003c\u0026\u003e","error":""})"},
      {"usage with zero total and no pools",
       [](Context& c) {
         // An empty map is written as {}, a null pointer as null; the cases keep the two apart.
         const std::map<std::string, int64_t> pools;
         UsageOK(c, 0, &pools);
       },
       R"({"code":200,"error":"","poolUsage":{},"totalUsage":0})"},
      {"usage pools sorted by key bytes",
       [](Context& c) {
         const std::map<std::string, int64_t> pools = {
             {"b", 2}, {"a", -1}, {"B", std::numeric_limits<int64_t>::min()}};
         // The 64-bit limits show that figures are written as integers. A detour through double
         // would turn 9223372036854775807 into 9223372036854775808.
         UsageOK(c, std::numeric_limits<int64_t>::max(), &pools);
       },
       R"({"code":200,"error":"","poolUsage":{"B":-9223372036854775808,"a":-1,"b":2},)"
       R"("totalUsage":9223372036854775807})"},
      {"usage without a pool map", [](Context& c) { UsageOK(c, 5, nullptr); },
       R"({"code":200,"error":"","poolUsage":null,"totalUsage":5})"},
      {"bandwidth",
       [](Context& c) {
         const std::map<std::string, int64_t> pools = {{"pool2", 20}, {"pool1", 10}};
         BandwidthUsageOK(c, 30, &pools);
       },
       R"({"code":200,"error":"","poolStream":{"pool1":10,"pool2":20},"totalStream":30})"},
      {"bandwidth empty",
       [](Context& c) {
         const std::map<std::string, int64_t> pools;
         BandwidthUsageOK(c, 0, &pools);
       },
       R"({"code":200,"error":"","poolStream":{},"totalStream":0})"},
      {"coverage record unchanged",
       [](Context& c) { CoverageOK(c, R"({"ttl_hours":24,"error":"","code":200})"); },
       R"({"ttl_hours":24,"error":"","code":200})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Context c(req_, "127.0.0.1");
    tc.answer(c);
    EXPECT_EQ(c.Status(), 200u);
    EXPECT_EQ(c.ContentType(), kJson);
    EXPECT_EQ(c.Body(), tc.body);
    // Unlike the error answers below, a success neither aborts the context nor attaches an error.
    EXPECT_FALSE(c.IsAborted());
    EXPECT_TRUE(c.Errors().empty());
  }
}

// One writer serves the pool maps: the usage and bandwidth answers and the realm's usage cache
// entry carry the same text for the same pools.
TEST_F(ResponsesTest, PoolMapIsOneTextInBothAnswersAndTheCacheEntry) {
  struct Case {
    const char* name;
    // An empty optional means no map at all: UsageOK gets it as a null pointer, the cache entry as
    // the optional itself, and both must write null.
    std::optional<tarn::models::PoolFigures> pools;
    std::string text;
  };
  const Case cases[] = {
      {"empty", tarn::models::PoolFigures{}, "{}"},
      {"sorted by key bytes with html-safe keys",
       tarn::models::PoolFigures{{"b", 2}, {"a<&>", -1}, {"B", 0}},
       R"({"B":0,"a\u003c\u0026\u003e":-1,"b":2})"},
      {"extremes",
       tarn::models::PoolFigures{{"max", std::numeric_limits<int64_t>::max()},
                                 {"min", std::numeric_limits<int64_t>::min()}},
       R"({"max":9223372036854775807,"min":-9223372036854775808})"},
      {"no map", std::nullopt, "null"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const tarn::models::PoolFigures* pools = tc.pools ? &*tc.pools : nullptr;
    Context usage(req_, "127.0.0.1");
    UsageOK(usage, 7, pools);
    EXPECT_EQ(usage.Body(),
              R"({"code":200,"error":"","poolUsage":)" + tc.text + R"(,"totalUsage":7})");
    std::string entry;
    // The cache entry puts totalUsage first, the reverse of the answer, so only the pool text is
    // shared and not the whole object.
    tarn::models::EncodeJSON(tarn::models::Usage{7, tc.pools}, entry);
    EXPECT_EQ(entry, R"({"totalUsage":7,"poolUsage":)" + tc.text + "}");
    // The bandwidth answer is compared only for cases that have a map.
    if (pools != nullptr) {
      Context bandwidth(req_, "127.0.0.1");
      BandwidthUsageOK(bandwidth, 7, pools);
      EXPECT_EQ(bandwidth.Body(),
                R"({"code":200,"error":"","poolStream":)" + tc.text + R"(,"totalStream":7})");
    }
  }
}

TEST_F(ResponsesTest, ParamsWithoutErrorHasNullDebug) {
  struct Case {
    std::vector<std::string> names;
    std::string body;
  };
  // Names are joined by a comma without a space and then escaped. An empty list still gives the
  // full sentence, ending in the space after the colon.
  const Case cases[] = {
      {{"obj", "realmId"},
       R"({"debug":null,"error":"Missing/invalid request params: obj,realmId"})"},
      {{"from"}, R"({"debug":null,"error":"Missing/invalid request params: from"})"},
      {{}, R"({"debug":null,"error":"Missing/invalid request params: "})"},
      {{"a<b", "c&d"},
       R"({"debug":null,"error":"Missing/invalid request params: a\u003cb,c\u0026d"})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.body);
    Context c(req_, "127.0.0.1");
    ErrorResponseParams(c, nullptr, tc.names);
    EXPECT_EQ(c.Status(), 400u);
    EXPECT_EQ(c.ContentType(), kJson);
    EXPECT_EQ(c.Body(), tc.body);
    EXPECT_TRUE(c.IsAborted());
    // With a null error there is nothing to attach, yet the answer is still a 400 and still
    // aborts.
    EXPECT_TRUE(c.Errors().empty());
  }
}

TEST_F(ResponsesTest, ParamsWithErrorCarriesDebugAndAttachesIt) {
  const util::Error err =
      util::Error::Wrap(util::Error::Plain("strconv.ParseFloat: parsing \"x\": invalid syntax"),
                        "parse timestamp string");
  ErrorResponseParams(c_, &err, {"from", "to"});
  EXPECT_EQ(c_.Status(), 400u);
  EXPECT_EQ(c_.Body(), R"({"debug":)" + errDebug(&err) +
                           R"(,"error":"Missing/invalid request params: from,to"})");
  // Pins the readable start of the text independently of errDebug, which the comparison above
  // relies on. Only the start is spelled out here; the rest of the stack is covered by that
  // comparison.
  EXPECT_TRUE(c_.Body().starts_with(
      R"({"debug":{"message":"parse timestamp string: strconv.ParseFloat: parsing \"x\": )"
      R"(invalid syntax","stack":"strconv.ParseFloat: parsing \"x\": invalid syntax\n)"
      R"(parse timestamp string\n)"))
      << c_.Body();
  EXPECT_TRUE(c_.IsAborted());
  // Has to be an ASSERT, since the next line indexes the first element.
  ASSERT_EQ(c_.Errors().size(), 1u);
  EXPECT_EQ(c_.Errors()[0].Message(), err.Message());
}

TEST_F(ResponsesTest, StoreFailure) {
  const util::Error err = util::Error::Wrap(util::Error::Plain("dial tcp: connection refused"),
                                            "ping influxdb cluster");
  ErrorResponseDB(c_, err);
  EXPECT_EQ(c_.Status(), 500u);
  EXPECT_EQ(c_.ContentType(), kJson);
  // The body's code is the store failure's own 11031, not the HTTP status 500.
  EXPECT_EQ(c_.Body(), R"({"code":11031,"debug":)" + errDebug(&err) + R"(,"error":")" +
                           kStoreMessage + R"("})");
  EXPECT_TRUE(c_.Body().starts_with(
      R"({"code":11031,"debug":{"message":"ping influxdb cluster: dial tcp: connection refused",)"
      R"("stack":"dial tcp: connection refused\nping influxdb cluster\n)"))
      << c_.Body();
  EXPECT_TRUE(c_.IsAborted());
  ASSERT_EQ(c_.Errors().size(), 1u);
  EXPECT_EQ(c_.Errors()[0].Message(), "ping influxdb cluster: dial tcp: connection refused");
}

TEST_F(ResponsesTest, AuthAndForbiddenCarryTheirStatusAsCode) {
  struct Case {
    const char* name;
    std::function<void(Context&, const util::Error&)> answer;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"unauthorized", [](Context& c, const util::Error& e) { ErrorResponseAuth(c, e); }, 401,
       R"({"code":401,"error":"Unauthorized"})"},
      {"forbidden", [](Context& c, const util::Error& e) { ErrorResponseForbidden(c, e); }, 403,
       R"({"code":403,"error":"Forbidden"})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Context c(req_, "127.0.0.1");
    const util::Error err = CreatedError();
    tc.answer(c, err);
    EXPECT_EQ(c.Status(), tc.status);
    EXPECT_EQ(c.ContentType(), kJson);
    EXPECT_EQ(c.Body(), tc.body);
    EXPECT_TRUE(c.IsAborted());
    ASSERT_EQ(c.Errors().size(), 1u);
    // The cause is kept on the context only: the body wanted above has just the code and the
    // reason phrase.
    EXPECT_EQ(c.Errors()[0].Message(), "no rows in result set");
  }
}

TEST_F(ResponsesTest, ErrorResponseDefaultBodyUsesTheReasonPhrase) {
  struct Case {
    unsigned status;
    // nullopt asks for the default body, built from the status and its reason phrase. A body that
    // is given is sent unchanged, without a "code" being added.
    std::optional<std::string> body;
    bool withError;
    std::string want;
  };
  const Case cases[] = {
      {401, std::nullopt, true, R"({"code":401,"error":"Unauthorized"})"},
      {404, std::nullopt, false, R"({"code":404,"error":"Not Found"})"},
      {500, std::nullopt, false, R"({"code":500,"error":"Internal Server Error"})"},
      {503, std::nullopt, true, R"({"code":503,"error":"Service Unavailable"})"},
      {400, R"({"ready":true})", false, R"({"ready":true})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.want);
    Context c(req_, "127.0.0.1");
    const util::Error err = util::Error::Plain("why");
    errorResponse(c, tc.status, tc.body, tc.withError ? &err : nullptr);
    EXPECT_EQ(c.Status(), tc.status);
    EXPECT_EQ(c.ContentType(), kJson);
    EXPECT_EQ(c.Body(), tc.want);
    EXPECT_TRUE(c.IsAborted());
    // Passing an error decides only whether one is attached; the abort checked above happens
    // either way.
    EXPECT_EQ(c.Errors().size(), tc.withError ? 1u : 0u);
  }
}

}  // namespace
