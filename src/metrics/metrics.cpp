/*
 * Holds metric families and renders them in the Prometheus text format. Counter and Histogram each
 * guard a map from owned label-value lists with their own mutex, create a series on first use, and
 * find it by string views through LabelsLess. Registry owns them and records the declaration order
 * across counters, histograms and gauges. Write walks that order, emitting HELP and TYPE and then
 * one line per series; gauges are functions called at write time.
 */
#include "metrics/metrics.h"

#include <fmt/format.h>

#include <cmath>

namespace modulon::metrics {
namespace {

// A label value or help text as the text format escapes it.
std::string Escaped(std::string_view s, bool quotes) {
  std::string out;
  out.reserve(s.size());
  // Help text escapes only backslash and newline; label values also escape the double quote, so
  // the value a"b is written as a\"b.
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Number(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  // Infinities and NaN take the spellings the text format expects.
  return fmt::format("{}", v);
}

void Header(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, Escaped(help, false), name, type);
}

// {a="x",b="y"} with an extra label (le) at the end when given; "" when there are none.
template <class Values>
std::string LabelText(const std::vector<std::string>& names, const Values& values,
                      std::string_view extraName = {}, std::string_view extraValue = {}) {
  // With no labels the series name stands alone, as in requests_total 3; names {route, method}
  // with values {/x, GET} and le 0.5 give {route="/x",method="GET",le="0.5"}.
  if (names.empty() && extraName.empty()) return "";
  std::string out = "{";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    out += fmt::format("{}=\"{}\"", names[i], Escaped(values[i], true));
  }
  if (!extraName.empty()) {
    if (!names.empty()) out += ',';
    out += fmt::format("{}=\"{}\"", extraName, extraValue);
  }
  out += '}';
  return out;
}

void CheckArity(const std::vector<std::string>& names, const Labels& values) {
  // A family's callers are fixed in code: a wrong count is a programming error.
  if (names.size() != values.size()) std::abort();
}

}  // namespace

Counter::Counter(std::string name, std::string help, std::vector<std::string> labelNames)
    : name_(std::move(name)), help_(std::move(help)), labelNames_(std::move(labelNames)) {}

void Counter::Add(const Labels& values, uint64_t n) {
  CheckArity(labelNames_, values);
  std::lock_guard lock(mu_);
  // The transparent comparator finds a series by string views; owned strings are built only when a
  // series is first counted.
  auto it = series_.find(values);
  if (it == series_.end())
    it = series_.emplace(std::vector<std::string>(values.begin(), values.end()), 0).first;
  it->second += n;
}

uint64_t Counter::Value(const Labels& values) const {
  std::lock_guard lock(mu_);
  auto it = series_.find(values);
  return it == series_.end() ? 0 : it->second;
}

void Counter::Write(std::string& out) const {
  Header(out, name_, help_, "counter");
  std::lock_guard lock(mu_);
  for (const auto& [values, n] : series_)
    out += fmt::format("{}{} {}\n", name_, LabelText(labelNames_, values), n);
}

Histogram::Histogram(std::string name, std::string help, std::vector<std::string> labelNames,
                     std::vector<double> bounds)
    : name_(std::move(name)),
      help_(std::move(help)),
      labelNames_(std::move(labelNames)),
      bounds_(std::move(bounds)) {}

void Histogram::Observe(const Labels& values, double v) {
  CheckArity(labelNames_, values);
  // lower_bound picks the first bound not below v, so a value equal to a bound falls in that
  // bucket (le means less or equal). With the duration bounds, 0.001 goes to bucket 0, 0.003 to
  // bucket 2 (le 0.005), and anything above 30 goes to the last bucket. Bounds must be ascending.
  const size_t bucket =
      static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  std::lock_guard lock(mu_);
  auto it = series_.find(values);
  if (it == series_.end()) {
    it = series_.emplace(std::vector<std::string>(values.begin(), values.end()), Series{}).first;
    // One slot per bound plus one for +Inf.
    it->second.buckets.assign(bounds_.size() + 1, 0);
  }
  ++it->second.buckets[bucket];
  it->second.sum += v;
}

void Histogram::Write(std::string& out) const {
  Header(out, name_, help_, "histogram");
  std::lock_guard lock(mu_);
  for (const auto& [values, s] : series_) {
    // Stored counts [1,0,2] over bounds {0.1,1} are written as 1, 1 and 3 for le 0.1, 1 and +Inf;
    // count is the final cumulative 3.
    uint64_t cumulative = 0;
    for (size_t i = 0; i <= bounds_.size(); ++i) {
      cumulative += s.buckets[i];
      const std::string le = i < bounds_.size() ? Number(bounds_[i]) : "+Inf";
      out += fmt::format("{}_bucket{} {}\n", name_, LabelText(labelNames_, values, "le", le), cumulative);
    }
    const std::string labels = LabelText(labelNames_, values);
    out +=
        fmt::format("{}_sum{} {}\n{}_count{} {}\n", name_, labels, Number(s.sum), name_, labels, cumulative);
  }
}

std::vector<double> DurationBuckets() {
  return {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
}

Counter& Registry::AddCounter(std::string name, std::string help, std::vector<std::string> labelNames) {
  counters_.emplace_back(new Counter(std::move(name), std::move(help), std::move(labelNames)));
  // Kind 0 with the index into counters_, so Write can emit families in declaration order.
  order_.emplace_back(0, counters_.size() - 1);
  return *counters_.back();
}

Histogram& Registry::AddHistogram(std::string name, std::string help, std::vector<std::string> labelNames,
                                  std::vector<double> bounds) {
  histograms_.emplace_back(
      new Histogram(std::move(name), std::move(help), std::move(labelNames), std::move(bounds)));
  order_.emplace_back(1, histograms_.size() - 1);
  return *histograms_.back();
}

void Registry::AddGauge(std::string name, std::string help, std::vector<std::string> labelNames,
                        GaugeRead read) {
  gauges_.push_back(Gauge{std::move(name), std::move(help), "gauge", std::move(labelNames), std::move(read)});
  order_.emplace_back(2, gauges_.size() - 1);
}

void Registry::AddGauge(std::string name, std::string help, std::function<double()> read) {
  AddGauge(std::move(name), std::move(help), {}, [read = std::move(read)] {
    return std::vector<std::pair<std::vector<std::string>, double>>{{{}, read()}};
  });
}

void Registry::AddCounterRead(std::string name, std::string help, std::function<double()> read) {
  AddGauge(std::move(name), std::move(help), std::move(read));
  // Written as a gauge in every way except its TYPE line.
  gauges_.back().type = "counter";
}

std::string Registry::Write() const {
  std::string out;
  for (const auto& [kind, i] : order_) {
    if (kind == 0) {
      counters_[i]->Write(out);
    } else if (kind == 1) {
      histograms_[i]->Write(out);
    } else {
      const Gauge& g = gauges_[i];
      Header(out, g.name, g.help, g.type);
      // read runs on each Write, outside any lock of the registry.
      for (const auto& [values, v] : g.read()) {
        out += fmt::format("{}{} {}\n", g.name, LabelText(g.labelNames, values), Number(v));
      }
    }
  }
  return out;
}

}  // namespace modulon::metrics
