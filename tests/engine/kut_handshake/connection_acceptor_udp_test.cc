/*
 * Runs connection acceptors over loopback UDP sockets and judges them by the datagrams they
 * exchange and the events they report. In the first test two acceptors talk through a relay that
 * records the traffic, so hellos, numbering and encryption can be read off the wire. In the second
 * a raw peer sends hand-built datagrams to a server and counts the resets that come back.
 * AcceptedConnections takes the callbacks in both. A step sends, runs the platform until a
 * condition holds, and then looks at the result.
 */
#include "engine/kut/network/handshake/connection_acceptor_impl.h"

#include <gtest/gtest.h>

#include "engine/kut/network/connection.h"
#include "engine/kut/network/handshake/handshake_tags.h"
#include "testing/engine/kut/test_platform.h"
#include "testing/engine/kut/test_session.h"
#include "testing/engine/lossy_relay.h"
#include "testing/engine/raw_udp_peer.h"
#include "tests/engine/kut_handshake/dangling_test_support.h"

namespace kelto::kut {
namespace {

using testing::Bytes;
using testing::LossyRelay;
using testing::RawPeer;
using testing::TestPlatform;
using testing::UdpNetwork;

// Owns the accepted connections until the test clears them, and keeps the error types in the order
// they arrive.
class AcceptedConnections : public ConnectionBuilderEvent {
 public:
  void OnConnectionAccepted(ConnectionInterfacePtr connection, const std::vector<uint8_t>&) override {
    connections.push_back(std::move(connection));
  }
  void OnHandshakeError(const NetworkAddress&, ErrorEventType type, uint64_t) override { errors.push_back(type); }
  // Indexes without a check, so it may be called only after a connection has arrived.
  Connection* first() { return static_cast<Connection*>(connections[0].get()); }
  std::vector<ConnectionInterfacePtr> connections;
  std::vector<ErrorEventType> errors;
};

InitialPacket ParseInitial(const std::string& bytes) {
  memory::MemSliceSpan span(bytes.data(), bytes.size());
  InitialPacket packet;
  EXPECT_TRUE(packet.SerializeFrom(span.ToSingleBlock()[0]));
  return packet;
}

// The first four bytes load as a little-endian word with the flags in the low byte and the 24-bit
// packet number above them: 01 01 00 00 gives 0x101, and the shift leaves 1. The input must hold
// at least four bytes.
uint32_t DataPacketNumber(const std::string& bytes) {
  uint32_t header = 0;
  memcpy(&header, bytes.data(), 4);
  return header >> 8;
}

TEST(ConnectionAcceptorUdpTest, DefaultHandshakeThroughTheRelayGivesEncryptedConnectionsBothWays) {
  TestPlatform platform;
  UdpNetwork client_network(&platform), server_network(&platform);
  LossyRelay relay(server_network.port(), LossyRelay::Options());
  ASSERT_TRUE(relay.Start());
  const KutConfig config = testing::Encrypted();
  AcceptedConnections client_event, server_event;
  ConnectionAcceptorImpl client(&platform, &client_network, &client_event, &config, nullptr, nullptr, nullptr);
  ConnectionAcceptorImpl server(&platform, &server_network, &server_event, &config, nullptr, nullptr, nullptr);
  // Dials the relay's port and not the server's, which puts the traffic of both directions on
  // record.
  ASSERT_TRUE(client.Connect(UdpNetwork::Loopback(relay.port()), ConnectParams()));
  ASSERT_TRUE(platform.RunUntil(
      [&] { return !client_event.connections.empty() && !server_event.connections.empty(); }, 5000));
  EXPECT_EQ(kClient, client_event.first()->perspective());
  EXPECT_EQ(kServer, server_event.first()->perspective());

  // The hello went out three times, byte for byte, with the default crypto choice and no early data.
  std::vector<LossyRelay::Record> up = relay.records(LossyRelay::Direction::kClientToServer);
  ASSERT_GE(up.size(), 4u);
  EXPECT_EQ(up[0].bytes, up[1].bytes);
  EXPECT_EQ(up[0].bytes, up[2].bytes);
  InitialPacket hello = ParseInitial(up[0].bytes);
  EXPECT_EQ(kSyn | kHasTags, hello.flags());
  strings::StringPiece block_bytes, aead, kex;
  ASSERT_TRUE(hello.get_tag(kCPTO, &block_bytes));
  KutTagValueMap block;
  ASSERT_TRUE(block.SerializeFrom(block_bytes));
  ASSERT_TRUE(block.get_tag(kAEAD, &aead));
  ASSERT_TRUE(block.get_tag(kKEXS, &kex));
  EXPECT_EQ("AESG", aead.as_string());  // 41 45 53 47
  EXPECT_EQ("P256", kex.as_string());
  EXPECT_EQ(1u, hello.tags().count(kNELD));
  std::vector<LossyRelay::Record> down = relay.records(LossyRelay::Direction::kServerToClient);
  ASSERT_FALSE(down.empty());
  InitialPacket server_hello = ParseInitial(down[0].bytes);
  EXPECT_EQ(kSyn | kAck, server_hello.flags() & (kSyn | kAck | kRst));
  EXPECT_EQ(hello.packet_number(), server_hello.acked());

  // 64 KiB each way; data packets continue each side's numbering after its hello and never show the payload.
  testing::TestSession client_session, server_session;
  client_session.Attach(client_event.first());
  server_session.Attach(server_event.first());
  client_event.first()->RegisterVisitor(&client_session);
  server_event.first()->RegisterVisitor(&server_session);
  client_session.Queue(64, 1024);
  server_session.Queue(64, 1024);
  client_session.SendPending();
  server_session.SendPending();
  ASSERT_TRUE(platform.RunUntil(
      [&] { return server_session.received.size() == 64 && client_session.received.size() == 64; }, 5000));
  // Ciphertext would match 64 given bytes by chance practically never, so a hit means that payload
  // went out in clear.
  const std::string clear_run(64, 'k');
  uint32_t first_up = 0, first_down = 0;
  for (const LossyRelay::Record& record : relay.records()) {
    EXPECT_EQ(std::string::npos, record.bytes.find(clear_run));
    // The low bit of the first byte marks a data packet. The empty check comes first because an
    // empty record has no byte 0.
    if (record.bytes.empty() || (record.bytes[0] & 0x01) == 0) continue;
    uint32_t& first = record.direction == LossyRelay::Direction::kClientToServer ? first_up : first_down;
    if (first == 0) first = DataPacketNumber(record.bytes);
  }
  EXPECT_EQ((hello.packet_number() + 1) & 0xFFFFFF, first_up);
  EXPECT_EQ((server_hello.packet_number() + 1) & 0xFFFFFF, first_down);
  EXPECT_TRUE(client_event.errors.empty());
  EXPECT_TRUE(server_event.errors.empty());
  // Released while the sessions and acceptors still exist. Left to the end of the scope, the
  // connections would outlive both, since the event objects were declared earlier.
  client_event.connections.clear();
  server_event.connections.clear();
}

TEST(ConnectionAcceptorUdpTest, EveryRefusalOfARawPeerGetsAtMostOneResetAndCountsOneError) {
  auto hello = [](uint32_t number, uint16_t flags) {
    InitialPacket packet(number, 0, 0);
    packet.set_flags(flags);
    return packet;
  };
  InitialPacket unreadable_block = hello(0x10, kSyn);
  unreadable_block.set_tag(kCPTO, std::string("abc"));
  InitialPacket proof_demand = hello(0x11, kSyn);
  proof_demand.set_tag(kPDMD, std::string());
  proof_demand.set_tag(kSNI, std::string("localhost"));
  InitialPacket wrong_number = hello(0x13, kAck);
  // Carries the hello's own number 0x14, so the acknowledged number is the one thing wrong with
  // it. By contrast wrong_number is 0x13 after hello 0x12.
  InitialPacket outside_ack(0x14, 0, 0x777777);
  outside_ack.set_flags(kAck);
  InitialPacket versioned(0x15, 1, 0);
  versioned.set_flags(kSyn);
  struct Case {
    const char* name;
    bool mandatory;
    std::vector<std::string> datagrams;
    size_t resets;
    Optional<ErrorEventType> error;  // none: refused by shape, which counts nothing
  };
  // The raw data packets differ in one bit of the first byte: 0x01 is a plain data packet and 0x09
  // adds the handshake flag 0x08. Their length is given because the literals contain zero bytes,
  // at which a string built from a plain pointer would end.
  const Case cases[] = {
      {"unreadable crypto block", false, {Bytes(unreadable_block)}, 1, kInvalidCryptoHandshake},
      {"no crypto block while mandatory", true, {Bytes(hello(0x12, kSyn))}, 1, kInvalidHandshake},
      {"proof demand without proof source", false, {Bytes(proof_demand)}, 1, kInvalidProofDemand},
      {"response to another hello", false, {Bytes(hello(0x12, kSyn)), Bytes(wrong_number)}, 1, kInvalidHandshake},
      {"response acknowledging no server hello", false, {Bytes(hello(0x14, kSyn)), Bytes(outside_ack)}, 1,
       kInvalidHandshake},
      {"data packet without handshake flag", false, {std::string("\x01\x01\x00\x00\x00\x00\x00\x00", 8)}, 1,
       kInvalidDataPacket},
      {"data packet with handshake flag", false, {std::string("\x09\x01\x00\x00\x00\x00\x00\x00", 8)}, 0,
       kDropDataPacket},
      {"version 1", false, {Bytes(versioned)}, 0, kUnsupportedInitialPacket},
      {"flags of 64", false, {Bytes(hello(0x16, kSyn | 0x40))}, 0, kUnsupportedInitialPacket},
      {"trailing byte", false, {Bytes(hello(0x17, kSyn)) + "x"}, 0, kFailToParseInitialPacket},
      {"13 bytes with connection id 0", false, {std::string("\x02", 1) + std::string(12, '\0')}, 0,
       kFailToParseNetworkPacket},
      {"syn and ack first", false, {Bytes(hello(0x18, kSyn | kAck))}, 1, Optional<ErrorEventType>()},
  };
  for (const Case& c : cases) {
    KutConfig config = testing::Encrypted();
    config.crypto_config->mandatory = c.mandatory;
    TestPlatform platform;
    UdpNetwork network(&platform);
    AcceptedConnections event;
    ConnectionAcceptorImpl server(&platform, &network, &event, &config, nullptr, nullptr, nullptr);
    RawPeer peer;
    // Sums over the error types, so an error of an unexpected type is noticed too.
    auto errors = [&] {
      uint32_t total = 0;
      for (int type = 0; type < kErrorEventTypeCount; ++type) total += server.error_count(ErrorEventType(type));
      return total;
    };
    // Every datagram is answered or counted; a second reset would already wait at the peer by then.
    for (const std::string& datagram : c.datagrams) {
      // Taken before sending, so that the wait ends on a change that follows this datagram. A
      // response goes out only after its hello has been answered.
      size_t replies = peer.received().size();
      uint32_t counted = errors();
      ASSERT_TRUE(peer.SendTo(network.port(), datagram));
      ASSERT_TRUE(platform.RunUntil(
          [&] {
            peer.Drain();
            return peer.received().size() > replies || errors() > counted;
          },
          2000))
          << c.name;
    }
    // The wait may have ended on the error count while the reset was still on its way to the peer.
    peer.Drain();
    size_t resets = 0;
    for (const RawPeer::Datagram& reply : peer.received()) {
      InitialPacket packet;
      memory::MemSliceSpan span(reply.bytes.data(), reply.bytes.size());
      // SerializeFrom parses the reply here. A server hello, as hello 0x12 gets before its wrong
      // response, parses too but lacks kRst and is not counted.
      if (packet.SerializeFrom(span.ToSingleBlock()[0]) && (packet.flags() & kRst) != 0) ++resets;
    }
    EXPECT_EQ(c.resets, resets) << c.name;
    EXPECT_EQ(c.error ? 1u : 0u, errors()) << c.name;
    if (c.error) {
      EXPECT_EQ(1u, server.error_count(*c.error)) << c.name;
    }
  }
}

}  // namespace
}  // namespace kelto::kut
