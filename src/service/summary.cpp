/*
 * Answers a summary request in three stages: it reads the query into a scope, a time range, an
 * interval and a zone, then checks the caller's right to the object or realm, then has the store
 * count and encodes the result. A step that fails sends its own answer and ends the coroutine, so
 * the store counts only for parameters and callers that passed.
 */
#include <chrono>
#include <optional>

#include "models/coverage.h"
#include "models/timeline.h"
#include "service/responses.h"
#include "service/service.h"
#include "store/timeline.h"
#include "util/time.h"
#include "util/zone.h"

namespace tarn::service {

Task<void> Service::getSummary(http::Context& c, const auth::Session& session) {
  store::TimelineScope scope;
  scope.objID = c.Query("obj");
  scope.realmID = c.Query("realmId");
  // Equal when both are missing or both are given, so exactly one of the two passes.
  if (scope.objID.empty() == scope.realmID.empty()) {
    ErrorResponseParams(c, nullptr, {"obj", "realmId"});
    co_return;
  }
  auto start = util::ParseTimestampStr(c.Query("startTime"));
  if (!start) {
    ErrorResponseParams(c, &start.error(), {"startTime"});
    co_return;
  }
  auto end = util::ParseTimestampStr(c.Query("endTime"));
  if (!end) {
    ErrorResponseParams(c, &end.error(), {"endTime"});
    co_return;
  }
  std::string intervalText = c.Query("interval");
  std::optional<util::Interval> interval = models::ParseInterval(intervalText);
  if (!interval) {
    ErrorResponseParams(c, nullptr, {"interval"});
    co_return;
  }
  std::string tz = c.Query("tz");
  // The default is also what the answer reports as its time zone.
  if (tz.empty()) tz = "UTC";
  auto zone = util::Zone::Load(tz);
  if (!zone) {
    ErrorResponseParams(c, &zone.error(), {"tz"});
    co_return;
  }
  // The stream is read as the extended coverage report reads it; the scope holds none for all.
  const std::vector<std::string> streams =
      models::StreamNumberList(models::StreamNumber(c.Query("streamNumber")));
  if (!streams.empty()) scope.stream = streams.front();
  scope.location = c.Query("location");
  if (!scope.location.empty() && !models::IsDefaultLocation(scope.location)) {
    ErrorResponseParams(c, nullptr, {"location"});
    co_return;
  }
  // When this returns true the 403 is already sent. An object's realm is not in the request, so
  // the object case below has to ask the store.
  if (!scope.realmID.empty() && refuseForeignRealm(c, session, scope.realmID)) co_return;
  if (!scope.objID.empty() && !session.Internal) {
    util::Status allowed = co_await Store->Conf().CheckRealm(session.Realm, scope.objID);
    if (!allowed) {
      ErrorResponseForbidden(c, allowed.error());
      co_return;
    }
  }

  auto counts = co_await Store->Jobs().Summary(scope, *start, *end, *zone, *interval,
                                               std::chrono::system_clock::now());
  if (!counts) {
    ErrorResponseDB(c, counts.error());
    co_return;
  }
  models::Summary record;
  // Written from the parsed value and not from the query's text.
  record.Interval = *interval == util::Interval::kDay ? "1d" : "1h";
  record.TZ = tz;
  counts->MoveInto(record.Objects);
  std::string body;
  models::EncodeJSON(record, body);
  CoverageOK(c, std::move(body));
}

}  // namespace tarn::service
