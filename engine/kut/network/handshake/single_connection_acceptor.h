#pragma once

#include <memory>
#include <vector>

#include "engine/kut/network/handshake/connection_builder_interface.h"
#include "engine/kut/network/handshake/handshake_helper.h"
#include "engine/kut/network/handshake/single_connection_builder.h"

namespace kelto {
namespace kut {

// The connection builder of a network that carries one peer: every datagram goes to its one single-connection
// builder, made on demand and replaced on reconnects, errors and connects.
class SingleConnectionAcceptor : public ConnectionBuilderInterface, public SingleConnectionBuilder::Delegate {
 public:
  // The network must not be null.
  SingleConnectionAcceptor(PlatformInterface* platform, NetworkInterface* network, ConnectionBuilderEvent* event,
                           const KutConfig* config, CertHolder* cert_holder, ZeroRttHandshakeHelper* zero_rtt_helper,
                           KeyExchangePrivateKeySource* key_source);
  ~SingleConnectionAcceptor() override;

  void OnPacketReceived(NetworkInterface* network, const NetworkAddress& self, const NetworkAddress& peer,
                        const memory::MemSliceSpan& datagram) override;
  void OnPacketSent(NetworkInterface* network, const NetworkAddress& self, const NetworkAddress& peer,
                    const memory::MemSliceSpan& datagram) override;
  void RegisterEventVisitor(ConnectionBuilderEvent* event) override { event_ = event; }
  // The new builder stays even when its connect fails.
  bool Connect(const NetworkAddress& peer, ConnectParams params) override;
  void SetFromConfig(const KutConfig::BuilderConfig& config) override { helper_.SetFromConfig(config); }

  void OnEstablishedError(SingleConnectionBuilder* builder, const NetworkAddress& peer, ErrorEventType type) override;
  void OnHandshakeError(DanglingConnectionInterface* dangling, const NetworkAddress& peer,
                        ErrorEventType type) override;
  void OnClientReconnect(SingleConnectionBuilder* builder, NetworkInterface* network, const NetworkAddress& self,
                         const NetworkAddress& peer, const InitialPacket& syn) override;
  void OnConnectionAccepted(ConnectionInterfacePtr connection, std::vector<uint8_t> data) override;
  void OnConnectionClosed(SingleConnectionBuilder* builder) override;

  SingleConnectionBuilder* builder() const { return builder_.get(); }

 private:
  std::unique_ptr<SingleConnectionBuilder, SingleConnectionBuilderDeleter> builder_;
  HandshakeHelper helper_;
  ConnectionBuilderEvent* event_;
};

}  // namespace kut
}  // namespace kelto
