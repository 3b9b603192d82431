/*
 * Runs one kut session per connection attempt and presents it as a message transport. Connect
 * builds the network and the session builder; the network's OnConnect then starts the handshake,
 * and OnSessionAccepted stores the session and tells the observer. Sends open the outgoing stream
 * on first use, and received slices pass through the receive buffer to the observer.
 */
#include "engine/transport/kut_transport.h"

#include "engine/transport/kut_network.h"
#include "engine/utils/crypto/rte_crypto.h"

namespace kelto {
namespace transport {
namespace {

constexpr uint32_t kDefaultMtu = 1280;
constexpr uint32_t kTargetMtu = 1450;

}  // namespace

KutTransport::KutTransport(INetworkTransportObserver* observer, std::shared_ptr<TransportDelegateInterface> delegate,
                           INetworkTransportHelper* helper, bool direct, bool share_link)
    : factory_(std::make_unique<kut::DefaultStreamFactory>(nullptr)),
      observer_(observer),
      delegate_(std::move(delegate)),
      helper_(helper),
      direct_(direct),
      share_link_(share_link) {}

KutTransport::~KutTransport() {
  // Members would otherwise be destroyed in reverse order of declaration, taking the receive
  // buffer and the builder before the session.
  session_.reset();
  receive_.reset();
  builder_.reset();
}

kut::KutConfig KutTransport::AttemptConfig() {
  kut::KutConfig config;
  config.max_packet_size.emplace(kDefaultMtu);
  config.mtu_discovery_target.emplace(kTargetMtu);
  config.initial_bandwidth.emplace(kut::Bandwidth::Zero());
  config.allow_duplicate_connections.emplace(true);
  // Present with nothing set: the default encrypted handshake.
  config.crypto_config.emplace(kut::KutConfig::CryptoConfig());
  return config;
}

bool KutTransport::Connect(const commons::ip::sockaddr_t& remote) {
  remote_ = remote;
  return StartAttempt();
}

bool KutTransport::Connect(const commons::ip::sockaddr_t& remote, const std::vector<uint8_t>& early_data) {
  remote_ = remote;
  early_data_ = early_data;
  return StartAttempt();
}

void KutTransport::Reset() {
  session_.reset();
  builder_.reset();
  // A partial message left from the old session must not be joined to the first bytes of the next
  // one.
  receive_.reset();
  socket_ = -1;
  // The stream belonged to the session released above, so the pointer must not outlive it.
  outgoing_ = nullptr;
  outgoing_id_ = 0;
}

bool KutTransport::StartAttempt() {
  Reset();
  kut::KutConfig config = AttemptConfig();
  std::unique_ptr<KutNetwork> network(KutNetwork::Create(helper_, this, remote_, direct_, share_link_));
  if (!network) return false;
  // Read now, because the network moves into the builder on the next step.
  socket_ = network->transport() ? network->transport()->SocketFd() : -1;
  builder_ = KutSessionBuilderFactory::Create(delegate_, std::move(network), factory_.get(), this, &config);
  return builder_ != nullptr;
}

int KutTransport::SendMessage(const commons::packet& msg) {
  commons::packer p;
  msg.pack(p);
  return SendBuffer(p.data(), p.length());
}

int KutTransport::SendBuffer(const char* data, size_t len) {
  if (!session_) return -14;
  // The cached pointer is only compared, not dereferenced, until the session confirms that its id
  // still maps to the same stream; otherwise a new stream is opened.
  if (outgoing_ == nullptr || session_->GetStream(outgoing_id_) != outgoing_) {
    outgoing_ = session_->CreateOutgoingStream(kut::DefaultStreamFactory::kReliable, {}, 0);
    outgoing_id_ = outgoing_ ? outgoing_->stream_id() : 0;
  }
  if (outgoing_ == nullptr) return 4;
  // Nothing is copied before the stream has room for all of it.
  if (outgoing_->GetAvailableSendBuffer() < len) return kut::kSendNoRoom;
  memory::MemSliceSpan bytes = CopyIntoSlices(data, len);
  // A failed copy gives an empty span, so its length 0 differs from len and no part of the message
  // is sent. A 10 MiB buffer that fits arrives as slices of 4, 4 and 2 MiB.
  if (bytes.length() != len) return kut::kSendEmpty;
  kut::SendResult result = outgoing_->SendStreamData(std::move(bytes), 0, kut::kDefaultFramePriority, 0);
  return kut::SendStatusOf(result);
}

void KutTransport::OnConnect(bool connected) {
  if (!connected || !builder_) return;
  kut::ConnectParams params;
  params.early_data = std::move(early_data_);
  // A moved-from vector has unspecified contents; clearing it keeps this data out of a later
  // attempt.
  early_data_.clear();
  if (rte_crypto_enabled() != 0) {
    params.hostname = commons::ip::gen_domain_from_ip(commons::ip::from_address(remote_));
  }
  builder_->Connect(kut::NetworkAddress(network::GeneralSocketAddress(remote_)), std::move(params));
}

void KutTransport::OnSocketError() {
  if (observer_ != nullptr) observer_->OnError(this, kTransportErrorKutClosed);
}

void KutTransport::OnSessionAccepted(kut::SessionInterfacePtr session, const std::vector<uint8_t>&) {
  if (!session) return;
  // Made once per attempt; Reset drops it.
  if (!receive_) {
    receive_ = std::make_unique<commons::stream_buffer>(
        [this](const char* data, size_t len) {
          // The result is the number of bytes consumed; without an observer everything counts as
          // consumed, so nothing piles up in the buffer.
          return observer_ != nullptr ? observer_->OnData(this, data, len) : static_cast<int>(len);
        },
        kReceiveCacheBytes);
  }
  // Stored before the observer is told, so that it can already send from inside its OnConnect.
  session_ = std::move(session);
  session_->RegisterVisitor(this);
  if (observer_ != nullptr) observer_->OnConnect(this, true);
}

void KutTransport::OnIncomingStreamCreated(kut::StreamInterface* stream) {
  if (stream == nullptr) return;
  stream->RegisterIncomingStreamVisitor(
      kut::IncomingStreamVisitor([this](const memory::MemSlice& slice) { return OnReliableFrameReceived(slice); }),
      kut::kTriggerAlways);
}

bool KutTransport::OnReliableFrameReceived(const memory::MemSlice& slice) {
  // The observer may call Destroy from its OnData while the buffer is still running; the guard is
  // there to put off the deletion until this call ends.
  DestroyGuard<KutTransport> guard(this);
  if (receive_) receive_->receive(reinterpret_cast<const char*>(slice.data()), slice.length());
  return true;
}

void KutTransport::OnSessionClosed(kut::SessionInterface*, kut::Source, kut::ErrorCode, const std::string&) {
  // The session is only reported as closed, not released here; the next attempt's Reset or the
  // destructor does that.
  if (observer_ != nullptr) observer_->OnError(this, kTransportErrorKutClosed);
}

void KutTransport::OnOutgoingStreamClosed(kut::StreamInterface*) {
  // The next SendBuffer then opens a fresh stream on the same session.
  outgoing_ = nullptr;
  outgoing_id_ = 0;
}

}  // namespace transport
}  // namespace kelto
