/*
 * Builds a record of named counter groups and prints it as one line of text. AddCounters appends a
 * group and returns the record, so calls chain. ToString prints the groups in the order added.
 */
#include "engine/kut/base/counter_record.h"

namespace kelto {
namespace kut {

CounterRecord& CounterRecord::AddCounters(std::string group, std::string unit,
                                          std::initializer_list<std::pair<std::string, int32_t>> counters) {
  CounterGroup g;
  g.name = std::move(group);
  g.unit = std::move(unit);
  for (const auto& c : counters) g.counters.push_back(c);
  groups_.push_back(std::move(g));
  return *this;
}

void CounterRecord::ToString(std::ostream& os) const {
  static const char* const kCharts[] = {"line", "scatter"};
  static const char* const kFormats[] = {"raw", "json"};
  // Both selectors are plain ints from the constructor, so a value outside the two names prints
  // empty brackets instead of indexing past its table.
  os << "SHOWCHARTS[" << (chart_ == 0 || chart_ == 1 ? kCharts[chart_] : "") << "] DESC[" << description_
     << "] FORMAT[" << (format_ == 0 || format_ == 1 ? kFormats[format_] : "") << "] DETAILS: ";
  bool first = true;
  for (const auto& g : groups_) {
    // Skipped before the separator, so an empty group leaves no stray comma.
    if (g.counters.empty()) continue;
    if (!first) os << ", ";
    first = false;
    if (g.counters.size() == 1) {
      os << g.name << ": " << g.counters[0].second;
    } else {
      // Group "rtt" in "ms" with min 20 and max 35 prints "rtt(min/max): 20/35 ms".
      os << g.name << "(";
      for (size_t i = 0; i < g.counters.size(); ++i) os << (i ? "/" : "") << g.counters[i].first;
      os << "): ";
      for (size_t i = 0; i < g.counters.size(); ++i) os << (i ? "/" : "") << g.counters[i].second;
    }
    if (!g.unit.empty()) os << " " << g.unit;
  }
}

std::ostream& operator<<(std::ostream& os, const CounterRecord& record) {
  record.ToString(os);
  return os << "\n";
}

}  // namespace kut
}  // namespace kelto
