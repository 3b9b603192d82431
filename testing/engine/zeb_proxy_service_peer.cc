/*
 * Reads connection counts and state out of a running service and drives its proxies' timers by
 * hand. The readers lock the service's mutex, then fill a local through a sync_call on the major
 * worker, which has finished by the time the local is returned. The timer methods go through
 * CallbackOf to get the function pointer ZebTimersPeer matches on, so they reach only timers made
 * while a Hold was in place.
 */
#include "testing/engine/zeb_proxy_service_peer.h"

#include <mutex>
#include <vector>

#include "engine/rtc_core/http_proxy.h"
#include "engine/rtc_core/kelto_zeb_service.h"
#include "engine/rtc_core/proxy_accept_task.h"
#include "engine/rtc_core/proxy_connection.h"
#include "engine/rtc_core/transparent_proxy.h"
#include "engine/rtc_core/zeb_client.h"
#include "engine/rtc_core/zeb_controller.h"
#include "engine/rtc_core/zeb_service.h"
#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/thread/base_worker.h"
#include "testing/engine/zeb_timers_peer.h"

namespace kelto {
namespace testing {

size_t KeltoZebServicePeer::Connections(zeb::service::KeltoZebService& service) {
  // The caller must not hold this mutex already, as std::mutex cannot be locked twice by one
  // thread.
  std::lock_guard<std::mutex> lock(service.mutex_);
  size_t count = 0;
  utils::major_worker()->sync_call(KL_FROM_HERE, [&] {
    if (service.http_proxy_) count += service.http_proxy_->connection_count();
    for (const auto& entry : service.transparent_proxies_) count += entry.second->connection_count();
    return 0;
  });
  return count;
}

zeb::ZebClient* KeltoZebServicePeer::EdgeClientOf(zeb::service::KeltoZebService& service) {
  // The cast gives null both for an empty core_ and for a core of another type, so the two are
  // treated alike.
  auto* core = dynamic_cast<zeb::ZebService*>(service.core_.load());
  if (core == nullptr || !core->controller_) return nullptr;
  return core->controller_->client();
}

size_t KeltoZebServicePeer::EdgeClientConnections(zeb::service::KeltoZebService& service) {
  std::lock_guard<std::mutex> lock(service.mutex_);
  size_t count = 0;
  utils::major_worker()->sync_call(KL_FROM_HERE, [&] {
    if (zeb::ZebClient* client = EdgeClientOf(service)) count = client->connections().size();
    return 0;
  });
  return count;
}

int KeltoZebServicePeer::EdgeClientState(zeb::service::KeltoZebService& service) {
  std::lock_guard<std::mutex> lock(service.mutex_);
  int state = 0;
  utils::major_worker()->sync_call(KL_FROM_HERE, [&] {
    if (zeb::ZebClient* client = EdgeClientOf(service)) state = client->connection_state();
    return 0;
  });
  return state;
}

int KeltoZebServicePeer::TickRelays(zeb::service::KeltoZebService&, uint32_t ticks) {
  int ran = 0;
  // Each round looks up the held timers anew, so a relay whose timer is freed in one tick is left
  // out of the next. Three relays that last through 2 ticks give 6.
  for (uint32_t i = 0; i < ticks; ++i) ran += ZebTimersPeer::FireEach(CallbackOf(ProxyTimer::kRelayTick));
  return ran;
}

// Timers are matched by address, so each case must name the very function the proxy makes its
// timer with. Each handler given to Trampoline yields a function of its own, which keeps the three
// connection timers apart.
ZebTimersPeer::TimerCallback KeltoZebServicePeer::CallbackOf(ProxyTimer timer) {
  using Connection = zeb::AbstractZebProxyConnection;
  switch (timer) {
    case ProxyTimer::kListenPause:
      return &zeb::AbstractZebProxyAcceptTask::OnListenPauseEnd;
    case ProxyTimer::kRequestHead:
      return &zeb::ZebHttpProxyConnection::OnHeadTimeout;
    case ProxyTimer::kConnect:
      return &Connection::Trampoline<&Connection::OnConnectTimeout>;
    case ProxyTimer::kLimitedClientWait:
      return &Connection::Trampoline<&Connection::OnLimitedClientSilent>;
    case ProxyTimer::kRelayTick:
      return &Connection::Trampoline<&Connection::OnClientTick>;
  }
  return nullptr;
}

int KeltoZebServicePeer::EndListenPauses(zeb::service::KeltoZebService&) {
  return ZebTimersPeer::FireEach(CallbackOf(ProxyTimer::kListenPause));
}

}  // namespace testing
}  // namespace kelto
