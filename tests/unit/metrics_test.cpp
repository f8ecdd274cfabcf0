/*
 * Tests the metrics from single observations up to the rendered text. A Histogram is read back
 * directly, while the Metrics tests record through the handles returned by Route, Refusals and
 * Store and then search the output of Render for exact sample lines. StoreTimer is the scoped way
 * to record a store call: its result is given by Done or, failing that, settled when it is
 * destroyed.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tarn::metrics {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(HistogramTest, BucketsAreCumulativeWithInclusiveUpperBounds) {
  Histogram h;
  // 0.5 ms lands in le=0.0005 (bounds are inclusive), one nanosecond more in the next.
  h.Observe(microseconds(500));
  h.Observe(microseconds(500) + nanoseconds(1));
  h.Observe(milliseconds(3));
  h.Observe(std::chrono::seconds(60));  // beyond every bound: +Inf only
  auto s = h.Read();
  // The extra entry after the finite bounds is the +Inf bucket.
  ASSERT_EQ(s.cumulative.size(), Histogram::kBounds.size() + 1);
  struct Case {
    double bound;
    std::uint64_t count;
  };
  // The 3 ms observation first counts at 0.005, and the total stays 3 up to 10 because the 60 s
  // one is above that bound. Each bound listed here must be present in kBounds, as the search loop
  // stops only on an equal value.
  for (const Case& c :
       {Case{0.0005, 1}, Case{0.001, 2}, Case{0.0025, 2}, Case{0.005, 3}, Case{10, 3}}) {
    SCOPED_TRACE(c.bound);
    std::size_t i = 0;
    while (Histogram::kBounds[i] != c.bound) ++i;
    EXPECT_EQ(s.cumulative[i], c.count);
  }
  EXPECT_EQ(s.cumulative.back(), 4u);
  EXPECT_EQ(s.count, 4u);
  // The sum is in seconds and includes the 60 s observation that no finite bucket holds.
  EXPECT_DOUBLE_EQ(s.sum, 0.0005 + 0.000500001 + 0.003 + 60);
}

// The text of a fresh Metrics after a few observations: the route and status labels, the
// histogram's series, the build info and the refusals, each sample once.
TEST(MetricsTest, RenderShowsRoutesStatusesAndHistogramsInTextFormat) {
  Metrics m("9.9.9", "abcdef012345");
  auto& health = m.Route("/health");
  health.Observe(200, milliseconds(1));
  health.Observe(200, milliseconds(1));
  health.Observe(504, std::chrono::seconds(11));
  m.Route(kUnmatchedRoute).Observe(404, microseconds(10));
  EXPECT_EQ(&m.Route("/health"), &health);  // one RouteStats per label
  m.Refusals(431).Increment();
  // False marks the call as failed, so it adds to both the calls and the errors counter.
  m.Store("redis", "get").Record(false, milliseconds(2));

  std::string text = m.Render();
  // The closing newline makes the value match in full, so a sample of 1 cannot be satisfied by a
  // longer number.
  for (const char* line : {
           "tarn_build_info{commit=\"abcdef012345\",version=\"9.9.9\"} 1\n",
           "tarn_http_requests_total{route=\"/health\",status=\"200\"} 2\n",
           "tarn_http_requests_total{route=\"/health\",status=\"504\"} 1\n",
           "tarn_http_requests_total{route=\"unmatched\",status=\"404\"} 1\n",
           "tarn_http_request_duration_seconds_bucket{route=\"/health\",le=\"0.001\"} 2\n",
           "tarn_http_request_duration_seconds_bucket{route=\"/health\",le=\"10\"} 2\n",
           "tarn_http_request_duration_seconds_bucket{route=\"/health\",le=\"+Inf\"} 3\n",
           "tarn_http_request_duration_seconds_count{route=\"/health\"} 3\n",
           "tarn_http_refusals_total{status=\"431\"} 1\n",
           "tarn_store_calls_total{operation=\"get\",store=\"redis\"} 1\n",
           "tarn_store_errors_total{operation=\"get\",store=\"redis\"} 1\n",
           "# TYPE tarn_http_request_duration_seconds histogram\n",
       }) {
    SCOPED_TRACE(line);
    auto at = text.find(line);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find(line, at + 1), std::string::npos) << "given twice";
  }
}

TEST(MetricsTest, StoreTimerCountsAnAbandonedCallAsAFailure) {
  Metrics m("v", "c");
  auto& calls = m.Store("postgres", "query");
  {
    // The inner scopes end each timer before Render, since an abandoned call is recorded only on
    // destruction.
    StoreTimer ok(&calls);
    ok.Done(true);
  }
  { StoreTimer abandoned(&calls); }
  { StoreTimer off(nullptr); }  // metrics off: nothing to record
  std::string text = m.Render();
  EXPECT_NE(text.find("tarn_store_calls_total{operation=\"query\",store=\"postgres\"} 2\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("tarn_store_errors_total{operation=\"query\",store=\"postgres\"} 1\n"),
            std::string::npos)
      << text;
}

TEST(MetricsTest, CollectHooksRunBeforeEachRendering) {
  Metrics m("v", "c");
  int size = 0;
  // Values 1 and then 2 show that the hook runs once per Render, before the text is made, and not
  // at registration.
  m.OnCollect([&size](Metrics& metrics) { metrics.RealmCacheSize().Set(++size); });
  EXPECT_NE(m.Render().find("tarn_realm_cache_entries 1\n"), std::string::npos);
  EXPECT_NE(m.Render().find("tarn_realm_cache_entries 2\n"), std::string::npos);
}

}  // namespace
}  // namespace tarn::metrics
