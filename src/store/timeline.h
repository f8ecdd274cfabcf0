#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/timeline.h"
#include "store/influx_query.h"
#include "util/time.h"
#include "util/zone.h"

namespace tarn::store {

/// Whose chunks a timeline report reads, and which of them.
struct TimelineScope {
  std::string objID;     // one object, or
  std::string realmID;   // every object of a realm (objID empty)
  std::string stream;    // the "stream" tag text exactly; empty: every stream
  std::string location;  // empty: every location
};

/// How the summary asks InfluxDB, for a range [start, end) at `now`, in two requests sent at the
/// same time, of about equal cost:
/// - `aggregates`: per stretch of constant offset of the zone, count("size") and sum("size")
///   grouped by time(width, alignment) so that buckets begin at the zone's local days or hours,
///   and by "objid", "stream" and "location";
/// - `details`: the field types; per stretch the same grouping of sum("length") over the points
///   whose size is not 0; every point from the horizon on ("tail"), where a chunk of size 0 still
///   counts and which the sums leave out;
/// - in both, the first third of the range in `aggregates` and the rest in `details`: the points
///   of size or length not positive ("exceptions"), whose sums are corrected one by one.
/// Every text but fixed words, formatted bounds and durations travels as a parameter.
struct SummaryPlan {
  struct Stretch {
    int64_t offset;  // the zone's offset over the stretch, seconds east of UTC
  };
  InfluxStatement aggregates;      // statements joined by ";"
  std::vector<Stretch> stretches;  // of the body, in order
  InfluxStatement details;
  bool exceptions = false;  // whether the requests hold exceptions statements
  bool tail = false;        // whether `details` holds the tail statement
};

/// The plan for `scope` over [start, end) (clamped to InfluxDB's times) in `zone` and
/// `interval` at `now`.
SummaryPlan summaryPlan(const TimelineScope& scope, util::Instant start, util::Instant end,
                        const util::Zone& zone, util::Interval interval,
                        std::chrono::system_clock::time_point now);

/// The statement that reads every point of [start, end) one by one, grouped by "objid", "stream"
/// and "location" (the summary's way when a field holds other than integers).
InfluxStatement chunksStatement(const TimelineScope& scope, util::Instant start, util::Instant end);

/// The first second at which a chunk of size 0 still counts at `now`: ceil(now - 60 s).
util::Instant zeroSizeHorizon(std::chrono::system_clock::time_point now);

}  // namespace tarn::store
