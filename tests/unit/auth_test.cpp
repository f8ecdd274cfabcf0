/*
 * Covers cookie reading, the decoding of stored session records, the digest that stands for a
 * session id in messages, and the session checks against a real Redis. The cookie, decoding and
 * digest tests are plain calls that need no store. The fixture tests take a Redis from the
 * environment, put records under "SESSION:" plus an id, and let a Handler on the same Database
 * read them back. SetUp must therefore have filled db_ and its Redis pool before a test puts a
 * record or builds a handler.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <utility>
#include <vector>

#include "auth/session.h"
#include "db_test_support.h"
#include "http/context.h"

namespace tarn::auth {
namespace {

namespace bhttp = boost::beast::http;

std::optional<std::string> CookieOf(const std::vector<std::string>& cookieHeaders,
                                    std::string_view name = "PHPSESSID") {
  // 11 is how Beast writes HTTP/1.1.
  http::Request req{bhttp::verb::get, "/api/tarn/stream", 11};
  // insert adds a field where set would replace the one before, so two entries reach the context
  // as two separate Cookie fields.
  for (const auto& h : cookieHeaders) req.insert(bhttp::field::cookie, h);
  http::Context c(req, "127.0.0.1");
  return c.Cookie(name);
}

TEST(CookieTest, ReadsTheFirstWellFormedCookieOfThatName) {
  struct Case {
    std::vector<std::string> headers;
    // An empty text and nullopt are different results: the first is a cookie that is present
    // without a value, the second no usable cookie of that name.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"PHPSESSID=abc"}, "abc"},
      {{"a=1; PHPSESSID=abc; b=2"}, "abc"},
      {{"  PHPSESSID=abc  ;"}, "abc"},
      {{"PHPSESSID=\"abc\""}, "abc"},                       // quotes removed
      {{"PHPSESSID=\""}, std::nullopt},                     // a lone quote is not a value
      {{"PHPSESSID="}, ""},                                 // empty counts as present
      {{"PHPSESSID"}, ""},                                  // so does a name without "="
      {{"phpsessid=abc"}, std::nullopt},                    // names are case-sensitive
      {{"PHPSESSID=a\\b; PHPSESSID=good"}, "good"},         // backslash: skipped
      {{"PHPSESSID=a\"b; PHPSESSID=good"}, "good"},         // inner quote: skipped
      {{"PHPSESSID=caf\xc3\xa9; PHPSESSID=good"}, "good"},  // non-ASCII: skipped
      {{"PHPSESSID=a b,c"}, "a b,c"},                       // blanks and commas are allowed
      {{"PHPSESSID=first; PHPSESSID=second"}, "first"},
      {{"other=1", "PHPSESSID=second-header"}, "second-header"},
      {{"PHPSESSID=%41%2B+x"}, "%41%2B+x"},  // decoding is the caller's
      {{"PHPSESSID =abc"}, "abc"},           // blank before "=" trimmed from the name
      {{"PHPSESSID= abc"}, " abc"},          // ...but kept at the value's start
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.headers));
    EXPECT_EQ(CookieOf(tc.headers), tc.want);
  }
}

// The unknown member "extra", with an object and an array nested in it, must be passed over
// without failing the record.
TEST(SessionDecodeTest, MembersByNameWithoutRegardToCase) {
  auto s = DecodeSession(
      R"({"sessionid":"s1","REALM":"r1","Status":"LoggedIn","create_time":"t","username":"u",)"
      R"("userid":"id","auditid":"a","RoleID":"role","user_ip":"1.2.3.4","user_agent":"ua",)"
      R"("csrf_token":"c","Internal":true,"extra":{"x":[1,2]}})");
  // An ASSERT leaves the test at once, so the dereferences below are never reached without a
  // session.
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->SessionID, "s1");
  EXPECT_EQ(s->Realm, "r1");
  EXPECT_EQ(s->Status, "LoggedIn");
  EXPECT_EQ(s->CreateTime, "t");
  EXPECT_EQ(s->UserName, "u");
  EXPECT_EQ(s->UserID, "id");
  EXPECT_EQ(s->AuditID, "a");
  EXPECT_EQ(s->RoleID, "role");
  EXPECT_EQ(s->UserIP, "1.2.3.4");
  EXPECT_EQ(s->UserAgent, "ua");
  EXPECT_EQ(s->CsrfToken, "c");
  EXPECT_FALSE(s->Internal) << "never read from a stored record";
}

// A null record or an empty object decodes to a session with empty members. A member of the wrong
// type fails the whole record, and so does anything but blanks after the closing brace.
TEST(SessionDecodeTest, NullsDuplicatesAndFailures) {
  struct Case {
    const char* json;
    bool ok;
    // Read only where ok is true; comparing a std::string with the nullptr of the failing rows
    // would be undefined.
    const char* realm;  // when ok
  };
  const Case cases[] = {
      {"null", true, ""},
      {" {} ", true, ""},
      {R"({"realm":null})", true, ""},
      {R"({"realm":"a","realm":"b"})", true, "b"},
      {R"({"realm":"exact","REALM":"folded"})", true, "folded"},  // the later one wins
      {R"({"realm":"\u003cr\u003e"})", true, "<r>"},
      {R"({"realm":1})", false, nullptr},
      {R"({"realm":true})", false, nullptr},
      {R"({"realm":["r"]})", false, nullptr},
      {R"({"roleid":{}})", false, nullptr},
      {R"(["realm"])", false, nullptr},
      {R"("text")", false, nullptr},
      {"42", false, nullptr},
      {"", false, nullptr},
      {"{", false, nullptr},
      {R"({"realm":"r"} {})", false, nullptr},
      {R"({"realm":"r"}x)", false, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    auto s = DecodeSession(tc.json);
    // Past this line the presence of a value agrees with tc.ok, so each branch below may take the
    // value or the error without asking again.
    ASSERT_EQ(s.has_value(), tc.ok) << (s ? "" : s.error().Message());
    if (tc.ok) {
      EXPECT_EQ(s->Realm, tc.realm);
    } else {
      EXPECT_FALSE(s.error().Message().empty());
    }
  }
}

// The well-formed status comes first, so the message has to pick out the member that failed.
// CheckSessionRefusals expects the same kind of text behind its own prefix.
TEST(SessionDecodeTest, TypeErrorNamesTheMember) {
  auto s = DecodeSession(R"({"status":"LoggedIn","realm":7})");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "member \"realm\": expected a string, got number");
}

TEST(RedactTest, ShortOneWayDigest) {
  const std::string id = "0123456789abcdef-session";
  const std::string r = RedactSessionID(id);
  EXPECT_EQ(r, RedactSessionID(id)) << "stable, so log lines of one session can be matched";
  // Twelve hex digits are the first six bytes of the digest.
  EXPECT_EQ(r.size(), 12u);
  EXPECT_EQ(r.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(r, RedactSessionID(id + "x"));
  // SHA-256("abc") begins ba7816bf8f01.
  EXPECT_EQ(RedactSessionID("abc"), "ba7816bf8f01");
}

// With no login value configured, a plain equality test would accept the empty text, so emptiness
// has to be refused on its own. The expectations hold only without a configured value, hence the
// skip.
TEST(InternalLoginTest, EmptyNeverMatches) {
  // Without MARIGOLD_LOGIN_HEADER the internal path stays closed.
  if (!loginHeader().empty()) GTEST_SKIP() << "MARIGOLD_LOGIN_HEADER is set for this run";
  EXPECT_FALSE(IsInternalLogin(""));
  EXPECT_FALSE(IsInternalLogin("anything"));
}

// The session checks against the real Redis of the test stores.
class SessionStoreTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so no test sees a null db_. The Postgres and
  // Influx settings stay at their defaults because these tests talk to Redis alone.
  void SetUp() override {
    auto redis = db::testing::RedisFromEnv();
    if (!redis) GTEST_SKIP() << db::testing::kNoStores;
    redisConf_ = *redis;
    db_ = std::make_shared<db::Database>(ioc_.get_executor(), db::PostgresConfig{}, redisConf_,
                                         db::InfluxConfig{});
    db_->Redis = std::make_shared<db::RedisPool>(ioc_.get_executor(), redisConf_);
  }

  // The record is given an expiry, so the tests need not delete what they put. A failed ASSERT
  // here returns from Put only; the calling test goes on, with the failure recorded.
  void Put(const std::string& id, const std::string& json) {
    auto st = db::testing::RunTask(ioc_, db_->Redis->SetEx("SESSION:" + id, json, 60));
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }

  // Declared before db_ and so destroyed after it: the database and its pool hold this context's
  // executor.
  asio::io_context ioc_;
  db::RedisConfig redisConf_;
  std::shared_ptr<db::Database> db_;
};

TEST_F(SessionStoreTest, CheckSessionRefusals) {
  // The process id keeps runs that share one Redis from reading each other's records.
  const std::string prefix = "unit-auth-" + std::to_string(::getpid()) + "-";
  Put(prefix + "ok",
      R"({"sessionid":"someone-else","realm":"r","status":"LoggedIn","roleid":"x"})");
  Put(prefix + "lower", R"({"realm":"r","status":"loggedin","roleid":"x"})");
  Put(prefix + "norealm", R"({"realm":"","status":"LoggedIn","roleid":"x"})");
  Put(prefix + "null", "null");
  Put(prefix + "bad", R"({"realm":5})");
  Handler h(db_);
  struct Case {
    std::string id;
    std::string error;  // empty: accepted
  };
  // The id ending in "missing" is never put. The status value is compared with regard to case,
  // unlike member names. The null record has neither status nor realm and is refused as not logged
  // in, so the status is checked before the realm.
  const Case cases[] = {
      {prefix + "ok", ""},
      {prefix + "missing", "Session not found"},
      {prefix + "lower", "Not logged in"},
      {prefix + "null", "Not logged in"},
      {prefix + "norealm",
       "Invalid session " + RedactSessionID(prefix + "norealm") + ": empty realm"},
      {prefix + "bad",
       "Error unmarhaling session json: member \"realm\": expected a string, got number"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.id);
    auto s = db::testing::RunTask(ioc_, h.CheckSession(tc.id));
    if (tc.error.empty()) {
      ASSERT_TRUE(s.has_value()) << s.error().Message();
      EXPECT_EQ(s->SessionID, tc.id) << "the looked-up id, not the stored one";
      EXPECT_FALSE(s->Internal);
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Message(), tc.error);
      EXPECT_EQ(s.error().Message().find(tc.id), std::string::npos) << "id never shown";
    }
  }
}

// The pool is swapped before the handler is built, so the handler cannot have taken hold of the
// working one. SetUp still runs first, so this test also skips without a Redis.
TEST_F(SessionStoreTest, RedisFailureIsReadError) {
  db::RedisConfig closed = redisConf_;
  closed.Port = db::testing::ClosedPort();
  db_->Redis = std::make_shared<db::RedisPool>(ioc_.get_executor(), closed);
  Handler h(db_);
  auto s = db::testing::RunTask(ioc_, h.readSession("any"));
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Message().starts_with("Error reading session data: dial tcp "))
      << s.error().Message();
  EXPECT_NE(s.error().Detailed().find("readSession"), std::string::npos)
      << "created with its stack:\n"
      << s.error().Detailed();
}

}  // namespace
}  // namespace tarn::auth
