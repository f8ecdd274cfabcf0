/*
 * Brings up three store clients in sequence, holding each in a local until the last check passes,
 * and later shuts down the PostgreSQL pool.
 */
#include "db/database.h"

#include <utility>

namespace tarn::db {

namespace {

// How long InfluxDB may wait for a cluster leader before it answers the start-up ping.
constexpr const char* kPingLeaderWait = "5s";

}  // namespace

Database::Database(asio::any_io_executor executor, const PostgresConfig& dbconf,
                   const RedisConfig& redisconf, const InfluxConfig& influxconf)
    : dbconf(dbconf),
      redisconf(redisconf),
      influxconf(influxconf),
      executor_(std::move(executor)) {}

Task<util::Status> Database::Connect() {
  // Open only checks that libpq is thread-safe, so a wrong host or password first shows up in a
  // query, not here.
  auto db = PgPool::Open(executor_, dbconf);
  if (!db) co_return util::Fail(util::Error::Wrap(db.error(), "create database connection"));

  auto redis = std::make_shared<RedisPool>(executor_, redisconf);
  if (auto st = co_await redis->Ping(); !st) {
    co_return util::Fail(util::Error::Wrap(st.error(), "create redis connection"));
  }

  auto influx = InfluxClient::Create(executor_, influxconf.URL());
  if (!influx) co_return util::Fail(util::Error::Wrap(influx.error(), "create influxdb client"));
  // An https address gets past Create and fails here, as does any status other than 204.
  if (auto st = co_await (*influx)->Ping(kPingLeaderWait); !st) {
    co_return util::Fail(util::Error::Wrap(st.error(), "ping influxdb cluster"));
  }

  // Nothing below can fail, so an early return above leaves all three members null.
  DB = std::move(*db);
  Redis = std::move(redis);
  Influx = std::move(*influx);
  co_return util::Status{};
}

util::Status Database::Close() {
  // Without a successful Connect() there is no pool, and closing succeeds.
  if (!DB) return {};
  // DB stays set afterwards; the closed pool refuses later queries with an error.
  if (auto st = DB->Close(); !st)
    return util::Fail(util::Error::Wrap(st.error(), "closing database connection"));
  return {};
}

}  // namespace tarn::db
