#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/kut/base/delayed_destructor.h"
#include "engine/kut/network/connection.h"
#include "engine/kut/network/control_frame_manager.h"
#include "engine/kut/network/handshake/connection_builder_interface.h"
#include "engine/kut/network/handshake/dangling_connection_interface.h"
#include "engine/kut/network/handshake/handshake_helper.h"

namespace kelto {
namespace kut {

// Handles initial packets once a handshake has handed its connection over.
class InitialPacketProcessor {
 public:
  virtual bool ProcessInitialPacket(NetworkInterface* network, const NetworkAddress& self, const NetworkAddress& peer,
                                    const InitialPacket& packet) = 0;
  virtual ~InitialPacketProcessor() = default;
};

// The key of a connection: its id when the datagram carries one, else the peer's address. A datagram too short for
// either gives an id key of 0, which means no key.
ConnectionKey ParseConnectionKey(const memory::MemSlice& datagram, const NetworkAddress& peer);
ConnectionKey ParseConnectionKey(const InitialPacket& packet, const NetworkAddress& peer);
ConnectionKey ParseConnectionKey(const DanglingConnectionInterface& dangling, const NetworkAddress& peer);

// Carries one peer from its first initial packet to an established connection, then answers its late initial
// packets.
class SingleConnectionBuilder : public DelayedDestructor,
                                public Connection::EventVisitor,
                                public DanglingConnectionInterface::Delegate {
 public:
  class Delegate {
   public:
    virtual void OnEstablishedError(SingleConnectionBuilder* builder, const NetworkAddress& peer,
                                    ErrorEventType type) = 0;
    virtual void OnHandshakeError(DanglingConnectionInterface* dangling, const NetworkAddress& peer,
                                  ErrorEventType type) = 0;
    virtual void OnClientReconnect(SingleConnectionBuilder* builder, NetworkInterface* network,
                                   const NetworkAddress& self, const NetworkAddress& peer,
                                   const InitialPacket& syn) = 0;
    virtual void OnConnectionAccepted(ConnectionInterfacePtr connection, std::vector<uint8_t> data) = 0;
    virtual void OnConnectionClosed(SingleConnectionBuilder* builder) = 0;
    virtual void OnOneRttHandshakeFinished(SingleConnectionBuilder*) {}
    virtual ~Delegate() = default;
  };

  static constexpr time::Time::Delta kDefaultHandshakeTimeout = time::Time::Delta::FromSeconds(3);
  static constexpr time::Time::Delta kMinHandshakeTimeout = time::Time::Delta::FromSeconds(2);
  static constexpr time::Time::Delta kMaxHandshakeTimeout = time::Time::Delta::FromSeconds(10);

  SingleConnectionBuilder(HandshakeHelper* helper, Delegate* delegate);
  ~SingleConnectionBuilder() override;

  // Clears the delegate, then destroys when no call of this builder is running.
  void Destroy();

  Optional<uint64_t> connection_id() const;
  bool HasOneRttHandshakeFinished() const { return handshake_type_ && *handshake_type_ == kOneRtt; }
  bool has_connection() const { return connection_ != nullptr; }
  // The connection's peer, or the given address before there is one.
  NetworkAddress RemoteAddress(const NetworkAddress& fallback) const;
  static time::Time::Delta HandshakeTimeout(const KutConfig::BuilderConfig& config);

  bool Connect(const NetworkAddress& peer, ConnectParams params);
  bool ProcessClientHello(const NetworkAddress& self, const NetworkAddress& peer, const InitialPacket& hello);
  void OnPacketReceived(NetworkInterface* network, const NetworkAddress& self, const NetworkAddress& peer,
                        const memory::MemSlice& slice);
  void OnPacketSent(NetworkInterface* network, const NetworkAddress& self, const NetworkAddress& peer,
                    const memory::MemSliceSpan& span);
  // A key other than the peer's address adds its connection id.
  void SendResetPacket(NetworkInterface* network, const NetworkAddress& self, const NetworkAddress& peer,
                       const ConnectionKey& key, const InitialPacket* packet);

  // Connection::EventVisitor.
  void OnStartTimeWait(Connection* connection) override;
  void OnStartLastAck(Connection* connection) override;
  void OnConnectionClosed(Connection* connection) override;

  // DanglingConnectionInterface::Delegate.
  void OnHandshakeError(DanglingConnectionInterface* dangling, const NetworkAddress& peer,
                        ErrorEventType type) override;
  void OnHandshakeFinished(std::unique_ptr<PacketWriterInterface> writer, HandshakeType type,
                           const Connection::InitialInfo& info, std::vector<memory::MemSlice> cached_packets,
                           KutConfig config, std::vector<uint8_t> trace_data, std::vector<uint8_t> data,
                           const InitialPacket& own_last_response, const InitialPacket& peer_last_response,
                           std::unique_ptr<CrypterPair> crypters, uint64_t context) override;
  void OnClientReconnect(NetworkInterface* network, const NetworkAddress& self, const NetworkAddress& peer,
                         const InitialPacket& syn) override;

 private:
  class PostOneRttInitialPacketProcessor;
  // Lets a zero-RTT client's dangling connection keep answering initial packets.
  class DanglingProcessor;

  struct ConnectionDeleter {
    void operator()(Connection* connection) const {
      if (connection != nullptr) connection->DestroyFromLower(kReset, "");
    }
  };

  void ProcessCachedDataPackets(Connection* connection, const std::vector<memory::MemSlice>& packets,
                                const InitialPacket& last_initial);
  std::string Prefix(const NetworkAddress& peer) const;

  HandshakeHelper* helper_;
  std::unique_ptr<DanglingConnectionInterface> dangling_;
  // A dangling connection whose hand-off is still on the call stack; released at the next entry.
  std::unique_ptr<DanglingConnectionInterface> retired_;
  std::unique_ptr<InitialPacketProcessor> processor_;
  std::unique_ptr<InitialPacketProcessor> retired_processor_;
  std::unique_ptr<Connection, ConnectionDeleter> connection_;
  Delegate* delegate_;
  Optional<HandshakeType> handshake_type_;
  Optional<uint64_t> connection_id_;
};

struct SingleConnectionBuilderDeleter {
  void operator()(SingleConnectionBuilder* builder) const {
    if (builder != nullptr) builder->Destroy();
  }
};

}  // namespace kut
}  // namespace kelto
