#include "engine/kut/network/connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/engine/kut_core/connection_test_support.h"
#include "tests/engine/kut_core/heap_bytes.h"

namespace kelto::kut {
namespace {

using testing::ImpairmentProfile;

Time::Delta Ms(int64_t ms) { return Time::Delta::FromMilliseconds(ms); }

TEST(ConnectionTest, NumberedFramesArriveOnceEachOverALossyPath) {
  SimConnectionPair pair;
  ImpairmentProfile lossy;
  lossy.loss = 0.05;
  lossy.delay_us = 20000;
  lossy.jitter_us = 5000;
  lossy.reorder = 0.02;
  pair.network().SetProfile(pair.client_endpoint()->address(), pair.server_endpoint()->address(), lossy);
  pair.network().SetProfile(pair.server_endpoint()->address(), pair.client_endpoint()->address(), lossy);
  pair.client_session().Queue(300, 500);
  pair.client_session().SendPending();
  bool done = pair.sim().RunUntil([&] { return pair.server_session().received.size() == 300; },
                                  pair.sim().Now() + Time::Delta::FromSeconds(60));
  ASSERT_TRUE(done) << pair.server_session().received.size();
  // A frame arrives twice only when its loss was declared spuriously and the session resent it.
  size_t deliveries = 0;
  for (const auto& entry : pair.server_session().received) deliveries += static_cast<size_t>(entry.second);
  EXPECT_LE(deliveries, 300 + pair.client_session().lost_frames);
  pair.sim().AdvanceBy(Time::Delta::FromSeconds(1));
  EXPECT_GT(pair.client()->GetStats().acked_bytes, 0u);
  Time::Delta smoothed = pair.client()->rtt_stats().smoothed_rtt();
  EXPECT_GE(smoothed, Ms(30));
  EXPECT_LE(smoothed, Ms(80));
  EXPECT_TRUE(pair.client_session().events.empty());
  EXPECT_TRUE(pair.server_session().events.empty());
}

// Every packet number the server's ack frames name, from the datagrams it sent since `from`.
std::set<uint32_t> AckedByServer(SimConnectionPair& pair, size_t from) {
  std::set<uint32_t> acked;
  const auto& records = pair.network().records();
  for (size_t i = from; i < records.size(); ++i) {
    if (records[i].from != pair.server_endpoint()->address()) continue;
    const std::string& bytes = records[i].bytes;
    DataPacket packet;
    memory::MemSlice datagram(memory::MemBuf::Create(bytes.data(), static_cast<uint32_t>(bytes.size())));
    if (!packet.SerializeFrom(datagram)) continue;
    for (const AckFrame& frame : packet.ack_frames()) {
      for (const auto& interval : frame.packets()) {
        for (PacketNumber p = interval.min(); p != interval.max(); p = p.Next()) acked.insert(p.value());
      }
    }
  }
  return acked;
}

TEST(ConnectionTest, PacketNumbersAMillionApartAreAcceptedDuplicatesRefusedAndAllAckedExactly) {
  SimConnectionPair pair;
  const NetworkAddress server = pair.server_endpoint()->address();
  // Straight from the client's socket as a raw peer; the server takes the peer's numbers from 100 on.
  auto deliver = [&](uint32_t pn) {
    std::string bytes = StreamPacket(pn, 3, "x");
    pair.client_endpoint()->SendBuffer(server, memory::MemSliceSpan(bytes.data(), bytes.size()));
    pair.sim().AdvanceBy(Time::Delta::Zero());
  };
  deliver(100);
  ASSERT_EQ(pair.server_router().accepted(), 1u);
  size_t records = pair.network().records().size();
  std::set<uint32_t> sent = {100};
  // Within one ack delay, so the ack collector holds them all at once.
  size_t before = HeapBytesInUse();
  for (uint32_t pn = 100 + IncomingPacketStream::kMaxPacketGap; sent.size() < 9;
       pn += IncomingPacketStream::kMaxPacketGap) {
    deliver(pn);
    sent.insert(pn);
  }
  size_t held = HeapBytesInUse() - before;
  EXPECT_EQ(pair.server_router().accepted(), 9u);
  // Eight datagrams and their records take kilobytes; one slot per skipped number would take tens of megabytes.
  EXPECT_LT(held, 256u * 1024) << held;

  // A number inside a skipped range is new once; its repeat, and a repeat of a far one, are duplicates.
  deliver(7500100);
  sent.insert(7500100);
  deliver(7500100);
  deliver(7000100);
  EXPECT_EQ(pair.server_router().accepted(), 10u);
  EXPECT_EQ(pair.server_router().refused(), 2u);
  pair.sim().AdvanceBy(Ms(50));
  EXPECT_EQ(AckedByServer(pair, records), sent);
}

TEST(ConnectionTest, CloseSendsOneCloseFrameWaitsForItsAckAndThePeerWaitsInTimeWait) {
  LogCapture log;
  SimConnectionPair pair;
  pair.client()->CloseConnection(kReset, "x");
  EXPECT_EQ(pair.client_session().events, std::vector<std::string>{"last ack"});
  EXPECT_EQ(log.Count("start last ack, duration: 2000 ms"), 1u);
  pair.client()->CloseConnection(kReset, "x");  // a second close frame, no second wait
  EXPECT_EQ(log.Count("start last ack, duration: 2000 ms"), 1u);
  pair.sim().AdvanceBy(Ms(100));
  EXPECT_EQ(pair.server_session().events,
            (std::vector<std::string>{"time wait", "connection closed Source::kPeer kReset x"}));
  EXPECT_TRUE(log.Contains("start time wait, duration: 2000 ms"));
  EXPECT_EQ(pair.client_session().events, (std::vector<std::string>{"last ack", "closed"}));
  pair.sim().AdvanceBy(Time::Delta::FromSeconds(3));
  EXPECT_TRUE(log.Contains("end time wait"));
  EXPECT_EQ(pair.server_session().events.back(), "closed");
}

TEST(ConnectionTest, WithoutAnAckTheLastAckWaitEndsAfterTwoSeconds) {
  LogCapture log;
  SimConnectionPair pair;
  ImpairmentProfile dead;
  dead.loss = 1;
  pair.network().SetProfile(pair.client_endpoint()->address(), pair.server_endpoint()->address(), dead);
  pair.client()->CloseConnection(kReset, "x");
  pair.sim().AdvanceBy(Ms(1999));
  EXPECT_FALSE(log.Contains("last ack timeout"));
  pair.sim().AdvanceBy(Ms(2));
  EXPECT_TRUE(log.Contains("last ack timeout"));
  EXPECT_EQ(pair.client_session().events, (std::vector<std::string>{"last ack", "closed"}));
}

TEST(ConnectionTest, ATotalBlackholeEndsInARemoteTimeout) {
  SimConnectionPair pair;
  ImpairmentProfile dead;
  dead.loss = 1;
  pair.network().SetProfile(pair.server_endpoint()->address(), pair.client_endpoint()->address(), dead);
  pair.network().SetProfile(pair.client_endpoint()->address(), pair.server_endpoint()->address(), dead);
  pair.sim().AdvanceBy(Ms(6900));
  EXPECT_TRUE(pair.client_session().events.empty());
  pair.sim().AdvanceBy(Ms(400));
  EXPECT_EQ(pair.client_session().events,
            std::vector<std::string>{"connection closed Source::kPeer kTimedOut remote timeout"});
}

// The server is created at 1000 ms and ticks every 200 ms: with nothing heard, its tick at 8200 ms is the first past
// the 7 s remote time-out. Its host is starved: what the client sends waits unread on its socket. When the loop reads
// it in the turn after that tick, the link stays, the waiting packets are acked and data flows both ways; a client
// that truly went silent still ends the link at 8200 ms exactly, held socket or not.
TEST(ConnectionTest, ARemoteTimeoutIsJudgedOnlyAfterThePeersWaitingDatagramsWereRead) {
  struct Case {
    const char* name;
    bool client_silent;
    bool read_after_tick;
    std::vector<std::string> server_events;
  };
  const std::string timed_out = "connection closed Source::kPeer kTimedOut remote timeout";
  const Case cases[] = {
      {"a live client's datagrams wait when the tick finds the peer silent", false, true, {}},
      {"a silent client on a starved host", true, true, {timed_out}},
      {"a silent client on a host that reads", true, false, {timed_out}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    SimConnectionPair pair;
    if (c.client_silent) {
      ImpairmentProfile dead;
      dead.loss = 1;
      pair.network().SetProfile(pair.client_endpoint()->address(), pair.server_endpoint()->address(), dead);
    }
    if (c.read_after_tick) pair.server_endpoint()->HoldArrivals();
    pair.sim().AdvanceTo(Time::FromMilliseconds(8199));
    EXPECT_TRUE(pair.server_session().events.empty());
    if (c.read_after_tick) pair.server_endpoint()->ReadHeldAt(Time::FromMilliseconds(8200));
    // The client's pings and its acks of the server's pings and probes wait; the server acked nothing of them.
    const size_t waiting = pair.server_endpoint()->held();
    const size_t records_before_read = pair.network().records().size();
    EXPECT_TRUE(AckedByServer(pair, 0).empty());
    pair.sim().AdvanceTo(Time::FromMilliseconds(8200));
    EXPECT_EQ(pair.server_session().events, c.server_events);
    if (c.client_silent) continue;
    EXPECT_GT(waiting, 0u);
    EXPECT_EQ(log.Count("remote timeout withdrawn: the peer's waiting datagrams were read"), 1u);
    EXPECT_FALSE(log.Contains("OnRemoteTimeout"));
    // Every packet the client sent that asks for an ack (its pings and probes) is acked at once.
    const std::set<uint32_t> acked = AckedByServer(pair, records_before_read);
    size_t ack_eliciting = 0;
    for (size_t i = 0; i < records_before_read; ++i) {
      const auto& record = pair.network().records()[i];
      if (record.from != pair.client_endpoint()->address()) continue;
      DataPacket packet;
      memory::MemSlice datagram(
          memory::MemBuf::Create(record.bytes.data(), static_cast<uint32_t>(record.bytes.size())));
      ASSERT_TRUE(packet.SerializeFrom(datagram));
      if (!packet.IsRetransmittable()) continue;
      ++ack_eliciting;
      EXPECT_EQ(acked.count(packet.packet_number().value()), 1u) << packet.packet_number().value();
    }
    EXPECT_GT(ack_eliciting, 0u);
    pair.client_session().Queue(3, 100);
    pair.client_session().SendPending();
    pair.server_session().Queue(2, 100);
    pair.server_session().SendPending();
    pair.sim().AdvanceBy(Time::Delta::FromSeconds(10));
    EXPECT_EQ(pair.server_session().received, (std::map<uint32_t, int>{{0, 1}, {1, 1}, {2, 1}}));
    EXPECT_EQ(pair.client_session().received, (std::map<uint32_t, int>{{0, 1}, {1, 1}}));
    EXPECT_TRUE(pair.server_session().events.empty());
    EXPECT_TRUE(pair.client_session().events.empty());
  }
}

TEST(ConnectionTest, IdleConnectionsEnterLowPowerAndLeaveItOnTheSixthDataPacket) {
  KutConfig config;
  config.congestion_feedback_interval = Ms(200);
  SimConnectionPair pair(false, true, &config);
  pair.sim().AdvanceBy(Ms(1300));
  ASSERT_TRUE(pair.client()->low_power());
  EXPECT_EQ(pair.client()->low_resolution_timer_interval(), Time::Delta::FromSeconds(1));
  EXPECT_EQ(pair.client()->feedback_manager()->interval(), Time::Delta::FromSeconds(1));
  pair.client_session().Queue(5, 100);
  pair.client_session().SendPending();
  EXPECT_TRUE(pair.client()->low_power());
  pair.client_session().Queue(1, 100);
  pair.client_session().SendPending();
  EXPECT_FALSE(pair.client()->low_power());
  EXPECT_EQ(pair.client()->low_resolution_timer_interval(), Ms(200));
  EXPECT_EQ(pair.client()->feedback_manager()->interval(), Ms(200));
}

TEST(ConnectionTest, MigrationToAnotherAddressIsReportedAndResetsTheBackoffUnlessOnlyThePortChanged) {
  struct Case {
    const char* ip;
    uint16_t port;
    const char* type;
    bool reset;
  } cases[] = {
      {"10.0.0.1", 5001, "PORT_CHANGE", false},
      {"10.0.0.9", 5000, "IPV4_TO_IPV4_CHANGE", true},
  };
  for (const Case& c : cases) {
    LogCapture log;
    SimConnectionPair pair(true);
    // A PTO on the server leaves a backoff of 2.
    ImpairmentProfile dead;
    dead.loss = 1;
    pair.network().SetProfile(pair.server_endpoint()->address(), pair.client_endpoint()->address(), dead);
    pair.server_session().Queue(1, 100);
    pair.server_session().SendPending();
    pair.sim().AdvanceBy(Ms(200));
    ASSERT_GE(pair.server()->retransmission_manager().backoff(), 2u) << c.type;
    uint32_t backoff = pair.server()->retransmission_manager().backoff();
    NetworkAddress moved = testing::SimNetwork::Address(c.ip, c.port);
    pair.client_endpoint()->set_address(moved);
    pair.client_session().Queue(1, 100);
    pair.client_session().SendPending();
    pair.sim().AdvanceBy(Ms(5));
    EXPECT_TRUE(log.Contains(std::string(", address change type: ") + c.type)) << c.type;
    EXPECT_TRUE(log.Contains("connection migration to " + moved.ToDebugString())) << c.type;
    ASSERT_FALSE(pair.server_session().events.empty());
    EXPECT_EQ(pair.server_session().events[0], "address " + testing::SimNetwork::Address("10.0.0.1", 5000).ToDebugString() +
                                                    " -> " + moved.ToDebugString());
    EXPECT_EQ(pair.server()->retransmission_manager().backoff(), c.reset ? 1u : backoff) << c.type;
    EXPECT_EQ(pair.server()->remote(), moved);
  }
}

// The datagrams one side sent, oldest first.
std::vector<std::string> SentBy(SimConnectionPair& pair, testing::SimNetwork::Endpoint* endpoint) {
  std::vector<std::string> out;
  for (const auto& record : pair.network().records()) {
    if (record.from == endpoint->address()) out.push_back(record.bytes);
  }
  return out;
}

TEST(ConnectionTest, ProbeTimeoutsSendZeroFilledOneByteProbesAndEveryEighthRunsLossDetection) {
  LogCapture log;
  SimConnectionPair pair;
  ImpairmentProfile dead;
  dead.loss = 1;
  pair.network().SetProfile(pair.client_endpoint()->address(), pair.server_endpoint()->address(), dead);
  pair.client_session().Queue(1, 100);
  pair.client_session().SendPending();
  size_t before = SentBy(pair, pair.client_endpoint()).size();
  pair.sim().RunUntil([&] { return pair.client()->retransmission_manager().consecutive_pto_count() == 1; },
                      pair.sim().Now() + Time::Delta::FromSeconds(5));
  pair.sim().AdvanceBy(Ms(1));
  std::vector<std::string> sent = SentBy(pair, pair.client_endpoint());
  ASSERT_EQ(sent.size(), before + 2);
  for (size_t i = before; i < sent.size(); ++i) {
    // header, fixed part, then a 7-byte frame on stream 0xFFFF whose payload byte is zero
    ASSERT_EQ(sent[i].size(), 15u);
    EXPECT_EQ(static_cast<uint8_t>(sent[i][10]), 0xFF);
    EXPECT_EQ(static_cast<uint8_t>(sent[i][11]), 0xFF);
    EXPECT_EQ(sent[i][14], '\0');
  }
  EXPECT_TRUE(log.Contains("send probe packet in PTO mode, consecutive_pto_count: 1"));
  pair.sim().RunUntil([&] { return pair.client()->retransmission_manager().consecutive_pto_count() == 8; },
                      pair.sim().Now() + Time::Delta::FromSeconds(6));
  EXPECT_TRUE(log.Contains("PTO fail after 8 times, reset all params"));
  EXPECT_EQ(pair.client_session().lost_frames, 1u);
}

// Every eighth probe timeout sends no probe and declares what is in flight lost. One frame in flight is resent as one
// packet, and that send alone used to leave the probe deadline unset while the timeout waited for two probes: through
// a longer outage the connection then sent nothing until its keep-alive or the frame's age, seconds later.
TEST(ConnectionTest, TheEighthProbeTimeoutKeepsADeadlineWhenItResendsOnePacket) {
  // Without congestion feedback the frame is all that is in flight.
  KutConfig config;
  config.congestion_feedback_interval = Ms(0);
  SimConnectionPair pair(false, true, &config);
  ImpairmentProfile dead;
  dead.loss = 1;
  const NetworkAddress client = pair.client_endpoint()->address();
  const NetworkAddress server = pair.server_endpoint()->address();
  pair.network().SetProfile(client, server, dead);
  pair.network().SetProfile(server, client, dead);
  pair.client_session().set_resend_lost_at_once(true);
  pair.client_session().Queue(1, 100);
  pair.client_session().SendPending();
  const RetransmissionManager& retransmission = pair.client()->retransmission_manager();
  ASSERT_TRUE(pair.sim().RunUntil([&] { return retransmission.consecutive_pto_count() == 8; },
                                  pair.sim().Now() + Time::Delta::FromSeconds(6)));
  pair.sim().AdvanceBy(Ms(1));
  ASSERT_EQ(pair.client_session().lost_frames, 1u);
  const Time eighth = pair.sim().Now();
  EXPECT_EQ(retransmission.pending_probe_count(), 0u);
  EXPECT_TRUE(retransmission.retransmission_time().IsInitialized());
  EXPECT_LE(retransmission.retransmission_time(), eighth + Ms(600));
  // The outage goes on past the next deadline, then ends: the next probes bring the frame's loss to light.
  pair.sim().AdvanceBy(Ms(700));
  EXPECT_EQ(retransmission.consecutive_pto_count(), 9u);
  pair.network().SetProfile(client, server, {});
  pair.network().SetProfile(server, client, {});
  const Time healed = pair.sim().Now();
  ASSERT_TRUE(pair.sim().RunUntil([&] { return pair.server_session().received.size() == 1; },
                                  healed + Time::Delta::FromSeconds(10)));
  EXPECT_LE(pair.sim().Now() - healed, Ms(700)) << (pair.sim().Now() - healed);
}

// Frames resent from within a loss report wait in the send queue for the window. When every ack after that is
// lost, the probe timeout's probes must still leave: only their sends re-arm the probe deadline, and the acks they
// draw are what opens the window. Queued behind the frames they left the connection silent until its packets in
// flight aged out three seconds later.
TEST(ConnectionTest, ProbesLeaveAheadOfFramesQueuedForAFullWindowAndTheTransferGoesOn) {
  SimConnectionPair pair;
  ImpairmentProfile up;
  up.delay_us = 10000;
  size_t data_datagrams = 0;
  up.drop_if = [&](const uint8_t*, size_t size) { return size > 500 && ++data_datagrams == 3; };
  ImpairmentProfile down;
  down.delay_us = 10000;
  bool drop_acks = false;
  down.drop_if = [&](const uint8_t*, size_t) { return drop_acks; };
  pair.network().SetProfile(pair.client_endpoint()->address(), pair.server_endpoint()->address(), up);
  pair.network().SetProfile(pair.server_endpoint()->address(), pair.client_endpoint()->address(), down);
  pair.client_session().set_resend_lost_at_once(true);
  pair.client_session().Queue(400, 1000);
  pair.client_session().SendPending();
  const SentPacketManager& manager = pair.client()->sent_packet_manager();
  const RetransmissionManager& retransmission = pair.client()->retransmission_manager();
  ASSERT_TRUE(pair.sim().RunUntil([&] { return manager.queued_frames() > 0; },
                                  pair.sim().Now() + Time::Delta::FromSeconds(2)));
  // A probe is alone in its packet: header, fixed part and a 7-byte frame on stream 0xFFFF.
  auto probes = [&] {
    std::vector<std::string> sent = SentBy(pair, pair.client_endpoint());
    return std::count_if(sent.begin(), sent.end(), [](const std::string& bytes) { return bytes.size() == 15; });
  };
  const auto probes_before = probes();
  drop_acks = true;
  ASSERT_TRUE(pair.sim().RunUntil([&] { return retransmission.consecutive_pto_count() == 1; },
                                  pair.sim().Now() + Time::Delta::FromSeconds(2)));
  ASSERT_GT(manager.queued_frames(), 0u);
  pair.sim().AdvanceBy(Ms(1));
  EXPECT_EQ(probes() - probes_before, 2);
  EXPECT_EQ(retransmission.pending_probe_count(), 0u);
  EXPECT_TRUE(retransmission.retransmission_time().IsInitialized());
  drop_acks = false;
  const Time reopened = pair.sim().Now();
  ASSERT_TRUE(pair.sim().RunUntil([&] { return pair.server_session().received.size() == 400; },
                                  reopened + Time::Delta::FromSeconds(10)));
  EXPECT_LT(pair.sim().Now() - reopened, Time::Delta::FromSeconds(1)) << (pair.sim().Now() - reopened);
}

TEST(ConnectionTest, PaddingRequestsSendPacketsOfExactlyTheirSize) {
  for (bool connection_id : {false, true}) {
    SimConnectionPair pair(connection_id);
    size_t before = SentBy(pair, pair.client_endpoint()).size();
    EXPECT_FALSE(pair.client()->TimeToSendPadding(pair.sim().Now(), 25));
    EXPECT_TRUE(pair.client()->TimeToSendPadding(pair.sim().Now(), 26));
    std::vector<std::string> sent = SentBy(pair, pair.client_endpoint());
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().size(), 26u);
    EXPECT_EQ(sent.back().substr(sent.back().size() - (connection_id ? 4 : 12)),
              std::string(connection_id ? 4 : 12, '\0'));
    EXPECT_EQ(pair.client()->GetStats().requested_padding_bytes, 51u);
  }
}

TEST(ConnectionTest, AckedFramesReachTheSessionInBulkInStreamOrder) {
  SimConnectionPair pair;
  pair.client()->SendStreamData(testing::TestSession::MakeFrame(7, 1, 10));
  pair.client()->SendStreamData(testing::TestSession::MakeFrame(3, 2, 10));
  pair.sim().AdvanceBy(Ms(100));
  EXPECT_EQ(pair.client_session().acked_streams, (std::vector<uint16_t>{3, 7}));
  EXPECT_EQ(pair.client_session().acked_frames, 2u);
}

TEST(ConnectionTest, ALostCloseFrameIsSentAgainOnce) {
  SimConnectionPair pair;
  ImpairmentProfile dead;
  dead.loss = 1;
  pair.network().SetProfile(pair.client_endpoint()->address(), pair.server_endpoint()->address(), dead);
  pair.client()->CloseStream(9, kReset, "gone");
  pair.client_session().Queue(5, 100);
  pair.client_session().SendPending();
  auto closes = [&] {
    size_t n = 0;
    for (const std::string& bytes : SentBy(pair, pair.client_endpoint())) n += bytes.find("gone") != std::string::npos;
    return n;
  };
  ASSERT_EQ(closes(), 1u);
  // Five later packets acked make the first one lost.
  pair.network().SetProfile(pair.client_endpoint()->address(), pair.server_endpoint()->address(), {});
  pair.client_session().Queue(5, 100);
  pair.client_session().SendPending();
  pair.sim().AdvanceBy(Ms(300));
  EXPECT_EQ(closes(), 2u);
  EXPECT_EQ(pair.client_session().events, std::vector<std::string>{"stream closed 9 Source::kSelf kReset gone"});
}

TEST(ConnectionTest, FeedbackRidesInDataPacketsOrGoesAloneAfterTheIntervalPlus100Ms) {
  KutConfig config;
  config.congestion_feedback_interval = Ms(200);
  config.ping_interval = Time::Delta::Zero();
  SimConnectionPair pair(false, true, &config);
  auto feedback_packets = [&] {
    size_t n = 0;
    for (const std::string& bytes : SentBy(pair, pair.client_endpoint())) {
      // A feedback frame header: type 4 in the low five bits of the first frame header.
      n += bytes.size() >= 10 && (static_cast<uint8_t>(bytes[8]) & 0x1F) == 4;
    }
    return n;
  };
  pair.sim().AdvanceBy(Ms(250));
  EXPECT_EQ(feedback_packets(), 0u);
  pair.sim().AdvanceBy(Ms(200));  // the tick at 1400 is past 300 ms
  EXPECT_EQ(feedback_packets(), 1u);
}

// A probe cluster starts at the controller's own estimate, kept within the probe range, and spreads its 30 ms of
// bytes over 30 padding packets: BBR's first estimate lies below the range, so its cluster runs at the 1 Mbit/s
// floor in 125-byte packets; Cubic's is its window over the RTT, 6 x 1460 bytes per 20 ms = 3504000 bit/s, which
// makes 438-byte packets.
TEST(ConnectionTest, BandwidthProbingSendsPaddingClustersAndReportsAnEstimate) {
  struct Case {
    const char* name;
    Optional<CongestionControlType> type;
    int64_t cluster_bps;
    size_t packet_bytes;
  } cases[] = {{"default", {}, 1000000, 125}, {"cubic", kCubicBytes, 3504000, 438}};
  for (const Case& c : cases) {
    KutConfig config;
    config.probe_config.probe_bandwidth = KutConfig::ProbeConfig::ProbeBandwidthConfig{
        Bandwidth(1000000), Bandwidth(4000000), Bandwidth(1000000)};
    config.probe_config.probe_in_slow_start = true;
    config.initial_congestion_window = 2u;  // keeps the controller's own estimate below the maximum
    if (c.type.has_value()) config.congestion_control_type.emplace(c.type.value());
    SimConnectionPair pair(false, true, &config);
    ImpairmentProfile link;
    link.delay_us = 10000;
    pair.network().SetProfile(pair.client_endpoint()->address(), pair.server_endpoint()->address(), link);
    pair.network().SetProfile(pair.server_endpoint()->address(), pair.client_endpoint()->address(), link);
    pair.client_session().Queue(5, 100);  // one ack before probing, so an RTT is known
    pair.client_session().SendPending();
    pair.sim().AdvanceBy(Ms(300));
    size_t cluster_padding = 0;
    for (const auto& record : pair.network().records()) {
      // Padding frames carry stream id 0xFFFF right after the packet and frame headers; the 15-byte ones are the
      // tail-loss probes of the first flight.
      if (record.from == pair.client_endpoint()->address() && record.bytes.size() > 15 &&
          static_cast<uint8_t>(record.bytes[10]) == 0xFF && static_cast<uint8_t>(record.bytes[11]) == 0xFF) {
        EXPECT_EQ(record.bytes.size(), c.packet_bytes) << c.name;
        ++cluster_padding;
      }
    }
    EXPECT_GE(cluster_padding, 15u) << c.name;
    pair.sim().AdvanceBy(Time::Delta::FromSeconds(2));
    EXPECT_GT(pair.client()->GetStats().max_probe_bandwidth, Bandwidth(c.cluster_bps)) << c.name;
    EXPECT_LE(pair.client()->GetStats().max_probe_bandwidth, Bandwidth(4000000)) << c.name;
    EXPECT_EQ(pair.server_session().received_payloads.size(), 5u) << c.name;  // padding never reaches the session
  }
}

TEST(ConnectionTest, TheDebugDumpWritesOnePlotRecordPerInterval) {
  LogCapture log;
  KutConfig config;
  config.debug_dump_interval = Ms(1000);
  SimConnectionPair pair(false, true, &config);
  pair.sim().AdvanceBy(Ms(2300));  // ticks every 200 ms, every second once idle
  EXPECT_EQ(log.Count("Perspective::kClient SHOWCHARTS[line] DESC[debug stats] FORMAT[raw] DETAILS: peer bwe: "), 2u);
  EXPECT_TRUE(log.Contains("MTU(current/target): 1000/1450"));
}

// An encrypter that has reached its limit and refuses every packet.
class RefusingEncrypter : public EncrypterInterface {
 public:
  bool SetKey(strings::StringPiece) override { return true; }
  bool SetNoncePrefix(strings::StringPiece) override { return true; }
  bool SetIV(strings::StringPiece) override { return true; }
  bool SetHeaderProtectionKey(strings::StringPiece) override { return true; }
  size_t GetKeySize() const override { return 16; }
  size_t GetIVSize() const override { return 12; }
  bool EncryptPacket(uint64_t, strings::StringPiece, strings::StringPiece, char*, size_t*, size_t) override {
    return false;
  }
  std::string GenerateHeaderProtectionMask(strings::StringPiece) override { return {}; }
  size_t GetNoncePrefixSize() const override { return 4; }
  size_t GetMaxPlaintextSize(size_t size) const override { return size - 16; }
  size_t GetCiphertextSize(size_t size) const override { return size + 16; }
  strings::StringPiece GetKey() const override { return {}; }
  strings::StringPiece GetNoncePrefix() const override { return {}; }
};

TEST(ConnectionTest, AnEncrypterThatRefusesToSealClosesTheConnectionInsteadOfSending) {
  LogCapture log;
  testing::SimScheduler sim(Time::FromMilliseconds(1000));
  testing::SimPlatform platform(&sim);
  testing::SimNetwork network(&sim);
  auto* local = network.AddEndpoint("10.0.0.1", 5000);
  auto* remote = network.AddEndpoint("10.0.0.2", 6000);
  testing::TestSession session;
  auto crypters = std::make_unique<CrypterPair>();
  crypters->encrypter = std::make_unique<RefusingEncrypter>();
  Connection::InitialInfo info;
  info.self_initial_packet_number = 1;
  info.peer_initial_packet_number = 1;
  Connection* connection = Connection::Create(
      &platform, info, std::make_unique<testing::NetworkPacketWriter>(local, local->address(), remote->address()),
      std::move(crypters), &session, &session, nullptr);
  session.Attach(connection);
  EXPECT_TRUE(connection->SendStreamData(testing::TestSession::MakeFrame(3, 0, 100)));
  EXPECT_TRUE(network.records().empty());
  EXPECT_EQ(session.events, std::vector<std::string>{"connection closed Source::kSelf kReset fail to seal packet"});
  EXPECT_TRUE(log.Contains("fail to seal packet, close connection"));
  EXPECT_TRUE(connection->closing());
  EXPECT_EQ(connection->outgoing_stream().records().size(), 0u);  // no record left behind
  connection->Release();
}

size_t DatagramsFrom(SimConnectionPair& pair, const NetworkAddress& from) {
  size_t n = 0;
  for (const auto& record : pair.network().records()) n += record.from == from;
  return n;
}

// A key that nears its packet limit closes the connection with a close frame while it can still seal: the owner
// hears the close at once, the peer reads the frame (no remote time-out on either side), and once the rest of the key
// has gone to acks nothing more is sealed and nobody is told twice. The client's AES-GCM key may seal 64, 15 or 8
// packets; a sixteenth of them, but at least a few, is kept for closing.
TEST(ConnectionTest, KeysNearTheirPacketLimitCloseWithAFrameThePeerReadsAndNothingIsSealedPastTheLimit) {
  for (uint64_t limit : {64u, 15u, 8u}) {
    SCOPED_TRACE(limit);
    LogCapture log;
    SimConnectionPair pair(false, true, nullptr, kAESG, limit);
    const NetworkAddress client = pair.client_endpoint()->address();
    pair.client_session().Queue(200, 300);
    pair.client_session().SendPending();
    ASSERT_TRUE(pair.sim().RunUntil([&] { return !pair.client_session().events.empty(); },
                                    pair.sim().Now() + Time::Delta::FromSeconds(10)));
    EXPECT_EQ(pair.client_session().events,
              (std::vector<std::string>{"last ack", "connection closed Source::kSelf kReset packet keys used up"}));
    EXPECT_EQ(log.Count("packet keys used up, close connection"), 1u);
    size_t at_close = DatagramsFrom(pair, client);
    EXPECT_GE(at_close, limit - AesSysGcmEncrypter::ClosingShare(limit));
    EXPECT_LT(at_close, limit);
    EXPECT_LT(pair.server_session().received.size(), 200u);
    pair.sim().AdvanceBy(Ms(100));
    EXPECT_EQ(pair.server_session().events,
              (std::vector<std::string>{"time wait", "connection closed Source::kPeer kReset packet keys used up"}));
    EXPECT_EQ(pair.client_session().events.back(), "closed");  // the close frame was acked

    // The peer, lingering in time-wait, keeps sending; the client acks until its key is spent, then seals nothing.
    for (uint32_t i = 0; i < 40; ++i) {
      pair.server()->SendStreamData(testing::TestSession::MakeFrame(testing::TestSession::kStreamId, 1000 + i, 100));
      pair.sim().AdvanceBy(Ms(20));
    }
    EXPECT_EQ(DatagramsFrom(pair, client), limit);
    EXPECT_EQ(pair.client_session().events,
              (std::vector<std::string>{"last ack", "connection closed Source::kSelf kReset packet keys used up",
                                        "closed"}));
    EXPECT_FALSE(log.Contains("fail to seal packet, close connection"));
    EXPECT_FALSE(log.Contains("remote timeout"));
    EXPECT_FALSE(log.Contains("OnRemoteTimeout"));
  }
}

// Stands in for a transport above one client connection: it owns the platform whose clock the connection reads and
// the queue its datagrams go to, and on hearing the connection closed it releases the connection and frees both at
// once, as an owner that frees its transport does. The peer is played by hand with sealed packets.
class FreeingOwner : public testing::TestSession {
 public:
  explicit FreeingOwner(uint64_t limit, const KutConfig* config = nullptr)
      : platform_(std::make_unique<Platform>(&sim_)), written_(std::make_unique<std::vector<memory::MemSliceSpan>>()),
        peer_(DerivedCrypters(kServer, kAESG)) {
    Connection::InitialInfo info;
    info.self_initial_packet_number = 200;
    info.peer_initial_packet_number = 100;
    info.initial_rtt = Time::Delta::FromMilliseconds(10);
    const NetworkAddress local = testing::SimNetwork::Address("10.0.0.1", 5000);
    const NetworkAddress remote = testing::SimNetwork::Address("10.0.0.2", 6000);
    connection_ = Connection::Create(platform_.get(), info,
                                     std::make_unique<QueueWriter>(written_.get(), local, remote),
                                     DerivedCrypters(kClient, kAESG, limit), this, this, config);
    Attach(connection_);
  }
  ~FreeingOwner() override {
    if (connection_ != nullptr) connection_->DestroyFromUpper();
  }

  void OnConnectionClosed(Source source, ErrorCode code, const std::string& reason) override {
    TestSession::OnConnectionClosed(source, code, reason);
    sent_before_close = written_->size();
    connection_->DestroyFromUpper();
    connection_ = nullptr;
    platform_.reset();
    written_.reset();
  }
  using TestSession::OnConnectionClosed;

  // The peer's next packet: one stream frame, sealed, handed to the connection as the network would.
  void Deliver() {
    connection_->OnPacketReceived(testing::SimNetwork::Address("10.0.0.1", 5000),
                                  testing::SimNetwork::Address("10.0.0.2", 6000),
                                  SealedStreamPacket(peer_.get(), next_pn_++, kStreamId, "peer data"));
  }

  testing::SimScheduler& sim() { return sim_; }
  Connection* connection() { return connection_; }
  bool heard_close() const { return connection_ == nullptr; }
  size_t sent_before_close = 0;

 private:
  // A platform that owns the clock it hands out, as the transport's does.
  class Platform : public PlatformInterface, public Clock {
   public:
    explicit Platform(testing::SimScheduler* sim) : sim_(sim), random_(1) {}
    Time Now() const override { return sim_->Now(); }
    Time::Delta MaxDeviation() const override { return sim_->MaxDeviation(); }
    const Clock* GetClock() const override { return this; }
    Random* GetRandom() const override { return &random_; }
    base::Alarm* CreateAlarm(base::Alarm::Visitor* visitor) override { return new testing::SimAlarm(sim_, visitor); }
    base::Timer* CreateTimer() override { return new testing::SimTimer(sim_); }
    bool IsCryptoReady() const override { return true; }

   private:
    testing::SimScheduler* sim_;
    mutable SimpleRandom random_;
  };

  testing::SimScheduler sim_{Time::FromMilliseconds(1000)};
  std::unique_ptr<Platform> platform_;
  std::unique_ptr<std::vector<memory::MemSliceSpan>> written_;
  std::unique_ptr<CrypterPair> peer_;
  Connection* connection_ = nullptr;
  uint32_t next_pn_ = 100;
};

// A close heard inside the connection's own work (an ack the ack alarm sends, a probe from the retransmission timer,
// the tick's remote time-out) reaches an owner that frees the platform and the network at once only after that work,
// so nothing reads them afterwards; the key seals 8 packets, all of which went out before the owner heard.
TEST(ConnectionTest, AnOwnerThatFreesThePlatformOnHearingACloseHearsItAfterTheConnectionsOwnWork) {
  struct Case {
    const char* name;
    uint64_t limit;
    std::function<void(FreeingOwner&)> drive;
    std::string close;
    size_t sent;
  };
  const std::string seal_failed = "connection closed Source::kSelf kReset fail to seal packet";
  const std::vector<Case> cases = {
      {"acks from the ack alarm use up the key", 8,
       [](FreeingOwner& owner) {
         // Each packet of the peer is acked by the alarm 10 ms later, well before the first tick closes.
         for (int i = 0; i < 9 && !owner.heard_close(); ++i) {
           owner.Deliver();
           owner.sim().AdvanceBy(Ms(11));
         }
       },
       seal_failed, 8},
      {"probes use up the key", 8,
       [](FreeingOwner& owner) {
         owner.Queue(3, 100);
         owner.SendPending();
         owner.sim().AdvanceBy(Ms(190));
       },
       seal_failed, 8},
      {"the tick finds the peer silent past the remote time-out", 0,
       [](FreeingOwner& owner) { owner.sim().AdvanceBy(Ms(7400)); },
       "connection closed Source::kPeer kTimedOut remote timeout", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreeingOwner owner(c.limit);
    c.drive(owner);
    ASSERT_TRUE(owner.heard_close());
    EXPECT_EQ(owner.events, (std::vector<std::string>{c.close, "closed"}));
    if (c.sent != 0) {
      EXPECT_EQ(owner.sent_before_close, c.sent);
    }
    owner.sim().AdvanceBy(Ms(500));  // nothing of the connection is left to run
  }
}

// The record of a sent packet outlives its ack (link statistics, late acks), but not the data it carried: the
// stream keeps its own copy for resends, so holding the block here bounded nothing but time.
TEST(ConnectionTest, AnAckedPacketLetsGoOfItsDataAndItsSettledRecordLeavesAfterTheStatisticsWindow) {
  SimConnectionPair pair;
  memory::MemSlice data(memory::MemBuf::Create(500), 500);
  std::memset(data.data(), 'd', 500);
  {
    StreamFrame frame(testing::TestSession::kStreamId, 0);
    memory::MemSliceSpan payload;
    payload.EmplaceBack(data);
    frame.set_payload(std::move(payload));
    ASSERT_TRUE(pair.client()->SendStreamData(frame));
  }
  const PacketNumber sent = pair.client()->outgoing_stream().last_sent();
  ASSERT_NE(pair.client()->outgoing_stream().GetTransmissionInfo(sent), nullptr);
  EXPECT_EQ(data.block()->ref_count(), 2u);  // ours and the in-flight record's
  pair.sim().AdvanceBy(Ms(100));
  ASSERT_EQ(pair.server_session().received_payloads, std::vector<std::string>{std::string(500, 'd')});
  const PacketTransmissionInfo* record = pair.client()->outgoing_stream().GetTransmissionInfo(sent);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->state, PacketTransmissionInfo::kAcked);
  EXPECT_EQ(data.block()->ref_count(), 1u);
  // Still counted as sent: the sizes stay for the statistics.
  EXPECT_EQ(record->packet.stream_payload_bytes(), 500u);
  // Settled records go once older than the statistics window (1 s plus the RTT), checked on the 500 ms
  // statistics tick, not after the 3 s in-flight age.
  pair.sim().AdvanceBy(Ms(1900));
  EXPECT_EQ(pair.client()->outgoing_stream().GetTransmissionInfo(sent), nullptr);
  EXPECT_FALSE(pair.client()->outgoing_stream().GetLeastUnacked().IsInitialized());
}

}  // namespace
}  // namespace kelto::kut

namespace kelto::kut {
namespace {

// A burst of datagrams the writer holds at once is written into buffers the connection keeps, none of them handed
// out again while held, and the next burst is written into the same buffers; every datagram arrives whole. Clear
// and sealed.
class DatagramBufferBurstTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(DatagramBufferBurstTest, ABurstHeldByTheWriterIsWrittenIntoKeptBuffersAndArrivesWhole) {
  constexpr uint32_t kBurst = 12;
  testing::SimScheduler sim(Time::FromMilliseconds(1000));
  testing::SimPlatform platform(&sim);
  const NetworkAddress client_address = testing::SimNetwork::Address("127.0.0.1", 5000);
  const NetworkAddress server_address = testing::SimNetwork::Address("127.0.0.1", 6000);
  KutConfig config;
  config.congestion_control_limit = false;
  testing::TestSession client_session, server_session;
  std::vector<memory::MemSliceSpan> client_out, server_out;
  auto make = [&](Perspective perspective, uint32_t self, uint32_t peer, std::vector<memory::MemSliceSpan>* out,
                  const NetworkAddress& local, const NetworkAddress& remote, testing::TestSession* session) {
    Connection::InitialInfo info;
    info.self_initial_packet_number = self;
    info.peer_initial_packet_number = peer;
    info.perspective = perspective;
    std::unique_ptr<CrypterPair> crypters = GetParam() != 0 ? DerivedCrypters(perspective, GetParam()) : nullptr;
    Connection* connection = Connection::Create(&platform, info, std::make_unique<QueueWriter>(out, local, remote),
                                                std::move(crypters), session, session, &config);
    session->Attach(connection);
    return connection;
  };
  Connection* client = make(kClient, 100, 200, &client_out, client_address, server_address, &client_session);
  Connection* server = make(kServer, 200, 100, &server_out, server_address, client_address, &server_session);

  std::vector<memory::MemBuf*> first_burst;
  for (uint32_t round = 0; round < 2; ++round) {
    for (uint32_t i = 0; i < kBurst; ++i) {
      client->SendStreamData(testing::TestSession::MakeFrame(testing::TestSession::kStreamId, round * kBurst + i, 700));
    }
    ASSERT_EQ(client_out.size(), kBurst);
    std::vector<memory::MemSlice> buffers;
    for (const memory::MemSliceSpan& datagram : client_out) buffers.push_back(datagram[0]);
    for (size_t i = 0; i < buffers.size(); ++i) {
      for (size_t j = 0; j < i; ++j) ASSERT_NE(buffers[i].block(), buffers[j].block()) << i << " " << j;
    }
    for (const memory::MemSliceSpan& datagram : client_out) {
      // A copy, so that only the writer's side holds the written buffer.
      std::vector<uint8_t> bytes = datagram.ToRawBuffer();
      memory::MemSlice copy(memory::MemBuf::Create(bytes.data(), static_cast<uint32_t>(bytes.size())));
      server->OnPacketReceived(server_address, client_address, copy);
    }
    client_out.clear();
    server_out.clear();
    for (const memory::MemSlice& buffer : buffers) {
      if (round == 0) {
        // Held by the connection besides this test: kept for the next burst.
        EXPECT_EQ(buffer.block()->ref_count(), 2u);
        first_burst.push_back(buffer.block());
      } else {
        EXPECT_NE(std::find(first_burst.begin(), first_burst.end(), buffer.block()), first_burst.end());
      }
    }
  }
  std::map<uint32_t, int> expected;
  for (uint32_t sequence = 0; sequence < 2 * kBurst; ++sequence) expected[sequence] = 1;
  EXPECT_EQ(server_session.received, expected);
  client->Release();
  server->Release();
}

INSTANTIATE_TEST_SUITE_P(ClearAndSealed, DatagramBufferBurstTest, ::testing::Values(0u, kAESG));

}  // namespace
}  // namespace kelto::kut

namespace kelto::kut {
namespace {

// On a healthy link the sent records are dropped once settled, long before the in-flight age, so nothing but the
// record's own age may trim what the server received. Twelve seconds of acked traffic, clear and sealed, without and
// with delay, with the server sending too in one case.
struct HealthyLinkCase {
  const char* name;
  uint32_t aead;
  int64_t delay_us;
  bool server_sends;
};

void PrintTo(const HealthyLinkCase& c, std::ostream* out) { *out << c.name; }

class HealthyLinkRecordTest : public ::testing::TestWithParam<HealthyLinkCase> {};

TEST_P(HealthyLinkRecordTest, AfterTwelveSecondsTheServerHoldsOnlyNumbersWithinTheExpiryAge) {
  const HealthyLinkCase& c = GetParam();
  KutConfig config;
  config.congestion_control_limit = false;
  SimConnectionPair pair(false, true, &config, c.aead);
  testing::ImpairmentProfile delayed;
  delayed.delay_us = c.delay_us;
  pair.network().SetProfile(pair.client_endpoint()->address(), pair.server_endpoint()->address(), delayed);
  pair.network().SetProfile(pair.server_endpoint()->address(), pair.client_endpoint()->address(), delayed);
  const Time start = pair.sim().Now();
  uint32_t sequence = 0;
  for (; pair.sim().Now() < start + Time::Delta::FromSeconds(12); ++sequence) {
    ASSERT_TRUE(pair.client()->SendStreamData(testing::TestSession::MakeFrame(3, sequence, 200)));
    if (c.server_sends) {
      ASSERT_TRUE(pair.server()->SendStreamData(testing::TestSession::MakeFrame(3, sequence, 200)));
    }
    pair.sim().AdvanceBy(Ms(1));
  }
  pair.sim().AdvanceBy(Ms(100));
  const Time now = pair.sim().Now();
  // When the server received each of the client's numbers.
  std::map<uint32_t, Time> arrived;
  for (const testing::SimNetwork::Record& record : pair.network().records()) {
    if (record.from != pair.client_endpoint()->address() || record.bytes.size() < 4) continue;
    uint32_t header;
    std::memcpy(&header, record.bytes.data(), 4);
    arrived[header >> 8] = record.sent + Time::Delta::FromMicroseconds(c.delay_us);
  }
  EXPECT_EQ(pair.server_router().refused(), 0u);
  EXPECT_EQ(pair.server_session().received.size(), sequence);
  const IncomingPacketStream& record = pair.server()->incoming_stream();
  const PacketNumber least = record.least_receivable();
  ASSERT_EQ(arrived.count(least.value()), 1u) << least;
  ASSERT_EQ(arrived.count(least.Prev().value()), 1u) << "nothing was forgotten: " << least;
  const Time::Delta age = pair.server()->max_inflight_expired_delay();
  // The newest number forgotten had reached the age; the oldest held arrived within it, give or take the statistics
  // period that ages the record (1.5 s once a side that only acks turns to low power, on the 200 ms timer).
  EXPECT_LE(arrived[least.Prev().value()] + age, now);
  EXPECT_GT(arrived[least.value()] + age + Ms(1800), now) << (now - arrived[least.value()]).ToMilliseconds();
  EXPECT_EQ(record.largest_received().value(), arrived.rbegin()->first);
  EXPECT_EQ(record.held(), record.largest_received().DistanceFrom(least) + 1);
}

INSTANTIATE_TEST_SUITE_P(
    ClearAndSealed, HealthyLinkRecordTest,
    ::testing::Values(HealthyLinkCase{"ClearNoDelay", 0, 0, false},
                      HealthyLinkCase{"SealedDelay20Ms", kAESG, 20000, false},
                      HealthyLinkCase{"ClearDelay20MsBothSending", 0, 20000, true}),
    [](const ::testing::TestParamInfo<HealthyLinkCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelto::kut

namespace kelto::kut {
namespace {

size_t ResidentKiB() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  size_t kib = 0;
  while (std::fgets(line, sizeof(line), status) != nullptr) {
    if (std::sscanf(line, "VmRSS: %zu kB", &kib) == 1) break;
  }
  std::fclose(status);
  return kib;
}

// Run by hand (a minute or more in a release build): 17.1 million data packets each way on one pair of connections
// at 10,000 a second of simulated time, twice past half the number space and past the 24-bit wrap. Not one packet
// is refused and the records stay flat.
TEST(ConnectionTest, DISABLED_SeventeenMillionPacketsEachWayPassTheWrapWithoutRefusal) {
  constexpr uint32_t kPackets = 17100000;
  testing::SimScheduler sim(Time::FromMilliseconds(1000));
  testing::SimPlatform platform(&sim);
  const NetworkAddress addresses[2] = {testing::SimNetwork::Address("10.0.0.1", 5000),
                                       testing::SimNetwork::Address("10.0.0.2", 6000)};
  KutConfig config;
  config.congestion_control_limit = false;
  FrameCountingSession sessions[2];
  std::vector<memory::MemSliceSpan> queues[2], pending;
  Connection* connections[2];
  for (int side = 0; side < 2; ++side) {
    Connection::InitialInfo info;
    info.self_initial_packet_number = side == 0 ? 100 : 200;
    info.peer_initial_packet_number = side == 0 ? 200 : 100;
    info.perspective = side == 0 ? kClient : kServer;
    info.keep_statistics = true;
    connections[side] = Connection::Create(
        &platform, info, std::make_unique<QueueWriter>(&queues[side], addresses[side], addresses[1 - side]), nullptr,
        &sessions[side], &sessions[side], &config);
    sessions[side].Attach(connections[side]);
  }
  size_t refused = 0;
  auto deliver = [&] {
    while (!queues[0].empty() || !queues[1].empty()) {
      for (int side = 0; side < 2; ++side) {
        pending.swap(queues[side]);
        for (const memory::MemSliceSpan& datagram : pending) {
          memory::MemSlice bytes = datagram.size() == 1 ? datagram[0] : datagram.ToSingleBlock()[0];
          refused += !connections[1 - side]->OnPacketReceived(addresses[1 - side], addresses[side], bytes);
        }
        pending.clear();
      }
    }
  };
  const StreamFrame frame = testing::TestSession::MakeFrame(3, 0, 1000);
  size_t most_held = 0;
  for (uint32_t i = 1; i <= kPackets; ++i) {
    connections[0]->SendStreamData(frame);
    connections[1]->SendStreamData(frame);
    deliver();
    if (i % 10 == 0) sim.AdvanceBy(Time::Delta::FromMilliseconds(1));
    for (Connection* connection : connections) most_held = std::max(most_held, connection->incoming_stream().held());
    if (i % 1000000 == 0) {
      std::printf("%u packets each way: refused %zu, largest received %u / %u, held %zu / %zu, RSS %zu KiB\n", i,
                  refused, connections[1]->incoming_stream().largest_received().value(),
                  connections[0]->incoming_stream().largest_received().value(),
                  connections[1]->incoming_stream().held(), connections[0]->incoming_stream().held(), ResidentKiB());
      std::fflush(stdout);
    }
  }
  EXPECT_EQ(refused, 0u);
  EXPECT_EQ(sessions[1].frames, kPackets);
  EXPECT_EQ(sessions[0].frames, kPackets);
  // Three seconds and a statistics tick of 10,000 packets a second, with the acks that came between.
  EXPECT_LT(most_held, 60000u);
  for (Connection* connection : connections) connection->Release();
}

}  // namespace
}  // namespace kelto::kut

namespace kelto::kut {
namespace {

// A peer sending small packets out of order draws about one ack datagram per packet from the server. Those acks carry
// nothing to retransmit, so the server keeps no record of them past the next datagram: the heap follows what it
// received (numbers, receive times), not the acks it wrote, and the acks go out byte for byte as before. In order,
// the reference, the same holds with far fewer acks.
TEST(ConnectionTest, AServerKeepsNoRecordOfTheAcksAPeersShuffledSmallPacketsDraw) {
  constexpr uint32_t kPackets = 100000;
  constexpr uint32_t kPayloadBytes = 30;
  // A tenth of what the records of as many ack datagrams took (376 bytes each); in order the server holds about half
  // of it for the numbers and times it received.
  constexpr size_t kHeapBound = 376 * kPackets / 10;
  struct Case {
    const char* name;
    bool shuffled;
    size_t written;
    uint64_t digest;
  };
  // What the server wrote while it still kept a record of each ack datagram: the count and a digest of the bytes.
  for (const Case& c : {Case{"in order", false, 380, 8367817295607254535ull},
                        Case{"shuffled", true, 86614, 10174418083735567787ull}}) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> numbers(kPackets);
    for (uint32_t i = 0; i < kPackets; ++i) numbers[i] = 100 + i;
    if (c.shuffled) std::shuffle(numbers.begin(), numbers.end(), std::mt19937(17));
    Feed how;
    how.payload_bytes = kPayloadBytes;
    const ServerFeed feed = FeedServer(numbers, how, HeapBytesInUse);
    EXPECT_EQ(feed.received, kPackets);
    EXPECT_EQ(feed.written, c.written);
    EXPECT_EQ(feed.digest, c.digest);
    EXPECT_LE(feed.most_records, 1u);
    EXPECT_LE(feed.most_heap, kHeapBound);
  }
}

// A peer that never acks leaves the server's data and every probe the probe timeout sends after it in flight, each
// probe sent after thousands of acks to the peer's shuffled packets. The congestion controllers that keep state per
// sent packet (the default one's bandwidth sampler, the engine's own one's packet statistics) keep it only for the
// packets with something to retransmit, none for the acks between them, and give the room back once those go: under
// either, the server holds what it holds for a peer that acks, during the feed and a minute after it, and no more
// than the default controller holds for a peer that acks.
TEST(ConnectionTest, AServerWhosePeerNeverAcksHoldsNoMoreThanForAPeerThatAcks) {
  constexpr uint32_t kPackets = 20000;
  // A few dozen probes and their records; a snapshot or a slot for every ack sent meanwhile takes over 20 bytes.
  constexpr size_t kSlack = 64 * 1024;
  std::vector<uint32_t> numbers(kPackets);
  for (uint32_t i = 0; i < kPackets; ++i) numbers[i] = 100 + i;
  std::shuffle(numbers.begin(), numbers.end(), std::mt19937(17));
  ServerFeed reference;
  for (CongestionControlType controller : {kBBRv1, kKeltoCC}) {
    SCOPED_TRACE(CongestionControlTypeToString(controller));
    Feed how;
    how.spacing = Time::Delta::FromMicroseconds(10);
    how.server_frame = true;
    how.idle = Time::Delta::FromSeconds(60);
    how.congestion_control = controller;
    how.peer_acks = true;
    const ServerFeed acked = FeedServer(numbers, how, HeapBytesInUse);
    how.peer_acks = false;
    const ServerFeed never_acked = FeedServer(numbers, how, HeapBytesInUse);
    if (controller == kBBRv1) reference = acked;
    EXPECT_EQ(acked.received, kPackets);
    EXPECT_EQ(never_acked.received, kPackets);
    EXPECT_EQ(acked.most_probe_timeouts, 0u);
    EXPECT_GE(never_acked.most_probe_timeouts, 4u);
    EXPECT_LE(never_acked.most_heap, acked.most_heap + kSlack) << acked.most_heap;
    EXPECT_LE(never_acked.heap_after_idle, acked.heap_after_idle + kSlack) << acked.heap_after_idle;
    EXPECT_LE(acked.most_heap, reference.most_heap + kSlack) << reference.most_heap;
    EXPECT_LE(acked.heap_after_idle, reference.heap_after_idle + kSlack) << reference.heap_after_idle;
  }
}

}  // namespace
}  // namespace kelto::kut
