// Hands decoded message-sync commands to the protocol client's handlers as its parser does: sync pages, unread
// replies, notices and provision replies from arbitrary payloads, and statistic operations. The client stays
// connected to a loopback sink that reads and drops what it sends, so the handlers' requests and disconnects run
// as on a live link; its clock moves only by input.
//
// Input: ops until it runs out. Each op is one byte (% 6): 0 a sync page, 1 an unread reply, 2 a notice, 3 a
// provision reply, each with a payload of arbitrary bytes; 4 a statistic operation; 5 the clock moves on.

#include <fuzzer/FuzzedDataProvider.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/loopback_listener.h"
#include "protocol/connectionbase.h"
#include "protocol/message.h"
#include "protocol/messagebody.h"
#include "protocol/notice.h"
#include "protocol/provision.h"
#include "protocol/sync.h"
#include "src/only_push/chatclient.h"

namespace {

using namespace quorvix::protocol;

// Accepts on 127.0.0.1 and reads every link until its client closes it; one thread polls them all.
class Sink {
 public:
  Sink() {
    listener_ = fuzzing::ListenOnLoopback(&port_);
    std::thread([this] { run(); }).detach();  // for the process, like the client
  }
  int port() const { return port_; }

 private:
  void run() {
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};
    char buffer[65536];
    for (;;) {
      if (poll(fds.data(), fds.size(), -1) <= 0) continue;
      for (size_t i = fds.size(); i-- > 1;) {
        if (fds[i].revents == 0) continue;
        if (read(fds[i].fd, buffer, sizeof(buffer)) <= 0) {
          close(fds[i].fd);
          fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      if (fds[0].revents & POLLIN) {
        const int fd = accept(listener_, nullptr, nullptr);
        if (fd >= 0) fds.push_back({fd, POLLIN, 0});
      }
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
};

class Client : public ChatClient {
 public:
  int64_t seconds = 1700000000;

 protected:
  int64_t nowSeconds() const override { return seconds; }
};

// Reads every message it is handed, as the chat manager does.
class Reader : public ChatHandler {
 public:
  void handleMessageList(const std::vector<Message*>& messages, bool, const std::string&) override {
    for (Message* message : messages) {
      touched += message->messageId();
      const MessageBody* body = message->messageBody();
      if (body == nullptr) continue;
      touched += static_cast<uint64_t>(body->type()) + body->exts().size();
      for (const MessageBodyContent* content : body->contents()) {
        if (content != nullptr) touched += content->text().size() + static_cast<uint64_t>(content->type());
      }
    }
  }
  uint64_t touched = 0;
};

class Listener : public ConnectionListener {
 public:
  void onConnect(const std::string& reason) override { events += reason.size() + 1; }
  void onDisconnect(ConnectionError reason) override { events += static_cast<size_t>(reason); }
  bool onTLSConnect(const CertInfo&) override { return false; }
  void onPong() override { ++events; }
  void onRedirect(const std::string& host, int port) override { events += host.size() + static_cast<size_t>(port); }
  bool onVerifyServerCert(const std::vector<std::string>&) override { return false; }
  size_t events = 0;
};

struct Env {
  Env() {
    client.setJid(JID(std::string("org#app_me@example.org")), "token");
    client.setServer("127.0.0.1", sink.port());
    client.registerChatHandler(&reader);
    client.registerConnectionListener(&listener);
  }
  Sink sink;
  Client client;
  Reader reader;
  Listener listener;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Env* env = new Env();  // one client and one sink for the process
  Client& client = env->client;
  // Every input starts on a fresh link that has seen no provision reply.
  client.disconnect(kConnUserDisconnected);
  client.seconds = 1700000000;
  if (!client.connect(false, 5, false)) __builtin_trap();

  FuzzedDataProvider input(data, size);
  for (int ops = 0; ops < 64 && input.remaining_bytes() > 0; ++ops) {
    const int op = input.ConsumeIntegral<uint8_t>() % 6;
    switch (op) {
      case 0:
        client.handleSync(SyncDL(input.ConsumeRandomLengthString(4096)));
        break;
      case 1:
        client.handleUnread(UnreadDL(input.ConsumeRandomLengthString(4096)));
        break;
      case 2:
        client.handleNotice(Notice(input.ConsumeRandomLengthString(4096)));
        break;
      case 3:
        client.handleProvision(Provision(input.ConsumeRandomLengthString(4096)));
        break;
      case 4:
        client.handleStatistic(input.ConsumeIntegralInRange<int>(-1, 5));
        break;
      default:
        client.seconds += input.ConsumeIntegral<uint8_t>();
        break;
    }
  }
  return 0;
}
