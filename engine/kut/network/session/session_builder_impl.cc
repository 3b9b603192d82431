/*
 * Owns a platform, a network and a connection builder, and turns connections whose handshakes
 * finish into sessions for a callback. Datagram events from the network go to the connection
 * builder, which reports back through OnConnectionAccepted or OnHandshakeError. The connection
 * builder works with raw pointers to the platform, the network and config_, so it is created after
 * them and destroyed before them.
 */
#include "engine/kut/network/session/session_builder_impl.h"

#include "engine/kut/base/kut_logging.h"

namespace kelto {
namespace kut {

SessionBuilderInterface::Ptr SessionBuilderInterface::Create(
    std::unique_ptr<PlatformInterface> platform, std::unique_ptr<NetworkInterface> network,
    StreamFactoryInterface* factory, SessionBuilderCallback* callback, const KutConfig* config, Tracer* tracer,
    CertHolder* cert_holder, ZeroRttHandshakeHelper* zero_rtt_helper, KeyExchangePrivateKeySource* key_source,
    BuilderMode mode) {
  // The constructor uses network_ without a check, so null has to stop here; a null callback is
  // tolerated because it is tested before use.
  if (!platform || !network || factory == nullptr) return Ptr();
  if (mode != kMultiConnectionMode && mode != kSingleConnectionMode) return Ptr();
  return Ptr(new SessionBuilderImpl(std::move(platform), std::move(network), factory, callback, config, tracer,
                                    cert_holder, zero_rtt_helper, key_source, mode));
}

SessionBuilderImpl::SessionBuilderImpl(std::unique_ptr<PlatformInterface> platform,
                                       std::unique_ptr<NetworkInterface> network, StreamFactoryInterface* factory,
                                       SessionBuilderCallback* callback, const KutConfig* config, Tracer* tracer,
                                       CertHolder* cert_holder, ZeroRttHandshakeHelper* zero_rtt_helper,
                                       KeyExchangePrivateKeySource* key_source, BuilderMode mode)
    : platform_(std::move(platform)),
      network_(std::move(network)),
      factory_(factory),
      callback_(callback),
      tracer_(tracer) {
  // Copied, so the caller's config may go away; null keeps the defaults. It must be filled before
  // its address is passed on below.
  if (config != nullptr) config_ = *config;
  KUT_LOG(1) << "create session builder " << this;
  connection_builder_.reset(ConnectionBuilderInterface::Create(platform_.get(), network_.get(), this, &config_, tracer_,
                                                               cert_holder, zero_rtt_helper, key_source, mode));
  network_->RegisterEventCallback(this);
}

SessionBuilderImpl::~SessionBuilderImpl() {
  KUT_LOG(1) << "destroy session builder " << this;
  // Unregisters first, so the network holds no pointer to this object while its parts are torn
  // down.
  network_->RegisterEventCallback(nullptr);
  connection_builder_.reset();
  network_.reset();
  platform_.reset();
}

bool SessionBuilderImpl::Connect(const NetworkAddress& peer, ConnectParams params) {
  return connection_builder_ && connection_builder_->Connect(peer, std::move(params));
}

void SessionBuilderImpl::SetFromConfig(const KutConfig::BuilderConfig& config) {
  // Sessions accepted later are created from config_, so the copy is updated along with the
  // connection builder.
  config_.builder_config = config;
  if (connection_builder_) connection_builder_->SetFromConfig(config);
}

void SessionBuilderImpl::Destroy() {
  // Destruction may be deferred while a Guard is active; clearing the callback first keeps the
  // owner from hearing anything after it let go.
  callback_ = nullptr;
  DelayedDestructor::Destroy();
}

void SessionBuilderImpl::OnPacketReceived(NetworkInterface* network, const NetworkAddress& self,
                                          const NetworkAddress& peer, const memory::MemSliceSpan& datagram) {
  // The callback may call Destroy() while this datagram is processed; the guard keeps the object
  // alive until the call returns.
  Guard guard(this);
  if (connection_builder_) connection_builder_->OnPacketReceived(network, self, peer, datagram);
}

void SessionBuilderImpl::OnPacketSent(NetworkInterface* network, const NetworkAddress& self, const NetworkAddress& peer,
                                      const memory::MemSliceSpan& datagram) {
  if (connection_builder_) connection_builder_->OnPacketSent(network, self, peer, datagram);
}

void SessionBuilderImpl::OnConnectionAccepted(ConnectionInterfacePtr connection, const std::vector<uint8_t>& data) {
  if (!connection) return;
  // The session starts with a null visitor; whoever receives it sets one through RegisterVisitor.
  // Without a callback, the smart pointer ends the session through Destroy() on return.
  SessionInterfacePtr session =
      SessionInterface::Create(std::move(connection), factory_, nullptr, platform_.get(), config_, tracer_);
  if (!session) return;
  if (callback_ != nullptr) callback_->OnSessionAccepted(std::move(session), data);
}

void SessionBuilderImpl::OnHandshakeError(const NetworkAddress& peer, ErrorEventType type, uint64_t context) {
  if (callback_ != nullptr) callback_->OnHandshakeErrorWithContext(peer, type, context);
}

}  // namespace kut
}  // namespace kelto
