#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/postgres.h"
#include "models/bandwidth.h"
#include "util/async.h"
#include "util/error.h"
#include "util/time.h"

namespace tarn::store {

/// The condition of the bandwidth statement for the bounds given, and the parameters after the
/// realm ($1) in the order it numbers them. Only four texts exist: the realm id and the bounds
/// never enter the statement's text.
struct BandwidthCondition {
  std::string_view text;
  std::vector<util::Instant> params;
};
BandwidthCondition bandwidthCondition(std::optional<util::Instant> start,
                                      std::optional<util::Instant> end);

/// The full bandwidth statement for a condition text.
std::string bandwidthStatement(std::string_view condition);

/// Time text as PostgreSQL reads a timestamp with time zone: "2023-11-14 22:13:20+00:00"
/// (years before 1 as "... BC").
std::string PgTimestamp(util::Instant t);

/// The bandwidth-statistics view of the Store, read from PostgreSQL. Holds only a reference to
/// the Database's PostgreSQL handle, which Connect fills before requests are served. Its
/// operation's coroutine holds `this`: the view must outlive every awaitable it returns, as the
/// Store's own view does (the Store outlives every request).
class Legacy {
 public:
  explicit Legacy(const std::shared_ptr<db::PgPool>& pool) : pool_(pool) {}

  /// Streaming bandwidth of the realm's cameras and audio objects per storage pool, counting a
  /// statistics row from 10 minutes before `start` (when given) and up to, not including, `end`
  /// (when given). Errors: "realmid cannot be empty"; the store's error in the context "query
  /// bandwidth usage"; a row that cannot be read in the context "scan bandwidth usage".
  Task<util::Result<models::BandwidthUsage>> BandwidthUsage(std::string realmID,
                                                            std::optional<util::Instant> start,
                                                            std::optional<util::Instant> end) const;

 private:
  const std::shared_ptr<db::PgPool>& pool_;  // the Database's handle, filled by Connect
};

}  // namespace tarn::store
