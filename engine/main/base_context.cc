/*
 * Holds one service's identity and helpers, runs their start and stop on the major worker, and
 * answers host-name and default-address questions. Construction copies the configuration and opens
 * storage and bookkeeping; the network monitor, DNS parser manager and platform are brought up by
 * startService, which the first acquireDefaultWorker hands to the worker. queryDns guards the
 * caller's callback and passes it to startQuery, which applies the remote switch and then takes
 * the cache or a direct parser.
 */
#include "engine/main/base_context.h"

#include "engine/facilities/miscellaneous/bookkeeping_info.h"
#include "engine/facilities/miscellaneous/config_service.h"
#include "engine/main/network_monitor.h"
#include "engine/main/rtc_globals.h"
#include "engine/sys/apple/rtc_bridge.h"
#include "engine/utils/log/log_service.h"
#include "engine/utils/mgnt/dns_parser_manager.h"
#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/net/event_engine.h"
#include "engine/utils/storage/storage.h"
#include "engine/utils/tools/device.h"

namespace kelto {
namespace base {
namespace {

constexpr const char* kTag = "[BS]";
constexpr const char* kDnsSwitch = "rtc.enable_dns";

}  // namespace

// Null alone selects the fallback; an empty string from the caller is kept. The fallback is not
// run when a value was given.
std::string BaseContext::Given(const char* value, const std::function<std::string()>& fallback) {
  return value != nullptr ? std::string(value) : fallback();
}

BaseContext::BaseContext(IKeltoServiceEx& service, const KeltoServiceConfigEx& config)
    : config_(config),
      app_id_(config.appId == nullptr ? "" : config.appId),
      device_id_(Given(config.deviceId, commons::device_id)),
      device_info_(Given(config.deviceInfo, commons::device_info)),
      system_info_(Given(config.systemInfo, commons::system_info)),
      data_dir_(Given(config.dataDir, commons::get_data_dir)),
      config_dir_(Given(config.configDir, commons::get_config_dir)),
      cache_manager_(std::make_unique<CacheManager>(*this)),
      service_(service),
      crypto_ready_(true) {
  // The copied config still holds the caller's pointers, so these fields are redirected to strings
  // this object owns. Reassigning one of those strings later would leave its pointer dangling.
  config_.deviceId = device_id_.c_str();
  config_.deviceInfo = device_info_.c_str();
  config_.systemInfo = system_info_.c_str();
  config_.configDir = config_dir_.c_str();
  config_.dataDir = data_dir_.c_str();
  config_.extraText = empty_.c_str();
  bridge_ = std::make_unique<rtc::RtcBridgeIOS>(*this);
  state_.store(kConstructed);
  storage_ = rtc::RtcGlobals::Instance().Storage();
  bookkeeping_ = rtc::BookkeepingInfo::Create(storage_, data_dir_);
  bookkeeping_->OnServiceInitialize();
}

BaseContext::~BaseContext() {
  commons::log(commons::kLogInfo, "%s: ~BaseContext[Phase-0]", kTag);
  // The start ran on this worker, so its undoing does too, and the destructor waits because the
  // lambda uses this.
  if (default_worker_) {
    default_worker_->sync_call(KL_FROM_HERE, [this] {
      bookkeeping_.reset();
      storage_.reset();
      // stopService reaches deinitPlatform through bridge_, so the bridge is released after it.
      stopService();
      bridge_.reset();
      commons::log(commons::kLogInfo, "%s: ~BaseContext[Phase-1]", kTag);
      return 0;
    });
  }
  network_monitor_.reset();
  commons::log(commons::kLogInfo, "%s: ~BaseContext[Phase-2]", kTag);
  dns_parser_manager_.reset();
  cache_manager_.reset();
}

std::shared_ptr<BaseWorker> BaseContext::acquireDefaultWorker() {
  // A null major worker leaves default_worker_ unset, so a later call tries again; once it is set,
  // no further start is issued from here.
  if (!default_worker_) {
    default_worker_ = utils::major_worker();
    if (default_worker_) default_worker_->invoke(KL_FROM_HERE, [this] { startService(); });
  }
  return default_worker_;
}

bool BaseContext::startService() {
  network_monitor_ = std::make_shared<NetworkMonitor>(this);
  dns_parser_manager_ = rtc::RtcGlobals::dns_parser_manager();
  std::unique_ptr<utils::UtilGlobal>* global = utils::GetUtilGlobal();
  if (dns_parser_manager_ && global != nullptr && *global && (*global)->thread_manager &&
      (*global)->thread_manager->factory() != nullptr) {
    dns_parser_manager_->set_parser_factory((*global)->thread_manager->factory()->create_dns_parser);
  }
  network_monitor_->updateNetworkInfo();
  state_.store(kStarted);
  if (bridge_) bridge_->initPlatform();
  // The result speaks for the cache manager alone: state_ is already kStarted even when initialize
  // returns false.
  return cache_manager_->initialize();
}

void BaseContext::stopService() {
  network_monitor_.reset();
  state_.store(kStopped);
  if (bridge_) bridge_->deinitPlatform();
}

commons::dns_parser* BaseContext::queryDns(BaseWorker* worker, const std::string& host,
                                           std::function<void(int, const std::vector<std::string>&)>&& callback,
                                           bool use_cache) {
  // Every road that starts no lookup still answers, so a caller never waits for a callback that cannot come.
  auto answered = std::make_shared<bool>(false);
  // startQuery receives a copy of this lambda inside a std::function, so the flag sits behind a
  // shared pointer. It is raised before the callback runs, which also drops a nested second
  // answer.
  auto once = [answered, callback = std::move(callback)](int code, const std::vector<std::string>& list) {
    if (*answered) return;
    *answered = true;
    if (callback) callback(code, list);
  };
  commons::dns_parser* query = startQuery(worker, host, once, use_cache);
  if (query == nullptr && !*answered) once(kNoQuery, {});
  return query;
}

commons::dns_parser* BaseContext::startQuery(BaseWorker* worker, const std::string& host,
                                             const std::function<void(int, const std::vector<std::string>&)>& callback,
                                             bool use_cache) {
  if (host.empty()) return nullptr;
  // A live configuration service decides alone; the stored copy is read only without one. A value
  // other than "false", even an empty one, lets the lookup proceed.
  if (rtc::ConfigService* config = service_.getConfigService()) {
    std::string value = config->GetTdsValue(kDnsSwitch);
    if (!value.empty()) commons::log(commons::kLogDebug, "%s: dns status changed to:%s", kTag, value.c_str());
    if (value == "false") {
      commons::log(commons::kLogWarn, "%s: dns parse disabled by config policy", kTag);
      return nullptr;
    }
  } else if (storage_) {
    // App id 1234 gives "1234/configs/tds"; an empty id gives "global/configs/tds".
    std::string key = (app_id_.empty() ? std::string("global") : app_id_) + "/configs/tds";
    std::string stored;
    bool read = storage_->Load(key, kDnsSwitch, stored, nullptr) ||
                storage_->Load(key, std::string("_store ") + kDnsSwitch, stored, nullptr);
    // The stored text is searched, not parsed, so the match needs this exact spelling without
    // spaces. A failed read leaves lookups on.
    if (read && stored.find("\"value\":\"false\"") != std::string::npos) return nullptr;
  }
  // The cached road ends here; worker, the parser manager and the engine matter only to a direct
  // lookup.
  if (use_cache) return cache_manager_->getDnsAddress(host, callback, nullptr);
  if (!dns_parser_manager_) return nullptr;
  BaseWorker* target = worker != nullptr ? worker : utils::major_worker().get();
  commons::io_engine_base* engine = target == nullptr ? nullptr : target->engine();
  if (engine == nullptr) return nullptr;
  auto answered = std::make_shared<bool>(false);
  // The callback may run before create_parser returns. This flag, separate from the one in
  // queryDns, records that, and the answered lookup is then returned as null despite its non-zero
  // id.
  auto wrapper = [answered, callback](int code, const std::vector<std::string>& list) {
    *answered = true;
    if (callback) callback(code, list);
  };
  std::vector<std::string> servers;
  if (network_monitor_) servers = network_monitor_->network_info().dns_servers;
  uint32_t id = dns_parser_manager_->create_parser(wrapper, engine, host, &servers, 2, 1, 6, 0);
  if (id == 0 || *answered) return nullptr;
  return new commons::dns_parser(dns_parser_manager_, id);
}

std::list<ip_t> BaseContext::getDefaultIps(ApIpType type, uint32_t area_mask) const {
  std::list<ip_t> result;
  // The caller waits while the major worker fills the local result by reference. area_mask counts
  // only for the embedded fallback; a live list is asked by type alone.
  utils::major_worker()->sync_call(KL_FROM_HERE, [&] {
    PredefineIpListRef list = service_.getPredefineIpList();
    if (list) {
      result = list->GetDefaultIps(type);
    } else {
      commons::log(commons::kLogInfo, "%s: Ip manager not initilized yet, return default embedded ip list with type %d",
                   kTag, static_cast<int>(type));
      result = rtc::PredefineIpList::DefaultPredefineIpList(type, area_mask);
    }
    return 0;
  });
  return result;
}

std::string BaseContext::getDefaultDomain(DomainType type, uint32_t area_mask) const {
  std::string result;
  utils::major_worker()->sync_call(KL_FROM_HERE, [&] {
    PredefineIpListRef list = service_.getPredefineIpList();
    if (list) {
      result = list->GetDefaultDomain(type);
    } else {
      commons::log(commons::kLogInfo, "%s: Ip manager not initilized yet, return default domain with type %d", kTag,
                   static_cast<int>(type));
      result = rtc::PredefineIpList::DefaultDomain(type, area_mask);
    }
    return 0;
  });
  return result;
}

rtc::APP_TYPE BaseContext::GetAppType() const {
  rtc::APP_TYPE type = 0;
  utils::major_worker()->sync_call(KL_FROM_HERE, [&] {
    type = app_type_;
    return 0;
  });
  return type;
}

// A count of 3 gives true and leaves 0, so the next call gives false unless the count has risen
// again. Without bookkeeping the answer is false.
bool BaseContext::needReportCrash() { return bookkeeping_ && bookkeeping_->SwapCrashCount(0) != 0; }

}  // namespace base
}  // namespace kelto
