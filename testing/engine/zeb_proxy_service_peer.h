#pragma once
// Reads what the proxy service's listeners and its edge client hold, on the major worker, so tests can show that
// connections are let go; and builds the configuration and chains tests and benchmarks start the service with.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/rtc_core/zeb_proxy_types.h"
#include "testing/engine/zeb_timers_peer.h"

namespace kelto {
namespace zeb {
class ZebClient;
namespace service {
class KeltoZebService;
}  // namespace service
}  // namespace zeb

namespace testing {

// A service configuration for `app_id` with a placeholder token and a small log.
inline ZebProxyServiceConfig ServiceConfig(const char* app_id) {
  ZebProxyServiceConfig config{};
  strncpy(config.app_id, app_id, sizeof(config.app_id) - 1);
  strncpy(config.token, "secret-token-value", sizeof(config.token) - 1);
  config.log_level = 1;
  config.log_file_size_kb = 1024;
  return config;
}

inline ZebChainInfo ChainTo(const char* address, int port, int chain_id, bool fallback) {
  ZebChainInfo chain{};
  strncpy(chain.address, address, sizeof(chain.address) - 1);
  chain.port = port;
  chain.chain_id = chain_id;
  chain.enable_fallback = fallback;
  return chain;
}

class KeltoZebServicePeer {
 public:
  // Connections held by the HTTP proxy and every transparent proxy of the service.
  static size_t Connections(zeb::service::KeltoZebService& service);
  // Connections the service's edge client holds (each with its server link once made); 0 when not started.
  static size_t EdgeClientConnections(zeb::service::KeltoZebService& service);
  // The connection state of the service's edge client (ConnectionStateType); 0 when not started.
  static int EdgeClientState(zeb::service::KeltoZebService& service);
  // Runs, `ticks` times, the once-a-second tick of every relay that has one (its bound after the client's end, its
  // look at a client it cannot watch), and no other timer; returns how many ticks ran in all.
  static int TickRelays(zeb::service::KeltoZebService& service, uint32_t ticks);
  // Ends the pause of every listener that stopped listening while out of descriptors, as its timer would; returns how
  // many ended.
  static int EndListenPauses(zeb::service::KeltoZebService& service);

  // The callbacks of the proxies' timers, by which a test refuses them (ZebTimersPeer::Refusal).
  enum class ProxyTimer { kListenPause, kRequestHead, kConnect, kLimitedClientWait, kRelayTick };
  static ZebTimersPeer::TimerCallback CallbackOf(ProxyTimer timer);

 private:
  // The service's edge client; null when not started. On the major worker, under the service's mutex.
  static zeb::ZebClient* EdgeClientOf(zeb::service::KeltoZebService& service);
};

}  // namespace testing
}  // namespace kelto
