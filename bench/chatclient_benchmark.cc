// The protocol client against the loopback message-sync peer: sync-page throughput
// through the recv(1000000) loop, connect-to-login latency and ping round trips. Beside
// them, for scale, an MQTT client (libmosquitto) against a local mosquitto broker that the
// benchmark starts itself on a loopback port.
#include <benchmark/benchmark.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/generated/messagebody.pb.h"
#include "protocol/message.h"
#include "src/only_push/chatclient.h"
#include "src/utils/qxcryptoadapter.h"
#include "testing/msync_test_server.h"
#include "testing/test_certs.h"
#include "bench/mqtt_reference.h"

namespace {

using namespace quorvix;
using namespace quorvix::protocol;
using test::MSyncTestServer;
using test::ProvisionReply;
using benchref::Broker;
using benchref::MqttClient;
using benchref::mqttReady;

// Selects how a session's link is set up: kZlib sets the flag in the provision reply, kAes
// configures the client, and kTls affects both the peer's options and the connect call.
enum Mode { kPlain, kZlib, kAes, kTls };

// Counts callbacks in atomics, so the wait conditions given to pump() can read them whichever
// thread delivers the callback.
class Listener : public ConnectionListener {
 public:
  void onConnect(const std::string&) override { ++connects; }
  void onDisconnect(ConnectionError) override { ++disconnects; }
  bool onTLSConnect(const CertInfo&) override { return true; }
  void onPong() override { ++pongs; }
  void onRedirect(const std::string&, int) override {}
  // Checks the chain against the test certificates for the same host that start() passes to
  // setServer.
  bool onVerifyServerCert(const std::vector<std::string>& der) override {
    return test::verifyDerChain(der, test::sharedTestCertificates(), "127.0.0.1");
  }
  std::atomic<int> connects{0}, disconnects{0}, pongs{0};
};

// The counters are plain integers, so the handler has to run on the thread that reads them, which
// is the one calling pump(). One call counts as one batch, however many messages it carries.
class CountingChatHandler : public ChatHandler {
 public:
  void handleMessageList(const std::vector<Message*>& messages, bool, const std::string&) override {
    ++batches;
    // The parameter hides the member of the same name, hence this->.
    this->messages += messages.size();
  }
  int64_t batches = 0;
  int64_t messages = 0;
};

// One client logged in to one peer.
class Session {
 public:
  explicit Session(Mode mode) : mode_(mode) {
    MSyncTestServer::Options options;
    options.tls = mode == kTls;
    options.lifetime = std::chrono::minutes(10);
    options.maxLinks = 1 << 20;
    server_ = std::make_unique<MSyncTestServer>(options);
    client_.setJid(JID("alice", "bench#app", "chat.example", "b1"), "$t$bench-token");
    client_.setCryptoHandler(&crypto_);
    client_.registerConnectionListener(&listener_);
    client_.registerChatHandler(&chat_);
    if (mode == kAes) {
      client_.setEncryptPublicKey(MSyncTestServer::publicKeyPem());
      client_.setEncryptType(ENCRYPT_AES_128_CBC);
    }
  }
  // Members are destroyed in reverse order, so client_ outlives listener_ and chat_. Both must be
  // unregistered here, or the client would be left with dangling pointers to them.
  ~Session() {
    client_.disconnect(kConnUserDisconnected);
    client_.removeConnectionListener(&listener_);
    client_.removeChatHandler(&chat_);
  }

  bool start() {
    if (!server_->start()) return false;
    // The port is read from the peer once it has started, so start() must succeed before login()
    // is called.
    client_.setServer("127.0.0.1", server_->port());
    return true;
  }

  // Connects and waits for onConnect; the peer answers every login OK.
  bool login() {
    // Queued before connecting, so that the answer is ready when the login request arrives. Each
    // login adds its own reply.
    server_->addProvisionReply(ProvisionReply::ok("r1", mode_ == kZlib));
    // Taken before connect(), so an onConnect that fires during that call still counts. Comparing
    // with the old value also lets one session log in repeatedly.
    const int before = listener_.connects.load();
    if (!client_.connect(false, 5, mode_ == kTls)) return false;
    return pump([&] { return listener_.connects.load() > before; });
  }

  // Drives the client from the calling thread by calling recv until done() holds. It gives false
  // on a receive error or after 30 seconds; the deadline is looked at between recv calls, so one
  // long call can overrun it.
  bool pump(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      // An error is ignored when the same call has already met the condition, for example if the
      // link ends just after the last expected page.
      if (client_.recv(1000000) != kConnNoError && !done()) return false;
      if (std::chrono::steady_clock::now() > deadline) return false;
    }
    return true;
  }

  ChatClient client_;
  QXCryptoAdapter crypto_;
  Listener listener_;
  CountingChatHandler chat_;
  std::unique_ptr<MSyncTestServer> server_;
  Mode mode_;
};

// A page of 16 chat messages with a few hundred bytes of text each (compressible text, as
// chat usually is).
pb::CommSyncDL benchPage() {
  pb::CommSyncDL page;
  for (int i = 0; i < 16; ++i) {
    pb::MessageBody body;
    body.set_type(pb::MessageBody::CHAT);
    body.mutable_from()->set_name("bob");
    body.mutable_to()->set_name("alice");
    auto* content = body.add_contents();
    content->set_type(pb::MessageBody_Content::TEXT);
    // One sentence is 40 characters for a one-digit number, so ten copies make exactly 400. With
    // two digits it is 41, and ten copies make 410.
    std::string text;
    while (text.size() < 400) text += "message number " + std::to_string(i) + " of the benchmark page; ";
    content->set_text(text);
    auto* meta = page.add_metas();
    // Ids run from 1000 to 1015 and repeat with each push, as the same page is sent every time.
    meta->set_id(1000 + i);
    meta->set_ns(pb::Meta::CHAT);
    meta->set_payload(body.SerializeAsString());
  }
  return page;
}

void BM_SyncPageThroughput(benchmark::State& state, Mode mode) {
  Session session(mode);
  if (!session.start() || !session.login()) {
    state.SkipWithError("login to the loopback peer failed");
    return;
  }
  const pb::CommSyncDL page = benchPage();
  // The serialized size before any compression or encryption, so bytes per second mean the same
  // amount of page data in all four modes.
  const int64_t pageBytes = static_cast<int64_t>(page.ByteSizeLong());
  constexpr int kPagesPerRound = 64;
  int64_t pages = 0;
  for (auto _ : state) {
    // The batch count runs on across iterations, so the target is relative: 64 in the first round,
    // 128 in the second. This relies on the handler being called once per page.
    const int64_t target = session.chat_.batches + kPagesPerRound;
    session.server_->pushSyncPage(page, kPagesPerRound);
    if (!session.pump([&] { return session.chat_.batches >= target; })) {
      state.SkipWithError("pages did not arrive");
      // SkipWithError does not leave the loop by itself, so the function has to return.
      return;
    }
    pages += kPagesPerRound;
  }
  state.SetBytesProcessed(pages * pageBytes);
  // Items are pages, not messages; multiply by 16 for messages.
  state.SetItemsProcessed(pages);
  state.counters["page_bytes"] = static_cast<double>(pageBytes);
}
// Wall time is used because the work includes waiting for the peer, which this thread's CPU time
// would leave out.
BENCHMARK_CAPTURE(BM_SyncPageThroughput, plain, kPlain)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SyncPageThroughput, zlib, kZlib)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SyncPageThroughput, aes, kAes)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SyncPageThroughput, tls, kTls)->UseRealTime()->Unit(benchmark::kMillisecond);

// Session and peer are set up once; each iteration times queuing the reply, connecting and pumping
// until onConnect.
void BM_ConnectToOnConnect(benchmark::State& state, Mode mode) {
  Session session(mode);
  if (!session.start()) {
    state.SkipWithError("peer did not start");
    return;
  }
  for (auto _ : state) {
    if (!session.login()) {
      state.SkipWithError("login failed");
      return;
    }
    // Disconnecting is needed before the same client can log in afresh, but is kept out of the
    // measured time.
    state.PauseTiming();
    session.client_.disconnect(kConnUserDisconnected);
    state.ResumeTiming();
  }
}
BENCHMARK_CAPTURE(BM_ConnectToOnConnect, plain, kPlain)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ConnectToOnConnect, tls, kTls)->UseRealTime()->Unit(benchmark::kMicrosecond);
// The full RSA key exchange on every login.
BENCHMARK_CAPTURE(BM_ConnectToOnConnect, key_exchange, kAes)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PingRoundTrip(benchmark::State& state) {
  Session session(kPlain);
  if (!session.start() || !session.login()) {
    state.SkipWithError("login to the loopback peer failed");
    return;
  }
  for (auto _ : state) {
    // Read before the ping is sent, so a quick pong cannot be missed. Only one ping is outstanding
    // at a time.
    const int target = session.listener_.pongs.load() + 1;
    session.client_.sendPing();
    if (!session.pump([&] { return session.listener_.pongs.load() >= target; })) {
      state.SkipWithError("no pong");
      return;
    }
  }
}
BENCHMARK(BM_PingRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------------------
// MQTT for comparison: libmosquitto against a broker started as a child process.

void BM_MqttConnectToAck(benchmark::State& state) {
  if (!mqttReady(state)) return;
  int n = 0;
  for (auto _ : state) {
    // A new client id for each connection keeps the broker from treating it as a takeover of an
    // earlier one.
    MqttClient client("qx-bench-c" + std::to_string(n++));
    if (!benchref::connectAndWait(client)) {
      state.SkipWithError("MQTT connect failed");
      return;
    }
    state.PauseTiming();
    mosquitto_disconnect(client.m);
    // One pass without waiting lets the library process the disconnect, as no network thread runs
    // here.
    mosquitto_loop(client.m, 0, 1);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MqttConnectToAck)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_MqttMessages(benchmark::State& state) {
  if (!mqttReady(state)) return;
  MqttClient sub("qx-bench-sub"), pub("qx-bench-pub");
  // The subscription must be in place before the first publish, since the broker does not keep
  // these unretained messages for later subscribers.
  if (!benchref::connectAndWait(sub) || !benchref::subscribeAndWait(sub, "qx/bench", 0) ||
      !benchref::connectAndWait(pub)) {
    state.SkipWithError("MQTT set-up failed");
    return;
  }
  const std::string payload(static_cast<size_t>(state.range(0)), 'm');
  constexpr int kPerRound = 256;
  int64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kPerRound; ++i)
      mosquitto_publish(pub.m, nullptr, "qx/bench", static_cast<int>(payload.size()), payload.data(), 0, false);
    sent += kPerRound;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // sent and received are both running totals. At QoS 0 no acknowledgement reveals a loss, so
    // the 10-second deadline is what ends the wait.
    while (sub.received < sent && std::chrono::steady_clock::now() < deadline) {
      // Both clients are driven by hand on this thread: the publisher's pass does not wait, while
      // the subscriber's waits up to 1 ms for data.
      mosquitto_loop(pub.m, 0, 1);
      mosquitto_loop(sub.m, 1, 1);
    }
    if (sub.received < sent) {
      state.SkipWithError("MQTT messages lost");
      // Leaves the loop instead of returning, so that both clients are still disconnected below.
      break;
    }
  }
  state.SetItemsProcessed(sent);
  state.SetBytesProcessed(sent * static_cast<int64_t>(payload.size()));
  mosquitto_disconnect(pub.m);
  mosquitto_disconnect(sub.m);
}
BENCHMARK(BM_MqttMessages)->ArgName("bytes")->Arg(64)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
