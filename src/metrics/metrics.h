#pragma once
// The service's counters, gauges and histograms, written in the Prometheus
// text format (version 0.0.4). Families are declared once, at start; a
// series is found by its label values, which must come from a closed set
// (route patterns, methods, statuses, outcomes), never from a request's raw
// path or an identifier.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace modulon::metrics {

// Label values in the order of the family's label names.
using Labels = std::vector<std::string_view>;

// Orders label value lists of any string type alike, so that a series is
// found by string views without building its key.
struct LabelsLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](std::string_view x, std::string_view y) { return x < y; });
  }
};

// A family of monotonic counters, one per set of label values.
class Counter {
 public:
  void Add(const Labels& values, uint64_t n = 1);
  // The value of one series (0 when it has not been counted).
  uint64_t Value(const Labels& values) const;

 private:
  friend class Registry;
  Counter(std::string name, std::string help, std::vector<std::string> labelNames);
  void Write(std::string& out) const;

  std::string name_, help_;
  std::vector<std::string> labelNames_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, uint64_t, LabelsLess> series_;
};

// A family of histograms over fixed bucket bounds (in the family's unit).
class Histogram {
 public:
  void Observe(const Labels& values, double v);

 private:
  friend class Registry;
  Histogram(std::string name, std::string help, std::vector<std::string> labelNames,
            std::vector<double> bounds);
  void Write(std::string& out) const;

  struct Series {
    std::vector<uint64_t> buckets;  // per bound, not cumulative; the last is +Inf
    double sum = 0;
  };
  std::string name_, help_;
  std::vector<std::string> labelNames_;
  std::vector<double> bounds_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, Series, LabelsLess> series_;
};

// Bucket bounds in seconds from 1 ms to 30 s, for request durations.
std::vector<double> DurationBuckets();

class Registry {
 public:
  Counter& AddCounter(std::string name, std::string help, std::vector<std::string> labelNames = {});
  Histogram& AddHistogram(std::string name, std::string help, std::vector<std::string> labelNames,
                          std::vector<double> bounds = DurationBuckets());
  // A gauge read when the metrics are written: each call of read gives the
  // series as (label values, value) pairs.
  using GaugeRead = std::function<std::vector<std::pair<std::vector<std::string>, double>>()>;
  void AddGauge(std::string name, std::string help, std::vector<std::string> labelNames, GaugeRead read);
  // A gauge without labels.
  void AddGauge(std::string name, std::string help, std::function<double()> read);
  // A counter kept elsewhere, read when the metrics are written.
  void AddCounterRead(std::string name, std::string help, std::function<double()> read);

  // Every family in the order declared, in the text format.
  std::string Write() const;

 private:
  struct Gauge {
    std::string name, help, type;
    std::vector<std::string> labelNames;
    GaugeRead read;
  };
  // Families are kept by address: their owners hold references to them.
  std::vector<std::unique_ptr<Counter>> counters_;
  std::vector<std::unique_ptr<Histogram>> histograms_;
  std::vector<Gauge> gauges_;
  // The order of declaration over all three kinds: (kind, index).
  std::vector<std::pair<int, size_t>> order_;
};

// The content type of Registry::Write's text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace modulon::metrics
