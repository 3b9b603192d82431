#include "testing/engine/lossy_relay.h"

#include <gtest/gtest.h>

#include "testing/engine/raw_udp_peer.h"

namespace kelto::testing {
namespace {

using Direction = LossyRelay::Direction;

TEST(LossyRelayTest, CarriesExactBytesBothWaysAndRecordsThem) {
  RawPeer server, client;
  ASSERT_TRUE(server.ok() && client.ok());
  LossyRelay relay(server.port(), {});
  ASSERT_TRUE(relay.Start());

  ASSERT_TRUE(client.SendTo(relay.port(), std::string("\x01\x00hello", 7)));
  ASSERT_TRUE(server.WaitFor(1, 2000));
  EXPECT_EQ(server.received()[0].bytes, std::string("\x01\x00hello", 7));
  EXPECT_EQ(server.received()[0].from_port, relay.server_facing_port());

  ASSERT_TRUE(server.SendTo(server.received()[0].from_port, std::string("reply")));
  ASSERT_TRUE(client.WaitFor(1, 2000));
  EXPECT_EQ(client.received()[0].bytes, "reply");
  EXPECT_EQ(client.received()[0].from_port, relay.port());

  auto records = relay.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].direction, Direction::kClientToServer);
  EXPECT_EQ(records[0].bytes, std::string("\x01\x00hello", 7));
  EXPECT_EQ(records[0].fate, Fate::kDelivered);
  EXPECT_EQ(records[1].direction, Direction::kServerToClient);
  EXPECT_LE(records[0].arrival_us, records[1].arrival_us);
}

TEST(LossyRelayTest, DropsWhatItsProfileDropsAndRecordsWhy) {
  // Without records the relay keeps no datagram's bytes, yet counts the same.
  for (bool keep_records : {true, false}) {
    SCOPED_TRACE(keep_records ? "with records" : "counts only");
    RawPeer server, client;
    LossyRelay::Options options;
    options.up.mtu = 1250;
    options.up.drop_if = [](const uint8_t* data, size_t size) { return size > 0 && data[0] == 'X'; };
    options.keep_records = keep_records;
    LossyRelay relay(server.port(), options);
    ASSERT_TRUE(relay.Start());

    client.SendTo(relay.port(), std::string(1251, 'a'));
    client.SendTo(relay.port(), std::string("Xdrop"));
    client.SendTo(relay.port(), std::string(1250, 'b'));
    ASSERT_TRUE(server.WaitFor(1, 2000));
    EXPECT_EQ(server.received()[0].bytes, std::string(1250, 'b'));

    auto records = relay.records(Direction::kClientToServer);
    if (keep_records) {
      ASSERT_EQ(records.size(), 3u);
      EXPECT_EQ(records[0].fate, Fate::kMtuDrop);
      EXPECT_EQ(records[0].bytes.size(), 1251u);
      EXPECT_EQ(records[1].fate, Fate::kPredicate);
      EXPECT_EQ(records[2].fate, Fate::kDelivered);
    } else {
      EXPECT_TRUE(relay.records().empty());
    }
    EXPECT_EQ(relay.delivered(Direction::kClientToServer), 1u);
    // Its own drops are counted apart from what the kernel or a full send queue lost.
    EXPECT_EQ(relay.dropped(Direction::kClientToServer), 2u);
    EXPECT_EQ(relay.dropped(Direction::kClientToServer, 1251), 1u);
    EXPECT_EQ(relay.dropped(Direction::kServerToClient), 0u);
    EXPECT_EQ(relay.send_failures(Direction::kClientToServer), 0u);
    EXPECT_EQ(relay.socket_drops(), 0u);
  }
}

TEST(LossyRelayTest, DelaysByItsProfile) {
  RawPeer server, client;
  LossyRelay::Options options;
  options.up.delay_us = 30000;
  LossyRelay relay(server.port(), options);
  ASSERT_TRUE(relay.Start());
  client.SendTo(relay.port(), std::string("late"));
  ASSERT_TRUE(server.WaitFor(1, 2000));
  auto records = relay.records();
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].deliver_at_us.size(), 1u);
  EXPECT_EQ(records[0].deliver_at_us[0], records[0].arrival_us + 30000);
}

TEST(LossyRelayTest, RebindsTheServerFacingPortAtItsTime) {
  RawPeer server, client;
  LossyRelay::Options options;
  options.rebind_at_us = 20000;
  options.down.delay_us = 40000;  // the reply comes back after the rebinding time
  LossyRelay relay(server.port(), options);
  ASSERT_TRUE(relay.Start());

  client.SendTo(relay.port(), std::string("one"));
  ASSERT_TRUE(server.WaitFor(1, 2000));
  uint16_t first_port = server.received()[0].from_port;
  server.SendTo(first_port, std::string("ack"));
  ASSERT_TRUE(client.WaitFor(1, 2000));
  client.SendTo(relay.port(), std::string("two"));
  ASSERT_TRUE(server.WaitFor(2, 2000));

  EXPECT_EQ(server.received()[1].bytes, "two");
  EXPECT_NE(server.received()[1].from_port, first_port);
  EXPECT_EQ(server.received()[1].from_port, relay.server_facing_port());
  // Replies to the old port are no longer carried.
  server.SendTo(first_port, std::string("stale"));
  server.SendTo(relay.server_facing_port(), std::string("fresh"));
  ASSERT_TRUE(client.WaitFor(2, 2000));
  EXPECT_EQ(client.received()[1].bytes, "fresh");
}

}  // namespace
}  // namespace kelto::testing
