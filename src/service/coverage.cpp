#include "models/coverage.h"

#include <algorithm>
#include <chrono>

#include "service/responses.h"
#include "service/service.h"
#include "util/time.h"

namespace tarn::service {

namespace {

// Parses the two required time bounds; answers 400 naming the first one that is not a
// timestamp (an absent one included) and returns false.
bool requiredTimes(http::Context& c, const std::string& startText, const std::string& endText,
                   util::Instant& start, util::Instant& end) {
  auto s = util::ParseTimestampStr(startText);
  if (!s) {
    ErrorResponseParams(c, &s.error(), {"startTime"});
    return false;
  }
  auto e = util::ParseTimestampStr(endText);
  if (!e) {
    ErrorResponseParams(c, &e.error(), {"endTime"});
    return false;
  }
  start = *s;
  end = *e;
  return true;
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

Task<void> Service::getCoverage(http::Context& c) {
  const auth::Session* session = sessionFromContext(c);
  if (session == nullptr) {
    ErrorResponseAuth(c, Error::New("missing session"));
    co_return;
  }
  std::string objID = c.Query("obj");
  std::string startText = c.Query("startTime");
  std::string endText = c.Query("endTime");
  std::string streams = c.Query("streams");
  std::string location = c.Query("location");
  if (objID.empty()) {
    ErrorResponseParams(c, nullptr, {"objid"});
    co_return;
  }
  std::vector<std::string> streamList = models::ParseStreamList(streams);
  util::Instant start, end;
  if (!requiredTimes(c, startText, endText, start, end)) co_return;
  if (!location.empty() && !models::IsDefaultLocation(location)) {
    ErrorResponseParams(c, nullptr, {"location"});
    co_return;
  }
  if (!session->Internal) {
    Status allowed = co_await Store->Conf().CheckRealm(session->Realm, objID);
    if (!allowed) {
      ErrorResponseForbidden(c, allowed.error());
      co_return;
    }
  }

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

  // The jobs go straight into the working record as they are decoded; the list of jobs is never
  // held. The clock is read only for zero-size jobs, which are few.
  models::Coverage work = models::NewCoverage(objIDs);
  models::JobSink sink = [&work, &objID](const models::Job& job) {
    if (job.Stream < 0 || job.ObjID != objID) return;
    if (job.Size == 0 && models::ZeroSizeExpired(job.Timestamp, std::chrono::system_clock::now())) {
      return;
    }
    work.AddChunk(objID, job.Stream, job.Timestamp, job.Size < 0);
  };
  Status queried =
      co_await Store->Jobs().Coverage(objID, start, end, streamList, location, std::move(sink));
  if (!queried) {
    ErrorResponseDB(c, queried.error());
    co_return;
  }
  answer.Merge(&work);
  work = models::Coverage{};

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

Task<void> Service::getCoverageX(http::Context& c) {
  const auth::Session* session = sessionFromContext(c);
  if (session == nullptr) {
    ErrorResponseAuth(c, Error::New("missing session"));
    co_return;
  }
  std::string objID = c.Query("obj");
  std::string startText = c.Query("startTime");
  std::string endText = c.Query("endTime");
  std::string stream = c.Query("streamNumber");
  std::string location = c.Query("location");
  if (objID.empty()) {
    ErrorResponseParams(c, nullptr, {"objid"});
    co_return;
  }
  if (stream.empty()) stream = "-1";
  util::Instant start, end;
  if (!requiredTimes(c, startText, endText, start, end)) co_return;
  if (!location.empty() && !models::IsDefaultLocation(location)) {
    ErrorResponseParams(c, nullptr, {"location"});
    co_return;
  }
  if (!session->Internal) {
    Status allowed = co_await Store->Conf().CheckRealm(session->Realm, objID);
    if (!allowed) {
      ErrorResponseForbidden(c, allowed.error());
      co_return;
    }
  }

  // Any stream number other than "-1" is passed on as it is: the query then simply finds no
  // jobs for a number that no chunk carries.
  std::vector<std::string> streamList;
  if (stream != "-1") streamList.push_back(stream);
  models::CoverageX record = models::NewCoverageX(objID, stream, location);
  models::JobSink sink = [&record, &objID](const models::Job& job) {
    if (job.Stream < 0 || job.ObjID != objID) return;
    record.AddChunk(job.Stream, job.Location, job.Timestamp, job.Size);
  };
  Status queried =
      co_await Store->Jobs().Coverage(objID, start, end, streamList, location, std::move(sink));
  if (!queried) {
    ErrorResponseDB(c, queried.error());
    co_return;
  }
  record.Sort();
  CoverageOK(c, encodeAndDrop(std::move(record)));
}

}  // namespace tarn::service
