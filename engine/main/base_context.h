#pragma once

// The context of one base service: the installation's identity and directories, the default worker, and the
// long-lived helpers (cache manager, configuration engines, network monitor, platform bridge, bookkeeping, storage,
// DNS parser manager). Its single host-name entry, queryDns, obeys the remote switch and can go through the cache.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/main/cache_manager.h"
#include "engine/main/config_engine.h"
#include "engine/facilities/miscellaneous/predefine_ip_list.h"
#include "engine/main/kelto_service.h"

namespace kelto {
namespace commons {
class dns_parser;
class dns_parser_manager;
}  // namespace commons
namespace utils {
class Storage;
}  // namespace utils
namespace rtc {
class BookkeepingInfo;
class RtcBridgeIOS;
using APP_TYPE = int32_t;
}  // namespace rtc

namespace base {

class NetworkMonitor;

// The engines of the base context by name; nothing adds one in this system.
struct ConfigEngineManager {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<config::ConfigEngine>> engines;
};

class BaseContext : public CacheManager::Host {
 public:
  enum State : int32_t { kConstructed = 0, kStarted = 1, kStopped = 2 };

  BaseContext(IKeltoServiceEx& service, const KeltoServiceConfigEx& config);
  ~BaseContext() override;

  // The major worker; the first call starts the service on it.
  std::shared_ptr<BaseWorker> acquireDefaultWorker();
  // The cache manager's initialize result.
  bool startService();
  void stopService();
  static constexpr int kNoQuery = -1;

  // A lookup the caller owns, or null (policy off, empty host, no manager or engine, failed or already answered).
  // The callback runs exactly once unless the lookup is abandoned: with kNoQuery, at once, when none started.
  commons::dns_parser* queryDns(BaseWorker* worker, const std::string& host,
                                std::function<void(int, const std::vector<std::string>&)>&& callback,
                                bool use_cache) override;
  std::list<ip_t> getDefaultIps(ApIpType type, uint32_t area_mask) const;
  std::string getDefaultDomain(DomainType type, uint32_t area_mask) const;
  void SetAppType(rtc::APP_TYPE type) { app_type_ = type; }
  rtc::APP_TYPE GetAppType() const;
  // True at most once per recorded crash count: reading resets it.
  bool needReportCrash();
  void panic(void*) {}

  std::string cache_directory() const override { return data_dir_; }
  std::shared_ptr<NetworkMonitor> network_monitor() const override { return network_monitor_; }

  const KeltoServiceConfigEx& config() const { return config_; }
  State state() const { return static_cast<State>(state_.load()); }
  const std::string& app_id() const { return app_id_; }
  const std::string& device_id() const { return device_id_; }
  const std::string& device_info() const { return device_info_; }
  const std::string& system_info() const { return system_info_; }
  const std::string& data_dir() const { return data_dir_; }
  const std::string& config_dir() const { return config_dir_; }
  CacheManager& cache_manager() { return *cache_manager_; }
  ConfigEngineManager& config_engine_manager() { return config_engine_manager_; }
  rtc::RtcBridgeIOS* bridge() const { return bridge_.get(); }
  IKeltoServiceEx& service() const { return service_; }
  const std::shared_ptr<utils::Storage>& storage() const { return storage_; }
  bool crypto_ready() const { return crypto_ready_; }
  // Empty after construction; the configuration service fills it. Major worker only.
  std::string& session_id() { return session_id_; }
  uint32_t system_status_value() const { return system_status_value_; }
  bool system_status_flag() const { return system_status_flag_; }

 private:
  commons::dns_parser* startQuery(BaseWorker* worker, const std::string& host,
                                  const std::function<void(int, const std::vector<std::string>&)>& callback,
                                  bool use_cache);
  static std::string Given(const char* value, const std::function<std::string()>& fallback);

  std::shared_ptr<BaseWorker> default_worker_;
  KeltoServiceConfigEx config_;
  std::atomic<int32_t> state_{kConstructed};
  std::string app_id_;
  std::string device_id_;
  std::string device_info_;
  std::string system_info_;
  std::string data_dir_;
  std::string config_dir_;
  std::string empty_;
  rtc::APP_TYPE app_type_ = 0;
  std::unique_ptr<CacheManager> cache_manager_;
  ConfigEngineManager config_engine_manager_;
  std::shared_ptr<commons::dns_parser_manager> dns_parser_manager_;
  std::shared_ptr<NetworkMonitor> network_monitor_;
  uint32_t system_status_value_ = 0;
  bool system_status_flag_ = false;
  std::unique_ptr<rtc::RtcBridgeIOS> bridge_;
  IKeltoServiceEx& service_;
  std::shared_ptr<utils::Storage> storage_;
  std::unique_ptr<rtc::BookkeepingInfo> bookkeeping_;
  bool crypto_ready_ = false;
  std::string session_id_;
};

}  // namespace base
}  // namespace kelto
