#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/kut/base/delayed_destructor.h"
#include "engine/kut/kut_config.h"
#include "engine/kut/network/handshake/connection_builder_interface.h"
#include "engine/kut/network/network_interface.h"
#include "engine/kut/network/platform_interface.h"
#include "engine/kut/network/session/session_interface.h"

namespace kelto {
namespace kut {

class StreamFactoryInterface;

// What the transport framework implements to receive sessions and handshake errors.
class SessionBuilderCallback {
 public:
  virtual void OnSessionAccepted(SessionInterfacePtr session, const std::vector<uint8_t>& data) = 0;
  virtual void OnHandshakeErrorWithContext(const NetworkAddress& peer, ErrorEventType type, uint64_t) {
    OnHandshakeError(peer, type);
  }
  virtual void OnHandshakeError(const NetworkAddress&, ErrorEventType) {}
  virtual ~SessionBuilderCallback() = default;
};

// The one door to sessions: receives every datagram of its network, runs the handshakes through a connection builder
// and hands each established connection, wrapped in a session, to the callback. Ended by Destroy(), never by delete.
class SessionBuilderInterface {
 public:
  using ConnectParams = kut::ConnectParams;

  virtual void RegisterEventVisitor(SessionBuilderCallback* callback) = 0;
  // True when the handshake was started.
  virtual bool Connect(const NetworkAddress& peer, ConnectParams params) = 0;
  virtual void SetFromConfig(const KutConfig::BuilderConfig& config) = 0;
  virtual void Destroy() = 0;
  virtual ~SessionBuilderInterface() = default;

  struct Deleter {
    void operator()(SessionBuilderInterface* builder) const {
      if (builder != nullptr) builder->Destroy();
    }
  };
  using Ptr = std::unique_ptr<SessionBuilderInterface, Deleter>;

  // Null (platform and network destroyed) when platform, network or factory is null, or for a mode other than 0
  // and 1. Callback, config, tracer and the crypto helpers may be null.
  static Ptr Create(std::unique_ptr<PlatformInterface> platform, std::unique_ptr<NetworkInterface> network,
                    StreamFactoryInterface* factory, SessionBuilderCallback* callback, const KutConfig* config,
                    Tracer* tracer, CertHolder* cert_holder, ZeroRttHandshakeHelper* zero_rtt_helper,
                    KeyExchangePrivateKeySource* key_source, BuilderMode mode);
};

class SessionBuilderImpl : public SessionBuilderInterface,
                           public ConnectionBuilderEvent,
                           public DelayedDestructor,
                           public NetworkInterface::EventCallback {
 public:
  SessionBuilderImpl(std::unique_ptr<PlatformInterface> platform, std::unique_ptr<NetworkInterface> network,
                     StreamFactoryInterface* factory, SessionBuilderCallback* callback, const KutConfig* config,
                     Tracer* tracer, CertHolder* cert_holder, ZeroRttHandshakeHelper* zero_rtt_helper,
                     KeyExchangePrivateKeySource* key_source, BuilderMode mode);
  ~SessionBuilderImpl() override;

  void RegisterEventVisitor(SessionBuilderCallback* callback) override { callback_ = callback; }
  bool Connect(const NetworkAddress& peer, ConnectParams params) override;
  void SetFromConfig(const KutConfig::BuilderConfig& config) override;
  void Destroy() override;

  void OnPacketReceived(NetworkInterface* network, const NetworkAddress& self, const NetworkAddress& peer,
                        const memory::MemSliceSpan& datagram) override;
  void OnPacketSent(NetworkInterface* network, const NetworkAddress& self, const NetworkAddress& peer,
                    const memory::MemSliceSpan& datagram) override;

  void OnConnectionAccepted(ConnectionInterfacePtr connection, const std::vector<uint8_t>& data) override;
  void OnHandshakeError(const NetworkAddress& peer, ErrorEventType type, uint64_t context) override;

  ConnectionBuilderInterface* connection_builder() const { return connection_builder_.get(); }
  PlatformInterface* platform() const { return platform_.get(); }

 private:
  std::unique_ptr<PlatformInterface> platform_;
  std::unique_ptr<NetworkInterface> network_;
  std::unique_ptr<ConnectionBuilderInterface, ConnectionBuilderDeleter> connection_builder_;
  StreamFactoryInterface* factory_;
  SessionBuilderCallback* callback_;
  KutConfig config_;
  Tracer* tracer_;
};

}  // namespace kut
}  // namespace kelto
