#pragma once

#include <memory>

#include "db/database.h"
#include "store/conf.h"
#include "store/jobs.h"
#include "store/legacy.h"
#include "util/logging.h"

namespace tarn::store {

/// The data-access object: holds the shared store connections and the service logger. The
/// queries are reached through its views, which hold nothing but the Store and cost nothing to
/// make: `store.Conf().CheckRealm(...)`.
class Store {
 public:
  Store(std::shared_ptr<db::Database> database, std::shared_ptr<util::Logger> logger)
      : db_(std::move(database)), logger_(std::move(logger)) {}

  /// Object configuration: attributes, realms (with the realm cache), storage buckets.
  store::Conf Conf() const { return store::Conf(*this); }
  /// The job records (recorded chunks) in InfluxDB.
  store::Jobs Jobs() const { return store::Jobs(*this); }
  /// The bandwidth statistics.
  store::Legacy Legacy() const { return store::Legacy(*this); }

  db::Database& DB() const { return *db_; }
  util::Logger& Log() const { return *logger_; }

 private:
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<util::Logger> logger_;
};

}  // namespace tarn::store
