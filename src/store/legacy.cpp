/*
 * Turns a realm id and optional time bounds into one PostgreSQL query and adds the returned sums
 * into a usage record. The bounds pick one of the fixed condition texts, which is joined between a
 * fixed head and tail, while the values travel separately as parameters. The numbers in the text
 * and the order of the parameter list therefore have to change together. Rows are read strictly: a
 * NULL, a malformed number or an overflow fails the whole call.
 */
#include "store/legacy.h"

#include <charconv>
#include <cstdio>

namespace tarn::store {

namespace {

// $1 is the realm in the statement head, so the bounds start at $2. The second test also covers
// the first: with a start of 12:00:00 a row of 11:50:01 counts and one of 11:50:00 does not.
constexpr std::string_view kStartCondition = "WHERE (ts >= $2 OR (ts + interval '10 min') > $2)";
constexpr std::string_view kStartEndCondition =
    "WHERE (ts >= $2 OR (ts + interval '10 min') > $2) AND ts < $3";
// Without a start the end bound is the first parameter after the realm, hence $2 here and $3
// above.
constexpr std::string_view kEndCondition = "WHERE ts < $2";

constexpr std::string_view kStatementHead =
    "WITH objs AS (\n"
    "\tSELECT o.obj,a.val as poolid\n"
    "\tFROM _objs o\n"
    "\t\tINNER JOIN _obj_attr a\n"
    "\t\tON o.obj=a.obj\n"
    "\tWHERE o.realm = $1 and o.type in ('camera','audio') AND a.attr='STORAGE_POOL'\n"
    "\t)\n"
    "\tSELECT objs.poolid, sum(s.consumed) AS consumed\n"
    "\tFROM tarn_bw_stat s INNER JOIN objs ON objs.obj=s.objid\n"
    "\t";
constexpr std::string_view kStatementTail = "\n\tGROUP BY objs.poolid";

// Proleptic Gregorian date of a day count since 1970-01-01, for any 64-bit second count.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01, so that a leap day is the last day of its year. Day 0 of 1970
  // becomes 719468: era 4, day 135080 of the era, year 369 of it, day 306 of that year, which
  // gives 1 January and, after the last step, 1970.
  z += 719468;
  // Rounds down for negative days too. Plain division would put day -1 in era 0 and leave a
  // negative day of era to wrap in the unsigned cast.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // The counted year begins in March, so its January and February belong to the next calendar
  // year.
  if (m <= 2) ++y;
}

// What PostgreSQL can hold in a timestamp with time zone: 4713 BC to 294276 AD.
constexpr int64_t kPgMaxYear = 294276;
constexpr int64_t kPgMinYear = -4712;  // 4713 BC

util::Error ScanError(std::string what) {
  return util::Error::Wrap(util::Error::Plain(std::move(what)), "scan bandwidth usage");
}

}  // namespace

Task<util::Result<models::BandwidthUsage>> Legacy::BandwidthUsage(
    std::string realmID, std::optional<util::Instant> start,
    std::optional<util::Instant> end) const {
  if (realmID.empty()) co_return util::Fail(util::Error::New("realmid cannot be empty"));
  auto usage = models::NewBandwidthUsage();
  BandwidthCondition cond = bandwidthCondition(start, end);
  std::vector<std::optional<std::string>> params;
  params.emplace_back(std::move(realmID));
  // Appended after the realm, in the order in which the condition numbers them.
  for (util::Instant t : cond.params) params.emplace_back(PgTimestamp(t));

  auto rows = co_await pool_->Query(bandwidthStatement(cond.text), std::move(params));
  // The pool reads the whole answer before it returns, so a stream that breaks off part-way
  // fails the query here: partial sums are never answered as a result.
  if (!rows) co_return util::Fail(util::Error::Wrap(rows.error(), "query bandwidth usage"));
  for (auto& row : rows->rows) {
    if (row.size() < 2 || !row[0]) co_return util::Fail(ScanError("pool id is NULL"));
    if (!row[1]) co_return util::Fail(ScanError("consumed sum is NULL"));
    const std::string& text = *row[1];
    int64_t sum = 0;
    // from_chars stops at the first character it can't use, so the end pointer is compared below:
    // "12.5" parses as 12 but is refused because ".5" remains.
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), sum);
    if (ec == std::errc::result_out_of_range) {
      co_return util::Fail(
          ScanError("consumed sum " + text + " is out of the signed 64-bit range"));
    }
    if (ec != std::errc() || p != text.data() + text.size()) {
      co_return util::Fail(ScanError("consumed sum " + text + " is not a whole number"));
    }
    // Both additions are checked before either result is stored, so the total and the pool's entry
    // advance together. Rows with the same pool id add up.
    int64_t total = 0, pool = 0;
    int64_t& entry = usage.Pools[*row[0]];
    if (__builtin_add_overflow(usage.Total, sum, &total) ||
        __builtin_add_overflow(entry, sum, &pool)) {
      co_return util::Fail(ScanError("consumed sums overflow the signed 64-bit range"));
    }
    usage.Total = total;
    entry = pool;
  }
  co_return usage;
}

BandwidthCondition bandwidthCondition(std::optional<util::Instant> start,
                                      std::optional<util::Instant> end) {
  if (start && end) return {kStartEndCondition, {*start, *end}};
  if (start) return {kStartCondition, {*start}};
  if (end) return {kEndCondition, {*end}};
  // No bounds give an empty condition and no parameters; the statement then runs without a WHERE
  // on the time.
  return {};
}

std::string bandwidthStatement(std::string_view condition) {
  std::string sql;
  sql.reserve(kStatementHead.size() + condition.size() + kStatementTail.size());
  sql.append(kStatementHead).append(condition).append(kStatementTail);
  return sql;
}

std::string PgTimestamp(util::Instant t) {
  const int64_t secs = t.time_since_epoch().count();
  int64_t days = secs / 86400, rem = secs % 86400;
  // Division truncates toward zero, so times before 1970 need a borrowed day: second -1 gives day
  // 0 and remainder -1, corrected to day -1 and 86399, which is 23:59:59 on 1969-12-31.
  if (rem < 0) rem += 86400, --days;
  int64_t year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(days, year, month, day);
  // Bounds beyond what the column can hold compare like the infinities: nothing lies beyond
  // them, and the server would refuse the literal.
  if (year > kPgMaxYear) return "infinity";
  if (year < kPgMinYear) return "-infinity";
  // Year 0 of the day count is 1 BC, so 1 - year gives the number to print: -4712 becomes 4713 BC.
  // The range checks above keep the year to six digits, well within the buffer.
  const bool bc = year <= 0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld+00:00%s",
                static_cast<long long>(bc ? 1 - year : year), month, day,
                static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                static_cast<long long>(rem % 60), bc ? " BC" : "");
  return buf;
}

}  // namespace tarn::store
