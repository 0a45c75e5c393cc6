#pragma once
// Counters and gauges with bounded label sets, written in the Prometheus
// text exposition format. Safe from every thread; one lock, taken per
// update, so callers update per batch rather than per byte.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace binlog_sync::observe {

enum class MetricType { kCounter, kGauge };

// A label value as the text format quotes it: backslash, double quote and
// line feed escaped.
std::string EscapeLabelValue(std::string_view value);
// A HELP text: backslash and line feed escaped.
std::string EscapeHelp(std::string_view help);

struct FamilyDefinition {
  std::string name;  // binlog_sync_..., counters ending in _total
  MetricType type = MetricType::kGauge;
  std::string help;
  std::vector<std::string> labels;  // names; empty for one series
  // Series kept at most; a new label set past it is dropped and counted.
  size_t maxSeries = 1;
};

class MetricRegistry {
 public:
  using Family = size_t;
  using Labels = std::vector<std::string>;

  // At set-up, before the registry is shared. A family without labels has
  // its one series from the start, at 0.
  Family Register(FamilyDefinition definition);

  void Add(Family family, const Labels& values, double delta = 1);
  void Set(Family family, const Labels& values, double value);
  // Removes the family's series whose label values `match`.
  void RemoveIf(Family family, const std::function<bool(const Labels&)>& match);
  // Label sets refused past a family's bound, since the start.
  uint64_t droppedSeries() const;

  // Families in registration order, series in label order; a labelled
  // family without series is left out.
  std::string Exposition() const;

 private:
  struct Entry {
    FamilyDefinition definition;
    std::map<Labels, double> series;
  };
  // Null when the set is new and the family is full.
  double* slot(Family family, const Labels& values);

  mutable std::mutex mu_;
  std::vector<Entry> families_;
  uint64_t dropped_ = 0;
};

}  // namespace binlog_sync::observe
