/*
 * Runs a LossyRelay between two raw UDP peers on real sockets and checks what comes out at each
 * end against what the relay recorded and counted. The client sends to port(), the relay passes
 * the datagram to the server from server_facing_port(), and replies to that port go back to the
 * client from port(). The `up` profile governs client to server and `down` the reverse. The relay
 * works alongside the test, so the tests start it first and wait for an arrival or a record before
 * reading results. One test supplies its own clock to control when delivery and rebinding happen.
 */
#include "testing/engine/lossy_relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/engine/raw_udp_peer.h"

namespace kelto::testing {
namespace {

using Direction = LossyRelay::Direction;

TEST(LossyRelayTest, CarriesExactBytesBothWaysAndRecordsThem) {
  RawPeer server, client;
  ASSERT_TRUE(server.ok() && client.ok());
  // The relay is told only the server's port. It has to learn where the client is from the
  // client's own traffic, so the client sends first.
  LossyRelay relay(server.port(), {});
  ASSERT_TRUE(relay.Start());

  // The explicit length of 7 is needed because the second byte is zero; without it the string
  // would end after one byte.
  ASSERT_TRUE(client.SendTo(relay.port(), std::string("\x01\x00hello", 7)));
  ASSERT_TRUE(server.WaitFor(1, 2000));
  EXPECT_EQ(server.received()[0].bytes, std::string("\x01\x00hello", 7));
  // The server sees the relay as the sender, not the client, so a reply must go to this port to
  // pass through the relay.
  EXPECT_EQ(server.received()[0].from_port, relay.server_facing_port());

  ASSERT_TRUE(server.SendTo(server.received()[0].from_port, std::string("reply")));
  ASSERT_TRUE(client.WaitFor(1, 2000));
  EXPECT_EQ(client.received()[0].bytes, "reply");
  EXPECT_EQ(client.received()[0].from_port, relay.port());

  // Without a direction, records() returns both directions in one list, in the order the relay
  // took the datagrams in.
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

    // The two datagrams to be dropped go first and the one that passes goes last, so its arrival
    // shows the relay has dealt with all three. The sizes separate the reasons: 1251 is one byte
    // over the cap, "Xdrop" is well under it and falls to the predicate, and 1250 is exactly at
    // the cap.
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
    // The second argument is a minimum size: the 1251-byte drop counts and the 5-byte one does
    // not.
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
  // Comparing the recorded times with each other is exact. Measuring the delay on the test's own
  // clock would add scheduling noise.
  EXPECT_EQ(records[0].deliver_at_us[0], records[0].arrival_us + 30000);
}

TEST(LossyRelayTest, RebindsTheServerFacingPortAtItsTime) {
  RawPeer server, client;
  // The test moves this clock by hand; it is atomic because the relay may read it while the test
  // writes. The reply is taken in at 0 and due at 40000, the port changes at 20000, and the test
  // stops at 19999 to look just before the change.
  std::atomic<int64_t> now_us{0};
  LossyRelay::Options options;
  options.now_us = [&now_us] { return now_us.load(); };
  options.rebind_at_us = 20000;
  options.down.delay_us = 40000;  // the reply comes back after the rebinding time
  LossyRelay relay(server.port(), options);
  ASSERT_TRUE(relay.Start());
  // Bounded: the relay has taken in `count` replies from the server.
  auto replies_seen = [&](size_t count) {
    relay.WaitForRecords(Direction::kServerToClient, count, 10000);
    // The wait ends on the count or on its timeout, so the count is checked again here. Equality
    // also fails if a reply too many was recorded.
    return relay.records(Direction::kServerToClient).size() == count;
  };

  client.SendTo(relay.port(), std::string("one"));
  ASSERT_TRUE(server.WaitFor(1, 10000));
  uint16_t first_port = server.received()[0].from_port;
  server.SendTo(first_port, std::string("ack"));
  ASSERT_TRUE(replies_seen(1));
  // A microsecond before its time the client traffic still leaves from the first port.
  now_us = 19999;
  client.SendTo(relay.port(), std::string("early"));
  ASSERT_TRUE(server.WaitFor(2, 10000));
  EXPECT_EQ(server.received()[1].from_port, first_port);
  EXPECT_EQ(relay.server_facing_port(), first_port);
  EXPECT_EQ(client.Drain(), 0u);  // the reply is held until its delivery time
  now_us = 40000;
  // Storing a new time signals nobody, so Tick follows the jump. The move to 40000 passes both the
  // rebinding time and the due time of "ack", which must still arrive although it came in through
  // the old port.
  relay.Tick();
  ASSERT_TRUE(client.WaitFor(1, 10000));
  EXPECT_EQ(client.received()[0].bytes, "ack");

  client.SendTo(relay.port(), std::string("two"));
  ASSERT_TRUE(server.WaitFor(3, 10000));
  EXPECT_EQ(server.received()[2].bytes, "two");
  EXPECT_NE(server.received()[2].from_port, first_port);
  EXPECT_EQ(server.received()[2].from_port, relay.server_facing_port());
  // Replies to the old port are no longer carried.
  server.SendTo(first_port, std::string("stale"));
  server.SendTo(relay.server_facing_port(), std::string("fresh"));
  ASSERT_TRUE(replies_seen(2));
  // "fresh" was taken in at 40000 and is held for another 40000.
  now_us = 80000;
  relay.Tick();
  ASSERT_TRUE(client.WaitFor(2, 10000));
  EXPECT_EQ(client.received()[1].bytes, "fresh");
  // "stale" was sent before "fresh", so had it been carried it would have shown up by now.
  EXPECT_EQ(client.Drain(), 0u);
}

// Datagrams queued faster than the relay reads are taken and sent on in runs; every one must still come out once (or
// twice when duplicated), exact and in order, and the records must match, with or without the bytes kept.
TEST(LossyRelayTest, ABurstComesOutExactAndInOrderWithDuplicatesBesideTheirOriginal) {
  for (bool record_bytes : {true, false}) {
    SCOPED_TRACE(record_bytes ? "bytes kept" : "bytes not kept");
    RawPeer server, client;
    LossyRelay::Options options;
    options.up.drop_if = [](const uint8_t* data, size_t size) { return size > 1 && data[1] == '7'; };
    options.up.duplicate = 0.3;
    // This keeps each record and its size but leaves the bytes out, unlike keep_records, which
    // turns off the records altogether.
    options.record_bytes = record_bytes;
    LossyRelay relay(server.port(), options);
    ASSERT_TRUE(relay.Start());
    std::vector<std::string> sent;
    for (int i = 0; i < 60; ++i) {
      // The lengths are all different and jump about, for example 0, 53, 106 and later 1272
      // followed by 25, so a mix-up of sizes or contents between neighbours in a run shows up.
      const size_t filler = static_cast<size_t>(i * 53 % 1300);
      sent.push_back("u" + std::to_string(i % 10) + std::string(filler, char('a' + i % 26)));
      ASSERT_TRUE(client.SendTo(relay.port(), sent.back()));
    }
    auto records = [&] { return relay.records(Direction::kClientToServer); };
    // Bounded: the relay has seen them all once its records hold 60.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (records().size() < sent.size() && std::chrono::steady_clock::now() < deadline) {
      // At most 54 * 2 = 108 datagrams can arrive because six are dropped, so the wait for 120
      // cannot succeed and simply serves as a pause of up to 5 ms.
      server.WaitFor(sent.size() * 2, 5);
    }
    ASSERT_EQ(records().size(), sent.size());
    const std::vector<LossyRelay::Record> seen = records();
    // Which datagrams are doubled is left to chance, so the expected output is built from the
    // relay's own verdicts: no delivery time means no copy, two mean the same bytes twice in a
    // row.
    std::vector<std::string> expected;
    size_t drops = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
      const LossyRelay::Record& record = seen[i];
      EXPECT_EQ(record.size, sent[i].size());
      EXPECT_EQ(record.bytes, record_bytes ? sent[i] : std::string());
      if (record.deliver_at_us.empty()) ++drops;
      for (size_t copy = 0; copy < record.deliver_at_us.size(); ++copy) expected.push_back(sent[i]);
    }
    EXPECT_EQ(drops, 6u);  // every tenth, by its second byte
    // A record can exist before its datagram has reached the server, so the arrivals need a wait
    // of their own.
    ASSERT_TRUE(server.WaitFor(expected.size(), 2000));
    std::vector<std::string> got;
    for (const auto& datagram : server.received()) got.push_back(datagram.bytes);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(relay.dropped(Direction::kClientToServer, 1), 6u);
    EXPECT_EQ(relay.send_failures(Direction::kClientToServer), 0u);

    // The replies, also in a burst, come back in order.
    std::vector<std::string> replies;
    // The `down` profile is left at its defaults, so all 40 replies are expected back once each.
    for (int i = 0; i < 40; ++i) {
      replies.push_back("r" + std::to_string(i) + std::string(static_cast<size_t>(i * 31 % 1000), 'z'));
      ASSERT_TRUE(server.SendTo(relay.server_facing_port(), replies.back()));
    }
    ASSERT_TRUE(client.WaitFor(replies.size(), 2000));
    std::vector<std::string> back;
    for (const auto& datagram : client.received()) back.push_back(datagram.bytes);
    EXPECT_EQ(back, replies);
  }
}

}  // namespace
}  // namespace kelto::testing
