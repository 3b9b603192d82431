/*
 * Takes one peer's datagrams through a handshake into a connection. OnPacketReceived sorts them by
 * the lowest bit of the first byte: data packets go to the running handshake or else to the
 * connection, initial packets to the handshake, then to the processor left after it, and otherwise
 * start a server handshake. The dangling connection calls back OnHandshakeFinished, which creates
 * or upgrades the connection, installs the processor and replays cached data. Callbacks can
 * destroy the builder or retire objects still on the call stack, so entry points hold a Guard and
 * retired objects wait for a later outermost packet.
 */
#include "engine/kut/network/handshake/single_connection_builder.h"

#include <algorithm>

#include "engine/kut/base/kut_logging.h"
#include "engine/kut/network/handshake/dangling_client_connection.h"
#include "engine/kut/network/handshake/dangling_server_connection.h"
#include "engine/kut/network/handshake/handshake_packets.h"
#include "engine/kut/network/handshake/handshake_tags.h"
#include "engine/kut/network/platform_interface.h"

namespace kelto {
namespace kut {

namespace {

using time::Time;

constexpr size_t kMinDatagramSize = 8;
// Rejects a packet with any flag bit above the low six: 63 passes, 64 is dropped.
constexpr uint16_t kMaxInitialFlags = 64;

// The caller must supply four readable bytes. Only the last one needs the cast, because shifting a
// promoted int by 24 could reach its sign bit.
uint32_t LittleEndian32(const uint8_t* bytes) {
  return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

// Takes bits 8 to 15 of the tag, so 0x0305 gives 3. Without the tag the output keeps its value, so
// callers must set it first.
void GetPieceId(const InitialPacket& packet, uint16_t* piece) {
  uint32_t peid = 0;
  if (packet.get_tag(kPEID, &peid)) *piece = (peid >> 8) & 0xFF;
}

}  // namespace

ConnectionKey ParseConnectionKey(const memory::MemSlice& datagram, const NetworkAddress& peer) {
  if (datagram.length() <= 4) return ConnectionKey(uint64_t{0});
  // An id needs the header flag and at least 13 bytes: four of header, eight of id and one more.
  // Lengths 5 to 12 fall back to the address.
  if (datagram.length() < 13 || (datagram.data()[0] & kConnectionIdHeaderFlag) == 0) return ConnectionKey(peer);
  uint64_t id = 0;
  // The id is stored lowest byte first in bytes 4 to 11, so the loop starts at byte 11. Bytes 01
  // 02 followed by six zeros give 0x0201.
  for (int i = 7; i >= 0; --i) id = (id << 8) | datagram.data()[4 + i];
  return ConnectionKey(id);
}

ConnectionKey ParseConnectionKey(const InitialPacket& packet, const NetworkAddress& peer) {
  if (HasConnectionId(packet)) return ConnectionKey(packet.connection_id());
  return ConnectionKey(peer);
}

ConnectionKey ParseConnectionKey(const DanglingConnectionInterface& dangling, const NetworkAddress& peer) {
  if (dangling.connection_id()) return ConnectionKey(*dangling.connection_id());
  return ConnectionKey(peer);
}

// After a one-RTT handshake: answers copies of the peer's last response, asks for nothing else.
class SingleConnectionBuilder::PostOneRttInitialPacketProcessor : public InitialPacketProcessor {
 public:
  PostOneRttInitialPacketProcessor(const InitialPacket& own_last, const InitialPacket& peer_last,
                                   SingleConnectionBuilder* builder)
      : own_last_(own_last), peer_last_(peer_last), builder_(builder) {}

  // The order of the tests matters: a reset first, then a copy of the last response, then anything
  // that is not a plain syn, and last a syn, which is either new or a duplicate.
  bool ProcessInitialPacket(NetworkInterface* network, const NetworkAddress& self, const NetworkAddress& peer,
                            const InitialPacket& packet) override {
    std::string prefix = builder_->Prefix(peer);
    if (packet.flags() & kRst) {
      if (builder_->delegate_ != nullptr) builder_->delegate_->OnEstablishedError(builder_, peer, kResetByPeer);
      return false;
    }
    uint16_t packet_piece = 0, stored_piece = 0;
    GetPieceId(packet, &packet_piece);
    GetPieceId(peer_last_, &stored_piece);
    // Compares packet number minus piece id, written as sums to avoid subtracting. With a stored
    // number 12 and piece 2, a packet with number 11 and piece 1 matches, as 11 + 2 equals 12 + 1.
    // Another piece of the same response therefore counts as a copy.
    bool copy = packet.packet_number() + stored_piece == peer_last_.packet_number() + packet_piece &&
                (packet.flags() & kAck) == (peer_last_.flags() & kAck) && packet.acked() == peer_last_.acked();
    if (copy) {
      // Only a copy carrying this tag gets the stored response again. If serializing fails nothing
      // is sent, but the packet still counts as handled.
      if (packet.tags().count(kREXF) != 0) {
        KUT_LOG(1) << prefix << "peer request rexfer last response";
        memory::MemSlice slice;
        if (own_last_.SerializeTo(&slice)) {
          memory::MemSliceSpan span;
          span.EmplaceBack(slice);
          network->SendBuffer(self, peer, std::move(span));
        }
      } else {
        KUT_LOG(0) << prefix << "duplicate last response, ignore";
      }
      return true;
    }
    // Passes only packets with kSyn set and kAck clear. Others get a reset, which also reports an
    // error to the delegate.
    if ((packet.flags() & (kSyn | kAck)) != kSyn) {
      KUT_LOG(1) << prefix << "initial pkt from established connection, response rst, " << "remote last response: "
                 << peer_last_ << ", remote last piece id: " << stored_piece << ", initial packet: " << packet
                 << ", piece id: " << packet_piece;
      builder_->SendResetPacket(network, self, peer, ParseConnectionKey(packet, peer), &packet);
      return false;
    }
    // The packet number tells a new attempt from a late duplicate. The reconnect call may make the
    // delegate destroy the builder; the Guard in OnPacketReceived keeps it, and this processor,
    // until the call returns.
    if (packet.packet_number() != peer_last_.packet_number()) {
      KUT_LOG(1) << prefix << "new syn " << packet << " from established connection, start reconnection"
                 << ", remote last response: " << peer_last_;
      builder_->OnClientReconnect(network, self, peer, packet);
      return false;
    }
    KUT_LOG(0) << prefix << "dupliacate syn " << packet << " from established connection, ignore";
    return true;
  }

 private:
  InitialPacket own_last_;
  InitialPacket peer_last_;
  // Not owned: the builder owns this processor.
  SingleConnectionBuilder* builder_;
};

// Owns the dangling connection after it leaves dangling_. With that slot empty, data packets reach
// the new connection while initial packets still reach the handshake.
class SingleConnectionBuilder::DanglingProcessor : public InitialPacketProcessor {
 public:
  explicit DanglingProcessor(std::unique_ptr<DanglingConnectionInterface> dangling) : dangling_(std::move(dangling)) {}
  bool ProcessInitialPacket(NetworkInterface* network, const NetworkAddress& self, const NetworkAddress& peer,
                            const InitialPacket& packet) override {
    return dangling_->ProcessInitialPacket(network, self, peer, packet);
  }

 private:
  std::unique_ptr<DanglingConnectionInterface> dangling_;
};

SingleConnectionBuilder::SingleConnectionBuilder(HandshakeHelper* helper, Delegate* delegate)
    : helper_(helper), delegate_(delegate) {
  KUT_LOG(0) << "create single connection builder " << this;
}

SingleConnectionBuilder::~SingleConnectionBuilder() {
  KUT_LOG(0) << "destroy single connection builder " << this;
  // The visitor goes first, since the deleter calls DestroyFromLower and a close event from it
  // would enter a builder that is being destroyed.
  if (connection_) connection_->RegisterEventVisitor(nullptr);
  connection_.reset();
  processor_.reset();
  dangling_.reset();
  retired_.reset();
  retired_processor_.reset();
}

// Calls still on the stack may go on after this, so each use of delegate_ must test it for null
// again after a callback.
void SingleConnectionBuilder::Destroy() {
  delegate_ = nullptr;
  DelayedDestructor::Destroy();
}

std::string SingleConnectionBuilder::Prefix(const NetworkAddress& peer) const {
  return "[remote:" + peer.ToDebugString() + "] ";
}

Optional<uint64_t> SingleConnectionBuilder::connection_id() const {
  // connection_id_ keeps its value after the connection is dropped, so it counts only while
  // connection_ is set.
  if (connection_) return connection_id_;
  if (dangling_) return dangling_->connection_id();
  return Optional<uint64_t>();
}

NetworkAddress SingleConnectionBuilder::RemoteAddress(const NetworkAddress& fallback) const {
  return connection_ ? connection_->remote() : fallback;
}

// An unset timeout gives the default of 3 seconds; a set one is clamped to 2 to 10 seconds, so 1
// becomes 2 and 15 becomes 10.
Time::Delta SingleConnectionBuilder::HandshakeTimeout(const KutConfig::BuilderConfig& config) {
  if (!config.handshake_timeout) return kDefaultHandshakeTimeout;
  return std::min(std::max(*config.handshake_timeout, kMinHandshakeTimeout), kMaxHandshakeTimeout);
}

bool SingleConnectionBuilder::Connect(const NetworkAddress& peer, ConnectParams params) {
  Guard guard(this);
  auto* client = new DanglingClientConnection(helper_->platform(), helper_->network(), this, helper_,
                                              &helper_->config(), helper_->zero_rtt_helper(), helper_->key_source());
  // Must be stored before Connect runs: a zero-RTT hand-off dereferences dangling_ and moves it
  // into the processor.
  dangling_.reset(client);
  bool ok = client->Connect(peer, std::move(params));
  if (!ok) dangling_.reset();
  return ok;
}

bool SingleConnectionBuilder::ProcessClientHello(const NetworkAddress& self, const NetworkAddress& peer,
                                                 const InitialPacket& hello) {
  Guard guard(this);
  Time::Delta timeout = HandshakeTimeout(helper_->config().builder_config);
  const Optional<KutConfig::CryptoConfig>& part = helper_->config().crypto_config;
  // Crypto is mandatory only when the config has the crypto part and its field is both set and
  // true.
  bool crypto = part && part->mandatory && *part->mandatory;
  // Has to come before key_exchange_manager() is read below.
  helper_->LazyInitKeyExchangeManager();
  PlatformInterface* platform = helper_->platform();
  auto* server = new DanglingServerConnection(
      this, helper_, platform->CreateAlarm(nullptr), helper_->clock()->Now(), timeout, peer, platform,
      helper_->network(), crypto, helper_->key_exchange_manager(), scoped_refptr<ProofSource>(helper_->proof_source()),
      helper_->server_config_cache(), self);
  dangling_.reset(server);
  // A hand-off during the call empties dangling_, hence the pointer test. A handshake that failed
  // without one is parked, which frees the slot so that a later hello can start over.
  if (!server->ProcessInitialPacket(helper_->network(), self, peer, hello) && dangling_.get() == server) {
    retired_ = std::move(dangling_);
  }
  return true;
}

void SingleConnectionBuilder::OnPacketReceived(NetworkInterface* network, const NetworkAddress& self,
                                               const NetworkAddress& peer, const memory::MemSlice& slice) {
  // Only an outermost call may free retired objects, as a nested one could still have them on the
  // stack. The test must precede the Guard, which itself marks the builder as in use.
  if (!in_use()) {
    retired_.reset();
    retired_processor_.reset();
  }
  Guard guard(this);
  if (slice.length() < kMinDatagramSize) {
    KUT_LOG(2) << Prefix(peer) << "buffer size not enough: " << slice.length();
    return;
  }
  uint32_t header = LittleEndian32(slice.data());
  if (header & 0x01) {
    // The handshake sees data packets first; those it caches come back through
    // OnHandshakeFinished.
    if (dangling_) {
      dangling_->ProcessDataPacket(network, self, peer, slice);
    } else if (connection_) {
      connection_->OnPacketReceived(self, peer, slice);
    } else if ((header & 0x08) == 0) {
      SendResetPacket(network, self, peer, ParseConnectionKey(slice, peer), nullptr);
    }
    return;
  }
  InitialPacket packet;
  // Malformed packets, nonzero versions and out-of-range flags are dropped without a reply.
  if (!packet.SerializeFrom(slice) || packet.version() != 0 || packet.flags() >= kMaxInitialFlags) return;
  if (dangling_) {
    dangling_->ProcessInitialPacket(network, self, peer, packet);
  } else if (processor_) {
    processor_->ProcessInitialPacket(network, self, peer, packet);
  } else {
    ProcessClientHello(self, peer, packet);
  }
}

void SingleConnectionBuilder::OnPacketSent(NetworkInterface*, const NetworkAddress& self, const NetworkAddress& peer,
                                           const memory::MemSliceSpan& span) {
  if (connection_) connection_->OnPacketSent(self, peer, span);
}

// Each reset also reports kInvalidHandshake, on which the delegate may replace this builder.
// Callers therefore return right after it.
void SingleConnectionBuilder::SendResetPacket(NetworkInterface* network, const NetworkAddress& self,
                                              const NetworkAddress& peer, const ConnectionKey& key,
                                              const InitialPacket* packet) {
  SendResetInitialPacket(network, self, peer, key, packet);
  if (delegate_ != nullptr) delegate_->OnEstablishedError(this, peer, kInvalidHandshake);
}

void SingleConnectionBuilder::OnStartTimeWait(Connection*) {
  // Until the one-RTT handshake is done, the delegate hears of the close as soon as closing
  // starts. Afterwards it hears only from OnConnectionClosed, and the builder can keep answering
  // late initial packets meanwhile.
  if (!HasOneRttHandshakeFinished() && delegate_ != nullptr) delegate_->OnConnectionClosed(this);
}

void SingleConnectionBuilder::OnStartLastAck(Connection*) {
  if (!HasOneRttHandshakeFinished() && delegate_ != nullptr) delegate_->OnConnectionClosed(this);
}

void SingleConnectionBuilder::OnConnectionClosed(Connection*) {
  if (delegate_ != nullptr) delegate_->OnConnectionClosed(this);
}

void SingleConnectionBuilder::OnHandshakeError(DanglingConnectionInterface* dangling, const NetworkAddress& peer,
                                               ErrorEventType type) {
  if (delegate_ == nullptr) return;
  // A zero-RTT connection exists before its handshake ends, so a failure then counts as an error
  // of an established connection.
  if (!connection_) {
    delegate_->OnHandshakeError(dangling, peer, type);
  } else {
    delegate_->OnEstablishedError(this, peer, type);
  }
}

// Runs once for a one-RTT handshake. With zero-RTT it runs twice: the first call creates the
// connection and the second gives the same connection its final writer and crypters.
void SingleConnectionBuilder::OnHandshakeFinished(std::unique_ptr<PacketWriterInterface> writer, HandshakeType type,
                                                  const Connection::InitialInfo& info,
                                                  std::vector<memory::MemSlice> cached_packets, KutConfig config,
                                                  std::vector<uint8_t>, std::vector<uint8_t> data,
                                                  const InitialPacket& own_last_response,
                                                  const InitialPacket& peer_last_response,
                                                  std::unique_ptr<CrypterPair> crypters, uint64_t context) {
  Guard guard(this);
  if (handshake_type_ && *handshake_type_ == kZeroRtt) {
    // Set before the callbacks, so that HasOneRttHandshakeFinished already gives the new answer
    // inside them.
    handshake_type_ = type;
    connection_->SetFromConfig(config);
    if (delegate_ != nullptr) delegate_->OnOneRttHandshakeFinished(this);
    // On failure the old processor stays and the cached packets are dropped.
    if (!connection_->OnOneRttHandshakeFinished(info, std::move(writer), std::move(crypters))) {
      if (delegate_ != nullptr) delegate_->OnEstablishedError(this, connection_->remote(), kErrorInZeroRttHandshake);
      return;
    }
    std::unique_ptr<InitialPacketProcessor> detached = std::move(processor_);
    processor_ = std::make_unique<PostOneRttInitialPacketProcessor>(own_last_response, peer_last_response, this);
    ProcessCachedDataPackets(connection_.get(), cached_packets, peer_last_response);
    // The detached processor holds the dangling connection still running this hand-off.
    retired_processor_ = std::move(detached);
    return;
  }

  Connection::InitialInfo copy = info;
  const Optional<bool>& stats = helper_->config().builder_config.enable_connection_stats;
  // Statistics are kept unless the config explicitly turns them off.
  copy.keep_statistics = !stats || *stats;
  Connection* connection = Connection::Create(helper_->platform(), copy, std::move(writer), std::move(crypters),
                                              nullptr, nullptr, &helper_->config());
  connection->SetFromConfig(config);
  connection->SetContext(context);
  connection_.reset(connection);
  connection_id_ = info.connection_id;
  if (type == kOneRtt) {
    processor_ = std::make_unique<PostOneRttInitialPacketProcessor>(own_last_response, peer_last_response, this);
    connection->RegisterEventVisitor(this);
    handshake_type_ = kOneRtt;
    if (delegate_ != nullptr) delegate_->OnOneRttHandshakeFinished(this);
  } else {
    handshake_type_ = kZeroRtt;
    // Must precede the move on the next line, which leaves dangling_ null.
    dangling_->RegisterDelegate(this);
    processor_ = std::make_unique<DanglingProcessor>(std::move(dangling_));
    connection->RegisterEventVisitor(this);
  }
  // Counts the upper layer as a second holder beside connection_. With no delegate to take the
  // connection, the upper side is ended at once.
  connection->AddRef();
  if (delegate_ != nullptr) {
    delegate_->OnConnectionAccepted(ConnectionInterfacePtr(connection), std::move(data));
  } else {
    connection->DestroyFromUpper();
  }
  // The accept callback may have dropped the connection, so the pointer is compared before use.
  // Replaying after the callback lets the upper layer hold the connection before its data arrives.
  if (connection_.get() == connection) ProcessCachedDataPackets(connection, cached_packets, peer_last_response);
  // The dangling connection is still on the call stack: it goes at the next entry.
  if (dangling_) retired_ = std::move(dangling_);
}

// Replays the packets in stored order. The first one the connection refuses causes a reset and
// drops the rest.
void SingleConnectionBuilder::ProcessCachedDataPackets(Connection* connection,
                                                       const std::vector<memory::MemSlice>& packets,
                                                       const InitialPacket& last_initial) {
  if (packets.empty()) return;
  NetworkAddress remote = connection->remote();
  NetworkAddress local = connection->local();
  for (const memory::MemSlice& packet : packets) {
    // A packet may lead the delegate to destroy the builder, so this is tested on each round.
    if (destroy_pending()) return;
    if (!connection->OnPacketReceived(local, remote, packet)) {
      KUT_LOG(1) << Prefix(remote) << "parse data packet fail, response reset";
      SendResetPacket(helper_->network(), local, remote, ParseConnectionKey(packet, remote), &last_initial);
      return;
    }
  }
}

// The old connection goes silently: with its visitor removed, the delegate sees a reconnect and
// not a close. Nothing here touches the builder after the delegate call, which may replace it.
void SingleConnectionBuilder::OnClientReconnect(NetworkInterface* network, const NetworkAddress& self,
                                                const NetworkAddress& peer, const InitialPacket& syn) {
  if (connection_) connection_->RegisterEventVisitor(nullptr);
  connection_.reset();
  if (delegate_ != nullptr) delegate_->OnClientReconnect(this, network, self, peer, syn);
}

}  // namespace kut
}  // namespace kelto
