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

/// How the summary asks InfluxDB, for a range [start, end) at `now`:
/// - the aggregates, in one request: per stretch of constant offset of the zone, count("size"),
///   sum("size") and sum("length") grouped by time(width, offset) aligned with the zone's local
///   days or hours, and by "objid", "stream" and "location";
/// - beside it, in a second request sent at the same time: the field types; the points of size
///   or length not positive ("exceptions"), whose counts are corrected one by one; and every
///   point of the last 60 seconds ("tail"), where a chunk of size 0 still counts and which the
///   aggregates leave out.
/// Every text but fixed words, formatted bounds and durations travels as a parameter.
struct SummaryPlan {
  struct Stretch {
    int64_t offset;  // the zone's offset over the stretch, seconds east of UTC
  };
  InfluxStatement aggregates;      // one statement per stretch, joined by ";"
  std::vector<Stretch> stretches;  // in statement order
  InfluxStatement details;         // field keys; exceptions (if any body); tail (if any)
  bool exceptions = false;         // whether `details` holds the exceptions statement
  bool tail = false;               // whether `details` holds the tail statement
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
