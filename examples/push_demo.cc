// Starts the library through the push client facade, logs a user in with a password,
// waits for the "qx_custom_notification" command message the service pushes, prints it
// and logs out. With no service address given it starts the loopback push service from
// testing/ in this process, so it needs no network beyond 127.0.0.1.
//
//   push_demo [--app-key ORG#APP] [--user NAME] [--password SECRET]
//             [--server-list-url URL | --chat-host HOST --chat-port PORT --rest-url URL]
//             [--wait-seconds N]
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fstream>

#include "api/qxclient.h"
#include "engine/facilities/impl/ap/deployment_settings.h"
#include "engine/transport/network_transport_helper.h"
#include "api/qxoptions.h"
#include "api/qxpushclient.h"
#include "platform/container.h"
#include "src/message/qxcmdmessagebody.h"
#include "src/only_push/qxchatmanager.h"
#include "src/only_push/qxchatmanagerlistener.h"
#include "src/only_push/qxjsonstring.h"
#include "src/only_push/qxmessage.h"
#include "src/qxchatclient.h"
#include "src/qxdnsmanager.h"
#include "src/utils/qxkeystore.h"
#include "src/utils/qxutils.h"
#include "testing/engine/test_ca.h"
#include "testing/push_test_service.h"

namespace {

using namespace quorvix;

const char kCommandAction[] = "qx_custom_notification";

struct Arguments {
  std::string appKey = "demo#app";
  std::string user = "alice";
  std::string password = "secret";
  std::string serverListUrl;
  std::string chatHost;
  int chatPort = -1;
  std::string restUrl;
  int waitSeconds = 10;
};

void usage(const char* program) {
  std::printf(
      "usage: %s [options]\n"
      "  --app-key ORG#APP        app key (default demo#app)\n"
      "  --user NAME              user to log in (default alice)\n"
      "  --password SECRET        password (default secret)\n"
      "  --server-list-url URL    fetch the servers from this server list\n"
      "  --chat-host HOST         message-sync host (with --chat-port and --rest-url,\n"
      "  --chat-port PORT           in place of a server list)\n"
      "  --rest-url URL           REST base URL, e.g. http://127.0.0.1:8080\n"
      "  --wait-seconds N         how long to wait for the command message (default 10)\n"
      "  --help                   show this text\n"
      "Without a server address the loopback push service is started in this process.\n",
      program);
}

// 0: go on, 1: stop with success (--help), 2: bad arguments.
int parse(int argc, char** argv, Arguments& args) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string number;
    bool ok = true;
    if (arg == "--help" || arg == "-h") {
      usage(argv[0]);
      return 1;
    } else if (arg == "--app-key") {
      ok = value(args.appKey);
    } else if (arg == "--user") {
      ok = value(args.user);
    } else if (arg == "--password") {
      ok = value(args.password);
    } else if (arg == "--server-list-url") {
      ok = value(args.serverListUrl);
    } else if (arg == "--chat-host") {
      ok = value(args.chatHost);
    } else if (arg == "--rest-url") {
      ok = value(args.restUrl);
    } else if (arg == "--chat-port") {
      ok = value(number) && (args.chatPort = std::atoi(number.c_str())) > 0 && args.chatPort < 65536;
    } else if (arg == "--wait-seconds") {
      ok = value(number) && (args.waitSeconds = std::atoi(number.c_str())) > 0;
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "bad or incomplete option: %s\n", arg.c_str());
      usage(argv[0]);
      return 2;
    }
  }
  const bool direct = !args.chatHost.empty() || args.chatPort > 0 || !args.restUrl.empty();
  if (direct && (args.chatHost.empty() || args.chatPort <= 0 || args.restUrl.empty())) {
    std::fprintf(stderr, "--chat-host, --chat-port and --rest-url go together\n");
    return 2;
  }
  if (direct && !args.serverListUrl.empty()) {
    std::fprintf(stderr, "give either --server-list-url or the direct addresses, not both\n");
    return 2;
  }
  const size_t hash = args.appKey.find('#');
  if (hash == std::string::npos || hash == 0 || hash + 1 == args.appKey.size() ||
      args.appKey.find('#', hash + 1) != std::string::npos) {
    std::fprintf(stderr, "the app key must be ORG#APP\n");
    return 2;
  }
  return 0;
}

// One received command message, as the demo prints it.
struct Command {
  std::string from;
  std::string action;
  std::string notification;
  std::string report;
};

std::string textAttribute(const QXMessage& message, const std::string& key) {
  QXJsonString json;
  if (message.getAttribute(key, json)) return json;
  std::string text;
  message.getAttribute(key, text);
  return text;
}

// Keeps command messages until the main thread prints them, so the output reads in order.
class CommandCollector : public QXChatManagerListener {
 public:
  void onReceivePrivateMessages(const MessageList& messages) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& message : messages) {
      if (!message) continue;
      for (const auto& body : message->bodies()) {
        auto* command = dynamic_cast<QXCmdMessageBody*>(body.get());
        if (command == nullptr) continue;
        commands_.push_back({message->from(), command->action(), textAttribute(*message, "qx_notification"),
                             textAttribute(*message, "report")});
      }
    }
    changed_.notify_all();
  }

  bool waitForAction(const std::string& action, std::chrono::seconds timeout, Command& out) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const Command& c : commands_) {
        if (c.action == action) {
          out = c;
          return true;
        }
      }
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Command> commands_;
};

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/push_demo_XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made ? made : "";
  }
  ~TempDir() {
    if (!path_.empty()) QXPathUtil::removeFile(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

int64_t monotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args;
  const int parsed = parse(argc, argv, args);
  if (parsed != 0) return parsed == 1 ? 0 : 2;

  std::unique_ptr<test::PushTestService> service;
  const bool embedded = args.serverListUrl.empty() && args.chatHost.empty();
  if (embedded) {
    test::PushTestService::Options serviceOptions;
    serviceOptions.appKey = args.appKey;
    service = std::make_unique<test::PushTestService>(serviceOptions);
    if (!service->start()) {
      std::fprintf(stderr, "cannot start the loopback push service\n");
      return 1;
    }
    args.serverListUrl = service->serverListUrl();
    std::printf("[service] loopback push service started\n");
    std::printf("[service]   server list:  %s\n", service->serverListUrl().c_str());
    std::printf("[service]   message sync: %s:%d\n", service->chatHost().c_str(), service->chatPort());
    std::printf("[service]   REST:         %s\n", service->restUrl().c_str());
    std::printf("[service]   access point: 127.0.0.1:%d (tls)\n", service->apPort());
  }

  TempDir work;
  if (work.path().empty()) {
    std::fprintf(stderr, "cannot make a work directory\n");
    return 1;
  }
  // Tokens, settings and every file of the client stay in the work directory.
  QXFileKeyStore::setDirectory(work.path() + "/keys");
  plat::Container::setRoot(work.path() + "/container");

  auto pushOptions = qxsdk::QXPushClientOptions::optionsWithAppkey(args.appKey);
  auto options = qxsdk::QXOptions::optionsWithAppkey(args.appKey);
  options->setWorkPath(work.path());
  if (embedded) {
    // The engine's access point is the loopback service's (a TLS server of the test authority), and no host
    // name is looked up.
    kelto::DeploymentSettings& deployment = kelto::DeploymentSettings::Get();
    deployment.embedded_ips = {"127.0.0.1"};
    deployment.embedded_server_type = 2;
    deployment.tls_port = static_cast<uint16_t>(service->apPort());
    deployment.ap_host_names = {""};
    const std::string authority = work.path() + "/authority.pem";
    std::ofstream(authority) << kelto::testing::TestCa::Shared().cert_pem();
    setenv("SSL_CERT_FILE", authority.c_str(), 1);
    kelto::transport::TlsSettings::DefaultHost() = "localhost";
  }
  if (!args.serverListUrl.empty()) {
    options->setDnsURL(args.serverListUrl);
    // No built-in resolver: the list comes from the access point, else from the URL.
    QXDNSManager::Settings settings = QXDNSManager::defaultSettings();
    settings.dnsUrl = settings.dnsUrlHttps = settings.dnsIp = args.serverListUrl;
    settings.resolverIp1 = settings.resolverIp2 = settings.tcpResolverAddress = "127.0.0.1";
    settings.apWaitMs = embedded ? 5000 : 1;
    settings.httpTimeoutSeconds = 5;
    QXDNSManager::setDefaultSettings(settings);
  } else {
    pushOptions->setEnableDnsConfig(false);
    pushOptions->setChatServer(args.chatHost);
    pushOptions->setChatPort(args.chatPort);
    pushOptions->setRestServer(args.restUrl);
  }

  std::printf("[demo] creating the client for app key %s\n", args.appKey.c_str());
  std::promise<std::shared_ptr<qxsdk::QXError>> started;
  qxsdk::QXPushClient::initializeSDKWithOptions(
      pushOptions, [&](std::shared_ptr<qxsdk::QXError> error) { started.set_value(error); });
  if (std::shared_ptr<qxsdk::QXError> error = started.get_future().get()) {
    std::printf("[demo] start-up failed: %lld %s\n", static_cast<long long>(error->code()),
                error->errorDescription().c_str());
    return 1;
  }
  std::shared_ptr<qxsdk::QXClient> sdk = qxsdk::QXClient::sharedClient();
  QXChatClient* client = sdk->chatClient();
  CommandCollector commands;
  client->getChatManager()->addListener(&commands);
  auto connection = std::make_shared<qxsdk::QXClientDelegate>();
  connection->userAccountDidForcedToLogout = [](std::shared_ptr<qxsdk::QXError> error) {
    std::printf("[demo] connection ended: %lld %s\n", static_cast<long long>(error ? error->code() : 0),
                error ? error->errorDescription().c_str() : "");
  };
  qxsdk::QXPushClient::addConnectDelegate(connection, nullptr);

  if (!args.serverListUrl.empty()) {
    std::printf("[demo] logging in as %s with a password, servers from %s\n", args.user.c_str(),
                args.serverListUrl.c_str());
  } else {
    std::printf("[demo] logging in as %s with a password at %s:%d\n", args.user.c_str(), args.chatHost.c_str(),
                args.chatPort);
  }
  const int64_t loginStarted = monotonicMs();
  std::shared_ptr<qxsdk::QXError> result = sdk->loginWithUsername(args.user, args.password);
  int exitCode = 0;
  if (result) {
    std::printf("[demo] login failed: %lld %s\n", static_cast<long long>(result->code()),
                result->errorDescription().c_str());
    exitCode = 1;
  } else {
    std::printf("[demo] logged in as %s in %lld ms\n", sdk->currentUsername().c_str(),
                static_cast<long long>(monotonicMs() - loginStarted));
    std::printf("[demo] waiting up to %d s for a %s command message\n", args.waitSeconds, kCommandAction);
    Command command;
    if (commands.waitForAction(kCommandAction, std::chrono::seconds(args.waitSeconds), command)) {
      std::printf("[demo] command message from %s: %s\n", command.from.c_str(), command.action.c_str());
      std::printf("[demo]   notification: %s\n", command.notification.c_str());
      std::printf("[demo]   report:       %s\n", command.report.c_str());
    } else {
      std::printf("[demo] no %s command message arrived\n", kCommandAction);
      exitCode = 1;
    }
    const int64_t pinged = monotonicMs();
    if (client->sendPing(true, 5000)) {
      std::printf("[demo] ping answered in %lld ms\n", static_cast<long long>(monotonicMs() - pinged));
    } else {
      std::printf("[demo] ping not answered\n");
      exitCode = 1;
    }
    sdk->logout(false);
    std::printf("[demo] logged out%s\n", client->isLogout() ? "" : " (state still not logged out)");
    if (service && service->apAnswered()) {
      std::printf("[road] server configuration: access point 127.0.0.1:%d, body uri 31 -> 32\n", service->apPort());
    } else {
      std::printf("[road] server configuration: server list %s\n", args.serverListUrl.c_str());
    }
  }

  qxsdk::QXPushClient::removeConnectDelegate(connection);
  client->getChatManager()->removeListener(&commands);
  if (service) {
    service->stop();
    std::printf("[service] stopped after %d login(s) and %d push(es)\n", service->logins(), service->pushes());
  }
  std::printf(exitCode == 0 ? "[demo] done\n" : "[demo] failed\n");
  return exitCode;
}
