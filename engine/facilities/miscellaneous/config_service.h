#pragma once

// The engine's remote configuration: fetched through the remote-configuration client when the service is created and
// after every change of the network type, reshaped and parsed into cache items of the approved keys, and read by key.
// Everything but GetTdsValue runs on the major worker.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "engine/facilities/miscellaneous/sdk_cache.h"
#include "engine/facilities/miscellaneous/tds_cache_item.h"
#include "engine/facilities/rte_tds_client.h"
#include "engine/rtc_core/ap/zeb_ap_address_manager.h"
#include "engine/transport/signal.h"

namespace kelto {
namespace base {
class BaseContext;
}  // namespace base

namespace rtc {

class ConfigService : public has_slots<thread::st> {
 public:
  struct Config {
    std::string device;
    std::string system;
    std::string version;
    std::string vendor;
    std::string detail;
  };

  // Area code 0xFFFFFFFF means not set.
  ConfigService(base::BaseContext& context, uint32_t area_code);
  ~ConfigService() override;

  // The cached value of the key, or "" (tag and category then untouched). From any thread.
  std::string GetTdsValue(const std::string& key);
  std::string GetTdsValue(const std::string& key, std::string& tag, std::string& category);

  // On the major worker.
  int64_t RegisterConfigChangeObserver(std::function<void()> callback);
  void UnregisterConfigChangeObserver(int64_t id);
  void ClearTdsCache();
  // True when the entry changed; no expiry.
  bool SetTdsCache(const std::string& key, const TdsCacheItem& item);
  void NotifyObservers();

  // Starts a fetch in place of the one in progress; false without an app id.
  bool SendRequest(const Config& config);
  void OnNetworkChanged();

  // The handed answer: pairs of tag and value text.
  void OnTdsResult(int ok, const char** keys, const char** values, size_t count);

  zeb::ZebApAddressManager& address_manager() { return address_manager_; }
  rte_tds_client_task_t* task() const { return task_; }

 private:
  static void OnTdsCallback(int ok, const char** keys, const char** values, size_t count, void* user);

  base::BaseContext& context_;
  Config config_;
  std::shared_ptr<utils::Storage> storage_;
  std::unique_ptr<SdkCache<TdsCacheItem>> cache_;
  std::unordered_map<int64_t, std::function<void()>> observers_;
  std::string session_id_;
  zeb::ZebApAddressManager address_manager_;
  rte_tds_client_task_t* task_ = nullptr;
};

}  // namespace rtc
}  // namespace kelto
