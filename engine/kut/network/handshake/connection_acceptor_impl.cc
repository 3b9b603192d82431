/*
 * Routes datagrams to one handshake builder per peer and creates builders for client hellos and
 * outgoing connects. A received datagram with a known key goes straight to its builder; one with
 * an unknown key is admitted as a hello, answered with a reset, or dropped, usually with an error
 * counted. Builders report back through the delegate methods, which remove entries or pass results
 * on to event_. The map and dangling_count_ have to change together, so entries are dropped
 * through RemoveConnection while the object lives. A timer logs the counters and restarts them.
 */
#include "engine/kut/network/handshake/connection_acceptor_impl.h"

#include <sstream>

#include "engine/kut/base/kut_logging.h"
#include "engine/kut/network/handshake/handshake_packets.h"
#include "engine/kut/network/platform_interface.h"
#include "engine/kut/protocol/data_packet.h"

namespace kelto {
namespace kut {

namespace {

using time::Time;

// Checked only for datagrams without a builder; a shorter one whose key is known still reaches its
// builder.
constexpr size_t kMinDatagramSize = 8;
constexpr uint16_t kMaxInitialFlags = 64;
constexpr uint32_t kHandshakeUnfinished = 0x08;

std::string Prefix(const NetworkAddress& peer) { return "[remote:" + peer.ToDebugString() + "] "; }

}  // namespace

ConnectionAcceptorImpl::ConnectionAcceptorImpl(PlatformInterface* platform, NetworkInterface* network,
                                               ConnectionBuilderEvent* event, const KutConfig* config,
                                               CertHolder* cert_holder, ZeroRttHandshakeHelper* zero_rtt_helper,
                                               KeyExchangePrivateKeySource* key_source)
    : event_(event),
      helper_(platform, network, config, cert_holder, zero_rtt_helper, key_source),
      stats_timer_(platform->CreateTimer()) {
  if (network != nullptr) network->RegisterEventCallback(this);
  last_report_time_ = helper_.clock()->Now();
  stats_timer_->Update(kStatsIntervalMs, &ConnectionAcceptorImpl::OnStatsTimer, this);
  // Applies the limits present at construction. A later SetFromConfig changes only the fields it
  // carries and leaves the others as they were.
  SetFromConfig(helper_.config().builder_config);
}

ConnectionAcceptorImpl::~ConnectionAcceptorImpl() {
  OnStatsTimer();
  // The timer goes first so that no statistics step runs during teardown. The builders hold
  // pointers to helper_ and to this object, so they are released here, while both still exist.
  stats_timer_.reset();
  builders_.clear();
}

void ConnectionAcceptorImpl::SetFromConfig(const KutConfig::BuilderConfig& config) {
  if (config.print_stats) print_stats_ = *config.print_stats;
  if (config.rate_limit) {
    // A full bucket whose first refill comes once the period has passed since time 0.
    rate_limiter_ = std::make_unique<RateLimiter>(Time::Zero(), config.rate_limit->period, config.rate_limit->tokens);
  }
  if (config.silent_refusal) silent_refusal_ = *config.silent_refusal;
  helper_.SetFromConfig(config);
}

// Prefers the connection id and falls back to the address the builder gives for peer. The result
// has to match the key the entry was stored under, or RemoveConnection finds nothing.
ConnectionKey ConnectionAcceptorImpl::KeyOf(SingleConnectionBuilder* builder, const NetworkAddress& peer) const {
  Optional<uint64_t> id = builder->connection_id();
  return id ? ConnectionKey(*id) : ConnectionKey(builder->RemoteAddress(peer));
}

void ConnectionAcceptorImpl::OnPacketReceived(NetworkInterface* network, const NetworkAddress& self,
                                              const NetworkAddress& peer, const memory::MemSliceSpan& datagram) {
  Guard guard(this);
  ++received_packets_;
  received_bytes_ += datagram.length();
  if (datagram.length() == 0) {
    CountError(kFailToParseNetworkPacket);
    KUT_LOG(2) << Prefix(peer) << "buffer size not enough: " << 0;
    return;
  }
  // The datagram may be spread over several blocks; joining them lets the key and the header be
  // read from one contiguous slice.
  memory::MemSliceSpan single = datagram.ToSingleBlock();
  memory::MemSlice slice = single[0];
  ConnectionKey key = ParseConnectionKey(slice, peer);
  // Connection id 0 stands for a key that could not be read, so it never names an entry in the
  // map.
  if (key == ConnectionKey(uint64_t{0})) {
    CountError(kFailToParseNetworkPacket);
    KUT_LOG(2) << Prefix(peer) << "buffer size not enough: " << slice.length();
    return;
  }
  // The lookup comes before the length and type checks below, which judge only datagrams from
  // peers without a builder.
  auto it = builders_.find(key);
  if (it != builders_.end()) {
    it->second->OnPacketReceived(network, self, peer, slice);
    return;
  }
  if (slice.length() < kMinDatagramSize) {
    CountError(kFailToParseNetworkPacket);
    KUT_LOG(2) << Prefix(peer) << "buffer size not enough: " << slice.length();
    return;
  }
  // The length check above guarantees that this byte exists. A clear low bit selects the initial
  // packet path, a set one the data packet path.
  uint8_t first = slice.data()[0];
  if ((first & 0x01) == 0) {
    InitialPacket packet;
    if (!packet.SerializeFrom(slice)) {
      CountError(kFailToParseInitialPacket);
    } else if (packet.version() != 0 || packet.flags() >= kMaxInitialFlags) {
      CountError(kUnsupportedInitialPacket);
    } else if (packet.flags() & kRst) {
      KUT_LOG(1) << Prefix(peer) << "Recieve RST";
    } else {
      ProcessClientHello(network, self, peer, key, packet);
    }
    return;
  }
  // A reset is sent only when bit 0x08 is clear and the buffer passes the data packet check, which
  // tells the peer that no connection is held here. Other data packets are counted and dropped
  // without an answer.
  if ((first & kHandshakeUnfinished) == 0 && DataPacket::IsValidDataPacketBuffer(slice)) {
    CountError(kInvalidDataPacket);
    SendResetPacket(network, self, peer, key, nullptr);
  } else {
    CountError(kDropDataPacket);
  }
}

void ConnectionAcceptorImpl::OnPacketSent(NetworkInterface* network, const NetworkAddress& self,
                                          const NetworkAddress& peer, const memory::MemSliceSpan& datagram) {
  // An empty datagram has no first block to read the key from.
  if (datagram.length() == 0) return;
  auto it = builders_.find(ParseConnectionKey(datagram[0], peer));
  if (it != builders_.end()) it->second->OnPacketSent(network, self, peer, datagram);
}

bool ConnectionAcceptorImpl::ProcessClientHello(NetworkInterface* network, const NetworkAddress& self,
                                                const NetworkAddress& peer, const ConnectionKey& key,
                                                const InitialPacket& hello) {
  const KutConfig::BuilderConfig& config = helper_.config().builder_config;
  // Both limits are inclusive: with max_dangling_connections at 100, a hello arriving while 100
  // handshakes are open is refused. An unset limit does not apply, and max_connections counts
  // dangling entries too.
  bool too_many = (config.max_dangling_connections && dangling_count_ >= *config.max_dangling_connections) ||
                  (config.max_connections && builders_.size() >= *config.max_connections);
  if (too_many) {
    if (!silent_refusal_) {
      KUT_LOG(1) << Prefix(peer) << "too much dangling or established connection: " << ", client hello: " << hello
                 << ", response rst";
      SendResetPacket(network, self, peer, key, &hello);
    }
    return false;
  }
  // Requires kSyn set and kAck clear. This comes before the rate limiter, so a malformed hello
  // uses up no token, and it is answered with a reset even under silent refusal.
  if ((hello.flags() & (kSyn | kAck)) != kSyn) {
    KUT_LOG(1) << Prefix(peer) << "invalid client hello: " << hello << ", response rst";
    SendResetPacket(network, self, peer, key, &hello);
    return false;
  }
  if (rate_limiter_ && !rate_limiter_->Consume(helper_.clock()->Now(), 1)) {
    if (!silent_refusal_) {
      KUT_LOG(1) << Prefix(peer) << "rate limited, drop client hello: " << hello << ", response rst";
      SendResetPacket(network, self, peer, key, &hello);
    }
    return false;
  }
  KUT_LOG(0) << Prefix(peer) << "new client hello: " << hello;
  SingleConnectionBuilder* builder = new SingleConnectionBuilder(&helper_, this);
  // The entry and the count are in place before the hello is processed, because the builder may
  // report an error or a finished handshake from inside that call, and those callbacks expect
  // both. The key is free here: OnPacketReceived found no entry and OnClientReconnect has removed
  // the old one.
  builders_[key] = BuilderPtr(builder);
  ++dangling_count_;
  builder->ProcessClientHello(self, peer, hello);
  return true;
}

void ConnectionAcceptorImpl::SendResetPacket(NetworkInterface* network, const NetworkAddress& self,
                                             const NetworkAddress& peer, const ConnectionKey& key,
                                             const InitialPacket* hello) {
  SendResetInitialPacket(network, self, peer, key, hello);
  // Whatever is still held under the key is dropped as well, so this side keeps no connection the
  // peer was told is gone.
  RemoveConnection(key);
}

void ConnectionAcceptorImpl::RemoveConnection(const ConnectionKey& key) {
  auto it = builders_.find(key);
  if (it == builders_.end()) return;
  // A finished handshake has already left the count through OnOneRttHandshakeFinished, so only an
  // unfinished one is subtracted here. The state has to be read before the erase releases the
  // builder.
  if (!it->second->HasOneRttHandshakeFinished()) --dangling_count_;
  builders_.erase(it);
}

bool ConnectionAcceptorImpl::Connect(const NetworkAddress& peer, ConnectParams params) {
  Guard guard(this);
  const Optional<bool>& allow = helper_.config().allow_duplicate_connections;
  // A duplicate is refused only if neither the caller nor the configuration allows it. This is
  // tested before params is moved away.
  if (!params.allow_duplicate_connection && !(allow && *allow) && builders_.count(ConnectionKey(peer)) != 0) {
    return false;
  }
  BuilderPtr builder(new SingleConnectionBuilder(&helper_, this));
  // On failure the local pointer releases the builder, and neither the map nor the count has been
  // touched.
  if (!builder->Connect(peer, std::move(params))) return false;
  ConnectionKey key = KeyOf(builder.get(), peer);
  // An older entry under the same key is removed explicitly instead of being overwritten, so that
  // its share of dangling_count_ is taken off before the new one is added.
  RemoveConnection(key);
  builders_[key] = std::move(builder);
  ++dangling_count_;
  return true;
}

// Removes the entry only: this error is logged, but not added to errors_ and not passed to event_.
void ConnectionAcceptorImpl::OnEstablishedError(SingleConnectionBuilder* builder, const NetworkAddress& peer,
                                                ErrorEventType type) {
  ConnectionKey key = KeyOf(builder, peer);
  KUT_LOG(1) << Prefix(peer) << "error occur when established: " << Utils::ErrorEventTypeToString(type)
             << ", removed";
  RemoveConnection(key);
}

void ConnectionAcceptorImpl::OnHandshakeError(DanglingConnectionInterface* dangling, const NetworkAddress& peer,
                                              ErrorEventType type) {
  // The key and the context are taken before RemoveConnection, so nothing is read from the
  // dangling connection once its builder has been released.
  ConnectionKey key = ParseConnectionKey(*dangling, peer);
  uint64_t context = dangling->GetContext();
  KUT_LOG(1) << Prefix(peer) << "error occur when handshake: " << Utils::ErrorEventTypeToString(type)
             << ", removed, key: " << key.ToDebugString();
  RemoveConnection(key);
  CountError(type);
  if (event_ != nullptr) event_->OnHandshakeError(peer, type, context);
}

void ConnectionAcceptorImpl::OnClientReconnect(SingleConnectionBuilder*, NetworkInterface* network,
                                               const NetworkAddress& self, const NetworkAddress& peer,
                                               const InitialPacket& syn) {
  // The old entry goes first, then the syn passes the same admission checks as a new peer. Removal
  // frees its place: with max_connections at 1 and one entry, the size falls to 0 and the syn is
  // not refused by that limit.
  ConnectionKey key = ParseConnectionKey(syn, peer);
  RemoveConnection(key);
  ProcessClientHello(network, self, peer, key, syn);
}

void ConnectionAcceptorImpl::OnConnectionAccepted(ConnectionInterfacePtr connection, std::vector<uint8_t> data) {
  // Without an event_ the connection is released when the parameter goes out of scope, through
  // DestroyFromUpper. The builder's entry stays in the map either way.
  if (event_ != nullptr) event_->OnConnectionAccepted(std::move(connection), data);
}

void ConnectionAcceptorImpl::OnConnectionClosed(SingleConnectionBuilder* builder) {
  RemoveConnection(KeyOf(builder, NetworkAddress()));
}

// The builder stays in the map and now counts as established. Subtracting twice for one builder
// would wrap the unsigned count.
void ConnectionAcceptorImpl::OnOneRttHandshakeFinished(SingleConnectionBuilder*) { --dangling_count_; }

void ConnectionAcceptorImpl::OnStatsTimer() {
  std::ostringstream text;
  const char* separator = "";
  for (int type = 0; type < kErrorEventTypeCount; ++type) {
    if (errors_[type] == 0) continue;
    // For example, 5 errors among 200 received packets give 2.5%; with no packets the division is
    // skipped.
    float percent = received_packets_ == 0
                        ? 0.0f
                        : static_cast<float>(errors_[type]) / static_cast<float>(received_packets_) * 100.0f;
    text << separator << Utils::ErrorEventTypeToString(type) << ": " << errors_[type] << "(" << percent << "%)";
    separator = ", ";
  }
  if (print_stats_) {
    Time now = helper_.clock()->Now();
    int64_t elapsed_us = (now - last_report_time_).ToMicroseconds();
    if (elapsed_us != 0) {
      last_report_time_ = now;
      int64_t elapsed_ms = elapsed_us / 1000;
      // Rates use the measured time, not the nominal interval: 5000 packets in 10000 ms give 500
      // per second, and 1250000 bytes in 10 s give 1000000 bits per second, printed as 1000 kbps.
      // Below one millisecond pps is reported as 0.
      uint64_t pps = elapsed_ms > 0 ? received_packets_ * 1000 / static_cast<uint64_t>(elapsed_ms) : 0;
      int64_t bps = elapsed_us > 0 ? static_cast<int64_t>(received_bytes_ * 8 * 1000000 / elapsed_us) : 0;
      if (bps < 0) bps = 0;
      text << "established conns: " << (builders_.size() - dangling_count_) << ", dangling conns: " << dangling_count_
           << ", total rx pkts: " << received_packets_ << ", total rx pps: " << pps
           << ", totol rx bw: " << bps / 1000 << " kbps";
    }
  }
  std::string line = text.str();
  if (!line.empty()) {
    KUT_LOG(1) << this << " error stats: " << line;
    errors_.fill(0);
  }
  // Packet and byte counts restart at every step, even when nothing was logged, so they cover one
  // interval.
  received_packets_ = 0;
  received_bytes_ = 0;
}

}  // namespace kut
}  // namespace kelto
