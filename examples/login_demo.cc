// Logs a user in to the loopback message-sync peer with a token, answers a ping and
// receives one synced chat message, printing each step.
//
//   login_demo [--tls] [--encrypt] [--verbose]
//
// --tls wraps the link in TLS (run-time test certificates), --encrypt runs the RSA key
// exchange and AES payload encryption, --verbose prints the protocol log.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "protocol/generated/messagebody.pb.h"
#include "protocol/message.h"
#include "protocol/messagebody.h"
#include "protocol/messagebodycontent.h"
#include "src/only_push/chatclient.h"
#include "src/utils/qxcryptoadapter.h"
#include "testing/msync_test_server.h"
#include "testing/test_certs.h"

namespace {

using namespace quorvix;
using namespace quorvix::protocol;

// Prints link events and keeps the state that main's pump polls: connected, disconnected and the
// number of pongs. The callbacks themselves never advance the demo.
class PrintingListener : public ConnectionListener {
 public:
  void onConnect(const std::string& reason) override {
    std::printf("[client] logged in%s%s\n", reason.empty() ? "" : ", server says: ", reason.c_str());
    connected = true;
  }
  void onDisconnect(ConnectionError reason) override {
    std::printf("[client] link ended, reason %d\n", static_cast<int>(reason));
    disconnected = true;
  }
  // Adds no check of its own; the certificate chain is examined in onVerifyServerCert.
  bool onTLSConnect(const CertInfo&) override { return true; }
  void onPong() override {
    // The unread query sent right after login is answered like a ping.
    std::printf(pongs == 0 ? "[client] unread query answered: nothing waiting\n" : "[client] pong received\n");
    // Raised after printing, so the first answer is reported as the unread query's and later ones
    // as pongs. Main relies on this numbering: login waits for one, the ping for two.
    ++pongs;
  }
  void onRedirect(const std::string& host, int port) override {
    std::printf("[client] redirected to %s:%d\n", host.c_str(), port);
  }
  // Returns the outcome of the check against the test authority and the loopback address, so a
  // rejected chain is refused as well as printed.
  bool onVerifyServerCert(const std::vector<std::string>& der) override {
    const bool ok = test::verifyDerChain(der, test::sharedTestCertificates(), "127.0.0.1");
    std::printf("[client] server certificate chain (%zu certificates) %s\n", der.size(),
                ok ? "verified against the test CA" : "REJECTED");
    return ok;
  }
  bool connected = false;
  bool disconnected = false;
  int pongs = 0;
};

class PrintingChatHandler : public ChatHandler {
 public:
  // A message without a body is neither printed nor counted, so it can't satisfy main's wait for a
  // message. One with several contents prints a line for each but counts once.
  void handleMessageList(const std::vector<Message*>& messages, bool, const std::string&) override {
    for (Message* m : messages) {
      const MessageBody* body = m->messageBody();
      if (body == nullptr) continue;
      for (const MessageBodyContent* c : body->contents())
        std::printf("[client] message %llu from %s: %s\n", static_cast<unsigned long long>(m->messageId()),
                    body->from().bare().c_str(), c->text().c_str());
      ++received;
    }
  }
  int received = 0;
};

class PrintingLog : public LogHandler {
 public:
  void handleLog(LogLevel, LogArea, const std::string& message) override {
    std::printf("  | %s\n", message.c_str());
  }
};

const char* commandName(int command) {
  switch (command) {
    case pb::MSync::SYNC: return "SYNC";
    case pb::MSync::UNREAD: return "UNREAD";
    case pb::MSync::NOTICE: return "NOTICE";
    case pb::MSync::PROVISION: return "PROVISION";
    default: return "?";
  }
}

}  // namespace

// Plays both sides: it scripts the peer's replies, then drives the client through login, ping and
// sync. Exits with 2 for an unknown option and 1 at the first step that fails.
int main(int argc, char** argv) {
  bool tls = false, encrypt = false, verbose = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--tls")) tls = true;
    else if (!std::strcmp(argv[i], "--encrypt")) encrypt = true;
    else if (!std::strcmp(argv[i], "--verbose")) verbose = true;
    else {
      std::fprintf(stderr, "usage: %s [--tls] [--encrypt] [--verbose]\n", argv[0]);
      return 2;
    }
  }

  test::MSyncTestServer::Options options;
  options.tls = tls;
  options.lifetime = std::chrono::seconds(30);
  test::MSyncTestServer peer(options);
  if (!peer.start()) {
    std::fprintf(stderr, "cannot start the loopback peer\n");
    return 1;
  }
  test::ProvisionReply ok = test::ProvisionReply::ok("r1", true);
  ok.reason = "welcome";
  // Queued before the client connects, so the reply is ready when the login arrives. Its reason is
  // the text onConnect prints after "server says:".
  peer.addProvisionReply(ok);
  std::printf("[peer]   listening on 127.0.0.1:%d%s\n", peer.port(), tls ? " (TLS)" : "");

  // Everything the client points at outlives it.
  QXCryptoAdapter crypto;
  PrintingListener listener;
  PrintingChatHandler chat;
  PrintingLog log;
  ChatClient client;
  const JID me("alice", "demo#app", "chat.example", "laptop");
  client.setJid(me, "$t$demo-token");
  client.setServer("127.0.0.1", peer.port());
  client.setCryptoHandler(&crypto);
  client.provision().setActionVersion("v2.0");
  // Key and type are set together and before connect, so they are in place when login begins.
  if (encrypt) {
    client.setEncryptPublicKey(test::MSyncTestServer::publicKeyPem());
    client.setEncryptType(ENCRYPT_AES_128_CBC);
  }
  // Registered before connecting; otherwise the login events that pump waits for could pass
  // unseen.
  client.registerConnectionListener(&listener);
  client.registerChatHandler(&chat);
  if (verbose) client.logSink().registerLogHandler(kLogDebug, 0xffffff, &log);

  // The session manager's receive loop, bounded.
  auto pump = [&](const std::function<bool()>& done) {
    // done() is tested before each receive, so a condition that already holds reads nothing. A
    // lost link ends the loop early, and 250 receives bound it otherwise. The closing done()
    // decides the result, so success on the last receive still counts.
    for (int i = 0; i < 250 && !done() && !listener.disconnected; ++i) client.recv(20000);
    return done();
  };

  std::printf("[client] connecting as %s with a token%s\n", me.full().c_str(),
              encrypt ? ", AES key wrapped with the server's RSA key" : "");
  // Also waits for the answer to the unread query. Were the ping sent earlier, that answer could
  // be mistaken for its pong.
  if (!client.connect(false, 5, tls) || !pump([&] { return listener.connected && listener.pongs >= 1; })) {
    std::fprintf(stderr, "login failed\n");
    return 1;
  }
  std::printf("[client] resource assigned: %s\n", client.provision().resource().c_str());

  std::printf("[client] sending a ping\n");
  client.sendPing();
  if (!pump([&] { return listener.pongs >= 2; })) {
    std::fprintf(stderr, "no pong\n");
    return 1;
  }

  // The peer announces one new message in the user's queue; the client pulls it.
  pb::JID queue;
  // The same application key, name and domain as the client's own JID above, so this is alice's
  // queue.
  queue.set_app_key("demo#app");
  queue.set_name("alice");
  queue.set_domain("chat.example");
  pb::MessageBody body;
  body.set_type(pb::MessageBody::CHAT);
  body.mutable_from()->set_app_key("demo#app");
  body.mutable_from()->set_name("bob");
  body.mutable_from()->set_domain("chat.example");
  auto* content = body.add_contents();
  content->set_type(pb::MessageBody_Content::TEXT);
  content->set_text("hello, alice");
  pb::CommSyncDL page;
  *page.mutable_queue() = queue;
  page.set_is_last(true);
  auto* meta = page.add_metas();
  meta->set_id(1001);
  meta->set_ns(pb::Meta::CHAT);
  // The body travels as serialized bytes inside the meta, so it must be complete here; later
  // changes to it would not reach the page.
  meta->set_payload(body.SerializeAsString());
  // The page has to be waiting before the notice goes out, because the notice is what makes the
  // client come and pull it.
  peer.addSyncPage(page);
  std::printf("[peer]   notice: new data in queue %s\n", test::MSyncTestServer::bare(queue).c_str());
  peer.pushNotice(queue);
  if (!pump([&] { return chat.received >= 1; })) {
    std::fprintf(stderr, "no message\n");
    return 1;
  }

  client.disconnect(kConnUserDisconnected);
  std::printf("[client] logged out\n");
  peer.stop();
  std::printf("[peer]   frames received:");
  // The count is checked before element 0 is read, since a frame may carry no encryption type. A
  // first type other than zero is marked "(AES)".
  for (const auto& f : peer.frames()) std::printf(" %s%s", commandName(f.command()),
                                                  f.envelope.encrypt_type_size() && f.envelope.encrypt_type(0) ? "(AES)" : "");
  std::printf("\n");
  return 0;
}
