#pragma once

#include <memory>

#include "db/database.h"
#include "store/conf.h"
#include "store/jobs.h"
#include "store/legacy.h"

namespace tarn::store {

/// The data-access object: holds the shared Database and its three views, each made once here
/// and reached as `store.Conf().CheckRealm(...)`. The views refer to the Database's client
/// handles, which Database::Connect fills after the Store is made; the Store keeps the Database
/// alive for them. A Store outlives every request (the Service holds it for the life of the
/// process), so the views' coroutines may hold the views themselves.
class Store {
 public:
  explicit Store(std::shared_ptr<db::Database> database)
      : db_(std::move(database)),
        conf_(db_->DB),
        jobs_(db_->Influx, db_->influxconf.Database),
        legacy_(db_->DB) {}

  /// Object configuration: attributes, realms (with the realm cache), storage buckets.
  const store::Conf& Conf() const { return conf_; }
  /// The job records (recorded chunks) in InfluxDB.
  const store::Jobs& Jobs() const { return jobs_; }
  /// The bandwidth statistics.
  const store::Legacy& Legacy() const { return legacy_; }

 private:
  std::shared_ptr<db::Database> db_;  // first: the views refer to its handles
  store::Conf conf_;
  store::Jobs jobs_;
  store::Legacy legacy_;
};

}  // namespace tarn::store
