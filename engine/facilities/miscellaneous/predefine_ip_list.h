#pragma once

// The built-in access-point addresses and host names by kind and area, and the lists in force for the engine's area
// code. Remote configuration sets the area code and replaces the addresses of single areas. Created, updated and
// read on the major worker only.

#include <cstdint>
#include <list>
#include <map>
#include <string>

namespace kelto {
namespace base {

enum class ApIpType : int { kPlain = 0, kTls = 1, kProxy = 2, kProxyTls = 3 };
enum class DomainType : int {
  kAccessPoint = 0,
  kAccessPointIpv6 = 1,
  kAccessPointTls = 2,
  kCloudProxy = 3,
  kTlsProxy = 4,
  kService = 5,
  kReport = 6
};

using ip_t = std::string;

}  // namespace base

namespace rtc {

class ConfigService;

constexpr uint32_t kAreaCodeOverseas = 0xFFFFFFFE;
constexpr uint32_t kAreaCodeGlobal = 0xFFFFFFFF;

// "GLOBAL" for all bits, else the names of the known bits in table order joined by ",".
std::string AreaName(uint32_t area_code);

class PredefineIpList {
 public:
  using AreaIps = std::map<uint32_t, std::list<std::string>>;
  using AreaDomains = std::map<uint32_t, std::list<std::string>>;

  // Counted by RefCountedObject<PredefineIpList>.
  virtual void AddRef() const = 0;
  virtual void Release() const = 0;
  virtual bool HasOneRef() const = 0;

  // The service is not owned and may be null; with one, its values apply at once and after every notification.
  PredefineIpList(ConfigService* service, uint32_t area_code);
  virtual ~PredefineIpList();

  std::list<std::string> GetDefaultIps(base::ApIpType kind) const;
  std::string GetDefaultDomain(base::DomainType kind) const;
  uint32_t area_code() const { return area_code_; }

  // From the built-in tables alone.
  static std::list<std::string> DefaultPredefineIpList(base::ApIpType kind, uint32_t area_code);
  static std::string DefaultDomain(base::DomainType kind, uint32_t area_code);

  // The first address of every selected area in area order, then the second, ...; then the IPv6 addresses.
  static std::list<std::string> GetAreaEvenlyIpList(const AreaIps& areas, uint32_t area_code);
  // One name at random from the area's entry (the first selected area for several bits).
  static std::string GetAreaDomainFromList(const AreaDomains& areas, uint32_t area_code);

 private:
  void initializeDefaultIps();
  void initializeDefaultDomains();
  void onConfigUpdated();
  void updateAreaCode();
  void updateIpListForArea(base::ApIpType kind, int area_code);

  ConfigService* service_;
  int64_t observer_id_ = 0;
  uint32_t area_code_;
  std::string area_name_;
  std::map<int, AreaIps> ips_;
  std::map<int, AreaDomains> domains_;
  std::map<int, std::list<std::string>> current_ips_;
  std::map<int, std::string> current_domains_;
};

}  // namespace rtc
}  // namespace kelto
