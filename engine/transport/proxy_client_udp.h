/*
 * Declares the login side of a UDP proxy. ProxyManagerUdp creates a new client for each server its
 * selector picks, gives it the shared SOCKS5 client and calls Initialize on it. From then on
 * timers and transport callbacks drive the client, and the manager hears of the result as its
 * visitor. The manager reads logged_in() to tell whether the proxy is ready, and calls Quit()
 * before it drops the client on a stop.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/runtime/commons/event_dispatcher.h"
#include "engine/runtime/commons/ip.h"
#include "engine/transport/network_packet_observer.h"
#include "engine/transport/proxy_client_tcp.h"
#include "engine/transport/signal.h"

namespace kelto {
namespace transport {

class INetworkTransportHelper;
class Sock5ClientInterface;
class TimerInterface;
class TransportDelegateInterface;

// Logs in to a UDP proxy relay through its SOCKS5 client and keeps the login alive; carries no user data.
class ProxyClientUdp : public INetworkPacketObserver, public has_slots<thread::st> {
 public:
  static constexpr unsigned kLoginRetryMs = 200;
  // Ten retry intervals of 200 ms fit into this span.
  static constexpr uint64_t kLoginGiveUpMs = 2000;
  static constexpr unsigned kPingMs = 1000;
  // More than four ping intervals of 1000 ms: one lost pong leaves a gap of about 2000 ms, well
  // below this limit.
  static constexpr uint64_t kPongOverdueMs = 4500;
  static constexpr uint16_t kMaxRttMs = 2000;
  static constexpr unsigned kConfigRetryMs = 1000;

  ProxyClientUdp(INetworkTransportHelper* helper, IProxyClientVisitor* visitor,
                 std::shared_ptr<Sock5ClientInterface> socks5);
  ~ProxyClientUdp() override;

  void Initialize(const std::string& sid, const std::string& app_id, const std::string& token, const uint32_t& vid);
  void Quit();
  bool logged_in() const { return logged_in_; }
  std::string wan_ip() const { return wan_ip_; }

  void OnConnect(INetworkTransport* t, bool connected) override;
  void OnError(INetworkTransport* t, TransportErrorType err) override;
  void OnPacket(INetworkTransport* t, commons::unpacker& body, uint16_t server_type, uint16_t uri) override;

  // Timer steps; their timers run them, tests drive them with the clock below.
  void OnLoginTimer();
  void OnPingTimer();
  void OnSendConfigs();
  void SetClock(std::function<uint64_t()> clock) { clock_ = std::move(clock); }

 private:
  void SendLoginRequest();
  void SendPing(uint64_t tick);
  void NotifyDisconnected();
  void OnJoinChannel(const std::string& sid);
  // Sends without counting as user activity on the SOCKS5 client.
  int SendControl(const commons::packet& message);
  std::unique_ptr<TimerInterface> MakeTimer(void (ProxyClientUdp::*step)(), unsigned interval_ms);
  void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  std::string Server() const;

  void OnLoginResponse(commons::packet& message);
  void OnConnectionReset(commons::packet& message);
  void OnPong(commons::packet& message);
  void OnResponseConfigs(commons::packet& message);

  // Not owned; ProxyManagerUdp passes on its own helper.
  INetworkTransportHelper* helper_;
  std::shared_ptr<TransportDelegateInterface> delegate_;
  // Not owned. ProxyManagerUdp drops its reference to this client inside OnDisconnected, so that
  // call can end the client's life.
  IProxyClientVisitor* visitor_;
  // Shared with the manager, which also hands it to the controller, so it can outlive this client.
  std::shared_ptr<Sock5ClientInterface> socks5_;
  commons::ip::sockaddr_t control_destination_{};
  std::unique_ptr<TimerInterface> ping_timer_, login_timer_, config_timer_;
  INetworkTransport* transport_ = nullptr;
  commons::event_dispatcher dispatcher_;
  bool logged_in_ = false;
  uint64_t last_exchange_time_ = 0;
  uint16_t rtt_ = 0;
  std::string sid_, token_, app_id_, channel_sid_, wan_ip_;
  uint32_t config_sequence_ = 0;
  uint32_t vid_ = 0;
  int32_t login_attempts_left_ = 0;
  // Must tick in milliseconds, the unit of the limits above.
  std::function<uint64_t()> clock_;
};

}  // namespace transport
}  // namespace kelto
