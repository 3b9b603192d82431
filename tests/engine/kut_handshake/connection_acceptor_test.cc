/*
 * Runs connection acceptors through whole handshakes, refusals and time-outs on a simulated
 * network. Builders, sockets and alarms share one simulated scheduler, so a test calls Connect or
 * sends raw bytes, advances the clock, and then looks at the connections, errors and datagrams
 * recorded. Finished connections move into a RecordingEvent, which then owns them. Tests that end
 * with connections clear that list by hand: the events are declared before the acceptors, so by
 * plain destruction order the acceptors would be gone first.
 */
#include "engine/kut/network/handshake/connection_acceptor_impl.h"
#include "engine/kut/network/handshake/single_connection_acceptor.h"

#include <gtest/gtest.h>

#include "engine/kut/network/handshake/handshake_tags.h"
#include "engine/utils/crypto/cert_collection.h"
#include "testing/engine/kut/sim_platform.h"
#include "testing/engine/test_ca.h"
#include "testing/engine/kut/test_session.h"
#include "testing/engine/kut_log_capture.h"
#include "tests/engine/kut_handshake/dangling_test_support.h"

namespace kelto::kut {
namespace {

using time::Time;

// Turns bytes into upper-case pairs with spaces between them, so 0x0A 0x0B becomes "0A 0B".
// Looping over unsigned char keeps bytes from 0x80 up from becoming negative table indexes.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

using testing::Bytes;

// Records what the acceptor hands upward.
class RecordingEvent : public ConnectionBuilderEvent {
 public:
  // Takes ownership of the connection and stores its early bytes at the same index, so data[i]
  // belongs to connections[i] until a test clears connections; data is not cleared with it.
  void OnConnectionAccepted(ConnectionInterfacePtr connection, const std::vector<uint8_t>& bytes) override {
    connections.push_back(std::move(connection));
    data.push_back(bytes);
  }
  // Keeps the error type and the caller's context and drops the address, so tests can compare
  // whole pairs.
  void OnHandshakeError(const NetworkAddress&, ErrorEventType type, uint64_t context) override {
    errors.emplace_back(type, context);
  }
  std::vector<ConnectionInterfacePtr> connections;
  std::vector<std::vector<uint8_t>> data;
  std::vector<std::pair<ErrorEventType, uint64_t>> errors;
};

// Sends crafted datagrams from its own address and keeps what comes back.
class RawEnd : public NetworkInterface::EventCallback {
 public:
  // Registers this object by address with its endpoint, so it must not move while datagrams can
  // still arrive.
  RawEnd(testing::SimNetwork* network, const std::string& ip) : endpoint_(network->AddEndpoint(ip, 5000)) {
    endpoint_->RegisterEventCallback(this);
  }
  void Send(const NetworkAddress& to, const std::string& bytes) {
    endpoint_->SendBuffer(to, memory::MemSliceSpan(bytes.data(), bytes.size()));
  }
  // Joins the datagram into one block and copies it into a string, so that tests can look at it
  // after this call has returned.
  void OnPacketReceived(NetworkInterface*, const NetworkAddress&, const NetworkAddress&,
                        const memory::MemSliceSpan& datagram) override {
    memory::MemSlice slice = datagram.ToSingleBlock()[0];
    received.emplace_back(reinterpret_cast<const char*>(slice.data()), slice.length());
  }
  void OnPacketSent(NetworkInterface*, const NetworkAddress&, const NetworkAddress&,
                    const memory::MemSliceSpan&) override {}
  std::vector<std::string> received;

 private:
  // Comes from the network and is not deleted here.
  testing::SimNetwork::Endpoint* endpoint_;
};

// Keeps server configurations in memory, by peer and pair.
class MemoryZeroRttHelper : public ZeroRttHandshakeHelper {
 public:
  // The key is the peer's address text followed by both tags, so a configuration is found again
  // only for the same peer and the same pair. The pointer leads into the map; std::map keeps it
  // valid when other entries are added, while a new save under the same key changes what it shows.
  // Null means nothing is known.
  const KutTagValueMap* LookupServerConfig(const NetworkAddress& peer, const uint32_t& kex,
                                           const uint32_t& aead) override {
    auto it = configs_.find(peer.ToDebugString() + KutTagToString(kex) + KutTagToString(aead));
    return it == configs_.end() ? nullptr : &it->second;
  }
  // Builds the key from the tags inside the configuration itself. Saving again for the same peer
  // and pair replaces the older entry.
  void SaveServerConfig(Time, const NetworkAddress& peer, const KutTagValueMap& config) override {
    uint32_t kex = 0, aead = 0;
    config.get_tag(kKEXS, &kex);
    config.get_tag(kAEAD, &aead);
    configs_[peer.ToDebugString() + KutTagToString(kex) + KutTagToString(aead)] = config;
  }
  Perspective GetPerspective(const NetworkAddress&) override { return kClient; }

 private:
  std::map<std::string, KutTagValueMap> configs_;
};

// Holds one world per test: a clock, a network and a platform for each side. scheduler_ is
// declared before the network and the platforms because they take its address, and it is destroyed
// after them for the same reason.
class ConnectionAcceptorTest : public ::testing::Test {
 protected:
  // Puts the acceptor on port 4000 of the given ip and remembers the endpoint under that ip, so a
  // test can later hold its arrivals or take away its callback. The event is passed as a bare
  // pointer and has to outlive the acceptor.
  std::unique_ptr<ConnectionAcceptorImpl> MakeAcceptor(testing::SimPlatform* platform, const std::string& ip,
                                                       RecordingEvent* event,
                                                       const KutConfig& config = testing::Encrypted()) {
    auto* endpoint = network_.AddEndpoint(ip, 4000);
    endpoints_[ip] = endpoint;
    return std::make_unique<ConnectionAcceptorImpl>(platform, endpoint, event, &config, nullptr, nullptr, nullptr);
  }
  // Moves the simulated clock; tests call it to let sent datagrams arrive and alarms fire.
  void Run(Time::Delta delta = Time::Delta::FromMilliseconds(100)) { scheduler_.AdvanceBy(delta); }

  // A member, so that acceptors built directly in a test can keep pointing at it for the whole
  // test.
  const KutConfig encrypted_ = testing::Encrypted();
  testing::SimScheduler scheduler_;
  testing::SimNetwork network_{&scheduler_};
  testing::SimPlatform client_platform_{&scheduler_, 1};
  testing::SimPlatform server_platform_{&scheduler_, 2};
  // The address clients connect to. A test that wants an answer must put its server on 10.0.0.2.
  NetworkAddress server_address_ = testing::SimNetwork::Address("10.0.0.2", 4000);
  std::map<std::string, testing::SimNetwork::Endpoint*> endpoints_;
};

TEST_F(ConnectionAcceptorTest, ConnectGivesBothSidesAnEncryptedConnection) {
  RecordingEvent client_event, server_event;
  auto client = MakeAcceptor(&client_platform_, "10.0.0.1", &client_event);
  auto server = MakeAcceptor(&server_platform_, "10.0.0.2", &server_event);
  ConnectParams params;
  ASSERT_TRUE(client->Connect(server_address_, std::move(params)));
  // The handshake needs the server's answer and no time has passed, so the builder still counts as
  // dangling. After Run both sides have turned theirs into a connection and the dangling counts
  // are back at 0.
  EXPECT_EQ(1u, client->dangling_count());
  Run();
  ASSERT_EQ(1u, client_event.connections.size());
  ASSERT_EQ(1u, server_event.connections.size());
  EXPECT_EQ(kClient, client_event.connections[0]->perspective());
  EXPECT_EQ(kServer, server_event.connections[0]->perspective());
  EXPECT_EQ(0u, client->dangling_count());
  EXPECT_EQ(0u, server->dangling_count());
  EXPECT_EQ(1u, server->connection_count());

  // 64 KiB of stream payload crosses, and never in clear.
  testing::TestSession client_session, server_session;
  auto* client_connection = static_cast<Connection*>(client_event.connections[0].get());
  auto* server_connection = static_cast<Connection*>(server_event.connections[0].get());
  // Only the client sends here, so only its session is attached to a connection; the server's
  // session just receives as a visitor.
  client_session.Attach(client_connection);
  client_connection->RegisterVisitor(&client_session);
  server_connection->RegisterVisitor(&server_session);
  // 64 pieces of 1024 bytes make 65536 bytes, and the server session is expected to record 64
  // entries.
  client_session.Queue(64, 1024);
  client_session.SendPending();
  Run(Time::Delta::FromSeconds(2));
  EXPECT_EQ(64u, server_session.received.size());
  // The search covers each datagram the network recorded, the handshake included. A run of 64
  // equal bytes is too long to turn up in ciphertext by chance.
  const std::string clear_run(64, 'k');
  for (const auto& record : network_.records()) {
    EXPECT_EQ(std::string::npos, record.bytes.find(clear_run));
  }
  client_event.connections.clear();
  server_event.connections.clear();
}

// The 3 s handshake time-out of either side is reached on a starved host while the peer's answer (the server's hello,
// the client's response) waits unread on its socket: read in the turn after the alarm, it completes the handshake and
// no time-out is told. A peer that went silent still fails the handshake at 3 s exactly.
TEST_F(ConnectionAcceptorTest, AHandshakeTimeOutIsJudgedOnlyAfterThePeersWaitingAnswerWasRead) {
  // judged_by_server picks the side whose time-out is under test; peer_answers says whether the
  // other side's reply gets as far as that side's socket.
  struct Case {
    const char* name;
    bool judged_by_server;
    bool peer_answers;
  };
  const Case cases[] = {
      {"the server hello waits at the client", false, true},
      {"the server never answers", false, false},
      {"the client response waits at the server", true, true},
      {"the client goes silent after its hello", true, false},
  };
  // Taken once, so the cases start at 0, 10, 20 and 30 s after it. Ten seconds leave room for the
  // 3 s wait and the checks that follow it. AdvanceTo takes absolute times, which makes these
  // fixed starting points necessary.
  const Time start = scheduler_.Now();
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh addresses per case, on the one simulated network: the client's hello reaches the server 10 ms after it
    // left, and a silent client sends nothing more.
    const Time base = start + Time::Delta::FromSeconds(10 * run);
    const std::string client_ip = "10.0.1." + std::to_string(++run);
    const std::string server_ip = "10.0.2." + std::to_string(run);
    const NetworkAddress server_address = testing::SimNetwork::Address(server_ip, 4000);
    scheduler_.AdvanceTo(base);
    RecordingEvent client_event, server_event;
    auto client = MakeAcceptor(&client_platform_, client_ip, &client_event);
    std::unique_ptr<ConnectionAcceptorImpl> server;
    // No server is built for the case in which the server never answers; the client's hello then
    // finds nobody.
    if (c.judged_by_server || c.peer_answers) server = MakeAcceptor(&server_platform_, server_ip, &server_event);
    testing::ImpairmentProfile path;
    path.delay_us = 10000;
    // The gap starts 1 us after base. The hello, sent at base itself, still gets through, and what
    // the client sends later is lost. The profile covers the client-to-server direction.
    if (c.judged_by_server && !c.peer_answers) path.blackholes_us.push_back({base.ToMicroseconds() + 1, INT64_MAX});
    network_.SetProfile(testing::SimNetwork::Address(client_ip, 4000), server_address, path);
    ConnectParams params;
    if (!c.judged_by_server) params.handshake_timeout = Time::Delta::FromSeconds(3);
    // Held before Connect, so the client cannot read the server hello as soon as it arrives.
    if (!c.judged_by_server) endpoints_[client_ip]->HoldArrivals();
    ASSERT_TRUE(client->Connect(server_address, std::move(params)));
    // The server's wait starts when the hello arrives.
    const Time deadline =
        base + Time::Delta::FromSeconds(3) + Time::Delta::FromMilliseconds(c.judged_by_server ? 10 : 0);
    // Lets the hello reach the server before the server's arrivals are held. Holding earlier would
    // trap the hello too, and the server would not start waiting at all.
    scheduler_.AdvanceTo(base + Time::Delta::FromMilliseconds(10));
    if (c.judged_by_server) endpoints_[server_ip]->HoldArrivals();
    // One millisecond before the deadline neither a connection nor an error may be there: the
    // answer is still unread and the time-out has not been reached.
    scheduler_.AdvanceTo(deadline - Time::Delta::FromMilliseconds(1));
    RecordingEvent& judge = c.judged_by_server ? server_event : client_event;
    EXPECT_TRUE(judge.errors.empty());
    EXPECT_TRUE(judge.connections.empty());
    testing::SimNetwork::Endpoint* starved = endpoints_[c.judged_by_server ? server_ip : client_ip];
    // Plans the reading of the held datagrams for the deadline itself, the same instant as the
    // time-out. The check on held() then confirms the setup: something waits exactly in the cases
    // where the peer answers.
    starved->ReadHeldAt(deadline);
    EXPECT_EQ(starved->held() > 0, c.peer_answers);
    scheduler_.AdvanceTo(deadline);
    if (c.peer_answers) {
      EXPECT_TRUE(judge.errors.empty());
      EXPECT_EQ(judge.connections.size(), 1u);
      // The other side may finish later than the judge. When the client is the judge, for example,
      // its response still needs 10 ms to reach the server, so both ends are compared 100 ms on.
      scheduler_.AdvanceTo(deadline + Time::Delta::FromMilliseconds(100));
      EXPECT_EQ(client_event.connections.size(), 1u);
      EXPECT_EQ(server_event.connections.size(), 1u);
      EXPECT_TRUE(client_event.errors.empty());
      EXPECT_TRUE(server_event.errors.empty());
      // Each side keeps its connection: nothing of the finished handshake's wait is left to end it.
      EXPECT_EQ(client->connection_count(), 1u);
      EXPECT_EQ(server->connection_count(), 1u);
    } else {
      // Compares the whole list, so a second report of the same time-out would fail too. The
      // context is 0 because none was set in the parameters.
      EXPECT_EQ(judge.errors, (std::vector<std::pair<ErrorEventType, uint64_t>>{{kHandshakeTimedOut, 0}}));
      EXPECT_TRUE(judge.connections.empty());
    }
    // What is still on its way finds no one.
    endpoints_[client_ip]->RegisterEventCallback(nullptr);
    if (server) endpoints_[server_ip]->RegisterEventCallback(nullptr);
    client_event.connections.clear();
    server_event.connections.clear();
  }
}

// The clock does not move in this test, so the first handshake is still pending when the other
// calls come. Forbidding duplicates makes the second call fail; the third, with default
// parameters, succeeds, and the count stays at 1 instead of growing.
TEST_F(ConnectionAcceptorTest, DuplicateConnectFailsOnlyWhenNotAllowed) {
  RecordingEvent event;
  auto client = MakeAcceptor(&client_platform_, "10.0.0.1", &event);
  ASSERT_TRUE(client->Connect(server_address_, ConnectParams()));
  ConnectParams no_duplicate;
  no_duplicate.allow_duplicate_connection = false;
  EXPECT_FALSE(client->Connect(server_address_, std::move(no_duplicate)));
  EXPECT_TRUE(client->Connect(server_address_, ConnectParams()));
  EXPECT_EQ(1u, client->connection_count());
}

TEST_F(ConnectionAcceptorTest, RefusalsAreAnsweredWithTheirResetAndCounted) {
  testing::ScopedLogCapture log;
  RecordingEvent event;
  auto server = MakeAcceptor(&server_platform_, "10.0.0.2", &event);
  RawEnd raw(&network_, "10.0.0.9");

  // syn|ack from an unknown peer, number 0x0A0B0C: rst|ack of that number, even under silent refusal.
  InitialPacket syn_ack(0x0A0B0C, 0, 0);
  // InitialPacket takes its own number, the version and the acknowledged number, in that order;
  // the flags are set separately.
  syn_ack.set_flags(kSyn | kAck);
  raw.Send(server_address_, Bytes(syn_ack));
  Run();
  ASSERT_EQ(1u, raw.received.size());
  // header 0, version 0, flags rst|ack, acked 0x0A0B0C.
  EXPECT_EQ("00 00 00 00 00 00 06 00 0C 0B 0A 00", Hex(raw.received[0]));

  // A valid data packet without the handshake flag: rst alone, counted as invalid.
  raw.Send(server_address_, std::string("\x01\x01\x00\x00\x00\x00\x00\x00", 8));
  // The same with flag 0x08: only counted.
  raw.Send(server_address_, std::string("\x09\x01\x00\x00\x00\x00\x00\x00", 8));
  Run();
  // Two packets were sent but just one more reply came. The total of 2 is the earlier rst|ack plus
  // the rst for the packet without flag 0x08.
  ASSERT_EQ(2u, raw.received.size());
  EXPECT_EQ("00 00 00 00 00 00 04 00 00 00 00 00", Hex(raw.received[1]));
  EXPECT_EQ(1u, server->error_count(kInvalidDataPacket));
  EXPECT_EQ(1u, server->error_count(kDropDataPacket));

  // Version 1 and a 13-byte datagram with a connection id of 0.
  InitialPacket versioned(5, 1, 0);
  versioned.set_flags(kSyn);
  raw.Send(server_address_, Bytes(versioned));
  raw.Send(server_address_, std::string("\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 13));
  Run();
  // Neither of these two is answered, so the number of replies is unchanged; they show up in the
  // error counters alone.
  EXPECT_EQ(2u, raw.received.size());
  EXPECT_EQ(1u, server->error_count(kUnsupportedInitialPacket));
  EXPECT_EQ(1u, server->error_count(kFailToParseNetworkPacket));
  EXPECT_TRUE(log.Contains("buffer size not enough: 13"));
  EXPECT_EQ(0u, server->connection_count());
}

TEST_F(ConnectionAcceptorTest, EveryTruncationOfAHelloOrOfItsCryptoBlockIsRefused) {
  // A full client hello: crypto block, proof demand, host name, early data.
  testing::SimNetwork capture(&scheduler_);
  // This client lives on a network of its own, so its hello is recorded without reaching the
  // acceptor under test.
  testing::HandshakeEnd client(&scheduler_, &capture, "10.0.9.1", 1);
  ConnectParams params;
  params.hostname = "localhost";
  params.early_data = {'e', 'a', 'r', 'l', 'y'};
  ASSERT_TRUE(client.MakeClient()->Connect(server_address_, std::move(params)));
  // The first record is there right after Connect, with no time advanced.
  const std::string hello = capture.records()[0].bytes;

  // Cut anywhere, it is unparsable: too short for a key below 8 bytes, a broken initial packet from there on.
  RecordingEvent event;
  auto server = MakeAcceptor(&server_platform_, "10.0.0.2", &event);
  RawEnd raw(&network_, "10.0.0.9");
  // Lengths run from 1 to size - 1. Cuts of 1 to 7 bytes are too short for a key, which gives 7
  // errors; cuts of 8 to size - 1 bytes give the other size - 8. A 100-byte hello would be cut 99
  // times: 7 plus 92.
  for (size_t length = 1; length < hello.size(); ++length) raw.Send(server_address_, hello.substr(0, length));
  Run();
  EXPECT_EQ(7u, server->error_count(kFailToParseNetworkPacket));
  EXPECT_EQ(hello.size() - 8, server->error_count(kFailToParseInitialPacket));
  EXPECT_TRUE(raw.received.empty());
  EXPECT_EQ(0u, server->connection_count());

  // A readable hello whose crypto block is cut anywhere is refused with one reset each.
  InitialPacket packet;
  memory::MemSliceSpan span(hello.data(), hello.size());
  // SerializeFrom reads the packet out of the bytes and tells whether they could be parsed.
  ASSERT_TRUE(packet.SerializeFrom(span.ToSingleBlock()[0]));
  strings::StringPiece block;
  ASSERT_TRUE(packet.get_tag(kCPTO, &block));
  // A copy is needed because block is just a view, and the loop below replaces the tag it was read
  // from.
  const std::string full_block = block.as_string();
  // Length 0 is included and the full length is not, so there are exactly full_block.size()
  // attempts. Running 1 ms after each lets it be refused before the next hello with the same
  // packet number arrives.
  for (size_t length = 0; length < full_block.size(); ++length) {
    packet.set_tag(kCPTO, full_block.substr(0, length));
    raw.Send(server_address_, Bytes(packet));
    Run(Time::Delta::FromMilliseconds(1));
  }
  EXPECT_EQ(full_block.size(), server->error_count(kInvalidCryptoHandshake));
  EXPECT_EQ(full_block.size(), raw.received.size());
  EXPECT_EQ(0u, server->connection_count());
}

TEST_F(ConnectionAcceptorTest, StatisticsLineShowsShareOfEachErrorAndStartsOverEachPeriod) {
  testing::ScopedLogCapture log;
  RecordingEvent event;
  auto server = MakeAcceptor(&server_platform_, "10.0.0.2", &event);
  RawEnd raw(&network_, "10.0.0.9");
  InitialPacket hello(7, 0, 0);
  hello.set_flags(kSyn);
  std::string bad = Bytes(hello) + "x";  // trailing byte: unparsable
  raw.Send(server_address_, bad);
  raw.Send(server_address_, std::string("\x09\x01\x00\x00\x00\x00\x00\x00", 8));
  Run();
  // Called directly instead of waiting for the period to pass. Two errors of different kinds were
  // counted, so each has a share of 50%.
  server->OnStatsTimer();
  EXPECT_TRUE(log.Contains("error stats: kFailToParseInitialPacket: 1(50%), kDropDataPacket: 1(50%)"));
  EXPECT_EQ(0u, server->error_count(kFailToParseInitialPacket));
  log.Clear();
  // The first report set the counters back to 0. A period without errors writes no statistics line
  // at all.
  server->OnStatsTimer();
  EXPECT_FALSE(log.Contains("error stats"));
}

TEST_F(ConnectionAcceptorTest, DanglingLimitDropsFurtherHellosOrResetsThemWhenNotSilent) {
  for (bool silent : {true, false}) {
    testing::ScopedLogCapture log;
    KutConfig config;
    // With a limit of 1, the first hello uses up the whole allowance and the second peer's hello
    // is one too many.
    config.builder_config.max_dangling_connections = uint64_t{1};
    config.builder_config.silent_refusal = silent;
    // A fresh network for each pass, so that the same addresses can be used again. config, network
    // and event are declared before the server, which points at them, and so outlive it.
    testing::SimNetwork network(&scheduler_);
    RecordingEvent event;
    auto* endpoint = network.AddEndpoint("10.0.0.2", 4000);
    ConnectionAcceptorImpl server(&server_platform_, endpoint, &event, &config, nullptr, nullptr, nullptr);
    RawEnd first(&network, "10.0.0.7"), second(&network, "10.0.0.8");
    // A hello without crypto keeps the server waiting for the response: one dangling builder.
    InitialPacket hello(0x111111, 0, 0);
    hello.set_flags(kSyn);
    first.Send(server_address_, Bytes(hello));
    Run(Time::Delta::FromMilliseconds(10));
    EXPECT_EQ(1u, server.dangling_count());
    InitialPacket another(0x222222, 0, 0);
    another.set_flags(kSyn);
    second.Send(server_address_, Bytes(another));
    Run(Time::Delta::FromMilliseconds(10));
    // Silent refusal leaves the second peer without any reply. Otherwise it gets a rst|ack that
    // carries its own packet number, 0x222222, and the reason is logged.
    if (silent) {
      EXPECT_TRUE(second.received.empty());
    } else {
      ASSERT_EQ(1u, second.received.size());
      EXPECT_EQ("00 00 00 00 00 00 06 00 22 22 22 00", Hex(second.received[0]));
      EXPECT_TRUE(log.Contains("too much dangling or established connection: "));
    }
  }
}

TEST_F(ConnectionAcceptorTest, RateLimitAdmitsTheBucketThenWaitsForTheRefill) {
  KutConfig config;
  // Two handshakes are admitted for each period of one second.
  config.builder_config.rate_limit = KutConfig::RateLimit{2, Time::Delta::FromSeconds(1)};
  RecordingEvent event;
  auto server = MakeAcceptor(&server_platform_, "10.0.0.2", &event, config);
  // Held by pointer, because each RawEnd has registered its own address with its endpoint; objects
  // stored directly in the vector would move when it grows.
  std::vector<std::unique_ptr<RawEnd>> peers;
  // Each hello has its own address and number, so it counts as a new peer. The clock moves 1 ms
  // per call, which sets the exact times the refill checks below depend on.
  auto hello_from = [&](int i) {
    peers.push_back(std::make_unique<RawEnd>(&network_, "10.0.1." + std::to_string(i)));
    InitialPacket hello(0x100 + i, 0, 0);
    hello.set_flags(kSyn);
    peers.back()->Send(server_address_, Bytes(hello));
    Run(Time::Delta::FromMilliseconds(1));
  };
  // The bucket starts full with its last refill at time 0; the first hello after one period refills it.
  Run(Time::Delta::FromMilliseconds(1));
  // The first two hellos empty the bucket, so the third is turned away and the count stays at 2.
  hello_from(1);
  hello_from(2);
  hello_from(3);
  EXPECT_EQ(2u, server->connection_count());
  // The refill came with the first hello at 1.001 s: at 2.001 s exactly one period has passed, not more.
  scheduler_.AdvanceTo(Time::FromMilliseconds(2001));
  // Sent at 2.001 s, exactly one period after the refill, this one is still refused. The next, at
  // 2.002 s, is past the period, brings the refill and is admitted.
  hello_from(4);
  EXPECT_EQ(2u, server->connection_count());
  hello_from(5);
  EXPECT_EQ(3u, server->connection_count());
}

TEST_F(ConnectionAcceptorTest, SingleConnectionAcceptorsHandshakeAndReplaceTheirBuilderOnConnect) {
  RecordingEvent client_event, server_event;
  SingleConnectionAcceptor server(&server_platform_, network_.AddEndpoint("10.0.0.2", 4000), &server_event,
                                  &encrypted_, nullptr, nullptr, nullptr);
  // Each builder draws its own connection id; a freed builder's address may come back, its id does not.
  KutConfig with_id = encrypted_;
  with_id.enable_connection_id = true;
  SingleConnectionAcceptor client(&client_platform_, network_.AddEndpoint("10.0.0.1", 4000), &client_event,
                                  &with_id, nullptr, nullptr, nullptr);
  ASSERT_TRUE(client.Connect(server_address_, ConnectParams()));
  ASSERT_NE(nullptr, client.builder());
  // Copied by value, since the second Connect replaces the builder that client.builder() points
  // to.
  const Optional<uint64_t> first = client.builder()->connection_id();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(client.Connect(server_address_, ConnectParams()));
  ASSERT_NE(nullptr, client.builder());
  const Optional<uint64_t> second = client.builder()->connection_id();
  ASSERT_TRUE(second.has_value());
  // Different ids show that a new builder took over. Comparing the builders' addresses would prove
  // nothing, because the allocator may hand out the same memory again.
  EXPECT_NE(*first, *second);
  // Connect was called twice, yet each side ends up with a single connection.
  Run();
  ASSERT_EQ(1u, client_event.connections.size());
  ASSERT_EQ(1u, server_event.connections.size());
  EXPECT_EQ(kServer, server_event.connections[0]->perspective());
  client_event.connections.clear();
  server_event.connections.clear();
}

// Nothing is placed at the server's address, so the handshake can end only by its time-out. The 2
// s run goes well past the 1 s set here. Context 99 must come back with the error, and the
// acceptor must have let go of its builder.
TEST_F(ConnectionAcceptorTest, SingleConnectionAcceptorReportsHandshakeErrorsWithTheirContext) {
  RecordingEvent client_event;
  SingleConnectionAcceptor client(&client_platform_, network_.AddEndpoint("10.0.0.1", 4000), &client_event,
                                  &encrypted_, nullptr, nullptr, nullptr);
  ConnectParams params;
  params.context = 99;
  params.handshake_timeout = Time::Delta::FromSeconds(1);
  ASSERT_TRUE(client.Connect(server_address_, std::move(params)));
  Run(Time::Delta::FromSeconds(2));
  ASSERT_EQ(1u, client_event.errors.size());
  EXPECT_EQ(kHandshakeTimedOut, client_event.errors[0].first);
  EXPECT_EQ(99u, client_event.errors[0].second);
  EXPECT_EQ(nullptr, client.builder());
}

TEST_F(ConnectionAcceptorTest, ZeroRttClientHandsOverBeforeTheServerHelloAndItsEarlyDataOpens) {
  testing::ScopedLogCapture log;
  MemoryZeroRttHelper zero_rtt;
  RecordingEvent client_event, server_event;
  auto* client_endpoint = network_.AddEndpoint("10.0.0.1", 4000);
  ConnectionAcceptorImpl client(&client_platform_, client_endpoint, &client_event, &encrypted_, nullptr, &zero_rtt,
                                nullptr);
  auto server = MakeAcceptor(&server_platform_, "10.0.0.2", &server_event);
  testing::ImpairmentProfile delayed;
  // With 20 ms each way, the 1 ms step further down is too short for anything to arrive. What the
  // client has by then it must have produced without the server.
  delayed.delay_us = 20000;
  network_.SetProfile(client_endpoint->address(), server_address_, delayed);
  network_.SetProfile(server_address_, client_endpoint->address(), delayed);

  ASSERT_TRUE(client.Connect(server_address_, ConnectParams()));  // primes the helper
  // Time for the hello, the answer and the client's response, 60 ms of travel, so this first
  // handshake completes and the server configuration can be stored for the second.
  Run(Time::Delta::FromMilliseconds(200));
  ASSERT_EQ(1u, client_event.connections.size());

  ConnectParams params;
  params.enable_zero_rtt = true;
  params.early_data = {'z', 'e', 'r', 'o'};
  ASSERT_TRUE(client.Connect(server_address_, std::move(params)));
  Run(Time::Delta::FromMilliseconds(1));
  ASSERT_EQ(2u, client_event.connections.size());  // before anything reached the server
  // The server still knows just the first connection, while the client already owns its second.
  EXPECT_EQ(1u, server_event.connections.size());
  Run(Time::Delta::FromMilliseconds(200));
  ASSERT_EQ(2u, server_event.connections.size());
  // Index 1 is the second accepted connection, the one whose hello carried the early data.
  EXPECT_EQ((std::vector<uint8_t>{'z', 'e', 'r', 'o'}), server_event.data[1]);
  // If the server had not recognised the configuration used by the client, it would have logged
  // this and ignored the early data.
  EXPECT_FALSE(log.Contains("ignore zero rtt because scid not match"));
  client_event.connections.clear();
  server_event.connections.clear();
}

TEST_F(ConnectionAcceptorTest, ZeroRttAgainstARotatedServerConfigurationFallsBack) {
  testing::ScopedLogCapture log;
  MemoryZeroRttHelper zero_rtt;
  RecordingEvent client_event, server_event;
  ConnectionAcceptorImpl client(&client_platform_, network_.AddEndpoint("10.0.0.1", 4000), &client_event, &encrypted_,
                                nullptr, &zero_rtt, nullptr);
  auto server = MakeAcceptor(&server_platform_, "10.0.0.2", &server_event);
  ASSERT_TRUE(client.Connect(server_address_, ConnectParams()));
  Run();
  ASSERT_EQ(1u, server_event.connections.size());
  scheduler_.AdvanceBy(Time::Delta::FromSeconds(600));  // the server's keys and nonce rotate
  ConnectParams params;
  params.enable_zero_rtt = true;
  // The helper still holds what it stored during the first handshake ten minutes earlier, so the
  // client starts from a configuration the server has since replaced.
  ASSERT_TRUE(client.Connect(server_address_, std::move(params)));
  Run();
  EXPECT_TRUE(log.Contains("ignore zero rtt because scid not match"));
  // The server must not accept a connection on the strength of the outdated configuration: its
  // list still holds just the first one.
  EXPECT_EQ(1u, server_event.connections.size());
  client_event.connections.clear();
  server_event.connections.clear();
}

TEST_F(ConnectionAcceptorTest, SpoofedResetFromThePeerAddressDoesNotCloseAConnectionKeyedById) {
  KutConfig config = testing::Encrypted();
  // Both ends of the scenario depend on this option: the client keys its connection by id, while
  // the reset below carries no id and can be matched by address at most.
  config.enable_connection_id = true;
  RecordingEvent client_event, server_event;
  auto* client_endpoint = network_.AddEndpoint("10.0.0.1", 4000);
  ConnectionAcceptorImpl client(&client_platform_, client_endpoint, &client_event, &config, nullptr, nullptr,
                                nullptr);
  auto server = MakeAcceptor(&server_platform_, "10.0.0.2", &server_event);
  ASSERT_TRUE(client.Connect(server_address_, ConnectParams()));
  Run();
  ASSERT_EQ(1u, client_event.connections.size());
  ASSERT_EQ(1u, client.connection_count());
  // A 12-byte reset without connection id, sent from the server's address.
  InitialPacket reset(0, 0, 0);
  reset.set_flags(kRst);
  std::string bytes = Bytes(reset);
  ASSERT_EQ(12u, bytes.size());
  // Handed straight to the acceptor with the server's address as the peer, so no second endpoint
  // has to be placed at that address.
  client.OnPacketReceived(client_endpoint, client_endpoint->address(), server_address_,
                          memory::MemSliceSpan(bytes.data(), bytes.size()));
  // The acceptor still counts the connection, so the matching address alone was not enough to end
  // it.
  EXPECT_EQ(1u, client.connection_count());
  client_event.connections.clear();
  server_event.connections.clear();
}

TEST_F(ConnectionAcceptorTest, ProvenChainInManyPiecesCarriesDataBothWays) {
  // A static setter, so the root reaches beyond this test; the last line of the test sets it again
  // for those that run later.
  utils::crypto::internal::CertCollection::SetOnPremisesRootCA(testing::TestCa::Shared().cert_pem());
  testing::ScopedLogCapture log;
  KutConfig server_config = testing::ServerWithLongChain();
  RecordingEvent client_event, server_event;
  // Given to the client, the side that checks the server's chain; the server is built without one.
  kut::CertHolder holder;
  ConnectionAcceptorImpl client(&client_platform_, network_.AddEndpoint("10.0.0.1", 4000), &client_event,
                                &encrypted_, &holder, nullptr, nullptr);
  auto server = MakeAcceptor(&server_platform_, "10.0.0.2", &server_event, server_config);
  ConnectParams params;
  // The host name the client asks the server to prove.
  params.hostname = "localhost";
  ASSERT_TRUE(client.Connect(server_address_, std::move(params)));
  Run(Time::Delta::FromMilliseconds(200));
  ASSERT_EQ(1u, client_event.connections.size());
  ASSERT_EQ(1u, server_event.connections.size());
  // Shows that the chain was put together completely, in addition to the handshake having
  // succeeded.
  EXPECT_TRUE(log.Contains(", complete"));

  testing::TestSession client_session, server_session;
  auto* client_connection = static_cast<Connection*>(client_event.connections[0].get());
  auto* server_connection = static_cast<Connection*>(server_event.connections[0].get());
  // Here both sides send, so both sessions are attached as well as registered as visitors.
  client_session.Attach(client_connection);
  server_session.Attach(server_connection);
  client_connection->RegisterVisitor(&client_session);
  server_connection->RegisterVisitor(&server_session);
  // Eight pieces of 500 bytes in each direction, queued on both sides before either starts to
  // send.
  client_session.Queue(8, 500);
  server_session.Queue(8, 500);
  client_session.SendPending();
  server_session.SendPending();
  Run(Time::Delta::FromSeconds(1));
  EXPECT_EQ(8u, server_session.received.size());
  EXPECT_EQ(8u, client_session.received.size());
  EXPECT_FALSE(log.Contains("insane"));
  client_event.connections.clear();
  server_event.connections.clear();
  utils::crypto::internal::CertCollection::SetOnPremisesRootCA("");
}

TEST_F(ConnectionAcceptorTest, ShortDatagramAtABuilderIsOnlyLogged) {
  testing::ScopedLogCapture log;
  RecordingEvent event;
  auto client = MakeAcceptor(&client_platform_, "10.0.0.1", &event);
  ASSERT_TRUE(client->Connect(server_address_, ConnectParams()));
  auto* endpoint = network_.AddEndpoint("10.0.0.5", 1);
  // Seven bytes is one short of the 8 needed for a key.
  const std::string seven(7, '\x01');
  // The sender's address is that of the pending handshake, so the datagram goes to its builder,
  // which logs it. The handshake survives and the acceptor's own error counter stays at 0, unlike
  // for short datagrams from unknown peers.
  client->OnPacketReceived(endpoint, endpoint->address(), server_address_,
                           memory::MemSliceSpan(seven.data(), seven.size()));
  EXPECT_TRUE(log.Contains("buffer size not enough: 7"));
  EXPECT_EQ(1u, client->connection_count());
  EXPECT_EQ(0u, client->error_count(kFailToParseNetworkPacket));
}

// One unauthenticated 30-byte client hello whose ack-delay option (id 3) is near 2^62 milliseconds: the option is
// ignored, as if absent, and the handshake goes on with the server's own ack delay.
TEST_F(ConnectionAcceptorTest, AHelloWithAnOutOfRangeAckDelayKeepsTheDefault) {
  testing::ScopedLogCapture log;
  RecordingEvent event;
  auto server = MakeAcceptor(&server_platform_, "10.0.0.2", &event, KutConfig());
  RawEnd raw(&network_, "10.0.0.9");
  const uint8_t kHello[] = {0x10, 0x70, 0x75, 0x62, 0x00, 0x00, 0x09, 0x00, 0xee, 0xff, 0xff, 0x00, 0x11, 0x00, 0x00,
                            0x03, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x1e, 0x00, 0x00, 0x00, 0x00, 0x24};
  const std::string hello(reinterpret_cast<const char*>(kHello), sizeof kHello);
  // Parses the hello here first to prove that it is well formed and really carries the option.
  // Otherwise the test could pass because the server had found nothing to ignore.
  InitialPacket parsed;
  memory::MemSliceSpan span(hello.data(), hello.size());
  ASSERT_TRUE(parsed.SerializeFrom(span.ToSingleBlock()[0]));
  Options options;
  ASSERT_TRUE(options.SerializeFrom(parsed.options()));
  ASSERT_TRUE(options.GetOption(kConfigDefaultAckDelay).has_value());
  // INT64_MAX / 1000 is the largest number of milliseconds that still fits a signed 64-bit count
  // of microseconds; a larger value would overflow in the conversion.
  EXPECT_GT(*options.GetOption(kConfigDefaultAckDelay), uint64_t{INT64_MAX} / 1000);

  raw.Send(server_address_, hello);
  Run();
  // The server hello, in the server's default three copies.
  ASSERT_EQ(3u, raw.received.size());
  EXPECT_EQ(raw.received[0], raw.received[1]);
  EXPECT_EQ(raw.received[0], raw.received[2]);
  InitialPacket server_hello;
  memory::MemSliceSpan reply(raw.received[0].data(), raw.received[0].size());
  ASSERT_TRUE(server_hello.SerializeFrom(reply.ToSingleBlock()[0]));
  // The mask leaves other flags out of the comparison but includes rst, so a reset with the same
  // acknowledgement would fail here.
  EXPECT_EQ(kSyn | kAck, server_hello.flags() & (kSyn | kAck | kRst));

  // The client's response: same number as its hello, acking the server hello.
  InitialPacket response(parsed.packet_number(), parsed.version(), server_hello.packet_number());
  response.set_flags(kAck);
  raw.Send(server_address_, Bytes(response));
  Run();
  // The response completes the handshake, so the server hands over a connection in spite of the
  // ignored option.
  ASSERT_EQ(1u, event.connections.size());
  EXPECT_EQ(kServer, event.connections[0]->perspective());
  // The missing message shows that the delay from the hello was not applied.
  EXPECT_FALSE(log.Contains("set default ack delay"));
  event.connections.clear();
}

// Covers each way the time-out is chosen: 1 s is raised to 2 s, 20 s is cut to 10 s, 5 s lies
// within the range and is kept, and an unset value becomes 3 s.
TEST(SingleConnectionBuilderTest, ServerHandshakeTimeoutIsClampedToTwoToTenSeconds) {
  struct Case {
    Optional<Time::Delta> configured;
    int64_t expected_s;
  };
  const Case cases[] = {{Time::Delta::FromSeconds(1), 2}, {Time::Delta::FromSeconds(20), 10},
                        {Optional<Time::Delta>(), 3}, {Time::Delta::FromSeconds(5), 5}};
  for (const Case& c : cases) {
    KutConfig::BuilderConfig config;
    config.handshake_timeout = c.configured;
    // The expected seconds are turned into microseconds for the comparison, so a setting of 1 s
    // must give 2000000.
    EXPECT_EQ(c.expected_s * 1000000, SingleConnectionBuilder::HandshakeTimeout(config).ToMicroseconds());
  }
}

}  // namespace
}  // namespace kelto::kut
