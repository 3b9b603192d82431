/*
 * Declares the TCP proxy client together with the interfaces on either side of it. A transport
 * carried over the proxy uses IProxyClientTcp to open channels and send, and gets results and data
 * through ITcpProxyObserver. The owner follows the login state through IProxyClientVisitor. Links
 * are owned by two lists, while the other tables only point into them, so removing a link means
 * clearing those tables first.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/runtime/commons/event_dispatcher.h"
#include "engine/runtime/commons/ip.h"
#include "engine/transport/network_packet_observer.h"
#include "engine/transport/proxy_protocol.h"
#include "engine/transport/signal.h"

namespace kelto {
namespace transport {

class INetworkTransportHelper;
// Incomplete here, while the client holds unique_ptr members to it. Its constructor and destructor
// are therefore defined in the source file, where the full type is needed.
class TimerInterface;

enum ChannelType : uint32_t { kChannelUdp = 0, kChannelTcp = 1 };

// Registered by raw pointer and not owned: an observer must stay valid until it has called
// CloseChannel or received OnProxyDestroyed.
class ITcpProxyObserver {
 public:
  virtual ~ITcpProxyObserver() = default;
  // Comes after CreateChannel, once the link has an id; that id is the one to pass to the send
  // methods.
  virtual void OnChannelCreated(uint16_t link) = 0;
  // The server refused the channel or reported a nonzero status. The registration remains until
  // CloseChannel.
  virtual void OnChannelClosed() = 0;
  virtual void OnProxyConnected() = 0;
  // Link ids received before this call are void, and the old channel does not come back after a
  // new login.
  virtual void OnProxyDisconnected() = 0;
  // The pointer refers to the received message's payload, so data needed after the call must be
  // copied.
  virtual void OnProxyData(const char* data, size_t length) = 0;
  virtual void OnProxyDestroyed() = 0;
};

// OnConnected means an accepted login, not just an open socket. OnDisconnected may arrive without
// it, for example after a refused login.
class IProxyClientVisitor {
 public:
  virtual ~IProxyClientVisitor() = default;
  virtual void OnConnected() = 0;
  virtual void OnDisconnected() = 0;
};

// What a transport carried over the proxy sees of the client. Never deleted through this interface.
class IProxyClientTcp {
 public:
  virtual bool CreateChannel(ITcpProxyObserver* observer, ChannelType kind,
                             const commons::ip::sockaddr_t& destination) = 0;
  virtual bool CloseChannel(ChannelType kind, ITcpProxyObserver* observer) = 0;
  // 0 or the transport's send result; -3 while not logged in, -2 for a bad destination or payload.
  virtual int SendUdpBuffer(uint16_t link, const commons::ip::sockaddr_t& destination, const char* data,
                            size_t length) = 0;
  virtual int SendTcpBuffer(uint16_t link, const char* data, size_t length) = 0;
  // Returns -1 when there is no transport.
  virtual int SocketFd() const = 0;
  // Clock value of the latest payload send attempt; pings and other control messages do not change
  // it.
  virtual uint64_t LastTransportSendTs() const = 0;
  // Empty until a login response has supplied the address.
  virtual std::string getWanIp() const = 0;

  // Expires when the client is destroyed, so users can tell a gone client from a live one.
  std::weak_ptr<const bool> Liveness() const { return alive_; }

 protected:
  ~IProxyClientTcp() = default;

 private:
  // The only strong reference. As a base class member it outlives the derived destructor's body,
  // so observers handling OnProxyDestroyed still see the client as live.
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

// One TCP (optionally TLS) connection to a proxy server multiplexing UDP and TCP channels.
class ProxyClientTcp : public INetworkPacketObserver, public IProxyClientTcp, public has_slots<thread::st> {
 public:
  static constexpr int kNotConnected = -3;
  static constexpr int kInvalidArgument = -2;
  static constexpr unsigned kConnectTimeoutMs = 5000;
  static constexpr unsigned kKeepAliveMs = 1000;
  static constexpr uint64_t kPingIntervalMs = 1500;
  static constexpr unsigned kConfigRetryMs = 1000;

  ProxyClientTcp(IProxyClientVisitor* visitor, INetworkTransportHelper* helper);
  ~ProxyClientTcp() override;

  // May be called again: the new connection replaces the old one, and the arguments are copied
  // because the login uses them only after the connect.
  void Initialize(const commons::ip::sockaddr_t& server, bool tls, const std::string& sid,
                  const std::string& app_id, const std::string& token, const uint32_t& vid);
  bool Connected() const;

  bool CreateChannel(ITcpProxyObserver* observer, ChannelType kind,
                     const commons::ip::sockaddr_t& destination) override;
  bool CloseChannel(ChannelType kind, ITcpProxyObserver* observer) override;
  int SendUdpBuffer(uint16_t link, const commons::ip::sockaddr_t& destination, const char* data,
                    size_t length) override;
  int SendTcpBuffer(uint16_t link, const char* data, size_t length) override;
  int SocketFd() const override;
  uint64_t LastTransportSendTs() const override { return last_send_time_; }
  std::string getWanIp() const override { return wan_ip_; }

  void OnConnect(INetworkTransport* t, bool connected) override;
  void OnError(INetworkTransport* t, TransportErrorType err) override;
  void OnPacket(INetworkTransport* t, commons::unpacker& body, uint16_t server_type, uint16_t uri) override;

  // One keep-alive step; the keep-alive timer runs it every second.
  void OnKeepAlive();
  // Replaces the millisecond tick (tests drive time through it).
  void SetClock(std::function<uint64_t()> clock) { clock_ = std::move(clock); }

 private:
  // Routes hold the strong reference and notification lists weak ones, so a wrapper that has
  // expired marks an observer that closed its channel.
  struct ObserverWrapper {
    ITcpProxyObserver* observer;
    uint16_t link_id = 0;
  };
  struct Route {
    commons::ip::sockaddr_t destination;
    std::shared_ptr<ObserverWrapper> wrapper;
  };
  // Goes from new to request_sent to id_assigned. The closed state is final, because no code
  // clears it; a fresh channel gets a new LinkInfo.
  struct LinkInfo {
    ChannelType kind;
    uint32_t request_id = 0;
    uint16_t link_id = 0;
    bool request_sent = false;
    bool id_assigned = false;
    bool closed = false;
    std::vector<Route> routes;
  };
  using LinkList = std::list<std::unique_ptr<LinkInfo>>;

  void EstablishConnection();
  void OnConnectTimeout();
  void NotifyObserversDisconnected();
  bool SendAllocateChannelRequest(LinkInfo* link);
  void ReleaseLink(uint16_t link_id);
  void CloseLink(LinkInfo* link);
  void OnDeferredNotify();
  void OnSendVidInfo();
  void OnUpdateSidInfo();
  void OnJoinChannel(const std::string& sid);
  int Send(const commons::packet& message);
  void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Weak references to every route's wrapper, in notification order (UDP links first).
  std::vector<std::weak_ptr<ObserverWrapper>> AllWrappers() const;
  static std::vector<std::weak_ptr<ObserverWrapper>> WrappersOf(const LinkInfo& link);
  std::unique_ptr<TimerInterface> MakeTimer(void (ProxyClientTcp::*step)(), unsigned interval_ms, bool repeat);

  void OnJoinResponse(commons::packet& message);
  void OnAllocateChannelResponse(commons::packet& message);
  void OnChannelStatus(commons::packet& message);
  void OnUdpData(commons::packet& message);
  void OnTcpData(commons::packet& message);
  void OnPong(commons::packet& message);

  IProxyClientVisitor* visitor_;
  INetworkTransportHelper* helper_;
  // Not held by a smart pointer: it is given up through Destroy().
  INetworkTransport* transport_ = nullptr;
  std::unique_ptr<TimerInterface> connect_timer_, keepalive_timer_, vid_timer_, sid_timer_, deferred_timer_;
  // Elements are separately allocated, so the raw pointers in the tables below stay valid while
  // the lists change.
  LinkList udp_links_, tcp_links_;
  // Requests sent but not yet answered, by request id.
  std::map<uint32_t, LinkInfo*> requests_;
  std::map<uint16_t, LinkInfo*> links_;
  // Ids whose release was requested and for which no status has come back yet.
  std::set<uint16_t> released_;
  // Links created before login, waiting for their first request.
  std::vector<LinkInfo*> pending_;
  std::vector<std::weak_ptr<ObserverWrapper>> deferred_;
  commons::event_dispatcher dispatcher_;
  commons::ip::sockaddr_t server_{};
  bool tls_ = false;
  std::string sid_, app_id_, token_, channel_sid_, wan_ip_;
  uint32_t vid_ = 0;
  bool logged_in_ = false;
  uint32_t next_request_id_ = 1;
  uint64_t last_ping_time_ = 0;
  // Starts true so that the first ping is not held back waiting for an answer.
  bool pong_received_ = true;
  uint64_t last_send_time_ = 0;
  uint32_t config_sequence_ = 0;
  std::function<uint64_t()> clock_;
};

}  // namespace transport
}  // namespace kelto
