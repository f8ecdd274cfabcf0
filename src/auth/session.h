#pragma once

#include <memory>

#include "db/database.h"

namespace tarn::auth {

/// The session-authentication handler: reads the callers' sessions through the shared Redis
/// connection.
class Handler {
 public:
  explicit Handler(std::shared_ptr<db::Database> database) : db_(std::move(database)) {}

 private:
  std::shared_ptr<db::Database> db_;
};

}  // namespace tarn::auth
