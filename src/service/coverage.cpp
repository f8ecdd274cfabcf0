#include "models/coverage.h"

#include <algorithm>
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

// Encodes the record and lets it go before the body is handed on, so the two never stay
// resident together longer than the encoding takes.
template <class Record>
std::string encodeAndDrop(Record&& record) {
  std::string body;
  {
    Record gone = std::move(record);
    models::EncodeJSON(gone, body);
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
  // A "streamNumber" is never refused; empty stands for all streams.
  std::string stream = c.Query("streamNumber");
  if (stream.empty()) stream = "-1";

  // Any stream number other than "-1" is passed on as it is: the query then simply finds no
  // jobs for a number that no chunk carries.
  std::vector<std::string> streamList;
  if (stream != "-1") streamList.push_back(stream);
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
  // The stream is read as the extended coverage report reads it.
  std::string stream = c.Query("streamNumber");
  if (stream.empty()) stream = "-1";
  std::vector<std::string> streamList;
  if (stream != "-1") streamList.push_back(stream);

  // The chunks arrive in order of start across all streams and locations; each pair merges its
  // own. A report has a handful of pairs, found by a short search.
  struct Pair {
    int64_t stream;
    std::string location;
    models::SpanMerger spans;
  };
  std::vector<Pair> pairs;
  const auto now = std::chrono::system_clock::now();
  models::JobSink sink = [&](const models::Job& job) {
    if (job.Stream < 0 || !util::SameText(job.ObjID, objID)) return;
    if (!models::Counted(job.Timestamp, job.Size, now)) return;
    auto pair = std::find_if(pairs.begin(), pairs.end(), [&](const Pair& p) {
      return p.stream == job.Stream && p.location == job.Location;
    });
    if (pair == pairs.end()) {
      pairs.push_back({job.Stream, job.Location, models::SpanMerger(*gap)});
      pair = std::prev(pairs.end());
    }
    pair->spans.Add(job.Timestamp, job.Length, job.Size);
  };
  util::Status queried =
      co_await Store->Jobs().Coverage(objID, start, end, streamList, location, std::move(sink));
  if (!queried) {
    ErrorResponseDB(c, queried.error());
    co_return;
  }
  models::Spans record = models::NewSpans(objID, stream, location);
  for (Pair& p : pairs) record.Streams[std::to_string(p.stream)][p.location] = p.spans.Take();
  CoverageOK(c, encodeAndDrop(std::move(record)));
}

}  // namespace tarn::service
