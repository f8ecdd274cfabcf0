#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <string>

#include "auth/session.h"
#include "config/config.h"
#include "db/database.h"
#include "http/metrics_server.h"
#include "http/router.h"
#include "http/server.h"
#include "models/usage.h"
#include "service/health.h"
#include "store/store.h"
#include "util/logging.h"
#include "util/shared_calls.h"

namespace tarn::service {

/// The one service object: configuration, store access, authentication, the HTTP server. The
/// route handlers are its operations; nothing in it changes after Open returns.
class Service {
 public:
  /// Builds the Database (computing the PostgreSQL connection string), the Store and the
  /// authentication Handler. Connects to nothing.
  static std::unique_ptr<Service> New(config::Config config, std::shared_ptr<util::Logger> logger,
                                      asio::io_context& ioc);

  /// Turns the metrics on when Config.MetricsAddr is set, connects the stores, logs "service
  /// started", installs the routes, listens on `endpoint` (and on the metrics address) and
  /// starts serving in the background. Blocks until then; the io_context must be running on
  /// other threads. `onServeError` runs if serving later fails for good.
  util::Status Open(std::function<void(util::Error)> onServeError);

  /// The orderly stop: logs "service stopped", shuts the server down within 5 s (in-progress
  /// requests are answered), closes the metrics listener, then closes the PostgreSQL pool.
  /// Blocks.
  util::Status Close();

  /// Builds the router: every route and the three standard layers (access log, recovery,
  /// compression). The report routes are bound to authHandler, which hands each report the
  /// session it checked.
  std::shared_ptr<http::Router> setHandlers();

  /// GET /health: pings InfluxDB with a 5 s leader wait.
  Task<void> checkHealth(http::Context& c);

  /// A report operation: it runs only behind authHandler, with the session that admitted the
  /// request. The session lives until the operation's task ends.
  using SessionHandler = Task<void> (Service::*)(http::Context&, const auth::Session&);

  /// The session middleware of every "/api/tarn" route: admits the request with the session of
  /// its "PHPSESSID" cookie or, without that cookie, with an internal session made from the
  /// "X-session" login header, and runs `next` with that session; otherwise answers 401 and
  /// `next` does not run.
  Task<void> authHandler(http::Context& c, SessionHandler next);

  /// Answers 403 and returns true when a caller that is not internal asks for a realm other
  /// than its own (compared byte for byte); the reason names both realms.
  static bool refuseForeignRealm(http::Context& c, const auth::Session& session,
                                 const std::string& realmID);

  /// GET /api/tarn/coverage: per stream, the start times of an object's complete and partial
  /// chunks in a time range, with the retention hours of its last storage bucket.
  Task<void> getCoverage(http::Context& c, const auth::Session& session);

  /// GET /api/tarn/coveragex: every chunk of an object in a time range with its size, by stream
  /// and storage location, each list in ascending time order.
  Task<void> getCoverageX(http::Context& c, const auth::Session& session);

  /// GET /api/tarn/spans: an object's recorded spans in a time range, by stream and storage
  /// location: its chunks merged where they meet or overlap, or lie at most "gap" seconds apart.
  Task<void> getSpans(http::Context& c, const auth::Session& session);

  /// GET /api/tarn/summary: for an object or a realm, the chunks of a time range added up per
  /// local day or hour of a time zone, per object, stream and storage location.
  Task<void> getSummary(http::Context& c, const auth::Session& session);

  /// GET /api/tarn/usage: the storage an object or a realm holds, in mebibytes, in total and
  /// per storage pool. A realm's total over all time and streams is served from its Redis
  /// entry when there is one, and stored there for 12 hours when there is not.
  Task<void> getUsage(http::Context& c, const auth::Session& session);

  /// The realm's cached usage record: nullopt when there is no entry or it does not decode;
  /// an error when Redis could not be read.
  Task<util::Result<std::optional<models::Usage>>> getCachedRealmUsage(std::string realmID);

  /// Stores the realm's usage record for kRealmUsageTTLSeconds.
  Task<util::Status> cacheRealmUsage(std::string realmID, models::Usage record);

  /// A realm total summed in InfluxDB, and the outcome of storing it in the cache (not tried
  /// when the sum failed).
  struct RealmSum {
    util::Result<models::Usage> usage;
    util::Status stored;
  };

  /// Sums the realm's usage over all time and streams and, when that succeeds, caches it; a
  /// failed write is counted in the usage cache's metrics (not logged).
  Task<RealmSum> sumRealm(std::string realmID);

  /// How long a realm's cached usage lives: 12 hours from its write.
  static constexpr int kRealmUsageTTLSeconds = 43200;

  /// GET /api/tarn/stream: a realm's streaming bandwidth per storage pool.
  Task<void> getBandwidthUsage(http::Context& c, const auth::Session& session);

  const config::Config Config;
  std::shared_ptr<store::Store> Store;
  std::shared_ptr<auth::Handler> Auth;
  const std::string endpoint;

 private:
  Service(config::Config config, std::shared_ptr<util::Logger> logger, asio::io_context& ioc);
  /// Sets the gauges a scrape reads from the stores' pools and the realm cache.
  void watchPools(metrics::Metrics& metrics);

  std::shared_ptr<db::Database> database_;
  /// Compresses large answer bodies off the I/O thread. Declared before the server, whose
  /// router's compression layer uses it, so that it outlives the server.
  std::unique_ptr<asio::thread_pool> workers_;
  std::shared_ptr<http::Server> server;
  std::shared_ptr<http::MetricsServer> metricsServer_;  // null without MetricsAddr
  std::shared_ptr<PingRounds> pings_;                   // the health probe's InfluxDB pings
  /// The realm sums under way, by realm: concurrent realm totals that miss the cache share one.
  std::shared_ptr<util::SharedCalls<RealmSum>> realmSums_;
  std::shared_ptr<util::Logger> logger;
  asio::io_context& ioc_;
};

}  // namespace tarn::service
