/*
 * Exercises the bucket decoder, the bandwidth SQL builders and the store's PostgreSQL lookups. The
 * first four tests call plain functions and need no server. The StoreTest cases need one: SetUp
 * opens a pool, puts it into a Database and builds a Store over it, and the test then inserts rows
 * through small helpers and runs each asynchronous call with RunTask on the fixture's io_context.
 * Rows share tables with other tests, so ids carry a per-process prefix, and TearDown deletes by
 * that prefix; a row inserted without it would stay behind.
 */
#include "store/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "db_test_support.h"

namespace tarn::store {
namespace {

using db::testing::RunTask;

TEST(StorageBucketsDecodeTest, Lists) {
  // The member "other" holds a nested array and object, so the decoder has to step over a whole
  // unknown value before it reaches the next element. `-0` is accepted as an integer, and null for
  // a text member leaves the field empty instead of failing the list.
  auto b = DecodeStorageBuckets(
      R"([{"bucket":"b1","poolid":"p1","ttlHrs":"168","assigned":1},)"
      R"( null, {"BUCKET":"b3","PoolId":"p3","TTLHRS":"24","Assigned":-0,"other":[1,{"x":2}]},)"
      R"( {"bucket":"first","bucket":"second","ttlHrs":null,"assigned":null}])");
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  // Fatal on purpose: the indexing below would read past the end of a shorter list.
  ASSERT_EQ(b->size(), 4u);
  EXPECT_EQ((*b)[0].Bucket, "b1");
  EXPECT_EQ((*b)[0].PoolID, "p1");
  EXPECT_EQ((*b)[0].TTLHours, "168");
  EXPECT_EQ((*b)[0].Assigned, 1);
  EXPECT_EQ((*b)[1].Bucket, "") << "a null element is an empty entry";
  EXPECT_EQ((*b)[1].Assigned, 0);
  EXPECT_EQ((*b)[2].Bucket, "b3") << "names match without regard to case";
  EXPECT_EQ((*b)[2].PoolID, "p3");
  EXPECT_EQ((*b)[2].TTLHours, "24");
  EXPECT_EQ((*b)[3].Bucket, "second") << "a member given twice takes its later value";
  EXPECT_EQ((*b)[3].TTLHours, "");
}

// The accepted top-level forms are null and an array whose elements are objects; members must have
// their exact JSON type. The largest and smallest 64-bit values pass and one more than the largest
// fails, so a number is refused rather than wrapped or rounded. `1.0` and `1e2` fail although
// their values are whole, because the spelling itself has to be an integer.
TEST(StorageBucketsDecodeTest, EmptyAndInvalid) {
  struct Case {
    const char* json;
    bool ok;
  };
  const Case cases[] = {
      {"null", true},
      {"[]", true},
      {" [ ] ", true},
      {R"([{"assigned":9223372036854775807}])", true},
      {R"([{"assigned":-9223372036854775808}])", true},
      {"{}", false},  // not an array
      {R"({"bucket":"b"})", false},
      {R"("[]")", false},
      {"[1]", false},  // element not an object
      {R"([["b"]])", false},
      {R"([{"ttlHrs":168}])", false},  // number where text is due
      {R"([{"bucket":true}])", false},
      {R"([{"poolid":{}}])", false},
      {R"([{"assigned":"1"}])", false},                  // text where a number is due
      {R"([{"assigned":1.0}])", false},                  // fraction
      {R"([{"assigned":1e2}])", false},                  // exponent
      {R"([{"assigned":9223372036854775808}])", false},  // out of range
      {R"([{"assigned":true}])", false},
      {"[] []", false},  // data after the array
      {"[]x", false},
      {"[", false},
      {"", false},
      {"not json", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    auto b = DecodeStorageBuckets(tc.json);
    EXPECT_EQ(b.has_value(), tc.ok) << (b ? "" : b.error().Message());
    if (tc.ok) {
      // The accepted rows hold no element or one, so a single bound fits them all.
      EXPECT_LE(b->size(), 1u);
    }
  }
}

// Covers the four combinations of a present and an absent bound. The statement keeps `$1` for the
// realm, so time parameters start at `$2`. With both bounds the start is used twice as `$2` but
// takes one slot in params, and the end becomes `$3`; with the end alone, that same bound moves up
// to `$2`.
TEST(BandwidthStatementTest, OnlyFourConditionTexts) {
  const util::Instant a{std::chrono::seconds(1700000000)};
  const util::Instant b{std::chrono::seconds(1700003600)};
  struct Case {
    std::optional<util::Instant> start, end;
    std::string_view text;
    std::vector<util::Instant> params;
  };
  const Case cases[] = {
      {a, b, "WHERE (ts >= $2 OR (ts + interval '10 min') > $2) AND ts < $3", {a, b}},
      {a, std::nullopt, "WHERE (ts >= $2 OR (ts + interval '10 min') > $2)", {a}},
      {std::nullopt, b, "WHERE ts < $2", {b}},
      {std::nullopt, std::nullopt, "", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto cond = bandwidthCondition(tc.start, tc.end);
    EXPECT_EQ(cond.text, tc.text);
    // The order matters as much as the values: the first entry is bound to `$2` and the second to
    // `$3`.
    EXPECT_EQ(cond.params, tc.params);
  }
  // The condition lands between the join and GROUP BY. The comparison covers tabs and line breaks
  // too, so a change of layout in the statement has to be repeated here.
  EXPECT_EQ(bandwidthStatement("WHERE ts < $2"),
            "WITH objs AS (\n\tSELECT o.obj,a.val as poolid\n\tFROM _objs o\n\t\tINNER JOIN "
            "_obj_attr a\n\t\tON o.obj=a.obj\n\tWHERE o.realm = $1 and o.type in "
            "('camera','audio') AND a.attr='STORAGE_POOL'\n\t)\n\tSELECT objs.poolid, "
            "sum(s.consumed) AS consumed\n\tFROM tarn_bw_stat s INNER JOIN objs ON "
            "objs.obj=s.objid\n\tWHERE ts < $2\n\tGROUP BY objs.poolid");
}

// The calendar written here has no year 0, so the second before 0001-01-01 belongs to year 1 BC.
// Years past 9999 simply grow a fifth digit. The two extreme instants become PostgreSQL's
// infinities, which still compare correctly with every finite timestamp, so a caller may pass them
// as open bounds.
TEST(BandwidthStatementTest, TimestampText) {
  struct Case {
    int64_t secs;
    const char* want;
  };
  const Case cases[] = {
      {0, "1970-01-01 00:00:00+00:00"},
      {1700000000, "2023-11-14 22:13:20+00:00"},
      {-1, "1969-12-31 23:59:59+00:00"},
      {-62135596800, "0001-01-01 00:00:00+00:00"},
      {-62135596801, "0001-12-31 23:59:59+00:00 BC"},
      {253402300800, "10000-01-01 00:00:00+00:00"},
      {INT64_MAX, "infinity"},  // beyond what the column holds
      {INT64_MIN, "-infinity"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.secs);
    EXPECT_EQ(PgTimestamp(util::Instant{std::chrono::seconds(tc.secs)}), tc.want);
  }
}

// The object configuration and statistics against the real PostgreSQL of the test stores. Each
// process uses ids of its own.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pg = db::testing::PostgresFromEnv();
    // Skipping returns from SetUp at once, before any member is set, and the test body is not run.
    if (!pg) GTEST_SKIP() << db::testing::kNoStores;
    db_ = std::make_shared<db::Database>(ioc_.get_executor(), *pg, db::RedisConfig{},
                                         db::InfluxConfig{});
    auto pool = db::PgPool::Open(ioc_.get_executor(), *pg);
    ASSERT_TRUE(pool.has_value());
    // Exec sends its statements through this pool, so the insert helpers work from here on.
    db_->DB = *pool;
    store_ = std::make_unique<Store>(db_);
    // The closing dash keeps processes apart: without it the pattern of process 12 would also
    // match the ids of process 123. The prefix contains no quote, `%` or `_`, which lets TearDown
    // paste it into a LIKE pattern as it stands.
    p_ = "unit-store-" + std::to_string(::getpid()) + "-";
  }
  void TearDown() override {
    // googletest calls TearDown even after SetUp has skipped. db_ is still null then, and the
    // deletes would dereference it.
    if (!db_) return;
    Exec("DELETE FROM _obj_attr WHERE obj LIKE '" + p_ + "%'");
    Exec("DELETE FROM _objs WHERE obj LIKE '" + p_ + "%'");
    Exec("DELETE FROM tarn_bw_stat WHERE objid LIKE '" + p_ + "%'");
  }

  // A failed ASSERT_TRUE leaves Exec but not the test that called it: the failure is recorded and
  // the caller carries on. An empty optional among the parameters is stored as SQL NULL.
  void Exec(const std::string& sql, std::vector<std::optional<std::string>> params = {}) {
    auto r = RunTask(ioc_, db_->DB->Query(sql, std::move(params)));
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
  }
  // The prefix is added to the id here, so callers pass the bare id, while lookups have to spell
  // out `p_ + id`. The realm is stored as given. nullopt writes NULL, which the realm lookup
  // treats differently from an empty string.
  void Object(const std::string& id, std::optional<std::string> realm, const std::string& type) {
    Exec("INSERT INTO _objs (obj, realm, type) VALUES ($1, $2, $3)", {p_ + id, realm, type});
  }
  // A plain insert: calling it again for the same object and attribute adds another row instead of
  // replacing the first, which the selection test relies on.
  void Attr(const std::string& id, const std::string& attr, std::optional<std::string> val) {
    Exec("INSERT INTO _obj_attr (obj, attr, val) VALUES ($1, $2, $3)", {p_ + id, attr, val});
  }
  // pg_stat_statements may keep several rows for one text, for example one per user, hence the
  // sum; coalesce gives 0 when the statement has not run yet. The text must equal the store's
  // statement exactly, otherwise the count stays still. This query is not counted itself, since
  // its own text differs. The check is EXPECT because ASSERT cannot be used in a function that
  // returns a value; -1 marks the failure.
  int64_t RealmStatementCalls() {
    auto r = RunTask(ioc_, db_->DB->Query("SELECT coalesce(sum(calls), 0) FROM pg_stat_statements "
                                          "WHERE query = 'SELECT realm FROM _objs WHERE obj = $1'",
                                          {}));
    EXPECT_TRUE(r.has_value());
    return r ? std::stoll(*r->rows.at(0).at(0)) : -1;
  }

  // Declared first so that it is destroyed last: the store and the database, whose pool was opened
  // on this executor, are gone before it.
  asio::io_context ioc_;
  std::shared_ptr<db::Database> db_;
  std::unique_ptr<Store> store_;
  std::string p_;
};

TEST_F(StoreTest, ObjectAttributesSelection) {
  Object("cam1", "realm-a", "camera");
  Object("cam2", "realm-a", "camera");
  Object("mic1", "realm-a", "audio");
  Object("cam3", "realm-b", "camera");
  // Ids shaped to break a statement or an array literal that took them as text.
  const std::string odd = "o'dd\",{x}\\ NULL";
  Object(odd, "realm-a", "camera");
  Attr("cam1", "STORAGE_POOL", "p1");
  Attr("cam1", "STORAGE_BUCKETS", "[]");
  Attr("cam2", "STORAGE_POOL", "old");
  Attr("cam2", "STORAGE_POOL", "new");  // read later: wins
  Attr("mic1", "STORAGE_POOL", "p2");
  Attr("cam3", "STORAGE_POOL", "p3");
  Attr(odd, "STORAGE_POOL", "p4");

  auto conf = store_->Conf();
  ObjectSelector byIds;
  // The id "none" has no row. It is expected to be missing from the answer, not to turn the call
  // into an error.
  byIds.ObjidList = std::vector<std::string>{p_ + "cam1", p_ + "cam2", p_ + odd, p_ + "none"};
  // cam1 also has STORAGE_BUCKETS, so the exact comparison below fails if the attribute filter is
  // dropped.
  byIds.AttrList = {"STORAGE_POOL"};
  auto attrs = RunTask(ioc_, conf.GetObjectAttributes(byIds));
  ASSERT_TRUE(attrs.has_value()) << attrs.error().Message();
  EXPECT_EQ(*attrs, (ObjAttr{{p_ + "cam1", {{"STORAGE_POOL", "p1"}}},
                             {p_ + "cam2", {{"STORAGE_POOL", "new"}}},
                             {p_ + odd, {{"STORAGE_POOL", "p4"}}}}));

  ObjectSelector byRealm;
  byRealm.Type = "camera";
  byRealm.Realm = "realm-a";
  // An attribute name that no object has is harmless in the list. cam2 matches the type and the
  // realm but has just STORAGE_POOL, so it must not appear, not even with an empty attribute map.
  byRealm.AttrList = {"STORAGE_BUCKETS", "no-such"};
  attrs = RunTask(ioc_, conf.GetObjectAttributes(byRealm));
  ASSERT_TRUE(attrs.has_value()) << attrs.error().Message();
  // Other tests' objects of realm-a may exist; ours are the ones with the prefix.
  EXPECT_EQ(attrs->count(p_ + "cam1"), 1u);
  EXPECT_EQ(attrs->at(p_ + "cam1"),
            (std::map<std::string, std::string>{{"STORAGE_BUCKETS", "[]"}}));
  EXPECT_EQ(attrs->count(p_ + "cam2"), 0u) << "only objects with a selected attribute";

  ObjectSelector emptyListAndType;
  // A list that is present but empty differs from an absent one: it satisfies the precondition,
  // whereas a type without any list is refused in the next test.
  emptyListAndType.ObjidList = std::vector<std::string>{};
  emptyListAndType.Type = "audio";
  attrs = RunTask(ioc_, conf.GetObjectAttributes(emptyListAndType));
  ASSERT_TRUE(attrs.has_value()) << attrs.error().Message();
  EXPECT_EQ(attrs->count(p_ + "mic1"), 1u) << "an empty id list selects by type alone";
  EXPECT_EQ(attrs->count(p_ + "cam1"), 0u);
}

TEST_F(StoreTest, ObjectAttributesPreconditionAndNull) {
  auto conf = store_->Conf();
  ObjectSelector typeOnly;
  typeOnly.Type = "camera";
  ObjectSelector realmOnly;
  realmOnly.Realm = "realm-a";
  // A realm alone is refused just like a type alone. Without an id list the selection needs both,
  // as in byRealm above.
  for (const auto& sel : {typeOnly, realmOnly, ObjectSelector{}}) {
    auto attrs = RunTask(ioc_, conf.GetObjectAttributes(sel));
    ASSERT_FALSE(attrs.has_value());
    EXPECT_EQ(attrs.error().Message(), "objid list or realm should be provided");
  }
  Object("nullval", "realm-a", "camera");
  Attr("nullval", "STORAGE_BUCKETS", std::nullopt);
  ObjectSelector sel;
  // AttrList is left empty, and the NULL row is still expected to be read, so an empty attribute
  // list does not filter by name.
  sel.ObjidList = std::vector<std::string>{p_ + "nullval"};
  auto attrs = RunTask(ioc_, conf.GetObjectAttributes(sel));
  ASSERT_FALSE(attrs.has_value()) << "a NULL value cannot be read as text";
  EXPECT_NE(attrs.error().Message().find("val"), std::string::npos) << attrs.error().Message();
}

// Every use of the realm statement in this binary is in this one test, so its count in
// pg_stat_statements moves only with the lookups below.
TEST_F(StoreTest, RealmLookupCacheAndCheck) {
  Object("cam", "realm-a", "camera");
  Object("emptyrealm", "", "camera");
  Object("nullrealm", std::nullopt, "camera");
  auto conf = store_->Conf();

  // The server's counters outlive this process, so the checks below compare with a starting value
  // instead of fixed numbers.
  const int64_t before = RealmStatementCalls();
  auto realm = RunTask(ioc_, conf.GetRealmForObjid(p_ + "cam"));
  ASSERT_TRUE(realm.has_value()) << realm.error().Message();
  EXPECT_EQ(*realm, "realm-a");
  EXPECT_EQ(RealmStatementCalls(), before + 1);

  // The store changes; the running process keeps what it cached, without asking again.
  Exec("UPDATE _objs SET realm = 'realm-b' WHERE obj = $1", {p_ + "cam"});
  realm = RunTask(ioc_, conf.GetRealmForObjid(p_ + "cam"));
  ASSERT_TRUE(realm.has_value());
  EXPECT_EQ(*realm, "realm-a");
  EXPECT_EQ(RealmStatementCalls(), before + 1) << "the second lookup did not reach PostgreSQL";
  // The row says realm-b by now, so this passes because CheckRealm uses the same cached realm as
  // GetRealmForObjid.
  EXPECT_TRUE(RunTask(ioc_, conf.CheckRealm("realm-a", p_ + "cam")).has_value());

  // An empty realm is answered but cannot be cached.
  for (int i = 0; i < 2; ++i) {
    auto st = RunTask(ioc_, conf.CheckRealm("", p_ + "emptyrealm"));
    EXPECT_TRUE(st.has_value()) << st.error().Message();
  }
  // One call for the first lookup of "cam" plus one for each of the two passes over "emptyrealm"
  // makes three. The CheckRealm on "cam" in between therefore added none.
  EXPECT_EQ(RealmStatementCalls(), before + 3);

  // The comparison is exact, down to letter case and a trailing blank. The first two messages name
  // realm-a although the row holds realm-b, since the cached value is what gets compared. The
  // third shows the lookup's own error wrapped with the context of the check.
  struct Case {
    std::string realm, objid, message;
  };
  const Case cases[] = {
      {"REALM-A", p_ + "cam",
       "object realm realm-a doesn't match request realm REALM-A"},  // letter case counts
      {"realm-a ", p_ + "cam", "object realm realm-a doesn't match request realm realm-a "},
      {"realm-a", p_ + "missing",
       "get realm for objid " + p_ + "missing: Object ID=" + p_ + "missing not found"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.message);
    auto st = RunTask(ioc_, conf.CheckRealm(tc.realm, tc.objid));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), tc.message);
  }
  // A NULL realm is an error, unlike the empty realm above, which is a valid answer.
  auto nullRealm = RunTask(ioc_, conf.GetRealmForObjid(p_ + "nullrealm"));
  ASSERT_FALSE(nullRealm.has_value());
  EXPECT_TRUE(nullRealm.error().Message().starts_with("Cannot get realm for objid: "))
      << nullRealm.error().Message();
  // A failed lookup caches nothing: once the row is fixed the realm is found.
  Exec("UPDATE _objs SET realm = 'realm-c' WHERE obj = $1", {p_ + "nullrealm"});
  nullRealm = RunTask(ioc_, conf.GetRealmForObjid(p_ + "nullrealm"));
  ASSERT_TRUE(nullRealm.has_value());
  EXPECT_EQ(*nullRealm, "realm-c");
}

TEST_F(StoreTest, StorageBuckets) {
  Object("cam", "r", "camera");
  Object("cam-none", "r", "camera");
  Object("mic", "r", "audio");
  Object("bad", "r", "camera");
  Object("nulljson", "r", "camera");
  Attr("cam", "STORAGE_BUCKETS",
       R"([{"bucket":"b1","poolid":"p1","ttlHrs":"168","assigned":1},)"
       R"({"bucket":"b2","poolid":"p2","ttlHrs":"72","assigned":0}])");
  Attr("mic", "STORAGE_BUCKETS", R"([{"bucket":"b1"}])");
  Attr("bad", "STORAGE_BUCKETS", R"([{"ttlHrs":72}])");
  Attr("nulljson", "STORAGE_BUCKETS", "null");
  auto conf = store_->Conf();

  auto b = RunTask(ioc_, conf.GetStorageBuckets(p_ + "cam"));
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  ASSERT_EQ(b->size(), 2u);
  EXPECT_EQ(b->back().TTLHours, "72") << "array order kept: the last entry is the second";
  // Four ways to get an empty list without an error: a camera without the attribute, an object
  // that is no camera even though it has buckets, the JSON text null, and an id without a row.
  // Text that does not decode is different and fails, as "bad" shows below.
  for (const char* none : {"cam-none", "mic", "nulljson", "missing"}) {
    SCOPED_TRACE(none);
    b = RunTask(ioc_, conf.GetStorageBuckets(p_ + none));
    ASSERT_TRUE(b.has_value()) << b.error().Message();
    EXPECT_TRUE(b->empty());
  }
  b = RunTask(ioc_, conf.GetStorageBuckets(p_ + "bad"));
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().Message().starts_with("get storage buckets: ")) << b.error().Message();
}

TEST_F(StoreTest, BandwidthUsage) {
  // A realm of its own keeps rows from other tests out of the sums, which are compared exactly.
  const std::string realm = p_ + "realm";
  Object("cam1", realm, "camera");
  Object("cam2", realm, "camera");
  Object("mic", realm, "audio");
  Object("door", realm, "sensor");    // another type: never counts
  Object("nopool", realm, "camera");  // no STORAGE_POOL: never counts
  Object("other", p_ + "other", "camera");
  Attr("cam1", "STORAGE_POOL", "p1");
  Attr("cam2", "STORAGE_POOL", "p2");
  Attr("mic", "STORAGE_POOL", "p1");
  Attr("door", "STORAGE_POOL", "p1");
  Attr("other", "STORAGE_POOL", "p1");
  const int64_t t0 = 1700000000;
  auto stat = [&](const std::string& obj, int64_t ts, int64_t consumed) {
    Exec("INSERT INTO tarn_bw_stat (objid, ts, consumed) VALUES ($1, to_timestamp($2), $3)",
         {p_ + obj, std::to_string(ts), std::to_string(consumed)});
  };
  // The amounts are powers of two, so a total tells which rows were counted: 14 is 2 + 4 + 8. The
  // strict `>` in the start condition separates the first two rows: t0 - 600 plus ten minutes is
  // exactly t0 and fails, while t0 - 599 plus ten minutes is t0 + 1 and passes.
  stat("cam1", t0 - 600, 1);    // exactly 10 minutes before the start: out
  stat("cam1", t0 - 599, 2);    // less than 10 minutes before: counts in full
  stat("cam2", t0, 4);          // at the start
  stat("mic", t0 + 3599, 8);    // just before the end
  stat("cam2", t0 + 3600, 16);  // at the end: out
  // The three rows of 1000 must all stay out. The counted rows add up to 31 at most, so a single
  // leak is obvious.
  stat("door", t0, 1000);
  stat("nopool", t0, 1000);
  stat("other", t0, 1000);

  using Pools = std::map<std::string, int64_t>;
  const util::Instant start{std::chrono::seconds(t0)}, end{std::chrono::seconds(t0 + 3600)};
  struct Case {
    const char* name;
    std::optional<util::Instant> start, end;
    int64_t total;
    Pools pools;
  };
  // With equal bounds the row at t0 fails `ts < $3`, and what remains is the row from 599 seconds
  // earlier, whose ten minutes reach past the start: total 2. The last case passes the extreme
  // instants, which are written as infinities and so admit all five countable rows.
  const Case cases[] = {
      {"both", start, end, 14, {{"p1", 10}, {"p2", 4}}},
      {"start only", start, std::nullopt, 30, {{"p1", 10}, {"p2", 20}}},
      {"end only", std::nullopt, end, 15, {{"p1", 11}, {"p2", 4}}},
      {"none", std::nullopt, std::nullopt, 31, {{"p1", 11}, {"p2", 20}}},
      {"equal bounds", start, start, 2, {{"p1", 2}}},
      {"before everything", std::nullopt, util::Instant{std::chrono::seconds(0)}, 0, {}},
      {"beyond the column",
       util::Instant{std::chrono::seconds(INT64_MIN)},
       util::Instant{std::chrono::seconds(INT64_MAX)},
       31,
       {{"p1", 11}, {"p2", 20}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto u = RunTask(ioc_, store_->Legacy().BandwidthUsage(realm, tc.start, tc.end));
    ASSERT_TRUE(u.has_value()) << u.error().Message();
    EXPECT_EQ(u->Total, tc.total);
    EXPECT_EQ(u->Pools, tc.pools);
  }
  auto empty = RunTask(ioc_, store_->Legacy().BandwidthUsage("", std::nullopt, std::nullopt));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "realmid cannot be empty");

  // A NULL sum cannot be read: the whole answer fails, no partial sums.
  stat("cam2", t0, 0);
  // SQL sum skips NULLs and yields NULL only when no other value is left, so all rows of cam2, the
  // one object in pool p2, are cleared. Pool p1 still has a readable sum, yet the call must fail
  // as a whole.
  Exec("UPDATE tarn_bw_stat SET consumed = NULL WHERE objid = $1", {p_ + "cam2"});
  auto broken = RunTask(ioc_, store_->Legacy().BandwidthUsage(realm, std::nullopt, std::nullopt));
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().Message().starts_with("scan bandwidth usage: "))
      << broken.error().Message();
}

}  // namespace
}  // namespace tarn::store
