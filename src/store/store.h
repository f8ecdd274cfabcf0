#pragma once

#include <memory>

#include "db/database.h"
#include "util/logging.h"

namespace tarn::store {

/// The data-access object: holds the shared store connections and the service logger. The report
/// queries are reached through its views.
class Store {
 public:
  Store(std::shared_ptr<db::Database> database, std::shared_ptr<util::Logger> logger)
      : db_(std::move(database)), logger_(std::move(logger)) {}

  db::Database& DB() const { return *db_; }
  util::Logger& Log() const { return *logger_; }

 private:
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<util::Logger> logger_;
};

}  // namespace tarn::store
