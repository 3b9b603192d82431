/*
 * Runs at most one connection builder at a time on a network and passes its results on to an
 * optional event object. Incoming datagrams go to the current builder, which is created when the
 * first one arrives. An error or a close drops the builder, and the next datagram or Connect
 * starts a fresh one. All builders share the one helper, so its configuration and caches carry
 * over between them.
 */
#include "engine/kut/network/handshake/single_connection_acceptor.h"

#include "engine/kut/base/kut_logging.h"

namespace kelto {
namespace kut {

SingleConnectionAcceptor::SingleConnectionAcceptor(PlatformInterface* platform, NetworkInterface* network,
                                                   ConnectionBuilderEvent* event, const KutConfig* config,
                                                   CertHolder* cert_holder, ZeroRttHandshakeHelper* zero_rtt_helper,
                                                   KeyExchangePrivateKeySource* key_source)
    : helper_(platform, network, config, cert_holder, zero_rtt_helper, key_source), event_(event) {
  KUT_LOG(0) << "create single connection acceptor " << this;
  network->RegisterEventCallback(this);
}

SingleConnectionAcceptor::~SingleConnectionAcceptor() {
  KUT_LOG(0) << "destroy single connection acceptor " << this;
  // The builder was given a pointer to helper_, so it is destroyed while the helper still exists.
  builder_.reset();
}

void SingleConnectionAcceptor::OnPacketReceived(NetworkInterface* network, const NetworkAddress& self,
                                                const NetworkAddress& peer, const memory::MemSliceSpan& datagram) {
  Guard guard(this);
  if (!builder_) builder_.reset(new SingleConnectionBuilder(&helper_, this));
  memory::MemSliceSpan single = datagram.ToSingleBlock();
  // An empty datagram may have no block to index, so it is passed on as an empty slice.
  memory::MemSlice slice = datagram.length() == 0 ? memory::MemSlice() : single[0];
  // The builder may be replaced from inside its own call; it stays alive through its entry guard.
  SingleConnectionBuilder* builder = builder_.get();
  builder->OnPacketReceived(network, self, peer, slice);
}

void SingleConnectionAcceptor::OnPacketSent(NetworkInterface* network, const NetworkAddress& self,
                                            const NetworkAddress& peer, const memory::MemSliceSpan& datagram) {
  // Does not create a builder, unlike the receive path: without one there is nobody to tell.
  if (builder_) builder_->OnPacketSent(network, self, peer, datagram);
}

bool SingleConnectionAcceptor::Connect(const NetworkAddress& peer, ConnectParams params) {
  // Ends the previous builder before the new one is constructed; the reset below alone would build
  // the new one first.
  builder_.reset();
  builder_.reset(new SingleConnectionBuilder(&helper_, this));
  return builder_->Connect(peer, std::move(params));
}

void SingleConnectionAcceptor::OnEstablishedError(SingleConnectionBuilder*, const NetworkAddress&, ErrorEventType) {
  // Raises no event, in contrast to OnHandshakeError.
  builder_.reset();
}

void SingleConnectionAcceptor::OnHandshakeError(DanglingConnectionInterface* dangling, const NetworkAddress& peer,
                                                ErrorEventType type) {
  // The event comes first, since the context is read from the dangling connection, which may go
  // away with the builder.
  if (event_ != nullptr) event_->OnHandshakeError(peer, type, dangling->GetContext());
  builder_.reset();
}

void SingleConnectionAcceptor::OnClientReconnect(SingleConnectionBuilder*, NetworkInterface*,
                                                 const NetworkAddress& self, const NetworkAddress& peer,
                                                 const InitialPacket& syn) {
  builder_.reset(new SingleConnectionBuilder(&helper_, this));
  // Feeds the client's hello straight to the new builder, so the reconnect proceeds without
  // waiting for the client to repeat it.
  builder_->ProcessClientHello(self, peer, syn);
}

void SingleConnectionAcceptor::OnConnectionAccepted(ConnectionInterfacePtr connection, std::vector<uint8_t> data) {
  if (event_ != nullptr) event_->OnConnectionAccepted(std::move(connection), data);
}

void SingleConnectionAcceptor::OnConnectionClosed(SingleConnectionBuilder*) { builder_.reset(); }

}  // namespace kut
}  // namespace kelto
