#pragma once
// The engine's report envelope as the reporting edge reads it: the event id, the packed inner message, and that
// message decoded with the generated code of the event's type. Fields holding their default are absent.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kelto {
namespace testing {

struct ReportEnvelope {
  bool ok = false;  // the envelope parsed
  int32_t id = 0;
  std::string msg;
  std::string type;       // the inner message's name; empty for an unknown id
  bool inner_ok = false;  // the inner message parsed as that type
  // Field name (as in the schema) -> values as text: numbers in decimal, bools "true", strings and bytes raw;
  // repeated fields in wire order.
  std::map<std::string, std::vector<std::string>> fields;

  // The one value of a singular field, "" when absent.
  std::string field(const std::string& name) const;
};

ReportEnvelope DecodeReportEnvelope(const std::string& payload);

}  // namespace testing
}  // namespace kelto
