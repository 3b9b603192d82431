/*
 * Picks the builder implementation for the requested mode and passes the construction arguments
 * through, leaving out the tracer.
 */
#include "engine/kut/network/handshake/connection_builder_interface.h"

#include "engine/kut/network/handshake/connection_acceptor_impl.h"
#include "engine/kut/network/handshake/single_connection_acceptor.h"

namespace kelto {
namespace kut {

// The caller owns the result and releases it through ConnectionBuilderDeleter, which calls Destroy
// instead of deleting directly.
ConnectionBuilderInterface* ConnectionBuilderInterface::Create(PlatformInterface* platform, NetworkInterface* network,
                                                               ConnectionBuilderEvent* event, const KutConfig* config,
                                                               Tracer*, CertHolder* cert_holder,
                                                               ZeroRttHandshakeHelper* zero_rtt_helper,
                                                               KeyExchangePrivateKeySource* key_source,
                                                               BuilderMode mode) {
  // Tested before anything is built, so a refused call registers no callback and starts no timer.
  if (platform == nullptr || network == nullptr) return nullptr;
  if (mode == kMultiConnectionMode) {
    return new ConnectionAcceptorImpl(platform, network, event, config, cert_holder, zero_rtt_helper, key_source);
  }
  if (mode == kSingleConnectionMode) {
    return new SingleConnectionAcceptor(platform, network, event, config, cert_holder, zero_rtt_helper, key_source);
  }
  // Reached when the mode holds a number that matches neither enumerator, for instance after a
  // cast.
  return nullptr;
}

}  // namespace kut
}  // namespace kelto
