#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/kut/base/delayed_destructor.h"
#include "engine/kut/base/kut_types.h"
#include "engine/kut/base/network_address.h"
#include "engine/kut/kut_config.h"
#include "engine/kut/network/connection_interface.h"
#include "engine/kut/network/handshake/connect_params.h"
#include "engine/kut/network/network_interface.h"

namespace kelto {
namespace kut {

class CertHolder;
class KeyExchangePrivateKeySource;
class Tracer;
class ZeroRttHandshakeHelper;
class PlatformInterface;

// Which connection builder a session builder uses.
enum BuilderMode : uint32_t { kMultiConnectionMode = 0, kSingleConnectionMode = 1 };

// Releases the upper layer's hold on a connection.
struct ConnectionInterfaceDeleter {
  void operator()(ConnectionInterface* connection) const {
    if (connection != nullptr) connection->DestroyFromUpper();
  }
};
using ConnectionInterfacePtr = std::unique_ptr<ConnectionInterface, ConnectionInterfaceDeleter>;

// What a connection builder reports upward.
class ConnectionBuilderEvent {
 public:
  virtual void OnConnectionAccepted(ConnectionInterfacePtr connection, const std::vector<uint8_t>& data) = 0;
  virtual void OnHandshakeError(const NetworkAddress&, ErrorEventType, uint64_t) {}
  virtual ~ConnectionBuilderEvent() = default;
};

// Turns datagrams and connects into established connections.
class ConnectionBuilderInterface : public NetworkInterface::EventCallback, public DelayedDestructor {
 public:
  // Mode 0: a ConnectionAcceptorImpl; mode 1: a SingleConnectionAcceptor; null for a null platform or network or
  // another mode. The tracer is a hook nothing implements.
  static ConnectionBuilderInterface* Create(PlatformInterface* platform, NetworkInterface* network,
                                            ConnectionBuilderEvent* event, const KutConfig* config, Tracer* tracer,
                                            CertHolder* cert_holder, ZeroRttHandshakeHelper* zero_rtt_helper,
                                            KeyExchangePrivateKeySource* key_source, BuilderMode mode);
  virtual void RegisterEventVisitor(ConnectionBuilderEvent* event) = 0;
  virtual bool Connect(const NetworkAddress& peer, ConnectParams params) = 0;
  virtual void SetFromConfig(const KutConfig::BuilderConfig& config) = 0;
};

// Destroys a builder through its deferred destroy.
struct ConnectionBuilderDeleter {
  void operator()(ConnectionBuilderInterface* builder) const {
    if (builder != nullptr) builder->Destroy();
  }
};

}  // namespace kut
}  // namespace kelto
