#pragma once

// The engine's picture of the current network. The platform monitor reports from its own thread; each report is
// moved to the major worker, stored, and when the network type changed, logged and signalled there.

#include <memory>
#include <string>
#include <vector>

#include "engine/transport/signal.h"
#include "engine/utils/net/network_info.h"

namespace kelto {
namespace base {

class BaseContext;

// "DISCONNECTED", "LAN", "WIFI", "2G", "3G", "4G", else "NETWORK_UNKOWN".
const char* network_type_to_string(int type);
// The first and last character around "****"; shorter than 3 characters gives "****".
std::string desensitize(const std::string& text);

class NetworkMonitor : public std::enable_shared_from_this<NetworkMonitor> {
 public:
  using network_info_t = commons::network::network_info_t;

  // Starts the platform monitor; the context is not owned and may be null.
  explicit NetworkMonitor(BaseContext* context);
  ~NetworkMonitor();
  NetworkMonitor(const NetworkMonitor&) = delete;
  NetworkMonitor& operator=(const NetworkMonitor&) = delete;

  // Reads the platform's current network and applies it; on the major worker.
  void updateNetworkInfo();
  // From the platform's thread: queues the report to the major worker, dropped when the monitor is gone by then.
  void onAsyncNetworkChange(network_info_t& info);
  // On the major worker: stores the report, and on a type change logs it and emits both signals.
  void onNetworkChange(network_info_t&& info);

  const network_info_t& network_info() const { return network_info_; }
  BaseContext* context() const { return context_; }
  // The IPv6 prefix text of the monitor that exists, or null.
  static const std::string* current_ipv6_prefix();

  signal<thread::st, bool, int, int> network_changed;
  signal<thread::st, std::vector<std::string>, bool> dns_servers_changed;
  signal<thread::st> network_unused;

 private:
  BaseContext* context_;
  network_info_t network_info_;
  std::string ipv6_prefix_;
  std::unique_ptr<commons::network::NetworkMonitorIos> platform_;
};

}  // namespace base
}  // namespace kelto
