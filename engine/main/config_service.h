#pragma once

// The least forms of the remote-configuration service and the predefined access-point address list that the base
// service starts: the configuration answers empty values unless told otherwise, and the list hands out the
// built-in addresses and domains.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>

namespace kelto {
namespace base {

class BaseContext;

class ConfigService {
 public:
  ConfigService(BaseContext& context, uint32_t area_code);
  virtual ~ConfigService();

  // The remotely configured text of the key, or "".
  std::string GetTdsValue(const std::string& key) const;
  // Stands in for a configuration that arrived from the network.
  void SetTdsValue(const std::string& key, const std::string& value) { values_[key] = value; }
  // A new id for the callback, run by NotifyObservers; 0 is never given.
  int64_t RegisterConfigChangeObserver(std::function<void()>&& callback);
  void UnregisterConfigChangeObserver(int64_t id) { observers_.erase(id); }
  void NotifyObservers();
  uint32_t area_code() const { return area_code_; }

 private:
  BaseContext& context_;
  uint32_t area_code_;
  std::map<std::string, std::string> values_;
  std::map<int64_t, std::function<void()>> observers_;
  int64_t next_observer_ = 0;
};

enum class ApIpType { kPlain = 0, kTls = 1, kProxy = 2, kProxyTls = 3 };
enum class DomainType { kAccessPoint = 0, kAccessPointIpv6 = 1, kAccessPointTls = 2, kCloudProxy = 3, kTlsProxy = 4,
                        kService = 5, kReport = 6 };

using ip_t = std::string;

// Reference counted: the count starts at 0 and the list deletes itself when Release takes it from 1 to 0.
class PredefineIpList {
 public:
  PredefineIpList(ConfigService* config, uint32_t area_code);

  void AddRef() { count_.fetch_add(1); }
  void Release() {
    if (count_.fetch_sub(1) == 1) delete this;
  }
  bool HasOneRef() const { return count_.load() == 1; }

  std::list<ip_t> GetDefaultIps(ApIpType type) const { return DefaultPredefineIpList(type, area_code_); }
  std::string GetDefaultDomain(DomainType type) const { return DefaultDomain(type, area_code_); }
  // The built-in lists; settings of the deployment replace these values.
  static std::list<ip_t> DefaultPredefineIpList(ApIpType type, uint32_t area_mask);
  static std::string DefaultDomain(DomainType type, uint32_t area_mask);

 private:
  ~PredefineIpList() = default;

  std::atomic<int> count_{0};
  ConfigService* config_;
  uint32_t area_code_;
};

// A counted reference to a PredefineIpList.
class PredefineIpListRef {
 public:
  PredefineIpListRef() = default;
  explicit PredefineIpListRef(PredefineIpList* list) : list_(list) {
    if (list_ != nullptr) list_->AddRef();
  }
  PredefineIpListRef(const PredefineIpListRef& other) : PredefineIpListRef(other.list_) {}
  PredefineIpListRef& operator=(const PredefineIpListRef& other) {
    PredefineIpListRef copy(other);
    std::swap(list_, copy.list_);
    return *this;
  }
  ~PredefineIpListRef() {
    if (list_ != nullptr) list_->Release();
  }
  PredefineIpList* get() const { return list_; }
  PredefineIpList* operator->() const { return list_; }
  explicit operator bool() const { return list_ != nullptr; }

 private:
  PredefineIpList* list_ = nullptr;
};

}  // namespace base
}  // namespace kelto
