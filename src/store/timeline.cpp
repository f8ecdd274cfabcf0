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

// Reads the aggregates: rows of (bucket time, count, sum of sizes, sum of lengths), each added to
// its bucket as it is.
class AggregateVisitor : public AnswerVisitor {
 public:
  AggregateVisitor(const util::Zone& zone, util::Interval interval, models::BucketCounts& counts)
      : zone_(zone), interval_(interval), counts_(counts) {}

  util::Status Series(const SeriesHead& series) override {
    group_ = groupOf(series);
    at_ = columnsOf(series, kNames);
    // The count's column names the offset of its stretch: a series says which statement it
    // answers in whatever document of the answer it arrives.
    for (std::size_t i = 0; i < series.columns.size(); ++i) {
      std::string_view name = series.columns[i];
      if (!name.starts_with(kCountPrefix)) continue;
      name.remove_prefix(kCountPrefix.size());
      if (util::ParseDecimalInt64(name, /*allowPlus=*/false, offset_) != util::DecimalInt::kOk) {
        break;
      }
      at_[1] = i;
      return {};
    }
    return util::Fail(util::Error::New("summary: a series without its count column"));
  }

  util::Status Row(std::span<const Cell> cells) override {
    if (!group_.counted) return {};
    const int64_t t = secondsAt(cells, at_[0]);
    counts_.Add(
        {group_.objID, group_.stream, group_.location, zone_.BucketStart(t, offset_, interval_)},
        models::Bucket{.Chunks = intAt(cells, at_[1]),
                       .Seconds = intAt(cells, at_[3]),
                       .Bytes = intAt(cells, at_[2])});
    return {};
  }

 private:
  static constexpr std::array<std::string_view, 4> kNames = {"time", "", "bytes", "seconds"};
  static constexpr std::string_view kCountPrefix = "count ";
  const util::Zone& zone_;
  util::Interval interval_;
  models::BucketCounts& counts_;
  Group group_;
  int64_t offset_ = 0;
  std::array<std::size_t, 4> at_{};
};

// Reads the second request: the field types, the exceptions (whose aggregated counts it
// replaces by what they truly count) and the chunks read one by one (the tail, or every chunk).
class DetailVisitor : public AnswerVisitor {
 public:
  enum class Kind { kFieldKeys, kExceptions, kChunks };

  DetailVisitor(const util::Zone& zone, util::Interval interval,
                std::chrono::system_clock::time_point now, models::BucketCounts& counts)
      : zone_(zone), interval_(interval), now_(now), counts_(counts) {}

  /// Whether "size" or "length" holds other than integers somewhere in the measurement: the
  /// aggregates then do not count as the reports read the points.
  bool OtherTypes() const { return otherTypes_; }

  util::Status Series(const SeriesHead& series) override {
    // Each statement's columns tell it from the others.
    group_ = groupOf(series);
    at_ = columnsOf(series, kNames);
    if (at_[3] != std::string_view::npos) {
      kind_ = Kind::kFieldKeys;
    } else if (at_[5] != std::string_view::npos) {
      kind_ = Kind::kExceptions;
      at_[1] = at_[5];
      at_[2] = at_[6];
    } else {
      kind_ = Kind::kChunks;
    }
    return {};
  }

  util::Status Row(std::span<const Cell> cells) override {
    switch (kind_) {
      case Kind::kFieldKeys: {
        const Cell* key = cellAt(cells, at_[3]);
        const Cell* type = cellAt(cells, at_[4]);
        if (key != nullptr && (key->text == "size" || key->text == "length") &&
            (type == nullptr || type->text != "integer")) {
          otherTypes_ = true;
        }
        return {};
      }
      case Kind::kExceptions:
      case Kind::kChunks:
        break;
    }
    if (!group_.counted) return {};
    const int64_t start = secondsAt(cells, at_[0]);
    const Cell* sizeCell = cellAt(cells, at_[2]);
    const int64_t length = intAt(cells, at_[1]);
    const int64_t size = intAt(cells, at_[2]);
    models::Bucket delta;
    if (models::Counted(start, size, now_)) delta = models::ChunkCounts(length, size);
    if (kind_ == Kind::kExceptions) {
      // What the aggregates counted for the point: count("size") counts a point with a size.
      const bool hadSize = sizeCell != nullptr && sizeCell->kind != Cell::Kind::kNull;
      delta.Chunks -= hadSize ? 1 : 0;
      delta.Seconds -= length;
      delta.Bytes -= size;
    }
    counts_.Add({group_.objID, group_.stream, group_.location, zone_.BucketStart(start, interval_)},
                delta);
    return {};
  }

 private:
  static constexpr std::array<std::string_view, 7> kNames = {
      "time", "length", "size", "fieldKey", "fieldType", "exception_length", "exception_size"};
  const util::Zone& zone_;
  util::Interval interval_;
  std::chrono::system_clock::time_point now_;
  models::BucketCounts& counts_;
  Kind kind_ = Kind::kChunks;
  Group group_;
  std::array<std::size_t, 7> at_{};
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

  // The body: before the horizon every chunk of size 0 is too old to count, so the sums hold
  // exactly the chunks that count once the exceptions are corrected.
  for (const util::Zone::Stretch& s :
       zone.Stretches(start.time_since_epoch().count(), horizon.time_since_epoch().count())) {
    // Buckets begin where the local clock shows a whole day or hour: at t with
    // (t + offset) % width == 0.
    const int64_t alignment = ((-s.offset) % width + width) % width;
    InfluxStatement one;
    one.text =
        "SELECT count(\"size\") AS \"count " + std::to_string(s.offset) +
        "\", sum(\"size\") AS \"bytes\", sum(\"length\") AS \"seconds\" FROM \"jobs\" WHERE " +
        scopeCondition(scope, util::Instant(std::chrono::seconds(s.from)),
                       util::Instant(std::chrono::seconds(s.to)), one.params) +
        " GROUP BY time(" + std::to_string(width) + "s, " + std::to_string(alignment) +
        "s), \"objid\", \"stream\", \"location\" fill(none)";
    appendStatement(plan.aggregates, one.text);
    plan.aggregates.params.insert(one.params.begin(), one.params.end());
    plan.stretches.push_back({s.offset});
  }

  appendStatement(plan.details, "SHOW FIELD KEYS FROM \"jobs\"");
  if (start < horizon) {
    plan.exceptions = true;
    appendStatement(plan.details,
                    "SELECT \"length\" AS \"exception_length\", \"size\" AS \"exception_size\" "
                    "FROM \"jobs\" WHERE " +
                        scopeCondition(scope, start, horizon, plan.details.params) +
                        " AND (\"size\" <= 0 OR \"length\" <= 0)" + std::string(kByChunkKeys));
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
  models::BucketCounts counts;
  if (end <= start) co_return counts;
  const SummaryPlan plan = summaryPlan(scope, start, end, zone, interval, now);

  AggregateVisitor aggregates(zone, interval, counts);
  DetailVisitor details(zone, interval, now, counts);
  // The two requests run at the same time: InfluxDB answers each with a core of its own.
  util::Status summed = util::Status{};
  util::Status detailed = util::Status{};
  if (plan.stretches.empty()) {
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
  if (!details.OtherTypes()) co_return counts;

  // A shard holds sizes or lengths of another type: count the chunks one by one, as the reports
  // read them.
  models::BucketCounts exact;
  DetailVisitor chunks(zone, interval, now, exact);
  util::Status read =
      co_await runStatement(chunksStatement(scope, start, end), chunks, timelineForm());
  if (!read) co_return util::Fail(read.error());
  co_return exact;
}

}  // namespace tarn::store
