/*
 * Builds the service, starts and stops it, and maps request paths to handlers. Construction makes
 * the objects without connecting; Open then enables metrics if configured, connects the stores,
 * builds the pings and the router, and serves, each step using what the earlier ones made. A
 * report request reaches its handler through authHandler, while a health request goes straight to
 * checkHealth, which waits on the shared pings. Close stops the servers before it closes the
 * database their handlers use.
 */
#include "service/service.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "http/compression.h"
#include "http/layers.h"
#include "metrics/metrics.h"
#include "service/responses.h"
#include "util/signals.h"

namespace tarn::service {

namespace {

// One worker per core: each compresses one body at a time, and the I/O thread spends most of a
// large report waiting on InfluxDB.
std::unique_ptr<asio::thread_pool> NewWorkers() {
  // The workers never take SIGINT: a worker that took it would end the process instead of
  // stopping it in order.
  util::AllSignalsBlocked blocked;
  // Threads inherit the signal mask of the thread that starts them, and the pool starts its
  // threads in its constructor, while `blocked` is still alive. hardware_concurrency may return 0
  // when the number is unknown, hence the floor of one.
  return std::make_unique<asio::thread_pool>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

// Members are initialized in the order the class declares them, with Config first, so `endpoint`
// and `database_` read the member; the parameter is already moved from. Store and Auth are
// declared ahead of `database_` and need it, so they are made in the body.
Service::Service(config::Config config, std::shared_ptr<util::Logger> log, asio::io_context& ioc)
    : Config(std::move(config)),
      endpoint(Config.ServiceHost + ":" + std::to_string(Config.ServicePort)),
      database_(std::make_shared<db::Database>(ioc.get_executor(), Config.DB, Config.Redis,
                                               Config.Influx)),
      logger(std::move(log)),
      ioc_(ioc) {
  Store = std::make_shared<store::Store>(database_);
  Auth = std::make_shared<auth::Handler>(database_);
  realmSums_ = std::make_shared<util::SharedCalls<RealmSum>>(ioc.get_executor());
  workers_ = NewWorkers();
}

std::unique_ptr<Service> Service::New(config::Config config, std::shared_ptr<util::Logger> logger,
                                      asio::io_context& ioc) {
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Service>(new Service(std::move(config), std::move(logger), ioc));
}

util::Status Service::Open(std::function<void(util::Error)> onServeError) {
  // On before the store clients are made: they resolve their metrics when built.
  metrics::Metrics* metrics = Config.MetricsAddr.empty() ? nullptr : &metrics::Enable();
  std::future<util::Status> connected =
      asio::co_spawn(ioc_, database_->Connect(), asio::use_future);
  // Blocks this thread until the coroutine has finished on ioc_; called from the only thread that
  // runs ioc_, it would wait forever.
  if (auto st = connected.get(); !st) return st;
  // PingRounds reads metrics::Active() once, in its constructor, so it has to be built after the
  // metrics are enabled, and before serving starts because checkHealth dereferences it.
  pings_ = std::make_shared<PingRounds>(ioc_.get_executor(), database_->Influx, "5s");
  logger->Info("service started");
  auto router = setHandlers();
  http::ServerOptions options;
  if (Config.IdleTimeout) options.idleTimeout = std::chrono::seconds(*Config.IdleTimeout);
  server = std::make_shared<http::Server>(ioc_, router, options);
  // Listening is separate from serving, so a failure to listen is returned from Open and not
  // passed to onServeError.
  if (auto st = server->Listen(endpoint); !st) return st;
  if (metrics) {
    watchPools(*metrics);
    metricsServer_ =
        std::make_shared<http::MetricsServer>(ioc_, [metrics] { return metrics->Render(); });
    if (auto st = metricsServer_->Listen(Config.MetricsAddr); !st) return st;
    metricsServer_->Serve();
  }
  server->Serve(std::move(onServeError));
  return {};
}

void Service::watchPools(metrics::Metrics& metrics) {
  // Weak: the metrics outlive the service, and the clients must not outlive the io_context.
  metrics.OnCollect([database = std::weak_ptr<db::Database>(database_)](metrics::Metrics& m) {
    m.RealmCacheSize().Set(static_cast<double>(store::RealmCache::Instance().Size()));
    auto db = database.lock();
    // Once the database is gone, a scrape still refreshes the realm cache size but no longer sets
    // the pool gauges.
    if (!db) return;
    if (db->DB) m.PoolConnections("postgres", "idle").Set(static_cast<double>(db->DB->IdleCount()));
    if (db->Redis) {
      m.PoolConnections("redis", "idle").Set(static_cast<double>(db->Redis->IdleCount()));
      m.PoolConnections("redis", "open").Set(static_cast<double>(db->Redis->OpenCount()));
    }
    if (db->Influx) {
      m.PoolConnections("influxdb", "idle").Set(static_cast<double>(db->Influx->IdleCount()));
    }
  });
}

util::Status Service::Close() {
  logger->Info("service stopped");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto stopped = server->Shutdown(deadline);
  if (metricsServer_) metricsServer_->Stop();
  // The metrics listener is stopped either way, but after a failed shutdown the database is left
  // open and the shutdown's status is returned.
  if (!stopped) return stopped;
  return database_->Close();
}

std::shared_ptr<http::Router> Service::setHandlers() {
  auto router = std::make_shared<http::Router>();
  router->Use(http::AccessLog());
  router->Use(http::Recovery());
  router->Use(http::Compression(*workers_));
  // Wraps a report in a one-element chain, so /usage runs authHandler(c, &Service::getUsage). The
  // lambdas hold a plain `this`: the service must outlive every request the router handles.
  auto withSession = [this](SessionHandler report) -> http::HandlersChain {
    return {[this, report](http::Context& c) { return authHandler(c, report); }};
  };
  http::RouteGroup api(*router, "/api/tarn");
  api.GET("/coverage", withSession(&Service::getCoverage));
  api.GET("/coveragex", withSession(&Service::getCoverageX));
  api.GET("/spans", withSession(&Service::getSpans));
  api.GET("/summary", withSession(&Service::getSummary));
  api.GET("/usage", withSession(&Service::getUsage));
  api.GET("/stream", withSession(&Service::getBandwidthUsage));
  // Registered without withSession, so a probe needs no session.
  router->Handle("GET", "/health", {[this](http::Context& c) { return checkHealth(c); }});
  router->Seal();
  return router;
}

Task<void> Service::checkHealth(http::Context& c) {
  std::string checkid = c.Query("checkid");
  util::Status ping = co_await pings_->Ping();
  // A failed ping and a passed deadline both answer 500 with code 11031. On success, checkid=7
  // gives {"checkid":"7","error":""}.
  if (!ping) {
    ErrorResponseDB(c, ping.error());
    co_return;
  }
  StatusOK(c, "data", JsonMap{{"checkid", JsonString(checkid)}, {"error", "\"\""}});
}

}  // namespace tarn::service
