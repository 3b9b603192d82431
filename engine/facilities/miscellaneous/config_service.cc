/*
 * Asks the remote-configuration client for settings, stores the answer in a cache and tells
 * observers when entries changed. SendRequest starts a fetch; its static callback leads back to
 * OnTdsResult, which reshapes the pairs into the nesting ConfigParser reads, refills the cache and
 * runs the observers. Construction and a network change both go through SendRequest with the
 * stored Config. task_ holds the one fetch in progress and is destroyed before a new fetch, after
 * an answer and in the destructor, because the client holds a raw pointer to this object.
 */
#include "engine/facilities/miscellaneous/config_service.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include "engine/facilities/miscellaneous/config_parser.h"
#include "engine/main/base_context.h"
#include "engine/main/facility.h"
#include "engine/main/kelto_service.h"
#include "engine/main/network_monitor.h"
#include "engine/main/rtc_globals.h"
#include "engine/utils/log/log_service.h"
#include "engine/utils/log/random.h"
#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/thread/base_worker.h"
#include "engine/utils/tools/device.h"

namespace kelto {
namespace rtc {
namespace {

constexpr const char* kTag = "[CS]";
constexpr uint32_t kAreaNotSet = 0xFFFFFFFF;

// First part of the storage section names, which keeps app ids apart: app id abc caches under
// abc/configs/tds, an empty one under global/configs/tds.
std::string Base(const base::BaseContext& context) { return context.app_id().empty() ? "global" : context.app_id(); }

struct JsonDelete {
  void operator()(cJSON* node) const { cJSON_Delete(node); }
};

// Digits only, so a sign, a space or an empty text fails.
bool IsUnsignedDecimal(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

// The cache is built from storage_, which works because storage_ is declared before cache_ and
// members are initialised in declaration order.
ConfigService::ConfigService(base::BaseContext& context, uint32_t area_code)
    : context_(context),
      storage_(RtcGlobals::Instance().Storage()),
      cache_(std::make_unique<SdkCache<TdsCacheItem>>(Base(context) + "/configs" + "/tds", storage_)),
      address_manager_(context, nullptr) {
  std::string install_id = context_.cache_manager().getInstallId();
  if (storage_) storage_->Save(Base(context_) + "/configs" + "/general", "install_id", install_id, 0);
  if (area_code != kAreaNotSet) {
    commons::log(commons::kLogInfo, "%s: AreaCode set by parameter: %d", kTag, static_cast<int>(area_code));
    address_manager_.InitializeAPList(area_code, false);
  } else {
    std::string text = GetTdsValue("rtc.ip_area_code");
    if (IsUnsignedDecimal(text)) {
      commons::log(commons::kLogInfo, "%s: AreaCode load from last config: %d", kTag, std::atoi(text.c_str()));
    } else {
      commons::log(commons::kLogInfo, "%s: couldn't load AreaCode from last config, will set default value", kTag);
    }
    address_manager_.InitializeAPList(kAreaNotSet, false);
  }
  // Without a monitor the service still works, but no network change triggers a new fetch.
  if (std::shared_ptr<base::NetworkMonitor> monitor = context_.network_monitor()) {
    monitor->network_changed.connect(this, [this](bool, int, int) { OnNetworkChanged(); });
  }
  int build = 0;
  // Filled before the first request and kept, since OnNetworkChanged sends the same values again.
  // The vendor is the app id; when it is empty the request is refused and the cache keeps what it
  // has.
  config_.device = context_.device_info();
  config_.system = context_.system_info();
  config_.version = getKeltoSdkVersion(&build);
  config_.vendor = context_.app_id();
  config_.detail = context_.device_id();
  if (!SendRequest(config_)) commons::log(commons::kLogInfo, "%s: failed to send req in ctor", kTag);
}

ConfigService::~ConfigService() {
  commons::log(commons::kLogInfo, "%s: ~ConfigService", kTag);
  // The fetch ends first, so that no answer arrives while the cache it would fill is being
  // released.
  rte_tds_client_task_destroy(task_);
  task_ = nullptr;
  cache_.reset();
  storage_.reset();
  disconnect_all();
}

std::string ConfigService::GetTdsValue(const std::string& key) {
  std::string tag;
  std::string category;
  return GetTdsValue(key, tag, category);
}

std::string ConfigService::GetTdsValue(const std::string& key, std::string& tag, std::string& category) {
  std::string value;
  std::shared_ptr<base::BaseWorker> major = utils::major_worker();
  if (!major) return value;
  // The lambda writes to this frame's variables by reference, so the call must not return before
  // the lambda has run.
  major->sync_call(KL_FROM_HERE, [&] {
    TdsCacheItem item;
    if (cache_ && cache_->Get(key, item)) {
      value = item.value;
      tag = item.tag;
      category = item.category;
    }
    return 0;
  }, -1);
  return value;
}

// Ids are random and redrawn while taken. The range starts at 1, which leaves 0 free for a holder
// to mean not registered.
int64_t ConfigService::RegisterConfigChangeObserver(std::function<void()> callback) {
  int64_t id = 0;
  do {
    id = static_cast<int64_t>(commons::getUniformRandomNum(1, std::numeric_limits<int64_t>::max()));
  } while (observers_.count(id) != 0);
  observers_[id] = std::move(callback);
  return id;
}

void ConfigService::UnregisterConfigChangeObserver(int64_t id) { observers_.erase(id); }

void ConfigService::ClearTdsCache() { cache_->Clear(); }

bool ConfigService::SetTdsCache(const std::string& key, const TdsCacheItem& item) { return cache_->Set(key, item, 0); }

void ConfigService::NotifyObservers() {
  // Ids first: an observer may unregister itself or another while they run.
  std::vector<int64_t> ids;
  for (const auto& observer : observers_) ids.push_back(observer.first);
  for (int64_t id : ids) {
    auto it = observers_.find(id);
    // An observer removed by an earlier one in this round is skipped, and so is an empty function,
    // whose call would throw.
    if (it == observers_.end() || !it->second) continue;
    // The copy keeps the function alive when the observer unregisters itself, which destroys the
    // stored one in the middle of its own call.
    std::function<void()> callback = it->second;
    callback();
  }
}

bool ConfigService::SendRequest(const Config& config) {
  if (config.vendor.empty()) return false;
  // The session id is shared with the context: whoever needs it first creates it there. Once
  // taken, it stays the same for all later requests of this service.
  if (session_id_.empty()) {
    if (context_.session_id().empty()) context_.session_id() = commons::uuid();
    session_id_ = context_.session_id();
  }
  // The argument may be config_ itself, as in the constructor and OnNetworkChanged; assigning
  // strings to themselves is harmless. The pointers below refer to the member, not to the
  // argument.
  config_ = config;
  std::string install_id = context_.cache_manager().getInstallId();
  rte_tds_client_config_t request{};
  request.request_code = 1;
  request.device = config_.device.c_str();
  request.system = config_.system.c_str();
  request.version = config_.version.c_str();
  request.vendor = config_.vendor.c_str();
  request.detail = config_.detail.c_str();
  request.install_id = install_id.c_str();
  request.session_id = session_id_.c_str();
  request.ipv6_mode = 0;
  // The fetch in progress ends here, so it neither answers later nor stays allocated.
  rte_tds_client_task_destroy(task_);
  task_ = rte_tds_client_fetch(zeb::facility::GetApClientFactory(), &request, &ConfigService::OnTdsCallback, this);
  return true;
}

void ConfigService::OnNetworkChanged() {
  if (!SendRequest(config_)) commons::log(commons::kLogError, "%s: failed to send req in OnNetworkChanged()", kTag);
}

void ConfigService::OnTdsCallback(int ok, const char** keys, const char** values, size_t count, void* user) {
  static_cast<ConfigService*>(user)->OnTdsResult(ok, keys, values, count);
}

void ConfigService::OnTdsResult(int ok, const char** keys, const char** values, size_t count) {
  if (ok == 0) {
    commons::log(commons::kLogError, "%s: tds request failed", kTag);
  } else {
    std::unique_ptr<cJSON, JsonDelete> root(cJSON_CreateObject());
    for (size_t i = 0; i < count; ++i) {
      const char* key = keys[i] == nullptr ? "" : keys[i];
      const char* value = values[i] == nullptr ? "" : values[i];
      commons::log(commons::kLogInfo, "tds response with key value as %s: %s", key, value);
      if (*key == '\0' || *value == '\0') continue;
      // The key is the tag, and the value must be an array of a category name and an object. Tag T
      // with the value ["C",{"rtc.enable_dns":true}] becomes {"T":{"C":{"rtc.enable_dns":true}}}.
      // A pair of another shape is skipped without spoiling the rest.
      std::unique_ptr<cJSON, JsonDelete> pair(cJSON_Parse(value));
      if (!pair || !cJSON_IsArray(pair.get()) || cJSON_GetArraySize(pair.get()) != 2) continue;
      cJSON* category = cJSON_GetArrayItem(pair.get(), 0);
      cJSON* object = cJSON_GetArrayItem(pair.get(), 1);
      if (!cJSON_IsString(category) || !cJSON_IsObject(object) || category->valuestring == nullptr ||
          *category->valuestring == '\0') {
        continue;
      }
      cJSON* member = cJSON_CreateObject();
      // The object belongs to pair, which is freed at the end of this round, so the tree gets a
      // deep copy of its own.
      cJSON_AddItemToObject(member, category->valuestring, cJSON_Duplicate(object, 1));
      // For a repeated tag the later pair wins as a whole. Adding it instead would leave two
      // members of the same name.
      if (cJSON_GetObjectItemCaseSensitive(root.get(), key) != nullptr) {
        cJSON_ReplaceItemInObjectCaseSensitive(root.get(), key, member);
      } else {
        cJSON_AddItemToObject(root.get(), key, member);
      }
    }
    // Cleared only after a successful answer, so keys absent from it disappear, while a failed
    // request leaves the old values readable.
    ClearTdsCache();
    char* text = cJSON_PrintUnformatted(root.get());
    std::string json = text == nullptr ? std::string() : text;
    cJSON_free(text);
    bool changed = false;
    // SetTdsCache stands left of the || so that it runs for every item; the other way round,
    // storing would stop after the first change.
    for (const auto& item : ConfigParser::ParseTds(json)) changed = SetTdsCache(item.first, item.second) || changed;
    if (changed) NotifyObservers();
  }
  rte_tds_client_task_destroy(task_);
  task_ = nullptr;
}

}  // namespace rtc
}  // namespace kelto
