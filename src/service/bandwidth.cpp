/*
 * Answers a realm's bandwidth total and per-pool figures for an optional time range. Parameters
 * are checked first, then the realm, and only then is the store queried.
 */
#include "service/responses.h"
#include "service/service.h"
#include "util/time.h"

namespace tarn::service {

Task<void> Service::getBandwidthUsage(http::Context& c, const auth::Session& session) {
  std::string from = c.Query("from");
  std::string to = c.Query("to");
  std::string realmID = c.Query("realmId");
  if (realmID.empty()) {
    ErrorResponseParams(c, nullptr, {"realmId"});
    co_return;
  }
  std::optional<util::Instant> start, end;
  // False means the error response is already written, so the handler just ends.
  if (!optionalTimestamp(c, from, "startTime", start)) co_return;
  if (!optionalTimestamp(c, to, "endTime", end)) co_return;
  // Compared only when both bounds are given; equal bounds pass.
  if (start && end && *end < *start) {
    ErrorResponseParams(c, nullptr, {"startTime", "endTime"});
    co_return;
  }
  if (refuseForeignRealm(c, session, realmID)) co_return;
  auto usage = co_await Store->Legacy().BandwidthUsage(realmID, start, end);
  if (!usage) {
    ErrorResponseDB(c, usage.error());
    co_return;
  }
  BandwidthUsageOK(c, usage->Total, &usage->Pools);
}

}  // namespace tarn::service
