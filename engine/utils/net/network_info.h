#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelto {
namespace commons {
namespace network {

enum NetworkType : int32_t {
  kNotDetermined = -1,
  kDisconnected = 0,
  kWired = 1,
  kWifi = 2,
  k2G = 3,
  k3G = 4,
  k4G = 5,
};

enum NetworkSubType : int32_t {
  kSubNone = 0,
  kGprs = 1,
  kEdge = 2,
  kWcdma = 3,
  kEvdoRev0 = 5,
  kEvdoRevA = 6,
  kCdma1x = 7,
  kHsdpa = 8,
  kHsupa = 9,
  kEvdoRevB = 12,
  kLte = 13,
  kEhrpd = 14,
};

enum KeltoNetworkStatus : int32_t { kNotReachable = 0, kReachableViaWifi = 1, kReachableViaWwan = 2 };

// The radio access technology a cellular reading reports.
enum class RadioTechnology {
  kNone,
  kGprs,
  kCdma1x,
  kEdge,
  kWcdma,
  kEvdoRev0,
  kEvdoRevA,
  kHsdpa,
  kHsupa,
  kEvdoRevB,
  kEhrpd,
  kLte,
};

// One snapshot of the device's network. Wi-Fi names are never stored: a present SSID or BSSID
// becomes a fixed placeholder.
struct network_info_t {
  static constexpr char kSsidPlaceholder[] = "Wi-Fi";
  static constexpr char kBssidPlaceholder[] = "00:00:00:00:00:00";

  std::string local_ipv4;
  std::string ipv4_gateway;
  std::string local_ipv6;
  std::vector<std::string> ipv6_candidates;
  std::vector<std::string> dns_servers;
  std::string ipv6_gateway;
  NetworkType type = kNotDetermined;
  int32_t subtype = kSubNone;
  int32_t level = -1;
  int32_t rssi = 0;
  int32_t asu = 0;
  std::string ssid;
  std::string bssid;
  std::string spare;

  // False for no usable IPv4, loopback or link-local; true when public; a private IPv4 needs a gateway.
  bool ipv4_supported() const;
  // No IPv4 support and a global-unicast local IPv6.
  bool ipv6_only() const;
};

struct interface_address {
  std::string name;
  struct sockaddr_storage address;
};

struct wifi_names {
  bool has_ssid = false;
  bool has_bssid = false;
};

// Where the platform facts come from. The defaults read this Linux host; tests replace any of them.
struct network_platform {
  // Reachability of the internet connection.
  std::function<KeltoNetworkStatus()> reachability;
  // The joined Wi-Fi network's names, if any.
  std::function<wifi_names()> wifi;
  // The cellular radio reading; may block, is waited for at most radio_bound_ms.
  std::function<RadioTechnology()> radio;
  std::function<double()> system_version;
  std::function<std::vector<interface_address>()> interfaces;
  // Starts calling the function on each change (from the notifier's own thread); stop ends that.
  std::function<void(std::function<void()>)> start_notifier;
  std::function<void()> stop_notifier;
  std::string proc_root = "/proc";
  std::string resolv_conf = "/etc/resolv.conf";
  // The Wi-Fi interface whose default gateways count.
  std::string wifi_interface = "en0";
  long radio_bound_ms = 1000;
};

network_platform default_network_platform();
// The platform in force; replacing it affects later calls only. Meant for start-up and tests.
std::shared_ptr<const network_platform> current_network_platform();
void set_network_platform(network_platform platform);

// Fills the record; always true.
bool get_network_info(network_info_t& info);
// Local addresses: all interfaces for -1, "en" interfaces for Wi-Fi, the others for other types.
std::vector<std::string> local_addresses(NetworkType selector);
// The resolver's name servers of one family.
std::vector<std::string> get_dns_list(bool ipv4);
// Default gateways of the Wi-Fi interface, IPv4 then IPv6, in routing-table order.
std::vector<std::string> get_default_gateway_list();
// Type and subtype of a reachability status.
NetworkType status_to_network_type(KeltoNetworkStatus status, int32_t& subtype);

// Watches for network changes and delivers a fresh snapshot for each one (also when nothing
// changed) and each time the application becomes active. Callbacks run on the notifier's thread.
class NetworkMonitorIos {
 public:
  using callback = std::function<void(network_info_t&)>;

  NetworkMonitorIos();
  ~NetworkMonitorIos();
  NetworkMonitorIos(const NetworkMonitorIos&) = delete;
  NetworkMonitorIos& operator=(const NetworkMonitorIos&) = delete;

  void startMonitor(callback on_change);
  void stopMonitor();
  bool getNetworkInfo(network_info_t& info);
  // The application came to the foreground.
  void onApplicationActive();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace network
}  // namespace commons
}  // namespace kelto
