/*
 * Runs a kut server inside the test process that echoes stream data, or passes it to a receiver
 * callback when one is set. Datagrams enter through the network, the session builder turns them
 * into sessions, and OnSessionAccepted gives each session a Watch that reports its new streams
 * back to the server. The stream visitors then feed blocks to Take, which does the echoing and
 * recording. Calls that name no session act on the one accepted last, and return 0 or false, or do
 * nothing, when there is none.
 */
#include "testing/engine/kut_echo_server.h"

#include <sys/socket.h>

#include "engine/kut/crypto/cert_holder.h"
#include "engine/kut/network/session/session.h"
#include "engine/runtime/commons/ip.h"
#include "engine/transport/kut_platform.h"
#include "engine/transport/udp_link_allocator.h"
#include "testing/engine/test_ca.h"

namespace kelto::testing {

// One facility UDP socket on 127.0.0.1, recording datagram sizes.
class KutEchoServer::Network : public transport::KutPeerNetwork {
 public:
  Network(const transport::TransportDelegateInterface& delegate, KutEchoServer* owner) : owner_(owner) {
    transport::UdpServerCallback callback;
    callback.data = [this](transport::UdpServerInterface*, const std::string& ip, unsigned short port,
                           const char* data, unsigned long len) { OnDatagram(ip, port, data, len); };
    socket_ = delegate.CreateUdpServer(std::move(callback));
    // A failed bind drops the socket, which makes port() return 0; the server's constructor takes
    // that as the sign not to build.
    if (socket_ && !socket_->bind(AF_INET, "127.0.0.1")) socket_.reset();
    // The buffers a client's link asks for: with the kernel's default a burst overflows this socket and the
    // transfer pays for losses the path never made.
    if (socket_) socket_->set_socket_buffer_size(transport::UdpLinkAllocator::kSocketBuffer);
  }
  uint16_t port() const { return socket_ ? socket_->local_port() : 0; }

  void RegisterEventCallback(EventCallback* callback) override { callback_ = callback; }
  using transport::KutPeerNetwork::SendBuffer;
  bool SendBuffer(const kut::NetworkAddress& peer, memory::MemSliceSpan&& data) override { return Send(peer, data); }

 private:
  bool Send(const kut::NetworkAddress& peer, const memory::MemSliceSpan& data) {
    if (!socket_) return false;
    std::vector<uint8_t> bytes = data.ToRawBuffer();
    const commons::ip::sockaddr_t& address = peer.socket_address().address();
    // Recorded before the socket is asked, so sizes of sends it refuses are in the list too.
    owner_->sent_sizes_.push_back(static_cast<uint32_t>(bytes.size()));
    return socket_->send_buffer(commons::ip::address_to_ip(address), peer.GetPort(),
                                reinterpret_cast<const char*>(bytes.data()), bytes.size()) >= 0;
  }
  void OnDatagram(const std::string& ip, unsigned short port, const char* data, unsigned long len) {
    // Recorded first, so datagrams that arrive before a callback is registered still show up in
    // the sizes.
    owner_->received_sizes_.push_back(static_cast<uint32_t>(len));
    if (callback_ == nullptr) return;
    memory::MemSliceSpan span(data, len);
    // The local address is left empty; only the peer's address is filled in from the datagram.
    kut::NetworkAddress self{network::GeneralSocketAddress()};
    kut::NetworkAddress peer{network::GeneralSocketAddress(commons::ip::to_address(ip, port))};
    callback_->OnPacketReceived(this, self, peer, span);
  }

  KutEchoServer* owner_;
  std::unique_ptr<transport::UdpServerInterface> socket_;
  EventCallback* callback_ = nullptr;
};

// The visitor of one session: hands its streams to the server with the session they belong to.
class KutEchoServer::Watch : public kut::SessionVisitor {
 public:
  // The session is kept because the stream callbacks pass only the stream, and the server needs
  // its owner to open the echo on the right session.
  Watch(KutEchoServer* owner, const kut::SessionInterface* session) : owner_(owner), session_(session) {}
  void OnIncomingStreamCreated(kut::StreamInterface* stream) override {
    owner_->IncomingStreamCreated(session_, stream);
  }
  void OnBidirectionalStreamCreated(kut::StreamInterface* stream) override {
    owner_->BidirectionalStreamCreated(session_, stream);
  }
  void OnMaxStreamFrameLengthChanged(uint32_t) override {}
  void OnQueueingBytesUpdated(uint64_t) override {}
  void OnWriteBlocked() override {}
  void OnCanWrite() override {}
  void OnSessionClosed(kut::SessionInterface*, kut::Source, kut::ErrorCode, const std::string&) override {}
  void OnIncomingStreamClosed(kut::StreamInterface*) override {}
  void OnOutgoingStreamClosed(kut::StreamInterface*) override {}
  void OnBidirectionalStreamClosedWithDetail(kut::StreamInterface* stream, const CloseDetail& detail) override {
    if (stream == nullptr) return;
    owner_->ends_.push_back(
        {stream->stream_id(), static_cast<uint8_t>(detail.closed), detail.error, detail.complete});
  }

 private:
  KutEchoServer* owner_;
  const kut::SessionInterface* session_;
};

KutEchoServer::KutEchoServer(std::shared_ptr<transport::TransportDelegateInterface> delegate)
    : factory_(std::make_unique<kut::DefaultStreamFactory>(nullptr)) {
  auto network = std::make_unique<Network>(*delegate, this);
  // The port has to be read here, before the network is moved into Build.
  port_ = network->port();
  if (port_ != 0) Build(std::move(delegate), std::move(network));
}

// Takes a network made by the caller, so no socket is opened here and port_ is not set.
KutEchoServer::KutEchoServer(std::shared_ptr<transport::TransportDelegateInterface> delegate,
                             std::unique_ptr<kut::NetworkInterface> network)
    : factory_(std::make_unique<kut::DefaultStreamFactory>(nullptr)) {
  Build(std::move(delegate), std::move(network));
}

void KutEchoServer::Build(std::shared_ptr<transport::TransportDelegateInterface> delegate,
                          std::unique_ptr<kut::NetworkInterface> network) {
  // Being static, the certificate is issued once and shared by all servers in the process.
  static const TestLeaf leaf = TestCa::Shared().Issue(
      {"127-0-0-1.edge.kelto.net", {"DNS:127-0-0-1.edge.kelto.net", "IP:127.0.0.1"}});
  kut::KutConfig config;
  config.crypto_config.emplace(kut::KutConfig::CryptoConfig());
  // The chain is the leaf followed by the CA certificate, in that order, with the leaf's key
  // beside it.
  config.proof_source_config.certificates.push_back({leaf.cert_pem + TestCa::Shared().cert_pem(), leaf.key_pem});
  // The builder gets raw pointers to factory_ and to this server, so both must outlive it.
  builder_ = kut::SessionBuilderInterface::Create(std::make_unique<transport::KutPlatform>(delegate),
                                                  std::move(network), factory_.get(), this, &config, nullptr,
                                                  kut::CertHolder::SharedInstance(), nullptr, nullptr,
                                                  kut::kMultiConnectionMode);
}

KutEchoServer::~KutEchoServer() {
  // Done in the body, while all members still exist: sessions hold raw pointers to their watches,
  // and the builder holds one to the factory. Left to member destruction, the order would depend
  // on how the fields are declared.
  sessions_.clear();
  builder_.reset();
}

void KutEchoServer::OnSessionAccepted(kut::SessionInterfacePtr session, const std::vector<uint8_t>& data) {
  if (!session) return;
  early_data_.push_back(data);
  // Watches are held by pointer, so the address registered with the session stays valid when the
  // vector grows.
  watches_.push_back(std::make_unique<Watch>(this, session.get()));
  session->RegisterVisitor(watches_.back().get());
  sessions_.push_back(std::move(session));
  // Data that came with the session has no stream to answer on, so a reliable outgoing stream is
  // opened and its id passed as the reply stream. Without a receiver the data is only recorded,
  // not echoed.
  if (!receiver_ || data.empty()) return;
  kut::StreamInterface* reply = sessions_.back()->CreateOutgoingStream(kut::DefaultStreamFactory::kReliable, {}, 0);
  if (reply != nullptr) receiver_(sessions_.back().get(), reply->stream_id(), std::string(data.begin(), data.end()));
}

// Returns whether the block was consumed. `echo` is the stream to answer on and may be null; the
// receiver then gets stream id 0, and without a receiver the block is consumed with no answer.
bool KutEchoServer::Take(const kut::SessionInterface* session, kut::StreamInterface* echo,
                         const memory::MemSlice& block) {
  if (!reading_) return false;
  if (receiver_) {
    receiver_(session, echo != nullptr ? echo->stream_id() : 0,
              std::string(reinterpret_cast<const char*>(block.data()), block.length()));
  } else if (echo != nullptr) {
    kut::SendResult result = echo->SendStreamData(memory::MemSliceSpan(block.data(), block.length()), 0, 4, 0);
    // Leaving before the append keeps a block whose echo was refused out of received_, so it is
    // not recorded twice if it is offered again.
    if (kut::SendStatusOf(result) != kut::kSendTaken) return false;
  }
  if (recording_) received_.append(reinterpret_cast<const char*>(block.data()), block.length());
  return true;
}

// Compares addresses and does not follow the given pointer, so callers may ask with a session that
// is no longer in the list and get null.
kut::SessionInterface* KutEchoServer::Live(const kut::SessionInterface* session) const {
  for (const auto& live : sessions_) {
    if (live.get() == session) return live.get();
  }
  return nullptr;
}

void KutEchoServer::IncomingStreamCreated(const kut::SessionInterface* session, kut::StreamInterface* stream) {
  streams_.push_back({stream->stream_id(), stream->type_id(), std::string(stream->meta().begin(), stream->meta().end())});
  kut::SessionInterface* own = Live(session);
  // A one-way stream cannot carry the answer, so the echo gets its own outgoing stream with the
  // same type and meta, on the session the stream came from.
  kut::StreamInterface* echo = own ? own->CreateOutgoingStream(stream->type_id(), stream->meta(), 0) : nullptr;
  stream->RegisterIncomingStreamVisitor(
      kut::IncomingStreamVisitor(
          [this, session, echo](const memory::MemSlice& block) { return Take(session, echo, block); }),
      kut::kTriggerAlways);
}

void KutEchoServer::BidirectionalStreamCreated(const kut::SessionInterface* session, kut::StreamInterface* stream) {
  streams_.push_back({stream->stream_id(), stream->type_id(), std::string(stream->meta().begin(), stream->meta().end())});
  stream->RegisterIncomingStreamVisitor(
      kut::IncomingStreamVisitor(
          [this, session, stream](const memory::MemSlice& block) { return Take(session, stream, block); }),
      kut::kTriggerAlways);
}

uint16_t KutEchoServer::OpenStream(uint16_t type, const std::string& meta) {
  if (sessions_.empty()) return 0;
  kut::StreamInterface* stream =
      sessions_.back()->CreateBidirectionalStream(type, std::vector<uint8_t>(meta.begin(), meta.end()), 0);
  if (stream == nullptr) return 0;
  stream->NotifyRemoteInstantly();
  // Remembered for Drain, because streams_ lists only the streams the peer opened.
  opened_.push_back(stream->stream_id());
  return stream->stream_id();
}

uint16_t KutEchoServer::OpenControlStream(const std::string& text) {
  // The meta is two bytes of value 1 and then the text, so "ab" makes a meta of 4 bytes.
  return OpenStream(kut::DefaultStreamFactory::kReliable, std::string("\x01\x01", 2) + text);
}

bool KutEchoServer::Send(uint16_t stream, const std::string& bytes) {
  return !sessions_.empty() && SendOn(sessions_.back().get(), stream, bytes);
}

bool KutEchoServer::SendOn(const kut::SessionInterface* session, uint16_t stream, const std::string& bytes) {
  // Session and stream are both looked up anew on each call, so one that has gone gives false.
  kut::SessionInterface* own = Live(session);
  kut::StreamInterface* s = own ? own->GetStream(stream) : nullptr;
  if (s == nullptr) return false;
  return kut::SendStatusOf(s->SendStreamData(memory::MemSliceSpan(bytes.data(), bytes.size()), 0, 4, 0)) ==
         kut::kSendTaken;
}

uint16_t KutEchoServer::SendOnNewStream(const std::string& bytes) {
  if (sessions_.empty()) return 0;
  kut::StreamInterface* s = sessions_.back()->CreateOutgoingStream(kut::DefaultStreamFactory::kReliable, {}, 0);
  if (s == nullptr) return 0;
  s->SendStreamData(memory::MemSliceSpan(bytes.data(), bytes.size()), 0, 4, 0);
  // A nonzero id tells that the stream was created, not that the bytes were taken.
  return s->stream_id();
}

// Pulls data straight from the streams instead of waiting for their visitors, such as what Take
// turned down while reading was off. It appends to received_ whether or not recording is on, and
// returns the number of bytes pulled.
size_t KutEchoServer::Drain() {
  if (sessions_.empty()) return 0;
  size_t taken = 0;
  std::vector<uint16_t> ids = opened_;
  for (const StreamSeen& seen : streams_) ids.push_back(seen.id);
  for (uint16_t id : ids) {
    // streams_ collects ids from all sessions, but they are looked up in the newest one only; an
    // id it does not know gives null and is skipped.
    kut::StreamInterface* stream = sessions_.back()->GetStream(id);
    std::vector<memory::MemSlice> blocks;
    while (stream != nullptr && stream->ReadStreamData(&blocks, SIZE_MAX)) {
      for (const memory::MemSlice& block : blocks) {
        received_.append(reinterpret_cast<const char*>(block.data()), block.length());
        taken += block.length();
      }
      blocks.clear();
    }
  }
  return taken;
}

void KutEchoServer::CloseStream(uint16_t stream, kut::Direction side, kut::ErrorCode error) {
  if (sessions_.empty()) return;
  // `side` selects the direction to close, so a test can end one half of the stream.
  sessions_.back()->DestroyBidirectionalStream(stream, error, "server close", side,
                                               kut::DestroyStreamOption::Normal());
}

size_t KutEchoServer::EndingStreams() const {
  // The count is not reached through the interface, so the cast relies on the builder's sessions
  // being kut::Session objects.
  return sessions_.empty() ? 0 : static_cast<const kut::Session*>(sessions_.back().get())->closing_outgoing_count();
}

void KutEchoServer::CloseSessions(kut::ErrorCode error) {
  // Covers all accepted sessions, not just the newest. They stay in sessions_ after closing, so
  // Live still finds them until the server is destroyed.
  for (auto& session : sessions_) session->CloseSession(error, "server close", time::Time::Delta::Zero());
}

}  // namespace kelto::testing
