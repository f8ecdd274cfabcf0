#include "models/coverage.h"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <functional>
#include <optional>

#include "models/timeline.h"
#include "service/responses.h"
#include "service/service.h"
#include "util/text.h"
#include "util/time.h"

namespace tarn::service {

namespace {

// What both coverage reports are asked for, once the request passed their common checks.
struct CoverageRequest {
  std::string objID;
  util::Instant start, end;
  std::string location;  // empty: both locations
};

// Ranges from this length on are read by the spans report in two halves at the same time.
constexpr std::chrono::seconds kSplitSpansFrom{6 * 3600};

// Answers a parameter's 400 and returns false, or returns true: a report's own check.
using ParamCheck = std::function<bool(http::Context&)>;

// The checks the coverage reports share, in the order in which a request fails them: "obj",
// "startTime", "endTime", "location", the report's own `more` (if any), and the realm for callers
// that are not internal. Answers the first that fails and returns nothing.
Task<std::optional<CoverageRequest>> admitCoverage(http::Context& c, const store::Store& store,
                                                   const auth::Session& session,
                                                   ParamCheck more = nullptr) {
  CoverageRequest r;
  r.objID = c.Query("obj");
  r.location = c.Query("location");
  if (r.objID.empty()) {
    ErrorResponseParams(c, nullptr, {"objid"});
    co_return std::nullopt;
  }
  auto start = util::ParseTimestampStr(c.Query("startTime"));
  if (!start) {
    ErrorResponseParams(c, &start.error(), {"startTime"});
    co_return std::nullopt;
  }
  auto end = util::ParseTimestampStr(c.Query("endTime"));
  if (!end) {
    ErrorResponseParams(c, &end.error(), {"endTime"});
    co_return std::nullopt;
  }
  r.start = *start;
  r.end = *end;
  if (!r.location.empty() && !models::IsDefaultLocation(r.location)) {
    ErrorResponseParams(c, nullptr, {"location"});
    co_return std::nullopt;
  }
  if (more && !more(c)) co_return std::nullopt;
  if (!session.Internal) {
    util::Status allowed = co_await store.Conf().CheckRealm(session.Realm, r.objID);
    if (!allowed) {
      ErrorResponseForbidden(c, allowed.error());
      co_return std::nullopt;
    }
  }
  co_return r;
}

// Encodes the record, freeing each of its lists once written, and lets the rest go before the
// body is handed on, so the two never stay resident together in full.
template <class Record>
std::string encodeAndDrop(Record&& record) {
  std::string body;
  {
    Record gone = std::move(record);
    models::EncodeJSON(std::move(gone), body);
  }
  return body;
}

}  // namespace

Task<void> Service::getCoverage(http::Context& c, const auth::Session& session) {
  std::optional<CoverageRequest> admitted = co_await admitCoverage(c, *Store, session);
  if (!admitted) co_return;
  const auto& [objID, start, end, location] = *admitted;
  // Entries outside the known stream ids are dropped, never refused, so reading the list after
  // the checks answers nothing differently.
  std::vector<std::string> streamList = models::ParseStreamList(c.Query("streams"));

  // The retention comes from the last bucket of the list: the one the camera records into now.
  std::map<std::string, int64_t> retention;
  auto buckets = co_await Store->Conf().GetStorageBuckets(objID);
  if (!buckets) {
    ErrorResponseDB(c, buckets.error());
    co_return;
  }
  if (!buckets->empty()) {
    auto hours = models::ParseTTLHours(buckets->back().TTLHours);
    if (!hours) {
      ErrorResponseDB(c, hours.error());
      co_return;
    }
    retention[objID] = *hours;
  }
  std::vector<std::string> objIDs = {objID};
  models::Coverage answer = models::NewCoverage(objIDs);
  answer.TTLHours = std::move(retention);

  // The jobs go straight into the answer as they are decoded, in query order; the list of jobs
  // is never held and the lists are never sorted. The clock is read only for zero-size jobs,
  // which are few.
  models::CoverageAppender add(answer, objID);
  models::JobSink sink = [&add, &objID](const models::Job& job) {
    if (job.Stream < 0 || !util::SameText(job.ObjID, objID)) return;
    if (job.Size == 0 && models::ZeroSizeExpired(job.Timestamp, std::chrono::system_clock::now())) {
      return;
    }
    add.Add(job.Stream, job.Timestamp, job.Size < 0);
  };
  util::Status queried =
      co_await Store->Jobs().Coverage(objID, start, end, streamList, location, std::move(sink));
  if (!queried) {
    ErrorResponseDB(c, queried.error());
    co_return;
  }

  // The standard streams always get their lists, unless the caller named other streams only.
  for (std::string_view s : models::StreamIDsStr) {
    if (!streamList.empty() &&
        std::find(streamList.begin(), streamList.end(), s) == streamList.end()) {
      continue;
    }
    answer.Coverage[objID].try_emplace(std::string(s));
    answer.Partial[objID].try_emplace(std::string(s));
  }
  CoverageOK(c, encodeAndDrop(std::move(answer)));
}

Task<void> Service::getCoverageX(http::Context& c, const auth::Session& session) {
  std::optional<CoverageRequest> admitted = co_await admitCoverage(c, *Store, session);
  if (!admitted) co_return;
  const auto& [objID, start, end, location] = *admitted;
  // Any stream number other than "-1" is passed on as it is: the query then simply finds no
  // jobs for a number that no chunk carries.
  const std::string stream = models::StreamNumber(c.Query("streamNumber"));
  const std::vector<std::string> streamList = models::StreamNumberList(stream);
  models::CoverageX record = models::NewCoverageX(objID, stream, location);
  models::CoverageXAppender add(record);
  models::JobSink sink = [&add, &objID](const models::Job& job) {
    if (job.Stream < 0 || !util::SameText(job.ObjID, objID)) return;
    add.Add(job.Stream, job.Location, job.Timestamp, job.Size);
  };
  util::Status queried =
      co_await Store->Jobs().Coverage(objID, start, end, streamList, location, std::move(sink));
  if (!queried) {
    ErrorResponseDB(c, queried.error());
    co_return;
  }
  record.Sort();
  CoverageOK(c, encodeAndDrop(std::move(record)));
}

Task<void> Service::getSpans(http::Context& c, const auth::Session& session) {
  std::optional<int64_t> gap;
  ParamCheck readGap = [&gap](http::Context& c) {
    gap = models::ParseGap(c.Query("gap"));
    if (!gap) ErrorResponseParams(c, nullptr, {"gap"});
    return gap.has_value();
  };
  std::optional<CoverageRequest> admitted =
      co_await admitCoverage(c, *Store, session, std::move(readGap));
  if (!admitted) co_return;
  const auto& [objID, start, end, location] = *admitted;
  const std::string stream = models::StreamNumber(c.Query("streamNumber"));
  const std::vector<std::string> streamList = models::StreamNumberList(stream);

  // The range is read in two halves at the same time (InfluxDB answers each with a core of its
  // own), and the spans of the second continue those of the first. In each half the chunks
  // arrive in order of start across all streams and locations.
  const auto now = std::chrono::system_clock::now();
  auto readSpans = [&](util::Instant from, util::Instant to,
                       models::SpanSet& into) -> Task<util::Status> {
    models::JobSink sink = [&into, &objID, now](const models::Job& job) {
      if (job.Stream < 0 || !util::SameText(job.ObjID, objID)) return;
      if (!models::Counted(job.Timestamp, job.Size, now)) return;
      into.Add(job.Stream, job.Location, job.Timestamp, job.Length, job.Size);
    };
    co_return co_await Store->Jobs().Coverage(objID, from, to, streamList, location,
                                              std::move(sink));
  };
  models::SpanSet first(*gap), second(*gap);
  util::Status queried;
  if (store::influxBound(end) - store::influxBound(start) < kSplitSpansFrom) {
    queried = co_await readSpans(start, end, first);
  } else {
    using namespace boost::asio::experimental::awaitable_operators;
    // The middle of the times InfluxDB can hold, so that a far-off bound halves nothing empty.
    const util::Instant from = store::influxBound(start), to = store::influxBound(end);
    const util::Instant middle = from + (to - from) / 2;
    std::tuple<util::Status, util::Status> halves =
        co_await (readSpans(start, middle, first) && readSpans(middle, end, second));
    queried = std::get<0>(halves) ? std::move(std::get<1>(halves)) : std::move(std::get<0>(halves));
    first.Append(std::move(second));
  }
  if (!queried) {
    ErrorResponseDB(c, queried.error());
    co_return;
  }
  models::Spans record = models::NewSpans(objID, stream, location);
  first.MoveInto(record);
  CoverageOK(c, encodeAndDrop(std::move(record)));
}

}  // namespace tarn::service
