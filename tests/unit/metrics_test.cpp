/*
 * Checks the registry's text exposition and how it behaves under concurrent use. The first test
 * registers a labelled counter, a labelled histogram, a callback gauge and a labelled callback
 * gauge, feeds them values, and compares the whole Write() text with one expected string. The
 * second runs two writer threads against a reader thread that parses each Write() snapshot.
 */
#include "metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

namespace modulon::metrics {
namespace {

using ::testing::HasSubstr;

TEST(MetricsTest, WritesEachKindInTheTextFormat) {
  Registry r;
  Counter& requests =
      r.AddCounter("modulon_test_requests_total", "Requests.\nSecond line \\ here.", {"route", "status"});
  // Bounds {0.1, 1} give the buckets le="0.1", le="1" and +Inf. The observations 0.05, 0.1 and 7
  // below land as 2, 2 and 3, since buckets are cumulative and nothing falls between 0.1 and 1.
  // Their sum is 7.15.
  Histogram& took = r.AddHistogram("modulon_test_seconds", "Time taken.", {"route"}, {0.1, 1});
  r.AddGauge("modulon_test_open", "Open things.", [] { return 3.0; });
  // The callback returns pairs of label values and a value, and each pair becomes one series line
  // in the order returned.
  r.AddGauge("modulon_test_pool", "Pool.", {"state"}, [] {
    return std::vector<std::pair<std::vector<std::string>, double>>{{{"idle"}, 2}, {{"in_use"}, 0.5}};
  });

  requests.Add({"/api/modules", "200"});
  // The second argument is the increment, so this series totals 1 + 2 = 3.
  requests.Add({"/api/modules", "200"}, 2);
  requests.Add({"a\"b\\c\nd", "500"});
  took.Observe({"/x"}, 0.05);
  took.Observe({"/x"}, 0.1);  // a bound is inclusive
  took.Observe({"/x"}, 7);

  EXPECT_EQ(r.Write(),
            "# HELP modulon_test_requests_total Requests.\\nSecond line \\\\ here.\n"
            "# TYPE modulon_test_requests_total counter\n"
            "modulon_test_requests_total{route=\"/api/modules\",status=\"200\"} 3\n"
            "modulon_test_requests_total{route=\"a\\\"b\\\\c\\nd\",status=\"500\"} 1\n"
            "# HELP modulon_test_seconds Time taken.\n"
            "# TYPE modulon_test_seconds histogram\n"
            "modulon_test_seconds_bucket{route=\"/x\",le=\"0.1\"} 2\n"
            "modulon_test_seconds_bucket{route=\"/x\",le=\"1\"} 2\n"
            "modulon_test_seconds_bucket{route=\"/x\",le=\"+Inf\"} 3\n"
            "modulon_test_seconds_sum{route=\"/x\"} 7.15\n"
            "modulon_test_seconds_count{route=\"/x\"} 3\n"
            "# HELP modulon_test_open Open things.\n"
            "# TYPE modulon_test_open gauge\n"
            "modulon_test_open 3\n"
            "# HELP modulon_test_pool Pool.\n"
            "# TYPE modulon_test_pool gauge\n"
            "modulon_test_pool{state=\"idle\"} 2\n"
            "modulon_test_pool{state=\"in_use\"} 0.5\n");
  EXPECT_EQ(requests.Value({"/api/modules", "200"}), 3u);
  EXPECT_EQ(requests.Value({"/api/modules", "404"}), 0u);
}

// Writers and a reader at once: every histogram series read shows a count
// equal to its +Inf bucket, and counts only grow from one read to the next.
TEST(MetricsTest, ReadsWhileCountingAreConsistent) {
  Registry r;
  Counter& c = r.AddCounter("modulon_test_total", "Counted.", {"kind"});
  Histogram& h = r.AddHistogram("modulon_test_seconds", "Observed.", {"kind"}, {0.5});
  // Both writers observe into the one series "x", which therefore ends at 2 × 20000 = 40000
  // observations, while the counter splits its 40000 across "a" and "b".
  constexpr int kPerThread = 20000;
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        c.Add({t == 0 ? "a" : "b"});
        // Odd i gives 0.25, which falls in le="0.5", and even i gives 0.75, which does not: 10000
        // per thread, 20000 in all.
        h.Observe({"x"}, (i % 2) ? 0.25 : 0.75);
      }
    });
  }
  std::thread reader([&] {
    uint64_t lastCount = 0;
    // Early snapshots may come before any Observe, when no series line exists yet; sawCount skips
    // them.
    while (!done) {
      std::istringstream text(r.Write());
      uint64_t inf = 0, count = 0;
      bool sawCount = false;
      for (std::string line; std::getline(text, line);) {
        if (line.starts_with("modulon_test_seconds_bucket{kind=\"x\",le=\"+Inf\"} "))
          inf = std::stoull(line.substr(line.rfind(' ') + 1));
        if (line.starts_with("modulon_test_seconds_count{kind=\"x\"} ")) {
          count = std::stoull(line.substr(line.rfind(' ') + 1));
          sawCount = true;
        }
      }
      if (sawCount) {
        // Would fail if a single Write showed the +Inf bucket and the count of one series from
        // either side of a concurrent Observe.
        EXPECT_EQ(inf, count);
        EXPECT_GE(count, lastCount);
        lastCount = count;
      }
    }
  });
  for (auto& w : writers) w.join();
  // done is set only after both writers have joined, so the final checks below see every
  // increment.
  done = true;
  reader.join();
  EXPECT_EQ(c.Value({"a"}) + c.Value({"b"}), 2u * kPerThread);
  EXPECT_THAT(r.Write(), HasSubstr("modulon_test_seconds_count{kind=\"x\"} 40000\n"));
  EXPECT_THAT(r.Write(), HasSubstr("modulon_test_seconds_bucket{kind=\"x\",le=\"0.5\"} 20000\n"));
}

}  // namespace
}  // namespace modulon::metrics
