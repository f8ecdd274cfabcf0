#include "models/usage.h"

#include <optional>

#include "metrics/metrics.h"
#include "service/responses.h"
#include "service/service.h"
#include "store/jobs.h"
#include "util/text.h"
#include "util/time.h"

namespace tarn::service {

namespace {

std::string realmUsageKey(std::string_view realmID) {
  return "realmstorageusg:" + std::string(realmID);
}

// The 200 answer of a record; a cached record without pools answers "poolUsage": null.
void answerUsage(http::Context& c, const models::Usage& usage) {
  UsageOK(c, usage.Total, usage.Pools ? &*usage.Pools : nullptr);
}

}  // namespace

Task<void> Service::getUsage(http::Context& c, const auth::Session& session) {
  std::string objID = c.Query("obj");
  std::string startText = c.Query("startTime");
  std::string endText = c.Query("endTime");
  std::string realmID = c.Query("realmId");
  std::string streamText = c.Query("streamNumber");
  if (!objID.empty() && !realmID.empty()) {
    ErrorResponseParams(c, nullptr, {"obj", "realmId"});
    co_return;
  }
  std::optional<util::Instant> start, end;
  if (!optionalTimestamp(c, startText, "startTime", start)) co_return;
  if (!optionalTimestamp(c, endText, "endTime", end)) co_return;
  if (streamText.empty()) streamText = "-1";
  auto stream = util::ReadDecimalInt64("streamNumber", streamText);
  if (!stream) {
    ErrorResponseParams(c, &stream.error(), {"streamNumber"});
    co_return;
  }

  if (!realmID.empty() && refuseForeignRealm(c, session, realmID)) co_return;
  if (!objID.empty() && !session.Internal) {
    util::Status allowed = co_await Store->Conf().CheckRealm(session.Realm, objID);
    if (!allowed) {
      ErrorResponseForbidden(c, allowed.error());
      co_return;
    }
  }

  // Only the realm's total over all time and all streams is cached. The test is on the text, so
  // "-01" (the same number) computes afresh and leaves the entry alone.
  const bool realmTotal =
      !realmID.empty() && startText.empty() && endText.empty() && streamText == "-1";
  if (realmTotal) {
    util::Fields realm = {{"realmid", realmID}};
    auto cached = co_await getCachedRealmUsage(realmID);
    if (auto* metrics = metrics::Active()) {
      if (!cached) {
        metrics->UsageCacheErrors("read").Increment();
      } else if (cached->has_value()) {
        metrics->UsageCacheHits().Increment();
      } else {
        metrics->UsageCacheMisses().Increment();
      }
    }
    if (cached && cached->has_value()) {
      logger->Info("found usage data in cache", realm);
      answerUsage(c, **cached);
      co_return;
    }
    if (!cached) {
      logger->Error("could not read realm usage from cache",
                    {{"realmid", realmID}, {"error", cached.error().Message()}});
    } else {
      logger->Info("no usage data in cache, fetching from DB", realm);
    }
    // Realm totals that miss at the same time share one sum and one cache write; each logs and
    // answers as if the sum were its own.
    util::SharedCalls<RealmSum>::Call summing = [this, realmID] { return sumRealm(realmID); };
    auto sum = co_await realmSums_->Join(realmID, std::move(summing));
    if (!sum) {
      // This request's deadline passed while others still wait for the sum.
      ErrorResponseDB(c, util::Error::Plain(kDeadlineExceeded));
      co_return;
    }
    if (!sum->usage) {
      ErrorResponseDB(c, sum->usage.error());
      co_return;
    }
    if (!sum->stored) {
      logger->Error("could not cache realm usage",
                    {{"realmid", realmID}, {"error", sum->stored.error().Message()}});
    }
    answerUsage(c, *sum->usage);
    co_return;
  }

  auto usage = co_await Store->Jobs().Usage(objID, realmID, *stream, start, end);
  if (!usage) {
    ErrorResponseDB(c, usage.error());
    co_return;
  }
  answerUsage(c, *usage);
}

Task<Service::RealmSum> Service::sumRealm(std::string realmID) {
  auto usage =
      co_await Store->Jobs().Usage("", realmID, store::kAllStreams, std::nullopt, std::nullopt);
  util::Status stored;
  if (usage) {
    stored = co_await cacheRealmUsage(realmID, *usage);
    if (!stored) {
      if (auto* metrics = metrics::Active()) metrics->UsageCacheErrors("write").Increment();
    }
  }
  co_return RealmSum{.usage = std::move(usage), .stored = std::move(stored)};
}

Task<util::Result<std::optional<models::Usage>>> Service::getCachedRealmUsage(std::string realmID) {
  auto value = co_await database_->Redis->Get(realmUsageKey(realmID));
  if (!value) co_return util::Fail(value.error());
  if (!value->has_value()) co_return std::nullopt;
  // An entry that does not decode counts as absent: the report is computed again and the
  // entry overwritten with a good one.
  auto record = models::DecodeUsage(**value);
  if (!record) co_return std::nullopt;
  co_return std::move(*record);
}

Task<util::Status> Service::cacheRealmUsage(std::string realmID, models::Usage record) {
  std::string value;
  models::EncodeJSON(record, value);
  co_return co_await database_->Redis->SetEx(realmUsageKey(realmID), std::move(value),
                                             kRealmUsageTTLSeconds);
}

}  // namespace tarn::service
