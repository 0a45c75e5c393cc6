/*
 * Keeps metric values in memory as families of labelled series and renders them as Prometheus
 * text. Register returns a family's index, which the update methods take as a handle; Add and Set
 * reach their value through slot, which finds or creates the series within the family's bound. One
 * mutex guards the families and the drop count.
 */
#include "binlog_sync/observe/metric_registry.h"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace binlog_sync::observe {
namespace {

std::string Escaped(std::string_view text, bool quotes) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '"' && quotes) out += "\\\"";
    else out += c;
  }
  return out;
}

// Integers as integers (counts read better); the rest in the shortest form
// that reads back the same.
std::string Number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Below 1e15 a double holds whole numbers exactly and the cast cannot overflow: 3.0 prints as 3,
  // while 0.25 takes the general form.
  if (value == std::floor(value) && std::fabs(value) < 1e15) return fmt::format("{}", static_cast<int64_t>(value));
  return fmt::format("{}", value);
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) { return Escaped(value, true); }
std::string EscapeHelp(std::string_view help) { return Escaped(help, false); }

MetricRegistry::Family MetricRegistry::Register(FamilyDefinition definition) {
  std::lock_guard lock(mu_);
  Entry entry{std::move(definition), {}};
  if (entry.definition.labels.empty()) entry.series.emplace(Labels{}, 0.0);
  families_.push_back(std::move(entry));
  return families_.size() - 1;
}

// The caller must hold mu_ and use the pointer before releasing it, since RemoveIf may erase the
// series.
double* MetricRegistry::slot(Family family, const Labels& values) {
  Entry& e = families_.at(family);
  // Exposition indexes the label names by the position of each value, so both lists must have the
  // same length.
  if (values.size() != e.definition.labels.size()) throw std::invalid_argument("label count of " + e.definition.name);
  auto it = e.series.find(values);
  if (it != e.series.end()) return &it->second;
  if (e.series.size() >= e.definition.maxSeries) {
    // Counts every refused update, not distinct label sets: one new set tried three times on a
    // full family adds 3. Series already present go on updating.
    ++dropped_;
    return nullptr;
  }
  return &e.series.emplace(values, 0.0).first->second;
}

void MetricRegistry::Add(Family family, const Labels& values, double delta) {
  std::lock_guard lock(mu_);
  if (double* v = slot(family, values)) *v += delta;
}

void MetricRegistry::Set(Family family, const Labels& values, double value) {
  std::lock_guard lock(mu_);
  if (double* v = slot(family, values)) *v = value;
}

// `match` runs with the lock held, so it must not call back into the registry.
void MetricRegistry::RemoveIf(Family family, const std::function<bool(const Labels&)>& match) {
  std::lock_guard lock(mu_);
  Entry& e = families_.at(family);
  if (e.definition.labels.empty()) return;  // its one series stays
  std::erase_if(e.series, [&](const auto& s) { return match(s.first); });
}

uint64_t MetricRegistry::droppedSeries() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

std::string MetricRegistry::Exposition() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const Entry& e : families_) {
    if (e.series.empty()) continue;
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", e.definition.name, EscapeHelp(e.definition.help), e.definition.name,
                       e.definition.type == MetricType::kCounter ? "counter" : "gauge");
    for (const auto& [values, value] : e.series) {
      out += e.definition.name;
      if (!values.empty()) {
        out += '{';
        for (size_t i = 0; i < values.size(); ++i) {
          if (i > 0) out += ',';
          out += fmt::format("{}=\"{}\"", e.definition.labels[i], EscapeLabelValue(values[i]));
        }
        out += '}';
      }
      out += ' ';
      out += Number(value);
      out += '\n';
    }
  }
  return out;
}

}  // namespace binlog_sync::observe
