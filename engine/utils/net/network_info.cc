/*
 * Takes a snapshot of the device's network state (connection type, local addresses, gateways, DNS
 * servers) and hands a fresh one to a callback when the network changes. System access goes
 * through a replaceable table of functions and paths, held in one mutex-guarded shared pointer;
 * readers keep their own reference, so a replacement cannot free a table in use. A snapshot
 * settles the connection type first, because the choice of gateways, addresses and DNS servers
 * depends on it. With the default table, changes arrive on a netlink thread, which builds the
 * snapshot and runs the callback itself.
 */
#include "engine/utils/net/network_info.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "engine/runtime/commons/ip.h"
#include "engine/utils/log/log_service.h"

namespace kelto {
namespace commons {
namespace network {

// Before C++17 these arrays need a definition outside the class, since assigning them to a string
// takes their address; from C++17 on the two lines are redundant.
constexpr char network_info_t::kSsidPlaceholder[];
constexpr char network_info_t::kBssidPlaceholder[];

namespace {

// Searching backwards from position 0 can match only at the start, so the rest of the text is
// never scanned.
bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Lists one entry per address, so an interface with an IPv4 and an IPv6 address appears twice
// under the same name. A failed getifaddrs gives an empty list.
std::vector<interface_address> system_interfaces() {
  std::vector<interface_address> out;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (struct ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // getifaddrs may report an interface without an address, so the pointer is tested before the
    // family is read.
    if (!entry->ifa_addr || !entry->ifa_name) continue;
    int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    interface_address item;
    item.name = entry->ifa_name;
    // An IPv4 address fills less of the storage than an IPv6 one; zeroing first keeps the
    // remaining bytes defined.
    std::memset(&item.address, 0, sizeof(item.address));
    std::memcpy(&item.address, entry->ifa_addr, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    out.push_back(item);
  }
  freeifaddrs(list);
  return out;
}

std::string address_text(const interface_address& entry) {
  return ip::from_address(reinterpret_cast<const struct sockaddr*>(&entry.address));
}

// Reachable when some non-loopback interface holds a usable address.
KeltoNetworkStatus system_reachability() {
  for (const auto& entry : current_network_platform()->interfaces()) {
    if (starts_with(entry.name, "lo")) continue;
    std::string text = address_text(entry);
    if (ip::is_valid(text) && !ip::is_loopback(text)) return kReachableViaWifi;
  }
  return kNotReachable;
}

// Calls the function on every link, address or route change the kernel announces.
class NetlinkNotifier {
 public:
  void start(std::function<void()> on_change) {
    // Joining the former thread first matters: assigning to a std::thread that is still joinable
    // terminates the process. For the same reason on_change must not call start() or stop(), as it
    // runs on the thread being joined.
    stop();
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      ::close(fd);
      return;
    }
    // Set before the thread exists, or its loop could see false and end at once.
    running_ = true;
    // From here the thread owns the socket and closes it when the loop ends; the failed bind above
    // has to close it itself.
    thread_ = std::thread([this, fd, on_change] {
      char buffer[8192];
      while (running_) {
        pollfd waiting{fd, POLLIN, 0};
        // A bounded wait, so stop() is noticed.
        if (poll(&waiting, 1, 200) <= 0) continue;
        // The message content is not parsed: whatever arrives counts as a change, so a burst of
        // messages leads to several calls. The flag is read again so that a stop during the wait
        // suppresses the call.
        if (recv(fd, buffer, sizeof(buffer), 0) > 0 && running_) on_change();
      }
      ::close(fd);
    });
  }
  // Returns once the thread has ended, which takes up to one poll interval of 200 ms plus the time
  // of a callback already running. Harmless when nothing was started.
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  ~NetlinkNotifier() { stop(); }

 private:
  std::atomic<bool> running_{false};
  std::thread thread_;
};

// Guards the pointer, not the functions behind it. Those must be called without this lock, since
// system_reachability takes it again through current_network_platform.
std::mutex g_platform_mutex;
std::shared_ptr<const network_platform> g_platform;

// Text for the log line in read_radio. A new enumerator needs a case both here and there; without
// one it logs an empty name and reads as undetermined.
const char* radio_name(RadioTechnology technology) {
  switch (technology) {
    case RadioTechnology::kGprs: return "GPRS";
    case RadioTechnology::kCdma1x: return "CDMA1x";
    case RadioTechnology::kEdge: return "Edge";
    case RadioTechnology::kWcdma: return "WCDMA";
    case RadioTechnology::kEvdoRev0: return "CDMAEVDORev0";
    case RadioTechnology::kEvdoRevA: return "CDMAEVDORevA";
    case RadioTechnology::kHsdpa: return "HSDPA";
    case RadioTechnology::kHsupa: return "HSUPA";
    case RadioTechnology::kEvdoRevB: return "CDMAEVDORevB";
    case RadioTechnology::kEhrpd: return "eHRPD";
    case RadioTechnology::kLte: return "LTE";
    case RadioTechnology::kNone: break;
  }
  return "";
}

// The defaults mean "no result" and serve both for kNone and for a reading that timed out.
struct RadioReading {
  NetworkType type = kNotDetermined;
  int32_t subtype = kSubNone;
};

RadioReading read_radio(RadioTechnology technology) {
  log(kLogDebug, "network radio: %s", radio_name(technology));
  switch (technology) {
    case RadioTechnology::kGprs: return {k2G, kGprs};
    case RadioTechnology::kCdma1x: return {k2G, kCdma1x};
    case RadioTechnology::kEdge: return {k2G, kEdge};
    case RadioTechnology::kWcdma: return {k3G, kWcdma};
    case RadioTechnology::kEvdoRev0: return {k3G, kEvdoRev0};
    case RadioTechnology::kEvdoRevA: return {k3G, kEvdoRevA};
    case RadioTechnology::kHsdpa: return {k3G, kHsdpa};
    case RadioTechnology::kHsupa: return {k3G, kHsupa};
    case RadioTechnology::kEvdoRevB: return {k3G, kEvdoRevB};
    case RadioTechnology::kEhrpd: return {k3G, kEhrpd};
    case RadioTechnology::kLte: return {k4G, kLte};
    case RadioTechnology::kNone: break;
  }
  return {};
}

// The radio reading runs on its own thread; a reading that outlives the bound is abandoned.
struct RadioWait {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  RadioReading reading;
};

// Waits at most radio_bound_ms for the platform's radio function. The detached thread shares
// ownership of the wait state and has its own copy of the function, so it can finish late without
// touching this call's stack or the platform.
RadioReading bounded_radio_reading(const network_platform& platform) {
  auto wait = std::make_shared<RadioWait>();
  std::function<RadioTechnology()> radio = platform.radio;
  std::thread([wait, radio] {
    RadioReading reading = read_radio(radio ? radio() : RadioTechnology::kNone);
    std::lock_guard<std::mutex> lock(wait->mutex);
    wait->reading = reading;
    wait->finished = true;
    wait->done.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(wait->mutex);
  // The predicate covers spurious wake-ups and a thread that finished before the wait began. On a
  // time-out the reading still holds its defaults, which status_to_network_type turns into k3G.
  if (!wait->done.wait_for(lock, std::chrono::milliseconds(platform.radio_bound_ms), [&] { return wait->finished; })) {
    log(kLogWarn, "[sys-compat] get network type timeout, > %ldms", platform.radio_bound_ms);
  }
  return wait->reading;
}

// Text without leading hex digits gives 0 rather than an error.
uint32_t parse_hex32(const std::string& text) { return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 16)); }

// Takes 32 hex digits without colons, two per byte in network order: "fe80", 27 zeros and "1"
// become the bytes fe 80 00 ... 01. Another length gives an empty string.
std::string ipv6_from_hex(const std::string& hex) {
  if (hex.size() != 32) return std::string();
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  for (int i = 0; i < 16; ++i) {
    address.sin6_addr.s6_addr[i] = static_cast<uint8_t>(std::strtoul(hex.substr(i * 2, 2).c_str(), nullptr, 16));
  }
  return ipv6::to_string(address);
}

}  // namespace

bool network_info_t::ipv4_supported() const {
  if (!ipv4_2::is_valid(local_ipv4) || ipv4_2::is_loopback(local_ipv4) || ipv4_2::is_link_local(local_ipv4)) {
    return false;
  }
  if (!ipv4_2::is_private(local_ipv4)) return true;
  return ipv4_2::is_valid(ipv4_gateway);
}

bool network_info_t::ipv6_only() const { return !ipv4_supported() && ipv6::is_global_unicast(local_ipv6); }

network_platform default_network_platform() {
  network_platform platform;
  platform.reachability = system_reachability;
  platform.wifi = [] { return wifi_names(); };
  platform.radio = [] { return RadioTechnology::kNone; };
  platform.system_version = [] { return 100.0; };
  platform.interfaces = system_interfaces;
  // Both lambdas share this one notifier, so stop_notifier ends the thread that start_notifier
  // began, and a second start replaces the first callback.
  auto notifier = std::make_shared<NetlinkNotifier>();
  platform.start_notifier = [notifier](std::function<void()> on_change) { notifier->start(std::move(on_change)); };
  platform.stop_notifier = [notifier] { notifier->stop(); };
  return platform;
}

// Creates the default platform on first use. Callers should keep the returned pointer for as long
// as they use references into the platform.
std::shared_ptr<const network_platform> current_network_platform() {
  std::lock_guard<std::mutex> lock(g_platform_mutex);
  if (!g_platform) g_platform = std::make_shared<const network_platform>(default_network_platform());
  return g_platform;
}

void set_network_platform(network_platform platform) {
  std::lock_guard<std::mutex> lock(g_platform_mutex);
  g_platform = std::make_shared<const network_platform>(std::move(platform));
}

// Writes subtype only after a radio reading, so the caller must initialise it. On WWAN, a version
// below 7.0 skips the reading, and an undetermined reading also ends as k3G.
NetworkType status_to_network_type(KeltoNetworkStatus status, int32_t& subtype) {
  switch (status) {
    case kNotReachable:
      return kDisconnected;
    case kReachableViaWifi:
      return kWifi;
    case kReachableViaWwan: {
      std::shared_ptr<const network_platform> held = current_network_platform();
      const network_platform& platform = *held;
      double version = platform.system_version ? platform.system_version() : 0;
      if (version < 7.0) return k3G;
      RadioReading reading = bounded_radio_reading(platform);
      subtype = reading.subtype;
      return reading.type == kNotDetermined ? k3G : reading.type;
    }
  }
  return kNotDetermined;
}

// Resets the fields and refills them in dependency order; it returns true even when nothing was
// found. It may block for the radio bound while on WWAN.
bool get_network_info(network_info_t& info) {
  std::shared_ptr<const network_platform> held = current_network_platform();
  const network_platform& platform = *held;
  info.subtype = kSubNone;
  info.level = -1;
  info.rssi = 0;
  info.asu = 0;
  info.local_ipv4.clear();
  info.local_ipv6.clear();
  info.ipv4_gateway.clear();
  info.ipv6_gateway.clear();
  info.ssid.clear();
  info.bssid.clear();
  info.ipv6_candidates.clear();

  KeltoNetworkStatus status = platform.reachability ? platform.reachability() : kNotReachable;
  int32_t subtype = kSubNone;
  info.type = status_to_network_type(status, subtype);
  info.subtype = subtype;

  // Names are looked up when disconnected too, because a BSSID can still correct the type below.
  // The snapshot gets fixed placeholders, never the names the platform reported.
  if (info.type == kDisconnected || info.type == kWifi) {
    wifi_names names = platform.wifi ? platform.wifi() : wifi_names();
    if (names.has_ssid) {
      info.ssid = network_info_t::kSsidPlaceholder;
      if (names.has_bssid) info.bssid = network_info_t::kBssidPlaceholder;
    }
  }
  // Must precede the gateway and address lookups, which both depend on the final type.
  if (info.type == kDisconnected && !info.bssid.empty()) info.type = kWifi;
  if (info.type == kWifi) {
    for (const auto& gateway : get_default_gateway_list()) {
      if (info.ipv4_gateway.empty()) {
        if (ipv4_2::is_valid(gateway)) info.ipv4_gateway = gateway;
      } else if (info.ipv6_gateway.empty() && ipv6::is_valid(gateway)) {
        info.ipv6_gateway = gateway;
      }
    }
  }
  for (const auto& address : local_addresses(info.type)) {
    if (info.local_ipv4.empty() && ipv4_2::is_valid(address)) info.local_ipv4 = address;
    if (ipv6::is_valid(address)) info.ipv6_candidates.push_back(address);
  }
  // Needs the complete candidate list, hence after the loop.
  info.local_ipv6 = ipv6::ip_from_candidates(info.ipv6_candidates);
  // ipv6_only() reads local_ipv4, ipv4_gateway and local_ipv6, so those must be filled by now. It
  // decides which address family of DNS servers is listed.
  info.dns_servers = get_dns_list(!info.ipv6_only());
  return true;
}

std::vector<std::string> local_addresses(NetworkType selector) {
  std::vector<std::string> out;
  std::shared_ptr<const network_platform> held = current_network_platform();
  const network_platform& platform = *held;
  if (!platform.interfaces) return out;
  for (const auto& entry : platform.interfaces()) {
    if (starts_with(entry.name, "lo")) continue;
    std::string text = address_text(entry);
    if (!ip::is_valid(text) || ip::is_loopback(text)) continue;
    bool en = starts_with(entry.name, "en");
    // kNotDetermined takes all remaining interfaces, kWifi those named "en...", and other types
    // the rest: "en0" is kept for kWifi and skipped for k4G.
    bool wanted = selector == kNotDetermined || (selector == kWifi ? en : !en);
    if (!wanted) continue;
    bool seen = false;
    // The same address may sit on several interfaces; the first occurrence keeps its place.
    for (const auto& kept : out) seen = seen || kept == text;
    if (!seen) out.push_back(text);
  }
  return out;
}

// Returns the servers of one family in file order. Comments and other keywords fail the
// "nameserver" test, and an unreadable file gives an empty list.
std::vector<std::string> get_dns_list(bool ipv4) {
  std::vector<std::string> out;
  std::ifstream in(current_network_platform()->resolv_conf);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string keyword, server;
    if (!(fields >> keyword >> server) || keyword != "nameserver") continue;
    server = ip::from_string(server);
    if (server.empty()) continue;
    if (ipv4 ? ip::is_ipv4(server) : ip::is_ipv6(server)) out.push_back(server);
  }
  return out;
}

// Reads the kernel's route tables for default routes of the platform's Wi-Fi interface, IPv4
// gateways first, then IPv6. A missing file just adds nothing.
std::vector<std::string> get_default_gateway_list() {
  std::shared_ptr<const network_platform> held = current_network_platform();
  const network_platform& platform = *held;
  std::vector<std::string> out;
  constexpr uint32_t kRouteGateway = 0x2;
  std::ifstream route(platform.proc_root + "/net/route");
  std::string line;
  std::getline(route, line);  // the header
  while (std::getline(route, line)) {
    std::istringstream fields(line);
    std::string name, destination, gateway, flags;
    if (!(fields >> name >> destination >> gateway >> flags)) continue;
    if (name != platform.wifi_interface || parse_hex32(destination) != 0) continue;
    // Flags "0003" pass, as 3 & 2 is 2; "0001", a route without a gateway, is skipped.
    if (!(parse_hex32(flags) & kRouteGateway)) continue;
    // The kernel prints the network-order address as a native integer, so on a little-endian
    // machine "0101A8C0" stands for 192.168.1.1. The value is therefore passed on without swapping
    // bytes.
    std::string text = ipv4::to_string(parse_hex32(gateway));
    if (ip::is_valid(text) && parse_hex32(gateway) != 0) out.push_back(text);
  }
  std::ifstream route6(platform.proc_root + "/net/ipv6_route");
  while (std::getline(route6, line)) {
    std::istringstream fields(line);
    std::string destination, prefix, source, source_prefix, next_hop, metric, refs, use, flags, name;
    if (!(fields >> destination >> prefix >> source >> source_prefix >> next_hop >> metric >> refs >> use >> flags >>
          name)) {
      continue;
    }
    // This table has no header line. A default route here is a zero destination with prefix length
    // "00".
    if (name != platform.wifi_interface || prefix != "00" || destination != std::string(32, '0')) continue;
    std::string text = ipv6_from_hex(next_hop);
    if (ip::is_valid(text)) out.push_back(text);
  }
  return out;
}

// Held by shared pointer so that a notification in progress keeps it alive while the monitor is
// being destroyed.
struct NetworkMonitorIos::Impl {
  std::mutex mutex;
  callback on_change;
  bool enabled = true;

  void change() {
    callback copy;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!enabled) return;
      // Copied so that the snapshot, which can wait on the radio, and the callback run without the
      // lock; otherwise they would block startMonitor and the destructor.
      copy = on_change;
    }
    if (!copy) return;
    network_info_t info;
    get_network_info(info);
    copy(info);
  }
};

NetworkMonitorIos::NetworkMonitorIos() : impl_(std::make_shared<Impl>()) {}

NetworkMonitorIos::~NetworkMonitorIos() {
  stopMonitor();
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->enabled = false;
  impl_->on_change = nullptr;
}

void NetworkMonitorIos::startMonitor(callback on_change) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Stored before the notifier starts, so the first change already finds its callback.
    impl_->on_change = std::move(on_change);
  }
  std::shared_ptr<const network_platform> platform = current_network_platform();
  // The notifier belongs to the platform and can outlive this monitor; a weak reference keeps it
  // from prolonging the life of Impl.
  std::weak_ptr<Impl> weak = impl_;
  if (platform->start_notifier) {
    platform->start_notifier([weak] {
      if (auto impl = weak.lock()) impl->change();
    });
  }
}

// Ends the notifications but keeps the callback, so onApplicationActive still reports afterwards.
void NetworkMonitorIos::stopMonitor() {
  std::shared_ptr<const network_platform> platform = current_network_platform();
  if (platform->stop_notifier) platform->stop_notifier();
}

bool NetworkMonitorIos::getNetworkInfo(network_info_t& info) { return get_network_info(info); }

// Reports a snapshot at once on the caller's thread, without waiting for a kernel event; does
// nothing until a callback has been set.
void NetworkMonitorIos::onApplicationActive() { impl_->change(); }

}  // namespace network
}  // namespace commons
}  // namespace kelto
