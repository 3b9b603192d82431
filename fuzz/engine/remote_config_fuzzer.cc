// Reads a remote-configuration document as the configuration service does once an answer's pairs are reshaped:
// every approved key becomes a cache item, and every item survives its storage form unchanged. The same text is also
// read as a stored item.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/facilities/miscellaneous/config_parser.h"
#include "engine/facilities/miscellaneous/tds_cache_item.h"

namespace {

void RoundTrip(const kelto::rtc::TdsCacheItem& item) {
  kelto::rtc::TdsCacheItem back;
  if (!kelto::rtc::FromStorageForm(item.key, kelto::rtc::ToStorageForm(item), &back)) std::abort();
  if (back.value != item.value || back.tag != item.tag || back.category != item.category) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const auto& entry : kelto::rtc::ConfigParser::ParseTds(text)) {
    if (entry.first != entry.second.key || !kelto::rtc::ConfigParser::IsApprovedKey(entry.first)) std::abort();
    RoundTrip(entry.second);
  }
  kelto::rtc::TdsCacheItem stored;
  if (kelto::rtc::FromStorageForm("rtc.ip_area_code", text, &stored)) RoundTrip(stored);
  return 0;
}
