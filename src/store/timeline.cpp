#include "store/timeline.h"

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <optional>

#include "store/jobs.h"
#include "util/text.h"

namespace tarn::store {

namespace {

namespace asio = boost::asio;

constexpr int64_t kNano = 1'000'000'000;
// The first whole second InfluxDB can hold (see influxBound).
constexpr int64_t kEarliestSecond = -9223372036;

// The conditions every timeline statement shares: the bounds, the object or realm, the stream
// and the location; the texts as parameters.
std::string scopeCondition(const TimelineScope& scope, util::Instant start, util::Instant end,
                           InfluxParams& params) {
  std::string out = "time >= '" + util::FormatRFC3339(start) + "' AND time < '" +
                    util::FormatRFC3339(end) + "' AND ";
  if (!scope.objID.empty()) {
    out += "\"objid\" = $objid";
    params.emplace("objid", scope.objID);
  } else {
    out += "\"realmid\" = $realmid";
    params.emplace("realmid", scope.realmID);
  }
  if (!scope.stream.empty()) {
    out += " AND \"stream\" = $stream";
    params.emplace("stream", scope.stream);
  }
  if (!scope.location.empty()) {
    out += " AND \"location\" = $location";
    params.emplace("location", scope.location);
  }
  return out;
}

constexpr std::string_view kByChunkKeys = " GROUP BY \"objid\", \"stream\", \"location\"";

void appendStatement(InfluxStatement& to, const std::string& text) {
  if (!to.text.empty()) to.text += "; ";
  to.text += text;
}

// Where a series of a timeline answer belongs: its object, stream number and location, read from
// the series' tags as the job decoder reads the columns of the same names. `counted` is false for
// a negative stream and for a point without an object.
struct Group {
  std::string objID;
  int64_t stream = 0;
  std::string location;
  bool counted = false;
};

Group groupOf(const SeriesHead& series) {
  Group g;
  std::string_view stream;
  for (const auto& [key, value] : series.tags) {
    if (key == "objid") g.objID.assign(value);
    if (key == "location") g.location.assign(value);
    if (key == "stream") stream = value;
  }
  // A text that is no decimal integer reads 0, beyond the range the nearest limit.
  util::ParseDecimalInt64(stream, /*allowPlus=*/true, g.stream);
  g.counted = g.stream >= 0 && !g.objID.empty();
  return g;
}

// Positions of named columns in a series; absent ones are npos.
template <std::size_t N>
std::array<std::size_t, N> columnsOf(const SeriesHead& series,
                                     const std::array<std::string_view, N>& names) {
  std::array<std::size_t, N> at;
  at.fill(std::string_view::npos);
  for (std::size_t i = 0; i < series.columns.size(); ++i) {
    for (std::size_t n = 0; n < N; ++n) {
      if (series.columns[i] == names[n]) at[n] = i;
    }
  }
  return at;
}

const Cell* cellAt(std::span<const Cell> cells, std::size_t position) {
  return position < cells.size() ? &cells[position] : nullptr;
}

int64_t intAt(std::span<const Cell> cells, std::size_t position) {
  const Cell* cell = cellAt(cells, position);
  return cell != nullptr ? parseInt(*cell) : 0;
}

// The time cell of an answer asked for with epoch=ns, in Unix seconds.
int64_t secondsAt(std::span<const Cell> cells, std::size_t position) {
  return util::FloorSeconds(intAt(cells, position));
}

// Reads what the summary's statements answer, each series told by its columns (a series says
// which statement it answers in whatever document of a chunked answer it arrives):
// - "count <offset>" and "bytes": count("size") and sum("size") per bucket of a stretch whose
//   offset the name gives;
// - "seconds <offset>": sum("length") of the points with a size other than 0, likewise;
// - "fieldKey" and "fieldType": the field types;
// - "exception_length" and "exception_size": points of size or length not positive, whose
//   sums are replaced by what they count;
// - anything else: chunks read one by one, each added by what it counts.
class SummaryVisitor : public AnswerVisitor {
 public:
  SummaryVisitor(const util::Zone& zone, util::Interval interval,
                 std::chrono::system_clock::time_point now)
      : zone_(zone), interval_(interval), now_(now) {}

  /// Whether "size" or "length" holds other than integers somewhere in the measurement: the
  /// sums then do not count as the reports read the points.
  bool OtherTypes() const { return otherTypes_; }
  models::BucketCounts& Counts() { return counts_; }

  util::Status Series(const SeriesHead& series) override {
    group_ = groupOf(series);
    at_ = columnsOf(series, kNames);
    for (std::size_t i = 0; i < series.columns.size(); ++i) {
      for (Kind kind : {Kind::kCounts, Kind::kSeconds}) {
        std::string_view name = series.columns[i];
        const std::string_view prefix = kind == Kind::kCounts ? "count " : "seconds ";
        if (!name.starts_with(prefix)) continue;
        name.remove_prefix(prefix.size());
        if (util::ParseDecimalInt64(name, /*allowPlus=*/false, offset_) != util::DecimalInt::kOk) {
          return util::Fail(util::Error::New("summary: a sum column without its offset"));
        }
        kind_ = kind;
        sum_ = i;
        return {};
      }
    }
    if (at_[kFieldKey] != std::string_view::npos) {
      kind_ = Kind::kFieldKeys;
    } else if (at_[kExceptionSize] != std::string_view::npos) {
      kind_ = Kind::kExceptions;
      at_[kLength] = at_[kExceptionLength];
      at_[kSize] = at_[kExceptionSize];
    } else {
      kind_ = Kind::kChunks;
    }
    return {};
  }

  util::Status Row(std::span<const Cell> cells) override {
    if (kind_ == Kind::kFieldKeys) {
      const Cell* key = cellAt(cells, at_[kFieldKey]);
      const Cell* type = cellAt(cells, at_[kFieldType]);
      if (key != nullptr && (key->text == "size" || key->text == "length") &&
          (type == nullptr || type->text != "integer")) {
        otherTypes_ = true;
      }
      return {};
    }
    if (!group_.counted) return {};
    const int64_t t = secondsAt(cells, at_[kTime]);
    switch (kind_) {
      case Kind::kCounts:
        add(zone_.BucketStart(t, offset_, interval_),
            {.Chunks = intAt(cells, sum_), .Bytes = intAt(cells, at_[kBytes])});
        return {};
      case Kind::kSeconds:
        add(zone_.BucketStart(t, offset_, interval_), {.Seconds = intAt(cells, sum_)});
        return {};
      default:
        break;
    }
    const Cell* sizeCell = cellAt(cells, at_[kSize]);
    const bool hasSize = sizeCell != nullptr && sizeCell->kind != Cell::Kind::kNull;
    const int64_t length = intAt(cells, at_[kLength]);
    const int64_t size = intAt(cells, at_[kSize]);
    models::Bucket delta;
    if (models::Counted(t, size, now_)) delta = models::ChunkCounts(length, size);
    if (kind_ == Kind::kExceptions) {
      // Take away what the sums took in: count("size") and sum("size") every point with a
      // size, sum("length") those whose size is not 0.
      delta.Chunks -= hasSize ? 1 : 0;
      delta.Bytes -= size;
      delta.Seconds -= hasSize && size != 0 ? length : 0;
    }
    add(zone_.BucketStart(t, interval_), delta);
    return {};
  }

 private:
  enum class Kind { kCounts, kSeconds, kFieldKeys, kExceptions, kChunks };
  enum Column : std::size_t {
    kTime,
    kLength,
    kSize,
    kBytes,
    kFieldKey,
    kFieldType,
    kExceptionLength,
    kExceptionSize,
    kColumns
  };
  static constexpr std::array<std::string_view, kColumns> kNames = {
      "time",      "length",           "size",          "bytes", "fieldKey",
      "fieldType", "exception_length", "exception_size"};

  void add(int64_t bucket, const models::Bucket& delta) {
    counts_.Add({group_.objID, group_.stream, group_.location, bucket}, delta);
  }

  const util::Zone& zone_;
  util::Interval interval_;
  std::chrono::system_clock::time_point now_;
  models::BucketCounts counts_;
  Kind kind_ = Kind::kChunks;
  Group group_;
  int64_t offset_ = 0;
  std::size_t sum_ = 0;
  std::array<std::size_t, kColumns> at_{};
  bool otherTypes_ = false;
};

db::QueryForm timelineForm() {
  db::QueryForm form;
  form.epoch = "ns";
  form.chunkSize = 10000;
  return form;
}

}  // namespace

util::Instant zeroSizeHorizon(std::chrono::system_clock::time_point now) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() -
      60 * kNano;
  // ceil(ns / 1e9)
  const int64_t seconds = util::FloorSeconds(ns) + (ns % kNano != 0 ? 1 : 0);
  return util::Instant(std::chrono::seconds(seconds));
}

InfluxStatement chunksStatement(const TimelineScope& scope, util::Instant start,
                                util::Instant end) {
  InfluxStatement out;
  out.text = "SELECT *::field FROM \"jobs\" WHERE " +
             scopeCondition(scope, influxBound(start), influxBound(end), out.params) +
             std::string(kByChunkKeys);
  return out;
}

SummaryPlan summaryPlan(const TimelineScope& scope, util::Instant start, util::Instant end,
                        const util::Zone& zone, util::Interval interval,
                        std::chrono::system_clock::time_point now) {
  SummaryPlan plan;
  start = influxBound(start);
  end = influxBound(end);
  const util::Instant horizon = std::clamp(zeroSizeHorizon(now), start, std::max(start, end));
  const int64_t width = interval == util::Interval::kDay ? 86400 : 3600;
  const std::string groups = ", \"objid\", \"stream\", \"location\" fill(none)";
  appendStatement(plan.details, "SHOW FIELD KEYS FROM \"jobs\"");

  // The body: before the horizon every chunk of size 0 is too old to count. Per stretch of
  // constant offset, buckets begin where the local clock shows a whole day or hour: at t with
  // (t + offset) % width == 0.
  auto sums = [&](int64_t from, int64_t to, int64_t offset, bool byTime) {
    InfluxStatement counts, seconds;
    const std::string where =
        scopeCondition(scope, util::Instant(std::chrono::seconds(from)),
                       util::Instant(std::chrono::seconds(to)), counts.params);
    const int64_t alignment = ((-offset) % width + width) % width;
    const std::string by = byTime ? " GROUP BY time(" + std::to_string(width) + "s, " +
                                        std::to_string(alignment) + "s)" + groups
                                  : std::string(kByChunkKeys);
    const std::string name = " " + std::to_string(offset) + "\"";
    appendStatement(plan.aggregates, "SELECT count(\"size\") AS \"count" + name +
                                         ", sum(\"size\") AS \"bytes\" FROM \"jobs\" WHERE " +
                                         where + by);
    appendStatement(plan.details, "SELECT sum(\"length\") AS \"seconds" + name +
                                      " FROM \"jobs\" WHERE " + where + " AND \"size\" != 0" + by);
    plan.aggregates.params.insert(counts.params.begin(), counts.params.end());
    plan.details.params.insert(counts.params.begin(), counts.params.end());
  };
  for (const util::Zone::Stretch& s :
       zone.Stretches(start.time_since_epoch().count(), horizon.time_since_epoch().count())) {
    plan.stretches.push_back({s.offset});
    int64_t from = s.from;
    // InfluxDB writes 0 as the time of a bucket that begins before the earliest time it holds;
    // such a bucket is asked for alone, without grouping by time, and answers with its lower
    // bound.
    const int64_t first = from - (((from + s.offset) % width) + width) % width;
    if (first < kEarliestSecond) {
      const int64_t next = std::min(s.to, first + width);
      sums(from, next, s.offset, /*byTime=*/false);
      from = next;
    }
    if (from < s.to) sums(from, s.to, s.offset, /*byTime=*/true);
  }

  if (start < horizon) {
    // The exceptions take about as long as the counts and sizes, the lengths about two thirds of
    // that: a third of their range goes with the counts and the rest with the lengths, so that
    // the two requests take about as long.
    plan.exceptions = true;
    const util::Instant middle = start + (horizon - start) / 3;
    auto exceptions = [&](util::Instant from, util::Instant to, InfluxStatement& into) {
      if (from >= to) return;
      appendStatement(into,
                      "SELECT \"length\" AS \"exception_length\", \"size\" AS \"exception_size\" "
                      "FROM \"jobs\" WHERE " +
                          scopeCondition(scope, from, to, into.params) +
                          " AND (\"size\" <= 0 OR \"length\" <= 0)" + std::string(kByChunkKeys));
    };
    exceptions(start, middle, plan.aggregates);
    exceptions(middle, horizon, plan.details);
  }
  if (horizon < end) {
    plan.tail = true;
    InfluxStatement tail = chunksStatement(scope, horizon, end);
    appendStatement(plan.details, tail.text);
    plan.details.params.insert(tail.params.begin(), tail.params.end());
  }
  return plan;
}

Task<util::Result<models::BucketCounts>> Jobs::Summary(
    TimelineScope scope, util::Instant start, util::Instant end, util::Zone zone,
    util::Interval interval, std::chrono::system_clock::time_point now) const {
  using namespace asio::experimental::awaitable_operators;
  if (end <= start) co_return models::BucketCounts{};
  const SummaryPlan plan = summaryPlan(scope, start, end, zone, interval, now);

  // The two requests run at the same time: InfluxDB answers each with a core of its own.
  SummaryVisitor aggregates(zone, interval, now), details(zone, interval, now);
  util::Status summed = util::Status{};
  util::Status detailed = util::Status{};
  if (plan.aggregates.text.empty()) {
    detailed = co_await runStatement(plan.details, details, timelineForm());
  } else {
    std::tuple<util::Status, util::Status> both =
        co_await (runStatement(plan.aggregates, aggregates, timelineForm()) &&
                  runStatement(plan.details, details, timelineForm()));
    summed = std::move(std::get<0>(both));
    detailed = std::move(std::get<1>(both));
  }
  if (!summed) co_return util::Fail(summed.error());
  if (!detailed) co_return util::Fail(detailed.error());
  if (!details.OtherTypes()) {
    details.Counts().AddAll(std::move(aggregates.Counts()));
    co_return std::move(details.Counts());
  }

  // A shard holds sizes or lengths of another type: count the chunks one by one, as the reports
  // read them.
  SummaryVisitor chunks(zone, interval, now);
  util::Status read =
      co_await runStatement(chunksStatement(scope, start, end), chunks, timelineForm());
  if (!read) co_return util::Fail(read.error());
  co_return std::move(chunks.Counts());
}

}  // namespace tarn::store
