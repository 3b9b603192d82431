/*
 * Drives a connection through real UDP sockets, first with hand-built datagrams and then as a
 * client and server pair talking through a relay. The receive tests share a fixture in which a raw
 * peer sends bytes to one server endpoint and waits for the router's accepted or refused count to
 * move, so each datagram is judged before its checks run. The relay tests create the server first,
 * point the relay at its port, start it, and then open each end toward the relay's port on its own
 * side. From there the platform loop runs until a condition holds, and the tests read sessions,
 * connection counters, captured log lines and the relay's own records.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "engine/kut/network/connection.h"
#include "testing/engine/kut/test_platform.h"
#include "testing/engine/kut/test_session.h"
#include "testing/engine/lossy_relay.h"
#include "testing/engine/raw_udp_peer.h"
#include "tests/engine/kut_core/connection_test_support.h"

namespace kelto::kut {
namespace {

using testing::LossyRelay;
using testing::RawPeer;
using testing::TestPlatform;
using testing::UdpNetwork;

class ReceivePathTest : public ::testing::Test {
 protected:
  // The tests give their first incoming packet the number 200, the second of the two numbers
  // passed here. In the relay tests the two numbers are swapped between the ends (200, 100 for the
  // server and 100, 200 for the client).
  ReceivePathTest() : endpoint_(&platform_) { endpoint_.Open(kServer, 500, 200, peer_.port()); }

  // Sends the bytes from the raw peer and runs the loop until the connection has judged them.
  void Deliver(const std::string& bytes) {
    // The sum of both counters is taken before sending, so the wait ends on either verdict and
    // cannot be satisfied by an earlier datagram. The asserts leave just this helper when they
    // fail, and the calling test carries on.
    size_t before = endpoint_.router().accepted() + endpoint_.router().refused();
    ASSERT_TRUE(peer_.SendTo(endpoint_.network().port(), bytes));
    ASSERT_TRUE(platform_.RunUntil(
        [&] { return endpoint_.router().accepted() + endpoint_.router().refused() > before; }, 2000));
  }

  LogCapture log_;
  // Declared ahead of endpoint_, which takes its address. Members are destroyed in reverse order,
  // so the platform outlives the endpoint.
  TestPlatform platform_;
  RawPeer peer_;
  UdpEndpoint endpoint_;
};

// Two refusals that differ in the log: three bytes are too few for a data packet and get a discard
// line with their hex, while four bytes with bit 0 clear go without any line. Both still count as
// received datagrams.
TEST_F(ReceivePathTest, ShortAndNonDataDatagramsAreDropped) {
  Deliver(std::string("\x01\x02\x03", 3));
  EXPECT_EQ(endpoint_.router().refused(), 1u);
  EXPECT_TRUE(log_.Contains("discard packet: buffer to small for data packet, raw buffer: 010203"));
  size_t lines = log_.lines.size();
  // The explicit length matters, because a string built from the literal alone would stop at the
  // first zero byte and send one byte, not four.
  Deliver(std::string("\x02\x00\x00\x00", 4));  // bit 0 clear
  EXPECT_EQ(endpoint_.router().refused(), 2u);
  EXPECT_EQ(log_.lines.size(), lines);
  EXPECT_EQ(endpoint_.connection()->GetStats().datagrams_received, 2u);
}

TEST_F(ReceivePathTest, ADuplicateIsDroppedSilentlyBeforeTheAckCollector) {
  Deliver(StreamPacket(200, 3, "abcd"));
  EXPECT_EQ(endpoint_.router().accepted(), 1u);
  ASSERT_EQ(endpoint_.session().received_payloads, std::vector<std::string>{"abcd"});
  // Held as a reference across the second delivery, so the later checks read the live counters:
  // datagrams go from 1 to 2 while processed packets stay at 1.
  const ConnectionStats& stats = endpoint_.connection()->GetStats();
  ASSERT_EQ(stats.packets_processed, 1u);
  size_t lines = log_.lines.size();
  Deliver(StreamPacket(200, 3, "abcd"));
  EXPECT_EQ(endpoint_.router().refused(), 1u);
  EXPECT_EQ(endpoint_.session().received_payloads.size(), 1u);
  // Counted as a datagram, never processed as a packet, so the ack collector never hears of it.
  EXPECT_EQ(stats.datagrams_received, 2u);
  EXPECT_EQ(stats.packets_processed, 1u);
  // No discard line for it. The loop runs on real time, so a line about its own timing (an ack
  // sent late on a loaded machine) may come meanwhile.
  for (size_t i = lines; i < log_.lines.size(); ++i) {
    EXPECT_EQ(log_.lines[i].find("discard packet"), std::string::npos) << log_.lines[i];
  }
}

// The limit is inclusive and measured from packet 200: 1000201 is 1000001 ahead and refused,
// 1000200 is exactly a million ahead and accepted. The refused number comes first, which also
// shows that it does not spoil the acceptance of the next one.
TEST_F(ReceivePathTest, NumbersMoreThanAMillionAheadAreInsane) {
  Deliver(StreamPacket(200, 3, "a"));
  Deliver(StreamPacket(200 + 1000001, 3, "b"));
  EXPECT_EQ(endpoint_.router().refused(), 1u);
  EXPECT_TRUE(log_.Contains("discard packet: insane packet number received: 1000201"));
  Deliver(StreamPacket(200 + 1000000, 3, "c"));
  EXPECT_EQ(endpoint_.router().accepted(), 2u);
}

TEST_F(ReceivePathTest, AFastPathFrameClaimingTooMuchIsDroppedWithoutHex) {
  Deliver(StreamPacket(200, 3, "abc", 40));
  EXPECT_EQ(endpoint_.router().refused(), 1u);
  // The size in this line is the 40 passed to StreamPacket. No hex dump follows it, unlike the
  // line for the malformed frames further down, which ends in a raw buffer.
  ASSERT_TRUE(log_.Contains("discard packet: fail to parse data packet, size: 40"));
  EXPECT_FALSE(log_.Contains("raw buffer"));
}

// Three extra bytes follow the frame, yet the session receives "abc" alone and the packet is still
// delivered.
TEST_F(ReceivePathTest, TheFastPathPayloadEndsAtTheFramesLength) {
  Deliver(StreamPacket(200, 3, "abc", 0, "XYZ"));
  EXPECT_EQ(endpoint_.session().received_payloads, std::vector<std::string>{"abc"});
}

// A data packet carrying one frame given as raw bytes (frame header included).
std::string PacketWithFrame(uint32_t pn, const std::string& frame) {
  std::string out;
  // The packet number sits above the low eight bits and bit 0 marks a data packet, so number 200
  // gives 0xC801. Numbers of 2^24 or more would lose their top bits in the shift. Both words are
  // copied in host byte order.
  uint32_t header = (pn << 8) | 0x01, fixed = 1u << 24;
  out.append(reinterpret_cast<const char*>(&header), 4);
  out.append(reinterpret_cast<const char*>(&fixed), 4);
  return out + frame;
}

std::string FrameHeader(uint16_t length, uint8_t type) {
  // Eleven bits of length sit above five bits of type, so a length can reach 2047 and a type 31.
  // The length counts these two header bytes as well: length 4 with type 6 gives 0x0086 and is
  // followed by two body bytes.
  uint16_t header = static_cast<uint16_t>((length << 5) | type);
  return std::string(reinterpret_cast<const char*>(&header), 2);
}

// Every declared length agrees with the bytes supplied (4 is 2 + 2, 7 is 2 + 5, 20 is 2 + 18, 12
// is 2 + 10), so each refusal comes from what the frame holds and not from a frame that is cut
// short.
TEST_F(ReceivePathTest, BadFramesAreDroppedWithTheParseLineAndOnlyTheDatagramCountersMove) {
  struct Case {
    const char* name;
    std::string frame;
  } cases[] = {
      {"frame type 6", FrameHeader(4, 6) + std::string(2, '\0')},
      {"control frame type 4", FrameHeader(7, 5) + std::string("\x04\x01\x00\x03\x00", 5)},
      {"feedback entries beyond the slice", FrameHeader(20, 4) + std::string("\x00\xff\x00\x00\x00\x00\x00\x00"
                                                                             "\x00\x00\x05\x00\xff\xff\x00\x00\x00\x00",
                                                                             18)},
      {"ack ranges beyond its length", FrameHeader(12, 0) + std::string("\x00\x00\x00\x05\x00\x00\x00\x00\x01\x09", 10)},
  };
  // Each case takes a fresh number, 200 to 203, so none can be refused as a duplicate of the one
  // before.
  uint32_t pn = 200;
  for (const Case& c : cases) {
    size_t refused = endpoint_.router().refused();
    std::string bytes = PacketWithFrame(pn++, c.frame);
    Deliver(bytes);
    EXPECT_EQ(endpoint_.router().refused(), refused + 1) << c.name;
    // The log keeps the lines of earlier cases, but the four datagrams are 12, 15, 28 and 20 bytes
    // long, so a line left by one case cannot satisfy the check of another.
    EXPECT_TRUE(log_.Contains("discard packet: fail to parse data packet, size: " + std::to_string(bytes.size()) +
                              ", raw buffer: "))
        << c.name;
  }
  const ConnectionStats& stats = endpoint_.connection()->GetStats();
  EXPECT_EQ(stats.datagrams_received, 4u);
  EXPECT_EQ(stats.packets_processed, 0u);
  EXPECT_TRUE(endpoint_.session().received_payloads.empty());
}

// The ack frame is well formed, so its packet is accepted, but it names numbers around 50 to 60
// while the endpoint was opened with 500 and has sent no data. Nothing may be credited: no acked
// bytes, and the largest acked number stays unset.
TEST_F(ReceivePathTest, AnAckForPacketsNeverSentChangesNothing) {
  PacketNumberQueue packets;
  packets.AddRange(50, 61);
  AckFrame::ReceivedPacketTimes times;
  AckBytes ack;
  ASSERT_TRUE(AckFrame::EarlySerialize(packets, times, 0, 0, 0, &ack));
  Deliver(PacketWithFrame(200, std::string(ack.begin(), ack.end())));
  EXPECT_EQ(endpoint_.router().accepted(), 1u);
  EXPECT_EQ(endpoint_.connection()->GetStats().acked_bytes, 0u);
  EXPECT_FALSE(endpoint_.connection()->outgoing_stream().largest_acked().IsInitialized());
}

// Each non-empty corpus file is sent as one datagram. The order of readdir is unspecified and an
// earlier file can affect the verdict on a later one, so the test checks that every datagram got a
// verdict, not which one.
TEST_F(ReceivePathTest, TheWireFormatFuzzCorpusIsJudgedWithoutHarm) {
  std::string dir = std::string(KELTO_SOURCE_DIR) + "/fuzz/corpus/kut_packet_fuzzer";
  DIR* listing = opendir(dir.c_str());
  ASSERT_NE(listing, nullptr) << dir;
  size_t replayed = 0;
  while (dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + entry->d_name, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    if (bytes.str().empty()) continue;
    Deliver(bytes.str());
    ++replayed;
  }
  closedir(listing);
  // Without this an empty directory would pass, since both sums below would equal zero.
  EXPECT_GT(replayed, 0u);
  EXPECT_EQ(endpoint_.router().accepted() + endpoint_.router().refused(), replayed);
  EXPECT_EQ(endpoint_.connection()->GetStats().datagrams_received, replayed);
}

// The same loss, delay, jitter and reordering in both directions of the relay.
LossyRelay::Options BothWays(double loss, int64_t delay_us, int64_t jitter_us, double reorder, uint64_t seed) {
  LossyRelay::Options options;
  // The loop runs over pointers so that the assignments reach the two profiles inside options;
  // iterating over copies would leave them unchanged.
  for (auto* profile : {&options.up, &options.down}) {
    profile->loss = loss;
    profile->delay_us = delay_us;
    profile->jitter_us = jitter_us;
    profile->reorder = reorder;
  }
  options.seed = seed;
  return options;
}

TEST(ConnectionUdpTest, LossyTransferThroughTheRelayDeliversEveryFrame) {
  TestPlatform platform;
  UdpEndpoint server(&platform);
  UdpEndpoint client(&platform);
  // The relay needs the server's port, so the server exists first. Neither end is given the
  // other's real port, which forces both directions through the relay.
  LossyRelay relay(server.network().port(), BothWays(0.05, 20000, 5000, 0.02, 11));
  ASSERT_TRUE(relay.Start());
  server.Open(kServer, 200, 100, relay.server_facing_port());
  client.Open(kClient, 100, 200, relay.port());
  client.session().set_group(2);  // two frames per packet
  client.session().Queue(2000, 500);
  client.session().SendPending();
  ASSERT_TRUE(platform.RunUntil([&] { return server.session().received.size() == 2000; }, 30000))
      << server.session().received.size();
  // The session counts how often each frame arrived. A frame may arrive twice when the client
  // judged it lost and sent it again, so the surplus over 2000 is bounded by the client's lost
  // frames: with 100 of them, at most 2100 deliveries.
  size_t deliveries = 0;
  for (const auto& entry : server.session().received) deliveries += static_cast<size_t>(entry.second);
  EXPECT_LE(deliveries, 2000 + client.session().lost_frames);
  EXPECT_GT(client.connection()->GetStats().acked_bytes, 0u);
  // The relay holds every datagram at least 15 ms each way. Real sockets and threads give no upper bound: a loaded
  // machine adds its own delay.
  const RttStats& rtt = client.connection()->rtt_stats();
  // The 15 ms is the 20 ms delay less the full 5 ms jitter, and a round trip crosses the relay
  // twice.
  EXPECT_GE(rtt.min_rtt(), Time::Delta::FromMilliseconds(30));
  EXPECT_GE(rtt.smoothed_rtt(), rtt.min_rtt());
  EXPECT_TRUE(client.session().events.empty());
}

TEST(ConnectionUdpTest, TwoConnectionsWithAesGcmKeysCarryFramesBothWaysThatNeverShowInClear) {
  LogCapture log;
  TestPlatform platform;
  UdpEndpoint server(&platform);
  UdpEndpoint client(&platform);
  LossyRelay relay(server.network().port(), BothWays(0.05, 5000, 0, 0, 5));
  ASSERT_TRUE(relay.Start());
  server.Open(kServer, 200, 100, relay.server_facing_port(), false, nullptr, kAESG);
  client.Open(kClient, 100, 200, relay.port(), false, nullptr, kAESG);
  client.session().Queue(300, 500);
  server.session().Queue(300, 500);
  client.session().SendPending();
  server.session().SendPending();
  ASSERT_TRUE(platform.RunUntil(
      [&] { return server.session().received.size() == 300 && client.session().received.size() == 300; }, 20000))
      << server.session().received.size() << " " << client.session().received.size();
  // A run of 64 equal bytes is practically impossible in AES-GCM output, so finding one in a
  // relayed datagram would mean that payload travelled unencrypted.
  const std::string clear_run(64, 'k');
  std::string sealed;
  for (const auto& record : relay.records()) {
    EXPECT_EQ(std::string::npos, record.bytes.find(clear_run));
    // Keeps the first client-to-server datagram as the template for the altered packet below.
    if (sealed.empty() && record.direction == LossyRelay::Direction::kClientToServer) sealed = record.bytes;
  }
  EXPECT_TRUE(client.session().events.empty());
  EXPECT_TRUE(server.session().events.empty());

  // One changed byte of a sealed packet under a fresh number fails to open and is dropped with its line.
  ASSERT_GT(sealed.size(), 20u);
  // The number is written over the first four bytes. 4000 is 3900 above the client's starting 100,
  // far inside the million limit, so the packet is not turned away for its number and gets as far
  // as being opened.
  uint32_t header = (4000u << 8) | 0x01;
  memcpy(&sealed[0], &header, 4);
  sealed[sealed.size() - 1] ^= 0x01;
  size_t refused = server.router().refused();
  RawPeer peer;
  ASSERT_TRUE(peer.SendTo(server.network().port(), sealed));
  ASSERT_TRUE(platform.RunUntil([&] { return server.router().refused() > refused; }, 2000));
  // This line ties the refusal to the parsing step; a refused count alone could also come from a
  // duplicate.
  EXPECT_TRUE(log.Contains("discard packet: fail to parse data packet, size: " + std::to_string(sealed.size())));
  EXPECT_EQ(server.session().received.size(), 300u);
}

TEST(ConnectionUdpTest, ARebindingOfTheClientPortMigratesTheServerAndTheTransferGoesOn) {
  LogCapture log;
  TestPlatform platform;
  UdpEndpoint server(&platform);
  UdpEndpoint client(&platform);
  LossyRelay::Options options;
  options.rebind_at_us = 100000;
  LossyRelay relay(server.network().port(), options);
  ASSERT_TRUE(relay.Start());
  // Saved now because server_facing_port() returns a different port once the relay rebinds, 100 ms
  // in.
  uint16_t first_port = relay.server_facing_port();
  server.Open(kServer, 200, 100, first_port, true);
  client.Open(kClient, 100, 200, relay.port(), true);
  client.session().Queue(10, 200);
  client.session().SendPending();
  ASSERT_TRUE(platform.RunUntil([&] { return server.session().received.size() == 10; }, 2000));
  // Waiting for the new port before queueing more makes sure the second batch reaches the server
  // from there. Those packets are what tell the server that the client's address has changed.
  ASSERT_TRUE(platform.RunUntil([&] { return relay.server_facing_port() != first_port; }, 2000));
  client.session().Queue(10, 200);
  client.session().SendPending();
  ASSERT_TRUE(platform.RunUntil([&] { return server.session().received.size() == 20; }, 3000));
  ASSERT_FALSE(server.session().events.empty());
  EXPECT_EQ(server.session().events[0], "address " + UdpNetwork::Loopback(first_port).ToDebugString() + " -> " +
                                            UdpNetwork::Loopback(relay.server_facing_port()).ToDebugString());
  EXPECT_TRUE(log.Contains("connection migration to "));
  EXPECT_TRUE(log.Contains(", address change type: PORT_CHANGE"));
  EXPECT_EQ(server.connection()->remote(), UdpNetwork::Loopback(relay.server_facing_port()));
  // The server's acks reach the client through the new port.
  EXPECT_TRUE(platform.RunUntil([&] { return client.connection()->outgoing_stream().bytes_in_flight() == 0; }, 3000));
}

TEST(ConnectionUdpTest, MtuProbesClimbToWhatThePathCarries) {
  LogCapture log;
  TestPlatform platform;
  UdpEndpoint server(&platform);
  UdpEndpoint client(&platform);
  LossyRelay::Options options;
  // Narrows the client-to-server direction alone. The first probe aims halfway between 1000 and
  // 1400, and 1200 fits; the next aims halfway between 1200 and 1400, and 1300 does not. Three
  // lost probes of 1300 then end the search at 1200.
  options.up.mtu = 1250;
  LossyRelay relay(server.network().port(), options);
  ASSERT_TRUE(relay.Start());
  server.Open(kServer, 200, 100, relay.server_facing_port());
  KutConfig config;
  config.mtu_discovery_target = 1400u;
  client.Open(kClient, 100, 200, relay.port(), false, &config);
  // Probes go out when the session has nothing more to send: it sends a few frames at a time, and the
  // gaps between probes double (51, 102, 203, 404, ... packets).
  ASSERT_TRUE(platform.RunUntil(
      [&] {
        // The condition also feeds the transfer, because probes fall due by packet number and
        // would stop coming if no packets were sent. Refilling just when the session is idle keeps
        // the queue short.
        if (!client.session().WillingToWrite()) {
          client.session().Queue(20, 50);
          client.session().SendPending();
        }
        return log.Contains("MTU probe finish, MTU: 1200");
      },
      20000));
  EXPECT_EQ(client.connection()->mtu_prober().current_mtu(), 1200u);
  std::vector<size_t> probes;  // sizes of the datagrams above the starting MTU, in order
  size_t large = 0;
  for (const auto& record : relay.records(LossyRelay::Direction::kClientToServer)) {
    // Ordinary packets stay within the starting MTU of 1000, so anything larger is a probe.
    if (record.bytes.size() <= 1000) continue;
    probes.push_back(record.bytes.size());
    if (record.bytes.size() == 1300) {
      ++large;
      EXPECT_EQ(record.fate, testing::Fate::kMtuDrop);
    }
  }
  ASSERT_FALSE(probes.empty());
  EXPECT_EQ(probes.front(), 1200u);
  EXPECT_EQ(probes.back(), 1300u);
  EXPECT_EQ(large, 3u);
  KutConfig capped;
  capped.mtu_discovery_target = 1460u;
  client.connection()->SetFromConfig(capped);
  // A target of 1460 is cut to the 1450 ceiling, also when it is set on a running connection.
  EXPECT_EQ(client.connection()->mtu_prober().final_target(), 1450u);
}

}  // namespace
}  // namespace kelto::kut
