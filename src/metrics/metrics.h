#pragma once

#include <prometheus/counter.h>
#include <prometheus/gauge.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace prometheus {
class Registry;
template <typename T>
class Family;
struct MetricFamily;
}  // namespace prometheus

namespace tarn::metrics {

/// The route label of a request that matched no route (a 404, a redirect): never the raw path,
/// so that callers cannot make the label set grow.
inline constexpr std::string_view kUnmatchedRoute = "unmatched";

/// A histogram of durations in seconds with fixed bucket bounds. Observe takes no lock (a few
/// relaxed atomic additions); a scrape reads the buckets one by one, so a scrape that runs beside
/// observations may see one of them in the count but not yet in the sum.
class Histogram {
 public:
  /// Upper bounds in seconds, ascending; +Inf follows them.
  static constexpr std::array<double, 14> kBounds = {
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

  void Observe(std::chrono::nanoseconds d);

  /// Cumulative counts per bound (the last one +Inf), the count and the sum in seconds.
  struct Snapshot {
    std::array<std::uint64_t, kBounds.size() + 1> cumulative{};
    std::uint64_t count = 0;
    double sum = 0;
  };
  Snapshot Read() const;

 private:
  std::array<std::atomic<std::uint64_t>, kBounds.size() + 1> buckets_{};
  std::atomic<std::uint64_t> sumNanos_{0};
};

/// A histogram family: one Histogram per label set, each made once and kept for the life of the
/// family, so a caller keeps the reference and observes without a lookup.
class HistogramFamily {
 public:
  HistogramFamily(std::string name, std::string help)
      : name_(std::move(name)), help_(std::move(help)) {}
  /// The histogram of `labels` (name/value pairs), made on first use. Takes a lock: resolve once.
  Histogram& With(std::vector<std::pair<std::string, std::string>> labels);
  prometheus::MetricFamily Collect() const;

 private:
  const std::string name_;
  const std::string help_;
  mutable std::mutex mu_;
  std::deque<std::pair<std::vector<std::pair<std::string, std::string>>, Histogram>> entries_;
};

class Metrics;

/// The requests of one route label: a counter per status, made the first time the status is
/// seen and then reached through a pointer, and a latency histogram.
class RouteStats {
 public:
  RouteStats(Metrics& metrics, std::string label);
  /// Counts one request answered with `status` (the status of its access line) after `latency`.
  /// Lock-free once the status has been seen on this route.
  void Observe(unsigned status, std::chrono::nanoseconds latency);

 private:
  static constexpr unsigned kFirstStatus = 100, kLastStatus = 599;
  prometheus::Counter& forStatus(unsigned status);

  Metrics& metrics_;
  const std::string label_;
  Histogram& latency_;
  std::array<std::atomic<prometheus::Counter*>, kLastStatus - kFirstStatus + 1> byStatus_{};
};

/// The calls of one store operation: their number, their failures and a latency histogram.
class StoreCall {
 public:
  StoreCall(Metrics& metrics, std::string_view store, std::string_view operation);
  void Record(bool ok, std::chrono::nanoseconds latency);

 private:
  prometheus::Counter& calls_;
  prometheus::Counter& errors_;
  Histogram& latency_;
};

/// Times one store call from its construction; Done records its outcome. A call abandoned before
/// Done (its coroutine destroyed, as a cancelled request's is) counts as a failure. Does nothing
/// when `calls` is null.
class StoreTimer {
 public:
  explicit StoreTimer(StoreCall* calls)
      : calls_(calls), start_(calls ? std::chrono::steady_clock::now() : TimePoint{}) {}
  ~StoreTimer() { Done(false); }
  StoreTimer(const StoreTimer&) = delete;
  StoreTimer& operator=(const StoreTimer&) = delete;
  void Done(bool ok) {
    if (calls_ == nullptr) return;
    calls_->Record(ok, std::chrono::steady_clock::now() - start_);
    calls_ = nullptr;
  }

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  StoreCall* calls_;
  TimePoint start_;
};

/// The service's metrics: a prometheus-cpp registry for counters and gauges, lock-free
/// histograms beside it, and the Prometheus text form (0.0.4) of both. Every accessor that takes
/// labels resolves them under a lock: callers resolve once (at start, or on first use of a
/// label set) and keep the reference. Thread-safe.
class Metrics {
 public:
  Metrics(std::string_view version, std::string_view commit);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  /// The requests of a route label (a route's pattern, or kUnmatchedRoute).
  RouteStats& Route(std::string_view label);
  /// Requests being handled (from the end of their head until their handlers return).
  prometheus::Gauge& InFlight() { return *inFlight_; }
  /// Requests refused before routing (framing, limits, an unreadable target), by status.
  prometheus::Counter& Refusals(unsigned status);

  /// The calls of a store operation (store: postgres, redis, influxdb).
  StoreCall& Store(std::string_view store, std::string_view operation);

  /// Connections of a store's client pool by state (idle, open), set by collect hooks.
  prometheus::Gauge& PoolConnections(std::string_view store, std::string_view state);
  /// Calls that found every pooled connection busy and waited for one.
  prometheus::Counter& PoolWaits(std::string_view store);
  /// Waits that ended without a connection (the pool timeout).
  prometheus::Counter& PoolTimeouts(std::string_view store);
  /// How long the waits took.
  Histogram& PoolWaitSeconds(std::string_view store);

  prometheus::Counter& RealmCacheHits() { return *realmHits_; }
  prometheus::Counter& RealmCacheMisses() { return *realmMisses_; }
  prometheus::Gauge& RealmCacheSize() { return *realmSize_; }
  prometheus::Counter& UsageCacheHits() { return *usageHits_; }
  prometheus::Counter& UsageCacheMisses() { return *usageMisses_; }
  /// Failed reads and writes of the usage cache (operation: read, write).
  prometheus::Counter& UsageCacheErrors(std::string_view operation);

  prometheus::Counter& HealthPings() { return *healthPings_; }
  prometheus::Counter& HealthPingFailures() { return *healthPingFailures_; }
  prometheus::Counter& HealthSharedProbes() { return *healthShared_; }

  /// Runs `hook` before each rendering, to set the gauges read from elsewhere (pool and cache
  /// sizes). Hooks run on the thread that renders.
  void OnCollect(std::function<void(Metrics&)> hook);

  /// Every metric in the Prometheus text format, version 0.0.4.
  std::string Render();

 private:
  prometheus::Counter& counter(prometheus::Family<prometheus::Counter>& family,
                               std::map<std::string, std::string> labels);
  prometheus::Gauge& gauge(prometheus::Family<prometheus::Gauge>& family,
                           std::map<std::string, std::string> labels);

  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>* requests_;
  prometheus::Family<prometheus::Counter>* refusals_;
  prometheus::Family<prometheus::Counter>* storeCalls_;
  prometheus::Family<prometheus::Counter>* storeErrors_;
  prometheus::Family<prometheus::Gauge>* poolConnections_;
  prometheus::Family<prometheus::Counter>* poolWaits_;
  prometheus::Family<prometheus::Counter>* poolTimeouts_;
  prometheus::Family<prometheus::Counter>* usageErrors_;
  prometheus::Gauge* inFlight_;
  prometheus::Counter* realmHits_;
  prometheus::Counter* realmMisses_;
  prometheus::Gauge* realmSize_;
  prometheus::Counter* usageHits_;
  prometheus::Counter* usageMisses_;
  prometheus::Counter* healthPings_;
  prometheus::Counter* healthPingFailures_;
  prometheus::Counter* healthShared_;

  HistogramFamily requestSeconds_;
  HistogramFamily storeSeconds_;
  HistogramFamily poolWaitSeconds_;

  std::mutex mu_;  // guards the maps below and the hooks
  std::map<std::string, std::unique_ptr<RouteStats>, std::less<>> routes_;
  std::map<std::pair<std::string, std::string>, std::unique_ptr<StoreCall>> stores_;
  std::vector<std::function<void(Metrics&)>> hooks_;

  friend class RouteStats;
  friend class StoreCall;
};

/// The process's metrics, or null while they are off (the default). Reading it costs one
/// atomic load.
Metrics* Active();

/// Turns the process's metrics on (the first call makes them) and returns them. Call before
/// serving: what runs before it records nothing.
Metrics& Enable();

/// The version and commit the binary was built from ("unknown" outside a git checkout).
std::string_view BuildVersion();
std::string_view BuildCommit();

}  // namespace tarn::metrics
