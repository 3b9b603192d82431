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

namespace {

using namespace quorvix;
using namespace quorvix::protocol;
using test::MSyncTestServer;
using test::ProvisionReply;

enum Mode { kPlain, kZlib, kAes, kTls };

class Listener : public ConnectionListener {
 public:
  void onConnect(const std::string&) override { ++connects; }
  void onDisconnect(ConnectionError) override { ++disconnects; }
  bool onTLSConnect(const CertInfo&) override { return true; }
  void onPong() override { ++pongs; }
  void onRedirect(const std::string&, int) override {}
  bool onVerifyServerCert(const std::vector<std::string>& der) override {
    return test::verifyDerChain(der, test::sharedTestCertificates(), "127.0.0.1");
  }
  std::atomic<int> connects{0}, disconnects{0}, pongs{0};
};

class CountingChatHandler : public ChatHandler {
 public:
  void handleMessageList(const std::vector<Message*>& messages, bool, const std::string&) override {
    ++batches;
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
  ~Session() {
    client_.disconnect(kConnUserDisconnected);
    client_.removeConnectionListener(&listener_);
    client_.removeChatHandler(&chat_);
  }

  bool start() {
    if (!server_->start()) return false;
    client_.setServer("127.0.0.1", server_->port());
    return true;
  }

  // Connects and waits for onConnect; the peer answers every login OK.
  bool login() {
    server_->addProvisionReply(ProvisionReply::ok("r1", mode_ == kZlib));
    const int before = listener_.connects.load();
    if (!client_.connect(false, 5, mode_ == kTls)) return false;
    return pump([&] { return listener_.connects.load() > before; });
  }

  bool pump(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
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
    std::string text;
    while (text.size() < 400) text += "message number " + std::to_string(i) + " of the benchmark page; ";
    content->set_text(text);
    auto* meta = page.add_metas();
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
  const int64_t pageBytes = static_cast<int64_t>(page.ByteSizeLong());
  constexpr int kPagesPerRound = 64;
  int64_t pages = 0;
  for (auto _ : state) {
    const int64_t target = session.chat_.batches + kPagesPerRound;
    session.server_->pushSyncPage(page, kPagesPerRound);
    if (!session.pump([&] { return session.chat_.batches >= target; })) {
      state.SkipWithError("pages did not arrive");
      return;
    }
    pages += kPagesPerRound;
  }
  state.SetBytesProcessed(pages * pageBytes);
  state.SetItemsProcessed(pages);
  state.counters["page_bytes"] = static_cast<double>(pageBytes);
}
BENCHMARK_CAPTURE(BM_SyncPageThroughput, plain, kPlain)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SyncPageThroughput, zlib, kZlib)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SyncPageThroughput, aes, kAes)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SyncPageThroughput, tls, kTls)->UseRealTime()->Unit(benchmark::kMillisecond);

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

bool mosquittoLibReady() {
  static const bool ok = mosquitto_lib_init() == MOSQ_ERR_SUCCESS;
  return ok;
}

// A mosquitto broker on 127.0.0.1, started on first use and stopped at exit.
class Broker {
 public:
  static Broker& get() {
    static Broker b;
    return b;
  }
  int port() const { return port_; }
  ~Broker() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
      std::remove((dir_ + "/mosquitto.conf").c_str());
      rmdir(dir_.c_str());
    }
  }

 private:
  Broker() {
    const char* binary = "/usr/sbin/mosquitto";
    if (access(binary, X_OK) != 0) return;
    char tmpl[] = "/tmp/qx-mqtt-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    const int port = freePort();
    if (port <= 0) return;
    const std::string conf = dir_ + "/mosquitto.conf";
    std::ofstream(conf) << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
                        << "set_tcp_nodelay true\n"
                        << "log_dest none\n";
    pid_ = fork();
    if (pid_ == 0) {
      execl(binary, "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ < 0) return;
    for (int i = 0; i < 100; ++i) {
      if (canConnect(port)) {
        port_ = port;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  static int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    close(fd);
    return port;
  }

  static bool canConnect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }

  pid_t pid_ = -1;
  int port_ = -1;
  std::string dir_;
};

struct MqttClient {
  struct mosquitto* m = nullptr;
  std::atomic<bool> connected{false};
  std::atomic<bool> subscribed{false};
  int64_t received = 0;

  explicit MqttClient(const std::string& id) {
    m = mosquitto_new(id.c_str(), true, this);
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(m, [](struct mosquitto*, void* self, int rc) {
      if (rc == 0) static_cast<MqttClient*>(self)->connected = true;
    });
    mosquitto_subscribe_callback_set(m, [](struct mosquitto*, void* self, int, int, const int*) {
      static_cast<MqttClient*>(self)->subscribed = true;
    });
    mosquitto_message_callback_set(m, [](struct mosquitto*, void* self, const struct mosquitto_message*) {
      ++static_cast<MqttClient*>(self)->received;
    });
  }
  ~MqttClient() {
    if (m) mosquitto_destroy(m);
  }
  bool loopUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (mosquitto_loop(m, 10, 1) != MOSQ_ERR_SUCCESS) return false;
      if (std::chrono::steady_clock::now() > deadline) return false;
    }
    return true;
  }
};

bool mqttReady(benchmark::State& state) {
  if (!mosquittoLibReady()) {
    state.SkipWithError("libmosquitto did not initialise");
    return false;
  }
  if (Broker::get().port() <= 0) {
    state.SkipWithError("mosquitto broker did not start");
    return false;
  }
  return true;
}

void BM_MqttConnectToAck(benchmark::State& state) {
  if (!mqttReady(state)) return;
  int n = 0;
  for (auto _ : state) {
    MqttClient client("qx-bench-c" + std::to_string(n++));
    if (mosquitto_connect(client.m, "127.0.0.1", Broker::get().port(), 30) != MOSQ_ERR_SUCCESS ||
        !client.loopUntil([&] { return client.connected.load(); })) {
      state.SkipWithError("MQTT connect failed");
      return;
    }
    state.PauseTiming();
    mosquitto_disconnect(client.m);
    mosquitto_loop(client.m, 0, 1);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MqttConnectToAck)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_MqttMessages(benchmark::State& state) {
  if (!mqttReady(state)) return;
  const int port = Broker::get().port();
  MqttClient sub("qx-bench-sub"), pub("qx-bench-pub");
  if (mosquitto_connect(sub.m, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
      !sub.loopUntil([&] { return sub.connected.load(); }) ||
      mosquitto_subscribe(sub.m, nullptr, "qx/bench", 0) != MOSQ_ERR_SUCCESS ||
      !sub.loopUntil([&] { return sub.subscribed.load(); }) ||
      mosquitto_connect(pub.m, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
      !pub.loopUntil([&] { return pub.connected.load(); })) {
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
    while (sub.received < sent && std::chrono::steady_clock::now() < deadline) {
      mosquitto_loop(pub.m, 0, 1);
      mosquitto_loop(sub.m, 1, 1);
    }
    if (sub.received < sent) {
      state.SkipWithError("MQTT messages lost");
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
