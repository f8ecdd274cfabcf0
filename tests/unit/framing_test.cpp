/*
 * Feeds raw request text to a Beast parser and checks which status CheckRequestHead and RefusalFor
 * give it. StatusFor does the parsing in two stages, head and then body, and reduces the outcome
 * to one number. CheckAll compares that number with each row of a table, and the tests supply
 * tables for transfer codings, Host fields, and body sizes and chunks. The last test calls
 * RefusalFor directly, including for errors that get no answer.
 */
#include "http/framing.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace bhttp = boost::beast::http;
using tarn::http::CheckRequestHead;
using tarn::http::Refusal;
using tarn::http::RefusalFor;

// 1048576 bytes, or 100000 in the hexadecimal of chunk sizes; the body tables below are built
// around this number.
constexpr std::size_t kBodyLimit = 1024 * 1024;
// Neither value is an HTTP status, so both can share the return type with real refusals.
constexpr unsigned kServed = 0;
constexpr unsigned kIncomplete = 1;

// Runs raw request bytes through a parser set up as the server's and applies the same checks
// in the same order: the head, then the body. The status of the refusal, kServed when the
// request may be served, kIncomplete when the parser wants more bytes.
unsigned StatusFor(std::string_view raw) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.body_limit(kBodyLimit);
  boost::system::error_code ec;
  // The parser is not eager, so this call stops at the end of the head and the head is checked
  // before any body byte is read.
  std::size_t used = parser.put(boost::asio::buffer(raw.data(), raw.size()), ec);
  if (ec == bhttp::error::need_more) return kIncomplete;
  // A parser error takes precedence, and the head is examined only when it parsed. An error for
  // which RefusalFor returns nothing falls through to the next line and fails the test.
  if (auto refusal = ec ? RefusalFor(ec) : CheckRequestHead(parser.get())) return refusal->status;
  EXPECT_FALSE(ec) << ec.message();
  raw.remove_prefix(used);
  // A request without a body is already done here and skips the loop.
  while (!parser.is_done()) {
    // Input ran out before the message was complete. Without this return the loop would go on with
    // nothing to feed the parser.
    if (raw.empty()) return kIncomplete;
    used = parser.put(boost::asio::buffer(raw.data(), raw.size()), ec);
    if (ec == bhttp::error::need_more) return kIncomplete;
    if (ec) {
      auto refusal = RefusalFor(ec);
      EXPECT_TRUE(refusal) << ec.message();
      // The kServed here only completes the return; the EXPECT above has already failed the test
      // in that case.
      return refusal ? refusal->status : kServed;
    }
    raw.remove_prefix(used);
  }
  return kServed;
}

struct Case {
  const char* name;
  std::string raw;
  unsigned want;
};

// Taking the array by reference lets N be deduced, so rows can be added without stating a count.
template <std::size_t N>
void CheckAll(const Case (&cases)[N]) {
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(StatusFor(tc.raw), tc.want);
  }
}

TEST(RequestFramingTest, TransferEncodingMustBeChunkedAlone) {
  const std::string get = "GET /health HTTP/1.1\r\nHost: x\r\n";
  // The leading line breaks end the field line and then the head; a five-byte chunk and the
  // closing zero chunk follow. A row that is served therefore has its whole body parsed too.
  const std::string body = "\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  // 501 is kept for a list that ends in a single chunked but names another coding before it. Where
  // chunked is missing, repeated, not last or carries a parameter, the answer is 400.
  const Case cases[] = {
      {"chunked", get + "Transfer-Encoding: chunked" + body, kServed},
      {"letter case does not count", get + "Transfer-Encoding: ChUnKeD" + body, kServed},
      {"empty list elements ignored", get + "Transfer-Encoding: , chunked ," + body, kServed},
      {"no body at all", get + "\r\n", kServed},
      {"an unknown coding", get + "Transfer-Encoding: xchunked" + body, 400},
      {"chunked not last", get + "Transfer-Encoding: chunked, identity" + body, 400},
      {"identity alone", get + "Transfer-Encoding: identity" + body, 400},
      {"empty value", get + "Transfer-Encoding: " + body, 400},
      {"chunked with a parameter", get + "Transfer-Encoding: chunked;q=1" + body, 400},
      {"chunked twice in one field", get + "Transfer-Encoding: chunked, chunked" + body, 400},
      {"chunked twice in two fields",
       get + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked" + body, 400},
      {"another coding before chunked", get + "Transfer-Encoding: gzip, chunked" + body, 501},
      {"another coding in a field of its own",
       get + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked" + body, 501},
      {"chunked in HTTP/1.0", "GET /health HTTP/1.0\r\nTransfer-Encoding: chunked" + body, 400},
  };
  CheckAll(cases);
}

TEST(RequestFramingTest, TransferEncodingWithContentLengthIsRefused) {
  const std::string get = "GET /health HTTP/1.1\r\nHost: x\r\n";
  // These rows stop after the head, so the 400 must come from the fields alone. Accepting one with
  // a length of 5 would give kIncomplete instead.
  const Case cases[] = {
      {"identity, then a length", get + "Transfer-Encoding: identity\r\nContent-Length: 5\r\n\r\n",
       400},
      {"a length, then identity", get + "Content-Length: 5\r\nTransfer-Encoding: identity\r\n\r\n",
       400},
      {"chunked, then a length", get + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
       400},
      {"a length, then chunked", get + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"an unknown coding and a zero length",
       get + "Transfer-Encoding: xchunked\r\nContent-Length: 0\r\n\r\n", 400},
  };
  CheckAll(cases);
}

TEST(RequestFramingTest, HostOnceInHttp11) {
  // Each field brings its own line break and the last one ends the head, so with("1.0", "") is a
  // request line followed directly by the empty line.
  auto with = [](const char* version, const std::string& fields) {
    return std::string("GET /health HTTP/") + version + "\r\n" + fields + "\r\n";
  };
  // An empty Host value is served while a missing field is refused in HTTP/1.1. HTTP/1.0 may omit
  // the field but not repeat it, and repeating the same value does not help.
  const Case cases[] = {
      {"name and port", with("1.1", "Host: 127.0.0.1:8081\r\n"), kServed},
      {"name only", with("1.1", "Host: localhost\r\n"), kServed},
      {"IPv6 literal", with("1.1", "Host: [::1]:8081\r\n"), kServed},
      {"empty value", with("1.1", "Host: \r\n"), kServed},
      {"empty port", with("1.1", "Host: localhost:\r\n"), kServed},
      {"percent escape", with("1.1", "Host: ex%41mple\r\n"), kServed},
      {"HTTP/1.0 without Host", with("1.0", ""), kServed},
      {"HTTP/1.1 without Host", with("1.1", ""), 400},
      {"two Host fields", with("1.1", "Host: x\r\nHost: x\r\n"), 400},
      {"two Host fields in HTTP/1.0", with("1.0", "Host: x\r\nHost: y\r\n"), 400},
      {"a blank inside", with("1.1", "Host: a b\r\n"), 400},
      {"user info", with("1.1", "Host: user@x\r\n"), 400},
      {"a port that is not a number", with("1.1", "Host: x:80a\r\n"), 400},
      {"a comma", with("1.1", "Host: x,y\r\n"), kServed},  // a reg-name character
      {"an unclosed literal", with("1.1", "Host: [::1\r\n"), 400},
      {"an empty literal", with("1.1", "Host: []\r\n"), 400},
      {"text after a literal", with("1.1", "Host: [::1]x\r\n"), 400},
      {"a broken escape", with("1.1", "Host: x%4\r\n"), 400},
      {"a slash", with("1.1", "Host: x/y\r\n"), 400},
  };
  CheckAll(cases);
}

TEST(RequestFramingTest, BodiesOverTheLimitAndMalformedChunks) {
  const std::string chunked =
      "GET /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string length = "GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: ";
  // 524288 bytes, which is 80000 in hexadecimal, so two such chunks reach the limit exactly and a
  // further chunk of 1 exceeds it.
  const std::string half(kBodyLimit / 2, 'a');
  // A length of 1048577 gets 413 with no body byte sent, so the declared number is enough. Chunk
  // size 100001 is the same value in hexadecimal. The 17-digit size is 2 to the power of 64, which
  // does not fit 64 bits and counts as malformed, not as too large. With size 3, "hel" is the data
  // and "lo" stands where the line break belongs.
  const Case cases[] = {
      {"declared length at the limit, head only", length + "1048576\r\n\r\n", kIncomplete},
      {"declared length over the limit", length + "1048577\r\n\r\n", 413},
      {"a length that is not a number", length + "abc\r\n\r\n", 400},
      {"two different lengths", length + "1, 2\r\n\r\n", 400},
      {"one chunk over the limit", chunked + "100001\r\n", 413},
      {"chunks over the limit together",
       chunked + "80000\r\n" + half + "\r\n80000\r\n" + half + "\r\n1\r\n", 413},
      {"chunks up to the limit",
       chunked + "80000\r\n" + half + "\r\n80000\r\n" + half + "\r\n0\r\n\r\n", kServed},
      {"a size that is not hexadecimal", chunked + "zz\r\n\r\n", 400},
      {"a negative size", chunked + "-5\r\nhello\r\n0\r\n\r\n", 400},
      {"a blank before the size", chunked + " 5\r\nhello\r\n0\r\n\r\n", 400},
      {"a size beyond 64 bits", chunked + "10000000000000000\r\n", 400},
      {"data longer than its size", chunked + "3\r\nhello\r\n0\r\n\r\n", 400},
      {"a broken extension", chunked + "5;\r\nhello\r\n0\r\n\r\n", 400},
      {"a length in the trailer", chunked + "0\r\nContent-Length: 5\r\n\r\n", 400},
      {"a well-formed extension and trailer",
       chunked + "5;name=value\r\nhello\r\n0\r\nX-Trailer: t\r\n\r\n", kServed},
  };
  CheckAll(cases);
}

TEST(RefusalForTest, StatusOfEachParserError) {
  struct ErrorCase {
    const char* name;
    boost::system::error_code ec;
    // Empty when no response is to be sent, as when the peer has gone or the socket was closed.
    std::optional<Refusal> want;
  };
  // The table mixes Beast and Asio error categories, because RefusalFor takes a general error_code
  // and must tell a bad request from a broken connection.
  const ErrorCase cases[] = {
      {"head over its limit", bhttp::error::header_limit,
       Refusal{431, "Request Header Fields Too Large"}},
      {"body over its limit", bhttp::error::body_limit, Refusal{413, "Request Entity Too Large"}},
      {"bad chunk", bhttp::error::bad_chunk, Refusal{400, "Bad Request"}},
      {"bad transfer encoding", bhttp::error::bad_transfer_encoding, Refusal{400, "Bad Request"}},
      {"bad content length", bhttp::error::bad_content_length, Refusal{400, "Bad Request"}},
      {"peer closed between requests", bhttp::error::end_of_stream, std::nullopt},
      {"peer closed inside a request", bhttp::error::partial_message, std::nullopt},
      {"connection reset", boost::asio::error::connection_reset, std::nullopt},
      {"socket closed by the time limit", boost::asio::error::operation_aborted, std::nullopt},
  };
  for (const ErrorCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(RefusalFor(tc.ec), tc.want);
  }
}

}  // namespace
