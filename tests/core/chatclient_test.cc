// The protocol client against the loopback message-sync peer on 127.0.0.1.
#include "src/only_push/chatclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol/connectionbase.h"
#include "protocol/generated/messagebody.pb.h"
#include "protocol/generated/rosterbody.pb.h"
#include "protocol/message.h"
#include "protocol/messagebody.h"
#include "protocol/messagebodycontent.h"
#include "protocol/rosterbody.h"
#include "src/utils/qxcryptoadapter.h"
#include "testing/msync_test_server.h"
#include "testing/provision_key_hook.h"
#include "testing/test_certs.h"
#include "tests/protocol/wire_bytes.h"

namespace quorvix {
namespace protocol {
namespace {

using std::chrono::milliseconds;
using test::Fault;
using test::MSyncTestServer;
using test::ProvisionReply;
using test::ReceivedFrame;
using test::RedirectTarget;
using test::UnreadReply;

constexpr milliseconds kWait{5000};
const char kAppKey[] = "org#app";
const char kDomain[] = "chat.example";

using testwire::hex;

// Records what the client tells its owner, in order.
class RecordingListener : public ConnectionListener {
 public:
  void onConnect(const std::string& reason) override { add("connect:" + reason); }
  void onDisconnect(ConnectionError reason) override { add("disconnect:" + std::to_string(reason)); }
  bool onTLSConnect(const CertInfo&) override { return true; }
  void onPong() override { add("pong"); }
  void onRedirect(const std::string& host, int port) override {
    add("redirect:" + host + ":" + std::to_string(port));
  }
  bool onVerifyServerCert(const std::vector<std::string>& der) override {
    return test::verifyDerChain(der, test::sharedTestCertificates(), "127.0.0.1");
  }

  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  int count(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& e : events_) n += e.compare(0, prefix.size(), prefix) == 0;
    return n;
  }

 private:
  void add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(e);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// Copies out what it is handed: the batch dies after the call.
class RecordingChatHandler : public ChatHandler {
 public:
  struct Seen {
    uint64_t id;
    bool hasBody;
    int bodyType;
    std::vector<std::string> texts;
    std::vector<std::string> actions;
  };
  void handleMessageList(const std::vector<Message*>& messages, bool, const std::string&) override {
    std::vector<Seen> batch;
    for (Message* m : messages) {
      Seen s{m->messageId(), m->messageBody() != nullptr, -1, {}, {}};
      if (s.hasBody) {
        s.bodyType = m->messageBody()->type();
        for (const MessageBodyContent* c : m->messageBody()->contents()) {
          s.texts.push_back(c->text());
          s.actions.push_back(c->action());
        }
      }
      batch.push_back(s);
    }
    batches.push_back(batch);
  }
  std::vector<std::vector<Seen>> batches;
};

class RecordingLog : public LogHandler {
 public:
  void handleLog(LogLevel, LogArea, const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(message);
  }
  int count(const std::string& line) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& l : lines_) n += l == line;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The client with a clock the test moves.
class ClockedChatClient : public ChatClient {
 public:
  std::atomic<int64_t> now{1700000000};

 protected:
  int64_t nowSeconds() const override { return now.load(); }
};

pb::MessageBody textBody(const std::string& text) {
  pb::MessageBody body;
  body.set_type(pb::MessageBody::CHAT);
  body.mutable_from()->set_name("bob");
  body.mutable_to()->set_name("alice");
  auto* c = body.add_contents();
  c->set_type(pb::MessageBody_Content::TEXT);
  c->set_text(text);
  return body;
}

pb::MessageBody commandBody(const std::string& action) {
  pb::MessageBody body;
  body.set_type(pb::MessageBody::CHAT);
  auto* c = body.add_contents();
  c->set_type(pb::MessageBody_Content::COMMAND);
  c->set_action(action);
  return body;
}

pb::Meta meta(uint64_t id, pb::Meta::NameSpace ns, const std::string& payload) {
  pb::Meta m;
  m.set_id(id);
  m.set_ns(ns);
  m.set_payload(payload);
  return m;
}

bool isCommand(const ReceivedFrame& f, int command) { return f.command() == command; }

class ChatClientTest : public ::testing::Test {
 protected:
  void SetUp() override { startPeer(server_, false); }

  void TearDown() override {
    client_.removeConnectionListener(&listener_);
    client_.disconnect(kConnUserDisconnected);
  }

  static void startPeer(std::unique_ptr<MSyncTestServer>& server, bool tls) {
    MSyncTestServer::Options options;
    options.tls = tls;
    server = std::make_unique<MSyncTestServer>(options);
    ASSERT_TRUE(server->start());
  }

  void configure(MSyncTestServer& server, bool withAdapter = true) {
    client_.setJid(JID("alice", kAppKey, kDomain, "dev1"), "$t$token-1");
    client_.setServer("127.0.0.1", server.port());
    client_.provision().setActionVersion("v2.0");
    if (withAdapter) client_.setCryptoHandler(&crypto_);
    client_.registerConnectionListener(&listener_);
    client_.registerChatHandler(&chat_);
    client_.logSink().registerLogHandler(kLogDebug, 0xffffff, &log_);
  }

  // Reads on this thread, as the session manager's queue would, until the condition holds.
  bool pump(const std::function<bool()>& done, milliseconds timeout = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      ConnectionError rc = client_.recv(20000);
      if (rc != kConnNoError && !done()) {
        // The link is gone; nothing more will come.
        return done();
      }
    }
    return true;
  }

  // Logs in and waits for the first unread answer (a pong).
  void login(MSyncTestServer& server, ProvisionReply reply = ProvisionReply::ok("r1", true)) {
    configure(server);
    server.addProvisionReply(reply);
    ASSERT_TRUE(client_.connect(false, 5, false));
    ASSERT_TRUE(pump([&] { return listener_.count("pong") == 1; }));
  }

  // Two round trips through the peer: the first pong means every frame the peer pushed
  // before it has been handled; the peer records the second ping (and so every frame the
  // client wrote while handling them) before it answers.
  void sync(milliseconds timeout = kWait) {
    for (int round = 0; round < 2; ++round) {
      const int pongs = listener_.count("pong");
      client_.sendPing();
      ASSERT_TRUE(pump([&] { return listener_.count("pong") == pongs + 1; }, timeout));
    }
  }

  // The link's answer waits across a login answered late and two pings, one never answered;
  // `unaskedUnreadFirst`: the peer pushes an empty unread answer before the login's answer.
  void checkAnswerWaits(bool unaskedUnreadFirst) {
    configure(*server_);
    server_->setSilent(true);
    ASSERT_TRUE(client_.connect(false, 5, false));
    ASSERT_TRUE(server_->waitForFrames(1, kWait));  // the provision
    if (unaskedUnreadFirst) {
      server_->pushUnread(UnreadReply{});
      ASSERT_TRUE(pump([&] { return log_.count("NO unread queue, an response for ping?") == 1; }));
    }
    client_.now += 10;
    EXPECT_FALSE(client_.hasFreeForSeconds(0));
    client_.now += 1;
    EXPECT_TRUE(client_.hasFreeForSeconds(0));

    server_->setSilent(false);
    server_->pushProvision(ProvisionReply::ok());
    ASSERT_TRUE(pump([&] { return listener_.count("pong") == 1; }));  // and its unread query answered
    EXPECT_EQ(listener_.events(), (std::vector<std::string>{"connect:", "pong"}));
    EXPECT_FALSE(client_.hasFreeForSeconds(0));
    client_.now += 1;
    EXPECT_TRUE(client_.hasFreeForSeconds(0));

    server_->setAnswerUnread(false);
    client_.sendPing();
    ASSERT_TRUE(server_->waitForFrames(3, kWait));
    EXPECT_FALSE(client_.hasFreeForSeconds(0));
    server_->pushUnread(UnreadReply{});
    ASSERT_TRUE(pump([&] { return listener_.count("pong") == 2; }));
    EXPECT_TRUE(client_.hasFreeForSeconds(0));

    client_.sendPing();  // never answered
    ASSERT_TRUE(server_->waitForFrames(4, kWait));
    client_.now += 10;
    EXPECT_FALSE(client_.hasFreeForSeconds(0));
    client_.now += 1;
    EXPECT_TRUE(client_.hasFreeForSeconds(0));
  }

  std::vector<ReceivedFrame> framesOf(MSyncTestServer& server, int command) {
    std::vector<ReceivedFrame> out;
    for (const auto& f : server.frames())
      if (isCommand(f, command)) out.push_back(f);
    return out;
  }

  // Declared before the client so they outlive it.
  std::unique_ptr<MSyncTestServer> server_;
  QXCryptoAdapter crypto_;
  RecordingListener listener_;
  RecordingChatHandler chat_;
  RecordingLog log_;
  ClockedChatClient client_;
};

// ---------------------------------------------------------------------------------------
// Link and provision

TEST_F(ChatClientTest, TokenLoginProvisionsOnceThenQueriesUnreadAndPingsWithGoldenBytes) {
  configure(*server_);
  ProvisionReply ok = ProvisionReply::ok("r1", true);
  ok.reason = "welcome";
  server_->addProvisionReply(ok);
  ASSERT_TRUE(client_.connect(false, 5, false));

  // The provision request is written before connect returns.
  ASSERT_TRUE(server_->waitForFrames(1, kWait));
  const ReceivedFrame first = server_->frames()[0];
  ASSERT_EQ(first.command(), pb::MSync::PROVISION);
  EXPECT_EQ(first.envelope.guid().SerializeAsString(), JID("alice", kAppKey, kDomain, "dev1").pb().SerializeAsString());
  EXPECT_EQ(first.envelope.auth(), "$t$token-1");
  EXPECT_FALSE(first.envelope.has_encrypt_key());
  ASSERT_EQ(first.envelope.encrypt_type_size(), 1);
  EXPECT_EQ(first.envelope.encrypt_type(0), pb::ENCRYPT_NONE);
  pb::Provision request;
  ASSERT_TRUE(request.ParseFromString(first.payload));
  EXPECT_EQ(request.action_version(), "v2.0");
  EXPECT_EQ(request.auth(), "$t$token-1");
  EXPECT_FALSE(request.has_password());

  ASSERT_TRUE(pump([&] { return listener_.count("pong") == 1; }));
  EXPECT_EQ(listener_.events(), (std::vector<std::string>{"connect:welcome", "pong"}));
  EXPECT_TRUE(client_.isProvisioned());
  EXPECT_EQ(client_.provision().resource(), "r1");
  EXPECT_EQ(client_.provision().compressType(), Provision::COMPRESS_ZLIB);
  const auto afterLogin = server_->frames();
  ASSERT_EQ(afterLogin.size(), 2u);
  EXPECT_EQ(afterLogin[1].command(), pb::MSync::UNREAD);

  // The ping: an empty unread query. Compression of an empty payload fails, so the frame
  // carries no compression mark.
  client_.sendPing();
  ASSERT_TRUE(server_->waitForFrames(3, kWait));
  EXPECT_EQ(hex(server_->frames()[2].raw), "00 00 00 08 08 00 40 01 4A 00 58 00");
  ASSERT_TRUE(pump([&] { return listener_.count("pong") == 2; }));
  EXPECT_EQ(listener_.count("connect:"), 1);
  EXPECT_EQ(listener_.count("disconnect:"), 0);

  // connect on a live link sends nothing.
  EXPECT_TRUE(client_.connect(false, 5, false));
  sync();
  EXPECT_EQ(framesOf(*server_, pb::MSync::PROVISION).size(), 1u);
}

TEST_F(ChatClientTest, PasswordTravelsInTheRecordOnlyWhenSet) {
  client_.setPassword(JID("alice", kAppKey, kDomain, "dev1"), "s3cret");
  login(*server_);
  pb::Provision request;
  ASSERT_TRUE(request.ParseFromString(framesOf(*server_, pb::MSync::PROVISION)[0].payload));
  EXPECT_EQ(request.password(), "s3cret");
  EXPECT_EQ(request.auth(), "$t$token-1");
}

TEST_F(ChatClientTest, SecondOkReplyRefreshesResourceWithoutNotifying) {
  login(*server_);
  server_->pushProvision(ProvisionReply::ok("r2", false));
  sync();
  EXPECT_EQ(client_.provision().resource(), "r2");
  EXPECT_EQ(listener_.count("connect:"), 1);
  EXPECT_EQ(framesOf(*server_, pb::MSync::UNREAD).size(), 3u);  // the first query and two pings
}

TEST_F(ChatClientTest, KeyExchangeWrapsAFreshKeyAndEncryptsBothWays) {
  configure(*server_);
  client_.setEncryptPublicKey(MSyncTestServer::publicKeyPem());
  client_.setEncryptType(ENCRYPT_AES_128_CBC);
  server_->addProvisionReply(ProvisionReply::ok("r1", true));
  ASSERT_TRUE(client_.connect(false, 5, false));
  ASSERT_TRUE(pump([&] { return listener_.count("pong") == 1; }));

  const ReceivedFrame provision = framesOf(*server_, pb::MSync::PROVISION).at(0);
  EXPECT_FALSE(provision.envelope.has_auth());
  EXPECT_EQ(provision.sessionKey.size(), 16u);
  ASSERT_EQ(provision.envelope.encrypt_type_size(), 1);
  EXPECT_EQ(provision.envelope.encrypt_type(0), pb::ENCRYPT_AES_128_CBC);
  // The credential is inside the encrypted record only.
  std::string cipher, plain;
  ASSERT_TRUE(MSyncTestServer::unb64(provision.envelope.payload(), cipher));
  ASSERT_TRUE(MSyncTestServer::aesCbc(false, provision.sessionKey, cipher, plain));
  pb::Provision request;
  ASSERT_TRUE(request.ParseFromString(plain));
  EXPECT_EQ(request.auth(), "$t$token-1");
  EXPECT_EQ(provision.envelope.payload().find("token-1"), std::string::npos);

  // A notice starts a sync; the request is encrypted and the page comes back encrypted.
  const pb::JID queue = MSyncTestServer::jid("alice", kAppKey, kDomain);
  pb::CommSyncDL page;
  *page.mutable_queue() = queue;
  page.set_is_last(true);
  *page.add_metas() = meta(77, pb::Meta::CHAT, textBody("hello over AES").SerializeAsString());
  server_->addSyncPage(page);
  server_->pushNotice(queue);
  ASSERT_TRUE(pump([&] { return chat_.batches.size() == 1; }));

  const ReceivedFrame syncRequest = framesOf(*server_, pb::MSync::SYNC).at(0);
  ASSERT_EQ(syncRequest.envelope.encrypt_type_size(), 1);
  EXPECT_EQ(syncRequest.envelope.encrypt_type(0), pb::ENCRYPT_AES_128_CBC);
  ASSERT_TRUE(syncRequest.payloadOk);
  pb::CommSyncUL ul;
  ASSERT_TRUE(ul.ParseFromString(syncRequest.payload));
  EXPECT_EQ(MSyncTestServer::bare(ul.queue()), "org#app_alice@chat.example");
  ASSERT_EQ(chat_.batches[0].size(), 1u);
  EXPECT_EQ(chat_.batches[0][0].id, 77u);
  EXPECT_EQ(chat_.batches[0][0].texts, std::vector<std::string>{"hello over AES"});
}

TEST_F(ChatClientTest, WithoutCryptoHandlerTheKeyExchangeIsSkipped) {
  configure(*server_, /*withAdapter=*/false);
  client_.setEncryptPublicKey(MSyncTestServer::publicKeyPem());
  client_.setEncryptType(ENCRYPT_AES_128_CBC);
  ASSERT_TRUE(client_.connect(false, 5, false));
  ASSERT_TRUE(pump([&] { return listener_.count("pong") == 1; }));
  const ReceivedFrame provision = framesOf(*server_, pb::MSync::PROVISION).at(0);
  EXPECT_EQ(provision.envelope.auth(), "$t$token-1");
  EXPECT_FALSE(provision.envelope.has_encrypt_key());
  EXPECT_EQ(provision.envelope.encrypt_type(0), pb::ENCRYPT_NONE);
  pb::Provision request;
  EXPECT_TRUE(request.ParseFromString(provision.payload));
}

TEST_F(ChatClientTest, RenegotiationBudgetEndsTheLinkOnTheThirdEncryptEnable) {
  configure(*server_);
  for (int i = 0; i < 3; ++i) server_->addProvisionReply(ProvisionReply::encryptEnable());
  ASSERT_TRUE(client_.connect(false, 5, false));
  ASSERT_TRUE(pump([&] { return listener_.count("disconnect:") == 1; }));
  EXPECT_EQ(listener_.events(), std::vector<std::string>{"disconnect:21"});

  const auto requests = framesOf(*server_, pb::MSync::PROVISION);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(requests[0].sessionKey.empty());
  for (int i = 1; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].sessionKey.size(), 16u);  // opened with the peer's key
    EXPECT_EQ(requests[i].envelope.encrypt_type(0), pb::ENCRYPT_AES_128_CBC);
    EXPECT_FALSE(requests[i].envelope.has_auth());
    pb::Provision record;
    ASSERT_TRUE(record.ParseFromString(requests[i].payload));
    ASSERT_EQ(record.encrypt_type_size(), 1);
    EXPECT_EQ(record.encrypt_type(0), pb::ENCRYPT_AES_128_CBC);
  }
  EXPECT_NE(requests[1].sessionKey, requests[2].sessionKey);  // a fresh key per request
  EXPECT_EQ(client_.recv(1000), kConnNotConnected);
}

TEST_F(ChatClientTest, EncryptDisableAfterEnableFallsBackToPlain) {
  configure(*server_);
  server_->addProvisionReply(ProvisionReply::encryptEnable());
  server_->addProvisionReply(ProvisionReply::withCode(pb::Status::ENCRYPT_DISABLE));
  server_->addProvisionReply(ProvisionReply::ok());
  ASSERT_TRUE(client_.connect(false, 5, false));
  ASSERT_TRUE(pump([&] { return listener_.count("pong") == 1; }));

  const auto requests = framesOf(*server_, pb::MSync::PROVISION);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].sessionKey.size(), 16u);
  EXPECT_FALSE(requests[2].envelope.has_encrypt_key());
  EXPECT_EQ(requests[2].envelope.encrypt_type(0), pb::ENCRYPT_NONE);
  EXPECT_EQ(requests[2].envelope.auth(), "$t$token-1");
  pb::Provision record;
  ASSERT_TRUE(record.ParseFromString(requests[2].payload));
  EXPECT_EQ(record.encrypt_type(0), pb::ENCRYPT_NONE);
  EXPECT_TRUE(client_.getEncryptPublicKey().empty());
  EXPECT_EQ(client_.getEncryptType(), ENCRYPT_NONE);
  // The link after it is plain too.
  EXPECT_EQ(framesOf(*server_, pb::MSync::UNREAD).at(0).envelope.encrypt_type(0), pb::ENCRYPT_NONE);
}

TEST_F(ChatClientTest, DecryptFailureRenegotiatesWithTheKeyItCarries) {
  configure(*server_);
  ProvisionReply failure = ProvisionReply::withCode(pb::Status::DECRYPT_FAILURE);
  failure.withPublicKey = true;
  server_->addProvisionReply(failure);
  server_->addProvisionReply(ProvisionReply::ok());
  ASSERT_TRUE(client_.connect(false, 5, false));
  ASSERT_TRUE(pump([&] { return listener_.count("pong") == 1; }));
  const auto requests = framesOf(*server_, pb::MSync::PROVISION);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].sessionKey.size(), 16u);
  EXPECT_EQ(client_.getEncryptPublicKey(), MSyncTestServer::publicKeyPem());
  EXPECT_EQ(log_.count("Server DECRYPT_FAILURE"), 1);
  // The link runs encrypted from here on.
  EXPECT_EQ(framesOf(*server_, pb::MSync::UNREAD).at(0).envelope.encrypt_type(0), pb::ENCRYPT_AES_128_CBC);
}

TEST_F(ChatClientTest, ProvisionStatusesEndTheLinkWithTheirCodes) {
  struct Case {
    ProvisionReply reply;
    int code;
  } cases[] = {
      {ProvisionReply::withCode(pb::Status::UNAUTHORIZED), 11},
      {ProvisionReply::withCode(pb::Status::BIND_ANOTHER_DEVICE), 16},
      {ProvisionReply::withCode(pb::Status::IM_FORBIDDEN), 17},
      {ProvisionReply::withCode(pb::Status::TOO_MANY_DEVICES), 18},
      {ProvisionReply::withCode(pb::Status::RESOURCE_CHANGED), 22},
      {ProvisionReply::noStatus(), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    std::unique_ptr<MSyncTestServer> peer;
    startPeer(peer, false);
    ChatClient client;
    RecordingListener listener;
    client.setJid(JID("alice", kAppKey, kDomain, "dev1"), "$t$token-1");
    client.setServer("127.0.0.1", peer->port());
    client.registerConnectionListener(&listener);
    peer->addProvisionReply(c.reply);
    ASSERT_TRUE(client.connect(false, 5, false));
    for (int i = 0; i < 250 && listener.events().empty(); ++i) client.recv(20000);
    EXPECT_EQ(listener.events(), std::vector<std::string>{"disconnect:" + std::to_string(c.code)});
    EXPECT_FALSE(client.isProvisioned());
    client.removeConnectionListener(&listener);
  }
}

TEST_F(ChatClientTest, OtherProvisionStatusesChangeNothing) {
  configure(*server_);
  server_->setSilent(true);  // the replies below are pushed, one after another
  ASSERT_TRUE(client_.connect(false, 5, false));
  ASSERT_TRUE(server_->waitForFrames(1, kWait));
  for (int code : {1, 3, 4, 6, 7, 8, 9, 10, 14, 15, 19, 42, -1 /* a status without a code */})
    server_->pushProvision(ProvisionReply::withCode(code));
  server_->pushProvision(ProvisionReply::ok("r9"));
  ASSERT_TRUE(pump([&] { return listener_.count("connect:") == 1; }));
  EXPECT_EQ(listener_.events(), std::vector<std::string>{"connect:"});
  EXPECT_EQ(client_.provision().resource(), "r9");
  ASSERT_TRUE(server_->waitForFrames(2, kWait));
  EXPECT_EQ(framesOf(*server_, pb::MSync::PROVISION).size(), 1u);
  EXPECT_EQ(framesOf(*server_, pb::MSync::UNREAD).size(), 1u);
}

TEST_F(ChatClientTest, CallerDisconnectIsSilent) {
  login(*server_);
  client_.disconnect(kConnUserDisconnected);
  EXPECT_FALSE(client_.isProvisioned());
  EXPECT_EQ(client_.recv(1000), kConnNotConnected);
  EXPECT_EQ(listener_.count("disconnect:"), 0);
  EXPECT_EQ(log_.count("handleDisconnect:14"), 1);
}

TEST_F(ChatClientTest, RedirectNamesOneEntryAndTheNewPeerTakesTheLogin) {
  std::unique_ptr<MSyncTestServer> targets[3];
  std::vector<RedirectTarget> entries;
  for (auto& t : targets) {
    startPeer(t, false);
    entries.push_back({"127.0.0.1", t->port()});
  }
  configure(*server_);
  server_->addProvisionReply(ProvisionReply::redirect(entries));
  ASSERT_TRUE(client_.connect(false, 5, false));
  ASSERT_TRUE(pump([&] { return listener_.count("redirect:") == 1; }));
  // Reading stops after a redirect.
  EXPECT_EQ(client_.recv(1000), kConnNotConnected);
  const std::string event = listener_.events().at(0);
  int chosen = -1;
  for (int i = 0; i < 3; ++i)
    if (event == "redirect:127.0.0.1:" + std::to_string(entries[i].port)) chosen = i;
  ASSERT_NE(chosen, -1) << event;
  EXPECT_EQ(listener_.count("disconnect:"), 0);

  // The owner reconnects to the named peer, as the session manager does.
  client_.disconnect(kConnUserDisconnected);
  client_.setServer("127.0.0.1", entries[chosen].port);
  ASSERT_TRUE(client_.connect(false, 5, false));
  ASSERT_TRUE(pump([&] { return listener_.count("pong") == 1; }));
  EXPECT_EQ(targets[chosen]->frames().at(0).command(), pb::MSync::PROVISION);
}

TEST_F(ChatClientTest, RedirectWithoutEntriesDoesNothing) {
  configure(*server_);
  server_->addProvisionReply(ProvisionReply::redirect({}));
  ASSERT_TRUE(client_.connect(false, 5, false));
  ASSERT_TRUE(server_->waitForFrames(1, kWait));
  server_->pushProvision(ProvisionReply::ok());
  ASSERT_TRUE(pump([&] { return listener_.count("pong") == 1; }));
  EXPECT_EQ(listener_.events(), (std::vector<std::string>{"connect:", "pong"}));
}

TEST_F(ChatClientTest, RedirectInUnreadReplyPongsFirst) {
  login(*server_);
  UnreadReply redirect;
  redirect.code = pb::Status::REDIRECT;
  redirect.redirects = {{"10.1.2.3", 6717}};
  server_->pushUnread(redirect);
  ASSERT_TRUE(pump([&] { return listener_.count("redirect:") == 1; }));
  EXPECT_EQ(listener_.events(),
            (std::vector<std::string>{"connect:", "pong", "pong", "redirect:10.1.2.3:6717"}));
}

TEST_F(ChatClientTest, TlsLinkNeedsAListenerThatAcceptsTheChain) {
  std::unique_ptr<MSyncTestServer> tlsPeer;
  startPeer(tlsPeer, true);
  configure(*tlsPeer);
  ASSERT_TRUE(client_.connect(false, 5, true));
  ASSERT_TRUE(pump([&] { return listener_.count("pong") == 1; }));
  EXPECT_EQ(tlsPeer->frames().at(0).command(), pb::MSync::PROVISION);

  // No listener: nobody vouches for the certificate, the handshake fails.
  ChatClient bare;
  bare.setJid(JID("alice", kAppKey, kDomain, "dev1"), "$t$token-1");
  bare.setServer("127.0.0.1", tlsPeer->port());
  EXPECT_FALSE(bare.connect(false, 5, true));
}

// Runs work on a thread of its own; a callback waits for it with a bound, so a lock held around
// the callback shows as a wait that ran out instead of a hang.
class SideThread {
 public:
  ~SideThread() {
    if (thread_.joinable()) thread_.join();
  }
  void start(std::function<void()> work) {
    thread_ = std::thread([this, work] {
      work();
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
      changed_.notify_all();
    });
  }
  bool finishedWithin(milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return done_; });
  }
  void join() { thread_.join(); }

 private:
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
};

TEST_F(ChatClientTest, CertificateCheckRunsWithoutLocksSoAnotherThreadMayEndTheLink) {
  std::unique_ptr<MSyncTestServer> tlsPeer;
  startPeer(tlsPeer, true);
  configure(*tlsPeer);
  // While the handshake waits on the check, another thread ends the link: it needs the
  // connection's state lock and then calls the listeners.
  struct Checker : ConnectionListener {
    ChatClient* client = nullptr;
    SideThread ender;
    std::atomic<int> checks{0};
    bool endedMeanwhile = false;
    void onConnect(const std::string&) override {}
    void onDisconnect(ConnectionError) override {}
    bool onTLSConnect(const CertInfo&) override { return true; }
    void onPong() override {}
    void onRedirect(const std::string&, int) override {}
    bool onVerifyServerCert(const std::vector<std::string>& der) override {
      if (checks++ == 0) {
        ender.start([this] { client->disconnect(kConnIoError); });
        endedMeanwhile = ender.finishedWithin(kWait);
      }
      return test::verifyDerChain(der, test::sharedTestCertificates(), "127.0.0.1");
    }
  } checker;
  checker.client = &client_;
  client_.removeConnectionListener(&listener_);
  client_.registerConnectionListener(&checker);
  client_.registerConnectionListener(&listener_);

  // The link was torn down during the handshake: connect reports it and sends no login.
  EXPECT_FALSE(client_.connect(false, 5, true));
  checker.ender.join();
  client_.removeConnectionListener(&checker);
  EXPECT_TRUE(checker.endedMeanwhile);
  EXPECT_EQ(1, checker.checks.load());
  EXPECT_EQ(std::vector<std::string>{"disconnect:" + std::to_string(kConnIoError)}, listener_.events());
  EXPECT_EQ(kStateDisconnected, client_.connection()->state());
  EXPECT_EQ(1u, tlsPeer->linkCount());
  EXPECT_EQ(0u, tlsPeer->frameCount());
}

TEST_F(ChatClientTest, DisconnectListenersRunWithoutLocksSoAnotherThreadMayReconnect) {
  std::unique_ptr<MSyncTestServer> tlsPeer;
  startPeer(tlsPeer, true);
  configure(*tlsPeer);
  ASSERT_TRUE(client_.connect(false, 5, true));
  ASSERT_TRUE(pump([&] { return listener_.count("pong") == 1; }));

  // The reconnect's certificate check calls the listeners from the other thread.
  struct Reconnector : ConnectionListener {
    ChatClient* client = nullptr;
    SideThread dialer;
    std::atomic<bool> reconnected{false};
    bool dialledMeanwhile = false;
    void onConnect(const std::string&) override {}
    void onDisconnect(ConnectionError) override {
      dialer.start([this] { reconnected = client->connect(false, 5, true); });
      dialledMeanwhile = dialer.finishedWithin(kWait);
    }
    bool onTLSConnect(const CertInfo&) override { return true; }
    void onPong() override {}
    void onRedirect(const std::string&, int) override {}
    bool onVerifyServerCert(const std::vector<std::string>&) override { return false; }
  } reconnector;
  reconnector.client = &client_;
  client_.registerConnectionListener(&reconnector);
  client_.disconnect(kConnIoError);
  reconnector.dialer.join();
  client_.removeConnectionListener(&reconnector);
  EXPECT_TRUE(reconnector.dialledMeanwhile);
  EXPECT_TRUE(reconnector.reconnected.load());
  ASSERT_TRUE(tlsPeer->waitForLinks(2, kWait));
  // The new link logs in again.
  EXPECT_GE(tlsPeer->waitForFrame([](const ReceivedFrame& f) { return f.link == 1 && isCommand(f, pb::MSync::PROVISION); },
                                  kWait),
            0);
}

// A provision request whose write fails tells the listeners at once, on the reading thread, with no
// lock of the client held: another thread may set the next login's credentials meanwhile. The server
// asks for a plain request again and resets the link before the client reads the ask.
TEST_F(ChatClientTest, FailedProvisionWriteTellsTheListenersWithoutHoldingTheProvisionLock) {
  configure(*server_);
  server_->setSilent(true);
  ASSERT_TRUE(client_.connect(false, 5, false));
  ASSERT_TRUE(server_->waitForFrames(1, kWait));
  server_->pushProvision(ProvisionReply::withCode(pb::Status::ENCRYPT_DISABLE));
  server_->injectFault(Fault::kReset);
  ASSERT_TRUE(server_->flush(kWait));

  struct Relogin : RecordingListener {
    ChatClient* client = nullptr;
    SideThread setter;
    bool setMeanwhile = false;
    void onDisconnect(ConnectionError reason) override {
      RecordingListener::onDisconnect(reason);
      setter.start([this] { client->setPassword(JID("bob", kAppKey, kDomain, "dev1"), "pw-2"); });
      setMeanwhile = setter.finishedWithin(kWait);
    }
  } relogin;
  relogin.client = &client_;
  client_.registerConnectionListener(&relogin);
  ASSERT_TRUE(pump([&] { return relogin.count("disconnect:") == 1; }));
  relogin.setter.join();
  client_.removeConnectionListener(&relogin);
  EXPECT_TRUE(relogin.setMeanwhile);
  EXPECT_EQ(std::vector<std::string>{"disconnect:" + std::to_string(kConnIoError)}, listener_.events());
  EXPECT_EQ(1u, framesOf(*server_, pb::MSync::PROVISION).size());
  EXPECT_EQ(kStateDisconnected, client_.connection()->state());
}

// A link whose provision request cannot be written is no link: the peer resets it between the dial
// and the write. The connect fails, the listeners hear the failure once, the peer has no request,
// and the next dial carries its login.
TEST_F(ChatClientTest, AProvisionRequestThatCannotBeWrittenFailsTheConnect) {
  test::ProvisionKeyHook hook;
  configure(*server_, false);
  client_.setCryptoHandler(&hook);
  bool reset = false;
  hook.armOnce([&] {
    reset = server_->waitForLinks(1, kWait);
    server_->injectFault(Fault::kReset);
    reset = reset && server_->flush(kWait);
  });
  EXPECT_FALSE(client_.connect(false, 5, false));
  ASSERT_TRUE(reset);
  EXPECT_EQ(std::vector<std::string>{"disconnect:" + std::to_string(kConnIoError)}, listener_.events());
  EXPECT_EQ(kStateDisconnected, client_.connection()->state());
  EXPECT_FALSE(client_.isProvisioned());

  server_->addProvisionReply(ProvisionReply::ok());
  ASSERT_TRUE(client_.connect(false, 5, false));
  ASSERT_TRUE(pump([&] { return listener_.count("pong") == 1; }));
  EXPECT_EQ((std::vector<std::string>{"disconnect:" + std::to_string(kConnIoError), "connect:", "pong"}),
            listener_.events());
  const std::vector<ReceivedFrame> provisions = framesOf(*server_, pb::MSync::PROVISION);
  ASSERT_EQ(1u, provisions.size());
  EXPECT_EQ(1, provisions[0].link);
}

TEST_F(ChatClientTest, ListenerRemovedByAnEarlierCallbackIsNotCalled) {
  login(*server_);
  struct Remover : RecordingListener {
    ChatClient* client = nullptr;
    ConnectionListener* victim = nullptr;
    void onDisconnect(ConnectionError reason) override {
      client->removeConnectionListener(victim);
      RecordingListener::onDisconnect(reason);
    }
  } remover;
  RecordingListener victim;
  remover.client = &client_;
  remover.victim = &victim;
  client_.registerConnectionListener(&remover);
  client_.registerConnectionListener(&victim);
  client_.disconnect(kConnIoError);
  client_.removeConnectionListener(&remover);
  const std::string expected = "disconnect:" + std::to_string(kConnIoError);
  EXPECT_EQ(std::vector<std::string>{expected}, remover.events());
  EXPECT_TRUE(victim.events().empty());
  EXPECT_EQ(1, listener_.count(expected));
}

// ---------------------------------------------------------------------------------------
// Unread, notices, sync and dispatch

TEST_F(ChatClientTest, NoticesAreHeldBackForTwentySecondsUntilTheLastPage) {
  login(*server_);
  const pb::JID queue = MSyncTestServer::jid("alice", kAppKey, kDomain);

  // Nothing scripted: the peer stays quiet, the queue stays "being pulled".
  server_->pushNotice(queue);
  server_->pushNotice(queue);
  sync();
  auto requests = framesOf(*server_, pb::MSync::SYNC);
  ASSERT_EQ(requests.size(), 1u);
  pb::CommSyncUL ul;
  ASSERT_TRUE(ul.ParseFromString(requests[0].payload));
  EXPECT_EQ(MSyncTestServer::bare(ul.queue()), "org#app_alice@chat.example");
  EXPECT_FALSE(ul.has_key());

  // After 20 seconds a notice pulls again; this time the pages flow.
  client_.now += 20;
  pb::CommSyncDL first;
  *first.mutable_queue() = queue;
  first.set_next_key(4242);
  *first.add_metas() = meta(1, pb::Meta::CHAT, textBody("one").SerializeAsString());
  *first.add_metas() = meta(2, pb::Meta::MUC, "");
  *first.add_metas() = meta(3, pb::Meta::ROSTER, "");
  *first.add_metas() = meta(4, pb::Meta::CHAT, textBody("two").SerializeAsString());
  pb::CommSyncDL last;
  *last.mutable_queue() = queue;
  last.set_is_last(true);
  *last.add_metas() = meta(5, pb::Meta::MUC, "");
  server_->addSyncPage(first);
  server_->addSyncPage(last);
  server_->pushNotice(queue);
  sync();
  sync();
  requests = framesOf(*server_, pb::MSync::SYNC);
  ASSERT_EQ(requests.size(), 3u);
  ASSERT_TRUE(ul.ParseFromString(requests[2].payload));
  EXPECT_EQ(ul.key(), 4242u);  // asked at once, whatever the guard

  // CHAT metas only, in order; the MUC-only page reached nobody.
  ASSERT_EQ(chat_.batches.size(), 1u);
  ASSERT_EQ(chat_.batches[0].size(), 2u);
  EXPECT_EQ(chat_.batches[0][0].id, 1u);
  EXPECT_EQ(chat_.batches[0][0].texts, std::vector<std::string>{"one"});
  EXPECT_EQ(chat_.batches[0][1].id, 4u);

  // The last page cleared the guard: the next notice pulls at once.
  server_->pushNotice(queue);
  sync();
  requests = framesOf(*server_, pb::MSync::SYNC);
  ASSERT_EQ(requests.size(), 4u);
  ASSERT_TRUE(ul.ParseFromString(requests[3].payload));
  EXPECT_FALSE(ul.has_key());
}

// The server composes each page when it is asked for and holds it back until the test releases
// it, so notices (or unread entries) can be made to arrive while a pull is under way, announcing
// messages its pages were composed without.
TEST_F(ChatClientTest, AnnouncementsDuringAPullAreFetchedByOneMorePullAfterItsLastPage) {
  login(*server_);
  server_->holdPages(true);
  struct Case {
    const char* name;
    bool byUnread;  // announced by an unread answer listing the queue, else by a notice
    uint64_t base;  // message ids of the case
  } cases[] = {{"notices", false, 100}, {"unread entries", true, 200}};
  // Each case stops at its first wrong pull: the pages scripted for the pulls after it would shift.
  auto check = [&](const Case& c) {
    const pb::JID queue = MSyncTestServer::jid(c.byUnread ? "by-unread" : "by-notice", kAppKey, kDomain);
    const std::string bare = MSyncTestServer::bare(queue);
    auto page = [&](std::vector<uint64_t> ids, uint64_t nextKey, bool last) {
      pb::CommSyncDL out;
      *out.mutable_queue() = queue;
      for (uint64_t id : ids) *out.add_metas() = meta(c.base + id, pb::Meta::CHAT, textBody("m").SerializeAsString());
      if (nextKey != 0) out.set_next_key(nextKey);
      out.set_is_last(last);
      return out;
    };
    // What the server has for each request in turn: messages 1 to 5 as they arrive.
    server_->addSyncPage(page({1}, 7, false));
    server_->addSyncPage(page({2}, 0, true));
    server_->addSyncPage(page({3, 4}, 0, true));
    server_->addSyncPage(page({}, 0, true));  // a pull that finds nothing new
    server_->addSyncPage(page({5}, 0, true));
    auto announce = [&](int times) {
      const int pongs = listener_.count("pong");
      for (int i = 0; i < times; ++i) {
        if (c.byUnread) {
          UnreadReply unread;
          unread.queues = {queue};
          server_->pushUnread(unread);
        } else {
          server_->pushNotice(queue);
        }
      }
      if (c.byUnread) {
        ASSERT_TRUE(pump([&] { return listener_.count("pong") == pongs + times; }));
      }
      sync();
    };
    auto release = [&] {
      server_->releasePages();
      sync();
    };
    // The keys of the pulls of the queue so far, in order.
    auto asked = [&] {
      std::vector<uint64_t> keys;
      for (const auto& f : framesOf(*server_, pb::MSync::SYNC)) {
        pb::CommSyncUL ul;
        if (ul.ParseFromString(f.payload) && MSyncTestServer::bare(ul.queue()) == bare) keys.push_back(ul.key());
      }
      return keys;
    };
    const size_t batchesBefore = chat_.batches.size();

    announce(1);  // message 1: the pull starts, its first page is composed and held
    ASSERT_EQ(asked(), (std::vector<uint64_t>{0}));
    announce(1);  // message 2, before any page is in
    release();    // the first page asks for the next one, composed at once
    ASSERT_EQ(asked(), (std::vector<uint64_t>{0, 7}));
    announce(2);  // messages 3 and 4, after the last page was composed
    release();    // the last page: one more pull for all three announcements
    ASSERT_EQ(asked(), (std::vector<uint64_t>{0, 7, 0}));
    announce(1);  // message 4 again, racing the pull that already holds it
    release();    // so the queue is pulled once more and yields nothing
    ASSERT_EQ(asked(), (std::vector<uint64_t>{0, 7, 0, 0}));
    release();    // the empty last page ends it
    ASSERT_EQ(asked(), (std::vector<uint64_t>{0, 7, 0, 0}));
    announce(1);  // message 5, after the last page: pulled at once
    ASSERT_EQ(asked(), (std::vector<uint64_t>{0, 7, 0, 0, 0}));
    release();
    ASSERT_EQ(asked(), (std::vector<uint64_t>{0, 7, 0, 0, 0}));

    std::vector<uint64_t> delivered;
    for (size_t b = batchesBefore; b < chat_.batches.size(); ++b)
      for (const auto& seen : chat_.batches[b]) delivered.push_back(seen.id);
    EXPECT_EQ(delivered, (std::vector<uint64_t>{c.base + 1, c.base + 2, c.base + 3, c.base + 4, c.base + 5}));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
  EXPECT_EQ(listener_.count("disconnect:"), 0);
}

TEST_F(ChatClientTest, UnreadEntriesStartSyncsThenPong) {
  login(*server_);
  UnreadReply unread;
  for (const char* name : {"q1", "q2", "q3"}) unread.queues.push_back(MSyncTestServer::jid(name, kAppKey, kDomain));
  server_->pushUnread(unread);
  ASSERT_TRUE(pump([&] { return listener_.count("pong") == 2; }));
  sync();
  std::vector<std::string> asked;
  for (const auto& f : framesOf(*server_, pb::MSync::SYNC)) {
    pb::CommSyncUL ul;
    ASSERT_TRUE(ul.ParseFromString(f.payload));
    asked.push_back(MSyncTestServer::bare(ul.queue()));
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"org#app_q1@chat.example", "org#app_q2@chat.example",
                                             "org#app_q3@chat.example"}));
}

TEST_F(ChatClientTest, LoneInternalCommandLeavesTheInteractionClock) {
  login(*server_);  // the OK reply stamped the clock
  client_.now += 100;
  ASSERT_TRUE(client_.hasFreeForSeconds(50));

  auto pushBatch = [&](std::vector<std::string> actions) {
    pb::CommSyncDL page;
    uint64_t id = 10;
    for (const auto& a : actions) *page.add_metas() = meta(id++, pb::Meta::CHAT, commandBody(a).SerializeAsString());
    server_->pushSyncPage(page);
    sync();
  };
  pushBatch({"qx_x"});
  EXPECT_TRUE(client_.hasFreeForSeconds(50));
  pushBatch({"quorvix::debug"});
  EXPECT_TRUE(client_.hasFreeForSeconds(50));
  pushBatch({"qx_"});  // not longer than the prefix: counts
  EXPECT_FALSE(client_.hasFreeForSeconds(50));
  client_.now += 100;
  pushBatch({"qx_x", "qx_y"});  // two messages count
  EXPECT_FALSE(client_.hasFreeForSeconds(50));
  EXPECT_EQ(chat_.batches.size(), 4u);
}

TEST_F(ChatClientTest, NoLinkIsIdleBeforeItHasBeenUpForTheSpan) {
  // The clock reads like a wall clock, far from zero: nothing may count as idle since then.
  EXPECT_FALSE(client_.hasFreeForSeconds(180));
  configure(*server_);
  server_->setSilent(true);
  ASSERT_TRUE(client_.connect(false, 5, false));
  ASSERT_TRUE(server_->waitForFrames(1, kWait));  // the provision, left unanswered
  client_.now += 180;
  EXPECT_FALSE(client_.hasFreeForSeconds(180));
  client_.now += 1;
  EXPECT_TRUE(client_.hasFreeForSeconds(180));

  // A new link on the same client starts the count again.
  client_.disconnect(kConnUserDisconnected);
  ASSERT_TRUE(client_.connect(false, 5, false));
  ASSERT_TRUE(server_->waitForLinks(2, kWait));
  EXPECT_FALSE(client_.hasFreeForSeconds(180));
}

// A request waiting for its answer keeps the link from idling, for ten seconds at most; idle
// time counts from the provision answer, and a pong is no traffic of its own.
TEST_F(ChatClientTest, ALinkAwaitingAnAnswerIsNotIdleForUpToTenSeconds) {
  checkAnswerWaits(false);
}

// An unread answer the server pushes before the login's answer answers nothing the client
// asked: the login's wait keeps holding the link, for its ten seconds and no longer.
TEST_F(ChatClientTest, AnUnaskedUnreadAnswerLeavesTheLoginsWaitInPlace) {
  checkAnswerWaits(true);
}

TEST_F(ChatClientTest, HandlerRegisteredTwiceHearsTwiceAndOneRemovalDropsBoth) {
  login(*server_);
  client_.registerChatHandler(&chat_);  // now twice
  pb::CommSyncDL page;
  *page.add_metas() = meta(9, pb::Meta::CHAT, textBody("x").SerializeAsString());
  server_->pushSyncPage(page);
  sync();
  EXPECT_EQ(chat_.batches.size(), 2u);
  client_.removeChatHandler(&chat_);
  server_->pushSyncPage(page);
  sync();
  EXPECT_EQ(chat_.batches.size(), 2u);
}

TEST_F(ChatClientTest, PageIsReadFromItsStartByEachHandlerOneMessageAtATime) {
  // Takes the page as the chat manager does: one decoded message at a time.
  struct Streaming : ChatHandler {
    void handleMessageList(const std::vector<Message*>&, bool, const std::string&) override { ++lists; }
    void handleMessageSource(MessageSource& source) override {
      sizes.push_back(source.size());
      std::vector<uint64_t> ids;
      while (std::unique_ptr<Message> m = source.next()) {
        ids.push_back(m->messageId());
        ASSERT_NE(nullptr, m->messageBody());
        texts.push_back(m->messageBody()->contents().at(0)->text());
      }
      pages.push_back(ids);
      EXPECT_EQ(nullptr, source.next());
    }
    int lists = 0;
    std::vector<size_t> sizes;
    std::vector<std::vector<uint64_t>> pages;
    std::vector<std::string> texts;
  } streaming;
  login(*server_);
  client_.registerChatHandler(&streaming);  // after the list handler

  pb::CommSyncDL page;
  *page.add_metas() = meta(1, pb::Meta::CHAT, textBody("one").SerializeAsString());
  *page.add_metas() = meta(2, pb::Meta::MUC, "");
  *page.add_metas() = meta(3, pb::Meta::CHAT, textBody("three").SerializeAsString());
  *page.add_metas() = meta(4, pb::Meta::ROSTER, "");
  *page.add_metas() = meta(5, pb::Meta::CHAT, textBody("five").SerializeAsString());
  server_->pushSyncPage(page);
  // A lone message decoded for the interaction check goes to the first handler; each later
  // handler decodes its own, also when the lone message is not the page's first unit.
  pb::CommSyncDL lone;
  *lone.add_metas() = meta(7, pb::Meta::CHAT, textBody("seven").SerializeAsString());
  server_->pushSyncPage(lone);
  pb::CommSyncDL loneBehind;
  *loneBehind.add_metas() = meta(8, pb::Meta::MUC, "");
  *loneBehind.add_metas() = meta(9, pb::Meta::CHAT, textBody("nine").SerializeAsString());
  server_->pushSyncPage(loneBehind);
  sync();
  client_.removeChatHandler(&streaming);

  EXPECT_EQ(0, streaming.lists);
  EXPECT_EQ(streaming.sizes, (std::vector<size_t>{3, 1, 1}));
  EXPECT_EQ(streaming.pages, (std::vector<std::vector<uint64_t>>{{1, 3, 5}, {7}, {9}}));
  EXPECT_EQ(streaming.texts, (std::vector<std::string>{"one", "three", "five", "seven", "nine"}));
  ASSERT_EQ(chat_.batches.size(), 3u);  // the list handler still gets each page as one list
  ASSERT_EQ(chat_.batches[0].size(), 3u);
  EXPECT_EQ(chat_.batches[0][2].id, 5u);
  EXPECT_EQ(chat_.batches[0][2].texts, std::vector<std::string>{"five"});
  ASSERT_EQ(chat_.batches[1].size(), 1u);
  EXPECT_EQ(chat_.batches[1][0].id, 7u);
  EXPECT_EQ(chat_.batches[1][0].texts, std::vector<std::string>{"seven"});
  ASSERT_EQ(chat_.batches[2].size(), 1u);
  EXPECT_EQ(chat_.batches[2][0].id, 9u);
  EXPECT_EQ(chat_.batches[2][0].texts, std::vector<std::string>{"nine"});
}

TEST_F(ChatClientTest, UploadsCarryTheMetaAndStampTheClock) {
  login(*server_);
  client_.now += 100;
  client_.sendQueryWithPayload("query text");
  client_.rosterOp({JID("bob", kAppKey, kDomain, "")}, RosterBody::ADD, "let me in", nullptr, -1, true, true);
  sync();
  EXPECT_FALSE(client_.hasFreeForSeconds(50));
  const auto uploads = framesOf(*server_, pb::MSync::SYNC);
  ASSERT_EQ(uploads.size(), 2u);
  pb::CommSyncUL query, roster;
  ASSERT_TRUE(query.ParseFromString(uploads[0].payload));
  EXPECT_EQ(query.meta().ns(), pb::Meta::QUERY);
  EXPECT_EQ(query.meta().payload(), "query text");
  EXPECT_NE(query.meta().id(), 0u);
  ASSERT_TRUE(roster.ParseFromString(uploads[1].payload));
  EXPECT_EQ(roster.meta().ns(), pb::Meta::ROSTER);
  pb::RosterBody body;
  ASSERT_TRUE(body.ParseFromString(roster.meta().payload()));
  EXPECT_EQ(body.operation(), pb::RosterBody::ADD);
  EXPECT_EQ(body.reason(), "let me in");
  ASSERT_EQ(body.to_size(), 1);
  EXPECT_EQ(body.to(0).name(), "bob");
}

// ---------------------------------------------------------------------------------------
// Bad input from the peer

TEST_F(ChatClientTest, BadInputEndsTheLinkWithItsCode) {
  struct Case {
    const char* name;
    std::function<void(MSyncTestServer&)> act;
    bool tls;
    int code;
  } cases[] = {
      {"oversize length", [](MSyncTestServer& s) { s.injectFault(Fault::kOversizeLength); }, false, 1},
      {"zero length", [](MSyncTestServer& s) { s.injectFault(Fault::kZeroLength); }, false, 1},
      {"not protobuf", [](MSyncTestServer& s) { s.injectFault(Fault::kGarbage); }, false, 1},
      {"command 9",
       [](MSyncTestServer& s) { s.pushRaw(std::string("\x00\x00\x00\x04\x40\x09\x4a\x00", 8)); }, false, 1},
      {"unread without status",
       [](MSyncTestServer& s) {
         UnreadReply r;
         r.hasStatus = false;
         s.pushUnread(r);
       },
       false, 2},
      {"close mid-frame", [](MSyncTestServer& s) { s.injectFault(Fault::kCloseMidFrame); }, false, 3},
      {"TLS garbage", [](MSyncTestServer& s) { s.injectFault(Fault::kTlsGarbage); }, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<MSyncTestServer> peer;
    startPeer(peer, c.tls);
    ClockedChatClient client;
    RecordingListener listener;
    client.setJid(JID("alice", kAppKey, kDomain, "dev1"), "$t$token-1");
    client.setServer("127.0.0.1", peer->port());
    client.registerConnectionListener(&listener);
    ASSERT_TRUE(client.connect(false, 5, c.tls));
    for (int i = 0; i < 250 && listener.count("pong") == 0; ++i) client.recv(20000);
    ASSERT_EQ(listener.count("pong"), 1);
    c.act(*peer);
    for (int i = 0; i < 250 && listener.count("disconnect:") == 0; ++i) client.recv(20000);
    EXPECT_EQ(listener.count("disconnect:"), 1);
    EXPECT_EQ(listener.events().back(), "disconnect:" + std::to_string(c.code));
    EXPECT_EQ(client.recv(1000), kConnNotConnected);
    client.removeConnectionListener(&listener);
  }
}

TEST_F(ChatClientTest, UndecryptablePayloadEndsTheLinkWith21) {
  configure(*server_);
  client_.setEncryptPublicKey(MSyncTestServer::publicKeyPem());
  client_.setEncryptType(ENCRYPT_AES_128_CBC);
  ASSERT_TRUE(client_.connect(false, 5, false));
  ASSERT_TRUE(pump([&] { return listener_.count("pong") == 1; }));
  pb::MSync envelope;
  envelope.set_command(pb::MSync::UNREAD);
  envelope.add_encrypt_type(pb::ENCRYPT_AES_128_CBC);
  envelope.set_payload("bm90IGNpcGhlcg==");  // base64, but not a cipher text under the key
  server_->pushRaw(MSyncTestServer::frame(envelope));
  ASSERT_TRUE(pump([&] { return listener_.count("disconnect:") == 1; }));
  EXPECT_EQ(listener_.events().back(), "disconnect:21");
}

TEST_F(ChatClientTest, ThousandsOfUnreadQueuesAndFloodsAreHandled) {
  login(*server_);
  UnreadReply unread;
  for (int i = 0; i < 3000; ++i) unread.queues.push_back(MSyncTestServer::jid("q" + std::to_string(i), kAppKey, kDomain));
  server_->pushUnread(unread);
  ASSERT_TRUE(pump([&] { return listener_.count("pong") == 2; }, milliseconds(120000)));
  ASSERT_TRUE(server_->waitForFrames(2 + 3000, milliseconds(120000)));
  EXPECT_EQ(framesOf(*server_, pb::MSync::SYNC).size(), 3000u);

  // A flood of notices for one queue: one request, the link stays usable.
  const pb::JID queue = MSyncTestServer::jid("flood", kAppKey, kDomain);
  pb::CommNotice notice;
  *notice.mutable_queue() = queue;
  pb::MSync envelope;
  envelope.set_command(pb::MSync::NOTICE);
  envelope.set_payload(notice.SerializeAsString());
  std::string flood;
  for (int i = 0; i < 20000; ++i) flood += MSyncTestServer::frame(envelope);
  server_->pushRaw(flood);
  // Twenty thousand frames take a while under the sanitizers on a loaded machine.
  sync(milliseconds(120000));
  EXPECT_EQ(framesOf(*server_, pb::MSync::SYNC).size(), 3001u);
  EXPECT_EQ(listener_.count("disconnect:"), 0);
}

}  // namespace
}  // namespace protocol
}  // namespace quorvix
