#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/influx.h"
#include "models/job.h"
#include "models/timeline.h"
#include "models/usage.h"
#include "store/influx_query.h"
#include "store/timeline.h"
#include "util/async.h"
#include "util/error.h"
#include "util/time.h"
#include "util/zone.h"

namespace tarn::store {

/// The job-records view of the Store (InfluxDB measurement "jobs"). Holds only a reference to the
/// Database's InfluxDB handle, which Connect fills before requests are served, and the name of
/// the database it queries. The coroutines of its operations hold `this`: the view must outlive
/// every awaitable it returns, as the Store's own view does (the Store outlives every request).
/// Its operations may run on any number of coroutines at once.
class Jobs {
 public:
  Jobs(const std::shared_ptr<db::InfluxClient>& influx, std::string database)
      : influx_(influx), database_(std::move(database)) {}

  /// The job query: every job of `objID` with start <= time < end, only in `location` when it is
  /// not empty, only of `streams` when that list is not empty (ids of StreamIDStrMap only when
  /// it holds two or more). Each job is handed to `sink` in the answer's order, as it is
  /// decoded. On an error the jobs handed over so far are to be discarded by the caller; the
  /// error is that of influxQuery, unchanged, or one of decoding.
  Task<util::Status> Coverage(std::string objID, util::Instant start, util::Instant end,
                              std::vector<std::string> streams, std::string location,
                              models::JobSink sink) const;

  /// The storage usage of the object `objID` or, when it is empty, of the realm `realmID`
  /// (exactly one of the two may be given): the sum of the jobs' sizes with start <= time < end
  /// (a missing bound does not limit), of the stream `stream` only unless it is kAllStreams, in
  /// total and per "poolid" tag, in whole mebibytes. The error is that of influxQuery,
  /// unchanged, or one of the arguments or of the sums.
  Task<util::Result<models::Usage>> Usage(std::string objID, std::string realmID, int64_t stream,
                                          std::optional<util::Instant> start,
                                          std::optional<util::Instant> end) const;

  /// The calendar buckets of the summary report: the chunks of `scope` with start <= time < end
  /// that the coverage report counts at `now`, added up per object, stream, location and bucket
  /// of `zone`'s local days or hours. InfluxDB does the adding (see summaryPlan in
  /// store/timeline.h); the error is that of influxQuery, unchanged.
  Task<util::Result<models::BucketCounts>> Summary(TimelineScope scope, util::Instant start,
                                                   util::Instant end, util::Zone zone,
                                                   util::Interval interval,
                                                   std::chrono::system_clock::time_point now) const;

 private:
  /// Runs a statement against the job database through the shared InfluxDB client; fails in the
  /// context "execute influxdb query" while the client is not connected.
  Task<util::Status> runStatement(InfluxStatement statement, AnswerVisitor& visitor,
                                  db::QueryForm form) const;

  const std::shared_ptr<db::InfluxClient>& influx_;  // the Database's handle, filled by Connect
  const std::string database_;                       // the InfluxDB database of the job records
};

/// The stream number that stands for every stream.
inline constexpr int64_t kAllStreams = -1;

/// The statement of the usage query: sum("size") as "total" grouped by "poolid", the id as a
/// parameter ($objid, else $realmid), the bounds written from the instants, a single stream as
/// $stream. Fails when both ids are empty or both are given.
util::Result<InfluxStatement> usageStatement(std::string_view objID, std::string_view realmID,
                                             int64_t stream, std::optional<util::Instant> start,
                                             std::optional<util::Instant> end);

/// `t` moved into the range of times InfluxDB can hold, in whole seconds.
util::Instant influxBound(util::Instant t);

/// The statement of the job query. It selects every field of the points (so that exactly the
/// points a `SELECT *` finds are found, in the same order) and the tags the reports read,
/// "location" and "stream"; the other tags are left out, "objid" among them (every row has the
/// asked one, see JobDecoder). Only fixed texts, the formatted bounds and stream ids of the fixed
/// set "-1", "0", "1", "2", "10" are written into the text; the object id, the location and a
/// single stream id are parameters. Fails when a list of two or more streams holds an id outside
/// that set.
util::Result<InfluxStatement> jobsStatement(std::string_view objID, util::Instant start,
                                            util::Instant end,
                                            const std::vector<std::string>& streams,
                                            std::string_view location);

/// How the job query's answer is asked for: times as integer nanoseconds (exact, and far cheaper
/// for InfluxDB to write than RFC 3339 texts) in a chunked answer.
db::QueryForm jobsForm();

}  // namespace tarn::store
