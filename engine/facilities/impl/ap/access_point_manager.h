/*
 * Keeps the server addresses and client registry behind access-point requests, and declares the
 * factory that supplies clients with real timers and transports. Create() fills gaps in a
 * configuration, the constructor loads the configured addresses, and CreateApClient() then hands
 * out clients that share the manager's map. Clients call back through the visitor methods, and
 * SetDnsResult() pushes newly resolved addresses towards them. The manager does not own its
 * clients: it only tracks them, and detaches those that remain when it is destroyed.
 */
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/facilities/impl/ap/access_point_client.h"
#include "engine/transport/network_transport_helper.h"
#include "engine/transport/transport_delegate.h"

namespace kelto {
namespace access_point {

// For Create(), an empty list means that the built-in values apply.
struct AccessPointConfig {
  std::vector<std::string> ip_list;
  std::vector<uint16_t> port_list;
  AccessPointServerType server_type = kServerKut;
};

// The default ports of a server type: 1080, 8000, 25000 for plain servers, 8443 for the others.
std::vector<uint16_t> DefaultPortList(AccessPointServerType type);

// The server addresses of one factory, shared by all its clients as per-family, per-type collections; numbers the
// clients' operations and answers their visitor questions. Used on one run loop.
class AccessPointManager : public IAccessPointClientVisitor {
 public:
  // Without a configuration (or with empty lists) the built-in addresses serve as reliable-UDP servers.
  static std::unique_ptr<AccessPointManager> Create(interfaces::IAccessPointFactory* factory,
                                                    const AccessPointConfig* config);
  // Uses `config` as given, without the defaults of Create(): an empty ip_list leaves the map
  // empty.
  AccessPointManager(interfaces::IAccessPointFactory* factory, AccessPointConfig config);
  ~AccessPointManager() override;

  // Starts over from the configuration: DNS collections are dropped too, and initialized() is
  // false again until the next result.
  void InitializeConfigServerAddresses();
  void ClearServerList();
  void AppendServerList(const std::vector<std::string>& ips, AccessPointServerType type);
  void AppendServerList(const std::list<std::string>& ips, AccessPointServerType type);
  void AppendServerList(const std::list<std::string>& ips, uint16_t port, AccessPointServerType type);
  void AppendServerList(const std::list<std::string>& ips, const std::vector<uint16_t>& ports,
                        AccessPointServerType type);
  void AppendServerList(const std::vector<std::string>& ips, const std::vector<uint16_t>& ports,
                        AccessPointServerType type);
  void SetDnsResult(const std::vector<std::string>& ips, const std::vector<uint16_t>& ports,
                    AccessPointServerType type);
  AccessPointClient* CreateApClient(IAccessPointClientCallback* callback, const std::string& key,
                                    const std::string& sid);

  // One counter serves all clients of this manager, so the ids run 0, 1, 2 across them and two
  // clients do not get the same one.
  uint64_t OnGetAvailableOpId() override { return next_opid_++; }
  // Only forgets the client; deleting it is the client's own affair.
  void OnDestroyClient(AccessPointClient* client) override { clients_.erase(client); }
  bool OnGetCryptoAccess() const override { return crypto_access_; }
  // Compares text exactly, so another spelling of the same IPv6 address does not match.
  bool OnGetIfEmbeddedIp(const std::string& address) const override { return known_.count(address) != 0; }

  void SetCryptoAccess(bool on) { crypto_access_ = on; }
  // Tells whether a non-empty DNS result has arrived since the last clear; configured addresses
  // alone leave it false.
  bool initialized() const { return initialized_; }
  const std::shared_ptr<ServerMap>& servers() const { return servers_; }

 private:
  interfaces::IAccessPointFactory* factory_;
  AccessPointConfig config_;
  std::shared_ptr<ServerMap> servers_;
  // Not owned. An entry must be erased before its client is deleted, as SetDnsResult() and the
  // destructor call through these pointers.
  std::set<AccessPointClient*> clients_;
  std::set<std::string> known_;
  uint64_t next_opid_ = 0;
  bool crypto_access_ = true;
  bool initialized_ = false;
  bool order_by_rtt_ = false;
};

// Timers and transports of the engine's transport framework for the clients.
class AccessPointFactorySdkImpl : public interfaces::IAccessPointFactory {
 public:
  // `helper` is used without a null check and is not owned, so it must be valid for the factory's
  // whole life. `delegate` may be null, in which case CreateTimer() returns null.
  AccessPointFactorySdkImpl(transport::INetworkTransportHelper* helper,
                            std::shared_ptr<transport::TransportDelegateInterface> delegate)
      : helper_(helper), delegate_(std::move(delegate)) {}

  std::unique_ptr<interfaces::ITimer> CreateTimer(std::function<void()> fn, uint64_t period_ms) override;
  transport::INetworkTransport* CreateUdpTransport(transport::INetworkTransportObserver* observer,
                                                   const interfaces::TransportConfig& config) override;
  transport::INetworkTransport* CreateTcpTransport(transport::INetworkTransportObserver* observer,
                                                   const interfaces::TransportConfig& config) override;
  transport::INetworkTransport* CreateKutTransport(transport::INetworkTransportObserver* observer,
                                                   const interfaces::TransportConfig& config) override;
  transport::INetworkTransport* CreateTcpCryptoTransport(transport::INetworkTransportObserver* observer,
                                                         const interfaces::TransportConfig& config) override;

 private:
  transport::INetworkTransportHelper* helper_;
  std::shared_ptr<transport::TransportDelegateInterface> delegate_;
};

}  // namespace access_point
}  // namespace kelto
