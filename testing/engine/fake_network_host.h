#pragma once

// Stands in for the device's network facts: a fake /proc root (net/route, net/ipv6_route), a
// resolv.conf and an interface list in a temporary directory, with injectable reachability, Wi-Fi
// names and radio readings. Installs itself as the process's network platform and restores the
// default when destroyed. The notifier records its callback so tests fire changes themselves.

#include <functional>
#include <string>
#include <vector>

#include "engine/utils/net/network_info.h"

namespace kelto {
namespace testing {

class FakeNetworkHost {
 public:
  FakeNetworkHost();
  ~FakeNetworkHost();

  void add_interface(const std::string& name, const std::string& address);
  void set_route(const std::string& content);
  void set_ipv6_route(const std::string& content);
  void set_resolv_conf(const std::string& content);
  // Reinstalls the platform after any change of the fields below.
  void install();
  // Calls the monitor's notifier callback, as a platform change would.
  void fire_change();
  bool notifier_running() const { return static_cast<bool>(on_change_); }

  commons::network::KeltoNetworkStatus status = commons::network::kReachableViaWifi;
  commons::network::wifi_names wifi;
  std::function<commons::network::RadioTechnology()> radio = [] { return commons::network::RadioTechnology::kNone; };
  double system_version = 17.0;
  long radio_bound_ms = 1000;

 private:
  std::string root_;
  std::vector<commons::network::interface_address> interfaces_;
  std::function<void()> on_change_;
};

}  // namespace testing
}  // namespace kelto
