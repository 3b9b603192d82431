/*
 * Defines the client side of access-point requests, plus the visitor interface through which a
 * client asks for operation ids, the crypto switch and address knowledge. Servers come from a
 * ServerMap, keyed first by network type and then by server type; the client holds it by shared
 * pointer together with the manager, so addresses the manager adds or clears show up here without
 * a copy. Control enters through the owner's calls, two timers and the transport callbacks
 * OnConnect(), OnError() and OnPacket(), while answers leave through IAccessPointClientCallback. A
 * Guard counts the running entry points so that Destroy() can put off deletion until they have
 * returned.
 */
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/facilities/impl/ap/access_point_client_callback.h"
#include "engine/facilities/impl/ap/access_point_factory.h"
#include "engine/facilities/impl/ap/access_point_messages.h"
#include "engine/facilities/impl/ap/server_address_collection.h"
#include "engine/transport/network_packet_observer.h"

namespace kelto {
namespace access_point {

// Declared ahead of its definition because OnDestroyClient() below takes a pointer to it.
class AccessPointClient;

using ServerCollections = std::map<AccessPointServerType, std::unique_ptr<ServerAddressCollection>>;
using ServerMap = std::map<NetworkType, ServerCollections>;

class IAccessPointClientVisitor {
 public:
  virtual ~IAccessPointClientVisitor() = default;
  virtual uint64_t OnGetAvailableOpId() = 0;
  virtual void OnDestroyClient(AccessPointClient* client) = 0;
  virtual bool OnGetCryptoAccess() const = 0;
  virtual bool OnGetIfEmbeddedIp(const std::string& address) const = 0;
};

enum RequestStrategyType : uint8_t { kStrategy0 = 0, kStrategy1 = 1, kStrategy2 = 2, kStrategy3 = 3 };

// The access-point log switch: lines are written while it is 1.
extern int g_kut_log_mode;
inline bool IsKutLoggingEnabled() { return g_kut_log_mode == 1; }

// Carries one access-point request at a time: attempts of parallel transports to servers drawn from the shared
// collections, at growing intervals, until a usable answer, the overall timeout or a stop. Runs on one run loop.
class AccessPointClient : public transport::INetworkPacketObserver {
 public:
  static constexpr uint64_t kProcessPeriodMs = 200;
  static constexpr uint64_t kSweepPeriodMs = 5000;
  static constexpr uint64_t kTransportTimeoutMs = 2000;
  static constexpr uint64_t kTransportLifetimeMs = 60000;
  static constexpr uint64_t kOpidLifetimeMs = 60000;

  AccessPointClient(IAccessPointClientVisitor* visitor, std::shared_ptr<ServerMap> servers,
                    IAccessPointClientCallback* callback, interfaces::IAccessPointFactory* factory,
                    const std::string& default_key, const std::string& default_sid);

  void SendRequest(uint16_t uri, uint32_t service_id, const std::string& body, uint32_t family_mask, bool append,
                   const std::string& key = std::string(), const std::string& sid = std::string());
  void SetTimeout(int32_t timeout_ms) { timeout_ = timeout_ms; }
  void SetDesignatedServers(const std::vector<std::string>& servers, uint16_t port);
  void SetForceTcpTransport(bool on) { force_tcp_ = on; }
  void SetDirect(bool on) { direct_ = on; }
  void SetSniType(int sni_type);
  void SetRequestStrategy(RequestStrategyType strategy) { strategy_ = strategy; }
  void StopRequest();
  void OnConnectionChanged();
  void OnSetDnsResult(AccessPointServerType dns_type);
  // Accepts null: the manager passes it from its destructor to detach clients that outlive it.
  void SetVisitor(IAccessPointClientVisitor* visitor) { visitor_ = visitor; }
  // Deletes the client now, or when the outermost running entry point returns.
  void Destroy();

  void OnConnect(transport::INetworkTransport* t, bool connected) override;
  void OnError(transport::INetworkTransport* t, transport::TransportErrorType error) override;
  void OnPacket(transport::INetworkTransport* t, commons::unpacker& body, uint16_t server_type,
                uint16_t uri) override;

  bool finished() const { return finished_; }
  int32_t attempts() const { return attempts_; }
  size_t transport_count() const { return transports_.size(); }
  size_t opid_count() const { return opids_.size(); }
  // Without a request there is no body list to read, so the count is 0.
  size_t body_count() const { return request_ ? request_->bodies.size() : 0; }

 private:
  struct TransportItem {
    uint64_t created = 0;
    transport::NetworkTransportPtr transport;
    // Its silence has been counted against its address; it stays only for a late answer.
    bool timed_out = false;
  };
  // Marks one entry point as running for as long as it is on the stack. Nested entries add up: if
  // a callback made inside one leads to another, the count goes from 1 to 2, and only the end of
  // the outermost means that no frame still uses the client.
  class Guard {
   public:
    explicit Guard(AccessPointClient* client) : client_(client) { ++client_->guard_count_; }
    ~Guard();
   private:
    AccessPointClient* client_;
  };

  // Private, so that outside code can neither delete a client directly nor keep one on the stack;
  // it has to go through Destroy(), which takes the running entry points into account.
  ~AccessPointClient() override;

  uint64_t Now() const;
  void OnProcessTimer();
  void DoProcess(uint64_t now);
  uint64_t NextProcessTime(uint64_t now) const;
  bool AddressHandedOutAt(uint64_t now) const;
  bool CreateTransport(int udp, int tcp, uint64_t now, ServerCollections* collections, bool from_dns,
                       AccessPointServerType dns_type);
  bool DoConnect(transport::INetworkTransport* t, AccessPointServerType server_type, ServerCollections* collections,
                 uint64_t now, bool send_now);
  uint64_t AllocateOpid(uint64_t now);
  void CheckTransportTimeout(uint64_t now);
  void OnTransportSweepTimer();
  void SweepExpiredOpids(uint64_t now);
  void ReportByOpid(uint64_t opid, const commons::ip::sockaddr_t& address, AccessPointServerType type, uint64_t now);
  void ApplyResult(const commons::ip::sockaddr_t& address, AccessPointServerType type, bool success, uint16_t rtt,
                   uint64_t now);
  AccessPointServerType GetServerType(transport::INetworkTransport* t) const;
  void CloseTransport(transport::INetworkTransport* t);
  void CloseAllTransports();
  void DropBodies();
  // The attribute counts the implicit `this` as argument 1, which makes `format` number 3 and the
  // variadic part number 4. Adding a parameter before `format` means changing both.
  void Log(int severity, const char* format, ...) const __attribute__((format(printf, 3, 4)));

  // Not owned, and null once the manager is gone, so it has to be tested before use.
  IAccessPointClientVisitor* visitor_;
  std::unique_ptr<protocol::GenericRequest> request_;
  // The same map object the manager changes in place. Clearing it destroys the collections, so a
  // raw ServerCollections or collection pointer must not be kept across a call that can reach the
  // manager.
  std::shared_ptr<ServerMap> servers_;
  IAccessPointClientCallback* callback_;
  // Not owned: the manager hands one factory to all its clients, so it must outlive them.
  interfaces::IAccessPointFactory* factory_;
  std::map<uint64_t, uint64_t> opids_;
  std::unique_ptr<interfaces::ITimer> process_timer_;
  std::unique_ptr<interfaces::ITimer> sweep_timer_;
  // Keyed by raw pointer because that is how the observer callbacks name a transport; an event
  // finds its item by lookup.
  std::map<transport::INetworkTransport*, TransportItem> transports_;
  std::string default_key_;
  std::string default_sid_;
  int32_t timeout_ = -1;
  uint64_t next_process_ts_ = 0;
  uint64_t start_ = 0;
  bool finished_ = false;
  uint16_t uri_ = 0;
  uint32_t service_id_ = 0;
  int32_t idle_attempts_ = 0;
  int32_t attempts_ = 0;
  // Whether the running attempt took an address from a collection, whether or not its transport then started.
  bool selected_in_attempt_ = false;
  std::vector<std::string> designated_;
  uint16_t designated_port_ = 0;
  size_t designated_cursor_ = 0;
  bool force_tcp_ = false;
  bool direct_ = false;
  uint32_t guard_count_ = 0;
  // Remembers a Destroy() that arrived while guard_count_ was above 0.
  bool destroy_pending_ = false;
  int sni_type_ = -1;
  RequestStrategyType strategy_ = kStrategy0;
  uint32_t family_mask_ = 0;
};

}  // namespace access_point
}  // namespace kelto
