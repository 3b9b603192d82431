#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "engine/facilities/impl/ap/access_point_client_callback.h"
#include "engine/runtime/commons/ip.h"
#include "engine/transport/network_packet_observer.h"
#include "engine/transport/signal.h"

namespace kelto {
namespace transport {

class INetworkTransportHelper;
class TransportDelegateInterface;

// Probes whether direct UDP to an access point works again while traffic runs through the TCP proxy.
// It prepares and logs its access-point request but nothing sends it or fills the address list yet.
class UdpConnectionTest : public has_slots<thread::st>,
                          public INetworkPacketObserver,
                          public access_point::IAccessPointClientCallback {
 public:
  static constexpr uint32_t kServiceId = 1;
  static constexpr uint32_t kPingsPerAddress = 3;

  explicit UdpConnectionTest(INetworkTransportHelper* helper);
  ~UdpConnectionTest() override;

  void InitializeAPList(bool flag);
  void RequireVoetAddr();
  // One step: three connected steps per address, then the next address.
  void Ping();

  void OnConnect(INetworkTransport* t, bool connected) override;
  void OnError(INetworkTransport*, TransportErrorType) override {}
  void OnPacket(INetworkTransport* t, commons::unpacker& body, uint16_t server_type, uint16_t uri) override;
  void OnPacket(INetworkTransport* t, const access_point::AccessPointGenericResponse& response,
                bool* handled) override;

  const std::string& session_id() const { return session_id_; }
  uint64_t request_time() const { return request_time_; }
  // The packed request last prepared.
  const std::string& request_bytes() const { return request_bytes_; }
  // Answers parsed so far.
  size_t answers_parsed() const { return answers_parsed_; }

 private:
  void Log(const char* line, uint32_t value);

  INetworkTransportHelper* helper_;
  std::shared_ptr<TransportDelegateInterface> delegate_;
  INetworkTransport* transport_ = nullptr;
  std::list<commons::ip::sockaddr_t> access_points_;
  std::list<commons::ip::sockaddr_t>::iterator current_;
  uint32_t ping_count_ = 0;
  std::string install_id_;
  std::string app_id_;
  uint32_t request_value_ = 0;
  std::string session_id_;
  uint64_t request_time_ = 0;
  std::string request_bytes_;
  size_t answers_parsed_ = 0;
};

}  // namespace transport
}  // namespace kelto
