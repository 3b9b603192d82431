/*
 * Keeps the latest network state and tells listeners when the network type changes. Platform
 * reports are copied to the major worker before onNetworkChange applies them, while
 * updateNetworkInfo applies a fresh query on the calling thread. The current monitor also
 * publishes its IPv6 prefix through a global pointer.
 */
#include "engine/main/network_monitor.h"

#include <atomic>

#include "engine/runtime/commons/ip.h"
#include "engine/utils/log/log_service.h"
#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/thread/base_worker.h"

namespace kelto {
namespace base {
namespace {

// Points into the monitor that was made last and owns nothing.
std::atomic<const std::string*> g_ipv6_prefix{nullptr};

}  // namespace

const char* network_type_to_string(int type) {
  switch (type) {
    case commons::network::kDisconnected:
      return "DISCONNECTED";
    case commons::network::kWired:
      return "LAN";
    case commons::network::kWifi:
      return "WIFI";
    case commons::network::k2G:
      return "2G";
    case commons::network::k3G:
      return "3G";
    case commons::network::k4G:
      return "4G";
    default:
      return "NETWORK_UNKOWN";
  }
}

std::string desensitize(const std::string& text) {
  // With one or two bytes, the first and last would reveal the whole text. "home" gives "h****e",
  // and the fixed four stars hide the length.
  if (text.size() < 3) return "****";
  return text.substr(0, 1) + "****" + text.substr(text.size() - 1);
}

NetworkMonitor::NetworkMonitor(BaseContext* context) : context_(context) {
  g_ipv6_prefix.store(&ipv6_prefix_);
  platform_ = std::make_unique<commons::network::NetworkMonitorIos>();
  // The callback holds a raw this, so the destructor has to stop the platform monitor before
  // members go.
  platform_->startMonitor([this](network_info_t& info) { onAsyncNetworkChange(info); });
}

NetworkMonitor::~NetworkMonitor() {
  const std::string* mine = &ipv6_prefix_;
  // Clears the pointer only if it is still this monitor's, so a newer monitor's prefix stays
  // published.
  g_ipv6_prefix.compare_exchange_strong(mine, nullptr);
  platform_->stopMonitor();
  platform_.reset();
}

const std::string* NetworkMonitor::current_ipv6_prefix() { return g_ipv6_prefix.load(); }

void NetworkMonitor::updateNetworkInfo() {
  network_info_t info;
  if (platform_->getNetworkInfo(info)) onNetworkChange(std::move(info));
}

void NetworkMonitor::onAsyncNetworkChange(network_info_t& info) {
  std::shared_ptr<BaseWorker> worker = utils::major_worker();
  if (!worker) return;
  // The monitor must be owned by a shared_ptr, or this stays empty and the report is dropped. The
  // same check skips a task that runs after the monitor is gone.
  std::weak_ptr<NetworkMonitor> weak = weak_from_this();
  worker->async_call(KL_FROM_HERE, [weak, info]() mutable {
    if (std::shared_ptr<NetworkMonitor> self = weak.lock()) self->onNetworkChange(std::move(info));
  });
}

// A report with the same type, such as a move between two Wi-Fi networks, still replaces the
// stored state and clears the prefix, but logs and signals nothing.
void NetworkMonitor::onNetworkChange(network_info_t&& info) {
  ipv6_prefix_.clear();
  // Saved before the move below overwrites it.
  int old_type = network_info_.type;
  network_info_ = std::move(info);
  if (network_info_.type == old_type) return;
  commons::log(commons::kLogInfo,
               "%s: '%s' -> '%s' ipv4/v6 '%s'/'%s' gw '%s'/'%s' subtype %d level %d ssid '%s' bssid '%s' rssi %d "
               "asu %d",
               "[network]", network_type_to_string(old_type), network_type_to_string(network_info_.type),
               commons::desensitizeIpv4(network_info_.local_ipv4).c_str(),
               commons::desensitizeIpv6(network_info_.local_ipv6).c_str(),
               commons::desensitizeIpv4(network_info_.ipv4_gateway).c_str(),
               commons::desensitizeIpv6(network_info_.ipv6_gateway).c_str(), network_info_.subtype,
               network_info_.level, desensitize(network_info_.ssid).c_str(), desensitize(network_info_.bssid).c_str(),
               network_info_.rssi, network_info_.asu);
  network_changed.emit(false, old_type, network_info_.type);
  dns_servers_changed.emit(network_info_.dns_servers, network_info_.ipv6_only());
}

}  // namespace base
}  // namespace kelto
