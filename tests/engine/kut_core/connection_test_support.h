#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/kut/crypto/aes_sys_gcm_crypter.h"
#include "engine/kut/crypto/crypto_utils.h"
#include "engine/kut/network/connection.h"
#include "engine/kut/protocol/ack_frame.h"
#include "engine/utils/log/logging.h"
#include "testing/engine/kut/sim_platform.h"
#include "testing/engine/kut/test_platform.h"
#include "testing/engine/kut/test_session.h"

namespace kelto::kut {

// A data packet with one stream frame, as the wire carries it.
inline std::string StreamPacket(uint32_t pn, uint16_t stream, const std::string& payload,
                                uint32_t claimed_length = 0, const std::string& trailing = "") {
  std::string out;
  auto u32 = [&](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
  u32((pn << 8) | 0x01);
  u32((1u << 24) | 0);
  uint32_t length = claimed_length != 0 ? claimed_length : static_cast<uint32_t>(6 + payload.size());
  u16(static_cast<uint16_t>((length << 5) | 1));
  u16(stream);
  u16(0);
  out += payload;
  out += trailing;
  return out;
}

// Queues every datagram a connection writes until the caller takes them, as a batching writer holds a batch; once
// the queue has its room nothing is allocated per datagram.
class QueueWriter : public PacketWriterInterface {
 public:
  QueueWriter(std::vector<memory::MemSliceSpan>* queue, NetworkAddress local, NetworkAddress remote)
      : queue_(queue), local_(std::move(local)), remote_(std::move(remote)) {}
  bool Write(memory::MemSliceSpan&& datagram, PacketOptions) override {
    queue_->push_back(std::move(datagram));
    return true;
  }
  const NetworkAddress& remote() const override { return remote_; }
  const NetworkAddress& local() const override { return local_; }
  bool IsWriteBlocked() const override { return false; }
  void UpdateRemoteAddress(const NetworkAddress& remote) override { remote_ = remote; }

 private:
  std::vector<memory::MemSliceSpan>* queue_;
  NetworkAddress local_;
  NetworkAddress remote_;
};

// Collects every transport log line while it lives.
class LogCapture {
 public:
  LogCapture() {
    logging::SetLogDelegate(
        [](logging::Severity, const char* format, va_list args, void* user) {
          char line[4096];
          vsnprintf(line, sizeof(line), format, args);
          static_cast<LogCapture*>(user)->lines.emplace_back(line);
        },
        this);
  }
  ~LogCapture() { logging::SetLogDelegate(nullptr, nullptr); }
  bool Contains(const std::string& text) const { return Count(text) > 0; }
  size_t Count(const std::string& text) const {
    size_t n = 0;
    for (const std::string& line : lines) n += line.find(text) != std::string::npos;
    return n;
  }
  std::vector<std::string> lines;
};

// The crypters one end of a connection gets from a fixed premaster secret and nonces, as a handshake would derive
// them; the two perspectives' pairs match. A non-zero `max_packets` gives AES-GCM's encrypter that smaller limit.
inline std::unique_ptr<CrypterPair> DerivedCrypters(Perspective perspective, uint32_t aead, uint64_t max_packets = 0) {
  auto pair = std::make_unique<CrypterPair>();
  const std::string premaster(32, 'p'), client_nonce(32, 'c'), server_nonce(32, 's');
  if (!CryptoUtils::DeriveKeys(premaster, aead, client_nonce, server_nonce, "", "connection test", perspective,
                               CryptoUtils::Diversification::Never(), pair.get(), nullptr)) {
    return nullptr;
  }
  if (max_packets != 0 && aead == kAESG) {
    // The same key and nonce prefix; only the first four prefix bytes reach a nonce.
    auto limited = std::make_unique<AesSysGcmEncrypter>(max_packets);
    if (!limited->SetKey(pair->encrypter->GetKey()) || !limited->SetNoncePrefix(pair->encrypter->GetNoncePrefix())) {
      return nullptr;
    }
    pair->encrypter = std::move(limited);
  }
  return pair;
}

// A data packet with one stream frame, sealed by `sealer` (clear when null), as one received buffer; an ack frame for
// the numbers in `acked` goes ahead of the stream frame.
inline memory::MemSlice SealedStreamPacket(CrypterPair* sealer, uint32_t pn, uint16_t stream,
                                           const std::string& payload, const PacketNumberQueue& acked = {}) {
  DataPacket packet(pn, 1200, sealer);
  if (!acked.Empty()) {
    packet.AddFrame(AckFrame(Time::Delta::Zero(), acked, AckFrame::ReceivedPacketTimes(), AckFrame::kFromOldest,
                             PacketNumber()));
  }
  StreamFrame frame(stream, 0);
  frame.set_payload(memory::MemSliceSpan(payload.data(), payload.size()));
  packet.AddFrame(std::move(frame));
  memory::MemSliceSpan datagram;
  packet.SerializeTo(&datagram, 0);
  return datagram.size() == 1 ? datagram[0] : datagram.ToSingleBlock()[0];
}

// A session that only counts the frames it receives, so that millions of frames hold nothing.
class FrameCountingSession : public testing::TestSession {
 public:
  void OnStreamFrameReceived(const StreamFrame&) override { ++frames; }
  void OnFrameAckedInBulk(uint16_t, const StreamFrameList&, const Time::Delta&, Time) override {}
  size_t frames = 0;
};

// How a peer feeds a server sealed packets of one small stream frame (numbers from 100 on, in a given order) on
// simulated time, and what the server does first.
struct Feed {
  uint32_t payload_bytes = 30;
  // A million in two seconds.
  Time::Delta spacing = Time::Delta::FromMicroseconds(2);
  // The server writes one stream frame of its own before the feed.
  bool server_frame = false;
  // Each packet of the peer acks the server's retransmittable packets that arrived since its last one.
  bool peer_acks = false;
  // Simulated time that passes after the feed before the heap is read again.
  Time::Delta idle = Time::Delta::Zero();
  // The server's congestion controller; the connection's default when unset.
  Optional<CongestionControlType> congestion_control;
};

// What the server gained: the most heap and the most sent records it held and the most probe timeouts in a row it
// ran (sampled every thousand packets), how many datagrams it wrote and a digest of their bytes, and the heap it
// still held once the idle time had passed.
struct ServerFeed {
  size_t most_heap = 0;
  size_t most_records = 0;
  uint64_t most_probe_timeouts = 0;
  size_t written = 0;
  uint64_t digest = 14695981039346656037ull;
  size_t received = 0;
  size_t heap_after_idle = 0;
};

// Feeds a server as `how` says; `heap_bytes` reads the heap the process holds.
inline ServerFeed FeedServer(const std::vector<uint32_t>& numbers, const Feed& how, size_t (*heap_bytes)()) {
  ServerFeed feed;
  testing::SimScheduler sim(Time::FromMilliseconds(1000));
  testing::SimPlatform platform(&sim);
  const NetworkAddress local = testing::SimNetwork::Address("10.0.0.2", 6000);
  const NetworkAddress remote = testing::SimNetwork::Address("10.0.0.1", 5000);
  std::unique_ptr<CrypterPair> peer_crypters = DerivedCrypters(kClient, kAESG);
  const std::string payload(how.payload_bytes, 'r');
  KutConfig config;
  config.congestion_control_limit = false;
  config.congestion_control_type = how.congestion_control;
  FrameCountingSession session;
  std::vector<memory::MemSliceSpan> written;
  written.reserve(16);
  PacketNumberQueue to_ack;
  Connection::InitialInfo info;
  info.self_initial_packet_number = 200;
  info.peer_initial_packet_number = 100;
  info.perspective = kServer;
  info.keep_statistics = true;
  const size_t before = heap_bytes();
  auto gained = [&] {
    const size_t now = heap_bytes();
    return now > before ? now - before : 0;
  };
  Connection* server = Connection::Create(&platform, info, std::make_unique<QueueWriter>(&written, local, remote),
                                          DerivedCrypters(kServer, kAESG), &session, &session, &config);
  // The peer reads what the server wrote; an acking one opens it to ack what carries something to retransmit.
  auto take_written = [&] {
    for (const memory::MemSliceSpan& datagram : written) {
      memory::MemSlice bytes = datagram.size() == 1 ? datagram[0] : datagram.ToSingleBlock()[0];
      for (uint32_t b = 0; b < bytes.length(); ++b) feed.digest = (feed.digest ^ bytes.data()[b]) * 1099511628211ull;
      DataPacket packet(peer_crypters.get());
      if (how.peer_acks && packet.SerializeFrom(bytes) && packet.IsRetransmittable()) {
        to_ack.Add(packet.packet_number());
      }
    }
    feed.written += written.size();
    written.clear();
  };
  if (how.server_frame) server->SendStreamData(testing::TestSession::MakeFrame(3, 0, 100));
  take_written();
  for (size_t i = 0; i < numbers.size(); ++i) {
    feed.received += server->OnPacketReceived(
        local, remote, SealedStreamPacket(peer_crypters.get(), numbers[i], 3, payload, to_ack));
    to_ack.Clear();
    take_written();
    sim.AdvanceBy(how.spacing);
    feed.most_probe_timeouts =
        std::max(feed.most_probe_timeouts, server->retransmission_manager().consecutive_pto_count());
    if (i % 1000 == 999) {
      feed.most_heap = std::max(feed.most_heap, gained());
      feed.most_records = std::max(feed.most_records, server->outgoing_stream().records().size());
    }
  }
  sim.AdvanceBy(how.idle);
  feed.heap_after_idle = gained();
  server->Release();
  return feed;
}

// Two connections joined by a simulated network on virtual time: a client at 10.0.0.1:5000 and a
// server at 10.0.0.2:6000, each with its own test session. An `aead` of 0 leaves them unencrypted; a non-zero
// `client_max_packets` limits what the client's AES-GCM key may seal.
class SimConnectionPair {
 public:
  explicit SimConnectionPair(bool connection_id = false, bool stats = true, const KutConfig* config = nullptr,
                             uint32_t aead = 0, uint64_t client_max_packets = 0)
      : platform_(&sim_), network_(&sim_, 7) {
    client_endpoint_ = network_.AddEndpoint("10.0.0.1", 5000);
    server_endpoint_ = network_.AddEndpoint("10.0.0.2", 6000);
    client_endpoint_->RegisterEventCallback(&client_router_);
    server_endpoint_->RegisterEventCallback(&server_router_);
    client_ = Make(kClient, 100, 200, client_endpoint_, server_endpoint_, &client_session_, connection_id, stats,
                   config, aead, client_max_packets);
    server_ = Make(kServer, 200, 100, server_endpoint_, client_endpoint_, &server_session_, connection_id, stats,
                   config, aead, 0);
    client_router_.set_connection(client_);
    server_router_.set_connection(server_);
  }
  ~SimConnectionPair() {
    client_router_.set_connection(nullptr);
    server_router_.set_connection(nullptr);
    client_->Release();
    server_->Release();
  }

  testing::SimScheduler& sim() { return sim_; }
  testing::SimNetwork& network() { return network_; }
  Connection* client() { return client_; }
  Connection* server() { return server_; }
  testing::TestSession& client_session() { return client_session_; }
  testing::TestSession& server_session() { return server_session_; }
  testing::SimNetwork::Endpoint* client_endpoint() { return client_endpoint_; }
  testing::SimNetwork::Endpoint* server_endpoint() { return server_endpoint_; }
  testing::ConnectionRouter& server_router() { return server_router_; }

 private:
  Connection* Make(Perspective perspective, uint32_t self, uint32_t peer, testing::SimNetwork::Endpoint* local,
                   testing::SimNetwork::Endpoint* remote, testing::TestSession* session, bool connection_id,
                   bool stats, const KutConfig* config, uint32_t aead, uint64_t max_packets) {
    Connection::InitialInfo info;
    info.self_initial_packet_number = self;
    info.peer_initial_packet_number = peer;
    info.initial_rtt = Time::Delta::Zero();
    if (connection_id) info.connection_id = uint64_t{42};
    info.perspective = perspective;
    info.keep_statistics = stats;
    auto writer = std::make_unique<testing::NetworkPacketWriter>(local, local->address(), remote->address());
    Connection* connection = Connection::Create(&platform_, info, std::move(writer),
                                                aead != 0 ? DerivedCrypters(perspective, aead, max_packets) : nullptr,
                                                session, session, config);
    session->Attach(connection);
    return connection;
  }

  testing::SimScheduler sim_{Time::FromMilliseconds(1000)};
  testing::SimPlatform platform_;
  testing::SimNetwork network_;
  testing::SimNetwork::Endpoint* client_endpoint_;
  testing::SimNetwork::Endpoint* server_endpoint_;
  testing::ConnectionRouter client_router_;
  testing::ConnectionRouter server_router_;
  testing::TestSession client_session_;
  testing::TestSession server_session_;
  Connection* client_;
  Connection* server_;
};

// One connection on a UDP socket of the test's loop, talking to a peer at `peer_port`.
class UdpEndpoint {
 public:
  explicit UdpEndpoint(testing::TestPlatform* platform) : platform_(platform), network_(platform) {
    network_.RegisterEventCallback(&router_);
  }
  ~UdpEndpoint() {
    router_.set_connection(nullptr);
    if (connection_ != nullptr) connection_->Release();
  }
  // Creates the connection once the peer's port is known; an `aead` of 0 leaves it unencrypted.
  void Open(Perspective perspective, uint32_t self, uint32_t peer, uint16_t peer_port, bool connection_id = false,
            const KutConfig* config = nullptr, uint32_t aead = 0) {
    Connection::InitialInfo info;
    info.self_initial_packet_number = self;
    info.peer_initial_packet_number = peer;
    if (connection_id) info.connection_id = uint64_t{7};
    info.perspective = perspective;
    info.keep_statistics = true;
    auto writer = std::make_unique<testing::NetworkPacketWriter>(&network_, network_.address(),
                                                                 testing::UdpNetwork::Loopback(peer_port));
    connection_ = Connection::Create(platform_, info, std::move(writer),
                                     aead != 0 ? DerivedCrypters(perspective, aead) : nullptr, &session_, &session_,
                                     config);
    session_.Attach(connection_);
    router_.set_connection(connection_);
  }

  testing::UdpNetwork& network() { return network_; }
  Connection* connection() { return connection_; }
  testing::TestSession& session() { return session_; }
  testing::ConnectionRouter& router() { return router_; }

 private:
  testing::TestPlatform* platform_;
  testing::UdpNetwork network_;
  testing::ConnectionRouter router_;
  testing::TestSession session_;
  Connection* connection_ = nullptr;
};

}  // namespace kelto::kut
