#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine/kut/network/connection.h"
#include "engine/kut/stream/reliable_stream.h"
#include "testing/engine/kut/test_platform.h"
#include "testing/engine/lossy_relay.h"
#include "testing/engine/raw_udp_peer.h"
#include "tests/engine/kut_stream/session_test_support.h"

namespace kelto::kut {
namespace {

using testing::LossyRelay;
using testing::RawPeer;
using testing::TestPlatform;
using testing::UdpNetwork;

// Keeps every reliable stream the peer opens.
class StreamKeeper : public RecordingSessionVisitor {
 public:
  void OnIncomingStreamCreated(StreamInterface* stream) override {
    RecordingSessionVisitor::OnIncomingStreamCreated(stream);
    if (auto* reliable = dynamic_cast<ReliableStream*>(stream)) streams[stream->stream_id()] = reliable;
  }
  std::map<uint16_t, ReliableStream*> streams;
};

// A reliable payload as a peer's frame carries it: sequence number, one-byte
// offset, data.
std::string Payload(uint16_t seq, uint8_t offset, const std::string& data) {
  return std::string(reinterpret_cast<const char*>(&seq), 2) + std::string(1, static_cast<char>(offset)) + data;
}

// An unencrypted data packet holding one stream frame; `open` adds the header
// block of a stream of `type`.
std::string Packet(uint32_t pn, uint16_t stream, const std::string& payload, bool open,
                   uint16_t type = DefaultStreamFactory::kReliable) {
  StreamFrame frame(stream, 0);
  if (open) {
    Options options;
    options.SetOption(kOptionStreamType, type);
    frame.set_opt(options.SerializeTo());
  }
  frame.set_payload(Bytes(payload));
  std::string out;
  uint32_t header = (pn << 8) | 0x01, fixed = 1u << 24;
  out.append(reinterpret_cast<const char*>(&header), 4);
  out.append(reinterpret_cast<const char*>(&fixed), 4);
  uint8_t bytes[2048];
  DataWriter writer(sizeof bytes, bytes);
  if (!frame.SerializeTo(&writer)) return "";
  return out + std::string(reinterpret_cast<const char*>(bytes), writer.length());
}

// `packet` grown to `datagram_bytes` by a padding frame after its stream frame.
std::string Padded(std::string packet, size_t datagram_bytes) {
  StreamFrame padding(Connection::kPaddingStreamId, 0);
  padding.set_payload(Bytes(std::string(datagram_bytes - packet.size() - padding.SerializedHeaderSize(), '\0')));
  uint8_t bytes[2048];
  DataWriter writer(sizeof bytes, bytes);
  if (!padding.SerializeTo(&writer)) return "";
  return packet + std::string(reinterpret_cast<const char*>(bytes), writer.length());
}

// A server session on a UDP socket of the test's loop; a raw peer reaches it
// through the in-process relay and sends crafted packets.
class HostileReliablePeerTest : public ::testing::Test {
 protected:
  HostileReliablePeerTest() : network_(&platform_), relay_(network_.port(), LossyRelay::Options()) {
    network_.RegisterEventCallback(&router_);
  }
  ~HostileReliablePeerTest() override {
    session_.reset();
    router_.set_connection(nullptr);
    if (connection_ != nullptr) connection_->Release();
  }
  void SetUp() override {
    ASSERT_TRUE(peer_.ok());
    ASSERT_TRUE(relay_.Start());
    Connection::InitialInfo info;
    info.self_initial_packet_number = 500;
    info.peer_initial_packet_number = 200;
    info.perspective = kServer;
    info.keep_statistics = true;
    // The raw peer never acknowledges; a loaded machine must not let the probe or remote timeouts end the
    // connection before the flood is judged.
    config_.max_pto_count = 60000;
    config_.remote_timeout = Time::Delta::FromSeconds(3600);
    auto writer = std::make_unique<testing::NetworkPacketWriter>(&network_, network_.address(),
                                                                 UdpNetwork::Loopback(relay_.server_facing_port()));
    connection_ = Connection::Create(&platform_, info, std::move(writer), nullptr, nullptr, nullptr, &config_);
    // One reference for the session, one kept here so the router never outlives
    // it.
    connection_->AddRef();
    router_.set_connection(connection_);
    session_ = SessionInterface::Create(ConnectionInterfacePtr(connection_), &factory_, &visitor_, &platform_, config_,
                                        nullptr);
  }

  // Sends the packets from the raw peer and runs the loop until the connection
  // has judged all of them.
  void Send(const std::vector<std::string>& packets) {
    size_t before = router_.accepted() + router_.refused();
    for (const std::string& packet : packets) ASSERT_TRUE(peer_.SendTo(relay_.port(), packet));
    ASSERT_TRUE(
        platform_.RunUntil([&] { return router_.accepted() + router_.refused() >= before + packets.size(); }, 10000))
        << router_.accepted() + router_.refused() - before << " of " << packets.size();
    EXPECT_EQ(before + packets.size(), router_.accepted());
  }

  KutConfig config_;
  TestPlatform platform_;
  UdpNetwork network_;
  testing::ConnectionRouter router_;
  LossyRelay relay_;
  RawPeer peer_;
  DefaultStreamFactory factory_{nullptr};
  StreamKeeper visitor_;
  Connection* connection_ = nullptr;
  SessionInterfacePtr session_;
};

TEST_F(HostileReliablePeerTest, AFalseOffsetFloodEndsTheStreamAtTheFlowControlAllowance) {
  // Payload 0 never comes, so everything waits; every frame claims offset 0, so the offset check never fires.
  // The allowance is the initial window and the window limit: 32768 + 16777216 bytes, room for 8404 frames of 2000.
  const std::string data(2000, 'f');
  std::vector<std::string> packets;
  uint32_t pn = 200;
  for (uint16_t seq = 1; seq <= 8404; ++seq) packets.push_back(Packet(pn++, 2, Payload(seq, 0, data), seq == 1));
  for (size_t first = 0; first < packets.size(); first += 200) {
    Send(std::vector<std::string>(packets.begin() + first, packets.begin() + std::min(first + 200, packets.size())));
  }
  ASSERT_EQ(1u, visitor_.streams.size());
  EXPECT_EQ(8404u * 2000, visitor_.streams[2]->held_bytes());
  EXPECT_EQ((std::vector<std::string>{"incoming 2 type 2 meta "}), visitor_.events);

  Send({Packet(pn++, 2, Payload(8405, 0, data), false)});
  EXPECT_EQ(
      (std::vector<std::string>{"incoming 2 type 2 meta ", "incoming closed 2 3 data beyond the flow control limit"}),
      visitor_.events);
  EXPECT_TRUE(visitor_.received.empty());
}

TEST_F(HostileReliablePeerTest, FramesFarAheadOnManyNewStreamsHoldOnlyTheirBytes) {
  // Each datagram opens a stream whose only frame is 30000 ahead of the next expected one.
  std::vector<std::string> packets;
  uint64_t sent = 0;
  uint32_t pn = 200;
  for (uint16_t k = 0; k < 400; ++k) {
    std::string data = "far" + std::to_string(k);
    sent += data.size();
    packets.push_back(Packet(pn++, static_cast<uint16_t>(2 + 2 * k), Payload(30000, 0, data), true));
  }
  for (size_t first = 0; first < packets.size(); first += 100) {
    Send(std::vector<std::string>(packets.begin() + first, packets.begin() + first + 100));
  }
  ASSERT_EQ(400u, visitor_.streams.size());
  uint64_t held = 0;
  for (const auto& [id, stream] : visitor_.streams) {
    EXPECT_LE(stream->receive_slot_capacity() * sizeof(memory::MemSlice), 16384u) << id;
    EXPECT_EQ(1u, stream->far_frame_count()) << id;
    EXPECT_EQ(3u + std::to_string((id - 2) / 2).size(), stream->held_bytes()) << id;
    held += stream->held_bytes();
  }
  EXPECT_EQ(sent, held);
  EXPECT_LT(held, 32768u);
  EXPECT_TRUE(visitor_.received.empty());
}

// A flood from one raw peer that a session must cut off at one of its bounds. The server session holds the
// defaults unless a case sets a smaller bound, so that the flood stays short.
struct SessionBoundCase {
  const char* name;
  Optional<uint64_t> max_held_bytes;
  Optional<uint32_t> max_incoming_streams;
  // The i-th datagram of the flood with packet number pn, or empty past its end.
  std::function<std::string(uint32_t pn, uint32_t i)> datagram;
  ErrorCode code;
  std::string reason;
};

void PrintTo(const SessionBoundCase& c, std::ostream* out) { *out << c.name; }

class SessionBoundTest : public HostileReliablePeerTest, public ::testing::WithParamInterface<SessionBoundCase> {
 protected:
  void SetUp() override {
    config_.max_held_bytes = GetParam().max_held_bytes;
    config_.max_incoming_streams = GetParam().max_incoming_streams;
    HostileReliablePeerTest::SetUp();
  }
  Session* session() { return static_cast<Session*>(session_.get()); }
  bool Closed() const { return !visitor_.events.empty() && visitor_.events.back().rfind("session closed", 0) == 0; }
};

TEST_P(SessionBoundTest, AFloodPastASessionBoundClosesTheSessionAndHoldsNoMore) {
  const SessionBoundCase& c = GetParam();
  const uint64_t bound = session()->max_held_bytes();
  uint64_t peak = 0;
  uint32_t pn = 200, i = 0;
  size_t judged = 0;
  bool more = true;
  while (more && !Closed()) {
    std::vector<std::string> batch;
    for (; batch.size() < 200; ++i) {
      std::string datagram = c.datagram(pn, i);
      if (datagram.empty()) {
        more = false;
        break;
      }
      batch.push_back(std::move(datagram));
      ++pn;
    }
    for (const std::string& datagram : batch) ASSERT_TRUE(peer_.SendTo(relay_.port(), datagram));
    judged += batch.size();
    ASSERT_TRUE(platform_.RunUntil([&] { return router_.accepted() + router_.refused() >= judged; }, 10000))
        << router_.accepted() + router_.refused() << " of " << judged;
    peak = std::max(peak, session()->held_bytes());
    ASSERT_LE(session()->held_bytes(), bound);
    ASSERT_LE(session()->incoming_count(), session()->max_incoming_streams());
  }
  ASSERT_TRUE(Closed()) << i << " datagrams, held " << session()->held_bytes();
  EXPECT_EQ("session closed 1 " + std::to_string(c.code) + " " + c.reason, visitor_.events.back());
  EXPECT_LE(peak, bound);
  EXPECT_EQ(0u, session()->held_bytes());
  EXPECT_EQ(0u, session()->incoming_count());
  EXPECT_EQ(0u, session()->closing_incoming_count());
}

constexpr uint64_t kSmallBound = 1 << 20;

INSTANTIATE_TEST_SUITE_P(
    HostilePeers, SessionBoundTest,
    ::testing::Values(
        // One-byte payloads far ahead on 8 streams (payload 0 and 1 never come), each in a datagram padded to 1350
        // bytes: charged their own copy, about 100 bytes each, not the payload byte alone.
        SessionBoundCase{"TinyPayloadsInPaddedDatagrams", kSmallBound, {},
                         [](uint32_t pn, uint32_t i) {
                           const uint16_t stream = static_cast<uint16_t>(2 + 2 * (i % 8));
                           const uint32_t seq = 2 + i / 8;
                           if (seq > 32768) return std::string();
                           return Padded(Packet(pn, stream, Payload(static_cast<uint16_t>(seq), 0, "t"), i < 8), 1350);
                         },
                         kFlowControlSentTooMuchData, "received data beyond the held bytes bound"},
        // 2000-byte payloads all claiming offset 0 on 16 streams (payload 0 never comes): each stream stays far
        // under its own flow-control allowance.
        SessionBoundCase{"FalseOffsetsOnSixteenStreams", kSmallBound, {},
                         [](uint32_t pn, uint32_t i) {
                           const uint16_t stream = static_cast<uint16_t>(2 + 2 * (i % 16));
                           const uint32_t seq = 1 + i / 16;
                           if (seq > 400) return std::string();
                           return Packet(pn, stream, Payload(static_cast<uint16_t>(seq), 0, std::string(2000, 'f')),
                                         i < 16);
                         },
                         kFlowControlSentTooMuchData, "received data beyond the held bytes bound"},
        // Each datagram carries the one repair symbol of a new group (k = 255, m = 255, a one-byte symbol) on a
        // reliable coded stream: no group ever decodes, so every one stays open.
        SessionBoundCase{"LoneRepairsOfNewGroupsOnAReliableCodedStream", kSmallBound, {},
                         [](uint32_t pn, uint32_t i) {
                           if (i >= 4000) return std::string();
                           return Packet(pn, 2, CodedHeader(1, 255, 255, 509, static_cast<uint16_t>(i)) + "r",
                                         i == 0, DefaultStreamFactory::kReliableCoded);
                         },
                         kFlowControlSentTooMuchData, "received data beyond the held bytes bound"},
        // The same on eight unreliable coded streams.
        SessionBoundCase{"LoneRepairsOfNewGroupsOnEightUnreliableCodedStreams", kSmallBound, {},
                         [](uint32_t pn, uint32_t i) {
                           if (i >= 4000) return std::string();
                           return Packet(pn, static_cast<uint16_t>(2 + 2 * (i % 8)),
                                         CodedHeader(1, 255, 255, 509, static_cast<uint16_t>(i / 8)) + "r", i < 8,
                                         DefaultStreamFactory::kUnreliableCoded);
                         },
                         kFlowControlSentTooMuchData, "received data beyond the held bytes bound"},
        // Every peer stream id a server session can take, each opened by one frame, at the default limit.
        SessionBoundCase{"EveryIncomingStreamIdOpened", {}, {},
                         [](uint32_t pn, uint32_t i) {
                           if (i >= 32767) return std::string();
                           return Packet(pn, static_cast<uint16_t>(2 + 2 * i), Payload(0, 0, "o"), true);
                         },
                         kIllegalOperation,
                         "incoming stream " + std::to_string(2 + 2 * Session::kDefaultMaxIncomingStreams) +
                             " is beyond the limit of " + std::to_string(Session::kDefaultMaxIncomingStreams) +
                             " streams"}),
    [](const ::testing::TestParamInfo<SessionBoundCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelto::kut
