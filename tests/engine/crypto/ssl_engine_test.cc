/*
 * Drives the client TLS engine through its C callbacks against an in-memory server. OnWrite
 * collects the engine's output in to_server_, Pump carries it to the server and feeds the answer
 * back, and data_ and handshakes_ record what the engine reports. A test creates an engine, starts
 * the handshake and then pumps, or feeds hand-made records to see how errors surface. The three
 * members outlive a single engine, so tests that use several engines clear what the next check
 * reads.
 */
#include "engine/utils/crypto/ssl_engine.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/utils/crypto/cert_collection.h"
#include "engine/utils/crypto/rte_crypto.h"
#include "testing/engine/test_ca.h"
#include "testing/engine/tls_memory_server.h"
#include "tests/engine/crypto/crypto_test_support.h"

namespace kelto::testing {
namespace {

using utils::crypto::internal::CertCollection;

struct EngineDeleter {
  void operator()(rte_ssl_engine_t* engine) const { rte_ssl_engine_destroy(engine); }
};
using Engine = std::unique_ptr<rte_ssl_engine_t, EngineDeleter>;

struct ClientOptions {
  int32_t max_version = RTE_SSL_VERSION_TLS1_2;
  std::string host = "localhost";
  std::vector<const char*> ciphers;
  std::vector<const char*> certs = {"user:OnPremisesRootCA"};
};

enum class Split { kWhole, kEveryByte };

// Record headers in a buffer: content type and body length of each whole record.
std::vector<std::pair<int, size_t>> RecordsIn(const std::string& bytes) {
  std::vector<std::pair<int, size_t>> records;
  size_t at = 0;
  // A header takes five bytes, the last two being the body length with the high byte first: 15 03
  // 03 00 02 gives type 21 and body 2, and the walk moves on by 7.
  while (at + 5 <= bytes.size()) {
    size_t body = static_cast<uint8_t>(bytes[at + 3]) << 8 | static_cast<uint8_t>(bytes[at + 4]);
    records.emplace_back(static_cast<uint8_t>(bytes[at]), body);
    at += 5 + body;
  }
  return records;
}

// The engine as the TLS handler of the transport framework drives it, against the in-memory server. The test CA is
// the configured on-premises root.
class SslEngineTest : public ::testing::Test {
 protected:
  // The root is set by a static call and not per engine, so it is in place before a test body
  // creates one.
  void SetUp() override { CertCollection::SetOnPremisesRootCA(TestCa::Shared().cert_pem()); }
  void TearDown() override { CertCollection::SetOnPremisesRootCA(""); }

  Engine MakeEngine(const ClientOptions& options = {}) {
    rte_ssl_engine_config_t config{};
    config.client = 1;
    config.min_version = RTE_SSL_VERSION_TLS1_2;
    config.max_version = options.max_version;
    // These pointers borrow from options, which for a plain MakeEngine() is a temporary gone at
    // the end of the caller's statement, so they hold good for the create call only.
    config.cipher_names = const_cast<const char**>(options.ciphers.data());
    config.cipher_count = static_cast<int32_t>(options.ciphers.size());
    config.cert_names = const_cast<const char**>(options.certs.data());
    config.cert_count = static_cast<int32_t>(options.certs.size());
    config.host = options.host.c_str();
    config.on_data = &SslEngineTest::OnData;
    config.on_write = &SslEngineTest::OnWrite;
    config.on_handshake = &SslEngineTest::OnHandshake;
    Engine engine(rte_ssl_engine_create(&config));
    // The callbacks find the fixture only through this pointer, so it is set before any handshake
    // or read. It is a plain pointer; tests keep engines as locals, which go before the fixture
    // does.
    if (engine) rte_ssl_engine_set_user_data(engine.get(), this);
    return engine;
  }

  static SslEngineTest* Self(rte_ssl_engine_t* engine) {
    return static_cast<SslEngineTest*>(rte_ssl_engine_get_user_data(engine));
  }
  static void OnData(rte_ssl_engine_t* engine, const uint8_t* data, size_t len) {
    // One element per callback lets a test tell two records from one joined delivery.
    Self(engine)->data_.emplace_back(reinterpret_cast<const char*>(data), len);
  }
  static size_t OnWrite(rte_ssl_engine_t* engine, const uint8_t* data, size_t len) {
    Self(engine)->to_server_.append(reinterpret_cast<const char*>(data), len);
    return len;
  }
  static void OnHandshake(rte_ssl_engine_t* engine, int32_t ok) { Self(engine)->handshakes_.push_back(ok); }

  // A whole feed must return 1 even when the bytes break the handshake; failure shows up in
  // handshakes_ instead. The byte-wise path ignores the result and makes the engine gather headers
  // and bodies over many calls.
  void FeedEngine(rte_ssl_engine_t* engine, const std::string& bytes, Split split = Split::kWhole) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    if (split == Split::kWhole) {
      EXPECT_EQ(rte_ssl_engine_on_io_read(engine, data, bytes.size()), 1);
      return;
    }
    for (size_t i = 0; i < bytes.size(); ++i) rte_ssl_engine_on_io_read(engine, data + i, 1);
  }

  // Moves bytes both ways until neither side has anything more to send.
  void Pump(rte_ssl_engine_t* engine, TlsMemoryServer& server, Split split = Split::kWhole) {
    // The limit of sixteen rounds keeps two sides that never fall silent from hanging the test.
    for (int round = 0; round < 16; ++round) {
      bool moved = !to_server_.empty();
      std::string to_server;
      // Taking the bytes out sends them once and leaves to_server_ free for what OnWrite adds
      // while the engine is fed below; that goes out in the next round.
      to_server.swap(to_server_);
      server.Feed(to_server);
      std::string to_client = server.TakeOutput();
      moved = moved || !to_client.empty();
      if (!to_client.empty()) FeedEngine(engine, to_client, split);
      if (!moved) return;
    }
  }

  // Expects exactly one report, a success, so handshakes_ has to be empty on entry.
  Engine Connect(TlsMemoryServer& server, const ClientOptions& options = {}) {
    Engine engine = MakeEngine(options);
    EXPECT_NE(engine, nullptr);
    EXPECT_EQ(rte_ssl_engine_handshake(engine.get()), 1);
    Pump(engine.get(), server);
    EXPECT_EQ(handshakes_, std::vector<int>{1});
    return engine;
  }

  static TlsMemoryServer::Options ServerOptions(const TestLeaf& leaf = TestCa::SharedServerLeaf()) {
    TlsMemoryServer::Options options;
    options.leaf = leaf;
    return options;
  }

  std::string to_server_;
  std::vector<std::string> data_;
  std::vector<int> handshakes_;
};

TEST_F(SslEngineTest, HandshakeCompletesWithWholeOrByteSplitRecords) {
  for (Split split : {Split::kWhole, Split::kEveryByte}) {
    handshakes_.clear();
    TlsMemoryServer server(ServerOptions());
    Engine engine = MakeEngine();
    ASSERT_EQ(rte_ssl_engine_handshake(engine.get()), 1);
    ASSERT_EQ(RecordsIn(to_server_).size(), 1u);  // the ClientHello
    // This round is done by hand instead of by Pump, so that the server's flight can be inspected
    // and fed in the chosen split.
    server.Feed(to_server_);
    to_server_.clear();
    std::string flight = server.TakeOutput();
    ASSERT_GE(RecordsIn(flight).size(), 2u);  // several records arrive in one buffer
    FeedEngine(engine.get(), flight, split);
    Pump(engine.get(), server, split);
    EXPECT_EQ(handshakes_, std::vector<int>{1});
    EXPECT_TRUE(server.handshake_done());
    EXPECT_EQ(server.version(), TLS1_2_VERSION);
    EXPECT_EQ(server.server_name(), "localhost");
  }
}

TEST_F(SslEngineTest, ApplicationDataFlowsBothWaysOneCallbackPerRecord) {
  TlsMemoryServer server(ServerOptions());
  Engine engine = Connect(server);
  ASSERT_TRUE(server.Send("first"));
  ASSERT_TRUE(server.Send("second"));
  // Connect has drained the server, so the buffer holds just the two application records, and one
  // read has to give two callbacks.
  std::string records = server.TakeOutput();
  ASSERT_EQ(RecordsIn(records).size(), 2u);
  FeedEngine(engine.get(), records);
  EXPECT_EQ(data_, (std::vector<std::string>{"first", "second"}));

  // A record of the largest plaintext is accepted whole.
  data_.clear();
  ASSERT_TRUE(server.Send(std::string(16384, 'z')));
  // Fed one byte at a time, the 16384 bytes must still arrive in one callback, so the engine has
  // to hold the record until it is complete.
  FeedEngine(engine.get(), server.TakeOutput(), Split::kEveryByte);
  ASSERT_EQ(data_.size(), 1u);
  EXPECT_EQ(data_[0], std::string(16384, 'z'));

  std::string ping = "ping";
  // The result counts plaintext bytes, 4 for ping, not the longer record handed to OnWrite.
  EXPECT_EQ(rte_ssl_engine_engine_write(engine.get(), reinterpret_cast<const uint8_t*>(ping.data()), ping.size()), 4);
  Pump(engine.get(), server);
  EXPECT_EQ(server.received(), "ping");
  EXPECT_EQ(handshakes_, std::vector<int>{1});
}

TEST_F(SslEngineTest, WriteBeforeCompletionIsRefusedWithoutCallbacks) {
  Engine engine = MakeEngine();
  std::string data = "early";
  EXPECT_EQ(rte_ssl_engine_engine_write(engine.get(), reinterpret_cast<const uint8_t*>(data.data()), data.size()), -1);
  EXPECT_TRUE(to_server_.empty());
  EXPECT_TRUE(handshakes_.empty());
  EXPECT_TRUE(data_.empty());
}

TEST_F(SslEngineTest, FatalPlaintextAlertFailsTheHandshakeDropsTheRestAndSticks) {
  TlsMemoryServer server(ServerOptions());
  Engine engine = MakeEngine();
  rte_ssl_engine_handshake(engine.get());
  server.Feed(to_server_);
  to_server_.clear();
  // Alert record, level 2 (fatal), handshake_failure (40); then the server's real flight in the same buffer.
  std::string alert("\x15\x03\x03\x00\x02\x02\x28", 7);
  FeedEngine(engine.get(), alert + server.TakeOutput());
  EXPECT_EQ(handshakes_, std::vector<int>{0});
  EXPECT_TRUE(to_server_.empty());  // the flight after the alert was never read
  // A further record brings a second report of 0, so the owner of an engine must cope with more
  // than one failure callback.
  FeedEngine(engine.get(), std::string("\x16\x03\x03\x00\x01\x00", 6));
  EXPECT_EQ(handshakes_, (std::vector<int>{0, 0}));
}

TEST_F(SslEngineTest, WarningAlertIsQueuedAndTheHandshakeGoesOn) {
  TlsMemoryServer server(ServerOptions());
  Engine engine = MakeEngine();
  rte_ssl_engine_handshake(engine.get());
  // Alert record, level 1 (warning), user_canceled (90).
  FeedEngine(engine.get(), std::string("\x15\x03\x03\x00\x02\x01\x5a", 7));
  EXPECT_TRUE(handshakes_.empty());
  // The ClientHello is still waiting in to_server_, so the server first hears from the engine
  // here, after the warning.
  Pump(engine.get(), server);
  EXPECT_EQ(handshakes_, std::vector<int>{1});
}

TEST_F(SslEngineTest, CreationNeedsVersionsOfTheTable) {
  // Versions 0 and 4 are accepted, -1 and 5 are refused, and {3, 3} shows that minimum and maximum
  // may be equal.
  struct Case {
    int32_t min_version;
    int32_t max_version;
    bool created;
  } cases[] = {{5, 3, false}, {0, 5, false}, {-1, 3, false}, {0, 4, true}, {3, 3, true}};
  for (const Case& c : cases) {
    rte_ssl_engine_config_t config{};
    config.client = 1;
    config.min_version = c.min_version;
    config.max_version = c.max_version;
    Engine engine(rte_ssl_engine_create(&config));
    EXPECT_EQ(engine != nullptr, c.created) << c.min_version << ".." << c.max_version;
  }
  Engine defaults(rte_ssl_engine_create(nullptr));
  ASSERT_NE(defaults, nullptr);
  EXPECT_EQ(rte_ssl_engine_get_user_data(defaults.get()), nullptr);
  EXPECT_EQ(rte_ssl_engine_handshake(defaults.get()), 0);  // no write callback: the ClientHello cannot leave
  EXPECT_EQ(rte_ssl_engine_handshake(nullptr), 0);
  EXPECT_EQ(rte_ssl_engine_on_io_read(nullptr, nullptr, 0), 0);
  EXPECT_EQ(rte_ssl_engine_engine_write(nullptr, nullptr, 0), 0);
  EXPECT_EQ(rte_ssl_engine_get_user_data(nullptr), nullptr);
}

TEST_F(SslEngineTest, PeerIsVerifiedAgainstTheConfiguredRootsAndTheHost) {
  TestCa other_ca("Other Test CA");
  const std::vector<const char*> on_premises = {"user:OnPremisesRootCA"};
  struct Case {
    const char* name;
    TestLeaf leaf;
    std::string host;
    std::vector<const char*> certs;  // empty: the built-in roots
    int handshake;
  } cases[] = {
      {"leaf of an unknown CA", other_ca.Issue({"localhost", {"DNS:localhost"}}), "localhost", on_premises, 0},
      {"certificate for another host", TestCa::SharedServerLeaf(), "other.example.com", on_premises, 0},
      {"built-in roots only", TestCa::SharedServerLeaf(), "localhost", {}, 0},
      {"expired leaf", TestCa::Shared().Issue({"localhost", {"DNS:localhost"}, -3 * 24 * 3600, -3600}), "localhost",
       on_premises, 0},
      {"address literal", TestCa::SharedServerLeaf(), "127.0.0.1", on_premises, 1},
      {"address not in the certificate", TestCa::SharedServerLeaf(), "127.0.0.2", on_premises, 0},
  };
  for (const Case& c : cases) {
    handshakes_.clear();
    TlsMemoryServer server(ServerOptions(c.leaf));
    ClientOptions client;
    client.host = c.host;
    client.certs = c.certs;
    Engine engine = MakeEngine(client);
    rte_ssl_engine_handshake(engine.get());
    Pump(engine.get(), server);
    EXPECT_EQ(handshakes_, std::vector<int>{c.handshake}) << c.name;
    // A TLS 1.2 client checks the certificate before sending its Finished message, so the server
    // must not complete when the client refuses.
    EXPECT_EQ(server.handshake_done(), c.handshake == 1) << c.name;
    if (c.handshake == 1) {
      EXPECT_EQ(server.server_name(), "") << "an address is never sent as a server name";
    }
  }
}

TEST_F(SslEngineTest, Tls13PeerCompletesWithMaximumVersionFour) {
  TlsMemoryServer::Options options = ServerOptions();
  options.min_version = TLS1_3_VERSION;
  options.max_version = TLS1_3_VERSION;
  TlsMemoryServer server(options);
  ClientOptions client;
  // The default maximum is TLS 1.2 and this server takes nothing below 1.3, so without this line
  // the two would share no version.
  client.max_version = RTE_SSL_VERSION_TLS1_3;
  Engine engine = Connect(server, client);
  EXPECT_EQ(server.version(), TLS1_3_VERSION);
  ASSERT_TRUE(server.Send("over 1.3"));
  FeedEngine(engine.get(), server.TakeOutput());
  EXPECT_EQ(data_, std::vector<std::string>{"over 1.3"});  // session tickets give no data callback
  std::string reply = "reply";
  EXPECT_EQ(rte_ssl_engine_engine_write(engine.get(), reinterpret_cast<const uint8_t*>(reply.data()), reply.size()),
            5);
  Pump(engine.get(), server);
  EXPECT_EQ(server.received(), "reply");
}

TEST_F(SslEngineTest, CipherListOffersOnlyTheSuitesOfTheTable) {
  TlsMemoryServer server(ServerOptions());
  ClientOptions options;
  // The middle name yields no suite in the ClientHello and does not spoil the list; the other two
  // are offered in the order given.
  options.ciphers = {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256",
                     "TLS_RSA_WITH_AES_128_GCM_SHA256"};
  Engine engine = MakeEngine(options);
  rte_ssl_engine_handshake(engine.get());
  server.Feed(to_server_);
  // ECDHE-RSA-AES128-GCM-SHA256 (0xc02f) and AES128-GCM-SHA256 (0x009c).
  EXPECT_EQ(server.offered_suites(), (std::vector<uint16_t>{0xc02f, 0x009c}));
}

TEST_F(SslEngineTest, RecordsLongerThanAPeerMaySendAreRefused) {
  // 0x4801 is 18433, one more than the 18432 bytes (16384 + 2048) a TLS 1.2 encrypted record may
  // hold, and 0xffff is the largest length the field can express.
  const char* headers[] = {"\x16\x03\x03\x48\x01", "\x16\x03\x03\xff\xff", "\x17\x03\x03\x48\x01"};
  for (const char* header : headers) {
    handshakes_.clear();
    Engine engine = MakeEngine();
    rte_ssl_engine_handshake(engine.get());
    // Only 64 body bytes follow, so the refusal has to come from the header, without waiting for
    // the full body.
    FeedEngine(engine.get(), std::string(header, 5) + std::string(64, '\x01'));
    EXPECT_EQ(handshakes_, std::vector<int>{0}) << ToHex(reinterpret_cast<const uint8_t*>(header), 5);
  }
}

TEST_F(SslEngineTest, GarbageAndEndlessControlRecordsEndInACleanFailure) {
  Engine engine = MakeEngine();
  rte_ssl_engine_handshake(engine.get());
  // The length 0x40 matches the 64 random bytes added below, so the content is what fails and not
  // the framing. The explicit 5 keeps the zero byte that would end a C string.
  std::string garbage_record = std::string("\x16\x03\x03\x00\x40", 5);
  std::mt19937 random(7);
  for (int i = 0; i < 64; ++i) garbage_record += static_cast<char>(random());
  FeedEngine(engine.get(), garbage_record);
  EXPECT_EQ(handshakes_, std::vector<int>{0});

  for (unsigned seed = 1; seed <= 20; ++seed) {
    handshakes_.clear();
    Engine fresh = MakeEngine();
    rte_ssl_engine_handshake(fresh.get());
    std::mt19937 bytes(seed);
    std::string noise;
    for (int i = 0; i < 40000; ++i) noise += static_cast<char>(bytes());
    FeedEngine(fresh.get(), noise);
    // An empty list passes too: noise may or may not lead to a report, but must not lead to
    // success.
    for (int result : handshakes_) EXPECT_EQ(result, 0) << seed;
  }

  // Connect expects a single 1, and the ClientHellos of the engines above are still in to_server_
  // and would go to the new server, so both are emptied.
  handshakes_.clear();
  to_server_.clear();
  TlsMemoryServer server(ServerOptions());
  Engine established = Connect(server);
  std::string control_record("\x16\x03\x03\x00\x01\x00", 6);
  for (int i = 0; i < 100; ++i) FeedEngine(established.get(), control_record);
  // Repeats may add more reports, so only the first two are fixed: the success from Connect, then
  // the failure. The size check guards the indexing.
  ASSERT_GE(handshakes_.size(), 2u);
  EXPECT_EQ(handshakes_[0], 1);
  EXPECT_EQ(handshakes_[1], 0);
}

}  // namespace
}  // namespace kelto::testing
