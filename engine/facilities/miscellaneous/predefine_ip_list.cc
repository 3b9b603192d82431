/*
 * Chooses the IP addresses and domain names for an area mask, starting from built-in tables whose
 * address lists remote configuration can replace. ips_ and domains_ hold the lists by kind and
 * area, while current_ips_ and current_domains_ hold the picks for the present mask, which the
 * getters copy out. Construction fills all of them from the deployment settings, then applies the
 * remote values and registers for changes. Each change runs onConfigUpdated again: area code
 * first, then address lists, then new picks. The raw service pointer must stay valid until this
 * object is destroyed.
 */
#include "engine/facilities/miscellaneous/predefine_ip_list.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

#include "engine/facilities/impl/ap/deployment_settings.h"
#include "engine/facilities/miscellaneous/config_service.h"
#include "engine/runtime/commons/ip.h"
#include "engine/utils/log/log_service.h"
#include "engine/utils/log/random.h"

namespace kelto {
namespace rtc {
namespace {

constexpr const char* kTag = "[PIP]";
constexpr const char* kAreaKey = "rtc.ip_area_code";

// The order of the evenly picked lists and of the domain search.
constexpr uint32_t kSupportedAreaCodes[] = {1, 8, 2, 4, 16, 32, 64, 128, 256, kAreaCodeOverseas};
constexpr size_t kSupportedCount = sizeof(kSupportedAreaCodes) / sizeof(kSupportedAreaCodes[0]);
// The numeric values of the kinds, used as map keys. The getters return something empty for a kind
// that is not listed.
constexpr int kIpKinds[] = {0, 1, 2, 3};
constexpr int kDomainKinds[] = {0, 1, 2, 3, 4, 5, 6};

struct AreaNameRow {
  uint32_t code;
  const char* name;
};
constexpr AreaNameRow kAreaNames[] = {{1, "CN"},  {2, "US"},  {4, "EU"},   {8, "AS"},  {16, "JP"},
                                      {32, "IN"}, {64, "OC"}, {128, "SA"}, {256, "AF"}};

// The remote key of an address kind and area; null when there is none.
const char* RemoteKey(int kind, uint32_t area) {
  // Never destroyed: engine workers may still ask while the process exits.
  static const auto& keys = *new std::map<int, std::map<uint32_t, const char*>>{
      {0,
       {{1, "rtc.ip_cn_area"},
        {2, "rtc.ip_na_area"},
        {4, "rtc.ip_eur_area"},
        {8, "rtc.ip_as_area"},
        {16, "rtc.ip_jp_area"},
        {32, "rtc.ip_india_area"}}},
      {1,
       {{1, "rtc.ip_tls_cn_area"},
        {2, "rtc.ip_tls_na_area"},
        {4, "rtc.ip_tls_eur_area"},
        {8, "rtc.ip_tls_as_area"},
        {16, "rtc.ip_tls_jp_area"},
        {32, "rtc.ip_tls_indian_area"}}},
      {2,
       {{1, "rtc.proxy.ip_cn_area"},
        {2, "rtc.proxy.ip_na_area"},
        {4, "rtc.proxy.ip_eur_area"},
        {8, "rtc.proxy.ip_as_area"}}},
      {3,
       {{1, "rtc.proxy.ip_tls_cn_area"},
        {2, "rtc.proxy.ip_tls_na_area"},
        {4, "rtc.proxy.ip_tls_eur_area"},
        {8, "rtc.proxy.ip_tls_as_area"}}},
  };
  // Two lookups with find, so asking for an unknown kind or area adds nothing to the shared table.
  auto kind_it = keys.find(kind);
  if (kind_it == keys.end()) return nullptr;
  auto it = kind_it->second.find(area);
  return it == kind_it->second.end() ? nullptr : it->second;
}

// A built-in table of the deployment (kind -> area -> texts) as lists.
std::map<int, PredefineIpList::AreaIps> BuiltIn(const std::map<int, std::map<uint32_t, std::vector<std::string>>>& source) {
  std::map<int, PredefineIpList::AreaIps> table;
  for (const auto& kind : source) {
    for (const auto& area : kind.second) {
      table[kind.first][area.first] = std::list<std::string>(area.second.begin(), area.second.end());
    }
  }
  return table;
}

std::map<int, PredefineIpList::AreaIps> BuiltInIps() { return BuiltIn(DeploymentSettings::Get().predefined_ips); }

std::map<int, PredefineIpList::AreaDomains> BuiltInDomains() {
  return BuiltIn(DeploymentSettings::Get().predefined_domains);
}

// std::shuffle needs random access, which std::list lacks, hence the detour through a vector.
void Shuffle(std::list<std::string>& list) {
  std::vector<std::string> items(list.begin(), list.end());
  std::shuffle(items.begin(), items.end(), commons::getRndGenerator());
  list.assign(items.begin(), items.end());
}

void ShuffleAreaIps(PredefineIpList::AreaIps& areas) {
  for (auto& area : areas) Shuffle(area.second);
}

// Clearing the lowest set bit leaves 0 when it was the only one: 4 & 3 is 0, but 6 & 5 is 4.
bool IsSingleBit(uint32_t code) { return code != 0 && (code & (code - 1)) == 0; }

// An unsigned decimal number that fits 32 bits.
bool ReadAreaCode(const std::string& text, uint32_t* code) {
  // Checked before the conversion because strtoull itself would accept leading spaces and a sign,
  // turning -1 into a huge number.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  // strtoull reports overflow through errno but does not reset it on success, so an old error
  // would look like a new one.
  errno = 0;
  unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (errno != 0 || value > 0xFFFFFFFFull) return false;
  *code = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

// Names of the areas in the mask, joined by commas in table order: 9 gives CN,AS. Bits without a
// row add nothing.
std::string AreaName(uint32_t area_code) {
  if (area_code == kAreaCodeGlobal) return "GLOBAL";
  std::string name;
  for (const AreaNameRow& row : kAreaNames) {
    if ((area_code & row.code) == 0) continue;
    if (!name.empty()) name += ",";
    name += row.name;
  }
  return name;
}

PredefineIpList::PredefineIpList(ConfigService* service, uint32_t area_code)
    : service_(service), area_code_(area_code), area_name_(AreaName(area_code)) {
  // The built-in values come first, so every listed kind has a pick even when there is no service
  // or it has no values.
  initializeDefaultIps();
  initializeDefaultDomains();
  if (service_ == nullptr) {
    commons::log(commons::kLogError, "%s: Config Servcie not created yet", kTag);
    return;
  }
  onConfigUpdated();
  // The callback captures this, so it must be removed before the object goes away, as the
  // destructor does.
  observer_id_ = service_->RegisterConfigChangeObserver([this] { onConfigUpdated(); });
}

PredefineIpList::~PredefineIpList() {
  commons::log(commons::kLogInfo, "%s: ~PredefineIpList", kTag);
  if (service_ != nullptr && observer_id_ != 0) service_->UnregisterConfigChangeObserver(observer_id_);
}

std::list<std::string> PredefineIpList::GetDefaultIps(base::ApIpType kind) const {
  auto it = current_ips_.find(static_cast<int>(kind));
  return it == current_ips_.end() ? std::list<std::string>() : it->second;
}

std::string PredefineIpList::GetDefaultDomain(base::DomainType kind) const {
  auto it = current_domains_.find(static_cast<int>(kind));
  return it == current_domains_.end() ? std::string() : it->second;
}

// Works on a fresh copy of the built-in table, so remote lists have no influence and the member
// tables stay as they are. The shuffle gives each call its own order.
std::list<std::string> PredefineIpList::DefaultPredefineIpList(base::ApIpType kind, uint32_t area_code) {
  std::map<int, AreaIps> table = BuiltInIps();
  auto it = table.find(static_cast<int>(kind));
  if (it == table.end()) return {};
  ShuffleAreaIps(it->second);
  return GetAreaEvenlyIpList(it->second, area_code);
}

std::string PredefineIpList::DefaultDomain(base::DomainType kind, uint32_t area_code) {
  std::map<int, AreaDomains> table = BuiltInDomains();
  auto it = table.find(static_cast<int>(kind));
  return it == table.end() ? std::string() : GetAreaDomainFromList(it->second, area_code);
}

// Takes one address from each selected area in turn until all lists are used up. Mask 3 with area
// 1 holding a, b, c and area 2 holding d gives a, d, b, c. The built-in IPv6 addresses follow at
// the end, whatever the mask selected.
std::list<std::string> PredefineIpList::GetAreaEvenlyIpList(const AreaIps& areas, uint32_t area_code) {
  std::list<std::string> result;
  if (area_code == kAreaCodeOverseas) {
    auto it = areas.find(kAreaCodeOverseas);
    if (it != areas.end()) result = it->second;
  } else {
    // Pointers into the caller's map, not copies; next holds the read position of the list with
    // the same index.
    std::vector<const std::list<std::string>*> selected;
    for (uint32_t code : kSupportedAreaCodes) {
      // The overseas list is used for an exact match above and not mixed in here, where its code
      // would be tested as a mask.
      if (code == kAreaCodeOverseas || (area_code & code) == 0) continue;
      auto it = areas.find(code);
      if (it != areas.end()) selected.push_back(&it->second);
    }
    std::vector<std::list<std::string>::const_iterator> next;
    for (const auto* list : selected) next.push_back(list->begin());
    // Ends with the first round that adds nothing, which is also the first round when no list was
    // selected.
    for (bool added = true; added;) {
      added = false;
      for (size_t i = 0; i < selected.size(); ++i) {
        if (next[i] == selected[i]->end()) continue;
        result.push_back(*next[i]++);
        added = true;
      }
    }
  }
  for (const std::string& ipv6 : DeploymentSettings::Get().predefined_ipv6) {
    std::string normalised = commons::ip::from_string(ipv6);
    // A text that the conversion cannot read comes back empty and is left out.
    if (!normalised.empty()) result.push_back(normalised);
  }
  return result;
}

// Picks one random name. The overseas, global and single-area codes look up their own entry
// without a fallback, while a combined mask takes the first supported area that has an entry. Mask
// 12 (4 and 8) therefore tries 8 before 4, following the table order and not the bit order.
std::string PredefineIpList::GetAreaDomainFromList(const AreaDomains& areas, uint32_t area_code) {
  if (area_code == 0) return std::string();
  const std::list<std::string>* names = nullptr;
  if (area_code == kAreaCodeOverseas || area_code == kAreaCodeGlobal || IsSingleBit(area_code)) {
    auto it = areas.find(area_code);
    if (it != areas.end()) names = &it->second;
  } else {
    for (size_t i = 0; i < kSupportedCount && names == nullptr; ++i) {
      uint32_t code = kSupportedAreaCodes[i];
      if (code == kAreaCodeOverseas || (area_code & code) == 0) continue;
      auto it = areas.find(code);
      // Finding an entry ends the search even if its list is empty; the result is then an empty
      // string.
      if (it != areas.end()) names = &it->second;
    }
  }
  if (names == nullptr || names->empty()) return std::string();
  std::list<std::string> copy = *names;
  Shuffle(copy);
  return copy.front();
}

void PredefineIpList::initializeDefaultIps() {
  ips_ = BuiltInIps();
  for (int kind : kIpKinds) {
    // operator[] creates an empty table for a kind the deployment lacks, so its pick is just the
    // IPv6 addresses.
    AreaIps& areas = ips_[kind];
    ShuffleAreaIps(areas);
    current_ips_[kind] = GetAreaEvenlyIpList(areas, area_code_);
  }
}

void PredefineIpList::initializeDefaultDomains() {
  domains_ = BuiltInDomains();
  for (int kind : kDomainKinds) current_domains_[kind] = GetAreaDomainFromList(domains_[kind], area_code_);
}

// The area code must be updated first because the picks below use it. Domains have no remote lists
// here; they are picked again to follow the new mask, and the name may change even when the mask
// does not.
void PredefineIpList::onConfigUpdated() {
  updateAreaCode();
  for (int kind : kIpKinds) {
    for (uint32_t code : kSupportedAreaCodes) updateIpListForArea(static_cast<base::ApIpType>(kind), code);
    current_ips_[kind] = GetAreaEvenlyIpList(ips_[kind], area_code_);
  }
  for (int kind : kDomainKinds) current_domains_[kind] = GetAreaDomainFromList(domains_[kind], area_code_);
}

void PredefineIpList::updateAreaCode() {
  std::string text = service_->GetTdsValue(kAreaKey);
  if (text.empty()) return;
  uint32_t code = 0;
  // An unusable text or 0 keeps the previous mask, since 0 would select no area at all.
  if (!ReadAreaCode(text, &code) || code == 0) {
    commons::log(commons::kLogWarn, "%s: invalid area code:%s", kTag, text.c_str());
    return;
  }
  area_code_ = code;
  area_name_ = AreaName(code);
  commons::log(commons::kLogInfo, "%s: area code update to:%u", kTag, area_code_);
}

// Replaces one area's list as a whole with the remote one. Without a key, a value, valid JSON or a
// single usable entry the stored list stays, be it built in or from an earlier update.
void PredefineIpList::updateIpListForArea(base::ApIpType kind, int area_code) {
  const int type = static_cast<int>(kind);
  const char* key = RemoteKey(type, static_cast<uint32_t>(area_code));
  if (key == nullptr) return;
  std::string text = service_->GetTdsValue(key);
  if (text.empty()) return;
  std::unique_ptr<cJSON, void (*)(cJSON*)> root(cJSON_Parse(text.c_str()), cJSON_Delete);
  if (!root) {
    commons::log(commons::kLogError, "%s: invalid json format for ip list:%s", kTag, text.c_str());
    return;
  }
  std::list<std::string> list;
  std::set<std::string> taken;
  // Walks the children of an array or an object alike; a scalar has none and ends in the
  // empty-list warning below.
  for (const cJSON* element = root->child; element != nullptr; element = element->next) {
    std::string ip = cJSON_IsString(element) && element->valuestring != nullptr ? element->valuestring : "";
    if (ip.empty()) {
      commons::log(commons::kLogError, "%s: empty ip found for area code:%d with type:%d", kTag, area_code, type);
      continue;
    }
    std::string masked = commons::ip::to_desensitize_string(ip);
    commons::log(commons::kLogInfo, "%s: found config ip %s for area:%d with type:%d", kTag, masked.c_str(),
                 area_code, type);
    // Duplicates are found by exact text, so two spellings of one address both stay.
    if (!taken.insert(ip).second) {
      commons::log(commons::kLogInfo, "%s: duplicate ip %s found for area:%d with type:%d", kTag, masked.c_str(),
                   area_code, type);
      continue;
    }
    list.push_back(ip);
  }
  if (list.empty()) {
    commons::log(commons::kLogWarn, "%s: ip list empty for area:%d with type:%d", kTag, area_code, type);
    return;
  }
  // Shuffled once when stored; later picks keep this order within the area until the next update.
  Shuffle(list);
  ips_[type][static_cast<uint32_t>(area_code)] = std::move(list);
}

}  // namespace rtc
}  // namespace kelto
