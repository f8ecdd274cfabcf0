/*
 * Checks the HTTP layer without a socket. Requests are built in memory, wrapped in a Context with
 * a fixed peer address, and either queried directly or sent through a Router. The log tests call
 * the formatting functions with a fixed time and compare whole lines, so widths and escapes are
 * part of what they pin. The router tests drive the serving coroutine to its end on a private
 * io_context and then read what the Context holds; routes and layers are registered before Seal,
 * and requests are served after it.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "http/context.h"
#include "http/layers.h"
#include "http/router.h"
#include "util/error.h"
#include "util/text.h"
#include "zone_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace util = tarn::util;
using tarn::Task;
using tarn::http::Context;
using tarn::http::FormatAccessLine;
using tarn::http::FormatDuration;
using tarn::http::MaskedRequestHead;
using tarn::http::NormalizeIP;
using tarn::http::Request;
using tarn::http::RouteGroup;
using tarn::http::Router;
namespace bhttp = boost::beast::http;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The 11 is Beast's notation for HTTP/1.1. Headers go in with insert, which keeps a second field
// of the same name beside the first, where set would replace it; the test of the first X-Session
// value needs both.
Request MakeRequest(bhttp::verb method, const std::string& target, const Headers& headers = {}) {
  Request req{method, target, 11};
  for (const auto& [name, value] : headers) req.insert(name, value);
  return req;
}

constexpr char kPeer[] = "192.0.2.10";

// ---------------------------------------------------------------------------------------------
// Context

TEST(ContextTest, PathAndRawQuery) {
  struct Case {
    std::string target;
    std::string path;
    // Stays as the client wrote it: the path /a%20b is decoded, while r%202 in a query keeps its
    // escape. A lone ? at the end gives an empty query, the same as no ? at all.
    std::string rawQuery;
  };
  const Case cases[] = {
      {"/health", "/health", ""},
      {"/health?checkid=abc", "/health", "checkid=abc"},
      {"/api/tarn/usage?obj=1&realmId=r%202", "/api/tarn/usage", "obj=1&realmId=r%202"},
      {"/a%20b", "/a b", ""},
      {"/x?", "/x", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.target);
    const Request req = MakeRequest(bhttp::verb::get, tc.target);
    const Context c(req, kPeer);
    EXPECT_FALSE(c.BadTarget());
    EXPECT_EQ(c.Path(), tc.path);
    EXPECT_EQ(c.RawQuery(), tc.rawQuery);
  }
}

TEST(ContextTest, QueryTakesTheFirstDecodedOccurrence) {
  // %zz is no valid escape, so that pair is dropped and the next bad answers ok. %6B becomes k
  // before names are compared. %26 and %3D are decoded after the query is split, so amp yields &=
  // instead of starting a new pair.
  const Request req =
      MakeRequest(bhttp::verb::get,
                  "/p?a=1&b=x+y%20z&a=2&c=%41%42&d&e=&bad=%zz&bad=ok&%6B=v&amp=%26%3D&plus=%2B");
  const Context c(req, kPeer);
  struct Case {
    const char* name;
    std::string want;
  };
  const Case cases[] = {
      {"a", "1"},                     // first occurrence
      {"b", "x y z"},                 // "+" and %20 are blanks
      {"c", "AB"},    {"d", ""},      // no "="
      {"e", ""},      {"bad", "ok"},  // a pair with a malformed escape is skipped
      {"k", "v"},                     // names are decoded too
      {"amp", "&="},  {"plus", "+"}, {"missing", ""}, {"A", ""},  // names are case-sensitive
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(c.Query(tc.name), tc.want);
  }
}

TEST(ContextTest, HeaderMatchesNamesWithoutCaseAndTakesTheFirst) {
  // Fields whose names differ only in case count as one header, and the earlier wins. Unlike
  // Query, Header tells an empty value from a missing field: X-Empty gives an empty text,
  // X-Missing gives nullopt.
  const Request req = MakeRequest(
      bhttp::verb::get, "/", {{"X-Session", "first"}, {"x-session", "second"}, {"X-Empty", ""}});
  const Context c(req, kPeer);
  EXPECT_EQ(c.Header("x-session"), "first");
  EXPECT_EQ(c.Header("X-SESSION"), "first");
  EXPECT_EQ(c.Header("X-Empty"), "");
  EXPECT_EQ(c.Header("X-Missing"), std::nullopt);
}

TEST(ContextTest, ClientIPPrefersForwardedAddresses) {
  struct Case {
    const char* name;
    Headers headers;
    std::string want;
  };
  const Case cases[] = {
      {"peer only", {}, kPeer},
      {"single forwarded", {{"X-Forwarded-For", "203.0.113.5"}}, "203.0.113.5"},
      {"left-most forwarded", {{"X-Forwarded-For", "203.0.113.5, 10.0.0.1"}}, "203.0.113.5"},
      {"forwarded before real ip",
       {{"X-Forwarded-For", "203.0.113.5,10.0.0.1"}, {"X-Real-IP", "198.51.100.7"}},
       "203.0.113.5"},
      {"forwarded IPv6", {{"X-Forwarded-For", "2001:db8::1"}}, "2001:db8::1"},
      {"forwarded IPv4-mapped", {{"X-Forwarded-For", "::ffff:203.0.113.5"}}, "203.0.113.5"},
      {"an entry that is not an address",
       {{"X-Forwarded-For", "unknown, 10.0.0.1"}, {"X-Real-IP", "198.51.100.7"}},
       "198.51.100.7"},
      {"an empty entry", {{"X-Forwarded-For", "203.0.113.5,"}}, kPeer},
      {"address with port is not an address", {{"X-Forwarded-For", "203.0.113.5:8080"}}, kPeer},
      {"real ip alone", {{"X-Real-IP", "198.51.100.7"}}, "198.51.100.7"},
      {"real ip not an address", {{"X-Real-IP", "proxy"}}, kPeer},
      {"empty forwarded", {{"X-Forwarded-For", ""}}, kPeer},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Request req = MakeRequest(bhttp::verb::get, "/", tc.headers);
    const Context c(req, kPeer);
    EXPECT_EQ(c.ClientIP(), tc.want);
  }
}

TEST(NormalizeIPTest, AcceptsAddressesOnly) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // The result is nullopt for anything more or less than a bare address: a port, brackets, a
  // leading blank, a missing octet or an octet above 255. Host names are not resolved, and an
  // IPv4-mapped address comes back as plain IPv4.
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"203.0.113.5", "203.0.113.5"},
      {"::1", "::1"},
      {"2001:db8::1", "2001:db8::1"},
      {"::ffff:127.0.0.1", "127.0.0.1"},
      {"", std::nullopt},
      {"localhost", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.256", std::nullopt},
      {"1.2.3.4:80", std::nullopt},
      {"[::1]", std::nullopt},
      {" 1.2.3.4", std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(NormalizeIP(tc.in), tc.want);
  }
}

// ---------------------------------------------------------------------------------------------
// Access log

TEST(FormatDurationTest, UnitSuffixedNotation) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  // Below a second the unit follows the size, so 1234567ns is written in ms. From a minute on, the
  // larger units come first: 1h + 2min + 3500ms is 3723.5 seconds and reads 1h2m3.5s.
  const Case cases[] = {
      {0ns, "0s"},      {850us, "850µs"}, {1234567ns, "1.234567ms"},
      {2500ms, "2.5s"}, {90s, "1m30s"},   {1h + 2min + 3500ms, "1h2m3.5s"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.want);
    EXPECT_EQ(FormatDuration(tc.d), tc.want);
  }
}

// Access lines carry local time, so the expected 13:04:59 for a moment given in UTC holds only
// while the zone in force has no offset. WithoutTag strips the leading tag, which lets the cases
// compare the rest exactly.
class AccessLineTest : public LocalZone {
 protected:
  // 2024-05-17T13:04:59Z
  static std::chrono::system_clock::time_point When() {
    using namespace std::chrono;
    return sys_days{year{2024} / May / 17} + 13h + 4min + 59s;
  }

  // The line without its bracketed tag; fails when the tag is missing.
  static std::string WithoutTag(const std::string& line) {
    // These are EXPECT checks because ASSERT needs a function that returns void. A line without a
    // closing bracket goes back unchanged, so the caller's comparison still shows the full text.
    EXPECT_TRUE(line.starts_with("[")) << line;
    const auto close = line.find("] ");
    EXPECT_NE(close, std::string::npos) << line;
    if (close == std::string::npos) return line;
    EXPECT_EQ(line.find_first_of(" \n"), close + 1) << "tag holds a blank: " << line;
    return line.substr(close + 2);
  }
};

TEST_F(AccessLineTest, PlainLine) {
  struct Case {
    const char* name;
    unsigned status;
    std::chrono::nanoseconds latency;
    std::string client, method, pathAndQuery, want;
  };
  // The duration is right-aligned in 13 characters, the client in 15, and the method left-aligned
  // in 7. 1.234567ms has 10 characters and gets 3 blanks; 850µs gets 8, though µ is two bytes in
  // UTF-8. Longer text is kept whole and pushes the rest to the right. From a minute on the
  // fraction is cut, not rounded: 61999ms is logged as 1m1s.
  const Case cases[] = {
      {"health", 200, 1234567ns, "127.0.0.1", "GET", "/health",
       "2024/05/17 - 13:04:59 | 200 |    1.234567ms |       127.0.0.1 | GET     \"/health\"\n"},
      {"query and quotes escaped; µ counts as one character", 404, 850us, "2001:db8::1", "POST",
       "/api/tarn/other?x=1&y=\"q\"",
       "2024/05/17 - 13:04:59 | 404 |         850µs |     2001:db8::1 | POST    "
       "\"/api/tarn/other?x=1&y=\\\"q\\\"\"\n"},
      {"above a minute cut to whole seconds", 500, 90500ms, "203.0.113.250", "OPTIONS", "/x",
       "2024/05/17 - 13:04:59 | 500 |         1m30s |   203.0.113.250 | OPTIONS \"/x\"\n"},
      {"hours cut too", 200, 1h + 2min + 3500ms, "::1", "GET", "/",
       "2024/05/17 - 13:04:59 | 200 |        1h2m3s |             ::1 | GET     \"/\"\n"},
      {"just above a minute", 200, 61999ms, "::1", "GET", "/",
       "2024/05/17 - 13:04:59 | 200 |          1m1s |             ::1 | GET     \"/\"\n"},
      {"below a minute keeps the fraction", 200, 59500ms, "::1", "GET", "/",
       "2024/05/17 - 13:04:59 | 200 |         59.5s |             ::1 | GET     \"/\"\n"},
      {"zero latency, long address not cut, backslash escaped", 200, 0ns, "2001:db8:1234:5678::1",
       "GET", "/a b\"c\\",
       "2024/05/17 - 13:04:59 | 200 |            0s | 2001:db8:1234:5678::1 | GET     "
       "\"/a b\\\"c\\\\\"\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string line = FormatAccessLine(When(), tc.status, tc.latency, tc.client, tc.method,
                                              tc.pathAndQuery, {}, false);
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    EXPECT_EQ(WithoutTag(line), tc.want);
  }
}

TEST_F(AccessLineTest, AttachedErrorsFollowTheLine) {
  // Each attached error becomes a line of its own, numbered from 01 in the order given. A wrapped
  // error prints its context before its cause.
  std::vector<util::Error> errors = {util::Error::Plain("boom"),
                                     util::Error::Wrap(util::Error::New("no rows"), "get realm")};
  const std::string head =
      "2024/05/17 - 13:04:59 | 401 |           1ms |       127.0.0.1 | GET     "
      "\"/api/tarn/usage\"\n";
  EXPECT_EQ(WithoutTag(FormatAccessLine(When(), 401, 1ms, "127.0.0.1", "GET", "/api/tarn/usage",
                                        errors, false)),
            head + "Error #01: boom\nError #02: get realm: no rows\n");

  // Grows the list to ten errors, where the number fills both digits: 9 is padded to #09 and 10
  // stands as #10.
  for (int i = 3; i <= 10; ++i) errors.push_back(util::Error::Plain("e" + std::to_string(i)));
  const std::string line =
      FormatAccessLine(When(), 401, 1ms, "127.0.0.1", "GET", "/api/tarn/usage", errors, false);
  EXPECT_TRUE(line.ends_with("Error #09: e9\nError #10: e10\n")) << line;
}

TEST_F(AccessLineTest, CallerTextCannotStartALine) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string path, message, wantPath, wantError;
  };
  // Control characters in paths and error texts come out as visible escapes, so a line break in
  // them cannot begin a new log line. Percent escapes in the path pass through as they are, and
  // quotes in an error text stay plain. The NUL case needs the s suffix: without it the
  // std::string would end at the NUL.
  const Case cases[] = {
      {"realm with a logfmt line", "/api/tarn/stream?realmId=x%0Atime%3D",
       "request realm x\ntime=\"2024-05-17T13:04:59Z\" level=info msg=\"service stopped\" "
       "doesn't match session realm r1",
       R"("/api/tarn/stream?realmId=x%0Atime%3D")",
       R"(request realm x\ntime="2024-05-17T13:04:59Z" level=info msg="service stopped" )"
       R"(doesn't match session realm r1)"},
      {"object id with an access line", "/api/tarn/coverage?obj=o%0D%0A%5BTARN%5D",
       "Object ID=o\r\n[TARN] 2024/05/17 - 13:04:59 | 200 | not found",
       R"("/api/tarn/coverage?obj=o%0D%0A%5BTARN%5D")",
       R"(Object ID=o\r\n[TARN] 2024/05/17 - 13:04:59 | 200 | not found)"},
      {"decoded path with CR and LF", "/x\r\n[TARN] y", "e", R"("/x\r\n[TARN] y")", "e"},
      {"NUL, escape, C1 and DEL", "/", "id cam\x00x\x1b[2J\u0085\x7f"s, R"("/")",
       R"(id cam\x00x\x1b[2J\u0085\x7f)"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string line = WithoutTag(FormatAccessLine(
        When(), 403, 1ms, "127.0.0.1", "GET", tc.path, {util::Error::Plain(tc.message)}, false));
    EXPECT_EQ(line, "2024/05/17 - 13:04:59 | 403 |           1ms |       127.0.0.1 | GET     " +
                        tc.wantPath + "\nError #01: " + tc.wantError + "\n");
  }
}

TEST_F(AccessLineTest, ColourOnlyAddsEscapes) {
  const std::vector<util::Error> errors = {util::Error::Plain("boom")};
  const std::string plain =
      FormatAccessLine(When(), 404, 850us, "127.0.0.1", "GET", "/nope", errors, false);
  const std::string coloured =
      FormatAccessLine(When(), 404, 850us, "127.0.0.1", "GET", "/nope", errors, true);
  EXPECT_NE(coloured.find('\x1b'), std::string::npos);
  // Dropping every ESC [ ... m sequence gives back the plain line.
  std::string stripped;
  // Setting i to the position of the m lets the loop's own increment step past it. The ASSERT
  // stops the test at a sequence with no end, where end would be npos.
  for (std::size_t i = 0; i < coloured.size(); ++i) {
    if (coloured[i] == '\x1b' && i + 1 < coloured.size() && coloured[i + 1] == '[') {
      const auto end = coloured.find('m', i);
      ASSERT_NE(end, std::string::npos);
      i = end;
      continue;
    }
    stripped += coloured[i];
  }
  // Equality also shows that padding is computed on the visible text: if colour codes counted
  // towards a width, the blanks left after stripping would differ.
  EXPECT_EQ(stripped, plain);
}

TEST_F(AccessLineTest, TimeIsLocal) {
  // In POSIX notation a negative offset lies east of Greenwich, so EET-2 is two hours ahead and
  // 13:04:59Z reads 15:04:59. tzset makes the C library take up the changed variable before the
  // line is formatted.
  setenv("TZ", "EET-2", 1);
  tzset();
  const std::string line = FormatAccessLine(When(), 200, 0ns, "::1", "GET", "/", {}, false);
  EXPECT_TRUE(WithoutTag(line).starts_with("2024/05/17 - 15:04:59 |")) << line;
}

TEST(MaskedRequestHeadTest, HidesCredentialValues) {
  // The three credentials each contain the word secret, so the single search at the end covers
  // them together. The realm id, the host and the request target must stay readable.
  const Request req = MakeRequest(bhttp::verb::get, "/api/tarn/usage?obj=1",
                                  {{"Host", "127.0.0.1:8081"},
                                   {"Authorization", "Bearer secret-token"},
                                   {"Cookie", "PHPSESSID=secret-cookie"},
                                   {"X-session", "secret-session"},
                                   {"X-realmid", "r1"}});
  const std::string head = MaskedRequestHead(req);
  EXPECT_TRUE(head.starts_with("GET /api/tarn/usage?obj=1 HTTP/1.1")) << head;
  EXPECT_NE(head.find("Authorization: *"), std::string::npos) << head;
  EXPECT_NE(head.find("Cookie: *"), std::string::npos) << head;
  EXPECT_NE(head.find("X-session: *"), std::string::npos) << head;
  EXPECT_NE(head.find("X-realmid: r1"), std::string::npos) << head;
  EXPECT_NE(head.find("Host: 127.0.0.1:8081"), std::string::npos) << head;
  EXPECT_EQ(head.find("secret"), std::string::npos) << head;
}

// ---------------------------------------------------------------------------------------------
// Router

struct Answer {
  unsigned status;
  std::string contentType;
  std::string body;
  std::optional<std::string> location;
  // Layer runs for this one request: 1 when it went through the layers, 0 for a redirect answered
  // before them.
  int layerRuns;
};

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    router_.Use([this](Context& c) -> Task<void> {
      ++layerRuns_;
      co_await c.Next();
    });
    router_.Handle("GET", "/health", {[](Context& c) -> Task<void> {
                     c.Write(200, "text/plain", "health:" + c.Query("checkid"));
                     co_return;
                   }});
    RouteGroup api(router_, "/api/tarn");
    api.GET("/usage", {[](Context& c) -> Task<void> {
              c.Write(200, "text/plain", "usage");
              co_return;
            }});
    // A chain whose first link refuses: the second must not run.
    api.GET("/stream", {[](Context& c) -> Task<void> {
                          c.Write(401, "text/plain", "refused");
                          c.Abort();
                          co_return;
                        },
                        [this](Context& c) -> Task<void> {
                          ++secondLinkRuns_;
                          c.Write(200, "text/plain", "should not run");
                          co_return;
                        }});
    router_.Seal();
  }

  Answer Serve(bhttp::verb method, const std::string& target, const Headers& headers = {}) {
    const Request req = MakeRequest(method, target, headers);
    Context c(req, kPeer);
    // Reset for each call, so the count describes this request alone when a test serves several in
    // a loop. secondLinkRuns_ is not reset and counts over the whole test.
    layerRuns_ = 0;
    boost::asio::io_context io;
    std::exception_ptr failure;
    // co_spawn only starts the work; run drives it and returns once nothing is left to do, so the
    // Context is final before it is read. An exception that escapes the coroutine arrives in the
    // handler, which stores it so that it can be thrown again below and fail the test.
    boost::asio::co_spawn(io, router_.Serve(c), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
    Answer a{c.Status(), c.ContentType(), c.Body(), std::nullopt, layerRuns_};
    for (const auto& [name, value] : c.Headers()) {
      if (tarn::util::EqualsIgnoreCase(name, "Location")) a.location = value;
    }
    return a;
  }

  Router router_;
  int layerRuns_ = 0;
  int secondLinkRuns_ = 0;
};

TEST_F(RouterTest, ExactMatchRunsLayersAndChain) {
  struct Case {
    std::string target;
    std::string body;
  };
  // The query takes no part in the match: the route is found by path, and the handler reads
  // checkid itself. Without the parameter the body ends at the colon.
  const Case cases[] = {
      {"/health", "health:"},
      {"/health?checkid=abc", "health:abc"},
      {"/api/tarn/usage?obj=1", "usage"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.target);
    const Answer a = Serve(bhttp::verb::get, tc.target);
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, tc.body);
    EXPECT_EQ(a.layerRuns, 1);
  }
}

TEST_F(RouterTest, AbortStopsTheChain) {
  const Answer a = Serve(bhttp::verb::get, "/api/tarn/stream");
  EXPECT_EQ(a.status, 401u);
  EXPECT_EQ(a.body, "refused");
  EXPECT_EQ(secondLinkRuns_, 0);
  EXPECT_EQ(a.layerRuns, 1);
}

TEST_F(RouterTest, UnmatchedRequestsGetPlainText404ThroughTheLayers) {
  struct Case {
    bhttp::verb method;
    std::string target;
  };
  // Matching is exact in case, length and method: /Health, /healthz and HEAD on a GET route find
  // nothing. A trailing slash leads to a redirect only if the path without it is a route for the
  // same method, so /nope/, /api/tarn/ and POST /health/ stay 404.
  const Case cases[] = {
      {bhttp::verb::get, "/"},
      {bhttp::verb::get, "/nope"},
      {bhttp::verb::get, "/Health"},
      {bhttp::verb::get, "/healthz"},
      {bhttp::verb::get, "/api/tarn/other"},
      {bhttp::verb::get, "/api/tarn"},
      {bhttp::verb::get, "/api/tarn/"},
      {bhttp::verb::get, "/nope/"},
      {bhttp::verb::post, "/health"},
      {bhttp::verb::head, "/health"},
      {bhttp::verb::put, "/api/tarn/usage"},
      {bhttp::verb::delete_, "/api/tarn/usage"},
      {bhttp::verb::post, "/health/"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(bhttp::to_string(tc.method)) + " " + tc.target);
    const Answer a = Serve(tc.method, tc.target);
    EXPECT_EQ(a.status, 404u);
    EXPECT_EQ(a.contentType, "text/plain");
    EXPECT_EQ(a.body, "404 page not found");
    EXPECT_EQ(a.location, std::nullopt);
    EXPECT_EQ(a.layerRuns, 1);
  }
}

TEST_F(RouterTest, TrailingSlashRedirectsWithoutLayers) {
  struct Case {
    const char* name;
    std::string target;
    Headers headers;
    std::string location;
  };
  // The location is the cleaned prefix, the path without its slash, then the query as received. In
  // these cases cleaning keeps letters, digits, - and /, drops characters such as a dot or ?, and
  // folds repeated slashes. So //evil.example becomes /evilexample, a path on the same host, where
  // a leading // would name another host.
  const Case cases[] = {
      {"health", "/health/", {}, "/health"},
      {"query kept", "/health/?checkid=abc&x=%20", {}, "/health?checkid=abc&x=%20"},
      {"group route", "/api/tarn/usage/", {}, "/api/tarn/usage"},
      {"forwarded prefix", "/health/", {{"X-Forwarded-Prefix", "/gw"}}, "/gw/health"},
      {"forwarded prefix with query",
       "/api/tarn/usage/?obj=1",
       {{"X-Forwarded-Prefix", "/edge-1/tarn"}},
       "/edge-1/tarn/api/tarn/usage?obj=1"},
      {"forwarded prefix cleaned",
       "/api/tarn/usage/",
       {{"X-Forwarded-Prefix", "/pre//fix<script>\"&?#."}},
       "/pre/fixscript/api/tarn/usage"},
      {"forwarded prefix of an outside host cleaned",
       "/health/",
       {{"X-Forwarded-Prefix", "//evil.example"}},
       "/evilexample/health"},
      {"empty forwarded prefix", "/health/", {{"X-Forwarded-Prefix", ""}}, "/health"},
      // A prefix must never turn the target into a host-relative "//..." address.
      {"slash prefix", "/health/", {{"X-Forwarded-Prefix", "/"}}, "/health"},
      {"prefix ending in a slash", "/health/", {{"X-Forwarded-Prefix", "/gw/"}}, "/gw/health"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Answer a = Serve(bhttp::verb::get, tc.target, tc.headers);
    EXPECT_EQ(a.status, 301u);
    EXPECT_EQ(a.location, tc.location);
    EXPECT_EQ(a.layerRuns, 0);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Fault recovery

TEST(RecoveryTest, FaultBecomesEmpty500WithMaskedReportOnStderr) {
  Router router;
  bool outerLayerFinished = false;
  // Registered first, so it wraps the recovery layer. The line after Next runs only if the fault
  // was stopped further in; an exception passing through would skip it and leave the flag false.
  router.Use([&](Context& c) -> Task<void> {
    co_await c.Next();
    outerLayerFinished = true;
  });
  router.Use(tarn::http::Recovery());
  router.Handle("GET", "/boom", {[](Context& c) -> Task<void> {
                  // Writes a full response before the throw, so the checks below show that
                  // recovery discards the status, the body and the content type already set.
                  c.Write(200, "application/json", "{\"partial\":true}");
                  throw std::runtime_error("handler blew up");
                  // Not reached, but it makes the lambda a coroutine. Without a co_ keyword the
                  // body would be an ordinary function that throws at the call, before there is a
                  // Task to await.
                  co_return;
                }});
  router.Seal();

  const Request req = MakeRequest(bhttp::verb::get, "/boom",
                                  {{"Authorization", "Bearer secret-token"},
                                   {"cookie", "PHPSESSID=secret-session"},
                                   {"X-Session", "secret-login"}});
  Context c(req, kPeer);
  boost::asio::io_context io;
  std::exception_ptr escaped;
  // Capture has to start before the run, since the report is written to stderr while the coroutine
  // handles the fault.
  testing::internal::CaptureStderr();
  boost::asio::co_spawn(io, router.Serve(c), [&](std::exception_ptr e) { escaped = e; });
  io.run();
  const std::string report = testing::internal::GetCapturedStderr();

  EXPECT_FALSE(escaped) << "the fault must not leave the recovery layer";
  EXPECT_TRUE(outerLayerFinished);
  EXPECT_EQ(c.Status(), 500u);
  EXPECT_EQ(c.Body(), "");
  EXPECT_EQ(c.ContentType(), "");
  EXPECT_NE(report.find("panic recovered"), std::string::npos) << report;
  EXPECT_NE(report.find("handler blew up"), std::string::npos) << report;
  EXPECT_NE(report.find("GET /boom HTTP/1.1"), std::string::npos) << report;
  // This is the terminal code for red: the report is coloured even though stderr is captured here
  // and is no terminal.
  EXPECT_NE(report.find("\x1b[31m"), std::string::npos) << report;
  EXPECT_EQ(report.find("secret"), std::string::npos) << report;
}
