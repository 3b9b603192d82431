/*
 * Declares how a caller configures proxy selection, asks for a server and learns the result
 * through an observer, together with the selector that implements it. Setters fill separate lists
 * for plain and TLS access points, their ports and fixed proxy servers, so they need to run before
 * the selection they are meant to affect. SelectProxyServer makes the request, and
 * OnProxyServerSelected carries the answer as an address, a token and a vid. Servers allocated
 * elsewhere enter through QueueAllocatedServer.
 */
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "engine/facilities/impl/ap/access_point_client_callback.h"
#include "engine/facilities/impl/ap/uni_lbs_messages.h"
#include "engine/runtime/commons/ip.h"
#include "engine/transport/proxy_configuration.h"
#include "engine/transport/signal.h"

namespace kelto {
namespace transport {

class INetworkTransportHelper;
class TransportDelegateInterface;

class IProxySelectorObserver {
 public:
  virtual ~IProxySelectorObserver() = default;
  // The server comes by pointer and the token by reference, so a receiver that needs either after
  // the call returns should copy it.
  virtual void OnProxyServerSelected(const commons::ip::sockaddr_t* server, const std::string& token,
                                     const uint32_t& vid) = 0;
};

class IProxySelector {
 public:
  virtual ~IProxySelector() = default;
  virtual void SetObserver(IProxySelectorObserver* observer) = 0;
  virtual void InitializeApDomainList(const std::list<std::string>& list) = 0;
  virtual void InitializeApTlsDomainList(const std::list<std::string>& list) = 0;
  virtual void InitializeApDefaultIpList(const std::list<std::string>& list) = 0;
  virtual void InitializeApTlsDefaultIpList(const std::list<std::string>& list) = 0;
  virtual void InitializeApDefaultPorts(const std::list<uint16_t>& ports) = 0;
  virtual void InitializeApKutDefaultPorts(const std::list<uint16_t>& ports) = 0;
  virtual void InitializeApTlsDefaultPorts(const std::list<uint16_t>& ports) = 0;
  // Takes one port for the whole list, where the default lists get their ports through setters of
  // their own.
  virtual void SetSpecificApList(const std::list<std::string>& list, uint16_t port) = 0;
  virtual void SetSpecificProxyServers(const std::list<commons::ip::sockaddr_t>& servers) = 0;
  virtual void SelectProxyServer(const std::string& install_id, const std::string& app_id, uint32_t value,
                                 const std::string& sid, bool flag) = 0;
  virtual void Stop() = 0;
};

// Hands out configured proxy servers in turn, or builds the access-point request for the proxy type's service.
// The request is built and logged but no path sends it, so the allocated queue only fills from outside.
class ApProxySelector : public has_slots<thread::st>,
                        public IProxySelector,
                        public access_point::IAccessPointClientCallback {
 public:
  // Holds the same three values that OnProxyServerSelected reports, so an allocated server can
  // wait in the queue as one unit.
  struct ServerInfo {
    commons::ip::sockaddr_t address;
    std::string token;
    uint32_t vid = 0;
  };

  ApProxySelector(ProxyType type, INetworkTransportHelper* helper, ProxyEnv env);
  ~ApProxySelector() override;

  // The access-point service asked for by a proxy type; 0 for types that never ask.
  static uint32_t ServiceIdFor(ProxyType type, ProxyEnv env);

  // Keeps a borrowed pointer and replaces the previous one, so there is one observer at a time.
  // The observer has to stay alive while it is set; null takes it away.
  void SetObserver(IProxySelectorObserver* observer) override { observer_ = observer; }
  void InitializeApDomainList(const std::list<std::string>& list) override;
  void InitializeApTlsDomainList(const std::list<std::string>& list) override;
  void InitializeApDefaultIpList(const std::list<std::string>& list) override;
  void InitializeApTlsDefaultIpList(const std::list<std::string>& list) override;
  void InitializeApDefaultPorts(const std::list<uint16_t>& ports) override;
  void InitializeApKutDefaultPorts(const std::list<uint16_t>& ports) override;
  void InitializeApTlsDefaultPorts(const std::list<uint16_t>& ports) override;
  void SetSpecificApList(const std::list<std::string>& list, uint16_t port) override;
  void SetSpecificProxyServers(const std::list<commons::ip::sockaddr_t>& servers) override;
  void SelectProxyServer(const std::string& install_id, const std::string& app_id, uint32_t value,
                         const std::string& sid, bool flag) override;
  void Stop() override;

  void OnPacket(INetworkTransport* transport, const access_point::AccessPointGenericResponse& response,
                bool* handled) override;

  uint32_t service_id() const { return service_id_; }
  bool tls() const { return tls_; }
  bool request_in_flight() const { return request_in_flight_; }
  // The last request built, or null.
  const access_point::protocol::UniLbsRequest* current_request() const { return current_request_.get(); }
  // Queues a server allocated by the access points, to be handed out by the next selection.
  void QueueAllocatedServer(const ServerInfo& server) { allocated_.push_back(server); }

 private:
  void HandOutAllocated();

  uint32_t service_id_;
  bool tls_;
  IProxySelectorObserver* observer_ = nullptr;
  [[maybe_unused]] INetworkTransportHelper* helper_;
  std::list<std::string> ap_domains_, ap_tls_domains_, ap_default_ips_, ap_tls_default_ips_;
  std::list<uint16_t> ap_ports_, ap_kut_ports_, ap_tls_ports_;
  std::list<std::string> specific_ap_list_;
  uint16_t specific_ap_port_ = 0;
  std::vector<commons::ip::sockaddr_t> proxy_servers_;
  size_t cursor_ = 0;
  // Filled at the back with copies; a server queued twice takes two entries.
  std::deque<ServerInfo> allocated_;
  bool request_in_flight_ = false;
  // Owned here while current_request() lends out the bare pointer, which goes stale once this
  // request is replaced or the selector is destroyed.
  std::unique_ptr<access_point::protocol::UniLbsRequest> current_request_;
  [[maybe_unused]] ProxyEnv env_;
  // Shared ownership keeps the delegate alive for as long as the selector holds it.
  std::shared_ptr<TransportDelegateInterface> delegate_;
};

}  // namespace transport
}  // namespace kelto
