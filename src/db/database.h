#pragma once

#include <memory>
#include <string>

#include "db/config.h"
#include "db/influx.h"
#include "db/postgres.h"
#include "db/redis.h"
#include "util/async.h"
#include "util/error.h"

namespace tarn::db {

/// The service's one set of store clients and the settings they are made from.
///
/// Built with empty handles; Connect() fills all three at once or none. Between Connect() and
/// Close() the handles are only read, without locks, by any number of request coroutines (each
/// client guards itself). The settings are copies, so a Database never dangles on its
/// configuration.
class Database {
 public:
  /// Stores the settings; makes no connection.
  Database(asio::any_io_executor executor, const PostgresConfig& dbconf,
           const RedisConfig& redisconf, const InfluxConfig& influxconf);

  /// Opens the PostgreSQL pool (no connection yet), creates the Redis client and sends PING,
  /// creates the InfluxDB client and pings it with a 5 s leader wait. The first failure returns
  /// at once with the step's context ("create database connection", "create redis connection",
  /// "create influxdb client", "ping influxdb cluster") over the client's error; the handles stay
  /// empty then. Call once, before requests are served.
  Task<util::Status> Connect();

  /// Closes the PostgreSQL pool; a failure carries the context "closing database connection".
  /// The Redis and InfluxDB clients stay as they are. Call once, after requests have stopped.
  util::Status Close();

  const PostgresConfig dbconf;
  const RedisConfig redisconf;
  const InfluxConfig influxconf;

  std::shared_ptr<PgPool> DB;
  std::shared_ptr<RedisPool> Redis;
  std::shared_ptr<InfluxClient> Influx;

 private:
  asio::any_io_executor executor_;
};

}  // namespace tarn::db
