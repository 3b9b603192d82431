#pragma once

// The edge client of the acceleration service. It asks the access points for the edge list, joins one edge over a
// multi-stream client link (the join request rides in the connect's early data), and for every proxied connection
// asks the edge to connect its upstream, opens a data stream on the client link and, tunnelled through it, a
// per-connection server link that carries the proxied bytes. It recovers after link errors and network changes,
// keeps the service's connection state and publishes every step on the service's signals. Everything runs on the
// major worker; no locks.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/facilities/impl/ap/rte_ap_client.h"
#include "engine/rtc_core/zeb_parameter_collection.h"
#include "engine/rtc_core/zeb_signals.h"
#include "engine/rtc_core/zeb_time.h"
#include "engine/rtc_core/zeb_types.h"
#include "engine/runtime/commons/event_dispatcher.h"
#include "engine/runtime/commons/ip.h"
#include "engine/transport/network_transport.h"
#include "engine/transport/signal.h"

namespace kelto {
namespace base {
class BaseContext;
}  // namespace base
namespace transport {
class KutNetworkUniversal;
}  // namespace transport

namespace zeb {

class ZebController;

// A datagram of a stream-type connection as it crosses its data stream: a u16 LE length counting itself, then the
// datagram.
std::string FrameStreamDatagram(const std::string& datagram);

class ZebClient : public has_slots<thread::st>,
                  public base::ParameterHasSlots,
                  public transport::INetworkTransportObserver {
 public:
  static constexpr uint64_t kNoOpid = UINT64_MAX;
  static constexpr uint32_t kEdgeServiceId = 19;
  static constexpr uint16_t kEdgeListUri = 12;
  static constexpr uint64_t kJoinTimeoutMs = 2000;
  static constexpr uint64_t kReportPeriodMs = 10000;
  static constexpr uint64_t kStatsPeriodMs = 5000;

  struct EdgeAddressInfo {
    std::string address;
    uint16_t port = 0;
    std::string ticket;
  };

  // One proxied connection.
  struct Configs {
    Configs();
    ~Configs();
    Configs(Configs&&) noexcept;
    Configs& operator=(Configs&&) noexcept;

    uint32_t chain_id = 0;
    ZebSocketType socket_type = kZebSocketTcp;
    // The option texts are copied: a connect may go out long after Join returned.
    bool has_first = false;
    std::string first;
    bool has_second = false;
    std::string second;
    uint16_t port = 0;
    std::string request_id;
    std::string server_connection_id;
    uint16_t client_stream_id = 0;
    bool client_stream_open = false;
    uint16_t server_stream_id = 0;
    std::string client_meta;
    uint64_t virtual_id = 0;
    std::string join_server_request;
    std::string server_meta;
    // The tunnel under the server link; owned by the link once handed to it.
    transport::KutNetworkUniversal* network = nullptr;
    // Kept once ready whatever ends: it answers for its stream as the stream ended.
    transport::NetworkTransportPtr server_link;
    bool ready = false;
    bool write_closed = false;
    // The signals of the connection's end were emitted; Close does not emit them again.
    bool stop_emitted = false;
    bool closed_emitted = false;
    uint16_t connection_error = kZebStatusNone;
    bool first_sent = false;
    bool first_received = false;
    uint64_t total_sent = 0;
    uint64_t total_received = 0;
    uint32_t connect_start = 0;
    uint32_t server_join_start = 0;
  };

  ZebClient(ZebController& controller, const std::string& instance_id, const std::string& token,
            signal::SigCollection* signals, ZebParameterCollection* parameters, ZebTime& time);
  ~ZebClient() override;
  ZebClient(const ZebClient&) = delete;
  ZebClient& operator=(const ZebClient&) = delete;

  // From the controller.
  void Join(uint64_t* opid, const std::string& request_id, uint32_t chain_id, ZebSocketType type,
            const ZebSocketOptions& options);
  void Close(uint64_t opid);
  // Closes the write side of the server link's data stream, once the link is ready (before, it answers
  // kStreamWouldBlock and a write notice follows readiness); each call passes on the link's SendEnd: 0 every byte
  // written was delivered, kStreamWouldBlock while it waits (a write notice follows when that changes),
  // kStreamFailed when bytes may be lost; the connection's negated status when it failed, kStreamUnknown for a
  // connection that is gone.
  int32_t CloseWrite(uint64_t opid);
  // What the server link tells of the bytes sent on the connection that the edge has not acknowledged yet
  // (INetworkTransport::UnacknowledgedBytes); 0 when none was sent, kStreamUnknown for a connection that is gone.
  int64_t UnacknowledgedBytes(uint64_t opid) const;
  int32_t SendMessage(uint64_t opid, const char* data, uint32_t length);
  int32_t ReadBuffer(uint64_t opid, char* buffer, uint32_t length);
  void RegisterOnReadCallback(uint64_t opid);
  void RenewToken(const std::string& token);

  // Parameter and signal receivers.
  static void EnterStaggingEnv(bool staging);
  static uint32_t ServiceId();
  void SetLastmileCrypto(bool crypto);
  void SetNetworkChangedSignal(::kelto::signal<thread::st, bool, int, int>* network_signal);
  void OnNetworkChanged(bool, int, int);
  void OnTransportChanged(int32_t reason);

  // INetworkTransportObserver, for the client link and every server link.
  void OnConnect(transport::INetworkTransport* transport, bool connected) override;
  void OnError(transport::INetworkTransport* transport, transport::TransportErrorType error) override;
  int OnData(transport::INetworkTransport* transport, const char* data, size_t length) override;
  void OnStreamWritable(transport::INetworkTransport* transport, uint16_t stream) override;
  void OnStreamReadable(transport::INetworkTransport* transport, uint16_t stream) override;
  void OnStreamClosed(transport::INetworkTransport* transport, uint16_t stream) override;

  int connection_state() const { return connection_state_; }
  uint16_t client_error() const { return client_error_; }
  uint32_t vid() const { return vid_; }
  const std::map<uint64_t, Configs>& connections() const { return connections_; }
  // The link to the joined edge whose control stream carries the join and connect answers; null before a join.
  transport::INetworkTransport* client_link() const { return client_link_.get(); }

  // The access-point client's answer callback.
  static void OnApPacket(rte_ap_client_t* client, const rte_ap_client_generic_resp_t* response, int* done,
                         void* user);
  // Timer ticks.
  void OnReportTimer();
  void OnStatsTimer();

 private:
  static bool InUnrecoverableSet(uint16_t code);
  static bool InKeepSet(uint16_t code);

  void OnEdgeListAnswer(const rte_ap_client_generic_resp_t* response, int* done);
  void RequireDDDClientAddress();
  void LoadApAddressesFromConfig();
  void JoinDDDClient(bool forced);
  bool SelectClientAddress();
  void OnJoinClientTimer();
  // The join timer's verdict: the join is taken as unanswered only here, on a loop turn after the timer's.
  void OnJoinVerdict();
  void OnJoinDDDClientRes(commons::packet& packet);
  void OnConnectDDDClientRes(commons::packet& packet);
  void ConnectAll();
  void ReconnectAll();
  void ConnectDDDClient(uint64_t opid, Configs& record);
  void JoinDDDServer(uint64_t opid, Configs& record);
  void ChangeConnectionState(int state, int reason);
  void NotifySocket(uint64_t opid);
  void NotifyAll();
  // The connection whose server link this is, or the end.
  std::map<uint64_t, Configs>::iterator FindByServerLink(transport::INetworkTransport* transport);
  void FailConnection(uint64_t opid, Configs& record, uint16_t error, int reason);
  // A connection's one accelerationStop: the first end told wins, every later one is dropped.
  void EmitStop(Configs& record, int reason);
  // Ends the connection's tunnel, the data stream on the client link, unless it ended already: normally only under an
  // upload its proxy ended and the edge took whole, with a reset otherwise (also when not a byte had crossed yet), so
  // the edge passes the destination the end the connection had. Every end of ours goes through here.
  void EndTunnel(Configs& record);
  // Destroys a server link on the next turn of the worker, silenced now: a proxy may end its connection from inside
  // one of the link's own callbacks, with kut's call still under way.
  void RetireLink(transport::NetworkTransportPtr link);
  // Its server link was made and the data stream it ran in on the client link is gone: the link only answers for
  // what its stream holds, and nothing joins or binds it again.
  static bool TunnelGone(const Configs& record) { return record.server_link && !record.client_stream_open; }
  uint32_t NowMs32() const { return static_cast<uint32_t>(time_.NowMs()); }
  // Runs the task later on the major worker unless the client is gone by then.
  void PostToWorker(std::function<void()> task);
  std::vector<uint64_t> Opids() const;

  ZebController& controller_;
  base::BaseContext* base_context_;
  const std::string& instance_id_;
  std::string token_;
  std::string edge_ticket_;
  uint32_t vid_ = 0;
  std::vector<EdgeAddressInfo> edges_;
  commons::ip::sockaddr_t edge_address_{};
  commons::event_dispatcher dispatcher_;
  std::unique_ptr<commons::timer_base> report_timer_;
  std::unique_ptr<commons::timer_base> stats_timer_;
  transport::NetworkTransportPtr client_link_;
  rte_ap_client_t* ap_client_ = nullptr;
  bool edge_request_pending_ = false;
  bool edges_received_ = false;
  bool joined_ = false;
  uint64_t next_opid_ = 0;
  std::map<uint64_t, Configs> connections_;
  std::map<uint64_t, ZebSocketType> socket_types_;
  std::unique_ptr<commons::timer_base> join_timer_;
  // The join timer that fired last, kept until the next one fires: a timer is not freed inside its own callback.
  std::unique_ptr<commons::timer_base> expired_join_timer_;
  // Due at once when the join timer fired: the loop runs it after the next turn's socket reads, so an answer that
  // already waited when the timer fired is read first and withdraws it.
  std::unique_ptr<commons::timer_base> join_verdict_;
  uint16_t client_error_ = kZebStatusNone;
  ::kelto::signal<thread::st, bool, int, int>* network_signal_ = nullptr;
  std::string client_connection_id_;
  signal::SigCollection* signals_;
  uint64_t edge_request_start_ = 0;
  uint64_t join_start_ = 0;
  ZebParameterCollection* parameters_;
  std::vector<uint64_t> rebound_opids_;
  std::vector<transport::NetworkTransportPtr> retired_links_;
  bool retire_posted_ = false;
  uint64_t state_change_time_ = 0;
  int connection_state_ = kConnectionStateInitial;
  bool crypto_link_ = true;
  ZebTime& time_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace zeb
}  // namespace kelto
