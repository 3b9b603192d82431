#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "engine/kut/base/small_vector.h"

namespace kelto {
namespace kut {

// A plot record, built, logged at severity 1 (only while IsKutPlotEnabled()) and dropped.
class CounterRecord {
 public:
  enum ChartType : int { kLine = 0, kScatter = 1 };
  enum FormatType : int { kRaw = 0, kJson = 1 };

  struct CounterGroup {
    std::string name;
    std::string unit;
    container::SmallVector<std::pair<std::string, int32_t>, 4> counters;
  };

  CounterRecord(std::string description, int chart, int format)
      : description_(std::move(description)), chart_(chart), format_(format) {}

  CounterRecord& AddCounters(std::string group, std::string unit,
                             std::initializer_list<std::pair<std::string, int32_t>> counters);

  // "SHOWCHARTS[chart] DESC[description] FORMAT[format] DETAILS: groups".
  void ToString(std::ostream& os) const;

 private:
  std::string description_;
  int chart_;
  int format_;
  std::vector<CounterGroup> groups_;
};

// Same text as ToString, ending the line.
std::ostream& operator<<(std::ostream& os, const CounterRecord& record);

}  // namespace kut
}  // namespace kelto
