/*
 * Keeps configuration texts and change callbacks in maps without a lock, and answers every default
 * address or domain request with an empty result.
 */
#include "engine/main/config_service.h"

#include "engine/utils/log/log_service.h"

namespace kelto {
namespace base {

ConfigService::ConfigService(BaseContext& context, uint32_t area_code) : context_(context), area_code_(area_code) {
  commons::log(commons::kLogInfo, "%s: config service started, area 0x%x", "[CS]", area_code_);
}

ConfigService::~ConfigService() = default;

std::string ConfigService::GetTdsValue(const std::string& key) const {
  // Looking up with find leaves the map unchanged for an unknown key, where operator[] would
  // insert an empty entry.
  auto it = values_.find(key);
  return it == values_.end() ? "" : it->second;
}

int64_t ConfigService::RegisterConfigChangeObserver(std::function<void()>&& callback) {
  observers_[++next_observer_] = std::move(callback);
  return next_observer_;
}

void ConfigService::NotifyObservers() {
  for (const auto& observer : observers_) {
    // Ids only grow, so callbacks run in registration order; an empty one is skipped because
    // calling it would throw.
    if (observer.second) observer.second();
  }
}

PredefineIpList::PredefineIpList(ConfigService* config, uint32_t area_code) : config_(config), area_code_(area_code) {
  commons::log(commons::kLogInfo, "%s: predefined address list ready, area 0x%x", "[IP]", area_code_);
}

std::list<ip_t> PredefineIpList::DefaultPredefineIpList(ApIpType, uint32_t) { return {}; }

std::string PredefineIpList::DefaultDomain(DomainType, uint32_t) { return ""; }

}  // namespace base
}  // namespace kelto
