/*
 * Collects counters, gauges and latency histograms in memory and renders them as Prometheus text.
 * Counters and gauges live in the prometheus registry, while histograms are kept here as relaxed
 * atomics and join the registry's families in Render. RouteStats and StoreCall resolve their
 * series and hold on to them, so recording a request or call mostly touches atomics instead of
 * looking up labels. Metrics hands those objects out by label under its mutex and keeps them, so
 * callers can hold the references. Active yields null until Enable has built the process-wide
 * instance.
 */
#include "metrics/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <limits>

namespace tarn::metrics {

// Lock-free, so recording never waits for a Collect in progress. Bounds are inclusive: a duration
// equal to kBounds[i] lands in bucket i. One above the last bound leaves i at kBounds.size(), so
// buckets_ needs one slot more than there are bounds.
void Histogram::Observe(std::chrono::nanoseconds d) {
  const double seconds = std::chrono::duration<double>(d).count();
  std::size_t i = 0;
  while (i < kBounds.size() && seconds > kBounds[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  // A negative duration is still counted in a bucket but adds 0 to the sum; cast directly to
  // unsigned it would add a huge value.
  const auto nanos = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  sumNanos_.fetch_add(nanos, std::memory_order_relaxed);
}

// Buckets store separate counts and are summed here, as Prometheus expects cumulative ones: 2, 0,
// 3 becomes 2, 2, 5 with a count of 5. Taking the count from the running total keeps it equal to
// the last bucket even while Observe runs; the sum is loaded separately and may differ by
// observations in flight.
Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = running;
  }
  s.count = running;
  s.sum = static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

// Finds the histogram by linear search and creates it on first use. Labels compare as an ordered
// list, so the same pairs in another order would make a second series. Callers use the reference
// after the lock is gone, so entries_ must not move its elements as it grows.
Histogram& HistogramFamily::With(std::vector<std::pair<std::string, std::string>> labels) {
  std::lock_guard lock(mu_);
  for (auto& [have, histogram] : entries_) {
    if (have == labels) return histogram;
  }
  // Built in place because a histogram holds atomics, which can be neither copied nor moved.
  entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(labels)),
                        std::forward_as_tuple());
  return entries_.back().second;
}

prometheus::MetricFamily HistogramFamily::Collect() const {
  prometheus::MetricFamily family{name_, help_, prometheus::MetricType::Histogram, {}};
  std::lock_guard lock(mu_);
  for (const auto& [labels, histogram] : entries_) {
    prometheus::ClientMetric metric;
    for (const auto& [name, value] : labels) metric.label.push_back({name, value});
    auto snapshot = histogram.Read();
    metric.histogram.sample_count = snapshot.count;
    metric.histogram.sample_sum = snapshot.sum;
    for (std::size_t i = 0; i < snapshot.cumulative.size(); ++i) {
      // The slot past the last bound is the +Inf bucket, whose cumulative count equals
      // sample_count.
      double bound = i < Histogram::kBounds.size() ? Histogram::kBounds[i]
                                                   : std::numeric_limits<double>::infinity();
      metric.histogram.bucket.push_back({snapshot.cumulative[i], bound});
    }
    family.metric.push_back(std::move(metric));
  }
  return family;
}

// latency_ is looked up with label_, so label_ must be declared before latency_ in the class.
RouteStats::RouteStats(Metrics& metrics, std::string label)
    : metrics_(metrics),
      label_(std::move(label)),
      latency_(metrics.requestSeconds_.With({{"route", label_}})) {}

// Creates the counter for a status on its first use and caches the pointer, so later calls skip
// the label lookup. Statuses outside the range count under the nearest limit, which keeps the
// index inside byStatus_.
prometheus::Counter& RouteStats::forStatus(unsigned status) {
  status = std::clamp(status, kFirstStatus, kLastStatus);
  auto& slot = byStatus_[status - kFirstStatus];
  if (auto* counter = slot.load(std::memory_order_acquire)) return *counter;
  // Family::Add hands out the same counter for the same labels, so a race here is harmless.
  auto& counter = metrics_.requests_->Add({{"route", label_}, {"status", std::to_string(status)}});
  slot.store(&counter, std::memory_order_release);
  return counter;
}

void RouteStats::Observe(unsigned status, std::chrono::nanoseconds latency) {
  forStatus(status).Increment();
  latency_.Observe(latency);
}

// All three series are resolved up front, so Record does no lookup and the error counter is
// exported as 0 before any failure.
StoreCall::StoreCall(Metrics& metrics, std::string_view store, std::string_view operation)
    : calls_(metrics.storeCalls_->Add(
          {{"store", std::string(store)}, {"operation", std::string(operation)}})),
      errors_(metrics.storeErrors_->Add(
          {{"store", std::string(store)}, {"operation", std::string(operation)}})),
      latency_(metrics.storeSeconds_.With(
          {{"operation", std::string(operation)}, {"store", std::string(store)}})) {}

// A failed call counts in both calls_ and errors_, and its duration is observed too, so errors
// divided by calls is the failure rate.
void StoreCall::Record(bool ok, std::chrono::nanoseconds latency) {
  calls_.Increment();
  if (!ok) errors_.Increment();
  latency_.Observe(latency);
}

namespace {

// The registry owns the returned family, so the pointers the constructor takes from it stay valid
// as long as registry_ does.
template <typename T>
prometheus::Family<T>& family(prometheus::Registry& registry, const char* name, const char* help) {
  if constexpr (std::is_same_v<T, prometheus::Counter>) {
    return prometheus::BuildCounter().Name(name).Help(help).Register(registry);
  } else {
    return prometheus::BuildGauge().Name(name).Help(help).Register(registry);
  }
}

}  // namespace

Metrics::Metrics(std::string_view version, std::string_view commit)
    : registry_(std::make_shared<prometheus::Registry>()),
      requestSeconds_("tarn_http_request_duration_seconds",
                      "Time from the end of a request's head to its access line, by route."),
      storeSeconds_("tarn_store_call_duration_seconds",
                    "Duration of store calls by store and operation, failures included."),
      poolWaitSeconds_("tarn_pool_wait_duration_seconds",
                       "Time calls waited for a pooled store connection, by store.") {
  auto& r = *registry_;
  requests_ = &family<prometheus::Counter>(
      r, "tarn_http_requests_total",
      "Requests answered through the router, by route pattern (unmatched for any other path) "
      "and the status of their access line (504 for an answer dropped at the write limit).");
  refusals_ = &family<prometheus::Counter>(
      r, "tarn_http_refusals_total",
      "Requests refused before routing (framing, size limits, an unreadable target), by status.");
  inFlight_ = &family<prometheus::Gauge>(r, "tarn_http_requests_in_flight",
                                         "Requests being handled by the router.")
                   .Add({});
  storeCalls_ = &family<prometheus::Counter>(r, "tarn_store_calls_total",
                                             "Store calls by store and operation.");
  storeErrors_ = &family<prometheus::Counter>(
      r, "tarn_store_errors_total",
      "Store calls that failed (transport, server error, deadline), by store and operation.");
  poolConnections_ = &family<prometheus::Gauge>(
      r, "tarn_pool_connections", "Connections of the store clients' pools, by store and state.");
  poolWaits_ = &family<prometheus::Counter>(
      r, "tarn_pool_waits_total", "Calls that waited for a pooled store connection, by store.");
  poolTimeouts_ = &family<prometheus::Counter>(
      r, "tarn_pool_timeouts_total",
      "Waits for a pooled store connection that ended without one, by store.");
  auto& realmLookups = family<prometheus::Counter>(
      r, "tarn_realm_cache_lookups_total",
      "Object realm lookups by result: hit (in the process's realm cache) or miss.");
  realmHits_ = &realmLookups.Add({{"result", "hit"}});
  realmMisses_ = &realmLookups.Add({{"result", "miss"}});
  realmSize_ = &family<prometheus::Gauge>(r, "tarn_realm_cache_entries",
                                          "Objects in the process's realm cache.")
                    .Add({});
  auto& usageLookups = family<prometheus::Counter>(
      r, "tarn_usage_cache_lookups_total",
      "Realm usage totals looked up in the Redis cache, by result: hit or miss (absent or not "
      "decodable).");
  usageHits_ = &usageLookups.Add({{"result", "hit"}});
  usageMisses_ = &usageLookups.Add({{"result", "miss"}});
  usageErrors_ = &family<prometheus::Counter>(
      r, "tarn_usage_cache_errors_total",
      "Failed reads and writes of the Redis usage cache, by operation.");
  // Creates both series at 0 so they are exported before the first error. This has to follow the
  // assignment of usageErrors_, which the call dereferences.
  UsageCacheErrors("read");
  UsageCacheErrors("write");
  healthPings_ = &family<prometheus::Counter>(r, "tarn_health_pings_total",
                                              "InfluxDB pings sent for health probes.")
                      .Add({});
  healthPingFailures_ =
      &family<prometheus::Counter>(r, "tarn_health_ping_failures_total",
                                   "Health pings that failed or got no answer in time.")
           .Add({});
  healthShared_ = &family<prometheus::Counter>(
                       r, "tarn_health_shared_probes_total",
                       "Health probes that arrived while a ping was under way and shared the next.")
                       .Add({});
  family<prometheus::Gauge>(r, "tarn_build_info",
                            "Always 1; the labels name the version and commit of the binary.")
      .Add({{"version", std::string(version)}, {"commit", std::string(commit)}})
      .Set(1);
}

Metrics::~Metrics() = default;

// The RouteStats constructor runs with mu_ held and takes the histogram family's own lock inside
// it, so it must not call back into anything that locks mu_. The unique_ptr keeps the returned
// reference valid when routes_ changes.
RouteStats& Metrics::Route(std::string_view label) {
  std::lock_guard lock(mu_);
  auto it = routes_.find(label);
  if (it == routes_.end()) {
    it =
        routes_.emplace(std::string(label), std::make_unique<RouteStats>(*this, std::string(label)))
            .first;
  }
  return *it->second;
}

prometheus::Counter& Metrics::Refusals(unsigned status) {
  return counter(*refusals_, {{"status", std::to_string(status)}});
}

StoreCall& Metrics::Store(std::string_view store, std::string_view operation) {
  std::lock_guard lock(mu_);
  auto& slot = stores_[{std::string(store), std::string(operation)}];
  // An empty slot means a new key, or an earlier construction that threw; either way it is filled
  // now.
  if (!slot) slot = std::make_unique<StoreCall>(*this, store, operation);
  return *slot;
}

prometheus::Gauge& Metrics::PoolConnections(std::string_view store, std::string_view state) {
  return gauge(*poolConnections_, {{"store", std::string(store)}, {"state", std::string(state)}});
}

prometheus::Counter& Metrics::PoolWaits(std::string_view store) {
  return counter(*poolWaits_, {{"store", std::string(store)}});
}

prometheus::Counter& Metrics::PoolTimeouts(std::string_view store) {
  return counter(*poolTimeouts_, {{"store", std::string(store)}});
}

Histogram& Metrics::PoolWaitSeconds(std::string_view store) {
  return poolWaitSeconds_.With({{"store", std::string(store)}});
}

prometheus::Counter& Metrics::UsageCacheErrors(std::string_view operation) {
  return counter(*usageErrors_, {{"operation", std::string(operation)}});
}

prometheus::Counter& Metrics::counter(prometheus::Family<prometheus::Counter>& family,
                                      std::map<std::string, std::string> labels) {
  return family.Add(labels);
}

prometheus::Gauge& Metrics::gauge(prometheus::Family<prometheus::Gauge>& family,
                                  std::map<std::string, std::string> labels) {
  return family.Add(labels);
}

// Hooks run on the thread that calls Render, without mu_ held, so overlapping renders can run the
// same hook concurrently.
void Metrics::OnCollect(std::function<void(Metrics&)> hook) {
  std::lock_guard lock(mu_);
  hooks_.push_back(std::move(hook));
}

std::string Metrics::Render() {
  std::vector<std::function<void(Metrics&)>> hooks;
  {
    std::lock_guard lock(mu_);
    // Running a copy outside the lock lets a hook call Route, Store or OnCollect, which lock mu_.
    // A hook added meanwhile first runs at the next Render.
    hooks = hooks_;
  }
  // Hooks come before collection so that the values they set appear in this same output.
  for (auto& hook : hooks) hook(*this);
  auto families = registry_->Collect();
  // These families are not in the registry; a new HistogramFamily member has to be listed here to
  // be exported.
  for (const HistogramFamily* h : {&requestSeconds_, &storeSeconds_, &poolWaitSeconds_}) {
    families.push_back(h->Collect());
  }
  std::sort(families.begin(), families.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return prometheus::TextSerializer().Serialize(families);
}

namespace {
std::atomic<Metrics*> active{nullptr};
}  // namespace

// The acquire load pairs with the release store in Enable, so a thread that sees the pointer also
// sees the finished object.
Metrics* Active() { return active.load(std::memory_order_acquire); }

// The static is built once, on the first call, even if threads race; later calls store the same
// pointer again.
Metrics& Enable() {
  static Metrics metrics(BuildVersion(), BuildCommit());
  active.store(&metrics, std::memory_order_release);
  return metrics;
}

}  // namespace tarn::metrics
