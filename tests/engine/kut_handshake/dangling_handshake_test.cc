/*
 * Drives handshakes between simulated ends and checks what they send, when they send it, which
 * keys and numbers they agree on and how they refuse bad input. Time moves when a test advances
 * the scheduler, so sends, losses and repetitions fall at known moments. A HandshakeEnd plays
 * client or server and gathers results in finished() and errors(), while the network records
 * packets, lost ones included. Some tests run both ends; others have no server and hand packets
 * straight to the client connection, which lets them choose numbers, flags and pieces freely.
 */
#include <gtest/gtest.h>

#include "engine/kut/base/held_memory.h"
#include "engine/kut/network/handshake/cached_data_packets.h"
#include "engine/kut/network/handshake/crypto_handshake_utils.h"
#include "engine/kut/network/handshake/handshake_tags.h"
#include "engine/utils/crypto/cert_collection.h"
#include "testing/engine/kut_log_capture.h"
#include "testing/engine/test_ca.h"
#include "tests/engine/kut_handshake/dangling_test_support.h"

namespace kelto::kut {
namespace {

using testing::Encrypted;
using testing::HandshakeEnd;
using testing::ServerWithLongChain;
using time::Time;

InitialPacket Parse(const std::string& bytes) {
  memory::MemSliceSpan span(bytes.data(), bytes.size());
  memory::MemSlice slice = span.ToSingleBlock()[0];
  InitialPacket packet;
  EXPECT_TRUE(packet.SerializeFrom(slice));
  return packet;
}

// The value of kCPTO is itself a serialized tag map, so it takes a second parse.
KutTagValueMap Block(const InitialPacket& packet) {
  strings::StringPiece bytes;
  KutTagValueMap block;
  EXPECT_TRUE(packet.get_tag(kCPTO, &bytes));
  EXPECT_TRUE(block.SerializeFrom(bytes));
  return block;
}

uint32_t Tag32(const KutTagValueMap& map, uint32_t tag) {
  uint32_t value = 0;
  EXPECT_TRUE(map.get_tag(tag, &value)) << KutTagToString(tag);
  return value;
}

// A loss of 1 drops each packet in the direction it is set for. Lost packets still appear in
// records().
testing::ImpairmentProfile DropAll() {
  testing::ImpairmentProfile profile;
  profile.loss = 1;
  return profile;
}

// Sealing with one side's encrypter opens with the other side's decrypter.
void ExpectMatchingKeys(CrypterPair* a, CrypterPair* b) {
  // The assertion returns from this helper alone; the calling test goes on.
  ASSERT_TRUE(a && b);
  std::vector<uint8_t> data = {1, 2, 3, 4, 5};
  // A failed open gives an empty vector, which cannot equal the five bytes. Both directions are
  // tried because a match one way says nothing about the other.
  EXPECT_EQ(data, CryptoHandshakeUtils::DecryptEarlyData(b, 42, CryptoHandshakeUtils::EncryptEarlyData(a, 42, data)));
  EXPECT_EQ(data, CryptoHandshakeUtils::DecryptEarlyData(a, 43, CryptoHandshakeUtils::EncryptEarlyData(b, 43, data)));
}

// The members are destroyed in reverse order, so the ends go before the network and the scheduler
// they point to.
class DanglingHandshakeTest : public ::testing::Test {
 protected:
  // Seeds 1 and 2 make the ends draw different numbers and keys. The server has to be listening
  // before a client's hello is delivered.
  void MakeEnds(const KutConfig& client_config = Encrypted(), const KutConfig& server_config = Encrypted()) {
    client_ = std::make_unique<HandshakeEnd>(&scheduler_, &network_, "10.0.0.1", 1, client_config);
    server_ = std::make_unique<HandshakeEnd>(&scheduler_, &network_, "10.0.0.2", 2, server_config);
    server_->BeServer();
  }
  // The hello copies are on record when this returns, but the answer needs Run().
  DanglingClientConnection* Connect(ConnectParams params = ConnectParams()) {
    DanglingClientConnection* client = client_->MakeClient();
    EXPECT_TRUE(client->Connect(server_->address(), std::move(params)));
    return client;
  }
  // The default of 50 ms ends before the first repetition of a hello, which comes after 150 ms at
  // the earliest.
  void Run(Time::Delta for_time = Time::Delta::FromMilliseconds(50)) { scheduler_.AdvanceBy(for_time); }

  testing::SimScheduler scheduler_;
  testing::SimNetwork network_{&scheduler_};
  std::unique_ptr<HandshakeEnd> client_;
  std::unique_ptr<HandshakeEnd> server_;
};

TEST_F(DanglingHandshakeTest, DefaultHandshakeSendsThreeIdenticalHellosAndBothSidesDeriveTheSameKeys) {
  MakeEnds();
  DanglingClientConnection* client = Connect();
  ASSERT_GE(network_.records().size(), 3u);
  // Refers into the record list, so it is used up before Run() adds more records.
  const std::string& hello_bytes = network_.records()[0].bytes;
  EXPECT_EQ(hello_bytes, network_.records()[1].bytes);
  EXPECT_EQ(hello_bytes, network_.records()[2].bytes);
  InitialPacket hello = Parse(hello_bytes);
  EXPECT_EQ(kSyn | kHasTags, hello.flags());
  KutTagValueMap block = Block(hello);
  EXPECT_EQ(kAESG, Tag32(block, kAEAD));
  EXPECT_EQ(kP256, Tag32(block, kKEXS));
  strings::StringPiece aead_bytes;
  block.get_tag(kAEAD, &aead_bytes);
  EXPECT_EQ("AESG", aead_bytes.as_string());
  EXPECT_EQ(1u, hello.tags().count(kNELD));

  Run();
  ASSERT_EQ(1u, client_->finished().size());
  ASSERT_EQ(1u, server_->finished().size());
  testing::Finished& c = client_->finished()[0];
  testing::Finished& s = server_->finished()[0];
  EXPECT_EQ(kOneRtt, c.type);
  EXPECT_EQ(kClient, c.info.perspective);
  EXPECT_EQ(kServer, s.info.perspective);
  uint32_t server_hello_number = s.own_last.packet_number();
  // Initial numbers name the packet after the hello, within 24 bits: hello 0x123456 gives
  // 0x123457, and 0xFFFFFF gives 0.
  EXPECT_EQ((hello.packet_number() + 1) & 0xFFFFFF, s.info.peer_initial_packet_number.value());
  EXPECT_EQ((server_hello_number + 1) & 0xFFFFFF, c.info.peer_initial_packet_number.value());
  EXPECT_EQ(c.info.self_initial_packet_number.value(), s.info.peer_initial_packet_number.value());
  ExpectMatchingKeys(c.crypters.get(), s.crypters.get());
  EXPECT_EQ(kSynReceived, client->state());
  EXPECT_TRUE(client_->errors().empty());
  EXPECT_TRUE(server_->errors().empty());
}

TEST_F(DanglingHandshakeTest, EveryMethodAndAeadCompletes) {
  struct Case {
    uint32_t kex, aead;
  };
  for (Case c : {Case{kMECC, kAESG}, Case{kTIDH, kAESG}, Case{kP256, kTAES}, Case{kMECC, kTAES}}) {
    KutConfig config = Encrypted();
    config.crypto_config->key_exchange = c.kex;
    config.crypto_config->aead = c.aead;
    client_.reset();
    server_.reset();
    testing::SimNetwork network(&scheduler_);
    client_ = std::make_unique<HandshakeEnd>(&scheduler_, &network, "10.0.1.1", 1, config);
    // Is given no configuration here, so the method and AEAD under test come from the client's
    // block.
    server_ = std::make_unique<HandshakeEnd>(&scheduler_, &network, "10.0.1.2", 2);
    server_->BeServer();
    client_->MakeClient()->Connect(server_->address(), ConnectParams());
    Run();
    ASSERT_EQ(1u, client_->finished().size()) << KutTagToString(c.kex) << KutTagToString(c.aead);
    ASSERT_EQ(1u, server_->finished().size());
    ExpectMatchingKeys(client_->finished()[0].crypters.get(), server_->finished()[0].crypters.get());
    // The ends belong to the fixture but point to this iteration's network, so they have to go
    // before it does.
    client_.reset();
    server_.reset();
  }
}

TEST_F(DanglingHandshakeTest, InitialPacketCopiesAreCappedAtThree) {
  struct Case {
    Optional<uint64_t> configured;
    size_t copies;
  };
  // Zero still sends one hello, 7 is cut to 3, and no setting means 3.
  const Case cases[] = {{uint64_t{0}, 1}, {uint64_t{2}, 2}, {uint64_t{7}, 3}, {Optional<uint64_t>(), 3}};
  int host = 10;
  for (const Case& c : cases) {
    testing::SimNetwork network(&scheduler_);
    KutConfig config = Encrypted();
    config.initial_packet_copies = c.configured;
    HandshakeEnd end(&scheduler_, &network, "10.0.4." + std::to_string(host++), 1, config);
    // Nothing listens at this address. The copies leave within Connect, so they are counted
    // without advancing time.
    ASSERT_TRUE(end.MakeClient()->Connect(testing::SimNetwork::Address("10.0.4.1", 4000), ConnectParams()));
    ASSERT_EQ(c.copies, network.records().size());
    for (const auto& record : network.records()) EXPECT_EQ(network.records()[0].bytes, record.bytes);
  }
}

TEST_F(DanglingHandshakeTest, TheCryptoPartDecidesWhetherTheHandshakeIsEncrypted) {
  KutConfig mandatory = Encrypted();
  mandatory.crypto_config->mandatory = true;
  struct Case {
    const char* name;
    KutConfig client, server;
    bool finished, encrypted;
    std::vector<ErrorEventType> server_errors;
    const char* line;
  };
  // A plain KutConfig has no crypto part. A server that merely offers crypto accepts a plain
  // client and finishes without keys, whereas a client that asks for crypto is refused by a server
  // without it and does not fall back.
  const Case cases[] = {
      {"neither", KutConfig(), KutConfig(), true, false, {}, nullptr},
      {"client only", Encrypted(), KutConfig(), false, false, {kInvalidHandshake},
       "client demand crypto while it is not supported, reply rst. "},
      {"server mandatory only", KutConfig(), mandatory, false, false, {kInvalidHandshake},
       "receive non-crypto handshake while crypto is mandatory, reply rst. "},
      {"server optional only", KutConfig(), Encrypted(), true, false, {}, nullptr},
      {"both", Encrypted(), Encrypted(), true, true, {}, nullptr},
  };
  int host = 10;
  for (const Case& c : cases) {
    testing::ScopedLogCapture log;
    testing::SimNetwork network(&scheduler_);
    HandshakeEnd client(&scheduler_, &network, "10.0.5." + std::to_string(host++), 1, c.client);
    HandshakeEnd server(&scheduler_, &network, "10.0.5." + std::to_string(host++), 2, c.server);
    server.BeServer();
    DanglingClientConnection* connection = client.MakeClient();
    ASSERT_TRUE(connection->Connect(server.address(), ConnectParams())) << c.name;
    const InitialPacket& hello = connection->client_hello();
    // The hello shows the client's choice: kCPTO and kNELD are both present with a crypto part and
    // both absent without one.
    EXPECT_EQ(c.client.crypto_config.has_value(), hello.tags().count(kCPTO) == 1) << c.name;
    EXPECT_EQ(c.client.crypto_config.has_value(), hello.tags().count(kNELD) == 1) << c.name;
    Run();
    EXPECT_EQ(c.server_errors, server.errors()) << c.name;
    if (c.line != nullptr) {
      EXPECT_TRUE(log.Contains(c.line)) << c.name;
    }
    ASSERT_EQ(c.finished ? 1u : 0u, client.finished().size()) << c.name;
    ASSERT_EQ(c.finished ? 1u : 0u, server.finished().size()) << c.name;
    if (!c.finished) continue;
    EXPECT_EQ(c.encrypted, client.finished()[0].crypters != nullptr) << c.name;
    EXPECT_EQ(c.encrypted, server.finished()[0].crypters != nullptr) << c.name;
    if (c.encrypted) ExpectMatchingKeys(client.finished()[0].crypters.get(), server.finished()[0].crypters.get());
  }
}

TEST_F(DanglingHandshakeTest, HelloIsRepeatedWithBackOffAndTheSamePacketNumber) {
  MakeEnds();
  // With no hello arriving, the client has nothing to do but repeat it.
  network_.SetProfile(client_->address(), server_->address(), DropAll());
  Time start = scheduler_.Now();
  DanglingClientConnection* client = Connect();
  uint32_t number = client->client_hello().packet_number();
  // The latest second repetition falls at about 250 + 499 = 749 ms, so 1200 ms is enough to see
  // both.
  scheduler_.AdvanceBy(Time::Delta::FromMilliseconds(1200));
  std::vector<Time> sends;
  for (const auto& record : network_.records()) {
    EXPECT_EQ(number, Parse(record.bytes).packet_number());
    // Copies sent at the same moment count as one round, so sends holds one time per round.
    if (sends.empty() || sends.back() != record.sent) sends.push_back(record.sent);
  }
  ASSERT_GE(sends.size(), 3u);
  // The division drops fractions of a millisecond, so the upper bound 499 admits gaps up to just
  // under 500 ms. The second gap is about twice the first.
  int64_t first = (sends[1] - start).ToMicroseconds() / 1000;
  int64_t second = (sends[2] - sends[1]).ToMicroseconds() / 1000;
  EXPECT_GE(first, 150);
  EXPECT_LE(first, 250);
  EXPECT_GE(second, 300);
  EXPECT_LE(second, 499);
}

TEST_F(DanglingHandshakeTest, ProofDemandWithoutProofSourceIsRefused) {
  testing::ScopedLogCapture log;
  MakeEnds();
  ConnectParams params;
  // A hostname makes the client demand proof, which a server without certificates cannot give. The
  // refusal shows as its own error at the server and as a plain reset at the client.
  params.hostname = "localhost";
  Connect(std::move(params));
  Run();
  EXPECT_TRUE(log.Contains("not found proof source for client proof demand"));
  EXPECT_EQ(std::vector<ErrorEventType>{kInvalidProofDemand}, server_->errors());
  EXPECT_EQ(std::vector<ErrorEventType>{kResetByPeer}, client_->errors());
  EXPECT_TRUE(client_->finished().empty());
}

// The trusted root is set through a static call and outlives a test, so it is set before each test
// here and overwritten after it.
class ProofHandshakeTest : public DanglingHandshakeTest {
 protected:
  void SetUp() override {
    utils::crypto::internal::CertCollection::SetOnPremisesRootCA(testing::TestCa::Shared().cert_pem());
  }
  void TearDown() override { utils::crypto::internal::CertCollection::SetOnPremisesRootCA(""); }

  KutConfig ServerWithCertificate(const testing::TestLeaf& leaf, const std::string& padding = "") {
    KutConfig config = Encrypted();
    config.proof_source_config.certificates.push_back({leaf.cert_pem + padding, leaf.key_pem});
    return config;
  }
};

TEST_F(ProofHandshakeTest, ProvenServerIsAcceptedAndASecondConnectCarriesTheCachedHashes) {
  testing::ScopedLogCapture log;
  MakeEnds(Encrypted(), ServerWithCertificate(testing::TestCa::SharedServerLeaf()));
  ConnectParams params;
  params.hostname = "localhost";
  Connect(std::move(params));
  Run();
  ASSERT_EQ(1u, client_->finished().size()) << (client_->errors().empty() ? -1 : client_->errors()[0]);
  ASSERT_EQ(1u, server_->finished().size());
  ExpectMatchingKeys(client_->finished()[0].crypters.get(), server_->finished()[0].crypters.get());
  // The client started with no stored chain, so its first hello could not announce one.
  EXPECT_FALSE(log.Contains("Client has cached certificates"));

  // The client's holder now knows the chain; its next hello says so.
  server_ = std::make_unique<HandshakeEnd>(&scheduler_, &network_, "10.0.0.3", 3,
                                           ServerWithCertificate(testing::TestCa::SharedServerLeaf()));
  // This server is new and at another address, so the announced hashes come from the client, which
  // is kept from the first round.
  server_->BeServer();
  ConnectParams again;
  again.hostname = "localhost";
  Connect(std::move(again));
  // Time has not moved since Connect, so the last record is a copy of the new hello.
  InitialPacket hello = Parse(network_.records().back().bytes);
  strings::StringPiece hashes;
  ASSERT_TRUE(hello.get_tag(kCCRT, &hashes));
  EXPECT_EQ(8u, hashes.size());
  Run();
  EXPECT_TRUE(log.Contains("Client has cached certificates"));
  EXPECT_EQ(2u, client_->finished().size());
}

TEST_F(ProofHandshakeTest, ChainForAnotherHostIsRefused) {
  testing::ScopedLogCapture log;
  // The test root issues this leaf too, so the chain itself verifies and the hostname is what
  // fails.
  testing::LeafOptions options;
  options.common_name = "other.test";
  options.subject_alt_names = {"DNS:other.test"};
  MakeEnds(Encrypted(), ServerWithCertificate(testing::TestCa::Shared().Issue(options)));
  ConnectParams params;
  params.hostname = "localhost";
  Connect(std::move(params));
  Run();
  EXPECT_TRUE(log.Contains("Fail to verify hostname: localhost"));
  EXPECT_TRUE(client_->finished().empty());
  EXPECT_EQ(std::vector<ErrorEventType>{kInvalidHandshake}, client_->errors());
}

TEST_F(ProofHandshakeTest, ChainInManyPiecesCompletesFromHalfOfThem) {
  testing::ScopedLogCapture log;
  MakeEnds(Encrypted(), ServerWithLongChain());
  ConnectParams params;
  params.hostname = "localhost";
  Connect(std::move(params));
  Run();
  ASSERT_EQ(1u, server_->finished().size());
  uint32_t peid = 0;
  ASSERT_TRUE(server_->finished()[0].own_last.get_tag(kPEID, &peid));
  // kPEID packs the number of pieces into its low byte and the index of the piece into the next.
  // At least 4 shows that the chain was really split.
  EXPECT_GE(peid & 0xFF, 4u);
  EXPECT_TRUE(log.Contains("complete"));
}

TEST_F(ProofHandshakeTest, ThePieceCountFollowsTheClientsCopySetting) {
  // n pieces, h = n / 2 of them data: 1 copy sends the h data pieces, 2 copies h + h / 2, 3 copies all n.
  for (uint64_t copies : {1, 2, 3}) {
    testing::SimNetwork network(&scheduler_);
    HandshakeEnd client(&scheduler_, &network, "10.0.6.1", 1);
    HandshakeEnd server(&scheduler_, &network, "10.0.6.2", 2, ServerWithLongChain());
    server.BeServer();
    ConnectParams params;
    params.hostname = "localhost";
    params.config.initial_packet_copies = copies;
    ASSERT_TRUE(client.MakeClient()->Connect(server.address(), std::move(params)));
    // One millisecond covers the exchange but no repetition, so the pieces counted below stem from
    // a single send.
    Run(Time::Delta::FromMilliseconds(1));
    std::vector<InitialPacket> pieces;
    for (const auto& record : network.records()) {
      if (record.from == server.address()) pieces.push_back(Parse(record.bytes));
    }
    ASSERT_FALSE(pieces.empty());
    uint32_t peid = 0;
    ASSERT_TRUE(pieces[0].get_tag(kPEID, &peid));
    uint32_t n = peid & 0xFF, h = n / 2;
    ASSERT_GE(n, 4u);
    // Indexed by the copy count, so entry 0 is filler. For n = 4, h is 2 and the counts are 2, 3
    // and 4; for n = 5, h is still 2 and they are 2, 3 and 5.
    const uint32_t expected[] = {0, h, h + h / 2, n};
    ASSERT_EQ(expected[copies], pieces.size()) << copies << " copies of " << n;
    for (uint32_t i = 0; i < pieces.size(); ++i) {
      ASSERT_TRUE(pieces[i].get_tag(kPEID, &peid));
      EXPECT_EQ(i, (peid >> 8) & 0xFF);
      // Piece i is numbered base + i, so a receiver can work the base back out of a piece.
      EXPECT_EQ((pieces[0].packet_number() + i) & 0xFFFFFF, pieces[i].packet_number());
    }
    // Completes for 1 copy as well, because the h data pieces alone hold the chain.
    ASSERT_EQ(1u, client.finished().size()) << copies;
  }
}

// Both ends dial and neither is set up as a server, so the hello numbers have to settle the roles.
// They are compared as plain integers: 0x20 against 0x10 makes the first one the server.
TEST_F(DanglingHandshakeTest, CrossingHellosMakeTheHigherNumberTheServer) {
  client_ = std::make_unique<HandshakeEnd>(&scheduler_, &network_, "10.0.0.1", 1);
  server_ = std::make_unique<HandshakeEnd>(&scheduler_, &network_, "10.0.0.2", 2);
  DanglingClientConnection* a = client_->MakeClient();
  DanglingClientConnection* b = server_->MakeClient();
  a->Connect(server_->address(), ConnectParams());
  b->Connect(client_->address(), ConnectParams());
  Run(Time::Delta::FromMilliseconds(1000));
  ASSERT_EQ(1u, client_->finished().size());
  ASSERT_EQ(1u, server_->finished().size());
  bool a_higher = a->client_hello().packet_number() > b->client_hello().packet_number();
  EXPECT_EQ(a_higher ? kServer : kClient, client_->finished()[0].info.perspective);
  EXPECT_EQ(a_higher ? kClient : kServer, server_->finished()[0].info.perspective);
  ExpectMatchingKeys(client_->finished()[0].crypters.get(), server_->finished()[0].crypters.get());
  uint32_t p2pp = 0;
  // The end that becomes the server tells the other in its last packet.
  const testing::Finished& winner = a_higher ? client_->finished()[0] : server_->finished()[0];
  EXPECT_TRUE(winner.own_last.get_tag(kP2PP, &p2pp));
  EXPECT_EQ(static_cast<uint32_t>(kServer), p2pp);
}

TEST_F(DanglingHandshakeTest, CrossingHellosWithEqualNumbersFailBoth) {
  // The same seed draws the same hello number on both ends.
  client_ = std::make_unique<HandshakeEnd>(&scheduler_, &network_, "10.0.0.1", 5);
  server_ = std::make_unique<HandshakeEnd>(&scheduler_, &network_, "10.0.0.2", 5);
  DanglingClientConnection* a = client_->MakeClient();
  DanglingClientConnection* b = server_->MakeClient();
  a->Connect(server_->address(), ConnectParams());
  b->Connect(client_->address(), ConnectParams());
  // Confirms the premise, since the test would prove nothing with different numbers.
  ASSERT_EQ(a->client_hello().packet_number(), b->client_hello().packet_number());
  Run();
  // Neither number is higher, so no side can take the server role and both give up.
  EXPECT_TRUE(client_->finished().empty());
  EXPECT_TRUE(server_->finished().empty());
  ASSERT_FALSE(client_->errors().empty());
  EXPECT_EQ(kInvalidHandshake, client_->errors()[0]);
  EXPECT_EQ(kInvalidHandshake, server_->errors()[0]);
}

TEST_F(DanglingHandshakeTest, EarlyDataOpensAtTheServer) {
  MakeEnds();
  ConnectParams params;
  params.early_data = {'h', 'i'};
  // The context is the caller's own value and comes back unchanged with the result.
  params.context = 77;
  Connect(std::move(params));
  Run(Time::Delta::FromMilliseconds(2000));
  ASSERT_EQ(1u, client_->finished().size());
  ASSERT_EQ(1u, server_->finished().size());
  EXPECT_EQ((std::vector<uint8_t>{'h', 'i'}), server_->finished()[0].peer_early_data);
  EXPECT_EQ(77u, client_->finished()[0].context);
}

TEST_F(DanglingHandshakeTest, BadCryptoBlocksAreRefusedWithTheirError) {
  // Has the other three tags but not kPUBS. unknown_pair below adds a value of 65 bytes, the
  // length of an uncompressed P-256 point, and then names a key exchange where an AEAD belongs.
  KutTagValueMap no_pubs;
  no_pubs.set_tag(kKEXS, kP256);
  no_pubs.set_tag(kAEAD, kAESG);
  no_pubs.set_tag(kNONC, std::string(32, 'n'));
  KutTagValueMap unknown_pair = no_pubs;
  unknown_pair.set_tag(kPUBS, std::string(65, 'p'));
  unknown_pair.set_tag(kAEAD, kP256);
  struct Case {
    const char* name;
    std::string block;
  };
  auto serialized = [](KutTagValueMap map) {
    memory::MemSlice out;
    map.SerializeTo(&out);
    return std::string(reinterpret_cast<const char*>(out.data()), out.length());
  };
  const Case cases[] = {
      {"unreadable", "abc"},
      {"no public value", serialized(no_pubs)},
      {"unknown pair", serialized(unknown_pair)},
  };
  int host = 10;
  for (const Case& c : cases) {
    HandshakeEnd server(&scheduler_, &network_, "10.0.2." + std::to_string(host++), 2);
    server.BeServer();
    HandshakeEnd raw(&scheduler_, &network_, "10.0.2." + std::to_string(host++), 3);
    InitialPacket hello(0x345678, 0, 0);
    hello.set_flags(kSyn);
    hello.set_tag(kCPTO, c.block);
    memory::MemSlice bytes;
    hello.SerializeTo(&bytes);
    raw.endpoint()->SendBuffer(server.address(), memory::MemSliceSpan(bytes.data(), bytes.length()));
    Run();
    EXPECT_EQ(std::vector<ErrorEventType>{kInvalidCryptoHandshake}, server.errors()) << c.name;
    ASSERT_EQ(1u, raw.received().size()) << c.name;
    InitialPacket reset = Parse(raw.received()[0]);
    EXPECT_EQ(kRst | kAck, reset.flags());
    // The reset names the hello it refuses; a client ignores one that acknowledges another number.
    EXPECT_EQ(0x345678u, reset.acked());
  }
}

TEST_F(DanglingHandshakeTest, ServerHelloNamingAnotherAeadOrKeyExchangeEndsTheAttempt) {
  struct Case {
    uint32_t tag, value;
    const char* line;
  };
  const Case cases[] = {
      {kAEAD, kTAES, "crypto params negotiation fail, aead: TAES:AESG, key exchange: P256:P256, reconnect"},
      {kKEXS, kMECC, "crypto params negotiation fail, aead: AESG:AESG, key exchange: MECC:P256, reconnect"},
  };
  int host = 20;
  for (const Case& c : cases) {
    testing::ScopedLogCapture log;
    testing::SimNetwork network(&scheduler_);
    HandshakeEnd end(&scheduler_, &network, "10.0.8." + std::to_string(host++), 1);
    NetworkAddress server = testing::SimNetwork::Address("10.0.8.1", 4000);
    DanglingClientConnection* client = end.MakeClient();
    ASSERT_TRUE(client->Connect(server, ConnectParams()));
    InitialPacket hello = client->client_hello();
    // The client's own block serves as the server's, with one tag replaced, so that tag is the
    // single mismatch.
    KutTagValueMap server_block = Block(hello);
    server_block.set_tag(c.tag, c.value);
    // Acknowledges the client's hello number, which makes it an answer to this attempt.
    InitialPacket server_hello(0x200, 0, hello.packet_number());
    server_hello.set_flags(kSyn | kAck);
    CryptoHandshakeUtils::FillCryptoInfo(server_block, &server_hello);
    client->ProcessInitialPacket(end.endpoint(), end.address(), server, server_hello);
    EXPECT_EQ(std::vector<ErrorEventType>{kInvalidHandshake}, end.errors()) << c.line;
    EXPECT_TRUE(log.Contains(c.line)) << c.line;
  }
}

// A client waiting for more certificate pieces of a server hello numbered `number`.
DanglingClientConnection* ClientAwaitingPieces(HandshakeEnd* end, const NetworkAddress& server, uint32_t number) {
  DanglingClientConnection* client = end->MakeClient();
  ConnectParams params;
  params.hostname = "localhost";
  EXPECT_TRUE(client->Connect(server, std::move(params)));
  // As piece 0 its number is also the base from which the later pieces are numbered.
  InitialPacket piece(number, 0, client->client_hello().packet_number());
  piece.set_flags(kSyn | kAck);
  CryptoHandshakeUtils::FillCryptoInfo(Block(client->client_hello()), &piece);
  // Piece 0 of 4. Two of the four are data pieces, so one piece leaves the chain incomplete and
  // the client waiting in kSynReceived.
  piece.set_tag(kPEID, 4u | (1000u << 16));
  piece.set_tag(kCRT, std::string(500, 'c'));
  client->ProcessInitialPacket(end->endpoint(), end->address(), server, piece);
  EXPECT_EQ(kSynReceived, client->state());
  return client;
}

memory::MemSlice DataPacketNumbered(uint32_t number, size_t size = 12) {
  // Puts the number above the flag byte, whose low bit marks a data packet: 0x301 becomes 0x30101.
  // size counts the whole packet and must be at least 4, or size - 4 wraps around.
  uint32_t header = (number << 8) | 0x01;
  std::string bytes(reinterpret_cast<const char*>(&header), 4);
  bytes += std::string(size - 4, '\0');
  return memory::MemSliceSpan(bytes.data(), bytes.size()).ToSingleBlock()[0];
}

TEST_F(DanglingHandshakeTest, DataPacketsAreKeptOnlyWithinOneHundredOfThePeerHelloAcrossTheWrap) {
  struct Case {
    uint32_t hello, data;
    bool kept;
  };
  // Distances count forward modulo 2^24: 0x000050 - 0xFFFFF0 is 0x60, or 96, while one below the
  // hello comes out as 0xFFFFFF, far beyond 100.
  const Case cases[] = {
      {0x001000, 0x001064, true},   // exactly 100 above
      {0x001000, 0x001065, false},  // 101 above
      {0xFFFFF0, 0x000050, true},   // 96 above, across the wrap
      {0xFFFFF0, 0xFFFFEF, false},  // one below
  };
  int host = 40;
  for (const Case& c : cases) {
    HandshakeEnd end(&scheduler_, &network_, "10.0.3." + std::to_string(host++), 1);
    NetworkAddress server = testing::SimNetwork::Address("10.0.3.1", 4000);
    DanglingClientConnection* client = ClientAwaitingPieces(&end, server, c.hello);
    client->ProcessDataPacket(end.endpoint(), end.address(), server, DataPacketNumbered(c.data));
    EXPECT_EQ(c.kept ? std::vector<ErrorEventType>{} : std::vector<ErrorEventType>{kInvalidDataPacket}, end.errors())
        << std::hex << c.hello << " " << c.data;
  }
}

TEST_F(DanglingHandshakeTest, DataPacketsAreCachedUntilTheyHold16384Bytes) {
  // A packet counts its block and an entry's overhead. Below the limit one more packet goes in whatever its size; at
  // the limit nothing more does.
  int host = 80;
  // The sizes bring the first packet's count to 16383 or to exactly 16384.
  for (uint64_t first : {16383u - kHeldEntryOverhead, 16384u - kHeldEntryOverhead}) {
    HandshakeEnd end(&scheduler_, &network_, "10.0.3." + std::to_string(host++), 1);
    NetworkAddress server = testing::SimNetwork::Address("10.0.3.1", 4000);
    DanglingClientConnection* client = ClientAwaitingPieces(&end, server, 0x300);
    client->ProcessDataPacket(end.endpoint(), end.address(), server, DataPacketNumbered(0x301, first));
    client->ProcessDataPacket(end.endpoint(), end.address(), server, DataPacketNumbered(0x302, 1000));
    client->ProcessDataPacket(end.endpoint(), end.address(), server, DataPacketNumbered(0x303, 12));
    // From 16383 the 1000-byte packet still goes in and the 12-byte one does not; from 16384
    // neither does. Packets turned away raise no error.
    EXPECT_EQ(first + kHeldEntryOverhead == 16383u ? 16383u + 1000 + kHeldEntryOverhead : 16384u,
              client->cached_bytes())
        << first;
    EXPECT_TRUE(end.errors().empty());
  }
}

// An 8-byte data packet at the start of a block of `block_bytes`, as a receive buffer holds it.
memory::MemSlice TinyDataPacket(uint32_t number, uint32_t block_bytes) {
  // The slice is 8 bytes long but keeps its whole block alive, so with 1500 a cached packet could
  // pin far more than it shows. block_bytes must be at least 8.
  memory::MemSlice packet = DataPacketNumbered(number, 8);
  memory::MemBuf* block = memory::MemBuf::Create(block_bytes);
  std::copy(packet.data(), packet.data() + 8, block->data());
  memory::MemSlice slice(block);
  slice.SetRelativeEndPointer(8);
  return slice;
}

// 158 packets of 8 bytes count 104 bytes each: the one that crosses 16384 is the last kept.
constexpr size_t kTinyPacketsKept = 158;

TEST_F(DanglingHandshakeTest, TinyDataPacketsCachedByAClientCountWhatTheyPin) {
  HandshakeEnd end(&scheduler_, &network_, "10.0.3.90", 1);
  NetworkAddress server = testing::SimNetwork::Address("10.0.3.1", 4000);
  DanglingClientConnection* client = ClientAwaitingPieces(&end, server, 0x300);
  for (int i = 0; i < 3000; ++i) {
    // The number stays the same throughout, and repeats are cached and counted like other packets.
    client->ProcessDataPacket(end.endpoint(), end.address(), server, TinyDataPacket(0x301, 8));
  }
  // 157 packets count 157 * 104 = 16328, still under 16384, so one more goes in; 158 count 16432
  // and the rest are turned away.
  EXPECT_EQ(kTinyPacketsKept * (8 + kHeldEntryOverhead), client->cached_bytes());
  EXPECT_TRUE(end.errors().empty());
}

TEST_F(DanglingHandshakeTest, TinyDataPacketsCachedByAServerPinNoMoreThanTheLimit) {
  struct Case {
    const char* name;
    uint32_t block_bytes;
  };
  const Case cases[] = {{"each in a block of its own", 8}, {"each at the start of a 1500-byte buffer", 1500}};
  int host = 100;
  for (const Case& c : cases) {
    HandshakeEnd client(&scheduler_, &network_, "10.0.4." + std::to_string(host++), 1);
    HandshakeEnd server(&scheduler_, &network_, "10.0.4." + std::to_string(host++), 2);
    server.BeServer();
    ConnectParams params;
    // Early data travels only in the client's response, so the server keeps data packets until the response comes.
    params.early_data = {'h', 'i'};
    ASSERT_TRUE(client.MakeClient()->Connect(server.address(), std::move(params)));
    // Loses the server's hellos, so the client cannot respond and the server keeps waiting.
    network_.SetProfile(server.address(), client.address(), DropAll());
    Run();
    auto* dangling = static_cast<DanglingServerConnection*>(server.connection());
    ASSERT_TRUE(dangling != nullptr && !dangling->sent_hellos().empty()) << c.name;
    for (int i = 0; i < 3000; ++i) {
      dangling->ProcessDataPacket(server.endpoint(), server.address(), client.address(),
                                  TinyDataPacket(0x301, c.block_bytes));
    }
    // With the path open again a repeated hello gets through and the handshake finishes, handing
    // over the cached packets.
    network_.SetProfile(server.address(), client.address(), testing::ImpairmentProfile());
    Run(Time::Delta::FromMilliseconds(2000));
    ASSERT_EQ(1u, server.finished().size()) << c.name;
    const std::vector<memory::MemSlice>& cached = server.finished()[0].cached;
    uint64_t pinned = 0;
    // Counts the capacity of the block behind a packet and not the packet's length.
    for (const memory::MemSlice& packet : cached) pinned += packet.block()->capacity() + kHeldEntryOverhead;
    EXPECT_EQ(kTinyPacketsKept, cached.size()) << c.name;
    // 158 packets in 8-byte blocks pin 16432 bytes, within 16384 + 104 = 16488. Keeping the
    // 1500-byte buffers would pin 158 * 1596 = 252168, so the cache has to hold the small packets
    // without them.
    EXPECT_LE(pinned, CachedDataPackets::kMaxBytes + 8 + kHeldEntryOverhead) << c.name;
  }
}

TEST_F(DanglingHandshakeTest, APieceOutsideItsBaseIsRefused) {
  struct Case {
    const char* name;
    uint8_t flags;
    ErrorEventType error;
    const char* line;
  };
  // The first piece set the base to 0x300; piece 1 numbered 0x305 belongs to no base of this hello.
  const Case cases[] = {
      {"with syn", kSyn | kAck, kInvalidHandshake, "server hello pkt no not same from remote client "},
      {"without syn", kAck, kInvalidProofDemand, "invalid piece for cert chain: "},
  };
  int host = 60;
  for (const Case& c : cases) {
    testing::ScopedLogCapture log;
    HandshakeEnd end(&scheduler_, &network_, "10.0.3." + std::to_string(host++), 1);
    NetworkAddress server = testing::SimNetwork::Address("10.0.3.1", 4000);
    DanglingClientConnection* client = ClientAwaitingPieces(&end, server, 0x300);
    // Piece 1 of base 0x300 would be 0x301; 0x305 points to base 0x304. The flags then decide
    // which check refuses it.
    InitialPacket piece(0x305, 0, client->client_hello().packet_number());
    piece.set_flags(c.flags);
    piece.set_tag(kPEID, 4u | (1u << 8) | (1000u << 16));
    piece.set_tag(kCRT, std::string(500, 'd'));
    client->ProcessInitialPacket(end.endpoint(), end.address(), server, piece);
    EXPECT_EQ(std::vector<ErrorEventType>{c.error}, end.errors()) << c.name;
    EXPECT_TRUE(log.Contains(c.line)) << c.name;
  }
}

TEST_F(DanglingHandshakeTest, AReconnectSendsANewHelloAndDropsTheCollectedPieces) {
  testing::ScopedLogCapture log;
  KutConfig strict = Encrypted();
  strict.builder_config.enable_strictly_handshake_check = true;
  HandshakeEnd end(&scheduler_, &network_, "10.0.3.70", 1, strict);
  NetworkAddress server = testing::SimNetwork::Address("10.0.3.1", 4000);
  DanglingClientConnection* client = ClientAwaitingPieces(&end, server, 0x300);
  uint32_t first = client->client_hello().packet_number();
  // Acknowledging the first hello makes this reset valid and ends the attempt.
  InitialPacket reset(0, 0, first);
  reset.set_flags(kRst | kAck);
  client->ProcessInitialPacket(end.endpoint(), end.address(), server, reset);
  ASSERT_EQ(kUnconnected, client->state());
  // In strict mode a data packet now answers with a reset and schedules a new attempt 2.2 to 5 s later.
  client->ProcessDataPacket(end.endpoint(), end.address(), server, DataPacketNumbered(0x400));
  scheduler_.AdvanceBy(Time::Delta::FromSeconds(5));
  ASSERT_EQ(kSynSent, client->state());
  uint32_t second = client->client_hello().packet_number();
  EXPECT_NE(first, second);
  // A piece of a server hello numbered apart from the old base starts a new collection.
  InitialPacket piece(0x700, 0, second);
  // Piece 1 numbered 0x700 gives base 0x6FF, not the old 0x300.
  piece.set_flags(kSyn | kAck);
  CryptoHandshakeUtils::FillCryptoInfo(Block(client->client_hello()), &piece);
  piece.set_tag(kPEID, 4u | (1u << 8) | (1000u << 16));
  piece.set_tag(kCRT, std::string(500, 'e'));
  client->ProcessInitialPacket(end.endpoint(), end.address(), server, piece);
  // The one error is the earlier reset; neither the data packet nor the new base adds another.
  EXPECT_EQ(std::vector<ErrorEventType>{kResetByPeer}, end.errors());
  // 1/4 shows that the old piece 0 is gone; had it been kept, the count would be 2.
  EXPECT_TRUE(log.Contains("receive server hello piece id: 1, 1/4, not complete"));
}

TEST_F(DanglingHandshakeTest, TheInitialRttCountsFromTheFirstHelloOfTheAttempt) {
  MakeEnds();
  network_.SetProfile(client_->address(), server_->address(), DropAll());
  Time start = scheduler_.Now();
  Connect();
  scheduler_.AdvanceBy(Time::Delta::FromMilliseconds(260));  // past the first repetition, before the second
  network_.SetProfile(client_->address(), server_->address(), testing::ImpairmentProfile());
  // The second repetition comes no later than about 749 ms, and 260 + 600 = 860 ms leaves room for
  // it.
  Run(Time::Delta::FromMilliseconds(600));
  ASSERT_EQ(1u, client_->finished().size());
  Time second_repetition = network_.records().back().sent;
  // The first delivered packet of the client is the hello that the server answered; the response
  // that may follow is left out by the break.
  for (const auto& record : network_.records()) {
    if (record.from == client_->address() && record.fate == testing::Fate::kDelivered) {
      second_repetition = record.sent;
      break;
    }
  }
  // The simulated round trip adds nothing, so the value is the whole wait since the first hello.
  // Counted from the repetition it would be 0.
  EXPECT_EQ((second_repetition - start).ToMicroseconds(), client_->finished()[0].info.initial_rtt.ToMicroseconds());
}

TEST_F(DanglingHandshakeTest, ResetNotAcknowledgingOurHelloIsIgnored) {
  testing::ScopedLogCapture log;
  MakeEnds();
  // Keeps the server silent, so the client's state changes through the resets below alone.
  network_.SetProfile(client_->address(), server_->address(), DropAll());
  DanglingClientConnection* client = Connect();
  // One above the hello's number, within 24 bits, so it cannot belong to this attempt.
  InitialPacket reset(0, 0, (client->client_hello().packet_number() + 1) & 0xFFFFFF);
  reset.set_flags(kRst | kAck);
  EXPECT_FALSE(client->ProcessInitialPacket(client_->endpoint(), client_->address(), server_->address(), reset));
  EXPECT_TRUE(log.Contains("Recieve invalid RST: "));
  EXPECT_TRUE(client_->errors().empty());
  EXPECT_EQ(kSynSent, client->state());

  // Differs from the ignored reset in the acknowledged number alone.
  InitialPacket valid(0, 0, client->client_hello().packet_number());
  valid.set_flags(kRst | kAck);
  client->ProcessInitialPacket(client_->endpoint(), client_->address(), server_->address(), valid);
  EXPECT_EQ(std::vector<ErrorEventType>{kResetByPeer}, client_->errors());
  EXPECT_EQ(kUnconnected, client->state());
}

}  // namespace
}  // namespace kelto::kut
